// kolvd: shapes and counts the traffic of an access network's subscribers.
#include "kolvd.h"

int main(int argc, char **argv) { return kolvd_main(argc, argv); }

// Placeholder until the firewall command interpreter lands: no line runs.
// Removed by the interpreter work.
#include "ipfw/ipfw.h"

int ipfw_exec(char *) { return 0; }
int ipfw_counter(int, uint64_t *) { return 0; }

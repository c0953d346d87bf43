// Placeholder until the rule compiler lands: an add command installs
// nothing. Removed by the rule compiler work.
#include "ipfw/interp.h"
#include "misc.h"

void ipfw_add(int, char *[])
{
    fw_log(LOG_T_FW, "rule compiler not built: rule not installed");
}

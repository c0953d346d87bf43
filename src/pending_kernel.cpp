// Placeholder until the platform layer, the interpreter and the ARP code
// land. Nothing reaches a kernel. Removed piece by piece by that work.
#include "arp.h"
#include "ipfw/ipfw.h"
#include "plan.h"

int arp_search(const char *, char *) { return 0; }
int arp_static(const char *, const char *) { return 1; }
int arp_delete(const char *) { return 1; }
int arp_flush() { return 0; }

int ipfw_exec(char *) { return 0; }
int ipfw_counter(int, uint64_t *) { return 0; }

void clear_ruleset() {}

#include <unistd.h>

#include "kernel/platform.h"
#include "misc.h"

int platform_start(const char *)
{
    syslog_msg(LOG_T_INF, "kernel: none; no firewall is programmed");
    return 0;
}
time_t platform_time() { return time(nullptr); }
void platform_sleep(unsigned seconds) { sleep(seconds); }

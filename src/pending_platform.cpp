// Placeholder until the platform layer lands. Removed by that work.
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

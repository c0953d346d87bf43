// The platform layer's entry for the daemon: the kernel chosen at start-up,
// its console, and its clock.
#include "kernel/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "misc.h"

namespace {

const char console_path[] = "/var/run/kolvd-kernel.sock";

}  // namespace

int platform_start(const char *name)
{
    if (name && strcmp(name, "linux") == 0) {
        syslog_msg(LOG_T_ERR, "kernel: linux is not available in this build");
        return -1;
    }
    kern_set_provider(&sim_kernel());
    syslog_msg(LOG_T_INF, "kernel: simulated; no traffic is shaped");
    if (sim_console_start(console_path) != 0) {
        std::string msg = std::string("kernel: cannot open the console ") + console_path + ": " +
                          strerror(errno);
        syslog_msg(LOG_T_ERR, msg.c_str());
    }
    return 0;
}

time_t platform_time()
{
    return kern_provider()->now();
}

void platform_sleep(unsigned seconds)
{
    kern_provider()->sleep(seconds);
}

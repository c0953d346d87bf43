// The platform layer's entry for the daemon: the kernel chosen at start-up
// (behind the request tracer), its console, and its clock.
#include "kernel/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "kernel/trace.h"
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
    // Every request passes the tracer, idle until the console turns it on:
    // then the kernel's console shows what the daemon asked of the kernel.
    static TraceProvider tracer(&sim_kernel());
    kern_set_provider(&tracer);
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

// The platform layer's entry for the daemon: the kernel chosen at start-up
// (behind the request tracer), its console, and its clock.
#include "kernel/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "conf.h"
#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "kernel/trace.h"
#include "misc.h"
#ifdef KOLVD_HAVE_LINUX
#include "kernel/linux/linux.h"
#endif

namespace {

const char console_path[] = "/var/run/kolvd-kernel.sock";

}  // namespace

int platform_start(const char *name)
{
    if (name && strcmp(name, "linux") == 0) {
#ifdef KOLVD_HAVE_LINUX
        std::string err;
        KernelProvider *k = linux_kernel_start(cfgInterfaces, &err);
        if (!k) {
            syslog_msg(LOG_T_ERR, ("kernel: linux cannot be brought up: " + err).c_str());
            return -1;
        }
        static TraceProvider linux_tracer(k);
        kern_set_provider(&linux_tracer);
        return 0;
#else
        syslog_msg(LOG_T_ERR, "kernel: linux is not available in this build "
                              "(it was built without libbpf, libmnl or clang)");
        return -1;
#endif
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

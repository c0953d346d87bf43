// The kernel calls, forwarded to the provider in use.
#include "kernel/provider.h"

#include <atomic>

#include "kernel/sim/sim.h"

namespace {

// Null stands for the simulated kernel. Both functions below turn it into &sim_kernel() on the way
// out, so their callers don't get a null pointer from here.
std::atomic<KernelProvider *> current{nullptr};

}  // namespace

KernelProvider *kern_provider()
{
    // Acquire pairs with the release half of the exchange in kern_set_provider: a thread that sees
    // the new pointer also sees the provider object as it was built before being installed.
    KernelProvider *p = current.load(std::memory_order_acquire);
    return p ? p : &sim_kernel();
}

KernelProvider *kern_set_provider(KernelProvider *provider)
{
    KernelProvider *old = current.exchange(provider, std::memory_order_acq_rel);
    // The result can be passed straight back to restore the earlier state, even after the first
    // install, when old is null.
    return old ? old : &sim_kernel();
}

int kern_socket(int domain, int type, int protocol)
{
    // The provider is looked up anew on each call and errno is left as the provider set it.
    return kern_provider()->socket(domain, type, protocol);
}

int kern_getsockopt(int s, int level, int name, void *val, socklen_t *len)
{
    return kern_provider()->getsockopt(s, level, name, val, len);
}

int kern_setsockopt(int s, int level, int name, const void *val, socklen_t len)
{
    return kern_provider()->setsockopt(s, level, name, val, len);
}

int kern_sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                      size_t newlen)
{
    return kern_provider()->sysctlbyname(name, oldp, oldlenp, newp, newlen);
}

int kern_sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                size_t newlen)
{
    return kern_provider()->sysctl(mib, namelen, oldp, oldlenp, newp, newlen);
}

// The descriptor means something only to the provider that returned it, so a swap before
// kern_route_close would hand it to a different one.
int kern_route_open() { return kern_provider()->route_open(); }

ssize_t kern_route_write(int s, const void *buf, size_t len)
{
    return kern_provider()->route_write(s, buf, len);
}

ssize_t kern_route_read(int s, void *buf, size_t len)
{
    return kern_provider()->route_read(s, buf, len);
}

int kern_route_close(int s) { return kern_provider()->route_close(s); }

int kern_pf_open(const char *path, int flags) { return kern_provider()->pf_open(path, flags); }

int kern_pf_ioctl(int fd, unsigned long req, void *arg)
{
    return kern_provider()->pf_ioctl(fd, req, arg);
}

int kern_pf_close(int fd) { return kern_provider()->pf_close(fd); }

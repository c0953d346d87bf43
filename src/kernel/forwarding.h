// A provider that passes every call to the provider below it. Wrappers
// (the tracer, and the recording or refusing kernels of tests, fuzz targets
// and benchmarks) derive from it and override only the calls they watch or
// change.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

#include "kernel/provider.h"

class ForwardingProvider : public KernelProvider {
public:
    explicit ForwardingProvider(KernelProvider *below = nullptr) : below_(below) {}

    // The provider the calls go to; set before the first call.
    void set_below(KernelProvider *below) { below_ = below; }
    KernelProvider *below() const { return below_; }

    const char *name() const override { return below_->name(); }
    int socket(int domain, int type, int protocol) override
    {
        return below_->socket(domain, type, protocol);
    }
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override
    {
        return below_->getsockopt(s, level, name, val, len);
    }
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override
    {
        return below_->setsockopt(s, level, name, val, len);
    }
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override
    {
        return below_->sysctlbyname(name, oldp, oldlenp, newp, newlen);
    }
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override
    {
        return below_->sysctl(mib, namelen, oldp, oldlenp, newp, newlen);
    }
    int route_open() override { return below_->route_open(); }
    ssize_t route_write(int s, const void *buf, size_t len) override
    {
        return below_->route_write(s, buf, len);
    }
    ssize_t route_read(int s, void *buf, size_t len) override
    {
        return below_->route_read(s, buf, len);
    }
    int route_close(int s) override { return below_->route_close(s); }
    int pf_open(const char *path, int flags) override { return below_->pf_open(path, flags); }
    int pf_ioctl(int fd, unsigned long req, void *arg) override
    {
        return below_->pf_ioctl(fd, req, arg);
    }
    int pf_close(int fd) override { return below_->pf_close(fd); }
    time_t now() override { return below_->now(); }
    void sleep(unsigned seconds) override { below_->sleep(seconds); }

protected:
    KernelProvider *below_;
};

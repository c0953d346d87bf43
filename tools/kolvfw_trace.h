// The tracing kernel of kolvfw: a provider that forwards every call to
// another provider and, after each request, writes one line saying what the
// kernel received and whether it refused (" -> ENOENT").
#pragma once

#include <cstdio>
#include <string>

#include "kernel/provider.h"
#include "kernel/records.h"

class KolvfwTracer final : public KernelProvider {
public:
    KolvfwTracer(KernelProvider *below, FILE *out) : below_(below), out_(out) {}

    const char *name() const override { return below_->name(); }
    int socket(int domain, int type, int protocol) override;
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override;
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override;
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override;
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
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
    int pf_ioctl(int fd, unsigned long req, void *arg) override;
    int pf_close(int fd) override { return below_->pf_close(fd); }
    time_t now() override { return below_->now(); }
    void sleep(unsigned seconds) override { below_->sleep(seconds); }

private:
    // Writes text (one or more lines, the last without its newline), then
    // the refusal of a failed request, then the newline; errno is kept.
    void emit(std::string text, int rc, int err);

    KernelProvider *below_;
    FILE *out_;
};

// The trace text of one socket option request as it was passed in (the
// kernel's answer not yet applied): the line(s) without the final newline.
// For IP_FW_ADD, refused names the errno of a refusal (nullptr: none).
std::string kolvfw_sockopt_text(int name, const void *val, size_t len,
                                const char *refused = nullptr);

// "ENOENT" for ENOENT, ...; the number for an errno without a name.
std::string kolvfw_errno_name(int err);

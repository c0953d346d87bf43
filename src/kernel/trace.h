// The request trace of the platform layer: a provider that forwards every
// call to the provider below and, while tracing is on, hands one piece of
// text per request to a sink, saying what the kernel received and whether
// it refused (" -> ENOENT"). kolvfw prints the pieces; the daemon installs
// the tracer once at start-up (off), and its console records them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/forwarding.h"
#include "kernel/provider.h"
#include "kernel/records.h"

class TraceProvider final : public ForwardingProvider {
public:
    // Receives one request's trace: its line(s), each ending with a newline
    // (an IP_FW_ADD is one piece of several lines). Called under the
    // tracer's lock, so pieces never interleave; it must not make kernel
    // requests itself.
    using Sink = std::function<void(const std::string &piece)>;

    explicit TraceProvider(KernelProvider *below, Sink sink = nullptr)
        : ForwardingProvider(below), sink_(std::move(sink))
    {
    }

    // Replaces the sink; safe while other threads make requests.
    void set_sink(Sink sink);
    // Turns tracing on or off; safe while other threads make requests. A
    // request is traced or not as the switch stood when it began.
    void set_enabled(bool on) { on_.store(on, std::memory_order_release); }
    bool enabled() const { return on_.load(std::memory_order_acquire); }
    // Socket option requests (firewall and shaper) that the kernel refused,
    // counted whether tracing is on or off.
    uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

    int socket(int domain, int type, int protocol) override;
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override;
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override;
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override;
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
    int pf_ioctl(int fd, unsigned long req, void *arg) override;

private:
    // Adds the refusal of a failed request to the first line of text (one
    // or more lines, the last without its newline), then the newline, and
    // hands it to the sink; errno is left as err.
    void emit(std::string text, int rc, int err);
    int counted(int rc)
    {
        if (rc < 0)
            refusals_.fetch_add(1, std::memory_order_relaxed);
        return rc;
    }

    std::atomic<bool> on_{false};
    std::atomic<uint64_t> refusals_{0};
    std::mutex sink_mu_;
    Sink sink_;
};

// The trace text of one socket option request as it was passed in (the
// kernel's answer not yet applied): the line(s) without the final newline.
// For IP_FW_ADD, refused names the errno of a refusal (nullptr: none).
std::string kern_trace_sockopt(int name, const void *val, size_t len,
                               const char *refused = nullptr);

// The trace form of the IP_FW_ADD request:
// "IP_FW_ADD rule=%u set=%u act_ofs=%u cmd_len=%u pad=%u size=%u", with
// " -> NAME" appended when refused is given (the errno's name), then a line
// "  O_NAME len=%u [not] [or] arg1=%u [data=w,w,...]" per instruction, each
// data word as its four bytes in memory order in hex. Every line ends with a
// newline. size is the request's length in bytes; instructions beyond it
// are not read.
std::string kern_trace_rule(const void *rule, size_t size, const char *refused = nullptr);

// "ENOENT" for ENOENT, ...; the number for an errno without a name.
std::string kern_errno_name(int err);

// rtnetlink through libmnl: one socket per user, requests that wait for
// their acknowledgement, and dumps.
#pragma once

#include <cstdint>
#include <functional>
#include <libmnl/libmnl.h>

// Calls fn(attr) for every attribute of a message after its fixed header of
// offset bytes. The attributes end where the message's length says, not at
// its aligned end: a last message of a read may stop short of that.
template <typename Fn>
void nl_attrs(const nlmsghdr *nlh, size_t offset, Fn fn)
{
    const char *tail = reinterpret_cast<const char *>(nlh) + nlh->nlmsg_len;
    for (auto *a = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, offset));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char *>(a)));
         a = mnl_attr_next(a))
        fn(a);
}

// Calls fn(attr) for every attribute nested in the attribute a.
template <typename Fn>
void nl_nested(const nlattr *a, Fn fn)
{
    const char *end = reinterpret_cast<const char *>(a) + a->nla_len;
    for (auto *n = static_cast<const nlattr *>(mnl_attr_get_payload(a));
         mnl_attr_ok(n, static_cast<int>(end - reinterpret_cast<const char *>(n)));
         n = mnl_attr_next(n))
        fn(n);
}

// mnl_cb_run over the messages of one read (buf, len bytes), once every
// message's length has been checked to lie within the read: libmnl's own
// check takes a length of 2 GiB or more for a short one and walks off the
// buffer. A read with such a message is handed to nobody: -1, errno
// EBADMSG. Otherwise what mnl_cb_run returns.
int nl_cb_run(const void *buf, size_t len, unsigned seq, unsigned portid, mnl_cb_t cb,
              void *data);

// Whether a request's error (-errno) is a refusal for the moment only (the
// kernel busy or short of memory): such a request is worth sending again.
bool nl_transient(int err);
// The wait before the next attempt of a refused request (attempt 0, 1 ...).
void nl_backoff(int attempt);

class NlSock {
public:
    NlSock() = default;
    ~NlSock();
    NlSock(const NlSock &) = delete;
    NlSock &operator=(const NlSock &) = delete;

    // Opens the socket; false (errno set) when it cannot be had.
    bool open();
    // Its descriptor (to wait on), -1 while closed.
    int fd() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }

    // A fresh request in the socket's buffer: type, flags (NLM_F_REQUEST is
    // added) and a sequence number.
    nlmsghdr *start(uint16_t type, uint16_t flags);

    // Sends the request and waits for its answer. 0, or -errno. A request
    // that carries NLM_F_ACK gets an acknowledgement; others (a get) get
    // their reply, handed to cb when one is given.
    int talk(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb = nullptr);

    // Sends a dump request and calls cb for every message of the answer.
    // With restart, an answer cut short (the kernel marked the dump
    // interrupted by a change, refused it part way for the moment, or the
    // answer overran the socket) is asked for again from the start, after
    // restart() has forgotten what came, as often as a refused request.
    int dump(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb,
             const std::function<void()> &restart = nullptr);

    // Joins the multicast group (RTNLGRP_...): the kernel's notices of its
    // changes then queue on this socket (which should make no requests).
    // false (errno set) when it cannot.
    bool subscribe(unsigned group);
    // Hands every notice queued so far to cb, without waiting. 0, or -errno:
    // -ENOBUFS when the queue overflowed and notices were lost.
    int drain(const std::function<int(const nlmsghdr *)> &cb);

private:
    // Sends the request and reads its answer until the end of a dump, or
    // (not a dump) the acknowledgement or the reply; a request the kernel
    // refused for the moment (busy, out of memory) is sent again, a few
    // times, after short waits.
    int exchange(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb, bool dump);
    int exchange_once(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb, bool dump);

    static const int nl_attempts = 10;
    int sent_error_ = 0;  // the last exchange's error in sending, if any

    mnl_socket *nl_ = nullptr;
    unsigned portid_ = 0;
    uint32_t seq_ = 0;
    alignas(8) char buf_[8192];
    alignas(8) char rbuf_[1 << 16];
};

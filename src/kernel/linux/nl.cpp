// rtnetlink through libmnl.
#include "kernel/linux/nl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CbData {
    const std::function<int(const nlmsghdr *)> *cb;
};

int data_cb(const nlmsghdr *nlh, void *data)
{
    auto *d = static_cast<CbData *>(data);
    if (d->cb && *d->cb)
        return (*d->cb)(nlh);
    return MNL_CB_OK;
}

}  // namespace

int nl_cb_run(const void *buf, size_t len, unsigned seq, unsigned portid, mnl_cb_t cb,
              void *data)
{
    const char *p = static_cast<const char *>(buf);
    size_t left = len;
    while (left >= sizeof(nlmsghdr)) {
        uint32_t mlen;
        memcpy(&mlen, p, sizeof mlen);
        if (mlen < sizeof(nlmsghdr) || mlen > left) {
            errno = EBADMSG;
            return -1;
        }
        size_t step = MNL_ALIGN(mlen);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return mnl_cb_run(buf, len, seq, portid, cb, data);
}

NlSock::~NlSock()
{
    if (nl_)
        mnl_socket_close(nl_);
}

bool NlSock::open()
{
    if (nl_)
        return true;
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl_)
        return false;
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        int e = errno;
        mnl_socket_close(nl_);
        nl_ = nullptr;
        errno = e;
        return false;
    }
    portid_ = mnl_socket_get_portid(nl_);
    seq_ = static_cast<uint32_t>(getpid()) << 16;
    return true;
}

nlmsghdr *NlSock::start(uint16_t type, uint16_t flags)
{
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = ++seq_;
    return nlh;
}

int NlSock::talk(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb)
{
    return exchange(nlh, cb, false);
}

int NlSock::dump(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb,
                 const std::function<void()> &restart)
{
    for (int attempt = 0;; attempt++) {
        int r = exchange(nlh, cb, true);
        if (r != -EIO || !restart || attempt + 1 >= nl_attempts)
            return r;
        // The rest of the cut answer may still wait on the socket: it goes
        // with the socket, and the dump is asked for again on a new one.
        mnl_socket_close(nl_);
        nl_ = nullptr;
        restart();
        nl_backoff(attempt);
        nlh->nlmsg_seq = ++seq_;
    }
}

bool nl_transient(int err)
{
    return err == -EBUSY || err == -EAGAIN || err == -ENOBUFS || err == -ENOMEM ||
           err == -EINTR;
}

void nl_backoff(int attempt)
{
    // 1, 2, 4 ... ms, at most 50 ms a wait: some 300 ms in all.
    usleep(static_cast<useconds_t>(std::min(1000 << attempt, 50000)));
}

int NlSock::exchange(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb, bool dump)
{
    // A busy kernel (a lock taken, no memory for the moment, the socket's
    // buffer full) refuses a request without carrying it out: it is sent
    // again after a short wait. A dump is started again only when its
    // request could not be sent.
    for (int attempt = 0;; attempt++) {
        int r = exchange_once(nlh, cb, dump);
        if (r >= 0 || !nl_transient(r) || attempt + 1 >= nl_attempts ||
            (dump && r != sent_error_))
            return r;
        nl_backoff(attempt);
        nlh->nlmsg_seq = ++seq_;
    }
}

int NlSock::exchange_once(nlmsghdr *nlh, const std::function<int(const nlmsghdr *)> &cb, bool dump)
{
    sent_error_ = 0;
    if (!nl_ && !open())
        return -errno;
    if (dump)
        nlh->nlmsg_flags |= NLM_F_DUMP;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
        return sent_error_ = -errno;
    CbData d{&cb};
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl_, rbuf_, sizeof rbuf_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Answers were lost: whether the request was carried out is
            // not known, so it is not sent again.
            return errno == ENOBUFS ? -EIO : -errno;
        }
        int r = nl_cb_run(rbuf_, static_cast<size_t>(n), nlh->nlmsg_seq, portid_, data_cb, &d);
        if (r < 0) {
            int e = errno ? -errno : -EIO;
            // A dump the kernel gave up while the table changed is told by
            // its error alone; an interrupted dump is not sent again.
            if (dump && nl_transient(e))
                return -EIO;
            return e;
        }
        if (r == MNL_CB_STOP)
            return 0;
        if (dump)
            continue;
        // An acknowledgement (or an error) ends the exchange; a get's reply
        // ends it too.
        if (!(nlh->nlmsg_flags & NLM_F_ACK))
            return 0;
        const nlmsghdr *first = reinterpret_cast<const nlmsghdr *>(rbuf_);
        if (first->nlmsg_type == NLMSG_ERROR)
            return 0;
    }
}

bool NlSock::subscribe(unsigned group)
{
    if (!nl_ && !open())
        return false;
    // Room for the notices of a burst of changes (a flush of thousands of
    // entries) between two reads.
    int fd = mnl_socket_get_fd(nl_);
    int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int g = static_cast<int>(group);
    return mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) == 0;
}

int NlSock::drain(const std::function<int(const nlmsghdr *)> &cb)
{
    if (!nl_) {
        errno = EBADF;
        return -EBADF;
    }
    CbData d{&cb};
    for (;;) {
        ssize_t n = recv(mnl_socket_get_fd(nl_), rbuf_, sizeof rbuf_, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // Notices carry no sequence number of ours: none is checked.
        if (nl_cb_run(rbuf_, static_cast<size_t>(n), 0, 0, data_cb, &d) < 0)
            return errno ? -errno : -EIO;
    }
}

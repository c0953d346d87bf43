/*
 * Builds and takes apart routing-socket messages held as flat byte vectors, and serves the queue
 * and sysctl reads that hand them out. A builder leaves room for the header, appends its sockaddrs
 * through rtmsg_put in ascending RTA_* bit order, and writes the header last, when the length is
 * known. In the other direction rtmsg_header checks a written message, rtmsg_addrs finds its
 * sockaddrs, and rtmsg_dst and rtmsg_link_gw copy out the typed ones. No state is kept here
 * between calls.
 */
#include "kernel/route_msg.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// The resize zero-fills, so the padding after the n bytes is zero. It may also move the storage,
// so sa must not point into out.
void rtmsg_put(std::vector<uint8_t> &out, const void *sa, size_t n)
{
    size_t at = out.size();
    out.resize(at + SA_SIZE(n), 0);
    if (n)
        memcpy(out.data() + at, sa, n);
}

sockaddr_inarp rtmsg_inarp(uint32_t addr_net, bool proxy)
{
    sockaddr_inarp s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = addr_net;
    s.sin_other = proxy ? SIN_PROXY : 0;
    return s;
}

sockaddr_dl rtmsg_link(uint16_t index, uint8_t type, const uint8_t *mac)
{
    sockaddr_dl s{};
    s.sdl_len = sizeof s;
    s.sdl_family = AF_LINK;
    s.sdl_index = index;
    s.sdl_type = type;
    if (mac) {
        s.sdl_alen = 6;
        memcpy(LLADDR(&s), mac, 6);
    }
    return s;
}

void rtmsg_entry_append(std::vector<uint8_t> &out, const RtArpEntry &e, int type)
{
    // An offset, not a pointer, marks the record's start, since the appends below may move the
    // storage. It also makes rtm_msglen this record's length alone when out already holds others.
    size_t at = out.size();
    out.resize(at + sizeof(rt_msghdr), 0);
    sockaddr_inarp dst = rtmsg_inarp(e.addr, e.proxy);
    sockaddr_dl gw = rtmsg_link(e.ifindex, e.iftype, e.mac);
    rtmsg_put(out, &dst, sizeof dst);
    rtmsg_put(out, &gw, sizeof gw);
    rt_msghdr h{};
    h.rtm_msglen = static_cast<uint16_t>(out.size() - at);
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_index = e.ifindex;
    h.rtm_flags = RTF_UP | RTF_HOST | RTF_LLINFO | (e.is_static ? RTF_STATIC : 0);
    h.rtm_addrs = RTA_DST | RTA_GATEWAY;
    h.rtm_rmx.rmx_expire = e.expire;
    memcpy(out.data() + at, &h, sizeof h);
}

std::vector<uint8_t> rtmsg_entry(const RtArpEntry &e, int type)
{
    std::vector<uint8_t> out;
    out.reserve(sizeof(rt_msghdr) + sizeof(sockaddr_inarp) + sizeof(sockaddr_dl));
    rtmsg_entry_append(out, e, type);
    return out;
}

static std::vector<uint8_t> route(const sockaddr_inarp &dst, const void *gw, size_t gwlen,
                                  const sockaddr_inarp &mask, uint16_t index, int flags)
{
    // The order destination, gateway, netmask is that of the RTA_* bits, by which rtmsg_addrs
    // matches sockaddrs to bits.
    std::vector<uint8_t> out(sizeof(rt_msghdr), 0);
    rtmsg_put(out, &dst, sizeof dst);
    rtmsg_put(out, gw, gwlen);
    rtmsg_put(out, &mask, sizeof mask);
    rt_msghdr h{};
    h.rtm_msglen = static_cast<uint16_t>(out.size());
    h.rtm_version = RTM_VERSION;
    h.rtm_type = RTM_GET;
    h.rtm_index = index;
    h.rtm_flags = flags;
    h.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    memcpy(out.data(), &h, sizeof h);
    return out;
}

std::vector<uint8_t> rtmsg_network_route(const sockaddr_inarp &dst, const sockaddr_dl &link,
                                         const sockaddr_inarp &mask, uint16_t index)
{
    return route(dst, &link, sizeof link, mask, index, RTF_UP | RTF_CLONING);
}

std::vector<uint8_t> rtmsg_gateway_route(const sockaddr_inarp &dst, const sockaddr_inarp &gw,
                                         const sockaddr_inarp &mask, uint16_t index)
{
    return route(dst, &gw, sizeof gw, mask, index, RTF_UP | RTF_GATEWAY | RTF_STATIC);
}

int rtmsg_header(const void *buf, size_t len, rt_msghdr *h)
{
    // The size test comes before the copy; *h is filled in before the other two tests, so it is
    // written even when they refuse.
    if (len < sizeof(rt_msghdr))
        return EINVAL;
    memcpy(h, buf, sizeof *h);
    if (h->rtm_msglen != len)
        return EINVAL;
    if (h->rtm_version != RTM_VERSION)
        return EPROTONOSUPPORT;
    return 0;
}

bool rtmsg_addrs(const uint8_t *buf, size_t len, int addrs, RtAddrs *out)
{
    size_t off = sizeof(rt_msghdr);
    for (int i = 0; i < 8; i++) {
        if (!(addrs & (1 << i)))
            continue;
        // The SA_SIZE rounding can carry off past len after the last sockaddr, so the position is
        // checked before the length byte is read.
        if (off + 1 > len)
            return false;
        size_t l = buf[off];
        if (off + l > len)
            return false;
        // These are pointers into buf, not copies: they hold only as long as buf does.
        out->sa[i] = buf + off;
        out->len[i] = l;
        off += SA_SIZE(l);
    }
    return true;
}

bool rtmsg_dst(const RtAddrs &a, sockaddr_inarp *dst)
{
    // Eight bytes reach to the end of sin_addr, and byte 1 of a BSD sockaddr is its family.
    if (!a.sa[0] || a.len[0] < 8 || a.sa[0][1] != AF_INET)
        return false;
    memcpy(dst, a.sa[0], a.len[0] < sizeof *dst ? a.len[0] : sizeof *dst);
    return true;
}

bool rtmsg_link_gw(const RtAddrs &a, sockaddr_dl *gw)
{
    if (!a.sa[1] || a.len[1] < 8 || a.sa[1][1] != AF_LINK)
        return false;
    memcpy(gw, a.sa[1], a.len[1] < sizeof *gw ? a.len[1] : sizeof *gw);
    return true;
}

void rtmsg_reply(std::vector<uint8_t> &reply, const rt_msghdr &request)
{
    rt_msghdr rh;
    memcpy(&rh, reply.data(), sizeof rh);
    rh.rtm_type = request.rtm_type;
    rh.rtm_seq = request.rtm_seq;
    rh.rtm_pid = getpid();
    rh.rtm_errno = 0;
    rh.rtm_flags |= RTF_DONE;
    memcpy(reply.data(), &rh, sizeof rh);
}

ssize_t rtmsg_pop(std::deque<std::vector<uint8_t>> &queue, void *buf, size_t len)
{
    if (queue.empty())
        return 0;
    std::vector<uint8_t> m = std::move(queue.front());
    queue.pop_front();
    // The message is already off the queue, so what does not fit in len is lost.
    size_t n = m.size() < len ? m.size() : len;
    memcpy(buf, m.data(), n);
    return static_cast<ssize_t>(n);
}

int rtmsg_dump_request(const int *mib, unsigned namelen, const void *newp,
                       const size_t *oldlenp)
{
    // namelen is tested first, so no mib element is read from a shorter name.
    if (namelen != 6 || mib[0] != CTL_NET || mib[1] != PF_ROUTE || mib[2] != 0 ||
        (mib[3] != AF_INET && mib[3] != 0) || mib[4] != NET_RT_FLAGS || mib[5] != RTF_LLINFO) {
        errno = ENOENT;
        return -1;
    }
    if (newp) {
        errno = EPERM;
        return -1;
    }
    if (!oldlenp) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

int rtmsg_dump_copy(const std::vector<uint8_t> &dump, void *oldp, size_t *oldlenp)
{
    if (!oldp) {
        *oldlenp = dump.size();
        return 0;
    }
    if (*oldlenp < dump.size()) {
        errno = ENOMEM;
        return -1;
    }
    if (!dump.empty())
        memcpy(oldp, dump.data(), dump.size());
    *oldlenp = dump.size();
    return 0;
}

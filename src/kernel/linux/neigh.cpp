// The ARP side of the linux kernel: the routing records the ARP code reads,
// made from the neighbour table.
#include "kernel/linux/neigh.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "kernel/linux/neigh_nl.h"
#include "kernel/records.h"
#include "kernel/route_msg.h"

namespace {

// One entry as a routing message. The kernel keeps no expiry time of its
// own: a learnt entry is reported to live another minute.
std::vector<uint8_t> entry_msg(const NeighEntry &e, int type)
{
    RtArpEntry r;
    r.addr = e.addr;
    r.ifindex = static_cast<uint16_t>(e.ifindex);
    r.iftype = e.ether ? IFT_ETHER : IFT_OTHER;
    r.mac = e.has_lladdr ? e.mac : nullptr;
    r.is_static = e.permanent;
    r.expire = e.permanent ? 0 : static_cast<uint32_t>(time(nullptr)) + 60;
    return rtmsg_entry(r, type);
}

// The route that reaches an address that has no entry.
std::vector<uint8_t> route_msg(uint32_t addr, const NeighRoute &r)
{
    uint16_t index = static_cast<uint16_t>(r.ifindex);
    if (r.via_gateway)
        return rtmsg_gateway_route(rtmsg_inarp(0), rtmsg_inarp(r.gateway), rtmsg_inarp(0), index);
    return rtmsg_network_route(rtmsg_inarp(addr),
                               rtmsg_link(index, r.ether ? IFT_ETHER : IFT_OTHER, nullptr),
                               rtmsg_inarp(0), index);
}

}  // namespace

int NeighTable::dump(void *oldp, size_t *oldlenp)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<NeighEntry> all;
    if (int r = nl_neigh_list(nl_, &all); r < 0) {
        errno = -r;
        return -1;
    }
    std::vector<uint8_t> out;
    for (const auto &e : all) {
        std::vector<uint8_t> m = entry_msg(e, RTM_GET);
        out.insert(out.end(), m.begin(), m.end());
    }
    return rtmsg_dump_copy(out, oldp, oldlenp);
}

int NeighTable::open()
{
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(mu_);
    socks_[fd].clear();
    return fd;
}

int NeighTable::close(int s)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!socks_.erase(s)) {
        errno = EBADF;
        return -1;
    }
    return ::close(s);
}

ssize_t NeighTable::read(int s, void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = socks_.find(s);
    if (it == socks_.end()) {
        errno = EBADF;
        return -1;
    }
    return rtmsg_pop(it->second, buf, len);
}

ssize_t NeighTable::write(int s, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    auto sock = socks_.find(s);
    if (sock == socks_.end()) {
        errno = EBADF;
        return -1;
    }
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    rt_msghdr h;
    if (int err = rtmsg_header(b, len, &h)) {
        errno = err;
        return -1;
    }
    RtAddrs a;
    sockaddr_inarp dst{};
    if (!rtmsg_addrs(b, len, h.rtm_addrs, &a) || !rtmsg_dst(a, &dst)) {
        errno = EINVAL;
        return -1;
    }
    // Every sockaddr has room for its length and family bytes.
    for (const uint8_t *sa : a.sa)
        if (sa && sa + 2 > b + len) {
            errno = EINVAL;
            return -1;
        }
    sockaddr_dl gw{};
    bool have_gw = rtmsg_link_gw(a, &gw);
    uint32_t addr = dst.sin_addr.s_addr;
    // Published (proxy) entries are not kept here: a proxy lookup finds none.
    bool proxy = dst.sin_other & SIN_PROXY;
    std::vector<uint8_t> reply;
    switch (h.rtm_type) {
    case RTM_GET: {
        NeighEntry e;
        NeighRoute r;
        int found = proxy ? 0 : nl_neigh_find(nl_, addr, &e, &r);
        if (found < 0) {
            errno = -found;
            return -1;
        }
        if (found) {
            reply = entry_msg(e, RTM_GET);
        } else if (r.ifindex || r.via_gateway) {
            reply = route_msg(addr, r);
        } else {
            errno = ESRCH;
            return -1;
        }
        break;
    }
    case RTM_ADD: {
        if (!have_gw || gw.sdl_alen != 6 || gw.sdl_nlen + 6u > sizeof gw.sdl_data || proxy) {
            errno = EINVAL;
            return -1;
        }
        if (int r = nl_neigh_permanent(nl_, gw.sdl_index, addr, LLADDR(&gw)); r < 0) {
            errno = -r;
            return -1;
        }
        reply.assign(b, b + len);
        break;
    }
    case RTM_DELETE: {
        int index = have_gw ? gw.sdl_index : h.rtm_index;
        if (proxy) {
            errno = ESRCH;
            return -1;
        }
        if (int r = nl_neigh_delete(nl_, index, addr); r < 0) {
            errno = r == -ENOENT ? ESRCH : -r;
            return -1;
        }
        reply.assign(b, b + len);
        break;
    }
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
    rtmsg_reply(reply, h);
    sock->second.push_back(std::move(reply));
    return static_cast<ssize_t>(len);
}

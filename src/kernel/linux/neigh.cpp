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

namespace {

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
    out.resize(out.size() + (SA_SIZE(n) - n), 0);
}

sockaddr_inarp inarp(uint32_t addr_net)
{
    sockaddr_inarp s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = addr_net;
    return s;
}

sockaddr_dl link_addr(int index, bool ether, const uint8_t *mac)
{
    sockaddr_dl s{};
    s.sdl_len = sizeof s;
    s.sdl_family = AF_LINK;
    s.sdl_index = static_cast<uint16_t>(index);
    s.sdl_type = ether ? IFT_ETHER : IFT_OTHER;
    if (mac) {
        s.sdl_alen = 6;
        memcpy(LLADDR(&s), mac, 6);
    }
    return s;
}

// One entry as a routing message: header, destination, link address.
std::vector<uint8_t> entry_msg(const NeighEntry &e, int type)
{
    std::vector<uint8_t> out(sizeof(rt_msghdr), 0);
    sockaddr_inarp dst = inarp(e.addr);
    sockaddr_dl gw = link_addr(e.ifindex, e.ether, e.has_lladdr ? e.mac : nullptr);
    put(out, &dst, sizeof dst);
    put(out, &gw, sizeof gw);
    rt_msghdr h{};
    h.rtm_msglen = static_cast<uint16_t>(out.size());
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_index = static_cast<uint16_t>(e.ifindex);
    h.rtm_flags = RTF_UP | RTF_HOST | RTF_LLINFO | (e.permanent ? RTF_STATIC : 0);
    h.rtm_addrs = RTA_DST | RTA_GATEWAY;
    h.rtm_rmx.rmx_expire = e.permanent ? 0 : static_cast<uint32_t>(time(nullptr)) + 60;
    memcpy(out.data(), &h, sizeof h);
    return out;
}

// The route that reaches an address that has no entry.
std::vector<uint8_t> route_msg(uint32_t addr, const NeighRoute &r)
{
    std::vector<uint8_t> out(sizeof(rt_msghdr), 0);
    rt_msghdr h{};
    sockaddr_inarp d = inarp(r.via_gateway ? 0 : addr);
    put(out, &d, sizeof d);
    if (r.via_gateway) {
        sockaddr_inarp gw = inarp(r.gateway);
        put(out, &gw, sizeof gw);
        h.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    } else {
        sockaddr_dl gw = link_addr(r.ifindex, r.ether, nullptr);
        put(out, &gw, sizeof gw);
        h.rtm_flags = RTF_UP | RTF_CLONING;
    }
    sockaddr_inarp m = inarp(0);
    put(out, &m, sizeof m);
    h.rtm_msglen = static_cast<uint16_t>(out.size());
    h.rtm_version = RTM_VERSION;
    h.rtm_type = RTM_GET;
    h.rtm_index = static_cast<uint16_t>(r.ifindex);
    h.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    memcpy(out.data(), &h, sizeof h);
    return out;
}

// The destination and the link address of a message; false when it has no
// destination.
bool parse(const uint8_t *b, size_t len, const rt_msghdr &h, sockaddr_inarp *dst,
           sockaddr_dl *gw, bool *have_gw)
{
    size_t off = sizeof(rt_msghdr);
    *have_gw = false;
    bool have_dst = false;
    for (int i = 0; i < 8; i++) {
        if (!(h.rtm_addrs & (1 << i)))
            continue;
        if (off + 2 > len)
            return false;
        size_t l = b[off];
        if (off + l > len)
            return false;
        if (i == 0 && l >= 8 && b[off + 1] == AF_INET) {
            memcpy(dst, b + off, l < sizeof *dst ? l : sizeof *dst);
            have_dst = true;
        } else if (i == 1 && l >= 8 && b[off + 1] == AF_LINK) {
            memcpy(gw, b + off, l < sizeof *gw ? l : sizeof *gw);
            *have_gw = true;
        }
        off += SA_SIZE(l);
    }
    return have_dst;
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
    if (!oldp) {
        *oldlenp = out.size();
        return 0;
    }
    if (*oldlenp < out.size()) {
        errno = ENOMEM;
        return -1;
    }
    if (!out.empty())
        memcpy(oldp, out.data(), out.size());
    *oldlenp = out.size();
    return 0;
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
    if (it->second.empty())
        return 0;
    std::vector<uint8_t> m = std::move(it->second.front());
    it->second.pop_front();
    size_t n = m.size() < len ? m.size() : len;
    memcpy(buf, m.data(), n);
    return static_cast<ssize_t>(n);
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
    if (len < sizeof(rt_msghdr)) {
        errno = EINVAL;
        return -1;
    }
    rt_msghdr h;
    memcpy(&h, b, sizeof h);
    if (h.rtm_msglen != len) {
        errno = EINVAL;
        return -1;
    }
    if (h.rtm_version != RTM_VERSION) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    sockaddr_inarp dst{};
    sockaddr_dl gw{};
    bool have_gw;
    if (!parse(b, len, h, &dst, &gw, &have_gw)) {
        errno = EINVAL;
        return -1;
    }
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
    rt_msghdr rh;
    memcpy(&rh, reply.data(), sizeof rh);
    rh.rtm_type = h.rtm_type;
    rh.rtm_seq = h.rtm_seq;
    rh.rtm_pid = getpid();
    rh.rtm_errno = 0;
    rh.rtm_flags |= RTF_DONE;
    memcpy(reply.data(), &rh, sizeof rh);
    sock->second.push_back(std::move(reply));
    return static_cast<ssize_t>(len);
}

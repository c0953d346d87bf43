// The simulated kernel's ARP table: its sysctl dump and the routing-socket
// messages that look entries up, add and delete them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kernel/sim/sim_state.h"

namespace {

// Dynamic entries live this long after they were learnt.
const uint32_t arp_lifetime = 1200;

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
    out.resize(out.size() + (SA_SIZE(n) - n), 0);
}

sockaddr_inarp inarp(uint32_t addr_host, bool proxy)
{
    sockaddr_inarp s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(addr_host);
    s.sin_other = proxy ? SIN_PROXY : 0;
    return s;
}

sockaddr_dl link_addr(uint16_t index, uint8_t type, const uint8_t *mac)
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

int entry_flags(const SimKernel::ArpEntry &e)
{
    return RTF_UP | RTF_HOST | RTF_LLINFO | (e.is_static ? RTF_STATIC : 0);
}

// One entry as a routing message: header, destination, link address.
std::vector<uint8_t> entry_msg(const SimKernel::ArpEntry &e, int type)
{
    std::vector<uint8_t> out(sizeof(rt_msghdr), 0);
    sockaddr_inarp dst = inarp(ntohl(e.addr.s_addr), e.proxy);
    sockaddr_dl gw = link_addr(e.ifindex, e.iftype, e.complete ? e.mac : nullptr);
    put(out, &dst, sizeof dst);
    put(out, &gw, sizeof gw);
    rt_msghdr h{};
    h.rtm_msglen = static_cast<uint16_t>(out.size());
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_index = e.ifindex;
    h.rtm_flags = entry_flags(e);
    h.rtm_addrs = RTA_DST | RTA_GATEWAY;
    h.rtm_rmx.rmx_expire = e.expire;
    memcpy(out.data(), &h, sizeof h);
    return out;
}

// The addresses of a message, by RTA_* bit; nullptr for those absent.
struct Addrs {
    const uint8_t *sa[8] = {};
    size_t len[8] = {};
};

bool parse_addrs(const uint8_t *buf, size_t len, int addrs, Addrs *out)
{
    size_t off = sizeof(rt_msghdr);
    for (int i = 0; i < 8; i++) {
        if (!(addrs & (1 << i)))
            continue;
        if (off + 1 > len)
            return false;
        size_t l = buf[off];
        size_t step = SA_SIZE(l);
        if (off + (l ? l : 0) > len)
            return false;
        out->sa[i] = buf + off;
        out->len[i] = l;
        off += step;
    }
    return true;
}

}  // namespace

int SimKernel::State::arp_dump(void *oldp, size_t *oldlenp)
{
    std::vector<uint8_t> out;
    for (const auto &e : arp) {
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

ssize_t SimKernel::State::route_write(int s, const void *buf, size_t len)
{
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
    route_log.emplace_back(b, b + len);
    Addrs a;
    if (!parse_addrs(b, len, h.rtm_addrs, &a) || !a.sa[0] || a.len[0] < 8 ||
        a.sa[0][1] != AF_INET) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_inarp dst{};
    memcpy(&dst, a.sa[0], a.len[0] < sizeof dst ? a.len[0] : sizeof dst);
    uint32_t addr = ntohl(dst.sin_addr.s_addr);
    bool proxy = a.len[0] >= sizeof dst && (dst.sin_other & SIN_PROXY);
    auto find = [&]() -> long {
        for (size_t i = 0; i < arp.size(); i++)
            if (ntohl(arp[i].addr.s_addr) == addr && arp[i].proxy == proxy)
                return static_cast<long>(i);
        return -1;
    };
    std::vector<uint8_t> reply;
    switch (h.rtm_type) {
    case RTM_GET: {
        long i = find();
        if (i >= 0) {
            reply = entry_msg(arp[static_cast<size_t>(i)], RTM_GET);
            break;
        }
        // No entry: the route that covers the address, a connected network
        // or the default route.
        const SimIface *net = nullptr;
        for (const auto &f : ifaces)
            if ((addr & f.mask) == (f.addr & f.mask) && f.type != IFT_LOOP)
                net = &f;
        reply.assign(sizeof(rt_msghdr), 0);
        rt_msghdr rh{};
        if (net) {
            sockaddr_inarp d = inarp(net->addr & net->mask, false);
            sockaddr_dl gw = link_addr(net->index, net->type, nullptr);
            sockaddr_inarp m = inarp(net->mask, false);
            put(reply, &d, sizeof d);
            put(reply, &gw, sizeof gw);
            put(reply, &m, sizeof m);
            rh.rtm_flags = RTF_UP | RTF_CLONING;
            rh.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
            rh.rtm_index = net->index;
        } else {
            sockaddr_inarp d = inarp(0, false);
            sockaddr_inarp gw = inarp(ifaces[0].addr + 0xfe, false);
            sockaddr_inarp m = inarp(0, false);
            put(reply, &d, sizeof d);
            put(reply, &gw, sizeof gw);
            put(reply, &m, sizeof m);
            rh.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
            rh.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
            rh.rtm_index = ifaces[0].index;
        }
        rh.rtm_msglen = static_cast<uint16_t>(reply.size());
        rh.rtm_version = RTM_VERSION;
        rh.rtm_type = RTM_GET;
        memcpy(reply.data(), &rh, sizeof rh);
        break;
    }
    case RTM_ADD: {
        if (!a.sa[1] || a.len[1] < 8 || a.sa[1][1] != AF_LINK) {
            errno = EINVAL;
            return -1;
        }
        sockaddr_dl gw{};
        memcpy(&gw, a.sa[1], a.len[1] < sizeof gw ? a.len[1] : sizeof gw);
        if (gw.sdl_alen != 6 || gw.sdl_nlen + 6u > sizeof gw.sdl_data) {
            errno = EINVAL;
            return -1;
        }
        ArpEntry e;
        e.addr.s_addr = htonl(addr);
        e.complete = true;
        memcpy(e.mac, LLADDR(&gw), 6);
        e.is_static = (h.rtm_flags & RTF_STATIC) != 0;
        e.ifindex = gw.sdl_index;
        e.iftype = gw.sdl_type;
        e.proxy = proxy;
        if (h.rtm_inits & RTV_EXPIRE)
            e.expire = h.rtm_rmx.rmx_expire;
        else
            e.expire = static_cast<uint32_t>(now_locked()) + arp_lifetime;
        long i = find();
        if (i >= 0)
            arp[static_cast<size_t>(i)] = e;  // the learnt entry is replaced
        else
            arp.push_back(e);
        reply.assign(b, b + len);
        break;
    }
    case RTM_DELETE: {
        long i = find();
        if (i < 0) {
            errno = ESRCH;
            return -1;
        }
        reply = entry_msg(arp[static_cast<size_t>(i)], RTM_DELETE);
        arp.erase(arp.begin() + i);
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
    route_socks[s].push_back(std::move(reply));
    return static_cast<ssize_t>(len);
}

// ---------------------------------------------------------------------------
// C++ API of the ARP side.

std::vector<SimKernel::ArpEntry> SimKernel::arp_entries() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->arp;
}

static SimKernel::ArpEntry *find_entry(SimKernel::State *st, uint32_t addr)
{
    for (auto &e : st->arp)
        if (ntohl(e.addr.s_addr) == addr && !e.proxy)
            return &e;
    return nullptr;
}

static void place_on_iface(const SimKernel::State *st, uint32_t addr, SimKernel::ArpEntry *e)
{
    for (const auto &f : st->ifaces)
        if ((addr & f.mask) == (f.addr & f.mask)) {
            e->ifindex = f.index;
            e->iftype = f.type;
            return;
        }
    e->ifindex = st->ifaces[0].index;
    e->iftype = st->ifaces[0].type;
}

// The address's entry, or a new one on the interface of its network.
static SimKernel::ArpEntry *entry_for(SimKernel::State *st, uint32_t addr)
{
    if (SimKernel::ArpEntry *e = find_entry(st, addr))
        return e;
    SimKernel::ArpEntry &e = st->arp.emplace_back();
    e.addr.s_addr = htonl(addr);
    place_on_iface(st, addr, &e);
    return &e;
}

int SimKernel::arp_learn(const char *ip, const char *mac)
{
    uint32_t addr;
    uint8_t m[6];
    if (!sim_parse_ip(ip, &addr) || !sim_parse_mac(mac, m))
        return -1;
    std::lock_guard<std::mutex> g(st_->mu);
    ArpEntry *e = entry_for(st_, addr);
    // A static entry keeps its binding: the network does not overwrite it.
    if (e->is_static && e->complete)
        return 0;
    e->complete = true;
    memcpy(e->mac, m, 6);
    e->is_static = false;
    e->expire = static_cast<uint32_t>(st_->now_locked()) + arp_lifetime;
    return 0;
}

int SimKernel::arp_incomplete(const char *ip)
{
    uint32_t addr;
    if (!sim_parse_ip(ip, &addr))
        return -1;
    std::lock_guard<std::mutex> g(st_->mu);
    ArpEntry *e = entry_for(st_, addr);
    e->complete = false;
    memset(e->mac, 0, 6);
    e->is_static = false;
    e->expire = static_cast<uint32_t>(st_->now_locked()) + 20;
    return 0;
}

int SimKernel::arp_remove(const char *ip)
{
    uint32_t addr;
    if (!sim_parse_ip(ip, &addr))
        return -1;
    std::lock_guard<std::mutex> g(st_->mu);
    for (auto it = st_->arp.begin(); it != st_->arp.end(); ++it)
        if (ntohl(it->addr.s_addr) == addr) {
            st_->arp.erase(it);
            return 0;
        }
    return -1;
}

void SimKernel::arp_put(const ArpEntry &entry)
{
    std::lock_guard<std::mutex> g(st_->mu);
    for (auto &e : st_->arp)
        if (e.addr.s_addr == entry.addr.s_addr && e.proxy == entry.proxy) {
            e = entry;
            return;
        }
    st_->arp.push_back(entry);
}

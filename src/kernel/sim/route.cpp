// The simulated kernel's ARP table: its sysctl dump and the routing-socket
// messages that look entries up, add and delete them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kernel/route_msg.h"
#include "kernel/sim/sim_state.h"

namespace {

// Dynamic entries live this long after they were learnt.
const uint32_t arp_lifetime = 1200;

// One entry as a routing message: header, destination, link address.
std::vector<uint8_t> entry_msg(const SimKernel::ArpEntry &e, int type)
{
    RtArpEntry r;
    r.addr = e.addr.s_addr;
    r.proxy = e.proxy;
    r.ifindex = e.ifindex;
    r.iftype = e.iftype;
    r.mac = e.complete ? e.mac : nullptr;
    r.is_static = e.is_static;
    r.expire = e.expire;
    return rtmsg_entry(r, type);
}

}  // namespace

int SimKernel::State::arp_dump(void *oldp, size_t *oldlenp)
{
    std::vector<uint8_t> out;
    for (const auto &e : arp) {
        std::vector<uint8_t> m = entry_msg(e, RTM_GET);
        out.insert(out.end(), m.begin(), m.end());
    }
    return rtmsg_dump_copy(out, oldp, oldlenp);
}

ssize_t SimKernel::State::route_write(int s, const void *buf, size_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    rt_msghdr h;
    if (int err = rtmsg_header(b, len, &h)) {
        errno = err;
        return -1;
    }
    route_log.emplace_back(b, b + len);
    RtAddrs a;
    sockaddr_inarp dst{};
    if (!rtmsg_addrs(b, len, h.rtm_addrs, &a) || !rtmsg_dst(a, &dst)) {
        errno = EINVAL;
        return -1;
    }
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
        if (net)
            reply = rtmsg_network_route(rtmsg_inarp(htonl(net->addr & net->mask)),
                                        rtmsg_link(net->index, net->type, nullptr),
                                        rtmsg_inarp(htonl(net->mask)), net->index);
        else
            reply = rtmsg_gateway_route(rtmsg_inarp(0), rtmsg_inarp(htonl(ifaces[0].addr + 0xfe)),
                                        rtmsg_inarp(0), ifaces[0].index);
        break;
    }
    case RTM_ADD: {
        sockaddr_dl gw{};
        if (!rtmsg_link_gw(a, &gw)) {
            errno = EINVAL;
            return -1;
        }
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
    rtmsg_reply(reply, h);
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

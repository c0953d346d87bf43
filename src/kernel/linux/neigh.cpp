// The ARP side of the linux kernel: the routing records the ARP code reads,
// made from the neighbour table.
#include "kernel/linux/neigh.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "kernel/records.h"
#include "kernel/route_msg.h"

namespace {

// One entry as a routing message. The kernel keeps no expiry time of its
// own: a learnt entry is reported to live another minute from now.
RtArpEntry entry_rec(const NeighEntry &e, time_t now)
{
    RtArpEntry r;
    r.addr = e.addr;
    r.ifindex = static_cast<uint16_t>(e.ifindex);
    r.iftype = e.ether ? IFT_ETHER : IFT_OTHER;
    r.mac = e.has_lladdr ? e.mac : nullptr;
    r.is_static = e.permanent;
    r.expire = e.permanent ? 0 : static_cast<uint32_t>(now) + 60;
    return r;
}

std::vector<uint8_t> entry_msg(const NeighEntry &e, int type)
{
    return rtmsg_entry(entry_rec(e, time(nullptr)), type);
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

int NeighTable::reload_locked()
{
    std::vector<NeighRaw> all;
    if (int r = nl_neigh_dump(nl_, &all); r < 0)
        return r;
    mirror_.clear();
    changes_++;
    for (const auto &x : all)
        mirror_[{x.e.ifindex, x.e.addr}] = x;
    return 0;
}

int NeighTable::sync_locked()
{
    if (!subscribed_)
        subscribed_ = nl_neigh_subscribe(mon_);
    if (!subscribed_) {
        mirrored_ = false;
        return reload_locked();
    }
    auto apply = [this](const nlmsghdr *m) {
        NeighRaw x;
        bool gone;
        if (nl_neigh_notice(m, &x, &gone)) {
            changes_++;
            if (gone)
                mirror_.erase({x.e.ifindex, x.e.addr});
            else
                mirror_[{x.e.ifindex, x.e.addr}] = x;
        }
        return MNL_CB_OK;
    };
    // Notices queued while the table is read are applied after it: each
    // tells an entry's whole state (or its end), so applying one that the
    // read already shows changes nothing, and the last notice of an entry
    // is its state now.
    for (int tries = 0; tries < 3; tries++) {
        if (mirrored_) {
            int r = mon_.drain(apply);
            if (r != -ENOBUFS)
                return r;
            mirrored_ = false;  // notices were lost
        }
        if (int r = reload_locked(); r < 0)
            return r;
        mirrored_ = true;
    }
    return 0;
}

int NeighTable::dump(void *oldp, size_t *oldlenp)
{
    std::lock_guard<std::mutex> g(mu_);
    if (int r = sync_locked(); r < 0) {
        errno = -r;
        return -1;
    }
    // The answer is made again when the table changed, and once a second
    // for the learnt entries' expiry times; the size asked for before a
    // read is the read's.
    time_t now = time(nullptr);
    if (!mirrored_ || changes_ != answered_changes_ || now != answered_at_) {
        std::vector<const NeighRaw *> raw;
        raw.reserve(mirror_.size());
        for (const auto &kv : mirror_)
            raw.push_back(&kv.second);
        std::vector<NeighEntry> all;
        nl_neigh_arp(raw, &all);
        answer_.clear();
        answer_.reserve(all.size() * (sizeof(rt_msghdr) + 2 * sizeof(sockaddr_dl)));
        for (const auto &e : all)
            rtmsg_entry_append(answer_, entry_rec(e, now), RTM_GET);
        answered_changes_ = changes_;
        answered_at_ = now;
    }
    return rtmsg_dump_copy(answer_, oldp, oldlenp);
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

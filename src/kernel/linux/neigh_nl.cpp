// The neighbour table through rtnetlink.
#include "kernel/linux/neigh_nl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
// After the C library's interface headers (the kernel's give way to them).
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The interface's hardware type; -1 when unknown.
int hw_type(int ifindex)
{
    char name[IF_NAMESIZE];
    // An index whose interface has gone has no name. The -1 then makes arp_entry refuse its
    // entries.
    if (!if_indextoname(static_cast<unsigned>(ifindex), name))
        return -1;
    // The request needs some socket to go through, not a connection. This one is closed again
    // before the answer is returned.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    // The ioctl gives the hardware type (an ARPHRD_ value) in the address family field of the
    // reply.
    int t = ioctl(fd, SIOCGIFHWADDR, &ifr) < 0 ? -1 : ifr.ifr_hwaddr.sa_family;
    close(fd);
    return t;
}

// Expects a fresh e: has_lladdr is set here only when a link address is found, so an old entry's
// flag and address could survive in a reused one. On false, e may be partly filled.
bool parse_neigh(const nlmsghdr *nlh, NeighEntry *e, uint16_t *state, uint8_t *flags)
{
    if (nlh->nlmsg_type != RTM_NEWNEIGH && nlh->nlmsg_type != RTM_DELNEIGH)
        return false;
    // The header must fit before the payload is read as one.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ndmsg))
        return false;
    const auto *nd = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
    if (nd->ndm_family != AF_INET)
        return false;
    *state = nd->ndm_state;
    *flags = nd->ndm_flags;
    e->ifindex = nd->ndm_ifindex;
    e->permanent = nd->ndm_state & NUD_PERMANENT;
    bool have_dst = false;
    nl_attrs(nlh, sizeof(ndmsg), [&](const nlattr *a) {
        // The lengths are checked because the copies go into fixed fields of 4 and 6 bytes. A link
        // address of another length, say 20 bytes, is passed over and the entry counts as having
        // none.
        if (mnl_attr_get_type(a) == NDA_DST && mnl_attr_get_payload_len(a) == 4) {
            memcpy(&e->addr, mnl_attr_get_payload(a), 4);
            have_dst = true;
        } else if (mnl_attr_get_type(a) == NDA_LLADDR && mnl_attr_get_payload_len(a) == 6) {
            memcpy(e->mac, mnl_attr_get_payload(a), 6);
            e->has_lladdr = true;
        }
    });
    // An entry still asking, or given up, has no usable address.
    if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED))
        e->has_lladdr = false;
    // The address is half of the key an entry is mirrored under, so a message without one is
    // refused.
    return have_dst;
}

// One message of a dump's answer.
int dump_entry(const nlmsghdr *m, std::vector<NeighRaw> *out)
{
    NeighRaw r;
    // parse_neigh also takes deletions, which must not be listed as entries, hence the type check.
    // A message passed over does not stop the dump.
    if (m->nlmsg_type == RTM_NEWNEIGH && parse_neigh(m, &r.e, &r.state, &r.flags))
        out->push_back(r);
    return MNL_CB_OK;
}

// Shared by nl_neigh_arp and nl_neigh_find, so the dump and a single lookup agree on what an ARP
// entry is.
bool arp_entry(const NeighEntry &e, uint16_t state, uint8_t flags, int type)
{
    if (e.addr == 0 || (state & NUD_NOARP) || (flags & NTF_PROXY))
        return false;
    return type != ARPHRD_LOOPBACK && type != -1;
}

bool ether_like(int type)
{
    return type == ARPHRD_ETHER || type == ARPHRD_IEEE802 || type == ARPHRD_FDDI;
}

}  // namespace

int nl_neigh_dump(NlSock &nl, std::vector<NeighRaw> *out)
{
    out->clear();
    nlmsghdr *nlh = nl.start(RTM_GETNEIGH, 0);
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    // The second callback empties out, so that entries gathered before it runs are dropped, not
    // listed twice.
    return nl.dump(
        nlh, [&](const nlmsghdr *m) { return dump_entry(m, out); }, [&] { out->clear(); });
}

int nl_neigh_dump_read(const void *buf, size_t len, std::vector<NeighRaw> *out)
{
    // The callback is handed its vector through the data pointer. The vector is not cleared, so
    // successive reads can add to the same one.
    return nl_cb_run(
        buf, len, 0, 0,
        [](const nlmsghdr *m, void *data) {
            return dump_entry(m, static_cast<std::vector<NeighRaw> *>(data));
        },
        out);
}

bool nl_neigh_subscribe(NlSock &mon)
{
    return mon.subscribe(RTNLGRP_NEIGH);
}

// The entry is reset first, so that a notice without a link address does not keep an earlier
// one's. gone is written only when true is returned.
bool nl_neigh_notice(const nlmsghdr *m, NeighRaw *raw, bool *gone)
{
    *raw = NeighRaw{};
    if (!parse_neigh(m, &raw->e, &raw->state, &raw->flags) || (raw->flags & NTF_PROXY))
        return false;  // published (proxy) entries are kept apart by the kernel
    *gone = m->nlmsg_type == RTM_DELNEIGH;
    return true;
}

void nl_neigh_arp(const std::vector<const NeighRaw *> &raw, std::vector<NeighEntry> *out)
{
    out->clear();
    // hw_type costs a socket and an ioctl, so 500 entries on 2 interfaces ask twice, not 500
    // times. A failed lookup is remembered too.
    std::vector<std::pair<int, int>> types;  // ifindex -> type, looked up once
    for (const NeighRaw *x : raw) {
        int type = -1;
        bool known = false;
        for (auto &t : types)
            if (t.first == x->e.ifindex) {
                type = t.second;
                known = true;
            }
        if (!known) {
            type = hw_type(x->e.ifindex);
            types.push_back({x->e.ifindex, type});
        }
        if (!arp_entry(x->e, x->state, x->flags, type))
            continue;
        out->push_back(x->e);
        // Set on the copy, since the raw entries are const and hold no interface kind.
        out->back().ether = ether_like(type);
    }
}

int nl_neigh_find(NlSock &nl, uint32_t addr, NeighEntry *entry, NeighRoute *route)
{
    // The route first: it names the interface whose table holds the entry.
    nlmsghdr *nlh = nl.start(RTM_GETROUTE, 0);
    auto *rt = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    // All 32 bits count: the route asked for is that of this one host.
    rt->rtm_dst_len = 32;
    mnl_attr_put(nlh, RTA_DST, 4, &addr);
    *route = NeighRoute{};
    bool routed = false;
    int r = nl.talk(nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWROUTE)
            return MNL_CB_OK;
        routed = true;
        nl_attrs(m, sizeof(rtmsg), [&](const nlattr *a) {
            if (mnl_attr_get_type(a) == RTA_OIF)
                route->ifindex = static_cast<int>(mnl_attr_get_u32(a));
            else if (mnl_attr_get_type(a) == RTA_GATEWAY && mnl_attr_get_payload_len(a) == 4) {
                route->via_gateway = true;
                memcpy(&route->gateway, mnl_attr_get_payload(a), 4);
            }
        });
        return MNL_CB_OK;
    });
    // An unreachable address is not a failure: it gives 0 with the route left empty, which
    // NeighTable::write answers with ESRCH.
    if (r < 0 || !routed)
        return r == -ENETUNREACH || r == -EHOSTUNREACH || !routed ? 0 : r;
    int type = hw_type(route->ifindex);
    route->ether = ether_like(type);
    // The route keeps its interface here, so the caller can still answer with a route.
    if (type == ARPHRD_LOOPBACK)
        return 0;
    // The connected network, for the answer without an entry.
    route->net = addr;
    route->prefix = 32;
    std::vector<NeighEntry> all;
    nlh = nl.start(RTM_GETNEIGH, 0);
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    // The kernel looks a single entry up by interface and address together. The address is addr
    // itself even when the route has a gateway, so the gateway's entry is not given in its place.
    nd->ndm_ifindex = route->ifindex;
    mnl_attr_put(nlh, NDA_DST, 4, &addr);
    bool found = false;
    r = nl.talk(nlh, [&](const nlmsghdr *m) {
        NeighEntry e;
        uint16_t state;
        uint8_t flags;
        if (parse_neigh(m, &e, &state, &flags) && e.addr == addr &&
            arp_entry(e, state, flags, type)) {
            *entry = e;
            entry->ether = route->ether;
            found = true;
        }
        return MNL_CB_OK;
    });
    // No entry is an ordinary outcome. The route found above stays in *route for the caller's
    // answer.
    if (r == -ENOENT)
        return 0;
    if (r < 0)
        return r;
    return found ? 1 : 0;
}

int nl_neigh_permanent(NlSock &nl, int ifindex, uint32_t addr, const uint8_t mac[6])
{
    // CREATE makes the entry when there is none, REPLACE lets the new address override a learnt
    // one, and ACK has the kernel report the outcome.
    nlmsghdr *nlh = nl.start(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = ifindex;
    // A permanent entry neither ages out nor is changed by ARP traffic.
    nd->ndm_state = NUD_PERMANENT;
    nd->ndm_type = RTN_UNICAST;
    mnl_attr_put(nlh, NDA_DST, 4, &addr);
    // Six bytes are read from mac whatever the interface. NeighTable::write checks that length
    // before it calls.
    mnl_attr_put(nlh, NDA_LLADDR, 6, mac);
    return nl.talk(nlh);
}

int nl_neigh_delete(NlSock &nl, int ifindex, uint32_t addr)
{
    // The acknowledgement brings back -ENOENT for a missing entry, which NeighTable::write turns
    // into ESRCH.
    nlmsghdr *nlh = nl.start(RTM_DELNEIGH, NLM_F_ACK);
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = ifindex;
    mnl_attr_put(nlh, NDA_DST, 4, &addr);
    return nl.talk(nlh);
}

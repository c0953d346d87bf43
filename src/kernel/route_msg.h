// The routing-socket messages of ARP entries as both kernels build and read
// them: the dump's and the replies' records (rt_msghdr, then its sockaddrs,
// each rounded up to SA_SIZE), the checks of a written message, and the
// reply's final header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

#include "kernel/records.h"

// Appends a sockaddr of n bytes and its padding.
void rtmsg_put(std::vector<uint8_t> &out, const void *sa, size_t n);

// An IPv4 address (network order) for a message, optionally marked as a
// published (proxy) entry's.
sockaddr_inarp rtmsg_inarp(uint32_t addr_net, bool proxy = false);

// A link-level address on an interface; mac null: no address (an incomplete
// entry, or a connected network's route).
sockaddr_dl rtmsg_link(uint16_t index, uint8_t type, const uint8_t *mac);

// One ARP entry as the kernels report it.
struct RtArpEntry {
    uint32_t addr = 0;            // network order
    bool proxy = false;
    uint16_t ifindex = 0;
    uint8_t iftype = 0;           // IFT_*
    const uint8_t *mac = nullptr; // null: incomplete
    bool is_static = false;
    uint32_t expire = 0;
};

// An entry as a message of the given type: header, destination, link
// address.
std::vector<uint8_t> rtmsg_entry(const RtArpEntry &e, int type);
// The same, put at the end of out (a dump made entry by entry).
void rtmsg_entry_append(std::vector<uint8_t> &out, const RtArpEntry &e, int type);

// The RTM_GET answer for an address without an entry: the route that covers
// it, a connected network (gateway the interface's link address) or a route
// through a gateway (an IPv4 gateway), with its netmask.
std::vector<uint8_t> rtmsg_network_route(const sockaddr_inarp &dst, const sockaddr_dl &link,
                                         const sockaddr_inarp &mask, uint16_t index);
std::vector<uint8_t> rtmsg_gateway_route(const sockaddr_inarp &dst, const sockaddr_inarp &gw,
                                         const sockaddr_inarp &mask, uint16_t index);

// The header of a written message: 0 with *h filled in, or the errno the
// kernel refuses it with (EINVAL for a short message or a length that is not
// the message's, EPROTONOSUPPORT for another version).
int rtmsg_header(const void *buf, size_t len, rt_msghdr *h);

// The sockaddrs of a message by RTA_* bit (nullptr for those absent);
// false when one runs past the end.
struct RtAddrs {
    const uint8_t *sa[8] = {};
    size_t len[8] = {};
};
bool rtmsg_addrs(const uint8_t *buf, size_t len, int addrs, RtAddrs *out);

// The destination when it is an IPv4 address, copied into *dst (as much as
// the message holds); false when there is none.
bool rtmsg_dst(const RtAddrs &a, sockaddr_inarp *dst);
// The gateway when it is a link-level address, copied into *gw; false when
// there is none.
bool rtmsg_link_gw(const RtAddrs &a, sockaddr_dl *gw);

// Turns an answer into the reply to the request: the request's type and
// sequence number, this process, no error, RTF_DONE.
void rtmsg_reply(std::vector<uint8_t> &reply, const rt_msghdr &request);

// A read of a socket's queue of replies: the first message (cut to len), or
// 0 when none is queued.
ssize_t rtmsg_pop(std::deque<std::vector<uint8_t>> &queue, void *buf, size_t len);

// The ARP dump sysctl: whether the name is { CTL_NET, PF_ROUTE, 0, AF_INET
// or 0, NET_RT_FLAGS, RTF_LLINFO } and the call a read with a length; 0, or
// -1 with errno (ENOENT, EPERM, EFAULT).
int rtmsg_dump_request(const int *mib, unsigned namelen, const void *newp,
                       const size_t *oldlenp);

// Copies a dump out as the sysctl does: with oldp null, the size needed in
// *oldlenp; a buffer too small fails with ENOMEM.
int rtmsg_dump_copy(const std::vector<uint8_t> &dump, void *oldp, size_t *oldlenp);

// Static ARP bindings: looks a client's MAC address up in the kernel's ARP
// table, pins an address to its MAC address as a static, permanent entry,
// deletes entries, and clears the whole table at start-up. The table is read
// through the ARP dump sysctl; entries are changed with routing-socket
// messages. Messages go to standard error, not to the system log.
//
// All operations share the parsed-address record, the message buffer, the
// sequence number and the socket, so they are serialised by a mutex of their
// own (innermost in the daemon's lock order).
#include "arp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/ether.h>
#include <unistd.h>

#include "inaddr.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "misc.h"

namespace {

std::mutex arp_mutex;

// The parsed-address record that getaddr fills on every call.
sockaddr_inarp sin_m;

// The message buffer: one header and room for its addresses, used for every
// routing message and its reply.
struct {
    rt_msghdr m_rtm;
    char m_space[512];
} m_rtmsg;

int seq = 0;
int route_sock = -1;
pid_t route_pid = 0;
// The bytes of the last reply read into the message buffer (0 when none
// came): what lies past them is left from the request or an earlier message.
size_t reply_bytes = 0;

const char no_mac[] = "FF:FF:FF:FF:FF:FF";

void warnx_msg(const char *msg)
{
    fprintf(stderr, "%s: %s\n", progname(), msg);
}

void warn_msg(const char *msg)
{
    fprintf(stderr, "%s: %s: %s\n", progname(), msg, strerror(errno));
}

[[noreturn]] void err_exit(const char *msg)
{
    warn_msg(msg);
    kolvd_exit(1);
}

[[noreturn]] void errx_exit(const char *msg)
{
    warnx_msg(msg);
    kolvd_exit(1);
}

// The address that follows an address inside a routing message.
template <typename T>
T *after(void *sa, unsigned len)
{
    return reinterpret_cast<T *>(static_cast<char *>(sa) + SA_SIZE(len));
}

// The ARP dump: reads the whole table into a buffer of the caller's (freed
// by the caller) and returns its size; 0 (and no buffer) for an empty table.
size_t read_table(char **out)
{
    int mib[6] = {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_LLINFO};
    size_t needed = 0;
    *out = nullptr;
    if (kern_sysctl(mib, 6, nullptr, &needed, nullptr, 0) < 0)
        err_exit("route-sysctl-estimate");
    if (needed == 0)
        return 0;
    char *buf = nullptr;
    int st;
    for (;;) {
        char *grown = static_cast<char *>(realloc(buf, needed));
        if (!grown) {
            free(buf);
            errx_exit("could not reallocate memory");
        }
        buf = grown;
        st = kern_sysctl(mib, 6, buf, &needed, nullptr, 0);
        if (st == 0 || errno != ENOMEM)
            break;
        // The table grew in between: an eighth more (at least a byte, so that
        // the loop always moves).
        needed += needed / 8 ? needed / 8 : 1;
    }
    if (st == -1) {
        free(buf);
        err_exit("actual retrieval of routing table");
    }
    *out = buf;
    return needed;
}

// Whether the link-level address at sdl, as far as it is read (its header
// and, when it has one, the 6 bytes of the address after the interface
// name), lies before end.
bool sdl_fits(const sockaddr_dl *sdl, const char *end)
{
    const char *p = reinterpret_cast<const char *>(sdl);
    size_t head = offsetof(sockaddr_dl, sdl_data);
    if (p > end || static_cast<size_t>(end - p) < head)
        return false;
    size_t need = head + (sdl->sdl_alen ? sdl->sdl_nlen + 6u : 0u);
    return static_cast<size_t>(end - p) >= need;
}

// The 6 address bytes of a link-level address of the dump (after its
// interface name, which may be longer than the record's own data field).
const unsigned char *dump_lladdr(const sockaddr_dl *sdl)
{
    return reinterpret_cast<const unsigned char *>(sdl) + offsetof(sockaddr_dl, sdl_data) +
           sdl->sdl_nlen;
}

// Calls fn(rtm, sin, sdl) for every message of a dump. A message whose length
// would not move the walk on, would overrun the dump or is not a multiple of
// 4 (the kernel pads every message; the next one would be misplaced) ends it;
// one whose addresses do not fit inside it is passed over.
template <typename Fn>
void walk_table(char *buf, size_t size, Fn fn)
{
    char *lim = buf + size;
    for (char *next = buf; next + sizeof(rt_msghdr) <= lim;) {
        auto *rtm = reinterpret_cast<rt_msghdr *>(next);
        if (rtm->rtm_msglen < sizeof(rt_msghdr) + sizeof(sockaddr_inarp) ||
            next + rtm->rtm_msglen > lim || rtm->rtm_msglen % 4 != 0)
            break;
        auto *sin = reinterpret_cast<sockaddr_inarp *>(rtm + 1);
        auto *sdl = after<sockaddr_dl>(sin, sin->sin_len);
        if (sdl_fits(sdl, next + rtm->rtm_msglen))
            fn(rtm, sin, sdl);
        next += rtm->rtm_msglen;
    }
}

// The destination and the link-level address of the last reply, when the
// reply, as far as it came and its length says, holds the one whole and the
// other's fixed part; false otherwise.
bool reply_addresses(rt_msghdr *rtm, sockaddr_inarp **sin, sockaddr_dl **sdl)
{
    if (reply_bytes < sizeof(rt_msghdr))
        return false;
    size_t len = std::min(reply_bytes, static_cast<size_t>(rtm->rtm_msglen));
    if (len < sizeof(rt_msghdr) + sizeof(sockaddr_inarp))
        return false;
    *sin = reinterpret_cast<sockaddr_inarp *>(rtm + 1);
    *sdl = after<sockaddr_dl>(*sin, (*sin)->sin_len);
    size_t at = static_cast<size_t>(reinterpret_cast<char *>(*sdl) - reinterpret_cast<char *>(rtm));
    return at + offsetof(sockaddr_dl, sdl_data) <= len;
}

// The reply to an RTM_GET is the ARP entry of the address (and not the
// network's route, a gateway route or an interface that has no ARP).
bool is_arp_entry(const rt_msghdr *rtm, const sockaddr_dl *sdl)
{
    return sdl->sdl_family == AF_LINK && (rtm->rtm_flags & RTF_LLINFO) &&
           !(rtm->rtm_flags & RTF_GATEWAY) && valid_type(sdl->sdl_type);
}

int search_locked(const char *host, char *mac)
{
    sockaddr_inarp *dst = getaddr(host);
    if (!dst) {
        memcpy(mac, no_mac, sizeof no_mac);
        return 0;
    }
    in_addr_t addr = dst->sin_addr.s_addr;
    char *buf;
    size_t size = read_table(&buf);
    if (size == 0)
        return 0;
    int found = 0, complete = 0;
    walk_table(buf, size, [&](rt_msghdr *, sockaddr_inarp *sin, sockaddr_dl *sdl) {
        if (addr != 0) {
            if (sin->sin_addr.s_addr != addr)
                return;
            found = 1;
        }
        if (sdl->sdl_alen) {
            const unsigned char *e = dump_lladdr(sdl);
            snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", e[0], e[1], e[2], e[3], e[4],
                     e[5]);
            complete = 1;
        } else {
            memcpy(mac, no_mac, sizeof no_mac);
            complete = 0;
        }
    });
    free(buf);
    return found && complete;
}

int delete_locked(const char *host)
{
    sockaddr_inarp *dst = getaddr(host);
    if (!dst)
        return 1;
    dst->sin_other = 0;
    for (;;) {
        rt_msghdr *rtm = rtmsg(RTM_GET, dst, nullptr);
        if (!rtm)
            return 1;
        sockaddr_inarp *sin;
        sockaddr_dl *sdl;
        if (reply_addresses(rtm, &sin, &sdl) && sin->sin_addr.s_addr == dst->sin_addr.s_addr &&
            is_arp_entry(rtm, sdl))
            break;
        if (dst->sin_other & SIN_PROXY)
            return 1;
        dst->sin_other = SIN_PROXY;  // look for a published proxy entry
    }
    return rtmsg(RTM_DELETE, dst, nullptr) ? 0 : 1;
}

}  // namespace

sockaddr_inarp *getaddr(const char *host)
{
    sockaddr_inarp *sin = &sin_m;
    memset(sin, 0, sizeof *sin);
    sin->sin_len = sizeof *sin;
    sin->sin_family = AF_INET;
    if (inet_aton(host, &sin->sin_addr) == 0) {
        // A name: the system resolver (its reentrant form; the interpreter's
        // lookups run on other threads).
        struct addrinfo hints {}, *res = nullptr;
        hints.ai_family = AF_INET;
        int rc = getaddrinfo(host, nullptr, &hints, &res);
        if (rc != 0 || !res) {
            fprintf(stderr, "%s: %s: %s\n", progname(), host, gai_strerror(rc));
            if (res)
                freeaddrinfo(res);
            return nullptr;
        }
        sin->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    return sin;
}

int valid_type(int type)
{
    switch (type) {
    case IFT_ETHER:
    case IFT_ISO88023:
    case IFT_ISO88024:
    case IFT_ISO88025:
    case IFT_FDDI:
    case IFT_L2VLAN:
    case IFT_BRIDGE:
        return 1;
    default:
        return 0;
    }
}

rt_msghdr *rtmsg(int cmd, sockaddr_inarp *dst, sockaddr_dl *sdl)
{
    rt_msghdr *rtm = &m_rtmsg.m_rtm;
    char *cp = m_rtmsg.m_space;

    if (route_sock < 0) {
        route_sock = kern_route_open();
        if (route_sock < 0)
            err_exit("socket");
        route_pid = getpid();
    }
    if (cmd != RTM_DELETE) {
        // RTM_DELETE resends the reply to the RTM_GET that found the entry.
        memset(&m_rtmsg, 0, sizeof m_rtmsg);
        rtm->rtm_flags = 0;
        rtm->rtm_version = RTM_VERSION;
        switch (cmd) {
        case RTM_ADD:
            rtm->rtm_addrs |= RTA_GATEWAY;
            rtm->rtm_rmx.rmx_expire = 0;  // never expires
            rtm->rtm_inits = RTV_EXPIRE;
            rtm->rtm_flags |= (RTF_HOST | RTF_STATIC);
            dst->sin_other = 0;
            [[fallthrough]];
        case RTM_GET:
            rtm->rtm_addrs |= RTA_DST;
            break;
        default:
            errx_exit("internal wrong cmd");
        }
        if (rtm->rtm_addrs & RTA_DST) {
            memcpy(cp, dst, sizeof *dst);
            cp += SA_SIZE(sizeof *dst);
        }
        if (rtm->rtm_addrs & RTA_GATEWAY) {
            memcpy(cp, sdl, sizeof *sdl);
            cp += SA_SIZE(sizeof *sdl);
        }
        rtm->rtm_msglen = static_cast<uint16_t>(cp - reinterpret_cast<char *>(&m_rtmsg));
    }

    int l = rtm->rtm_msglen;
    rtm->rtm_seq = ++seq;
    rtm->rtm_type = static_cast<uint8_t>(cmd);
    if (kern_route_write(route_sock, &m_rtmsg, static_cast<size_t>(l)) < 0) {
        if (errno != ESRCH || cmd != RTM_DELETE) {
            warn_msg("writing to routing socket");
            return nullptr;
        }
    }
    ssize_t n;
    do {
        n = kern_route_read(route_sock, &m_rtmsg, sizeof m_rtmsg);
        // A message shorter than its header is nobody's reply.
    } while (n > 0 && (static_cast<size_t>(n) < sizeof(rt_msghdr) || rtm->rtm_seq != seq ||
                       rtm->rtm_pid != route_pid));
    reply_bytes = n > 0 ? static_cast<size_t>(n) : 0;
    if (n < 0)
        warn_msg("read from routing socket");
    kern_route_close(route_sock);
    route_sock = -1;
    return rtm;
}

int arp_search(const char *host, char *mac)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    return search_locked(host, mac);
}

void arp_table_copy(ArpTableCopy *copy)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    copy->entries.clear();
    copy->empty = true;
    char *buf;
    size_t size = read_table(&buf);
    if (size == 0)
        return;
    walk_table(buf, size, [&](rt_msghdr *rtm, sockaddr_inarp *sin, sockaddr_dl *sdl) {
        ArpTableCopy::Entry e{};
        e.complete = sdl->sdl_alen != 0;
        e.permanent = (rtm->rtm_flags & RTF_STATIC) != 0;
        if (e.complete) {
            const unsigned char *m = dump_lladdr(sdl);
            snprintf(e.mac, sizeof e.mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2],
                     m[3], m[4], m[5]);
        } else {
            memcpy(e.mac, no_mac, sizeof no_mac);
        }
        // As in a search, a later entry for the same address decides.
        copy->entries[sin->sin_addr.s_addr] = e;
        copy->last = e;
        copy->empty = false;
    });
    free(buf);
}

int arp_search_copy(const ArpTableCopy &copy, const char *host, char *mac)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    sockaddr_inarp *dst = getaddr(host);
    if (!dst) {
        memcpy(mac, no_mac, sizeof no_mac);
        return 0;
    }
    if (copy.empty)
        return 0;
    in_addr_t addr = dst->sin_addr.s_addr;
    if (addr == 0) {
        // 0.0.0.0 walks every entry and is never found.
        memcpy(mac, copy.last.mac, sizeof copy.last.mac);
        return 0;
    }
    auto it = copy.entries.find(addr);
    if (it == copy.entries.end())
        return 0;
    memcpy(mac, it->second.mac, sizeof it->second.mac);
    return it->second.complete ? 1 : 0;
}

int arp_static_copy(const ArpTableCopy &copy, const char *host)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    sockaddr_inarp *dst = getaddr(host);
    if (!dst || dst->sin_addr.s_addr == 0)
        return 0;
    auto it = copy.entries.find(dst->sin_addr.s_addr);
    return it != copy.entries.end() && it->second.complete && it->second.permanent ? 1 : 0;
}

int arp_static(const char *ip_addr, const char *mac_addr)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    sockaddr_dl sdl_m{};
    sdl_m.sdl_len = sizeof sdl_m;
    sdl_m.sdl_family = AF_LINK;

    sockaddr_inarp *dst = getaddr(ip_addr);
    if (!dst)
        return 1;
    struct ether_addr ea;
    if (!ether_aton_r(mac_addr, &ea))
        return 1;
    memcpy(LLADDR(&sdl_m), ea.ether_addr_octet, 6);
    sdl_m.sdl_alen = 6;

    rt_msghdr *rtm = rtmsg(RTM_GET, dst, &sdl_m);
    if (!rtm)
        return 1;
    sockaddr_inarp *sin;
    sockaddr_dl *sdl;
    if (!reply_addresses(rtm, &sin, &sdl) || !is_arp_entry(rtm, sdl))
        return 1;  // no ARP entry yet: nothing to pin
    sdl_m.sdl_type = sdl->sdl_type;
    sdl_m.sdl_index = sdl->sdl_index;
    return rtmsg(RTM_ADD, dst, &sdl_m) ? 0 : 1;
}

int arp_delete(const char *host)
{
    std::lock_guard<std::mutex> g(arp_mutex);
    return delete_locked(host);
}

int arp_flush()
{
    std::lock_guard<std::mutex> g(arp_mutex);
    char *buf;
    size_t size = read_table(&buf);
    if (size == 0)
        return 0;  // nothing to delete
    walk_table(buf, size, [](rt_msghdr *, sockaddr_inarp *sin, sockaddr_dl *) {
        delete_locked(ip4_text(sin->sin_addr.s_addr).c_str());
    });
    free(buf);
    return 0;
}

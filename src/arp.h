// Static ARP bindings through the routing socket.
#pragma once

#include <cstdint>
#include <unordered_map>

int arp_search(const char *addr, char *mac);
int arp_static(const char *addr, const char *mac);
int arp_delete(const char *addr);
int arp_flush();

// A copy of the ARP table made with one read of the ARP dump, for the
// accounting pass: one read per pass instead of one per client address.
struct ArpTableCopy {
    struct Entry {
        bool complete;
        bool permanent; // a static entry (one this module pinned, say)
        char mac[18];
    };
    std::unordered_map<uint32_t, Entry> entries; // by address, network order
    bool empty = true;                           // the dump held no entry
    Entry last{};                                // the dump's last entry
};
void arp_table_copy(ArpTableCopy *copy);
// What arp_search would have answered for host when the copy was made.
int arp_search_copy(const ArpTableCopy &copy, const char *host, char *mac);
// 1 when the copy holds a complete static entry for host, else 0.
int arp_static_copy(const ArpTableCopy &copy, const char *host);

// The steps the operations above are made of, for tests. They share the
// module's state: call them only where no ARP operation can run at the same
// time.
struct sockaddr_inarp;
struct sockaddr_dl;
struct rt_msghdr;
// Parses a dotted IPv4 address (or resolves a host name) into the module's
// one address record; nullptr (with a message) when it is neither.
sockaddr_inarp *getaddr(const char *host);
// 1 for the interface types that have ARP, else 0.
int valid_type(int type);
// Sends one routing message (RTM_GET, RTM_ADD, RTM_DELETE) and returns its
// reply in the module's message buffer; nullptr when it could not be sent.
rt_msghdr *rtmsg(int cmd, sockaddr_inarp *dst, sockaddr_dl *sdl);

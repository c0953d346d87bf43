// The neighbour table through rtnetlink, in plain terms (this header names
// nothing of rtnetlink, so that the routing records can sit beside it).
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/linux/nl.h"

struct NeighEntry {
    uint32_t addr = 0;  // network order
    int ifindex = 0;
    bool has_lladdr = false;  // false: asked for, no answer (yet)
    uint8_t mac[6] = {};
    bool permanent = false;
    bool ether = false;  // on an Ethernet-like interface
};

// Where an address is reached: on a connected network of ifindex
// (net/prefix), or through a gateway.
struct NeighRoute {
    int ifindex = 0;
    bool via_gateway = false;
    uint32_t gateway = 0;  // network order
    uint32_t net = 0;      // network order
    int prefix = 0;
    bool ether = false;
};

// Every IPv4 neighbour entry that is an ARP entry: not the loopback's, not
// one without ARP, not 0.0.0.0. 0, or -errno.
int nl_neigh_list(NlSock &nl, std::vector<NeighEntry> *out);
// The entry of addr (1), or none (0, with the route that reaches addr in
// *route when there is one); -errno.
int nl_neigh_find(NlSock &nl, uint32_t addr, NeighEntry *entry, NeighRoute *route);
// Puts a permanent entry in place of whatever addr had on ifindex.
int nl_neigh_permanent(NlSock &nl, int ifindex, uint32_t addr, const uint8_t mac[6]);
// Deletes addr's entry on ifindex (permanent ones too); -ENOENT for none.
int nl_neigh_delete(NlSock &nl, int ifindex, uint32_t addr);

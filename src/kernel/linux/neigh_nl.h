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

// An entry as the kernel holds it, with its state and flags for the
// choice of ARP entries below.
struct NeighRaw {
    NeighEntry e;
    uint16_t state = 0;
    uint8_t flags = 0;
};

// Every IPv4 neighbour entry as the kernel holds it. 0, or -errno.
int nl_neigh_dump(NlSock &nl, std::vector<NeighRaw> *out);
// One read of a neighbour dump's answer (the messages in buf, len bytes, as
// the socket delivered them): each IPv4 entry is appended to out.
// MNL_CB_STOP at the dump's end, MNL_CB_OK when more is to come,
// MNL_CB_ERROR (errno set) for an error message or a malformed answer.
int nl_neigh_dump_read(const void *buf, size_t len, std::vector<NeighRaw> *out);
// Joins the neighbour table's notices on mon (a socket of its own).
bool nl_neigh_subscribe(NlSock &mon);
// A notice read from mon: the entry it tells of, and whether that entry is
// gone (else it is new or changed, as given). false for a notice of no IPv4
// entry, or of a published (proxy) one.
bool nl_neigh_notice(const nlmsghdr *m, NeighRaw *raw, bool *gone);
// Of the raw entries, the ARP entries: not the loopback's, not one without
// ARP, not 0.0.0.0, not a published one; with their interface's kind.
void nl_neigh_arp(const std::vector<const NeighRaw *> &raw, std::vector<NeighEntry> *out);
// The entry of addr (1), or none (0, with the route that reaches addr in
// *route when there is one); -errno.
int nl_neigh_find(NlSock &nl, uint32_t addr, NeighEntry *entry, NeighRoute *route);
// Puts a permanent entry in place of whatever addr had on ifindex.
int nl_neigh_permanent(NlSock &nl, int ifindex, uint32_t addr, const uint8_t mac[6]);
// Deletes addr's entry on ifindex (permanent ones too); -ENOENT for none.
int nl_neigh_delete(NlSock &nl, int ifindex, uint32_t addr);

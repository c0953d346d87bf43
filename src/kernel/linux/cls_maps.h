/* The classifier's maps, shared by the program (kolvd_cls.bpf.c) and the
 * linux kernel provider that fills them. Plain C: both compilers read it. */
#ifndef KOLVD_CLS_MAPS_H
#define KOLVD_CLS_MAPS_H

#include <linux/types.h>

/* Longest-prefix key: direction and protocol match exactly, the address by
 * prefix. prefixlen counts the bits from dir on: 16 + the address's width.
 * The protocol of a rule is its step's, so that one chain holds the rules of
 * every protocol in rule order. */
struct kolvd_cls_key {
    __u32 prefixlen;
    __u8 dir;
    __u8 proto; /* always 0 */
    __u8 addr[4];
    __u8 pad[2];
};
#define KOLVD_CLS_KEY_BITS 48

/* The same for IPv6: direction, then the 128-bit address by prefix. */
struct kolvd_cls_key6 {
    __u32 prefixlen;
    __u8 dir;
    __u8 proto; /* always 0 */
    __u8 addr[16];
    __u8 pad[2];
};
#define KOLVD_CLS_KEY6_BITS 144
#define KOLVD_DIR_SRC 1
#define KOLVD_DIR_DST 2

enum { KOLVD_ACT_COUNT = 0, KOLVD_ACT_PASS = 1, KOLVD_ACT_DROP = 2, KOLVD_ACT_SHAPE = 3 };

/* One rule of a chain: its place in rule order, its counter slot, what it
 * does, for a pipe or queue the shaper class (0: none, the packet passes
 * unshaped), and the protocol it matches (0: every protocol; for IPv6 the
 * header after the extension headers the classifier skips). A step of
 * another protocol is passed over: it neither counts nor decides. */
struct kolvd_cls_step {
    __u64 order;
    __u32 slot;
    __u32 classid; /* the class's minor in its low 16 bits (0: none) */
    __u32 action;
    __u32 dev; /* the class's tree: the transmit queue dev % the queues */
    __u32 proto;
    __u32 pad;
};

#define KOLVD_CLS_CHAIN 4
struct kolvd_cls_chain {
    __u32 n;
    __u32 own; /* its key is an address or prefix of its own, not 0/0 */
    struct kolvd_cls_step s[KOLVD_CLS_CHAIN];
};

/* Cumulative counters of one slot (per CPU); never zeroed by the provider. */
struct kolvd_cls_count {
    __u64 pkts;
    __u64 bytes;
};

/* The decision the classifier took where a packet arrived travels with it
 * to where it leaves, in the upper 16 bits of the packet's mark (the lower
 * 16 stay the router's own): 0, none taken (no rule of a client's address
 * met it, as a download whose address NAT has yet to give back); 1, taken,
 * the packet leaves unshaped; else the minor of its shaper class. */
#define KOLVD_MARK_SHIFT 16
#define KOLVD_MARK_MASK 0xffff0000u
#define KOLVD_MARK_PASS 1

/* The trees: one HTB tree per transmit queue of every shaped interface
 * (behind an mq root; a single-queue interface has one, at its root). A
 * class lives on tree t, on every shaped interface, in the tree of queue
 * t % that interface's queues, whose HTB major is that queue + 1. */
#define KOLVD_MAX_TREES 255

/* Where the packets of a class (a pipe's, a queue member's; by the minor
 * its mark carries) go: its tree, and its leaves there. A class with flow
 * buckets is no leaf itself: its buckets, the classes base .. base +
 * buckets - 1 of its tree, are, each with a short FIFO, and a packet goes
 * to its flow's bucket. A class without buckets is its own leaf (base is
 * its minor, buckets 1). */
struct kolvd_cls_tree {
    __u32 tree;
    __u32 base;
    __u32 buckets;
};
/* The buckets of a class: TCP flows in the first, the flows of every other
 * protocol in the second (so that a ping, a name lookup or a call waits
 * behind no download, nor a TCP flow behind a flood of datagrams). */
#define KOLVD_BUCKETS 2
struct kolvd_cls_if {
    __u32 queues;
};
#define KOLVD_CLS_IFS 256

#define KOLVD_CLS_KEYS 65536
/* IPv6 keys: up to four prefixes of every address, both directions. */
#define KOLVD_CLS_KEYS6 262144
/* Counter slots, one per rule: an address's two rules and its prefixes'. */
#define KOLVD_CLS_SLOTS 131072
/* Packets that no rule decided: the default rule's slot. */
#define KOLVD_SLOT_DEFAULT 0

#endif

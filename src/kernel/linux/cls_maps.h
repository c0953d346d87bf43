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
#define KOLVD_DIR_SRC 1
#define KOLVD_DIR_DST 2

enum { KOLVD_ACT_COUNT = 0, KOLVD_ACT_PASS = 1, KOLVD_ACT_DROP = 2, KOLVD_ACT_SHAPE = 3 };

/* One rule of a chain: its place in rule order, its counter slot, what it
 * does, for a pipe or queue the shaper class (0: none, the packet passes
 * unshaped), and the IPv4 protocol it matches (0: every protocol). A step of
 * another protocol is passed over: it neither counts nor decides. */
struct kolvd_cls_step {
    __u64 order;
    __u32 slot;
    __u32 classid;
    __u32 action;
    __u32 dev; /* the IFB device of the class: kolvd<dev> */
    __u32 proto;
    __u32 pad;
};

#define KOLVD_CLS_CHAIN 4
struct kolvd_cls_chain {
    __u32 n;
    __u32 pad;
    struct kolvd_cls_step s[KOLVD_CLS_CHAIN];
};

/* Cumulative counters of one slot (per CPU); never zeroed by the provider. */
struct kolvd_cls_count {
    __u64 pkts;
    __u64 bytes;
};

/* The IFB devices kolvd0, kolvd1 ...: one HTB tree each, two per CPU so
 * that busy subscribers are shaped side by side, each holding a few hundred
 * pipes at most so that the kernel's cost of adding a class stays small. */
#define KOLVD_MAX_IFB 128
struct kolvd_cls_cfg {
    __u32 ifb_ifindex[KOLVD_MAX_IFB];
};

#define KOLVD_CLS_KEYS 65536
#define KOLVD_CLS_SLOTS 65536
/* Packets that no rule decided: the default rule's slot. */
#define KOLVD_SLOT_DEFAULT 0

#endif

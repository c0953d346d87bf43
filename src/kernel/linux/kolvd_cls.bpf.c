// The classifier of the linux kernel: two programs on every shaped
// interface (cls_bpf, direct action).
//
// kolvd_cls, on clsact ingress, recognises a client's packet where it
// arrives, before any NAT: the packet is looked up by its source and by its
// destination address; each entry found holds the chain of rules that such
// a packet meets in rule order (count rules and rules of one protocol, then
// the rule that decides). The chains are merged by rule order; a rule of
// another protocol than the packet's is passed over; every rule met counts
// the packet in its own cumulative counters, and the deciding rule drops
// it, or lets it pass with its decision (its shaper class, or none) in the
// packet's mark. A packet that only rules of every address (0/0) would
// meet is not taken here: it may be a download whose client's address NAT
// gives back only after it arrived.
//
// kolvd_out, on clsact egress, after NAT: a packet that carries a decision
// is handed to its class; one that carries none is classified now, by its
// addresses as it leaves. A class lives on one tree (one transmit queue's
// HTB) of the interface: the packet is sent to that queue, so that every
// packet of a pipe meets the same state on whichever CPU it was received.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "kernel/linux/cls_maps.h"

struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, KOLVD_CLS_KEYS);
    __type(key, struct kolvd_cls_key);
    __type(value, struct kolvd_cls_chain);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} kolvd_rules SEC(".maps");

// Single addresses, the common case, by exact key: a hit is the longest
// match there can be, so the prefix map is asked only on a miss.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KOLVD_CLS_KEYS);
    __type(key, struct kolvd_cls_key);
    __type(value, struct kolvd_cls_chain);
} kolvd_hosts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, KOLVD_CLS_SLOTS);
    __type(key, __u32);
    __type(value, struct kolvd_cls_count);
} kolvd_cnt SEC(".maps");

// The tree of each class, by its minor.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u32);
} kolvd_trees SEC(".maps");

// The transmit queues of each shaped interface, by its index.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KOLVD_CLS_IFS);
    __type(key, __u32);
    __type(value, struct kolvd_cls_if);
} kolvd_ifs SEC(".maps");

// Atomic adds: where the kernel lets one run of the program be preempted
// by another on the same CPU, a plain add could lose a packet's bytes.
static __always_inline void count(__u32 slot, __u64 pkts, __u64 bytes)
{
    struct kolvd_cls_count *c = bpf_map_lookup_elem(&kolvd_cnt, &slot);
    if (c) {
        __sync_fetch_and_add(&c->pkts, pkts);
        __sync_fetch_and_add(&c->bytes, bytes);
    }
}

static __always_inline struct kolvd_cls_step *head(struct kolvd_cls_chain *c, __u32 i)
{
    if (!c || i >= KOLVD_CLS_CHAIN || i >= c->n)
        return 0;
    return &c->s[i];
}

static __always_inline struct kolvd_cls_chain *lookup(struct kolvd_cls_key *k)
{
    struct kolvd_cls_chain *c = bpf_map_lookup_elem(&kolvd_hosts, k);
    return c ? c : bpf_map_lookup_elem(&kolvd_rules, k);
}

// What the rules decide for the packet: DECIDE_DROP, or the mark of its
// decision (KOLVD_MARK_PASS or a class's minor), or 0 when arriving is set
// and no rule of a client's address met it (nothing counted then).
enum { DECIDE_DROP = -1 };

static __always_inline int decide(struct __sk_buff *skb, int arriving)
{
    if (skb->protocol != bpf_htons(ETH_P_IP))
        return 0;
    struct iphdr ip;
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip, sizeof ip) < 0 || ip.version != 4)
        return 0;

    // The IP bytes of the packet; a packet that the stack merged (or has yet
    // to cut) stands for gso_segs packets, each with its own headers.
    __u64 bytes = bpf_ntohs(ip.tot_len);
    __u64 pkts = 1;
    __u32 segs = skb->gso_segs;
    if (segs > 1) {
        __u32 hdr = ip.ihl * 4;
        if (ip.protocol == IPPROTO_TCP) {
            __u8 off;
            if (bpf_skb_load_bytes(skb, ETH_HLEN + hdr + 12, &off, 1) == 0)
                hdr += (off >> 4) * 4;
        } else if (ip.protocol == IPPROTO_UDP) {
            hdr += 8;
        }
        pkts = segs;
        bytes += (__u64)(segs - 1) * hdr;
    }

    struct kolvd_cls_key k = {};
    k.prefixlen = KOLVD_CLS_KEY_BITS;
    k.dir = KOLVD_DIR_SRC;
    __builtin_memcpy(k.addr, &ip.saddr, 4);
    struct kolvd_cls_chain *c0 = lookup(&k);
    k.dir = KOLVD_DIR_DST;
    __builtin_memcpy(k.addr, &ip.daddr, 4);
    struct kolvd_cls_chain *c1 = lookup(&k);
    if (arriving) {
        // Recognised by an address of its own (a host or a prefix), not by
        // rules of every address alone.
        if ((!c0 || !c0->n || !c0->own) && (!c1 || !c1->n || !c1->own))
            return 0;
    }

    __u32 i0 = 0, i1 = 0;
    for (int n = 0; n < 2 * KOLVD_CLS_CHAIN; n++) {
        struct kolvd_cls_step *h0 = head(c0, i0), *h1 = head(c1, i1);
        struct kolvd_cls_step *s;
        if (h0 && (!h1 || h0->order < h1->order)) {
            s = h0;
            i0++;
        } else if (h1) {
            s = h1;
            i1++;
        } else {
            break;
        }
        if (s->proto && s->proto != ip.protocol)
            continue;
        count(s->slot, pkts, bytes);
        if (s->action == KOLVD_ACT_COUNT)
            continue;
        if (s->action == KOLVD_ACT_DROP)
            return DECIDE_DROP;
        if (s->action != KOLVD_ACT_SHAPE || (s->classid & 0xffff) < 2)
            return KOLVD_MARK_PASS;
        return s->classid & 0xffff;
    }
    count(KOLVD_SLOT_DEFAULT, pkts, bytes);
    return KOLVD_MARK_PASS;
}

// The mark is written whole: the context takes no store of part of it.
static __always_inline void set_mark(struct __sk_buff *skb, __u32 m)
{
    asm volatile("" : "+r"(m));
    skb->mark = m;
}

SEC("tc")
int kolvd_cls(struct __sk_buff *skb)
{
    int d = decide(skb, 1);
    if (d == DECIDE_DROP)
        return TC_ACT_SHOT;
    if (d > 0)
        set_mark(skb, (skb->mark & ~KOLVD_MARK_MASK) | ((__u32)d << KOLVD_MARK_SHIFT));
    return TC_ACT_OK;
}

SEC("tc")
int kolvd_out(struct __sk_buff *skb)
{
    __u32 minor = skb->mark >> KOLVD_MARK_SHIFT;
    if (minor == 0) {
        int d = decide(skb, 0);
        if (d == DECIDE_DROP)
            return TC_ACT_SHOT;
        if (d <= 0)
            return TC_ACT_OK;
        minor = (__u32)d;
    }
    set_mark(skb, skb->mark & ~KOLVD_MARK_MASK);
    if (minor < 2)
        return TC_ACT_OK;
    __u32 *tree = bpf_map_lookup_elem(&kolvd_trees, &minor);
    __u32 ifindex = skb->ifindex;
    struct kolvd_cls_if *itf = bpf_map_lookup_elem(&kolvd_ifs, &ifindex);
    if (!tree || !itf || !itf->queues)
        return TC_ACT_OK;
    __u32 q = *tree % itf->queues;
    // The queue the packet goes out on: as a received packet's queue, which
    // the choice of the transmit queue follows.
    skb->queue_mapping = q + 1;
    skb->priority = ((q + 1) << 16) | minor;
    return TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";

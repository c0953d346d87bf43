// The classifier of the linux kernel: two programs on every shaped
// interface (cls_bpf, direct action).
//
// kolvd_cls, on clsact ingress, recognises a client's packet where it
// arrives, before any NAT: the packet (IPv4 or IPv6) is looked up by its
// source and by its destination address, each family in maps of its own
// with chains of the same kind; each entry found holds the chain of rules that such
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
// is handed to its class (to the flow bucket of its flow there); one that
// carries none is classified now, by its addresses as it leaves. A class lives on one tree (one transmit queue's
// HTB) of the interface: the packet is sent to that queue, so that every
// packet of a pipe meets the same state on whichever CPU it was received.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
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

// IPv6 prefixes and single addresses alike, with chains of the same kind.
struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, KOLVD_CLS_KEYS6);
    __type(key, struct kolvd_cls_key6);
    __type(value, struct kolvd_cls_chain);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} kolvd_rules6 SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KOLVD_CLS_KEYS6);
    __type(key, struct kolvd_cls_key6);
    __type(value, struct kolvd_cls_chain);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} kolvd_hosts6 SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, KOLVD_CLS_SLOTS);
    __type(key, __u32);
    __type(value, struct kolvd_cls_count);
} kolvd_cnt SEC(".maps");

// The tree and the leaves of each class, by the minor its mark carries.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, struct kolvd_cls_tree);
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

static __always_inline struct kolvd_cls_chain *lookup6(struct kolvd_cls_key6 *k)
{
    struct kolvd_cls_chain *c = bpf_map_lookup_elem(&kolvd_hosts6, k);
    return c ? c : bpf_map_lookup_elem(&kolvd_rules6, k);
}

// The flow bucket (0 .. n-1) of a packet under a class with n buckets in
// use: TCP flows in the first half, the flows of every other protocol in
// the second; within its half (when it has more than one) a flow goes by
// the kernel's hash of its addresses, protocol and ports.
static __always_inline __u32 bucket(struct __sk_buff *skb, __u32 n)
{
    if (n > KOLVD_BUCKETS)
        n = KOLVD_BUCKETS;
    if (n <= 1)
        return 0;
    __u8 proto = 0;
    if (skb->protocol == bpf_htons(ETH_P_IP))
        bpf_skb_load_bytes(skb, ETH_HLEN + 9, &proto, 1);
    else if (skb->protocol == bpf_htons(ETH_P_IPV6))
        bpf_skb_load_bytes(skb, ETH_HLEN + 6, &proto, 1);
    __u32 tcp = (n + 1) / 2;
    __u32 base = proto == IPPROTO_TCP ? 0 : tcp;
    __u32 width = proto == IPPROTO_TCP ? tcp : n - tcp;
    if (width <= 1)
        return base;
    __u64 h = bpf_get_hash_recalc(skb);
    return base + (__u32)((h * width) >> 32);
}

// What the rules decide for the packet: DECIDE_DROP, or the mark of its
// decision (KOLVD_MARK_PASS or a class's minor), or 0 when arriving is set
// and no rule of a client's address met it (nothing counted then).
enum { DECIDE_DROP = -1 };

// The extension headers an IPv6 packet's protocol is looked for behind.
#define KOLVD_IP6_EXT 3

// The chains of an IPv6 packet's source and destination, its IP bytes and
// packets (as for IPv4: a merged packet stands for gso_segs) and its
// protocol: the header after at most KOLVD_IP6_EXT hop-by-hop, routing,
// fragment and destination option headers. 0, or -1 for no IPv6 packet.
static __always_inline int ip6_chains(struct __sk_buff *skb, struct kolvd_cls_chain **c0,
                                      struct kolvd_cls_chain **c1, __u8 *proto, __u64 *pkts,
                                      __u64 *bytes)
{
    struct ipv6hdr ip6;
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip6, sizeof ip6) < 0 || ip6.version != 6)
        return -1;
    __u32 plen = bpf_ntohs(ip6.payload_len);
    // A jumbogram's length is in an option: the packet's own then.
    *bytes = plen ? sizeof ip6 + plen : skb->len - ETH_HLEN;
    *pkts = 1;

    __u8 nh = ip6.nexthdr;
    __u32 off = sizeof ip6;
#pragma unroll
    for (int i = 0; i < KOLVD_IP6_EXT; i++) {
        __u8 ext[2];
        if (nh != IPPROTO_HOPOPTS && nh != IPPROTO_ROUTING && nh != IPPROTO_FRAGMENT &&
            nh != IPPROTO_DSTOPTS)
            break;
        if (bpf_skb_load_bytes(skb, ETH_HLEN + off, ext, 2) < 0)
            break;
        off += nh == IPPROTO_FRAGMENT ? 8 : ((__u32)ext[1] + 1) * 8;
        nh = ext[0];
    }
    *proto = nh;

    __u32 segs = skb->gso_segs;
    if (segs > 1) {
        __u32 hdr = off;
        if (nh == IPPROTO_TCP) {
            __u8 doff;
            if (bpf_skb_load_bytes(skb, ETH_HLEN + off + 12, &doff, 1) == 0)
                hdr += (doff >> 4) * 4;
        } else if (nh == IPPROTO_UDP) {
            hdr += 8;
        }
        *pkts = segs;
        *bytes += (__u64)(segs - 1) * hdr;
    }

    struct kolvd_cls_key6 k = {};
    k.prefixlen = KOLVD_CLS_KEY6_BITS;
    k.dir = KOLVD_DIR_SRC;
    __builtin_memcpy(k.addr, &ip6.saddr, 16);
    *c0 = lookup6(&k);
    k.dir = KOLVD_DIR_DST;
    __builtin_memcpy(k.addr, &ip6.daddr, 16);
    *c1 = lookup6(&k);
    return 0;
}

static __always_inline int decide(struct __sk_buff *skb, int arriving)
{
    struct kolvd_cls_chain *c0, *c1;
    __u8 proto;
    __u64 bytes, pkts;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip, sizeof ip) < 0 || ip.version != 4)
            return 0;

        // The IP bytes of the packet; a packet that the stack merged (or has
        // yet to cut) stands for gso_segs packets, each with its own headers.
        bytes = bpf_ntohs(ip.tot_len);
        pkts = 1;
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
        proto = ip.protocol;

        struct kolvd_cls_key k = {};
        k.prefixlen = KOLVD_CLS_KEY_BITS;
        k.dir = KOLVD_DIR_SRC;
        __builtin_memcpy(k.addr, &ip.saddr, 4);
        c0 = lookup(&k);
        k.dir = KOLVD_DIR_DST;
        __builtin_memcpy(k.addr, &ip.daddr, 4);
        c1 = lookup(&k);
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        if (ip6_chains(skb, &c0, &c1, &proto, &pkts, &bytes) < 0)
            return 0;
    } else {
        return 0;
    }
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
        if (s->proto && s->proto != proto)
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
    struct kolvd_cls_tree *tree = bpf_map_lookup_elem(&kolvd_trees, &minor);
    __u32 ifindex = skb->ifindex;
    struct kolvd_cls_if *itf = bpf_map_lookup_elem(&kolvd_ifs, &ifindex);
    if (!tree || !tree->base || !itf || !itf->queues)
        return TC_ACT_OK;
    __u32 q = tree->tree % itf->queues;
    // The queue the packet goes out on: as a received packet's queue, which
    // the choice of the transmit queue follows.
    skb->queue_mapping = q + 1;
    skb->priority = ((q + 1) << 16) | ((tree->base + bucket(skb, tree->buckets)) & 0xffff);
    return TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";

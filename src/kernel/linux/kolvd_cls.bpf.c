// The classifier of the linux kernel: runs on the ingress of every shaped
// interface (cls_bpf, direct action). Each IPv4 packet is looked up by its
// source and by its destination address; each entry found holds the chain
// of rules that such a packet meets in rule order (count rules and rules of
// one protocol, then the rule that decides). The chains are merged by rule
// order; a rule of another protocol than the packet's is passed over; every
// rule met counts the packet in its own
// cumulative counters, and the deciding rule lets the packet pass, drops it,
// or hands it to its shaper class on its IFB device.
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

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct kolvd_cls_cfg);
} kolvd_cfg SEC(".maps");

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

SEC("tc")
int kolvd_cls(struct __sk_buff *skb)
{
    if (skb->protocol != bpf_htons(ETH_P_IP))
        return TC_ACT_OK;
    struct iphdr ip;
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip, sizeof ip) < 0 || ip.version != 4)
        return TC_ACT_OK;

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
    struct kolvd_cls_chain *c0 = bpf_map_lookup_elem(&kolvd_hosts, &k);
    if (!c0)
        c0 = bpf_map_lookup_elem(&kolvd_rules, &k);
    k.dir = KOLVD_DIR_DST;
    __builtin_memcpy(k.addr, &ip.daddr, 4);
    struct kolvd_cls_chain *c1 = bpf_map_lookup_elem(&kolvd_hosts, &k);
    if (!c1)
        c1 = bpf_map_lookup_elem(&kolvd_rules, &k);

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
            return TC_ACT_SHOT;
        if (s->action != KOLVD_ACT_SHAPE || !s->classid)
            return TC_ACT_OK;
        __u32 zero = 0;
        struct kolvd_cls_cfg *cfg = bpf_map_lookup_elem(&kolvd_cfg, &zero);
        if (!cfg)
            return TC_ACT_OK;
        __u32 ifindex = cfg->ifb_ifindex[s->dev & (KOLVD_MAX_IFB - 1)];
        if (!ifindex)
            return TC_ACT_OK;
        skb->priority = s->classid;
        return bpf_redirect(ifindex, 0);
    }
    count(KOLVD_SLOT_DEFAULT, pkts, bytes);
    return TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";

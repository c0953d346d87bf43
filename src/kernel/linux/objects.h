// The kernel objects that the linux kernel's translator changes, as two
// small interfaces: the classifier's maps and the shaper's trees. The real
// ones (kernel/linux/shaper.h) talk to the kernel through bpf and
// rtnetlink; the tests' are fakes that run without root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/linux/cls_maps.h"

// The shaper's classes are major:minor (the major their tree's HTB's on
// each interface), a leaf's FIFO handle:.
#define KOLVD_HTB_MAJOR 1
// The minors of the classes that packets are marked for (pipes' and queue
// members'): one set for the whole machine, as the mark names a class
// whatever its tree. 0 and 1 are the marks of no decision and of passing.
const uint32_t linux_first_minor = 2;
const uint32_t linux_last_minor = 0xfffe;
// The handles of the leaves' FIFOs: one set for the whole machine (every
// leaf is on every shaped interface, and a handle names one qdisc of an
// interface), above the HTB roots' majors (one per transmit queue), below
// the mq root's major.
const uint32_t linux_first_fifo = 0x100;
const uint32_t linux_last_fifo = 0xfffd;
inline uint32_t linux_classid(uint16_t minor)
{
    return (static_cast<uint32_t>(KOLVD_HTB_MAJOR) << 16) | minor;
}

// The leaves of a pipe's or a queue member's class: buckets flow buckets
// (each a class with a FIFO of limit bytes or packets, the TCP flows'
// first one of tcp_limit), or none, the class its own leaf with one FIFO
// of limit.
struct LeafPlan {
    uint32_t buckets;
    bool bytes;
    uint32_t limit;
    uint32_t tcp_limit;
};
// The plan for a class whose rate may reach ceil_bits: without a configured
// size, the TCP flows' bucket a byte FIFO of 100 ms of that rate (at least
// 8 full frames, at most 32 MB: so that TCP flows whose round trips grow on
// a busy router keep the rate), the other a
// byte FIFO of 10 ms (at least 8 full frames, at most 8 MB: the sparse
// flows' packets wait for little); for a configured size (size slots, or bytes), the
// size shared by as many buckets as get at least 4 packets (or 4 full
// frames) each, at least one: the queue never holds more than its size.
LeafPlan leaf_plan(uint64_t ceil_bits, bool sized, bool bytes, uint32_t size);
// The plan of a class without buckets: one FIFO of the configured size, or
// of 100 ms of its rate (at least 50 full frames, at most 32 MB).
LeafPlan single_leaf_plan(uint64_t ceil_bits, bool sized, bool bytes, uint32_t size);

// The classifier's maps: a chain per key (hosts: a full-width address, in
// the exact map; else the prefix map), of each family in maps of its own,
// and the cumulative counters per slot.
class ClassifierMaps {
public:
    virtual ~ClassifierMaps() = default;
    // 0, or -errno (the real maps retry what the kernel refuses for the
    // moment).
    virtual int update(bool host, const kolvd_cls_key &k, const kolvd_cls_chain &c) = 0;
    virtual int update(bool host, const kolvd_cls_key6 &k, const kolvd_cls_chain &c) = 0;
    // 0 when the key is gone (or was not there), or -errno.
    virtual int remove(bool host, const kolvd_cls_key &k) = 0;
    virtual int remove(bool host, const kolvd_cls_key6 &k) = 0;
    // What slot has counted since the classifier was loaded, every CPU's.
    virtual void counters(uint32_t slot, uint64_t *pkts, uint64_t *bytes) = 0;
};

// The shaper's trees and their HTB classes (each call 0 or -errno).
class ShaperOps {
public:
    virtual ~ShaperOps() = default;
    // The trees there are (0 .. devices() - 1).
    virtual int devices() const = 0;
    // Trees t and u share their minors (they may be one HTB on some
    // interface) when t % minor_spaces() == u % minor_spaces().
    virtual int minor_spaces() const = 0;
    // An HTB class on tree dev: parent minor 0 for the root. rate and ceil
    // in bits per second; quantum in bytes. create: a new class (else a
    // change). With pkts and bytes: the traffic the class had sent, told by
    // the kernel's answer to the change itself; with drops too, the packets
    // it had dropped.
    virtual int set_class(int dev, uint16_t minor, uint16_t parent, uint64_t rate_bits,
                          uint64_t ceil_bits, uint32_t quantum, bool create,
                          uint64_t *pkts = nullptr, uint64_t *bytes = nullptr,
                          uint64_t *drops = nullptr) = 0;
    virtual int del_class(int dev, uint16_t minor) = 0;
    // The leaf FIFO of class minor of tree dev, with its handle: a limit in
    // bytes or in packets.
    virtual int set_leaf(int dev, uint16_t minor, uint16_t handle, bool bytes, uint32_t limit) = 0;
    // Where packets marked for class minor go: its tree dev, and its leaves
    // there, the classes base .. base + buckets - 1.
    virtual int set_route(uint16_t minor, int dev, uint16_t base, uint32_t buckets) = 0;
    // Every class gone: every tree made afresh.
    virtual int reset_trees() = 0;
    // The traffic each class has sent so far (a parent's includes its
    // children's), on every interface: fn(tree, minor, packets, bytes) per
    // class.
    virtual int class_stats(
        const std::function<void(int, uint16_t, uint64_t, uint64_t)> &fn) = 0;
    // The packets each class has dropped so far, on every interface:
    // fn(tree, minor, drops) per class. A leaf class counts every packet
    // its FIFO refused (the FIFO's own count of the same packets is not
    // added). A refusal calls fn for none.
    virtual int class_drops(const std::function<void(int, uint16_t, uint64_t)> &fn) = 0;
};


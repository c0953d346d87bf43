// The kernel objects of the linux provider, on every shaped interface: the
// classifier's two programs on its clsact ingress and egress, and its
// shaping trees at its root -- an mq root with an HTB tree per transmit
// queue (one HTB at the root of a single-queue interface). Each HTB class
// (a pipe, a member of a masked queue) lives on one tree, on every shaped
// interface, with its leaves (its flow buckets, or itself), each with a
// FIFO. Every object carries a fixed name or
// handle, so that the start-up reset finds what an earlier run left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/linux/nl.h"
#include "kernel/linux/objects.h"

// The IFB devices of earlier builds ("kolvd" and a number): the start-up
// reset deletes them.
#define KOLVD_IFB_PREFIX "kolvd"
// The classifier's filters on clsact ingress and egress: handle and
// priority, and the programs' names.
#define KOLVD_TC_HANDLE 0x6b6c
#define KOLVD_TC_PRIO 0x6b6c
#define KOLVD_PROG_NAME "kolvd_cls"
#define KOLVD_PROG_OUT "kolvd_out"
// The mq root's major: above every class minor (objects.h), below clsact's.
#define KOLVD_MQ_MAJOR 0xfffe
// The kernel side of the translator's interfaces: the classifier's maps
// and the HTB trees, through bpf and rtnetlink.
class Shaper final : public ClassifierMaps, public ShaperOps {
public:
    Shaper() = default;
    ~Shaper();

    // Removes what an earlier run left (the classifier on every interface,
    // the IFB devices of earlier builds), then sets everything up afresh
    // for the interfaces named. false with a message when something cannot
    // be had.
    bool start(const std::vector<std::string> &ifaces, std::string *err);
    // How many trees there are (the most transmit queues of a shaped
    // interface), and a description of the interfaces' queues for the log.
    int trees() const { return trees_; }

    // ShaperOps
    int devices() const override { return trees_; }
    int minor_spaces() const override { return spaces_; }
    int set_class(int dev, uint16_t minor, uint16_t parent, uint64_t rate_bits, uint64_t ceil_bits,
                  uint32_t quantum, bool create, uint64_t *pkts = nullptr,
                  uint64_t *bytes = nullptr, uint64_t *drops = nullptr) override;
    int del_class(int dev, uint16_t minor) override;
    int set_leaf(int dev, uint16_t minor, uint16_t handle, bool bytes, uint32_t limit) override;
    int set_route(uint16_t minor, int dev, uint16_t base, uint32_t buckets) override;
    int reset_trees() override;
    int class_stats(const std::function<void(int, uint16_t, uint64_t, uint64_t)> &fn) override;
    int class_drops(const std::function<void(int, uint16_t, uint64_t)> &fn) override;

    // ClassifierMaps
    int update(bool host, const kolvd_cls_key &k, const kolvd_cls_chain &c) override;
    int remove(bool host, const kolvd_cls_key &k) override;
    int update(bool host, const kolvd_cls_key6 &k, const kolvd_cls_chain &c) override;
    int remove(bool host, const kolvd_cls_key6 &k) override;
    void counters(uint32_t slot, uint64_t *pkts, uint64_t *bytes) override;

    // The shaped interfaces are watched: one that is made again (a new
    // device of the same name, as when a VLAN is made anew) gets the
    // classifier again. link_fd() turns readable when a link changed; then
    // reattach() reads the notices and attaches where it must.
    int link_fd() const { return link_mon_.fd(); }
    void reattach();


private:
    // A shaped interface: its index and transmit queues (1: no mq root).
    struct Iface {
        int index = 0;
        int queues = 1;
    };
    bool reset_leftovers(std::string *err);
    // The interface's trees made afresh (every class gone). 0, or -errno.
    int reset_tree(const Iface &i);
    bool load_program(std::string *err);
    // A class and a leaf as the translator gave them, kept to be made
    // again on an interface that was made again.
    struct ClassCfg {
        int dev;
        uint16_t parent;
        uint64_t rate_bits, ceil_bits;
        uint32_t quantum;
    };
    struct LeafCfg {
        uint16_t handle;
        bool bytes;
        uint32_t limit;
    };
    // On one interface; pkts and bytes (when given) add what it had sent,
    // drops (when given too) what it had dropped.
    int put_class(const Iface &i, const ClassCfg &c, uint16_t minor, bool create, uint64_t *pkts,
                  uint64_t *bytes, uint64_t *drops = nullptr);
    // One dump of every interface's classes: fn(tree, minor, packets,
    // bytes, drops) per class of ours, summed over the interfaces.
    int dump_classes(
        const std::function<void(int, uint16_t, uint64_t, uint64_t, uint64_t)> &fn);
    int put_leaf(const Iface &i, int dev, uint16_t minor, const LeafCfg &l);
    int del_on(const Iface &i, int dev, uint16_t minor);
    // Every class and leaf made on interface i (its trees made afresh).
    void replay(const Iface &i);
    bool attach(const std::string &name, std::string *err);
    // The HTB major of tree dev on interface i.
    static uint32_t major_of(const Iface &i, int dev) { return static_cast<uint32_t>(dev % i.queues) + 1; }

    NlSock nl_;
    NlSock link_mon_;
    std::map<std::string, Iface> attached_;  // shaped interface -> its index and queues
    int trees_ = 1;
    // The trees that share their minors: t % spaces_ (the greatest common
    // divisor of the interfaces' queues).
    int spaces_ = 1;
    void *obj_ = nullptr;  // struct bpf_object
    int prog_fd_ = -1;
    int out_fd_ = -1;
    int rules_fd_ = -1;
    int hosts_fd_ = -1;
    int rules6_fd_ = -1;
    int hosts6_fd_ = -1;
    int cnt_fd_ = -1;
    int trees_fd_ = -1;
    int ifs_fd_ = -1;
    std::vector<kolvd_cls_count> cntbuf_;  // one per possible CPU
    // By tree and minor.
    std::map<std::pair<int, uint16_t>, ClassCfg> classes_;
    std::map<std::pair<int, uint16_t>, LeafCfg> leaves_;
};

// Starts the watcher of the shaped interfaces (a thread of its own): each
// change of a link calls sh.reattach() under mu.
void linux_watch_links(Shaper &sh, std::mutex &mu);

// The interfaces to shape: the names in list (blank-separated), or, for an
// empty list, every interface that is up, loopback and the IFB devices
// excluded.
std::vector<std::string> linux_shaped_interfaces(const char *list);
// Whether name is the name of an earlier build's IFB device: "kolvd" and a
// number.
bool linux_ifb_name(const char *name);

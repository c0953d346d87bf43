// The kernel objects of the linux provider: the IFB devices "kolvd0",
// "kolvd1" ... (two per CPU at start, more as pipes need them), each with
// its HTB tree (one class per pipe, one child class per member of a masked
// queue, each leaf with a byte or packet FIFO), and the classifier program
// on the ingress of every shaped interface. Every object carries a fixed
// name or handle, so that the start-up reset finds what an earlier run left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/linux/nl.h"
#include "kernel/linux/objects.h"

#define KOLVD_IFB_PREFIX "kolvd"
// The classifier's filter on clsact ingress: handle and priority.
#define KOLVD_TC_HANDLE 0x6b6c
#define KOLVD_TC_PRIO 0x6b6c
#define KOLVD_PROG_NAME "kolvd_cls"
// The kernel side of the translator's interfaces: the classifier's maps
// and the HTB trees, through bpf and rtnetlink.
class Shaper final : public ClassifierMaps, public ShaperOps {
public:
    Shaper() = default;
    ~Shaper();

    // Removes what an earlier run left (the classifier on every interface,
    // the IFB device), then sets everything up afresh for the interfaces
    // named. false with a message when something cannot be had.
    bool start(const std::vector<std::string> &ifaces, std::string *err);

    // ShaperOps: the trees are the IFB devices.
    int devices() const override { return static_cast<int>(ifb_index_.size()); }
    int add_device(std::string *err) override;
    int set_class(int dev, uint16_t minor, uint16_t parent, uint64_t rate_bits, uint64_t ceil_bits,
                  uint32_t quantum, bool create, uint64_t *pkts = nullptr,
                  uint64_t *bytes = nullptr) override;
    int del_class(int dev, uint16_t minor) override;
    int set_leaf(int dev, uint16_t minor, bool bytes, uint32_t limit) override;
    int reset_trees() override;
    int class_stats(int dev,
                    const std::function<void(uint16_t, uint64_t, uint64_t)> &fn) override;

    // ClassifierMaps
    int update(bool host, const kolvd_cls_key &k, const kolvd_cls_chain &c) override;
    int remove(bool host, const kolvd_cls_key &k) override;
    void counters(uint32_t slot, uint64_t *pkts, uint64_t *bytes) override;

    // The shaped interfaces are watched: one that is made again (a new
    // device of the same name, as when a VLAN is made anew) gets the
    // classifier again. link_fd() turns readable when a link changed; then
    // reattach() reads the notices and attaches where it must.
    int link_fd() const { return link_mon_.fd(); }
    void reattach();


private:
    bool reset_leftovers(std::string *err);
    int reset_tree(int dev);
    bool load_program(std::string *err);
    bool attach(const std::string &iface, std::string *err);

    NlSock nl_;
    NlSock link_mon_;
    std::map<std::string, int> attached_;  // shaped interface -> its device's index
    std::vector<int> ifb_index_;
    void *obj_ = nullptr;  // struct bpf_object
    int prog_fd_ = -1;
    int rules_fd_ = -1;
    int hosts_fd_ = -1;
    int cnt_fd_ = -1;
    int cfg_fd_ = -1;
    std::vector<kolvd_cls_count> cntbuf_;  // one per possible CPU
};

// Starts the watcher of the shaped interfaces (a thread of its own): each
// change of a link calls sh.reattach() under mu.
void linux_watch_links(Shaper &sh, std::mutex &mu);

// The interfaces to shape: the names in list (blank-separated), or, for an
// empty list, every interface that is up, loopback and the IFB devices
// excluded.
std::vector<std::string> linux_shaped_interfaces(const char *list);
// Whether name is one of the IFB devices' names: "kolvd" and a number.
bool linux_ifb_name(const char *name);

// Inner state of the simulated kernel, shared by its source files. One
// mutex guards all of it: every request is atomic against every other one
// and against the packet evaluator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/rule_store.h"
#include "kernel/sim/sim.h"

struct SimFault {
    int err;
    int count;  // < 0: every time
};

// A connected network of the simulated host.
struct SimIface {
    const char *name;
    uint16_t index;
    uint8_t type;
    uint32_t addr;  // host order
    uint32_t mask;
};

// One flow of a pipe or queue as the shaper model holds it: the packets
// waiting, and what the pipe may still send in the current second.
struct SimFlowKey {
    bool queue;     // of a queue, else of a pipe
    int nr;
    uint32_t src, dst;  // host order, under the flow set's mask
    uint16_t sport, dport;
    uint8_t proto;
    // An IPv6 packet in a flow set masked by IPv4 addresses: the number of
    // the rule that sent it (a prefix's rules carry its address's numbers),
    // so that its flow is its address's; 0 otherwise.
    uint16_t rule;
    bool operator<(const SimFlowKey &o) const
    {
        return std::tie(queue, nr, src, dst, sport, dport, proto, rule) <
               std::tie(o.queue, o.nr, o.src, o.dst, o.sport, o.dport, o.proto, o.rule);
    }
};
struct SimFlow {
    time_t second = 0;      // the clock's second that credit belongs to
    uint64_t credit = 0;    // bytes the pipe may still send in it
    std::deque<uint32_t> waiting;  // lengths of the packets queued
    uint64_t waiting_bytes = 0;
    uint64_t drops = 0;     // since the last take
};

struct SimKernel::State {
    std::mutex mu;

    // firewall, shaper, lookup tables, sysctl variables
    RuleStore store;
    // the shaper's flows that packets reached
    std::map<SimFlowKey, SimFlow> flows;

    // ARP and routing
    std::vector<SimKernel::ArpEntry> arp;
    std::vector<SimIface> ifaces;
    std::map<int, std::deque<std::vector<uint8_t>>> route_socks;
    std::vector<std::vector<uint8_t>> route_log;
    std::deque<std::vector<uint8_t>> route_pending;  // for the next socket
    std::function<void()> arp_estimate_hook;

    // descriptors
    std::set<int> raw_socks;
    std::set<int> pf_fds;

    // pf
    bool altq_running = false;
    std::vector<pf_altq> altq_queues;

    // faults
    std::map<std::string, SimFault> faults;

    // clock
    std::mutex clock_mu;
    std::condition_variable clock_cv;
    long clock_offset = 0;  // guarded by clock_mu

    // Helpers, called with mu held.
    void reset_locked();
    // True (errno set) when a fault is armed for key; consumes one count.
    bool faulted(const std::string &key);
    long var(const char *name) const { return store.var(name); }
    time_t now_locked();

    // firewall (fw.cpp)
    int evaluate(const SimKernel::Packet &p);
    // The shaper model: whether the packet that the flow set fs (of queue
    // or pipe nr, sending at rate bits/s, 0: no limit) received was taken
    // (sent or queued) rather than dropped.
    bool shape(bool queue, int nr, const dn_flow_set &fs, int32_t rate,
               const SimKernel::Packet &p, uint16_t rule);
    // Forgets the flows of a pipe or queue (all with nr negative).
    void forget_flows(bool queue, int nr);
    // IP_DUMMYNET_DROPS_TAKE from the model's flows.
    int drops_take(void *val, socklen_t *len);

    // routing (route.cpp)
    int arp_dump(void *oldp, size_t *oldlenp);
    ssize_t route_write(int s, const void *buf, size_t len);
};

// Host-order IPv4 address of a dotted text; false when it is none.
bool sim_parse_ip(const char *text, uint32_t *addr);
// Six hexadecimal octets of one or two digits separated by colons.
bool sim_parse_mac(const char *text, uint8_t mac[6]);
std::string sim_mac_text(const uint8_t mac[6]);

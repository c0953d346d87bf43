// The simulated kernel: an in-process model of the firewall, the shaper,
// the lookup tables, the sysctl variables, the ARP table with its routing
// socket, and the pf device's ALTQ switch, reached through the provider
// calls (kernel/provider.h) exactly as a real kernel would be. It also
// evaluates packets over the rules, can be told to fail chosen requests, and
// keeps a clock that tests and the console can step forward.
//
// The C++ API below is for tests and for the console; the daemon's modules
// use only the provider calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/provider.h"

// The text of one rule in the firewall command language, for the console's
// "rules" answer ("pipe 1 ip from 10.0.0.5 to any"). The interpreter
// registers its printer; an empty answer, or no printer, gives the raw form.
using sim_rule_printer_fn = std::string (*)(const struct ip_fw *rule);
void sim_set_rule_printer(sim_rule_printer_fn fn);
// The registered printer, or nullptr.
sim_rule_printer_fn sim_rule_printer();

class SimKernel final : public KernelProvider {
public:
    SimKernel();
    ~SimKernel() override;
    SimKernel(const SimKernel &) = delete;
    SimKernel &operator=(const SimKernel &) = delete;

    // --- provider calls ---
    const char *name() const override { return "sim"; }
    int socket(int domain, int type, int protocol) override;
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override;
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override;
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override;
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
    int route_open() override;
    ssize_t route_write(int s, const void *buf, size_t len) override;
    ssize_t route_read(int s, void *buf, size_t len) override;
    int route_close(int s) override;
    int pf_open(const char *path, int flags) override;
    int pf_ioctl(int fd, unsigned long req, void *arg) override;
    int pf_close(int fd) override;
    time_t now() override;
    void sleep(unsigned seconds) override;

    // --- state as a whole ---

    // Back to the state of a freshly booted kernel: only the default rule,
    // no pipes, queues, table entries, ARP entries or faults; sysctl
    // variables at their defaults; ALTQ stopped. Descriptors stay valid; the
    // clock and the routing sequence state are kept.
    void reset();

    // --- firewall ---

    // Copies of the static rules in kernel order, each a struct ip_fw with
    // its instructions (RULESIZE bytes).
    std::vector<std::vector<uint8_t>> rules() const;
    uint32_t disabled_sets() const;

    // One packet for the evaluator: IPv4 (src, dst), or IPv6 (v6, src6,
    // dst6). Addresses in network order, ports in host order.
    struct Packet {
        uint32_t src = 0;
        uint32_t dst = 0;
        bool v6 = false;
        uint8_t src6[16] = {};
        uint8_t dst6[16] = {};
        uint8_t proto = 0;       // 0: any protocol, read as "ip"
        uint16_t sport = 0;
        uint16_t dport = 0;
        uint32_t len = 0;        // bytes
        bool out = false;        // false: received (in), true: sent (out)
        std::string iface = "em0";
    };
    // Walks the rules with the packet and returns the number of the rule that
    // decided it (its counters updated; a pipe or queue it was sent to counts
    // it too). 65535 is the default rule.
    int evaluate(const Packet &packet);

    // Counters of a pipe or queue as the evaluator left them; false when it
    // does not exist.
    bool pipe_counters(int nr, uint64_t *pkts, uint64_t *bytes) const;
    bool queue_counters(int nr, uint64_t *pkts, uint64_t *bytes) const;

    // --- shaper ---
    std::vector<dn_pipe> pipes() const;
    std::vector<dn_flow_set> queues() const;

    // --- lookup tables ---
    std::vector<ipfw_table_entry> table(uint16_t tbl) const;

    // --- sysctl ---
    // Value of an integer variable; false when there is none.
    bool sysctl_value(const std::string &name, long *value) const;

    // --- ARP table ---
    struct ArpEntry {
        struct in_addr addr {};
        bool complete = false;       // false: request sent, no answer yet
        uint8_t mac[6] = {};
        bool is_static = false;      // RTF_STATIC
        uint32_t expire = 0;         // 0: permanent
        uint16_t ifindex = 1;
        uint8_t iftype = IFT_ETHER;
        bool proxy = false;          // published proxy entry
    };
    std::vector<ArpEntry> arp_entries() const;
    // Changes the table as the network would: a learnt (dynamic) entry, an
    // incomplete one, a removal. Results 0, or -1 for unparsable texts (del:
    // also for a missing entry).
    int arp_learn(const char *ip, const char *mac);
    int arp_incomplete(const char *ip);
    int arp_remove(const char *ip);
    // Puts any entry as given (tests: static, proxy, other interface types).
    void arp_put(const ArpEntry &entry);
    // Called (without the kernel's lock) right after a size estimate of the
    // ARP dump, so that tests can make the table grow before the fetch.
    void set_arp_estimate_hook(std::function<void()> hook);

    // Queues a message on a routing socket ahead of the next reply, as one
    // from another process would arrive. With s negative, the message waits
    // for the next routing socket to be opened.
    void route_inject(int s, const void *msg, size_t len);
    // The routing messages written so far, in order (whole messages).
    std::vector<std::vector<uint8_t>> route_log() const;
    void route_log_clear();

    // --- pf device ---
    bool altq_running() const;
    void set_altq_queues(const std::vector<pf_altq> &queues);
    // The ALTQ queue list (DIOCGETALTQ order), and one more at its end.
    std::vector<pf_altq> altq_queues() const;
    void add_altq_queue(const pf_altq &queue);

    // --- fault injection ---
    // Makes the request named by what fail with err: count times, or every
    // time when count is negative. Names: the option names (IP_FW_ADD,
    // IP_DUMMYNET_CONFIGURE, ...) or their numbers, "socket", "sysctl" (any
    // variable by name) or a variable's name, "arp_dump", "route_open",
    // "route_write", "route_read", "pf_open" and the ioctl names
    // (DIOCSTARTALTQ, ...). Returns false for an unknown name.
    bool fail(const std::string &what, int err, int count = -1);
    void fail_clear();

    // --- clock ---
    // Steps the clock forward, waking sleepers whose time has come; returns
    // the new time.
    time_t advance(long seconds);

    // --- console ---
    // Runs one console line and returns its answer, ending with "#END#\n".
    std::string console(const std::string &line);

    struct State;

private:
    State *st_;
};

// The process-wide simulated kernel.
SimKernel &sim_kernel();

// The console: a Unix stream socket at path (mode 0600) served by a thread
// of its own, one command per line. Returns 0, or -1 when the socket cannot
// be made. sim_console_stop closes it (tests).
int sim_console_start(const char *path);
void sim_console_stop();

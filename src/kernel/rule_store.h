// The rule store: what a kernel firewall and shaper hold, as records. The
// static rules (indexed by number), the dynamic rules, the disabled sets,
// the shaper's pipes and queues, the lookup tables and the sysctl variables;
// it answers the socket options at level IPPROTO_IP and sysctl by name as
// the kernel would, with the kernel's checks and errors.
//
// Both kernels keep one: the simulated kernel evaluates packets over it, the
// linux kernel carries every change it accepts into the classifier and the
// shaper. The store takes no lock: its owner serialises every call.
//
// Every rule is checked whole before it is stored (rule_store_check), so
// whatever reads a stored rule may read every instruction to its length.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/records.h"
#include "numberbits.h"

// 0 when the rule record of len bytes may be stored, else an errno value
// (EINVAL): its size agrees with its cmd_len, its number and set are
// allowed, every instruction has a known opcode and the length that its
// record type and its arguments need, the action part holds the action last
// with only log, altq and tag before it. The record must be 4-byte aligned.
int rule_store_check(const ip_fw *rule, size_t len);

// Whether a request's rule word (number, and the set with IPFW_ZERO_IN_SET)
// selects rule f: the choice of zero and of a take.
bool rule_store_selected(const ip_fw *f, uint32_t word);

// ---------------------------------------------------------------------------

// Records by number 1 .. 65535, in ascending order. Each number has its
// place in one block of 65536 records that the system zeroes, so that a
// record costs its own bytes (no node, no allocation of its own) and only
// the pages of numbers in use are touched. A zeroed record is an empty one.
template <class T>
class NumberedTable {
    static_assert(std::is_trivially_copyable<T>::value, "records are zeroed and copied as bytes");

public:
    NumberedTable() : recs_(static_cast<T *>(calloc(65536, sizeof(T))))
    {
        if (!recs_)
            throw std::bad_alloc();
    }
    ~NumberedTable() { free(recs_); }
    NumberedTable(const NumberedTable &) = delete;
    NumberedTable &operator=(const NumberedTable &) = delete;

    // The record numbered num, nullptr when there is none.
    T *find(long num)
    {
        return num > 0 && used_.has(static_cast<size_t>(num)) ? &recs_[num] : nullptr;
    }
    const T *find(long num) const
    {
        return num > 0 && used_.has(static_cast<size_t>(num)) ? &recs_[num] : nullptr;
    }
    // The record numbered num (1 .. 65535), a zeroed one when there was none.
    // A number outside 1 .. 65535 has no place: std::out_of_range.
    T &operator[](unsigned num)
    {
        if (num == 0 || num > 65535)
            throw std::out_of_range("record number");
        if (!used_.has(num)) {
            used_.mark(num, true);
            count_++;
        }
        return recs_[num];
    }
    // Whether there was a record numbered num.
    bool erase(long num)
    {
        if (!find(num))
            return false;
        recs_[num] = T{};
        used_.mark(static_cast<size_t>(num), false);
        count_--;
        return true;
    }
    // Zeroes only the records in use: the others' pages stay untouched.
    void clear()
    {
        for (long n = used_.from(0); n < 65536; n = used_.from(static_cast<size_t>(n) + 1))
            recs_[n] = T{};
        used_.clear();
        count_ = 0;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // fn(number, record) for every record, in ascending number.
    template <class Fn>
    void each(Fn fn) const
    {
        for (long n = used_.from(0); n < 65536; n = used_.from(static_cast<size_t>(n) + 1))
            fn(static_cast<int>(n), recs_[n]);
    }

private:
    T *recs_;
    NumberBits used_{65536};
    size_t count_ = 0;
};

class RuleStore {
public:
    // A static rule: its record (struct ip_fw and its instructions, held
    // in the same block of memory), and its place in the kernel's order.
    // The header before the record is its identity and links only (24
    // bytes): the record's length gives its size.
    class Rule {
    public:
        uint64_t id;  // identity for the dynamic rules it made

        ip_fw *rec() { return reinterpret_cast<ip_fw *>(this + 1); }
        const ip_fw *rec() const { return reinterpret_cast<const ip_fw *>(this + 1); }
        // The record's bytes: RULESIZE of it.
        size_t size() const { return RULESIZE(rec()); }
        uint16_t num() const { return rec()->rulenum; }
        // The next rule in kernel order; nullptr after the default rule.
        Rule *next() const { return next_; }

    private:
        friend class RuleStore;
        // A rule with room for a record of size bytes, zeroed.
        static Rule *make(uint64_t id, size_t size);
        static void destroy(Rule *r);
        Rule() = default;
        Rule *prev_ = nullptr;
        Rule *next_ = nullptr;
    };

    struct DynRule {
        uint64_t rule_id;
        ipfw_dyn_rule d;
    };

    struct Pipe {
        dn_pipe cfg;
        uint64_t pkts = 0;
        uint64_t bytes = 0;
    };

    struct Queue {
        dn_flow_set cfg;
        uint64_t pkts = 0;
        uint64_t bytes = 0;
    };

    // What the store changes in its rules, told as it happens to whoever
    // carries the rules further (the linux kernel's classifier): a rule
    // added, a rule about to go, a rule moved to another set, the disabled
    // sets changed. A reset tells nothing.
    class Changes {
    public:
        virtual ~Changes() = default;
        virtual void added(Rule *r) = 0;
        virtual void dropping(Rule *r) = 0;
        virtual void set_changed(Rule *r, uint8_t was) = 0;
        virtual void sets_disabled(uint32_t was) = 0;
    };
    void tell(Changes *c) { changes_ = c; }

    // A freshly booted kernel: only the default rule (65535, set 31, deny),
    // nothing else, the variables at their defaults.
    RuleStore();
    ~RuleStore();
    RuleStore(const RuleStore &) = delete;
    RuleStore &operator=(const RuleStore &) = delete;

    // Back to a freshly booted kernel; rule identities keep counting.
    void reset();

    // A socket option at level IPPROTO_IP (IP_FW_*, IP_DUMMYNET_*), read
    // (*len: room on entry, delivered on return) or written. 0, or -1 with
    // errno; an option that no kernel knows fails with ENOPROTOOPT.
    int get(int name, void *val, socklen_t *len);
    int set(int name, const void *val, socklen_t len);

    // IP_DUMMYNET_DROPS_TAKE (records.h) with the owner's figures: for each
    // record, the store finds what its rule sends to and asks take(queue,
    // nr, fs, addr, rule) for the drops there (queue: a queue numbered nr,
    // else a pipe; fs: its flow set, whose mask selects the flows; addr: the
    // record's, host order; rule: its rule number, which the rules of the
    // address's IPv6 prefixes share), which the owner zeroes as it answers.
    // get() answers the option with no drops anywhere.
    using DropsTake = std::function<uint64_t(bool queue, int nr, const dn_flow_set &fs,
                                             uint32_t addr, uint16_t rule)>;
    int drops_take(void *val, socklen_t *len, const DropsTake &take);
    // Whether a flow whose source and destination addresses (host order)
    // are src and dst is among those that a take of addr reads under the
    // flow mask of fs.
    static bool drops_flow_of(const dn_flow_set &fs, uint32_t src, uint32_t dst, uint32_t addr);

    // sysctl by name, as the platform call.
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen);
    // The value of a variable, 0 when there is none; whether there is one.
    long var(const char *name) const;
    bool has_var(const std::string &name) const;

    // The static rules in kernel order: ascending number, same-number rules
    // in arrival order, the default rule last.
    Rule *first_rule() { return head_; }
    const Rule *first_rule() const { return head_; }
    // The first rule numbered num, nullptr when there is none; the others
    // of that number follow it.
    Rule *numbered(unsigned num) { return num < 65536 ? by_num_[num] : nullptr; }
    size_t rule_count() const { return count_; }
    uint32_t disabled_sets() const { return set_disable_; }

    // The rest of what the kernel holds, for the owner's packet evaluator
    // and listings (which count into them).
    std::vector<DynRule> dyn;
    NumberedTable<Pipe> pipes;
    NumberedTable<Queue> queues;
    // table -> (host-order address, width) -> value
    std::map<uint16_t, std::map<std::pair<uint32_t, uint8_t>, uint32_t>> tables;

    // A table's entries in their request form (address in network order).
    std::vector<ipfw_table_entry> table(uint16_t tbl) const;
    // The value of the longest prefix of table tbl that holds the host-order
    // address; false when none does.
    bool table_lookup(uint16_t tbl, uint32_t addr_host, uint32_t *value) const;

private:
    struct Var {
        enum Kind { INT, LONG, UINT32, CLOCKINFO } kind;
        long value;
        bool writable;
    };
    int request(int name, void *val, socklen_t *len, bool get);

    // rules
    int fw_add(void *val, socklen_t *len, bool get);
    int fw_del(const void *val, socklen_t len);
    int fw_zero(const void *val, socklen_t len, bool resetlog);
    int fw_take(void *val, socklen_t *len);
    int fw_get(void *val, socklen_t *len);
    void insert(Rule *r);
    void unlink(Rule *r);
    void move_to(Rule *r, unsigned set);
    // Drops the rules that which selects (never the default rule) with their
    // dynamic rules: those numbered num, or all with num negative. Returns
    // how many went.
    template <class Pred>
    int drop(long num, Pred which);

    // shaper
    int check_qsize(dn_flow_set *fs) const;
    int dn_config(const void *val, socklen_t len);
    int dn_del(const void *val, socklen_t len);
    int dn_get(void *val, socklen_t *len);

    // lookup tables
    int table_ctl(int name, void *val, socklen_t *len);

    Rule *head_ = nullptr;
    // The first rule of each number: 65536 entries, zeroed by the system
    // (pages of numbers no rule has are never touched).
    Rule **by_num_ = nullptr;
    // The numbers that have rules.
    NumberBits used_{65536};
    size_t count_ = 0;
    uint64_t next_rule_id_ = 1;
    uint32_t set_disable_ = 0;
    std::map<std::string, Var> vars_;
    Changes *changes_ = nullptr;
};

// The firewall plan: how clients and group queues become numbered rules,
// pipes and queues, and how their counters are read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arp.h"

int genFwId();
// The ids genFwId knows to be in use: reset for a table of maxusers slots
// (none in use), and an id taken or given back by a slot. -1 and ids of
// 2 * maxusers or more are not kept.
void fwid_reset(int maxusers);
void fwid_use(uint32_t id);
void fwid_release(uint32_t id);
void addFwRules(int id, const char *ip, int bandwidth_up, int bandwidth_down, int nat, int login,
                int queue);
void delFwRules(int id, int aggregation);
// The two IPv6 rules of a prefix of the address whose firewall id is id:
// numbered as the address's own two rules, so that what counts, deletes or
// takes those numbers counts, deletes or takes the prefix's rules with
// them; into the address's own pipes (queue 0) or its group queue.
// prefix is the prefix's text ("2001:db8:1::/64").
void addFwRules6(int id, const char *prefix, int queue);
void addFwQueue(int id, int upload, int download);
void delFwQueue(int id);
void clear_ruleset();
// The listing route to a client's counters: "ipfw show N" for each rule
// (a fetch of the whole rule list), then "ipfw zero N N+1". The daemon uses
// take_counters; this route stays as the measure the benchmarks compare
// it with.
void get_counters(int client, uint64_t *in, uint64_t *out);
void clear_counters(int client);
// Adds the bytes of the client's two rules to in and out and zeroes the
// rules' counters, each rule in one kernel request: the accounting's route,
// which loses no byte between the read and the zeroing and costs one request
// per rule instead of a fetch of the whole rule list.
void take_counters(int client, uint64_t *in, uint64_t *out);
// What the shaper dropped behind the rules of each record since the last
// ask (IP_DUMMYNET_DROPS_TAKE, kernel/records.h): the caller sets each
// record's rule and address, the kernel the rest; one kernel request for
// all n (n >= 1). 0, or the negative errno of the kernel's refusal (then
// no record was filled).
int take_drops(struct dn_drops_take *records, size_t n);
// delFwRules for a client whose bytes stay with it (a modify): the counters
// of each of the two rules are added to in and out by the kernel request
// that deletes the rule, so that no byte can pass a rule between the read
// of its counters and its removal; then its own pipes go as in delFwRules.
// Does nothing when id is negative.
void delFwRulesTake(int id, int aggregation, uint64_t *in, uint64_t *out);
// The MAC lookup: takes LockUTable around get_macaddr_core, which is for
// callers that hold LockUTable already.
int get_macaddr(const char *ip, char *mac);
int get_macaddr_core(const char *ip, char *mac);
// 1 when the ARP table, as the current accounting pass read it, holds a
// static entry for the address; 0 otherwise, and outside a pass.
int mac_pinned(const char *ip);

// While one lives, the MAC lookups of this thread answer from a copy of the
// ARP table read when it was made: the accounting pass reads the table once
// instead of once per client address.
class MacLookupPass {
public:
    MacLookupPass();
    ~MacLookupPass();
    MacLookupPass(const MacLookupPass &) = delete;
    MacLookupPass &operator=(const MacLookupPass &) = delete;

private:
    ArpTableCopy copy_;
    const ArpTableCopy *previous_;
};

// The calls that the table operations and the accounting pass make into the
// firewall plan and the ARP code go through this table, so that unit tests
// can watch their order and arguments. It points at the real functions.
struct PlanCalls {
    void (*addFwRules)(int id, const char *ip, int bandwidth_up, int bandwidth_down, int nat,
                       int login, int queue);
    void (*delFwRules)(int id, int aggregation);
    void (*addFwQueue)(int id, int upload, int download);
    void (*delFwQueue)(int id);
    int (*get_macaddr)(const char *ip, char *mac);
    int (*arp_static)(const char *addr, const char *mac);
    int (*arp_delete)(const char *addr);
    void (*take_counters)(int client, uint64_t *in, uint64_t *out);
    void (*delFwRulesTake)(int id, int aggregation, uint64_t *in, uint64_t *out);
    int (*mac_pinned)(const char *ip);
    void (*addFwRules6)(int id, const char *prefix, int queue);
    int (*take_drops)(struct dn_drops_take *records, size_t n);
};
extern PlanCalls plan_calls;

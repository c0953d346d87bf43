// The accounting pass: every kolv_robot_interval seconds the robot refreshes
// each client's MAC address, adds the bytes that passed the client's two
// rules to its counters and zeroes the rules' counters. While the metrics
// listener is configured, the pass ends with one request for what every
// counted address's pipes dropped meanwhile.
//
// Each slot is worked on under LockUTable, so the pass never interleaves
// with an "info" listing's report-and-zero of the same counters, nor with a
// change that rewrites the slot. The lock is taken per slot, not for the
// whole pass, so adds and deletes go on between two slots.
#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "conf.h"
#include "kernel/records.h"
#include "lock.h"
#include "metrics.h"
#include "misc.h"
#include "plan.h"
#include "usertable.h"

// Steps 2 to 5 for one slot, with LockUTable held and the MAC lookup done.
static void account_slot(utableuser &u, const char *found)
{
    // A client whose learnt address is not static yet gets its static entry
    // at the first pass that finds it: one whose MAC address was unknown at
    // its add, and also one whose MAC address a one-client listing stored
    // meanwhile. Made under the lock, so that a delete cannot slip in and
    // leave a static entry behind for an address that is no longer in the
    // table.
    if (cfgStaticArp == 1 && !ut_mac_unknown(found) && !plan_calls.mac_pinned(u.ip_addr))
        plan_calls.arp_static(u.ip_addr, found);
    // The stored address follows the ARP table, the placeholder included.
    memcpy(u.mac_addr, found, sizeof u.mac_addr);
    u.mac_addr[sizeof u.mac_addr - 1] = '\0';

    // A free slot's -1 reads as negative: nothing is taken then. Each rule's
    // counters are read and zeroed in one kernel request, so no byte passes
    // between the read and the zeroing, and the pass costs one request a
    // rule rather than a fetch of the whole rule list.
    MetricsTake counted(u);
    int fwid = static_cast<int>(u.firewall_id);
    plan_calls.take_counters(fwid, &u.counter_up, &u.counter_down);
}

// While the metrics listener is configured: what the pipes of every address
// the pass counted dropped since the pass before, asked of the kernel in
// one request (two records a slot: its upload rule, then its download
// rule) made with no table lock held, then added to each address whose
// slot still holds it.
struct DropAsks {
    std::vector<int> slots;
    std::vector<dn_drops_take> records;

    void add(int slot, const utableuser &u)
    {
        struct in_addr a;
        long rule = static_cast<long>(cfgFwStart) + static_cast<long>(u.firewall_id);
        if (u.firewall_id == static_cast<uint32_t>(-1) || rule + 1 > 65534 ||
            inet_pton(AF_INET, u.ip_addr, &a) != 1)
            return;
        slots.push_back(slot);
        for (long r = rule; r <= rule + 1; r++) {
            dn_drops_take d;
            memset(&d, 0, sizeof d);
            d.rule = static_cast<uint16_t>(r);
            d.addr = a.s_addr;
            records.push_back(d);
        }
    }

    void take()
    {
        if (slots.empty() || plan_calls.take_drops(records.data(), records.size()) != 0)
            return;
        for (size_t k = 0; k < slots.size(); k++) {
            const dn_drops_take &up = records[2 * k], &down = records[2 * k + 1];
            MutexHold ut(&LockUTable);
            const utableuser &u = utable[slots[k]];
            struct in_addr a;
            if (u.client_id == 0 || inet_pton(AF_INET, u.ip_addr, &a) != 1 ||
                a.s_addr != up.addr)
                continue; // the address left the slot meanwhile
            metrics_drops(u, up.flags != 0 ? up.drops : 0, down.flags != 0 ? down.drops : 0);
        }
    }
};

void ut_account()
{
    // The caller (the robot) holds the reload lock shared: utable and
    // MaxUsers stay put for the whole pass.
    MetricsPass pass;
    MacLookupPass macs;
    const bool drops = metrics_keeps_totals();
    DropAsks asks;
    for (int i = 0; i < MaxUsers; i++) {
        MutexHold ut(&LockUTable);
        utableuser &u = utable[i];
        if (u.client_id == 0)
            continue;
        // The table's lookup is the core that takes no LockUTable: it runs
        // inside this hold, like the add's.
        char found[sizeof u.mac_addr] = "";
        plan_calls.get_macaddr(u.ip_addr, found);
        found[sizeof found - 1] = '\0';
        account_slot(u, found);
        if (drops)
            asks.add(i, u);
    }
    asks.take();
}

// The accounting pass: every kolv_robot_interval seconds the robot refreshes
// each client's MAC address, adds the bytes that passed the client's two
// rules to its counters and zeroes the rules' counters.
//
// Each slot is worked on under LockUTable, so the pass never interleaves
// with an "info" listing's report-and-zero of the same counters, nor with a
// change that rewrites the slot. The lock is taken per slot, not for the
// whole pass, so adds and deletes go on between two slots.
#include <cstring>

#include "conf.h"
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

void ut_account()
{
    // The caller (the robot) holds the reload lock shared: utable and
    // MaxUsers stay put for the whole pass.
    MetricsPass pass;
    MacLookupPass macs;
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
    }
}

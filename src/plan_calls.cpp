// The table of plan and ARP calls used by the tables and the accounting.
#include "arp.h"
#include "plan.h"

// The table's MAC lookup is the core without LockUTable: the add calls it
// inside its own hold of LockUTable (the locking entry would deadlock
// there), and the robot and the one-client listing call it with no table
// lock held; the ARP module's own mutex serialises the lookups themselves.
PlanCalls plan_calls = {
    addFwRules, delFwRules, addFwQueue, delFwQueue, get_counters,
    clear_counters, get_macaddr_core, arp_static, arp_delete, take_counters,
};

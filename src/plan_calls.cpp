// The table of plan and ARP calls used by the tables and the accounting.
#include "arp.h"
#include "plan.h"

// The table's MAC lookup is the core without LockUTable: every caller (the
// add, the accounting pass, the one-client listing) makes it inside its own
// hold of LockUTable, where the locking entry would deadlock; the ARP
// module's own mutex serialises the lookups themselves.
PlanCalls plan_calls = {
    addFwRules, delFwRules, addFwQueue, delFwQueue,
    get_macaddr_core, arp_static, arp_delete, take_counters, delFwRulesTake, mac_pinned,
    addFwRules6,
    take_drops,
};

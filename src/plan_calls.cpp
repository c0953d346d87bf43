// The table of plan and ARP calls used by the tables and the accounting.
#include "arp.h"
#include "plan.h"

PlanCalls plan_calls = {
    addFwRules, delFwRules, addFwQueue, delFwQueue, get_counters,
    clear_counters, get_macaddr, arp_static, arp_delete,
};

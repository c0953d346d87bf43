// Placeholder until the firewall plan lands: nothing reaches the
// interpreter. Removed by the interpreter work.
#include "plan.h"

void addFwRules(int, const char *, int, int, int, int, int) {}
void delFwRules(int, int) {}
void addFwQueue(int, int, int) {}
void delFwQueue(int) {}
void clear_ruleset() {}
void get_counters(int, uint64_t *, uint64_t *) {}
void clear_counters(int) {}

// The firewall plan: how clients and group queues become numbered rules,
// pipes and queues, and how their counters are read.
#pragma once

#include <cstdint>

int genFwId();
void addFwRules(int id, const char *ip, int bandwidth_up, int bandwidth_down, int nat, int login,
                int queue);
void delFwRules(int id, int aggregation);
void addFwQueue(int id, int upload, int download);
void delFwQueue(int id);
void clear_ruleset();
void get_counters(int client, uint64_t *in, uint64_t *out);
void clear_counters(int client);
int get_macaddr(const char *ip, char *mac);

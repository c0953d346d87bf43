// The client table: one slot per client address.
#pragma once

#include <cstdint>
#include <vector>

struct utableuser {
    uint32_t client_id;      // 0: free slot
    uint32_t firewall_id;    // even; -1 (all bits) in a free slot
    char login[100];
    char ip_addr[16];
    char mac_addr[18];
    uint32_t product;
    uint32_t bandwidth_up;   // Kbit/s, traffic from the client
    uint32_t bandwidth_down; // Kbit/s, traffic to the client
    uint32_t aggregation;
    uint32_t nat;
    uint32_t dashboard;
    uint32_t activity;
    uint32_t ap;
    uint32_t hotspot;
    uint32_t network;
    uint32_t queue;          // the group queue the address is in; 0: own pipes
    uint64_t counter_up;
    uint64_t counter_down;
};

extern utableuser *utable;
extern int MaxUsers;
extern int CurrentUsers;
extern int QueueStart;

void create_user_table(int attr);
void ut_init(int flag);
void destroy_user_table();
int ut_add(int client_id, const char *loginname, const char *ip, int product, int aggregation,
           int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot,
           int network);
int ut_del(int client_id, int product_id);
int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation,
           int bandwidth_up, int bandwidth_down);
int ut_is_in_table(int client_id, int product_id, const char *ipaddr);

// The lowest slot whose client and product are the given ones (a free slot
// for client 0), or -1. The caller holds LockUTable.
int ut_first_slot(int client_id, int product_id);
// Rebuilds the table's indexes (addresses, clients, free slots, firewall
// ids) from the slots: for code that fills utable by other means than the
// operations above (tests, benchmarks).
void ut_reindex();
// The occupied slot that holds the address text, or -1. The caller holds
// LockUTable.
int ut_slot_of_address(const char *ip);
// The occupied slots of the client under the product, in index order. The
// caller holds LockUTable.
std::vector<int> ut_slots_of(int client_id, int product_id);
// Rebuilds an occupied slot's rules under a new firewall id, as a modify
// does without changing anything: the new rules (the address's, then its
// prefixes') exist before the old ones are taken and deleted, so the
// address is never without its rules and keeps the bytes the old ones
// counted. The caller holds LockUTable.
void ut_rebuild_rules(int slot);

// Whether a MAC text is the placeholder "FF:FF:FF:FF:FF:FF" (case ignored).
bool ut_mac_unknown(const char *mac);

// One accounting pass over the table (run by the robot).
void ut_account();

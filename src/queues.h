// The queue groups: clients of one product and rates (and, in the "ap"
// aggregation mode, of one access point) share group queues of up to
// `aggregation` members each. Group slot g, queue slot q has the number
// QueueStart + 200 * g + 2 * q + 1 (its upload pipe and queue; the number
// plus 1 names the download pipe and queue).
#pragma once

#include <cstdint>

// One group queue.
struct queue {
    uint32_t queue_id;    // 0: free queue slot; otherwise the queue's number
    uint32_t free_slots;  // how many more clients the queue can take
    uint32_t *clients;    // member client numbers, 0 marks an empty entry
    // Entries allocated in `clients`. The member storage is sized by the
    // group's aggregation (it grows up to that, never beyond), not by the
    // client limit, so memory stays linear in clients.
    uint32_t capacity;
};

// One group slot.
struct qgrouptable {
    uint32_t group_id;  // 0: free group slot
    uint32_t ap;        // access point of the client that opened the group
    uint32_t clients;   // memberships in the group
    uint32_t qnumber;   // queues in use in the group
    uint32_t product;
    uint32_t aggregation;  // clients per queue
    uint32_t upload;       // Kbit/s
    uint32_t download;     // Kbit/s
    queue *queues;         // MaxQueuesInGroup queue slots
};

// The root of the table.
struct qtable {
    uint32_t queues;       // group queues in use, over all groups
    uint32_t groups;       // groups in use
    qgrouptable *qtable;   // MaxGroupsOfQueues group slots
};

extern qtable *queuestable;
extern int MaxGroupsOfQueues;
extern int MaxQueuesInGroup;

// The most queue slots a group may have: a group slot owns a block of 200
// numbers, two per queue.
enum { QT_MAX_QUEUES_IN_GROUP = 100 };

// The sizes of the table for a client limit n (the band rule, with the
// queues per group capped at QT_MAX_QUEUES_IN_GROUP).
void qt_sizes(int n, int *groups, int *queues_in_group);
// The sizes a growth to the client limit n gives: those of qt_sizes, but in
// each dimension never below the table's current sizes, so that every group
// and queue keeps its index.
void qt_grown_sizes(int n, int *groups, int *queues_in_group);

// 1 creates the table at start-up (sizes set beforehand), 2 grows it at a
// reload (MaxUsers still the old limit, cfgMaxUsers the new one). 1 on
// success, also when there is nothing to do; 0 on failure (logged).
int create_queues_table(int attr);
void destroy_queus_table();

// Places the client into a group queue; the queue's number, or -1 when no
// group can take it. Takes LockQTable (callers hold LockUTable).
int qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap);
// Removes every membership of the client in the groups of the product. 0.
int qt_del(int client_id, int product_id);
// qt_del with the old product, then qt_add with the new values.
int qt_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int upload,
           int download, int ap);

// Moves all n memberships of a client under oldproduct_id to newproduct_id
// with the given rates, one placement per access point in aps[0..n-1], as
// one step: either every placement succeeds (the removals and placements are
// then carried into the kernel and the queue numbers written to out[]), or
// the table is left exactly as it was, nothing reaches the kernel, and -1 is
// returned. With aggregation below 2 only the removal is made. 0 on success.
int qt_move(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int upload,
            int download, const uint32_t *aps, int n, int *out);

// The counts read by the reports (without a lock, like the root's fields).
int qt_current_groups();
int qt_current_queues();

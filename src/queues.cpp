// The queue groups table: sizing by the band rule, creation and growth,
// placement of clients into group queues and their removal.
//
// Every change of the table is made through a journal: each field written
// keeps its old value, and the opening and closing of group queues are
// noted in order. A change that succeeds is committed (the kernel calls are
// made, in the order of the changes, and the member storage of queues that
// closed is released); one that fails is rolled back, so that a move of a
// client to other groups either happens whole or leaves the table as it
// was, with nothing sent to the kernel.
//
// Two indexes spare the scans of the table: the open groups by their key
// (product, aggregation and rates), and each member's position by client
// and product. A change notes what it did to them and applies it when it is
// committed; while it runs, a lookup checks each candidate against the
// slots themselves and also looks at the groups the change opened.
#include "queues.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory_resource>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "conf.h"
#include "fw_abi.h"
#include "lock.h"
#include "misc.h"
#include "plan.h"
#include "usertable.h"

qtable *queuestable = nullptr;
int MaxGroupsOfQueues = 0;
int MaxQueuesInGroup = 0;

namespace {

struct GroupKey {
    uint32_t product, aggregation, upload, download;
    bool operator<(const GroupKey &o) const
    {
        return std::tie(product, aggregation, upload, download) <
               std::tie(o.product, o.aggregation, o.upload, o.download);
    }
};

GroupKey key_of(const qgrouptable &g) { return {g.product, g.aggregation, g.upload, g.download}; }

// A member entry: group slot, queue slot, entry.
struct Pos {
    uint16_t g, q;
    uint32_t e;
    bool operator<(const Pos &o) const { return std::tie(g, q, e) < std::tie(o.g, o.q, o.e); }
    bool operator==(const Pos &o) const { return g == o.g && q == o.q && e == o.e; }
};

uint64_t member_key(uint32_t client, uint32_t product) { return uint64_t{client} << 32 | product; }

// The open group slots of each key, lowest first (several for one key only
// when the "ap" mode opened one per access point).
std::map<GroupKey, std::vector<int>> g_groups;
// The member entries of each client and group product; the nodes come from
// a pool of their own (no allocator header a node). Used under LockQTable.
std::pmr::unsynchronized_pool_resource g_pool;
std::pmr::unordered_multimap<uint64_t, Pos> g_members(0, std::hash<uint64_t>{},
                                                      std::equal_to<uint64_t>{}, &g_pool);

void clear_indexes()
{
    g_groups.clear();
    g_members.clear();
}

} // namespace

void qt_sizes(int n, int *groups, int *queues_in_group)
{
    // The rows differ between the two kernel interfaces (fw_abi.h).
    int row = n <= 10 ? 0 : n <= 64 ? 1 : n <= 258 ? 2 : (n >= 260 && n <= 999) ? 3 : 4;
    const fw_abi::band_row &b = fw_abi::kBands[row];
    int g = b.groups;
    int q = b.div != 0 ? n / b.div + b.add : b.add;
    // A group slot owns 200 numbers: more queues would take numbers of the
    // next group slot.
    if (q > QT_MAX_QUEUES_IN_GROUP)
        q = QT_MAX_QUEUES_IN_GROUP;
    *groups = g;
    *queues_in_group = q;
}

void qt_grown_sizes(int n, int *groups, int *queues_in_group)
{
    qt_sizes(n, groups, queues_in_group);
    if (*groups < MaxGroupsOfQueues)
        *groups = MaxGroupsOfQueues;
    if (*queues_in_group < MaxQueuesInGroup)
        *queues_in_group = MaxQueuesInGroup;
}

static void free_groups(qgrouptable *groups, int ngroups, int nqueues)
{
    if (groups == nullptr)
        return;
    for (int g = 0; g < ngroups; g++) {
        if (groups[g].queues == nullptr)
            continue;
        for (int q = 0; q < nqueues; q++)
            free(groups[g].queues[q].clients);
        free(groups[g].queues);
    }
    free(groups);
}

// Allocates ngroups zero-filled group slots of nqueues zero-filled queue
// slots each. Member storage is allocated when a queue opens. On failure
// logs the message of the block that failed and returns nullptr.
static qgrouptable *alloc_groups(int ngroups, int nqueues, const char *groups_msg,
                                 const char *queue_msg)
{
    auto *groups = static_cast<qgrouptable *>(calloc(ngroups > 0 ? ngroups : 1, sizeof(qgrouptable)));
    if (groups == nullptr) {
        syslog_msg(LOG_T_ERR, groups_msg);
        return nullptr;
    }
    for (int g = 0; g < ngroups; g++) {
        groups[g].queues = static_cast<queue *>(calloc(nqueues > 0 ? nqueues : 1, sizeof(queue)));
        if (groups[g].queues == nullptr) {
            syslog_msg(LOG_T_ERR, queue_msg);
            free_groups(groups, g, nqueues);
            return nullptr;
        }
    }
    return groups;
}

static int create_initial()
{
    auto *root = static_cast<qtable *>(calloc(1, sizeof(qtable)));
    if (root == nullptr) {
        syslog_msg(LOG_T_ERR, "Allocation memory for qtable structure failed.");
        return 0;
    }
    clear_indexes();
    root->queues = 0;
    root->groups = 0;
    root->qtable = alloc_groups(MaxGroupsOfQueues, MaxQueuesInGroup,
                                "Allocation memory for qgrouptable structure failed.",
                                "Allocation memory for queue structure failed.");
    if (root->qtable == nullptr) {
        free(root);
        return 0;
    }
    queuestable = root;
    return 1;
}

static int grow()
{
    if (MaxUsers >= cfgMaxUsers)
        return 1;
    auto *root = static_cast<qtable *>(calloc(1, sizeof(qtable)));
    if (root == nullptr) {
        syslog_msg(LOG_T_ERR, "Allocation memory for new qtable structure failed.");
        return 0;
    }
    int ngroups, nqueues;
    qt_grown_sizes(cfgMaxUsers, &ngroups, &nqueues);
    root->queues = queuestable->queues;
    root->groups = queuestable->groups;
    root->qtable = alloc_groups(ngroups, nqueues,
                                "Allocation memory for new qgrouptable structure failed.",
                                "Allocation memory for new queue structure failed.");
    if (root->qtable == nullptr) {
        free(root);
        return 0;
    }
    // Carry every group and queue over at its index; the member storage is
    // handed over as it is, so every queue keeps its number and members.
    for (int g = 0; g < MaxGroupsOfQueues; g++) {
        qgrouptable &from = queuestable->qtable[g];
        qgrouptable &to = root->qtable[g];
        queue *newqueues = to.queues;
        to = from;
        to.queues = newqueues;
        for (int q = 0; q < MaxQueuesInGroup; q++)
            to.queues[q] = from.queues[q];
        free(from.queues);
    }
    free(queuestable->qtable);
    free(queuestable);
    queuestable = root;
    MaxGroupsOfQueues = ngroups;
    MaxQueuesInGroup = nqueues;
    return 1;
}

int create_queues_table(int attr)
{
    if (attr == 1)
        return create_initial();
    if (attr == 2)
        return grow();
    return 1;
}

void destroy_queus_table()
{
    if (queuestable == nullptr)
        return;
    free_groups(queuestable->qtable, MaxGroupsOfQueues, MaxQueuesInGroup);
    free(queuestable);
    queuestable = nullptr;
    clear_indexes();
}

namespace {

// One change of a change set, undone in reverse order.
struct Undo {
    uint32_t *field;   // a counter or slot field; nullptr for a member entry
    queue *q;          // the queue of a member entry
    uint32_t index;    // the member entry's index
    uint32_t old;
};

// A group queue opened (addFwQueue) or closed (delFwQueue) by the change.
struct Event {
    bool open;
    uint32_t number;
    uint32_t upload, download;
};

class Change {
public:
    void set(uint32_t *field, uint32_t value)
    {
        undo_.push_back({field, nullptr, 0, *field});
        *field = value;
    }
    void set_member(queue *q, uint32_t index, uint32_t value)
    {
        undo_.push_back({nullptr, q, index, q->clients[index]});
        q->clients[index] = value;
    }
    void event(bool open, uint32_t number, uint32_t upload, uint32_t download, queue *q)
    {
        events_.push_back({open, number, upload, download});
        touched_.push_back(q);
    }
    void touch(queue *q) { touched_.push_back(q); }

    // What the change did to the indexes, applied by commit.
    void member(bool added, uint32_t client, uint32_t product, Pos pos)
    {
        members_.push_back({added, member_key(client, product), pos});
    }
    void group(bool opened, int g, GroupKey key)
    {
        groups_.push_back({opened, g, key});
        if (opened)
            opened_.push_back(g);
    }
    // The groups this change opened (some may have closed again).
    const std::vector<int> &opened() const { return opened_; }

    void commit()
    {
        for (const GroupOp &op : groups_) {
            std::vector<int> &slots = g_groups[op.key];
            if (op.opened) {
                slots.insert(std::lower_bound(slots.begin(), slots.end(), op.g), op.g);
            } else {
                slots.erase(std::remove(slots.begin(), slots.end(), op.g), slots.end());
                if (slots.empty())
                    g_groups.erase(op.key);
            }
        }
        for (const MemberOp &op : members_) {
            if (op.added) {
                g_members.emplace(op.key, op.pos);
                continue;
            }
            auto range = g_members.equal_range(op.key);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == op.pos) {
                    g_members.erase(it);
                    break;
                }
            }
        }
        for (const Event &e : events_) {
            if (e.open)
                plan_calls.addFwQueue(static_cast<int>(e.number), static_cast<int>(e.upload),
                                      static_cast<int>(e.download));
            else
                plan_calls.delFwQueue(static_cast<int>(e.number));
        }
        release_closed();
    }

    void rollback()
    {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            if (it->field != nullptr)
                *it->field = it->old;
            else
                it->q->clients[it->index] = it->old;
        }
        release_closed();
    }

private:
    // A free queue slot holds no member storage.
    void release_closed()
    {
        for (queue *q : touched_) {
            if (q->queue_id == 0 && q->clients != nullptr) {
                free(q->clients);
                q->clients = nullptr;
                q->capacity = 0;
            }
        }
    }

    struct MemberOp {
        bool added;
        uint64_t key;
        Pos pos;
    };
    struct GroupOp {
        bool opened;
        int g;
        GroupKey key;
    };

    std::vector<Undo> undo_;
    std::vector<Event> events_;
    std::vector<queue *> touched_;
    std::vector<MemberOp> members_;
    std::vector<GroupOp> groups_;
    std::vector<int> opened_;
};

// Makes room for one more member of q (a queue of a group with the given
// aggregation that has a free slot). The storage grows by doubling, never
// past the aggregation. false when it cannot be allocated.
bool reserve_member(Change &c, queue *q, uint32_t aggregation)
{
    uint32_t members = aggregation - q->free_slots;
    if (q->clients != nullptr && members < q->capacity)
        return true;
    uint32_t cap = q->capacity < 4 ? 4 : q->capacity * 2;
    if (cap > aggregation || cap < q->capacity)
        cap = aggregation;
    auto *grown = static_cast<uint32_t *>(realloc(q->clients, sizeof(uint32_t) * cap));
    if (grown == nullptr) {
        syslog_msg(LOG_T_ERR, "Allocation memory for clients structure in queue failed.");
        return false;
    }
    memset(grown + q->capacity, 0, sizeof(uint32_t) * (cap - q->capacity));
    q->clients = grown;
    q->capacity = cap;
    c.touch(q);
    return true;
}

void add_member(Change &c, int g, int qi, uint32_t client_id)
{
    queue *q = &queuestable->qtable[g].queues[qi];
    for (uint32_t e = 0; e < q->capacity; e++) {
        if (q->clients[e] == 0) {
            c.set_member(q, e, client_id);
            c.member(true, client_id, queuestable->qtable[g].product,
                     {static_cast<uint16_t>(g), static_cast<uint16_t>(qi), e});
            return;
        }
    }
}

// Opens queue slot qi of group slot g with its first member.
int open_queue(Change &c, int g, int qi, uint32_t client_id)
{
    qgrouptable &grp = queuestable->qtable[g];
    queue *q = &grp.queues[qi];
    uint32_t number = static_cast<uint32_t>(QueueStart + 200 * g + 2 * qi + 1);
    c.set(&q->free_slots, grp.aggregation);
    if (!reserve_member(c, q, grp.aggregation))
        return -1;
    c.set(&q->queue_id, number);
    add_member(c, g, qi, client_id);
    c.set(&q->free_slots, grp.aggregation - 1);
    c.set(&queuestable->queues, queuestable->queues + 1);
    c.set(&grp.clients, grp.clients + 1);
    c.set(&grp.qnumber, grp.qnumber + 1);
    c.event(true, number, grp.upload, grp.download, q);
    return static_cast<int>(number);
}

// Whether group slot g is open with this key and, in the "ap" mode, this
// access point.
bool matches(int g, const GroupKey &k, uint32_t ap)
{
    const qgrouptable &grp = queuestable->qtable[g];
    return grp.group_id != 0 && grp.product == k.product && grp.aggregation == k.aggregation &&
           grp.upload == k.upload && grp.download == k.download &&
           (cfgAggregationType == 1 || (cfgAggregationType == 2 && grp.ap == ap));
}

// The first matching group slot, in index order, or -1.
int first_match(const Change &c, const GroupKey &k, uint32_t ap)
{
    int first = -1;
    auto consider = [&](int g) {
        if ((first < 0 || g < first) && matches(g, k, ap))
            first = g;
    };
    auto it = g_groups.find(k);
    if (it != g_groups.end())
        for (int g : it->second)
            consider(g);
    for (int g : c.opened())
        consider(g);
    return first;
}

int place(Change &c, uint32_t client_id, uint32_t product, uint32_t aggregation, uint32_t upload,
          uint32_t download, uint32_t ap)
{
    const GroupKey key{product, aggregation, upload, download};
    const int g = first_match(c, key, ap);
    if (g >= 0) {
        qgrouptable &grp = queuestable->qtable[g];
        // The first matching group decides: the queue with the most free
        // slots, the lowest index on a tie.
        int chosen = -1;
        uint32_t most = 0;
        for (int qi = 0; qi < MaxQueuesInGroup; qi++) {
            const queue &q = grp.queues[qi];
            if (q.queue_id != 0 && q.free_slots > most) {
                most = q.free_slots;
                chosen = qi;
            }
        }
        if (chosen >= 0) {
            queue *q = &grp.queues[chosen];
            if (!reserve_member(c, q, grp.aggregation))
                return -1;
            add_member(c, g, chosen, client_id);
            c.set(&q->free_slots, q->free_slots - 1);
            c.set(&grp.clients, grp.clients + 1);
            return static_cast<int>(q->queue_id);
        }
        if (grp.qnumber >= static_cast<uint32_t>(MaxQueuesInGroup))
            return -1;
        for (int qi = 0; qi < MaxQueuesInGroup; qi++) {
            if (grp.queues[qi].queue_id == 0)
                return open_queue(c, g, qi, client_id);
        }
        return -1;
    }
    // No group matched: the lowest free group slot opens one.
    int freegroup = -1;
    for (int f = 0; f < MaxGroupsOfQueues && freegroup < 0; f++)
        if (queuestable->qtable[f].group_id == 0)
            freegroup = f;
    if (freegroup < 0 || queuestable->groups >= static_cast<uint32_t>(MaxGroupsOfQueues))
        return -1;
    qgrouptable &grp = queuestable->qtable[freegroup];
    c.set(&grp.group_id, queuestable->groups + 1);
    c.set(&grp.ap, ap);
    c.set(&grp.aggregation, aggregation);
    c.set(&grp.product, product);
    c.set(&grp.upload, upload);
    c.set(&grp.download, download);
    c.set(&queuestable->groups, queuestable->groups + 1);
    c.group(true, freegroup, key);
    return open_queue(c, freegroup, 0, client_id);
}

void remove_client(Change &c, uint32_t client_id, uint32_t product)
{
    // Every membership of the client under the product, in the order of
    // the slots: group, queue, entry.
    std::vector<Pos> members;
    auto range = g_members.equal_range(member_key(client_id, product));
    for (auto it = range.first; it != range.second; ++it)
        members.push_back(it->second);
    std::sort(members.begin(), members.end());
    for (const Pos &p : members) {
        qgrouptable &grp = queuestable->qtable[p.g];
        if (grp.group_id == 0 || grp.product != product)
            continue;
        queue *q = &grp.queues[p.q];
        if (q->queue_id == 0 || p.e >= q->capacity || q->clients[p.e] != client_id)
            continue;
        c.set_member(q, p.e, 0);
        c.member(false, client_id, product, p);
        c.set(&q->free_slots, q->free_slots + 1);
        c.set(&grp.clients, grp.clients - 1);
        if (q->free_slots != grp.aggregation)
            continue;
        // The queue is empty: close it, and the group with its last queue.
        c.event(false, q->queue_id, 0, 0, q);
        c.set(&q->queue_id, 0);
        c.set(&q->free_slots, 0);
        c.set(&grp.qnumber, grp.qnumber - 1);
        c.set(&queuestable->queues, queuestable->queues - 1);
        if (grp.qnumber == 0) {
            c.group(false, p.g, key_of(grp));
            c.set(&grp.group_id, 0);
            c.set(&grp.ap, 0);
            c.set(&grp.product, 0);
            c.set(&grp.aggregation, 0);
            c.set(&grp.upload, 0);
            c.set(&grp.download, 0);
            c.set(&queuestable->groups, queuestable->groups - 1);
        }
    }
}

} // namespace

int qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap)
{
    MutexHold hold(&LockQTable);
    if (queuestable == nullptr)
        return -1;
    Change c;
    int number = place(c, static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id),
                       static_cast<uint32_t>(aggregation), static_cast<uint32_t>(upload),
                       static_cast<uint32_t>(download), static_cast<uint32_t>(ap));
    if (number < 0) {
        c.rollback();
        return -1;
    }
    c.commit();
    return number;
}

int qt_del(int client_id, int product_id)
{
    MutexHold hold(&LockQTable);
    if (queuestable == nullptr)
        return 0;
    Change c;
    remove_client(c, static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id));
    c.commit();
    return 0;
}

int qt_move(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int upload,
            int download, const uint32_t *aps, int n, int *out)
{
    MutexHold hold(&LockQTable);
    if (queuestable == nullptr)
        return -1;
    Change c;
    remove_client(c, static_cast<uint32_t>(client_id), static_cast<uint32_t>(oldproduct_id));
    if (aggregation >= 2) {
        for (int i = 0; i < n; i++) {
            int number = place(c, static_cast<uint32_t>(client_id),
                               static_cast<uint32_t>(newproduct_id),
                               static_cast<uint32_t>(aggregation), static_cast<uint32_t>(upload),
                               static_cast<uint32_t>(download), aps[i]);
            if (number < 0) {
                c.rollback();
                return -1;
            }
            out[i] = number;
        }
    } else {
        for (int i = 0; i < n; i++)
            out[i] = 0;
    }
    c.commit();
    return 0;
}

int qt_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int upload,
           int download, int ap)
{
    uint32_t a = static_cast<uint32_t>(ap);
    int number = 0;
    if (qt_move(client_id, oldproduct_id, newproduct_id, aggregation, upload, download, &a, 1,
                &number) != 0)
        return -1;
    return number;
}

int qt_current_groups() { return queuestable ? static_cast<int>(queuestable->groups) : 0; }
int qt_current_queues() { return queuestable ? static_cast<int>(queuestable->queues) : 0; }

// The client table: one slot per client address. Creation at start-up and
// growth at a reload, slot reset, add, delete and modify. Every change is
// carried into the kernel at once: the client's rules and own pipes through
// the firewall plan, its group queue through the queue groups, and its
// static ARP entry when configured.
//
// The table keeps indexes beside the slots, so that no operation scans it:
// the slots by address text, the occupied slots by client and product, the
// free slots (lowest first) and, in the firewall plan, the firewall ids in
// use. Every write of a slot's address, client, product or firewall id
// goes through the helpers below, which keep the indexes exact; creation,
// growth and ut_init rebuild them from the slots.
#include "usertable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory_resource>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "numberbits.h"

#include "conf.h"
#include "kernel/platform.h"
#include "lock.h"
#include "metrics.h"
#include "misc.h"
#include "plan.h"
#include "prefix6.h"
#include "queues.h"

utableuser *utable = nullptr;
int MaxUsers = 0;
int CurrentUsers = 0;
int QueueStart = 0;

// The pipe's rate is kept in bits per second in a signed 32-bit field:
// 2147483 Kbit/s is the most that can be configured.
static const unsigned kMaxRate = 2147483;
// The highest rule, pipe and queue number the firewall takes.
static const long kMaxNumber = 65534;

static bool rate_ok(int rate) { return static_cast<unsigned>(rate) <= kMaxRate; }

namespace {

// The indexes hold slot numbers and hash them by the slot's own fields, so
// they cost one small node a slot and stay valid when a growth moves the
// slots to a larger table at the same indexes. A field an index hashes by
// is only written while the slot is out of that index.
std::string_view addr_of(int slot)
{
    const char *a = utable[slot].ip_addr;
    return std::string_view(a, strnlen(a, sizeof utable[slot].ip_addr));
}

struct AddrHash {
    using is_transparent = void;
    size_t operator()(int slot) const noexcept { return (*this)(addr_of(slot)); }
    size_t operator()(std::string_view a) const noexcept
    {
        return std::hash<std::string_view>()(a);
    }
};
struct AddrEq {
    using is_transparent = void;
    bool operator()(int a, int b) const noexcept { return addr_of(a) == addr_of(b); }
    bool operator()(std::string_view a, int b) const noexcept { return a == addr_of(b); }
    bool operator()(int a, std::string_view b) const noexcept { return addr_of(a) == b; }
};

struct ClientKey {
    uint32_t client, product;
};
ClientKey key_of(int slot) { return {utable[slot].client_id, utable[slot].product}; }

struct ClientHash {
    using is_transparent = void;
    size_t operator()(int slot) const noexcept { return (*this)(key_of(slot)); }
    size_t operator()(ClientKey k) const noexcept
    {
        return std::hash<uint64_t>()((uint64_t{k.client} << 32 | k.product) *
                                     0x9e3779b97f4a7c15ULL);
    }
};
struct ClientEq {
    using is_transparent = void;
    static bool same(ClientKey a, ClientKey b) { return a.client == b.client && a.product == b.product; }
    bool operator()(int a, int b) const noexcept { return same(key_of(a), key_of(b)); }
    bool operator()(ClientKey a, int b) const noexcept { return same(a, key_of(b)); }
    bool operator()(int a, ClientKey b) const noexcept { return same(key_of(a), b); }
};

// The indexes' nodes come from a pool: a node (a link and a slot number)
// then costs its 16 bytes and no allocator header. Their buckets are
// allocated with the table, one per slot, like the slots themselves: an add
// never rehashes an index. Used under LockUTable (or with the tables to
// itself: creation, growth).
std::pmr::unsynchronized_pool_resource g_pool;
// Every slot whose address text is not empty (the occupied ones, and a free
// one that kept its text through ut_init).
std::pmr::unordered_multiset<int, AddrHash, AddrEq> g_by_addr(0, AddrHash{}, AddrEq{}, &g_pool);
// Every occupied slot, by client and product.
std::pmr::unordered_multiset<int, ClientHash, ClientEq> g_by_client(0, ClientHash{}, ClientEq{},
                                                                     &g_pool);
// The occupied slots (taken) and the free ones.
NumberBits g_slots;

// The slot's address text becomes text (cut to the field).
void set_address(int slot, const char *text)
{
    utableuser &u = utable[slot];
    if (u.ip_addr[0] != '\0') {
        auto range = g_by_addr.equal_range(addr_of(slot));
        for (auto it = range.first; it != range.second; ++it) {
            if (*it == slot) {
                g_by_addr.erase(it);
                break;
            }
        }
    }
    snprintf(u.ip_addr, sizeof u.ip_addr, "%s", text);
    if (u.ip_addr[0] != '\0')
        g_by_addr.insert(slot);
}

void set_firewall_id(utableuser &u, uint32_t id)
{
    fwid_release(u.firewall_id);
    u.firewall_id = id;
    fwid_use(id);
}

// The slot becomes occupied by client (not 0), or free (client 0).
void set_client(int slot, uint32_t client)
{
    utableuser &u = utable[slot];
    if (u.client_id != 0) {
        auto range = g_by_client.equal_range(key_of(slot));
        for (auto it = range.first; it != range.second; ++it) {
            if (*it == slot) {
                g_by_client.erase(it);
                break;
            }
        }
        g_slots.mark(static_cast<size_t>(slot), false);
    }
    u.client_id = client;
    if (client != 0) {
        g_by_client.insert(slot);
        g_slots.mark(static_cast<size_t>(slot), true);
    }
}

// An occupied slot's product becomes product.
void set_product(int slot, uint32_t product)
{
    uint32_t client = utable[slot].client_id;
    set_client(slot, 0);
    utable[slot].product = product;
    set_client(slot, client);
}

// The occupied slots of the client under the product, in index order.
std::vector<int> slots_of(uint32_t client, uint32_t product)
{
    std::vector<int> out;
    auto range = g_by_client.equal_range(ClientKey{client, product});
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(*it);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

void ut_reindex()
{
    g_by_addr.clear();
    g_by_client.clear();
    g_by_addr.reserve(static_cast<size_t>(MaxUsers > 0 ? MaxUsers : 0));
    g_by_client.reserve(static_cast<size_t>(MaxUsers > 0 ? MaxUsers : 0));
    g_slots.reset(MaxUsers > 0 ? static_cast<size_t>(MaxUsers) : 0);
    fwid_reset(MaxUsers);
    for (int i = 0; i < MaxUsers; i++) {
        const utableuser &u = utable[i];
        if (u.ip_addr[0] != '\0')
            g_by_addr.insert(i);
        if (u.client_id != 0) {
            g_by_client.insert(i);
            g_slots.mark(static_cast<size_t>(i), true);
        }
        fwid_use(u.firewall_id);
    }
}

int ut_slot_of_address(const char *ip)
{
    auto range = g_by_addr.equal_range(std::string_view(ip));
    for (auto it = range.first; it != range.second; ++it)
        if (utable[*it].client_id != 0)
            return *it;
    return -1;
}

std::vector<int> ut_slots_of(int client_id, int product_id)
{
    if (client_id == 0)
        return {};
    return slots_of(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id));
}

int ut_first_slot(int client_id, int product_id)
{
    const uint32_t c = static_cast<uint32_t>(client_id), p = static_cast<uint32_t>(product_id);
    // Free slots carry client number 0 and are found by a look at the table.
    if (c == 0) {
        for (int i = 0; i < MaxUsers; i++)
            if (utable[i].client_id == 0 && utable[i].product == p)
                return i;
        return -1;
    }
    int first = -1;
    auto range = g_by_client.equal_range(ClientKey{c, p});
    for (auto it = range.first; it != range.second; ++it)
        if (first < 0 || *it < first)
            first = *it;
    return first;
}

bool ut_mac_unknown(const char *mac) { return strcasecmp(mac, "FF:FF:FF:FF:FF:FF") == 0; }

// Whether every number a table of maxusers clients and the given group
// sizes can hand out is usable: own pipes (up to 2 * maxusers + 2) below the
// first group queue (queuestart + 1), and client rules, own pipes and group
// queues within the firewall's numbers. Logs what does not fit.
static bool numbering_fits(int maxusers, int groups, int queues_in_group, int queuestart,
                           int fwstart)
{
    char msg[256];
    bool ok = true;
    long lastpipe = 2L * maxusers + 2;
    long firstgroup = static_cast<long>(queuestart) + 1;
    long lastrule = static_cast<long>(fwstart) + 2L * maxusers + 1;
    long lastqueue = static_cast<long>(queuestart) + 200L * (groups - 1) +
                     2L * (queues_in_group - 1) + 1 + 1;
    if (lastpipe >= firstgroup) {
        snprintf(msg, sizeof msg,
                 "kolvd_maxusers %d and kolvd_firstqueue %d do not fit together: client pipes "
                 "up to %ld reach the first group queue number %ld.",
                 maxusers, queuestart, lastpipe, firstgroup);
        syslog_msg(LOG_T_ERR, msg);
        ok = false;
    }
    if (lastrule > kMaxNumber) {
        snprintf(msg, sizeof msg,
                 "kolvd_maxusers %d and kolvd_firstrule %d do not fit together: client rules "
                 "up to %ld exceed %ld.",
                 maxusers, fwstart, lastrule, kMaxNumber);
        syslog_msg(LOG_T_ERR, msg);
        ok = false;
    }
    if (lastpipe > kMaxNumber || lastqueue > kMaxNumber) {
        snprintf(msg, sizeof msg,
                 "kolvd_maxusers %d and kolvd_firstqueue %d do not fit together: pipe and queue "
                 "numbers up to %ld exceed %ld.",
                 maxusers, queuestart, lastpipe > lastqueue ? lastpipe : lastqueue, kMaxNumber);
        syslog_msg(LOG_T_ERR, msg);
        ok = false;
    }
    return ok;
}

static void create_at_start()
{
    int groups, queues_in_group;
    qt_sizes(cfgMaxUsers, &groups, &queues_in_group);
    if (!numbering_fits(cfgMaxUsers, groups, queues_in_group, cfgFwQueueStart, cfgFwStart))
        kolvd_exit(1);
    utable = static_cast<utableuser *>(calloc(cfgMaxUsers > 0 ? cfgMaxUsers : 1,
                                              sizeof(utableuser)));
    if (utable == nullptr || cfgMaxUsers < 0) {
        free(utable);
        utable = nullptr;
        syslog_msg(LOG_T_ERR, "Allocation memory for utableuser structure failed.");
        kolvd_exit(1);
    }
    MaxUsers = cfgMaxUsers;
    CurrentUsers = 0;
    QueueStart = cfgFwQueueStart;
    MaxGroupsOfQueues = groups;
    MaxQueuesInGroup = queues_in_group;
    ut_init(1);
    if (create_queues_table(1) == 0) {
        syslog_msg(LOG_T_ERR, "Creating queues table failed.");
        destroy_user_table();
        kolvd_exit(1);
    }
}

static void grow_at_reload()
{
    if (MaxUsers < cfgMaxUsers) {
        // The sizes the queue groups will grow to, checked before anything
        // changes.
        int groups, queues_in_group;
        qt_grown_sizes(cfgMaxUsers, &groups, &queues_in_group);
        // A limit whose numbers cannot all be used is not taken; the table
        // keeps its capacity, as for a decrease.
        if (!numbering_fits(cfgMaxUsers, groups, queues_in_group, QueueStart, cfgFwStart))
            return;
        auto *grown = static_cast<utableuser *>(calloc(cfgMaxUsers, sizeof(utableuser)));
        if (grown == nullptr) {
            syslog_msg(LOG_T_ERR, "Allocation memory for new utableuser structure failed.");
            kolvd_exit(1);
        }
        memcpy(grown, utable, sizeof(utableuser) * MaxUsers);
        free(utable);
        utable = grown;
        // Runs while MaxUsers still holds the old capacity.
        if (create_queues_table(2) == 0) {
            syslog_msg(LOG_T_ERR, "Creating new queues table failed.");
            destroy_user_table();
            kolvd_exit(1);
        }
        MaxUsers = cfgMaxUsers;
        ut_init(2);
    }
    if (cfgMaxUsers < MaxUsers)
        syslog_msg(LOG_T_ERR, "Decreasing kolvd_maxusers option on the fly is not supported.");
}

void create_user_table(int attr)
{
    if (attr == 1)
        create_at_start();
    else if (attr == 2)
        grow_at_reload();
}

static void free_state(utableuser &u)
{
    u.client_id = 0;
    u.firewall_id = UINT32_MAX;
    u.product = 0;
    u.bandwidth_up = 0;
    u.bandwidth_down = 0;
    u.aggregation = 0;
    u.nat = 0;
    u.dashboard = 0;
    u.activity = 0;
    u.ap = 0;
    u.hotspot = 0;
    u.network = 0;
    u.queue = 0;
    u.counter_up = 0;
    u.counter_down = 0;
}

void ut_init(int flag)
{
    if (flag != 1 && flag != 2)
        return;
    for (int i = 0; i < MaxUsers; i++) {
        if (flag == 1 || utable[i].client_id == 0)
            free_state(utable[i]);
    }
    if (flag == 1)
        ut6_reset();
    ut_reindex();
}

void destroy_user_table()
{
    g_by_addr.clear();
    g_by_client.clear();
    g_slots.reset(0);
    fwid_reset(0);
    ut6_reset();
    free(utable);
    utable = nullptr;
}

int ut_is_in_table(int client_id, int product_id, const char *ipaddr)
{
    // The address anywhere in the table; an empty text is that of every
    // slot the address index does not hold.
    if (ipaddr[0] != '\0' ? g_by_addr.find(std::string_view(ipaddr)) != g_by_addr.end()
                          : g_by_addr.size() < static_cast<size_t>(MaxUsers))
        return 1;
    return ut_first_slot(client_id, product_id) >= 0 ? 0 : -1;
}

// Empties the texts and the firewall id of a slot that is (again) free.
static void release_slot(int slot)
{
    utableuser &u = utable[slot];
    set_firewall_id(u, UINT32_MAX);
    set_address(slot, "");
    u.login[0] = '\0';
    u.activity = 0;
}

int ut_add(int client_id, const char *loginname, const char *ip, int product, int aggregation,
           int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot,
           int network)
{
    // Client number 0 marks a free slot; a rate the pipe cannot carry, a
    // login name or an address longer than its field are refused.
    if (client_id == 0 || !rate_ok(bandwidth_up) || !rate_ok(bandwidth_down))
        return 0;
    if (strlen(loginname) >= sizeof utable->login || strlen(ip) >= sizeof utable->ip_addr)
        return 0;

    MutexHold hold(&LockUTable);
    int inTable = ut_is_in_table(client_id, product, ip);
    if (inTable == 1 || CurrentUsers == MaxUsers || (inTable == 0 && login != 0))
        return 0;
    const size_t lowest = g_slots.lowest_clear();
    if (lowest >= static_cast<size_t>(MaxUsers))
        return 0;
    const int slot = static_cast<int>(lowest);
    utableuser &u = utable[slot];
    set_firewall_id(u, static_cast<uint32_t>(genFwId()));
    snprintf(u.login, sizeof u.login, "%s", loginname);
    set_address(slot, ip);
    // This add holds LockUTable already: the lookup must not take it again.
    plan_calls.get_macaddr(u.ip_addr, u.mac_addr);
    u.product = static_cast<uint32_t>(product);
    u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
    u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
    u.aggregation = static_cast<uint32_t>(aggregation);
    u.nat = static_cast<uint32_t>(nat);
    u.ap = static_cast<uint32_t>(ap);
    u.hotspot = static_cast<uint32_t>(hotspot);
    u.network = static_cast<uint32_t>(network);
    u.dashboard = static_cast<uint32_t>(login);
    u.activity = static_cast<uint32_t>(platform_time()); // the clock the reports stamp by
    u.counter_up = 0;
    u.counter_down = 0;

    int queue = 0;
    if (aggregation >= 2) {
        queue = qt_add(client_id, product, aggregation, bandwidth_up, bandwidth_down, ap);
        if (queue == -1) {
            syslog_msg(LOG_T_ERR, "No available group of queue (MaxGroupOfQueue reached).");
            release_slot(slot);
            return 0;
        }
    }
    // The static entry once the add can no longer be refused: a refused add
    // leaves the ARP table as it found it.
    if (cfgStaticArp == 1 && !ut_mac_unknown(u.mac_addr))
        plan_calls.arp_static(u.ip_addr, u.mac_addr);
    u.queue = static_cast<uint32_t>(queue);
    plan_calls.addFwRules(static_cast<int>(u.firewall_id), ip, bandwidth_up, bandwidth_down, nat,
                          login, queue);
    set_client(slot, static_cast<uint32_t>(client_id));
    CurrentUsers++;
    return 1;
}

int ut_del(int client_id, int product_id)
{
    // Free slots carry client number 0: they are never deleted.
    if (client_id == 0)
        return 0;
    MutexHold hold(&LockUTable);
    int found = 0;
    for (int i : slots_of(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id))) {
        utableuser &u = utable[i];
        set_client(i, 0);
        plan_calls.delFwRules(static_cast<int>(u.firewall_id), static_cast<int>(u.aggregation));
        qt_del(client_id, product_id);
        if (cfgStaticArp == 1)
            plan_calls.arp_delete(u.ip_addr);
        // The prefixes' rules went with the address's (same numbers).
        ut6_slot_freed(i);
        release_slot(i);
        CurrentUsers--;
        found = 1;
    }
    return found;
}

int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation,
           int bandwidth_up, int bandwidth_down)
{
    if (client_id == 0 || !rate_ok(bandwidth_up) || !rate_ok(bandwidth_down))
        return 0;
    MutexHold hold(&LockUTable);
    std::vector<int> slots =
        slots_of(static_cast<uint32_t>(client_id), static_cast<uint32_t>(oldproduct_id));
    if (slots.empty())
        return 0;

    // The group queues of all the client's addresses are decided in one
    // step, before anything is removed: when one of them finds no place,
    // the client keeps everything it had.
    std::vector<uint32_t> aps;
    for (int i : slots)
        aps.push_back(utable[i].ap);
    std::vector<int> queues(slots.size(), 0);
    if (qt_move(client_id, oldproduct_id, newproduct_id, aggregation, bandwidth_up,
                bandwidth_down, aps.data(), static_cast<int>(slots.size()), queues.data()) != 0) {
        syslog_msg(LOG_T_ERR, "No available group of queue (MaxGroupOfQueue reached).");
        return 0;
    }

    for (size_t k = 0; k < slots.size(); k++) {
        utableuser &u = utable[slots[k]];
        MetricsTake counted(u);
        int oldfwid = static_cast<int>(u.firewall_id);
        // The old id is still in use here, so the new one differs from it.
        set_firewall_id(u, static_cast<uint32_t>(genFwId()));
        plan_calls.addFwRules(static_cast<int>(u.firewall_id), u.ip_addr, bandwidth_up,
                              bandwidth_down, static_cast<int>(u.nat),
                              static_cast<int>(u.dashboard), queues[k]);
        // The address keeps its prefixes, in its new pipes or group queue.
        ut6_add_rules(slots[k], static_cast<int>(u.firewall_id), queues[k]);
        u.queue = static_cast<uint32_t>(queues[k]);
        // The bytes the old rules counted since the last pass stay with the
        // client: each old rule's counters are taken by the kernel request
        // that deletes it, so none can pass it between the read and the
        // removal.
        plan_calls.delFwRulesTake(oldfwid, static_cast<int>(u.aggregation), &u.counter_up,
                                  &u.counter_down);
        set_product(slots[k], static_cast<uint32_t>(newproduct_id));
        u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
        u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
        u.aggregation = static_cast<uint32_t>(aggregation);
    }
    return 1;
}

void ut_rebuild_rules(int slot)
{
    utableuser &u = utable[slot];
    MetricsTake counted(u);
    const int oldfwid = static_cast<int>(u.firewall_id);
    set_firewall_id(u, static_cast<uint32_t>(genFwId()));
    const int fwid = static_cast<int>(u.firewall_id), queue = static_cast<int>(u.queue);
    plan_calls.addFwRules(fwid, u.ip_addr, static_cast<int>(u.bandwidth_up),
                          static_cast<int>(u.bandwidth_down), static_cast<int>(u.nat),
                          static_cast<int>(u.dashboard), queue);
    ut6_add_rules(slot, fwid, queue);
    plan_calls.delFwRulesTake(oldfwid, static_cast<int>(u.aggregation), &u.counter_up,
                              &u.counter_down);
}

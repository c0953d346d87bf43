// The client table and the queue groups against a plain model of them: a
// few thousand random adds, modifies and deletes (own pipes and groups, the
// router and the ap aggregation, static ARP on and off, accounting passes,
// growth by a reload in between). The model is the table as a flat array
// scanned from index 0, the way the operations are described; after every
// step the answers, the calls into the firewall plan and the ARP code, the
// slots and the placement in the groups must be those of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conf.h"
#include "misc.h"
#include "plan.h"
#include "queues.h"
#include "usertable.h"

namespace kolvd_test_tables_model {

// Text record of the calls the real code makes, in order. The test compares it with Model::out
// after each step, so both the wording and the order of the strings have to agree.
std::vector<std::string> calls;
std::vector<std::string> errors;
std::map<std::string, std::string> arp; // address -> MAC the lookup finds
// Kept apart from Model::statics: this set follows what the real code asked for, the other what
// the model expects.
std::set<std::string> pinned;           // addresses with a static entry

// Takes a long, so where long has 64 bits a uint32_t of UINT32_MAX prints as 4294967295. Callers
// that want -1 cast to int first, and both sides of a comparison must do the same.
std::string n(long v) { return std::to_string(v); }

// The field order and spacing here are repeated by hand in Model::add and Model::mod; a change to
// one needs the same change in the others.
void rec_addFwRules(int id, const char *ip, int up, int down, int nat, int login, int queue)
{
    calls.push_back("addFwRules " + n(id) + " " + ip + " " + n(up) + " " + n(down) + " " +
                    n(nat) + " " + n(login) + " " + n(queue));
}
void rec_delFwRules(int id, int agg) { calls.push_back("delFwRules " + n(id) + " " + n(agg)); }
void rec_addFwQueue(int id, int up, int down)
{
    calls.push_back("addFwQueue " + n(id) + " " + n(up) + " " + n(down));
}
void rec_delFwQueue(int id) { calls.push_back("delFwQueue " + n(id)); }
// Adds a fixed 10 and 20, which Model::account adds to its own counters. A negative id is recorded
// but leaves the counters as they were.
void rec_take_counters(int id, uint64_t *in, uint64_t *out)
{
    calls.push_back("take_counters " + n(id));
    if (id >= 0) {
        *in += 10;
        *out += 20;
    }
}
// Adds 1 and 2, amounts unlike those of rec_take_counters, so a total shows where it came from:
// two accounting passes and three modifies give 23 up and 46 down.
void rec_delFwRulesTake(int id, int agg, uint64_t *in, uint64_t *out)
{
    calls.push_back("delFwRulesTake " + n(id) + " " + n(agg));
    *in += 1;
    *out += 2;
}
// Answers from the arp map. The caller's buffer must hold 18 bytes; for an unknown address it
// receives the all-FF text and the result is 0.
int rec_get_macaddr(const char *ip, char *mac)
{
    calls.push_back(std::string("get_macaddr ") + ip);
    auto it = arp.find(ip);
    strcpy(mac, it == arp.end() ? "FF:FF:FF:FF:FF:FF" : it->second.c_str());
    return it != arp.end();
}
int rec_arp_static(const char *ip, const char *mac)
{
    calls.push_back(std::string("arp_static ") + ip + " " + mac);
    pinned.insert(ip);
    return 0;
}
int rec_arp_delete(const char *ip)
{
    calls.push_back(std::string("arp_delete ") + ip);
    pinned.erase(ip);
    return 0;
}
// Answers from the set that rec_arp_static and rec_arp_delete maintain. It is not recorded, so how
// often the real code asks has no effect on the comparison.
int rec_mac_pinned(const char *ip) { return pinned.count(ip) ? 1 : 0; }
// Keeps error messages and drops the other types, so further logging by the real code does not
// disturb the comparison with Model::errs.
bool rec_log(int type, const char *msg)
{
    if (type == LOG_T_ERR)
        errors.push_back(msg);
    return true;
}

// The text rec_get_macaddr gives for an unknown address. The model takes it as no MAC found and
// makes no static entry for it.
const char kNoMac[] = "FF:FF:FF:FF:FF:FF";
// Compared letter by letter with the logged error, so it has to follow the wording of the real
// message.
const char kNoGroup[] = "No available group of queue (MaxGroupOfQueue reached).";

// The model: the same records, kept in plain vectors and worked on by
// scans in index order.
struct MSlot {
    // client 0 marks a free slot and fwid UINT32_MAX a slot without a rule id. The other numbers
    // may keep the values of the last occupant while the slot is free, and they are still
    // compared.
    uint32_t client = 0, fwid = UINT32_MAX, product = 0, up = 0, down = 0, agg = 0, nat = 0,
             dashboard = 0, ap = 0, hotspot = 0, network = 0;
    std::string login, ip, mac;
    uint64_t cup = 0, cdown = 0;
};
// An id of 0 means the queue is not open. While it is open, free_slots plus the nonzero entries
// equals the aggregation of its group. The position of an entry matters, because same_queues
// compares index by index.
struct MQueue {
    uint32_t id = 0, free_slots = 0;
    std::vector<uint32_t> entries; // 0 marks an empty entry
};
// A group_id of 0 marks a free group. qnumber counts the open queues and clients the occupied
// entries over all of them.
struct MGroup {
    uint32_t group_id = 0, ap = 0, clients = 0, qnumber = 0, product = 0, agg = 0, up = 0,
             down = 0;
    std::vector<MQueue> queues;
};
// Plain values throughout, so a copy is independent of the original. add and mod rely on that to
// try a placement and drop it if it is refused.
struct MQueues {
    uint32_t queues = 0, groups = 0;
    std::vector<MGroup> g;
};

// Each operation changes the records, appends the calls it expects to out and the errors to errs,
// and returns what the real function should return. The caller clears out and errs between steps.
class Model {
public:
    std::vector<MSlot> slots;
    int current = 0;
    MQueues q;
    // Base of the queue ids computed in open(). Those ids are compared with the real ones, so it
    // must equal the start the real table uses.
    int queuestart = 1000;
    std::vector<std::string> out; // the calls the operations make
    std::vector<std::string> errs;
    std::set<std::string> statics; // addresses the model has pinned

    void create(int maxusers)
    {
        slots.assign(static_cast<size_t>(maxusers), MSlot{});
        int groups, queues;
        // The dimensions come from the same qt_sizes that is declared for the real tables, so the
        // sizing rule itself is not modelled independently.
        qt_sizes(maxusers, &groups, &queues);
        q = MQueues{};
        q.g.assign(static_cast<size_t>(groups), MGroup{});
        for (auto &g : q.g)
            g.queues.assign(static_cast<size_t>(queues), MQueue{});
    }
    void grow(int maxusers)
    {
        // A smaller or equal size changes nothing; the table never shrinks.
        if (maxusers <= static_cast<int>(slots.size()))
            return;
        slots.resize(static_cast<size_t>(maxusers));
        // The free slots are put into the free state; their texts stay.
        for (MSlot &sl : slots) {
            if (sl.client != 0)
                continue;
            // Rates, product, counters and the like left by an earlier occupant go back to their
            // defaults here, which same_slot would notice. Occupied slots are skipped above and
            // keep everything.
            MSlot fresh;
            fresh.login = sl.login;
            fresh.ip = sl.ip;
            fresh.mac = sl.mac;
            sl = fresh;
        }
        int groups, queues;
        qt_sizes(maxusers, &groups, &queues);
        // Taking the larger value keeps resize from cutting off groups or queues that are in use.
        // Reading q.g[0] needs at least one group, so create() has to come first.
        groups = std::max(groups, static_cast<int>(q.g.size()));
        queues = std::max(queues, static_cast<int>(q.g[0].queues.size()));
        q.g.resize(static_cast<size_t>(groups));
        for (auto &g : q.g)
            g.queues.resize(static_cast<size_t>(queues));
    }

    // Rule ids are even, 2 * k, and the lowest unused one is returned: with 0, 2 and 6 taken the
    // answer is 4. An id counts as taken whenever it is not UINT32_MAX, whatever the slot's client
    // is.
    int lowest_id(const std::vector<MSlot> &t) const
    {
        const int max = static_cast<int>(t.size());
        std::vector<bool> used(t.size(), false);
        for (const MSlot &s : t)
            if (s.fwid != UINT32_MAX && s.fwid / 2 < static_cast<uint32_t>(max))
                used[s.fwid / 2] = true;
        for (int k = 0; k < max; k++)
            if (!used[k])
                return 2 * k;
        // Reached when every k is taken, as in a modify on a full table: ten slots holding 0 to 18
        // yield 20. That id halves to 10, outside the used vector, which is why the marking loop
        // checks the bound.
        return 2 * max;
    }

    // Returns 1 if the address is in the table, 0 if the client has this product under other
    // addresses only, and -1 otherwise. An address match wins even when a client match came
    // earlier in the scan.
    int is_in_table(uint32_t client, uint32_t product, const std::string &ip) const
    {
        int r = -1;
        for (const MSlot &s : slots) {
            if (s.ip == ip)
                return 1;
            if (s.client == client && s.product == product)
                r = 0;
        }
        return r;
    }

    // Free slots take part too: client 0 matches a free slot whose leftover product is the one
    // asked for, since del() does not reset the product.
    int first_slot(uint32_t client, uint32_t product) const
    {
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i].client == client && slots[i].product == product)
                return static_cast<int>(i);
        return -1;
    }

    // Placement into the model's groups; the kernel events go to ev.
    int place(MQueues &t, uint32_t client, uint32_t product, uint32_t agg, uint32_t up,
              uint32_t down, uint32_t ap, std::vector<std::string> &ev) const
    {
        // Lowest free group seen during the scan, used only if no group matches. The first
        // matching group settles the outcome, since every path after a match returns.
        int freegroup = -1;
        for (size_t gi = 0; gi < t.g.size(); gi++) {
            MGroup &g = t.g[gi];
            // With aggregation type 1 the ap plays no part in the match; with type 2 it must be
            // equal as well. Any other type matches no group.
            bool match = g.group_id != 0 && g.product == product && g.agg == agg && g.up == up &&
                         g.down == down &&
                         (cfgAggregationType == 1 || (cfgAggregationType == 2 && g.ap == ap));
            if (!match) {
                if (g.group_id == 0 && freegroup < 0)
                    freegroup = static_cast<int>(gi);
                continue;
            }
            int chosen = -1;
            uint32_t most = 0;
            // Picks the open queue with the most free places. The strict comparison gives a tie to
            // the lower index and passes over full queues: free places 1, 3, 3 select index 1.
            for (size_t qi = 0; qi < g.queues.size(); qi++)
                if (g.queues[qi].id != 0 && g.queues[qi].free_slots > most) {
                    most = g.queues[qi].free_slots;
                    chosen = static_cast<int>(qi);
                }
            if (chosen >= 0) {
                MQueue &qu = g.queues[chosen];
                join(qu, client);
                qu.free_slots--;
                g.clients++;
                return static_cast<int>(qu.id);
            }
            // A matching group whose queues are all open and full refuses the client; no second
            // group with the same attributes is opened.
            if (g.qnumber >= g.queues.size())
                return -1;
            for (size_t qi = 0; qi < g.queues.size(); qi++)
                if (g.queues[qi].id == 0)
                    return open(t, static_cast<int>(gi), static_cast<int>(qi), client, ev);
            return -1;
        }
        if (freegroup < 0 || t.groups >= t.g.size())
            return -1;
        MGroup &g = t.g[freegroup];
        // The id is the number of open groups plus one, not the position: with two groups open the
        // new one gets 3 wherever it lies. It must be read before groups is incremented. Elsewhere
        // the model only tests it against 0.
        g.group_id = t.groups + 1;
        g.ap = ap;
        g.agg = agg;
        g.product = product;
        g.up = up;
        g.down = down;
        t.groups++;
        return open(t, freegroup, 0, client, ev);
    }
    // Fills the first hole before appending: joining 12 to entries 7, 0, 9 gives 7, 12, 9. Since 0
    // means a hole, the client must not be 0, which add() and mod() ensure.
    static void join(MQueue &qu, uint32_t client)
    {
        auto it = std::find(qu.entries.begin(), qu.entries.end(), 0u);
        if (it != qu.entries.end())
            *it = client;
        else
            qu.entries.push_back(client);
    }
    int open(MQueues &t, int gi, int qi, uint32_t client, std::vector<std::string> &ev) const
    {
        MGroup &g = t.g[gi];
        MQueue &qu = g.queues[qi];
        // For group 2, queue 3 this gives 1000 + 400 + 6 + 1 = 1407. The id follows from the
        // position alone, so a queue reopened in the same place gets its old id back.
        qu.id = static_cast<uint32_t>(queuestart + 200 * gi + 2 * qi + 1);
        qu.entries.assign(1, client);
        // Does not wrap below zero because placement is attempted only for an aggregation of 2 or
        // more.
        qu.free_slots = g.agg - 1;
        t.queues++;
        g.clients++;
        g.qnumber++;
        // Opening a queue is the one part of a placement that issues a call; joining an open queue
        // leaves ev untouched.
        ev.push_back("addFwQueue " + n(qu.id) + " " + n(g.up) + " " + n(g.down));
        return static_cast<int>(qu.id);
    }
    // Clears every entry the client has in groups of this product, whatever their rates. A client
    // with several addresses loses all its places in one call, so a second call finds nothing.
    static void remove(MQueues &t, uint32_t client, uint32_t product, std::vector<std::string> &ev)
    {
        for (MGroup &g : t.g) {
            if (g.group_id == 0 || g.product != product)
                continue;
            for (MQueue &qu : g.queues) {
                if (qu.id == 0)
                    continue;
                for (uint32_t &e : qu.entries) {
                    if (e != client)
                        continue;
                    e = 0;
                    qu.free_slots++;
                    g.clients--;
                    // While others still occupy the queue the scan goes on, because the same
                    // client may hold another entry in it.
                    if (qu.free_slots != g.agg)
                        continue;
                    ev.push_back("delFwQueue " + n(qu.id));
                    // This replaces the entries vector the inner loop is walking, so the break
                    // below must be reached before another entry is read.
                    qu = MQueue{};
                    g.qnumber--;
                    t.queues--;
                    if (g.qnumber == 0) {
                        // Moving the queues out and back keeps their buffer, so the loop over
                        // g.queues stays valid, and the group keeps its number of queues when the
                        // other fields are reset.
                        std::vector<MQueue> keep = std::move(g.queues);
                        uint32_t clients = g.clients;
                        g = MGroup{};
                        g.queues = std::move(keep);
                        g.clients = clients;
                        t.groups--;
                    }
                    break;
                }
            }
        }
    }

    int add(int client, const std::string &login, const std::string &ip, int product, int agg,
            int up, int down, int nat, int flag, int ap, int hotspot, int network)
    {
        // The cast makes a negative rate a huge number, so one test refuses both ends: 2147483
        // passes, 2147484 and -1 do not. A login may have up to 99 characters and an address up to
        // 15.
        if (client == 0 || static_cast<unsigned>(up) > 2147483 ||
            static_cast<unsigned>(down) > 2147483 || login.size() >= 100 || ip.size() >= 16)
            return 0;
        int in = is_in_table(static_cast<uint32_t>(client), static_cast<uint32_t>(product), ip);
        // Refuses an address already present, a full table, and a client that already has the
        // product when flag is set. With flag 0 the same client and product may take a further
        // address. As the table is not full, the search below finds a free slot.
        if (in == 1 || current == static_cast<int>(slots.size()) || (in == 0 && flag != 0))
            return 0;
        size_t i = 0;
        while (i < slots.size() && slots[i].client != 0)
            i++;
        MSlot &s = slots[i];
        s.fwid = static_cast<uint32_t>(lowest_id(slots));
        s.login = login;
        s.ip = ip;
        // The lookup comes before the placement, so an add refused for want of a queue still
        // leaves this one call in out.
        out.push_back("get_macaddr " + ip);
        s.mac = arp.count(ip) ? arp[ip] : kNoMac;
        s.product = static_cast<uint32_t>(product);
        s.up = static_cast<uint32_t>(up);
        s.down = static_cast<uint32_t>(down);
        s.agg = static_cast<uint32_t>(agg);
        s.nat = static_cast<uint32_t>(nat);
        s.ap = static_cast<uint32_t>(ap);
        s.hotspot = static_cast<uint32_t>(hotspot);
        s.network = static_cast<uint32_t>(network);
        s.dashboard = static_cast<uint32_t>(flag);
        s.cup = s.cdown = 0;
        int queue = 0;
        // With an aggregation of 0 or 1 no queue is used and the rules get queue 0.
        if (agg >= 2) {
            // The placement works on a copy, and its events are held in ev until it has succeeded.
            MQueues t = q;
            std::vector<std::string> ev;
            queue = place(t, static_cast<uint32_t>(client), static_cast<uint32_t>(product),
                          static_cast<uint32_t>(agg), static_cast<uint32_t>(up),
                          static_cast<uint32_t>(down), static_cast<uint32_t>(ap), ev);
            if (queue == -1) {
                errs.push_back(kNoGroup);
                // Id, address and login are withdrawn, but MAC, product, rates and the rest stay
                // in the slot. The comparison covers those leftovers, apart from the MAC of a free
                // slot.
                s.fwid = UINT32_MAX;
                s.ip.clear();
                s.login.clear();
                return 0;
            }
            q = t;
            // A newly opened queue is announced before the rules that name it.
            out.insert(out.end(), ev.begin(), ev.end());
        }
        if (cfgStaticArp == 1 && s.mac != kNoMac) {
            out.push_back("arp_static " + ip + " " + s.mac);
            statics.insert(ip);
        }
        out.push_back("addFwRules " + n(s.fwid) + " " + ip + " " + n(up) + " " + n(down) + " " +
                      n(nat) + " " + n(flag) + " " + n(queue));
        // Set last, so the refusal above leaves the slot free without having to undo it.
        s.client = static_cast<uint32_t>(client);
        current++;
        return 1;
    }

    int del(int client, int product)
    {
        // Without this test client 0 would match free slots through their leftover product.
        if (client == 0)
            return 0;
        int found = 0;
        for (MSlot &s : slots) {
            if (s.client != static_cast<uint32_t>(client) ||
                s.product != static_cast<uint32_t>(product))
                continue;
            s.client = 0;
            out.push_back("delFwRules " + n(s.fwid) + " " + n(s.agg));
            // The first matching slot already empties all places of the client. Two slots with ids
            // 0 and 2 sharing queue 1001 at aggregation 2 give delFwRules 0 2, delFwQueue 1001,
            // delFwRules 2 2, with any arp_delete after the work of its own slot.
            remove(q, static_cast<uint32_t>(client), static_cast<uint32_t>(product), out);
            // The setting at the moment of deletion decides. An address pinned earlier stays in
            // statics if its client leaves while the setting is off. The address is needed here,
            // so it is cleared only afterwards.
            if (cfgStaticArp == 1) {
                out.push_back("arp_delete " + s.ip);
                statics.erase(s.ip);
            }
            s.fwid = UINT32_MAX;
            s.ip.clear();
            s.login.clear();
            current--;
            found = 1;
        }
        return found;
    }

    int mod(int client, int oldp, int newp, int agg, int up, int down)
    {
        if (client == 0 || static_cast<unsigned>(up) > 2147483 ||
            static_cast<unsigned>(down) > 2147483)
            return 0;
        // The slots are gathered before anything changes, since the loop further down rewrites the
        // product they are selected by.
        std::vector<size_t> mine;
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i].client == static_cast<uint32_t>(client) &&
                slots[i].product == static_cast<uint32_t>(oldp))
                mine.push_back(i);
        if (mine.empty())
            return 0;
        // Removal and placements are tried on a copy. If one of several slots finds no place, the
        // table, the rules and out stay as they were and only the error is added.
        MQueues t = q;
        std::vector<std::string> ev;
        // Removing first frees the client's own places, so a modify can succeed in a table where
        // no other group or queue is free. It also puts delFwQueue events ahead of addFwQueue
        // ones.
        remove(t, static_cast<uint32_t>(client), static_cast<uint32_t>(oldp), ev);
        std::vector<int> queues(mine.size(), 0);
        if (agg >= 2) {
            for (size_t k = 0; k < mine.size(); k++) {
                queues[k] = place(t, static_cast<uint32_t>(client), static_cast<uint32_t>(newp),
                                  static_cast<uint32_t>(agg), static_cast<uint32_t>(up),
                                  static_cast<uint32_t>(down), slots[mine[k]].ap, ev);
                if (queues[k] < 0) {
                    errs.push_back(kNoGroup);
                    return 0;
                }
            }
        }
        q = t;
        out.insert(out.end(), ev.begin(), ev.end());
        for (size_t k = 0; k < mine.size(); k++) {
            MSlot &s = slots[mine[k]];
            uint32_t old = s.fwid;
            // The slot still holds its old id during the search, so the new one differs and both
            // rule sets can exist for a moment. The next slot may reuse what was released: ids 0
            // and 2 become 4 and 0.
            s.fwid = static_cast<uint32_t>(lowest_id(slots));
            out.push_back("addFwRules " + n(s.fwid) + " " + s.ip + " " + n(up) + " " + n(down) +
                          " " + n(s.nat) + " " + n(s.dashboard) + " " + n(queues[k]));
            // Needs the old aggregation, so it has to precede the assignments below. The amounts
            // added next are those of rec_delFwRulesTake; the totals carry on across a modify.
            out.push_back("delFwRulesTake " + n(static_cast<int>(old)) + " " + n(s.agg));
            s.cup += 1;
            s.cdown += 2;
            s.product = static_cast<uint32_t>(newp);
            s.up = static_cast<uint32_t>(up);
            s.down = static_cast<uint32_t>(down);
            s.agg = static_cast<uint32_t>(agg);
        }
        return 1;
    }

    void account()
    {
        for (MSlot &s : slots) {
            if (s.client == 0)
                continue;
            out.push_back("get_macaddr " + s.ip);
            std::string found = arp.count(s.ip) ? arp[s.ip] : kNoMac;
            // Pins an address once it has been learned, for instance after an add whose lookup
            // failed. The statics test keeps later passes from pinning it again.
            if (cfgStaticArp == 1 && found != kNoMac && !statics.count(s.ip)) {
                out.push_back("arp_static " + s.ip + " " + found);
                statics.insert(s.ip);
            }
            // Overwritten even when the lookup finds nothing, so a MAC the network has forgotten
            // turns back into the all-FF text.
            s.mac = found;
            out.push_back("take_counters " + n(static_cast<int>(s.fwid)));
            s.cup += 10;
            s.cdown += 20;
        }
    }
};

// The real tables as the model's records, to compare whole.
std::string slot_text(const MSlot &s)
{
    // The cast shows a slot without a rule id as -1.
    return n(s.client) + " id " + n(static_cast<int>(s.fwid)) + " " + s.login + " " + s.ip + " " +
           s.mac + " p " + n(s.product) + " " + n(s.up) + "/" + n(s.down) + " a " + n(s.agg) +
           " nat " + n(s.nat) + " d " + n(s.dashboard) + " ap " + n(s.ap) + " " + n(s.hotspot) +
           " " + n(s.network) + " c " + n(static_cast<long>(s.cup)) + "/" +
           n(static_cast<long>(s.cdown));
}

std::string real_slot_text(const utableuser &u)
{
    MSlot s;
    s.client = u.client_id;
    s.fwid = u.firewall_id;
    s.login = u.login;
    s.ip = u.ip_addr;
    // A free slot's MAC text is whatever its last occupant had.
    s.mac = u.client_id != 0 ? u.mac_addr : "";
    s.product = u.product;
    s.up = u.bandwidth_up;
    s.down = u.bandwidth_down;
    s.agg = u.aggregation;
    s.nat = u.nat;
    s.dashboard = u.dashboard;
    s.ap = u.ap;
    s.hotspot = u.hotspot;
    s.network = u.network;
    s.cup = u.counter_up;
    s.cdown = u.counter_down;
    return slot_text(s);
}

// Prints entries as index=client and leaves out empty ones, so spare capacity in the real queues
// does not appear as a difference.
std::string model_queues_text(const MQueues &t)
{
    std::string s = "queues " + n(t.queues) + " groups " + n(t.groups) + "\n";
    for (size_t gi = 0; gi < t.g.size(); gi++) {
        const MGroup &g = t.g[gi];
        s += "g" + n(static_cast<long>(gi)) + " " + n(g.group_id) + " ap " + n(g.ap) + " c " +
             n(g.clients) + " q " + n(g.qnumber) + " p " + n(g.product) + " a " + n(g.agg) + " " +
             n(g.up) + "/" + n(g.down) + "\n";
        for (size_t qi = 0; qi < g.queues.size(); qi++) {
            const MQueue &qu = g.queues[qi];
            // An unopened queue is skipped unless it has free places, which would be a difference
            // worth showing.
            if (qu.id == 0 && qu.free_slots == 0)
                continue;
            s += "  " + n(static_cast<long>(qi)) + " " + n(qu.id) + " free " + n(qu.free_slots) + ":";
            for (size_t e = 0; e < qu.entries.size(); e++)
                if (qu.entries[e] != 0)
                    s += " " + n(static_cast<long>(e)) + "=" + n(qu.entries[e]);
            s += "\n";
        }
    }
    return s;
}

std::string real_queues_text()
{
    MQueues t;
    t.queues = queuestable->queues;
    t.groups = queuestable->groups;
    for (int gi = 0; gi < MaxGroupsOfQueues; gi++) {
        const qgrouptable &rg = queuestable->qtable[gi];
        MGroup g;
        g.group_id = rg.group_id;
        g.ap = rg.ap;
        g.clients = rg.clients;
        g.qnumber = rg.qnumber;
        g.product = rg.product;
        g.agg = rg.aggregation;
        g.up = rg.upload;
        g.down = rg.download;
        for (int qi = 0; qi < MaxQueuesInGroup; qi++) {
            const queue &rq = rg.queues[qi];
            MQueue qu;
            qu.id = rq.queue_id;
            qu.free_slots = rq.free_slots;
            // The whole capacity is copied, holes included, so the printed indexes are those of
            // the real array.
            qu.entries.assign(rq.clients, rq.clients + rq.capacity);
            g.queues.push_back(qu);
        }
        t.g.push_back(g);
    }
    return model_queues_text(t);
}

// Whether the real slot holds what the model's does (the texts of the slot
// are only built when it does not).
bool same_slot(const utableuser &u, const MSlot &s)
{
    // The MAC is compared for occupied slots only; the remaining fields must agree in free slots
    // too.
    return u.client_id == s.client && u.firewall_id == s.fwid && s.login == u.login &&
           s.ip == u.ip_addr && (s.client == 0 || s.mac == u.mac_addr) &&
           u.product == s.product && u.bandwidth_up == s.up && u.bandwidth_down == s.down &&
           u.aggregation == s.agg && u.nat == s.nat && u.dashboard == s.dashboard &&
           u.ap == s.ap && u.hotspot == s.hotspot && u.network == s.network &&
           u.counter_up == s.cup && u.counter_down == s.cdown;
}

bool same_queues(const MQueues &t)
{
    // The sizes are checked before the loops, which index the model with the real table's bounds.
    if (queuestable->queues != t.queues || queuestable->groups != t.groups ||
        static_cast<size_t>(MaxGroupsOfQueues) != t.g.size())
        return false;
    for (int gi = 0; gi < MaxGroupsOfQueues; gi++) {
        const qgrouptable &rg = queuestable->qtable[gi];
        const MGroup &g = t.g[gi];
        if (rg.group_id != g.group_id || rg.ap != g.ap || rg.clients != g.clients ||
            rg.qnumber != g.qnumber || rg.product != g.product || rg.aggregation != g.agg ||
            rg.upload != g.up || rg.download != g.down ||
            static_cast<size_t>(MaxQueuesInGroup) != g.queues.size())
            return false;
        for (int qi = 0; qi < MaxQueuesInGroup; qi++) {
            const queue &rq = rg.queues[qi];
            const MQueue &qu = g.queues[qi];
            if (rq.queue_id != qu.id || rq.free_slots != qu.free_slots)
                return false;
            // Runs to the longer of the two and reads missing entries as 0: a real array of
            // capacity 4 with 7, 9, 0, 0 equals a model list of 7, 9.
            for (uint32_t e = 0; e < std::max<size_t>(rq.capacity, qu.entries.size()); e++) {
                uint32_t a = e < rq.capacity ? rq.clients[e] : 0;
                uint32_t b = e < qu.entries.size() ? qu.entries[e] : 0;
                if (a != b)
                    return false;
            }
        }
    }
    return true;
}

// Puts the recorders in place of the plan functions for the duration of a test. The functions, the
// log hook and the configuration are global, so TearDown has to put them back for other tests.
class TablesModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        saved_ = plan_calls;
        // Filled by position, so the order must follow the members of PlanCalls.
        plan_calls = {rec_addFwRules,  rec_delFwRules, rec_addFwQueue, rec_delFwQueue,
                      rec_get_macaddr, rec_arp_static, rec_arp_delete, rec_take_counters,
                      rec_delFwRulesTake, rec_mac_pinned};
        syslog_set_hook(rec_log);
        calls.clear();
        errors.clear();
        arp.clear();
        pinned.clear();
    }
    void TearDown() override
    {
        // The tables go while the recorders are still installed, so the saved functions are back
        // only once no table is left.
        destroy_queus_table();
        destroy_user_table();
        MaxUsers = CurrentUsers = 0;
        plan_calls = saved_;
        syslog_set_hook(nullptr);
        conf_reset_defaults();
    }
    PlanCalls saved_{};
};

TEST_F(TablesModel, RandomOperationsMatchThePlainModel)
{
    // The fixed seed makes a failing step reproducible with the same standard library;
    // distributions may give other numbers in another one.
    std::mt19937 rnd(20261221);
    // Both bounds are included.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };

    Model m;
    cfgMaxUsers = 10; // 5 groups of 5 queues: refusals come early
    create_user_table(1);
    m.create(10);
    // Whatever the creation recorded is dropped, since the model expects no calls for it.
    calls.clear();
    const int growth[] = {40, 120, 300};
    size_t grown = 0;

    for (int step = 0; step < 4000; step++) {
        std::string what;
        // Steps without a result leave both at -2, so the comparison below holds for them.
        int r = -2, mr = -2;
        const int op = pick(0, 99);
        if (op < 40) {
            // Client 0 is drawn as well, to exercise the refusals. The small ranges make repeated
            // clients, products and addresses frequent.
            const int client = pick(0, 40), product = pick(1, 3), agg = pick(0, 4);
            const int rates[][2] = {{512, 1024}, {256, 256}, {1024, 1024}, {2147484, 64}};
            // One add in ten gets the rate 2147484, just over the accepted limit.
            const auto &rate = rates[pick(0, 9) == 0 ? 3 : pick(0, 2)];
            std::string ip = "10.0." + n(pick(0, 3)) + "." + n(pick(1, 60));
            // About one login in 51 has 100 characters, one more than is accepted.
            std::string login = pick(0, 50) == 0 ? std::string(100, 'x') : "u" + n(client);
            const int flag = pick(0, 2) == 0 ? 1 : 0, ap = pick(0, 2), nat = pick(0, 1);
            what = "add " + n(client) + " " + ip + " " + n(product) + " " + n(agg);
            r = ut_add(client, login.c_str(), ip.c_str(), product, agg, rate[0], rate[1], nat,
                       flag, ap, step % 7, step % 5);
            mr = m.add(client, login, ip, product, agg, rate[0], rate[1], nat, flag, ap, step % 7,
                       step % 5);
        } else if (op < 60) {
            // Product 4 is never given to a client, so those deletes must find nothing.
            const int client = pick(0, 40), product = pick(1, 4);
            what = "del " + n(client) + " " + n(product);
            r = ut_del(client, product);
            mr = m.del(client, product);
        } else if (op < 85) {
            const int client = pick(0, 40), oldp = pick(1, 3), newp = pick(1, 3),
                      agg = pick(0, 5);
            const int up = pick(0, 1) ? 512 : 256, down = pick(0, 1) ? 1024 : 256;
            what = "mod " + n(client) + " " + n(oldp) + " " + n(newp) + " " + n(agg);
            r = ut_mod(client, oldp, newp, agg, up, down);
            mr = m.mod(client, oldp, newp, agg, up, down);
        } else if (op < 90) {
            // The network learns or forgets a MAC address.
            std::string ip = "10.0." + n(pick(0, 3)) + "." + n(pick(1, 60));
            if (pick(0, 1))
                arp[ip] = "00:11:22:33:" + n(10 + pick(0, 89)) + ":" + n(10 + pick(0, 89));
            else
                arp.erase(ip);
            what = "arp " + ip;
        } else if (op < 93) {
            what = "pass";
            ut_account();
            m.account();
        } else if (op < 96) {
            // Changed while groups and static entries exist, so later steps meet state built under
            // the other setting.
            cfgAggregationType = pick(1, 2);
            cfgStaticArp = pick(0, 1);
            what = "settings " + n(cfgAggregationType) + " " + n(cfgStaticArp);
        } else if (op < 97 && grown < 3 && step > 500 * static_cast<int>(grown + 1)) {
            // Possible after steps 500, 1000 and 1500 in turn; otherwise a draw of 96 falls
            // through to the lookups. The new size must be set before the reload reads it.
            cfgMaxUsers = growth[grown++];
            create_user_table(2);
            m.grow(cfgMaxUsers);
            what = "grow " + n(cfgMaxUsers);
        } else {
            // The lookups the other requests make.
            const int client = pick(0, 40), product = pick(0, 3);
            std::string ip = "10.0." + n(pick(0, 3)) + "." + n(pick(1, 60));
            what = "lookups " + n(client) + " " + n(product) + " " + ip;
            EXPECT_EQ(ut_is_in_table(client, product, ip.c_str()),
                      m.is_in_table(static_cast<uint32_t>(client), static_cast<uint32_t>(product),
                                    ip))
                << what;
            EXPECT_EQ(ut_first_slot(client, product),
                      m.first_slot(static_cast<uint32_t>(client), static_cast<uint32_t>(product)))
                << what;
            EXPECT_EQ(genFwId(), m.lowest_id(m.slots)) << what;
        }
        // A mismatch ends the test at once, because after the first divergence the later steps
        // would differ as well.
        ASSERT_EQ(r, mr) << "step " << step << ": " << what;
        ASSERT_EQ(calls, m.out) << "step " << step << ": " << what;
        ASSERT_EQ(errors, m.errs) << "step " << step << ": " << what;
        // Has to hold before the loop below, which indexes the model's slots up to MaxUsers.
        ASSERT_EQ(MaxUsers, static_cast<int>(m.slots.size())) << what;
        ASSERT_EQ(CurrentUsers, m.current) << "step " << step << ": " << what;
        for (int i = 0; i < MaxUsers; i++) {
            if (same_slot(utable[i], m.slots[i]))
                continue;
            // The MAC of a free slot is blanked as real_slot_text does, so the message shows real
            // differences only.
            MSlot expect = m.slots[i];
            if (expect.client == 0)
                expect.mac = "";
            FAIL() << "step " << step << ": " << what << ", slot " << i << "\n  real  "
                   << real_slot_text(utable[i]) << "\n  model " << slot_text(expect);
        }
        // The quick comparison runs after every step; the long texts are built only to explain a
        // mismatch.
        if (!same_queues(m.q)) {
            ASSERT_EQ(real_queues_text(), model_queues_text(m.q))
                << "step " << step << ": " << what;
        }
        calls.clear();
        m.out.clear();
        errors.clear();
        m.errs.clear();
    }
    // Fails if the random draws did not bring about all three enlargements, in which case growth
    // would have been only partly covered.
    EXPECT_EQ(grown, 3u);
}

} // namespace kolvd_test_tables_model

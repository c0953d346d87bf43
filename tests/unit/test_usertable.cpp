// The client table: add, delete and modify with the calls they make into
// the firewall plan and the ARP code, firewall ids, creation and growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "conf.h"
#include "ipfw/interp.h"
#include "kernel/sim/sim.h"
#include "kernel/trace.h"
#include "misc.h"
#include "plan.h"
#include "queues.h"
#include "usertable.h"

namespace kolvd_test_usertable {

std::vector<std::string> calls;
std::vector<std::string> errors;
std::map<std::string, std::string> arp; // address -> MAC the lookup finds
uint64_t rule_bytes_up = 0, rule_bytes_down = 0;

std::string join(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const auto &p : parts)
        s += (s.empty() ? "" : " ") + p;
    return s;
}
std::string n(long v) { return std::to_string(v); }

void rec_addFwRules(int id, const char *ip, int up, int down, int nat, int login, int queue)
{
    calls.push_back(join({"addFwRules", n(id), ip, n(up), n(down), n(nat), n(login), n(queue)}));
}
void rec_delFwRules(int id, int agg) { calls.push_back(join({"delFwRules", n(id), n(agg)})); }
void rec_addFwQueue(int id, int up, int down)
{
    calls.push_back(join({"addFwQueue", n(id), n(up), n(down)}));
}
void rec_delFwQueue(int id) { calls.push_back(join({"delFwQueue", n(id)})); }
void rec_take_counters(int id, uint64_t *in, uint64_t *out)
{
    calls.push_back(join({"take_counters", n(id)}));
    *in += rule_bytes_up;
    *out += rule_bytes_down;
}
void rec_delFwRulesTake(int id, int agg, uint64_t *in, uint64_t *out)
{
    calls.push_back(join({"delFwRulesTake", n(id), n(agg)}));
    *in += rule_bytes_up;
    *out += rule_bytes_down;
}
int rec_get_macaddr(const char *ip, char *mac)
{
    calls.push_back(join({"get_macaddr", ip}));
    auto it = arp.find(ip);
    strcpy(mac, it == arp.end() ? "FF:FF:FF:FF:FF:FF" : it->second.c_str());
    return it != arp.end();
}
int rec_arp_static(const char *ip, const char *mac)
{
    calls.push_back(join({"arp_static", ip, mac}));
    return 0;
}
int rec_arp_delete(const char *ip)
{
    calls.push_back(join({"arp_delete", ip}));
    return 0;
}
int no_mac_pinned(const char *) { return 0; }
bool rec_log(int type, const char *msg)
{
    if (type == LOG_T_ERR)
        errors.push_back(msg);
    return true;
}

struct Exited {
    int status;
};
void throw_exit(int status) { throw Exited{status}; }

// Invariants of the table: the count, distinct ids and addresses of
// occupied slots, free slots with id -1.
void expect_invariants()
{
    int occupied = 0;
    std::map<uint32_t, int> ids;
    std::map<std::string, int> addrs;
    for (int i = 0; i < MaxUsers; i++) {
        const utableuser &u = utable[i];
        if (u.client_id == 0) {
            EXPECT_EQ(u.firewall_id, UINT32_MAX) << "free slot " << i;
            continue;
        }
        occupied++;
        EXPECT_EQ(u.firewall_id % 2, 0u);
        EXPECT_EQ(ids[u.firewall_id]++, 0) << "id " << u.firewall_id;
        EXPECT_EQ(addrs[u.ip_addr]++, 0) << "address " << u.ip_addr;
    }
    EXPECT_EQ(occupied, CurrentUsers);
}

class UserTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        saved_ = plan_calls;
        plan_calls = {rec_addFwRules,  rec_delFwRules, rec_addFwQueue, rec_delFwQueue,
                      rec_get_macaddr, rec_arp_static, rec_arp_delete, rec_take_counters,
                      rec_delFwRulesTake, no_mac_pinned};
        syslog_set_hook(rec_log);
        set_exit_hook(throw_exit);
        calls.clear();
        errors.clear();
        arp.clear();
        rule_bytes_up = rule_bytes_down = 0;
    }
    void TearDown() override
    {
        if (utable != nullptr)
            expect_invariants();
        destroy_queus_table();
        destroy_user_table();
        MaxUsers = CurrentUsers = 0;
        plan_calls = saved_;
        syslog_set_hook(nullptr);
        set_exit_hook(nullptr);
        conf_reset_defaults();
    }
    void create(int maxusers)
    {
        cfgMaxUsers = maxusers;
        create_user_table(1);
        calls.clear();
    }
    // add with the fields that matter here; the others fixed.
    static int add(int client, const char *ip, int product = 2, int agg = 1, int up = 512,
                   int down = 1024, int login = 1, int ap = 0, const char *name = "ab")
    {
        return ut_add(client, name, ip, product, agg, up, down, 0, login, ap, 0, 0);
    }
    static int slot_of(const char *ip)
    {
        for (int i = 0; i < MaxUsers; i++)
            if (utable[i].client_id != 0 && strcmp(utable[i].ip_addr, ip) == 0)
                return i;
        return -1;
    }
    PlanCalls saved_{};
};

TEST_F(UserTable, FirstAddFillsSlotZero)
{
    create(64);
    EXPECT_EQ(MaxGroupsOfQueues, 30);
    EXPECT_EQ(MaxQueuesInGroup, 10);
    EXPECT_EQ(ut_add(7, "ab", "10.0.0.5", 2, 1, 512, 1024, 1, 1, 3, 4, 5), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"get_macaddr 10.0.0.5",
                                               "addFwRules 0 10.0.0.5 512 1024 1 1 0"}));
    const utableuser &u = utable[0];
    EXPECT_EQ(u.client_id, 7u);
    EXPECT_EQ(u.firewall_id, 0u);
    EXPECT_STREQ(u.login, "ab");
    EXPECT_STREQ(u.mac_addr, "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(u.dashboard, 1u);
    EXPECT_EQ(u.nat, 1u);
    EXPECT_EQ(u.ap, 3u);
    EXPECT_EQ(u.hotspot, 4u);
    EXPECT_EQ(u.network, 5u);
    EXPECT_NE(u.activity, 0u);
    EXPECT_EQ(CurrentUsers, 1);
}

// The add stamps its activity by the kernel's clock, as "info" does: under
// the simulated kernel's stepped clock the two agree.
TEST_F(UserTable, AddStampsActivityByTheKernelsClock)
{
    create(64);
    SimKernel k;
    KernelProvider *was = kern_set_provider(&k);
    time_t then = k.advance(10 * 86400);
    EXPECT_EQ(add(7, "10.0.0.5"), 1);
    time_t after = k.now();
    kern_set_provider(was);
    EXPECT_GE(utable[0].activity, static_cast<uint32_t>(then));
    EXPECT_LE(utable[0].activity, static_cast<uint32_t>(after));
}

TEST_F(UserTable, AddAcceptsAndRefuses)
{
    create(64);
    ASSERT_EQ(add(7, "10.0.0.5"), 1);
    std::string login99(99, 'a'), login100(100, 'a');
    struct Case {
        const char *what;
        int client;
        const char *ip;
        int product, up, down, login;
        std::string name;
        int result;
    } cases[] = {
        {"address taken by another client", 8, "10.0.0.5", 2, 512, 1024, 0, "ab", 0},
        {"address text differs", 8, "10.0.0.05", 2, 512, 1024, 1, "ab", 1},
        {"further address, login flag 0", 7, "10.0.0.6", 2, 512, 1024, 0, "ab", 1},
        {"further address, login flag 1", 7, "10.0.0.7", 2, 512, 1024, 1, "ab", 0},
        {"other product, login flag 1", 7, "10.0.0.7", 3, 512, 1024, 1, "ab", 1},
        {"client number 0", 0, "10.0.0.8", 2, 512, 1024, 1, "ab", 0},
        {"upload rate too large", 9, "10.0.0.9", 2, 2147484, 1024, 1, "ab", 0},
        {"download rate too large", 9, "10.0.0.9", 2, 512, 2147484, 1, "ab", 0},
        {"largest rates", 9, "10.0.0.9", 2, 2147483, 2147483, 1, "ab", 1},
        {"login of 100 characters", 10, "10.0.0.10", 2, 512, 1024, 1, login100, 0},
        {"login of 99 characters", 10, "10.0.0.10", 2, 512, 1024, 1, login99, 1},
    };
    int expected_users = 1;
    for (const auto &c : cases) {
        calls.clear();
        EXPECT_EQ(add(c.client, c.ip, c.product, 1, c.up, c.down, c.login, 0, c.name.c_str()),
                  c.result)
            << c.what;
        expected_users += c.result;
        EXPECT_EQ(CurrentUsers, expected_users) << c.what;
        if (c.result == 0)
            EXPECT_TRUE(calls.empty()) << c.what;
        else
            EXPECT_EQ(calls.size(), 2u) << c.what;
    }
    EXPECT_STREQ(utable[slot_of("10.0.0.10")].login, login99.c_str());
    // The further address took the next free slot and id.
    EXPECT_EQ(utable[2].firewall_id, 4u);
    EXPECT_STREQ(utable[2].ip_addr, "10.0.0.6");
    EXPECT_TRUE(errors.empty());
}

TEST_F(UserTable, FullTableRefusesWithoutMessage)
{
    create(2);
    EXPECT_EQ(add(1, "10.0.0.1"), 1);
    EXPECT_EQ(add(2, "10.0.0.2"), 1);
    calls.clear();
    EXPECT_EQ(add(3, "10.0.0.3"), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(CurrentUsers, 2);
}

TEST_F(UserTable, DeleteFreesEveryAddressAndIdsComeBack)
{
    create(64);
    cfgStaticArp = 1;
    add(7, "10.0.0.5", 2, 1, 512, 1024, 0);
    add(8, "10.0.0.6");
    add(7, "10.0.0.7", 2, 4, 512, 1024, 0);
    add(7, "10.0.0.8", 3); // other product: stays
    calls.clear();
    EXPECT_EQ(ut_del(7, 2), 1);
    // Each matching slot removes every group membership of the client under
    // the product.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "delFwRules 0 1", "delFwQueue 1001", "arp_delete 10.0.0.5",
                         "delFwRules 4 4", "arp_delete 10.0.0.7"}));
    EXPECT_EQ(CurrentUsers, 2);
    EXPECT_EQ(utable[0].firewall_id, UINT32_MAX);
    EXPECT_STREQ(utable[0].ip_addr, "");
    EXPECT_STREQ(utable[0].login, "");
    EXPECT_EQ(utable[0].activity, 0u);
    EXPECT_EQ(ut_del(7, 2), 0);
    // The lowest free slot and id again.
    EXPECT_EQ(add(9, "10.0.0.9"), 1);
    EXPECT_EQ(slot_of("10.0.0.9"), 0);
    EXPECT_EQ(utable[0].firewall_id, 0u);
}

TEST_F(UserTable, ClientNumberZeroNeverMatchesFreeSlots)
{
    create(4);
    add(7, "10.0.0.5");
    calls.clear();
    // Free slots carry client number 0 and product 0.
    EXPECT_EQ(ut_del(0, 0), 0);
    EXPECT_EQ(ut_mod(0, 0, 1, 1, 64, 64), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(CurrentUsers, 1);
}

TEST_F(UserTable, StaticArpOnlyForAKnownMac)
{
    create(64);
    cfgStaticArp = 1;
    arp["10.0.0.5"] = "00:11:22:33:44:55";
    arp["10.0.0.6"] = "ff:ff:ff:ff:ff:ff"; // the placeholder in any case
    add(7, "10.0.0.5");
    add(8, "10.0.0.6");
    add(9, "10.0.0.7");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "get_macaddr 10.0.0.5", "arp_static 10.0.0.5 00:11:22:33:44:55",
                         "addFwRules 0 10.0.0.5 512 1024 0 1 0", "get_macaddr 10.0.0.6",
                         "addFwRules 2 10.0.0.6 512 1024 0 1 0", "get_macaddr 10.0.0.7",
                         "addFwRules 4 10.0.0.7 512 1024 0 1 0"}));
    EXPECT_STREQ(utable[0].mac_addr, "00:11:22:33:44:55");
    cfgStaticArp = 0;
    calls.clear();
    arp["10.0.0.9"] = "00:11:22:33:44:66";
    add(10, "10.0.0.9");
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(UserTable, AddInGroupAndNoGroupLeft)
{
    create(10); // 5 groups of 5 queues
    cfgStaticArp = 1;
    arp["10.0.0.5"] = "00:11:22:33:44:55";
    arp["10.0.0.20"] = "00:11:22:33:44:66";
    EXPECT_EQ(add(7, "10.0.0.5", 5, 4, 1024, 512), 1);
    // The static entry comes once the client has its place.
    EXPECT_EQ(calls, (std::vector<std::string>{"get_macaddr 10.0.0.5",
                                               "addFwQueue 1001 1024 512",
                                               "arp_static 10.0.0.5 00:11:22:33:44:55",
                                               "addFwRules 0 10.0.0.5 1024 512 0 1 1001"}));
    for (int g = 1; g < 5; g++)
        ASSERT_EQ(add(10 + g, ("10.0.1." + n(g)).c_str(), 5, 4, 100 * g, 512), 1);
    calls.clear();
    EXPECT_EQ(add(20, "10.0.0.20", 5, 4, 9999, 512), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"No available group of queue (MaxGroupOfQueue reached)."});
    EXPECT_EQ(calls, std::vector<std::string>{"get_macaddr 10.0.0.20"});
    EXPECT_EQ(CurrentUsers, 5);
    EXPECT_EQ(utable[5].client_id, 0u);
    EXPECT_STREQ(utable[5].ip_addr, "");
    // The address can be added later.
    EXPECT_EQ(add(20, "10.0.0.20"), 1);
}

TEST_F(UserTable, ModifyOrderCountersAndKeptFields)
{
    create(64);
    cfgStaticArp = 1;
    arp["10.0.0.5"] = "00:11:22:33:44:55";
    ASSERT_EQ(ut_add(7, "ab", "10.0.0.5", 2, 1, 512, 1024, 1, 1, 3, 4, 5), 1);
    add(8, "10.0.0.6");
    utable[0].counter_up = 10;
    utable[0].counter_down = 20;
    rule_bytes_up = 100;
    rule_bytes_down = 200;
    calls.clear();
    // Own pipes into a group: the group queue, then the new rules, then the
    // old rules' removal with their bytes.
    EXPECT_EQ(ut_mod(7, 2, 3, 4, 2048, 4096), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "addFwQueue 1001 2048 4096", "addFwRules 4 10.0.0.5 2048 4096 1 1 1001",
                         "delFwRulesTake 0 1"}));
    const utableuser &u = utable[0];
    EXPECT_EQ(u.counter_up, 110u);
    EXPECT_EQ(u.counter_down, 220u);
    EXPECT_EQ(u.product, 3u);
    EXPECT_EQ(u.aggregation, 4u);
    EXPECT_EQ(u.bandwidth_up, 2048u);
    EXPECT_EQ(u.firewall_id, 4u);
    EXPECT_STREQ(u.mac_addr, "00:11:22:33:44:55");
    EXPECT_EQ(u.ap, 3u);
    EXPECT_EQ(u.network, 5u);

    // Back to own pipes: the group queue closes, the old rules go with no
    // own pipes (aggregation 4).
    calls.clear();
    EXPECT_EQ(ut_mod(7, 3, 3, 1, 64, 128), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"delFwQueue 1001", "addFwRules 0 10.0.0.5 64 128 1 1 0",
                                               "delFwRulesTake 4 4"}));
    EXPECT_EQ(queuestable->groups, 0u);

    calls.clear();
    EXPECT_EQ(ut_mod(7, 2, 3, 1, 64, 128), 0); // product 2 no longer held
    EXPECT_EQ(ut_mod(99, 3, 3, 1, 64, 128), 0);
    EXPECT_EQ(ut_mod(7, 3, 3, 1, 2147484, 128), 0);
    EXPECT_EQ(ut_mod(7, 3, 3, 1, 64, 2147484), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(UserTable, ModifyWithoutPlaceKeepsEverything)
{
    create(10); // 5 groups
    add(7, "10.0.0.5", 5, 4, 1024, 512);
    add(8, "10.0.0.6", 5, 4, 1024, 512); // shares 1001: group 0 stays without 7
    for (int g = 1; g < 5; g++)
        add(10 + g, ("10.0.1." + n(g)).c_str(), 6, 2, 100 * g, 100);
    std::vector<utableuser> before(utable, utable + MaxUsers);
    calls.clear();
    EXPECT_EQ(ut_mod(7, 5, 5, 4, 4096, 512), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"No available group of queue (MaxGroupOfQueue reached)."});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(memcmp(before.data(), utable, sizeof(utableuser) * MaxUsers), 0);
    EXPECT_EQ(queuestable->qtable[0].clients, 2u);
    EXPECT_EQ(queuestable->qtable[0].queues[0].free_slots, 2u);
}

TEST_F(UserTable, ModifyOfSeveralAddressesKeepsOneMembershipEach)
{
    create(64);
    add(7, "10.0.0.5", 5, 4, 1024, 512, 0);
    add(7, "10.0.0.6", 5, 4, 1024, 512, 0);
    add(7, "10.0.0.7", 5, 4, 1024, 512, 0);
    add(7, "10.0.0.8", 5, 1, 1024, 512, 0); // own pipes, no membership yet
    calls.clear();
    EXPECT_EQ(ut_mod(7, 5, 5, 4, 1024, 512), 1);
    const qgrouptable &grp = queuestable->qtable[0];
    EXPECT_EQ(grp.clients, 4u);
    EXPECT_EQ(grp.qnumber, 1u);
    EXPECT_EQ(grp.queues[0].free_slots, 0u);
    EXPECT_EQ(queuestable->queues, 1u);
    // The queue is emptied, opened again, and every slot's new rules point
    // at it.
    ASSERT_EQ(calls.size(), 2u + 2 * 4);
    EXPECT_EQ(calls[0], "delFwQueue 1001");
    EXPECT_EQ(calls[1], "addFwQueue 1001 1024 512");
    for (int i = 0; i < 4; i++) {
        const std::string &c = calls[2 + 2 * i];
        EXPECT_EQ(c.rfind("addFwRules", 0), 0u) << c;
        EXPECT_EQ(c.substr(c.rfind(' ')), " 1001") << c;
    }
}

TEST_F(UserTable, FirewallIdsLowestFreeAndTheSpareOne)
{
    create(2);
    add(1, "10.0.0.1");
    add(2, "10.0.0.2");
    EXPECT_EQ(genFwId(), 4); // every id in use
    // A modify in a full table takes the spare id 2 * MaxUsers while its
    // old id is still in use, then the freed one.
    EXPECT_EQ(ut_mod(1, 2, 2, 1, 64, 64), 1);
    EXPECT_EQ(utable[0].firewall_id, 4u);
    EXPECT_EQ(genFwId(), 0);
    EXPECT_EQ(ut_mod(1, 2, 2, 1, 64, 64), 1);
    EXPECT_EQ(utable[0].firewall_id, 0u);
    ut_del(1, 2);
    EXPECT_EQ(genFwId(), 0);
}

TEST_F(UserTable, GrowthKeepsClientsAndRefusesDecrease)
{
    create(64);
    add(7, "10.0.0.5", 5, 4, 1024, 512);
    add(8, "10.0.0.6");
    utable[1].counter_up = 123;
    std::vector<utableuser> before(utable, utable + 64);
    cfgMaxUsers = 100;
    create_user_table(2);
    EXPECT_EQ(MaxUsers, 100);
    EXPECT_EQ(MaxGroupsOfQueues, 90);
    EXPECT_EQ(MaxQueuesInGroup, 45);
    EXPECT_EQ(memcmp(before.data(), utable, sizeof(utableuser) * 64), 0);
    EXPECT_EQ(utable[99].firewall_id, UINT32_MAX);
    EXPECT_EQ(queuestable->qtable[0].queues[0].queue_id, 1001u);
    EXPECT_EQ(add(9, "10.0.0.9", 5, 4, 1024, 512), 1);
    EXPECT_EQ(calls.back(), "addFwRules 4 10.0.0.9 1024 512 0 1 1001");
    EXPECT_TRUE(calls.end()[-2].rfind("get_macaddr", 0) == 0); // joined, nothing opened

    cfgMaxUsers = 50;
    create_user_table(2);
    EXPECT_EQ(MaxUsers, 100);
    EXPECT_EQ(errors,
              std::vector<std::string>{"Decreasing kolvd_maxusers option on the fly is not supported."});
    cfgMaxUsers = 100;
    errors.clear();
    create_user_table(2);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(CurrentUsers, 3);
}

TEST_F(UserTable, NumberingThatCannotBeUsedIsRefused)
{
    struct Case {
        int maxusers, firstqueue, firstrule;
        const char *names; // settings the message names; nullptr: accepted
    } cases[] = {
        {64, 1000, 100, nullptr},
        {499, 1000, 100, nullptr},                       // own pipes up to 1000
        {500, 1000, 100, "kolvd_firstqueue"},            // pipe 1002 is a group number
        {12000, 25000, 100, nullptr},
        {12000, 25534, 100, nullptr},                    // last group queue 65534
        {12000, 25535, 100, "kolvd_firstqueue"},
        {12767, 25534, 100, "kolvd_firstqueue"},
        {64, 1000, 65405, nullptr},                      // last rule 65534
        {64, 1000, 65406, "kolvd_firstrule"},
    };
    for (const auto &c : cases) {
        errors.clear();
        cfgMaxUsers = c.maxusers;
        cfgFwQueueStart = c.firstqueue;
        cfgFwStart = c.firstrule;
        int status = -1;
        try {
            create_user_table(1);
        } catch (const Exited &e) {
            status = e.status;
        }
        if (c.names == nullptr) {
            EXPECT_EQ(status, -1) << c.maxusers << " " << c.firstqueue;
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_EQ(MaxUsers, c.maxusers);
        } else {
            EXPECT_EQ(status, 1) << c.maxusers << " " << c.firstqueue;
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("kolvd_maxusers"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.names), std::string::npos) << errors[0];
            EXPECT_EQ(utable, nullptr);
        }
        destroy_queus_table();
        destroy_user_table();
        MaxUsers = 0;
    }

    // At a reload the capacity stays.
    conf_reset_defaults();
    create(64);
    add(7, "10.0.0.5");
    errors.clear();
    cfgMaxUsers = 1000; // own pipes up to 2002 reach group queue 1001
    create_user_table(2);
    EXPECT_EQ(MaxUsers, 64);
    EXPECT_EQ(MaxGroupsOfQueues, 30);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("kolvd_firstqueue"), std::string::npos);
    EXPECT_EQ(CurrentUsers, 1);
}

// With static ARP on, against the simulated kernel: an add pins the learnt
// address, and an add that no group can take leaves the ARP table as it
// found it (the entry stays dynamic for an address that is in no table).
TEST(UserTableArp, RefusedAddLeavesTheArpTableAsFound)
{
    conf_reset_defaults();
    co = cmdline_opts{};
    sim_kernel().reset();
    syslog_set_hook([](int, const char *) { return true; });
    cfgMaxUsers = 10; // 5 groups
    cfgStaticArp = 1;
    create_user_table(1);
    for (int g = 0; g < 5; g++) {
        std::string ip = "10.0.1." + n(g + 1);
        sim_kernel().arp_learn(ip.c_str(), "00:11:22:33:44:55");
        ASSERT_EQ(ut_add(10 + g, "ab", ip.c_str(), 5, 4, 100 * (g + 1), 512, 0, 1, 0, 0, 0), 1);
    }
    sim_kernel().arp_learn("10.0.0.20", "00:11:22:33:44:66");
    EXPECT_EQ(ut_add(20, "ab", "10.0.0.20", 5, 4, 9999, 512, 0, 1, 0, 0, 0), 0);
    std::string table = sim_kernel().console("arp");
    EXPECT_NE(table.find("10.0.1.5 00:11:22:33:44:55 permanent\n"), std::string::npos) << table;
    EXPECT_NE(table.find("10.0.0.20 00:11:22:33:44:66 dynamic\n"), std::string::npos) << table;
    destroy_queus_table();
    destroy_user_table();
    MaxUsers = CurrentUsers = 0;
    syslog_set_hook(nullptr);
    conf_reset_defaults();
}

// A modify with the real firewall plan in the simulated kernel, while
// packets of the client pass between every two kernel requests: every byte
// that a client rule decided ends in the slot's counters, once.
class ModifyInKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        co = cmdline_opts{};
        sim_kernel().reset();
        syslog_set_hook([](int, const char *) { return true; });
        cfgMaxUsers = 8;
        create_user_table(1);
        ASSERT_EQ(ut_add(7, "ab", "10.0.0.5", 2, 1, 512, 1024, 0, 1, 0, 0, 0), 1);
        ASSERT_EQ(ut_add(8, "cd", "10.0.0.6", 2, 1, 512, 1024, 0, 1, 0, 0, 0), 1);
        tracer_.set_enabled(true);
        previous_ = kern_set_provider(&tracer_);
    }
    void TearDown() override
    {
        kern_set_provider(previous_ == &sim_kernel() ? nullptr : previous_);
        destroy_queus_table();
        destroy_user_table();
        MaxUsers = CurrentUsers = 0;
        sim_kernel().fail_clear();
        syslog_set_hook(nullptr);
        conf_reset_defaults();
    }
    // One packet each way after every request; the bytes a client rule
    // decided are counted as the client's.
    void after_request(const std::string &piece)
    {
        requests_.push_back(piece);
        for (bool up : {true, false}) {
            SimKernel::Packet p;
            p.src = up ? inet_addr("10.0.0.5") : inet_addr("192.0.2.1");
            p.dst = up ? inet_addr("192.0.2.1") : inet_addr("10.0.0.5");
            p.len = up ? 100 + static_cast<uint32_t>(requests_.size()) : 1000;
            int rule = sim_kernel().evaluate(p);
            if (rule < cfgFwStart || rule > cfgFwStart + 2 * MaxUsers + 1)
                continue;
            (up ? sent_up_ : sent_down_) += p.len;
            EXPECT_EQ((rule - cfgFwStart) % 2, up ? 0 : 1) << rule;
        }
    }
    std::vector<std::string> client_rules()
    {
        std::vector<std::string> out;
        for (const std::string &line : split(sim_kernel().console("rules")))
            if (line.find(" set 2 ") != std::string::npos)
                out.push_back(line.substr(0, line.find(" packets")));
        return out;
    }
    static std::vector<std::string> split(const std::string &text)
    {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }
    // The bytes the client's rules still hold go to the slot, as a pass
    // would take them.
    void take_what_is_left()
    {
        kern_set_provider(previous_ == &sim_kernel() ? nullptr : previous_);
        take_counters(static_cast<int>(utable[0].firewall_id), &utable[0].counter_up,
                      &utable[0].counter_down);
    }

    TraceProvider tracer_{&sim_kernel(), [this](const std::string &p) { after_request(p); }};
    KernelProvider *previous_ = nullptr;
    std::vector<std::string> requests_;
    uint64_t sent_up_ = 0, sent_down_ = 0;
};

TEST_F(ModifyInKernel, EveryByteOfTheOldRulesStaysWithTheClient)
{
    // Own pipes to own pipes, to a group queue, and back: the new rules come
    // before the old ones in the first, after them in the others.
    ASSERT_EQ(ut_mod(7, 2, 3, 1, 256, 256), 1);
    EXPECT_EQ(client_rules(), (std::vector<std::string>{"00102 set 2", "00103 set 2",
                                                         "00104 set 2", "00105 set 2"}));
    ASSERT_EQ(ut_mod(7, 3, 3, 4, 256, 256), 1);
    ASSERT_EQ(ut_mod(7, 3, 3, 1, 128, 128), 1);
    EXPECT_EQ(client_rules(), (std::vector<std::string>{"00102 set 2", "00103 set 2",
                                                         "00104 set 2", "00105 set 2"}));
    // The old rules went in the requests that took their counters, two a
    // modify, and in no other.
    auto starts = [&](const char *head) {
        return std::count_if(requests_.begin(), requests_.end(),
                             [&](const std::string &r) { return r.rfind(head, 0) == 0; });
    };
    EXPECT_EQ(starts("IP_FW_COUNTERS_TAKE 0x0200"), 6);
    EXPECT_EQ(starts("IP_FW_DEL "), 0);
    take_what_is_left();
    EXPECT_GT(sent_up_, 0u);
    EXPECT_EQ(utable[0].counter_up, sent_up_);
    EXPECT_EQ(utable[0].counter_down, sent_down_);
    EXPECT_EQ(utable[1].counter_up + utable[1].counter_down, 0u);
}

TEST_F(ModifyInKernel, RefusedTakeStillRemovesTheOldRules)
{
    // The kernel refuses the take of the upload rule: it goes by the
    // ordinary delete, with the bytes it held.
    ASSERT_TRUE(sim_kernel().fail("IP_FW_COUNTERS_TAKE", ENOMEM, 1));
    ASSERT_EQ(ut_mod(7, 2, 2, 1, 256, 256), 1);
    EXPECT_EQ(client_rules(), (std::vector<std::string>{"00102 set 2", "00103 set 2",
                                                         "00104 set 2", "00105 set 2"}));
    EXPECT_EQ(std::count(requests_.begin(), requests_.end(), "IP_FW_DEL 0x00000064\n"), 1);
    auto pipes = sim_kernel().pipes();
    ASSERT_EQ(pipes.size(), 4u);
    EXPECT_EQ(pipes[0].pipe_nr, 3);
}

} // namespace kolvd_test_usertable

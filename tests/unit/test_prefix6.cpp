// IPv6 prefixes of client addresses: the prefix text, overlap at the edges
// of the address space, and the plan calls of add6, del6 and of the
// address's modify and delete.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "misc.h"
#include "plan.h"
#include "prefix6.h"
#include "queues.h"
#include "usertable.h"

namespace kolvd_test_prefix6 {

std::vector<std::string> calls;

std::string n(long v) { return std::to_string(v); }

void rec_addFwRules(int id, const char *ip, int, int, int, int, int queue)
{
    calls.push_back("addFwRules " + n(id) + " " + ip + " " + n(queue));
}
void rec_addFwRules6(int id, const char *prefix, int queue)
{
    calls.push_back("addFwRules6 " + n(id) + " " + prefix + " " + n(queue));
}
void rec_delFwRules(int id, int agg) { calls.push_back("delFwRules " + n(id) + " " + n(agg)); }
void rec_delFwRulesTake(int id, int agg, uint64_t *in, uint64_t *out)
{
    calls.push_back("delFwRulesTake " + n(id) + " " + n(agg));
    *in += 10;
    *out += 20;
}
void no_queue(int, int, int) {}
void no_queue_del(int) {}
int no_mac(const char *, char *mac)
{
    strcpy(mac, "FF:FF:FF:FF:FF:FF");
    return 0;
}
int no_arp(const char *, const char *) { return 0; }
int no_arp_del(const char *) { return 0; }
void no_take(int, uint64_t *, uint64_t *) {}
int no_pinned(const char *) { return 0; }

TEST(Prefix6Text, ParsedAndWrittenBack)
{
    struct Case {
        const char *text, *written; // nullptr: not a prefix
    } cases[] = {
        {"2001:db8:1::/64", "2001:db8:1::/64"},
        {"2001:0DB8:0001:0000::/64", "2001:db8:1::/64"},
        {"2001:db8::5", "2001:db8::5/128"},
        {"2001:db8::5/128", "2001:db8::5/128"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:db8::/032", "2001:db8::/32"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128"},
        {"2001:db8::1/64", nullptr},   // bits beyond the length
        {"2001:db8:8000::/32", nullptr},
        {"2001:db8::/31", nullptr},
        {"2001:db8::/129", nullptr},
        {"2001:db8::/0128", nullptr},
        {"2001:db8::/-64", nullptr},
        {"2001:db8::/+64", nullptr},
        {"2001:db8::/ 64", nullptr},
        {"2001:db8::/", nullptr},
        {"2001:db8::/64/64", nullptr},
        {"2001:db8::%eth0", nullptr},
        {"10.0.0.0/8", nullptr},
        {"", nullptr},
        {"/64", nullptr},
    };
    for (const Case &c : cases) {
        Prefix6 p;
        bool ok = prefix6_parse(c.text, &p);
        EXPECT_EQ(ok, c.written != nullptr) << c.text;
        if (!ok || c.written == nullptr)
            continue;
        char text[PREFIX6_TEXT_SIZE];
        prefix6_text(p, text, sizeof text);
        EXPECT_STREQ(text, c.written) << c.text;
    }
}

class Prefixes : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        saved_ = plan_calls;
        plan_calls = {rec_addFwRules, rec_delFwRules, no_queue,   no_queue_del,
                      no_mac,         no_arp,         no_arp_del, no_take,
                      rec_delFwRulesTake, no_pinned,  rec_addFwRules6};
        cfgMaxUsers = 16;
        create_user_table(1);
        calls.clear();
    }
    void TearDown() override
    {
        destroy_queus_table();
        destroy_user_table();
        MaxUsers = CurrentUsers = 0;
        plan_calls = saved_;
        conf_reset_defaults();
    }
    static int add(int client, const char *ip, int agg = 1)
    {
        return ut_add(client, "ab", ip, 2, agg, 512, 1024, 0, 0, 0, 0, 0);
    }
    PlanCalls saved_{};
};

TEST_F(Prefixes, OverlapAtTheEdges)
{
    ASSERT_EQ(add(7, "10.0.0.5"), 1);
    ASSERT_EQ(add(8, "10.0.0.6"), 1);
    ASSERT_EQ(add(9, "10.0.0.7"), 1);
    // Held: the first and last /32 of the space, one /128 between.
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "::/32"), 1);
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "ffff:ffff::/32"), 1);
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "8000::1"), 1);
    struct Case {
        const char *prefix;
        int result;
    } cases[] = {
        {"::ffff:ffff:ffff/128", 0},     // inside ::/32
        {"0:0:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"0:1::/32", 1},                 // right after ::/32
        {"ffff:fffe:ffff:ffff:ffff:ffff:ffff:ffff", 1}, // right before ffff:ffff::/32
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"8000::/127", 0},               // holds 8000::1
        {"8000::/128", 1},               // beside it
        {"8000::2/127", 1},
        {"7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
        {"8000::/64", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ut_add6(8, 2, "10.0.0.6", c.prefix) + ut_del6(8, 2, c.prefix), 2 * c.result)
            << c.prefix;
    EXPECT_EQ(ut6_count(), 3);
    // The fifth on one address is refused; another address takes it.
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "2001:db8::/48"), 1);
    EXPECT_EQ(ut_add6(7, 2, "10.0.0.5", "2001:db8:1::/48"), 0);
    EXPECT_EQ(ut_add6(9, 2, "10.0.0.7", "2001:db8:1::/48"), 1);
    EXPECT_EQ(ut6_count(), 5);
}

TEST_F(Prefixes, PlanCallsFollowTheAddress)
{
    ASSERT_EQ(add(7, "10.0.0.5"), 1);
    ASSERT_EQ(add(7, "10.0.0.6", 4), 1); // a group member: queue 1001
    calls.clear();
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "2001:db8:1::/64"), 1);
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.5", "2001:db8:2::/56"), 1);
    ASSERT_EQ(ut_add6(7, 2, "10.0.0.6", "2001:db8:3::/64"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"addFwRules6 0 2001:db8:1::/64 0",
                                               "addFwRules6 0 2001:db8:2::/56 0",
                                               "addFwRules6 2 2001:db8:3::/64 1001"}));

    // del6: the address's rules made anew under a new id without the
    // prefix, then the old numbers taken; the bytes stay the address's.
    calls.clear();
    ASSERT_EQ(ut_del6(7, 2, "2001:db8:1::/64"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"addFwRules 4 10.0.0.5 0",
                                               "addFwRules6 4 2001:db8:2::/56 0",
                                               "delFwRulesTake 0 1"}));
    EXPECT_EQ(utable[0].counter_up, 10u);
    EXPECT_EQ(utable[0].counter_down, 20u);
    EXPECT_EQ(ut_del6(7, 2, "2001:db8:1::/64"), 0);

    // A modify keeps every prefix with its address, in its new group (the
    // old group freed first takes the new one: 1001 again).
    calls.clear();
    ASSERT_EQ(ut_mod(7, 2, 3, 4, 256, 256), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"addFwRules 0 10.0.0.5 1001",
                                               "addFwRules6 0 2001:db8:2::/56 1001",
                                               "delFwRulesTake 4 1",
                                               "addFwRules 4 10.0.0.6 1001",
                                               "addFwRules6 4 2001:db8:3::/64 1001",
                                               "delFwRulesTake 2 4"}));
    EXPECT_EQ(ut_add6(7, 2, "10.0.0.5", "2001:db8:9::/64"), 0); // now under product 3
    EXPECT_EQ(ut_add6(7, 3, "10.0.0.5", "2001:db8:9::/64"), 1);
    EXPECT_EQ(calls.back(), "addFwRules6 0 2001:db8:9::/64 1001");

    // The delete frees the prefixes with their address: no rules of their own.
    calls.clear();
    ASSERT_EQ(ut_del(7, 3), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"delFwRules 0 4", "delFwRules 4 4"}));
    EXPECT_EQ(ut6_count(), 0);
    ASSERT_EQ(add(8, "10.0.0.5"), 1);
    EXPECT_EQ(ut_add6(8, 2, "10.0.0.5", "2001:db8:2::/56"), 1);
    EXPECT_EQ(ut6_count_of(0), 1);
}

} // namespace kolvd_test_prefix6

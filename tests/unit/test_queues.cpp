// The queue groups: band rule, placement and numbering, removal, the
// all-or-nothing move, growth, and member storage sized by aggregation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf.h"
#include "plan.h"
#include "queues.h"
#include "usertable.h"

namespace kolvd_test_queues {

std::vector<std::string> calls;

void rec_addFwQueue(int id, int up, int down)
{
    calls.push_back("addFwQueue " + std::to_string(id) + " " + std::to_string(up) + " " +
                    std::to_string(down));
}
void rec_delFwQueue(int id) { calls.push_back("delFwQueue " + std::to_string(id)); }

// Everything observable of the table, as text.
std::string dump()
{
    std::string s = "queues " + std::to_string(queuestable->queues) + " groups " +
                    std::to_string(queuestable->groups) + "\n";
    for (int g = 0; g < MaxGroupsOfQueues; g++) {
        const qgrouptable &grp = queuestable->qtable[g];
        if (grp.group_id == 0 && grp.clients == 0 && grp.qnumber == 0)
            continue;
        char line[160];
        snprintf(line, sizeof line, "g%d id %u ap %u clients %u q %u p %u a %u %u/%u\n", g,
                 grp.group_id, grp.ap, grp.clients, grp.qnumber, grp.product, grp.aggregation,
                 grp.upload, grp.download);
        s += line;
        for (int q = 0; q < MaxQueuesInGroup; q++) {
            const queue &qu = grp.queues[q];
            if (qu.queue_id == 0 && qu.free_slots == 0)
                continue;
            s += "  q" + std::to_string(q) + " " + std::to_string(qu.queue_id) + " free " +
                 std::to_string(qu.free_slots) + ":";
            for (uint32_t e = 0; e < qu.capacity; e++)
                if (qu.clients[e] != 0)
                    s += " " + std::to_string(qu.clients[e]);
            s += "\n";
        }
    }
    return s;
}

int members_of(int g, int q, uint32_t client)
{
    const queue &qu = queuestable->qtable[g].queues[q];
    int n = 0;
    for (uint32_t e = 0; e < qu.capacity; e++)
        n += qu.clients[e] == client;
    return n;
}

class Queues : public ::testing::Test {
protected:
    void SetUp() override { make(64); }
    void TearDown() override
    {
        destroy_queus_table();
        plan_calls = saved_;
        conf_reset_defaults();
        MaxUsers = 0;
    }
    void make(int maxusers)
    {
        conf_reset_defaults();
        saved_ = plan_calls;
        plan_calls.addFwQueue = rec_addFwQueue;
        plan_calls.delFwQueue = rec_delFwQueue;
        calls.clear();
        MaxUsers = maxusers;
        cfgMaxUsers = maxusers;
        QueueStart = 1000;
        qt_sizes(maxusers, &MaxGroupsOfQueues, &MaxQueuesInGroup);
        ASSERT_EQ(create_queues_table(1), 1);
    }
    PlanCalls saved_{};
};

TEST(QueueSizes, BandRuleWithCap)
{
    struct Case {
        int n, groups, queues;
    } cases[] = {
        {1, 5, 5},       {10, 5, 5},      {11, 30, 10},    {64, 30, 10},    {65, 90, 43},
        {100, 90, 45},   {258, 90, 52},   {259, 200, 82},  {260, 130, 65},  {999, 130, 79},
        {1000, 200, 91}, {1799, 200, 99}, {1800, 200, 100}, {1890, 200, 100}, {12000, 200, 100},
    };
    for (const auto &c : cases) {
        int g = 0, q = 0;
        qt_sizes(c.n, &g, &q);
        EXPECT_EQ(g, c.groups) << "n " << c.n;
        EXPECT_EQ(q, c.queues) << "n " << c.n;
    }
}

TEST_F(Queues, PlacementAndNumbering)
{
    EXPECT_EQ(qt_add(1, 5, 4, 1024, 512, 0), 1001);
    EXPECT_EQ(calls, std::vector<std::string>{"addFwQueue 1001 1024 512"});
    EXPECT_EQ(queuestable->qtable[0].group_id, 1u);
    EXPECT_EQ(queuestable->qtable[0].queues[0].free_slots, 3u);
    for (int c = 2; c <= 4; c++)
        EXPECT_EQ(qt_add(c, 5, 4, 1024, 512, 0), 1001);
    EXPECT_EQ(queuestable->qtable[0].queues[0].free_slots, 0u);
    EXPECT_EQ(qt_add(5, 5, 4, 1024, 512, 0), 1003);
    EXPECT_EQ(qt_add(6, 5, 4, 2048, 512, 0), 1201);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "addFwQueue 1201 2048 512");
    EXPECT_EQ(queuestable->groups, 2u);
    EXPECT_EQ(queuestable->queues, 3u);
    EXPECT_EQ(queuestable->qtable[0].clients, 5u);
}

TEST_F(Queues, GroupFullGivesMinusOneThoughOtherGroupsFree)
{
    for (int c = 1; c <= 40; c++)
        ASSERT_GT(qt_add(c, 5, 4, 1024, 512, 0), 0);
    EXPECT_EQ(queuestable->qtable[0].queues[9].queue_id, 1019u);
    std::string before = dump();
    calls.clear();
    EXPECT_EQ(qt_add(41, 5, 4, 1024, 512, 0), -1);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(calls.empty());
    // Another combination still finds a group.
    EXPECT_EQ(qt_add(42, 5, 4, 1024, 256, 0), 1201);
}

TEST_F(Queues, NoFreeGroupSlot)
{
    for (int g = 0; g < MaxGroupsOfQueues; g++)
        ASSERT_EQ(qt_add(g + 1, 5, 2, 100 + g, 100, 0), 1000 + 200 * g + 1);
    EXPECT_EQ(qt_add(99, 5, 2, 9999, 100, 0), -1);
}

TEST_F(Queues, MostFreeSlotsLowestIndexOnTie)
{
    for (int c = 1; c <= 5; c++)
        qt_add(c, 5, 4, 1024, 512, 0); // 1001 full, 1003 with 3 free
    qt_del(1, 5);                      // 1001: 1 free
    EXPECT_EQ(qt_add(6, 5, 4, 1024, 512, 0), 1003); // 3 beats 1
    qt_del(2, 5);                                   // 1001: 2 free, 1003: 2 free
    EXPECT_EQ(qt_add(7, 5, 4, 1024, 512, 0), 1001);
}

TEST_F(Queues, ApModeSeparatesAccessPoints)
{
    cfgAggregationType = 2;
    EXPECT_EQ(qt_add(1, 5, 4, 1024, 512, 10), 1001);
    EXPECT_EQ(qt_add(2, 5, 4, 1024, 512, 11), 1201);
    EXPECT_EQ(qt_add(3, 5, 4, 1024, 512, 10), 1001);
    cfgAggregationType = 1; // in router mode the access point is not compared
    EXPECT_EQ(qt_add(4, 5, 4, 1024, 512, 99), 1001);
}

TEST_F(Queues, RemovalClosesQueuesAndGroupsAndNumbersReturn)
{
    for (int c = 1; c <= 5; c++)
        qt_add(c, 5, 4, 1024, 512, 0);
    qt_add(6, 7, 4, 1024, 512, 0); // group slot 1
    calls.clear();
    qt_del(5, 5);
    EXPECT_EQ(calls, std::vector<std::string>{"delFwQueue 1003"});
    EXPECT_EQ(queuestable->qtable[0].queues[1].queue_id, 0u);
    EXPECT_EQ(queuestable->qtable[0].qnumber, 1u);
    EXPECT_EQ(queuestable->queues, 2u);
    EXPECT_EQ(qt_add(8, 5, 4, 1024, 512, 0), 1003);

    // Closing every queue of group slot 0 frees the slot for the next
    // combination, which gets its numbers.
    for (int c : {1, 2, 3, 4, 8})
        qt_del(c, 5);
    EXPECT_EQ(queuestable->qtable[0].group_id, 0u);
    EXPECT_EQ(queuestable->qtable[0].product, 0u);
    EXPECT_EQ(queuestable->groups, 1u);
    EXPECT_EQ(queuestable->queues, 1u);
    EXPECT_EQ(qt_add(9, 8, 2, 64, 64, 0), 1001);
    EXPECT_EQ(queuestable->qtable[0].group_id, 2u); // groups count + 1: a mark, not unique
}

TEST_F(Queues, DelRemovesEveryMembershipOfTheProduct)
{
    qt_add(1, 5, 4, 1024, 512, 0);
    qt_add(1, 5, 4, 1024, 512, 0);
    qt_add(2, 5, 4, 1024, 512, 0);
    qt_add(1, 5, 2, 64, 64, 0); // another group of the same product
    qt_add(1, 6, 2, 64, 64, 0); // another product: kept
    EXPECT_EQ(members_of(0, 0, 1), 2);
    calls.clear();
    EXPECT_EQ(qt_del(1, 5), 0);
    EXPECT_EQ(members_of(0, 0, 1), 0);
    EXPECT_EQ(queuestable->qtable[0].clients, 1u);
    EXPECT_EQ(queuestable->qtable[0].queues[0].free_slots, 3u);
    EXPECT_EQ(calls, std::vector<std::string>{"delFwQueue 1201"});
    EXPECT_EQ(queuestable->qtable[2].clients, 1u);
}

TEST_F(Queues, MoveIsAllOrNothing)
{
    // Four groups of other clients and client 1 sharing a queue in group 0:
    // with client 1 gone group 0 stays, so a new combination has no slot.
    TearDown();
    make(10); // 5 groups of 5 queues
    qt_add(1, 5, 4, 1024, 512, 0);
    qt_add(2, 5, 4, 1024, 512, 0);
    for (int g = 1; g < 5; g++)
        qt_add(10 + g, 6, 2, 100 * g, 100, 0);
    std::string before = dump();
    calls.clear();
    uint32_t aps[2] = {0, 0};
    int out[2] = {-7, -7};
    EXPECT_EQ(qt_move(1, 5, 5, 4, 4096, 512, aps, 1, out), -1);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(qt_mod(1, 5, 5, 4, 4096, 512, 0), -1);
    EXPECT_EQ(dump(), before);

    // A client alone in its group frees the group by leaving it: the move
    // closes the old queue and opens the new one in the same slot.
    qt_del(2, 5);
    calls.clear();
    EXPECT_EQ(qt_move(1, 5, 5, 4, 4096, 512, aps, 1, out), 0);
    EXPECT_EQ(out[0], 1001);
    EXPECT_EQ(calls, (std::vector<std::string>{"delFwQueue 1001", "addFwQueue 1001 4096 512"}));

    // Two addresses at two access points, one placement each: the second
    // finds no group slot, so neither placement stays.
    qt_add(1, 5, 4, 4096, 512, 0); // client 1 now holds two memberships in 1001
    before = dump();
    calls.clear();
    cfgAggregationType = 2;
    uint32_t two_aps[2] = {0, 1};
    EXPECT_EQ(qt_move(1, 5, 9, 2, 1, 1, two_aps, 2, out), -1);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(calls.empty());
    cfgAggregationType = 1;
    // Same product and rates: one membership per address afterwards.
    EXPECT_EQ(qt_move(1, 5, 5, 4, 4096, 512, aps, 2, out), 0);
    EXPECT_EQ(members_of(0, 0, 1), 2);
    EXPECT_EQ(queuestable->qtable[0].clients, 2u);
}

TEST_F(Queues, GrowthKeepsIndexesNumbersAndCounts)
{
    for (int c = 1; c <= 5; c++)
        qt_add(c, 5, 4, 1024, 512, 0);
    qt_add(6, 5, 4, 2048, 512, 0);
    std::string before = dump();
    cfgMaxUsers = 100;
    calls.clear();
    ASSERT_EQ(create_queues_table(2), 1);
    EXPECT_EQ(MaxGroupsOfQueues, 90);
    EXPECT_EQ(MaxQueuesInGroup, 45);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(calls.empty());
    MaxUsers = 100;
    EXPECT_EQ(qt_add(7, 5, 4, 1024, 512, 0), 1003);
    // No growth when the limit did not go up.
    EXPECT_EQ(create_queues_table(2), 1);
    EXPECT_EQ(MaxGroupsOfQueues, 90);
}

TEST_F(Queues, GrowthIntoSmallerBandKeepsLargerSizes)
{
    TearDown();
    make(259); // 200 groups of 82 queues
    for (int g = 0; g < 200; g++)
        ASSERT_EQ(qt_add(g + 1, 1, 2, g + 1, 1, 0), 1000 + 200 * g + 1);
    ASSERT_EQ(qt_add(2000, 1, 2, 200, 1, 0), 1000 + 200 * 199 + 1);
    for (int q = 1; q < 82; q++) {
        ASSERT_EQ(qt_add(3000 + q, 1, 2, 200, 1, 0), 1000 + 200 * 199 + 2 * q + 1);
        ASSERT_EQ(qt_add(4000 + q, 1, 2, 200, 1, 0), 1000 + 200 * 199 + 2 * q + 1);
    }
    EXPECT_EQ(qt_add(5000, 1, 2, 200, 1, 0), -1); // all 82 queues full
    std::string before = dump();
    cfgMaxUsers = 300; // the band rule alone would give 130 groups of 66
    ASSERT_EQ(create_queues_table(2), 1);
    EXPECT_EQ(MaxGroupsOfQueues, 200);
    EXPECT_EQ(MaxQueuesInGroup, 82);
    EXPECT_EQ(dump(), before);
}

TEST_F(Queues, MemberStorageFollowsAggregationNotClientLimit)
{
    TearDown();
    make(12000);
    qt_add(1, 5, 4, 1024, 512, 0);
    EXPECT_LE(queuestable->qtable[0].queues[0].capacity, 4u);
    for (int c = 2; c <= 3; c++)
        qt_add(c, 6, 1000000, 1024, 512, 0);
    EXPECT_LE(queuestable->qtable[1].queues[0].capacity, 8u);
    for (int c = 4; c <= 100; c++)
        EXPECT_EQ(qt_add(c, 6, 1000000, 1024, 512, 0), 1201);
    EXPECT_EQ(queuestable->qtable[1].clients, 99u);
    EXPECT_LE(queuestable->qtable[1].queues[0].capacity, 2u * 99);
    for (int c = 2; c <= 100; c++)
        qt_del(c, 6);
    EXPECT_EQ(queuestable->qtable[1].queues[0].clients, nullptr); // freed with the queue
}

} // namespace kolvd_test_queues

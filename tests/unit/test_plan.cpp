// The firewall plan: the lines run for each table change, in order, and
// their effect in the simulated kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "conf.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/sim/sim.h"
#include "misc.h"
#include "plan.h"

namespace kolvd_test_plan {

// The line hook gets nothing but the text, so the lines it catches need a place outside the
// fixture. The list is built at first use and shared by all tests here, which is why SetUp empties
// it.
static std::vector<std::string> &lines()
{
    static std::vector<std::string> l;
    return l;
}
static void catch_line(const char *line) { lines().push_back(line); }
static bool quiet_log(int, const char *) { return true; }

// Runs each test on default settings, an emptied simulated kernel and an empty line list, so rule
// and pipe numbers can be written out as constants.
class Plan : public testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        co = cmdline_opts{};
        // With ipfw's force flag set, a flush does not stop to ask for confirmation.
        co.do_force = 1;
        sim_kernel().reset();
        lines().clear();
        ipfw_set_line_hook(catch_line);
        syslog_set_hook(quiet_log);
    }
    // The hooks and ipfw's options are global, so they are put back here; otherwise later tests in
    // the same program would still feed this list.
    void TearDown() override
    {
        ipfw_set_line_hook(nullptr);
        syslog_set_hook(nullptr);
        co = cmdline_opts{};
    }
    using Lines = std::vector<std::string>;
};

TEST_F(Plan, ClientWithOwnPipes)
{
    // Slot 0 gets rules 100 and 101 and pipes 1 and 2, upload first. The final 0 means no group
    // queue, so the client gets pipes of its own, configured before the rules that send to them.
    addFwRules(0, "10.0.0.5", 512, 1024, 0, 0, 0);
    EXPECT_EQ(lines(), (Lines{
                           "ipfw -q pipe 1 config bw 512Kbit/s",
                           "ipfw -q pipe 2 config bw 1024Kbit/s",
                           "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
                           "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
                       }));
    auto pipes = sim_kernel().pipes();
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].pipe_nr, 1);
    // K counts 1000 in a bandwidth: 512Kbit/s is 512000 bits per second.
    EXPECT_EQ(pipes[0].bandwidth, 512000);
    EXPECT_EQ(pipes[1].bandwidth, 1024000);
}

TEST_F(Plan, ClientInGroupQueue)
{
    // A group queue number replaces the client's own pipes: upload goes to 1001, download to the
    // next number, 1002, and the rates 512 and 1024 appear in no line.
    addFwRules(0, "10.0.0.5", 512, 1024, 0, 0, 1001);
    EXPECT_EQ(lines(), (Lines{
                           "ipfw -q add 100 set 2 queue 1001 ip from 10.0.0.5 to any",
                           "ipfw -q add 101 set 2 queue 1002 ip from any to 10.0.0.5",
                       }));
    EXPECT_TRUE(sim_kernel().pipes().empty());
}

TEST_F(Plan, OpenAndCloseGroupQueue)
{
    // Pipe and queue share a number: 1001 carries the first rate and masks on the source, 1002 the
    // second and masks on the destination. The full 32-bit mask gives each address a flow queue of
    // its own.
    addFwQueue(1001, 1024, 512);
    EXPECT_EQ(lines(), (Lines{
                           "ipfw -q pipe 1001 config bw 1024Kbps queue 16Kbytes",
                           "ipfw -q pipe 1002 config bw 512Kbps queue 16Kbytes",
                           "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
                           "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
                       }));
    auto queues = sim_kernel().queues();
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[0].parent_nr, 1001);
    EXPECT_EQ(queues[0].flow_mask.src_ip, 0xffffffffu);
    EXPECT_EQ(queues[1].flow_mask.dst_ip, 0xffffffffu);
    // In a queue size K counts 1024, unlike in a bandwidth: 16 * 1024 = 16384.
    EXPECT_EQ(queues[1].qsize, 16384);

    lines().clear();
    delFwQueue(1001);
    EXPECT_EQ(lines(), (Lines{
                           "ipfw -q pipe delete 1001",
                           "ipfw -q pipe delete 1002",
                           "ipfw -q queue delete 1001",
                           "ipfw -q queue delete 1002",
                       }));
    EXPECT_TRUE(sim_kernel().pipes().empty());
    EXPECT_TRUE(sim_kernel().queues().empty());
}

TEST_F(Plan, DeleteClient)
{
    testing::internal::CaptureStderr(); // the rules may be missing: warnings
    // Slot 2 owns rules 102 and 103 and pipes 3 and 4. The second argument decides about the
    // pipes: with 1 they are deleted too, with 4 only the rules go.
    delFwRules(2, 1);
    EXPECT_EQ(lines(), (Lines{"ipfw delete 102 103", "ipfw pipe delete 3", "ipfw pipe delete 4"}));
    lines().clear();
    delFwRules(2, 4);
    EXPECT_EQ(lines(), (Lines{"ipfw delete 102 103"}));
    testing::internal::GetCapturedStderr();
}

TEST_F(Plan, CountersReadAndReset)
{
    testing::internal::CaptureStderr();
    // Starting from values other than zero shows that the counters are added to, not overwritten.
    uint64_t in = 5, out = 6;
    get_counters(4, &in, &out);
    clear_counters(4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(), (Lines{"ipfw show 104", "ipfw show 105", "ipfw zero 104 105"}));
    EXPECT_EQ(in, 5u); // missing rules add nothing
    EXPECT_EQ(out, 6u);

    lines().clear();
    // A negative slot stands for no rules, so neither call may run a line.
    get_counters(-1, &in, &out);
    clear_counters(-1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Plan, CountersTakenInOneRequest)
{
    addFwRules(4, "10.0.0.5", 512, 1024, 0, 0, 0);
    SimKernel::Packet up;
    up.src = htonl(0x0a000005); // 10.0.0.5, network order
    up.dst = htonl(0x08080808);
    up.len = 1500;
    SimKernel::Packet down = up;
    std::swap(down.src, down.dst);
    down.len = 700;
    // evaluate returns the number of the rule that took the packet and counts its bytes there: two
    // uploads leave 3000 on rule 104, one download 700 on 105.
    EXPECT_EQ(sim_kernel().evaluate(up), 104);
    EXPECT_EQ(sim_kernel().evaluate(up), 104);
    EXPECT_EQ(sim_kernel().evaluate(down), 105);
    lines().clear();

    uint64_t far = 7;
    // 65640 cut to 16 bits is 104, whose 3000 bytes are still waiting, so a cut number would show
    // both here and in the take below.
    ipfw_counter_take(65536 + 104, &far); // would be rule 104 if cut to 16 bits
    EXPECT_EQ(far, 7u);

    uint64_t in = 10, out = 20;
    take_counters(4, &in, &out);
    EXPECT_EQ(in, 10u + 3000u);
    EXPECT_EQ(out, 20u + 700u);
    EXPECT_TRUE(lines().empty()); // no command line: one kernel request a rule

    take_counters(4, &in, &out); // zeroed by the first take
    EXPECT_EQ(in, 3010u);
    EXPECT_EQ(out, 720u);

    take_counters(6, &in, &out); // no such rules: nothing added
    take_counters(-1, &in, &out);
    EXPECT_EQ(in, 3010u);
    EXPECT_EQ(out, 720u);
}

// A client deleted after another kernel was installed below: its rules'
// bytes are taken from that kernel in the delete's own request, not lost.
TEST_F(Plan, DeleteTakesFromTheKernelInUse)
{
    uint64_t in = 0, out = 0;
    // This call has to come before the switch: it makes the plan open its socket on the first
    // kernel, so the delete below would miss the new kernel if it went on using that socket.
    delFwRulesTake(6, 4, &in, &out); // no such rules; the plan's socket, on the first kernel
    SimKernel other;
    KernelProvider *was = kern_set_provider(&other);
    addFwRules(4, "10.0.0.5", 512, 1024, 0, 0, 0);
    SimKernel::Packet up;
    up.src = htonl(0x0a000005);
    up.dst = htonl(0x08080808);
    up.len = 1500;
    SimKernel::Packet down = up;
    std::swap(down.src, down.dst);
    down.len = 700;
    EXPECT_EQ(other.evaluate(up), 104);
    EXPECT_EQ(other.evaluate(down), 105);
    lines().clear();
    // Slot 4 has rules 104 and 105 and pipes 5 and 6. The rules go in the kernel request that
    // returns their bytes, so only the pipe deletes show up as lines.
    delFwRulesTake(4, 1, &in, &out);
    // The old provider is put back before the checks, as "other" is a local and must not stay
    // installed after the test ends.
    kern_set_provider(was);
    EXPECT_EQ(in, 1500u);
    EXPECT_EQ(out, 700u);
    EXPECT_EQ(lines(), (Lines{"ipfw pipe delete 5", "ipfw pipe delete 6"}));
    EXPECT_EQ(other.rules().size(), 1u); // the default rule alone
}

TEST_F(Plan, ResetAtStart)
{
    testing::internal::CaptureStderr();
    // With an open start, a rule passing all traffic is added in set 3 before set 2, which holds
    // the client rules, is deleted. Being in another set, it outlasts that delete.
    cfgOpenStart = 1;
    clear_ruleset();
    EXPECT_EQ(lines(), (Lines{
                           "ipfw delete set 3",
                           "ipfw -q add 4999 set 3 allow ip from any to any",
                           "ipfw delete set 2",
                           "ipfw -q pipe flush",
                       }));
    lines().clear();
    // Set 3 is deleted in this case too, so the pass rule left by the first call goes and none
    // replaces it.
    cfgOpenStart = 0;
    clear_ruleset();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(), (Lines{"ipfw delete set 3", "ipfw delete set 2", "ipfw -q pipe flush"}));
}

TEST_F(Plan, SettingsAreReadForEveryLine)
{
    // Changed after SetUp, the start number must still reach the next line: 2000 + 6 gives rule
    // 2006, where a value remembered from earlier would give 106.
    cfgFwStart = 2000;
    addFwRules(6, "10.0.0.9", 1, 2, 0, 0, 1201);
    EXPECT_EQ(lines(), (Lines{
                           "ipfw -q add 2006 set 2 queue 1201 ip from 10.0.0.9 to any",
                           "ipfw -q add 2007 set 2 queue 1202 ip from any to 10.0.0.9",
                       }));
}

} // namespace kolvd_test_plan

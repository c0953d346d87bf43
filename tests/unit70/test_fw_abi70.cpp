// The build for hosts with the older kernel interface (KOLVD_FW_ABI=70),
// against its own library: the records, keyword rows and sizes that differ,
// the extra log lines of the lock layer and the request grammar, the altq
// queue lookup through the pf device, and the fatal reports of the counter
// take and the listing. (The interpreter's texts and statuses are also
// covered by the golden cases of kolvfw70.)
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../unit/test_ipfw_fixture.h"
#include "command.h"
#include "conf.h"
#include "fw_abi.h"
#include "ipfw/keywords.h"
#include "lock.h"
#include "plan.h"
#include "queues.h"

static_assert(KOLVD_FW_ABI == 70, "this runner is built against the older interface's library");

namespace kolvd_test_abi70 {

using kolvd_test_ipfw::FatalCase;
using kolvd_test_ipfw::IpfwTest;
using kolvd_test_ipfw::lit;

// ---- records and tables -------------------------------------------------------

TEST(Abi70Records, FlowIdHasNoFibByteAndOpcodesEndAtTagged)
{
    // The protocol comes one byte earlier than on the current interface; the
    // record keeps its size, so the shaper's record does too.
    EXPECT_EQ(offsetof(ipfw_flow_id, proto), 12u);
    EXPECT_EQ(offsetof(ipfw_flow_id, src_ip6), 16u);
    EXPECT_EQ(O_LAST_OPCODE, O_TAGGED + 1);
    EXPECT_STREQ(ipfw_opcode_name(O_TAGGED), "O_TAGGED");
    EXPECT_EQ(ipfw_opcode_name(O_TAGGED + 1), nullptr);
    // The forward address has a length byte and an 8-bit family.
    EXPECT_EQ(offsetof(ipfw_sockaddr_in, sin_family), 1u);
    EXPECT_EQ(sizeof(ipfw_sockaddr_in), 16u);
}

static int rows(const struct _s_x *t)
{
    int n = 0;
    while (t[n].s != nullptr)
        n++;
    return n;
}

TEST(Abi70Keywords, NoSetfibNoFibCongestionIsOne)
{
    EXPECT_EQ(rows(rule_actions), 24);
    EXPECT_EQ(rows(rule_options), 73);
    EXPECT_EQ(match_token(rule_actions, "setfib"), -1);
    EXPECT_EQ(match_token(rule_options, "fib"), -1);
    EXPECT_EQ(match_token(rule_action_params, "altq"), TOK_ALTQ);
    EXPECT_EQ(match_token(f_iptos, "congestion"), 0x01);
}

TEST(Abi70QueueSizes, BandRule)
{
    struct {
        int n, groups, queues;
    } cases[] = {
        {1, 5, 5},     {10, 5, 5},     {11, 20, 10},   {64, 20, 10},   {65, 65, 23},
        {258, 65, 32}, {259, 90, 52},  {260, 75, 55},  {999, 75, 69},  {1000, 90, 61},
        {9000, 90, 100}, // the cap of a group's 200 numbers holds here too
    };
    for (const auto &c : cases) {
        int g = 0, q = 0;
        qt_sizes(c.n, &g, &q);
        EXPECT_EQ(std::make_pair(g, q), std::make_pair(c.groups, c.queues)) << "n=" << c.n;
    }
}

// ---- log lines of the lock layer and the grammar ----------------------------

std::vector<std::pair<int, std::string>> caught;
bool catch_all(int type, const char *msg)
{
    caught.emplace_back(type, msg);
    return true;
}

class Abi70Logs : public testing::Test {
protected:
    void SetUp() override
    {
        caught.clear();
        syslog_set_hook(catch_all);
    }
    void TearDown() override { syslog_set_hook(nullptr); }
};

TEST_F(Abi70Logs, TableLocksAreLoggedOnEveryLockAndUnlock)
{
    {
        MutexHold ut(&LockUTable);
        MutexHold qt(&LockQTable);
    }
    std::vector<std::pair<int, std::string>> want = {
        {LOG_T_DEBUG, "Locking user table"},
        {LOG_T_DEBUG, "Locking user table"},
        {LOG_T_DEBUG, "Unlocking user table"},
        {LOG_T_DEBUG, "Unlocking user table"},
    };
    EXPECT_EQ(caught, want);
    caught.clear();
    { MutexHold fw(&LockFw); } // the interpreter's lock is ours, not logged
    EXPECT_TRUE(caught.empty());
}

TEST_F(Abi70Logs, ParsedRequestsAreLoggedAndGroupReportsAreGone)
{
    std::vector<char *> words(COMMAND_WORDS);
    std::vector<std::vector<char>> store(COMMAND_WORDS, std::vector<char>(COMMAND_WORD_SIZE));
    for (int i = 0; i < COMMAND_WORDS; i++)
        words[i] = store[i].data();
    struct {
        const char *request;
        int number;
        const char *logged; // nullptr: nothing
    } cases[] = {
        {"help", 1, nullptr},
        {"sh ver", 2, nullptr},
        {"add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0", 3, "add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"},
        {"del 7 2", 4, "del 7 2"},
        {"sh", 6, "sh"},
        {"info", 8, "info"},
        {"ping", 12, "ping"},
        {"show maxclients", 13, "show maxclients"},
        {"show maxgroups", 0, "Bad command"},
        {"sh maxgroups", 0, "Bad command"},
        {"show curgroups", 0, "Bad command"},
        {"sh curgroups", 0, "Bad command"},
        {"quit", 99, "Quit connection"},
        {"HELP", 0, "Bad command"},
    };
    for (const auto &c : cases) {
        caught.clear();
        EXPECT_EQ(parse_command(c.request, words.data()), c.number) << c.request;
        std::vector<std::pair<int, std::string>> want;
        if (c.logged != nullptr)
            want.emplace_back(LOG_T_DEBUG, c.logged);
        EXPECT_EQ(caught, want) << c.request;
    }
    EXPECT_STREQ(kVersion, "0.3.13");
}

// ---- the interpreter ----------------------------------------------------------

class Abi70Ipfw : public IpfwTest {
protected:
    void SetUp() override
    {
        IpfwTest::SetUp();
        altq_forget();
    }
    void TearDown() override
    {
        altq_forget();
        IpfwTest::TearDown();
    }

    static pf_altq queue(const char *ifname, const char *name, uint32_t qid)
    {
        pf_altq q{};
        strncpy(q.ifname, ifname, sizeof q.ifname - 1);
        strncpy(q.qname, name, sizeof q.qname - 1);
        q.qid = qid;
        return q;
    }

    // The interface's root entry (no queue) first, as the pf device lists it.
    static void two_queues()
    {
        sim_kernel().set_altq_queues(
            {queue("em0", "em0", 0), queue("em0", "voip", 7), queue("em0", "bulk", 9)});
    }

    // The opcodes and arguments of the action part of the last rule sent.
    std::vector<std::pair<int, uint32_t>> action_part()
    {
        std::vector<std::pair<int, uint32_t>> out;
        auto adds = trace.of(IP_FW_ADD);
        if (adds.empty())
            return out;
        const std::vector<uint8_t> &d = adds.back().data;
        std::vector<uint32_t> w(d.size() / 4);
        memcpy(w.data(), d.data(), w.size() * 4);
        const ip_fw *r = reinterpret_cast<const ip_fw *>(w.data());
        const uint32_t *cmd = w.data() + offsetof(ip_fw, cmd) / 4;
        for (int at = r->act_ofs; at < r->cmd_len;) {
            const ipfw_insn *c = reinterpret_cast<const ipfw_insn *>(cmd + at);
            uint32_t arg = c->opcode == O_ALTQ ? reinterpret_cast<const ipfw_insn_altq *>(c)->qid
                                               : c->arg1;
            out.emplace_back(c->opcode, arg);
            at += F_LEN(c) ? F_LEN(c) : 1;
        }
        return out;
    }
};

TEST_F(Abi70Ipfw, AltqStandsAfterLogAndBeforeTagWhateverTheOrderWritten)
{
    two_queues();
    const std::vector<std::pair<int, uint32_t>> want = {
        {O_LOG, 0}, {O_ALTQ, 9}, {O_TAG, 5}, {O_COUNT, 0}};
    for (const char *params : {"log logamount 0 altq bulk tag 5", "tag 5 altq bulk log logamount 0",
                               "altq bulk tag 5 log logamount 0"}) {
        trace.requests.clear();
        run(std::string("ipfw add 100 count ") + params + " ip from any to any");
        EXPECT_EQ(action_part(), want) << params;
    }
    // Alone: the action part is the queue and the action.
    trace.requests.clear();
    run("ipfw add 200 pipe 1 altq voip ip from 10.0.0.5 to any");
    EXPECT_EQ(action_part(), (std::vector<std::pair<int, uint32_t>>{{O_ALTQ, 7}, {O_PIPE, 1}}));
    // The console prints the rule back by the queue's name.
    std::string rules = sim_kernel().console("rules");
    EXPECT_NE(rules.find("00200 set 0 packets 0 bytes 0: pipe 1 altq voip ip from 10.0.0.5 to any"),
              std::string::npos)
        << rules;
}

TEST_F(Abi70Ipfw, AltqFatalReports)
{
    two_queues();
    const FatalCase cases[] = {
        {"ipfw add 100 count altq", 64, "missing altq queue name"},
        {"ipfw add 100 count altq voip altq bulk ip from any to any", 65,
         "altq cannot be specified more than once"},
        // Names are compared whole; the root entry of an interface names none.
        {"ipfw add 100 count altq voi ip from any to any", 65, "altq has no queue named `voi'"},
        {"ipfw add 100 count altq em0 ip from any to any", 65, "altq has no queue named `em0'"},
    };
    expect_fatal_lines(cases);
}

TEST_F(Abi70Ipfw, AltqListIsFetchedOnceAndNeverRefreshed)
{
    two_queues();
    run("ipfw add 100 count altq voip ip from any to any");
    ASSERT_EQ(action_part().front(), std::make_pair(static_cast<int>(O_ALTQ), 7u));
    // A queue made later is not seen, and the device is not asked again.
    sim_kernel().add_altq_queue(queue("em1", "late", 11));
    sim_kernel().fail("pf_open", EACCES);
    trace.requests.clear();
    run("ipfw add 110 count altq bulk ip from any to any");
    EXPECT_EQ(action_part().front(), std::make_pair(static_cast<int>(O_ALTQ), 9u));
    EXPECT_FATAL(run("ipfw add 120 count altq late ip from any to any"), 65,
                 lit("kolvd: altq has no queue named `late'\n"));
}

TEST_F(Abi70Ipfw, AltqDeviceFailuresWarnAndLeaveTheListEmpty)
{
    two_queues();
    struct {
        const char *fault;
        const char *warning;
    } cases[] = {
        {"pf_open", "kolvd: altq support opening pf(4) control device: Permission denied\n"},
        {"DIOCGETALTQS", "kolvd: altq support getting queue list: Permission denied\n"},
        {"DIOCGETALTQ", "kolvd: altq support getting queue list: Permission denied\n"},
    };
    for (const auto &c : cases) {
        altq_forget();
        sim_kernel().fail_clear();
        sim_kernel().fail(c.fault, EACCES);
        EXPECT_FATAL(run("ipfw add 100 count altq voip ip from any to any"), 65,
                     lit(std::string(c.warning) + "kolvd: altq has no queue named `voip'\n"))
            << c.fault;
    }
    // EBUSY ends the fetch quietly, with the queues fetched so far.
    altq_forget();
    sim_kernel().fail_clear();
    sim_kernel().fail("DIOCGETALTQ", EBUSY);
    EXPECT_FATAL(run("ipfw add 100 count altq voip ip from any to any"), 65,
                 "^kolvd: altq has no queue named `voip'\n$");
}

TEST_F(Abi70Ipfw, ListingCountsEveryRuleWhateverTheSetAndStoresTheLast)
{
    put_rule(100, 1, "10.0.0.5");
    put_rule(200, 2, "10.0.0.6");
    traffic("10.0.0.5", 300);
    traffic("10.0.0.6", 500);
    uint64_t area = 7;
    run_words({"ipfw", "set", "5", "show", "100"}, &area);
    EXPECT_EQ(area, 300u); // no set selection
    // Without numbers the area ends with the default rule's counter (the
    // count rules let both packets on to it).
    area = 7;
    run_words({"ipfw", "show"}, &area);
    EXPECT_EQ(area, 800u);
    // A bad word or a number without a rule: no warning, the area untouched.
    area = 7;
    testing::internal::CaptureStderr();
    run_words({"ipfw", "show", "1x", "300"}, &area);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(area, 7u);
}

TEST_F(Abi70Ipfw, CounterTakeOfAMissingRuleEndsTheProcess)
{
    put_rule(100, 2, "10.0.0.5");
    traffic("10.0.0.5", 300);
    uint64_t up = 0;
    EXPECT_EQ(ipfw_counter_take(100, &up), 0);
    EXPECT_EQ(up, 300u);
    // The take stands in for the zero of the rule, which ends this build.
    EXPECT_FATAL(ipfw_counter_take(101, &up), 69,
                 lit("kolvd: rule 101: setsockopt(IP_FW_ZERO): Invalid argument\n"));
}

TEST_F(Abi70Ipfw, ModifysTakeOfOldRulesThatAreMissingEndsTheProcess)
{
    conf_reset_defaults(); // rules at 100 + id
    put_rule(104, 2, "10.0.0.5");
    put_rule(105, 2, "10.0.0.6");
    traffic("10.0.0.5", 300);
    uint64_t in = 0, out = 0;
    delFwRulesTake(4, 4, &in, &out);
    EXPECT_EQ(std::make_pair(in, out), std::make_pair(uint64_t{300}, uint64_t{0}));
    EXPECT_EQ(sim_kernel().rules().size(), 1u); // only the default rule left
    put_rule(106, 2, "10.0.0.7");
    EXPECT_FATAL(delFwRulesTake(6, 4, &in, &out), 69,
                 lit("kolvd: rule 107: setsockopt(IP_FW_DEL): Invalid argument\n"));
}

TEST_F(Abi70Ipfw, LoggedReportsOfTheCurrentInterfaceEndTheProcess)
{
    const FatalCase cases[] = {
        {"ipfw -q", 64, "bad arguments, for usage summary ``ipfw''"},
        {"ipfw pipe", 64, "missing command"},
        {"ipfw nat 1 config if em0", 64, "bad command `nat'"},
        {"ipfw add 100 count ip from any to any recv", 64,
         "recv, xmit, via require interface name or address"},
        {"ipfw add 100 fwd", 64, "missing forward address[:port]"},
        {"ipfw table 1", 64, "table needs command"},
        {"ipfw table x list", 64, "table number required"},
        {"ipfw add 100 count ip from any to any fib 1", 64, "unrecognised option [-1] fib\n"},
        {"ipfw add 100 setfib 1 ip from any to any", 65, "invalid action setfib\n"},
    };
    expect_fatal_lines(cases);
}

TEST_F(Abi70Ipfw, QueueSizeLimitsAreFixed)
{
    // Whatever the kernel's variables say.
    long slots = 0;
    ASSERT_TRUE(sim_kernel().sysctl_value("net.inet.ip.dummynet.pipe_slot_limit", &slots));
    size_t len = sizeof slots;
    long big = 1000;
    ASSERT_EQ(kern_sysctlbyname("net.inet.ip.dummynet.pipe_slot_limit", nullptr, &len, &big,
                                sizeof big),
              0);
    const FatalCase cases[] = {
        {"ipfw pipe 1 config queue 101", 65, "2 <= queue size <= 100"},
        {"ipfw pipe 1 config queue 1048577bytes", 65, "queue size must be < 1MB"},
    };
    expect_fatal_lines(cases);
    EXPECT_EQ(run("ipfw pipe 1 config queue 100"), 0);
    EXPECT_EQ(trace.of(IP_DUMMYNET_CONFIGURE).size(), 1u);
}

} // namespace kolvd_test_abi70

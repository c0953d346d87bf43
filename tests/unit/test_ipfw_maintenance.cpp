// Maintenance commands: delete, zero and resetlog, flush with its
// confirmation, the set command, enable and disable.
#include <unistd.h>

#include <cstdio>

#include "test_ipfw_fixture.h"

namespace kolvd_test_ipfw_maintenance {

using namespace kolvd_test_ipfw;

// Each test runs command lines against the simulated kernel and checks both ends: the request
// words that the tracer recorded, through words(), and the rules left in the kernel, through
// rule_numbers(). Failures are injected by request name and cleared before the next step that
// needs the kernel to work.
class Maintenance : public IpfwTest {
protected:
    // Gives the first word of each request of this option, in the order sent. A request without
    // data shows as 0xdeadbeef, so that it can't pass for a word of 0.
    std::vector<uint32_t> words(int opt) const
    {
        std::vector<uint32_t> out;
        for (const auto &r : trace.of(opt))
            out.push_back(r.data.empty() ? 0xdeadbeef : r.word());
        return out;
    }
    // Lists the numbers in the kernel's own order. The default rule 65535 is included, so a
    // flushed kernel still gives one entry.
    static std::vector<int> rule_numbers()
    {
        std::vector<int> out;
        for (const auto &r : sim_kernel().rules())
            out.push_back(((const struct ip_fw *)r.data())->rulenum);
        return out;
    }
};

TEST_F(Maintenance, Delete)
{
    put_rule(100, 2);
    put_rule(101, 2);
    put_rule(300, 3);
    put_rule(301, 3);
    put_rule(500, 4);
    put_rule(500, 5);

    // A missing number warns and the next one is still sent.
    std::string err = err_of("ipfw delete 102 101");
    EXPECT_EQ(err, "kolvd: rule 102: setsockopt(IP_FW_DEL): Invalid argument\n");
    EXPECT_EQ(words(IP_FW_DEL), (std::vector<uint32_t>{102, 101}));

    EXPECT_EQ(run("ipfw delete set 3"), 0);
    // For a whole set, the set number travels in the number field and the set field stays 0.
    // Deleting a rule within a set, below, fills both.
    EXPECT_EQ(words(IP_FW_DEL).back(), IPFW_DEL_WORD(IPFW_DEL_SET, 0, 3));
    EXPECT_EQ(run("ipfw set 5 delete 500"), 0);
    EXPECT_EQ(words(IP_FW_DEL).back(), IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 5, 500));
    // 101 went by number, 300 and 301 with set 3, and 500 only from set 5; the 500 left is the one
    // in set 4.
    EXPECT_EQ(rule_numbers(), (std::vector<int>{100, 500, 65535}));

    sim_kernel().fail("IP_FW_DEL", EPERM);
    EXPECT_EQ(err_of("ipfw delete set 3"),
              "kolvd: rule 3: setsockopt(IP_FW_DEL): Operation not permitted\n");
    sim_kernel().fail_clear();

    // Nothing, or no number: nothing is sent.
    size_t before = fw_requests();
    EXPECT_EQ(run("ipfw delete"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "missing rule number"));
    // The first word that is no number ends the command, so the 100 after it is not sent either.
    EXPECT_EQ(err_of("ipfw delete foo 100"), "");
    EXPECT_EQ(fw_requests(), before);
    // A set prefix and a set argument exclude each other, and the process ends instead of choosing
    // one.
    EXPECT_FATAL(run("ipfw set 3 delete set 1"), 65, lit("kolvd: invalid syntax\n"));
}

TEST_F(Maintenance, DeleteUnderPrefixes)
{
    // The pipe has to exist before the delete, so a failure here stops the test.
    ASSERT_EQ(run("ipfw -q pipe 7 config bw 1"), 0);
    EXPECT_EQ(run("ipfw -q pipe delete 7"), 0);
    auto del = trace.of(IP_DUMMYNET_DEL);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].as<dn_pipe>().pipe_nr, 7);

    std::string err = err_of("ipfw nat delete 5");
    auto nat = trace.of(IP_FW_NAT_DEL);
    ASSERT_EQ(nat.size(), 1u);
    EXPECT_EQ(nat[0].word(), 5u);
    // Either outcome in the kernel passes, silence or a report; only the start of a report is
    // fixed.
    if (!err.empty()) {
        EXPECT_EQ(err.rfind("kolvd: rule 5 not available", 0), 0u) << err;
    }
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 0u);
}

TEST_F(Maintenance, ZeroAndResetlog)
{
    put_rule(100, 2, "10.0.0.1");
    put_rule(101, 2, "10.0.0.1");
    // Count rules pass the packet on, so both rules count it. Without this traffic the zero read
    // below would prove nothing.
    traffic("10.0.0.1", 500);

    EXPECT_EQ(run("ipfw zero 100 101"), 0);
    EXPECT_EQ(words(IP_FW_ZERO), (std::vector<uint32_t>{100, 101}));
    // Starts at 1 because a missing rule leaves the value untouched; reading 0 shows that the
    // counter was really stored.
    uint64_t v = 1;
    ipfw_counter(100, &v);
    EXPECT_EQ(v, 0u);

    EXPECT_EQ(run("ipfw zero"), 0);
    ASSERT_EQ(trace.of(IP_FW_ZERO).size(), 3u);
    EXPECT_EQ(trace.of(IP_FW_ZERO).back().len, 0u); // no argument: all rules

    // Out of range: logged and skipped; the other number is still zeroed.
    EXPECT_EQ(run("ipfw zero 70000 100 12x"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "Error when zeroing ipfw rule"));
    EXPECT_EQ(words(IP_FW_ZERO).back(), 100u);
    EXPECT_EQ(trace.of(IP_FW_ZERO).size(), 4u);

    EXPECT_EQ(run("ipfw set 2 zero 100"), 0);
    // The set sits above the 16-bit rule number: 2 << 16 | 100 is 0x20064, plus the flag that
    // limits the request to that set.
    EXPECT_EQ(words(IP_FW_ZERO).back(), IPFW_ZERO_IN_SET | (2u << 16) | 100u);
    EXPECT_EQ(run("ipfw resetlog 100"), 0);
    EXPECT_EQ(words(IP_FW_RESETLOG), (std::vector<uint32_t>{100}));

    EXPECT_EQ(err_of("ipfw zero 555"), "kolvd: rule 555: setsockopt(IP_FW_ZERO): Invalid argument\n");
    sim_kernel().fail("IP_FW_ZERO", EPERM);
    // A failure to zero all rules goes to the log and the command still returns 0, unlike a single
    // number, which is reported on standard error.
    EXPECT_EQ(run("ipfw zero"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "Error when zeroing all ipfw rule"));
    sim_kernel().fail_clear();

    // The 12x above starts with a digit and is merely skipped, whereas abc ends the process.
    EXPECT_FATAL(run("ipfw zero 100 abc"), 64, lit("kolvd: invalid rule number ``abc''\n"));
}

TEST_F(Maintenance, Flush)
{
    put_rule(100, 2);
    put_rule(300, 3);
    ASSERT_EQ(run("ipfw -q pipe 7 config bw 1"), 0);

    // Under a set prefix, flush is sent as the deletion of that set, so rule 100 and the pipe
    // stay.
    EXPECT_EQ(run("ipfw set 3 flush"), 0);
    EXPECT_EQ(words(IP_FW_DEL), (std::vector<uint32_t>{IPFW_DEL_WORD(IPFW_DEL_SET, 0, 3)}));
    EXPECT_EQ(rule_numbers(), (std::vector<int>{100, 65535}));
    EXPECT_EQ(sim_kernel().pipes().size(), 1u);

    EXPECT_EQ(run("ipfw -q pipe flush"), 0);
    EXPECT_EQ(trace.of(IP_DUMMYNET_FLUSH).size(), 1u);
    EXPECT_TRUE(sim_kernel().pipes().empty());
    EXPECT_EQ(trace.of(IP_FW_FLUSH).size(), 0u);

    EXPECT_EQ(run("ipfw flush"), 0);
    EXPECT_EQ(rule_numbers(), (std::vector<int>{65535}));

    sim_kernel().fail("IP_FW_FLUSH", EPERM);
    // A failed flush ends the process, whereas a failed delete only warns. The death test's child
    // can't clear the parent's injected failure, so that is done here.
    EXPECT_FATAL(run("ipfw flush"), 69, lit("kolvd: setsockopt(IP_FW_FLUSH): Operation not permitted\n"));
    sim_kernel().fail_clear();
    sim_kernel().fail("IP_FW_DEL", EPERM);
    EXPECT_FATAL(run("ipfw set 1 flush"), 69, lit("kolvd: setsockopt(IP_FW_DEL)"));
}

// Runs ipfw_flush(0) with the given text on standard input; returns whether
// it flushed and what it printed.
static std::pair<bool, std::string> flush_answering(Tracer &trace, const std::string &input)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    // With the write end closed, the reader meets the end of input after the text; otherwise the
    // inputs without a newline would block for ever.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // The end-of-file mark on stdin outlives the change of descriptor. Left set by an earlier
    // case, it could make the next one see no input.
    clearerr(stdin);
    size_t before = trace.of(IP_FW_FLUSH).size();
    testing::internal::CaptureStdout();
    // The argument 0 brings up the question even though SetUp leaves co.do_force at 1.
    ipfw_flush(0);
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    return {trace.of(IP_FW_FLUSH).size() > before, out};
}

TEST_F(Maintenance, FlushAsksWithoutForceOrQuiet)
{
    // The first letter decides, in either case. The question is printed once however many lines
    // are read, and the newline after it appears only when an answer was accepted, not at the end
    // of input.
    struct Case {
        const char *input;
        bool flushed;
        const char *out;
    } cases[] = {
        {"y\n", true, "Are you sure? [yn] \n"},
        {"Yes please\n", true, "Are you sure? [yn] \n"},
        {"n\n", false, "Are you sure? [yn] \n"},
        {"No\n", false, "Are you sure? [yn] \n"},
        {"maybe\n\nY\n", true, "Are you sure? [yn] \n"}, // other answers read again
        {"", false, "Are you sure? [yn] "},                // end of input
        {"x", false, "Are you sure? [yn] "},
    };
    for (const auto &c : cases) {
        auto [flushed, out] = flush_answering(trace, c.input);
        EXPECT_EQ(flushed, c.flushed) << c.input;
        EXPECT_EQ(out, c.out) << c.input;
    }
    co.do_quiet = 1; // -q never asks
    auto [flushed, out] = flush_answering(trace, "n\n");
    EXPECT_TRUE(flushed);
    EXPECT_EQ(out, "");
}

TEST_F(Maintenance, SetShowSwapMove)
{
    auto show = [&] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(run("ipfw set show"), 0);
        return testing::internal::GetCapturedStdout();
    };
    // The listing covers sets 0 to 30; set 31 is not shown.
    std::string all = "enable";
    for (int i = 0; i <= 30; i++)
        all += " " + std::to_string(i);
    EXPECT_EQ(show(), all + "\n");

    EXPECT_EQ(run("ipfw set disable 1 3"), 0);
    std::string want = "disable 1 3 enable 0 2";
    for (int i = 4; i <= 30; i++)
        want += " " + std::to_string(i);
    EXPECT_EQ(show(), want + "\n");
    // One bit per disabled set: 1 << 1 and 1 << 3 add up to 0xa.
    EXPECT_EQ(sim_kernel().disabled_sets(), 0xau);

    trace.requests.clear();
    EXPECT_EQ(run("ipfw set disable 1 enable 2"), 0);
    auto del = trace.of(IP_FW_DEL);
    ASSERT_EQ(del.size(), 1u);
    // Both lists go out in a single request of two masks, the sets to disable first: 1 << 1 is 2,
    // then 1 << 2 is 4 for those to enable.
    EXPECT_EQ(del[0].data.size(), 8u);
    EXPECT_EQ(del[0].word(0), 2u);
    EXPECT_EQ(del[0].word(1), 4u);

    put_rule(100, 4);
    EXPECT_EQ(run("ipfw set swap 4 6"), 0);
    // The second set named fills the set field and the first the number field, as the destination
    // and source do in the moves below.
    EXPECT_EQ(words(IP_FW_DEL).back(), IPFW_DEL_WORD(IPFW_SWAP_SETS, 6, 4));
    EXPECT_EQ(run("ipfw set move 6 to 7"), 0);
    EXPECT_EQ(words(IP_FW_DEL).back(), IPFW_DEL_WORD(IPFW_MOVE_SET, 7, 6));
    EXPECT_EQ(run("ipfw set move rule 100 to 9"), 0);
    EXPECT_EQ(words(IP_FW_DEL).back(), IPFW_DEL_WORD(IPFW_MOVE_RULE, 9, 100));
    // Rule 100 has gone from set 4 to 6, 7 and then 9. It is in front because the default rule
    // comes last.
    EXPECT_EQ(sim_kernel().rules().front().data()[offsetof(ip_fw, set)], 9);
}

TEST_F(Maintenance, SetFatalReports)
{
    // Numbers are checked at full width: cut to a byte, 257 would become 1 and 256 would become 0,
    // both valid sets. A rule to move must be below 65535, the default rule's number.
    const FatalCase cases[] = {
        {"ipfw set", 64, "set needs command"},
        {"ipfw set frob", 64, "invalid set command frob\n"},
        {"ipfw set swap 1", 64, "set swap needs 2 set numbers\n"},
        {"ipfw set swap 1 32", 65, "invalid set number 32\n"},
        {"ipfw set swap x 2", 65, "invalid set number x\n"},
        {"ipfw set swap 0 257", 65, "invalid set number 257\n"}, // never cut to a byte
        {"ipfw set move 5 to", 64, "syntax: set move [rule] X to Y\n"},
        {"ipfw set move 5 onto 6", 64, "syntax: set move [rule] X to Y\n"},
        {"ipfw set move 5 to 32", 65, "invalid dest. set 32\n"},
        {"ipfw set move 5 to 256", 65, "invalid dest. set 256\n"},
        {"ipfw set move 32 to 5", 65, "invalid source number 32\n"},
        {"ipfw set move rule 65535 to 1", 65, "invalid source number 65535\n"},
        {"ipfw set move rule 65536 to 1", 65, "invalid source number 65536\n"},
        {"ipfw set disable 1 enable 1", 65, "cannot enable and disable the same set\n"},
        {"ipfw set disable 32", 65, "invalid set number 32\n"},
        {"ipfw set enable 1 frob", 65, "invalid set command frob\n"},
    };
    // The helper adds a newline to each text, so a row that already ends in one expects two.
    expect_fatal_lines(cases);

    sim_kernel().fail("IP_FW_GET", EPERM);
    // The set states come from the rule list request, so a failed read is fatal here; a failed
    // enable or disable, below, only warns.
    EXPECT_FATAL(run("ipfw set show"), 71, lit("kolvd: getsockopt(IP_FW_GET)"));
    sim_kernel().fail_clear();
    sim_kernel().fail("IP_FW_DEL", EPERM);
    EXPECT_EQ(err_of("ipfw set enable 1"),
              "kolvd: set enable/disable: setsockopt(IP_FW_DEL): Operation not permitted\n");
}

TEST_F(Maintenance, EnableDisable)
{
    struct Case {
        const char *line, *var;
        long want;
    } cases[] = {
        {"ipfw disable firewall", "net.inet.ip.fw.enable", 0},
        {"ipfw enable firewall", "net.inet.ip.fw.enable", 1},
        {"ipfw enable one_pass", "net.inet.ip.fw.one_pass", 1},
        {"ipfw enable debug", "net.inet.ip.fw.debug", 1},
        {"ipfw enable verbose", "net.inet.ip.fw.verbose", 1},
        {"ipfw enable dyn_keepalive", "net.inet.ip.fw.dyn_keepalive", 1},
        {"ipfw disable dyn_keepalive", "net.inet.ip.fw.dyn_keepalive", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.line), 0);
        // Starts at -1, so a variable that was never found can't pass for 0 or 1.
        long v = -1;
        EXPECT_TRUE(sim_kernel().sysctl_value(c.var, &v)) << c.var;
        EXPECT_EQ(v, c.want) << c.line;
    }

    EXPECT_EQ(err_of("ipfw enable altq"), "");
    EXPECT_TRUE(sim_kernel().altq_running());
    // Asking for the state altq is already in counts as success, here and for the second disable.
    EXPECT_EQ(err_of("ipfw enable altq"), ""); // already running: silent
    EXPECT_EQ(err_of("ipfw disable altq"), "");
    EXPECT_FALSE(sim_kernel().altq_running());
    EXPECT_EQ(err_of("ipfw disable altq"), "");

    EXPECT_EQ(err_of("ipfw enable"), "kolvd: missing keyword to enable/disable\n\n");
    EXPECT_EQ(err_of("ipfw enable frob firewall"),
              "kolvd: unrecognize enable/disable keyword: frob\n\n");

    // Enabling altq takes two steps, opening the pf device and then starting it; each has its own
    // fatal text.
    sim_kernel().fail("pf_open", EACCES);
    EXPECT_FATAL(run("ipfw enable altq"), 69,
                 lit("kolvd: altq support opening pf(4) control device: Permission denied\n"));
    sim_kernel().fail_clear();
    sim_kernel().fail("DIOCSTARTALTQ", ENODEV);
    EXPECT_FATAL(run("ipfw enable altq"), 69, lit("kolvd: enabling altq"));
}

} // namespace kolvd_test_ipfw_maintenance

// Rule listing: byte counters stored for numbers, ranges and sets, the
// warnings, the buffer growth, test-only mode and the shaper prefix.
#include "test_ipfw_fixture.h"

namespace kolvd_test_ipfw_listing {

using namespace kolvd_test_ipfw;

class Listing : public IpfwTest {
protected:
    void SetUp() override
    {
        IpfwTest::SetUp();
        put_rule(100, 2, "10.0.0.1");
        put_rule(100, 5, "10.0.0.2"); // same number, other set
        put_rule(101, 2, "10.0.0.3");
        put_rule(200, 2, "10.0.0.4");
        traffic("10.0.0.1", 1000);
        traffic("10.0.0.2", 2000);
        traffic("10.0.0.3", 3000);
        traffic("10.0.0.3", 3000);
        traffic("10.0.0.4", 4000);
        traffic("10.9.9.9", 99); // the default rule
        trace.requests.clear();
    }

    // Runs "ipfw WORDS..." through ipfw_main with a counter area; returns
    // the area and the standard error text.
    std::pair<uint64_t, std::string> show(std::vector<std::string> words, uint64_t start = 7)
    {
        uint64_t v = start;
        words.insert(words.begin(), "ipfw");
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_words(words, &v), 0);
        return {v, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(Listing, NumbersRangesAndWarnings)
{
    struct Case {
        std::vector<std::string> words;
        uint64_t want;
        const char *err;
    } cases[] = {
        {{"show", "101"}, 6000, ""},
        {{"show", "200"}, 4000, ""},
        {{"show", "100"}, 2000, ""},            // both rules 100: the last one stays
        {{"show", "100-199"}, 6000, ""},        // last selected rule of the range
        {{"show", "150"}, 7, "kolvd: rule 150 does not exist\n"},
        {{"show", "102-199"}, 7, "kolvd: rule 102 does not exist\n"},
        {{"show", "101x", "200"}, 4000, "kolvd: invalid rule number: 101x\n"},
        {{"show", "101-"}, 7, "kolvd: rule 101 does not exist\n"}, // range 101..0
        {{"show", "200", "150"}, 4000, "kolvd: rule 150 does not exist\n"},
        {{"show"}, 13099, ""}, // the default rule is last (count rules pass every packet on)
        {{"list", "101"}, 6000, ""},
        {{"-a", "print", "101"}, 6000, ""},
        {{"set", "5", "show", "100"}, 2000, ""},
        {{"set", "2", "show", "100"}, 1000, ""}, // rules of other sets skipped
        {{"set", "5", "show", "101"}, 7, "kolvd: rule 101 does not exist\n"},
        {{"set", "2", "show"}, 4000, ""},       // last rule of set 2
        {{"pipe", "show"}, 7, ""},              // shaper records are not read
    };
    for (const auto &c : cases) {
        auto [v, err] = show(c.words);
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        EXPECT_EQ(v, c.want) << line;
        EXPECT_EQ(err, c.err) << line;
    }
    EXPECT_EQ(trace.of(IP_DUMMYNET_GET).size(), 1u);

    // ipfw_counter is "ipfw show N"; the packet counter is not returned.
    uint64_t v = 0;
    EXPECT_EQ(ipfw_counter(101, &v), 0);
    EXPECT_EQ(v, 6000u);
    // A listing run through ipfw_exec has no counter area.
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("ipfw show 101"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Listing, TestOnlyFetchesNothing)
{
    co.test_only = 1;
    auto [v, err] = show({"show", "101"});
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(err, "Testing only, list disabled\n");
    EXPECT_EQ(fw_requests(), 0u);
}

TEST_F(Listing, BufferGrowsUntilTheListFits)
{
    sim_kernel().reset();
    // 46 rules of 48 bytes and the default rule of 40: exactly 2248 bytes,
    // which fills the first buffer and asks once more.
    for (int i = 0; i < 46; i++)
        put_rule(1000 + i, 2, "10.1.0.1");
    traffic("10.1.0.1", 10);
    trace.requests.clear();
    auto [v, err] = show({"show", "1045"});
    EXPECT_EQ(v, 10u);
    auto gets = trace.of(IP_FW_GET);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].len, 2248u);
    EXPECT_EQ(gets[1].len, 4696u);

    for (int i = 46; i < 300; i++)
        put_rule(1000 + i, 2, "10.1.0.1");
    traffic("10.1.0.1", 10);
    trace.requests.clear();
    std::tie(v, err) = show({"show", "1299"});
    EXPECT_EQ(v, 10u);
    gets = trace.of(IP_FW_GET);
    std::vector<socklen_t> sizes;
    for (const auto &g : gets)
        sizes.push_back(g.len);
    EXPECT_EQ(sizes, (std::vector<socklen_t>{2248, 4696, 9592, 19384}));
}

TEST_F(Listing, DynamicRuleLineNeedsDynamicRules)
{
    co.do_dynamic = 1;
    testing::internal::CaptureStdout();
    show({"show"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Listing, KernelFailureIsFatal)
{
    sim_kernel().fail("IP_FW_GET", EPERM);
    EXPECT_FATAL(ipfw_counter(100, nullptr), 71,
                 lit("kolvd: getsockopt(IP_FW_GET): Operation not permitted\n"));
    sim_kernel().fail_clear();
    sim_kernel().fail("IP_DUMMYNET_GET", EPERM);
    EXPECT_FATAL(run("ipfw pipe show"), 71, lit("kolvd: getsockopt(IP_DUMMYNET_GET)"));
}

} // namespace kolvd_test_ipfw_listing

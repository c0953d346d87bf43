// The configuration file reader and the rules that turn keys into settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "conf.h"

namespace kolvd_test_conf {

class Conf : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_reset_defaults();
        char tmpl[] = "/tmp/kolvd-conf-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        conf_reset_defaults();
    }
    int read(const std::string &text)
    {
        FILE *f = fopen(path_.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return conf_read(path_.c_str());
    }
    std::string path_;
};

TEST_F(Conf, MissingFileChangesNothing)
{
    cfgServerPort = 1234;
    EXPECT_EQ(conf_read("/nonexistent/kolvd.conf"), 0);
    EXPECT_EQ(cfgServerPort, 1234);
}

TEST_F(Conf, PortRules)
{
    struct Case {
        const char *text;
        int port;
    } cases[] = {
        {"kolvd_port = \"7000\"\n", 7000},
        {"kolvd_port=\"7001\"\n", 7001},
        {"kolvd_port = 7000\n", 9876},             // no quotes: ignored
        {"kolvd_port = \"0\"\n", 9876},            // not above 0
        {"kolvd_port = \"abc\"\n", 9876},          // not a number
        {"kolvd_port = \"-5\"\n", 9876},
        {"kolvd_port = \"\"\n", 9876},             // empty value
        {"kolvd_port = \"80\"x\"\n", 9876},        // three quotes
        {"#kolvd_port = \"7000\"\n", 9876},        // comment
        {"//kolvd_port = \"7000\"\n", 9876},       // comment
        {"  #kolvd_port = \"7000\"\n", 9876},      // not a comment, but key "#kolvd_port"
        {"kolvd_\"port = \"7000\"\n", 9876},       // quote before "="
        {"kolvd_port = \"7000\"\r\n", 7000},     // CR kept: value 7000" still reads
        {"kolvd_port = \"7002\"\nkolvd_port = \"7003\"\n", 7002}, // first one counts
        {"KOLVD_PORT = \"7004\"\n", 9876},         // keys are case-sensitive
        {"\tkolvd_port\t=\t\"7005\"\t\n", 7005},
    };
    for (const auto &c : cases) {
        conf_reset_defaults();
        EXPECT_EQ(read(c.text), 1);
        EXPECT_EQ(cfgServerPort, c.port) << c.text;
    }
}

TEST_F(Conf, WindowsLineEndsKeepCarriageReturn)
{
    // The value becomes the text between the first quote and the CR: a
    // number still reads, a word no longer matches.
    read("kolvd_maxusers = \"200\"\r\nkolvd_secure = \"yes\"\r\n");
    EXPECT_EQ(cfgMaxUsers, 200);
    EXPECT_EQ(cfgSecureMode, 0);
    EXPECT_STREQ(get_conf_value("kolvd_secure"), "yes\"");
}

TEST_F(Conf, WordValues)
{
    struct Case {
        const char *text;
        int *setting;
        int expect;
    } cases[] = {
        {"kolvd_secure = \"YES\"\n", &cfgSecureMode, 1},
        {"kolvd_secure = \"true\"\n", &cfgSecureMode, 0},
        {"kolvd_mode = \"TTYS\"\n", &cfgRunMode, 2},
        {"kolvd_mode = \"other\"\n", &cfgRunMode, 1},
        {"kolvd_aggregation = \"ap\"\n", &cfgAggregationType, 2},
        {"kolvd_staticarp = \"yes\"\n", &cfgStaticArp, 1},
        {"kolvd_staticarp = \"yes\"\n", &cfgOpenStart, 0}, // other keys untouched
        {"kolvd_openstart = \"Yes\"\n", &cfgOpenStart, 1},
        {"kolvd_firstqueue = \"25000\"\n", &cfgFwQueueStart, 25000},
        {"kolvd_firstpipe = \"3000\"\n", &cfgFwQueuePipeStart, 3000},
        {"kolvd_firstrule = \"500\"\n", &cfgFwStart, 500},
    };
    for (const auto &c : cases) {
        conf_reset_defaults();
        read(c.text);
        EXPECT_EQ(*c.setting, c.expect) << c.text;
    }
}

TEST_F(Conf, RereadKeepsValuesOfRemovedKeys)
{
    read("kolvd_port = \"7000\"\nkolvd_secure = \"yes\"\n");
    read("kolvd_maxusers = \"100\"\n");
    EXPECT_EQ(cfgServerPort, 7000);
    EXPECT_EQ(cfgSecureMode, 1);
    EXPECT_EQ(cfgMaxUsers, 100);
    EXPECT_EQ(get_conf_value("kolvd_port"), nullptr); // pairs of the earlier read are gone
}

TEST_F(Conf, AtMost512PairsAndLongLinesSplit)
{
    std::string text;
    for (int i = 0; i < 600; i++)
        text += "key" + std::to_string(i) + " = \"v\"\n";
    text += "kolvd_port = \"7000\"\n";
    read(text);
    EXPECT_EQ(cfgArray.count, 512);
    EXPECT_EQ(cfgServerPort, 9876);

    // A line of more than 511 characters is read in pieces: its rest is a
    // line of its own.
    conf_reset_defaults();
    read(std::string(511, 'x') + "kolvd_port = \"7001\"\n");
    EXPECT_EQ(cfgServerPort, 7001);
}

TEST_F(Conf, PrepareValue)
{
    struct Case {
        const char *in;
        int ok;
        const char *out;
    } cases[] = {
        {"\"abc\"", 1, "abc"}, {"\"\"", 1, ""}, {"abc", 0, ""}, {"\"a\"b\"", 0, ""},
        {"\"abc", 0, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(prepare_value(buf), c.ok) << c.in;
        if (c.ok) {
            EXPECT_STREQ(buf, c.out);
        }
    }
}

TEST_F(Conf, KernelKeyAcceptsKnownNamesOnly)
{
    read("kolvd_kernel = \"bogus\"\n");
    EXPECT_STREQ(cfgKernel, "sim");
    read("kolvd_kernel = \"linux\"\n");
    EXPECT_STREQ(cfgKernel, "linux");
}

TEST(Ipv4Prefixes, ParseAndMatch)
{
    struct Case {
        const char *text;
        bool ok;
        std::vector<const char *> in, out; // peers inside, peers outside
    } cases[] = {
        {"", true, {"192.0.2.1", "10.1.2.3"}, {}},  // no prefix: every peer
        {"10.0.0.0/8", true, {"10.0.0.0", "10.255.255.255"}, {"11.0.0.1", "9.255.255.255"}},
        {" 192.0.2.7\t198.51.100.0/24 ", true, {"192.0.2.7", "198.51.100.200"},
         {"192.0.2.8", "198.51.101.1"}},
        {"10.1.2.3/16", true, {"10.1.0.1"}, {"10.2.0.1"}},  // host bits are dropped
        {"0.0.0.0/0", true, {"1.2.3.4", "255.255.255.255"}, {}},
        {"127.0.0.1/32", true, {"127.0.0.1"}, {"127.0.0.2"}},
        {"10.0.0.0/33", false, {}, {}},
        {"10.0.0.0/", false, {}, {}},
        {"10.0.0.0/-1", false, {}, {}},
        {"10.0.0/8", false, {}, {}},
        {"10.0.0.256", false, {}, {}},
        {"10.0.0.0/8,192.0.2.0/24", false, {}, {}},  // blanks separate, not commas
        {"10.0.0.0/8 example.org", false, {}, {}},     // no names
        {"::1", false, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<Ipv4Prefix> got = {{1, 1}};
        ASSERT_EQ(parse_ipv4_prefixes(c.text, &got), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(got.size(), 1u) << c.text; // left as it was
            continue;
        }
        auto host = [](const char *a) { return ntohl(inet_addr(a)); };
        for (const char *a : c.in)
            EXPECT_TRUE(ipv4_allowed(got, host(a))) << c.text << " " << a;
        for (const char *a : c.out)
            EXPECT_FALSE(ipv4_allowed(got, host(a))) << c.text << " " << a;
    }
}

TEST_F(Conf, ListenAndAllowKeepTheirValueWhenRefused)
{
    int before = conf_refusals();
    read("kolvd_listen = \"127.0.0.3\"\nkolvd_allow = \"10.0.0.0/8 192.0.2.7\"\n");
    EXPECT_STREQ(cfgListen, "127.0.0.3");
    EXPECT_STREQ(cfgAllow, "10.0.0.0/8 192.0.2.7");
    EXPECT_EQ(cfgAllowPrefixes.size(), 2u);
    EXPECT_EQ(conf_refusals(), before);
    // a value that does not parse is refused whole and counted
    read("kolvd_listen = \"localhost\"\nkolvd_allow = \"10.0.0.0/8 10.0.0.0/40\"\n");
    EXPECT_STREQ(cfgListen, "127.0.0.3");
    EXPECT_STREQ(cfgAllow, "10.0.0.0/8 192.0.2.7");
    EXPECT_EQ(cfgAllowPrefixes.size(), 2u);
    EXPECT_EQ(conf_refusals(), before + 2);
    // a removed key keeps its value; the empty value means every address
    // and every peer
    read("kolvd_port = \"9000\"\n");
    EXPECT_STREQ(cfgListen, "127.0.0.3");
    read("kolvd_listen = \"\"\nkolvd_allow = \"\"\n");
    EXPECT_STREQ(cfgListen, "");
    EXPECT_TRUE(cfgAllowPrefixes.empty());
    EXPECT_EQ(conf_refusals(), before + 2);
}

} // namespace kolvd_test_conf

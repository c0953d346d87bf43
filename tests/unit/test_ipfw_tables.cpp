// Lookup tables: add, delete, flush, list, option i and q, and the fatal
// reports.
#include <arpa/inet.h>

#include "test_ipfw_fixture.h"

namespace kolvd_test_ipfw_tables {

using namespace kolvd_test_ipfw;

// Each test passes whole ipfw command lines to run() and checks the result from several sides: the
// requests recorded in trace, the entries the simulated kernel holds in table(n), and the text
// printed.
class Tables : public IpfwTest {
protected:
    // Uses EXPECT_EQ because an ASSERT_ macro cannot be used in a function that returns a value;
    // after a failed run the captured text is still returned.
    static std::string list(const std::string &line)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(line), 0);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Tables, AddListDelete)
{
    EXPECT_EQ(run("ipfw table 1 add 10.0.0.0/8 42"), 0);
    auto add = trace.of(IP_FW_TABLE_ADD);
    ASSERT_EQ(add.size(), 1u);
    ipfw_table_entry e = add[0].as<ipfw_table_entry>();
    // The address is compared in network byte order, as inet_addr returns it, while the value
    // below is a plain host-order number.
    EXPECT_EQ(e.addr, inet_addr("10.0.0.0"));
    EXPECT_EQ(e.masklen, 8);
    EXPECT_EQ(e.value, 42u);
    EXPECT_EQ(e.tbl, 1);
    EXPECT_EQ(list("ipfw table 1 list"), "10.0.0.0/8 42\n");

    // A value written as an address is its number in host order.
    EXPECT_EQ(run("ipfw table 1 add 10.0.0.1 192.168.0.1"), 0);
    EXPECT_EQ(trace.of(IP_FW_TABLE_ADD).back().as<ipfw_table_entry>().value, 0xc0a80001u);
    EXPECT_EQ(trace.of(IP_FW_TABLE_ADD).back().as<ipfw_table_entry>().masklen, 32);
    std::string without = list("ipfw table 1 list");
    EXPECT_NE(without.find("10.0.0.1/32 3232235521\n"), std::string::npos) << without;
    std::string with = list("ipfw -i table 1 list");
    EXPECT_NE(with.find("10.0.0.1/32 192.168.0.1\n"), std::string::npos) << with;
    // Option i changes only how values are printed: the 42 stored as a number comes out as
    // 0.0.0.42.
    EXPECT_NE(with.find("10.0.0.0/8 0.0.0.42\n"), std::string::npos) << with;
    // Clears the setting behind option i, so that the rest of the test works with plain values.
    co.do_value_as_ip = 0;

    // The value is read as hexadecimal, giving 16, and the extra word after it does not make the
    // command fail.
    EXPECT_EQ(run("ipfw table 1 add 10.0.0.2 0x10 ignored"), 0);
    EXPECT_EQ(trace.of(IP_FW_TABLE_ADD).back().as<ipfw_table_entry>().value, 16u);
    EXPECT_EQ(run("ipfw table 1 add 10.0.0.3"), 0);
    EXPECT_EQ(trace.of(IP_FW_TABLE_ADD).back().as<ipfw_table_entry>().value, 0u);

    EXPECT_EQ(run("ipfw table 1 delete 10.0.0.3"), 0);
    // Four addresses were added and one deleted, which leaves three.
    EXPECT_EQ(sim_kernel().table(1).size(), 3u);
    EXPECT_EQ(run("ipfw table 1 flush"), 0);
    EXPECT_TRUE(sim_kernel().table(1).empty());
    EXPECT_EQ(list("ipfw table 1 list"), ""); // empty: nothing at all
}

TEST_F(Tables, AllTables)
{
    ASSERT_EQ(run("ipfw table 2 add 1.2.3.4 5"), 0);
    ASSERT_EQ(run("ipfw table 7 add 5.6.7.0/24 6"), 0);
    // Only tables that hold entries get a header, and only under "all"; listing a single table
    // prints bare entries.
    EXPECT_EQ(list("ipfw table all list"), "---table(2)---\n1.2.3.4/32 5\n---table(7)---\n5.6.7.0/24 6\n");
    trace.requests.clear();
    EXPECT_EQ(run("ipfw table all flush"), 0);
    auto flush = trace.of(IP_FW_TABLE_FLUSH);
    // One flush request goes out for each table number from 0 to 127, empty tables included. The
    // assertion also guards the index 127 below.
    ASSERT_EQ(flush.size(), 128u); // tables_max of the kernel
    EXPECT_EQ(flush[127].as<uint16_t>(), 127);
    EXPECT_TRUE(sim_kernel().table(7).empty());
}

TEST_F(Tables, LeadingPartOfTheCommandWarnsOnce)
{
    ASSERT_EQ(run("ipfw table 2 add 1.2.3.4 5"), 0);
    testing::internal::CaptureStdout();
    // The whole error text is compared, so a second warning would fail the test.
    EXPECT_EQ(err_of("ipfw table all l"), "kolvd: DEPRECATED: 'l' matched 'list' as a sub-string\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "---table(2)---\n1.2.3.4/32 5\n");
    EXPECT_EQ(err_of("ipfw table all f"), "kolvd: DEPRECATED: 'f' matched 'flush' as a sub-string\n");
    EXPECT_TRUE(sim_kernel().table(2).empty());
}

TEST_F(Tables, QuietReplacesAndTolerates)
{
    ASSERT_EQ(run("ipfw table 1 add 10.0.0.1 1"), 0);
    // A duplicate add is fatal without -q; 71 is EX_OSERR from sysexits.
    EXPECT_FATAL(run("ipfw table 1 add 10.0.0.1 2"), 71, lit("kolvd: setsockopt(IP_FW_TABLE_ADD): File exists\n"));
    EXPECT_FATAL(run("ipfw table 1 delete 10.9.9.9"), 71, lit("kolvd: setsockopt(IP_FW_TABLE_DEL): No such process\n"));

    EXPECT_EQ(run("ipfw -q table 1 add 10.0.0.1 2"), 0);
    auto t = sim_kernel().table(1);
    ASSERT_EQ(t.size(), 1u);
    // The new value shows that -q really replaced the entry and did not just swallow the error.
    EXPECT_EQ(t[0].value, 2u);
    EXPECT_EQ(err_of("ipfw -q table 1 delete 10.9.9.9"), "");

    // Other errors are fatal under -q as well.
    sim_kernel().fail("IP_FW_TABLE_ADD", ENOMEM);
    // The address is new to the table, so the failure comes from the injected ENOMEM and not from
    // a duplicate.
    EXPECT_FATAL(run("ipfw -q table 1 add 10.0.0.7"), 71, lit("kolvd: setsockopt(IP_FW_TABLE_ADD)"));
}

TEST_F(Tables, MissingCommandIsLogged)
{
    EXPECT_EQ(run("ipfw table 1"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "table needs command"));
    EXPECT_EQ(fw_requests(), 0u);
}

TEST_F(Tables, FatalReports)
{
    // Some numbers would pass if they were cut to a narrower type before the range check: 65537
    // becomes 1 in 16 bits, and 288 becomes 32 in 8 bits.
    const FatalCase cases[] = {
        {"ipfw table foo list", 64, "table number or 'all' keyword required"},
        {"ipfw table", 64, "table number or 'all' keyword required"},
        {"ipfw table 128 list", 64, "The table number exceeds the maximum allowed value (127)"},
        {"ipfw table 65537 list", 64, "The table number exceeds the maximum allowed value (127)"},
        {"ipfw table all add 1.2.3.4", 64, "table number required"},
        {"ipfw table all delete 1.2.3.4", 64, "table number required"},
        {"ipfw table 1 add", 64, "IP address required"},
        {"ipfw table 1 add 10.0.0.0/33", 65, "bad width ``33''"},
        {"ipfw table 1 add 10.0.0.0/288", 65, "bad width ``288''"},
        {"ipfw table 1 frob", 64, "invalid table command frob"},
    };
    expect_fatal_lines(cases);

    sim_kernel().fail("net.inet.ip.fw.tables_max", ENOENT);
    EXPECT_FATAL(run("ipfw table 1 list"), 1,
                 lit("kolvd: Failed sysctlbyname(\"net.inet.ip.fw.tables_max\")\n"));
    // The sysctl failure has to be lifted first, or the next list would stop there and never reach
    // IP_FW_TABLE_LIST.
    sim_kernel().fail_clear();
    ASSERT_EQ(run("ipfw table 1 add 10.0.0.1"), 0);
    sim_kernel().fail("IP_FW_TABLE_LIST", EPERM);
    EXPECT_FATAL(run("ipfw table 1 list"), 71, lit("kolvd: getsockopt(IP_FW_TABLE_LIST)"));
}

} // namespace kolvd_test_ipfw_tables

// The rule compiler: the golden corpus of accepted and refused rules, the
// limits of the work areas, the kernel's refusal, and the operand routines
// that other handlers share.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "ipfw/compiler.h"
#include "ipfw/ipfw.h"
#include "ipfw/names.h"
#include "ipfw_compile_helpers.h"

namespace kolvd_test_ipfw_compiler {

using kolvd_test_ipfw_helpers::CompilerFixture;
using kolvd_test_ipfw_helpers::GoldenCase;
using kolvd_test_ipfw_helpers::Outcome;

class Compiler : public CompilerFixture {
protected:
    void SetUp() override
    {
        CompilerFixture::SetUp();
        cap.verbose_limit = 100;
    }

    // Runs every case of a golden file; with KOLVD_GOLDEN_UPDATE set,
    // rewrites its expected lines instead.
    template <typename Run, typename Check>
    void golden(const char *name, Run runner, Check check)
    {
        std::vector<std::string> raw;
        std::string path = kolvd_test_ipfw_helpers::golden_path(name);
        auto cases = kolvd_test_ipfw_helpers::read_golden(path, &raw);
        ASSERT_GT(cases.size(), 50u) << path;
        std::vector<std::string> actual;
        for (const GoldenCase &c : cases) {
            Outcome o = runner(c.input);
            actual.push_back(o.text);
            check(c, o);
            if (!kolvd_test_ipfw_helpers::golden_update()) {
                EXPECT_EQ(o.text, c.expected) << name << ":" << c.line << ": " << c.input;
            }
        }
        if (kolvd_test_ipfw_helpers::golden_update())
            kolvd_test_ipfw_helpers::write_golden(path, raw, actual);
    }
};

TEST_F(Compiler, GoldenAccepted)
{
    golden(
        "compiler_accept.txt", [this](const std::string &in) { return run_line(in); },
        [](const GoldenCase &c, const Outcome &o) {
            EXPECT_EQ(o.adds.size(), 1u) << c.input;
            EXPECT_EQ(o.exit_status, -1) << c.input;
        });
}

TEST_F(Compiler, GoldenRefused)
{
    golden(
        "compiler_reject.txt", [this](const std::string &in) { return run_add(in); },
        [](const GoldenCase &c, const Outcome &o) {
            EXPECT_TRUE(o.adds.empty()) << c.input;
            // Either the process ends or the command is logged and ends.
            EXPECT_TRUE(o.exit_status > 0 || o.text.find("log: 4 ") != std::string::npos) << c.input;
        });
}

// The record as the kernel receives it for the daemon's first line: the
// header fields and the request length.
TEST_F(Compiler, DaemonLineRecordAndLength)
{
    Outcome o = run_add("add 1000 set 2 queue 1000 ip from 10.0.0.5 to any");
    ASSERT_EQ(o.adds.size(), 1u);
    const auto &r = o.adds[0];
    ASSERT_EQ(r.size(), offsetof(struct ip_fw, cmd) + 12);
    struct ip_fw h;
    memcpy(&h, r.data(), offsetof(struct ip_fw, cmd));
    EXPECT_EQ(h.rulenum, 1000);
    EXPECT_EQ(h.set, 2);
    EXPECT_EQ(h.act_ofs, 2);
    EXPECT_EQ(h.cmd_len, 3);
    EXPECT_EQ(h._pad, 0);
    EXPECT_EQ(h.next, 0u);
    EXPECT_EQ(h.pcnt, 0u);
}

// Long rules are refused before a work area overflows: the match area
// (255 words) and the record (246 words after its header).
TEST_F(Compiler, WorkAreasNeverOverflow)
{
    auto macs = [](int n) {
        std::string s = "add allow ip from any to any";
        for (int i = 0; i < n; i++)
            s += " MAC any any";
        return s;
    };
    // 35 MAC instructions of 7 words and the action fill the record exactly.
    Outcome fits = run_add(macs(35));
    ASSERT_EQ(fits.adds.size(), 1u) << fits.text;
    EXPECT_NE(fits.text.find("cmd_len=246 "), std::string::npos);

    for (int n : {36, 37, 40, 200}) {
        Outcome o = run_add(macs(n));
        EXPECT_TRUE(o.adds.empty()) << n;
        EXPECT_EQ(o.exit_status, -1) << n;
        EXPECT_NE(o.text.find("log: 4 rule too long"), std::string::npos) << n << o.text;
    }

    // Lists near the end of the match area: refused, never written past it.
    std::string base = "add allow ip from any to any";
    for (int i = 0; i < 3; i++) // 3 x 64 words
        base += " MAC any any src-ip6 1::1,2::2,3::3,4::4,5::5,6::6,7::7";
    std::string near_end = base;
    for (int i = 0; i < 7; i++) // 241 words used
        near_end += " MAC any any";
    std::string ten_ports = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20";
    std::string ten_addrs = "1.0.0.1,1.0.0.2,1.0.0.3,1.0.0.4,1.0.0.5,1.0.0.6,1.0.0.7,1.0.0.8,1.0.0.9,1.0.0.10";
    for (const std::string &tail :
         {base + " MAC any any src-ip6 1::1,2::2,3::3,4::4,5::5,6::6,7::7",
          near_end + " dst-port " + ten_ports, near_end + " src-ip " + ten_addrs,
          near_end + " // 123456789 123456789 123456789 123456789 123456789 123456789",
          near_end + " MAC any any keep-state"}) {
        Outcome o = run_add(tail);
        EXPECT_TRUE(o.adds.empty());
        EXPECT_EQ(o.exit_status, -1);
        EXPECT_NE(o.text.find("log: 4 rule too long"), std::string::npos) << o.text;
    }

    // The next rule compiles normally: nothing of the refused one is left.
    Outcome after = run_add("add 1000 set 2 queue 1000 ip from 10.0.0.5 to any");
    ASSERT_EQ(after.adds.size(), 1u);
    EXPECT_EQ(after.adds[0].size(), offsetof(struct ip_fw, cmd) + 12);
}

TEST_F(Compiler, KernelRefusalEndsTheProcess)
{
    cap.add_errno = EEXIST;
    Outcome o = run_add("add 65535 allow ip from any to any");
    EXPECT_EQ(o.adds.size(), 1u); // 65535 reaches the kernel
    EXPECT_EQ(o.exit_status, 69);
    EXPECT_NE(o.text.find("stderr: kolvd: getsockopt(IP_FW_ADD): File exists"), std::string::npos)
        << o.text;
}

TEST_F(Compiler, KernelVariablesThatCannotBeRead)
{
    cap.verbose_limit = -1;
    Outcome log = run_add("add count log ip from any to any");
    EXPECT_EQ(log.exit_status, 1);
    EXPECT_NE(log.text.find("sysctlbyname(\"net.inet.ip.fw.verbose_limit\")"), std::string::npos);

    cap.fibs = -1;
    Outcome fib = run_add("add setfib 0 ip from any to any");
    EXPECT_EQ(fib.exit_status, 65);
    EXPECT_NE(fib.text.find("fibs not suported."), std::string::npos);

    cap.fibs = 4;
    Outcome fib3 = run_add("add setfib 3 ip from any to any");
    EXPECT_EQ(fib3.adds.size(), 1u) << fib3.text;
}

// With option n, a valid rule is compiled and dropped; every later command
// of the process is a test too.
TEST_F(Compiler, TestOnlySendsNothing)
{
    Outcome o = run_line("ipfw -n add 100 allow ip from any to any");
    EXPECT_TRUE(o.adds.empty());
    EXPECT_EQ(o.text, "");
    Outcome later = run_line("ipfw add 100 allow ip from any to any");
    EXPECT_TRUE(later.adds.empty());
}

TEST(CompilerMasks, ContigmaskAndN2mask)
{
    struct {
        const char *mask;
        int bits;
    } v4[] = {{"255.255.255.0", 24}, {"255.0.255.0", -1}, {"0.0.0.0", 0},
              {"255.255.255.255", 32}, {"128.0.0.0", 1}, {"255.255.255.1", -1}};
    for (const auto &c : v4) {
        struct in_addr a;
        ASSERT_EQ(inet_aton(c.mask, &a), 1);
        EXPECT_EQ(contigmask((const uint8_t *)&a, 32), c.bits) << c.mask;
    }
    for (int n : {0, 1, 7, 8, 9, 64, 127, 128}) {
        struct in6_addr m;
        n2mask(&m, n);
        EXPECT_EQ(contigmask(m.s6_addr, 128), n);
    }
}

TEST(CompilerLookups, HostsAndAddresses)
{
    struct in_addr a;
    EXPECT_EQ(lookup_host("10.1", &a), 0);
    EXPECT_EQ(ntohl(a.s_addr), 0x0a000001u);
    EXPECT_EQ(lookup_host("localhost", &a), 0);
    EXPECT_EQ(ntohl(a.s_addr), 0x7f000001u);
    EXPECT_EQ(lookup_host("no.such.host.invalid", &a), -1);
    struct in6_addr a6;
    EXPECT_EQ(lookup_host6("2001:db8::1", &a6), 0);
    EXPECT_EQ(a6.s6_addr[0], 0x20);
    EXPECT_EQ(a6.s6_addr[15], 1);
    EXPECT_EQ(lookup_host6("no.such.host.invalid", &a6), -1);
    // Every numeric form reads as inet_aton reads it.
    for (const char *t : {"10.0.0.5", "0.0.0.0", "255.255.255.255", "010.0.0.5", "01.02.03.04",
                          "10.0.0.256", "1.2.3", "0x0a.0.0.1", "10.0.0.5 ", "1.2.3.4.5", "1..2.3",
                          "1.2.3.0009", "4294967295", "9.9.9.9x"}) {
        struct in_addr want;
        int ok = inet_aton(t, &want);
        a.s_addr = 0;
        EXPECT_EQ(lookup_host(t, &a), ok ? 0 : -1) << t;
        if (ok) {
            EXPECT_EQ(a.s_addr, want.s_addr) << t;
        }
    }
}

// Names (services, protocols, hosts, users, groups) are read from the
// system's databases once and kept until the next reload; literal numbers
// and addresses never reach them. The answers stay those of the databases.
TEST_F(Compiler, NamesAreReadOnceAndLiteralsNever)
{
    const char *lines[] = {
        "add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
        "add 101 set 2 pipe 2 ip from any to 10.0.0.5",
        "add 102 allow tcp from localhost smtp to any 80,ftp\\-data",
        "add 103 divert natd udp from any to any",
        "add 104 count 253 from any to any",
        "add 106 count ip from any to any uid root gid 0",
        "add 107 count ip from any to any uid 0 gid root",
    };
    ipfw_names_refresh();
    std::vector<std::string> first;
    for (const char *l : lines)
        first.push_back(run_add(l).text);
    unsigned long reads = names_database_reads();
    for (int round = 0; round < 20; round++)
        for (size_t i = 0; i < std::size(lines); i++)
            ASSERT_EQ(run_add(lines[i]).text, first[i]) << lines[i];
    EXPECT_EQ(names_database_reads(), reads);
    // A reload's refresh reads them again, with the same answers.
    ipfw_names_refresh();
    for (size_t i = 0; i < std::size(lines); i++)
        EXPECT_EQ(run_add(lines[i]).text, first[i]) << lines[i];
    EXPECT_GT(names_database_reads(), reads);

    reads = names_database_reads();
    struct in_addr a;
    struct in6_addr a6;
    EXPECT_EQ(lookup_host("10.0.0.256", &a), -1);
    EXPECT_EQ(lookup_host("1.2.3.4.", &a), -1);
    EXPECT_EQ(lookup_host("99999999999", &a), -1);
    EXPECT_EQ(lookup_host6("2001:db8::g", &a6), -1);
    EXPECT_EQ(lookup_host6("1.2.3.4", &a6), -1);
    // A protocol written as 0 is no protocol: the options begin there.
    Outcome o = run_add("add 105 count 0 from any to any");
    EXPECT_TRUE(o.adds.empty());
    EXPECT_NE(o.text.find("unrecognised option [-1] 0"), std::string::npos) << o.text;
    EXPECT_EQ(names_database_reads(), reads);
}

TEST(CompilerPorts, Strtoport)
{
    struct {
        const char *text;
        int proto;
        int value;
        size_t consumed;
    } cases[] = {
        {"80,90", 6, 80, 2},       {"0x50", 0, 80, 4},        {"010", 0, 8, 3},
        {"smtp", 6, 25, 4},        {"ftp\\-data", 6, 20, 9},  {"nosuch", 6, 0, 0},
        {"", 6, 0, 0},             {"ip", STRTOPORT_ETHER, 0x800, 2},
        {"ipx_8023", STRTOPORT_ETHER, 0x8137, 3}, {"bogus", STRTOPORT_ETHER, 0, 0},
        {"99999999999", 0, 0x7fffffff, 11},
    };
    for (const auto &c : cases) {
        std::string s = c.text;
        char *end;
        EXPECT_EQ(strtoport(s.data(), &end, 0, c.proto), c.value) << c.text;
        EXPECT_EQ((size_t)(end - s.data()), c.consumed) << c.text;
    }
}

} // namespace kolvd_test_ipfw_compiler

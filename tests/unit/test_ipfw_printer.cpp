// The rule printer: printed texts of common rules, the round trip (print,
// then compile, gives the same record) over the golden corpus and over
// generated rules, and the simulated kernel's "rules" listing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipfw/printer.h"
#include "ipfw_compile_helpers.h"
#include "kernel/sim/sim.h"

namespace kolvd_test_ipfw_printer {

using kolvd_test_ipfw_helpers::CompilerFixture;
using kolvd_test_ipfw_helpers::Outcome;

// Checks that rules and shaper settings printed as text mean the same as the records they came
// from. Command words are compiled through the fixture into record bytes, the printer turns these
// into text, and the text is either compared with a fixed string or compiled again and compared
// byte for byte. The input is a table of common rules, the golden corpus and the output of
// RuleGenerator. The last two parts do the like for the simulated kernel's console, whose state is
// shared and therefore reset around each use.
class Printer : public CompilerFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so that it cannot overwrite the limit set here. The value
        // shows up in printed rules: a plain "log" comes out as "log logamount 100".
        CompilerFixture::SetUp();
        cap.verbose_limit = 100;
    }

    // Compiles the words of an add command; the one record it sends.
    std::vector<uint8_t> compile(const std::string &words)
    {
        // The words must begin with "add". No record, or more than one, is reported as a failure
        // without stopping the test; the caller then gets an empty vector or the first record.
        Outcome o = run_add(words);
        EXPECT_EQ(o.adds.size(), 1u) << words << "\n" << o.text;
        return o.adds.empty() ? std::vector<uint8_t>() : o.adds[0];
    }

    static std::string text_of(const std::vector<uint8_t> &rec)
    {
        return ipfw_rule_text((const struct ip_fw *)rec.data());
    }

    // Print, compile the printed form, compare the bytes.
    void round_trip(const std::vector<uint8_t> &rec, const std::string &origin)
    {
        ASSERT_FALSE(rec.empty()) << origin;
        // ipfw_rule_command() is used and not text_of(), whose text leaves out the rule number and
        // the set; the byte comparison needs both back. The ASSERTs here leave only this method,
        // so a caller that loops goes on unless it checks for failures itself.
        std::string cmd = "add " + ipfw_rule_command((const struct ip_fw *)rec.data());
        Outcome again = run_add(cmd);
        ASSERT_EQ(again.adds.size(), 1u) << origin << "\nprinted: " << cmd << "\n" << again.text;
        EXPECT_EQ(again.adds[0], rec) << origin << "\nprinted: " << cmd << "\nfirst:\n"
                                      << kern_trace_rule(rec.data(), rec.size()) << "again:\n"
                                      << again.text;
        // Equal bytes are not enough: the printed form must also compile without a warning, so it
        // may not use spellings that the parser accepts but complains about.
        EXPECT_EQ(again.text.find("stderr:"), std::string::npos) << cmd << "\n" << again.text;
    }
};

TEST_F(Printer, TextsOfCommonRules)
{
    struct {
        const char *words, *text;
    } cases[] = {
        {"add 1000 set 2 queue 1000 ip from 10.0.0.5 to any", "queue 1000 ip from 10.0.0.5 to any"},
        {"add 1001 set 2 pipe 4 ip from any to 10.0.0.5", "pipe 4 ip from any to 10.0.0.5"},
        {"add 4999 set 3 allow ip from any to any", "allow ip from any to any"},
        {"add permit tcp from any to any setup keep-state",
         "allow tcp from any to any setup keep-state"},
        {"add count log ip from any to any", "count log logamount 100 ip from any to any"},
        {"add allow ip from any to any limit dst-port src-addr 10",
         "allow ip from any to any limit src-addr dst-port 10"},
        {"add prob 0.5 count ip from any to any", "prob 0.5 count ip from any to any"},
        {"add allow tag 5 ip from any to any in", "allow tag 5 ip from any to any in"},
        {"add // hello world", "count ip from any to any // hello world"},
        {"add allow MAC any any", "allow ip from any to any MAC any any"},
        {"add allow ip from any to any via any", "allow ip from any to any via any"},
        {"add deny { tcp or udp } from 10.0.0.0/8 1-1023 to not me 80,443 out",
         "deny { tcp or udp } from 10.0.0.0/8 1-1023 to not me 80,443 out"},
        {"add allow ip from 10.0.0.0/24{1,5-7,9} to table(3,7)",
         "allow ip from 10.0.0.0/24{1,5-7,9} to table(3,7)"},
        {"add unreach port ip from 1.2.3.4:255.0.255.0 to any",
         "unreach port ip from 1.0.3.0:255.0.255.0 to any"},
        {"add fwd 10.0.0.1,81 ip from any to any", "fwd 10.0.0.1:81 ip from any to any"},
        {"add fwd tablearg ip from any to table(1)", "fwd tablearg ip from any to table(1)"},
        {"add fwd 0.0.0.0:81 ip from any to any", "fwd tablearg:81 ip from any to any"},
        {"add allow ip from any to any iptos lowdelay,!congestion tcpflags syn,!ack,fin",
         "allow ip from any to any iptos lowdelay,!congestion tcpflags fin,syn,!ack"},
        {"add allow ip from any to any proto ipv6 MAC 00:11:22:33:44:55/24 any",
         "allow ip from any to any proto IPv6 MAC 00:11:22:00:00:00/24 any"},
        {"add check-state log logamount 1 whatever", "check-state log logamount 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text_of(compile(c.words)), c.text) << c.words;
}

TEST_F(Printer, RoundTripOfTheGoldenCorpus)
{
    auto cases = kolvd_test_ipfw_helpers::read_golden(
        kolvd_test_ipfw_helpers::golden_path("compiler_accept.txt"), nullptr);
    // Guards against a missing or cut corpus, with which the loop below would pass without testing
    // much.
    ASSERT_GT(cases.size(), 100u);
    for (const auto &c : cases) {
        Outcome o = run_line(c.input);
        ASSERT_EQ(o.adds.size(), 1u) << c.input;
        round_trip(o.adds[0], c.input);
    }
}

// Generated rules: random but valid texts over the whole language.
class RuleGenerator {
public:
    // The same seed gives the same rules on one build, so a failure can be repeated. Another
    // standard library or compiler may give others, since neither the distribution's algorithm nor
    // the order in which the operands of + are evaluated is fixed by the standard.
    explicit RuleGenerator(unsigned seed) : rng_(seed) {}

    std::string rule()
    {
        // The pieces are appended in the order the grammar wants them: number, set, probability,
        // action, log, tag, then protocol and addresses, options, and the comment. Each optional
        // piece is drawn on its own, so unusual combinations turn up as well.
        std::string r = "add";
        if (chance(50))
            r += " " + num(1, 65534);
        if (chance(50))
            r += " set " + num(0, 31);
        if (chance(15))
            r += " prob " + pick({"0.5", "0.001", "0.999999", "0.3333333333", "1e-05", "0.75"});
        bool check_state = chance(5);
        r += " " + (check_state ? std::string("check-state") : action());
        if (chance(25))
            r += chance(50) ? " log" : " log logamount " + num(0, 1000);
        if (!check_state && chance(20))
            r += std::string(chance(50) ? " tag " : " untag ") + (chance(10) ? "tablearg" : num(1, 65534));
        // A check-state has no body: TextsOfCommonRules shows that words after it are lost, so
        // options added here would test nothing.
        if (check_state)
            return r;

        proto_ = 0;
        // Rules without a protocol and addresses. proto_ stays 0, which keeps flow-id away from
        // them, and state_ records whether the single option drawn was already keep-state.
        if (chance(15)) { // options only
            r += " " + pick({"MAC any any", "in", "out", "layer2", "keep-state", "via em0"});
            state_ = r.find("keep-state") != std::string::npos;
        } else {
            state_ = false;
            // One piece at a time: the protocol decides the address family.
            r += " " + protocol();
            r += " from " + address();
            r += ports();
            r += " to " + address();
            r += ports();
        }
        int n = (int)next(0, 6);
        for (int i = 0; i < n; i++)
            r += " " + option();
        // A rule gets at most one of keep-state and limit, so this is skipped when the body
        // already has one. None of the options from option() creates state.
        if (!state_ && chance(20))
            r += chance(50) ? " keep-state" : " limit " + pick({"src-addr", "all", "dst-port src-addr", "dst-addr src-port"}) + " " + num(1, 65534);
        // Must come last, since everything after // belongs to the comment and later options would
        // be swallowed by it.
        if (chance(15))
            r += " // " + pick({"x", "hello world", "a b  c", "client 42", "0123456789abcdef"});
        return r;
    }

private:
    std::mt19937 rng_;
    // The family of the rule being built, set by protocol() before address() and option() read it.
    // They only ask whether it is 41, meaning IPv6; the other values are all treated alike.
    uint8_t proto_ = 0;
    bool state_ = false;

    // Both ends are included, and lo must not be above hi, which the distribution requires.
    // Callers that draw a range therefore use the first number as the lower bound of the second.
    unsigned next(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); }
    bool chance(unsigned percent) { return next(1, 100) <= percent; }
    std::string num(unsigned lo, unsigned hi) { return std::to_string(next(lo, hi)); }
    std::string pick(std::initializer_list<const char *> l)
    {
        // The list must not be empty, or size() - 1 would wrap around to a huge index.
        auto it = l.begin();
        std::advance(it, next(0, (unsigned)l.size() - 1));
        return *it;
    }
    std::string ip4() { return num(1, 223) + "." + num(0, 255) + "." + num(0, 255) + "." + num(0, 255); }
    std::string hex16(unsigned lo)
    {
        char b[8];
        snprintf(b, sizeof b, "%x", next(lo, 0xffff));
        return b;
    }
    std::string ip6()
    {
        std::string a = "2001:db8:" + hex16(0);
        return a + "::" + hex16(1);
    }

    std::string action()
    {
        switch (next(0, 17)) {
        case 0: return "allow";
        case 1: return "deny";
        case 2: return "count";
        case 3: return "pipe " + (chance(10) ? std::string("tablearg") : num(1, 65534));
        case 4: return "queue " + num(1, 65534);
        case 5: return "skipto " + num(1, 65534);
        case 6: return "reject";
        case 7: return "reset";
        case 8: return "unreach " + pick({"net", "host", "port", "needfrag", "filter-prohib", "0", "200"});
        case 9: return "unreach6 " + pick({"no-route", "admin-prohib", "address", "port", "7"});
        case 10: return "reset6";
        case 11: return "divert " + num(1, 65534);
        case 12: return "tee " + num(1, 65534);
        case 13: return "nat " + num(1, 65534);
        case 14: return "fwd " + ip4() + (chance(50) ? ":" + num(1, 65535) : std::string());
        case 15: return "netgraph " + num(1, 65534);
        case 16: return "ngtee " + num(1, 65534);
        default: return "setfib 0";
        }
    }

    std::string protocol()
    {
        // In a block the choice follows the family its addresses may have: "{ icmp or ipv6 }"
        // counts as IPv6, "{ tcp or all }" as unrestricted. proto_ must be set in every branch,
        // since address() is called right after this.
        switch (next(0, 9)) {
        case 0: proto_ = 6; return "tcp";
        case 1: proto_ = 17; return "udp";
        case 2: proto_ = 1; return "icmp";
        case 3: proto_ = 41; return "ip6";
        case 4: proto_ = 0; return "ip4";
        case 5: proto_ = 6; return "not tcp";
        case 6: proto_ = 17; return "{ tcp or udp }";
        case 7: proto_ = 41; return "{ icmp or ipv6 }";
        case 8: proto_ = 0; return "{ tcp or all }";
        default: proto_ = 0; return "ip";
        }
    }

    std::string one_address()
    {
        // An IPv6 rule may hold only IPv6 addresses, so this branch never falls through to the
        // IPv4 forms. Other rules get mostly IPv4 forms.
        if (proto_ == 41) {
            switch (next(0, 4)) {
            case 0: return ip6();
            case 1: return ip6() + "/" + num(1, 127);
            case 2: return "me6";
            case 3: return ip6() + "," + ip6() + "/64";
            default: return "::/0," + ip6();
            }
        }
        switch (next(0, 9)) {
        case 0: return ip4();
        case 1: return ip4() + "/" + num(1, 32);
        case 2: return ip4() + ":" + ip4();
        case 3: return "me";
        case 4: return "table(" + num(0, 65535) + ")";
        case 5: return "table(" + num(0, 65535) + "," + num(0, 100000) + ")";
        case 6: {
            // One address and 1 to 30 more, each with an optional mask, so the record grows to
            // very different lengths.
            std::string l = ip4();
            for (unsigned i = next(1, 30); i > 0; i--)
                l += "," + ip4() + (chance(30) ? "/" + num(8, 31) : std::string());
            return l;
        }
        case 7: {
            unsigned w = next(24, 31);
            unsigned size = 1u << (32 - w);
            std::string s = "10." + num(0, 255) + "." + num(0, 255) + ".0/" + std::to_string(w) + "{";
            unsigned a = next(0, size - 1), b = next(a, size - 1);
            return s + std::to_string(a) + (chance(50) ? "-" + std::to_string(b) : std::string()) + "}";
        }
        case 8: return ip6(); // an IPv6 literal in any rule
        default: return ip6() + "/" + num(16, 64);
        }
    }

    std::string address()
    {
        switch (next(0, 5)) {
        case 0: return "any";
        case 1: return "not " + one_address();
        case 2: return "{ " + one_address() + " or " + one_address() + " }";
        case 3: return "{ " + one_address() + " or any }";
        default: return one_address();
        }
    }

    std::string port_list(unsigned max)
    {
        std::string l;
        for (unsigned i = next(1, max); i > 0; i--) {
            // A range starts at the port just drawn and ends at or above it, so it is never
            // reversed; both ends may be equal.
            unsigned a = next(0, 65535);
            l += (l.empty() ? "" : ",") + std::to_string(a);
            if (chance(30))
                l += "-" + num(a, 65535);
        }
        return l;
    }

    std::string ports()
    {
        if (!chance(30))
            return "";
        // Most lists are short, with up to 4 entries; one in twenty may have up to 62, to reach
        // long port instructions too.
        return std::string(chance(20) ? " not " : " ") + port_list(chance(5) ? 62 : 4);
    }

    std::string simple_option()
    {
        // The bound must match the cases: 44 falls to the default, so a new option needs both a
        // case and a higher bound, or it will never be drawn.
        switch (next(0, 44)) {
        case 0: return "in";
        case 1: return "out";
        case 2: return "layer2";
        case 3: return "diverted";
        case 4: return "diverted-loopback";
        case 5: return "frag";
        case 6: return "established";
        case 7: return "setup";
        case 8: return "verrevpath";
        case 9: return "antispoof";
        case 10: return "ipsec";
        case 11: return "ipv4";
        case 12: return "ipv6";
        // The added ",1-2" makes sure that this branch is always a list, even when port_list()
        // gives a single number, so it differs from the plain value in the other branch. iplen
        // does the same with ",0-1".
        case 13: return "tagged " + (chance(30) ? port_list(3) + ",1-2" : num(1, 65534));
        case 14: return "uid 0";
        case 15: return "gid 0";
        case 16: return "jail " + num(0, 1000);
        case 17: return pick({"via ", "xmit ", "recv "}) + pick({"em0", "em*", "vlan100", "192.168.0.1", "ng[0-9]"});
        case 18: return "fib 0";
        case 19: return "ipoptions " + pick({"ssrr", "!lsrr,rr", "ts,!ssrr"});
        case 20: return "iptos " + pick({"lowdelay", "congestion,!throughput", "mincost", "!reliability"});
        case 21: return "tcpflags " + pick({"syn", "syn,!ack", "fin,psh,!rst,urg"});
        case 22: return "tcpoptions " + pick({"mss", "!sack,window", "ts,cc"});
        case 23: return "iplen " + (chance(50) ? num(0, 65535) : port_list(3) + ",0-1");
        case 24: return "ipid " + num(0, 65535);
        case 25: return "ipttl " + (chance(50) ? num(0, 255) : num(0, 9) + "-" + num(10, 255));
        case 26: return "tcpdatalen " + num(0, 1500);
        case 27: return "ipprecedence " + num(0, 7);
        case 28: return "ipversion " + pick({"4", "6"});
        case 29: return "tcpseq " + num(0, 4000000000u);
        case 30: return "tcpack " + num(0, 4000000000u);
        case 31: return "tcpwin " + num(0, 65535);
        case 32: return "icmptypes " + num(0, 31) + "," + num(0, 31);
        // Reaches past 2147483647, so a value handled as a signed int anywhere on the way would
        // not survive the round trip.
        case 33: return "icmp6types " + num(0, 201) + "," + num(0, 201);
        case 34: return "ext6hdr " + pick({"frag", "hopopt,route", "ah,esp,dstopt", "rthdr0,rthdr2"});
        case 35: return "src-ip " + (chance(50) ? ip4() : ip4() + "/" + num(1, 31));
        case 36: return "dst-ip " + pick({"me", "table(9)", "10.0.0.0/24{1-3}"});
        case 37: return "src-ip6 " + ip6() + "," + ip6();
        case 38: return "dst-ip6 " + pick({"me", "::1", "fe80::/10"});
        case 39: return "src-port " + port_list(5);
        case 40: return "dst-port " + port_list(5);
        case 41: return "MAC " + pick({"any", "00:11:22:33:44:55", "00:11:22:33:44:55/36", "0:1:2:3:4:5&ff:0:ff:0:ff:0"}) + " " + pick({"any", "aa:bb:cc:dd:ee:ff"});
        case 42: return "mac-type " + pick({"ip", "arp,ipv6", "0x8100-0x8137", "2048"});
        case 43: {
            // The option changes the family that later options see. Any value but 41 serves, so
            // proto_ is set even when this option stands inside an or-block.
            std::string p = pick({"tcp", "udp", "ip4", "47"});
            proto_ = p == "ip4" ? 0 : 1; // no longer IPv6: no flow-id after it
            return "proto " + p;
        }
        default: return "tagged tablearg";
        }
    }

    std::string option()
    {
        // A block holds two or three options, and its first member is never negated. flow-id is
        // drawn only outside blocks and only while proto_ is still 41, with labels of at most 20
        // bits.
        if (chance(15)) { // an or-block
            std::string b = "{ " + simple_option();
            for (unsigned i = next(1, 2); i > 0; i--)
                b += " or " + std::string(chance(20) ? "not " : "") + simple_option();
            return b + " }";
        }
        if (proto_ == 41 && chance(10))
            return "flow-id " + num(0, 0xfffff) + (chance(50) ? "," + num(0, 0xfffff) : std::string());
        std::string o = simple_option();
        return (chance(20) ? "not " : "") + o;
    }
};

TEST_F(Printer, RoundTripOfGeneratedRules)
{
    RuleGenerator gen(20261220);
    for (int i = 0; i < 3000; i++) {
        std::string words = gen.rule();
        Outcome o = run_add(words);
        ASSERT_EQ(o.adds.size(), 1u) << words << "\n" << o.text;
        round_trip(o.adds[0], words);
        // A failed ASSERT in round_trip() returns only from there. Without this test one fault in
        // the printer could be repeated for thousands of rules and bury the first report.
        if (HasFailure())
            break;
    }
}

// The console of the simulated kernel lists every rule through the printer.
TEST(PrinterConsole, RulesListing)
{
    // Connects the printer to the simulated kernel, whose console then writes rules as text.
    ipfw_printer_register();
    SimKernel &k = sim_kernel();
    k.reset();
    // The provider and the options in co are global to the process, so both are saved and put back
    // for the tests that follow. test_only is cleared so that the adds really reach the kernel.
    KernelProvider *old = kern_set_provider(&k);
    cmdline_opts saved = co;
    co.test_only = 0;
    for (const char *l : {"ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
                          "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
                          "ipfw -q add 4999 set 3 allow ip from any to any"}) {
        // A writable copy is needed, because ipfw_exec() takes a pointer to characters that are
        // not const.
        std::string line = l;
        ipfw_exec(line.data());
    }
    co = saved;
    kern_set_provider(old);
    // Numbers are padded to five digits. The last rule was not added here: it is the default rule
    // 65535, which is present after a reset.
    EXPECT_EQ(k.console("rules"), "00100 set 2 packets 0 bytes 0: pipe 1 ip from 10.0.0.5 to any\n"
                                  "00101 set 2 packets 0 bytes 0: pipe 2 ip from any to 10.0.0.5\n"
                                  "04999 set 3 packets 0 bytes 0: allow ip from any to any\n"
                                  "65535 set 31 packets 0 bytes 0: deny ip from any to any\n"
                                  "#END#\n");
    // The simulated kernel outlives this test, so its rules are removed here and do not appear in
    // another test's listing.
    k.reset();
}

// The shaper's listing ("pipes", kolvfw -s): every parameter the records
// hold is printed, and the line, made a config command again, configures
// the same records.
class ShaperListing : public CompilerFixture {
protected:
    // Refers to the one shared instance, not to a copy; that is why it is reset both before and
    // after each test.
    SimKernel &k = sim_kernel();

    void SetUp() override
    {
        CompilerFixture::SetUp();
        k.reset();
    }
    void TearDown() override
    {
        k.reset();
        CompilerFixture::TearDown();
    }

    // The kernel's shaper records, byte for byte.
    std::string records() const
    {
        // Whole structures are copied, unused bytes included. Two configurations are therefore
        // equal only if nothing is left behind a shorter interface name or in a field that the
        // listing does not show.
        std::string out;
        for (const dn_pipe &p : k.pipes())
            out.append(reinterpret_cast<const char *>(&p), sizeof p);
        for (const dn_flow_set &q : k.queues())
            out.append(reinterpret_cast<const char *>(&q), sizeof q);
        return out;
    }

    // A listing line as a config command: "pipe N ..." -> "pipe N config
    // ..."; "mask none" is the listing's word for no mask.
    static std::string config_line(std::string line)
    {
        // Finds the second space, the one after the number: "queue 9 pipe 7 mask none queue 50"
        // becomes "queue 9 config pipe 7 queue 50". The line must have a word after the number,
        // since insert() throws when no second space is found.
        size_t sp = line.find(' ', line.find(' ') + 1);
        line.insert(sp, " config");
        size_t none = line.find(" mask none");
        if (none != std::string::npos)
            line.erase(none, 10);
        return "ipfw -q " + line;
    }
};

TEST_F(ShaperListing, PrintsEveryParameterAndRoundTrips)
{
    // Fractions are listed as a decimal that gives the same stored integer, not as typed. A plr of
    // 0.3333333333 comes back as 0.3333333334, and both are stored as 715827882. Likewise 8e-06 is
    // above 0, so it passes the range check, yet times 65536 it is 0.52 and is stored as 0 again.
    // Where no queue size was given, the listing shows the kernel's 50 slots.
    struct {
        const char *config, *listed;
    } cases[] = {
        // The lines the daemon makes stay as they were.
        {"pipe 7 config bw 512Kbps queue 16Kbytes", "pipe 7 bw 512000 delay 0 queue 16384B"},
        {"queue 9 config pipe 7 mask src-ip 0xffffffff queue 16Kbytes",
         "queue 9 pipe 7 weight 1 mask src-ip 0xffffffff queue 16384B"},
        {"queue 9 config pipe 7 weight 5", "queue 9 pipe 7 weight 5 mask none queue 50"},
        // From the manuals.
        {"pipe 1 config mask src-ip 0x000000ff bw 200Kbit/s queue 20Kbytes",
         "pipe 1 bw 200000 delay 0 queue 20480B mask src-ip 0x000000ff"},
        {"pipe 2 config bw 1Mbit/s mask all", "pipe 2 bw 1000000 delay 0 queue 50 mask all"},
        {"queue 3 config pipe 2 mask all queue 10", "queue 3 pipe 2 weight 1 mask all queue 10"},
        {"pipe 3 config bw em0 delay 20 plr 0.05 noerror",
         "pipe 3 bw em0 delay 20 queue 50 plr 0.05 noerror"},
        {"pipe 4 config bw 10Mbit/s red 0.002/30/60/0.1 buckets 256",
         "pipe 4 bw 10000000 delay 0 queue 50 red 0.002/30/60/0.1 buckets 256"},
        {"queue 5 config pipe 4 weight 30 gred 0.5/10K/20K/1 mask dst-ip /24 dst-port 0xff00 "
         "proto 6 flow-id 0x12345 src-ip6 /64 dst-ip6 /48",
         "queue 5 pipe 4 weight 30 mask dst-ip 0x00ffffff dst-port 0xff00 proto 0x06 "
         "flow-id 0x12345 dst-ip6 /48 src-ip6 /64 queue 50 gred 0.5/10240/20480/1"},
        // A w_q below 1/65536 is stored as 0, a max_p left out as 0.
        {"pipe 6 config red 0.00001/1/2", "pipe 6 bw 0 delay 0 queue 50 red 8e-06/1/2"},
        // A red turned off again keeps its values.
        {"pipe 7 config red 0.5/1/2/0.5 droptail",
         "pipe 7 bw 0 delay 0 queue 50 red 0.5/1/2/0.5 droptail"},
        // A mask set and cleared again still marks the flow set as masked.
        {"queue 8 config pipe 1 mask src-ip 1 src-ip 0 plr 1.5",
         "queue 8 pipe 1 weight 1 mask src-ip 0x00000001 src-ip 0x00000000 queue 50 plr 1"},
        {"pipe 9 config plr 0.3333333333 queue 1Kbytes", "pipe 9 bw 0 delay 0 queue 1024B plr 0.3333333334"},
        // The last of two interface names, with nothing of the first behind it.
        {"pipe 10 config bw em0123456 bw em1", "pipe 10 bw em1 delay 0 queue 50"},
    };
    for (const auto &c : cases) {
        // Starts each case with an empty kernel, since several reuse a number and the listing is
        // expected to hold exactly one object.
        k.reset();
        Outcome first = run_line(std::string("ipfw -q ") + c.config);
        ASSERT_EQ(first.text, "") << c.config;
        std::string listed = k.console("pipes");
        EXPECT_EQ(listed, std::string(c.listed) + "\n#END#\n") << c.config;
        std::string before = records();

        // The second reset makes the replayed line build everything anew; without it, a parameter
        // missing from the listing could survive from the first run and hide the loss.
        k.reset();
        // Takes only the first line and so drops the "#END#" that closes the console's answer.
        std::string again = config_line(listed.substr(0, listed.find('\n')));
        Outcome second = run_line(again);
        EXPECT_EQ(second.text, "") << again;
        // The bytes are compared as well as the listing, because a parameter that the listing
        // leaves out would make both listings equal all the same.
        EXPECT_EQ(records(), before) << c.config << "\nlisted as: " << again;
        EXPECT_EQ(k.console("pipes"), listed) << again;
    }
}

} // namespace kolvd_test_ipfw_printer

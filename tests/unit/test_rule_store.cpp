// The rule store on its own: which rule records it takes, the order it keeps
// them in, the requests that delete, move, swap and zero them, and listings
// into rooms too small for them; the set of numbers it indexes them by.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "kernel/rule_store.h"
#include "numberbits.h"

namespace kolvd_test_rule_store {

// One instruction of a rule: opcode, length in words, argument, flags; the
// words after the header are zero.
struct Insn {
    uint8_t op;
    uint8_t words;
    uint16_t arg = 0;
    uint8_t flags = 0;
};

// A rule record of number num and set, the match instructions then the
// action part; cmd_len and act_ofs follow from them unless given.
std::vector<uint32_t> rule(uint16_t num, uint8_t set, std::vector<Insn> match,
                           std::vector<Insn> action)
{
    const size_t head = sizeof(ip_fw) / 4 - 1;
    std::vector<uint32_t> w(head, 0);
    size_t act_ofs = 0;
    auto put = [&w](const Insn &i) {
        ipfw_insn h{i.op, static_cast<uint8_t>(i.flags | i.words), i.arg};
        uint32_t word;
        memcpy(&word, &h, 4);
        w.push_back(word);
        for (int k = 1; k < i.words; k++)
            w.push_back(0);
    };
    for (const Insn &i : match)
        put(i);
    act_ofs = w.size() - head;
    for (const Insn &i : action)
        put(i);
    ip_fw *f = reinterpret_cast<ip_fw *>(w.data());
    f->rulenum = num;
    f->set = set;
    f->cmd_len = static_cast<uint16_t>(w.size() - head);
    f->act_ofs = static_cast<uint16_t>(act_ofs);
    return w;
}

socklen_t bytes(const std::vector<uint32_t> &r)
{
    return static_cast<socklen_t>(RULESIZE(reinterpret_cast<const ip_fw *>(r.data())));
}

int add(RuleStore &s, const std::vector<uint32_t> &r)
{
    errno = 0;
    return s.set(IP_FW_ADD, r.data(), bytes(r)) == 0 ? 0 : errno;
}

int del(RuleStore &s, uint32_t cmd, uint32_t set, uint32_t num)
{
    uint32_t w = IPFW_DEL_WORD(cmd, set, num);
    errno = 0;
    return s.set(IP_FW_DEL, &w, sizeof w) == 0 ? 0 : errno;
}

int zero(RuleStore &s, int name, uint32_t word)
{
    errno = 0;
    return s.set(name, &word, sizeof word) == 0 ? 0 : errno;
}

// The rules in kernel order as "number/set", the default rule included.
std::string order(const RuleStore &s)
{
    std::string out;
    for (const RuleStore::Rule *r = s.first_rule(); r; r = r->next())
        out += (out.empty() ? "" : " ") + std::to_string(r->num()) + "/" +
               std::to_string(r->rec()->set);
    return out;
}

std::vector<uint8_t> listing(RuleStore &s, socklen_t room)
{
    std::vector<uint8_t> out(room + 16, 0xa5);
    socklen_t len = room;
    EXPECT_EQ(s.get(IP_FW_GET, room ? out.data() : nullptr, &len), 0);
    EXPECT_LE(len, room);
    for (size_t i = len; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xa5) << "byte " << i << " past the delivered " << len;
    out.resize(len);
    return out;
}

const Insn accept{O_ACCEPT, 1};
const Insn deny{O_DENY, 1};
const Insn log3{O_LOG, 3};

// ---------------------------------------------------------------------------
// The shapes of rule the store takes and refuses.

TEST(RuleStore, RuleShapes)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> rec;
        int err;
    };
    auto bad_len = [](std::vector<uint32_t> r, int delta) {
        reinterpret_cast<ip_fw *>(r.data())->cmd_len = static_cast<uint16_t>(
            reinterpret_cast<ip_fw *>(r.data())->cmd_len + delta);
        return r;
    };
    auto with = [](std::vector<uint32_t> r, void (*fn)(ip_fw *)) {
        fn(reinterpret_cast<ip_fw *>(r.data()));
        return r;
    };
    const Case cases[] = {
        {"action alone", rule(100, 0, {}, {accept}), 0},
        {"exact length", rule(100, 0, {{O_IP_SRC, 2}}, {accept}), 0},
        {"exact length, one word more", rule(100, 0, {{O_IP_SRC, 3}}, {accept}), EINVAL},
        {"exact length, one word less", rule(100, 0, {{O_IP_SRC, 1}}, {accept}), EINVAL},
        {"a list at its least", rule(100, 0, {{O_IP_SRC_MASK, 3}}, {accept}), 0},
        {"a list of two", rule(100, 0, {{O_IP_DST_MASK, 5}}, {accept}), 0},
        {"a list below its least", rule(100, 0, {{O_IP_SRC_MASK, 2}}, {accept}), EINVAL},
        {"a comment of any length", rule(100, 0, {{O_NOP, 9}}, {accept}), 0},
        {"address set of 64 hosts in 4 words", rule(100, 0, {{O_IP_SRC_SET, 4, 64}}, {accept}), 0},
        {"address set of 64 hosts in 3 words", rule(100, 0, {{O_IP_SRC_SET, 3, 64}}, {accept}),
         EINVAL},
        {"address set of 32 hosts in 3 words", rule(100, 0, {{O_IP_DST_SET, 3, 32}}, {accept}), 0},
        {"log, altq and tag before the action",
         rule(100, 0, {}, {log3, {O_ALTQ, 2}, {O_TAG, 1, 5}, {O_PIPE, 1, 7}}), 0},
        {"log of the wrong length", rule(100, 0, {}, {{O_LOG, 2}, accept}), EINVAL},
        {"log after the action", rule(100, 0, {}, {accept, log3}), EINVAL},
        {"two actions", rule(100, 0, {}, {accept, deny}), EINVAL},
        {"no action", rule(100, 0, {}, {log3}), EINVAL},
        {"a match in the action part", rule(100, 0, {}, {{O_IN, 1}, accept}), EINVAL},
        {"an action in the match part", rule(100, 0, {accept}, {accept}), EINVAL},
        {"check-state in the match part", rule(100, 0, {{O_CHECK_STATE, 1}}, {accept}), 0},
        {"unknown opcode", rule(100, 0, {{O_LAST_OPCODE, 1}}, {accept}), EINVAL},
        {"instruction of length 0", rule(100, 0, {{O_IN, 0}}, {accept}), EINVAL},
        {"instruction past the end", bad_len(rule(100, 0, {{O_IP_SRC, 2}}, {accept}), -1),
         EINVAL},
        {"no instructions", with(rule(100, 0, {}, {accept}), [](ip_fw *f) { f->cmd_len = 0; }),
         EINVAL},
        {"action offset past the end",
         with(rule(100, 0, {}, {accept}), [](ip_fw *f) { f->act_ofs = 1; }), EINVAL},
        {"the default rule's number", rule(IPFW_DEFAULT_RULE, 0, {}, {accept}), EINVAL},
        {"the reserved set", rule(100, IPFW_RESVD_SET, {}, {accept}), 0},
        {"a set past the last", rule(100, IPFW_MAX_SETS, {}, {accept}), EINVAL},
    };
    for (const Case &c : cases) {
        RuleStore s;
        EXPECT_EQ(add(s, c.rec), c.err) << c.what;
        EXPECT_EQ(s.rule_count(), c.err ? 1u : 2u) << c.what;
    }
    // A record whose size does not agree with its cmd_len.
    RuleStore s;
    std::vector<uint32_t> r = rule(100, 0, {}, {accept});
    r.push_back(0);
    EXPECT_EQ(s.set(IP_FW_ADD, r.data(), bytes(r) + 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(s.set(IP_FW_ADD, r.data(), sizeof(ip_fw) - 4), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------
// Order and numbers.

TEST(RuleStore, OrderAndNextNumber)
{
    RuleStore s;
    for (uint16_t n : {300, 100, 200})
        ASSERT_EQ(add(s, rule(n, 0, {}, {accept})), 0);
    ASSERT_EQ(add(s, rule(100, 3, {}, {deny})), 0);  // after the first 100
    ASSERT_EQ(add(s, rule(0, 1, {}, {deny})), 0);    // the last number plus the step
    EXPECT_EQ(order(s), "100/0 100/3 200/0 300/0 400/1 65535/31");
    EXPECT_EQ(s.numbered(100)->rec()->set, 0);
    EXPECT_EQ(s.numbered(100)->next()->rec()->set, 3);
    EXPECT_EQ(s.numbered(150), nullptr);
    EXPECT_EQ(s.numbered(70000), nullptr);

    // No number is left under the default rule.
    ASSERT_EQ(add(s, rule(65500, 0, {}, {accept})), 0);
    EXPECT_EQ(add(s, rule(0, 0, {}, {accept})), EINVAL);
    uint32_t step = 1;
    size_t len = sizeof step;
    // With a step of one: 65501 .. 65534 are still free, then none.
    ASSERT_EQ(s.sysctlbyname("net.inet.ip.fw.autoinc_step", nullptr, nullptr, &step, len), 0);
    for (int i = 0; i < 34; i++)
        ASSERT_EQ(add(s, rule(0, 0, {}, {accept})), 0);
    EXPECT_EQ(s.numbered(65534)->num(), 65534);
    EXPECT_EQ(add(s, rule(0, 0, {}, {accept})), EINVAL);
}

// The number the store gave is written back into the caller's record,
// which may sit at any byte.
TEST(RuleStore, NumberWrittenBackIntoAnyPlace)
{
    RuleStore s;
    ASSERT_EQ(add(s, rule(700, 0, {}, {accept})), 0);
    std::vector<uint32_t> r = rule(0, 0, {{O_IP_SRC, 2}}, {accept});
    std::vector<uint8_t> buf(bytes(r) + 8, 0);
    for (size_t at : {1, 2, 3}) {
        memcpy(buf.data() + at, r.data(), bytes(r));
        socklen_t len = bytes(r);
        ASSERT_EQ(s.get(IP_FW_ADD, buf.data() + at, &len), 0) << at;
        uint16_t num;
        memcpy(&num, buf.data() + at + offsetof(ip_fw, rulenum), sizeof num);
        EXPECT_EQ(num, 700 + 100 * at) << at;
    }
}

// ---------------------------------------------------------------------------
// Deleting, moving, swapping.

TEST(RuleStore, DeleteByNumberAndBySet)
{
    struct Case {
        const char *what;
        uint32_t cmd, set, num;
        int err;
        const char *after;
    };
    const char *const all = "100/0 100/2 200/2 300/5 65535/31";
    const Case cases[] = {
        {"both rules of a number", IPFW_DEL_RULE, 0, 100, 0, "200/2 300/5 65535/31"},
        {"a number no rule has", IPFW_DEL_RULE, 0, 150, EINVAL, all},
        {"the default rule", IPFW_DEL_RULE, 0, IPFW_DEFAULT_RULE, EINVAL, all},
        {"a set", IPFW_DEL_SET, 0, 2, 0, "100/0 300/5 65535/31"},
        {"an empty set", IPFW_DEL_SET, 0, 9, 0, all},
        {"the reserved set", IPFW_DEL_SET, 0, IPFW_RESVD_SET, EINVAL, all},
        {"a number in a set", IPFW_DEL_RULE_IN_SET, 2, 100, 0, "100/0 200/2 300/5 65535/31"},
        {"a number not in the set", IPFW_DEL_RULE_IN_SET, 5, 100, EINVAL, all},
        {"a set past the last", IPFW_DEL_RULE, IPFW_MAX_SETS, 100, EINVAL, all},
        {"an unknown command", 9, 0, 100, EINVAL, all},
        {"a rule's number to a set", IPFW_MOVE_RULE, 7, 100, 0, "100/7 100/7 200/2 300/5 65535/31"},
        {"the default rule to a set", IPFW_MOVE_RULE, 7, IPFW_DEFAULT_RULE, EINVAL, all},
        {"a rule to the reserved set", IPFW_MOVE_RULE, IPFW_RESVD_SET, 100, EINVAL, all},
        {"a set to a set", IPFW_MOVE_SET, 5, 2, 0, "100/0 100/5 200/5 300/5 65535/31"},
        {"the reserved set to a set", IPFW_MOVE_SET, 1, IPFW_RESVD_SET, EINVAL, all},
        {"two sets swapped", IPFW_SWAP_SETS, 5, 2, 0, "100/0 100/5 200/5 300/2 65535/31"},
        {"a set with the reserved one", IPFW_SWAP_SETS, IPFW_RESVD_SET, 2, EINVAL, all},
    };
    for (const Case &c : cases) {
        RuleStore s;
        ASSERT_EQ(add(s, rule(100, 0, {}, {accept})), 0);
        ASSERT_EQ(add(s, rule(100, 2, {}, {accept})), 0);
        ASSERT_EQ(add(s, rule(200, 2, {}, {accept})), 0);
        ASSERT_EQ(add(s, rule(300, 5, {}, {accept})), 0);
        EXPECT_EQ(del(s, c.cmd, c.set, c.num), c.err) << c.what;
        EXPECT_EQ(order(s), c.after) << c.what;
    }
}

// A rule that goes takes its dynamic rules with it; a flush keeps the
// default rule and the reserved set.
TEST(RuleStore, DeleteTakesDynamicRulesAndFlushKeepsReservedSet)
{
    RuleStore s;
    ASSERT_EQ(add(s, rule(100, 0, {}, {accept})), 0);
    ASSERT_EQ(add(s, rule(200, IPFW_RESVD_SET, {}, {accept})), 0);
    s.dyn.push_back({s.numbered(100)->id, {}});
    s.dyn.push_back({s.numbered(200)->id, {}});
    ASSERT_EQ(del(s, IPFW_DEL_RULE, 0, 100), 0);
    ASSERT_EQ(s.dyn.size(), 1u);
    EXPECT_EQ(s.dyn[0].rule_id, s.numbered(200)->id);
    ASSERT_EQ(add(s, rule(300, 4, {}, {accept})), 0);
    ASSERT_EQ(s.set(IP_FW_FLUSH, nullptr, 0), 0);
    EXPECT_EQ(order(s), "200/31 65535/31");
}

TEST(RuleStore, DisabledSets)
{
    RuleStore s;
    uint32_t m[2] = {(1u << 3) | (1u << 4) | (1u << IPFW_RESVD_SET), 0};
    ASSERT_EQ(s.set(IP_FW_DEL, m, sizeof m), 0);
    EXPECT_EQ(s.disabled_sets(), (1u << 3) | (1u << 4));  // never the reserved set
    m[0] = 1u << 6;
    m[1] = 1u << 3;
    ASSERT_EQ(s.set(IP_FW_DEL, m, sizeof m), 0);
    EXPECT_EQ(s.disabled_sets(), (1u << 4) | (1u << 6));
    // The first rule of a listing carries the mask.
    std::vector<uint8_t> l = listing(s, 4096);
    uint32_t mask;
    memcpy(&mask, l.data() + offsetof(ip_fw, next_rule), sizeof mask);
    EXPECT_EQ(mask, (1u << 4) | (1u << 6));
}

// ---------------------------------------------------------------------------
// Zeroing counters and log budgets.

TEST(RuleStore, ZeroAndResetLog)
{
    auto fill = [](RuleStore &s) {
        for (RuleStore::Rule *r = s.first_rule(); r; r = r->next()) {
            r->rec()->pcnt = 5;
            r->rec()->bcnt = 500;
            r->rec()->timestamp = 9;
            for (const InsnStep &st : InsnWalk(r->rec()))
                if (st.head.opcode == O_LOG)
                    const_cast<ipfw_insn_log *>(
                        reinterpret_cast<const ipfw_insn_log *>(st.insn))->log_left = 0;
        }
    };
    // "number/set:packets:log_left" of every rule but the default one.
    auto state = [](RuleStore &s) {
        std::string out;
        for (RuleStore::Rule *r = s.first_rule(); r && r->num() != IPFW_DEFAULT_RULE;
             r = r->next()) {
            uint32_t left = 0;
            for (const InsnStep &st : InsnWalk(r->rec()))
                if (st.head.opcode == O_LOG)
                    left = reinterpret_cast<const ipfw_insn_log *>(st.insn)->log_left;
            out += (out.empty() ? "" : " ") + std::to_string(r->num()) + "/" +
                   std::to_string(r->rec()->set) + ":" + std::to_string(r->rec()->pcnt) + ":" +
                   std::to_string(left);
        }
        return out;
    };
    struct Case {
        const char *what;
        int name;
        bool whole;
        uint32_t word;
        int err;
        const char *after;
    };
    const Case cases[] = {
        {"zero all", IP_FW_ZERO, true, 0, 0, "100/0:0:7 100/2:0:7 200/2:0:7"},
        {"zero a number", IP_FW_ZERO, false, 100, 0, "100/0:0:7 100/2:0:7 200/2:5:0"},
        {"zero a number in a set", IP_FW_ZERO, false, IPFW_ZERO_IN_SET | (2u << 16) | 100, 0,
         "100/0:5:0 100/2:0:7 200/2:5:0"},
        {"zero a number not in the set", IP_FW_ZERO, false, IPFW_ZERO_IN_SET | (5u << 16) | 100,
         EINVAL, "100/0:5:0 100/2:5:0 200/2:5:0"},
        {"zero a number no rule has", IP_FW_ZERO, false, 150, EINVAL,
         "100/0:5:0 100/2:5:0 200/2:5:0"},
        {"reset the log budgets", IP_FW_RESETLOG, true, 0, 0, "100/0:5:7 100/2:5:7 200/2:5:7"},
        {"reset a number's", IP_FW_RESETLOG, false, 200, 0, "100/0:5:0 100/2:5:0 200/2:5:7"},
    };
    for (const Case &c : cases) {
        RuleStore s;
        std::vector<uint32_t> r = rule(100, 0, {}, {log3, accept});
        reinterpret_cast<ipfw_insn_log *>(&r[sizeof(ip_fw) / 4 - 1])->max_log = 7;
        ASSERT_EQ(add(s, r), 0);
        reinterpret_cast<ip_fw *>(r.data())->set = 2;
        ASSERT_EQ(add(s, r), 0);
        reinterpret_cast<ip_fw *>(r.data())->rulenum = 200;
        ASSERT_EQ(add(s, r), 0);
        fill(s);
        int err = c.whole ? (s.set(c.name, nullptr, 0) == 0 ? 0 : errno) : zero(s, c.name, c.word);
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(state(s), c.after) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Listings into rooms of every size.

TEST(RuleStore, ListingIntoShortRooms)
{
    RuleStore s;
    ASSERT_EQ(add(s, rule(100, 0, {{O_IP_SRC, 2}}, {accept})), 0);
    ASSERT_EQ(add(s, rule(200, 1, {}, {log3, deny})), 0);
    s.dyn.push_back({s.numbered(100)->id, {}});
    s.dyn.back().d.rule = 100;
    const std::vector<uint8_t> whole = listing(s, 65536);
    const size_t r1 = sizeof(ip_fw) + 8, r2 = sizeof(ip_fw) + 12, r3 = sizeof(ip_fw);
    ASSERT_EQ(whole.size(), r1 + r2 + r3 + sizeof(ipfw_dyn_rule));
    // Every shorter room holds the same bytes, cut at its end: in the middle
    // of a rule, at a rule's end, in the dynamic rules.
    for (size_t room : {size_t{0}, size_t{1}, r1 - 1, r1, r1 + 3, r1 + r2, r1 + r2 + r3,
                        r1 + r2 + r3 + 1, whole.size() - 1}) {
        std::vector<uint8_t> part = listing(s, static_cast<socklen_t>(room));
        ASSERT_EQ(part.size(), room);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin())) << room;
    }
    // A room without a buffer.
    socklen_t len = 8;
    EXPECT_EQ(s.get(IP_FW_GET, nullptr, &len), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST(RuleStore, ShaperAndTableListingsIntoShortRooms)
{
    RuleStore s;
    for (int nr : {3, 9}) {
        dn_pipe p{};
        p.pipe_nr = nr;
        p.bandwidth = 1000 * nr;
        ASSERT_EQ(s.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    }
    dn_pipe q{};
    q.fs.fs_nr = 4;
    q.fs.parent_nr = 3;
    ASSERT_EQ(s.set(IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);
    std::vector<uint8_t> whole(8192);
    socklen_t len = static_cast<socklen_t>(whole.size());
    ASSERT_EQ(s.get(IP_DUMMYNET_GET, whole.data(), &len), 0);
    ASSERT_EQ(len, 2 * sizeof(dn_pipe) + sizeof(dn_flow_set));
    for (socklen_t room : {socklen_t{1}, socklen_t{sizeof(dn_pipe)},
                           socklen_t{2 * sizeof(dn_pipe) + 5}}) {
        std::vector<uint8_t> part(room + 8, 0xa5);
        socklen_t got = room;
        ASSERT_EQ(s.get(IP_DUMMYNET_GET, part.data(), &got), 0);
        EXPECT_EQ(got, room);
        EXPECT_EQ(memcmp(part.data(), whole.data(), room), 0) << room;
        EXPECT_EQ(part[room], 0xa5) << room;
    }

    for (uint32_t a : {0x0a000001u, 0x0a000002u, 0x0a000003u}) {
        ipfw_table_entry e{};
        e.addr = htonl(a);
        e.masklen = 32;
        e.tbl = 1;
        e.value = a & 0xff;
        ASSERT_EQ(s.set(IP_FW_TABLE_ADD, &e, sizeof e), 0);
    }
    // Room for two of the three entries: two, whole.
    std::vector<uint8_t> t(sizeof(ipfw_table) + 2 * sizeof(ipfw_table_entry) + 3, 0);
    ipfw_table hdr{};
    hdr.tbl = 1;
    memcpy(t.data(), &hdr, sizeof hdr);
    len = static_cast<socklen_t>(t.size());
    ASSERT_EQ(s.get(IP_FW_TABLE_LIST, t.data(), &len), 0);
    memcpy(&hdr, t.data(), sizeof hdr);
    EXPECT_EQ(hdr.cnt, 2u);
    ipfw_table_entry e2;
    memcpy(&e2, t.data() + sizeof(ipfw_table) + sizeof(ipfw_table_entry), sizeof e2);
    EXPECT_EQ(ntohl(e2.addr), 0x0a000002u);
    EXPECT_EQ(e2.value, 2u);
}

// ---------------------------------------------------------------------------
// The set of numbers and the records by number.

TEST(NumberBits, NeighboursAndLowestFree)
{
    for (size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{130}, size_t{4097}, size_t{65536}}) {
        NumberBits b(n);
        EXPECT_EQ(b.from(0), static_cast<long>(n)) << n;
        EXPECT_EQ(b.below(n), -1) << n;
        EXPECT_EQ(b.lowest_clear(), 0u) << n;
        const size_t last = n - 1, mid = n / 2;
        b.mark(last, true);
        b.mark(mid, true);
        EXPECT_EQ(b.from(0), static_cast<long>(mid)) << n;
        EXPECT_EQ(b.from(mid + 1), mid + 1 <= last ? static_cast<long>(last) : static_cast<long>(n))
            << n;
        EXPECT_EQ(b.below(n), static_cast<long>(last)) << n;
        EXPECT_EQ(b.below(last), mid < last ? static_cast<long>(mid) : -1) << n;
        EXPECT_EQ(b.below(mid), -1) << n;
        // Every number taken: none is free; one released: that one.
        for (size_t i = 0; i < n; i++)
            b.mark(i, true);
        EXPECT_EQ(b.lowest_clear(), n) << n;
        b.mark(last, false);
        EXPECT_EQ(b.lowest_clear(), last) << n;
        b.mark(mid, false);
        EXPECT_EQ(b.lowest_clear(), mid) << n;
        b.clear();
        EXPECT_EQ(b.from(0), static_cast<long>(n)) << n;
        EXPECT_EQ(b.size(), n);
    }
}

// A number past the end is never in the set: marking it changes nothing
// (it once wrote past the words and into the summary).
TEST(NumberBits, NumberPastTheEndIsNeverMarked)
{
    NumberBits b(65536);
    for (size_t num : {size_t{65536}, size_t{65600}, size_t{70000}, size_t{1} << 20}) {
        b.mark(num, true);
        EXPECT_FALSE(b.has(num));
    }
    EXPECT_EQ(b.from(0), 65536);
    EXPECT_EQ(b.below(65536), -1);
    EXPECT_EQ(b.lowest_clear(), 0u);
}

TEST(NumberedTable, NumbersOutsideTheTableHaveNoPlace)
{
    NumberedTable<uint32_t> t;
    t[65535] = 7;
    t[1] = 3;
    EXPECT_THROW(t[0], std::out_of_range);
    EXPECT_THROW(t[65536], std::out_of_range);
    EXPECT_THROW(t[0x80000000u], std::out_of_range);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.find(0), nullptr);
    EXPECT_EQ(t.find(65536 + 1), nullptr);
    EXPECT_EQ(t.find(0x100000001L), nullptr);
    std::string seen;
    t.each([&](int n, const uint32_t &v) { seen += std::to_string(n) + "=" + std::to_string(v) + " "; });
    EXPECT_EQ(seen, "1=3 65535=7 ");
    EXPECT_FALSE(t.erase(65536 + 1));
    EXPECT_TRUE(t.erase(1));
    EXPECT_EQ(t.size(), 1u);
}

}  // namespace kolvd_test_rule_store

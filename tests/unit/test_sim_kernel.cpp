// The simulated kernel's semantics as the interpreter and the daemon rely on
// them, through the same provider calls.
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "kernel/sim/sim.h"

namespace kolvd_test_sim_kernel {

// Builds one rule record: instructions appended in order, the action last.
struct RuleBuilder {
    // The record as 32-bit words: the rule's header first, then the instructions. It grows as
    // instructions are appended, so nothing may keep a pointer into it across a call to insn().
    std::vector<uint32_t> w;
    // Word offset of the action from the first instruction. It stays -1 until action() is called,
    // and build() then stores it as 65535, which is how a test makes a record without an action.
    int act_ofs = -1;

    RuleBuilder(uint16_t num, uint8_t set)
    {
        // ip_fw already contains one instruction word, so the header is one word shorter than the
        // struct: 40 bytes less 4 leaves 36, or 9 words. Zero fill also starts the counters at 0.
        w.assign(sizeof(ip_fw) / 4 - 1, 0);
        hdr()->rulenum = num;
        hdr()->set = set;
    }
    // Worked out anew on each call because appending can move the vector's storage. Before the
    // first instruction the vector is one word shorter than an ip_fw, so just the header fields
    // may be used then.
    ip_fw *hdr() { return reinterpret_cast<ip_fw *>(w.data()); }
    // Appends one instruction: a head word and its data words. The length shares a byte with the
    // F_NOT and F_OR flags and counts the head word too, so an address match with one data word
    // has length 2. Returns the builder so that calls can be chained.
    RuleBuilder &insn(uint8_t op, uint8_t flags, uint16_t arg, std::vector<uint32_t> data = {})
    {
        ipfw_insn h{op, static_cast<uint8_t>(flags | (1 + data.size())), arg};
        uint32_t word;
        // Copied as raw bytes, since the head is a packed layout of opcode, length and argument
        // that has to land in one word unchanged.
        memcpy(&word, &h, 4);
        w.push_back(word);
        w.insert(w.end(), data.begin(), data.end());
        return *this;
    }
    RuleBuilder &src(const char *ip, uint8_t flags = 0)
    {
        // inet_addr gives the address in network byte order, and it is stored that way without
        // conversion.
        return insn(O_IP_SRC, flags, 0, {inet_addr(ip)});
    }
    RuleBuilder &dst(const char *ip, uint8_t flags = 0)
    {
        return insn(O_IP_DST, flags, 0, {inet_addr(ip)});
    }
    RuleBuilder &action(uint8_t op, uint16_t arg = 0)
    {
        // Taken before the action is appended, so it is the action's own offset: after one src()
        // it is 2, with nothing before it 0. Conditions added after this call would come behind
        // the action.
        act_ofs = static_cast<int>(w.size()) - static_cast<int>(sizeof(ip_fw) / 4 - 1);
        return insn(op, 0, arg);
    }
    std::vector<uint32_t> build()
    {
        // Counts instruction words without the header: src() and an action make 2 + 1 = 3. Tests
        // that need a wrong length change the finished copy, since this is computed afresh from
        // the words present.
        hdr()->cmd_len = static_cast<uint16_t>(w.size() - (sizeof(ip_fw) / 4 - 1));
        hdr()->act_ofs = static_cast<uint16_t>(act_ofs);
        return w;
    }
};

// The part of a listed rule that the tests compare: its number, its set and its two counters.
// Equality covers the four fields together, so one comparison also shows a count that went to the
// wrong rule.
struct Head {
    int num;
    int set;
    uint64_t pcnt;
    uint64_t bcnt;
    bool operator==(const Head &) const = default;
};

// Gives each test its own simulated kernel, since gtest builds a new fixture for each one, and a
// raw socket through which the requests go. The helpers send records in and turn the listing back
// into values that are easy to compare.
class SimKernelTest : public ::testing::Test {
protected:
    SimKernel k;
    int s = -1;

    void SetUp() override { s = k.socket(AF_INET, SOCK_RAW, IPPROTO_RAW); }
    void TearDown() override { close(s); }

    // The add goes through getsockopt because the record comes back with the number the kernel
    // chose. rec is a copy, so the caller's record keeps its own number; the number is read back
    // from the copy even after a refusal.
    int add(std::vector<uint32_t> rec, int *num_out = nullptr)
    {
        // The byte length comes from the vector and not from cmd_len, so a test can send a record
        // in which the two disagree.
        socklen_t len = static_cast<socklen_t>(rec.size() * 4);
        int r = k.getsockopt(s, IPPROTO_IP, IP_FW_ADD, rec.data(), &len);
        if (num_out)
            *num_out = reinterpret_cast<ip_fw *>(rec.data())->rulenum;
        return r;
    }
    // A rule with no conditions, just an action, so it matches any packet. With the default
    // O_COUNT the packet is counted and goes on to the next rule.
    int add_simple(int num, int set, uint8_t op = O_COUNT)
    {
        return add(RuleBuilder(static_cast<uint16_t>(num), static_cast<uint8_t>(set))
                       .action(op)
                       .build());
    }
    // Sends a command packed into one word. The same request with two words means a pair of set
    // masks instead, so the size passed here selects the meaning.
    int del_word(uint32_t w) { return k.setsockopt(s, IPPROTO_IP, IP_FW_DEL, &w, sizeof w); }

    // The rule list as the listing reads it: the caller's grow-and-retry loop.
    std::vector<uint8_t> get_all(int *requests = nullptr)
    {
        size_t nalloc = 1024;
        socklen_t nbytes = 1024;
        std::vector<uint8_t> buf(nalloc);
        int n = 0;
        for (;;) {
            n++;
            EXPECT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_GET, buf.data(), &nbytes), 0);
            // Only an answer shorter than the buffer proves that the list is whole. One that fills
            // it may have been cut, so the loop grows the buffer and asks again, even if the list
            // happened to fit exactly.
            if (nbytes < nalloc)
                break;
            // The sizes asked for run 1024, 2248, 4696, 9592 and so on.
            nalloc = nalloc * 2 + 200;
            buf.resize(nalloc);
            // nbytes goes in as the room and comes back as the bytes delivered, so it has to be
            // set again before the next request.
            nbytes = static_cast<socklen_t>(nalloc);
        }
        if (requests)
            *requests = n;
        // Cut to what was delivered, so that a reader of the result does not take the unused tail
        // for records.
        buf.resize(nbytes);
        return buf;
    }
    // Walks the variable-length records of the listing. The fixed part of each is copied out
    // first, which avoids any question of alignment, and its cmd_len gives the step to the next
    // one through RULESIZE.
    std::vector<Head> heads()
    {
        std::vector<uint8_t> b = get_all();
        std::vector<Head> out;
        for (size_t off = 0; off + sizeof(ip_fw) <= b.size();) {
            ip_fw f;
            memcpy(&f, b.data() + off, sizeof f);
            out.push_back({f.rulenum, f.set, f.pcnt, f.bcnt});
            off += RULESIZE(&f);
            // The default rule ends the static rules. Dynamic state records have another layout
            // and follow it, so walking on would read them as rules.
            if (f.rulenum == IPFW_DEFAULT_RULE)
                break;
        }
        return out;
    }
    // Packs each rule into one integer, number * 100 + set. Sets end at 31, so two digits are
    // enough: rule 200 in set 3 is 20003, and the default rule, 65535 in set 31, is 6553531.
    std::vector<int> numbers_sets()
    {
        std::vector<int> out;
        for (const Head &h : heads())
            out.push_back(h.num * 100 + h.set);
        return out;
    }
    // Builds a packet with just addresses and a length; tests that need a protocol or ports set
    // them on the result.
    SimKernel::Packet pkt(const char *src, const char *dst, uint32_t len)
    {
        SimKernel::Packet p;
        p.src = inet_addr(src);
        p.dst = inet_addr(dst);
        p.len = len;
        return p;
    }
};

TEST_F(SimKernelTest, RulesInNumberOrderSameNumberInArrivalOrderDefaultRuleLast)
{
    // A kernel without any added rule still lists its default rule.
    EXPECT_EQ(numbers_sets(), std::vector<int>{6553531});
    ASSERT_EQ(add(RuleBuilder(200, 1).src("10.0.0.1").action(O_ACCEPT).build()), 0);
    ASSERT_EQ(add_simple(100, 2), 0);
    ASSERT_EQ(add(RuleBuilder(200, 3).src("10.0.0.2").action(O_DENY).build()), 0);
    // Rule 100 was added second but is listed first, while the two rules 200 keep the order in
    // which they came.
    EXPECT_EQ(numbers_sets(), (std::vector<int>{10002, 20001, 20003, 6553531}));
    // The default rule denies.
    EXPECT_EQ(k.evaluate(pkt("1.1.1.1", "2.2.2.2", 10)), 65535);
    // evaluate() returns the number of the rule that decided the packet. Both rules 200 would give
    // the same answer, but the source matches just the second one.
    EXPECT_EQ(k.evaluate(pkt("10.0.0.2", "2.2.2.2", 10)), 200);
}

TEST_F(SimKernelTest, AutoNumberingRefusalsAndWriteBack)
{
    // Starts at a value that is no rule number, so a number that was not written back would show.
    int num = -1;
    ASSERT_EQ(add(RuleBuilder(0, 0).action(O_COUNT).build(), &num), 0);
    EXPECT_EQ(num, 100);  // empty list: the step itself
    ASSERT_EQ(add_simple(500, 0), 0);
    ASSERT_EQ(add(RuleBuilder(0, 0).action(O_COUNT).build(), &num), 0);
    EXPECT_EQ(num, 600);  // last non-default rule + 100

    errno = 0;
    // 65535 belongs to the default rule and cannot be given to an added one.
    EXPECT_EQ(add_simple(65535, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(add_simple(10, 32), -1);  // no set 32
    // A record whose length does not match its instructions.
    std::vector<uint32_t> r = RuleBuilder(10, 0).action(O_COUNT).build();
    // One word more than cmd_len announces, so the buffer is 4 bytes longer than the rule it
    // describes.
    r.push_back(0);
    EXPECT_EQ(add(r), -1);
    // No action at the end.
    EXPECT_EQ(add(RuleBuilder(10, 0).src("1.2.3.4").build()), -1);
    // The step grows past the last number.
    ASSERT_EQ(add_simple(65500, 0), 0);
    // The last rule is now 65500, and 65500 + 100 = 65600 lies beyond the highest usable number,
    // so the add is refused instead of wrapping round.
    EXPECT_EQ(add(RuleBuilder(0, 0).action(O_COUNT).build()), -1);
}

// Records sent straight to the provider, not made by the compiler: each is
// checked whole before anything reads it, so a bitmap, a mask or a length
// that does not fit is refused instead of read past its end; what fits is
// stored, evaluated and printed.
TEST_F(SimKernelTest, CraftedRecordsAreCheckedBeforeAnythingReadsThem)
{
    const uint32_t base = 0x0a000000;  // 10.0.0.0, host order
    struct Case {
        const char *name;
        std::vector<uint32_t> rec;
        int result;
    };
    // Builds a host set: the base address, then the bitmap, with the number of hosts in the
    // instruction's argument. One bit stands for one host, so 32 hosts need one word, 33 need two
    // and 256 need eight. The two parameters are separate so that they can disagree.
    auto set_of = [&](uint16_t hosts, int bitmap_words) {
        std::vector<uint32_t> data{base};
        data.insert(data.end(), static_cast<size_t>(bitmap_words), 0xffffffffu);
        return RuleBuilder(100, 1).insn(O_IP_DST_SET, 0, hosts, data).action(O_COUNT).build();
    };
    // A mask instruction whose length runs past the rule's last word.
    std::vector<uint32_t> overrun = RuleBuilder(100, 1).insn(O_IP_SRC_MASK, 0, 0, {1, 2}).action(O_COUNT).build();
    // The mask instruction claims three words: its head, an address and a mask. With cmd_len set
    // to 2 and two words removed, header and buffer agree on two words, yet the instruction
    // reaches one word beyond them.
    reinterpret_cast<ip_fw *>(overrun.data())->cmd_len = 2;
    overrun.pop_back();
    overrun.pop_back();
    std::vector<uint32_t> zero_len = RuleBuilder(100, 1).insn(O_NOP, 0, 0).action(O_COUNT).build();
    // A walk that steps by instruction length would stand still on a length of 0 and not come to
    // an end.
    reinterpret_cast<ipfw_insn *>(reinterpret_cast<ip_fw *>(zero_len.data())->cmd)->len = 0;
    const Case cases[] = {
        {"a set of 256 hosts with one bitmap word", set_of(256, 1), -1},
        {"a set of 33 hosts with one bitmap word", set_of(33, 1), -1},
        {"a set of 256 hosts with its eight words", set_of(256, 8), 0},
        {"a set of 32 hosts with one bitmap word", set_of(32, 1), 0},
        {"an instruction past the last word", overrun, -1},
        {"an instruction of length 0", zero_len, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the default rule alone, so that the rule counts below do not include rules
        // stored by an earlier case.
        k.reset();
        errno = 0;
        EXPECT_EQ(add(c.rec), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        // The default rule is always in the listing, so a stored record makes two entries and a
        // refused one leaves one.
        EXPECT_EQ(numbers_sets().size(), c.result == 0 ? 2u : 1u);
        // Whatever was stored is read whole by the evaluator and the console.
        k.evaluate(pkt("1.1.1.1", "10.0.0.255", 10));
        // The addresses are offset 255, the last host of the 256-host set, and offset 31, the last
        // host of the 32-host set, so the ends of both bitmaps get tested.
        k.evaluate(pkt("1.1.1.1", "10.0.0.31", 10));
        // The console answer closes with #END#, so finding it shows that printing ran through to
        // the end.
        EXPECT_NE(k.console("rules").find("#END#"), std::string::npos);
    }
}

TEST_F(SimKernelTest, DeleteMoveAndSwapCommands)
{
    struct Case {
        const char *name;
        uint32_t word;
        int result;
        std::vector<int> after;  // number * 100 + set
    };
    // The order that the adds in the loop below produce. Cases that are refused must leave exactly
    // this list.
    const std::vector<int> start = {10001, 10002, 20001, 30003, 6553531};
    // In IPFW_DEL_WORD the command comes first, then the set, then a rule number or, for commands
    // on whole sets, the set acted on. A command by number alone reaches the rules of that number
    // in every set: "move rule" puts both rules 100 into set 5. Deleting or moving a rule does not
    // reorder the others.
    const Case cases[] = {
        {"delete rule", IPFW_DEL_WORD(IPFW_DEL_RULE, 0, 100), 0, {20001, 30003, 6553531}},
        {"delete set", IPFW_DEL_WORD(IPFW_DEL_SET, 0, 1), 0, {10002, 30003, 6553531}},
        {"delete rule in set", IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 2, 100), 0,
         {10001, 20001, 30003, 6553531}},
        {"delete missing rule", IPFW_DEL_WORD(IPFW_DEL_RULE, 0, 400), -1, start},
        {"delete rule in wrong set", IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 3, 100), -1, start},
        {"delete default rule", IPFW_DEL_WORD(IPFW_DEL_RULE, 0, 65535), -1, start},
        {"delete set 31 keeps default", IPFW_DEL_WORD(IPFW_DEL_SET, 0, 31), -1, start},
        {"move rule", IPFW_DEL_WORD(IPFW_MOVE_RULE, 5, 100), 0,
         {10005, 10005, 20001, 30003, 6553531}},
        {"move set", IPFW_DEL_WORD(IPFW_MOVE_SET, 4, 1), 0, {10004, 10002, 20004, 30003, 6553531}},
        {"swap sets", IPFW_DEL_WORD(IPFW_SWAP_SETS, 3, 1), 0,
         {10003, 10002, 20003, 30001, 6553531}},
        {"unknown command", IPFW_DEL_WORD(6, 0, 100), -1, start},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        k.reset();
        add_simple(100, 1);
        add_simple(100, 2);
        add_simple(200, 1);
        add_simple(300, 3);
        ASSERT_EQ(numbers_sets(), start);
        EXPECT_EQ(del_word(c.word), c.result);
        EXPECT_EQ(numbers_sets(), c.after);
    }
}

// The rule store's index against a plain list: a few thousand mixed adds
// (numbers around the index's word boundaries, automatic numbers, several
// rules of one number), deletes by number, set and number in set, moves,
// flushes and deleting takes; results and the whole order after each step.
TEST_F(SimKernelTest, RuleOrderMatchesAPlainListThroughMixedChanges)
{
    // The plain model of one rule. The vector of these is kept in listing order and changed in
    // step with the kernel.
    struct Ref {
        int num, set;
    };
    std::vector<Ref> ref;  // without the default rule
    // Encodes the model as numbers_sets() does and appends the default rule, so the two lists
    // compare directly.
    auto listing = [&] {
        std::vector<int> out;
        for (const Ref &r : ref)
            out.push_back(r.num * 100 + r.set);
        out.push_back(6553531);
        return out;
    };
    // Removes the matching rules from the model and returns how many there were. The callers turn
    // 0 into an expected refusal, because a delete by number that finds nothing fails.
    auto drop = [&](auto which) {
        size_t before = ref.size();
        ref.erase(std::remove_if(ref.begin(), ref.end(), which), ref.end());
        return before - ref.size();
    };
    // Numbers on both sides of multiples of 64 and 4096, and the last numbers that an added rule
    // may have.
    const int near[] = {1, 2, 62, 63, 64, 65, 127, 128, 4095, 4096, 4097, 8191, 8192, 65533, 65534};
    // The seed is fixed and the draws use a plain remainder, so a failure at some step comes back
    // at the same step in the next run.
    std::mt19937 rng(17);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Two draws in three come from the list above, which makes repeated numbers and successful
    // deletes frequent. The rest spread over 1 to 65534, so neither 0 nor the default rule's
    // number is drawn.
    auto number = [&] { return pick(3) ? near[pick(15)] : 1 + pick(65534); };
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(step);
        // Half of the steps add a rule, so the list tends to grow. The values 5 to 8 each stand
        // for one kind of change, and 9 deletes a set or, one time in twenty, flushes.
        int op = pick(10), num = number(), set = pick(4);
        int got = 0, want = 0;
        if (op < 5) {
            // An automatic number is the last one's plus the step, 100.
            int given = pick(8) == 0 ? 0 : num;
            // With an empty model an automatic number is 0 + 100 = 100; after a last rule of 65500
            // it would be 65600.
            int n = given ? given : (ref.empty() ? 0 : ref.back().num) + 100;
            got = add_simple(given, set);
            // A result of 65535 or more must be refused, and the model is then left as it was.
            want = n < 65535 ? 0 : -1;
            if (want == 0) {
                // The place is before the first greater number, which is after any equal ones, so
                // rules of one number stay in arrival order.
                auto at = std::find_if(ref.begin(), ref.end(), [&](const Ref &r) { return r.num > n; });
                ref.insert(at, Ref{n, set});
            }
        } else if (op == 5) {
            got = del_word(IPFW_DEL_WORD(IPFW_DEL_RULE, 0, num));
            want = drop([&](const Ref &r) { return r.num == num; }) ? 0 : -1;
        } else if (op == 6) {
            got = del_word(IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, set, num));
            want = drop([&](const Ref &r) { return r.num == num && r.set == set; }) ? 0 : -1;
        } else if (op == 7) {
            // A move that finds no such rule still succeeds, so want stays 0 here, unlike for the
            // deletes by number.
            got = del_word(IPFW_DEL_WORD(IPFW_MOVE_RULE, set, num));
            for (Ref &r : ref)
                if (r.num == num)
                    r.set = set;
        } else if (op == 8) {
            ipfw_counters_take t{};
            // Without the in-set flag the take covers the number in all sets, so the model drops
            // the same rules as for a plain delete by number.
            t.rule = static_cast<uint32_t>(num) | IPFW_TAKE_DELETE;
            socklen_t len = sizeof t;
            got = k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len);
            want = drop([&](const Ref &r) { return r.num == num; }) ? 0 : -1;
        } else if (pick(20) == 0) {
            got = k.setsockopt(s, IPPROTO_IP, IP_FW_FLUSH, nullptr, 0);
            ref.clear();
        } else {
            // Deleting a set that has no rules is no error, so the number of rules dropped is not
            // looked at. The sets drawn are 0 to 3, so set 31, whose delete is refused, does not
            // come up.
            got = del_word(IPFW_DEL_WORD(IPFW_DEL_SET, 0, set));
            drop([&](const Ref &r) { return r.set == set; });
        }
        // Both checks run after each step, so the first step that differs is reported, before
        // later changes can hide it.
        ASSERT_EQ(got, want);
        ASSERT_EQ(numbers_sets(), listing());
    }
}

TEST_F(SimKernelTest, SetMasksReportedInFirstRuleAndObeyed)
{
    add(RuleBuilder(100, 1).src("10.0.0.5").action(O_ACCEPT).build());
    add(RuleBuilder(200, 3).src("10.0.0.5").action(O_DENY).build());
    // The first word holds the sets to disable, the second those to enable, one bit per set. This
    // asks for sets 1, 3 and 31 to be disabled.
    uint32_t masks[2] = {(1u << 1) | (1u << 3) | (1u << 31), 0};
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_DEL, masks, sizeof masks), 0);
    // Enables set 3 again and names no set to disable. Set 1 has to stay disabled, which shows
    // that the masks change the state and do not replace it.
    masks[0] = 0;
    masks[1] = 1u << 3;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_DEL, masks, sizeof masks), 0);

    // The set show request: one 40-byte record.
    uint8_t first[40];
    // Rule 100 alone takes 48 bytes, so the answer is cut to the buffer. That is enough, because
    // the mask of disabled sets is in the header of the first record.
    socklen_t len = sizeof first;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_GET, first, &len), 0);
    EXPECT_EQ(len, 40u);
    ip_fw f;
    memcpy(&f, first, sizeof f);
    EXPECT_EQ(f.next_rule, 1u << 1);  // set 31 can never be disabled
    EXPECT_EQ(k.disabled_sets(), 1u << 1);
    // Disabled set 1 is passed over; set 3 is enabled again.
    EXPECT_EQ(k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1)), 200);
}

TEST_F(SimKernelTest, ZeroResetlogAndTakeCounters)
{
    // Three count rules with the same source: a packet passes through all of them and is counted
    // three times, so zeroing one rule can be told from zeroing another.
    add(RuleBuilder(100, 1).src("10.0.0.5").action(O_COUNT).build());
    add(RuleBuilder(100, 2).src("10.0.0.5").action(O_COUNT).build());
    add(RuleBuilder(200, 1).src("10.0.0.5").action(O_COUNT).build());
    auto traffic = [&] { k.evaluate(pkt("10.0.0.5", "1.1.1.1", 100)); };
    traffic();
    traffic();
    EXPECT_EQ(heads()[0], (Head{100, 1, 2, 200}));

    // The low 16 bits are the rule number and the set sits from bit 16 up. The set is used only
    // with IPFW_ZERO_IN_SET; without that flag the word names the number in every set.
    uint32_t w = 100 | IPFW_ZERO_IN_SET | (2u << 16);  // rule 100 in set 2
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_ZERO, &w, sizeof w), 0);
    std::vector<Head> h = heads();
    EXPECT_EQ(h[0], (Head{100, 1, 2, 200}));
    EXPECT_EQ(h[1], (Head{100, 2, 0, 0}));
    w = 100;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_ZERO, &w, sizeof w), 0);
    EXPECT_EQ(heads()[0].bcnt, 0u);
    // Rule 200 keeps its two packets of 100 bytes; only the rules 100 were zeroed.
    EXPECT_EQ(heads()[2].bcnt, 200u);
    w = 150;  // no such rule
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_ZERO, &w, sizeof w), -1);
    EXPECT_EQ(errno, EINVAL);
    // Resetlog leaves the counters.
    w = 200;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_RESETLOG, &w, sizeof w), 0);
    EXPECT_EQ(heads()[2].bcnt, 200u);
    // Zero of all.
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_ZERO, nullptr, 0), 0);
    for (const Head &x : heads())
        EXPECT_EQ(x.bcnt, 0u);

    // Read-and-zero in one request.
    traffic();
    // The record carries the rule number in and the sums out. One packet of 100 bytes since the
    // last zeroing was counted by both rules 100, so the answer is 2 rules, 2 packets and 200
    // bytes.
    ipfw_counters_take t{};
    t.rule = 100;
    socklen_t len = sizeof t;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), 0);
    EXPECT_EQ(t.rules, 2u);
    EXPECT_EQ(t.pcnt, 2u);
    EXPECT_EQ(t.bcnt, 200u);
    EXPECT_EQ(heads()[0].bcnt, 0u);
    EXPECT_EQ(heads()[2].bcnt, 100u);  // other numbers untouched
    t.rule = 150;
    EXPECT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), -1);
}

// Reads and zeroes the counter again and again while another thread counts into it. A packet
// counted between a separate read and zero would vanish from the sum, and one read twice would
// appear in it twice.
TEST_F(SimKernelTest, TakeLosesNothingAgainstConcurrentTraffic)
{
    add(RuleBuilder(100, 1).src("10.0.0.5").action(O_COUNT).build());
    const int packets = 20000;
    std::thread sender([&] {
        for (int i = 0; i < packets; i++)
            k.evaluate(pkt("10.0.0.5", "1.1.1.1", 3));
    });
    uint64_t total = 0;
    for (int i = 0; i < 2000; i++) {
        ipfw_counters_take t{};
        t.rule = 100;
        socklen_t len = sizeof t;
        ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), 0);
        total += t.bcnt;
    }
    // After the join no more packets come, so one last take collects what the loop did not see.
    // The sums must then make 20000 * 3 = 60000 bytes exactly.
    sender.join();
    ipfw_counters_take t{};
    t.rule = 100;
    socklen_t len = sizeof t;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), 0);
    EXPECT_EQ(total + t.bcnt, 3u * packets);
}

TEST_F(SimKernelTest, TakeThatDeletes)
{
    add(RuleBuilder(100, 1).src("10.0.0.5").action(O_COUNT).build());
    add(RuleBuilder(100, 2).src("10.0.0.5").action(O_COUNT).build());
    add(RuleBuilder(200, 1).src("10.0.0.5").action(O_COUNT).build());
    k.evaluate(pkt("10.0.0.5", "1.1.1.1", 100));
    k.evaluate(pkt("10.0.0.5", "1.1.1.1", 100));
    // Takes the counters and deletes the rules in one request. The record is cleared first, so the
    // sums checked belong to this call and not to an earlier one.
    auto take = [&](uint32_t rule, ipfw_counters_take *t) {
        *t = ipfw_counters_take{};
        t->rule = rule | IPFW_TAKE_DELETE;
        socklen_t len = sizeof *t;
        return k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, t, &len);
    };
    ipfw_counters_take t;
    // Rule 100 of set 2 only, then every rule 100.
    ASSERT_EQ(take(100 | IPFW_ZERO_IN_SET | (2u << 16), &t), 0);
    // Two packets of 100 bytes were counted by this one rule. The other rule 100, in set 1, keeps
    // its counts for the next take.
    EXPECT_EQ((std::vector<uint64_t>{t.rules, t.pcnt, t.bcnt}), (std::vector<uint64_t>{1, 2, 200}));
    EXPECT_EQ(numbers_sets(), (std::vector<int>{10001, 20001, 6553531}));
    ASSERT_EQ(take(100, &t), 0);
    EXPECT_EQ((std::vector<uint64_t>{t.rules, t.pcnt, t.bcnt}), (std::vector<uint64_t>{1, 2, 200}));
    EXPECT_EQ(numbers_sets(), (std::vector<int>{20001, 6553531}));
    // Nothing left to take: refused, nothing changes; the default rule is
    // never deleted.
    EXPECT_EQ(take(100, &t), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(take(IPFW_DEFAULT_RULE, &t), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(numbers_sets(), (std::vector<int>{20001, 6553531}));
    // The first rule is now 200, and neither the takes nor the refusals touched its counters.
    EXPECT_EQ(heads()[0].bcnt, 200u);
}

TEST_F(SimKernelTest, TakeThatDeletesLosesNothingAgainstConcurrentTraffic)
{
    // Every packet is decided by rule 100 while it exists and by rule 200
    // after: the bytes taken from 100 are exactly those it decided.
    add(RuleBuilder(100, 1).src("10.0.0.5").action(O_ACCEPT).build());
    add(RuleBuilder(200, 1).src("10.0.0.5").action(O_ACCEPT).build());
    std::atomic<bool> gone{false};
    // Written by the sender alone and read after the join, so it needs no atomic.
    uint64_t decided_by_100 = 0;
    std::thread sender([&] {
        // Sends at least 20000 packets and goes on until the rule is gone, so that there is
        // traffic before, during and after the delete however the threads are scheduled.
        for (int i = 0; i < 20000 || !gone.load(); i++)
            if (k.evaluate(pkt("10.0.0.5", "1.1.1.1", 3)) == 100)
                decided_by_100 += 3;
    });
    // Waits until rule 100 has decided 1000 packets, so that the take falls into running traffic
    // and not before it.
    while (heads()[0].pcnt < 1000) {
    }
    ipfw_counters_take t{};
    t.rule = 100 | IPFW_TAKE_DELETE;
    socklen_t len = sizeof t;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), 0);
    // Set after the take has returned, so the sender cannot stop before the delete because its
    // count ran out.
    gone.store(true);
    sender.join();
    // The kernel's sum and the sender's own count must agree: a packet that evaluate() reported as
    // decided by rule 100 has to be in the bytes taken.
    EXPECT_EQ(t.bcnt, decided_by_100);
    EXPECT_EQ(heads()[0].num, 200);
}

TEST_F(SimKernelTest, GetDeliversAtMostTheBufferAndTheLoopGetsEverything)
{
    for (int i = 1; i <= 100; i++)
        add(RuleBuilder(static_cast<uint16_t>(i * 10), 0).src("10.0.0.5").action(O_COUNT).build());
    // Each rule has a 36-byte header, two words for the source and one for the action, 48 bytes
    // together. With the 40 bytes of the default rule that makes 4840.
    size_t total = 100 * (36 + 12) + 40;
    std::vector<uint8_t> small(100);
    // Room for two whole records and 4 bytes of the third, so the cut falls inside a record.
    socklen_t len = 100;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_GET, small.data(), &len), 0);
    EXPECT_EQ(len, 100u);  // a partial answer, never more than asked
    int requests = 0;
    std::vector<uint8_t> all = get_all(&requests);
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(requests, 4);  // 1024, 2248, 4696, 9592
    EXPECT_EQ(heads().size(), 101u);
    EXPECT_EQ(heads().back().num, 65535);

    // A list that fills the buffer exactly is delivered in full, with no
    // room to spare: the caller asks again.
    std::vector<uint8_t> exact(total);
    len = static_cast<socklen_t>(total);
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_GET, exact.data(), &len), 0);
    // The length equals the room given, which get_all() cannot tell from a cut answer.
    EXPECT_EQ(len, total);
}

TEST_F(SimKernelTest, DynamicRulesFollowTheStaticOnes)
{
    // The rule looks for a state first. The first packet finds none, so it has to pass the
    // protocol check and makes the state; O_KEEP_STATE does that before the accept.
    add(RuleBuilder(100, 0).insn(O_PROBE_STATE, 0, 0).insn(O_PROTO, 0, 6).insn(O_KEEP_STATE, 0, 0)
            .action(O_ACCEPT)
            .build());
    SimKernel::Packet p = pkt("10.0.0.5", "1.1.1.1", 60);
    p.proto = IPPROTO_TCP;
    p.sport = 1000;
    p.dport = 80;
    EXPECT_EQ(k.evaluate(p), 100);
    std::swap(p.src, p.dst);
    std::swap(p.sport, p.dport);
    EXPECT_EQ(k.evaluate(p), 100);  // the reply matches the state
    std::vector<uint8_t> all = get_all();
    // The rule's header, its four instruction words, the default rule, and one state record. That
    // there is just one shows that the reply used the state of the first packet and made none of
    // its own.
    EXPECT_EQ(all.size(), 36u + 16 + 40 + sizeof(ipfw_dyn_rule));
}

TEST_F(SimKernelTest, CheckStateActsAsTheRuleThatMadeTheState)
{
    // A rule of one instruction: the check is the action itself, so it decides a packet only when
    // a state is found.
    add(RuleBuilder(50, 0).action(O_CHECK_STATE).build());
    add(RuleBuilder(100, 0).insn(O_PROTO, 0, 6).insn(O_KEEP_STATE, 0, 0).action(O_ACCEPT).build());
    SimKernel::Packet p = pkt("10.0.0.5", "1.1.1.1", 60);
    p.proto = IPPROTO_TCP;
    p.sport = 1000;
    p.dport = 80;
    EXPECT_EQ(k.evaluate(p), 100);  // no state yet: on to rule 100, which makes it
    std::swap(p.src, p.dst);
    std::swap(p.sport, p.dport);
    EXPECT_EQ(k.evaluate(p), 100);  // the reply: rule 50 finds the state
    p.proto = IPPROTO_UDP;
    EXPECT_EQ(k.evaluate(p), 65535);  // another flow: no state, no match
    std::vector<Head> h = heads();
    EXPECT_EQ(h[0], (Head{50, 0, 0, 0}));
    // Both TCP packets count here, 2 * 60 = 120 bytes, although the second was caught at rule 50.
    // The rule that made the state gets the count, and rule 50 stays at 0.
    EXPECT_EQ(h[1], (Head{100, 0, 2, 120}));
}

TEST_F(SimKernelTest, PipesAndQueuesConfigureDeleteFlush)
{
    dn_pipe p{};
    p.pipe_nr = 7;
    p.bandwidth = 512000;
    p.fs.qsize = 16384;
    // With this flag qsize is in bytes; without it, it counts packet slots.
    p.fs.flags_fs = DN_QSIZE_IS_BYTES;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    p.bandwidth = 1000000;  // reconfigure
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    // The same struct configures a queue when fs_nr is set and pipe_nr is 0. parent_nr names the
    // pipe that the queue feeds.
    dn_pipe q{};
    q.fs.fs_nr = 9;
    q.fs.parent_nr = 7;
    q.fs.flags_fs = DN_HAVE_FLOW_MASK;
    q.fs.flow_mask.src_ip = 0xffffffff;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);
    // The second configure of pipe 7 changed the existing pipe and did not add another.
    ASSERT_EQ(k.pipes().size(), 1u);
    EXPECT_EQ(k.pipes()[0].bandwidth, 1000000);
    ASSERT_EQ(k.queues().size(), 1u);
    EXPECT_EQ(k.queues()[0].weight, 1);
    // The weight of 1 and the size of 50 slots were not set for the queue; they are the values the
    // kernel fills in for 0. The B after the pipe's size marks bytes.
    EXPECT_EQ(k.console("pipes"), "pipe 7 bw 1000000 delay 0 queue 16384B\n"
                                  "queue 9 pipe 7 weight 1 mask src-ip 0xffffffff queue 50\n"
                                  "#END#\n");

    // Refusals: a queue with no parent, a weight above 100, too many slots,
    // a delete of what is not there.
    dn_pipe bad = q;
    bad.fs.parent_nr = 0;
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &bad, sizeof bad), -1);
    bad = q;
    bad.fs.weight = 101;
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &bad, sizeof bad), -1);
    bad = p;
    // The flag has to go, or 101 would be read as bytes. As slots it is one above the limit of
    // 100.
    bad.fs.flags_fs = 0;
    bad.fs.qsize = 101;
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &bad, sizeof bad), -1);
    dn_pipe del{};
    del.pipe_nr = 8;
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &del, sizeof del), -1);
    EXPECT_EQ(errno, EINVAL);

    // Packets through a queue count there and in its pipe.
    add(RuleBuilder(100, 0).src("10.0.0.5").action(O_QUEUE, 9).build());
    EXPECT_EQ(k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1500)), 100);
    uint64_t pk = 0, by = 0;
    ASSERT_TRUE(k.queue_counters(9, &pk, &by));
    EXPECT_EQ(by, 1500u);
    ASSERT_TRUE(k.pipe_counters(7, &pk, &by));
    EXPECT_EQ(by, 1500u);

    // IP_DUMMYNET_GET: pipes, then queues.
    std::vector<uint8_t> buf(4096);
    socklen_t len = static_cast<socklen_t>(buf.size());
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_DUMMYNET_GET, buf.data(), &len), 0);
    // One pipe and one queue record. The flow that the queue's mask made for the packet adds no
    // bytes to the answer.
    EXPECT_EQ(len, sizeof(dn_pipe) + sizeof(dn_flow_set));

    // With pipe_nr 0 the delete is aimed at the queue in fs_nr. The pipe stays until the flush.
    del.pipe_nr = 0;
    del.fs.fs_nr = 9;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &del, sizeof del), 0);
    EXPECT_TRUE(k.queues().empty());
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_FLUSH, nullptr, 0), 0);
    EXPECT_TRUE(k.pipes().empty());
}

// The shaper model: a pipe sends its rate's bytes per second of the clock,
// queues what comes beyond (slots or bytes) and drops what finds the queue
// full; the drop take reads that behind a rule, per member address of a
// masked queue, and zeroes it.
struct Taken {
    uint16_t flags, nr;
    uint64_t drops;
};

TEST_F(SimKernelTest, ShaperDropsWhenTheQueueIsFullAndTheTakeReadsThem)
{
    dn_pipe p{};
    p.pipe_nr = 3;
    p.bandwidth = 80000;  // 10000 bytes a second
    p.fs.qsize = 5;       // slots
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    // The record is used again, so pipe 7 also gets the queue of 5 slots set above. The limit that
    // matters for queue 9 is its own.
    p.pipe_nr = 7;
    p.bandwidth = 8000;   // 1000 bytes a second for each flow of queue 9
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    dn_pipe q{};
    q.fs.fs_nr = 9;
    q.fs.parent_nr = 7;
    // The size is in bytes, so 3000 holds three packets of 1000. The mask on the destination gives
    // each destination address a flow with its own queue.
    q.fs.flags_fs = DN_HAVE_FLOW_MASK | DN_QSIZE_IS_BYTES;
    q.fs.qsize = 3000;
    q.fs.flow_mask.dst_ip = 0xffffffff;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);
    // With one_pass off a packet that a pipe lets through goes on to the next rule, which is what
    // allows rule 150 to count the packets that were not dropped.
    int zero = 0;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.fw.one_pass", nullptr, nullptr, &zero, sizeof zero), 0);
    add(RuleBuilder(100, 0).src("10.0.0.5").action(O_PIPE, 3).build());
    add(RuleBuilder(150, 0).src("10.0.0.5").action(O_COUNT).build());
    add(RuleBuilder(200, 0).action(O_QUEUE, 9).build());
    add(RuleBuilder(300, 0).action(O_COUNT).build());

    // Sends pairs of rule number and member address as one array of records, which the kernel
    // fills in place. The answers come back in the order of the questions.
    auto take = [&](std::vector<std::pair<uint16_t, const char *>> asks) {
        std::vector<dn_drops_take> r(asks.size());
        for (size_t i = 0; i < asks.size(); i++) {
            r[i].rule = asks[i].first;
            r[i].addr = inet_addr(asks[i].second);
            r[i].drops = 77;  // overwritten
        }
        socklen_t len = static_cast<socklen_t>(r.size() * sizeof(dn_drops_take));
        EXPECT_EQ(k.getsockopt(s, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, r.data(), &len), 0);
        EXPECT_EQ(len, r.size() * sizeof(dn_drops_take));
        // The records are packed: their fields copied out, aligned.
        std::vector<Taken> out;
        for (const dn_drops_take &d : r)
            out.push_back({d.flags, d.nr, d.drops});
        return out;
    };

    // One second: 10 packets go out, 5 wait, 2 are dropped (and go no
    // further: rule 150 sees the 15 others).
    for (int i = 0; i < 17; i++)
        k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1000));
    // 17 packets less the 2 dropped leaves 15 of 1000 bytes. A packet that waits in the queue is
    // passed on at once as far as the rules are concerned.
    EXPECT_EQ(heads()[1], (Head{150, 0, 15, 15000}));
    uint64_t pk, by;
    ASSERT_TRUE(k.pipe_counters(3, &pk, &by));
    EXPECT_EQ(pk, 17u);  // every packet sent to the pipe
    // Queue 9's flows: to 10.0.0.6 one goes out, three wait, one is dropped;
    // to 10.0.0.7 nothing is dropped.
    for (int i = 0; i < 5; i++)
        k.evaluate(pkt("1.1.1.1", "10.0.0.6", 1000));
    k.evaluate(pkt("1.1.1.1", "10.0.0.7", 1000));

    // The first take also zeroes the drops it reports, so the expectations below have to come from
    // this one answer.
    std::vector<Taken> r =
        take({{100, "10.0.0.5"}, {200, "10.0.0.6"}, {200, "10.0.0.7"}, {300, "10.0.0.5"},
              {400, "10.0.0.5"}});
    EXPECT_EQ(r[0].flags, DN_DROPS_PIPE);
    EXPECT_EQ(r[0].nr, 3);
    EXPECT_EQ(r[0].drops, 2u);
    EXPECT_EQ(r[1].flags, DN_DROPS_QUEUE);
    EXPECT_EQ(r[1].nr, 9);
    EXPECT_EQ(r[1].drops, 1u);
    EXPECT_EQ(r[2].flags, DN_DROPS_QUEUE);
    EXPECT_EQ(r[2].drops, 0u);
    for (int i : {3, 4}) {  // a rule that sends nowhere, a rule that is not there
        EXPECT_EQ(r[i].flags, 0);
        EXPECT_EQ(r[i].nr, 0);
        EXPECT_EQ(r[i].drops, 0u);
    }
    EXPECT_EQ(take({{100, "10.0.0.5"}, {200, "10.0.0.6"}})[1].drops, 0u);  // taken
    // An IPv6 packet under the queue's IPv4 mask is in the flow of the rule
    // that sent it (a prefix's rules carry its address's numbers).
    SimKernel::Packet v6 = pkt("0.0.0.0", "0.0.0.0", 1000);
    v6.v6 = true;
    v6.dst6[0] = 0x20;
    v6.dst6[15] = 5;
    for (int i = 0; i < 5; i++)
        k.evaluate(v6);
    EXPECT_EQ(take({{200, "10.0.0.6"}})[0].drops, 1u);

    // A second later the queue has gone out (5000 bytes), and the second's
    // other 5000 bytes go at once: 5 pass, 5 wait, the 11th is dropped.
    k.advance(1);
    for (int i = 0; i < 11; i++)
        k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1000));
    EXPECT_EQ(take({{100, "10.0.0.5"}})[0].drops, 1u);
    // Idle seconds do not store up a burst.
    k.advance(10);
    for (int i = 0; i < 16; i++)
        k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1000));
    EXPECT_EQ(take({{100, "10.0.0.5"}})[0].drops, 1u);

    // A pipe deleted and made again starts at 0.
    k.evaluate(pkt("10.0.0.5", "1.1.1.1", 1000));
    dn_pipe del{};
    del.pipe_nr = 3;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &del, sizeof del), 0);
    // p was last used for pipe 7, so its number and rate are set back. Rule 100 was not touched
    // and finds the new pipe by its number.
    p.pipe_nr = 3;
    p.bandwidth = 80000;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    EXPECT_EQ(take({{100, "10.0.0.5"}})[0].drops, 0u);

    // Refusals: no records, a length that is no whole number of them.
    dn_drops_take one{};
    socklen_t len = 0;
    EXPECT_EQ(k.getsockopt(s, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, &one, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    len = sizeof one - 4;
    EXPECT_EQ(k.getsockopt(s, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, &one, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    // The take exists as a getsockopt request alone, since it has to hand back an answer.
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, &one, sizeof one), -1);
}

TEST_F(SimKernelTest, PipesListedByNumberAndRemadeEmpty)
{
    // The bandwidth is derived from the number, so a listed record shows by its content which pipe
    // it belongs to.
    auto config = [&](int nr) {
        dn_pipe p{};
        p.pipe_nr = nr;
        p.bandwidth = nr * 1000;
        return k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p);
    };
    auto listed = [&] {
        std::vector<int> nrs;
        for (const dn_pipe &p : k.pipes())
            nrs.push_back(p.pipe_nr);
        return nrs;
    };
    // Arrival order is not listing order; the lowest and highest numbers
    // are pipes like the others, numbers beyond them are refused.
    for (int nr : {300, 65535, 1, 4096, 299})
        ASSERT_EQ(config(nr), 0) << nr;
    EXPECT_EQ(config(65536), -1);
    EXPECT_EQ(listed(), (std::vector<int>{1, 299, 300, 4096, 65535}));
    // Room for eight records where five are expected, so the length that comes back is the size of
    // the list and not a cut.
    std::vector<uint8_t> buf(8 * sizeof(dn_pipe));
    socklen_t len = static_cast<socklen_t>(buf.size());
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_DUMMYNET_GET, buf.data(), &len), 0);
    ASSERT_EQ(len, 5 * sizeof(dn_pipe));
    dn_pipe last;
    memcpy(&last, buf.data() + 4 * sizeof(dn_pipe), sizeof last);
    EXPECT_EQ(last.pipe_nr, 65535);
    EXPECT_EQ(last.bandwidth, 65535000);

    // A pipe deleted and configured again starts without the old counts;
    // a reconfigured one keeps them.
    add(RuleBuilder(100, 0).action(O_PIPE, 300).build());
    EXPECT_EQ(k.evaluate(pkt("10.0.0.5", "1.1.1.1", 700)), 100);
    // This configures a pipe that exists, so the 700 bytes counted before must still be there.
    ASSERT_EQ(config(300), 0);
    uint64_t pk = 0, by = 0;
    ASSERT_TRUE(k.pipe_counters(300, &pk, &by));
    EXPECT_EQ(by, 700u);
    dn_pipe del{};
    del.pipe_nr = 300;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &del, sizeof del), 0);
    // A false return tells a missing pipe from one that has counted nothing.
    EXPECT_FALSE(k.pipe_counters(300, &pk, &by));
    del.pipe_nr = 70000;
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &del, sizeof del), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(config(300), 0);
    ASSERT_TRUE(k.pipe_counters(300, &pk, &by));
    EXPECT_EQ(pk, 0u);
    EXPECT_EQ(by, 0u);

    // After a flush only what comes next is there.
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_FLUSH, nullptr, 0), 0);
    ASSERT_EQ(config(4096), 0);
    EXPECT_EQ(listed(), (std::vector<int>{4096}));
}

TEST_F(SimKernelTest, LookupTables)
{
    auto entry = [](const char *ip, int width, uint32_t value, uint16_t tbl) {
        ipfw_table_entry e{};
        e.addr = inet_addr(ip);
        e.masklen = static_cast<uint8_t>(width);
        e.value = value;
        e.tbl = tbl;
        return e;
    };
    // The address has bits set beyond its 8-bit prefix; the listing below shows what becomes of
    // them.
    ipfw_table_entry e = entry("10.1.2.3", 8, 42, 1);
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_ADD, &e, sizeof e), 0);
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_ADD, &e, sizeof e), -1);
    EXPECT_EQ(errno, EEXIST);
    ipfw_table_entry e2 = entry("192.168.0.1", 32, 7, 1);
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_ADD, &e2, sizeof e2), 0);

    // The word is used both ways: it names table 1 going in and comes back as the number of
    // entries, here 2.
    uint32_t size = 1;
    socklen_t len = sizeof size;
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_TABLE_GETSIZE, &size, &len), 0);
    EXPECT_EQ(size, 2u);

    // Room for a 12-byte header and two entries. The header goes in with the table number and
    // comes back with the count, and the entries follow it from byte 12.
    std::vector<uint8_t> buf(12 * 3, 0);
    ipfw_table hdr{};
    hdr.tbl = 1;
    memcpy(buf.data(), &hdr, sizeof hdr);
    len = static_cast<socklen_t>(buf.size());
    ASSERT_EQ(k.getsockopt(s, IPPROTO_IP, IP_FW_TABLE_LIST, buf.data(), &len), 0);
    memcpy(&hdr, buf.data(), sizeof hdr);
    ASSERT_EQ(hdr.cnt, 2u);
    ipfw_table_entry got;
    memcpy(&got, buf.data() + 12, sizeof got);
    EXPECT_EQ(got.addr, inet_addr("10.0.0.0"));  // stored masked
    EXPECT_EQ(got.masklen, 8);
    EXPECT_EQ(got.value, 42u);

    // The table steers a rule: table(1) as a source, tablearg as the value.
    add(RuleBuilder(100, 0).insn(O_IP_SRC_LOOKUP, 0, 1).action(O_COUNT).build());
    // The rule only counts, so the default rule decides the packet. The match shows in rule 100's
    // counter, not in the number returned.
    EXPECT_EQ(k.evaluate(pkt("10.9.9.9", "1.1.1.1", 5)), 65535);
    EXPECT_EQ(heads()[0].bcnt, 5u);

    ipfw_table_entry missing = entry("11.0.0.0", 8, 0, 1);
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_DEL, &missing, sizeof missing), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_DEL, &e, sizeof e), 0);
    uint16_t t16 = 1;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_FLUSH, &t16, sizeof t16), 0);
    EXPECT_TRUE(k.table(1).empty());
    // Tables are numbered from 0, so 128 is the first number out of range.
    ipfw_table_entry big = entry("10.0.0.0", 8, 0, 128);  // tables_max is 128
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_FW_TABLE_ADD, &big, sizeof big), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimKernelTest, EvaluatorOrBlocksNotSkiptoAndPipes)
{
    // 100: count from 10.0.0.5 or 10.0.0.6, not to 1.1.1.1
    add(RuleBuilder(100, 0)
            .src("10.0.0.5", F_OR)
            .src("10.0.0.6")
            .dst("1.1.1.1", F_NOT)
            .action(O_COUNT)
            .build());
    // The jump goes over rule 300, which would deny the packet.
    add(RuleBuilder(200, 0).src("10.0.0.7").action(O_SKIPTO, 400).build());
    add(RuleBuilder(300, 0).action(O_DENY).build());
    add(RuleBuilder(400, 0).src("10.0.0.7").action(O_PIPE, 5).build());
    add(RuleBuilder(500, 0).action(O_ACCEPT).build());
    dn_pipe p{};
    p.pipe_nr = 5;
    ASSERT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);

    EXPECT_EQ(k.evaluate(pkt("10.0.0.6", "2.2.2.2", 10)), 300);  // counted, then denied
    EXPECT_EQ(k.evaluate(pkt("10.0.0.5", "1.1.1.1", 10)), 300);  // not counted
    EXPECT_EQ(k.evaluate(pkt("10.0.0.7", "2.2.2.2", 30)), 400);  // skipto, pipe (one pass)
    std::vector<Head> h = heads();
    EXPECT_EQ(h[0], (Head{100, 0, 1, 10}));
    EXPECT_EQ(h[1], (Head{200, 0, 1, 30}));
    EXPECT_EQ(h[2], (Head{300, 0, 2, 20}));
    EXPECT_EQ(h[3], (Head{400, 0, 1, 30}));
    uint64_t pk, by;
    ASSERT_TRUE(k.pipe_counters(5, &pk, &by));
    EXPECT_EQ(by, 30u);

    // Without one_pass the packet goes on after the pipe.
    int zero = 0;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.fw.one_pass", nullptr, nullptr, &zero, sizeof zero), 0);
    // The pipe at rule 400 no longer ends the search, so rule 500 decides.
    EXPECT_EQ(k.evaluate(pkt("10.0.0.7", "2.2.2.2", 30)), 500);
}

TEST_F(SimKernelTest, SysctlVariables)
{
    long l = 0;
    // len is the size of the buffer going in. The variables differ in type, so it is set again for
    // each of the reads below that should succeed.
    size_t len = sizeof l;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.dummynet.pipe_slot_limit", &l, &len, nullptr, 0), 0);
    EXPECT_EQ(l, 100);
    int i = 0;
    len = sizeof i;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.dummynet.red_lookup_depth", &i, &len, nullptr, 0), 0);
    EXPECT_EQ(i, 256);
    clockinfo ci{};
    len = sizeof ci;
    ASSERT_EQ(k.sysctlbyname("kern.clockrate", &ci, &len, nullptr, 0), 0);
    EXPECT_EQ(ci.hz, 1000);
    uint32_t u = 0;
    len = sizeof u;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.fw.tables_max", &u, &len, nullptr, 0), 0);
    EXPECT_EQ(u, 128u);

    i = 0;
    ASSERT_EQ(k.sysctlbyname("net.inet.ip.fw.enable", nullptr, nullptr, &i, sizeof i), 0);
    // Reads the value back by another way than the write, so the check does not depend on the
    // request under test.
    ASSERT_TRUE(k.sysctl_value("net.inet.ip.fw.enable", &l));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(k.sysctlbyname("net.fibs", nullptr, nullptr, &i, sizeof i), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(k.sysctlbyname("net.no.such", &i, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // An int needs 4 bytes, so the value is refused and not cut to fit.
    len = 2;  // too small
    EXPECT_EQ(k.sysctlbyname("net.fibs", &i, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(SimKernelTest, FaultInjection)
{
    // The last argument is how many times the request fails; without it the fault stays until it
    // is cleared.
    ASSERT_TRUE(k.fail("IP_FW_ADD", EPERM, 1));
    EXPECT_EQ(add_simple(100, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(add_simple(100, 0), 0);  // once only

    ASSERT_TRUE(k.fail("61", ENOBUFS));  // by number: IP_DUMMYNET_DEL, every time
    dn_pipe p{};
    p.pipe_nr = 1;
    // Pipe 1 does not exist, so the kernel's own answer would be EINVAL. Getting ENOBUFS twice
    // shows that the fault comes first and is not used up.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &p, sizeof p), -1);
        EXPECT_EQ(errno, ENOBUFS);
    }
    ASSERT_TRUE(k.fail("net.fibs", EIO));
    int v;
    size_t len = sizeof v;
    EXPECT_EQ(k.sysctlbyname("net.fibs", &v, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    // An unknown request name is refused at once, so a misspelt name cannot pass for a fault that
    // was set.
    EXPECT_FALSE(k.fail("IP_FW_BOGUS", EIO));

    // The console sets the same faults, with the error given by name.
    EXPECT_EQ(k.console("fail socket EACCES 1"), "OK\n#END#\n");
    EXPECT_EQ(k.socket(AF_INET, SOCK_RAW, IPPROTO_RAW), -1);
    EXPECT_EQ(errno, EACCES);
    // Clears every fault together, the one on request 61 among them, which the delete below relies
    // on.
    EXPECT_EQ(k.console("fail clear"), "OK\n#END#\n");
    EXPECT_EQ(k.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &p, sizeof p), -1);
    EXPECT_EQ(errno, EINVAL);  // the kernel's own answer again
    EXPECT_EQ(k.console("fail NOPE EIO"), "ERR unknown request\n#END#\n");
}

TEST_F(SimKernelTest, PfAltqSwitchAndQueueList)
{
    // The pf calls accept just the one device path.
    EXPECT_EQ(k.pf_open("/dev/other", O_RDWR), -1);
    int fd = k.pf_open("/dev/pf", O_RDWR);
    ASSERT_GE(fd, 0);
    // The switch is off at first. Stopping it then fails with ENOENT, and starting it twice fails
    // with EEXIST, so a caller can tell "already so" from a real failure.
    EXPECT_EQ(k.pf_ioctl(fd, DIOCSTOPALTQ, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(k.pf_ioctl(fd, DIOCSTARTALTQ, nullptr), 0);
    EXPECT_EQ(k.pf_ioctl(fd, DIOCSTARTALTQ, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(k.altq_running());

    pf_altq q{};
    strcpy(q.qname, "q1");
    q.qid = 3;
    k.set_altq_queues({q});
    pfioc_altq pa{};
    // This request reports the number of queues in nr. The next one uses nr as the index of the
    // queue to fetch, counted from 0.
    ASSERT_EQ(k.pf_ioctl(fd, DIOCGETALTQS, &pa), 0);
    EXPECT_EQ(pa.nr, 1u);
    pa.nr = 0;
    ASSERT_EQ(k.pf_ioctl(fd, DIOCGETALTQ, &pa), 0);
    EXPECT_STREQ(pa.altq.qname, "q1");
    // With one queue, index 1 is just past the end, and that is reported as EBUSY.
    pa.nr = 1;
    EXPECT_EQ(k.pf_ioctl(fd, DIOCGETALTQ, &pa), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(k.pf_close(fd), 0);
}

TEST_F(SimKernelTest, ConsoleLineFormats)
{
    // The printer is set through a plain function and not on k, so it outlives this test. It is
    // kept here and put back below, or later tests would print with this test's printer.
    sim_rule_printer_fn installed = sim_rule_printer();
    // Without a printer the console shows the raw instructions, each as opcode, length, argument
    // and data words.
    sim_set_rule_printer(nullptr);
    add(RuleBuilder(1000, 2).src("10.0.0.5").action(O_QUEUE, 1000).build());
    k.console("traffic 10.0.0.5 1.2.3.4 1500 tcp 1000 80");
    EXPECT_EQ(k.console("rules"),
              "01000 set 2 packets 1 bytes 1500: raw act_ofs 2: O_IP_SRC/2 arg1 0 0x0500000a, "
              "O_QUEUE/1 arg1 1000\n"
              "65535 set 31 packets 0 bytes 0: raw act_ofs 0: O_DENY/1 arg1 0\n#END#\n");
    sim_set_rule_printer([](const ip_fw *f) -> std::string {
        return f->rulenum == 1000 ? "queue 1000 ip from 10.0.0.5 to any" : "";
    });
    // Compares the first 68 characters, the length of the expected text, so nothing is said about
    // the default rule's line, for which the printer returns an empty string.
    EXPECT_EQ(k.console("rules").substr(0, 68),
              "01000 set 2 packets 1 bytes 1500: queue 1000 ip from 10.0.0.5 to any");
    sim_set_rule_printer(installed);

    EXPECT_EQ(k.console("traffic 10.0.0.9 1.2.3.4 10"), "65535\n#END#\n");
    EXPECT_EQ(k.console("traffic 10.0.0.9 1.2.3.4"),
              "ERR usage: traffic SRC DST BYTES [PROTO [SPORT DPORT]]\n#END#\n");
    EXPECT_EQ(k.console("arp add 10.0.0.5 0:1:2:3:4:5"), "OK\n#END#\n");
    EXPECT_EQ(k.console("arp incomplete 10.0.0.6"), "OK\n#END#\n");
    // The address was given with one digit per byte and is shown with two.
    EXPECT_EQ(k.console("arp"), "10.0.0.5 00:01:02:03:04:05 dynamic\n10.0.0.6 incomplete\n#END#\n");
    EXPECT_EQ(k.console("arp del 10.0.0.6"), "OK\n#END#\n");
    EXPECT_EQ(k.console("arp del 10.0.0.6"), "ERR no such entry\n#END#\n");
    EXPECT_EQ(k.console("arp add 10.0.0.5 zz:1:2:3:4:5"), "ERR bad address\n#END#\n");
    EXPECT_EQ(k.console("nonsense"), "ERR unknown command\n#END#\n");
}

TEST_F(SimKernelTest, ClockAdvanceWakesSleepers)
{
    time_t before = k.now();
    // Set by the sleeper and polled by the main thread, so it has to be atomic.
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        k.sleep(3600);
        woke = true;
    });
    // The sleeper may not have started its wait yet: step until it wakes.
    while (!woke) {
        // An advance made before the sleeper waits does not count towards its sleep, so a single
        // step could leave it waiting for good.
        k.advance(3600);
        std::this_thread::yield();
    }
    sleeper.join();
    // At least, not exactly: the loop may have stepped the clock more than once.
    EXPECT_GE(k.now(), before + 3600);
    std::string answer = k.console("clock advance 30");
    // The answer starts with the new time, and stoll stops reading at the first character that is
    // no digit.
    EXPECT_GE(std::stoll(answer), static_cast<long long>(before + 3630));
}

}  // namespace kolvd_test_sim_kernel

// The accounting pass and the listings: record lines, "info" and "show",
// the statistics and the formatted answers, static ARP from the pass, and
// the counters that survive a peer that vanished.
#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf.h"
#include "kernel/platform.h"
#include "kolvd.h"
#include "plan.h"
#include "queues.h"
#include "reports.h"
#include "usertable.h"

namespace kolvd_test_reports {

// The kernel and ARP table as the pass sees them through plan_calls.
struct FakeKernel {
    // The fakes lock this around their access to the maps and lists. The tests fill and read those
    // directly, at points where no second thread runs.
    std::mutex m;
    std::map<int, std::pair<uint64_t, uint64_t>> rules; // firewall id -> bytes up, down
    std::map<std::string, std::string> arp;             // address -> MAC
    std::vector<std::string> calls;
    // Both a record for the tests and the state behind fake_mac_pinned: an address added here
    // counts as pinned from then on.
    std::vector<std::pair<std::string, std::string>> statics;
    // Stands for traffic that arrives between two takes. With 1 and 2 here, each take of a rule
    // yields 1 byte up and 2 down more than was stored in it.
    uint64_t per_read_up = 0, per_read_down = 0; // added to every rule at each read
};
// The plan calls are plain function pointers without a context argument, so the fakes reach the
// running test's kernel through this. SetUp sets it and TearDown clears it.
FakeKernel *fk = nullptr;

// Reads and zeroes in one step, as the kernel's take request does.
void fake_take_counters(int client, uint64_t *in, uint64_t *out)
{
    // Carries the bytes out of the locked block, so the accumulators are updated with the mutex
    // released.
    std::pair<uint64_t, uint64_t> r;
    {
        std::lock_guard<std::mutex> g(fk->m);
        fk->calls.push_back("take " + std::to_string(client));
        // A negative id is recorded in calls but leaves both accumulators as they were.
        if (client < 0)
            return;
        // An id without a rule gets one with zero bytes here, so taking it adds nothing beyond the
        // per-read amounts.
        auto &rule = fk->rules[client];
        rule.first += fk->per_read_up;
        rule.second += fk->per_read_down;
        r = rule;
        rule = {0, 0};
    }
    // The accumulators are read before and written after a pause, as a
    // request that takes its time: a listing that zeroes them meanwhile
    // would have its zeroing undone.
    uint64_t up = *in, down = *out;
    // Widens the window between reading and writing the accumulators, so that a listing on another
    // thread has a real chance to run in it. Keeping such a listing out is the caller's job, and
    // PassAndInfoNeverCountAByteTwiceOrLoseOne depends on it.
    std::this_thread::yield();
    *in = up + r.first;
    *out = down + r.second;
}

// A known address gives 1 and its MAC, an unknown one 0 and the placeholder. The buffer is written
// in both cases and must hold 18 bytes: 17 characters and the terminator.
int fake_get_macaddr(const char *ip, char *mac)
{
    std::lock_guard<std::mutex> g(fk->m);
    auto it = fk->arp.find(ip);
    if (it == fk->arp.end()) {
        strcpy(mac, "FF:FF:FF:FF:FF:FF");
        return 0;
    }
    snprintf(mac, 18, "%s", it->second.c_str());
    return 1;
}

// Appends without looking for an earlier entry, so the size of statics is the number of pin calls
// and a repeated pin shows up in the tests.
int fake_arp_static(const char *addr, const char *mac)
{
    std::lock_guard<std::mutex> g(fk->m);
    fk->statics.emplace_back(addr, mac);
    return 0;
}

// An address is static once an entry was pinned for it.
int fake_mac_pinned(const char *addr)
{
    std::lock_guard<std::mutex> g(fk->m);
    // Compares the address alone: an address pinned with a different MAC still counts as pinned.
    for (const auto &s : fk->statics)
        if (s.first == addr)
            return 1;
    return 0;
}

// Output of one connection, read back after the call: a memory file (the
// writer falls back to write(2) on a descriptor that is not a socket).
struct Sink {
    Sink() : fd(memfd_create("reports", 0)) {}
    ~Sink() { close(fd); }
    std::string text()
    {
        std::string s;
        char buf[65536];
        // Writing left the file offset behind the last byte, where a read would return 0 at once.
        // After the loop the offset is at the end again, so later output is appended.
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
    int fd;
};

// Empty pieces between separators are kept, but a separator at the very end adds none:
// "+OK\n#END#\n" gives two lines, and an empty string gives no pieces at all.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// Puts a table owned by the test in place of the global one and fakes behind four of the plan
// calls. Tests fill slots with put or example, run a listing or ut_account, then compare the text,
// the slots and what the fake kernel recorded. TearDown puts the saved globals back.
class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_calls = plan_calls;
        saved_utable = utable;
        saved_max = MaxUsers;
        saved_current = CurrentUsers;
        saved_uptime = sysUptime;
        conf_reset_defaults();
        fk = &kernel;
        plan_calls.take_counters = fake_take_counters;
        plan_calls.get_macaddr = fake_get_macaddr;
        plan_calls.arp_static = fake_arp_static;
        plan_calls.mac_pinned = fake_mac_pinned;
        resize(64);
    }
    void TearDown() override
    {
        plan_calls = saved_calls;
        // The global pointer must leave the test's table here, because the vector's storage goes
        // away with the fixture.
        utable = saved_utable;
        MaxUsers = saved_max;
        CurrentUsers = saved_current;
        sysUptime = saved_uptime;
        fk = nullptr;
        // Has to come after utable and MaxUsers are back, so that the indexes are built from the
        // restored table and not from the test's slots.
        ut_reindex();
        conf_reset_defaults();
    }
    // Empties the table as well as sizing it. References returned by put or example do not survive
    // the call, so a test resizes before it fills.
    void resize(int n)
    {
        table.assign(static_cast<size_t>(n), utableuser{});
        // Value-initialised slots would have firewall id 0, which is the real id of slot 0 once
        // put fills it. Unfilled slots therefore carry -1.
        for (auto &u : table)
            u.firewall_id = static_cast<uint32_t>(-1);
        // Taken after assign, which may move the storage.
        utable = table.data();
        MaxUsers = n;
        CurrentUsers = 0;
        ut_reindex();
    }
    // Fills slot i as an add would; the firewall id is 2 * i.
    utableuser &put(int i, uint32_t client, const char *login, const char *ip, uint32_t product,
                    const char *mac = "FF:FF:FF:FF:FF:FF")
    {
        utableuser &u = table[static_cast<size_t>(i)];
        u.client_id = client;
        u.firewall_id = static_cast<uint32_t>(2 * i);
        snprintf(u.login, sizeof u.login, "%s", login);
        snprintf(u.ip_addr, sizeof u.ip_addr, "%s", ip);
        snprintf(u.mac_addr, sizeof u.mac_addr, "%s", mac);
        u.product = product;
        // Counts calls, not slots: filling the same slot twice would count it twice.
        CurrentUsers++;
        ut_reindex(); // the table's indexes follow slots filled by hand
        return u;
    }
    // The example client: 7|ab|10.0.0.5|..., counters 1500 and 3000.
    utableuser &example(int i = 0)
    {
        utableuser &u = put(i, 7, "ab", "10.0.0.5", 2);
        u.bandwidth_up = 512;
        u.bandwidth_down = 1024;
        u.aggregation = 1;
        u.dashboard = 1;
        // The starting point of the sums in the pass test: a take of 100 and 200 must give 1600
        // and 3200.
        u.counter_up = 1500;
        u.counter_down = 3000;
        u.activity = 1234567890;
        return u;
    }
    // Not a plain read: the listing zeroes the counters it reports, so two calls in a row give
    // different text.
    std::string info()
    {
        Sink s;
        infousers(s.fd, nullptr, nullptr); // works in no answer buffer
        return s.text();
    }
    std::string show()
    {
        Sink s;
        showusers(s.fd, nullptr);
        return s.text();
    }

    FakeKernel kernel;
    std::vector<utableuser> table;
    PlanCalls saved_calls;
    utableuser *saved_utable;
    int saved_max, saved_current;
    unsigned saved_uptime;
};

TEST_F(Reports, EmptyTableShowAndInfo)
{
    // Even without clients the answer has its head and its end mark.
    EXPECT_EQ(show(), "+OK\n#END#\n");
    EXPECT_EQ(info(), "+OK\n#END#\n");
}

TEST_F(Reports, ShowListsRecordLinesAndChangesNothing)
{
    // The slots are filled with gaps, and the lines are expected in slot order: slot 3 before slot
    // 9.
    example(3);
    utableuser &other = put(9, 8, "cd", "10.0.0.6", 5, "00:11:22:33:44:55");
    other.counter_up = 1;
    const std::string expect = "+OK\n7|ab|10.0.0.5|FF:FF:FF:FF:FF:FF|2|512|1024|0|1|1500|3000|0|0|0|1234567890\n"
                               "8|cd|10.0.0.6|00:11:22:33:44:55|5|0|0|0|0|1|0|0|0|0|0\n#END#\n";
    EXPECT_EQ(show(), expect);
    EXPECT_EQ(show(), expect); // counters, activity and MAC untouched
    // The listing asked the kernel for no counters, so it shows what the last pass stored.
    EXPECT_TRUE(kernel.calls.empty());
}

TEST_F(Reports, SignedFieldsAndTheWidestLine)
{
    // As a signed 32-bit number 0x80000000 prints as -2147483648, at 11 characters the widest such
    // value. The login and address texts are chosen for full width too.
    utableuser &u = put(0, 0x80000000u, std::string(99, 'x').c_str(), "254.254.254.254", 0x80000000u,
                        "AA:BB:CC:DD:EE:FF");
    put(1, 0xFFFFFFFFu, "ab", "10.0.0.1", 0xFFFFFFFFu);
    u.bandwidth_up = u.bandwidth_down = u.nat = u.dashboard = 0x80000000u;
    u.ap = u.hotspot = u.network = u.activity = 0x80000000u;
    u.counter_up = u.counter_down = UINT64_MAX;
    std::string text = show();
    auto lines = split(text, '\n');
    ASSERT_EQ(lines.size(), 4u);
    // Ten signed fields of 11 characters make 110, the login 99, the address 15, the MAC 17 and
    // two counters of 20 digits 40. That is 281; 14 separators and the newline bring it to 296.
    EXPECT_EQ(lines[1].size() + 1, 296u);
    auto f = split(lines[1], '|');
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[0], "-2147483648");
    // The counters print as unsigned 64-bit numbers, unlike the other numeric fields, which print
    // as signed 32-bit ones.
    EXPECT_EQ(f[9], "18446744073709551615");
    EXPECT_EQ(f[14], "-2147483648");
    EXPECT_EQ(lines[2], "-1|ab|10.0.0.1|FF:FF:FF:FF:FF:FF|-1|0|0|0|0|0|0|0|0|0|0");
}

// The listings write their lines in blocks, formatted without printf: the
// lines are those of the record format, for any values, over several blocks.
TEST_F(Reports, RecordLinesAsTheFormatWritesThemOverSeveralBlocks)
{
    const int n = 1300;
    resize(n);
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 rnd(7);
    std::string expect = "+OK\n";
    for (int i = 0; i < n; i++) {
        if (i % 5 == 3)
            continue; // free slots between
        // Gives a text of 0 to most characters, each from '!' to 'z'. That range holds neither the
        // separator '|' nor a newline, so the fields stay apart.
        auto text = [&](size_t most) {
            std::string t(rnd() % (most + 1), 'a');
            for (char &c : t)
                c = static_cast<char>('!' + rnd() % 90 + (c - 'a'));
            for (char &c : t)
                if (c == '|')
                    c = 'p';
            return t;
        };
        std::string login = text(99), ip = text(15), mac = text(17);
        // The lowest bit is set so that the client id cannot be 0.
        utableuser &u = put(i, static_cast<uint32_t>(rnd()) | 1, login.c_str(), ip.c_str(),
                            static_cast<uint32_t>(rnd()), mac.c_str());
        uint32_t *fields[] = {&u.bandwidth_up, &u.bandwidth_down, &u.nat, &u.dashboard, &u.ap,
                              &u.hotspot, &u.network, &u.activity};
        for (uint32_t *f : fields)
            *f = static_cast<uint32_t>(rnd() >> (rnd() % 33));
        // The shift of 0 to 63 varies the size of the number: after 63 only 0 or 1 is left, after
        // 0 all 64 bits, so the printed lengths range from one digit up to 20.
        u.counter_up = rnd() >> (rnd() % 64);
        u.counter_down = rnd() >> (rnd() % 64);
        char line[400];
        // Written from the slot as put stored it, so the expected line does not depend on the
        // order in which the random values were drawn.
        snprintf(line, sizeof line, "%d|%s|%s|%s|%d|%d|%d|%d|%d|%llu|%llu|%d|%d|%d|%d\n",
                 static_cast<int32_t>(u.client_id), u.login, u.ip_addr, u.mac_addr,
                 static_cast<int32_t>(u.product), static_cast<int32_t>(u.bandwidth_up),
                 static_cast<int32_t>(u.bandwidth_down), static_cast<int32_t>(u.nat),
                 static_cast<int32_t>(u.dashboard),
                 static_cast<unsigned long long>(u.counter_up),
                 static_cast<unsigned long long>(u.counter_down), static_cast<int32_t>(u.ap),
                 static_cast<int32_t>(u.hotspot), static_cast<int32_t>(u.network),
                 static_cast<int32_t>(u.activity));
        expect += line;
    }
    expect += "#END#\n";
    EXPECT_EQ(show(), expect);
}

TEST_F(Reports, InfoReportsOnceThenZeros)
{
    example(0);
    // The two clock readings bracket the listing, and the activity stamp it writes must lie
    // between them.
    time_t before = platform_time();
    auto first = split(info(), '\n');
    time_t after = platform_time();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "+OK");
    EXPECT_EQ(first[2], "#END#");
    auto f = split(first[1], '|');
    ASSERT_EQ(f.size(), 15u);
    // The last field is cut off because it holds the time of the call; it is checked by range
    // below.
    EXPECT_EQ(first[1].substr(0, first[1].rfind('|')),
              "7|ab|10.0.0.5|FF:FF:FF:FF:FF:FF|2|512|1024|0|1|1500|3000|0|0|0");
    long stamp = std::stol(f[14]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // No pass in between: both counters 0, activity as the first left it.
    std::string second = info();
    // The unchanged stamp shows that a listing with no bytes to report does not count as activity.
    EXPECT_EQ(second, "+OK\n7|ab|10.0.0.5|FF:FF:FF:FF:FF:FF|2|512|1024|0|1|0|0|0|0|0|" + f[14] +
                          "\n#END#\n");
    EXPECT_EQ(table[0].counter_up, 0u);
    EXPECT_EQ(table[0].counter_down, 0u);
}

TEST_F(Reports, ShowOneClientTakesTheLowerSlotAndRefreshesItsMac)
{
    // Slots 4 and 2 hold the same client and product, and slot 2 must win. Slot 1 is lower still
    // but has another product, so it must be passed over.
    example(4);
    utableuser &second = put(2, 7, "ab", "10.0.0.9", 2);
    second.counter_up = 5;
    put(1, 7, "ab", "10.0.0.8", 3); // another product
    kernel.arp["10.0.0.9"] = "00:aa:bb:cc:dd:ee";
    cfgStaticArp = 1;

    Sink s;
    EXPECT_EQ(showuser(7, 2, s.fd, nullptr), 1);
    EXPECT_EQ(s.text(), "+OK\n7|ab|10.0.0.9|00:aa:bb:cc:dd:ee|2|0|0|0|0|5|0|0|0|0|0\n#END#\n");
    EXPECT_STREQ(table[2].mac_addr, "00:aa:bb:cc:dd:ee");
    // Unlike "info", this listing leaves the counters in place.
    EXPECT_EQ(table[2].counter_up, 5u);
    EXPECT_TRUE(kernel.statics.empty()); // no static entry from a listing

    Sink none;
    // The first call names an unknown client, the second a known client with a product it does not
    // have. Both return 0 and write nothing, not even the "+OK" line.
    EXPECT_EQ(showuser(5, 7, none.fd, nullptr), 0);
    EXPECT_EQ(showuser(7, 9, none.fd, nullptr), 0);
    EXPECT_EQ(none.text(), "");
}

// Runs fn until the clock did not move across it, so an answer that reads
// the clock can be compared exactly.
template <typename F> std::string steady(F fn)
{
    // If the clock steps from 100 to 101 while fn runs, that text is dropped and fn runs again, so
    // fn must be repeatable. It gets t0 to base its own times on the same second.
    for (;;) {
        time_t t0 = platform_time();
        std::string text = fn(t0);
        if (platform_time() == t0)
            return text;
    }
}

TEST_F(Reports, StatisticsUptimeTexts)
{
    put(0, 1, "ab", "10.0.0.1", 1);
    MaxUsers = 64;
    // The first case is 90061 seconds, one of each unit. The last is 345599, one second short of
    // four days, so each smaller unit is at its highest value.
    struct Case {
        unsigned up;
        const char *text;
    } cases[] = {
        {86400 + 3600 + 60 + 1, "1d:1h:1m:1s"}, {59, "0d:0h:0m:59s"}, {0, "0d:0h:0m:0s"},
        {3 * 86400 + 23 * 3600 + 59 * 60 + 59, "3d:23h:59m:59s"},
    };
    for (const auto &c : cases) {
        std::string text = steady([&](time_t now) {
            // sysUptime holds the moment of the start, so setting it c.up seconds before now makes
            // the answer show c.up.
            sysUptime = static_cast<unsigned>(now) - c.up;
            Sink s;
            showstatistics(s.fd, nullptr);
            return s.text();
        });
        char expect[512];
        // The group and queue figures are read at run time because this fixture builds no queue
        // table of its own.
        snprintf(expect, sizeof expect,
                 "+OK\nNumber of group: %d\tNumber of queues: %d\t Number of clients: 1\n"
                 "Max groups: %d\t Max queues: %d\t MaxClients: 64\nUptime:%s\n#END#\n",
                 qt_current_groups(), qt_current_queues(), MaxGroupsOfQueues, MaxQueuesInGroup,
                 c.text);
        EXPECT_EQ(text, expect);
    }
}

TEST_F(Reports, FormattedAnswers)
{
    // The functions take no length, so the caller must provide a buffer of this size.
    std::vector<char> out(REPORT_ANSWER_SIZE);
    showconfig(out.data());
    EXPECT_STREQ(out.data(),
                 "+OK\nkolvd_port=9876\nkolvd_maxusers=64\nkolvd_mode=1\nkolvd_staticarp=0\n#END#\n");

    put(0, 1, "ab", "10.0.0.1", 1);
    // Slot 5 leaves a gap, so the expected 2 is the number of clients and not the highest slot
    // used.
    put(5, 2, "cd", "10.0.0.2", 1);
    struct Case {
        void (*fn)(char *);
        int number;
    } cases[] = {
        {showcurclients, 2},
        {showmaxclients, 64},
        {showmaxgroups, MaxGroupsOfQueues},
        {showcurgroups, qt_current_groups()},
    };
    for (const auto &c : cases) {
        c.fn(out.data());
        EXPECT_EQ(std::string(out.data()), "+OK\n" + std::to_string(c.number) + "\n#END#\n");
    }
}

TEST_F(Reports, PassAddsAndZeroesEachOccupiedSlot)
{
    example(0);
    put(3, 9, "cd", "10.0.0.6", 1);
    // The keys are firewall ids, not slots: slot 3 was given id 6.
    kernel.rules[0] = {100, 200};
    kernel.rules[6] = {7, 8};
    ut_account();
    EXPECT_EQ(table[0].counter_up, 1600u);
    EXPECT_EQ(table[0].counter_down, 3200u);
    EXPECT_EQ(table[3].counter_up, 7u);
    EXPECT_EQ(table[3].counter_down, 8u);
    // One take for each of the two filled slots, in slot order, and none for the 62 free ones.
    EXPECT_EQ(kernel.calls, (std::vector<std::string>{"take 0", "take 6"}));
    ut_account(); // the rules were zeroed: nothing more
    EXPECT_EQ(table[0].counter_up, 1600u);
    EXPECT_EQ(table[3].counter_down, 8u);
}

TEST_F(Reports, PassMakesTheStaticEntryWhenTheMacFirstTurnsUp)
{
    cfgStaticArp = 1;
    put(0, 7, "ab", "10.0.0.5", 2, "ff:ff:ff:ff:ff:ff"); // placeholder in any case
    ut_account();
    EXPECT_TRUE(kernel.statics.empty());
    // The lower-case placeholder was recognised as one, and the pass stored it back in upper case.
    EXPECT_STREQ(table[0].mac_addr, "FF:FF:FF:FF:FF:FF");

    kernel.arp["10.0.0.5"] = "00:11:22:33:44:55";
    ut_account();
    ASSERT_EQ(kernel.statics.size(), 1u);
    EXPECT_EQ(kernel.statics[0], std::make_pair(std::string("10.0.0.5"), std::string("00:11:22:33:44:55")));
    EXPECT_STREQ(table[0].mac_addr, "00:11:22:33:44:55");
    ut_account();
    // The address now counts as pinned, which keeps the pass from calling arp_static again.
    EXPECT_EQ(kernel.statics.size(), 1u); // later passes make none
}

// A one-client listing stores the MAC address learnt after the add; the
// next pass still pins it, since the entry is not static yet.
TEST_F(Reports, PassPinsALearntAddressThatAListingStored)
{
    cfgStaticArp = 1;
    put(0, 7, "ab", "10.0.0.5", 2);
    kernel.arp["10.0.0.5"] = "00:11:22:33:44:55";
    Sink s;
    ASSERT_EQ(showuser(7, 2, s.fd, nullptr), 1);
    EXPECT_STREQ(table[0].mac_addr, "00:11:22:33:44:55");
    EXPECT_TRUE(kernel.statics.empty());
    ut_account();
    // The slot's MAC already equalled the ARP table's before this pass, so a change of MAC cannot
    // be what triggers the pin; the answer of mac_pinned has to decide.
    ASSERT_EQ(kernel.statics.size(), 1u);
    EXPECT_EQ(kernel.statics[0], std::make_pair(std::string("10.0.0.5"), std::string("00:11:22:33:44:55")));
    ut_account();
    EXPECT_EQ(kernel.statics.size(), 1u);
}

TEST_F(Reports, PassStoresThePlaceholderWhenTheEntryExpires)
{
    put(0, 7, "ab", "10.0.0.5", 2, "00:11:22:33:44:55");
    kernel.arp["10.0.0.5"] = "00:11:22:33:44:55";
    ut_account();
    EXPECT_STREQ(table[0].mac_addr, "00:11:22:33:44:55");
    kernel.arp.clear();
    ut_account();
    EXPECT_STREQ(table[0].mac_addr, "FF:FF:FF:FF:FF:FF");
    // Static ARP is off by default, so learning and losing the MAC changes the slot and pins
    // nothing.
    EXPECT_TRUE(kernel.statics.empty());
}

// Sums the counters of the complete record lines in a listing.
std::pair<uint64_t, uint64_t> reported(const std::string &text, int *lines = nullptr)
{
    uint64_t up = 0, down = 0;
    int n = 0;
    size_t pos = 0;
    // Text after the last newline is ignored, so a line cut short by a failed write does not count
    // as reported.
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        auto f = split(text.substr(pos, nl - pos), '|');
        // "+OK" and "#END#" split into a single field and drop out here; a record line has 15,
        // with the counters at 9 and 10.
        if (f.size() != 15)
            continue;
        up += std::stoull(f[9]);
        down += std::stoull(f[10]);
        n++;
    }
    if (lines)
        *lines = n;
    return {up, down};
}

TEST_F(Reports, InfoToAPeerThatIsGoneTakesNothing)
{
    example(0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With the other end closed before the listing starts, none of its lines can be delivered, so
    // the counters must keep their bytes.
    close(sv[1]);
    infousers(sv[0], nullptr, nullptr);
    close(sv[0]);
    EXPECT_EQ(table[0].counter_up, 1500u);
    EXPECT_EQ(table[0].counter_down, 3000u);
}

TEST_F(Reports, InfoLeavesTheBytesOfLinesThatFailedForTheNextInfo)
{
    // A peer that stops reading: the socket's buffer fills and a write
    // fails part-way through the listing.
    const int n = 3000;
    resize(n);
    uint64_t total_up = 0, total_down = 0;
    for (int i = 0; i < n; i++) {
        char ip[16], login[16];
        // Gives each client its own address: slot 2999 becomes 10.0.11.250.
        snprintf(ip, sizeof ip, "10.%d.%d.%d", i / 62500, (i / 250) % 250, i % 250 + 1);
        snprintf(login, sizeof login, "user%d", i);
        utableuser &u = put(i, static_cast<uint32_t>(i + 1), login, ip, 1);
        // The counters differ from slot to slot, so the totals also reveal a line whose bytes were
        // mixed up with another's.
        u.counter_up = 1000 + static_cast<uint64_t>(i);
        u.counter_down = 5000 + 3 * static_cast<uint64_t>(i);
        total_up += u.counter_up;
        total_down += u.counter_down;
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The listing is well over 150000 bytes, far more than buffers of this order can take.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A full buffer then fails the write instead of blocking. This thread reads the other end only
    // after the listing returns, so a blocking write would hang the test.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    infousers(sv[0], nullptr, nullptr);
    // Closed before reading, so the loop below gets the buffered bytes and then end of file
    // instead of waiting for more.
    close(sv[0]);
    std::string got;
    char buf[65536];
    for (ssize_t r; (r = read(sv[1], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(r));
    close(sv[1]);

    int lines = 0;
    auto first = reported(got, &lines);
    // Both bounds are needed: with no lines or all of them delivered, the test would not exercise
    // a failure part-way through.
    ASSERT_GT(lines, 0);
    ASSERT_LT(lines, n);
    // A listing that broke off has no end mark, which lets a reader tell it from a complete one.
    EXPECT_EQ(got.find("#END#"), std::string::npos);

    // The rest comes with the next "info", to the byte.
    auto rest = reported(info(), &lines);
    // The second listing names all clients again, those already reported with zero counters, so
    // adding both sums counts no byte twice.
    EXPECT_EQ(lines, n);
    EXPECT_EQ(first.first + rest.first, total_up);
    EXPECT_EQ(first.second + rest.second, total_down);
}

TEST_F(Reports, PassAndInfoNeverCountAByteTwiceOrLoseOne)
{
    const int n = 40, passes = 3000;
    for (int i = 0; i < n; i++) {
        char ip[16];
        snprintf(ip, sizeof ip, "10.0.0.%d", i + 1);
        put(i, static_cast<uint32_t>(i + 1), "ab", ip, 1);
    }
    kernel.per_read_up = 1;
    kernel.per_read_down = 2;
    std::atomic<bool> done{false};
    // Plain variables are enough: the reader thread alone changes them, and the test reads them
    // after join.
    uint64_t up = 0, down = 0;
    std::thread reader([&] {
        while (!done.load()) {
            auto r = reported(info());
            up += r.first;
            down += r.second;
        }
    });
    for (int p = 0; p < passes; p++)
        ut_account();
    done = true;
    reader.join();
    // Collects what passes added after the reader's last listing had gone by.
    auto r = reported(info());
    // Each pass takes 1 byte up and 2 down for each of 40 slots, so 3000 passes make 120000 up and
    // 240000 down. A smaller sum means a lost update, a larger one a zeroing that was undone.
    EXPECT_EQ(up + r.first, static_cast<uint64_t>(n) * passes);
    EXPECT_EQ(down + r.second, 2u * n * passes);
}

} // namespace kolvd_test_reports

// Static ARP bindings against the simulated kernel's ARP table and routing
// socket.
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "arp.h"
#include "kernel/sim/sim.h"
#include "misc.h"
#include "plan.h"

namespace kolvd_test_arp {

// Carries the status of a caught exit from the exit hook up to exit_status.
struct Exited {
    int status;
};
// Leaves by exception, so the code that asked to exit does not run on and the test process
// survives.
void throw_exit(int status) { throw Exited{status}; }

// A new fixture, and with it a new simulated kernel, is built for each test, so ARP entries and
// faults do not leak from one test to the next.
class ArpTest : public ::testing::Test {
protected:
    SimKernel k;
    // The provider that was in place before the test; TearDown has to put it back because k is
    // destroyed with the fixture.
    KernelProvider *old = nullptr;

    void SetUp() override
    {
        old = kern_set_provider(&k);
        set_exit_hook(throw_exit);
    }
    void TearDown() override
    {
        set_exit_hook(nullptr);
        kern_set_provider(old);
    }

    // Returns a copy, so a caller keeps the state as it was at the call even if the table changes
    // later. A missing address marks the test as failed but does not stop it: the caller goes on
    // with a default entry. Use has() where absence is an expected result.
    SimKernel::ArpEntry entry(const char *ip)
    {
        for (const auto &e : k.arp_entries())
            if (e.addr.s_addr == inet_addr(ip))
                return e;
        ADD_FAILURE() << "no entry for " << ip;
        return {};
    }
    bool has(const char *ip)
    {
        for (const auto &e : k.arp_entries())
            if (e.addr.s_addr == inet_addr(ip))
                return true;
        return false;
    }
    // The headers of the logged routing messages, oldest first. They are copied out with memcpy
    // because a byte vector's data is not typed as a header; the addresses behind the header are
    // dropped, so tests that need them read route_log() themselves.
    std::vector<rt_msghdr> sent()
    {
        std::vector<rt_msghdr> out;
        for (const auto &m : k.route_log()) {
            rt_msghdr h;
            memcpy(&h, m.data(), sizeof h);
            out.push_back(h);
        }
        return out;
    }
    // Runs fn, which must end the process; returns its status and message.
    template <typename Fn>
    int exit_status(Fn fn, std::string *message)
    {
        testing::internal::CaptureStderr();
        // Stays -1 if fn returns without exiting, which no expected status matches.
        int status = -1;
        try {
            fn();
        } catch (const Exited &e) {
            status = e.status;
        }
        *message = testing::internal::GetCapturedStderr();
        return status;
    }
};

TEST_F(ArpTest, CopyAnswersAsTheSearchDid)
{
    k.arp_learn("10.0.0.5", "0:1a:2:b:3c:4");
    k.arp_incomplete("10.0.0.6");
    k.arp_learn("10.0.0.7", "aa:bb:cc:dd:ee:ff");
    ArpTableCopy copy;
    arp_table_copy(&copy);
    for (const char *host : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "0.0.0.0"}) {
        // Both buffers start with the same text, so a search that leaves its buffer alone where
        // the other writes shows up as a difference. 18 bytes hold the 17 characters of a MAC and
        // the NUL.
        char searched[18] = "untouched", copied[18] = "untouched";
        int a = arp_search(host, searched);
        int b = arp_search_copy(copy, host, copied);
        EXPECT_EQ(a, b) << host;
        EXPECT_STREQ(searched, copied) << host;
    }

    // An empty table gives an empty copy that touches nothing.
    k.reset();
    arp_table_copy(&copy);
    char mac[18] = "untouched";
    EXPECT_EQ(arp_search_copy(copy, "10.0.0.5", mac), 0);
    EXPECT_STREQ(mac, "untouched");
}

TEST_F(ArpTest, LookupsOfAPassAnswerFromOneRead)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    char mac[18];
    {
        // While this object lives, get_macaddr_core answers from the table as it was read once;
        // the inner block ends the pass.
        MacLookupPass pass;
        k.arp_learn("10.0.0.6", "00:11:22:33:44:66"); // learnt after the read
        EXPECT_EQ(get_macaddr_core("10.0.0.5", mac), 1);
        EXPECT_STREQ(mac, "00:11:22:33:44:55");
        EXPECT_EQ(get_macaddr_core("10.0.0.6", mac), 0);
        EXPECT_STREQ(mac, "FF:FF:FF:FF:FF:FF");
    }
    // After the pass the lookups read the table again.
    EXPECT_EQ(get_macaddr_core("10.0.0.6", mac), 1);
    EXPECT_STREQ(mac, "00:11:22:33:44:66");
}

TEST_F(ArpTest, SearchCompleteIncompleteMissingAndAny)
{
    // One-digit octets on purpose: the search has to pad them, so 2 comes back as 02.
    k.arp_learn("10.0.0.5", "0:1a:2:b:3c:4");
    k.arp_incomplete("10.0.0.6");
    k.arp_learn("10.0.0.7", "aa:bb:cc:dd:ee:ff");
    char mac[18];

    strcpy(mac, "untouched");
    EXPECT_EQ(arp_search("10.0.0.5", mac), 1);
    EXPECT_STREQ(mac, "00:1a:02:0b:3c:04");  // 17 characters, leading zeros kept
    // An incomplete entry gives 0 just as a missing one does, but the placeholder is written. For
    // a missing address arp_search leaves the buffer as it was, so a caller that needs a text
    // either way uses get_macaddr.
    EXPECT_EQ(arp_search("10.0.0.6", mac), 0);
    EXPECT_STREQ(mac, "FF:FF:FF:FF:FF:FF");
    strcpy(mac, "untouched");
    EXPECT_EQ(arp_search("10.0.0.8", mac), 0);
    EXPECT_STREQ(mac, "untouched");
    EXPECT_EQ(arp_search("0.0.0.0", mac), 0);

    // The MAC lookup always leaves a text.
    strcpy(mac, "untouched");
    EXPECT_EQ(get_macaddr("10.0.0.8", mac), 0);
    EXPECT_STREQ(mac, "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(get_macaddr("10.0.0.7", mac), 1);
    EXPECT_STREQ(mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(get_macaddr_core("10.0.0.6", mac), 0);
    EXPECT_STREQ(mac, "FF:FF:FF:FF:FF:FF");

    // An empty table: nothing found, the text untouched.
    k.reset();
    strcpy(mac, "untouched");
    EXPECT_EQ(arp_search("10.0.0.5", mac), 0);
    EXPECT_STREQ(mac, "untouched");
}

TEST_F(ArpTest, StaticPinsALearntAddressOnly)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    // Checked first, so that the zero expiry below is known to come from arp_static.
    ASSERT_NE(entry("10.0.0.5").expire, 0u);
    // Differs from the learnt MAC in the last octet only (66 for 55), which is what mac[5] checks
    // below.
    EXPECT_EQ(arp_static("10.0.0.5", "0:11:22:33:44:66"), 0);
    SimKernel::ArpEntry e = entry("10.0.0.5");
    EXPECT_TRUE(e.is_static);
    EXPECT_EQ(e.expire, 0u);  // permanent
    EXPECT_EQ(e.mac[5], 0x66);
    EXPECT_EQ(k.console("arp"), "10.0.0.5 00:11:22:33:44:66 permanent\n#END#\n");

    // An address the router has not learnt: the kernel answers with the
    // network's route, and nothing is added.
    EXPECT_EQ(arp_static("10.0.0.9", "00:11:22:33:44:55"), 1);
    EXPECT_FALSE(has("10.0.0.9"));
    // An address behind the default route.
    EXPECT_EQ(arp_static("8.8.8.8", "00:11:22:33:44:55"), 1);
    EXPECT_FALSE(has("8.8.8.8"));
    // An incomplete entry has no link address yet, but it is an ARP entry.
    k.arp_incomplete("10.0.0.6");
    EXPECT_EQ(arp_static("10.0.0.6", "00:11:22:33:44:77"), 0);
    EXPECT_TRUE(entry("10.0.0.6").complete);
    // An interface without ARP.
    SimKernel::ArpEntry other;
    other.addr.s_addr = inet_addr("10.0.0.10");
    other.complete = true;
    // The entry is present and complete, so its interface type is the one thing left for
    // arp_static to refuse; ValidTypes covers the check by itself.
    other.iftype = IFT_OTHER;
    k.arp_put(other);
    EXPECT_EQ(arp_static("10.0.0.10", "00:11:22:33:44:55"), 1);
}

TEST_F(ArpTest, StaticWithUnparsableMacSendsNothing)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    k.route_log_clear();
    EXPECT_EQ(arp_static("10.0.0.5", "zz:00:00:00:00:00"), 1);
    // Not even the lookup went out, so the MAC is parsed before anything is sent to the kernel.
    EXPECT_TRUE(k.route_log().empty());
    EXPECT_FALSE(entry("10.0.0.5").is_static);
}

TEST_F(ArpTest, DeleteWithItsTwoLookups)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    k.route_log_clear();
    EXPECT_EQ(arp_delete("10.0.0.5"), 0);
    EXPECT_FALSE(has("10.0.0.5"));
    std::vector<rt_msghdr> m = sent();
    // Stops the test here if a message is missing, since the lines below index the vector.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].rtm_type, RTM_GET);
    EXPECT_EQ(m[1].rtm_type, RTM_DELETE);

    // No entry on a connected network: a plain lookup, then one for a
    // published proxy entry, and no delete.
    k.route_log_clear();
    EXPECT_EQ(arp_delete("10.0.0.5"), 1);
    std::vector<std::vector<uint8_t>> raw = k.route_log();
    ASSERT_EQ(raw.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        rt_msghdr h;
        memcpy(&h, raw[i].data(), sizeof h);
        EXPECT_EQ(h.rtm_type, RTM_GET);
        // A 92-byte header and the 16-byte destination; a lookup carries no link address.
        EXPECT_EQ(h.rtm_msglen, 108);
        sockaddr_inarp sin;
        memcpy(&sin, raw[i].data() + sizeof h, sizeof sin);
        // The two lookups differ in this field: 0 asks for an ordinary entry, SIN_PROXY for a
        // published one.
        EXPECT_EQ(sin.sin_other, i == 0 ? 0 : SIN_PROXY);
    }

    // A published proxy entry is found by the second lookup.
    SimKernel::ArpEntry proxy;
    proxy.addr.s_addr = inet_addr("10.0.0.20");
    proxy.complete = true;
    proxy.proxy = true;
    k.arp_put(proxy);
    EXPECT_EQ(arp_delete("10.0.0.20"), 0);
    EXPECT_FALSE(has("10.0.0.20"));
}

TEST_F(ArpTest, AddMessageLayout)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    k.route_log_clear();
    // The MAC is the one already learnt, yet an add is still sent: it is what makes the entry
    // permanent. The log then holds the lookup at index 0 and the add at index 1.
    ASSERT_EQ(arp_static("10.0.0.5", "00:11:22:33:44:55"), 0);
    std::vector<std::vector<uint8_t>> raw = k.route_log();
    ASSERT_EQ(raw.size(), 2u);
    rt_msghdr h;
    memcpy(&h, raw[1].data(), sizeof h);
    EXPECT_EQ(h.rtm_type, RTM_ADD);
    // 92 bytes of header, 16 of destination and 56 for the link address, whose 54 bytes are padded
    // so that the message ends on an aligned boundary.
    EXPECT_EQ(h.rtm_msglen, 164);
    EXPECT_EQ(h.rtm_version, RTM_VERSION);
    EXPECT_EQ(h.rtm_addrs, RTA_DST | RTA_GATEWAY);
    EXPECT_EQ(h.rtm_flags, RTF_HOST | RTF_STATIC);
    // Marks the expiry as a value the message sets; together with the zero below it asks for an
    // entry that does not time out.
    EXPECT_EQ(h.rtm_inits, static_cast<uint32_t>(RTV_EXPIRE));
    EXPECT_EQ(h.rtm_rmx.rmx_expire, 0u);
    sockaddr_dl sdl;
    // The link address follows the header and the 16-byte destination.
    memcpy(&sdl, raw[1].data() + sizeof h + 16, sizeof sdl);
    EXPECT_EQ(sdl.sdl_len, 54);
    EXPECT_EQ(sdl.sdl_family, AF_LINK);
    EXPECT_EQ(sdl.sdl_alen, 6);
    EXPECT_EQ(sdl.sdl_index, 1);
    EXPECT_EQ(sdl.sdl_type, IFT_ETHER);
}

TEST_F(ArpTest, FlushRemovesEveryEntryAndAnEmptyTableIsNoFailure)
{
    for (int i = 1; i <= 40; i++) {
        std::string ip = "10.0.1." + std::to_string(i);
        k.arp_learn(ip.c_str(), "00:11:22:33:44:55");
    }
    k.arp_incomplete("10.0.2.1");
    // Makes one entry permanent, so the flush meets learnt, incomplete and static entries in one
    // table.
    ASSERT_EQ(arp_static("10.0.1.1", "00:11:22:33:44:56"), 0);
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(k.arp_entries().empty());
    // A router whose table is empty (after a reboot) still starts.
    EXPECT_EQ(arp_flush(), 0);
}

TEST_F(ArpTest, SequenceNumbersIncrease)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    arp_static("10.0.0.5", "00:11:22:33:44:55");
    arp_delete("10.0.0.5");
    arp_delete("10.0.0.5");
    std::vector<rt_msghdr> m = sent();
    // Two messages from each call: lookup and add, lookup and delete, then the plain and the proxy
    // lookup of an address that is gone. The numbers must run on across the calls, so arp_static
    // and arp_delete have to share one counter.
    ASSERT_EQ(m.size(), 6u);
    for (size_t i = 1; i < m.size(); i++)
        EXPECT_EQ(m[i].rtm_seq, m[i - 1].rtm_seq + 1);
}

TEST_F(ArpTest, RepliesOfOthersAreSkipped)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    arp_delete("10.0.0.99");  // learn the current sequence number
    // The last message sent holds the newest number, so the next request will carry this one.
    int next = sent().back().rtm_seq + 1;

    // Messages that look like a reply saying "no ARP entry": one of another
    // process with the right number, one of ours with an old number.
    auto noise = [&](int seq, int pid) {
        std::vector<uint8_t> m(108, 0);
        rt_msghdr h{};
        h.rtm_msglen = 108;
        h.rtm_version = RTM_VERSION;
        h.rtm_type = RTM_GET;
        h.rtm_addrs = RTA_DST;
        h.rtm_seq = seq;
        h.rtm_pid = pid;
        memcpy(m.data(), &h, sizeof h);
        sockaddr_inarp sin{};
        sin.sin_len = 16;
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = inet_addr("10.0.0.5");
        memcpy(m.data() + sizeof h, &sin, sizeof sin);
        k.route_inject(-1, m.data(), m.size());
    };
    // Each message is wrong in just one field, the process id here and the number in the next, so
    // a reader that checks only one of the two is caught.
    noise(next, getpid() + 1);
    noise(next - 1, getpid());
    EXPECT_EQ(arp_delete("10.0.0.5"), 0);
    EXPECT_FALSE(has("10.0.0.5"));
}

// A reply that came shorter than the addresses it should hold is no ARP
// entry, whatever an earlier message left in the buffer past its end: here
// another process's message about the same address, read just before.
TEST_F(ArpTest, ShortRepliesAreNoEntries)
{
    arp_delete("10.0.0.99");  // learn the current sequence number
    int next = sent().back().rtm_seq + 1;
    // Builds a whole 164-byte reply for an ARP entry but delivers only the first len bytes, with
    // rtm_msglen set to match.
    auto message = [&](int seq, int pid, size_t len) {
        std::vector<uint8_t> m(164, 0);
        rt_msghdr h{};
        h.rtm_msglen = static_cast<uint16_t>(len);
        h.rtm_version = RTM_VERSION;
        h.rtm_type = RTM_GET;
        // Claims both addresses whatever len is, so only the length tells that they did not
        // arrive.
        h.rtm_addrs = RTA_DST | RTA_GATEWAY;
        h.rtm_flags = RTF_LLINFO | RTF_HOST;
        h.rtm_seq = seq;
        h.rtm_pid = pid;
        memcpy(m.data(), &h, sizeof h);
        sockaddr_inarp sin{};
        sin.sin_len = 16;
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = inet_addr("10.0.0.7");
        memcpy(m.data() + sizeof h, &sin, sizeof sin);
        sockaddr_dl sdl{};
        sdl.sdl_len = sizeof sdl;
        sdl.sdl_family = AF_LINK;
        sdl.sdl_index = 1;
        sdl.sdl_type = IFT_ETHER;
        sdl.sdl_alen = 6;
        memcpy(m.data() + sizeof h + sizeof sin, &sdl, sizeof sdl);
        k.route_inject(-1, m.data(), len);
    };
    // With a 92-byte header, the first and last cases deliver no address at all; the second
    // delivers 108 bytes, the destination without the link address.
    struct {
        const char *what;
        size_t reply_len;
        std::function<int()> op;
    } cases[] = {
        {"static, header only", sizeof(rt_msghdr), [] { return arp_static("10.0.0.7", "00:11:22:33:44:55"); }},
        {"static, no link address", sizeof(rt_msghdr) + 16, [] { return arp_static("10.0.0.7", "00:11:22:33:44:55"); }},
        {"delete, header only", sizeof(rt_msghdr), [] { return arp_delete("10.0.0.7"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        k.route_log_clear();
        // Must come before the short reply: it is skipped for its process id, but its bytes are
        // what a reader would find past the short reply's end if it did not check the length.
        message(next, getpid() + 1, 164);  // another process's, whole
        message(next, getpid(), c.reply_len);
        EXPECT_EQ(c.op(), 1);
        EXPECT_FALSE(has("10.0.0.7"));
        // An add or a delete here would mean that the leftover bytes were taken for an entry.
        for (const rt_msghdr &h : sent())
            EXPECT_EQ(h.rtm_type, RTM_GET);
        // Read from the log because the operations need not send the same number of lookups.
        next = sent().back().rtm_seq + 1;
    }
}

TEST_F(ArpTest, TableReadGrowsAndRetries)
{
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    bool grown = false;
    // The hook runs when the table's size is asked for, so the 30 entries arrive after the
    // estimate and the fetch needs more room than was planned.
    k.set_arp_estimate_hook([&] {
        // Grows the table on the first estimate only; the retry then finds it settled.
        if (grown)
            return;
        grown = true;
        for (int i = 1; i <= 30; i++) {
            std::string ip = "10.0.3." + std::to_string(i);
            k.arp_learn(ip.c_str(), "00:11:22:33:44:99");
        }
    });
    char mac[18];
    // The last address added, so a read cut off at the old size would miss it.
    EXPECT_EQ(arp_search("10.0.3.30", mac), 1);  // entries added after the estimate
    EXPECT_STREQ(mac, "00:11:22:33:44:99");
}

TEST_F(ArpTest, FailuresThatEndTheDaemon)
{
    set_progname("kolvd");
    char mac[18];
    std::string msg;
    struct Case {
        const char *fault;
        int err;
        const char *message;
        std::function<void()> op;
    };
    // Each row names a fault, the errno it gives, the exact text expected on stderr and an
    // operation that runs into it.
    const Case cases[] = {
        {"arp_estimate", EIO, "kolvd: route-sysctl-estimate: Input/output error\n",
         [&] { arp_search("10.0.0.5", mac); }},
        {"arp_fetch", EIO, "kolvd: actual retrieval of routing table: Input/output error\n",
         [&] { arp_flush(); }},
        {"route_open", EACCES, "kolvd: socket: Permission denied\n",
         [&] { arp_delete("10.0.0.5"); }},
    };
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Drops the fault of the row before, which could otherwise end this operation first.
        k.fail_clear();
        ASSERT_TRUE(k.fail(c.fault, c.err));
        EXPECT_EQ(exit_status(c.op, &msg), 1);
        EXPECT_EQ(msg, c.message);
    }
    k.fail_clear();
    // A message type other than get, add or delete.
    sockaddr_inarp *dst = getaddr("10.0.0.5");
    ASSERT_NE(dst, nullptr);
    // The command is refused with an exit, so the missing link address does not matter.
    EXPECT_EQ(exit_status([&] { rtmsg(RTM_CHANGE, dst, nullptr); }, &msg), 1);
    EXPECT_EQ(msg, "kolvd: internal wrong cmd\n");
    // The socket opened for it is closed by the next message.
    EXPECT_EQ(arp_delete("10.0.0.5"), 0);
}

TEST_F(ArpTest, WriteAndReadFailuresAreReportedAndTheOperationGoesOn)
{
    set_progname("kolvd");
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    k.fail("route_write", EIO, 1);
    testing::internal::CaptureStderr();
    // An exit here would throw out of the test body, so getting a return value at all shows that a
    // failed write is not fatal. The lookup was lost, so the entry stays and the result is 1.
    EXPECT_EQ(arp_delete("10.0.0.5"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kolvd: writing to routing socket: Input/output error\n");
    EXPECT_TRUE(has("10.0.0.5"));
    // The socket stayed open; the next message goes through.
    EXPECT_EQ(arp_delete("10.0.0.5"), 0);

    // The delete above removed the entry, so it is put back for the read failure.
    k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
    k.fail("route_read", EIO, 1);
    testing::internal::CaptureStderr();
    // Only the report is checked for a failed read; the result is left open.
    arp_delete("10.0.0.5");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kolvd: read from routing socket: Input/output error\n");
}

TEST_F(ArpTest, ValidTypes)
{
    // sdl_type is one byte wide, so this loop tries each value a link address can carry.
    for (int t = 0; t < 256; t++) {
        bool want = t == 6 || t == 7 || t == 8 || t == 9 || t == 15 || t == 135 || t == 209;
        EXPECT_EQ(valid_type(t), want ? 1 : 0) << t;
    }
}

}  // namespace kolvd_test_arp

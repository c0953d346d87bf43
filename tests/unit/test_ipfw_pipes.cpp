// Shaper configuration: the daemon's pipe and queue lines, units, limits,
// masks, red/gred, missing values and the fatal reports.
#include "test_ipfw_fixture.h"

#include <climits>

namespace kolvd_test_ipfw_pipes {

using namespace kolvd_test_ipfw;

// Runs ipfw shaper commands through the parser and checks what reaches the simulated kernel. A
// test passes a command line to run(), then reads the IP_DUMMYNET_CONFIGURE requests kept in
// trace, mostly through sent(), which takes the newest one. The trace grows over all runs of a
// test, so after a command that sends nothing sent() still returns the record of an earlier one.
// Refused commands are checked by exit status and message instead, and missing values by the log.
class Pipes : public IpfwTest {
protected:
    // The record sent by the last configuration.
    dn_pipe sent()
    {
        auto cfg = trace.of(IP_DUMMYNET_CONFIGURE);
        // A non-fatal check, because gtest's ASSERT macros return without a value and cannot stand
        // in a function that returns a record. With nothing sent the caller gets a zeroed dn_pipe,
        // and its own comparisons go on from there.
        EXPECT_FALSE(cfg.empty());
        return cfg.empty() ? dn_pipe{} : cfg.back().as<dn_pipe>();
    }
};

TEST_F(Pipes, DaemonLines)
{
    // The prefix K differs by field: a bandwidth counts in thousands, so 512Kbps is 512000 bits
    // per second, while a queue size counts in 1024s, so 16Kbytes is 16384. The flag tells the
    // kernel that the size is in bytes and not in slots.
    ASSERT_EQ(run("ipfw -q pipe 1001 config bw 512Kbps queue 16Kbytes"), 0);
    dn_pipe p = sent();
    EXPECT_EQ(p.pipe_nr, 1001);
    EXPECT_EQ(p.bandwidth, 512000);
    EXPECT_EQ(p.fs.qsize, 16384);
    EXPECT_EQ(p.fs.flags_fs, DN_QSIZE_IS_BYTES);

    ASSERT_EQ(run("ipfw -q pipe 3 config bw 512Kbit/s"), 0);
    p = sent();
    EXPECT_EQ(p.pipe_nr, 3);
    EXPECT_EQ(p.bandwidth, 512000);
    // A queue size that was not given goes out as 0 with no flag; the parser fills in no default
    // of its own.
    EXPECT_EQ(p.fs.qsize, 0);
    EXPECT_EQ(p.fs.flags_fs, 0);

    for (const char *field : {"src-ip", "dst-ip"}) {
        ASSERT_EQ(run(std::string("ipfw -q queue 1001 config pipe 1001 mask ") + field +
                      " 0xffffffff queue 16Kbytes"),
                  0);
        p = sent();
        EXPECT_EQ(p.fs.fs_nr, 1001);
        EXPECT_EQ(p.fs.parent_nr, 1001);
        EXPECT_EQ(p.fs.flags_fs, DN_HAVE_FLOW_MASK | DN_QSIZE_IS_BYTES); // "queue" ended the mask
        EXPECT_EQ(p.fs.qsize, 16384);
        bool src = field[0] == 's';
        EXPECT_EQ(p.fs.flow_mask.src_ip, src ? 0xffffffffu : 0u);
        EXPECT_EQ(p.fs.flow_mask.dst_ip, src ? 0u : 0xffffffffu);
        EXPECT_EQ(p.fs.flow_mask.src_port, 0);
    }
    // Pipes 1001 and 3 make two. Queue 1001 was configured twice, once for each mask field, and
    // the second command replaced the first instead of adding a queue.
    EXPECT_EQ(sim_kernel().pipes().size(), 2u);
    EXPECT_EQ(sim_kernel().queues().size(), 1u);
}

TEST_F(Pipes, RatesQueueSizesAndValues)
{
    // A capital B in a bandwidth means bytes and multiplies by 8, so 1MB is 8000000. The two
    // largest rates sit at the edge of a signed int: 268435455B gives 2147483640, and one byte
    // more would pass 2147483647. For queues, any byte unit sets DN_QSIZE_IS_BYTES, while a bare
    // number counts slots; a later bare size must also clear the flag that an earlier 1K had set.
    struct Case {
        const char *line;
        int bw, qsize, flags;
    } cases[] = {
        {"pipe 1 config bw 10Mbit/s", 10000000, 0, 0},
        {"pipe 1 config bw 1MB", 8000000, 0, 0},
        {"pipe 1 config bw 100KB", 800000, 0, 0},
        {"pipe 1 config bandwidth 0x10", 16, 0, 0},
        {"pipe 1 config bw 2147483647", 2147483647, 0, 0},
        {"pipe 1 config bw 268435455B", 2147483640, 0, 0},
        {"pipe 1 config bw 5 queue 50", 5, 50, 0},
        {"pipe 1 config bw 5 queue 50KB", 5, 51200, DN_QSIZE_IS_BYTES},
        {"pipe 1 config bw 5 queue 1000B", 5, 1000, DN_QSIZE_IS_BYTES},
        {"pipe 1 config bw 5 queue 1000bytes", 5, 1000, DN_QSIZE_IS_BYTES},
        {"pipe 1 config bw 5 queue 0", 5, 0, 0},
        {"pipe 1 config bw 5 queue 1K queue 7", 5, 7, 0}, // the last one counts
        {"pipe 1 config noerror", 0, 0, DN_NOERROR},
        {"pipe 1 config delay 10000", 0, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run(std::string("ipfw -q ") + c.line), 0) << c.line;
        dn_pipe p = sent();
        EXPECT_EQ(p.bandwidth, c.bw) << c.line;
        EXPECT_EQ(p.fs.qsize, c.qsize) << c.line;
        EXPECT_EQ(p.fs.flags_fs, c.flags) << c.line;
    }

    // A bw value that is not a number is taken as an interface name, and the bandwidth stays 0.
    // The name field takes 15 characters and the terminator, so the longer name below is cut and
    // not refused.
    ASSERT_EQ(run("ipfw -q pipe 2 config bw em0 delay 20"), 0);
    dn_pipe p = sent();
    EXPECT_STREQ(p.if_name, "em0");
    EXPECT_EQ(p.bandwidth, 0);
    EXPECT_EQ(p.delay, 20);

    ASSERT_EQ(run("ipfw -q pipe 2 config bw averyveryverylonginterfacename"), 0);
    EXPECT_STREQ(sent().if_name, "averyveryverylo"); // 15 characters

    // The loss rate is clamped to 0..1 and then scaled to 2147483647, with the fraction dropped:
    // 1.5 becomes 1 and stores the full 2147483647, -0.5 stores 0, and 0.5 gives 1073741823.5,
    // stored as 1073741823.
    ASSERT_EQ(run("ipfw -q pipe 2 config plr 1.5 buckets 0x40"), 0);
    EXPECT_EQ(sent().fs.plr, 2147483647);
    EXPECT_EQ(sent().fs.rq_size, 64);
    ASSERT_EQ(run("ipfw -q pipe 2 config plr -0.5"), 0);
    EXPECT_EQ(sent().fs.plr, 0);
    ASSERT_EQ(run("ipfw -q pipe 2 config plr 0.5"), 0);
    EXPECT_EQ(sent().fs.plr, 1073741823);

    ASSERT_EQ(run("ipfw -q queue 5 config pipe 2 weight 100"), 0);
    EXPECT_EQ(sent().fs.weight, 100);
}

TEST_F(Pipes, UnitWarnings)
{
    // Units match by prefix. A shortened or inexact spelling draws a warning on stderr, but the
    // value is still scaled and sent: 1Kbyte warns and yet gives 1000 * 8 = 8000. Only the full
    // form stays silent, whatever the case of its letters.
    EXPECT_EQ(err_of("ipfw -q pipe 1 config bw 1KBit/s"), "");
    EXPECT_EQ(sent().bandwidth, 1000);
    EXPECT_EQ(err_of("ipfw -q pipe 1 config bw 1KBits"), "kolvd: DEPRECATED: 'Bits' matched 'Bit/s'\n");
    EXPECT_EQ(sent().bandwidth, 1000);
    EXPECT_EQ(err_of("ipfw -q pipe 1 config bw 1Kbyte"), "kolvd: DEPRECATED: 'byte' matched 'bytes'\n");
    EXPECT_EQ(sent().bandwidth, 8000);
    EXPECT_EQ(err_of("ipfw -q pipe 1 config queue 3byt"), "kolvd: DEPRECATED: 'byt' matched 'bytes'\n");
    EXPECT_EQ(sent().fs.qsize, 3);
}

TEST_F(Pipes, Masks)
{
    // For IPv4 and ports, /n means the n low bits: /24 becomes 0x00ffffff, not 0xffffff00. For
    // IPv6, as the /64 further down shows, it means the leading bits, so bytes 0 to 7 are set and
    // byte 8 is clear.
    ASSERT_EQ(run("ipfw -q queue 1 config pipe 1 mask src-ip /24 dst-port /16 proto 0x11"), 0);
    dn_pipe p = sent();
    EXPECT_EQ(p.fs.flow_mask.src_ip, 0x00ffffffu);
    EXPECT_EQ(p.fs.flow_mask.dst_port, 0xffff);
    EXPECT_EQ(p.fs.flow_mask.proto, 0x11);
    EXPECT_EQ(p.fs.flags_fs, DN_HAVE_FLOW_MASK);

    // A mask whose only value is zero selects nothing, so DN_HAVE_FLOW_MASK is not set and the
    // queue counts as unmasked.
    ASSERT_EQ(run("ipfw -q queue 1 config pipe 1 mask src-ip 0"), 0);
    EXPECT_EQ(sent().fs.flags_fs, 0);

    ASSERT_EQ(run("ipfw -q queue 1 config pipe 1 mask src-ip /32 src-ip6 /64 flow-id 0xfffff"), 0);
    p = sent();
    EXPECT_EQ(p.fs.flow_mask.src_ip, 0xffffffffu);
    EXPECT_EQ(p.fs.flow_mask.flow_id6, 0xfffffu);
    EXPECT_EQ(p.fs.flow_mask.src_ip6.s6_addr[7], 0xff);
    EXPECT_EQ(p.fs.flow_mask.src_ip6.s6_addr[8], 0);

    ASSERT_EQ(run("ipfw -q queue 1 config mask all pipe 1"), 0); // all ends the list
    p = sent();
    EXPECT_EQ(p.fs.flow_mask.dst_ip, 0xffffffffu);
    EXPECT_EQ(p.fs.flow_mask.src_port, 0xffff);
    EXPECT_EQ(p.fs.flow_mask.proto, 0xff);
    EXPECT_EQ(p.fs.flow_mask.dst_ip6.s6_addr[15], 0xff);
    EXPECT_EQ(p.fs.parent_nr, 1);

    // "mask" standing last: logged, and the command goes on.
    ASSERT_EQ(run("ipfw -q queue 1 config pipe 1 mask"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "mask needs mask specifier\n"));
    // Five runs, five records: the command with the bare "mask" was sent as well, unlike those in
    // MissingValuesAreLoggedAndNothingIsSent.
    EXPECT_EQ(trace.of(IP_DUMMYNET_CONFIGURE).size(), 5u);
}

TEST_F(Pipes, RedAndGred)
{
    // w_q and max_p are stored as fractions of 65536, cut to integers: 0.002 gives 131 and 0.1
    // gives 6553. A 512 byte packet at 1Mbit/s takes 1000 * 512 * 8 / 1000000 = 4.096 ticks. The
    // idle time is 3 * 4.096 / (131/65536), about 6147 ticks, and divided by the depth of 256 that
    // is a step of 24.
    ASSERT_EQ(run("ipfw -q pipe 3 config bw 1Mbit/s red 0.002/30/60/0.1"), 0);
    dn_pipe p = sent();
    EXPECT_EQ(p.fs.flags_fs, DN_IS_RED);
    EXPECT_EQ(p.fs.w_q, 131);
    EXPECT_EQ(p.fs.min_th, 30);
    EXPECT_EQ(p.fs.max_th, 60);
    EXPECT_EQ(p.fs.max_p, 6553);
    // From lookup depth 256, mean packet 512 bytes, clock rate 1000.
    EXPECT_EQ(p.fs.lookup_step, 24);
    // The weight is (1 - 131/65536) raised to the lookup step of 24 and scaled by 65536.
    EXPECT_EQ(p.fs.lookup_weight, 62463);

    // Thresholds take K and k alike as 1024. Without a bandwidth the step would come out as 0, so
    // it is raised to 1, and the weight is then a single factor: 65536 - 131 = 65405.
    ASSERT_EQ(run("ipfw -q queue 3 config pipe 3 gred 0.002/1K/2k/0.1"), 0);
    p = sent();
    EXPECT_EQ(p.fs.flags_fs, DN_IS_RED | DN_IS_GENTLE_RED);
    EXPECT_EQ(p.fs.min_th, 1024);
    EXPECT_EQ(p.fs.max_th, 2048);
    EXPECT_EQ(p.fs.lookup_step, 1); // no bandwidth on a queue
    EXPECT_EQ(p.fs.lookup_weight, 65405);

    ASSERT_EQ(run("ipfw -q pipe 3 config red 0.5/1/2/0.5 droptail"), 0);
    EXPECT_EQ(sent().fs.flags_fs, 0);

    // A slow pipe with a small w_q: an idle time beyond any int.
    ASSERT_EQ(run("ipfw -q pipe 13 config bw 1bit/s red 0.001/30/60/0.1"), 0);
    // w_q is 65 here and a packet takes 4096000 ticks, so the idle time is about 12.4 thousand
    // million. It must be divided by 256 before it is narrowed to int, otherwise the step would be
    // wrong. The weight decays to 0 over that many steps.
    EXPECT_EQ(sent().fs.lookup_step, 48395815);
    EXPECT_EQ(sent().fs.lookup_weight, 0);
    ASSERT_EQ(run("ipfw -q pipe 13 config bw 1bit/s red 0.00002/30/60/0.1"), 0);
    EXPECT_EQ(sent().fs.w_q, 1);
    EXPECT_EQ(sent().fs.lookup_step, INT_MAX); // 3145728000 kept within the record
    EXPECT_EQ(sent().fs.lookup_weight, 0);
}

TEST_F(Pipes, MissingValuesAreLoggedAndNothingIsSent)
{
    // These are not fatal: run() returns 0 and the only trace is one log entry. The log is cleared
    // before each case so that the entry belongs to this command, and the request count after the
    // loop covers all cases together.
    struct Case {
        const char *line, *msg;
    } cases[] = {
        {"pipe 1 config plr", "plr needs argument 0..1\n"},
        {"pipe 1 config queue", "queue needs queue size\n"},
        {"pipe 1 config buckets", "buckets needs argument\n"},
        {"pipe 1 config red", "red/gred needs w_q/min_th/max_th/max_p\n"},
        {"pipe 1 config gred", "red/gred needs w_q/min_th/max_th/max_p\n"},
        {"pipe 1 config bw", "bw needs bandwidth or interface\n"},
        {"queue 1 config bw", "bw needs bandwidth or interface\n"}, // before the object check
        {"pipe 1 config delay", "delay needs argument 0..10000ms\n"},
        {"queue 1 config weight", "weight needs argument 0..100\n"},
        {"queue 1 config pipe", "pipe needs pipe_number\n"},
    };
    for (const auto &c : cases) {
        logs().clear();
        EXPECT_EQ(run(std::string("ipfw -q ") + c.line), 0);
        ASSERT_EQ(logs().size(), 1u) << c.line;
        EXPECT_EQ(logs()[0].first, LOG_T_FW);
        EXPECT_EQ(logs()[0].second, c.msg) << c.line;
    }
    EXPECT_EQ(fw_requests(), 0u);
}

TEST_F(Pipes, LimitsFromTheKernel)
{
    int r = 0;
    // Text on stderr from this first run is swallowed and not compared; only the result and the
    // record matter. 100 is the largest size accepted here.
    testing::internal::CaptureStderr();
    r = run("ipfw -q pipe 1 config queue 100");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sent().fs.qsize, 100);

    // Once the sysctl says 200, a size of 150 must pass, which the limit of 100 would refuse. This
    // shows that the limit is read again for each command and is not kept from the run above.
    long limit = 200;
    ASSERT_EQ(kern_sysctlbyname("net.inet.ip.dummynet.pipe_slot_limit", nullptr, nullptr, &limit,
                                sizeof limit),
              0);
    EXPECT_EQ(run("ipfw -q pipe 1 config queue 150"), 0);
    EXPECT_EQ(sent().fs.qsize, 150);
    EXPECT_FATAL(run("ipfw -q pipe 1 config queue 201"), 65, lit("kolvd: 2 <= queue size <= 200\n"));
}

TEST_F(Pipes, FatalReports)
{
    // Many cases stand just past a limit. 4294967396 is 2^32 + 100 and would look like a legal 100
    // if cut to 32 bits; 268435456B is 2147483648 bits, one more than an int holds; /17 as a port
    // mask gives 0x1ffff. In "red 0.5" the missing thresholds read as 0 and fail the min/max
    // comparison, while the missing max_p draws no report of its own. A mask field without a value
    // exits with 64, the others with 65.
    const FatalCase cases[] = {
        {"pipe 1 config weight 3", 65, "weight only valid for queues"},
        {"pipe 1 config pipe 3", 65, "pipe only valid for queues"},
        {"queue 1 config bw 1", 65, "bandwidth only valid for pipes"},
        {"queue 1 config delay 1", 65, "delay only valid for pipes"},
        {"queue 1 config delay", 65, "delay only valid for pipes"}, // object check first
        {"pipe 1 config foo", 65, "unrecognised option ``foo''"},
        {"pipe 1 config all", 65, "unrecognised option ``all''"},
        {"pipe 1 config src-ip 1", 65, "unrecognised option ``src-ip''"},
        {"pipe 1 config dummynet-params", 65, "unrecognised option ``dummynet-params''"},
        {"pipe config bw 1", 65, "pipe_nr must be > 0"},
        {"pipe 1 config delay 10001", 65, "delay must be < 10000"},
        {"queue 1 config weight 5", 65, "pipe must be > 0"},
        {"queue 1 config pipe 1 weight 101", 65, "weight must be <= 100"},
        {"pipe 1 config queue 101", 65, "2 <= queue size <= 100"},
        {"pipe 1 config queue 4294967396", 65, "2 <= queue size <= 100"}, // never wraps
        {"pipe 1 config queue 1025KB", 65, "queue size must be < 1048576B"},
        {"pipe 1 config bw 3000Mbit/s", 65, "bandwidth too large"},
        {"pipe 1 config bw 268435456B", 65, "bandwidth too large"},
        {"pipe 1 config bw 99999999999999999999999", 65, "bandwidth too large"},
        {"queue 1 config pipe 1 mask src-ip", 64, "mask: value missing"},
        {"queue 1 config pipe 1 mask src-port /17", 65, "port mask must be 16 bit"},
        {"queue 1 config pipe 1 mask dst-port 0x10000", 65, "port mask must be 16 bit"},
        {"queue 1 config pipe 1 mask flow-id 0x100000", 65, "flow_id mask must be 20 bit"},
        {"queue 1 config pipe 1 mask proto 256", 65, "proto mask must be 8 bit"},
        {"queue 1 config pipe 1 mask dst-ip6 /129", 65, "in6addr invalid mask len"},
        {"queue 1 config pipe 1 mask src-ip /33", 65, "mask length /33 out of range 0..32"},
        {"pipe 1 config red 1.5/1/2/0.1", 65, "0 < w_q <= 1"},
        {"pipe 1 config red 0/1/2/0.1", 65, "0 < w_q <= 1"},
        {"pipe 1 config red 0.5/1/2/0", 65, "0 < max_p <= 1"},
        {"pipe 1 config red 0.5/60/30/0.1", 65, "min_th 60 must be < than max_th 30"},
        {"pipe 1 config red 0.5", 65, "min_th 0 must be < than max_th 0"},
    };
    expect_fatal_lines(cases, "ipfw -q ");
}

TEST_F(Pipes, KernelFailures)
{
    // Failures are injected by option or sysctl name and stay until fail_clear(), so each must be
    // cleared before the next case. Errors from the kernel exit with 1, not with 65 as bad input
    // does.
    sim_kernel().fail("IP_DUMMYNET_CONFIGURE", EINVAL);
    EXPECT_FATAL(run("ipfw -q pipe 1 config bw 1"), 1,
                 lit("kolvd: setsockopt(IP_DUMMYNET_CONFIGURE): Invalid argument\n"));
    sim_kernel().fail_clear();

    sim_kernel().fail("net.inet.ip.dummynet.red_lookup_depth", ENOENT);
    EXPECT_FATAL(run("ipfw -q pipe 1 config red 0.5/1/2/0.5"), 1,
                 lit("kolvd: sysctlbyname(\"net.inet.ip.dummynet.red_lookup_depth\")\n"));
    sim_kernel().fail_clear();

    // A limit that cannot be read: 100 slots.
    sim_kernel().fail("net.inet.ip.dummynet.pipe_slot_limit", ENOENT);
    // 101 is the smallest size that the fallback refuses. The unreadable limit is not fatal in
    // itself, unlike the lookup depth above.
    EXPECT_FATAL(run("ipfw -q pipe 1 config queue 101"), 65, lit("kolvd: 2 <= queue size <= 100\n"));
}

TEST_F(Pipes, DeleteOne)
{
    ASSERT_EQ(run("ipfw -q pipe 7 config bw 1"), 0);
    ASSERT_EQ(run("ipfw -q queue 7 config pipe 7"), 0);
    EXPECT_EQ(run("ipfw pipe delete 7"), 0);
    EXPECT_EQ(run("ipfw -q queue 7 delete"), 0); // number swapped behind the command
    auto del = trace.of(IP_DUMMYNET_DEL);
    ASSERT_EQ(del.size(), 2u);
    // A deletion reuses dn_pipe and names its target by the field that is set: pipe_nr for a pipe,
    // fs.fs_nr for a queue. The other must stay 0, or the request would name two objects.
    EXPECT_EQ(del[0].as<dn_pipe>().pipe_nr, 7);
    EXPECT_EQ(del[0].as<dn_pipe>().fs.fs_nr, 0);
    EXPECT_EQ(del[1].as<dn_pipe>().pipe_nr, 0);
    EXPECT_EQ(del[1].as<dn_pipe>().fs.fs_nr, 7);
    EXPECT_TRUE(sim_kernel().pipes().empty());
    EXPECT_TRUE(sim_kernel().queues().empty());

    testing::internal::CaptureStderr();
    // Called directly, the first argument selects the kind, 1 for a pipe and 2 for a queue.
    // Deleting something that does not exist returns 1 and reports on stderr, but does not end the
    // program.
    EXPECT_EQ(ipfw_delete_pipe(1, 9), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test; the error text
    // behind it is left open.
    EXPECT_EQ(err.rfind("kolvd: rule 9: setsockopt(IP_DUMMYNET_DEL)", 0), 0u) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipfw_delete_pipe(2, 7), 1); // already gone
    testing::internal::GetCapturedStderr();
}

} // namespace kolvd_test_ipfw_pipes

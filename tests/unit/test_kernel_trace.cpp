// The request tracer of the platform layer: it forwards every request,
// traces only while it is on, and hands each request's trace whole to the
// sink even when several threads make requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sim/sim.h"
#include "kernel/trace.h"

namespace kolvd_test_kernel_trace {

// "queue 1000 ip from 10.0.0.5 to any" as rule 1000 of set 2.
std::vector<uint32_t> queue_rule()
{
    const size_t head = sizeof(ip_fw) / 4 - 1;
    std::vector<uint32_t> w(head + 3, 0);
    ip_fw *r = reinterpret_cast<ip_fw *>(w.data());
    r->rulenum = 1000;
    r->set = 2;
    r->act_ofs = 2;
    r->cmd_len = 3;
    ipfw_insn src{O_IP_SRC, 2, 0};
    ipfw_insn queue{O_QUEUE, 1, 1000};
    memcpy(&w[head], &src, 4);
    w[head + 1] = inet_addr("10.0.0.5");
    memcpy(&w[head + 2], &queue, 4);
    return w;
}

const char rule_trace[] = "IP_FW_ADD rule=1000 set=2 act_ofs=2 cmd_len=3 pad=0 size=48\n"
                          "  O_IP_SRC len=2 arg1=0 data=0a000005\n"
                          "  O_QUEUE len=1 arg1=1000\n";

struct KernelTrace : ::testing::Test {
    SimKernel kernel;
    std::vector<std::string> pieces;
    TraceProvider tracer{&kernel, [this](const std::string &p) { pieces.push_back(p); }};
    int s = tracer.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);

    int add_rule()
    {
        std::vector<uint32_t> rule = queue_rule();
        socklen_t len = static_cast<socklen_t>(rule.size() * 4);
        return tracer.getsockopt(s, IPPROTO_IP, IP_FW_ADD, rule.data(), &len);
    }
    int delete_pipe(int nr)
    {
        dn_pipe p{};
        p.pipe_nr = nr;
        return tracer.setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &p, sizeof p);
    }
};

TEST_F(KernelTrace, TracesOnlyWhileOnAndForwardsAlways)
{
    ASSERT_GE(s, 0);
    EXPECT_FALSE(tracer.enabled());
    ASSERT_EQ(add_rule(), 0);
    EXPECT_EQ(delete_pipe(99), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(kernel.rules().size(), 2u);  // the request reached the kernel

    tracer.set_enabled(true);
    ASSERT_EQ(add_rule(), 0);
    errno = 0;
    EXPECT_EQ(delete_pipe(99), -1);
    EXPECT_EQ(errno, EINVAL);  // the refusal's errno survives the trace
    size_t size = 0;
    EXPECT_EQ(tracer.sysctlbyname("net.inet.ip.fw.tables_max", nullptr, &size, nullptr, 0), 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], rule_trace);  // one piece for the whole record
    EXPECT_EQ(pieces[1], "IP_DUMMYNET_DEL pipe_nr=99 fs_nr=0 -> EINVAL\n");
    EXPECT_EQ(pieces[2], "sysctl net.inet.ip.fw.tables_max\n");
    EXPECT_EQ(kernel.rules().size(), 3u);

    tracer.set_enabled(false);
    ASSERT_EQ(add_rule(), 0);
    EXPECT_EQ(pieces.size(), 3u);
}

TEST_F(KernelTrace, PiecesOfSeveralThreadsArriveWhole)
{
    // One string written by the sink alone: a piece that interleaved with
    // another would show in it, and a sink called outside the tracer's lock
    // would be a data race.
    std::string all;
    tracer.set_sink([&all](const std::string &p) {
        for (char c : p)
            all += c;
    });
    tracer.set_enabled(true);
    const int n = 300;
    std::atomic<bool> go{false};
    std::thread adder([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < n; i++)
            add_rule();
    });
    std::thread deleter([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < n; i++)
            delete_pipe(99);
    });
    go = true;
    adder.join();
    deleter.join();
    tracer.set_enabled(false);

    const std::string del = "IP_DUMMYNET_DEL pipe_nr=99 fs_nr=0 -> EINVAL\n";
    int adds = 0, dels = 0;
    for (size_t at = 0; at < all.size();) {
        if (all.compare(at, strlen(rule_trace), rule_trace) == 0) {
            adds++;
            at += strlen(rule_trace);
        } else if (all.compare(at, del.size(), del) == 0) {
            dels++;
            at += del.size();
        } else {
            FAIL() << "torn trace at " << at << ":\n" << all.substr(at, 200);
        }
    }
    EXPECT_EQ(adds, n);
    EXPECT_EQ(dels, n);
}

TEST_F(KernelTrace, SwitchingWhileRequestsRunTracesWholeRequests)
{
    std::atomic<int> made{0};
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        while (!stop.load()) {
            add_rule();
            made++;
        }
    });
    for (int i = 0; made.load() < 400; i++) {
        tracer.set_enabled(i % 2 == 0);
        tracer.set_sink([this](const std::string &p) { pieces.push_back(p); });
    }
    tracer.set_enabled(false);
    stop = true;
    adder.join();
    for (const auto &p : pieces)
        EXPECT_EQ(p, rule_trace);
}

// The console records what the kernel in use receives while its trace is
// on, when that kernel stands behind a tracer (as the daemon's does).
TEST(KernelTraceConsole, RecordsBetweenOnAndOffAndAnswersOnce)
{
    SimKernel &k = sim_kernel();
    EXPECT_EQ(k.console("trace on"), "ERR no trace\n#END#\n");

    TraceProvider tracer(&k);
    KernelProvider *old = kern_set_provider(&tracer);
    int s = kern_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    dn_pipe p{};
    p.pipe_nr = 99;
    kern_setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &p, sizeof p);  // before "trace on"
    EXPECT_EQ(k.console("trace on"), "OK\n#END#\n");
    kern_setsockopt(s, IPPROTO_IP, IP_DUMMYNET_DEL, &p, sizeof p);
    kern_setsockopt(s, IPPROTO_IP, IP_DUMMYNET_FLUSH, nullptr, 0);
    EXPECT_EQ(k.console("trace"), "IP_DUMMYNET_DEL pipe_nr=99 fs_nr=0 -> EINVAL\n"
                                  "IP_DUMMYNET_FLUSH\n#END#\n");
    EXPECT_EQ(k.console("trace"), "#END#\n");  // answered once
    EXPECT_EQ(k.console("trace off"), "OK\n#END#\n");
    kern_setsockopt(s, IPPROTO_IP, IP_DUMMYNET_FLUSH, nullptr, 0);
    EXPECT_EQ(k.console("trace"), "#END#\n");
    EXPECT_EQ(k.console("trace up"), "ERR usage: trace [on|off]\n#END#\n");
    kern_set_provider(old);
}

}  // namespace kolvd_test_kernel_trace

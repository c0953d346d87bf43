// Interpreter throughput: lines per second for each line form the daemon
// sends (client rules and pipes, group pipes and queues, their deletes, the
// start-up and open-start lines), the cost of one counter read (the listing
// command's and the accounting's one-request take) at several rule counts,
// and the kernel's rule store alone at 10 and at 25,000 rules.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/sim/sim.h"
#include "misc.h"

static bool quiet(int, const char *) { return true; }

static void setup()
{
    syslog_set_hook(quiet);
    co = cmdline_opts{};
    co.do_force = 1;
    sim_kernel().reset();
}

static void run(const char *fmt, int a, int b = 0)
{
    char line[256];
    snprintf(line, sizeof line, fmt, a, b);
    ipfw_exec(line);
}

// Iteration i runs line(i); after every period-th the kernel is emptied
// untimed, so the rule count stays bounded.
template <class Line>
static void lines_with_resets(benchmark::State &state, int period, Line line)
{
    setup();
    int i = 0;
    for (auto _ : state) {
        line(i);
        if (++i % period == 0) {
            state.PauseTiming();
            sim_kernel().reset();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Each iteration puts back untimed what the timed line then removes.
template <class PutBack, class Timed>
static void timed_after_put_back(benchmark::State &state, PutBack put_back, Timed timed)
{
    for (auto _ : state) {
        state.PauseTiming();
        put_back();
        state.ResumeTiming();
        timed();
    }
    state.SetItemsProcessed(state.iterations());
}

static void BM_PipeConfig(benchmark::State &state)
{
    setup();
    int i = 0;
    for (auto _ : state)
        run("ipfw -q pipe %d config bw %dKbit/s", 1 + (i++ % 1000), 512);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeConfig);

static void BM_GroupPipeConfig(benchmark::State &state)
{
    setup();
    int i = 0;
    for (auto _ : state)
        run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1001 + (i++ % 1000), 1024);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupPipeConfig);

static void BM_QueueConfig(benchmark::State &state)
{
    setup();
    run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1001, 1024);
    for (auto _ : state)
        run("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", 1001, 1001);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueConfig);

// A client's rule, numbered 100 .. 20099 and then again from an empty
// kernel.
static void add_rules(benchmark::State &state, const char *fmt)
{
    lines_with_resets(state, 20000, [fmt](int i) {
        char line[128];
        int n = 100 + i % 20000;
        snprintf(line, sizeof line, fmt, n, n, (n >> 16) & 255, (n >> 8) & 255, n & 255);
        ipfw_exec(line);
    });
}
static void BM_AddRule(benchmark::State &state)
{
    add_rules(state, "ipfw -q add %d set 2 pipe %d ip from 10.%d.%d.%d to any");
}
BENCHMARK(BM_AddRule);

// A client's rules in the other direction and in front of a group queue:
// the forms addFwRules emits beside the one above.
static void BM_AddRuleTo(benchmark::State &state)
{
    add_rules(state, "ipfw -q add %d set 2 pipe %d ip from any to 10.%d.%d.%d");
}
BENCHMARK(BM_AddRuleTo);
static void BM_AddQueueRuleFrom(benchmark::State &state)
{
    add_rules(state, "ipfw -q add %d set 2 queue %d ip from 10.%d.%d.%d to any");
}
BENCHMARK(BM_AddQueueRuleFrom);
static void BM_AddQueueRuleTo(benchmark::State &state)
{
    add_rules(state, "ipfw -q add %d set 2 queue %d ip from any to 10.%d.%d.%d");
}
BENCHMARK(BM_AddQueueRuleTo);

// The open-start rule, added at start-up; the set is emptied untimed now
// and then, as start-up empties it before adding the rule.
static void BM_OpenStartRule(benchmark::State &state)
{
    lines_with_resets(state, 1000, [](int) {
        ipfw_exec(std::string("ipfw -q add 4999 set 3 allow ip from any to any").data());
    });
}
BENCHMARK(BM_OpenStartRule);

// "ipfw delete set 3" (after the second "info", and at start-up, as is
// "ipfw delete set 2"): one rule in the set, put back untimed.
static void BM_DeleteSet(benchmark::State &state)
{
    setup();
    timed_after_put_back(
        state,
        [] { ipfw_exec(std::string("ipfw -q add 4999 set 3 allow ip from any to any").data()); },
        [] { run("ipfw delete set %d", 3); });
}
BENCHMARK(BM_DeleteSet);

// Start-up's flush of every pipe and queue: a group queue's two pipes and
// two queues put back untimed.
static void BM_PipeFlush(benchmark::State &state)
{
    setup();
    timed_after_put_back(
        state,
        [] {
            run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1001, 1024);
            run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1002, 1024);
            run("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", 1001,
                1001);
            run("ipfw -q queue %d config pipe %d mask dst-ip 0xffffffff queue 16Kbytes", 1002,
                1002);
        },
        [] { ipfw_exec(std::string("ipfw -q pipe flush").data()); });
}
BENCHMARK(BM_PipeFlush);

// A closed group queue: "ipfw -q pipe delete" and "ipfw -q queue delete",
// each put back untimed.
static void BM_GroupPipeDelete(benchmark::State &state)
{
    setup();
    timed_after_put_back(
        state, [] { run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1001, 1024); },
        [] { run("ipfw -q pipe delete %d", 1001); });
}
BENCHMARK(BM_GroupPipeDelete);

static void BM_QueueDelete(benchmark::State &state)
{
    setup();
    run("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", 1001, 1024);
    timed_after_put_back(
        state,
        [] {
            run("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", 1001,
                1001);
        },
        [] { run("ipfw -q queue delete %d", 1001); });
}
BENCHMARK(BM_QueueDelete);

// Delete of two rules that exist: the rules are put back untimed.
static void BM_DeleteRules(benchmark::State &state)
{
    setup();
    timed_after_put_back(
        state,
        [] {
            run("ipfw -q add %d set 2 pipe 1 ip from 10.0.0.1 to any", 100);
            run("ipfw -q add %d set 2 pipe 2 ip from any to 10.0.0.1", 101);
        },
        [] { run("ipfw delete %d %d", 100, 101); });
}
BENCHMARK(BM_DeleteRules);

static void BM_PipeDelete(benchmark::State &state)
{
    setup();
    timed_after_put_back(
        state, [] { run("ipfw -q pipe %d config bw %dKbit/s", 7, 512); },
        [] { run("ipfw pipe delete %d", 7); });
}
BENCHMARK(BM_PipeDelete);

// Rules 100.. in set 2, as the daemon numbers them: an upload and a
// download rule per client.
static void fill_rules(int n)
{
    setup();
    for (int i = 0; i < n; i++) {
        char line[128];
        int c = i / 2;
        if (i % 2 == 0)
            snprintf(line, sizeof line, "ipfw -q add %d set 2 pipe %d ip from 10.%d.%d.%d to any",
                     100 + i, i + 1, (c >> 16) & 255, (c >> 8) & 255, c & 255);
        else
            snprintf(line, sizeof line, "ipfw -q add %d set 2 pipe %d ip from any to 10.%d.%d.%d",
                     100 + i, i + 1, (c >> 16) & 255, (c >> 8) & 255, c & 255);
        ipfw_exec(line);
    }
}

static void BM_ShowN(benchmark::State &state)
{
    const int rules = (int)state.range(0);
    fill_rules(rules);
    int i = 0;
    for (auto _ : state) {
        char line[64];
        snprintf(line, sizeof line, "ipfw show %d", 100 + (i++ % rules));
        ipfw_exec(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowN)->Arg(100)->Arg(2000)->Arg(25000)->Unit(benchmark::kMicrosecond);

static void BM_Zero(benchmark::State &state)
{
    const int rules = (int)state.range(0);
    fill_rules(rules);
    int i = 0;
    for (auto _ : state) {
        int r = 100 + 2 * (i++ % (rules / 2));
        run("ipfw zero %d %d", r, r + 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Zero)->Arg(100)->Arg(2000)->Arg(25000)->Unit(benchmark::kMicrosecond);

static void BM_Counter(benchmark::State &state)
{
    const int rules = (int)state.range(0);
    fill_rules(rules);
    uint64_t v = 0;
    int i = 0;
    for (auto _ : state) {
        v = 0;
        ipfw_counter(100 + (i++ % rules), &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Counter)->Arg(100)->Arg(2000)->Arg(25000)->Unit(benchmark::kMicrosecond);

// The accounting's route: one rule's counters read and zeroed in one kernel
// request, beside the listing command's read above.
static void BM_CounterTake(benchmark::State &state)
{
    const int rules = (int)state.range(0);
    fill_rules(rules);
    uint64_t v = 0;
    int i = 0;
    for (auto _ : state) {
        ipfw_counter_take(100 + (i++ % rules), &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterTake)->Arg(100)->Arg(2000)->Arg(25000)->Unit(benchmark::kMicrosecond);

// The kernel's rule store alone, through the provider calls: a rule added
// among N and deleted again, a rule's counters zeroed, a rule's counters
// taken; N rules numbered 100, 102, ... in set 2, the one added between
// them in the middle.
static std::vector<uint32_t> store_rule(int num)
{
    std::vector<uint32_t> w(sizeof(ip_fw) / 4 + 2, 0);
    ip_fw *f = reinterpret_cast<ip_fw *>(w.data());
    f->rulenum = static_cast<uint16_t>(num);
    f->set = 2;
    f->cmd_len = 3;
    f->act_ofs = 2;
    ipfw_insn src{O_IP_SRC, 2, 0};
    ipfw_insn act{O_PIPE, 1, 1};
    memcpy(&w[sizeof(ip_fw) / 4 - 1], &src, 4);
    w[sizeof(ip_fw) / 4] = 0x0500000a;
    memcpy(&w[sizeof(ip_fw) / 4 + 1], &act, 4);
    return w;
}

static int store_fill(int n)
{
    setup();
    int s = sim_kernel().socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    for (int i = 0; i < n; i++) {
        std::vector<uint32_t> w = store_rule(100 + 2 * i);
        socklen_t len = static_cast<socklen_t>(w.size() * 4);
        sim_kernel().getsockopt(s, IPPROTO_IP, IP_FW_ADD, w.data(), &len);
    }
    return s;
}

static void BM_StoreAddDelete(benchmark::State &state)
{
    const int n = (int)state.range(0);
    int s = store_fill(n);
    const int num = 100 + 2 * (n / 2) + 1;
    std::vector<uint32_t> w = store_rule(num);
    uint32_t del = IPFW_DEL_WORD(IPFW_DEL_RULE, 0, num);
    for (auto _ : state) {
        socklen_t len = static_cast<socklen_t>(w.size() * 4);
        sim_kernel().getsockopt(s, IPPROTO_IP, IP_FW_ADD, w.data(), &len);
        sim_kernel().setsockopt(s, IPPROTO_IP, IP_FW_DEL, &del, sizeof del);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAddDelete)->Arg(10)->Arg(25000)->Unit(benchmark::kMicrosecond);

static void BM_StoreZero(benchmark::State &state)
{
    const int n = (int)state.range(0);
    int s = store_fill(n);
    uint32_t word = static_cast<uint32_t>(100 + 2 * (n / 2));
    for (auto _ : state)
        sim_kernel().setsockopt(s, IPPROTO_IP, IP_FW_ZERO, &word, sizeof word);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreZero)->Arg(10)->Arg(25000)->Unit(benchmark::kMicrosecond);

static void BM_StoreTake(benchmark::State &state)
{
    const int n = (int)state.range(0);
    int s = store_fill(n);
    for (auto _ : state) {
        ipfw_counters_take t{};
        t.rule = static_cast<uint32_t>(100 + 2 * (n / 2));
        socklen_t len = sizeof t;
        sim_kernel().getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreTake)->Arg(10)->Arg(25000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

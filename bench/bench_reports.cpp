// The accounting pass and the "info" listing at 1,000, 5,000 and 12,000
// clients: with the plan and ARP calls pointed at cheap stand-ins (the cost
// of the pass and the listing themselves), and through the real firewall
// plan, interpreter and simulated kernel, where the pass takes each rule's
// counters out in one kernel request (and, for comparison, reads them
// through a fetch of the whole rule list and zeroes them with a command).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "kernel/platform.h"
#include "kernel/sim/sim.h"
#include "plan.h"
#include "reports.h"
#include "usertable.h"

namespace {

std::vector<uint64_t> rule_bytes; // by firewall id / 2

// Client i's address: 10.0.0.1 ... 10.0.0.250, 10.0.1.1 ...
std::string address_of(int i)
{
    return "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

void cheap_take_counters(int client, uint64_t *in, uint64_t *out)
{
    if (client < 0)
        return;
    uint64_t &bytes = rule_bytes[static_cast<size_t>(client / 2)];
    *in += bytes;
    *out += 2 * bytes;
    bytes = 0;
}
int cheap_get_macaddr(const char *, char *mac)
{
    strcpy(mac, "00:11:22:33:44:55");
    return 1;
}
int cheap_arp_static(const char *, const char *) { return 0; }

// A table of n occupied slots, set up as adds would leave it.
struct FakeTable {
    explicit FakeTable(int n) : slots(static_cast<size_t>(n))
    {
        saved_calls = plan_calls;
        saved_utable = utable;
        saved_max = MaxUsers;
        saved_current = CurrentUsers;
        for (int i = 0; i < n; i++) {
            utableuser &u = slots[static_cast<size_t>(i)];
            u.client_id = static_cast<uint32_t>(100000 + i);
            u.firewall_id = static_cast<uint32_t>(2 * i);
            snprintf(u.login, sizeof u.login, "subscriber%d", i);
            std::string ip = address_of(i);
            memcpy(u.ip_addr, ip.c_str(), ip.size() + 1);
            strcpy(u.mac_addr, "00:11:22:33:44:55");
            u.product = 3;
            u.bandwidth_up = 2048;
            u.bandwidth_down = 8192;
            u.aggregation = 1;
            u.activity = 1700000000;
        }
        utable = slots.data();
        MaxUsers = n;
        CurrentUsers = n;
        ut_reindex(); // the table's indexes follow slots filled by hand
        rule_bytes.assign(static_cast<size_t>(n), 0);
        plan_calls.take_counters = cheap_take_counters;
        plan_calls.get_macaddr = cheap_get_macaddr;
        plan_calls.arp_static = cheap_arp_static;
    }
    ~FakeTable()
    {
        plan_calls = saved_calls;
        utable = saved_utable;
        MaxUsers = saved_max;
        CurrentUsers = saved_current;
        ut_reindex();
    }
    std::vector<utableuser> slots;
    PlanCalls saved_calls;
    utableuser *saved_utable;
    int saved_max, saved_current;
};

void BM_AccountingPassCheapCalls(benchmark::State &state)
{
    FakeTable t(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (auto &b : rule_bytes)
            b = 1500;
        ut_account();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AccountingPassCheapCalls)->Arg(1000)->Arg(5000)->Arg(12000)->Unit(benchmark::kMillisecond);

// The same with static ARP on: two placeholder matches per client.
void BM_AccountingPassCheapCallsStaticArp(benchmark::State &state)
{
    FakeTable t(static_cast<int>(state.range(0)));
    cfgStaticArp = 1;
    for (auto _ : state)
        ut_account();
    cfgStaticArp = 0;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AccountingPassCheapCallsStaticArp)->Arg(1000)->Arg(5000)->Arg(12000)->Unit(benchmark::kMillisecond);

// "info" written to /dev/null: one write per record line, as to a peer.
void BM_InfoListing(benchmark::State &state)
{
    FakeTable t(static_cast<int>(state.range(0)));
    int fd = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &u : t.slots) {
            u.counter_up = 123456789;
            u.counter_down = 987654321;
        }
        state.ResumeTiming();
        infousers(fd, nullptr, nullptr);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InfoListing)->Arg(1000)->Arg(5000)->Arg(12000)->Unit(benchmark::kMillisecond);

void BM_ShowListing(benchmark::State &state)
{
    FakeTable t(static_cast<int>(state.range(0)));
    int fd = open("/dev/null", O_WRONLY);
    for (auto _ : state)
        showusers(fd, nullptr);
    close(fd);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShowListing)->Arg(1000)->Arg(5000)->Arg(12000)->Unit(benchmark::kMillisecond);

// The real road: the table filled by adds, each client with its two rules
// and own pipes in the simulated kernel and a learnt ARP entry; the pass
// takes every rule's counters out in one kernel request and looks every MAC
// address up in the ARP dump. Built up once, brought to each size.
struct RealTable {
    static RealTable &get()
    {
        static RealTable t;
        return t;
    }
    RealTable()
    {
        conf_reset_defaults();
        cfgMaxUsers = 12000;
        cfgFwQueueStart = 25000; // own pipes up to 24002 stay below the groups
        create_user_table(1);
    }
    // Grows (by adds) or shrinks (by deletes) the table to n clients. The
    // adds look no MAC address up (each lookup reads the whole ARP table,
    // which would make the set-up, not the pass, the cost of this
    // benchmark); the first pass fills them in.
    void grow_to(int n)
    {
        PlanCalls saved = plan_calls;
        plan_calls.get_macaddr = cheap_get_macaddr;
        for (; have > n; have--)
            ut_del(100000 + have - 1, 3);
        for (; have < n; have++) {
            char login[32], mac[18];
            std::string ip = address_of(have);
            snprintf(login, sizeof login, "subscriber%d", have);
            snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (have >> 16) & 0xff,
                     (have >> 8) & 0xff, have & 0xff);
            sim_kernel().arp_learn(ip.c_str(), mac);
            ut_add(100000 + have, login, ip.c_str(), 3, 1, 2048, 8192, 0, 1, 0, 0, 0);
        }
        plan_calls = saved;
    }
    int have = 0;
};

void BM_AccountingPassRealKernel(benchmark::State &state)
{
    RealTable &t = RealTable::get();
    t.grow_to(static_cast<int>(state.range(0)));
    for (auto _ : state)
        ut_account();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same table, the MAC lookups pointed at the cheap stand-in: what
// taking the counters out of the kernel costs alone.
void BM_AccountingPassRealCountersOnly(benchmark::State &state)
{
    RealTable &t = RealTable::get();
    t.grow_to(static_cast<int>(state.range(0)));
    PlanCalls saved = plan_calls;
    plan_calls.get_macaddr = cheap_get_macaddr;
    for (auto _ : state)
        ut_account();
    plan_calls = saved;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The full-fetch route, for comparison with the one above: each rule's
// counter read through the interpreter's listing of the whole rule list,
// then the two rules zeroed with a "zero" command; bytes that pass between
// the read and the zeroing would not be counted.
void read_then_zero(int client, uint64_t *in, uint64_t *out)
{
    get_counters(client, in, out);
    clear_counters(client);
}

void BM_AccountingPassRealFullFetch(benchmark::State &state)
{
    RealTable &t = RealTable::get();
    t.grow_to(static_cast<int>(state.range(0)));
    PlanCalls saved = plan_calls;
    plan_calls.get_macaddr = cheap_get_macaddr;
    plan_calls.take_counters = read_then_zero;
    for (auto _ : state)
        ut_account();
    plan_calls = saved;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The three real-road passes at one size after the other, so that the
// table grows once (1,000, then 5,000, then 12,000 clients) instead of
// shrinking and growing again for each. The full-fetch route is quadratic
// in clients: one run of it at each size.
const bool registered = [] {
    for (int n : {1000, 5000, 12000}) {
        benchmark::RegisterBenchmark("BM_AccountingPassRealKernel", BM_AccountingPassRealKernel)
            ->Arg(n)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_AccountingPassRealCountersOnly",
                                     BM_AccountingPassRealCountersOnly)
            ->Arg(n)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_AccountingPassRealFullFetch", BM_AccountingPassRealFullFetch)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();

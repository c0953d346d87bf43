// The linux kernel at size, in-process: the table filled with N clients
// (own pipes) through the real firewall plan, interpreter and linux kernel,
// then one client's add, modify and delete at that size, and the accounting
// pass over every client. Needs root and a kernel with ifb, htb and bpf, in
// a network namespace of its own (nothing of the host is touched):
//
//     tests/system/run_in_netns.sh build-bench/bench/bench_linux
//
// Each client has an entry in the neighbour table, as on a router (on a
// veth pair, kbench0, that the benchmark makes): an add looks its client's
// MAC address up in the whole ARP table. The control connection's cost is
// not in these figures; the lab benchmark (bench/linux_lab_bench.py)
// measures the same operations over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf.h"
#include "kernel/provider.h"
#include "plan.h"
#include "usertable.h"

#ifdef KOLVD_HAVE_LINUX
#include "kernel/linux/linux.h"
#endif

namespace {

const int kMeasured = 1;  // the client whose add, modify and delete are timed

std::string address_of(int i)
{
    return "10." + std::to_string(100 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

// The kernel once per process; the table grows from one size to the next.
struct LinuxTable {
    static LinuxTable &get()
    {
        static LinuxTable t;
        return t;
    }
    LinuxTable()
    {
#ifdef KOLVD_HAVE_LINUX
        conf_reset_defaults();
        cfgMaxUsers = 12001;
        cfgFwQueueStart = 25000;  // own pipes up to 24004 stay below the groups
        KernelProvider *k = linux_kernel_start("", &err);
        if (!k)
            return;
        kern_set_provider(k);
        create_user_table(1);
        up = true;
#else
        err = "this build has no linux kernel";
#endif
    }
    // Clients 2 .. n+1: client 1 is the one measured.
    bool grow_to(int n)
    {
        if (n > have && !learn(have, n))
            return false;
        for (; have < n; have++)
            if (ut_add(have + 2, "subscriber", address_of(have).c_str(), 1, 1, 1024, 2048, 0, 1, 0,
                       0, 0) != 1)
                return false;
        return true;
    }
    // Neighbour entries for clients from .. to-1.
    static bool learn(int from, int to)
    {
        if (from == 0 && system("ip link add kbench0 type veth peer name kbench1 && "
                                "ip link set kbench0 up && ip link set kbench1 up") != 0)
            return false;
        FILE *p = popen("ip -batch -", "w");
        if (!p)
            return false;
        for (int i = from; i < to; i++)
            fprintf(p, "neigh replace %s lladdr 02:00:00:%02x:%02x:%02x nud permanent dev kbench0\n",
                    address_of(i).c_str(), (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        return pclose(p) == 0;
    }
    bool up = false;
    std::string err;
    int have = 0;
};

// The kernel up and the table at state.range(0) clients, or the
// benchmark skipped with the reason.
bool table_at(benchmark::State &state)
{
    LinuxTable &t = LinuxTable::get();
    if (!t.up) {
        state.SkipWithError(("the linux kernel is not up: " + t.err).c_str());
        return false;
    }
    if (!t.grow_to(static_cast<int>(state.range(0)))) {
        state.SkipWithError("a neighbour entry or an add refused while filling the table");
        return false;
    }
    return true;
}

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_LinuxAddModifyDelete(benchmark::State &state)
{
    if (!table_at(state))
        return;
    double add = 0, mod = 0, del = 0;
    int n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int a = ut_add(kMeasured, "measured", "10.200.0.1", 1, 1, 1000, 2000, 0, 1, 0, 0, 0);
        add += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        int m = ut_mod(kMeasured, 1, 1, 1, 1500, 2500);
        mod += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        int d = ut_del(kMeasured, 1);
        del += ms_since(t0);
        if (a != 1 || m != 1 || d != 1) {
            state.SkipWithError("add, modify or delete refused");
            return;
        }
        n++;
    }
    state.counters["add_ms"] = add / n;
    state.counters["mod_ms"] = mod / n;
    state.counters["del_ms"] = del / n;
}

void BM_LinuxAccountingPass(benchmark::State &state)
{
    if (!table_at(state))
        return;
    for (auto _ : state)
        ut_account();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Sizes in ascending order: the table only grows.
const bool registered = [] {
    for (int n : {1000, 5000, 12000}) {
        benchmark::RegisterBenchmark("BM_LinuxAddModifyDelete", BM_LinuxAddModifyDelete)
            ->Arg(n)
            ->Iterations(50)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_LinuxAccountingPass", BM_LinuxAccountingPass)
            ->Arg(n)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

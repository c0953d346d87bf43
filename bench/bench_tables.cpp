// The client table and the queue groups at size: add, then modify, then
// delete N clients (own pipes, or aggregated four to a queue) through the
// table operations, with the firewall plan and ARP calls pointed at no-op
// stand-ins. Reports the time per operation of each phase, the memory the
// tables hold with N clients in them, and what a layout with member arrays
// at the client limit would hold.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "conf.h"
#include "plan.h"
#include "queues.h"
#include "usertable.h"

namespace {

void no_addFwRules(int, const char *, int, int, int, int, int) {}
void no_delFwRules(int, int) {}
void no_addFwQueue(int, int, int) {}
void no_delFwQueue(int) {}
void no_take_counters(int, uint64_t *, uint64_t *) {}
void no_delFwRulesTake(int, int, uint64_t *, uint64_t *) {}
int no_get_macaddr(const char *, char *mac)
{
    strcpy(mac, "FF:FF:FF:FF:FF:FF");
    return 0;
}
int no_arp(const char *, const char *) { return 0; }
int no_arp_delete(const char *) { return 0; }
int no_mac_pinned(const char *) { return 0; }

size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

size_t resident_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ns_per(std::chrono::steady_clock::duration d, int n)
{
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

// state.range(0): clients; state.range(1): aggregation (1 own pipes, 4 shared).
void BM_Tables(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const int agg = static_cast<int>(state.range(1));
    PlanCalls saved = plan_calls;
    plan_calls = {no_addFwRules,  no_delFwRules, no_addFwQueue, no_delFwQueue,
                  no_get_macaddr, no_arp,        no_arp_delete, no_take_counters,
                  no_delFwRulesTake, no_mac_pinned};
    conf_reset_defaults();
    cfgMaxUsers = n;
    cfgFwQueueStart = 25000; // own pipes up to 2 * 12000 + 2 stay below the groups

    double add_ns = 0, mod_ns = 0, del_ns = 0;
    size_t heap = 0, rss = 0, heap_empty = 0;
    int rounds = 0;
    for (auto _ : state) {
        size_t heap0 = heap_in_use();
        size_t rss0 = resident_bytes();
        create_user_table(1);
        heap_empty = heap_in_use() - heap0;

        char ip[32];
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            snprintf(ip, sizeof ip, "10.%d.%d.%d", i / 62500, i / 250 % 250, i % 250 + 1);
            // 50 products: 50 groups of up to 60 queues at 12,000 clients.
            if (ut_add(i + 1, "client", ip, i % 50 + 1, agg, 1024, 2048, 0, 1, 0, 0, 0) != 1)
                state.SkipWithError("add refused");
        }
        auto t1 = std::chrono::steady_clock::now();
        heap = heap_in_use() - heap0;
        rss = resident_bytes() - rss0;
        for (int i = 0; i < n; i++) {
            if (ut_mod(i + 1, i % 50 + 1, i % 50 + 51, agg, 512, 4096) != 1)
                state.SkipWithError("modify refused");
        }
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            if (ut_del(i + 1, i % 50 + 51) != 1)
                state.SkipWithError("delete refused");
        }
        auto t3 = std::chrono::steady_clock::now();
        add_ns += ns_per(t1 - t0, n);
        mod_ns += ns_per(t2 - t1, n);
        del_ns += ns_per(t3 - t2, n);
        rounds++;

        destroy_queus_table();
        destroy_user_table();
        MaxUsers = CurrentUsers = 0;
        malloc_trim(0); // give the pages back, so the next round's resident growth shows
    }
    plan_calls = saved;
    state.counters["add_ns"] = add_ns / rounds;
    state.counters["mod_ns"] = mod_ns / rounds;
    state.counters["del_ns"] = del_ns / rounds;
    state.counters["heap_empty_B"] = static_cast<double>(heap_empty);
    state.counters["heap_full_B"] = static_cast<double>(heap);
    state.counters["heap_B_per_client"] = static_cast<double>(heap) / n;
    // What each client adds once the tables exist: its slot and its share
    // of group-queue member storage; the rest is the fixed queue-group table.
    state.counters["fixed_group_B"] = static_cast<double>(heap_empty) - 1.0 * n * sizeof(utableuser);
    state.counters["members_B_per_client"] = static_cast<double>(heap - heap_empty) / n;
    state.counters["rss_B_per_client"] = static_cast<double>(rss) / n;
    state.counters["slot_B"] = sizeof(utableuser);
    // The layout that allocates every queue slot's member array at the
    // client limit, computed for the same limit and band sizes.
    int groups = 0, queues_in_group = 0;
    qt_sizes(n, &groups, &queues_in_group);
    const double slots = 1.0 * groups * queues_in_group;
    state.counters["full_layout_B"] = sizeof(qtable) + groups * sizeof(qgrouptable) +
                                      slots * (sizeof(queue) + 1.0 * n * sizeof(uint32_t)) +
                                      1.0 * n * sizeof(utableuser);
}

BENCHMARK(BM_Tables)
    ->ArgNames({"clients", "agg"})
    ->ArgsProduct({{1000, 5000, 12000}, {1, 4}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

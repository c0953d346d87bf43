// The metrics page at 1,000, 5,000 and 12,000 clients: a scrape through the
// listener over the loopback (GET /metrics, the whole page read), the page
// made into a string alone, and the accounting pass through the real plan
// and simulated kernel with the totals kept (so with its drop take) and
// without them. The page's size is reported as the counter "page_bytes".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "conf.h"
#include "kernel/records.h"
#include "kernel/sim/sim.h"
#include "metrics.h"
#include "metrics_http.h"
#include "plan.h"
#include "usertable.h"

namespace {

std::string address_of(int i)
{
    return "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

int cheap_get_macaddr(const char *, char *mac)
{
    strcpy(mac, "00:11:22:33:44:55");
    return 1;
}

void wide_take_counters(int client, uint64_t *in, uint64_t *out)
{
    if (client < 0)
        return;
    *in += 123456789012ull;
    *out += 987654321098ull;
}

int wide_take_drops(dn_drops_take *records, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        records[i].flags = DN_DROPS_PIPE;
        records[i].drops = 123456;
    }
    return 0;
}

constexpr int kPort = 19191;

// The table filled by adds (own pipes in the simulated kernel), brought to
// each size in turn; the listener on the loopback, so the totals kept.
struct Daemon {
    static Daemon &get()
    {
        static Daemon d;
        return d;
    }
    Daemon()
    {
        conf_reset_defaults();
        cfgMaxUsers = 12000;
        cfgFwQueueStart = 25000;
        create_user_table(1);
        snprintf(cfgMetrics, sizeof cfgMetrics, "127.0.0.1:%d", kPort);
        metrics_start();
        for (int tries = 0; tries < 100 && !reachable(); tries++)
            usleep(10000);
    }
    static bool reachable()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
    void grow_to(int n)
    {
        PlanCalls saved = plan_calls;
        plan_calls.get_macaddr = cheap_get_macaddr;
        for (; have > n; have--)
            ut_del(100000 + have - 1, 3);
        for (; have < n; have++) {
            char login[32];
            std::string ip = address_of(have);
            snprintf(login, sizeof login, "subscriber%d", have);
            ut_add(100000 + have, login, ip.c_str(), 3, 1, 2048, 8192, 0, 1, 0, 0, 0);
        }
        // Figures as a daemon that ran for months shows them: one pass whose
        // takes find 12-digit byte counts and 6-digit drop counts.
        plan_calls.take_counters = wide_take_counters;
        plan_calls.take_drops = wide_take_drops;
        ut_account();
        plan_calls = saved;
    }
    int have = 0;
};

// One GET /metrics over the loopback, read to the end; the bytes read.
size_t scrape()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    (void)!write(s, req, sizeof req - 1);
    static char buf[1 << 16];
    size_t total = 0;
    for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(s);
    return total;
}

void BM_MetricsScrape(benchmark::State &state)
{
    Daemon &d = Daemon::get();
    d.grow_to(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state)
        bytes = scrape();
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_MetricsPageString(benchmark::State &state)
{
    Daemon &d = Daemon::get();
    d.grow_to(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state)
        bytes = metrics_page().size();
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The pass with the totals kept (its drop take included) and without.
void BM_AccountingPassWithTotals(benchmark::State &state)
{
    Daemon &d = Daemon::get();
    d.grow_to(static_cast<int>(state.range(0)));
    PlanCalls saved = plan_calls;
    plan_calls.get_macaddr = cheap_get_macaddr;
    metrics_keep_client_totals(state.range(1) != 0);
    for (auto _ : state)
        ut_account();
    metrics_keep_client_totals(true);
    plan_calls = saved;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

const bool registered = [] {
    for (int n : {1000, 5000, 12000}) {
        benchmark::RegisterBenchmark("BM_MetricsScrape", BM_MetricsScrape)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_MetricsPageString", BM_MetricsPageString)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_AccountingPassWithTotals", BM_AccountingPassWithTotals)
            ->Args({n, 1})
            ->Args({n, 0})
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();

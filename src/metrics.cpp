// The daemon's metrics: what is counted and the page that shows it.
//
// Counters are atomics, bumped where the work happens. The clients' running
// totals (bytes, and packets their pipes dropped) are a flat array beside
// the client table, one small entry per slot (the slot's address and its
// totals per direction), touched only with LockUTable held and allocated
// only while a listener is configured. The
// page is made in pieces as the table is copied in batches under its locks,
// and each piece is handed on with no lock held. The listener that serves
// the page is metrics_http.cpp.
#include "metrics.h"

#include <arpa/inet.h>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <unordered_set>
#include <vector>

#include "command.h"
#include "conf.h"
#include "kernel/provider.h"
#include "kernel/trace.h"
#include "kolvd.h"
#include "lock.h"
#include "misc.h"
#include "prefix6.h"
#include "queues.h"
#include "usertable.h"

namespace {

// Requests by form (in the request table's order) and result: [form][0 ok,
// 1 err], made once for as many forms as the table has.
std::atomic<uint64_t> (*requests())[2]
{
    using Pair = std::atomic<uint64_t>[2];
    static Pair *counts = new Pair[request_kind_count()]();
    return counts;
}
std::atomic<int64_t> g_connections_open{0};
std::atomic<uint64_t> g_connections{0};
std::atomic<uint64_t> g_reloads{0};
std::atomic<uint64_t> g_passes{0};
std::atomic<int64_t> g_pass_ns{0};
std::atomic<int> g_pass_clients{0};
std::atomic<int> g_at_limit{0};

// One slot's running totals: 36 bytes a slot, only while kept.
#pragma pack(push, 4)
struct ClientTotals {
    uint32_t addr; // network order; the totals belong to this address
    uint64_t up;
    uint64_t down;
    uint64_t dropped_up; // packets the address's pipes dropped
    uint64_t dropped_down;
};
#pragma pack(pop)

// Guarded by LockUTable (changed also with the reload lock held exclusive).
std::vector<ClientTotals> g_totals;
std::atomic<bool> g_keep_totals{false};

// The pass running in this thread, if any.
thread_local MetricsPass *t_pass = nullptr;

uint32_t address_of(const char *text)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    return a.s_addr;
}

uint64_t kernel_refusals()
{
    const TraceProvider *t = dynamic_cast<const TraceProvider *>(kern_provider());
    return t != nullptr ? t->refusals() : 0;
}

// The page, written through a sink in pieces.
class Page {
public:
    virtual ~Page() = default;
    // false once the peer is gone: the rest is not made.
    virtual bool put(const char *data, size_t len) = 0;

    bool format(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n < 0)
            return true;
        return put(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                             : sizeof buf - 1);
    }

    bool family(const char *name, const char *type, const char *help)
    {
        return format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
};

class StringPage final : public Page {
public:
    std::string text;
    bool put(const char *data, size_t len) override
    {
        text.append(data, len);
        return true;
    }
};

// Hands every piece to a function (the listener, tests).
class SinkPage final : public Page {
public:
    explicit SinkPage(const std::function<bool(const char *, size_t)> &sink) : sink_(sink) {}
    bool put(const char *data, size_t len) override { return sink_(data, len); }

private:
    const std::function<bool(const char *, size_t)> &sink_;
};

struct ClientRow {
    uint32_t addr;
    char ip[16];
    uint64_t up, down;
    uint64_t dropped_up, dropped_down;
};

constexpr int kBatch = 256;

// Copies the occupied slots from `start` on (at most kBatch looked at);
// returns where to go on, or -1 past the end.
int copy_clients(int start, std::vector<ClientRow> &out)
{
    out.clear();
    ReloadShared tables;
    MutexHold ut(&LockUTable);
    if (start >= MaxUsers)
        return -1;
    int end = start + kBatch < MaxUsers ? start + kBatch : MaxUsers;
    for (int i = start; i < end; i++) {
        const utableuser &u = utable[i];
        if (u.client_id == 0)
            continue;
        ClientRow r;
        snprintf(r.ip, sizeof r.ip, "%.*s", static_cast<int>(strnlen(u.ip_addr, 15)), u.ip_addr);
        r.addr = address_of(r.ip);
        r.up = r.down = r.dropped_up = r.dropped_down = 0;
        if (static_cast<size_t>(i) < g_totals.size() && g_totals[i].addr == r.addr) {
            r.up = g_totals[i].up;
            r.down = g_totals[i].down;
            r.dropped_up = g_totals[i].dropped_up;
            r.dropped_down = g_totals[i].dropped_down;
        }
        out.push_back(r);
    }
    return end;
}

void write_page(Page &p)
{
    int clients, max_clients, groups, queues, max_groups, max_queues, prefixes;
    {
        ReloadShared tables;
        MutexHold ut(&LockUTable);
        clients = CurrentUsers;
        max_clients = MaxUsers;
        groups = qt_current_groups();
        queues = qt_current_queues();
        max_groups = MaxGroupsOfQueues;
        max_queues = MaxQueuesInGroup;
        prefixes = ut6_count();
    }
    struct Gauge {
        const char *name, *help;
        long long value;
    };
    const Gauge sizes[] = {
        {"kolvd_clients", "Client addresses in the client table.", clients},
        {"kolvd_clients_max", "Capacity of the client table (kolvd_maxusers).", max_clients},
        {"kolvd_prefixes", "IPv6 prefixes attached to client addresses.", prefixes},
        {"kolvd_groups", "Queue groups in use.", groups},
        {"kolvd_groups_max", "Capacity of the queue-group table.", max_groups},
        {"kolvd_group_queues", "Group queues in use, over all groups.", queues},
        {"kolvd_group_queues_max", "Group queues one queue group can hold.", max_queues},
        {"kolvd_connections_open", "Control connections being served.",
         static_cast<long long>(g_connections_open.load())},
        {"kolvd_accounting_pass_clients", "Client addresses the last accounting pass counted.",
         g_pass_clients.load()},
        {"kolvd_clients_at_limit",
         "Client addresses whose pipes dropped packets during the last accounting pass.",
         g_at_limit.load()},
        {"kolvd_start_time_seconds", "When the daemon started, in seconds since the epoch.",
         static_cast<long long>(sysUptime)},
    };
    for (const Gauge &g : sizes)
        if (!p.family(g.name, "gauge", g.help) || !p.format("%s %lld\n", g.name, g.value))
            return;

    p.family("kolvd_accounting_pass_duration_seconds", "gauge",
             "How long the last accounting pass took.");
    p.format("kolvd_accounting_pass_duration_seconds %.6f\n",
             static_cast<double>(g_pass_ns.load()) / 1e9);

    struct Counter {
        const char *name, *help;
        uint64_t value;
    };
    const Counter counters[] = {
        {"kolvd_accounting_passes_total", "Accounting passes run.", g_passes.load()},
        {"kolvd_connections_total", "Control connections served.", g_connections.load()},
        {"kolvd_reloads_total", "Reloads of the configuration (SIGHUP).", g_reloads.load()},
        {"kolvd_kernel_refusals_total",
         "Firewall and shaper requests the kernel refused (socket options that failed).",
         kernel_refusals()},
    };
    for (const Counter &c : counters)
        if (!p.family(c.name, "counter", c.help) ||
            !p.format("%s %" PRIu64 "\n", c.name, c.value))
            return;

    if (!p.family("kolvd_requests_total", "counter",
                  "Control requests by form and answer (ok: +OK, err: -ERR)."))
        return;
    for (size_t k = 0; k < request_kind_count(); k++) {
        const RequestKind &kind = request_kind(k);
        p.format("kolvd_requests_total{request=\"%s\",result=\"ok\"} %" PRIu64 "\n",
                 kind.metric, requests()[k][0].load());
        if (kind.can_fail)
            p.format("kolvd_requests_total{request=\"%s\",result=\"err\"} %" PRIu64 "\n",
                     kind.metric, requests()[k][1].load());
    }

    if (!p.family("kolvd_client_bytes_total", "counter",
                  "Bytes of a client address counted from its rules since it was added "
                  "(or the metrics listener was configured); \"info\" does not zero them."))
        return;
    // The table changes between two batches: an address deleted after its
    // slot was copied and added again in a slot not yet copied would come
    // twice. Each address is written once, as it was first found.
    std::unordered_set<uint32_t> written;
    written.reserve(static_cast<size_t>(clients) + kBatch);
    std::vector<ClientRow> rows;
    rows.reserve(kBatch);
    for (int next = 0; next >= 0;) {
        next = copy_clients(next, rows);
        for (const ClientRow &r : rows) {
            if (!written.insert(r.addr).second)
                continue;
            if (!p.format("kolvd_client_bytes_total{address=\"%s\",direction=\"upload\"} %" PRIu64
                          "\nkolvd_client_bytes_total{address=\"%s\",direction=\"download\"} "
                          "%" PRIu64 "\n",
                          r.ip, r.up, r.ip, r.down))
                return;
        }
    }

    // A family's samples stand together: the table is copied once more,
    // each address again written once.
    if (!p.family("kolvd_client_dropped_packets_total", "counter",
                  "Packets that the pipes of a client address dropped (its line full) since it "
                  "was added (or the metrics listener was configured), taken at each "
                  "accounting pass."))
        return;
    written.clear();
    for (int next = 0; next >= 0;) {
        next = copy_clients(next, rows);
        for (const ClientRow &r : rows) {
            if (!written.insert(r.addr).second)
                continue;
            if (!p.format("kolvd_client_dropped_packets_total{address=\"%s\",direction=\"upload\"} "
                          "%" PRIu64 "\nkolvd_client_dropped_packets_total{address=\"%s\","
                          "direction=\"download\"} %" PRIu64 "\n",
                          r.ip, r.dropped_up, r.ip, r.dropped_down))
                return;
        }
    }
}

} // namespace

void metrics_keep_totals_as_configured()
{
    bool on = cfgMetrics[0] != '\0';
    if (on != g_keep_totals.load())
        metrics_keep_client_totals(on);
}

void metrics_reload()
{
    g_reloads.fetch_add(1, std::memory_order_relaxed);
    metrics_keep_totals_as_configured();
}

void metrics_request(int number, bool ok)
{
    requests()[request_kind_index(number)][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

MetricsConnection::MetricsConnection()
{
    g_connections_open.fetch_add(1, std::memory_order_relaxed);
    g_connections.fetch_add(1, std::memory_order_relaxed);
}

MetricsConnection::~MetricsConnection()
{
    g_connections_open.fetch_sub(1, std::memory_order_relaxed);
}

MetricsPass::MetricsPass() : start_ns_(monotonic_ns()), outer_(t_pass) { t_pass = this; }

MetricsPass::~MetricsPass()
{
    t_pass = outer_;
    g_pass_ns.store(monotonic_ns() - start_ns_, std::memory_order_relaxed);
    g_pass_clients.store(clients_, std::memory_order_relaxed);
    g_at_limit.store(at_limit_, std::memory_order_relaxed);
    g_passes.fetch_add(1, std::memory_order_relaxed);
}

MetricsTake::MetricsTake(const utableuser &u) : u_(u), up_(u.counter_up), down_(u.counter_down)
{
    if (t_pass != nullptr)
        t_pass->clients_++;
}

namespace {

// The running totals of the slot's address (LockUTable held), nullptr when
// they are not kept.
ClientTotals *totals_of(const utableuser &u)
{
    if (!g_keep_totals.load(std::memory_order_relaxed) || utable == nullptr)
        return nullptr;
    ptrdiff_t slot = &u - utable;
    if (slot < 0 || slot >= MaxUsers)
        return nullptr;
    if (g_totals.size() < static_cast<size_t>(MaxUsers))
        g_totals.resize(static_cast<size_t>(MaxUsers), ClientTotals{0, 0, 0, 0, 0});
    ClientTotals &t = g_totals[static_cast<size_t>(slot)];
    uint32_t addr = address_of(u.ip_addr);
    if (t.addr != addr)
        t = ClientTotals{addr, 0, 0, 0, 0}; // another address holds the slot now
    return &t;
}

} // namespace

MetricsTake::~MetricsTake()
{
    ClientTotals *t = totals_of(u_);
    if (t == nullptr)
        return;
    if (u_.counter_up > up_)
        t->up += u_.counter_up - up_;
    if (u_.counter_down > down_)
        t->down += u_.counter_down - down_;
}

bool metrics_keeps_totals() { return g_keep_totals.load(std::memory_order_relaxed); }

void metrics_drops(const utableuser &u, uint64_t up, uint64_t down)
{
    ClientTotals *t = totals_of(u);
    if (t == nullptr)
        return;
    t->dropped_up += up;
    t->dropped_down += down;
    if ((up != 0 || down != 0) && t_pass != nullptr)
        t_pass->at_limit_++;
}

std::string metrics_page()
{
    StringPage p;
    write_page(p);
    return p.text;
}

void metrics_write_page(const std::function<bool(const char *, size_t)> &sink)
{
    SinkPage p(sink);
    write_page(p);
}

void metrics_keep_client_totals(bool on)
{
    // Called where nothing else works on the tables (the reload holds its
    // lock exclusive; tests run alone).
    MutexHold ut(&LockUTable);
    g_keep_totals.store(on);
    if (!on) {
        g_totals.clear();
        g_totals.shrink_to_fit();
    }
}

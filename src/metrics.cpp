// The daemon's metrics and the listener that serves them.
//
// Counters are atomics, bumped where the work happens. The clients' running
// byte totals are a flat array beside the client table, one small entry per
// slot (the slot's address and its two totals), touched only with
// LockUTable held and allocated only while a listener is configured.
//
// The listener is one thread: it serves one connection at a time (read the
// request with a time limit, answer, close). The page is written as it is
// made: the table is copied in batches under its locks, and every write
// happens with no lock held, so a scraper that stops reading stalls only the
// listener, never a request, a pass or a reload.
#include "metrics.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// The request forms by command number, and the results each can have.
struct RequestKind {
    int number;
    const char *name;
    bool can_fail; // answered "-ERR" when the table refused or found nothing
};
const RequestKind kKinds[] = {
    {1, "help", false},        {2, "version", false},    {3, "add", true},
    {4, "del", true},          {5, "mod", true},         {6, "show", false},
    {7, "show_client", true},  {8, "info", false},       {9, "config", false},
    {10, "curclients", false}, {11, "statistics", false}, {12, "ping", false},
    {13, "maxclients", false}, {14, "maxgroups", false}, {15, "curgroups", false},
    {16, "add6", true},        {17, "del6", true},       {18, "show6", false},
    {19, "show6_client", true}, {99, "quit", false},     {0, "unknown", true},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

std::atomic<uint64_t> g_requests[kKindCount][2]; // [kind][0 ok, 1 err]
std::atomic<int64_t> g_connections_open{0};
std::atomic<uint64_t> g_connections{0};
std::atomic<uint64_t> g_reloads{0};
std::atomic<uint64_t> g_passes{0};
std::atomic<int64_t> g_pass_ns{0};
std::atomic<int> g_pass_clients{0};

// One slot's running totals: 20 bytes a slot, only while kept.
#pragma pack(push, 4)
struct ClientTotals {
    uint32_t addr; // network order; the totals belong to this address
    uint64_t up;
    uint64_t down;
};
#pragma pack(pop)

// Guarded by LockUTable (changed also with the reload lock held exclusive).
std::vector<ClientTotals> g_totals;
std::atomic<bool> g_keep_totals{false};

// The pass running in this thread, if any.
thread_local MetricsPass *t_pass = nullptr;

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t address_of(const char *text)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    return a.s_addr;
}

size_t kind_index(int number)
{
    for (size_t k = 0; k < kKindCount; k++)
        if (kKinds[k].number == number)
            return k;
    return kKindCount - 1; // unknown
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

// Gathers what is written and sends it in blocks of about 16 KiB.
class SocketPage final : public Page {
public:
    explicit SocketPage(int fd) : fd_(fd) {}
    ~SocketPage() override { flush(); }

    bool put(const char *data, size_t len) override
    {
        if (failed_)
            return false;
        buf_.append(data, len);
        if (buf_.size() >= 16384)
            flush();
        return !failed_;
    }

    void flush()
    {
        size_t done = 0;
        while (!failed_ && done < buf_.size()) {
            ssize_t n = send(fd_, buf_.data() + done, buf_.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                failed_ = true;
            else
                done += static_cast<size_t>(n);
        }
        buf_.clear();
    }

private:
    int fd_;
    bool failed_ = false;
    std::string buf_;
};

struct ClientRow {
    char ip[16];
    uint64_t up, down;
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
        r.up = r.down = 0;
        if (static_cast<size_t>(i) < g_totals.size() && g_totals[i].addr == address_of(r.ip)) {
            r.up = g_totals[i].up;
            r.down = g_totals[i].down;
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
    for (size_t k = 0; k < kKindCount; k++) {
        p.format("kolvd_requests_total{request=\"%s\",result=\"ok\"} %" PRIu64 "\n",
                 kKinds[k].name, g_requests[k][0].load());
        if (kKinds[k].can_fail)
            p.format("kolvd_requests_total{request=\"%s\",result=\"err\"} %" PRIu64 "\n",
                     kKinds[k].name, g_requests[k][1].load());
    }

    if (!p.family("kolvd_client_bytes_total", "counter",
                  "Bytes of a client address counted from its rules since it was added "
                  "(or the metrics listener was configured); \"info\" does not zero them."))
        return;
    std::vector<ClientRow> rows;
    rows.reserve(kBatch);
    for (int next = 0; next >= 0;) {
        next = copy_clients(next, rows);
        for (const ClientRow &r : rows) {
            if (!p.format("kolvd_client_bytes_total{address=\"%s\",direction=\"upload\"} %" PRIu64
                          "\nkolvd_client_bytes_total{address=\"%s\",direction=\"download\"} "
                          "%" PRIu64 "\n",
                          r.ip, r.up, r.ip, r.down))
                return;
        }
    }
}

// ---- the listener ---------------------------------------------------------

std::mutex g_mu;             // guards g_want, g_retry and g_started
std::string g_want;          // the address the listener should be on ("" off)
bool g_retry = false;        // a reload: open a listener that could not be opened
bool g_started = false;
int g_wake[2] = {-1, -1};    // wakes the listener thread after a change

// Opens a listener on "A.B.C.D:PORT"; -1 (logged) when it cannot.
int open_listener(const std::string &where)
{
    char msg[256];
    size_t colon = where.rfind(':');
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    int port = colon == std::string::npos ? 0 : leading_int(where.c_str() + colon + 1);
    std::string host = colon == std::string::npos ? "" : where.substr(0, colon);
    if (colon == std::string::npos || port <= 0 || port > 65535 ||
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        where.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        snprintf(msg, sizeof msg, "kolvd_metrics: \"%s\" is no IPv4 address and port.",
                 where.c_str());
        syslog_msg(LOG_T_ERR, msg);
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (s >= 0)
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(s, 8) != 0) {
        snprintf(msg, sizeof msg, "Can't open the metrics listener on %s: %s.", where.c_str(),
                 strerror(errno));
        syslog_msg(LOG_T_ERR, msg);
        if (s >= 0)
            close(s);
        return -1;
    }
    snprintf(msg, sizeof msg, "Metrics at http://%s/metrics", where.c_str());
    syslog_msg(LOG_T_INF, msg);
    return s;
}

void send_all(int fd, const char *text)
{
    size_t len = strlen(text), done = 0;
    while (done < len) {
        ssize_t n = send(fd, text + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads the request head (at most 4 KiB, 5 s) and answers it.
void serve(int c)
{
    struct timeval tv = {5, 0};
    (void)setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[1024];
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
           head.find("\n\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t eol = head.find_first_of("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        send_all(c, "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n"
                    "Connection: close\r\n\r\nbad request\n");
        return;
    }
    std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD") {
        send_all(c, "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
                    "Content-Type: text/plain\r\nConnection: close\r\n\r\nGET /metrics\n");
        return;
    }
    if (path != "/metrics") {
        send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                    "Connection: close\r\n\r\nthe metrics are at /metrics\n");
        return;
    }
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                "Connection: close\r\n\r\n");
    if (method == "GET") {
        SocketPage page(c);
        write_page(page);
    }
}

void *listener_thread(void *)
{
    std::string have;
    int lfd = -1;
    for (;;) {
        std::string want;
        bool retry;
        {
            std::lock_guard<std::mutex> g(g_mu);
            want = g_want;
            retry = g_retry;
            g_retry = false;
        }
        if (want != have || (retry && lfd < 0 && !want.empty())) {
            if (lfd >= 0)
                close(lfd);
            lfd = want.empty() ? -1 : open_listener(want);
            have = want;
        }
        struct pollfd waits[2] = {{g_wake[0], POLLIN, 0}, {lfd, POLLIN, 0}};
        if (poll(waits, lfd >= 0 ? 2 : 1, -1) < 0)
            continue;
        if (waits[0].revents != 0) {
            char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
            continue;
        }
        if (lfd < 0 || (waits[1].revents & POLLIN) == 0)
            continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                (void)poll(nullptr, 0, 100);
            continue;
        }
        serve(c);
        close(c);
    }
    return nullptr;
}

// Points the listener at cfgMetrics; the thread is made the first time an
// address is configured.
void apply_setting()
{
    std::string want = cfgMetrics;
    bool on = !want.empty();
    if (on != g_keep_totals.load())
        metrics_keep_client_totals(on);
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_started && want == g_want)
        return;
    g_want = want;
    g_retry = true;
    if (!g_started) {
        if (!on)
            return;
        if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
            syslog_msg(LOG_T_ERR, "Can't start the metrics listener: no pipe.");
            return;
        }
        // Only the main thread takes SIGHUP.
        sigset_t hup, old;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hup, &old);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        int rc = pthread_create(&tid, &attr, listener_thread, nullptr);
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            syslog_msg(LOG_T_ERR, "Can't start the metrics listener: no thread.");
            return;
        }
        g_started = true;
        return;
    }
    (void)!write(g_wake[1], "w", 1);
}

} // namespace

void metrics_start() { apply_setting(); }

void metrics_reload()
{
    g_reloads.fetch_add(1, std::memory_order_relaxed);
    apply_setting();
}

void metrics_request(int number, bool ok)
{
    g_requests[kind_index(number)][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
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

MetricsPass::MetricsPass() : start_ns_(now_ns()), outer_(t_pass) { t_pass = this; }

MetricsPass::~MetricsPass()
{
    t_pass = outer_;
    g_pass_ns.store(now_ns() - start_ns_, std::memory_order_relaxed);
    g_pass_clients.store(clients_, std::memory_order_relaxed);
    g_passes.fetch_add(1, std::memory_order_relaxed);
}

MetricsTake::MetricsTake(const utableuser &u) : u_(u), up_(u.counter_up), down_(u.counter_down)
{
    if (t_pass != nullptr)
        t_pass->clients_++;
}

MetricsTake::~MetricsTake()
{
    if (!g_keep_totals.load(std::memory_order_relaxed) || utable == nullptr)
        return;
    ptrdiff_t slot = &u_ - utable;
    if (slot < 0 || slot >= MaxUsers)
        return;
    if (g_totals.size() < static_cast<size_t>(MaxUsers))
        g_totals.resize(static_cast<size_t>(MaxUsers), ClientTotals{0, 0, 0});
    ClientTotals &t = g_totals[static_cast<size_t>(slot)];
    uint32_t addr = address_of(u_.ip_addr);
    if (t.addr != addr)
        t = ClientTotals{addr, 0, 0}; // another address holds the slot now
    if (u_.counter_up > up_)
        t.up += u_.counter_up - up_;
    if (u_.counter_down > down_)
        t.down += u_.counter_down - down_;
}

std::string metrics_page()
{
    StringPage p;
    write_page(p);
    return p.text;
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

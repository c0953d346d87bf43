// The daemon's metrics and the listener that serves them.
//
// Counters are atomics, bumped where the work happens. The clients' running
// byte totals are a flat array beside the client table, one small entry per
// slot (the slot's address and its two totals), touched only with
// LockUTable held and allocated only while a listener is configured.
//
// The listener is one thread: it reads the requests of several connections
// at once, each within 5 s of its connect, and answers them one at a time,
// each within 10 s. The page is written as it is made: the table is copied
// in batches under its locks, and every write happens with no lock held, so
// a scraper that stops reading delays only the other scrapers (for at most
// the answer's time), never a request, a pass or a reload.
#include "metrics.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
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
#include "server.h"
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

// Hands every piece to a function (tests).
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
        r.up = r.down = 0;
        if (static_cast<size_t>(i) < g_totals.size() && g_totals[i].addr == r.addr) {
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
}

// ---- the listener ---------------------------------------------------------

// A request may take this long from its connect to the end of its head, and
// its answer this long from the end of the head to its last byte; a
// connection past either limit is dropped.
constexpr int64_t kRequestNs = 5 * 1000000000LL;
constexpr int64_t kAnswerNs = 10 * 1000000000LL;
// Connections whose request is being read at the same time; more wait in
// the listen queue.
constexpr size_t kPendingMax = 64;

std::mutex g_mu;             // guards the settings below and g_started
std::condition_variable g_cv; // signalled when g_applied moves
std::string g_want;          // the address the listener should be on ("" off)
bool g_hold = false;         // a reload: close a moved listener, open none yet
bool g_retry = false;        // a reload: open a listener that could not be opened
uint64_t g_change = 0;       // counts the changes of the settings above
uint64_t g_applied = 0;      // the last change the listener thread acted on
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
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (s >= 0)
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(s, listen_backlog()) != 0) {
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

void drain_wake()
{
    char drain[64];
    while (read(g_wake[0], drain, sizeof drain) > 0) {
    }
}

// Marks the settings as acted on up to `change`.
void applied(uint64_t change)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (change > g_applied) {
        g_applied = change;
        g_cv.notify_all();
    }
}

// The answer being written to one scraper. Every wait is bounded by the
// answer's deadline and ends early when the listener is to move or close:
// then the scraper is dropped and the write fails.
class Answer {
public:
    Answer(int fd, const std::string &have) : fd_(fd), have_(have), deadline_(now_ns() + kAnswerNs)
    {
    }

    bool send_all(const char *data, size_t len)
    {
        size_t done = 0;
        while (!failed_ && done < len) {
            ssize_t n = send(fd_, data + done, len - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable())
                continue;
            failed_ = true;
        }
        return !failed_;
    }

private:
    bool wait_writable()
    {
        for (;;) {
            int64_t left = deadline_ - now_ns();
            if (left <= 0)
                return false;
            struct pollfd w[2] = {{fd_, POLLOUT, 0}, {g_wake[0], POLLIN, 0}};
            int ms = static_cast<int>(left / 1000000) + 1;
            if (poll(w, 2, ms) < 0 && errno != EINTR)
                return false;
            if (w[1].revents != 0) {
                drain_wake();
                uint64_t change;
                {
                    std::lock_guard<std::mutex> g(g_mu);
                    if (g_want != have_)
                        return false; // the listener moves: the thread must not wait here
                    change = g_change;
                }
                applied(change);
            }
            if (w[0].revents != 0)
                return true;
        }
    }

    int fd_;
    const std::string &have_;
    int64_t deadline_;
    bool failed_ = false;
};

// Gathers what is written and sends it in blocks of about 16 KiB.
class SocketPage final : public Page {
public:
    explicit SocketPage(Answer &a) : a_(a) {}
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
        if (!failed_ && !buf_.empty() && !a_.send_all(buf_.data(), buf_.size()))
            failed_ = true;
        buf_.clear();
    }

private:
    Answer &a_;
    bool failed_ = false;
    std::string buf_;
};

// Answers the request head (what came of it within its time).
void answer(int c, const std::string &head, const std::string &have)
{
    Answer a(c, have);
    size_t eol = head.find_first_of("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    auto say = [&a](const char *text) { a.send_all(text, strlen(text)); };
    if (sp2 == std::string::npos) {
        say("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nbad request\n");
        return;
    }
    std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD") {
        say("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
            "Content-Type: text/plain\r\nConnection: close\r\n\r\nGET /metrics\n");
        return;
    }
    if (path != "/metrics") {
        say("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nthe metrics are at /metrics\n");
        return;
    }
    say("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Connection: close\r\n\r\n");
    if (method == "GET") {
        SocketPage page(a);
        write_page(page);
    }
}

// A connection whose request head is being read.
struct Pending {
    int fd;
    int64_t deadline;
    std::string head;
    bool done = false; // the head is complete, or the peer stopped sending
};

bool head_complete(const std::string &head)
{
    return head.size() >= 4096 || head.find("\r\n\r\n") != std::string::npos ||
           head.find("\n\n") != std::string::npos;
}

// Reads what the peer has sent; marks the head done when it is complete
// or the peer has ended or failed.
void read_head(Pending &p)
{
    char buf[1024];
    for (;;) {
        ssize_t n = recv(p.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            p.done = true;
            return;
        }
        p.head.append(buf, static_cast<size_t>(n));
        if (head_complete(p.head)) {
            p.done = true;
            return;
        }
    }
}

// The listener's thread: it reads the requests of up to kPendingMax
// connections at once, each within its own time, and answers one at a time,
// in the order the requests were complete. It never waits on a scraper
// while the settings ask for a change: a moved or closed listener is
// closed at once, and its connections with it.
void *listener_thread(void *)
{
    std::string have;  // the address lfd is bound to
    std::string tried; // the address last tried
    int lfd = -1;
    std::vector<Pending> pending;
    for (;;) {
        std::string want;
        bool hold, retry;
        uint64_t change;
        {
            std::lock_guard<std::mutex> g(g_mu);
            want = g_want;
            hold = g_hold;
            retry = g_retry;
            if (!hold)
                g_retry = false;
            change = g_change;
        }
        if (lfd >= 0 && want != have) {
            close(lfd);
            lfd = -1;
            have.clear();
            for (const Pending &p : pending)
                close(p.fd);
            pending.clear();
        }
        if (lfd < 0 && !hold && !want.empty() && (want != tried || retry)) {
            lfd = open_listener(want);
            tried = want;
            if (lfd >= 0)
                have = want;
        }
        applied(change);

        std::vector<struct pollfd> waits;
        waits.push_back({g_wake[0], POLLIN, 0});
        bool accepting = lfd >= 0 && pending.size() < kPendingMax;
        waits.push_back({accepting ? lfd : -1, POLLIN, 0});
        int64_t now = now_ns();
        int64_t next = -1;
        for (const Pending &p : pending) {
            waits.push_back({p.fd, POLLIN, 0});
            if (next < 0 || p.deadline < next)
                next = p.deadline;
        }
        int ms = next < 0 ? -1 : static_cast<int>((next > now ? next - now : 0) / 1000000) + 1;
        if (poll(waits.data(), waits.size(), ms) < 0)
            continue;
        if (waits[0].revents != 0) {
            drain_wake();
            continue;
        }
        for (size_t i = 0; i < pending.size(); i++)
            if (waits[i + 2].revents != 0)
                read_head(pending[i]);
        if (accepting && (waits[1].revents & POLLIN) != 0) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                pending.push_back(Pending{c, now_ns() + kRequestNs, std::string()});
                read_head(pending.back());
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                       errno == ENOMEM) {
                (void)poll(nullptr, 0, 100);
            }
        }
        // Answers what is complete; a head whose time is up is answered as
        // far as it came. The time spent answering is not counted against
        // the requests still being read.
        now = now_ns();
        for (size_t i = 0; i < pending.size();) {
            Pending &p = pending[i];
            if (!p.done && p.deadline > now) {
                i++;
                continue;
            }
            int64_t began = now_ns();
            answer(p.fd, p.head, have);
            close(p.fd);
            pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
            int64_t spent = now_ns() - began;
            for (Pending &q : pending)
                q.deadline += spent;
            std::lock_guard<std::mutex> g(g_mu);
            if (g_want != have)
                break; // the listener moves first
        }
    }
    return nullptr;
}

// Starts the listener's thread; false (logged) when it cannot. g_mu held.
bool start_thread()
{
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        syslog_msg(LOG_T_ERR, "Can't start the metrics listener: no pipe.");
        return false;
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
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
        return false;
    }
    g_started = true;
    return true;
}

// Points the listener at cfgMetrics (hold: closes a listener that moves,
// opens none yet), and waits until its thread has acted on that (at most a
// few seconds: it never waits on a scraper meanwhile). The thread is made
// the first time an address is configured.
void apply_setting(bool hold, bool retry)
{
    std::string want = cfgMetrics;
    std::unique_lock<std::mutex> g(g_mu);
    if (!g_started && want.empty())
        return;
    g_want = want;
    g_hold = hold;
    g_retry = g_retry || retry;
    uint64_t change = ++g_change;
    if (!g_started && !start_thread())
        return;
    (void)!write(g_wake[1], "w", 1);
    g_cv.wait_for(g, std::chrono::seconds(5), [change] { return g_applied >= change; });
}

} // namespace

// The clients' totals are kept while a listener is configured.
static void keep_totals_as_configured()
{
    bool on = cfgMetrics[0] != '\0';
    if (on != g_keep_totals.load())
        metrics_keep_client_totals(on);
}

void metrics_start()
{
    keep_totals_as_configured();
    apply_setting(false, false);
}

void metrics_reload()
{
    g_reloads.fetch_add(1, std::memory_order_relaxed);
    keep_totals_as_configured();
}

void metrics_release_moved() { apply_setting(true, true); }

void metrics_open() { apply_setting(false, false); }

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

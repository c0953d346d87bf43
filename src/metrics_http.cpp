// The metrics listener ("kolvd_metrics"): one thread that reads the
// requests of several connections at once, each within 5 s of its connect,
// and answers them one at a time, each within 10 s, with the page that
// metrics.cpp makes. The page is written as it is made, with no lock held,
// so a scraper that stops reading delays only the other scrapers (for at
// most the answer's time), never a request, a pass or a reload.
#include "metrics_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conf.h"
#include "metrics.h"
#include "misc.h"
#include "server.h"

// ---------------------------------------------------------------------------
// Reading a request.

bool metrics_request_complete(const std::string &head)
{
    return head.size() >= 4096 || head.find("\r\n\r\n") != std::string::npos ||
           head.find("\n\n") != std::string::npos;
}

void metrics_read_request(MetricsRequest &r)
{
    char buf[1024];
    for (;;) {
        ssize_t n = recv(r.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            r.done = true;
            return;
        }
        r.head.append(buf, static_cast<size_t>(n));
        if (metrics_request_complete(r.head)) {
            r.done = true;
            return;
        }
    }
}

MetricsReply metrics_reply(const std::string &head)
{
    size_t eol = head.find_first_of("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return MetricsReply::kBadRequest;
    std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" && method != "HEAD")
        return MetricsReply::kNotAllowed;
    if (path != "/metrics")
        return MetricsReply::kNotFound;
    return method == "GET" ? MetricsReply::kPage : MetricsReply::kHeadOnly;
}

// ---------------------------------------------------------------------------
// The listener.

namespace {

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
    Answer(int fd, const std::string &have) : fd_(fd), have_(have), deadline_(monotonic_ns() + kAnswerNs)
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
            int64_t left = deadline_ - monotonic_ns();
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

// Gathers the page's pieces and sends them in blocks of about 16 KiB.
class PageSender {
public:
    explicit PageSender(Answer &a) : a_(a) {}
    ~PageSender() { flush(); }

    bool put(const char *data, size_t len)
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
    auto say = [&a](const char *text) { a.send_all(text, strlen(text)); };
    const MetricsReply reply = metrics_reply(head);
    switch (reply) {
    case MetricsReply::kBadRequest:
        say("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nbad request\n");
        return;
    case MetricsReply::kNotAllowed:
        say("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
            "Content-Type: text/plain\r\nConnection: close\r\n\r\nGET /metrics\n");
        return;
    case MetricsReply::kNotFound:
        say("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nthe metrics are at /metrics\n");
        return;
    case MetricsReply::kPage:
    case MetricsReply::kHeadOnly:
        break;
    }
    say("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Connection: close\r\n\r\n");
    if (reply == MetricsReply::kPage) {
        PageSender page(a);
        metrics_write_page([&page](const char *data, size_t len) { return page.put(data, len); });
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
    std::vector<MetricsRequest> pending;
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
            for (const MetricsRequest &p : pending)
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
        int64_t now = monotonic_ns();
        int64_t next = -1;
        for (const MetricsRequest &p : pending) {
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
                metrics_read_request(pending[i]);
        if (accepting && (waits[1].revents & POLLIN) != 0) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                pending.push_back(MetricsRequest{c, monotonic_ns() + kRequestNs, std::string()});
                metrics_read_request(pending.back());
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                       errno == ENOMEM) {
                (void)poll(nullptr, 0, 100);
            }
        }
        // Answers what is complete; a head whose time is up is answered as
        // far as it came. The time spent answering is not counted against
        // the requests still being read.
        now = monotonic_ns();
        for (size_t i = 0; i < pending.size();) {
            MetricsRequest &p = pending[i];
            if (!p.done && p.deadline > now) {
                i++;
                continue;
            }
            int64_t began = monotonic_ns();
            answer(p.fd, p.head, have);
            close(p.fd);
            pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
            int64_t spent = monotonic_ns() - began;
            for (MetricsRequest &q : pending)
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

void metrics_start()
{
    metrics_keep_totals_as_configured();
    apply_setting(false, false);
}

void metrics_release_moved() { apply_setting(true, true); }

void metrics_open() { apply_setting(false, false); }

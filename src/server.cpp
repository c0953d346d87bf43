// The listening socket, one thread per control connection, and the plain
// line reader and writer.
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <atomic>
#include <string>
#include <unistd.h>

#include "command.h"
#include "conf.h"
#include "crypto.h"
#include "inaddr.h"
#include "lock.h"
#include "metrics.h"
#include "misc.h"

// The address and port the listener is to be bound to, from the settings.
static struct sockaddr_in configured_address()
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // "kolvd_listen" holds a valid address or nothing (conf_use checked it).
    if (cfgListen[0] == '\0' || inet_pton(AF_INET, cfgListen, &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(cfgServerPort));
    return addr;
}

// The longest listen queue the system allows: every connection that comes
// while the main loop is busy (a reload, a burst) waits instead of being
// refused.
int listen_backlog()
{
    int backlog = SOMAXCONN;
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
    if (f != nullptr) {
        int v;
        if (fscanf(f, "%d", &v) == 1 && v > 0)
            backlog = v;
        fclose(f);
    }
    return backlog;
}

// Reports why the listener cannot open: on standard error as "WHAT: reason"
// and in the log with the address and port; then ends the daemon.
[[noreturn]] static void listener_failed(const char *what, int s)
{
    int err = errno;
    fprintf(stderr, "%s: %s\n", what, strerror(err));
    struct sockaddr_in addr = configured_address();
    const std::string host = ip4_text(addr.sin_addr.s_addr);
    char msg[200];
    snprintf(msg, sizeof msg, "Can't open the control listener on %s:%d: %s.", host.c_str(),
             cfgServerPort, strerror(err));
    syslog_msg(LOG_T_ERR, msg);
    if (s >= 0)
        close(s);
    kolvd_exit(1);
}

int create_server_socket()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        listener_failed("socket", -1);
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        listener_failed("fcntl(F_SETFL)", s);
    struct sockaddr_in addr = configured_address();
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
        listener_failed("bind", s);
    if (listen(s, listen_backlog()) < 0)
        listener_failed("listen", s);
    return s;
}

int server_socket_open_to_all()
{
    if (cfgSecureMode == 1 && cfgClientCA[0] != '\0')
        return 0;
    // A prefix of length 0 ("0.0.0.0/0") lets every peer in, as no prefix does.
    bool every_peer = cfgAllowPrefixes.empty();
    for (const Ipv4Prefix &p : cfgAllowPrefixes)
        every_peer = every_peer || p.mask == 0;
    if (!every_peer)
        return 0;
    uint32_t a = ntohl(configured_address().sin_addr.s_addr);
    return (a >> 24) != 127; // a loopback address is reached from this host only
}

int peer_allowed(const struct sockaddr_in *peer)
{
    return ipv4_allowed(cfgAllowPrefixes, ntohl(peer->sin_addr.s_addr));
}

int server_socket_current(int s)
{
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&bound), &len) != 0)
        return 0;
    struct sockaddr_in want = configured_address();
    return bound.sin_port == want.sin_port && bound.sin_addr.s_addr == want.sin_addr.s_addr;
}

int server_socket_port_unchanged(int s)
{
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&bound), &len) != 0)
        return 0;
    return bound.sin_port == configured_address().sin_port;
}

void setnonblocking(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0)
        fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

// sock_write, telling in *done how many bytes the connection took.
static int sock_write_counted(int sockfd, const char *buf, size_t count, size_t *taken)
{
    size_t &done = *taken;
    done = 0;
    while (done < count) {
        // MSG_NOSIGNAL: a peer that has gone must never end the daemon.
        ssize_t n = send(sockfd, buf + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The listings can also be written to a file or pipe (benchmarks
        // and tests do), where send() does not work.
        if (n < 0 && errno == ENOTSOCK)
            n = write(sockfd, buf + done, count - done);
        if (n <= 0)
            return static_cast<int>(n);
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(count);
}

int sock_write(int sockfd, const char *buf, size_t count)
{
    size_t done;
    return sock_write_counted(sockfd, buf, count, &done);
}

int sock_puts(int sockfd, const char *str) { return sock_write(sockfd, str, strlen(str)); }

// One receive into the reader's empty buffer; false when the connection
// ended or failed.
static bool reader_fill(LineReader *r)
{
    r->start = r->end = 0;
    ssize_t n;
    if (r->ssl != nullptr) {
        n = secure_sock_read(r->ssl, r->buf, sizeof r->buf);
    } else {
        do
            n = recv(r->fd, r->buf, sizeof r->buf, 0);
        while (n < 0 && errno == EINTR);
    }
    if (n <= 0)
        return false;
    r->end = static_cast<size_t>(n);
    return true;
}

int sock_gets(LineReader *r, char *str, size_t count)
{
    size_t stored = 0;
    for (;;) {
        if (r->start == r->end && !reader_fill(r))
            return -1;
        const char *p = r->buf + r->start;
        const char *avail_end = r->buf + r->end;
        const char *nl =
            static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(avail_end - p)));
        const char *stop = nl != nullptr ? nl : avail_end;
        for (; p < stop; p++)
            if (*p != '\r' && stored < count)
                str[stored++] = *p;
        r->start = static_cast<size_t>(stop - r->buf);
        if (nl != nullptr) {
            r->start++;
            break;
        }
    }
    str[stored] = '\0';
    return static_cast<int>(stored);
}

// Whether the reader holds a further complete request already.
static bool reader_has_line(const LineReader *r)
{
    return r->start < r->end && memchr(r->buf + r->start, '\n', r->end - r->start) != nullptr;
}

// Corks (or uncorks) the connection: while corked, answers are gathered into
// full segments instead of a segment each.
static void set_cork(int sess, int on)
{
    (void)setsockopt(sess, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

int conn_puts(int sess, SSL *ssl, const char *str)
{
    if (ssl != nullptr)
        return secure_sock_puts(ssl, str);
    return sock_puts(sess, str);
}

int conn_write(int sess, SSL *ssl, const char *buf, size_t len, size_t *taken)
{
    if (ssl == nullptr)
        return sock_write_counted(sess, buf, len, taken);
    // Under TLS a piece of at most one record is written whole or not at
    // all (as far as the peer can read it).
    *taken = 0;
    constexpr size_t kPiece = 16384;
    while (*taken < len) {
        size_t n = len - *taken < kPiece ? len - *taken : kPiece;
        std::string piece(buf + *taken, n);
        int rc = secure_sock_puts(ssl, piece.c_str());
        if (rc <= 0)
            return rc;
        *taken += n;
    }
    return static_cast<int>(len);
}

static std::atomic<int> connections_open{0};

int control_connections_open() { return connections_open.load(); }

void control_connection_begins() { connections_open.fetch_add(1); }

void control_connection_ends() { connections_open.fetch_sub(1); }

void *process_session(void *connection)
{
    MetricsConnection counted;
    int *cell = static_cast<int *>(connection);
    int sess = *cell;
    int secure;
    {
        ReloadShared settings;
        secure = cfgSecureMode;
    }
    SSL *ssl = nullptr;
    SSL_CTX *ctx = nullptr;
    if (secure)
        secure_init(&ssl, &ctx, sess);

    // Plain and TLS connections read lines alike: the reader takes its
    // bytes from the TLS stream when there is one.
    LineReader reader(sess, ssl);
    char line[REQUEST_LINE_SIZE];
    // While the peer's next requests are already read (it pipelines), the
    // answers go out together, in full segments; the last answer of the
    // run is sent before the next wait for the peer.
    bool corked = false;
    for (;;) {
        memset(line, 0, sizeof line);
        if (secure && ssl == nullptr)
            break;
        if (sock_gets(&reader, line, REQUEST_LINE_SIZE - 1) == -1)
            break;
        if (!corked && reader_has_line(&reader)) {
            set_cork(sess, 1);
            corked = true;
        }
        int quit = process_command(line, sess, ssl);
        if (corked && (quit == 1 || !reader_has_line(&reader))) {
            set_cork(sess, 0);
            corked = false;
        }
        if (quit == 1)
            break;
    }

    free(cell);
    if (secure)
        secure_destroy(ssl, ctx, sess);
    else
        close(sess);
    control_connection_ends();
    return nullptr;
}

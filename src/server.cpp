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
#include <sys/socket.h>
#include <unistd.h>

#include "command.h"
#include "conf.h"
#include "crypto.h"
#include "lock.h"
#include "metrics.h"
#include "misc.h"

int create_server_socket(fd_set *ap_fd_set)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        kolvd_exit(1);
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "fcntl(F_SETFL): %s\n", strerror(errno));
        kolvd_exit(1);
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(cfgServerPort));
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        fprintf(stderr, "bind: %s\n", strerror(errno));
        close(s);
        kolvd_exit(1);
    }
    (void)listen(s, 5);
    FD_ZERO(ap_fd_set);
    // A set holds descriptors below FD_SETSIZE only; the main loop waits on
    // the descriptor itself with poll().
    if (s < FD_SETSIZE)
        FD_SET(s, ap_fd_set);
    return s;
}

void setnonblocking(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0)
        fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

int sock_write(int sockfd, const char *buf, size_t count)
{
    size_t done = 0;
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

int sock_puts(int sockfd, const char *str) { return sock_write(sockfd, str, strlen(str)); }

int sock_gets(int sockfd, char *str, size_t count)
{
    size_t stored = 0;
    for (;;) {
        char c;
        ssize_t n = recv(sockfd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (stored < count)
            str[stored++] = c;
    }
    str[stored] = '\0';
    return static_cast<int>(stored);
}

int conn_puts(int sess, SSL *ssl, const char *str)
{
    if (ssl != nullptr)
        return secure_sock_puts(ssl, str);
    return sock_puts(sess, str);
}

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

    char line[REQUEST_LINE_SIZE];
    for (;;) {
        memset(line, 0, sizeof line);
        if (secure) {
            if (ssl == nullptr || secure_sock_gets(ssl, line) == 0)
                break;
        } else if (sock_gets(sess, line, REQUEST_LINE_SIZE - 1) == -1) {
            break;
        }
        if (process_command(line, sess, ssl) == 1)
            break;
    }

    free(cell);
    if (secure)
        secure_destroy(ssl, ctx, sess);
    else
        close(sess);
    return nullptr;
}

// The control listener, the connection threads and plain line I/O.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

typedef struct ssl_st SSL;

enum { REQUEST_LINE_SIZE = 255 };

// The longest listen queue the system allows (net.core.somaxconn, else
// SOMAXCONN).
int listen_backlog();
// Opens the listener on the configured address and port ("kolvd_listen",
// "kolvd_port") with the system's longest listen queue; when it cannot,
// says why on standard error and in the log ("[ERR] Can't open the control
// listener on A.B.C.D:PORT: reason.") and ends the daemon with status 1.
int create_server_socket();
// 1 when any peer that reaches the port may send requests: no
// "kolvd_allow", no client certificates asked for, and an address that is
// not a loopback one.
int server_socket_open_to_all();
// 1 when the peer's address may connect ("kolvd_allow").
int peer_allowed(const struct sockaddr_in *peer);
// 1 when the listener s is bound to the configured address and port.
int server_socket_current(int s);
// 1 when the listener s is bound to the configured port (its address may
// differ).
int server_socket_port_unchanged(int s);
void setnonblocking(int sock);
int sock_write(int sockfd, const char *buf, size_t count);
int sock_puts(int sockfd, const char *str);

// A connection's reader: one receive (one TLS read under TLS) fills its
// buffer, and sock_gets hands the lines out of it one at a time.
struct LineReader {
    LineReader(int fd_, SSL *ssl_) : fd(fd_), ssl(ssl_) {}
    int fd;
    SSL *ssl;          // nullptr on a plain connection
    size_t start = 0;  // the bytes not yet handed out: buf[start, end)
    size_t end = 0;
    char buf[16384];
};

// Reads one line: a newline ends it, carriage returns are dropped wherever
// they are, and characters past count are read and dropped up to the
// newline. Returns the number of characters stored (the text is
// terminated), or -1 when the connection ended or failed before a newline
// (a partial line is dropped).
int sock_gets(LineReader *reader, char *str, size_t count);
void *process_session(void *connection);
// The control connections accepted and not yet ended: the main loop counts
// one in before it starts the connection's thread, process_session counts
// it out when the connection is closed.
int control_connections_open();
void control_connection_begins();
void control_connection_ends();

// The connection's writer: secure_sock_puts under TLS, sock_puts otherwise.
// Returns what that writer returns (below 0, or 0 for an empty write, when
// the text could not be written).
int conn_puts(int sess, SSL *ssl, const char *str);
// Writes len bytes of buf with the connection's writer; *taken tells how
// many of them the connection took, all or those before a failure (under
// TLS, whole records only). Returns len, or what the failing write returned.
int conn_write(int sess, SSL *ssl, const char *buf, size_t len, size_t *taken);

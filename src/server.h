// The control listener, the connection threads and plain line I/O.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

typedef struct ssl_st SSL;

enum { REQUEST_LINE_SIZE = 255 };

int create_server_socket(fd_set *ap_fd_set);
void setnonblocking(int sock);
int sock_write(int sockfd, const char *buf, size_t count);
int sock_puts(int sockfd, const char *str);
int sock_gets(int sockfd, char *str, size_t count);
void *process_session(void *connection);

// The connection's writer: secure_sock_puts under TLS, sock_puts otherwise.
// Returns what that writer returns (below 0, or 0 for an empty write, when
// the text could not be written).
int conn_puts(int sess, SSL *ssl, const char *str);

// TLS control connections.
#pragma once

#include <cstddef>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

void secure_init(SSL **ssl, SSL_CTX **ctx, int sock);
// One TLS read of at most len bytes into buf: the number of bytes read, or
// 0 when the peer closed, the read failed or the handshake had failed.
int secure_sock_read(SSL *ssl, char *buf, size_t len);
int secure_sock_puts(SSL *ssl, const char *str);
void secure_destroy(SSL *ssl, SSL_CTX *ctx, int sock);

// TLS control connections.
#pragma once

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

void secure_init(SSL **ssl, SSL_CTX **ctx, int sock);
int secure_sock_gets(SSL *ssl, char *str);
int secure_sock_puts(SSL *ssl, const char *str);
void secure_destroy(SSL *ssl, SSL_CTX *ctx, int sock);

// Placeholder until TLS control connections land: a connection in secure
// mode is closed at once. Removed by the TLS work.
#include "crypto.h"
#include "misc.h"

void secure_init(SSL **ssl, SSL_CTX **ctx, int)
{
    *ssl = nullptr;
    *ctx = nullptr;
    syslog_msg(LOG_T_ERR, "Can't accept secure subsystem.");
}
int secure_sock_gets(SSL *, char *) { return 0; }
int secure_sock_puts(SSL *, const char *str) { return 0; }
void secure_destroy(SSL *, SSL_CTX *, int) {}

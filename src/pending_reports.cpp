// Placeholder until the reports land: every listing answers "-ERR".
// Removed by the accounting and reports work.
#include <cstdio>

#include "reports.h"
#include "server.h"

static const char kNotYet[] = "-ERR\n#END#\n";

void infousers(int sess, SSL *ssl, char *) { conn_puts(sess, ssl, kNotYet); }
void showusers(int sess, SSL *ssl) { conn_puts(sess, ssl, kNotYet); }
int showuser(int, int, int, SSL *) { return 0; }
void showstatistics(int sess, SSL *ssl) { conn_puts(sess, ssl, kNotYet); }
void showconfig(char *out) { snprintf(out, 16, "%s", kNotYet); }
void showcurclients(char *out) { snprintf(out, 16, "%s", kNotYet); }
void showmaxclients(char *out) { snprintf(out, 16, "%s", kNotYet); }
void showmaxgroups(char *out) { snprintf(out, 16, "%s", kNotYet); }
void showcurgroups(char *out) { snprintf(out, 16, "%s", kNotYet); }

#include "usertable.h"
void ut_account() {}

// The listings and reports sent to the management system.
#pragma once

typedef struct ssl_st SSL;

// The most bytes an answer of showconfig, showcurclients, showmaxclients,
// showmaxgroups or showcurgroups takes, its terminator included: the size of
// the answer buffer they are given.
enum { REPORT_ANSWER_SIZE = 256 };

// The "info" listing. Each record line is formatted into a line buffer of
// the listing's own and written at once, so `out` is not used (it may be
// nullptr).
void infousers(int sess, SSL *ssl, char *out);
void showusers(int sess, SSL *ssl);
int showuser(int client, int product, int sess, SSL *ssl);
void showstatistics(int sess, SSL *ssl);
void showconfig(char *out);
void showcurclients(char *out);
void showmaxclients(char *out);
void showmaxgroups(char *out);
void showcurgroups(char *out);

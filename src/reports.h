// The listings and reports sent to the management system.
#pragma once

typedef struct ssl_st SSL;

void infousers(int sess, SSL *ssl, char *out);
void showusers(int sess, SSL *ssl);
int showuser(int client, int product, int sess, SSL *ssl);
void showstatistics(int sess, SSL *ssl);
void showconfig(char *out);
void showcurclients(char *out);
void showmaxclients(char *out);
void showmaxgroups(char *out);
void showcurgroups(char *out);

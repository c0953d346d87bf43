// The request grammar and its dispatch.
#pragma once

#include <atomic>

typedef struct ssl_st SSL;

enum { COMMAND_WORDS = 13, COMMAND_WORD_SIZE = 1020 };

// Counts "info" requests up to 2; from the second on, each "info" deletes
// the open-start rule set.
extern std::atomic<int> yetAccounted;

extern const char kVersion[];

int parse_command(const char *command, char **command_array);
void load_command_array(const char *command, char **command_array);
int process_command(const char *buffer, int sess, SSL *ssl);

// The request grammar and its dispatch.
#pragma once

#include <atomic>
#include <cstddef>

typedef struct ssl_st SSL;

enum { COMMAND_WORDS = 13, COMMAND_WORD_SIZE = 1020 };

// Counts "info" requests up to 2; from the second on, each "info" deletes
// the open-start rule set.
extern std::atomic<int> yetAccounted;

extern const char kVersion[];

// The command number of the request (0 when it matches no form), its words
// split into command_array when its form says so: the one parser of
// requests, which process_command answers from.
int parse_command(const char *command, char **command_array);
void load_command_array(const char *command, char **command_array);
// Answers one request on the connection; 1 when the connection is to end
// ("quit"), else 0.
int process_command(const char *buffer, int sess, SSL *ssl);

// What a request form is known by outside the request table.
struct RequestKind {
    int number;          // its command number (0: a request that matches no form)
    const char *metric;  // its name on the metrics page ("add", "show_client" ...)
    bool can_fail;       // it can be answered "-ERR"
};
// The request forms in the table's order, the form of a request that
// matches none ("unknown") last; request_kind(i) for i < request_kind_count().
size_t request_kind_count();
const RequestKind &request_kind(size_t i);
// The place in that order of the form with that command number; the
// unknown form's for a number that no form has.
size_t request_kind_index(int number);

// Logging through the system log, process exit, and text helpers.
#include "misc.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex.h>
#include <syslog.h>
#include <unistd.h>

// Sends tagged messages to the system log, ends the process, and gives small helpers for trimming,
// matching, running shell commands, parsing numbers and timing. A message or an exit first passes
// through a replaceable hook, kept in an atomic pointer so that it can be swapped while other
// threads run. The program name is a plain pointer without such protection. The text helpers keep
// no state between calls.
static std::atomic<syslog_hook_fn> g_syslog_hook{nullptr};
static std::atomic<exit_hook_fn> g_exit_hook{nullptr};
static const char *g_progname = "kolvd";

void syslog_set_hook(syslog_hook_fn hook) { g_syslog_hook.store(hook); }

const char *syslog_tag(int type)
{
    switch (type) {
    case LOG_T_ERR: return "[ERR]";
    case LOG_T_INF: return "[INF]";
    case LOG_T_FW: return "[FW]";
    case LOG_T_DEBUG: return "[DEBUG]";
    default: return nullptr;
    }
}

void syslog_msg(int type, const char *msg)
{
    const char *tag = syslog_tag(type);
    if (tag == nullptr)
        return;
    int level = type == LOG_T_ERR ? LOG_ERR : type == LOG_T_DEBUG ? LOG_DEBUG : LOG_INFO;
    if (msg == nullptr)
        msg = "";
    // Loaded once, so the null test and the call use the same pointer. The hook runs before
    // log_lock is taken, so a slow hook holds up no other thread's logging.
    syslog_hook_fn hook = g_syslog_hook.load();
    if (hook != nullptr && hook(type, msg))
        return;
    // openlog/closelog share one process-wide connection: keep the three
    // calls of one message together.
    static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&log_lock);
    openlog("kolvd", LOG_CONS, LOG_DAEMON);
    syslog(level, "%s %s", tag, msg);
    closelog();
    pthread_mutex_unlock(&log_lock);
}

void trim(char *str)
{
    if (str == nullptr)
        return;
    // A longer text is cut at 511 characters by the terminator written next.
    size_t len = strnlen(str, 511);
    str[len] = '\0';
    size_t start = 0;
    while (start < len && (str[start] == ' ' || str[start] == '\t'))
        start++;
    if (start > 0) {
        // The ranges overlap, hence memmove; the +1 carries the terminator along. A tab, a blank
        // and "ab " give len 5 and start 2: 4 bytes move, and len becomes 3.
        memmove(str, str + start, len - start + 1);
        len -= start;
    }
    while (len > 0 && (str[len - 1] == ' ' || str[len - 1] == '\t'))
        str[--len] = '\0';
}

static int match(const char *string, const char *pattern, int flags)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB | flags) != 0)
        return 0;
    int rc = regexec(&re, string, 0, nullptr, 0);
    regfree(&re);
    return rc == 0 ? 1 : 0;
}

int strmatch(const char *string, const char *pattern) { return match(string, pattern, 0); }

int strimatch(const char *string, const char *pattern) { return match(string, pattern, REG_ICASE); }

int strpos(const char *where, const char *what)
{
    const char *p = strstr(where, what);
    return p == nullptr ? -1 : static_cast<int>(p - where);
}

void sysexec(const char *command, char *output, size_t capacity)
{
    FILE *p = popen(command, "r");
    if (p == nullptr) {
        syslog_msg(LOG_T_ERR, "Can not run system command.");
        return;
    }
    char piece[1024];
    // New output goes after the text already there, so the caller must pass a terminated buffer,
    // empty or not.
    size_t have = output != nullptr ? strnlen(output, capacity) : 0;
    size_t n;
    while ((n = fread(piece, 1, 1023, p)) > 0) {
        // Reading goes on without storing, so that the command can't block on a full pipe.
        if (output == nullptr || capacity == 0)
            continue;
        // One byte stays reserved for the terminator: with capacity 8 and "abc" present, room is
        // 4.
        size_t room = capacity - 1 - have;
        size_t take = n < room ? n : room;
        memcpy(output + have, piece, take);
        have += take;
        output[have] = '\0';
    }
    pclose(p);
}

const char *progname() { return g_progname; }

// Keeps the pointer, not a copy: the name must outlive its use.
void set_progname(const char *name) { g_progname = name; }

void set_exit_hook(exit_hook_fn hook) { g_exit_hook.store(hook); }

void kolvd_exit(int status)
{
    exit_hook_fn hook = g_exit_hook.load();
    if (hook != nullptr)
        hook(status);
    // _exit doesn't flush stdio buffers, so pending output would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

int leading_int(const char *text)
{
    if (text == nullptr)
        return 0;
    errno = 0;
    // Out-of-range digits make strtoll return its own limit, which the tests below clamp to int.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Logging, process exit and the small text helpers every module uses.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types of syslog_msg.
enum {
    LOG_T_ERR = 1,   // "[ERR] %s", error level
    LOG_T_INF = 2,   // "[INF] %s", informational
    LOG_T_FW = 4,    // "[FW] %s", informational, firewall matters
    LOG_T_DEBUG = 8  // "[DEBUG] %s", debug
};

// Sends one message to the system log (identity "kolvd", daemon facility,
// console fallback), opening and closing the log around it. Other types log
// nothing.
void syslog_msg(int type, const char *msg);

// The tag a message of the given type is logged with ("[ERR]", "[INF]",
// "[FW]", "[DEBUG]"), or nullptr for a type that logs nothing.
const char *syslog_tag(int type);

// Test seam: when set, every message syslog_msg would log is also handed to
// the hook with its type (the system log still receives it unless the hook
// returns true).
using syslog_hook_fn = bool (*)(int type, const char *msg);
void syslog_set_hook(syslog_hook_fn hook);

// Removes leading, then trailing blanks and tabs, in place (texts of up to
// 511 characters).
void trim(char *str);

// 1 when the POSIX extended regular expression matches somewhere in string;
// 0 otherwise, also when the pattern does not compile.
int strmatch(const char *string, const char *pattern);
int strimatch(const char *string, const char *pattern);

// Offset of the first occurrence of what in where, or -1.
int strpos(const char *where, const char *what);

// Runs command through the shell and appends its standard output to output
// (a NUL-terminated text in a buffer of capacity bytes). Output that does not
// fit is read and dropped.
void sysexec(const char *command, char *output, size_t capacity);

// The program name that standard-error reports begin with ("kolvd" in the
// daemon, the tool's own name in the tools).
const char *progname();
void set_progname(const char *name);

// Ends the process with status, without running static destructors under
// the feet of other threads. Standard error and standard output are flushed
// first. Tests and fuzz targets may install a hook that does not return
// (throws or jumps) so that a fatal report can be observed in-process.
[[noreturn]] void kolvd_exit(int status);
using exit_hook_fn = void (*)(int status);
void set_exit_hook(exit_hook_fn hook);

// Nanoseconds of the monotonic clock (for durations and deadlines).
int64_t monotonic_ns();

// The leading-decimal rule: the value of the decimal number a text begins
// with (after optional blanks and a sign), 0 when it begins with none.
// Saturates at the limits of int.
int leading_int(const char *text);

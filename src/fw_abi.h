// The kernel interface generation the daemon is built for, and every
// constant and table that differs between the two builds of one source tree:
// 73 (the default, hosts with the current firewall and shaper interface) or
// 70 (hosts with the older interface, built as kolvd70 and kolvfw70).
//
// Code that only needs another value or table row reads it from here; only
// code that truly differs tests KOLVD_FW_ABI with #if.
#pragma once

#ifndef KOLVD_FW_ABI
#define KOLVD_FW_ABI 73
#endif
#if KOLVD_FW_ABI != 73 && KOLVD_FW_ABI != 70
#error "KOLVD_FW_ABI is 73 or 70"
#endif

void syslog_msg(int type, const char *msg); // misc.h

namespace fw_abi {

inline constexpr bool kOlder = KOLVD_FW_ABI < 73;

// The version "sh ver" answers.
#if KOLVD_FW_ABI >= 73
#define KOLVD_VERSION "0.3.14"
#else
#define KOLVD_VERSION "0.3.13"
#endif

// "show maxgroups" and "show curgroups" exist only on the current interface.
inline constexpr bool kGroupReports = !kOlder;

// The older build logs more: the reload, every lock and unlock of the table
// locks, the PID file, the start, the configuration read, the TLS set-up and
// tear-down, the parsed requests, and every firewall line it runs (with
// "[FW] " before it, before it runs).
inline constexpr bool kVerboseLog = kOlder;

// Logs msg in the older build only.
inline void verbose_log(int type, const char *msg)
{
    if constexpr (kVerboseLog)
        syslog_msg(type, msg);
    else
        (void)type, (void)msg;
}

// The band rule: queue-group sizes for a client limit n. Rows in order:
// n up to 10, up to 64, up to 258, 260 to 999, and 259 with 1000 or more.
// A row's queues per group are n / div + add, or add alone when div is 0.
struct band_row {
    int groups;
    int div;
    int add;
};
inline constexpr band_row kBands73[5] = {{5, 0, 5}, {30, 0, 10}, {90, 20, 40}, {130, 50, 60}, {200, 90, 80}};
inline constexpr band_row kBands70[5] = {{5, 0, 5}, {20, 0, 10}, {65, 20, 20}, {75, 50, 50}, {90, 90, 50}};
inline constexpr const band_row *kBands = kOlder ? kBands70 : kBands73;

} // namespace fw_abi

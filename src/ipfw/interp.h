// Internal header of the firewall command interpreter: the option record,
// the three ways of reporting, the kernel channel, the shared allocation
// helpers and the prototypes of every command handler.
//
// Files: ipfw.cpp (front end), keywords.cpp, addresses.cpp, operands.cpp,
// rulehead.cpp, ruleopts.cpp, printer.cpp (rule compiler), pipes.cpp,
// listing.cpp, maintenance.cpp, tables.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// KOLVD_FW_ABI: the kernel interface generation (fw_abi.h).
#include "fw_abi.h"

// ---- ipfw.cpp: the front end ----------------------------------------------

// The option record. Only ipfw_main writes it. do_pipe, do_nat and use_set
// are recomputed for every command; every other field, once set, stays set
// for the rest of the process.
struct cmdline_opts {
#if KOLVD_FW_ABI >= 73
    int do_value_as_ip; // i: table values shown as addresses
#endif
    int do_resolv;      // N
    int do_time;        // t 1, T 2
    int do_quiet;       // q
    int do_pipe;        // prefix: 1 pipe, 2 queue
    int do_nat;         // prefix: nat
    int do_dynamic;     // d
    int do_expired;     // e
    int do_compact;     // c, b
    int do_force;       // f, or standard input not a terminal
    int show_sets;      // S
    int test_only;      // n: no kernel request at all
    int comment_only;   // b
    int verbose;        // v
    int do_sort;        // s N
    int use_set;        // set prefix: set number + 1, 0 for none
};
extern cmdline_opts co;

// The highest set number the set prefix accepts.
extern int resvd_set_number;

// Word table limits of ipfw_exec and ipfw_counter.
enum {
    IPFW_MAX_WORDS = 32,
    IPFW_WORD_SIZE = 48, // 47 characters and the terminator
    IPFW_COUNTER_CMD_SIZE = 128,
};

int ipfw_main(int oldac, char **oldav, uint64_t *data);

// One kernel request. For the reading options (IP_FW_GET, IP_DUMMYNET_GET,
// IP_FW_ADD, IP_FW_TABLE_GETSIZE, IP_FW_TABLE_LIST, IP_FW_COUNTERS_TAKE)
// optlen carries the address of a socklen_t holding the buffer size on
// entry and the delivered size on return; for the others, the length
// itself. 0, or -1 with errno; 0 without a request under option n.
int do_cmd(int optname, void *optval, uintptr_t optlen);

// Never return null: failure is the fatal report "calloc"/"realloc" (71).
void *safe_calloc(size_t number, size_t size);
void *safe_realloc(void *ptr, size_t size);

// Frees the first ac texts of av, then av.
void free_args(int ac, char **av);

// The 8 bytes at pll, at any alignment, in host order.
uint64_t align_uint64(const void *pll);

// A word that begins with a decimal digit: a number where the grammar takes
// a number or a keyword.
inline bool starts_with_digit(const char *w) { return w[0] >= '0' && w[0] <= '9'; }

// ---- reporting ------------------------------------------------------------
// Logged: syslog_msg with LOG_T_FW (4) or LOG_T_ERR (1); the command goes on
// or ends as its caller decides.
void fw_log(int type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Warning: "<progname>: <message>\n" on standard error (fw_warn adds
// ": <system error text>" of errno before the newline).
void fw_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fw_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Fatal report: the warning line, then the process ends with status through
// kolvd_exit. Statuses: 64 usage, 65 data, 68 no host, 69 unavailable,
// 71 system error, or 1.
[[noreturn]] void fw_errx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fw_err(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

enum {
    EX_FW_USAGE = 64,
    EX_FW_DATAERR = 65,
    EX_FW_NOHOST = 68,
    EX_FW_UNAVAILABLE = 69,
    EX_FW_OSERR = 71,
};

// ---- command handlers -----------------------------------------------------
// Each receives the remaining words, the first being the command word.

// rulehead.cpp, ruleopts.cpp: compiles and installs one rule.
void ipfw_add(int ac, char *av[]);

// pipes.cpp
void ipfw_config_pipe(int ac, char **av);
int ipfw_delete_pipe(int pipe_or_queue, int i);

// listing.cpp: stores the byte counter of the selected rules into
// datacounter (when given).
void ipfw_list(int ac, char *av[], int show_counters, uint64_t *datacounter);

// maintenance.cpp
void ipfw_delete(int ac, char *av[]);
void ipfw_zero(int ac, char *av[], int optname);
void ipfw_flush(int force);
void ipfw_sets_handler(int ac, char *av[]);
void ipfw_sysctl_handler(int ac, char *av[], int which);
void altq_set_enabled(int enabled);

#if KOLVD_FW_ABI < 73
// altq.cpp: the kernel's ALTQ queues, fetched through the pf device at the
// first lookup and kept for the life of the process.
// The queue identifier of the queue named name; fatal "altq has no queue
// named `%s'" (65) when the list has none.
uint32_t altq_name_to_qid(const char *name);
// The name of the queue with that identifier in the list fetched so far
// (nothing is fetched), or "" when it has none. Safe from any thread.
struct altq_name { char text[64]; };
altq_name altq_qid_to_name(uint32_t qid);
// Tests: forget the list, so that the next lookup fetches it again.
void altq_forget();
#endif

// tables.cpp
struct ipfw_table_entry;
void ipfw_table_handler(int ac, char *av[]);
void table_list(ipfw_table_entry ent, int need_header);

// addresses.cpp: host lookups and mask routines (rule compiler, shaper masks,
// lookup tables). 0, or -1 when the name does not resolve.
struct in_addr;
struct in6_addr;
int lookup_host(const char *host, struct in_addr *ipaddr);
int lookup_host6(const char *host, struct in6_addr *ip6addr);
// The IPv6 mask of n (0..128) leading one bits.
void n2mask(struct in6_addr *mask, int n);
// Leading one bits of the len bits at p when ones then zeros only, else -1.
int contigmask(const uint8_t *p, int len);

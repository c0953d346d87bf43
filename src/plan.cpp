// The firewall plan: the command lines that put clients and group queues
// into the kernel (rules, own pipes, group pipes and queues), the reset at
// start-up, and the reading and zeroing of a client's rule counters.
//
// Numbering: a client's firewall id f is even; its rules are cfgFwStart + f
// (upload, from its address) and + f + 1 (download, to its address) in set
// cfgFwRuleset; its own pipes f + 1 and f + 2; a group queue Q names its
// upload pipe and queue, Q + 1 its download pipe and queue. An IPv6 prefix
// of a client's address has two rules of its own with the address's two
// numbers, after the address's rules: the same-numbered rules are counted,
// taken and deleted together.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "conf.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/provider.h"
#include "lock.h"
#include "misc.h"
#include "plan.h"

// The interpreter cuts its line in place: every line is formatted afresh
// into a buffer of its own just before it runs.
static void fw_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fw_line(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fw_abi::verbose_log(LOG_T_FW, line); // the older build logs every line first
    ipfw_exec(line);
}

void addFwRules(int id, const char *ip, int bandwidth_up, int bandwidth_down, int nat, int login,
                int queue)
{
    (void)nat;
    (void)login;
    if (queue > 0) {
        fw_line("ipfw -q add %d set %d queue %d ip from %s to any", cfgFwStart + id, cfgFwRuleset,
                queue, ip);
        fw_line("ipfw -q add %d set %d queue %d ip from any to %s", cfgFwStart + id + 1,
                cfgFwRuleset, queue + 1, ip);
        return;
    }
    // The pipes exist before the rules that use them.
    fw_line("ipfw -q pipe %d config bw %dKbit/s", id + 1, bandwidth_up);
    fw_line("ipfw -q pipe %d config bw %dKbit/s", id + 2, bandwidth_down);
    fw_line("ipfw -q add %d set %d pipe %d ip from %s to any", cfgFwStart + id, cfgFwRuleset,
            id + 1, ip);
    fw_line("ipfw -q add %d set %d pipe %d ip from any to %s", cfgFwStart + id + 1, cfgFwRuleset,
            id + 2, ip);
}

void addFwRules6(int id, const char *prefix, int queue)
{
    const char *target = queue > 0 ? "queue" : "pipe";
    const int up = queue > 0 ? queue : id + 1;
    const int down = queue > 0 ? queue + 1 : id + 2;
    fw_line("ipfw -q add %d set %d %s %d ip6 from %s to any", cfgFwStart + id, cfgFwRuleset,
            target, up, prefix);
    fw_line("ipfw -q add %d set %d %s %d ip6 from any to %s", cfgFwStart + id + 1, cfgFwRuleset,
            target, down, prefix);
}

void delFwRules(int id, int aggregation)
{
    fw_line("ipfw delete %d %d", cfgFwStart + id, cfgFwStart + id + 1);
    if (aggregation < 2) {
        fw_line("ipfw pipe delete %d", id + 1);
        fw_line("ipfw pipe delete %d", id + 2);
    }
}

void addFwQueue(int id, int upload, int download)
{
    fw_line("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id, upload);
    fw_line("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id + 1, download);
    fw_line("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", id, id);
    fw_line("ipfw -q queue %d config pipe %d mask dst-ip 0xffffffff queue 16Kbytes", id + 1,
            id + 1);
}

void delFwQueue(int id)
{
    // The pipes first, then the queues, whatever the earlier lines did.
    fw_line("ipfw -q pipe delete %d", id);
    fw_line("ipfw -q pipe delete %d", id + 1);
    fw_line("ipfw -q queue delete %d", id);
    fw_line("ipfw -q queue delete %d", id + 1);
}

static const char kFirewallScript[] = "/usr/local/etc/rc.d/10.firewall.sh";

void clear_ruleset()
{
    fw_line("ipfw delete set %d", cfgFwRuleset + 1);
    if (cfgOpenStart == 1)
        fw_line("ipfw -q add 4999 set %d allow ip from any to any", cfgFwRuleset + 1);
    fw_line("ipfw delete set %d", cfgFwRuleset);
    fw_line("ipfw -q pipe flush");

    // The local firewall script; its output and status are not used. A
    // machine without one runs nothing (the shell would only say so on
    // standard error).
    if (access(kFirewallScript, F_OK) != 0) {
        char msg[200];
        snprintf(msg, sizeof msg, "No local firewall script %s: none is run.", kFirewallScript);
        syslog_msg(LOG_T_INF, msg);
        return;
    }
    char output[128] = "";
    sysexec((std::string(kFirewallScript) + " start").c_str(), output, sizeof output);
}

void get_counters(int client, uint64_t *in, uint64_t *out)
{
    if (client < 0)
        return;
    uint64_t up = 0, down = 0; // a missing rule leaves 0
    ipfw_counter(cfgFwStart + client, &up);
    ipfw_counter(cfgFwStart + client + 1, &down);
    *in += up;
    *out += down;
}

void take_counters(int client, uint64_t *in, uint64_t *out)
{
    if (client < 0)
        return;
    ipfw_counter_take(cfgFwStart + client, in);
    ipfw_counter_take(cfgFwStart + client + 1, out);
}

// The raw socket of the plan's own kernel requests (the takes that delete):
// opened by the first one, kept for the life of the process, or until
// another kernel is installed below (a socket of the old one means nothing
// to the new one). Under LockFw, which serialises every firewall request of
// the daemon.
static int take_socket = -1;
static KernelProvider *take_socket_kernel = nullptr;

// Adds the bytes of the rules numbered rule to *bytes and zeroes them, in
// one kernel request; with IPFW_TAKE_DELETE in flags the same request
// deletes them. Returns 0, or the errno of the kernel's refusal: EINVAL when
// there is no such rule, and then nothing changed.
static int take_rule(int rule, uint32_t flags, uint64_t *bytes)
{
    // No rule can carry a number outside 0..65535: cutting one to 16 bits
    // would take (and delete) another rule.
    if (rule < 0 || rule > 65535)
        return EINVAL;
    MutexHold hold(&LockFw);
    if (take_socket < 0 || take_socket_kernel != kern_provider()) {
        take_socket_kernel = kern_provider();
        take_socket = kern_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (take_socket < 0)
            return errno;
    }
    struct ipfw_counters_take take;
    memset(&take, 0, sizeof take);
    take.rule = static_cast<uint32_t>(rule) | flags;
    socklen_t len = sizeof take;
    if (kern_getsockopt(take_socket, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &take, &len) < 0)
        return errno;
    *bytes += take.bcnt;
    return 0;
}

int take_drops(dn_drops_take *records, size_t n)
{
    if (n == 0)
        return -EINVAL;
    MutexHold hold(&LockFw);
    if (take_socket < 0) {
        take_socket = kern_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (take_socket < 0)
            return -errno;
    }
    socklen_t len = static_cast<socklen_t>(n * sizeof(dn_drops_take));
    if (kern_getsockopt(take_socket, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, records, &len) < 0)
        return -errno;
    return 0;
}

void delFwRulesTake(int id, int aggregation, uint64_t *in, uint64_t *out)
{
    if (id < 0)
        return;
    // A kernel that refused the take for another reason than a missing rule
    // has deleted nothing: the rule goes the ordinary way, after a take that
    // only zeroes, so that the bytes it counted since the last pass stay the
    // client's (all but those that pass between the two requests).
    const int rules[2] = {cfgFwStart + id, cfgFwStart + id + 1};
    uint64_t *sums[2] = {in, out};
    int missing = 0; // rules the kernel no longer had
    for (int k = 0; k < 2; k++) {
        int err = take_rule(rules[k], IPFW_TAKE_DELETE, sums[k]);
        if (err != 0 && err != EINVAL) {
            (void)take_rule(rules[k], 0, sums[k]);
            fw_line("ipfw delete %d", rules[k]);
        }
        if (err == EINVAL && fw_abi::kOlder) {
            missing++;
            errno = err;
            fw_warn("rule %d: setsockopt(IP_FW_DEL)", rules[k]);
        }
    }
    // The older build's delete of a missing rule ends the daemon, after both.
    if (missing > 0)
        kolvd_exit(EX_FW_UNAVAILABLE);
    if (aggregation < 2) {
        fw_line("ipfw pipe delete %d", id + 1);
        fw_line("ipfw pipe delete %d", id + 2);
    }
}

void clear_counters(int client)
{
    if (client < 0)
        return;
    fw_line("ipfw zero %d %d", cfgFwStart + client, cfgFwStart + client + 1);
}

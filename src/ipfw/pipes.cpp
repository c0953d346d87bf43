// Shaper configuration: the config command under the pipe or queue prefix
// (ipfw_config_pipe) and the removal of one pipe or queue
// (ipfw_delete_pipe).
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "misc.h"

// A parameter that needs a value stands last: the command ends without a
// kernel request (the older interface ends the process instead).
static void value_missing(const char *msg)
{
#if KOLVD_FW_ABI >= 73
    fw_log(LOG_T_FW, "%s", msg);
#else
    fw_errx(EX_FW_USAGE, "%s", msg);
#endif
}

#if KOLVD_FW_ABI >= 73
// Reads a long kernel variable, or gives dflt when it cannot be read.
static long sysctl_long(const char *name, long dflt)
{
    long value = 0;
    size_t len = sizeof value;
    if (kern_sysctlbyname(name, &value, &len, nullptr, 0) == -1)
        return dflt;
    return value;
}
#endif

// Reads an int kernel variable; a failed read is fatal.
static int sysctl_int_or_die(const char *name)
{
    int value = 0;
    size_t len = sizeof value;
    if (kern_sysctlbyname(name, &value, &len, nullptr, 0) == -1)
        fw_errx(1, "sysctlbyname(\"%s\")", name);
    return value;
}

// Rate of "bw" in bits per second. Computed in 64 bits so that "bandwidth
// too large" means exactly: the rate does not fit the record's field.
static int32_t parse_bandwidth(const char *word)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(word, &end, 0);
    bool overflow = errno == ERANGE;
    unsigned long long mult = 1;
    if (*end == 'K' || *end == 'k') {
        end++;
        mult = 1000;
    } else if (*end == 'M') {
        end++;
        mult = 1000000;
    }
    overflow |= __builtin_mul_overflow(v, mult, &v);
    if ((*end == 'B' && _substrcmp2(end, "Bi", "Bit/s") != 0) || _substrcmp2(end, "by", "bytes") == 0)
        overflow |= __builtin_mul_overflow(v, 8ULL, &v);
    if (overflow || v > INT32_MAX)
        fw_errx(EX_FW_DATAERR, "bandwidth too large");
    return (int32_t)v;
}

// Value of a mask field: "/n" gives the n low bits (a prefix length for the
// IPv6 fields), anything else is a number.
static unsigned long long mask_value(const char *word, bool ipv6)
{
    if (word[0] != '/')
        return strtoull(word, nullptr, 0);
    if (ipv6)
        return (unsigned long long)(unsigned int)atoi(word + 1);
    long n = strtol(word + 1, nullptr, 10);
    if (n < 0 || n > 32)
        fw_errx(EX_FW_DATAERR, "mask length %s out of range 0..32", word);
    return n == 32 ? 0xffffffffULL : (1ULL << n) - 1;
}

// The list after "mask". Returns the number of words it consumed.
static int parse_mask_list(struct dn_pipe *p, int ac, char **av)
{
    struct ipfw_flow_id *m = &p->fs.flow_mask;
    const int ac0 = ac;
    memset(m, 0, sizeof *m);
    while (ac > 0) {
        uint32_t *p32 = nullptr, *p20 = nullptr;
        uint16_t *p16 = nullptr;
        uint8_t *p8 = nullptr;
        struct in6_addr *pa6 = nullptr;
        int tok = match_token(dummynet_params, av[0]);
        switch (tok) {
        case TOK_ALL:
            m->dst_ip = 0xffffffff;
            m->src_ip = 0xffffffff;
            m->dst_port = 0xffff;
            m->src_port = 0xffff;
            m->proto = 0xff;
            n2mask(&m->dst_ip6, 128);
            n2mask(&m->src_ip6, 128);
            m->flow_id6 = 0xffffffff;
            p->fs.flags_fs |= DN_HAVE_FLOW_MASK;
            return ac0 - ac + 1;
        case TOK_DSTIP: p32 = &m->dst_ip; break;
        case TOK_SRCIP: p32 = &m->src_ip; break;
        case TOK_DSTIP6: pa6 = &m->dst_ip6; break;
        case TOK_SRCIP6: pa6 = &m->src_ip6; break;
        case TOK_FLOWID: p20 = &m->flow_id6; break;
        case TOK_DSTPORT: p16 = &m->dst_port; break;
        case TOK_SRCPORT: p16 = &m->src_port; break;
        case TOK_PROTO: p8 = &m->proto; break;
        default:
            return ac0 - ac; // read again as a parameter
        }
        ac--;
        av++;
        if (ac < 1)
            fw_errx(EX_FW_USAGE, "mask: value missing");
        unsigned long long a = mask_value(av[0], pa6 != nullptr);
        if (p32 != nullptr) {
            *p32 = (uint32_t)a;
        } else if (p16 != nullptr) {
            if (a > 0xffff)
                fw_errx(EX_FW_DATAERR, "port mask must be 16 bit");
            *p16 = (uint16_t)a;
        } else if (p20 != nullptr) {
            if (a > 0xfffff)
                fw_errx(EX_FW_DATAERR, "flow_id mask must be 20 bit");
            *p20 = (uint32_t)a;
        } else if (pa6 != nullptr) {
            if (a > 128)
                fw_errx(EX_FW_DATAERR, "in6addr invalid mask len");
            n2mask(pa6, (int)a);
        } else {
            if (a > 0xff)
                fw_errx(EX_FW_DATAERR, "proto mask must be 8 bit");
            *p8 = (uint8_t)a;
        }
        if (a != 0)
            p->fs.flags_fs |= DN_HAVE_FLOW_MASK;
        ac--;
        av++;
    }
    return ac0 - ac;
}

// A number of "red"/"gred" thresholds, times 1024 with "K" or "k". The
// record keeps the low 32 bits; the product is taken without a sign, so that
// a number too large for it wraps instead of overflowing.
static unsigned long long red_threshold(const char *field)
{
    char *end = nullptr;
    unsigned long long v = strtoul(field, &end, 0);
    if (*end == 'K' || *end == 'k')
        v *= 1024;
    return v;
}

// w_q/min_th/max_th/max_p
static void parse_red(struct dn_pipe *p, const char *word)
{
    char buf[IPFW_WORD_SIZE * 2];
    snprintf(buf, sizeof buf, "%s", word);
    char *save = nullptr;
    int field = 0;
    for (char *f = strtok_r(buf, "/", &save); f != nullptr && field < 4;
         f = strtok_r(nullptr, "/", &save), field++) {
        switch (field) {
        case 0: {
            double w_q = strtod(f, nullptr);
            if (w_q > 1 || w_q <= 0)
                fw_errx(EX_FW_DATAERR, "0 < w_q <= 1");
            p->fs.w_q = (int32_t)(w_q * (1 << 16));
            break;
        }
        case 1: p->fs.min_th = (int32_t)red_threshold(f); break;
        case 2: p->fs.max_th = (int32_t)red_threshold(f); break;
        case 3: {
            double max_p = strtod(f, nullptr);
            if (max_p > 1 || max_p <= 0)
                fw_errx(EX_FW_DATAERR, "0 < max_p <= 1");
            p->fs.max_p = (int32_t)(max_p * (1 << 16));
            break;
        }
        }
    }
}

// The lookup table of the RED drop probability, from the kernel's lookup
// depth, mean packet size and clock rate.
static void red_lookup(struct dn_pipe *p)
{
    if (p->fs.min_th >= p->fs.max_th)
        fw_errx(EX_FW_DATAERR, "min_th %d must be < than max_th %d", p->fs.min_th, p->fs.max_th);
    if (p->fs.max_th == 0)
        fw_errx(EX_FW_DATAERR, "max_th must be > 0");

    int lookup_depth = sysctl_int_or_die("net.inet.ip.dummynet.red_lookup_depth");
    if (lookup_depth == 0)
        fw_errx(EX_FW_DATAERR, "net.inet.ip.dummynet.red_lookup_depth must be greater than zero");
    int avg_pkt_size = sysctl_int_or_die("net.inet.ip.dummynet.red_avg_pkt_size");
    if (avg_pkt_size == 0)
        fw_errx(EX_FW_DATAERR, "net.inet.ip.dummynet.red_avg_pkt_size must be greater than zero");
    struct clockinfo ck = {};
    size_t len = sizeof ck;
    if (kern_sysctlbyname("kern.clockrate", &ck, &len, nullptr, 0) == -1)
        fw_errx(1, "sysctlbyname(\"%s\")", "kern.clockrate");

    double s = p->bandwidth == 0 ? 0.0 : (double)ck.hz * avg_pkt_size * 8 / p->bandwidth;
    double w = p->fs.w_q / 65536.0;
    double idle = s * 3. / w;
    // A slow pipe with a small w_q gives an idle time beyond any int: it is
    // truncated into 64 bits (0 when it is no number), and the step kept
    // within the record's int.
    long long whole = idle >= 9e18 ? LLONG_MAX : idle >= 0 ? (long long)idle : 0;
    long long step64 = whole / lookup_depth;
    int step = step64 > INT_MAX ? INT_MAX : step64 < INT_MIN ? INT_MIN : (int)step64;
    if (step == 0)
        step = 1;
    p->fs.lookup_step = step;
    double weight = 1 - w;
    // Once the weight is below 1/65536 the stored value is 0 however many
    // factors follow, and with w 0 it stays 1: the power stops there, so a
    // large step costs no time.
    for (int t = step; t > 1 && w != 0 && weight * 65536 >= 1; --t)
        weight *= 1 - w;
    p->fs.lookup_weight = (int32_t)(weight * 65536);
}

void ipfw_config_pipe(int ac, char **av)
{
    struct dn_pipe p;
    memset(&p, 0, sizeof p);
    // Values that the checks below bound, kept wide so that no large number
    // slips past a bound by wrapping.
    unsigned long long qsize = 0, delay = 0, weight = 0, parent = 0;

    av++;
    ac--;
    if (ac > 0 && isdigit((unsigned char)av[0][0])) {
        int i = atoi(av[0]);
        av++;
        ac--;
        if (co.do_pipe == 1)
            p.pipe_nr = i;
        else
            p.fs.fs_nr = (uint16_t)i;
    }

    while (ac > 0) {
        char *word = av[0];
        int tok = match_token(dummynet_params, word);
        ac--;
        av++;
        switch (tok) {
        case TOK_NOERROR:
            p.fs.flags_fs |= DN_NOERROR;
            break;

        case TOK_PLR: {
            if (ac < 1)
                return value_missing("plr needs argument 0..1\n");
            double d = strtod(av[0], nullptr);
            if (d > 1)
                d = 1;
            else if (d < 0)
                d = 0;
            p.fs.plr = (int32_t)(d * 0x7fffffff);
            ac--;
            av++;
            break;
        }

        case TOK_QUEUE: {
            if (ac < 1)
                return value_missing("queue needs queue size\n");
            char *end = nullptr;
            qsize = strtoull(av[0], &end, 0);
            if (*end == 'K' || *end == 'k') {
                p.fs.flags_fs |= DN_QSIZE_IS_BYTES;
                qsize = qsize > ULLONG_MAX / 1024 ? ULLONG_MAX : qsize * 1024;
            } else if (*end == 'B' || _substrcmp2(end, "by", "bytes") == 0) {
                p.fs.flags_fs |= DN_QSIZE_IS_BYTES;
            } else {
                p.fs.flags_fs &= ~DN_QSIZE_IS_BYTES;
            }
            ac--;
            av++;
            break;
        }

        case TOK_BUCKETS:
            if (ac < 1)
                return value_missing("buckets needs argument\n");
            p.fs.rq_size = (int32_t)strtoul(av[0], nullptr, 0);
            ac--;
            av++;
            break;

        case TOK_MASK: {
            if (ac < 1) {
                // The older interface ends with it like the other values.
#if KOLVD_FW_ABI < 73
                value_missing("mask needs mask specifier\n");
#endif
                memset(&p.fs.flow_mask, 0, sizeof p.fs.flow_mask);
                fw_log(LOG_T_FW, "mask needs mask specifier\n");
                break;
            }
            int used = parse_mask_list(&p, ac, av);
            ac -= used;
            av += used;
            break;
        }

        case TOK_RED:
        case TOK_GRED:
            if (ac < 1)
                return value_missing("red/gred needs w_q/min_th/max_th/max_p\n");
            p.fs.flags_fs |= DN_IS_RED;
            if (tok == TOK_GRED)
                p.fs.flags_fs |= DN_IS_GENTLE_RED;
            parse_red(&p, av[0]);
            ac--;
            av++;
            break;

        case TOK_DROPTAIL:
            p.fs.flags_fs &= ~(DN_IS_RED | DN_IS_GENTLE_RED);
            break;

        case TOK_BW:
            if (ac < 1)
                return value_missing("bw needs bandwidth or interface\n");
            if (co.do_pipe != 1)
                fw_errx(EX_FW_DATAERR, "bandwidth only valid for pipes");
            if (av[0][0] >= 'a' && av[0][0] <= 'z') {
                // Nothing of an earlier, longer name stays behind this one.
                memset(p.if_name, 0, sizeof p.if_name);
                snprintf(p.if_name, sizeof p.if_name, "%.15s", av[0]);
                p.bandwidth = 0;
            } else {
                memset(p.if_name, 0, sizeof p.if_name);
                p.bandwidth = parse_bandwidth(av[0]);
            }
            ac--;
            av++;
            break;

        case TOK_DELAY:
            if (co.do_pipe != 1)
                fw_errx(EX_FW_DATAERR, "delay only valid for pipes");
            if (ac < 1)
                return value_missing("delay needs argument 0..10000ms\n");
            delay = strtoull(av[0], nullptr, 0);
            ac--;
            av++;
            break;

        case TOK_WEIGHT:
            if (co.do_pipe == 1)
                fw_errx(EX_FW_DATAERR, "weight only valid for queues");
            if (ac < 1)
                return value_missing("weight needs argument 0..100\n");
            weight = strtoull(av[0], nullptr, 0);
            ac--;
            av++;
            break;

        case TOK_PIPE:
            if (co.do_pipe == 1)
                fw_errx(EX_FW_DATAERR, "pipe only valid for queues");
            if (ac < 1)
                return value_missing("pipe needs pipe_number\n");
            parent = strtoull(av[0], nullptr, 0);
            ac--;
            av++;
            break;

        default:
            fw_errx(EX_FW_DATAERR, "unrecognised option ``%s''", word);
        }
    }

    if (co.do_pipe == 1) {
        if (p.pipe_nr == 0)
            fw_errx(EX_FW_DATAERR, "pipe_nr must be > 0");
        if (delay > 10000)
            fw_errx(EX_FW_DATAERR, "delay must be < 10000");
        p.delay = (int32_t)delay;
    } else {
        if ((uint16_t)parent == 0)
            fw_errx(EX_FW_DATAERR, "pipe must be > 0");
        if (weight > 100)
            fw_errx(EX_FW_DATAERR, "weight must be <= 100");
        p.fs.parent_nr = (uint16_t)parent;
        p.fs.weight = (uint16_t)weight;
    }
#if KOLVD_FW_ABI >= 73
    if (p.fs.flags_fs & DN_QSIZE_IS_BYTES) {
        long limit = sysctl_long("net.inet.ip.dummynet.pipe_byte_limit", 1024 * 1024);
        if (qsize > (unsigned long long)limit)
            fw_errx(EX_FW_DATAERR, "queue size must be < %ldB", limit);
    } else {
        long limit = sysctl_long("net.inet.ip.dummynet.pipe_slot_limit", 100);
        if (qsize > (unsigned long long)limit)
            fw_errx(EX_FW_DATAERR, "2 <= queue size <= %ld", limit);
    }
#else
    if (p.fs.flags_fs & DN_QSIZE_IS_BYTES) {
        if (qsize > 1024 * 1024)
            fw_errx(EX_FW_DATAERR, "queue size must be < 1MB");
    } else if (qsize > 100) {
        fw_errx(EX_FW_DATAERR, "2 <= queue size <= 100");
    }
#endif
    p.fs.qsize = (int32_t)qsize;

    if (p.fs.flags_fs & DN_IS_RED)
        red_lookup(&p);

    if (do_cmd(IP_DUMMYNET_CONFIGURE, &p, sizeof p) == -1)
        fw_err(1, "setsockopt(%s)", "IP_DUMMYNET_CONFIGURE");
}

int ipfw_delete_pipe(int pipe_or_queue, int i)
{
    struct dn_pipe p;
    memset(&p, 0, sizeof p);
    if (pipe_or_queue == 1)
        p.pipe_nr = i;
    else
        p.fs.fs_nr = (uint16_t)i;
    if (do_cmd(IP_DUMMYNET_DEL, &p, sizeof p) == -1) {
        fw_warn("rule %u: setsockopt(IP_DUMMYNET_DEL)", (unsigned)i);
        return 1;
    }
    return 0;
}

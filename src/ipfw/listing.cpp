// The listing commands "show", "list" and "print": they read the kernel's
// rule list and store the byte counter of the selected rules into the
// caller's counter area (this is how the daemon reads traffic counters).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipfw/interp.h"
#include "kernel/records.h"

namespace {

// The static rules of a fetched rule list, walked within its delivered
// size: a rule counts only when the whole of it lies inside the data.
struct RuleList {
    char *data = nullptr;
    size_t nbytes = 0;
    int nstat = 0; // static rules, the default rule 65535 included
    int ndyn = 0;

    static bool fits(const char *p, const char *lim)
    {
        if ((size_t)(lim - p) < sizeof(struct ip_fw))
            return false;
        const struct ip_fw *r = (const struct ip_fw *)p;
        return r->cmd_len >= 1 && (size_t)(lim - p) >= RULESIZE(r);
    }

    void count()
    {
        const char *lim = data + nbytes;
        const char *p = data;
        nstat = 0;
        ndyn = 0;
        while (fits(p, lim)) {
            const struct ip_fw *r = (const struct ip_fw *)p;
            nstat++;
            p += RULESIZE(r);
            if (r->rulenum == IPFW_DEFAULT_RULE) {
                ndyn = (int)((size_t)(lim - p) / sizeof(ipfw_dyn_rule));
                break;
            }
        }
    }

    template <class F> void each_static(F f) const
    {
        const char *p = data;
        for (int i = 0; i < nstat; i++) {
            const struct ip_fw *r = (const struct ip_fw *)p;
            if (!f(r))
                break;
            p += RULESIZE(r);
        }
    }
};

bool selected(const struct ip_fw *r)
{
#if KOLVD_FW_ABI >= 73
    return co.use_set == 0 || r->set == co.use_set - 1;
#else
    (void)r;
    return true; // no set selection on the older interface
#endif
}

void store(uint64_t *datacounter, const struct ip_fw *r)
{
    if (datacounter != nullptr)
        *datacounter = align_uint64(&r->bcnt);
}

} // namespace

void ipfw_list(int ac, char *av[], int show_counters, uint64_t *datacounter)
{
    (void)show_counters; // "show" and "list" store alike
    if (co.test_only) {
        fputs("Testing only, list disabled\n", stderr);
        return;
    }
    ac--;
    av++;

    const int ocmd = co.do_pipe ? IP_DUMMYNET_GET : IP_FW_GET;
    RuleList list;
    size_t nalloc = 1024;
    socklen_t nbytes = (socklen_t)nalloc;
    while (nbytes >= nalloc) {
        nalloc = nalloc * 2 + 200;
        nbytes = (socklen_t)nalloc;
        list.data = (char *)safe_realloc(list.data, nalloc);
        if (do_cmd(ocmd, list.data, (uintptr_t)&nbytes) < 0)
            fw_err(EX_FW_OSERR, "getsockopt(IP_%s_GET)", co.do_pipe ? "DUMMYNET" : "FW");
    }
    list.nbytes = nbytes;

    // The shaper's records are not rules: a listing under the pipe or queue
    // prefix stores and prints nothing.
    if (co.do_pipe) {
        free(list.data);
        return;
    }
    list.count();

    if (ac == 0) {
        list.each_static([&](const struct ip_fw *r) {
            if (selected(r))
                store(datacounter, r);
            return true;
        });
#if KOLVD_FW_ABI >= 73
        if (co.do_dynamic && list.ndyn > 0)
            printf("## Dynamic rules (%d):\n", list.ndyn);
#endif
        free(list.data);
        return;
    }

    for (; ac > 0; ac--, av++) {
        char *end = nullptr;
        unsigned long rnum = strtoul(av[0], &end, 10);
        unsigned long last = rnum;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        if (*end != '\0') {
#if KOLVD_FW_ABI >= 73
            fw_warnx("invalid rule number: %s", av[0]);
#endif
            continue;
        }
        bool seen = false;
        list.each_static([&](const struct ip_fw *r) {
            if (r->rulenum > last)
                return false;
            if (selected(r) && r->rulenum >= rnum) {
                store(datacounter, r);
                seen = true;
            }
            return true;
        });
#if KOLVD_FW_ABI >= 73
        if (!seen)
            fw_warnx("rule %lu does not exist", rnum);
#endif
    }
    free(list.data);
}

// The firewall command interpreter's front end: the entry points ipfw_exec
// and ipfw_counter, the dispatcher ipfw_main (word splitting, option letters,
// prefixes, dispatch), the option record, the one channel to the kernel and
// the helpers every handler shares.
#include "ipfw/ipfw.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "misc.h"

cmdline_opts co;
int resvd_set_number = 31;

// ---- reporting ------------------------------------------------------------

static void vreport(const char *fmt, va_list ap, bool with_errno, int saved_errno)
{
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (with_errno)
        fprintf(stderr, "%s: %s: %s\n", progname(), msg, strerror(saved_errno));
    else
        fprintf(stderr, "%s: %s\n", progname(), msg);
    fflush(stderr);
}

void fw_log(int type, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    syslog_msg(type, msg);
}

void fw_warnx(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, false, 0);
    va_end(ap);
}

void fw_warn(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, true, saved);
    va_end(ap);
    errno = saved;
}

void fw_errx(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, false, 0);
    va_end(ap);
    kolvd_exit(status);
}

void fw_err(int status, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, true, saved);
    va_end(ap);
    kolvd_exit(status);
}

// ---- shared helpers -------------------------------------------------------

void *safe_calloc(size_t number, size_t size)
{
    void *ret = calloc(number, size);
    if (ret == nullptr)
        fw_err(EX_FW_OSERR, "calloc");
    return ret;
}

void *safe_realloc(void *ptr, size_t size)
{
    void *ret = realloc(ptr, size);
    if (ret == nullptr)
        fw_err(EX_FW_OSERR, "realloc");
    return ret;
}

void free_args(int ac, char **av)
{
    for (int i = 0; i < ac; i++)
        free(av[i]);
    free(av);
}

uint64_t align_uint64(const void *pll)
{
    uint64_t ret;
    memcpy(&ret, pll, sizeof ret);
    return ret;
}

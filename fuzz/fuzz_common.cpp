// Shared pieces of the fuzz targets (see fuzz_common.h).
#include "fuzz_common.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <stdexcept>

#include "ipfw/ipfw.h"
#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "misc.h"

// The sanitizers' allocation hooks, where a sanitizer runtime is linked in.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *)) __attribute__((weak));

namespace {

// Blocks allocated since fuzz_track_begin and not yet freed. A fatal report
// unwinds a few frames of the interpreter: tens of blocks, never thousands.
constexpr int kMaxLive = 16384;
const volatile void *g_live[kMaxLive];
int g_nlive = 0;
bool g_overflow = false;
thread_local bool t_tracking = false;
thread_local bool t_noting_paused = false;
thread_local int t_kernel_depth = 0;

void on_malloc(const volatile void *p, size_t)
{
    if (!t_tracking || t_noting_paused || t_kernel_depth > 0 || p == nullptr)
        return;
    if (g_nlive < kMaxLive)
        g_live[g_nlive++] = p;
    else
        g_overflow = true;
}

void on_free(const volatile void *p)
{
    if (!t_tracking)
        return;
    for (int i = g_nlive - 1; i >= 0; i--) {
        if (g_live[i] == p) {
            g_live[i] = g_live[--g_nlive];
            return;
        }
    }
}

// The simulated kernel, its allocations marked as the kernel's.
class KernelDepth {
public:
    KernelDepth() { t_kernel_depth++; }
    ~KernelDepth() { t_kernel_depth--; }
};

class MarkingProvider final : public KernelProvider {
public:
    SimKernel &k = sim_kernel();
    const char *name() const override { return "sim"; }
    int socket(int d, int t, int p) override
    {
        KernelDepth in;
        return k.socket(d, t, p);
    }
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override
    {
        KernelDepth in;
        return k.getsockopt(s, level, name, val, len);
    }
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override
    {
        KernelDepth in;
        return k.setsockopt(s, level, name, val, len);
    }
    int sysctlbyname(const char *n, void *o, size_t *ol, const void *nw, size_t nl) override
    {
        KernelDepth in;
        return k.sysctlbyname(n, o, ol, nw, nl);
    }
    int sysctl(const int *m, unsigned n, void *o, size_t *ol, const void *nw, size_t nl) override
    {
        KernelDepth in;
        return k.sysctl(m, n, o, ol, nw, nl);
    }
    int route_open() override
    {
        KernelDepth in;
        return k.route_open();
    }
    ssize_t route_write(int s, const void *b, size_t l) override
    {
        KernelDepth in;
        return k.route_write(s, b, l);
    }
    ssize_t route_read(int s, void *b, size_t l) override
    {
        KernelDepth in;
        return k.route_read(s, b, l);
    }
    int route_close(int s) override
    {
        KernelDepth in;
        return k.route_close(s);
    }
    int pf_open(const char *p, int f) override
    {
        KernelDepth in;
        return k.pf_open(p, f);
    }
    int pf_ioctl(int fd, unsigned long r, void *a) override
    {
        KernelDepth in;
        return k.pf_ioctl(fd, r, a);
    }
    int pf_close(int fd) override
    {
        KernelDepth in;
        return k.pf_close(fd);
    }
    time_t now() override { return k.now(); }
    void sleep(unsigned) override {}
};

FILE *g_report = stderr;

bool swallow_log(int, const char *) { return true; }

[[noreturn]] void throw_exit(int status) { throw FuzzExit{status}; }

[[noreturn]] void abort_exit(int status)
{
    fprintf(g_report, "finding: the daemon would end with status %d\n", status);
    abort();
}

// The name databases build their state at their first use; build it now, so
// that no first use happens inside a tracked run and is freed after a fatal
// report.
void warm_up_libraries()
{
    (void)getservbyname("http", "tcp");
    (void)getservbyname("kolvd-none", "udp");
    (void)getservbyport(80, "tcp");
    (void)getprotobyname("tcp");
    (void)getprotobyname("kolvd-none");
    (void)getprotobynumber(6);
    (void)getprotobynumber(253);
    struct protoent pe, *res;
    char buf[1024];
    (void)getprotobyname_r("udp", &pe, buf, sizeof buf, &res);
    (void)getprotobynumber_r(17, &pe, buf, sizeof buf, &res);
    (void)getpwnam("root");
    (void)getpwnam("kolvd-none");
    (void)getpwuid(0);
    (void)getgrnam("root");
    (void)getgrnam("kolvd-none");
    (void)getgrgid(0);
    // The interpreter's store of looked-up names is made at its first use.
    ipfw_names_refresh();
    time_t t = 0;
    struct tm tm;
    (void)localtime_r(&t, &tm);
    char when[64];
    (void)strftime(when, sizeof when, "%c", localtime(&t));
    try {
        throw std::runtime_error("warm-up");
    } catch (const std::exception &) {
    }
}

} // namespace

void fuzz_setup()
{
    syslog_set_hook(swallow_log);
    set_progname("kolvd");
    if (getenv("KOLVD_FUZZ_VERBOSE") == nullptr) {
        // The sanitizers and the fuzzer write to descriptor 2 (or to the
        // stream they took at start-up); only the daemon's streams change.
        static char outbuf[4096], errbuf[4096];
        FILE *out = fopen("/dev/null", "w");
        FILE *err = fopen("/dev/null", "w");
        if (out != nullptr && err != nullptr) {
            setvbuf(out, outbuf, _IOFBF, sizeof outbuf);
            setvbuf(err, errbuf, _IOFBF, sizeof errbuf);
            g_report = stderr;
            stdout = out;
            stderr = err;
        }
    }
    static MarkingProvider provider;
    kern_set_provider(&provider);
    warm_up_libraries();
    if (__sanitizer_install_malloc_and_free_hooks != nullptr)
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

FILE *fuzz_report() { return g_report; }

void fuzz_exits_throw() { set_exit_hook(throw_exit); }

void fuzz_exits_abort() { set_exit_hook(abort_exit); }

void fuzz_track_begin()
{
    g_nlive = 0;
    g_overflow = false;
    t_tracking = true;
}

void fuzz_track_end(bool fatal)
{
    // The interpreter keeps the names it looked up: those of a run that a
    // fatal report ended would be freed below with its leftovers, so they
    // are all forgotten first (given back while they are still noted). What
    // the forgetting itself allocates lives on and is not noted.
    if (fatal) {
        t_noting_paused = true;
        ipfw_names_refresh();
        t_noting_paused = false;
    }
    t_tracking = false;
    if (fatal && !g_overflow)
        for (int i = 0; i < g_nlive; i++)
            free(const_cast<void *>(g_live[i]));
    g_nlive = 0;
}

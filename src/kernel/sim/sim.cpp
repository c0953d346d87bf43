// The simulated kernel. (Being built: requests fail with ENOSYS until the
// model lands.)
#include "kernel/sim/sim.h"

#include <cerrno>
#include <unistd.h>

struct SimKernel::State {};

SimKernel::SimKernel() : st_(new State) {}
SimKernel::~SimKernel() { delete st_; }

static int nosys()
{
    errno = ENOSYS;
    return -1;
}

int SimKernel::socket(int, int, int) { return nosys(); }
int SimKernel::getsockopt(int, int, int, void *, socklen_t *) { return nosys(); }
int SimKernel::setsockopt(int, int, int, const void *, socklen_t) { return nosys(); }
int SimKernel::sysctlbyname(const char *, void *, size_t *, const void *, size_t) { return nosys(); }
int SimKernel::sysctl(const int *, unsigned, void *, size_t *, const void *, size_t) { return nosys(); }
int SimKernel::route_open() { return nosys(); }
ssize_t SimKernel::route_write(int, const void *, size_t) { return nosys(); }
ssize_t SimKernel::route_read(int, void *, size_t) { return nosys(); }
int SimKernel::route_close(int) { return nosys(); }
int SimKernel::pf_open(const char *, int) { return nosys(); }
int SimKernel::pf_ioctl(int, unsigned long, void *) { return nosys(); }
int SimKernel::pf_close(int) { return nosys(); }
time_t SimKernel::now() { return time(nullptr); }
void SimKernel::sleep(unsigned seconds) { ::sleep(seconds); }

SimKernel &sim_kernel()
{
    static SimKernel *k = new SimKernel;
    return *k;
}

// The provider interface: every request the daemon makes of "the kernel"
// (firewall and shaper socket options on a raw socket, sysctl variables, the
// routing socket and its ARP dump, the pf control device), in calls of the
// platform's own shape. Each returns what the platform call would: 0 or -1
// with errno, or a descriptor, or a byte count. Records and request numbers
// are in kernel/records.h.
//
// Behind the calls stands one KernelProvider, chosen once at start-up
// (platform_start): the simulated kernel, or a wrapper around another
// provider (a tracer), or a real kernel. Nothing above this interface knows
// which one runs.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

#include "kernel/records.h"

// Opens a raw IPv4 socket for the firewall and shaper options
// (AF_INET, SOCK_RAW, IPPROTO_RAW). The descriptor stays valid for the
// life of the process.
int kern_socket(int domain, int type, int protocol);

// Socket options at level IPPROTO_IP (IP_FW_*, IP_DUMMYNET_*). For reads,
// *len is the room in val on entry and the size delivered on return.
int kern_getsockopt(int s, int level, int name, void *val, socklen_t *len);
int kern_setsockopt(int s, int level, int name, const void *val, socklen_t len);

// sysctl variables by name. With oldp null, *oldlenp receives the size
// needed; a buffer that is too small fails with ENOMEM.
int kern_sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                      size_t newlen);

// sysctl by name vector; the ARP dump is
// { CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_LLINFO }: a sequence of
// rt_msghdr, each followed by its sockaddr_inarp and sockaddr_dl. With oldp
// null, *oldlenp receives the size needed; a buffer that is too small fails
// with ENOMEM.
int kern_sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                size_t newlen);

// The routing socket: open, write one message (RTM_GET, RTM_ADD,
// RTM_DELETE), read messages (the replies, and messages of other processes),
// close. A write that the kernel refuses fails with the kernel's errno (ESRCH
// for a route that does not exist, EEXIST, ...). A read with nothing queued
// returns 0.
int kern_route_open();
ssize_t kern_route_write(int s, const void *buf, size_t len);
ssize_t kern_route_read(int s, void *buf, size_t len);
int kern_route_close(int s);

// The pf control device ("/dev/pf") and its ioctls (DIOCSTARTALTQ,
// DIOCSTOPALTQ, DIOCGETALTQS, DIOCGETALTQ).
int kern_pf_open(const char *path, int flags);
int kern_pf_ioctl(int fd, unsigned long req, void *arg);
int kern_pf_close(int fd);

// The provider behind the calls above.
class KernelProvider {
public:
    virtual ~KernelProvider() = default;

    // Short name for the logs: "sim", "linux", ...
    virtual const char *name() const = 0;

    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int getsockopt(int s, int level, int name, void *val, socklen_t *len) = 0;
    virtual int setsockopt(int s, int level, int name, const void *val, socklen_t len) = 0;
    virtual int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                             size_t newlen) = 0;
    virtual int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp,
                       const void *newp, size_t newlen) = 0;
    virtual int route_open() = 0;
    virtual ssize_t route_write(int s, const void *buf, size_t len) = 0;
    virtual ssize_t route_read(int s, void *buf, size_t len) = 0;
    virtual int route_close(int s) = 0;
    virtual int pf_open(const char *path, int flags) = 0;
    virtual int pf_ioctl(int fd, unsigned long req, void *arg) = 0;
    virtual int pf_close(int fd) = 0;

    // The kernel's clock, seconds since the epoch, and a sleep on it.
    virtual time_t now() = 0;
    virtual void sleep(unsigned seconds) = 0;
};

// The provider in use. Until one is installed, the process-wide simulated
// kernel serves (so tools and tests need no start-up step).
KernelProvider *kern_provider();

// Installs a provider (nullptr: back to the simulated kernel) and returns
// the previous one. Meant for start-up and for tests; the caller keeps
// ownership. Not to be called while other threads make requests.
KernelProvider *kern_set_provider(KernelProvider *provider);

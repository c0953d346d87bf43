// The linux kernel provider: the platform calls answered by the rule store
// (rules, pipes, queues, lookup tables, sysctl variables), so that listings,
// deletes, moves, set masks, zero and errors behave exactly as the
// simulated kernel's; every change the store accepts is carried into the
// kernel by the translator (kernel/linux/translate.h) through the shaper's
// classifier maps and classes; static ARP through the neighbour table.
#include "kernel/linux/linux.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/linux/neigh.h"
#include "kernel/linux/shaper.h"
#include "kernel/linux/translate.h"
#include "kernel/route_msg.h"
#include "kernel/rule_store.h"
#include "misc.h"

class LinuxKernel final : public KernelProvider {
public:
    // The kernel objects below: the real ones, or a test's fakes.
    LinuxKernel(ClassifierMaps &maps, ShaperOps &shaper) : tr_(store_, maps, shaper)
    {
    }

    const char *name() const override { return "linux"; }
    int socket(int domain, int type, int protocol) override;
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override;
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override;
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override;
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
    int route_open() override { return arp_ ? arp_->open() : (errno = EAFNOSUPPORT, -1); }
    ssize_t route_write(int s, const void *buf, size_t len) override
    {
        return arp_ ? arp_->write(s, buf, len) : (errno = EBADF, -1);
    }
    ssize_t route_read(int s, void *buf, size_t len) override
    {
        return arp_ ? arp_->read(s, buf, len) : (errno = EBADF, -1);
    }
    int route_close(int s) override { return arp_ ? arp_->close(s) : (errno = EBADF, -1); }
    int pf_open(const char *, int) override
    {
        errno = ENOENT;  // no pf device on this kernel
        return -1;
    }
    int pf_ioctl(int, unsigned long, void *) override
    {
        errno = EBADF;
        return -1;
    }
    int pf_close(int) override
    {
        errno = EBADF;
        return -1;
    }
    time_t now() override { return time(nullptr); }
    void sleep(unsigned seconds) override
    {
        unsigned left = seconds;
        while (left)
            left = ::sleep(left);
    }

    // The real kernel's: its neighbour table, and its lock for the watcher.
    void use_arp(NeighTable *arp) { arp_ = arp; }
    std::mutex &lock() { return mu_; }

private:
    // Whether s is one of our raw sockets and level the firewall's (errno
    // set when not). Under mu_.
    bool fw_socket(int s, int level);
    int fw_request(int name, void *val, socklen_t *len, bool get);
    int add_rule(void *val, socklen_t *len, bool get);
    // The store's answer to a request that changes rules, then the
    // classifier carried along.
    int store_set(int name, const void *val, socklen_t len);

    std::mutex mu_;
    RuleStore store_;
    Translator tr_;
    std::set<int> socks_;
    NeighTable *arp_ = nullptr;
};

// ---------------------------------------------------------------------------

int LinuxKernel::socket(int domain, int type, int protocol)
{
    (void)protocol;
    if (domain != AF_INET || type != SOCK_RAW) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(mu_);
    socks_.insert(fd);
    return fd;
}

bool LinuxKernel::fw_socket(int s, int level)
{
    if (!socks_.count(s)) {
        errno = EBADF;
        return false;
    }
    if (level != IPPROTO_IP) {
        errno = ENOPROTOOPT;
        return false;
    }
    return true;
}

int LinuxKernel::getsockopt(int s, int level, int name, void *val, socklen_t *len)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!fw_socket(s, level))
        return -1;
    if (!len) {
        errno = EFAULT;
        return -1;
    }
    return fw_request(name, val, len, true);
}

int LinuxKernel::setsockopt(int s, int level, int name, const void *val, socklen_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!fw_socket(s, level))
        return -1;
    socklen_t l = len;
    return fw_request(name, const_cast<void *>(val), &l, false);
}

int LinuxKernel::store_set(int name, const void *val, socklen_t len)
{
    int r = store_.set(name, val, len);
    int e = errno;
    tr_.flush();
    errno = e;
    return r;
}

int LinuxKernel::fw_request(int name, void *val, socklen_t *len, bool get)
{
    switch (name) {
    case IP_FW_ADD:
        return add_rule(val, len, get);
    case IP_FW_DEL:
    case IP_FW_FLUSH:
        return store_set(name, val, *len);
    case IP_FW_ZERO:
        tr_.sync_zero(val, *len);
        return store_.set(name, val, *len);
    case IP_FW_GET:
        if (!get) {
            errno = EINVAL;
            return -1;
        }
        if (val)
            tr_.sync_all();
        return store_.get(name, val, len);
    case IP_FW_COUNTERS_TAKE: {
        if (!get || !val || *len < sizeof(ipfw_counters_take)) {
            errno = EINVAL;
            return -1;
        }
        ipfw_counters_take t;
        memcpy(&t, val, sizeof t);
        // Out of the classifier first, then the counters' last word: no
        // packet is counted for a rule after its take.
        if (t.rule & IPFW_TAKE_DELETE)
            tr_.detach(t.rule);
        tr_.sync_take(t.rule);
        int r = store_.get(name, val, len);
        int e = errno;
        tr_.flush();
        errno = e;
        return r;
    }
    case IP_DUMMYNET_CONFIGURE: {
        if (!val || *len < sizeof(dn_pipe)) {
            errno = EINVAL;
            return -1;
        }
        dn_pipe p;
        memcpy(&p, val, sizeof p);
        return tr_.pipe_config(p);
    }
    case IP_DUMMYNET_DEL: {
        if (store_.set(name, val, *len) < 0)
            return -1;
        dn_pipe p;
        memcpy(&p, val, sizeof p);
        tr_.pipe_delete(p.pipe_nr > 0 ? p.pipe_nr : -static_cast<int>(p.fs.fs_nr));
        return 0;
    }
    case IP_DUMMYNET_GET:
        if (!get) {
            errno = EINVAL;
            return -1;
        }
        if (val)
            tr_.sync_pipes();
        return store_.get(name, val, len);
    case IP_DUMMYNET_DROPS_TAKE:
        if (!get)
            return store_.set(name, val, *len);
        return tr_.drops_take(val, len);
    case IP_DUMMYNET_FLUSH:
        if (store_.set(name, val, *len) < 0)
            return -1;
        tr_.shaper_flush();
        return 0;
    default:
        // Lookup tables, reset of the log, NAT: the store's answers.
        return get ? store_.get(name, val, len) : store_.set(name, val, *len);
    }
}

int LinuxKernel::add_rule(void *val, socklen_t *len, bool get)
{
    if (!val || *len < sizeof(ip_fw))
        return store_.get(IP_FW_ADD, val, len);
    // Aligned words: the caller's record may sit anywhere.
    std::vector<uint32_t> words((*len + 3) / 4, 0);
    memcpy(words.data(), val, *len);
    const ip_fw *f = reinterpret_cast<const ip_fw *>(words.data());
    // Checked whole before anything here reads an instruction.
    if (int e = rule_store_check(f, *len)) {
        errno = e;
        return -1;
    }
    if (tr_.check_rule(f) < 0)
        return -1;
    // The store decides (number, set, errors) and gives the number.
    socklen_t l = *len;
    if (store_.get(IP_FW_ADD, words.data(), &l) < 0) {
        int e = errno;
        tr_.abandon();
        errno = e;
        return -1;
    }
    if (get)
        memcpy(static_cast<uint8_t *>(val) + offsetof(ip_fw, rulenum),
               reinterpret_cast<uint8_t *>(words.data()) + offsetof(ip_fw, rulenum),
               sizeof f->rulenum);
    return tr_.added_rule();
}

// ---------------------------------------------------------------------------
// sysctl.

int LinuxKernel::sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                              size_t newlen)
{
    if (newp && strcmp(name, "net.inet.ip.fw.one_pass") == 0 && newlen == sizeof(int)) {
        int v;
        memcpy(&v, newp, sizeof v);
        if (v == 0) {
            std::lock_guard<std::mutex> g(mu_);
            return linux_refuse("net.inet.ip.fw.one_pass 0",
                                "a packet is shaped once, by the first pipe or queue it meets");
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    return store_.sysctlbyname(name, oldp, oldlenp, newp, newlen);
}

int LinuxKernel::sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp,
                        const void *newp, size_t newlen)
{
    if (rtmsg_dump_request(mib, namelen, newp, oldlenp) != 0)
        return -1;
    if (!arp_) {
        errno = ENOENT;
        return -1;
    }
    return arp_->dump(oldp, oldlenp);
}

// ---------------------------------------------------------------------------

KernelProvider *linux_kernel_make(ClassifierMaps &maps, ShaperOps &shaper)
{
    return new LinuxKernel(maps, shaper);
}

KernelProvider *linux_kernel_start(const char *interfaces, std::string *err)
{
    // Never destroyed: threads may still make requests while the process
    // ends.
    static LinuxKernel *k = nullptr;
    if (k)
        return k;
    std::vector<std::string> ifaces = linux_shaped_interfaces(interfaces);
    auto sh = std::make_unique<Shaper>();
    if (!sh->start(ifaces, err))
        return nullptr;
    std::string names;
    for (const auto &i : ifaces)
        names += (names.empty() ? "" : " ") + i;
    syslog_msg(LOG_T_INF, ("kernel: linux; shaping on " + (names.empty() ? "no interface" : names) +
                           " through " + std::to_string(sh->trees()) +
                           " HTB trees (one per transmit queue)")
                              .c_str());
    Shaper *shaper = sh.release();
    k = new LinuxKernel(*shaper, *shaper);
    k->use_arp(new NeighTable);
    linux_watch_links(*shaper, k->lock());
    return k;
}

// The simulated kernel: descriptors, sysctl variables, the pf device, the
// clock, fault injection, and the provider calls that reach the firewall
// (fw.cpp) and the routing socket (route.cpp).
#include "kernel/sim/sim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kernel/route_msg.h"
#include "kernel/sim/sim_state.h"

namespace {

// A real descriptor, so that numbers are unique and close() works on them.
int new_fd()
{
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

struct IoctlName {
    unsigned long number;
    const char *name;
};
const IoctlName ioctl_names[] = {
    {DIOCSTARTALTQ, "DIOCSTARTALTQ"},
    {DIOCSTOPALTQ, "DIOCSTOPALTQ"},
    {DIOCGETALTQS, "DIOCGETALTQS"},
    {DIOCGETALTQ, "DIOCGETALTQ"},
};

const char *const other_fault_names[] = {
    "socket", "sysctl", "arp_dump", "arp_estimate", "arp_fetch", "route_open",
    "route_write", "route_read", "pf_open",
};

sim_rule_printer_fn rule_printer = nullptr;
std::mutex printer_mu;

}  // namespace

void sim_set_rule_printer(sim_rule_printer_fn fn)
{
    std::lock_guard<std::mutex> g(printer_mu);
    rule_printer = fn;
}

sim_rule_printer_fn sim_rule_printer()
{
    std::lock_guard<std::mutex> g(printer_mu);
    return rule_printer;
}

// ---------------------------------------------------------------------------
// Text helpers.

bool sim_parse_ip(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

bool sim_parse_mac(const char *text, uint8_t mac[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        int v = 0, digits = 0;
        while (digits < 2) {
            char c = *p;
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            v = v * 16 + d;
            digits++;
            p++;
        }
        if (digits == 0)
            return false;
        mac[i] = static_cast<uint8_t>(v);
        if (i < 5) {
            if (*p != ':')
                return false;
            p++;
        }
    }
    return *p == '\0';
}

std::string sim_mac_text(const uint8_t mac[6])
{
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

// ---------------------------------------------------------------------------
// State.

void SimKernel::State::reset_locked()
{
    store.reset();
    flows.clear();
    arp.clear();
    route_log.clear();
    route_pending.clear();
    altq_running = false;
    altq_queues.clear();
    faults.clear();
}

bool SimKernel::State::faulted(const std::string &key)
{
    auto it = faults.find(key);
    if (it == faults.end())
        return false;
    int err = it->second.err;
    if (it->second.count > 0 && --it->second.count == 0)
        faults.erase(it);
    errno = err;
    return true;
}

time_t SimKernel::State::now_locked()
{
    std::lock_guard<std::mutex> g(clock_mu);
    return time(nullptr) + clock_offset;
}

SimKernel::SimKernel() : st_(new State)
{
    st_->ifaces = {
        {"em0", 1, IFT_ETHER, 0x0a000001, 0xff000000},    // 10.0.0.1/8
        {"em1", 2, IFT_ETHER, 0xac100001, 0xfff00000},    // 172.16.0.1/12
        {"em2", 3, IFT_ETHER, 0xc0a80001, 0xffff0000},    // 192.168.0.1/16
        {"lo0", 4, IFT_LOOP, 0x7f000001, 0xff000000},     // 127.0.0.1/8
    };
    st_->reset_locked();
}

SimKernel::~SimKernel()
{
    delete st_;
}

void SimKernel::reset()
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->reset_locked();
}

// ---------------------------------------------------------------------------
// Raw socket and its options.

int SimKernel::socket(int domain, int type, int protocol)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (st_->faulted("socket"))
        return -1;
    if (domain != AF_INET || type != SOCK_RAW) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = new_fd();
    if (fd < 0)
        return -1;
    st_->raw_socks.insert(fd);
    return fd;
}

static int option_checks(SimKernel::State *st, int s, int level, int name)
{
    if (!st->raw_socks.count(s)) {
        errno = EBADF;
        return -1;
    }
    if (level != IPPROTO_IP) {
        errno = ENOPROTOOPT;
        return -1;
    }
    const char *n = kern_option_name(name);
    if (!n) {
        errno = ENOPROTOOPT;
        return -1;
    }
    // fail() files an option's fault under its name, also when given its number.
    if (st->faulted(n))
        return -1;
    return 0;
}

int SimKernel::getsockopt(int s, int level, int name, void *val, socklen_t *len)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (option_checks(st_, s, level, name) != 0)
        return -1;
    if (!len) {
        errno = EFAULT;
        return -1;
    }
    if (name == IP_DUMMYNET_DROPS_TAKE)
        return st_->drops_take(val, len);
    return st_->store.get(name, val, len);
}

int SimKernel::setsockopt(int s, int level, int name, const void *val, socklen_t len)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (option_checks(st_, s, level, name) != 0)
        return -1;
    if (st_->store.set(name, val, len) != 0)
        return -1;
    // A pipe or queue deleted takes its flows, and their drops, with it.
    if (name == IP_DUMMYNET_FLUSH) {
        st_->forget_flows(false, -1);
    } else if (name == IP_DUMMYNET_DEL) {
        dn_pipe p;
        memcpy(&p, val, sizeof p);
        if (p.pipe_nr > 0)
            st_->forget_flows(false, p.pipe_nr);
        else
            st_->forget_flows(true, p.fs.fs_nr);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// sysctl.

int SimKernel::sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                            size_t newlen)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (st_->faulted("sysctl") || st_->faulted(name))
        return -1;
    return st_->store.sysctlbyname(name, oldp, oldlenp, newp, newlen);
}

int SimKernel::sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen)
{
    bool estimate;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        if (rtmsg_dump_request(mib, namelen, newp, oldlenp) != 0)
            return -1;
        estimate = oldp == nullptr;
        if (st_->faulted("arp_dump") || st_->faulted(estimate ? "arp_estimate" : "arp_fetch"))
            return -1;
        if (st_->arp_dump(oldp, oldlenp) != 0)
            return -1;
    }
    if (estimate) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(st_->mu);
            hook = st_->arp_estimate_hook;
        }
        if (hook)
            hook();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Routing socket.

int SimKernel::route_open()
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (st_->faulted("route_open"))
        return -1;
    int fd = new_fd();
    if (fd < 0)
        return -1;
    st_->route_socks[fd] = std::move(st_->route_pending);
    st_->route_pending.clear();
    return fd;
}

ssize_t SimKernel::route_write(int s, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (!st_->route_socks.count(s)) {
        errno = EBADF;
        return -1;
    }
    if (st_->faulted("route_write"))
        return -1;
    return st_->route_write(s, buf, len);
}

ssize_t SimKernel::route_read(int s, void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(st_->mu);
    auto it = st_->route_socks.find(s);
    if (it == st_->route_socks.end()) {
        errno = EBADF;
        return -1;
    }
    if (st_->faulted("route_read"))
        return -1;
    return rtmsg_pop(it->second, buf, len);
}

int SimKernel::route_close(int s)
{
    std::lock_guard<std::mutex> g(st_->mu);
    auto it = st_->route_socks.find(s);
    if (it == st_->route_socks.end()) {
        errno = EBADF;
        return -1;
    }
    st_->route_socks.erase(it);
    return ::close(s);
}

void SimKernel::route_inject(int s, const void *msg, size_t len)
{
    std::lock_guard<std::mutex> g(st_->mu);
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    if (s < 0)
        st_->route_pending.emplace_back(p, p + len);
    else if (st_->route_socks.count(s))
        st_->route_socks[s].emplace_back(p, p + len);
}

std::vector<std::vector<uint8_t>> SimKernel::route_log() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->route_log;
}

void SimKernel::route_log_clear()
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->route_log.clear();
}

// ---------------------------------------------------------------------------
// pf device.

int SimKernel::pf_open(const char *path, int flags)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (st_->faulted("pf_open"))
        return -1;
    if (strcmp(path, "/dev/pf") != 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = new_fd();
    if (fd < 0)
        return -1;
    st_->pf_fds.insert(fd);
    return fd;
}

int SimKernel::pf_ioctl(int fd, unsigned long req, void *arg)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (!st_->pf_fds.count(fd)) {
        errno = EBADF;
        return -1;
    }
    for (const auto &n : ioctl_names)
        if (n.number == req && st_->faulted(n.name))
            return -1;
    switch (req) {
    case DIOCSTARTALTQ:
        if (st_->altq_running) {
            errno = EEXIST;
            return -1;
        }
        st_->altq_running = true;
        return 0;
    case DIOCSTOPALTQ:
        if (!st_->altq_running) {
            errno = ENOENT;
            return -1;
        }
        st_->altq_running = false;
        return 0;
    case DIOCGETALTQS: {
        auto *pa = static_cast<pfioc_altq *>(arg);
        pa->nr = static_cast<uint32_t>(st_->altq_queues.size());
        pa->ticket = 1;
        return 0;
    }
    case DIOCGETALTQ: {
        auto *pa = static_cast<pfioc_altq *>(arg);
        if (pa->nr >= st_->altq_queues.size()) {
            errno = EBUSY;
            return -1;
        }
        pa->altq = st_->altq_queues[pa->nr];
        return 0;
    }
    default:
        errno = ENODEV;
        return -1;
    }
}

int SimKernel::pf_close(int fd)
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (!st_->pf_fds.erase(fd)) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd);
}

bool SimKernel::altq_running() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->altq_running;
}

void SimKernel::set_altq_queues(const std::vector<pf_altq> &queues)
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->altq_queues = queues;
}

std::vector<pf_altq> SimKernel::altq_queues() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->altq_queues;
}

void SimKernel::add_altq_queue(const pf_altq &queue)
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->altq_queues.push_back(queue);
}

// ---------------------------------------------------------------------------
// Clock.

time_t SimKernel::now()
{
    return st_->now_locked();
}

void SimKernel::sleep(unsigned seconds)
{
    std::unique_lock<std::mutex> g(st_->clock_mu);
    time_t deadline = time(nullptr) + st_->clock_offset + static_cast<time_t>(seconds);
    for (;;) {
        time_t left = deadline - (time(nullptr) + st_->clock_offset);
        if (left <= 0)
            return;
        st_->clock_cv.wait_for(g, std::chrono::seconds(left));
    }
}

time_t SimKernel::advance(long seconds)
{
    time_t t;
    {
        std::lock_guard<std::mutex> g(st_->clock_mu);
        if (seconds > 0)
            st_->clock_offset += seconds;
        t = time(nullptr) + st_->clock_offset;
    }
    st_->clock_cv.notify_all();
    return t;
}

// ---------------------------------------------------------------------------
// Faults and the rest of the API.

bool SimKernel::fail(const std::string &what, int err, int count)
{
    std::string key = what;
    bool known = false;
    // A socket option by its name or its number.
    int opt = kern_option_number(what.c_str());
    if (opt < 0 && !what.empty() && what.size() < 10 &&
        what.find_first_not_of("0123456789") == std::string::npos &&
        std::to_string(std::stoi(what)) == what && kern_option_name(std::stoi(what)))
        opt = std::stoi(what);
    if (opt >= 0) {
        key = kern_option_name(opt);
        known = true;
    }
    for (const auto &n : ioctl_names)
        known = known || what == n.name;
    for (const char *n : other_fault_names)
        known = known || what == n;
    std::lock_guard<std::mutex> g(st_->mu);
    known = known || st_->store.has_var(what);
    if (!known || count == 0)
        return false;
    st_->faults[key] = SimFault{err, count};
    return true;
}

void SimKernel::fail_clear()
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->faults.clear();
}

bool SimKernel::sysctl_value(const std::string &name, long *value) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    if (!st_->store.has_var(name))
        return false;
    *value = st_->store.var(name.c_str());
    return true;
}

void SimKernel::set_arp_estimate_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(st_->mu);
    st_->arp_estimate_hook = std::move(hook);
}

SimKernel &sim_kernel()
{
    // Never destroyed: threads may still make requests while the process
    // ends.
    static SimKernel *k = new SimKernel;
    return *k;
}

// The linux kernel provider. Requests are answered by a rule store of its
// own (kernel/rule_store.h: rules, pipes, queues, lookup tables, sysctl
// variables), so that listings, deletes, moves, set masks and errors behave
// exactly alike; every change it accepts is then carried into the kernel:
//
// - each rule is indexed by its one address (or prefix) and direction; every
//   such key gets, in the classifier's map, the chain of rules that a packet
//   of that key meets in rule order (count rules and rules of one protocol,
//   then the rule that decides for every protocol);
// - each pipe is an HTB class on one of the IFB devices (two HTB trees per
//   CPU, each pipe on the tree with the fewest), each member of a masked
//   queue a child class of its pipe's class; rules point at their class;
// - every rule has a counter slot in the classifier, counting from the
//   moment the rule is added; the counters the store's records show are
//   derived from those cumulative counters, never zeroed in the kernel.
//
// A rule or a shaper configuration that the classifier or HTB cannot carry
// out is refused with EOPNOTSUPP before anything is changed.
#include "kernel/linux/linux.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/linux/cls_maps.h"
#include "kernel/linux/neigh.h"
#include "kernel/linux/nl.h"
#include "kernel/linux/shaper.h"
#include "kernel/route_msg.h"
#include "kernel/rule_store.h"
#include "misc.h"

namespace {

uint32_t maskof(unsigned m)
{
    return m == 0 ? 0 : 0xffffffffu << (32 - m);
}

// A classifier key: direction, address (host order, masked) and width.
struct Key {
    uint8_t dir;
    uint32_t addr;
    uint8_t mlen;
    bool operator<(const Key &o) const
    {
        if (dir != o.dir)
            return dir < o.dir;
        if (addr != o.addr)
            return addr < o.addr;
        return mlen < o.mlen;
    }
    bool operator==(const Key &o) const
    {
        return dir == o.dir && addr == o.addr && mlen == o.mlen;
    }
};

enum Target { T_NONE, T_PIPE, T_QUEUE };

struct Rule {
    uint16_t num = 0;
    uint8_t set = 0;
    uint64_t order = 0;  // number, then arrival: the store's order
    Key key{};
    uint8_t proto = 0;  // the IPv4 protocol it matches; 0: every protocol
    uint32_t act = KOLVD_ACT_PASS;
    Target target = T_NONE;
    uint16_t target_nr = 0;
    uint32_t slot = 0;
    bool has_member = false;
    uint32_t member = 0;
    // Derived counters: what the records show is the cumulative count
    // less base. read_*: the cumulative count the last listing showed.
    uint64_t base_p = 0, base_b = 0, read_p = 0, read_b = 0;
    bool read = false;
};

struct Pipe {
    int dev = 0;  // its IFB device; its queues' members live there too
    uint16_t minor = 0;
    int64_t bw = 0;  // bits per second
    bool bytes = false;
    uint32_t limit = 50;
    int children = 0;
    // What its class had sent when the pipe got it (a class kept from a
    // deleted pipe has sent that one's traffic).
    uint64_t base_p = 0, base_b = 0;
};

// The class of a deleted pipe, kept for the next pipe made: the kernel's
// cost of making a class grows with every class on the machine, that of
// changing one does not.
struct SpareClass {
    int dev;
    uint16_t minor;
    bool bytes;  // its leaf FIFO, as the deleted pipe had it
    uint32_t limit;
};
const size_t max_spare_classes = 256;

struct Member {
    uint16_t minor = 0;
    int refs = 0;
};

struct Queue {
    dn_flow_set cfg{};
    bool live = false;  // its parent pipe exists: members have classes
    std::map<uint32_t, Member> members;
};

uint64_t order_of(uint16_t num, uint64_t id)
{
    return (static_cast<uint64_t>(num) << 40) | id;
}

// A change of a classifier map that the kernel refused for the moment (a
// bucket busy, no memory yet for an entry while deleted ones wait to be
// freed, the map full until those are) is made again after short waits.
// 0, or -errno.
bool map_transient(int err)
{
    return err == EBUSY || err == EAGAIN || err == ENOMEM || err == E2BIG || err == ENOSPC;
}

int map_update(int fd, const void *key, const void *val)
{
    for (int attempt = 0;; attempt++) {
        if (bpf_map_update_elem(fd, key, val, BPF_ANY) == 0)
            return 0;
        int e = errno;
        if (!map_transient(e) || attempt + 1 >= 10)
            return -e;
        nl_backoff(attempt);
    }
}

int map_delete(int fd, const void *key)
{
    for (int attempt = 0;; attempt++) {
        if (bpf_map_delete_elem(fd, key) == 0)
            return 0;
        int e = errno;
        if (e == ENOENT)
            return 0;
        if (!map_transient(e) || attempt + 1 >= 10)
            return -e;
        nl_backoff(attempt);
    }
}

std::string ip_text(uint32_t host_order)
{
    struct in_addr a;
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

class LinuxKernel final : public KernelProvider {
public:
    bool start(const char *interfaces, std::string *err);

    const char *name() const override { return "linux"; }
    int socket(int domain, int type, int protocol) override;
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override;
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override;
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override;
    int sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
    int route_open() override { return arp_.open(); }
    ssize_t route_write(int s, const void *buf, size_t len) override
    {
        return arp_.write(s, buf, len);
    }
    ssize_t route_read(int s, void *buf, size_t len) override { return arp_.read(s, buf, len); }
    int route_close(int s) override { return arp_.close(s); }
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

private:
    // A thread of its own: gives the classifier again to a shaped interface
    // that was made again.
    void watch_links();

    // Whether s is one of our raw sockets and level the firewall's (errno
    // set when not). Under mu_.
    bool fw_socket(int s, int level);
    int fw_request(int name, void *val, socklen_t *len, bool get);
    int refuse(const std::string &what, const std::string &why);
    // A request that the kernel below could not carry out (err: -errno):
    // logged, and refused with that error.
    int refuse_kernel(const std::string &what, const std::string &why, int err);

    // rules
    int add_rule(void *val, socklen_t *len, bool get);
    int del_request(const void *val, socklen_t len);
    int zero_request(const void *val, socklen_t len, bool resetlog);
    int take_request(void *val, socklen_t *len);
    int get_request(void *val, socklen_t *len);
    bool shape_of(const ip_fw *f, Rule *r, std::string *why);
    bool member_of(const Rule &r, const dn_flow_set &fs, uint32_t *m, std::string *why);
    void remove_rule(std::map<uint64_t, Rule>::iterator it);
    void dirty_rule(const Rule &r);
    kolvd_cls_chain chain_of(const Key &k, bool *truncated);
    // Carries the changed keys into the classifier; a key the kernel
    // refused stays to be carried at the next change. 0, or the first
    // refusal's -errno.
    int flush_dirty();
    uint32_t classid_of(const Rule &r, uint32_t *dev);

    // counters
    void cumulative(uint32_t slot, uint64_t *p, uint64_t *b);
    void zero_rule(Rule &r);

    // shaper
    int pipe_config(const dn_pipe &p);
    // Gives a new pipe its class at rate: a deleted pipe's, changed, or a
    // new one. 0, or -errno when it can have none.
    int pipe_class(Pipe &pp, uint64_t rate);
    // A class no rule leads to any more: kept for the next pipe, or gone.
    void class_release(int dev, uint16_t minor, bool bytes, uint32_t limit);
    int pipe_delete(int nr);
    void queue_sync(int nr);
    void queue_teardown(Queue &q);
    // A member's class under its queue's pipe (once per member; refs
    // counted). 0, or -errno when it can have none.
    int member_add(Queue &q, uint32_t m);
    void member_drop(Queue &q, uint32_t m);
    int pipe_device();
    uint16_t minor_alloc(int dev);
    void minor_free(int dev, uint16_t m);
    void shaper_flush();
    int pipe_listing(void *val, socklen_t *len);
    void kcheck(int r, const char *what);

    std::mutex mu_;
    RuleStore store_;
    std::set<int> socks_;
    Shaper sh_;
    NeighTable arp_;
    int ncpu_ = 1;
    std::vector<kolvd_cls_count> cntbuf_;

    std::map<uint64_t, Rule> rules_;
    uint64_t next_id_ = 1;
    uint32_t disabled_ = 0;
    std::map<Key, std::vector<uint64_t>> keys_;
    // How many keys there are of each direction and width: a chain looks
    // only at the widths in use (mostly 32 alone, a host's address).
    uint32_t widths_[3][33] = {};
    std::map<Key, kolvd_cls_chain> installed_;
    std::set<Key> dirty_;
    std::map<uint16_t, std::set<uint64_t>> pipe_rules_, queue_rules_;
    // Slots of deleted rules, reused oldest first and only once every slot
    // has been used: a packet that the classifier was counting for a rule as
    // it went is not counted for a new rule in its slot.
    std::deque<uint32_t> free_slots_;
    uint32_t next_slot_ = 1;
    Rule default_;  // rule 65535: its counters

    std::map<int, Pipe> pipes_;
    std::map<int, Queue> queues_;
    // Per IFB device: the minors in use, and how many pipes it holds.
    std::vector<std::vector<bool>> minor_used_;
    std::vector<uint32_t> minor_hint_;
    std::vector<int> dev_pipes_;  // pipes and spare classes
    int trees_ = 1;               // devices made at start, and at each growth
    std::vector<SpareClass> spares_;
};

// ---------------------------------------------------------------------------

bool LinuxKernel::start(const char *interfaces, std::string *err)
{
    std::vector<std::string> ifaces = linux_shaped_interfaces(interfaces);
    if (!sh_.start(ifaces, err))
        return false;
    int n = libbpf_num_possible_cpus();
    ncpu_ = n > 0 ? n : 1;
    cntbuf_.resize(static_cast<size_t>(ncpu_));
    default_.num = IPFW_DEFAULT_RULE;
    default_.slot = KOLVD_SLOT_DEFAULT;
    cumulative(KOLVD_SLOT_DEFAULT, &default_.base_p, &default_.base_b);
    // Two HTB trees (IFB devices) per CPU: each tree has its own lock and
    // its own thread that sends on what it released, on one CPU at a time,
    // so subscribers spread over the trees are shaped side by side. With
    // one tree per CPU, a busy subscriber's upload and another's download
    // (or their acknowledgements) shared a tree too often: 16 TCP flows
    // through 15 trees got 0.45 of the unshaped router, through 30 trees
    // 0.73 to 0.93.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    trees_ = static_cast<int>(std::clamp<long>(2 * cpus, 1, KOLVD_MAX_IFB / 2));
    while (sh_.devices() < trees_)
        if (sh_.add_device(err) < 0)
            return false;
    std::string names;
    for (const auto &i : ifaces)
        names += (names.empty() ? "" : " ") + i;
    syslog_msg(LOG_T_INF, ("kernel: linux; shaping on " + (names.empty() ? "no interface" : names) +
                           " through " + std::to_string(trees_) + " HTB trees (" KOLVD_IFB_PREFIX
                           "0 ...)")
                              .c_str());
    // The watcher of the shaped interfaces never takes the daemon's signals:
    // a reload request must interrupt the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(&LinuxKernel::watch_links, this).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void LinuxKernel::watch_links()
{
    pollfd p{sh_.link_fd(), POLLIN, 0};
    for (;;) {
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog_msg(LOG_T_ERR, (std::string("kernel: watching the shaped interfaces: ") +
                                   strerror(errno))
                                      .c_str());
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        sh_.reattach();
    }
}

int LinuxKernel::refuse_kernel(const std::string &what, const std::string &why, int err)
{
    syslog_msg(LOG_T_ERR,
               ("kernel: " + what + " refused: " + why + ": " + strerror(-err)).c_str());
    errno = -err;
    return -1;
}

int LinuxKernel::refuse(const std::string &what, const std::string &why)
{
    syslog_msg(LOG_T_ERR,
               ("kernel: " + what + " cannot be enforced on this kernel: " + why).c_str());
    errno = EOPNOTSUPP;
    return -1;
}

void LinuxKernel::kcheck(int r, const char *what)
{
    if (r < 0)
        syslog_msg(LOG_T_ERR, (std::string("kernel: ") + what + ": " + strerror(-r)).c_str());
}

int LinuxKernel::socket(int domain, int type, int protocol)
{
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

int LinuxKernel::fw_request(int name, void *val, socklen_t *len, bool get)
{
    switch (name) {
    case IP_FW_ADD:
        return add_rule(val, len, get);
    case IP_FW_DEL:
        return del_request(val, *len);
    case IP_FW_FLUSH: {
        if (store_.set(name, val, *len) < 0)
            return -1;
        for (auto it = rules_.begin(); it != rules_.end();)
            if (it->second.set != IPFW_RESVD_SET)
                remove_rule(it++);
            else
                ++it;
        flush_dirty();
        return 0;
    }
    case IP_FW_ZERO:
    case IP_FW_RESETLOG:
        return zero_request(val, *len, name == IP_FW_RESETLOG);
    case IP_FW_GET:
        return get ? get_request(val, len) : (errno = EINVAL, -1);
    case IP_FW_COUNTERS_TAKE:
        return get ? take_request(val, len) : (errno = EINVAL, -1);
    case IP_DUMMYNET_CONFIGURE: {
        if (!val || *len < sizeof(dn_pipe)) {
            errno = EINVAL;
            return -1;
        }
        dn_pipe p;
        memcpy(&p, val, sizeof p);
        return pipe_config(p);
    }
    case IP_DUMMYNET_DEL: {
        if (store_.set(name, val, *len) < 0)
            return -1;
        dn_pipe p;
        memcpy(&p, val, sizeof p);
        return pipe_delete(p.pipe_nr > 0 ? p.pipe_nr : -static_cast<int>(p.fs.fs_nr));
    }
    case IP_DUMMYNET_GET:
        return get ? pipe_listing(val, len) : (errno = EINVAL, -1);
    case IP_DUMMYNET_FLUSH:
        if (store_.set(name, val, *len) < 0)
            return -1;
        shaper_flush();
        return 0;
    default:
        // Lookup tables, the shaper's listing, NAT: the store's answers.
        return get ? store_.get(name, val, len)
                   : store_.set(name, val, *len);
    }
}

// ---------------------------------------------------------------------------
// Rules.

bool LinuxKernel::shape_of(const ip_fw *f, Rule *r, std::string *why)
{
    const uint32_t *w = reinterpret_cast<const uint32_t *>(f->cmd);
    bool have_addr = false, have_proto = false;
    r->key = Key{KOLVD_DIR_SRC, 0, 0};
    for (const InsnStep &s : InsnWalk(f)) {
        const ipfw_insn *c = s.insn;
        const int l = s.len, pos = s.pos;
        if (l == 0)
            break;
        const char *name = ipfw_opcode_name(c->opcode);
        std::string op = name ? name : std::to_string(c->opcode);
        if (c->len & (F_NOT | F_OR)) {
            *why = "negated or or-ed match (" + op + ")";
            return false;
        }
        if (!s.action) {
            switch (c->opcode) {
            case O_NOP:
            case O_IP4:
                break;
            case O_PROTO:
                if (have_proto) {
                    *why = "more than one protocol to match";
                    return false;
                }
                // The classifier's protocol 0 means every protocol.
                if (c->arg1 == 0 || c->arg1 > 255) {
                    *why = "protocol " + std::to_string(c->arg1);
                    return false;
                }
                r->proto = static_cast<uint8_t>(c->arg1);
                have_proto = true;
                break;
            case O_IP_SRC:
            case O_IP_DST:
            case O_IP_SRC_MASK:
            case O_IP_DST_MASK: {
                bool mask = c->opcode == O_IP_SRC_MASK || c->opcode == O_IP_DST_MASK;
                if (have_addr) {
                    *why = "more than one address to match";
                    return false;
                }
                if (mask && l != 3) {
                    *why = "an address list";
                    return false;
                }
                uint32_t a = ntohl(w[pos + 1]);
                uint32_t m = mask ? ntohl(w[pos + 2]) : 0xffffffffu;
                unsigned width = static_cast<unsigned>(__builtin_popcount(m));
                if (maskof(width) != m) {
                    *why = "a mask that is no prefix";
                    return false;
                }
                r->key = Key{static_cast<uint8_t>(c->opcode == O_IP_SRC || c->opcode == O_IP_SRC_MASK
                                                      ? KOLVD_DIR_SRC
                                                      : KOLVD_DIR_DST),
                             a & m, static_cast<uint8_t>(width)};
                have_addr = true;
                break;
            }
            default:
                *why = "match option " + op;
                return false;
            }
        } else {
            switch (c->opcode) {
            case O_ACCEPT:
                r->act = KOLVD_ACT_PASS;
                break;
            case O_DENY:
                r->act = KOLVD_ACT_DROP;
                break;
            case O_COUNT:
                r->act = KOLVD_ACT_COUNT;
                break;
            case O_PIPE:
            case O_QUEUE:
                if (c->arg1 == IP_FW_TABLEARG) {
                    *why = "a pipe taken from a lookup table";
                    return false;
                }
                r->act = KOLVD_ACT_SHAPE;
                r->target = c->opcode == O_PIPE ? T_PIPE : T_QUEUE;
                r->target_nr = c->arg1;
                break;
            default:
                *why = "action " + op;
                return false;
            }
        }
    }
    return true;
}

bool LinuxKernel::member_of(const Rule &r, const dn_flow_set &fs, uint32_t *m, std::string *why)
{
    const ipfw_flow_id &fm = fs.flow_mask;
    *m = 0;
    if (!(fs.flags_fs & DN_HAVE_FLOW_MASK))
        return true;
    static const uint8_t zero6[16] = {};
    if (fm.dst_port || fm.src_port || fm.proto || fm.flow_id6 ||
        memcmp(&fm.src_ip6, zero6, 16) || memcmp(&fm.dst_ip6, zero6, 16) ||
        (fm.src_ip && fm.dst_ip)) {
        *why = "queue " + std::to_string(fs.fs_nr) + " separates flows by more than one address";
        return false;
    }
    uint32_t mask = fm.src_ip ? fm.src_ip : fm.dst_ip;
    uint8_t dir = fm.src_ip ? KOLVD_DIR_SRC : KOLVD_DIR_DST;
    if (mask == 0)
        return true;
    if (r.key.dir != dir || (maskof(r.key.mlen) & mask) != mask) {
        *why = "queue " + std::to_string(fs.fs_nr) + " separates flows by " +
               (dir == KOLVD_DIR_SRC ? "source" : "destination") +
               " address, which rule " + std::to_string(r.num) + " does not fix";
        return false;
    }
    *m = r.key.addr & mask;
    return true;
}

void LinuxKernel::dirty_rule(const Rule &r)
{
    dirty_.insert(r.key);
    if (r.key.mlen == 32)
        return;
    uint32_t hi = r.key.addr | ~maskof(r.key.mlen);
    for (auto it = keys_.lower_bound(Key{r.key.dir, r.key.addr, 0});
         it != keys_.end() && it->first.dir == r.key.dir && it->first.addr <= hi; ++it)
        dirty_.insert(it->first);
}

kolvd_cls_chain LinuxKernel::chain_of(const Key &k, bool *truncated)
{
    std::vector<const Rule *> rs;
    for (unsigned m = 0; m <= k.mlen; m++) {
        if (!widths_[k.dir][m])
            continue;
        auto it = keys_.find(Key{k.dir, k.addr & maskof(m), static_cast<uint8_t>(m)});
        if (it == keys_.end())
            continue;
        for (uint64_t o : it->second) {
            const Rule &r = rules_.at(o);
            if (!((disabled_ >> r.set) & 1))
                rs.push_back(&r);
        }
    }
    std::sort(rs.begin(), rs.end(),
              [](const Rule *a, const Rule *b) { return a->order < b->order; });
    kolvd_cls_chain c{};
    *truncated = false;
    for (const Rule *r : rs) {
        if (c.n == KOLVD_CLS_CHAIN) {
            *truncated = true;
            break;
        }
        kolvd_cls_step &s = c.s[c.n++];
        s.order = r->order;
        s.slot = r->slot;
        s.action = r->act;
        s.classid = r->act == KOLVD_ACT_SHAPE ? classid_of(*r, &s.dev) : 0;
        s.proto = r->proto;
        if (r->act != KOLVD_ACT_COUNT && r->proto == 0)
            break;
    }
    return c;
}

int LinuxKernel::flush_dirty()
{
    int result = 0;
    std::set<Key> refused;
    for (const Key &k : dirty_) {
        kolvd_cls_key bk{};
        bk.prefixlen = 16 + k.mlen;
        bk.dir = k.dir;
        uint32_t a = htonl(k.addr);
        memcpy(bk.addr, &a, 4);
        int fd = k.mlen == 32 ? sh_.hosts_fd() : sh_.rules_fd();
        if (!keys_.count(k)) {
            if (!installed_.count(k))
                continue;
            if (int r = map_delete(fd, &bk); r < 0) {
                syslog_msg(LOG_T_ERR, (std::string("kernel: classifier map: ") + strerror(-r)).c_str());
                refused.insert(k);
                result = result ? result : r;
                continue;
            }
            installed_.erase(k);
            continue;
        }
        bool truncated;
        kolvd_cls_chain c = chain_of(k, &truncated);
        if (truncated)
            syslog_msg(LOG_T_ERR, ("kernel: more rules meet " + ip_text(k.addr) + "/" +
                                   std::to_string(k.mlen) + " than the classifier follows")
                                      .c_str());
        auto it = installed_.find(k);
        if (it != installed_.end() && memcmp(&it->second, &c, sizeof c) == 0)
            continue;
        if (int r = map_update(fd, &bk, &c); r < 0) {
            syslog_msg(LOG_T_ERR, (std::string("kernel: classifier map: ") + strerror(-r)).c_str());
            refused.insert(k);
            result = result ? result : r;
            continue;
        }
        installed_[k] = c;
    }
    dirty_ = std::move(refused);
    return result;
}

uint32_t LinuxKernel::classid_of(const Rule &r, uint32_t *dev)
{
    *dev = 0;
    if (r.target == T_PIPE) {
        auto it = pipes_.find(r.target_nr);
        if (it == pipes_.end())
            return 0;
        *dev = static_cast<uint32_t>(it->second.dev);
        return htb_classid(it->second.minor);
    }
    if (r.target == T_QUEUE && r.has_member) {
        auto q = queues_.find(r.target_nr);
        if (q == queues_.end() || !q->second.live)
            return 0;
        auto m = q->second.members.find(r.member);
        auto p = pipes_.find(q->second.cfg.parent_nr);
        if (m == q->second.members.end() || p == pipes_.end())
            return 0;
        *dev = static_cast<uint32_t>(p->second.dev);
        return htb_classid(m->second.minor);
    }
    return 0;
}

int LinuxKernel::add_rule(void *val, socklen_t *len, bool get)
{
    if (!val || *len < sizeof(ip_fw))
        return store_.get(IP_FW_ADD, val, len);
    std::vector<uint32_t> words((*len + 3) / 4, 0);
    memcpy(words.data(), val, *len);
    const ip_fw *f = reinterpret_cast<const ip_fw *>(words.data());
    // Checked whole before anything here reads an instruction.
    if (int e = rule_store_check(f, *len)) {
        errno = e;
        return -1;
    }
    Rule r;
    std::string why;
    std::string what = "rule " + std::to_string(f->rulenum);
    if (!shape_of(f, &r, &why))
        return refuse(what, why);
    if (r.target == T_QUEUE) {
        auto q = queues_.find(r.target_nr);
        if (q != queues_.end()) {
            if (!member_of(r, q->second.cfg, &r.member, &why))
                return refuse(what, why);
            r.has_member = true;
        }
    }
    if (free_slots_.empty() && next_slot_ >= KOLVD_CLS_SLOTS)
        return refuse(what, "no counter slot left");
    // A queue's member gets its class first: a rule whose member can have
    // none is refused.
    Queue *mq = nullptr;
    if (r.has_member && queues_[r.target_nr].live) {
        mq = &queues_[r.target_nr];
        if (int e = member_add(*mq, r.member); e < 0)
            return refuse_kernel(what + " (a member of queue " + std::to_string(r.target_nr) + ")",
                                 "no shaper class", e);
    }
    // The store decides (number, set, errors) and gives the number.
    std::vector<uint32_t> copy = words;
    socklen_t l = *len;
    if (store_.get(IP_FW_ADD, copy.data(), &l) < 0) {
        int e = errno;
        if (mq)
            member_drop(*mq, r.member);
        errno = e;
        return -1;
    }
    const ip_fw *added = reinterpret_cast<const ip_fw *>(copy.data());
    if (get)
        static_cast<ip_fw *>(val)->rulenum = added->rulenum;
    r.num = added->rulenum;
    r.set = added->set;
    r.order = order_of(r.num, next_id_++);
    if (next_slot_ < KOLVD_CLS_SLOTS) {
        r.slot = next_slot_++;
    } else {
        r.slot = free_slots_.front();
        free_slots_.pop_front();
    }
    cumulative(r.slot, &r.base_p, &r.base_b);
    if (r.target == T_PIPE)
        pipe_rules_[r.target_nr].insert(r.order);
    else if (r.target == T_QUEUE)
        queue_rules_[r.target_nr].insert(r.order);
    std::vector<uint64_t> &at = keys_[r.key];
    if (at.empty())
        widths_[r.key.dir][r.key.mlen]++;
    at.push_back(r.order);
    auto it = rules_.emplace(r.order, r).first;
    // Keys an earlier change could not carry into the classifier wait in
    // dirty_; this rule's are looked at alone first.
    std::set<Key> earlier = std::move(dirty_);
    dirty_.clear();
    dirty_rule(it->second);
    bool truncated = false;
    for (const Key &k : dirty_) {
        chain_of(k, &truncated);
        if (truncated)
            break;
    }
    // Undone before the kernel saw anything (the store's copy goes with its
    // number and set), when it is the only rule of its number in its set.
    uint32_t word = IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, r.set, r.num);
    int same = 0;
    for (auto i = rules_.lower_bound(order_of(r.num, 0));
         i != rules_.end() && i->second.num == r.num; ++i)
        same += i->second.set == r.set;
    auto undo = [&]() {
        store_.set(IP_FW_DEL, &word, sizeof word);
        remove_rule(it);
    };
    if (truncated && same == 1) {
        // Too many count rules in front of one address.
        dirty_.clear();
        undo();
        dirty_ = std::move(earlier);
        return refuse(what, "more count or protocol rules before it than the classifier follows");
    }
    std::set<Key> mine = dirty_;
    int e = flush_dirty();
    bool carried = std::none_of(mine.begin(), mine.end(), [&](const Key &k) { return dirty_.count(k); });
    if (!carried && same == 1) {
        // The classifier's map refused the rule's keys, and went on
        // refusing: the rule is taken back, its keys as they were.
        undo();
        dirty_.insert(earlier.begin(), earlier.end());
        flush_dirty();
        return refuse_kernel(what, "the classifier's map refused it", e);
    }
    dirty_.insert(earlier.begin(), earlier.end());
    flush_dirty();
    return 0;
}

void LinuxKernel::remove_rule(std::map<uint64_t, Rule>::iterator it)
{
    Rule &r = it->second;
    dirty_rule(r);
    auto k = keys_.find(r.key);
    if (k != keys_.end()) {
        auto &v = k->second;
        v.erase(std::remove(v.begin(), v.end(), r.order), v.end());
        if (v.empty()) {
            widths_[r.key.dir][r.key.mlen]--;
            keys_.erase(k);
        }
    }
    if (r.target == T_PIPE)
        pipe_rules_[r.target_nr].erase(r.order);
    else if (r.target == T_QUEUE) {
        queue_rules_[r.target_nr].erase(r.order);
        auto q = queues_.find(r.target_nr);
        if (r.has_member && q != queues_.end() && q->second.live)
            member_drop(q->second, r.member);
    }
    free_slots_.push_back(r.slot);
    rules_.erase(it);
}

int LinuxKernel::del_request(const void *val, socklen_t len)
{
    if (store_.set(IP_FW_DEL, val, len) < 0)
        return -1;
    auto each = [&](auto pred, auto fn) {
        for (auto it = rules_.begin(); it != rules_.end();) {
            auto cur = it++;
            if (pred(cur->second))
                fn(cur);
        }
    };
    auto set_to = [&](uint8_t s) {
        return [this, s](std::map<uint64_t, Rule>::iterator it) {
            dirty_rule(it->second);
            it->second.set = s;
        };
    };
    auto drop = [this](std::map<uint64_t, Rule>::iterator it) { remove_rule(it); };
    if (len == 8) {
        uint32_t m[2];
        memcpy(m, val, sizeof m);
        uint32_t now = (disabled_ | m[0]) & ~m[1] & ~(1u << IPFW_RESVD_SET);
        uint32_t changed = now ^ disabled_;
        disabled_ = now;
        for (auto &kv : rules_)
            if ((changed >> kv.second.set) & 1)
                dirty_rule(kv.second);
        flush_dirty();
        return 0;
    }
    uint32_t w;
    memcpy(&w, val, sizeof w);
    unsigned num = w & 0xffff, set = (w >> 16) & 0xff, cmd = (w >> 24) & 0xff;
    switch (cmd) {
    case IPFW_DEL_RULE: {
        auto lo = rules_.lower_bound(order_of(static_cast<uint16_t>(num), 0));
        while (lo != rules_.end() && lo->second.num == num)
            remove_rule(lo++);
        break;
    }
    case IPFW_DEL_SET:
        each([&](const Rule &r) { return r.set == num; }, drop);
        break;
    case IPFW_MOVE_RULE:
        each([&](const Rule &r) { return r.num == num; }, set_to(static_cast<uint8_t>(set)));
        break;
    case IPFW_MOVE_SET:
        each([&](const Rule &r) { return r.set == num; }, set_to(static_cast<uint8_t>(set)));
        break;
    case IPFW_SWAP_SETS:
        for (auto &kv : rules_) {
            Rule &r = kv.second;
            if (r.set == num || r.set == set) {
                dirty_rule(r);
                r.set = static_cast<uint8_t>(r.set == num ? set : num);
            }
        }
        break;
    case IPFW_DEL_RULE_IN_SET:
        each([&](const Rule &r) { return r.num == num && r.set == set; }, drop);
        break;
    }
    flush_dirty();
    return 0;
}

// ---------------------------------------------------------------------------
// Counters.

void LinuxKernel::cumulative(uint32_t slot, uint64_t *p, uint64_t *b)
{
    *p = 0;
    *b = 0;
    if (bpf_map_lookup_elem(sh_.counters_fd(), &slot, cntbuf_.data()) < 0)
        return;
    for (const auto &c : cntbuf_) {
        *p += c.pkts;
        *b += c.bytes;
    }
}

void LinuxKernel::zero_rule(Rule &r)
{
    // What the last listing showed goes; bytes counted since stay for the
    // next one (no listing since the last zero: everything goes).
    if (r.read) {
        r.base_p = r.read_p;
        r.base_b = r.read_b;
    } else {
        cumulative(r.slot, &r.base_p, &r.base_b);
    }
    r.read = false;
}

int LinuxKernel::zero_request(const void *val, socklen_t len, bool resetlog)
{
    int name = resetlog ? IP_FW_RESETLOG : IP_FW_ZERO;
    if (store_.set(name, val, len) < 0)
        return -1;
    if (resetlog)
        return 0;
    if (len == 0 || !val) {
        for (auto &kv : rules_)
            zero_rule(kv.second);
        zero_rule(default_);
        return 0;
    }
    uint32_t w;
    memcpy(&w, val, sizeof w);
    uint16_t num = static_cast<uint16_t>(w & 0xffff);
    if (num == IPFW_DEFAULT_RULE) {
        zero_rule(default_);
        return 0;
    }
    for (auto it = rules_.lower_bound(order_of(num, 0)); it != rules_.end() && it->second.num == num;
         ++it)
        if (!(w & IPFW_ZERO_IN_SET) || it->second.set == ((w >> 16) & 0xff))
            zero_rule(it->second);
    return 0;
}

int LinuxKernel::take_request(void *val, socklen_t *len)
{
    if (!val || *len < sizeof(ipfw_counters_take)) {
        errno = EINVAL;
        return -1;
    }
    // The store decides which rules there are (and deletes them when asked).
    ipfw_counters_take t;
    memcpy(&t, val, sizeof t);
    ipfw_counters_take st = t;
    socklen_t l = sizeof st;
    if (store_.get(IP_FW_COUNTERS_TAKE, &st, &l) < 0)
        return -1;
    t.rules = 0;
    t.pcnt = 0;
    t.bcnt = 0;
    uint16_t num = static_cast<uint16_t>(t.rule & 0xffff);
    bool in_set = t.rule & IPFW_ZERO_IN_SET;
    bool remove = t.rule & IPFW_TAKE_DELETE;
    unsigned set = (t.rule >> 16) & 0xff;
    std::vector<Rule *> taken;
    if (num == IPFW_DEFAULT_RULE) {
        if (!in_set || set == IPFW_RESVD_SET)
            taken.push_back(&default_);
    } else {
        for (auto it = rules_.lower_bound(order_of(num, 0));
             it != rules_.end() && it->second.num == num; ++it)
            if (!in_set || it->second.set == set)
                taken.push_back(&it->second);
    }
    std::vector<Rule> gone;
    if (remove) {
        // Out of the classifier first, then the counters' last word.
        for (Rule *r : taken)
            gone.push_back(*r);
        for (const Rule &r : gone)
            remove_rule(rules_.find(r.order));
        flush_dirty();
        taken.clear();
        for (Rule &r : gone)
            taken.push_back(&r);
    }
    for (Rule *r : taken) {
        uint64_t p, b;
        cumulative(r->slot, &p, &b);
        t.rules++;
        t.pcnt += p - r->base_p;
        t.bcnt += b - r->base_b;
        r->base_p = p;
        r->base_b = b;
        r->read = false;
    }
    memcpy(val, &t, sizeof t);
    *len = sizeof t;
    return 0;
}

int LinuxKernel::get_request(void *val, socklen_t *len)
{
    if (store_.get(IP_FW_GET, val, len) < 0)
        return -1;
    // The store's records in its order, ours alike: put the derived counters
    // into every record delivered whole.
    uint8_t *buf = static_cast<uint8_t *>(val);
    size_t off = 0, have = *len;
    auto it = rules_.begin();
    while (off + sizeof(ip_fw) <= have) {
        ip_fw h;
        memcpy(&h, buf + off, sizeof h);
        size_t size = RULESIZE(&h);
        if (off + size > have)
            break;
        Rule *r = nullptr;
        if (h.rulenum == IPFW_DEFAULT_RULE) {
            r = &default_;
            // This kernel's default is to let packets through: filtering is
            // the router's own firewall's business.
            buf[off + offsetof(ip_fw, cmd)] = O_ACCEPT;
        } else if (it != rules_.end() && it->second.num == h.rulenum) {
            r = &it->second;
            ++it;
        }
        if (r) {
            uint64_t p, b;
            cumulative(r->slot, &p, &b);
            r->read_p = p;
            r->read_b = b;
            r->read = true;
            uint64_t dp = p - r->base_p, db = b - r->base_b;
            memcpy(buf + off + offsetof(ip_fw, pcnt), &dp, sizeof dp);
            memcpy(buf + off + offsetof(ip_fw, bcnt), &db, sizeof db);
        }
        off += size;
        if (h.rulenum == IPFW_DEFAULT_RULE)
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Shaper.

// A few hundred pipes per IFB device: the kernel's cost of adding a class
// grows with the classes of its tree. Room is left for group members.
const int pipes_per_device = 512;

// The rate of a pipe without a limit (bandwidth 0): far above what any
// interface carries.
const uint64_t unlimited_bits = 1000000000000ull;

// The queue of a pipe or member whose size is not configured: 100 ms of its
// rate in bytes (at least 50 full frames, at most 32 MB), so that a TCP
// flow whose round trip takes that long still fills the rate; a queue of a
// fixed 50 packets holds the rate only for round trips below a millisecond
// at 1 Gbit/s.
uint32_t default_queue_bytes(uint64_t rate_bits)
{
    uint64_t b = rate_bits / 8 / 10;
    return static_cast<uint32_t>(std::clamp<uint64_t>(b, 50 * 1514, 32u << 20));
}

int LinuxKernel::pipe_device()
{
    // The tree with the fewest pipes: busy subscribers rarely share one.
    auto pipes_on = [this](int d) {
        return static_cast<size_t>(d) < dev_pipes_.size() ? dev_pipes_[static_cast<size_t>(d)] : 0;
    };
    int best = -1;
    for (int d = 0; d < sh_.devices(); d++)
        if (pipes_on(d) < pipes_per_device && (best < 0 || pipes_on(d) < pipes_on(best)))
            best = d;
    if (best >= 0)
        return best;
    // Every tree full: as many new ones as at start, so that the pipes
    // made from now on spread as the first ones did.
    int first = sh_.devices();
    for (int n = 0; n < trees_ && sh_.devices() < KOLVD_MAX_IFB; n++) {
        std::string err;
        if (sh_.add_device(&err) < 0) {
            syslog_msg(LOG_T_ERR, ("kernel: " + err).c_str());
            break;
        }
    }
    return sh_.devices() > first ? first : -1;
}

uint16_t LinuxKernel::minor_alloc(int dev)
{
    size_t d = static_cast<size_t>(dev);
    while (minor_used_.size() <= d) {
        minor_used_.emplace_back(65536, false);
        minor_hint_.push_back(2);
        dev_pipes_.push_back(0);
    }
    std::vector<bool> &used = minor_used_[d];
    for (uint32_t n = 0; n < 0xfffd; n++) {
        uint32_t m = minor_hint_[d] + n;
        if (m > 0xfffe)
            m = 2 + (m - 0xffff);
        if (!used[m]) {
            used[m] = true;
            minor_hint_[d] = m + 1 > 0xfffe ? 2 : m + 1;
            return static_cast<uint16_t>(m);
        }
    }
    return 0;
}

void LinuxKernel::minor_free(int dev, uint16_t m)
{
    size_t d = static_cast<size_t>(dev);
    if (m && d < minor_used_.size()) {
        minor_used_[d][m] = false;
        if (m < minor_hint_[d])
            minor_hint_[d] = m;
    }
}

int LinuxKernel::member_add(Queue &q, uint32_t m)
{
    auto it = q.members.find(m);
    if (it != q.members.end()) {
        it->second.refs++;
        return 0;
    }
    auto p = pipes_.find(q.cfg.parent_nr);
    if (p == pipes_.end())
        return 0;
    int dev = p->second.dev;
    Member mem;
    mem.minor = minor_alloc(dev);
    mem.refs = 1;
    if (!mem.minor)
        return -ENOSPC;
    uint32_t weight = q.cfg.weight ? q.cfg.weight : 1;
    uint32_t quantum = std::min<uint32_t>(1514 * weight, 200000);
    uint64_t ceil = p->second.bw ? static_cast<uint64_t>(p->second.bw) : unlimited_bits;
    if (int r = sh_.set_class(dev, mem.minor, p->second.minor, 1000, ceil, quantum, true); r < 0) {
        minor_free(dev, mem.minor);
        return r;
    }
    bool bytes = true;
    uint32_t limit = default_queue_bytes(ceil);
    if (q.cfg.qsize > 0) {
        bytes = q.cfg.flags_fs & DN_QSIZE_IS_BYTES;
        limit = static_cast<uint32_t>(q.cfg.qsize);
    }
    kcheck(sh_.set_leaf(dev, mem.minor, bytes, limit), "queue member fifo");
    p->second.children++;
    q.members[m] = mem;
    return 0;
}

void LinuxKernel::member_drop(Queue &q, uint32_t m)
{
    auto it = q.members.find(m);
    if (it == q.members.end() || --it->second.refs > 0)
        return;
    auto p = pipes_.find(q.cfg.parent_nr);
    int dev = p != pipes_.end() ? p->second.dev : 0;
    kcheck(sh_.del_class(dev, it->second.minor), "queue member class");
    minor_free(dev, it->second.minor);
    q.members.erase(it);
    if (p != pipes_.end() && --p->second.children == 0)
        kcheck(sh_.set_leaf(dev, p->second.minor, p->second.bytes, p->second.limit), "pipe fifo");
}

void LinuxKernel::queue_teardown(Queue &q)
{
    auto p = pipes_.find(q.cfg.parent_nr);
    int dev = p != pipes_.end() ? p->second.dev : 0;
    for (auto &kv : q.members) {
        kcheck(sh_.del_class(dev, kv.second.minor), "queue member class");
        minor_free(dev, kv.second.minor);
        if (p != pipes_.end() && --p->second.children == 0)
            kcheck(sh_.set_leaf(dev, p->second.minor, p->second.bytes, p->second.limit),
                   "pipe fifo");
    }
    q.members.clear();
    q.live = false;
}

void LinuxKernel::queue_sync(int nr)
{
    Queue &q = queues_[nr];
    queue_teardown(q);
    q.live = pipes_.count(q.cfg.parent_nr) != 0;
    for (uint64_t o : queue_rules_[static_cast<uint16_t>(nr)]) {
        Rule &r = rules_.at(o);
        std::string why;
        r.has_member = member_of(r, q.cfg, &r.member, &why);
        if (r.has_member && q.live)
            kcheck(member_add(q, r.member), "queue member class");
        dirty_rule(r);
    }
}

int LinuxKernel::pipe_config(const dn_pipe &p)
{
    std::string why;
    if (p.pipe_nr > 0) {
        std::string what = "pipe " + std::to_string(p.pipe_nr);
        if (p.delay)
            return refuse(what, "a delay");
        if (p.if_name[0])
            return refuse(what, "a rate taken from an interface");
        if (p.fs.plr)
            return refuse(what, "a loss rate");
        if (p.fs.flags_fs & (DN_IS_RED | DN_IS_GENTLE_RED))
            return refuse(what, "RED");
        if ((p.fs.flags_fs & DN_HAVE_FLOW_MASK))
            return refuse(what, "a flow mask on a pipe");
    } else {
        const dn_flow_set &fs = p.fs;
        std::string what = "queue " + std::to_string(fs.fs_nr);
        if (fs.plr)
            return refuse(what, "a loss rate");
        if (fs.flags_fs & (DN_IS_RED | DN_IS_GENTLE_RED))
            return refuse(what, "RED");
        for (uint64_t o : queue_rules_[fs.fs_nr]) {
            uint32_t m;
            if (!member_of(rules_.at(o), fs, &m, &why))
                return refuse(what, why);
        }
    }
    if (p.pipe_nr > 0) {
        // The pipe's class first: a pipe that can have none, or whose class
        // the kernel does not change, is refused and the store left as it
        // was.
        std::string what = "pipe " + std::to_string(p.pipe_nr);
        auto found = pipes_.find(p.pipe_nr);
        bool created = found == pipes_.end();
        Pipe np = created ? Pipe{} : found->second;
        np.bw = p.bandwidth;
        uint64_t rate = np.bw ? static_cast<uint64_t>(np.bw) : unlimited_bits;
        np.bytes = true;
        np.limit = default_queue_bytes(rate);
        if (p.fs.qsize > 0) {
            np.bytes = p.fs.flags_fs & DN_QSIZE_IS_BYTES;
            np.limit = static_cast<uint32_t>(p.fs.qsize);
        }
        if (created) {
            if (int e = pipe_class(np, rate); e < 0)
                return refuse_kernel(what, "no shaper class", e);
        } else if (int e = sh_.set_class(np.dev, np.minor, 0, rate, rate, 1514, false); e < 0) {
            return refuse_kernel(what, "its shaper class not changed", e);
        }
        if (store_.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p) < 0) {
            int e = errno;
            if (created) {
                class_release(np.dev, np.minor, np.bytes, np.limit);
            } else {
                const Pipe &old = found->second;
                uint64_t was = old.bw ? static_cast<uint64_t>(old.bw) : unlimited_bits;
                kcheck(sh_.set_class(old.dev, old.minor, 0, was, was, 1514, false), "pipe class");
            }
            errno = e;
            return -1;
        }
        Pipe &pp = pipes_[p.pipe_nr];
        pp = np;
        if (created) {
            for (auto &q : queues_)
                if (q.second.cfg.parent_nr == p.pipe_nr)
                    queue_sync(q.first);
            for (uint64_t o : pipe_rules_[static_cast<uint16_t>(p.pipe_nr)])
                dirty_rule(rules_.at(o));
        } else {
            if (pp.children == 0)
                kcheck(sh_.set_leaf(pp.dev, pp.minor, pp.bytes, pp.limit), "pipe fifo");
            for (auto &q : queues_)
                if (q.second.cfg.parent_nr == p.pipe_nr)
                    for (auto &m : q.second.members) {
                        uint32_t weight = q.second.cfg.weight ? q.second.cfg.weight : 1;
                        kcheck(sh_.set_class(pp.dev, m.second.minor, pp.minor, 1000, rate,
                                             std::min<uint32_t>(1514 * weight, 200000), false),
                               "queue member class");
                    }
        }
    } else {
        if (store_.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p) < 0)
            return -1;
        dn_flow_set fs = p.fs;
        if (fs.weight == 0)
            fs.weight = 1;
        Queue &q = queues_[fs.fs_nr];
        queue_teardown(q);
        q.cfg = fs;
        queue_sync(fs.fs_nr);
    }
    flush_dirty();
    return 0;
}

int LinuxKernel::pipe_class(Pipe &pp, uint64_t rate)
{
    bool spare = !spares_.empty();
    bool same_leaf = false;
    if (spare) {
        const SpareClass &c = spares_.back();
        pp.dev = c.dev;
        pp.minor = c.minor;
        same_leaf = c.bytes == pp.bytes && c.limit == pp.limit;
        spares_.pop_back();
    } else {
        pp.dev = pipe_device();
        if (pp.dev < 0)
            return -ENOSPC;
        pp.minor = minor_alloc(pp.dev);
        if (!pp.minor)
            return -ENOSPC;
        dev_pipes_[static_cast<size_t>(pp.dev)]++;
    }
    // A kept class tells what it had sent in the answer to its change.
    uint64_t *bp = spare ? &pp.base_p : nullptr, *bb = spare ? &pp.base_b : nullptr;
    if (int e = sh_.set_class(pp.dev, pp.minor, 0, rate, rate, 1514, !spare, bp, bb); e < 0) {
        // A kept class the kernel would not change goes for good.
        if (spare)
            sh_.del_class(pp.dev, pp.minor);
        minor_free(pp.dev, pp.minor);
        dev_pipes_[static_cast<size_t>(pp.dev)]--;
        return e;
    }
    if (!same_leaf)
        kcheck(sh_.set_leaf(pp.dev, pp.minor, pp.bytes, pp.limit), "pipe fifo");
    return 0;
}

void LinuxKernel::class_release(int dev, uint16_t minor, bool bytes, uint32_t limit)
{
    if (spares_.size() < max_spare_classes) {
        spares_.push_back({dev, minor, bytes, limit});  // no rule leads to it any more
        return;
    }
    kcheck(sh_.del_class(dev, minor), "pipe class");
    minor_free(dev, minor);
    dev_pipes_[static_cast<size_t>(dev)]--;
}

int LinuxKernel::pipe_delete(int nr)
{
    if (nr > 0) {
        auto it = pipes_.find(nr);
        if (it == pipes_.end())
            return 0;
        for (auto &q : queues_)
            if (q.second.cfg.parent_nr == nr) {
                queue_teardown(q.second);
                for (uint64_t o : queue_rules_[static_cast<uint16_t>(q.first)])
                    dirty_rule(rules_.at(o));
            }
        for (uint64_t o : pipe_rules_[static_cast<uint16_t>(nr)])
            dirty_rule(rules_.at(o));
        Pipe gone = it->second;
        pipes_.erase(it);
        flush_dirty();  // rules point elsewhere before the class goes
        class_release(gone.dev, gone.minor, gone.bytes, gone.limit);
        return 0;
    }
    auto q = queues_.find(-nr);
    if (q == queues_.end())
        return 0;
    queue_teardown(q->second);
    for (uint64_t o : queue_rules_[static_cast<uint16_t>(-nr)])
        dirty_rule(rules_.at(o));
    queues_.erase(q);
    flush_dirty();
    return 0;
}

int LinuxKernel::pipe_listing(void *val, socklen_t *len)
{
    if (store_.get(IP_DUMMYNET_GET, val, len) < 0)
        return -1;
    if (!val)
        return 0;
    // The store's pipes, each with what its class has sent (its queues'
    // members' traffic included): the classes of the devices that hold a
    // pipe listed, read once per listing.
    uint8_t *buf = static_cast<uint8_t *>(val);
    std::map<std::pair<int, uint16_t>, std::pair<uint64_t, uint64_t>> sent;
    std::set<int> read;
    for (size_t off = 0; off + sizeof(dn_pipe) <= *len; off += sizeof(dn_pipe)) {
        dn_pipe p;
        memcpy(&p, buf + off, sizeof p);
        if (p.next != DN_IS_PIPE)
            break;
        auto it = pipes_.find(p.pipe_nr);
        if (it == pipes_.end())
            continue;
        int dev = it->second.dev;
        if (read.insert(dev).second)
            kcheck(sh_.class_stats(dev, [&](uint16_t minor, uint64_t pkts, uint64_t bytes) {
                       sent[{dev, minor}] = {pkts, bytes};
                   }),
                   "shaper counters");
        auto c = sent.find({dev, it->second.minor});
        if (c == sent.end())
            continue;
        const uint64_t pkts = c->second.first - it->second.base_p;
        const uint64_t bytes = c->second.second - it->second.base_b;
        memcpy(buf + off + offsetof(dn_pipe, pcnt), &pkts, sizeof pkts);
        memcpy(buf + off + offsetof(dn_pipe, bcnt), &bytes, sizeof bytes);
    }
    return 0;
}

void LinuxKernel::shaper_flush()
{
    for (auto &q : queues_)
        q.second.members.clear();
    queues_.clear();
    pipes_.clear();
    spares_.clear();
    for (auto &used : minor_used_)
        std::fill(used.begin(), used.end(), false);
    std::fill(minor_hint_.begin(), minor_hint_.end(), 2);
    std::fill(dev_pipes_.begin(), dev_pipes_.end(), 0);
    for (auto &kv : rules_)
        if (kv.second.act == KOLVD_ACT_SHAPE)
            dirty_rule(kv.second);
    flush_dirty();
    kcheck(sh_.reset_trees(), "shaper reset");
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
            return refuse("net.inet.ip.fw.one_pass 0",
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
    return arp_.dump(oldp, oldlenp);
}

// ---------------------------------------------------------------------------

KernelProvider *linux_kernel_start(const char *interfaces, std::string *err)
{
    // Never destroyed: threads may still make requests while the process
    // ends.
    static LinuxKernel *k = nullptr;
    if (k)
        return k;
    auto *n = new LinuxKernel;
    if (!n->start(interfaces, err)) {
        delete n;
        return nullptr;
    }
    k = n;
    return k;
}

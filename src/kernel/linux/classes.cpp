// The translator's classes: every pipe an HTB class on one of the
// shaper's trees, every member of a masked queue a child class of its
// pipe's class, each leaf with its FIFO.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/linux/translate.h"
#include "misc.h"

namespace {

const size_t max_spare_classes = 256;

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

}  // namespace

void Translator::kcheck(int r, const char *what)
{
    if (r < 0)
        syslog_msg(LOG_T_ERR, (std::string("kernel: ") + what + ": " + strerror(-r)).c_str());
}

int Translator::pipe_device()
{
    // The tree with the fewest pipes: busy subscribers rarely share one.
    auto pipes_on = [this](int d) {
        return static_cast<size_t>(d) < dev_pipes_.size() ? dev_pipes_[static_cast<size_t>(d)] : 0;
    };
    int best = -1;
    for (int d = 0; d < sh_.devices(); d++)
        if (best < 0 || pipes_on(d) < pipes_on(best))
            best = d;
    return best;
}

uint16_t Translator::minor_alloc(int dev)
{
    // One set of minors for every tree: the trees of several queues may
    // share one interface's HTB, and a class's minor names its leaf FIFO
    // among every qdisc of the interface. Minors below linux_first_minor
    // are the HTB roots' majors.
    if (minor_used_.empty()) {
        minor_used_.emplace_back(65536, false);
        minor_hint_.push_back(linux_first_minor);
    }
    while (dev_pipes_.size() <= static_cast<size_t>(dev))
        dev_pipes_.push_back(0);
    std::vector<bool> &used = minor_used_[0];
    const uint32_t lo = linux_first_minor, hi = linux_last_minor;
    for (uint32_t n = 0; n <= hi - lo; n++) {
        uint32_t m = minor_hint_[0] + n;
        if (m > hi)
            m = lo + (m - hi - 1);
        if (!used[m]) {
            used[m] = true;
            minor_hint_[0] = m + 1 > hi ? lo : m + 1;
            return static_cast<uint16_t>(m);
        }
    }
    return 0;
}

void Translator::minor_free(int, uint16_t m)
{
    if (m && !minor_used_.empty()) {
        minor_used_[0][m] = false;
        if (m < minor_hint_[0])
            minor_hint_[0] = m;
    }
}

int Translator::member_add(Queue &q, uint32_t m)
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
    drops_base_[mem.minor] = 0;  // a class made afresh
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

void Translator::member_drop(Queue &q, uint32_t m)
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

void Translator::queue_teardown(Queue &q)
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

void Translator::queue_sync(int nr)
{
    Queue &q = queues_[nr];
    queue_teardown(q);
    q.live = pipes_.count(q.cfg.parent_nr) != 0;
    for (Step *s : queue_rules_[static_cast<uint16_t>(nr)]) {
        std::string why;
        s->has_member = member_of(*s, q.cfg, &s->member, &why);
        if (s->has_member && q.live)
            kcheck(member_add(q, s->member), "queue member class");
        dirty(*s);
    }
}

int Translator::pipe_config(const dn_pipe &p)
{
    std::string why;
    if (p.pipe_nr > 0) {
        std::string what = "pipe " + std::to_string(p.pipe_nr);
        if (p.delay)
            return linux_refuse(what, "a delay");
        if (p.if_name[0])
            return linux_refuse(what, "a rate taken from an interface");
        if (p.fs.plr)
            return linux_refuse(what, "a loss rate");
        if (p.fs.flags_fs & (DN_IS_RED | DN_IS_GENTLE_RED))
            return linux_refuse(what, "RED");
        if ((p.fs.flags_fs & DN_HAVE_FLOW_MASK))
            return linux_refuse(what, "a flow mask on a pipe");
    } else {
        const dn_flow_set &fs = p.fs;
        std::string what = "queue " + std::to_string(fs.fs_nr);
        if (fs.plr)
            return linux_refuse(what, "a loss rate");
        if (fs.flags_fs & (DN_IS_RED | DN_IS_GENTLE_RED))
            return linux_refuse(what, "RED");
        for (const Step *s : queue_rules_[fs.fs_nr]) {
            uint32_t m;
            if (s->key.fam == 6)
                continue;  // in the member of its address's IPv4 rule
            if (!member_of(*s, fs, &m, &why))
                return linux_refuse(what, why);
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
                return linux_refuse_kernel(what, "no shaper class", e);
        } else if (int e = sh_.set_class(np.dev, np.minor, 0, rate, rate, 1514, false); e < 0) {
            return linux_refuse_kernel(what, "its shaper class not changed", e);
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
            for (Step *s : pipe_rules_[static_cast<uint16_t>(p.pipe_nr)])
                dirty(*s);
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
    flush();
    return 0;
}

int Translator::pipe_class(Pipe &pp, uint64_t rate)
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
    uint64_t dropped = 0;
    if (int e = sh_.set_class(pp.dev, pp.minor, 0, rate, rate, 1514, !spare, bp, bb,
                              spare ? &dropped : nullptr);
        e < 0) {
        // A kept class the kernel would not change goes for good.
        if (spare)
            sh_.del_class(pp.dev, pp.minor);
        minor_free(pp.dev, pp.minor);
        dev_pipes_[static_cast<size_t>(pp.dev)]--;
        return e;
    }
    // The pipe's drops start here: a kept class's earlier ones were the
    // deleted pipe's.
    drops_base_[pp.minor] = dropped;
    if (!same_leaf)
        kcheck(sh_.set_leaf(pp.dev, pp.minor, pp.bytes, pp.limit), "pipe fifo");
    return 0;
}

void Translator::class_release(int dev, uint16_t minor, bool bytes, uint32_t limit)
{
    if (spares_.size() < max_spare_classes) {
        spares_.push_back({dev, minor, bytes, limit});  // no rule leads to it any more
        return;
    }
    kcheck(sh_.del_class(dev, minor), "pipe class");
    minor_free(dev, minor);
    dev_pipes_[static_cast<size_t>(dev)]--;
}

void Translator::pipe_delete(int nr)
{
    if (nr > 0) {
        auto it = pipes_.find(nr);
        if (it == pipes_.end())
            return;
        for (auto &q : queues_)
            if (q.second.cfg.parent_nr == nr) {
                queue_teardown(q.second);
                for (Step *s : queue_rules_[static_cast<uint16_t>(q.first)])
                    dirty(*s);
            }
        for (Step *s : pipe_rules_[static_cast<uint16_t>(nr)])
            dirty(*s);
        Pipe gone = it->second;
        pipes_.erase(it);
        flush();  // rules point elsewhere before the class goes
        class_release(gone.dev, gone.minor, gone.bytes, gone.limit);
        return;
    }
    auto q = queues_.find(-nr);
    if (q == queues_.end())
        return;
    queue_teardown(q->second);
    for (Step *s : queue_rules_[static_cast<uint16_t>(-nr)])
        dirty(*s);
    queues_.erase(q);
    flush();
}

void Translator::shaper_flush()
{
    for (auto &q : queues_)
        q.second.members.clear();
    queues_.clear();
    pipes_.clear();
    spares_.clear();
    drops_base_.clear();
    for (auto &used : minor_used_)
        std::fill(used.begin(), used.end(), false);
    std::fill(minor_hint_.begin(), minor_hint_.end(), linux_first_minor);
    std::fill(dev_pipes_.begin(), dev_pipes_.end(), 0);
    for (auto &kv : steps_)
        if (kv.second.act == KOLVD_ACT_SHAPE)
            dirty(kv.second);
    flush();
    kcheck(sh_.reset_trees(), "shaper reset");
}


int Translator::drops_take(void *val, socklen_t *len)
{
    // The classes are read once, at the first record that reads one.
    std::unordered_map<uint16_t, uint64_t> now;
    bool read = false;
    int err = 0;
    // What class minor dropped since its baseline, which moves to now. A
    // count below the baseline (a class made again on an interface made
    // again) restarts the baseline and reads as none.
    auto take_class = [&](uint16_t minor) -> uint64_t {
        if (!read) {
            read = true;
            err = sh_.class_drops([&](uint16_t m, uint64_t d) { now[m] = d; });
        }
        auto it = now.find(minor);
        if (err < 0 || it == now.end())
            return 0;
        uint64_t &base = drops_base_[minor];
        uint64_t d = it->second >= base ? it->second - base : 0;
        base = it->second;
        return d;
    };
    int r = store_.drops_take(
        val, len, [&](bool queue, int nr, const dn_flow_set &, uint32_t addr, uint16_t) -> uint64_t {
            // The classes that hold the packets of what the record reads:
            // a pipe's own leaf class, or the class of the queue's member
            // that addr belongs to under the queue's mask.
            std::vector<uint16_t> leaves;
            if (!queue) {
                auto p = pipes_.find(nr);
                if (p != pipes_.end())
                    leaves.push_back(p->second.minor);
            } else {
                auto q = queues_.find(nr);
                if (q != queues_.end() && q->second.live) {
                    const dn_flow_set &fs = q->second.cfg;
                    const ipfw_flow_id &fm = fs.flow_mask;
                    uint32_t m = 0;
                    if (fs.flags_fs & DN_HAVE_FLOW_MASK)
                        m = addr & (fm.src_ip ? fm.src_ip : fm.dst_ip);
                    auto mem = q->second.members.find(m);
                    if (mem != q->second.members.end())
                        leaves.push_back(mem->second.minor);
                }
            }
            uint64_t drops = 0;
            for (uint16_t minor : leaves)
                drops += take_class(minor);
            return drops;
        });
    if (r == 0 && err < 0) {
        // Nothing was taken: the next request reads these drops.
        errno = -err;
        return -1;
    }
    return r;
}

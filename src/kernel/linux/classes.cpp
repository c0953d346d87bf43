// The translator's classes: every pipe an HTB class on one of the
// shaper's trees, every member of a masked queue a child class of its
// pipe's class, each of those with its flow buckets, the leaves, each with
// its FIFO.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/linux/translate.h"
#include "misc.h"

namespace {

const size_t max_spare_classes = 256;

// The first number from *hint on, round lo..hi, that free() accepts; the
// hint moves past it, so that the next search starts there rather than at
// lo. 0 when none is free. The minors and the FIFO handles are both taken
// this way.
template <class Free> uint32_t ring_take(uint32_t lo, uint32_t hi, uint32_t *hint, Free free)
{
    for (uint32_t n = 0; n <= hi - lo; n++) {
        uint32_t i = *hint + n;
        if (i > hi)
            i = lo + (i - hi - 1);
        if (free(i)) {
            *hint = i + 1 > hi ? lo : i + 1;
            return i;
        }
    }
    return 0;
}

// The rate of a pipe without a limit (bandwidth 0): far above what any
// interface carries.
const uint64_t unlimited_bits = 1000000000000ull;

// The guaranteed rate of a bucket that the plan leaves unused.
const uint64_t idle_bucket_bits = 8;

uint32_t member_quantum(const dn_flow_set &fs)
{
    uint32_t weight = fs.weight ? fs.weight : 1;
    return std::min<uint32_t>(1514 * weight, 200000);
}

}  // namespace

LeafPlan leaf_plan(uint64_t ceil_bits, bool sized, bool bytes, uint32_t size)
{
    const uint32_t frame = 1514, least = 4;
    if (!sized) {
        // The TCP flows' bucket 100 ms of the rate, the sparse flows' 10
        // ms; both at least 8 full frames, which keep one TCP flow at the
        // rate where 100 ms are less (below 1 Mbit/s) and no more.
        uint64_t tcp = ceil_bits / 8 / 10, other = ceil_bits / 8 / 100;
        return {KOLVD_BUCKETS, true,
                static_cast<uint32_t>(std::clamp<uint64_t>(other, 8 * frame, 8u << 20)),
                static_cast<uint32_t>(std::clamp<uint64_t>(tcp, 8 * frame, 32u << 20))};
    }
    uint32_t unit = bytes ? least * frame : least;
    uint32_t n = std::clamp<uint32_t>(size / unit, 1, KOLVD_BUCKETS);
    return {n, bytes, size / n, size / n};
}

// The queue of a class without buckets whose size is not configured: 100
// ms of its rate in bytes (at least 50 full frames, at most 32 MB), so that
// a TCP flow whose round trip takes that long still fills the rate; a queue
// of a fixed 50 packets holds the rate only for round trips below a
// millisecond at 1 Gbit/s.
LeafPlan single_leaf_plan(uint64_t ceil_bits, bool sized, bool bytes, uint32_t size)
{
    if (sized)
        return {1, bytes, size, size};
    uint64_t b = ceil_bits / 8 / 10;
    uint32_t limit = static_cast<uint32_t>(std::clamp<uint64_t>(b, 50 * 1514, 32u << 20));
    return {1, true, limit, limit};
}

LeafPlan Translator::bucket_plan(uint64_t ceil, bool bytes, uint32_t qsize)
{
    return leaf_plan(ceil, qsize > 0, bytes, qsize);
}

LeafPlan Translator::single_plan(uint64_t ceil, bool bytes, uint32_t qsize)
{
    return single_leaf_plan(ceil, qsize > 0, bytes, qsize);
}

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
    // One set of minors for every tree: a packet's mark names the class
    // whatever its tree. A minor that some tree's buckets use is not
    // taken.
    if (minor_used_.empty()) {
        minor_used_.assign(65536, false);
        bucket_refs_.assign(65536, 0);
    }
    while (dev_pipes_.size() <= static_cast<size_t>(dev))
        dev_pipes_.push_back(0);
    do {
        uint32_t m = ring_take(linux_first_minor, linux_last_minor, &minor_hint_,
                               [this](uint32_t i) { return !minor_used_[i] && !bucket_refs_[i]; });
        if (m) {
            minor_used_[m] = true;
            return static_cast<uint16_t>(m);
        }
    } while (buckets_reclaim());
    return 0;
}

bool Translator::buckets_reclaim()
{
    // Every minor is a class's or a bucket's: the buckets with the lowest
    // minors go (their class keeps one FIFO), and no bucket is made below
    // them again. A class is never refused for want of buckets.
    for (SpareClass &c : spares_) {
        leaves_drop(c.dev, c.minor, c.lv);
        kcheck(sh_.del_class(c.dev, c.minor), "pipe class");
        minor_free(c.dev, c.minor);
        dev_pipes_[static_cast<size_t>(c.dev)]--;
    }
    bool had_spares = !spares_.empty();
    spares_.clear();
    if (had_spares)
        return true;
    Pipe *pipe = nullptr;
    Member *mem = nullptr;
    const Queue *queue = nullptr;
    uint16_t low = 0;
    for (auto &[nr, pp] : pipes_)
        if (pp.lv.base && (!low || pp.lv.base < low)) {
            low = pp.lv.base;
            pipe = &pp;
        }
    for (auto &[nr, q] : queues_)
        for (auto &[addr, m] : q.members)
            if (m.lv.base && (!low || m.lv.base < low)) {
                low = m.lv.base;
                mem = &m;
                queue = &q;
            }
    if (!low)
        return false;
    bucket_floor_ = std::max<uint32_t>(bucket_floor_, low + KOLVD_BUCKETS);
    if (!buckets_out_logged_) {
        buckets_out_logged_ = true;
        syslog_msg(LOG_T_INF,
                   "kernel: no minors or handles left for flow buckets: new pipes and queue "
                   "members get one FIFO each");
    }
    int dev;
    uint16_t minor;
    Leaves *lv;
    LeafPlan single;
    bool leaf = true;
    if (mem && (!pipe || mem->lv.base == low)) {
        auto p = pipes_.find(queue->cfg.parent_nr);
        dev = p->second.dev;
        minor = mem->minor;
        lv = &mem->lv;
        uint64_t ceil = p->second.bw ? static_cast<uint64_t>(p->second.bw) : unlimited_bits;
        single = single_plan(ceil, queue->cfg.flags_fs & DN_QSIZE_IS_BYTES,
                             queue->cfg.qsize > 0 ? static_cast<uint32_t>(queue->cfg.qsize) : 0);
    } else {
        dev = pipe->dev;
        minor = pipe->minor;
        lv = &pipe->lv;
        uint64_t rate = pipe->bw ? static_cast<uint64_t>(pipe->bw) : unlimited_bits;
        single = single_plan(rate, pipe->bytes, pipe->qsize);
        leaf = pipe->children == 0;  // else its FIFO comes after its members
    }
    leaves_drop(dev, minor, *lv);
    lv->plan = single;
    lv->fifo[0] = fifo_alloc(false);  // one of the two its buckets gave up
    if (leaf && lv->fifo[0])
        kcheck(sh_.set_leaf(dev, minor, lv->fifo[0], single.bytes, single.limit), "pipe fifo");
    kcheck(sh_.set_route(minor, dev, minor, 1), "pipe class");
    return true;
}

void Translator::minor_free(int, uint16_t m)
{
    if (m && !minor_used_.empty()) {
        minor_used_[m] = false;
        if (m < minor_hint_)
            minor_hint_ = m;
    }
}

uint16_t Translator::buckets_alloc(int dev)
{
    // The buckets' minors are their tree's own (trees that may share an
    // HTB share them), from the top down, apart from the pipes' minors
    // that grow from the bottom: a tree's HTB holds both.
    if (minor_used_.empty()) {
        minor_used_.assign(65536, false);
        bucket_refs_.assign(65536, 0);
    }
    int spaces = std::max(1, sh_.minor_spaces());
    size_t sp = static_cast<size_t>(dev % spaces);
    while (bucket_used_.size() <= sp) {
        bucket_used_.emplace_back(65536, false);
        bucket_hint_.push_back(linux_last_minor - KOLVD_BUCKETS + 1);
    }
    std::vector<bool> &used = bucket_used_[sp];
    const uint32_t n = KOLVD_BUCKETS, lo = linux_first_minor, hi = linux_last_minor - n + 1;
    auto free_at = [&](uint32_t b) {
        for (uint32_t i = 0; i < n; i++)
            if (used[b + i] || minor_used_[b + i])
                return false;
        return true;
    };
    const uint32_t span = hi - lo + 1;
    uint32_t hint = std::clamp<uint32_t>(bucket_hint_[sp], lo, hi);
    for (uint32_t k = 0; k < span; k++) {
        uint32_t b = lo + (hint - lo + span - k) % span;  // downwards, round
        if (b < bucket_floor_ || !free_at(b))
            continue;
        for (uint32_t i = 0; i < n; i++) {
            used[b + i] = true;
            bucket_refs_[b + i]++;
        }
        bucket_hint_[sp] = b >= lo + n ? b - n : hi;
        return static_cast<uint16_t>(b);
    }
    return 0;
}

void Translator::buckets_free(int dev, uint16_t base)
{
    int spaces = std::max(1, sh_.minor_spaces());
    size_t sp = static_cast<size_t>(dev % spaces);
    if (!base || sp >= bucket_used_.size())
        return;
    for (uint32_t i = 0; i < KOLVD_BUCKETS; i++) {
        if (bucket_used_[sp][base + i]) {
            bucket_used_[sp][base + i] = false;
            bucket_refs_[base + i]--;
        }
    }
    if (base > bucket_hint_[sp])
        bucket_hint_[sp] = base;
}

uint16_t Translator::fifo_alloc(bool reclaim)
{
    if (fifo_used_.empty())
        fifo_used_.assign(65536, false);
    do {
        uint32_t h = ring_take(linux_first_fifo, linux_last_fifo, &fifo_hint_,
                               [this](uint32_t i) { return !fifo_used_[i]; });
        if (h) {
            fifo_used_[h] = true;
            return static_cast<uint16_t>(h);
        }
    } while (reclaim && buckets_reclaim());
    return 0;
}

void Translator::fifo_free(uint16_t h)
{
    if (h && !fifo_used_.empty()) {
        fifo_used_[h] = false;
        if (h < fifo_hint_)
            fifo_hint_ = h;
    }
}

int Translator::leaves_make(int dev, uint16_t minor, uint64_t rate, uint64_t ceil,
                            uint32_t quantum, const LeafPlan &buckets, const LeafPlan &single,
                            Leaves *lv)
{
    *lv = Leaves{};
    uint16_t base = buckets_alloc(dev);
    uint16_t fifo[KOLVD_BUCKETS] = {};
    bool room = base != 0;
    for (uint32_t b = 0; room && b < KOLVD_BUCKETS; b++)
        room = (fifo[b] = fifo_alloc(false)) != 0;
    if (room) {
        // A bucket in use sends its share of the guaranteed rate at once (a
        // ping in a bucket of its own is not kept waiting while the other
        // borrows the rest), and borrows up to the ceiling while the class
        // has it; HTB takes turns among the buckets that borrow, a quantum
        // each.
        int r = 0;
        uint32_t made = 0;
        for (; made < KOLVD_BUCKETS; made++) {
            uint16_t m = static_cast<uint16_t>(base + made);
            uint64_t br = made < buckets.buckets ? rate / buckets.buckets : idle_bucket_bits;
            if ((r = sh_.set_class(dev, m, minor, std::max<uint64_t>(br, 1), ceil, quantum, true)) < 0)
                break;
            drops_base_[(static_cast<uint32_t>(dev) << 16) | m] = 0;  // a class made afresh
            if ((r = sh_.set_leaf(dev, m, fifo[made], buckets.bytes,
                                  made == 0 ? buckets.tcp_limit : buckets.limit)) < 0) {
                made++;
                break;
            }
        }
        if (r == 0)
            r = sh_.set_route(minor, dev, base, buckets.buckets);
        if (r < 0) {
            for (uint32_t b = 0; b < made; b++)
                sh_.del_class(dev, static_cast<uint16_t>(base + b));
            for (uint16_t h : fifo)
                fifo_free(h);
            buckets_free(dev, base);
            return r;
        }
        lv->base = base;
        std::copy(fifo, fifo + KOLVD_BUCKETS, lv->fifo);
        lv->plan = buckets;
        return 0;
    }
    // No room for buckets: the class is its own leaf, with one FIFO as it
    // had before there were buckets (the kernel's default FIFO when even
    // no handle is left).
    for (uint16_t h : fifo)
        fifo_free(h);
    buckets_free(dev, base);
    if (!buckets_out_logged_) {
        buckets_out_logged_ = true;
        syslog_msg(LOG_T_INF,
                   "kernel: no minors or handles left for flow buckets: new pipes and queue "
                   "members get one FIFO each");
    }
    lv->plan = single;
    lv->fifo[0] = fifo_alloc(true);
    if (lv->fifo[0])
        kcheck(sh_.set_leaf(dev, minor, lv->fifo[0], single.bytes, single.limit), "pipe fifo");
    if (int r = sh_.set_route(minor, dev, minor, 1); r < 0) {
        fifo_free(lv->fifo[0]);
        *lv = Leaves{};
        return r;
    }
    return 0;
}

int Translator::leaves_change(int dev, uint16_t minor, uint64_t rate, uint64_t ceil,
                              uint32_t quantum, const LeafPlan &buckets, const LeafPlan &single,
                              Leaves *lv, bool baselines)
{
    if (!lv->base) {
        bool same = lv->plan.bytes == single.bytes && lv->plan.limit == single.limit;
        lv->plan = single;
        if (!same && lv->fifo[0])
            return sh_.set_leaf(dev, minor, lv->fifo[0], single.bytes, single.limit);
        return 0;
    }
    bool same = lv->plan.bytes == buckets.bytes && lv->plan.limit == buckets.limit &&
                lv->plan.tcp_limit == buckets.tcp_limit;
    int result = 0;
    for (uint32_t b = 0; b < KOLVD_BUCKETS; b++) {
        uint16_t m = static_cast<uint16_t>(lv->base + b);
        uint64_t br = b < buckets.buckets ? rate / buckets.buckets : idle_bucket_bits;
        uint64_t p = 0, by = 0, d = 0;
        int r = sh_.set_class(dev, m, minor, std::max<uint64_t>(br, 1), ceil, quantum, false,
                              baselines ? &p : nullptr, baselines ? &by : nullptr,
                              baselines ? &d : nullptr);
        if (r == 0 && baselines)
            drops_base_[(static_cast<uint32_t>(dev) << 16) | m] = d;
        if (r == 0 && !same)
            r = sh_.set_leaf(dev, m, lv->fifo[b], buckets.bytes,
                             b == 0 ? buckets.tcp_limit : buckets.limit);
        if (r < 0 && result == 0)
            result = r;
    }
    if (lv->plan.buckets != buckets.buckets)
        if (int r = sh_.set_route(minor, dev, lv->base, buckets.buckets); r < 0 && result == 0)
            result = r;
    lv->plan = buckets;
    return result;
}

void Translator::leaves_drop(int dev, uint16_t minor, Leaves &lv)
{
    (void)minor;
    if (lv.base)
        for (uint32_t b = 0; b < KOLVD_BUCKETS; b++)
            kcheck(sh_.del_class(dev, static_cast<uint16_t>(lv.base + b)), "flow bucket class");
    for (uint16_t h : lv.fifo)
        fifo_free(h);
    buckets_free(dev, lv.base);
    lv = Leaves{};
}

std::vector<uint16_t> Translator::leaf_classes(uint16_t minor, const Leaves &lv) const
{
    if (!lv.base)
        return {minor};
    std::vector<uint16_t> out;
    for (uint32_t b = 0; b < KOLVD_BUCKETS; b++)
        out.push_back(static_cast<uint16_t>(lv.base + b));
    return out;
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
    uint32_t quantum = member_quantum(q.cfg);
    uint64_t ceil = p->second.bw ? static_cast<uint64_t>(p->second.bw) : unlimited_bits;
    if (int r = sh_.set_class(dev, mem.minor, p->second.minor, 1000, ceil, quantum, true); r < 0) {
        minor_free(dev, mem.minor);
        return r;
    }
    drops_base_[(static_cast<uint32_t>(dev) << 16) | mem.minor] = 0;  // a class made afresh
    bool bytes = q.cfg.flags_fs & DN_QSIZE_IS_BYTES;
    uint32_t qsize = q.cfg.qsize > 0 ? static_cast<uint32_t>(q.cfg.qsize) : 0;
    // The member's buckets take turns by its weight, as the members do.
    if (int r = leaves_make(dev, mem.minor, 1000, ceil, quantum, bucket_plan(ceil, bytes, qsize),
                            single_plan(ceil, bytes, qsize), &mem.lv);
        r < 0) {
        sh_.del_class(dev, mem.minor);
        minor_free(dev, mem.minor);
        return r;
    }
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
    leaves_drop(dev, it->second.minor, it->second.lv);
    kcheck(sh_.del_class(dev, it->second.minor), "queue member class");
    minor_free(dev, it->second.minor);
    q.members.erase(it);
    if (p != pipes_.end())
        pipe_children_gone(p->second, 1);
}

void Translator::pipe_children_gone(Pipe &pp, int n)
{
    // A pipe that is its own leaf lost its FIFO to its first member: it
    // gets it again after its last.
    pp.children -= n;
    if (pp.children == 0 && !pp.lv.base && pp.lv.fifo[0])
        kcheck(sh_.set_leaf(pp.dev, pp.minor, pp.lv.fifo[0], pp.lv.plan.bytes, pp.lv.plan.limit),
               "pipe fifo");
}

void Translator::queue_teardown(Queue &q)
{
    auto p = pipes_.find(q.cfg.parent_nr);
    int dev = p != pipes_.end() ? p->second.dev : 0;
    for (auto &kv : q.members) {
        leaves_drop(dev, kv.second.minor, kv.second.lv);
        kcheck(sh_.del_class(dev, kv.second.minor), "queue member class");
        minor_free(dev, kv.second.minor);
        if (p != pipes_.end())
            pipe_children_gone(p->second, 1);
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
        np.bytes = p.fs.flags_fs & DN_QSIZE_IS_BYTES;
        np.qsize = p.fs.qsize > 0 ? static_cast<uint32_t>(p.fs.qsize) : 0;
        if (created) {
            if (int e = pipe_class(np, rate); e < 0)
                return linux_refuse_kernel(what, "no shaper class", e);
        } else if (int e = sh_.set_class(np.dev, np.minor, 0, rate, rate, 1514, false); e < 0) {
            return linux_refuse_kernel(what, "its shaper class not changed", e);
        }
        if (store_.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p) < 0) {
            int e = errno;
            if (created) {
                class_release(np.dev, np.minor, np.lv);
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
            if (pp.lv.base || pp.children == 0)
                kcheck(leaves_change(pp.dev, pp.minor, rate, rate, 1514,
                                     bucket_plan(rate, pp.bytes, pp.qsize),
                                     single_plan(rate, pp.bytes, pp.qsize), &pp.lv, false),
                       "pipe fifo");
            else
                pp.lv.plan = single_plan(rate, pp.bytes, pp.qsize);  // for after its members
            for (auto &q : queues_)
                if (q.second.cfg.parent_nr == p.pipe_nr)
                    for (auto &m : q.second.members) {
                        const dn_flow_set &fs = q.second.cfg;
                        uint32_t quantum = member_quantum(fs);
                        bool bytes = fs.flags_fs & DN_QSIZE_IS_BYTES;
                        uint32_t qsize = fs.qsize > 0 ? static_cast<uint32_t>(fs.qsize) : 0;
                        kcheck(sh_.set_class(pp.dev, m.second.minor, pp.minor, 1000, rate,
                                             quantum, false),
                               "queue member class");
                        kcheck(leaves_change(pp.dev, m.second.minor, 1000, rate, quantum,
                                             bucket_plan(rate, bytes, qsize),
                                             single_plan(rate, bytes, qsize), &m.second.lv,
                                             false),
                               "queue member fifo");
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
    LeafPlan buckets = bucket_plan(rate, pp.bytes, pp.qsize);
    LeafPlan single = single_plan(rate, pp.bytes, pp.qsize);
    if (spare) {
        SpareClass &c = spares_.back();
        pp.dev = c.dev;
        pp.minor = c.minor;
        pp.lv = c.lv;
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
    int e = sh_.set_class(pp.dev, pp.minor, 0, rate, rate, 1514, !spare, bp, bb,
                          spare ? &dropped : nullptr);
    if (e == 0) {
        // The pipe's drops start here: a kept class's earlier ones were
        // the deleted pipe's.
        drops_base_[(static_cast<uint32_t>(pp.dev) << 16) | pp.minor] = dropped;
        if (spare) {
            e = leaves_change(pp.dev, pp.minor, rate, rate, 1514, buckets, single, &pp.lv, true);
        } else {
            e = leaves_make(pp.dev, pp.minor, rate, rate, 1514, buckets, single, &pp.lv);
            if (e < 0)
                sh_.del_class(pp.dev, pp.minor);
        }
    }
    if (e < 0) {
        // A kept class the kernel would not change goes for good.
        if (spare) {
            leaves_drop(pp.dev, pp.minor, pp.lv);
            sh_.del_class(pp.dev, pp.minor);
        }
        minor_free(pp.dev, pp.minor);
        dev_pipes_[static_cast<size_t>(pp.dev)]--;
        return e;
    }
    return 0;
}

void Translator::class_release(int dev, uint16_t minor, Leaves &lv)
{
    if (spares_.size() < max_spare_classes) {
        spares_.push_back({dev, minor, lv});  // no rule leads to it any more
        return;
    }
    leaves_drop(dev, minor, lv);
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
        class_release(gone.dev, gone.minor, gone.lv);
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
    std::fill(minor_used_.begin(), minor_used_.end(), false);
    std::fill(bucket_refs_.begin(), bucket_refs_.end(), 0);
    for (auto &used : bucket_used_)
        std::fill(used.begin(), used.end(), false);
    std::fill(bucket_hint_.begin(), bucket_hint_.end(), linux_last_minor - KOLVD_BUCKETS + 1);
    std::fill(fifo_used_.begin(), fifo_used_.end(), false);
    minor_hint_ = linux_first_minor;
    fifo_hint_ = linux_first_fifo;
    bucket_floor_ = linux_first_minor;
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
    std::unordered_map<uint32_t, uint64_t> now;
    bool read = false;
    int err = 0;
    // What leaf class minor of tree dev dropped since its baseline, which
    // moves to now. A count below the baseline (a class made again on an
    // interface made again) restarts the baseline and reads as none.
    auto take_class = [&](int dev, uint16_t minor) -> uint64_t {
        if (!read) {
            read = true;
            err = sh_.class_drops([&](int t, uint16_t m, uint64_t d) {
                now[(static_cast<uint32_t>(t) << 16) | m] = d;
            });
        }
        uint32_t key = (static_cast<uint32_t>(dev) << 16) | minor;
        auto it = now.find(key);
        if (err < 0 || it == now.end())
            return 0;
        uint64_t &base = drops_base_[key];
        uint64_t d = it->second >= base ? it->second - base : 0;
        base = it->second;
        return d;
    };
    int r = store_.drops_take(
        val, len, [&](bool queue, int nr, const dn_flow_set &, uint32_t addr, uint16_t) -> uint64_t {
            // The leaf classes that hold the packets of what the record
            // reads: a pipe's own buckets, or those of the queue's member
            // that addr belongs to under the queue's mask.
            std::vector<uint16_t> leaves;
            int dev = 0;
            if (!queue) {
                auto p = pipes_.find(nr);
                if (p != pipes_.end()) {
                    leaves = leaf_classes(p->second.minor, p->second.lv);
                    dev = p->second.dev;
                }
            } else {
                auto q = queues_.find(nr);
                if (q != queues_.end() && q->second.live) {
                    const dn_flow_set &fs = q->second.cfg;
                    const ipfw_flow_id &fm = fs.flow_mask;
                    uint32_t m = 0;
                    if (fs.flags_fs & DN_HAVE_FLOW_MASK)
                        m = addr & (fm.src_ip ? fm.src_ip : fm.dst_ip);
                    auto mem = q->second.members.find(m);
                    auto p = pipes_.find(fs.parent_nr);
                    if (mem != q->second.members.end() && p != pipes_.end()) {
                        leaves = leaf_classes(mem->second.minor, mem->second.lv);
                        dev = p->second.dev;
                    }
                }
            }
            uint64_t drops = 0;
            for (uint16_t minor : leaves)
                drops += take_class(dev, minor);
            return drops;
        });
    if (r == 0 && err < 0) {
        // Nothing was taken: the next request reads these drops.
        errno = -err;
        return -1;
    }
    return r;
}

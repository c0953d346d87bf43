// The simulated kernel's firewall, shaper and lookup tables: the socket
// options at level IPPROTO_IP, and the packet evaluator over the rules.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <random>

#include "kernel/sim/sim_state.h"

namespace {

int refuse(int err)
{
    errno = err;
    return -1;
}

// Copies at most room bytes of data out and reports what was delivered.
void deliver(const std::vector<uint8_t> &data, void *val, socklen_t *len)
{
    size_t n = data.size() < *len ? data.size() : *len;
    if (n)
        memcpy(val, data.data(), n);
    *len = static_cast<socklen_t>(n);
}

// Minimum length in words of an instruction, and whether it is exact.
void insn_size(int op, int *min, bool *exact)
{
    *exact = true;
    switch (op) {
    case O_IP_SRC:
    case O_IP_DST:
    case O_PROB:
    case O_LIMIT:
    case O_UID:
    case O_GID:
    case O_JAIL:
    case O_TCPSEQ:
    case O_TCPACK:
    case O_ICMPTYPE:
    case O_ALTQ:
    case O_NAT:
        *min = 2;
        return;
    case O_LOG:
        *min = 3;
        return;
    case O_FORWARD_IP:
    case O_IP6_SRC:
    case O_IP6_DST:
        *min = 5;
        return;
    case O_RECV:
    case O_XMIT:
    case O_VIA:
        *min = 6;
        return;
    case O_MACADDR2:
        *min = 7;
        return;
    case O_ICMP6TYPE:
        *min = 8;
        return;
    case O_IP_SRC_MASK:
    case O_IP_DST_MASK:
        *min = 3;
        *exact = false;
        return;
    case O_IP6_SRC_MASK:
    case O_IP6_DST_MASK:
        *min = 9;
        *exact = false;
        return;
    case O_IP_SRC_SET:
    case O_IP_DST_SET:
        *min = 3;
        *exact = false;
        return;
    case O_IP_SRCPORT:
    case O_IP_DSTPORT:
    case O_MAC_TYPE:
    case O_FLOW6ID:
        *min = 2;
        *exact = false;
        return;
    case O_IPLEN:
    case O_IPID:
    case O_IPTTL:
    case O_TCPDATALEN:
    case O_TAGGED:
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP:
    case O_NOP:
        *min = 1;
        *exact = false;
        return;
    default:
        *min = 1;
        return;
    }
}

// 0 when the rule record of len bytes is acceptable, else an errno value.
int check_rule(const ip_fw *f, size_t len)
{
    if (len < sizeof(ip_fw) || f->cmd_len == 0 || RULESIZE(f) != len)
        return EINVAL;
    if (f->rulenum == IPFW_DEFAULT_RULE || f->set >= IPFW_MAX_SETS || f->act_ofs >= f->cmd_len)
        return EINVAL;
    const uint32_t *w = reinterpret_cast<const uint32_t *>(f->cmd);
    int pos = 0;
    bool have_action = false;
    while (pos < f->cmd_len) {
        const ipfw_insn *c = reinterpret_cast<const ipfw_insn *>(w + pos);
        int l = F_LEN(c);
        if (l == 0 || pos + l > f->cmd_len || c->opcode >= O_LAST_OPCODE)
            return EINVAL;
        int min;
        bool exact;
        insn_size(c->opcode, &min, &exact);
        if (l < min || (exact && l != min))
            return EINVAL;
        bool action = ipfw_opcode_is_action(c->opcode);
        if (pos < f->act_ofs) {
            if (action && c->opcode != O_CHECK_STATE)
                return EINVAL;
        } else {
            if (have_action)
                return EINVAL;  // nothing after the action
            if (action)
                have_action = true;
            else if (c->opcode != O_LOG && c->opcode != O_ALTQ && c->opcode != O_TAG)
                return EINVAL;
        }
        pos += l;
    }
    return have_action ? 0 : EINVAL;
}

// The rules numbered num, as a range of the rule list. The list is kept in
// ascending number, so this is a binary search: the accounting pass takes
// two rules' counters per client, and a scan per take would grow with the
// square of the clients.
using RuleIter = std::vector<SimRule>::iterator;
std::pair<RuleIter, RuleIter> numbered(std::vector<SimRule> &rules, unsigned num)
{
    struct ByNumber {
        bool operator()(const SimRule &r, unsigned n) const { return r.rec()->rulenum < n; }
        bool operator()(unsigned n, const SimRule &r) const { return n < r.rec()->rulenum; }
    };
    return std::equal_range(rules.begin(), rules.end(), num, ByNumber{});
}

bool rule_selected(const ip_fw *f, uint32_t word)
{
    if ((word & 0xffff) != f->rulenum)
        return false;
    if (word & IPFW_ZERO_IN_SET)
        return f->set == ((word >> 16) & 0xff);
    return true;
}

void zero_counters(ip_fw *f)
{
    f->pcnt = 0;
    f->bcnt = 0;
    f->timestamp = 0;
}

void reset_log(ip_fw *f)
{
    uint32_t *w = reinterpret_cast<uint32_t *>(f->cmd);
    for (int pos = 0; pos < f->cmd_len;) {
        ipfw_insn *c = reinterpret_cast<ipfw_insn *>(w + pos);
        if (c->opcode == O_LOG) {
            auto *l = reinterpret_cast<ipfw_insn_log *>(c);
            l->log_left = l->max_log;
        }
        int l = F_LEN(c);
        pos += l ? l : 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Firewall requests.

static int fw_add(SimKernel::State *st, void *val, socklen_t *len, bool get)
{
    if (!val)
        return refuse(EINVAL);
    const ip_fw *in = static_cast<const ip_fw *>(val);
    if (*len < sizeof(ip_fw))
        return refuse(EINVAL);
    // Copy to aligned words first: the caller's record may sit anywhere.
    std::vector<uint32_t> words((*len + 3) / 4, 0);
    memcpy(words.data(), in, *len);
    ip_fw *f = reinterpret_cast<ip_fw *>(words.data());
    if (int e = check_rule(f, *len))
        return refuse(e);
    words.resize(RULESIZE(f) / 4);
    f = reinterpret_cast<ip_fw *>(words.data());
    if (f->rulenum == 0) {
        // The next free number: the last rule before the default one, plus
        // the step.
        long step = st->var("net.inet.ip.fw.autoinc_step");
        if (step < 1)
            step = 1;
        RuleIter def = numbered(st->rules, IPFW_DEFAULT_RULE).first;
        long last = def == st->rules.begin() ? 0 : std::prev(def)->rec()->rulenum;
        long n = last + step;
        if (n >= IPFW_DEFAULT_RULE)
            return refuse(EINVAL);
        f->rulenum = static_cast<uint16_t>(n);
    }
    f->next = 0;
    f->next_rule = 0;
    zero_counters(f);
    reset_log(f);
    // After the rules of the same number: same-number rules in arrival order.
    RuleIter at = numbered(st->rules, f->rulenum).second;
    if (get) {
        // The kernel writes the rule as installed back (its number).
        static_cast<ip_fw *>(val)->rulenum = f->rulenum;
    }
    SimRule r{st->next_rule_id++, std::move(words)};
    st->rules.insert(at, std::move(r));
    return 0;
}

// Drops the rules that which selects, in [first, last) of the rule list
// (the default rule is never dropped), with their dynamic rules; returns
// how many went. The rest keep their order.
static int drop_rules(SimKernel::State *st, RuleIter first, RuleIter last,
                      const std::function<bool(const ip_fw *)> &which)
{
    std::set<uint64_t> gone;
    auto keep = std::stable_partition(first, last, [&](const SimRule &r) {
        if (r.rec()->rulenum != IPFW_DEFAULT_RULE && which(r.rec())) {
            gone.insert(r.id);
            return false;
        }
        return true;
    });
    st->rules.erase(keep, last);
    if (!gone.empty() && !st->dyn.empty())
        st->dyn.erase(std::remove_if(st->dyn.begin(), st->dyn.end(),
                                     [&](const SimDynRule &d) { return gone.count(d.rule_id); }),
                      st->dyn.end());
    return static_cast<int>(gone.size());
}

static int drop_rules(SimKernel::State *st, const std::function<bool(const ip_fw *)> &which)
{
    return drop_rules(st, st->rules.begin(), st->rules.end(), which);
}

// The rules numbered num that which selects: only their range is looked at.
static int drop_numbered(SimKernel::State *st, unsigned num,
                         const std::function<bool(const ip_fw *)> &which)
{
    auto [first, last] = numbered(st->rules, num);
    return drop_rules(st, first, last, which);
}

static int fw_del(SimKernel::State *st, const void *val, socklen_t len)
{
    if (!val)
        return refuse(EINVAL);
    if (len == 8) {
        uint32_t m[2];
        memcpy(m, val, sizeof m);
        st->set_disable = (st->set_disable | m[0]) & ~m[1] & ~(1u << IPFW_RESVD_SET);
        return 0;
    }
    if (len != 4)
        return refuse(EINVAL);
    uint32_t w;
    memcpy(&w, val, sizeof w);
    unsigned num = w & 0xffff;
    unsigned set = (w >> 16) & 0xff;
    unsigned cmd = (w >> 24) & 0xff;
    if (set >= IPFW_MAX_SETS)
        return refuse(EINVAL);
    switch (cmd) {
    case IPFW_DEL_RULE:
        if (num == IPFW_DEFAULT_RULE ||
            drop_numbered(st, num, [](const ip_fw *) { return true; }) == 0)
            return refuse(EINVAL);
        return 0;
    case IPFW_DEL_SET:
        if (num >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        drop_rules(st, [&](const ip_fw *f) { return f->set == num; });
        return 0;
    case IPFW_MOVE_RULE:
        if (num == IPFW_DEFAULT_RULE || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        for (auto &r : st->rules)
            if (r.rec()->rulenum == num)
                r.rec()->set = static_cast<uint8_t>(set);
        return 0;
    case IPFW_MOVE_SET:
        if (num >= IPFW_RESVD_SET || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        for (auto &r : st->rules)
            if (r.rec()->rulenum != IPFW_DEFAULT_RULE && r.rec()->set == num)
                r.rec()->set = static_cast<uint8_t>(set);
        return 0;
    case IPFW_SWAP_SETS:
        if (num >= IPFW_RESVD_SET || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        for (auto &r : st->rules) {
            ip_fw *f = r.rec();
            if (f->rulenum == IPFW_DEFAULT_RULE)
                continue;
            if (f->set == num)
                f->set = static_cast<uint8_t>(set);
            else if (f->set == set)
                f->set = static_cast<uint8_t>(num);
        }
        return 0;
    case IPFW_DEL_RULE_IN_SET:
        if (num == IPFW_DEFAULT_RULE ||
            drop_numbered(st, num, [&](const ip_fw *f) { return f->set == set; }) == 0)
            return refuse(EINVAL);
        return 0;
    default:
        return refuse(EINVAL);
    }
}

static int fw_zero(SimKernel::State *st, const void *val, socklen_t len, bool resetlog)
{
    if (len == 0 || !val) {
        for (auto &r : st->rules) {
            ip_fw *f = r.rec();
            if (!resetlog)
                zero_counters(f);
            reset_log(f);
        }
        return 0;
    }
    if (len != 4)
        return refuse(EINVAL);
    uint32_t w;
    memcpy(&w, val, sizeof w);
    int n = 0;
    auto [first, last] = numbered(st->rules, w & 0xffff);
    for (auto r = first; r != last; ++r) {
        ip_fw *f = r->rec();
        if (!rule_selected(f, w))
            continue;
        n++;
        if (!resetlog)
            zero_counters(f);
        reset_log(f);
    }
    return n ? 0 : refuse(EINVAL);
}

static int fw_take(SimKernel::State *st, void *val, socklen_t *len)
{
    if (!val || *len < sizeof(ipfw_counters_take))
        return refuse(EINVAL);
    ipfw_counters_take t;
    memcpy(&t, val, sizeof t);
    t.rules = 0;
    t.pcnt = 0;
    t.bcnt = 0;
    const bool remove = (t.rule & IPFW_TAKE_DELETE) != 0;
    if (remove && (t.rule & 0xffff) == IPFW_DEFAULT_RULE)
        return refuse(EINVAL);
    auto [first, last] = numbered(st->rules, t.rule & 0xffff);
    for (auto r = first; r != last; ++r) {
        ip_fw *f = r->rec();
        if (!rule_selected(f, t.rule))
            continue;
        t.rules++;
        t.pcnt += f->pcnt;
        t.bcnt += f->bcnt;
        zero_counters(f);
    }
    if (t.rules == 0)
        return refuse(EINVAL);
    // Under the kernel's lock with the take: no packet reaches the rules
    // between the two.
    if (remove)
        drop_numbered(st, t.rule & 0xffff,
                      [&](const ip_fw *f) { return rule_selected(f, t.rule); });
    memcpy(val, &t, sizeof t);
    *len = sizeof t;
    return 0;
}

static int fw_get(SimKernel::State *st, void *val, socklen_t *len)
{
    std::vector<uint8_t> out;
    bool first = true;
    for (const auto &r : st->rules) {
        size_t at = out.size();
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.words.data());
        out.insert(out.end(), p, p + r.words.size() * 4);
        if (first) {
            uint32_t mask = st->set_disable;
            memcpy(out.data() + at + offsetof(ip_fw, next_rule), &mask, sizeof mask);
            first = false;
        }
    }
    for (const auto &d : st->dyn) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&d.d);
        out.insert(out.end(), p, p + sizeof d.d);
    }
    if (!val && *len)
        return refuse(EFAULT);
    deliver(out, val, len);
    return 0;
}

// ---------------------------------------------------------------------------
// Shaper requests.

static int check_qsize(SimKernel::State *st, dn_flow_set *fs)
{
    if (fs->qsize < 0)
        return EINVAL;
    if (fs->flags_fs & DN_QSIZE_IS_BYTES) {
        if (fs->qsize > st->var("net.inet.ip.dummynet.pipe_byte_limit"))
            return EINVAL;
    } else {
        if (fs->qsize == 0)
            fs->qsize = 50;
        if (fs->qsize > st->var("net.inet.ip.dummynet.pipe_slot_limit"))
            return EINVAL;
    }
    return 0;
}

static int dn_config(SimKernel::State *st, const void *val, socklen_t len)
{
    if (!val || len < sizeof(dn_pipe))
        return refuse(EINVAL);
    dn_pipe p;
    memcpy(&p, val, sizeof p);
    p.if_name[sizeof p.if_name - 1] = '\0';
    p.next = 0;
    p.fs.next = 0;
    if (p.pipe_nr > 0) {
        if (p.pipe_nr > 65535 || p.bandwidth < 0 || p.delay < 0 || p.delay > 10000)
            return refuse(EINVAL);
        if (int e = check_qsize(st, &p.fs))
            return refuse(e);
        p.fs.fs_nr = 0;
        p.fs.parent_nr = 0;
        p.numbytes = 0;
        p.sched_time = 0;
        p.pcnt = 0;
        p.bcnt = 0;
        SimPipe &sp = st->pipes[p.pipe_nr];
        sp.cfg = p;
        return 0;
    }
    if (p.pipe_nr < 0 || p.fs.fs_nr == 0)
        return refuse(EINVAL);
    dn_flow_set fs = p.fs;
    if (fs.parent_nr == 0 || fs.weight > 100)
        return refuse(EINVAL);
    if (fs.weight == 0)
        fs.weight = 1;
    if (int e = check_qsize(st, &fs))
        return refuse(e);
    SimQueue &q = st->queues[fs.fs_nr];
    q.cfg = fs;
    return 0;
}

static int dn_del(SimKernel::State *st, const void *val, socklen_t len)
{
    if (!val || len < sizeof(dn_pipe))
        return refuse(EINVAL);
    dn_pipe p;
    memcpy(&p, val, sizeof p);
    if (p.pipe_nr > 0) {
        if (!st->pipes.erase(p.pipe_nr))
            return refuse(EINVAL);
        return 0;
    }
    if (p.fs.fs_nr > 0 && st->queues.erase(p.fs.fs_nr))
        return 0;
    return refuse(EINVAL);
}

static int dn_get(SimKernel::State *st, void *val, socklen_t *len)
{
    std::vector<uint8_t> out;
    for (const auto &kv : st->pipes) {
        dn_pipe p = kv.second.cfg;
        p.next = DN_IS_PIPE;
        p.pcnt = kv.second.pkts;
        p.bcnt = kv.second.bytes;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
        out.insert(out.end(), b, b + sizeof p);
    }
    for (const auto &kv : st->queues) {
        dn_flow_set fs = kv.second.cfg;
        fs.next = DN_IS_QUEUE;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&fs);
        out.insert(out.end(), b, b + sizeof fs);
    }
    if (!val && *len)
        return refuse(EFAULT);
    deliver(out, val, len);
    return 0;
}

// ---------------------------------------------------------------------------
// Lookup tables.

static uint32_t prefix_mask(unsigned width)
{
    return width == 0 ? 0 : 0xffffffffu << (32 - width);
}

// One stored entry in its request form: address in network order.
static ipfw_table_entry table_row(uint16_t tbl, const std::pair<uint32_t, uint8_t> &key,
                                  uint32_t value)
{
    ipfw_table_entry e{};
    e.addr = htonl(key.first);
    e.masklen = key.second;
    e.value = value;
    e.tbl = tbl;
    return e;
}

static int table_entry(SimKernel::State *st, const void *val, socklen_t len, ipfw_table_entry *e)
{
    if (!val || len < sizeof(ipfw_table_entry))
        return EINVAL;
    memcpy(e, val, sizeof *e);
    if (e->tbl >= st->var("net.inet.ip.fw.tables_max") || e->masklen > 32)
        return EINVAL;
    return 0;
}

static int table_ctl(SimKernel::State *st, int name, void *val, socklen_t *len)
{
    long max = st->var("net.inet.ip.fw.tables_max");
    switch (name) {
    case IP_FW_TABLE_ADD:
    case IP_FW_TABLE_DEL: {
        ipfw_table_entry e;
        if (int err = table_entry(st, val, *len, &e))
            return refuse(err);
        uint32_t a = ntohl(e.addr) & prefix_mask(e.masklen);
        auto &t = st->tables[e.tbl];
        auto key = std::make_pair(a, e.masklen);
        if (name == IP_FW_TABLE_ADD) {
            if (t.count(key))
                return refuse(EEXIST);
            t[key] = e.value;
        } else {
            if (!t.erase(key))
                return refuse(ESRCH);
        }
        return 0;
    }
    case IP_FW_TABLE_FLUSH: {
        if (!val || *len < sizeof(uint16_t))
            return refuse(EINVAL);
        uint16_t tbl;
        memcpy(&tbl, val, sizeof tbl);
        if (tbl >= max)
            return refuse(EINVAL);
        st->tables.erase(tbl);
        return 0;
    }
    case IP_FW_TABLE_GETSIZE: {
        if (!val || *len < sizeof(uint32_t))
            return refuse(EINVAL);
        uint32_t tbl;
        memcpy(&tbl, val, sizeof tbl);
        if (tbl >= static_cast<unsigned long>(max))
            return refuse(EINVAL);
        auto it = st->tables.find(static_cast<uint16_t>(tbl));
        uint32_t cnt = it == st->tables.end() ? 0 : static_cast<uint32_t>(it->second.size());
        memcpy(val, &cnt, sizeof cnt);
        *len = sizeof cnt;
        return 0;
    }
    case IP_FW_TABLE_LIST: {
        if (!val || *len < sizeof(ipfw_table))
            return refuse(EINVAL);
        ipfw_table hdr;
        memcpy(&hdr, val, sizeof hdr);
        if (hdr.tbl >= max)
            return refuse(EINVAL);
        size_t room = (*len - sizeof(ipfw_table)) / sizeof(ipfw_table_entry);
        uint8_t *out = static_cast<uint8_t *>(val) + sizeof(ipfw_table);
        uint32_t n = 0;
        auto it = st->tables.find(hdr.tbl);
        if (it != st->tables.end()) {
            for (const auto &kv : it->second) {
                if (n == room)
                    break;
                ipfw_table_entry e = table_row(hdr.tbl, kv.first, kv.second);
                memcpy(out + n * sizeof e, &e, sizeof e);
                n++;
            }
        }
        hdr.cnt = n;
        hdr.size = static_cast<uint32_t>(room);
        memcpy(val, &hdr, sizeof hdr);
        *len = static_cast<socklen_t>(sizeof(ipfw_table) + n * sizeof(ipfw_table_entry));
        return 0;
    }
    }
    return refuse(EINVAL);
}

// ---------------------------------------------------------------------------

int SimKernel::State::fw_ctl(int name, void *val, socklen_t *len, bool get)
{
    switch (name) {
    case IP_FW_ADD:
        return fw_add(this, val, len, get);
    case IP_FW_DEL:
        return fw_del(this, val, *len);
    case IP_FW_FLUSH:
        drop_rules(this, [](const ip_fw *f) { return f->set != IPFW_RESVD_SET; });
        return 0;
    case IP_FW_ZERO:
    case IP_FW_RESETLOG:
        return fw_zero(this, val, *len, name == IP_FW_RESETLOG);
    case IP_FW_GET:
        return get ? fw_get(this, val, len) : refuse(EINVAL);
    case IP_FW_COUNTERS_TAKE:
        return get ? fw_take(this, val, len) : refuse(EINVAL);
    case IP_FW_NAT_DEL:
        // No NAT instance can be configured here.
        return refuse(EINVAL);
    case IP_FW_NAT_CFG:
    case IP_FW_NAT_GET_CONFIG:
    case IP_FW_NAT_GET_LOG:
        return refuse(EOPNOTSUPP);
    case IP_DUMMYNET_CONFIGURE:
        return dn_config(this, val, *len);
    case IP_DUMMYNET_DEL:
        return dn_del(this, val, *len);
    case IP_DUMMYNET_FLUSH:
        pipes.clear();
        queues.clear();
        return 0;
    case IP_DUMMYNET_GET:
        return get ? dn_get(this, val, len) : refuse(EINVAL);
    case IP_FW_TABLE_ADD:
    case IP_FW_TABLE_DEL:
    case IP_FW_TABLE_FLUSH:
    case IP_FW_TABLE_GETSIZE:
    case IP_FW_TABLE_LIST:
        return table_ctl(this, name, val, len);
    }
    return refuse(ENOPROTOOPT);
}

// ---------------------------------------------------------------------------
// The packet evaluator.

namespace {

struct EvalCtx {
    SimKernel::State *st;
    const SimKernel::Packet *p;
    uint32_t tablearg = 0;
    int tag = 0;
};

bool is_me(const SimKernel::State *st, uint32_t addr_host)
{
    for (const auto &i : st->ifaces)
        if (i.addr == addr_host)
            return true;
    return false;
}

bool table_lookup(const SimKernel::State *st, uint16_t tbl, uint32_t addr_host, uint32_t *value)
{
    auto it = st->tables.find(tbl);
    if (it == st->tables.end())
        return false;
    int best = -1;
    for (const auto &kv : it->second) {
        unsigned w = kv.first.second;
        if ((addr_host & prefix_mask(w)) == kv.first.first && static_cast<int>(w) > best) {
            best = static_cast<int>(w);
            *value = kv.second;
        }
    }
    return best >= 0;
}

bool in_ranges(const ipfw_insn *cmd, unsigned value)
{
    const auto *u = reinterpret_cast<const ipfw_insn_u16 *>(cmd);
    int pairs = F_LEN(cmd) - 1;
    for (int i = 0; i < pairs; i++)
        if (value >= u->ports[2 * i] && value <= u->ports[2 * i + 1])
            return true;
    return false;
}

bool match_iface(const ipfw_insn *cmd, const std::string &iface)
{
    const auto *i = reinterpret_cast<const ipfw_insn_if *>(cmd);
    if (i->name[0] == '\0')
        return false;  // by address: the model's packets carry none
    char name[17];
    memcpy(name, i->name, 16);
    name[16] = '\0';
    if (i->p.glob)
        return fnmatch(name, iface.c_str(), 0) == 0;
    return iface == name;
}

uint32_t rnd31()
{
    static thread_local std::mt19937 gen{std::random_device{}()};
    return gen() & 0x7fffffff;
}

// One match instruction. Instructions about what the packet model does not
// carry (MAC addresses, users, IP options, TCP state ...) do not match.
bool match_insn(EvalCtx &c, const ipfw_insn *cmd)
{
    const SimKernel::Packet &p = *c.p;
    uint32_t src = ntohl(p.src), dst = ntohl(p.dst);
    const uint32_t *d = reinterpret_cast<const uint32_t *>(cmd) + 1;
    bool ports = p.proto == IPPROTO_TCP || p.proto == IPPROTO_UDP;
    switch (cmd->opcode) {
    case O_NOP:
    case O_IP4:
    case O_KEEP_STATE:
    case O_LIMIT:
        return true;
    case O_IP6:
    case O_LAYER2:
    case O_FRAG:
        return false;
    case O_IN:
        return !p.out;
    case O_PROTO:
        return p.proto == cmd->arg1;
    case O_IP_SRC:
    case O_IP_DST:
        return (cmd->opcode == O_IP_SRC ? p.src : p.dst) == d[0];
    case O_IP_SRC_MASK:
    case O_IP_DST_MASK: {
        uint32_t a = cmd->opcode == O_IP_SRC_MASK ? p.src : p.dst;
        for (int i = 0; i + 2 <= F_LEN(cmd) - 1; i += 2)
            if ((a & d[i + 1]) == d[i])
                return true;
        return false;
    }
    case O_IP_SRC_ME:
        return is_me(c.st, src);
    case O_IP_DST_ME:
        return is_me(c.st, dst);
    case O_IP_SRC_SET:
    case O_IP_DST_SET: {
        uint32_t a = (cmd->opcode == O_IP_SRC_SET ? src : dst) - d[0];
        if (a >= cmd->arg1)
            return false;
        return (d[1 + a / 32] >> (a % 32)) & 1;
    }
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP: {
        uint32_t v;
        if (!table_lookup(c.st, cmd->arg1, cmd->opcode == O_IP_SRC_LOOKUP ? src : dst, &v))
            return false;
        if (F_LEN(cmd) == F_INSN_SIZE(ipfw_insn_u32) && v != d[0])
            return false;
        c.tablearg = v;
        return true;
    }
    case O_IP_SRCPORT:
        return ports && in_ranges(cmd, p.sport);
    case O_IP_DSTPORT:
        return ports && in_ranges(cmd, p.dport);
    case O_IPLEN:
        return F_LEN(cmd) == 1 ? p.len == cmd->arg1 : in_ranges(cmd, p.len);
    case O_RECV:
        return !p.out && match_iface(cmd, p.iface);
    case O_XMIT:
        return p.out && match_iface(cmd, p.iface);
    case O_VIA:
        return match_iface(cmd, p.iface);
    case O_TCPFLAGS:
        // The model's TCP packets carry no flags.
        return p.proto == IPPROTO_TCP && (cmd->arg1 & 0xff) == 0;
    case O_TAGGED:
        return c.tag != 0 && (F_LEN(cmd) == 1 ? c.tag == cmd->arg1 : in_ranges(cmd, c.tag));
#if KOLVD_FW_ABI >= 73
    case O_FIB:
        return cmd->arg1 == 0;
#endif
    case O_PROB:
        return rnd31() < d[0];
    default:
        return false;
    }
}

bool same_flow(const ipfw_flow_id &id, const SimKernel::Packet &p)
{
    uint32_t s = ntohl(p.src), d = ntohl(p.dst);
    if (id.proto != p.proto)
        return false;
    if (id.src_ip == s && id.dst_ip == d && id.src_port == p.sport && id.dst_port == p.dport)
        return true;
    return id.src_ip == d && id.dst_ip == s && id.src_port == p.dport && id.dst_port == p.sport;
}

// The dynamic rule of the packet's flow: counts the packet there and gives
// the index of the static rule that made it. False when the flow has none.
bool follow_state(SimKernel::State *st, const SimKernel::Packet &p, size_t *rule_idx)
{
    for (auto &d : st->dyn) {
        if (!same_flow(d.d.id, p))
            continue;
        bool found = false;
        for (size_t k = 0; k < st->rules.size(); k++)
            if (st->rules[k].id == d.rule_id) {
                *rule_idx = k;
                found = true;
            }
        d.d.pcnt++;
        d.d.bcnt += p.len;
        return found;
    }
    return false;
}

}  // namespace

int SimKernel::State::evaluate(const SimKernel::Packet &p)
{
    EvalCtx c{this, &p};
    uint32_t now = static_cast<uint32_t>(now_locked());
    bool one_pass = var("net.inet.ip.fw.one_pass") != 0;
    size_t idx = 0;
    while (idx < rules.size()) {
        SimRule &r = rules[idx];
        ip_fw *f = r.rec();
        if (f->rulenum != IPFW_DEFAULT_RULE && ((set_disable >> f->set) & 1)) {
            idx++;
            continue;
        }
        const uint32_t *w = reinterpret_cast<const uint32_t *>(f->cmd);
        c.tablearg = 0;
        bool matched = true, skip_or = false, make_state = false;
        size_t state_rule = idx;
        bool from_state = false;
        int pos = 0;
        for (; pos < f->act_ofs; pos += F_LEN(reinterpret_cast<const ipfw_insn *>(w + pos))) {
            const ipfw_insn *cmd = reinterpret_cast<const ipfw_insn *>(w + pos);
            if (skip_or) {
                if (!(cmd->len & F_OR))
                    skip_or = false;
                continue;
            }
            if (cmd->opcode == O_PROBE_STATE || cmd->opcode == O_CHECK_STATE) {
                from_state = follow_state(this, p, &state_rule);
                if (from_state)
                    break;
                continue;
            }
            bool m = match_insn(c, cmd);
            if (cmd->opcode == O_KEEP_STATE || cmd->opcode == O_LIMIT)
                make_state = true;
            if (cmd->len & F_NOT)
                m = !m;
            if (cmd->len & F_OR) {
                if (m)
                    skip_or = true;
            } else if (!m) {
                matched = false;
                break;
            }
        }
        if (!matched) {
            idx++;
            continue;
        }
        // The action part of a rule: tag and log apply, the last one acts.
        auto action_of = [&c](ip_fw *af) -> const ipfw_insn * {
            const uint32_t *aw = reinterpret_cast<const uint32_t *>(af->cmd);
            const ipfw_insn *act = nullptr;
            for (int a = af->act_ofs; a < af->cmd_len;
                 a += F_LEN(reinterpret_cast<const ipfw_insn *>(aw + a))) {
                const ipfw_insn *cmd = reinterpret_cast<const ipfw_insn *>(aw + a);
                if (cmd->opcode == O_TAG)
                    c.tag = (cmd->len & F_NOT)                 ? 0
                            : cmd->arg1 == IP_FW_TABLEARG ? static_cast<int>(c.tablearg)
                                                          : cmd->arg1;
                else if (cmd->opcode != O_LOG && cmd->opcode != O_ALTQ)
                    act = cmd;
            }
            return act;
        };
        const ipfw_insn *act = action_of(rules[state_rule].rec());
        if (act && act->opcode == O_CHECK_STATE && !from_state) {
            from_state = follow_state(this, p, &state_rule);
            if (!from_state) {
                idx++;  // no state for this packet: on to the next rule
                continue;
            }
            act = action_of(rules[state_rule].rec());
        }
        SimRule &dr = rules[state_rule];
        ip_fw *df = dr.rec();
        if (make_state && !from_state) {
            SimDynRule d{};
            d.rule_id = dr.id;
            d.d.rule = df->rulenum;
            d.d.id.src_ip = ntohl(p.src);
            d.d.id.dst_ip = ntohl(p.dst);
            d.d.id.src_port = p.sport;
            d.d.id.dst_port = p.dport;
            d.d.id.proto = p.proto;
            d.d.id.addr_type = 4;
            d.d.expire = 300;
            d.d.dyn_type = O_KEEP_STATE;
            d.d.pcnt = 1;
            d.d.bcnt = p.len;
            dyn.push_back(d);
        }
        if (!act || act->opcode == O_CHECK_STATE) {
            idx++;
            continue;
        }
        df->pcnt++;
        df->bcnt += p.len;
        df->timestamp = now;
        uint16_t arg = act->arg1 == IP_FW_TABLEARG ? static_cast<uint16_t>(c.tablearg) : act->arg1;
        switch (act->opcode) {
        case O_COUNT:
        case O_TEE:
        case O_NGTEE:
#if KOLVD_FW_ABI >= 73
        case O_SETFIB:
#endif
            idx = state_rule + 1;
            continue;
        case O_SKIPTO: {
            size_t k = state_rule + 1;
            while (k < rules.size() && rules[k].rec()->rulenum < arg)
                k++;
            idx = k;
            continue;
        }
        case O_PIPE: {
            auto it = pipes.find(arg);
            if (it != pipes.end()) {
                it->second.pkts++;
                it->second.bytes += p.len;
            }
            if (one_pass || it == pipes.end())
                return df->rulenum;
            idx = state_rule + 1;
            continue;
        }
        case O_QUEUE: {
            auto it = queues.find(arg);
            if (it != queues.end()) {
                it->second.pkts++;
                it->second.bytes += p.len;
                auto pp = pipes.find(it->second.cfg.parent_nr);
                if (pp != pipes.end()) {
                    pp->second.pkts++;
                    pp->second.bytes += p.len;
                }
            }
            if (one_pass || it == queues.end())
                return df->rulenum;
            idx = state_rule + 1;
            continue;
        }
        default:
            return df->rulenum;
        }
    }
    return IPFW_DEFAULT_RULE;
}

// ---------------------------------------------------------------------------
// C++ API of the firewall side.

int SimKernel::evaluate(const Packet &packet)
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->evaluate(packet);
}

std::vector<std::vector<uint8_t>> SimKernel::rules() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<std::vector<uint8_t>> out;
    for (const auto &r : st_->rules) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.words.data());
        out.emplace_back(p, p + r.words.size() * 4);
    }
    return out;
}

uint32_t SimKernel::disabled_sets() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->set_disable;
}

bool SimKernel::pipe_counters(int nr, uint64_t *pkts, uint64_t *bytes) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    auto it = st_->pipes.find(nr);
    if (it == st_->pipes.end())
        return false;
    *pkts = it->second.pkts;
    *bytes = it->second.bytes;
    return true;
}

bool SimKernel::queue_counters(int nr, uint64_t *pkts, uint64_t *bytes) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    auto it = st_->queues.find(nr);
    if (it == st_->queues.end())
        return false;
    *pkts = it->second.pkts;
    *bytes = it->second.bytes;
    return true;
}

std::vector<dn_pipe> SimKernel::pipes() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<dn_pipe> out;
    for (const auto &kv : st_->pipes)
        out.push_back(kv.second.cfg);
    return out;
}

std::vector<dn_flow_set> SimKernel::queues() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<dn_flow_set> out;
    for (const auto &kv : st_->queues)
        out.push_back(kv.second.cfg);
    return out;
}

std::vector<ipfw_table_entry> SimKernel::table(uint16_t tbl) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<ipfw_table_entry> out;
    auto it = st_->tables.find(tbl);
    if (it == st_->tables.end())
        return out;
    for (const auto &kv : it->second)
        out.push_back(table_row(tbl, kv.first, kv.second));
    return out;
}

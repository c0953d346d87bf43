// The simulated kernel's firewall: the packet evaluator over the rule
// store's rules, and the C++ API of the firewall and shaper side. The
// requests themselves are the rule store's (kernel/rule_store.cpp).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <random>

#include "kernel/sim/sim_state.h"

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

// An IPv6 address instruction: one address (O_IP6_SRC, O_IP6_DST), or a
// list of address and mask pairs of which one must match.
bool match_ip6(const ipfw_insn *cmd, const uint8_t a[16])
{
    const uint8_t *d = reinterpret_cast<const uint8_t *>(cmd) + sizeof(ipfw_insn);
    if (cmd->opcode == O_IP6_SRC || cmd->opcode == O_IP6_DST)
        return F_LEN(cmd) >= 5 && memcmp(d, a, 16) == 0;
    for (int w = 1; w + 8 <= F_LEN(cmd); w += 8, d += 32) {
        bool all = true;
        for (int i = 0; i < 16 && all; i++)
            all = (a[i] & d[16 + i]) == d[i];
        if (all)
            return true;
    }
    return false;
}

// Instructions of one family only: an IPv4 address never matches an IPv6
// packet, nor an IPv6 address an IPv4 one.
bool ip4_only(int opcode)
{
    switch (opcode) {
    case O_IP_SRC: case O_IP_DST: case O_IP_SRC_MASK: case O_IP_DST_MASK:
    case O_IP_SRC_ME: case O_IP_DST_ME: case O_IP_SRC_SET: case O_IP_DST_SET:
    case O_IP_SRC_LOOKUP: case O_IP_DST_LOOKUP:
        return true;
    default:
        return false;
    }
}

// One match instruction. Instructions about what the packet model does not
// carry (MAC addresses, users, IP options, TCP state ...) do not match; nor
// does "me6", as the model's interfaces have IPv4 addresses only.
bool match_insn(EvalCtx &c, const ipfw_insn *cmd)
{
    const SimKernel::Packet &p = *c.p;
    if (p.v6 && ip4_only(cmd->opcode))
        return false;
    uint32_t src = ntohl(p.src), dst = ntohl(p.dst);
    const uint32_t *d = reinterpret_cast<const uint32_t *>(cmd) + 1;
    bool ports = p.proto == IPPROTO_TCP || p.proto == IPPROTO_UDP;
    switch (cmd->opcode) {
    case O_NOP:
    case O_KEEP_STATE:
    case O_LIMIT:
        return true;
    case O_IP4:
        return !p.v6;
    case O_IP6:
        return p.v6;
    case O_IP6_SRC:
    case O_IP6_SRC_MASK:
        return p.v6 && match_ip6(cmd, p.src6);
    case O_IP6_DST:
    case O_IP6_DST_MASK:
        return p.v6 && match_ip6(cmd, p.dst6);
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
        if (!c.st->store.table_lookup(cmd->arg1, cmd->opcode == O_IP_SRC_LOOKUP ? src : dst, &v))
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
    if (id.proto != p.proto || (id.addr_type == 6) != p.v6)
        return false;
    if (p.v6) {
        auto is = [](const in6_addr &a, const uint8_t *b) { return memcmp(&a, b, 16) == 0; };
        if (is(id.src_ip6, p.src6) && is(id.dst_ip6, p.dst6) && id.src_port == p.sport &&
            id.dst_port == p.dport)
            return true;
        return is(id.src_ip6, p.dst6) && is(id.dst_ip6, p.src6) && id.src_port == p.dport &&
               id.dst_port == p.sport;
    }
    if (id.src_ip == s && id.dst_ip == d && id.src_port == p.sport && id.dst_port == p.dport)
        return true;
    return id.src_ip == d && id.dst_ip == s && id.src_port == p.dport && id.dst_port == p.sport;
}

// The dynamic rule of the packet's flow: counts the packet there and gives
// the static rule that made it. False when the flow has none.
bool follow_state(SimKernel::State *st, const SimKernel::Packet &p, RuleStore::Rule **rule)
{
    for (auto &d : st->store.dyn) {
        if (!same_flow(d.d.id, p))
            continue;
        bool found = false;
        for (RuleStore::Rule *r = st->store.first_rule(); r; r = r->next())
            if (r->id == d.rule_id) {
                *rule = r;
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
    const uint32_t set_disable = store.disabled_sets();
    RuleStore::Rule *idx = store.first_rule();
    while (idx) {
        ip_fw *f = idx->rec();
        if (f->rulenum != IPFW_DEFAULT_RULE && ((set_disable >> f->set) & 1)) {
            idx = idx->next();
            continue;
        }
        c.tablearg = 0;
        bool matched = true, skip_or = false, make_state = false;
        RuleStore::Rule *state_rule = idx;
        bool from_state = false;
        for (const InsnStep &s : InsnWalk(f)) {
            if (s.action)
                break;
            const ipfw_insn *cmd = s.insn;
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
            idx = idx->next();
            continue;
        }
        // The action part of a rule: tag and log apply, the last one acts.
        auto action_of = [&c](const ip_fw *af) -> const ipfw_insn * {
            const ipfw_insn *act = nullptr;
            for (const InsnStep &s : InsnWalk(af)) {
                if (!s.action)
                    continue;
                const ipfw_insn *cmd = s.insn;
                if (cmd->opcode == O_TAG)
                    c.tag = (cmd->len & F_NOT)                 ? 0
                            : cmd->arg1 == IP_FW_TABLEARG ? static_cast<int>(c.tablearg)
                                                          : cmd->arg1;
                else if (ipfw_opcode(cmd->opcode)->cls == OPC_ACTION)
                    act = cmd;
            }
            return act;
        };
        const ipfw_insn *act = action_of(state_rule->rec());
        if (act && act->opcode == O_CHECK_STATE && !from_state) {
            from_state = follow_state(this, p, &state_rule);
            if (!from_state) {
                idx = idx->next();  // no state for this packet: on to the next rule
                continue;
            }
            act = action_of(state_rule->rec());
        }
        ip_fw *df = state_rule->rec();
        if (make_state && !from_state) {
            RuleStore::DynRule d{};
            d.rule_id = state_rule->id;
            d.d.rule = df->rulenum;
            d.d.id.src_ip = ntohl(p.src);
            d.d.id.dst_ip = ntohl(p.dst);
            d.d.id.src_port = p.sport;
            d.d.id.dst_port = p.dport;
            d.d.id.proto = p.proto;
            d.d.id.addr_type = p.v6 ? 6 : 4;
            if (p.v6) {
                d.d.id.src_ip = d.d.id.dst_ip = 0;
                memcpy(&d.d.id.src_ip6, p.src6, 16);
                memcpy(&d.d.id.dst_ip6, p.dst6, 16);
            }
            d.d.expire = 300;
            d.d.dyn_type = O_KEEP_STATE;
            d.d.pcnt = 1;
            d.d.bcnt = p.len;
            store.dyn.push_back(d);
        }
        if (!act || act->opcode == O_CHECK_STATE) {
            idx = idx->next();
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
            idx = state_rule->next();
            continue;
        case O_SKIPTO: {
            RuleStore::Rule *k = state_rule->next();
            while (k && k->num() < arg)
                k = k->next();
            idx = k;
            continue;
        }
        case O_PIPE: {
            RuleStore::Pipe *pp = store.pipes.find(arg);
            if (pp) {
                pp->pkts++;
                pp->bytes += p.len;
                if (!shape(false, arg, pp->cfg.fs, pp->cfg.bandwidth, p, df->rulenum))
                    return df->rulenum; // dropped: it goes no further
            }
            if (one_pass || !pp)
                return df->rulenum;
            idx = state_rule->next();
            continue;
        }
        case O_QUEUE: {
            RuleStore::Queue *q = store.queues.find(arg);
            if (q) {
                q->pkts++;
                q->bytes += p.len;
                RuleStore::Pipe *pp = store.pipes.find(q->cfg.parent_nr);
                if (pp) {
                    pp->pkts++;
                    pp->bytes += p.len;
                }
                if (!shape(true, arg, q->cfg, pp ? pp->cfg.bandwidth : 0, p, df->rulenum))
                    return df->rulenum;
            }
            if (one_pass || !q)
                return df->rulenum;
            idx = state_rule->next();
            continue;
        }
        default:
            return df->rulenum;
        }
    }
    return IPFW_DEFAULT_RULE;
}

// ---------------------------------------------------------------------------
// The shaper model. A pipe sends at most its rate's bytes in each second of
// the kernel's clock; what comes beyond that waits in the flow's queue (its
// size in slots or in bytes), and a packet that finds the queue full is
// dropped. The flows of a queue each drain at the parent pipe's rate: the
// model does not share the rate among them. Under a mask of IPv4 addresses
// an IPv6 packet joins the flow of the rule that sent it: its address's.

bool SimKernel::State::shape(bool queue, int nr, const dn_flow_set &fs, int32_t rate,
                             const SimKernel::Packet &p, uint16_t rule)
{
    if (rate <= 0)
        return true;
    SimFlowKey key{queue, nr, 0, 0, 0, 0, 0, 0};
    if (fs.flags_fs & DN_HAVE_FLOW_MASK) {
        const ipfw_flow_id &m = fs.flow_mask;
        key.src = ntohl(p.src) & m.src_ip;
        key.dst = ntohl(p.dst) & m.dst_ip;
        key.sport = p.sport & m.src_port;
        key.dport = p.dport & m.dst_port;
        key.proto = p.proto & m.proto;
        if (p.v6 && (m.src_ip != 0 || m.dst_ip != 0))
            key.rule = rule;
    }
    const uint64_t per_second = static_cast<uint64_t>(rate) / 8;
    const time_t now = now_locked();
    auto found = flows.find(key);
    if (found == flows.end()) {
        SimFlow fresh;
        fresh.second = now;
        fresh.credit = per_second;
        found = flows.emplace(key, std::move(fresh)).first;
    }
    SimFlow &f = found->second;
    if (now > f.second) {
        // A flow that waited nothing starts the second afresh; one that has
        // a queue sends it from the bytes of the seconds gone by.
        uint64_t gone = static_cast<uint64_t>(now - f.second);
        f.credit = f.waiting.empty() ? per_second : f.credit + gone * per_second;
        f.second = now;
        while (!f.waiting.empty() && f.waiting.front() <= f.credit) {
            f.credit -= f.waiting.front();
            f.waiting_bytes -= f.waiting.front();
            f.waiting.pop_front();
        }
        if (f.waiting.empty() && f.credit > per_second)
            f.credit = per_second;
    }
    if (f.waiting.empty() && p.len <= f.credit) {
        f.credit -= p.len;
        return true;
    }
    const bool room = (fs.flags_fs & DN_QSIZE_IS_BYTES)
                          ? f.waiting_bytes + p.len <= static_cast<uint64_t>(fs.qsize)
                          : f.waiting.size() < static_cast<size_t>(fs.qsize);
    if (!room) {
        f.drops++;
        return false;
    }
    f.waiting.push_back(p.len);
    f.waiting_bytes += p.len;
    return true;
}

void SimKernel::State::forget_flows(bool queue, int nr)
{
    if (nr < 0) {
        flows.clear();
        return;
    }
    auto it = flows.lower_bound(SimFlowKey{queue, nr, 0, 0, 0, 0, 0, 0});
    while (it != flows.end() && it->first.queue == queue && it->first.nr == nr)
        it = flows.erase(it);
}

int SimKernel::State::drops_take(void *val, socklen_t *len)
{
    return store.drops_take(val, len, [this](bool queue, int nr, const dn_flow_set &fs,
                                             uint32_t addr, uint16_t rule) {
        uint64_t sum = 0;
        auto it = flows.lower_bound(SimFlowKey{queue, nr, 0, 0, 0, 0, 0, 0});
        for (; it != flows.end() && it->first.queue == queue && it->first.nr == nr; ++it)
            if (it->first.rule != 0 ? it->first.rule == rule
                                    : RuleStore::drops_flow_of(fs, it->first.src, it->first.dst,
                                                               addr)) {
                sum += it->second.drops;
                it->second.drops = 0;
            }
        return sum;
    });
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
    for (const RuleStore::Rule *r = st_->store.first_rule(); r; r = r->next()) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r->rec());
        out.emplace_back(p, p + r->size());
    }
    return out;
}

uint32_t SimKernel::disabled_sets() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->store.disabled_sets();
}

bool SimKernel::pipe_counters(int nr, uint64_t *pkts, uint64_t *bytes) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    const RuleStore::Pipe *p = st_->store.pipes.find(nr);
    if (!p)
        return false;
    *pkts = p->pkts;
    *bytes = p->bytes;
    return true;
}

bool SimKernel::queue_counters(int nr, uint64_t *pkts, uint64_t *bytes) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    const RuleStore::Queue *q = st_->store.queues.find(nr);
    if (!q)
        return false;
    *pkts = q->pkts;
    *bytes = q->bytes;
    return true;
}

std::vector<dn_pipe> SimKernel::pipes() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<dn_pipe> out;
    st_->store.pipes.each([&](int, const RuleStore::Pipe &p) { out.push_back(p.cfg); });
    return out;
}

std::vector<dn_flow_set> SimKernel::queues() const
{
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<dn_flow_set> out;
    st_->store.queues.each([&](int, const RuleStore::Queue &q) { out.push_back(q.cfg); });
    return out;
}

std::vector<ipfw_table_entry> SimKernel::table(uint16_t tbl) const
{
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->store.table(tbl);
}

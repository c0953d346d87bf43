// The translator's rules: each rule of the store as a step of the chains
// of its key, and the chains carried into the classifier's maps.
#include "kernel/linux/translate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "inaddr.h"
#include "misc.h"

namespace {

using Addr = Translator::Addr;

unsigned width_of(uint8_t fam)
{
    return fam == 6 ? 128 : 32;
}

// The mask of a prefix of m bits in a family's addresses.
Addr mask_of(uint8_t fam, unsigned m)
{
    const unsigned w = width_of(fam);
    const Addr all = fam == 6 ? ~Addr(0) : Addr(0xffffffffu);
    // A length of 0 is answered apart, since shifting a 128-bit value by 128 is undefined. For
    // IPv4 the last & cuts off what the shift pushed above bit 31: a length of 24 gives 0xffffffff
    // << 8, cut to 0xffffff00.
    return m == 0 ? 0 : (all << (w - m)) & all;
}

// The first byte becomes the most significant one, so that the addresses of a prefix are one
// unbroken range of numbers. dirty() walks keys_ by such a range.
Addr addr6(const uint8_t *b)
{
    Addr a = 0;
    for (int i = 0; i < 16; i++)
        a = (a << 8) | b[i];
    return a;
}

// The inverse of addr6(), filled from the last byte backwards, as the lowest bits of the number
// belong there. b needs room for 16 bytes.
void addr6_bytes(Addr a, uint8_t *b)
{
    for (int i = 15; i >= 0; i--, a >>= 8)
        b[i] = static_cast<uint8_t>(a);
}

// The builtin takes 64 bits, so the two halves are counted apart and added.
unsigned popcount(Addr a)
{
    return static_cast<unsigned>(__builtin_popcountll(static_cast<uint64_t>(a)) +
                                 __builtin_popcountll(static_cast<uint64_t>(a >> 64)));
}

std::string key_text(const Translator::Key &k)
{
    std::string a;
    if (k.fam == 6) {
        uint8_t b[16];
        char t[INET6_ADDRSTRLEN];
        addr6_bytes(k.addr, b);
        a = inet_ntop(AF_INET6, b, t, sizeof t) ? t : "?";
    } else {
        // A key holds its IPv4 address in host order, hence the htonl().
        a = ip4_text(htonl(static_cast<uint32_t>(k.addr)));
    }
    return a + "/" + std::to_string(k.mlen);
}

}  // namespace

int linux_refuse(const std::string &what, const std::string &why)
{
    syslog_msg(LOG_T_ERR,
               ("kernel: " + what + " cannot be enforced on this kernel: " + why).c_str());
    // Set after the logging, which may itself change errno.
    errno = EOPNOTSUPP;
    return -1;
}

// err is a negative errno value, as the maps and the shaper return it; its sign is turned for
// strerror() and for errno.
int linux_refuse_kernel(const std::string &what, const std::string &why, int err)
{
    syslog_msg(LOG_T_ERR,
               ("kernel: " + what + " refused: " + why + ": " + strerror(-err)).c_str());
    errno = -err;
    return -1;
}

Translator::Translator(RuleStore &store, ClassifierMaps &maps, ShaperOps &shaper)
    : store_(store), maps_(maps), sh_(shaper)
{
    // This kernel's default is to let packets through: filtering is the
    // router's own firewall's business. The default rule counts what no
    // rule decided.
    for (RuleStore::Rule *r = store_.first_rule(); r; r = r->next())
        if (r->num() == IPFW_DEFAULT_RULE) {
            r->rec()->cmd[0].opcode = O_ACCEPT;
            default_.rule = r;
        }
    // The default rule has a slot of its own and stays unattached, so that dirty() and unindex()
    // return at once for it.
    default_.slot = KOLVD_SLOT_DEFAULT;
    default_.attached = false;
    maps_.counters(KOLVD_SLOT_DEFAULT, &default_.seen_p, &default_.seen_b);
    store_.tell(this);
}

Translator::~Translator()
{
    store_.tell(nullptr);
}

// Walks the instructions once: matches fill the key and the protocol, the action fills act and the
// target. Whatever a step cannot express gives false with the reason in why, and st may then be
// half filled. Only the rule itself is read, so this works before the rule is in the store;
// check_rule() and added() fill in the member, the slot and the rule.
bool Translator::translate(const ip_fw *f, Step *st, std::string *why)
{
    const uint32_t *w = reinterpret_cast<const uint32_t *>(f->cmd);
    bool have_addr = false, have_proto = false;
    uint8_t fam = 0;  // the family the rule's instructions name, if any
    auto family = [&](uint8_t is) {
        // The first instruction that names a family fixes it. Naming it again, as an explicit
        // match and an address do together, is fine; naming the other one is refused.
        if (fam && fam != is) {
            *why = "both IPv4 and IPv6 to match";
            return false;
        }
        fam = is;
        return true;
    };
    // The rule's one address (a of family is, under prefix mask m) as its key.
    auto address = [&](uint8_t is, bool src, Addr a, Addr m) {
        unsigned width = popcount(m);
        if (mask_of(is, width) != m) {
            *why = "a mask that is no prefix";
            return false;
        }
        st->key = Key{static_cast<uint8_t>(src ? KOLVD_DIR_SRC : KOLVD_DIR_DST), is, a & m,
                      static_cast<uint8_t>(width)};
        have_addr = true;
        return true;
    };
    st->key = Key{KOLVD_DIR_SRC, 4, 0, 0};
    st->num = f->rulenum;
    st->set = f->set;
    for (const InsnStep &s : InsnWalk(f)) {
        const ipfw_insn *c = s.insn;
        const int l = s.len, pos = s.pos;
        if (l == 0)
            break;
        const char *name = ipfw_opcode_name(c->opcode);
        std::string op = name ? name : std::to_string(c->opcode);
        // Tested before the opcode is looked at, so that no match or action is taken over with its
        // negation or its alternative lost.
        if (c->len & (F_NOT | F_OR)) {
            *why = "negated or or-ed match (" + op + ")";
            return false;
        }
        if (!s.action) {
            switch (c->opcode) {
            case O_NOP:
                break;
            case O_IP4:
            case O_IP6:
                if (!family(c->opcode == O_IP4 ? 4 : 6))
                    return false;
                break;
            case O_IP6_SRC:
            case O_IP6_DST:
            case O_IP6_SRC_MASK:
            case O_IP6_DST_MASK: {
                bool mask = c->opcode == O_IP6_SRC_MASK || c->opcode == O_IP6_DST_MASK;
                if (!family(6))
                    return false;
                if (have_addr) {
                    *why = "more than one address to match";
                    return false;
                }
                // One address, or one address and its mask.
                if (l != (mask ? 9 : 5)) {
                    *why = "an address list";
                    return false;
                }
                // Lengths are in 32-bit words: one for the instruction, four for the address and
                // four for a mask, which so begins 16 bytes after the address.
                const uint8_t *d = reinterpret_cast<const uint8_t *>(&w[pos + 1]);
                if (!address(6, c->opcode == O_IP6_SRC || c->opcode == O_IP6_SRC_MASK, addr6(d),
                             mask ? addr6(d + 16) : ~Addr(0)))
                    return false;
                break;
            }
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
                st->proto = static_cast<uint8_t>(c->arg1);
                have_proto = true;
                break;
            case O_IP_SRC:
            case O_IP_DST:
            case O_IP_SRC_MASK:
            case O_IP_DST_MASK: {
                bool mask = c->opcode == O_IP_SRC_MASK || c->opcode == O_IP_DST_MASK;
                if (!family(4))
                    return false;
                if (have_addr) {
                    *why = "more than one address to match";
                    return false;
                }
                if (mask && l != 3) {
                    *why = "an address list";
                    return false;
                }
                // The operands are in network order in the rule and in host order in the key.
                // Without a mask the address counts as a /32.
                if (!address(4, c->opcode == O_IP_SRC || c->opcode == O_IP_SRC_MASK,
                             Addr(ntohl(w[pos + 1])),
                             Addr(mask ? ntohl(w[pos + 2]) : 0xffffffffu)))
                    return false;
                break;
            }
            default:
                *why = "match option " + op;
                return false;
            }
        } else {
            switch (c->opcode) {
            case O_ACCEPT:
                st->act = KOLVD_ACT_PASS;
                break;
            case O_DENY:
                st->act = KOLVD_ACT_DROP;
                break;
            case O_COUNT:
                st->act = KOLVD_ACT_COUNT;
                break;
            case O_PIPE:
            case O_QUEUE:
                if (c->arg1 == IP_FW_TABLEARG) {
                    *why = "a pipe taken from a lookup table";
                    return false;
                }
                // The number is only noted. The pipe or queue need not exist yet: classid_of()
                // looks it up when a chain is built.
                st->act = KOLVD_ACT_SHAPE;
                st->target = c->opcode == O_PIPE ? T_PIPE : T_QUEUE;
                st->target_nr = c->arg1;
                break;
            default:
                *why = "action " + op;
                return false;
            }
        }
    }
    if (!have_addr) {
        // Every address: of the family named, else of both.
        st->key.fam = fam == 6 ? 6 : 4;
        // A rule for both families is held under its IPv4 key, and keys_of() adds the IPv6 one.
        // Its direction stays source, so it is found in source chains alone.
        st->both = fam == 0;
    }
    return true;
}

bool Translator::member_of(const Step &s, const dn_flow_set &fs, uint32_t *m, std::string *why)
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
    if (s.key.fam == 6) {
        // The queue's mask is of IPv4 addresses: an IPv6 rule (a client's
        // prefix) is in the member of its address, that is of the IPv4 rule
        // of the same number and set that sends to the same queue.
        if (const Step *v4 = ip4_sibling(s))
            return member_of(*v4, fs, m, why);
        *why = "queue " + std::to_string(fs.fs_nr) + " separates flows by IPv4 address, and IPv6 rule " +
               std::to_string(s.num) + " has no IPv4 rule of its number sending to it";
        return false;
    }
    // The rule's prefix must fix every bit of the mask. With the mask 0xffffff00, a /16 rule fixes
    // only 0xffff0000, its packets could belong to 256 members, and it is refused; a /24 or longer
    // passes.
    if (s.key.dir != dir || (prefix_mask(s.key.mlen) & mask) != mask) {
        *why = "queue " + std::to_string(fs.fs_nr) + " separates flows by " +
               (dir == KOLVD_DIR_SRC ? "source" : "destination") +
               " address, which rule " + std::to_string(s.rule ? s.rule->num() : 0) +
               " does not fix";
        return false;
    }
    *m = static_cast<uint32_t>(s.key.addr) & mask;
    return true;
}

const Translator::Step *Translator::ip4_sibling(const Step &s) const
{
    // A step still being checked has no rule yet, so the set comes from its translation. Later the
    // record is read, since a rule's set can change.
    const uint8_t set = s.rule ? s.rule->rec()->set : s.set;
    for (RuleStore::Rule *r = store_.numbered(s.num); r && r->num() == s.num; r = r->next()) {
        if (r->rec()->set != set)
            continue;
        auto it = steps_.find(r);
        // The IPv4 rule must already be in steps_, so it has to be added before the IPv6 rule that
        // leans on it. A step for both families names no address and does not count. What is
        // returned is always an IPv4 step, so member_of() calls itself once at most.
        if (it != steps_.end() && it->second.key.fam == 4 && !it->second.both &&
            it->second.target == s.target && it->second.target_nr == s.target_nr)
            return &it->second;
    }
    return nullptr;
}

// The number starts at bit 40 with the id beneath it, so ids must stay below 2^40. Rule 100 with
// id 9 sorts after rule 100 with id 7 and before rule 101 with id 1.
uint64_t Translator::order(const Step &s) const
{
    // Number, then arrival: the store's order.
    return (static_cast<uint64_t>(s.rule->num()) << 40) | s.rule->id;
}

// The first half of adding a rule: what can be refused beforehand is refused here, with -1 and
// errno set. On 0 the step waits in pending_step_ until added() takes it or abandon() undoes it,
// so only one rule can be under way at a time.
int Translator::check_rule(const ip_fw *f)
{
    Step s;
    std::string why;
    std::string what = "rule " + std::to_string(f->rulenum);
    if (!translate(f, &s, &why))
        return linux_refuse(what, why);
    if (s.target == T_QUEUE) {
        // A queue that is not configured yet is no reason to refuse: has_member stays false, and
        // classid_of() gives class 0 for such a step.
        auto q = queues_.find(s.target_nr);
        if (q != queues_.end()) {
            if (!member_of(s, q->second.cfg, &s.member, &why))
                return linux_refuse(what, why);
            s.has_member = true;
        }
    }
    if (free_slots_.empty() && next_slot_ >= KOLVD_CLS_SLOTS)
        return linux_refuse(what, "no counter slot left");
    // A queue's member gets its class first: a rule whose member can have
    // none is refused.
    if (s.has_member && queues_[s.target_nr].live) {
        // The last thing that can fail, so no later refusal has to give the member back.
        if (int e = member_add(queues_[s.target_nr], s.member); e < 0)
            return linux_refuse_kernel(what + " (a member of queue " +
                                           std::to_string(s.target_nr) + ")",
                                       "no shaper class", e);
    }
    pending_step_ = s;
    pending_ = true;
    return 0;
}

// Gives back the member that check_rule() took, for a rule that is not going to be added. The
// queue is looked up again, as it is in dropping(), and left alone when it is gone or not live.
void Translator::abandon()
{
    if (!pending_)
        return;
    pending_ = false;
    Step &s = pending_step_;
    auto q = queues_.find(s.target_nr);
    if (s.has_member && q != queues_.end() && q->second.live)
        member_drop(q->second, s.member);
}

void Translator::added(RuleStore::Rule *r)
{
    Step s;
    if (pending_) {
        s = pending_step_;
        pending_ = false;
    } else {
        std::string why;
        translate(r->rec(), &s, &why);
    }
    s.rule = r;
    // Fresh slots are used up first, then freed ones, the longest free first. check_rule() refuses
    // a rule when neither kind is left, so front() has one to give.
    if (next_slot_ < KOLVD_CLS_SLOTS) {
        s.slot = next_slot_++;
    } else {
        s.slot = free_slots_.front();
        free_slots_.pop_front();
    }
    // The slot may have served an earlier rule, so its present counts are noted as already seen.
    maps_.counters(s.slot, &s.seen_p, &s.seen_b);
    // From here on the element in steps_ is used, not the local s: keys_ and the sets of pipe and
    // queue rules keep its address until dropping() takes it out.
    Step &in = steps_[r] = s;
    if (in.target == T_PIPE)
        pipe_rules_[in.target_nr].insert(&in);
    else if (in.target == T_QUEUE)
        queue_rules_[in.target_nr].insert(&in);
    index(in);
    // index() marks nothing dirty, so the classifier does not know the rule yet; added_rule()
    // picks it up from here.
    last_added_ = r;
}

int Translator::keys_of(const Step &s, Key out[2])
{
    out[0] = s.key;
    if (!s.both)
        return 1;
    out[1] = s.key;
    out[1].fam = 6;
    return 2;
}

void Translator::index(Step &s)
{
    Key ks[2];
    for (int i = 0, n = keys_of(s, ks); i < n; i++) {
        std::vector<Step *> &at = keys_[ks[i]];
        // widths_ counts the distinct keys of each length, not the rules: it rises with a key's
        // first rule and falls with its last. chain_of() skips a length whose count is 0.
        if (at.empty())
            widths_[ks[i].fam == 6][ks[i].dir][ks[i].mlen]++;
        at.push_back(&s);
    }
    s.attached = true;
}

void Translator::unindex(Step &s)
{
    if (!s.attached)
        return;
    // This must come before attached is cleared, as dirty() ignores an unattached step. A key that
    // loses its last rule below stays in dirty_, which is how flush() comes to remove it from the
    // map.
    dirty(s);
    Key ks[2];
    for (int i = 0, n = keys_of(s, ks); i < n; i++) {
        auto k = keys_.find(ks[i]);
        if (k == keys_.end())
            continue;
        auto &v = k->second;
        v.erase(std::remove(v.begin(), v.end(), &s), v.end());
        if (v.empty()) {
            widths_[ks[i].fam == 6][ks[i].dir][ks[i].mlen]--;
            keys_.erase(k);
        }
    }
    s.attached = false;
}

// Forgets a rule. The pointers to its step leave keys_ and the rule sets before steps_.erase()
// ends the step. Its keys are only marked here and wait in dirty_ for the next flush(). After
// detach() the unindexing has been done, and unindex() returns at once.
void Translator::dropping(RuleStore::Rule *r)
{
    auto it = steps_.find(r);
    if (it == steps_.end())
        return;
    Step &s = it->second;
    unindex(s);
    if (s.target == T_PIPE) {
        pipe_rules_[s.target_nr].erase(&s);
    } else if (s.target == T_QUEUE) {
        queue_rules_[s.target_nr].erase(&s);
        auto q = queues_.find(s.target_nr);
        if (s.has_member && q != queues_.end() && q->second.live)
            member_drop(q->second, s.member);
    }
    free_slots_.push_back(s.slot);
    // Otherwise added_rule() would look for a step that is gone, and at() would throw.
    if (last_added_ == r)
        last_added_ = nullptr;
    steps_.erase(it);
}

void Translator::set_changed(RuleStore::Rule *r, uint8_t)
{
    auto it = steps_.find(r);
    if (it != steps_.end())
        dirty(it->second);
}

void Translator::sets_disabled(uint32_t was)
{
    // Only sets whose bit differs matter: with 0b0010 before and 0b0110 now, the difference is
    // 0b0100, and just the rules of set 2 are marked. chain_of() reads the disabled sets afresh at
    // the next flush().
    uint32_t changed = was ^ store_.disabled_sets();
    for (auto &kv : steps_)
        if ((changed >> kv.first->rec()->set) & 1)
            dirty(kv.second);
}

// The second half of adding: carries the rule noted by added() into the classifier, or takes it
// back. last_added_ is cleared first, so a second call does nothing and returns 0.
int Translator::added_rule()
{
    RuleStore::Rule *r = last_added_;
    last_added_ = nullptr;
    if (!r)
        return 0;
    Step &s = steps_.at(r);
    const uint16_t num = r->num();
    const uint8_t set = r->rec()->set;
    std::string what = "rule " + std::to_string(num);
    // Keys an earlier change could not carry into the classifier wait in
    // dirty_; this rule's are looked at alone first.
    std::set<Key> earlier = std::move(dirty_);
    dirty_.clear();
    dirty(s);
    bool truncated = false;
    // The chains are built only to see whether they fit; nothing is written yet. A short prefix
    // also lengthens the chains of the longer ones within it, so each marked key is tried.
    for (const Key &k : dirty_) {
        chain_of(k, &truncated);
        if (truncated)
            break;
    }
    // Undone before the kernel saw anything (the store's copy goes with its
    // number and set), when it is the only rule of its number in its set.
    uint32_t word = IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, set, num);
    // The delete command names a number and a set, not a single rule. With 2 such rules it would
    // take the older one along, so the new rule then stays, and 0 is returned.
    int same = 0;
    for (RuleStore::Rule *i = store_.numbered(num); i && i->num() == num; i = i->next())
        same += i->rec()->set == set;
    auto undo = [&]() { store_.set(IP_FW_DEL, &word, sizeof word); };
    if (truncated && same == 1) {
        // Too many count rules in front of one address.
        dirty_.clear();
        undo();
        // Nothing of this rule was written, so any marks left by the undo are dropped in favour of
        // the earlier ones.
        dirty_ = std::move(earlier);
        return linux_refuse(what,
                            "more count or protocol rules before it than the classifier follows");
    }
    // A copy, because flush() leaves only refused keys in dirty_. Comparing the two shows whether
    // this rule's own keys went through.
    std::set<Key> mine = dirty_;
    int e = flush();
    bool carried =
        std::none_of(mine.begin(), mine.end(), [&](const Key &k) { return dirty_.count(k); });
    if (!carried && same == 1) {
        // The classifier's map refused the rule's keys, and went on
        // refusing: the rule is taken back, its keys as they were.
        undo();
        // Here the marks left by the undo are kept: some of the rule's keys may have been written,
        // and the flush puts their chains right.
        dirty_.insert(earlier.begin(), earlier.end());
        flush();
        return linux_refuse_kernel(what, "the classifier's map refused it", e);
    }
    dirty_.insert(earlier.begin(), earlier.end());
    flush();
    return 0;
}

void Translator::detach(uint32_t word)
{
    const uint16_t num = static_cast<uint16_t>(word & 0xffff);
    for (RuleStore::Rule *r = store_.numbered(num); r && r->num() == num; r = r->next()) {
        auto it = steps_.find(r);
        // Only the rules that the word selects leave the chains. Their steps keep slot and member
        // until dropping().
        if (it != steps_.end() && rule_store_selected(r->rec(), word))
            unindex(it->second);
    }
    flush();
}

void Translator::dirty(const Step &s)
{
    if (!s.attached)
        return;
    Key ks[2];
    for (int i = 0, n = keys_of(s, ks); i < n; i++) {
        const Key &k = ks[i];
        dirty_.insert(k);
        if (k.mlen == width_of(k.fam))
            continue;
        // Every key within the prefix: their chains hold this rule too.
        Addr hi = k.addr | (~mask_of(k.fam, k.mlen) & mask_of(k.fam, width_of(k.fam)));
        for (auto it = keys_.lower_bound(Key{k.dir, k.fam, k.addr, 0});
             it != keys_.end() && it->first.dir == k.dir && it->first.fam == k.fam &&
             it->first.addr <= hi;
             ++it)
            dirty_.insert(it->first);
    }
}

kolvd_cls_chain Translator::chain_of(const Key &k, bool *truncated)
{
    std::vector<std::pair<uint64_t, const Step *>> rs;
    const uint32_t disabled = store_.disabled_sets();
    for (unsigned m = 0; m <= k.mlen; m++) {
        if (!widths_[k.fam == 6][k.dir][m])
            continue;
        auto it = keys_.find(Key{k.dir, k.fam, k.addr & mask_of(k.fam, m), static_cast<uint8_t>(m)});
        if (it == keys_.end())
            continue;
        for (const Step *s : it->second)
            if (!((disabled >> s->rule->rec()->set) & 1))
                rs.emplace_back(order(*s), s);
    }
    std::sort(rs.begin(), rs.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // Zeroed, so that unused steps compare equal in the memcmp() of flush().
    kolvd_cls_chain c{};
    c.own = k.mlen > 0;
    *truncated = false;
    for (const auto &[o, r] : rs) {
        // Tested only when another rule has yet to go in: a chain filled exactly by its last
        // needed step is not truncated.
        if (c.n == KOLVD_CLS_CHAIN) {
            *truncated = true;
            break;
        }
        kolvd_cls_step &s = c.s[c.n++];
        s.order = o;
        s.slot = r->slot;
        s.action = r->act;
        s.classid = r->act == KOLVD_ACT_SHAPE ? classid_of(*r, &s.dev) : 0;
        s.proto = r->proto;
        // A step that decides for every protocol ends the chain, as no later rule could be
        // reached. Count steps and steps for one protocol let packets go on: count, drop for
        // protocol 6, pass, count gives three steps.
        if (r->act != KOLVD_ACT_COUNT && r->proto == 0)
            break;
    }
    return c;
}

// Brings the maps in line with the rules for each dirty key. installed_ mirrors what the maps have
// accepted, so it changes only after a call has succeeded. Returns 0 or the first error, and goes
// on with the other keys after one.
int Translator::flush()
{
    int result = 0;
    // Collected apart, since dirty_ must not change while it is walked.
    std::set<Key> refused;
    for (const Key &k : dirty_) {
        kolvd_cls_key bk{};
        kolvd_cls_key6 bk6{};
        if (k.fam == 6) {
            bk6.prefixlen = 16 + k.mlen;
            bk6.dir = k.dir;
            addr6_bytes(k.addr, bk6.addr);
        } else {
            bk.prefixlen = 16 + k.mlen;
            bk.dir = k.dir;
            uint32_t a = htonl(static_cast<uint32_t>(k.addr));
            memcpy(bk.addr, &a, 4);
        }
        const bool host = k.mlen == width_of(k.fam);
        // No rule is left at this key. If the map never took it, as with a rule undone before its
        // first flush, there is nothing to remove.
        if (!keys_.count(k)) {
            if (!installed_.count(k))
                continue;
            if (int r = k.fam == 6 ? maps_.remove(host, bk6) : maps_.remove(host, bk); r < 0) {
                syslog_msg(LOG_T_ERR, (std::string("kernel: classifier map: ") + strerror(-r)).c_str());
                refused.insert(k);
                result = result ? result : r;
                continue;
            }
            installed_.erase(k);
            continue;
        }
        bool truncated;
        // A key whose own rules are all in disabled sets keeps its entry; its chain then holds
        // just the rules of shorter prefixes, or none.
        kolvd_cls_chain c = chain_of(k, &truncated);
        if (truncated)
            syslog_msg(LOG_T_ERR,
                       ("kernel: more rules meet " + key_text(k) + " than the classifier follows")
                           .c_str());
        auto it = installed_.find(k);
        if (it != installed_.end() && memcmp(&it->second, &c, sizeof c) == 0)
            continue;
        if (int r = k.fam == 6 ? maps_.update(host, bk6, c) : maps_.update(host, bk, c); r < 0) {
            syslog_msg(LOG_T_ERR, (std::string("kernel: classifier map: ") + strerror(-r)).c_str());
            refused.insert(k);
            result = result ? result : r;
            continue;
        }
        installed_[k] = c;
    }
    // Refused keys stay dirty, so that the next flush tries them again.
    dirty_ = std::move(refused);
    return result;
}

// Gives the class a shaping step sends to and, in dev, the tree it lives on. 0 for both when the
// pipe, the live queue or the member is not there.
uint32_t Translator::classid_of(const Step &s, uint32_t *dev)
{
    *dev = 0;
    if (s.target == T_PIPE) {
        auto it = pipes_.find(s.target_nr);
        if (it == pipes_.end())
            return 0;
        *dev = static_cast<uint32_t>(it->second.dev);
        return linux_classid(it->second.minor);
    }
    if (s.target == T_QUEUE && s.has_member) {
        auto q = queues_.find(s.target_nr);
        if (q == queues_.end() || !q->second.live)
            return 0;
        // A member has a minor of its own but lives on the tree of the queue's parent pipe, so
        // both must be found.
        auto m = q->second.members.find(s.member);
        auto p = pipes_.find(q->second.cfg.parent_nr);
        if (m == q->second.members.end() || p == pipes_.end())
            return 0;
        *dev = static_cast<uint32_t>(p->second.dev);
        return linux_classid(m->second.minor);
    }
    return 0;
}

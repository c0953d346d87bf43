// The rule store: the firewall's rules, the shaper's pipes and queues, the
// lookup tables and the sysctl variables, with the kernel's requests on
// them.
#include "kernel/rule_store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "inaddr.h"

namespace {

// Sets errno and gives the -1 of a failed request, so that a handler can refuse in a single
// return.
int refuse(int err)
{
    errno = err;
    return -1;
}

// Copies at most room bytes of data out and reports what was delivered.
void deliver(const std::vector<uint8_t> &data, void *val, socklen_t *len)
{
    // Data that does not fit is cut without an error: 300 bytes into a *len of 200 deliver 200,
    // and *len stays 200.
    size_t n = data.size() < *len ? data.size() : *len;
    if (n)
        memcpy(val, data.data(), n);
    *len = static_cast<socklen_t>(n);
}

// Whether an instruction of len words has the length that its opcode's
// record type and, for an address set, its arg1 hosts need.
bool insn_length_ok(const ipfw_insn *c, int len)
{
    // The opcode must already be known to be below O_LAST_OPCODE; rule_store_check tests that
    // first.
    const ipfw_opcode_info *o = ipfw_opcode(c->opcode);
    switch (o->rule) {
    case OPR_EXACT:
        return len == o->words;
    case OPR_MIN:
        return len >= o->words;
    case OPR_SET:
        // An address set needs one bit per host, in whole words, after its first two words: arg1
        // of 256 needs 2 + 8 = 10 words, arg1 of 33 needs 2 + 2 = 4.
        return len >= o->words && len >= 2 + (c->arg1 + 31) / 32;
    }
    return false;
}

}  // namespace

// Matches a request word against a rule: the low 16 bits are the rule number, and bits 16 to 23
// the set, which counts only with IPFW_ZERO_IN_SET. A word with number 300 and set 5 selects rule
// 300 in any set without the flag, and only in set 5 with it.
bool rule_store_selected(const ip_fw *f, uint32_t word)
{
    if ((word & 0xffff) != f->rulenum)
        return false;
    if (word & IPFW_ZERO_IN_SET)
        return f->set == ((word >> 16) & 0xff);
    return true;
}

namespace {

void zero_counters(ip_fw *f)
{
    f->pcnt = 0;
    f->bcnt = 0;
    f->timestamp = 0;
}

void reset_log(ip_fw *f)
{
    // The walk hands out const instructions; the cast below is allowed because f itself is not
    // const here. A rule without O_LOG passes through unchanged.
    for (const InsnStep &s : InsnWalk(f))
        if (s.head.opcode == O_LOG) {
            auto *l = reinterpret_cast<ipfw_insn_log *>(const_cast<ipfw_insn *>(s.insn));
            l->log_left = l->max_log;
        }
}

// One stored table entry in its request form: address in network order.
ipfw_table_entry table_row(uint16_t tbl, const std::pair<uint32_t, uint8_t> &key, uint32_t value)
{
    ipfw_table_entry e{};
    e.addr = htonl(key.first);
    e.masklen = key.second;
    e.value = value;
    e.tbl = tbl;
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checking a rule.

int rule_store_check(const ip_fw *f, size_t len)
{
    // The size test stands first so that cmd_len is read only from a buffer that holds a whole
    // header. The length must then match exactly: trailing bytes are refused as well as missing
    // ones.
    if (len < sizeof(ip_fw) || f->cmd_len == 0 || RULESIZE(f) != len)
        return EINVAL;
    // The default rule's number is kept for the rule that reset() makes. act_ofs below cmd_len
    // leaves at least one word for the action part.
    if (f->rulenum == IPFW_DEFAULT_RULE || f->set >= IPFW_MAX_SETS || f->act_ofs >= f->cmd_len)
        return EINVAL;
    bool have_action = false;
    for (const InsnStep &s : InsnWalk(f)) {
        const ipfw_insn *c = s.insn;
        // The opcode range has to be settled here, before insn_length_ok and the class lookup
        // below ask ipfw_opcode about it.
        if (s.len == 0 || !s.fits || c->opcode >= O_LAST_OPCODE)
            return EINVAL;
        if (!insn_length_ok(c, s.len))
            return EINVAL;
        const ipfw_opcode_class cls = ipfw_opcode(c->opcode)->cls;
        // Before act_ofs no action may stand, but for check-state. From act_ofs on, modifiers may
        // come first and then exactly one action, which must be last: log then deny passes, deny
        // then log is refused because have_action is already set.
        if (!s.action) {
            // check-state may also stand in the match part.
            if (cls == OPC_ACTION && c->opcode != O_CHECK_STATE)
                return EINVAL;
        } else {
            if (have_action)
                return EINVAL;  // nothing after the action
            if (cls == OPC_ACTION)
                have_action = true;
            else if (cls != OPC_MODIFIER)
                return EINVAL;
        }
    }
    // An action part made of modifiers alone gets this far and is refused here.
    return have_action ? 0 : EINVAL;
}

// ---------------------------------------------------------------------------
// The store as a whole.

RuleStore::Rule *RuleStore::Rule::make(uint64_t id, size_t size)
{
    static_assert(sizeof(Rule) % 8 == 0, "the record follows at 8-byte alignment");
    // A single block holds the Rule and, right behind it, its record of size bytes. Such a rule
    // must be released by destroy(), which pairs with this raw allocation; a plain delete would
    // not.
    void *block = ::operator new(sizeof(Rule) + size);
    Rule *r = new (block) Rule;
    r->id = id;
    // The record starts as zeros; the caller must fill in at least the number before insert(),
    // which files the rule by it.
    memset(r->rec(), 0, size);
    return r;
}

void RuleStore::Rule::destroy(Rule *r)
{
    r->~Rule();
    ::operator delete(r);
}

// by_num_ has one slot for each 16-bit rule number, holding the first rule of that number or null.
// With used_, which marks the numbers in use, it lets a number be found without walking the list.
RuleStore::RuleStore() : by_num_(static_cast<Rule **>(calloc(65536, sizeof(Rule *))))
{
    if (!by_num_)
        throw std::bad_alloc();
    // From here on the list holds at least the default rule, since drop() passes that one over.
    reset();
}

RuleStore::~RuleStore()
{
    for (Rule *r = head_; r;) {
        // The link is read before destroy() frees the rule that holds it.
        Rule *n = r->next_;
        Rule::destroy(r);
        r = n;
    }
    free(by_num_);
}

// Brings the store back to its starting state: the default rule alone, no pipes, queues or tables,
// and the variables at their initial values. The changes_ listener hears nothing of it.
// next_rule_id_ runs on, so the ids of rules from before are not given out again.
void RuleStore::reset()
{
    for (Rule *r = head_; r;) {
        Rule *n = r->next_;
        // Only the slots that rules occupy are cleared, which spares a pass over all 65536. The
        // number is read while the rule still exists.
        by_num_[r->num()] = nullptr;
        Rule::destroy(r);
        r = n;
    }
    head_ = nullptr;
    used_.clear();
    count_ = 0;
    dyn.clear();
    set_disable_ = 0;
    {
        // The default rule: 65535, set 31, deny.
        Rule *r = Rule::make(next_rule_id_++, sizeof(ip_fw));
        ip_fw *f = r->rec();
        f->rulenum = IPFW_DEFAULT_RULE;
        f->set = IPFW_RESVD_SET;
        f->cmd_len = 1;
        f->act_ofs = 0;
        f->cmd[0].opcode = O_DENY;
        f->cmd[0].len = 1;
        insert(r);
    }
    pipes.clear();
    queues.clear();
    tables.clear();
    // Each entry is a kind, a value and whether it may be written. The value is kept as a long
    // whatever the kind; sysctlbyname() converts it to the width the caller sees.
    vars_ = {
        {"kern.clockrate", {Var::CLOCKINFO, 1000, false}},
        {"net.inet.ip.dummynet.pipe_slot_limit", {Var::LONG, 100, true}},
        {"net.inet.ip.dummynet.pipe_byte_limit", {Var::LONG, 1048576, true}},
        {"net.inet.ip.dummynet.red_lookup_depth", {Var::INT, 256, true}},
        {"net.inet.ip.dummynet.red_avg_pkt_size", {Var::INT, 512, true}},
        {"net.inet.ip.dummynet.red_max_pkt_size", {Var::INT, 1500, true}},
        {"net.inet.ip.dummynet.hash_size", {Var::INT, 64, true}},
        {"net.inet.ip.fw.enable", {Var::INT, 1, true}},
        {"net.inet.ip.fw.one_pass", {Var::INT, 1, true}},
        {"net.inet.ip.fw.debug", {Var::INT, 0, true}},
        {"net.inet.ip.fw.verbose", {Var::INT, 0, true}},
        {"net.inet.ip.fw.verbose_limit", {Var::INT, 0, true}},
        {"net.inet.ip.fw.dyn_keepalive", {Var::INT, 1, true}},
        {"net.inet.ip.fw.autoinc_step", {Var::INT, 100, true}},
        {"net.inet.ip.fw.tables_max", {Var::UINT32, 128, false}},
        {"net.fibs", {Var::INT, 1, false}},
    };
}

// *len is the room at val on entry and, for requests that deliver data, the bytes delivered on
// return.
int RuleStore::get(int name, void *val, socklen_t *len)
{
    return request(name, val, len, true);
}

// The const_cast lets both directions share request(). A length written back lands in the local l
// and is dropped, and with get false fw_add does not write the rule number into val.
int RuleStore::set(int name, const void *val, socklen_t len)
{
    socklen_t l = len;
    return request(name, const_cast<void *>(val), &l, false);
}

// Sends a request to its handler. The get flag tells which call it came by: the rule and shaper
// listings and the two take requests are refused with EINVAL when they come through set().
int RuleStore::request(int name, void *val, socklen_t *len, bool get)
{
    switch (name) {
    case IP_FW_ADD:
        return fw_add(val, len, get);
    case IP_FW_DEL:
        return fw_del(val, *len);
    case IP_FW_FLUSH:
        // A number of -1 makes drop() walk the whole list. Rules in the reserved set survive a
        // flush whatever their number.
        drop(-1, [](const ip_fw *f) { return f->set != IPFW_RESVD_SET; });
        return 0;
    case IP_FW_ZERO:
    case IP_FW_RESETLOG:
        return fw_zero(val, *len, name == IP_FW_RESETLOG);
    case IP_FW_GET:
        return get ? fw_get(val, len) : refuse(EINVAL);
    case IP_FW_COUNTERS_TAKE:
        return get ? fw_take(val, len) : refuse(EINVAL);
    case IP_FW_NAT_DEL:
        // No NAT instance can be configured here.
        return refuse(EINVAL);
    case IP_FW_NAT_CFG:
    case IP_FW_NAT_GET_CONFIG:
    case IP_FW_NAT_GET_LOG:
        return refuse(EOPNOTSUPP);
    case IP_DUMMYNET_CONFIGURE:
        return dn_config(val, *len);
    case IP_DUMMYNET_DEL:
        return dn_del(val, *len);
    case IP_DUMMYNET_FLUSH:
        pipes.clear();
        queues.clear();
        return 0;
    case IP_DUMMYNET_GET:
        return get ? dn_get(val, len) : refuse(EINVAL);
    case IP_DUMMYNET_DROPS_TAKE:
        // Without a take function each record still gets its kind and number, but its drops stay
        // 0.
        return get ? drops_take(val, len, nullptr) : refuse(EINVAL);
    case IP_FW_TABLE_ADD:
    case IP_FW_TABLE_DEL:
    case IP_FW_TABLE_FLUSH:
    case IP_FW_TABLE_GETSIZE:
    case IP_FW_TABLE_LIST:
        return table_ctl(name, val, len);
    }
    return refuse(ENOPROTOOPT);
}

// After the rules of the same number: same-number rules in arrival order.
void RuleStore::insert(Rule *r)
{
    unsigned num = r->num();
    // Before the first rule of the next number that has rules.
    long after = used_.from(num + 1);
    // With rules 100, 200 and 65535 in place, a second 200 asks for the first used number from
    // 201, gets 65535, and goes in just before it, behind the first 200.
    Rule *next = after < 65536 ? by_num_[static_cast<size_t>(after)] : nullptr;
    Rule *prev = next ? next->prev_ : nullptr;
    if (!next) {
        // Nothing above: after the last rule (only while the default rule
        // is being put in place).
        prev = head_;
        while (prev && prev->next_)
            prev = prev->next_;
    }
    r->prev_ = prev;
    r->next_ = next;
    if (prev)
        prev->next_ = r;
    else
        head_ = r;
    if (next)
        next->prev_ = r;
    // The slot keeps pointing at the earliest rule of the number; later ones are reached through
    // next_. A number is marked in used_ exactly while its slot is filled.
    if (!by_num_[num]) {
        by_num_[num] = r;
        used_.mark(num, true);
    }
    count_++;
}

// Takes a rule out of the list and the number index without freeing it; the caller destroys it
// afterwards.
void RuleStore::unlink(Rule *r)
{
    unsigned num = r->num();
    if (by_num_[num] == r) {
        Rule *n = r->next_;
        // The slot passes to the next rule if that has the same number. Otherwise it empties and
        // the number is no longer marked as used.
        by_num_[num] = n && n->num() == num ? n : nullptr;
        if (!by_num_[num])
            used_.mark(num, false);
    }
    if (r->prev_)
        r->prev_->next_ = r->next_;
    else
        head_ = r->next_;
    if (r->next_)
        r->next_->prev_ = r->prev_;
    count_--;
}

template <class Pred>
int RuleStore::drop(long num, Pred which)
{
    // The ids of dropped rules are gathered so that their dynamic rules can be cleared in one pass
    // at the end. Dynamic rules name their parent by id, not by pointer, so this works after the
    // rules are destroyed.
    std::set<uint64_t> gone;
    // A negative num takes in the whole list; otherwise the walk starts at the number's first rule
    // and ends at the first rule with another number.
    Rule *r = num < 0 ? head_ : numbered(static_cast<unsigned>(num));
    while (r && (num < 0 || r->num() == num)) {
        Rule *n = r->next_;
        // The default rule stays whatever the predicate says, so callers need not exclude it for
        // the store's sake.
        if (r->num() != IPFW_DEFAULT_RULE && which(r->rec())) {
            // The listener is told while the rule is still linked and its record readable.
            if (changes_)
                changes_->dropping(r);
            gone.insert(r->id);
            unlink(r);
            Rule::destroy(r);
        }
        r = n;
    }
    if (!gone.empty() && !dyn.empty())
        dyn.erase(std::remove_if(dyn.begin(), dyn.end(),
                                 [&](const DynRule &d) { return gone.count(d.rule_id); }),
                  dyn.end());
    // The count lets a caller tell that nothing matched; the delete requests for a rule number
    // turn 0 into EINVAL.
    return static_cast<int>(gone.size());
}

// ---------------------------------------------------------------------------
// Firewall requests.

int RuleStore::fw_add(void *val, socklen_t *len, bool get)
{
    if (!val)
        return refuse(EINVAL);
    if (*len < sizeof(ip_fw))
        return refuse(EINVAL);
    // Copy to aligned words first: the caller's record may sit anywhere.
    std::vector<uint32_t> words((*len + 3) / 4, 0);
    memcpy(words.data(), val, *len);
    ip_fw *f = reinterpret_cast<ip_fw *>(words.data());
    if (int e = rule_store_check(f, *len))
        return refuse(e);
    // The check has made RULESIZE equal to *len, so no part of the rule is cut. f is taken afresh
    // in case the storage moved.
    words.resize(RULESIZE(f) / 4);
    f = reinterpret_cast<ip_fw *>(words.data());
    if (f->rulenum == 0) {
        // The next free number: the last rule before the default one, plus
        // the step.
        long step = var("net.inet.ip.fw.autoinc_step");
        if (step < 1)
            step = 1;
        // A negative result means no rule below the default one. With step 100, an otherwise empty
        // store gives 100 and a last rule of 300 gives 400; a last rule of 65500 would give 65600,
        // which is refused.
        long last = used_.below(IPFW_DEFAULT_RULE);
        long n = (last < 0 ? 0 : last) + step;
        if (n >= IPFW_DEFAULT_RULE)
            return refuse(EINVAL);
        f->rulenum = static_cast<uint16_t>(n);
    }
    // The link fields, counters and log budget do not come from the caller. fw_get copies records
    // out as stored, so leftovers here would show up in listings.
    f->next = 0;
    f->next_rule = 0;
    zero_counters(f);
    reset_log(f);
    if (get) {
        // The kernel writes the rule as installed back (its number), into
        // the caller's record wherever it sits.
        memcpy(static_cast<uint8_t *>(val) + offsetof(ip_fw, rulenum), &f->rulenum,
               sizeof f->rulenum);
    }
    // Nothing in the store has changed up to here, so a refused rule leaves no trace. The record
    // is copied before insert(), which reads the number from it.
    Rule *r = Rule::make(next_rule_id_++, RULESIZE(f));
    memcpy(r->rec(), f, RULESIZE(f));
    insert(r);
    if (changes_)
        changes_->added(r);
    return 0;
}

// Changes a rule's set in place. The list is ordered by number alone, so the rule need not be
// linked again. The listener gets the former set, and only when it differs from the new one.
void RuleStore::move_to(Rule *r, unsigned set)
{
    uint8_t was = r->rec()->set;
    r->rec()->set = static_cast<uint8_t>(set);
    if (changes_ && was != set)
        changes_->set_changed(r, was);
}

int RuleStore::fw_del(const void *val, socklen_t len)
{
    if (!val)
        return refuse(EINVAL);
    // The length chooses the request: 8 bytes are a pair of masks that disable and enable sets, 4
    // bytes a single command word.
    if (len == 8) {
        uint32_t m[2];
        memcpy(m, val, sizeof m);
        uint32_t was = set_disable_;
        // m[0] disables and m[1] enables; a set in both ends up enabled, and the reserved set's
        // bit is always cleared. From 0, with m[0] = 6 and m[1] = 4, the result is 2: only set 1
        // is disabled.
        set_disable_ = (set_disable_ | m[0]) & ~m[1] & ~(1u << IPFW_RESVD_SET);
        if (changes_ && was != set_disable_)
            changes_->sets_disabled(was);
        return 0;
    }
    if (len != 4)
        return refuse(EINVAL);
    uint32_t w;
    memcpy(&w, val, sizeof w);
    // The low 16 bits are a rule number or, for the set commands, the set acted on; the next 8
    // bits are the set to move to, swap with or match, and the top 8 the command.
    unsigned num = w & 0xffff;
    unsigned set = (w >> 16) & 0xff;
    unsigned cmd = (w >> 24) & 0xff;
    if (set >= IPFW_MAX_SETS)
        return refuse(EINVAL);
    switch (cmd) {
    case IPFW_DEL_RULE:
        // Deletes every rule of the number, in whatever set; a number without rules is an error.
        // Deleting a set, by contrast, succeeds even when the set is empty.
        if (num == IPFW_DEFAULT_RULE || drop(num, [](const ip_fw *) { return true; }) == 0)
            return refuse(EINVAL);
        return 0;
    case IPFW_DEL_SET:
        if (num >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        drop(-1, [&](const ip_fw *f) { return f->set == num; });
        return 0;
    case IPFW_MOVE_RULE:
        if (num == IPFW_DEFAULT_RULE || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        // Changing the set leaves the links alone, so the walk can go on through next_.
        for (Rule *r = numbered(num); r && r->num() == num; r = r->next_)
            move_to(r, set);
        return 0;
    case IPFW_MOVE_SET:
        if (num >= IPFW_RESVD_SET || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        for (Rule *r = head_; r; r = r->next_)
            if (r->num() != IPFW_DEFAULT_RULE && r->rec()->set == num)
                move_to(r, set);
        return 0;
    case IPFW_SWAP_SETS:
        if (num >= IPFW_RESVD_SET || set >= IPFW_RESVD_SET)
            return refuse(EINVAL);
        for (Rule *r = head_; r; r = r->next_) {
            ip_fw *f = r->rec();
            if (f->rulenum == IPFW_DEFAULT_RULE)
                continue;
            // The else matters: with num 1 and set 2, a rule moved from 1 to 2 must not then match
            // the second test and go back to 1.
            if (f->set == num)
                move_to(r, set);
            else if (f->set == set)
                move_to(r, num);
        }
        return 0;
    case IPFW_DEL_RULE_IN_SET:
        if (num == IPFW_DEFAULT_RULE ||
            drop(num, [&](const ip_fw *f) { return f->set == set; }) == 0)
            return refuse(EINVAL);
        return 0;
    default:
        return refuse(EINVAL);
    }
}

int RuleStore::fw_zero(const void *val, socklen_t len, bool resetlog)
{
    // Without a rule word the request covers all rules, the default one included. With resetlog
    // the packet and byte counters are left alone and only the log budgets are refilled.
    if (len == 0 || !val) {
        for (Rule *r = head_; r; r = r->next_) {
            ip_fw *f = r->rec();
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
    unsigned num = w & 0xffff;
    for (Rule *r = numbered(num); r && r->num() == num; r = r->next_) {
        ip_fw *f = r->rec();
        if (!rule_store_selected(f, w))
            continue;
        n++;
        if (!resetlog)
            zero_counters(f);
        reset_log(f);
    }
    // A word that selects no rule is an error, unlike the request for all rules.
    return n ? 0 : refuse(EINVAL);
}

int RuleStore::fw_take(void *val, socklen_t *len)
{
    if (!val || *len < sizeof(ipfw_counters_take))
        return refuse(EINVAL);
    ipfw_counters_take t;
    memcpy(&t, val, sizeof t);
    // The caller supplies only the rule word; the totals start from zero whatever the record held.
    t.rules = 0;
    t.pcnt = 0;
    t.bcnt = 0;
    const bool remove = (t.rule & IPFW_TAKE_DELETE) != 0;
    const unsigned num = t.rule & 0xffff;
    // Refused before the loop, so that the default rule's counters are not cleared by a request
    // that then fails.
    if (remove && num == IPFW_DEFAULT_RULE)
        return refuse(EINVAL);
    for (Rule *r = numbered(num); r && r->num() == num; r = r->next_) {
        ip_fw *f = r->rec();
        if (!rule_store_selected(f, t.rule))
            continue;
        t.rules++;
        // Each rule is added up and cleared in the same step, so the next take reports only what
        // was counted since.
        t.pcnt += f->pcnt;
        t.bcnt += f->bcnt;
        zero_counters(f);
    }
    if (t.rules == 0)
        return refuse(EINVAL);
    // Under the kernel's lock with the take: no packet reaches the rules
    // between the two.
    if (remove)
        drop(num, [&](const ip_fw *f) { return rule_store_selected(f, t.rule); });
    memcpy(val, &t, sizeof t);
    *len = sizeof t;
    return 0;
}

int RuleStore::fw_get(void *val, socklen_t *len)
{
    // A null buffer is accepted with a length of 0, where nothing is written.
    if (!val && *len)
        return refuse(EFAULT);
    // Written straight into the caller's room: a listing costs what it
    // delivers, and a buffer too small for the whole list is filled up to
    // its last byte as the whole list would fill it.
    uint8_t *out = static_cast<uint8_t *>(val);
    const size_t room = *len;
    size_t n = 0;
    auto put = [&](const void *p, size_t size) {
        // n never exceeds room, so room - n cannot wrap. A record that does not fit whole is cut
        // at the end of the buffer.
        size_t k = size < room - n ? size : room - n;
        if (k)
            memcpy(out + n, p, k);
        n += k;
    };
    for (const Rule *r = head_; r && n < room; r = r->next_) {
        if (r == head_) {
            // The first rule carries the mask of disabled sets.
            std::vector<uint8_t> first(r->size());
            memcpy(first.data(), r->rec(), r->size());
            // The mask goes into a copy, so the stored record's next_rule stays 0 and the mask
            // does not remain behind if another rule becomes the first.
            memcpy(first.data() + offsetof(ip_fw, next_rule), &set_disable_, sizeof set_disable_);
            put(first.data(), first.size());
        } else {
            put(r->rec(), r->size());
        }
    }
    // Dynamic rules follow all the static ones. A returned length equal to the room given may mean
    // that the list was cut.
    for (const auto &d : dyn) {
        if (n == room)
            break;
        put(&d.d, sizeof d.d);
    }
    *len = static_cast<socklen_t>(n);
    return 0;
}

// ---------------------------------------------------------------------------
// Shaper requests.

bool RuleStore::drops_flow_of(const dn_flow_set &fs, uint32_t src, uint32_t dst, uint32_t addr)
{
    // Tells whether a flow from src to dst falls in the same masked flow as addr. Without a flow
    // mask all traffic shares one flow. A source mask takes precedence, and the destination mask
    // is used only when there is none. With source mask 0xff, a src of 0x105 and an addr of 0x205
    // both give 5 and match.
    if ((fs.flags_fs & DN_HAVE_FLOW_MASK) == 0)
        return true;
    const ipfw_flow_id &m = fs.flow_mask;
    if (m.src_ip != 0)
        return (src & m.src_ip) == (addr & m.src_ip);
    if (m.dst_ip != 0)
        return (dst & m.dst_ip) == (addr & m.dst_ip);
    return true;
}

int RuleStore::drops_take(void *val, socklen_t *len, const DropsTake &take)
{
    // The request is an array of records, answered in place. The length must be a non-zero
    // multiple of the record size and is left as it was.
    const size_t size = sizeof(dn_drops_take);
    if (!val || *len == 0 || *len % size != 0)
        return refuse(EINVAL);
    uint8_t *p = static_cast<uint8_t *>(val);
    for (size_t off = 0; off < *len; off += size) {
        dn_drops_take e;
        // Copied out and back, since the caller's records may not be aligned. rule and addr are
        // the input; the other fields are cleared, so a record that finds no pipe or queue comes
        // back with flags 0.
        memcpy(&e, p + off, size);
        e.flags = 0;
        e.nr = 0;
        e._pad = 0;
        e.drops = 0;
        for (Rule *r = numbered(e.rule); r && r->num() == e.rule; r = r->next_) {
            // The action ends the action part: log, altq and tag come before it.
            const ipfw_insn *act = nullptr;
            // Every instruction of the action part overwrites act, which leaves the last one, the
            // action itself.
            for (const InsnStep &st : InsnWalk(r->rec()))
                if (st.action)
                    act = st.insn;
            // A rule that does not send to a pipe or queue of fixed number is passed over, and the
            // next rule of the same number is tried.
            if (!act || (act->opcode != O_PIPE && act->opcode != O_QUEUE) ||
                act->arg1 == IP_FW_TABLEARG)
                continue;
            const bool queue = act->opcode == O_QUEUE;
            const dn_flow_set *fs = nullptr;
            if (queue) {
                if (const Queue *q = queues.find(act->arg1))
                    fs = &q->cfg;
            } else if (const Pipe *pp = pipes.find(act->arg1)) {
                fs = &pp->cfg.fs;
            }
            if (fs) {
                e.flags = queue ? DN_DROPS_QUEUE : DN_DROPS_PIPE;
                e.nr = act->arg1;
                if (take)
                    e.drops = take(queue, act->arg1, *fs, ntohl(e.addr), e.rule);
            }
            // The first rule that names a pipe or queue settles the record, even when that pipe or
            // queue is not configured.
            break;
        }
        memcpy(p + off, &e, size);
    }
    return 0;
}

// Checks a queue size against the limit for its unit, and may change it: 0 slots becomes the
// default of 50. With the initial slot limit, 100 passes and 101 is refused. The limits are read
// at each call, so a changed sysctl applies from the next configuration on.
int RuleStore::check_qsize(dn_flow_set *fs) const
{
    if (fs->qsize < 0)
        return EINVAL;
    if (fs->flags_fs & DN_QSIZE_IS_BYTES) {
        if (fs->qsize > var("net.inet.ip.dummynet.pipe_byte_limit"))
            return EINVAL;
    } else {
        if (fs->qsize == 0)
            fs->qsize = 50;
        if (fs->qsize > var("net.inet.ip.dummynet.pipe_slot_limit"))
            return EINVAL;
    }
    return 0;
}

int RuleStore::dn_config(const void *val, socklen_t len)
{
    if (!val || len < sizeof(dn_pipe))
        return refuse(EINVAL);
    dn_pipe p;
    memcpy(&p, val, sizeof p);
    // Makes sure the name ends within its array, whatever the caller sent.
    p.if_name[sizeof p.if_name - 1] = '\0';
    p.next = 0;
    p.fs.next = 0;
    // A positive pipe_nr configures a pipe; with pipe_nr 0 the record describes the queue numbered
    // fs.fs_nr.
    if (p.pipe_nr > 0) {
        if (p.pipe_nr > 65535 || p.bandwidth < 0 || p.delay < 0 || p.delay > 10000)
            return refuse(EINVAL);
        if (int e = check_qsize(&p.fs))
            return refuse(e);
        // A pipe's own flow set has neither a number nor a parent. The counters in cfg stay 0,
        // because dn_get fills them in from the pipe's pkts and bytes.
        p.fs.fs_nr = 0;
        p.fs.parent_nr = 0;
        p.numbytes = 0;
        p.sched_time = 0;
        p.pcnt = 0;
        p.bcnt = 0;
        Pipe &sp = pipes[static_cast<unsigned>(p.pipe_nr)];
        sp.cfg = p;
        return 0;
    }
    if (p.pipe_nr < 0 || p.fs.fs_nr == 0)
        return refuse(EINVAL);
    dn_flow_set fs = p.fs;
    // A queue must name a parent pipe. Weights above 100 are refused, and 0 is taken as 1.
    if (fs.parent_nr == 0 || fs.weight > 100)
        return refuse(EINVAL);
    if (fs.weight == 0)
        fs.weight = 1;
    if (int e = check_qsize(&fs))
        return refuse(e);
    Queue &q = queues[fs.fs_nr];
    q.cfg = fs;
    return 0;
}

int RuleStore::dn_del(const void *val, socklen_t len)
{
    if (!val || len < sizeof(dn_pipe))
        return refuse(EINVAL);
    dn_pipe p;
    memcpy(&p, val, sizeof p);
    // As in dn_config, a positive pipe_nr means a pipe, and otherwise fs.fs_nr names the queue.
    // Deleting what does not exist is an error.
    if (p.pipe_nr > 0) {
        if (!pipes.erase(p.pipe_nr))
            return refuse(EINVAL);
        return 0;
    }
    if (p.fs.fs_nr > 0 && queues.erase(p.fs.fs_nr))
        return 0;
    return refuse(EINVAL);
}

int RuleStore::dn_get(void *val, socklen_t *len)
{
    std::vector<uint8_t> out;
    pipes.each([&](int, const Pipe &sp) {
        dn_pipe p = sp.cfg;
        // In the answer next carries no link but the kind of record, by which a reader can tell
        // pipes from the differently typed queue records after them.
        p.next = DN_IS_PIPE;
        p.pcnt = sp.pkts;
        p.bcnt = sp.bytes;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
        out.insert(out.end(), b, b + sizeof p);
    });
    queues.each([&](int, const Queue &q) {
        dn_flow_set fs = q.cfg;
        fs.next = DN_IS_QUEUE;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&fs);
        out.insert(out.end(), b, b + sizeof fs);
    });
    if (!val && *len)
        return refuse(EFAULT);
    deliver(out, val, len);
    return 0;
}

// ---------------------------------------------------------------------------
// Lookup tables.

int RuleStore::table_ctl(int name, void *val, socklen_t *len)
{
    long max = var("net.inet.ip.fw.tables_max");
    switch (name) {
    case IP_FW_TABLE_ADD:
    case IP_FW_TABLE_DEL: {
        if (!val || *len < sizeof(ipfw_table_entry))
            return refuse(EINVAL);
        ipfw_table_entry e;
        memcpy(&e, val, sizeof e);
        if (e.tbl >= max || e.masklen > 32)
            return refuse(EINVAL);
        // Clearing the bits beyond the prefix makes the key canonical: with masklen 24, two
        // addresses that differ only in the last 8 bits are the same entry, and adding the second
        // gives EEXIST.
        uint32_t a = ntohl(e.addr) & prefix_mask(e.masklen);
        auto &t = tables[e.tbl];
        auto key = std::make_pair(a, e.masklen);
        if (name == IP_FW_TABLE_ADD) {
            // An add does not replace a value; the entry has to be deleted first.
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
        // Flushing a table that holds nothing also succeeds.
        tables.erase(tbl);
        return 0;
    }
    case IP_FW_TABLE_GETSIZE: {
        if (!val || *len < sizeof(uint32_t))
            return refuse(EINVAL);
        uint32_t tbl;
        memcpy(&tbl, val, sizeof tbl);
        // Compared at full width, before the cast to 16 bits: 65537 would otherwise pass as table
        // 1.
        if (tbl >= static_cast<unsigned long>(max))
            return refuse(EINVAL);
        auto it = tables.find(static_cast<uint16_t>(tbl));
        uint32_t cnt = it == tables.end() ? 0 : static_cast<uint32_t>(it->second.size());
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
        // Counted in whole entries. The length test above keeps the subtraction from wrapping.
        size_t room = (*len - sizeof(ipfw_table)) / sizeof(ipfw_table_entry);
        uint8_t *out = static_cast<uint8_t *>(val) + sizeof(ipfw_table);
        uint32_t n = 0;
        auto it = tables.find(hdr.tbl);
        if (it != tables.end()) {
            for (const auto &kv : it->second) {
                if (n == room)
                    break;
                ipfw_table_entry e = table_row(hdr.tbl, kv.first, kv.second);
                memcpy(out + n * sizeof e, &e, sizeof e);
                n++;
            }
        }
        // cnt is the number of entries delivered, not the table's size; when it equals size, the
        // table may hold more.
        hdr.cnt = n;
        hdr.size = static_cast<uint32_t>(room);
        memcpy(val, &hdr, sizeof hdr);
        *len = static_cast<socklen_t>(sizeof(ipfw_table) + n * sizeof(ipfw_table_entry));
        return 0;
    }
    }
    return refuse(EINVAL);
}

// Gives a copy of the whole table, with addresses in network order as in the requests; a table
// that does not exist gives an empty list.
std::vector<ipfw_table_entry> RuleStore::table(uint16_t tbl) const
{
    std::vector<ipfw_table_entry> out;
    auto it = tables.find(tbl);
    if (it == tables.end())
        return out;
    for (const auto &kv : it->second)
        out.push_back(table_row(tbl, kv.first, kv.second));
    return out;
}

// Finds the longest matching prefix by looking at every entry: if prefixes of 8 and 24 bits both
// cover the address, the 24-bit one's value is given. *value is left untouched when nothing
// matches.
bool RuleStore::table_lookup(uint16_t tbl, uint32_t addr_host, uint32_t *value) const
{
    auto it = tables.find(tbl);
    if (it == tables.end())
        return false;
    // Starting below 0 lets an entry with masklen 0, which covers every address, count as a match.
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

// ---------------------------------------------------------------------------
// sysctl.

long RuleStore::var(const char *name) const
{
    // An unknown name reads as 0, which has_var() can tell from a variable whose value is 0.
    auto it = vars_.find(name);
    return it == vars_.end() ? 0 : it->second.value;
}

bool RuleStore::has_var(const std::string &name) const
{
    return vars_.count(name) != 0;
}

int RuleStore::sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                            size_t newlen)
{
    auto it = vars_.find(name);
    if (it == vars_.end()) {
        errno = ENOENT;
        return -1;
    }
    Var &v = it->second;
    size_t size = v.kind == Var::INT      ? sizeof(int)
                  : v.kind == Var::LONG   ? sizeof(long)
                  : v.kind == Var::UINT32 ? sizeof(uint32_t)
                                          : sizeof(clockinfo);
    // The old value goes out before a new one is taken in, so one call can do both. A buffer too
    // small ends the call before anything is stored; with oldp null only the size is reported.
    if (oldlenp) {
        if (oldp) {
            if (*oldlenp < size) {
                errno = ENOMEM;
                return -1;
            }
            switch (v.kind) {
            case Var::INT: {
                // Narrowed first, since copying size bytes straight from the long would depend on
                // byte order.
                int x = static_cast<int>(v.value);
                memcpy(oldp, &x, size);
                break;
            }
            case Var::LONG:
                memcpy(oldp, &v.value, size);
                break;
            case Var::UINT32: {
                uint32_t x = static_cast<uint32_t>(v.value);
                memcpy(oldp, &x, size);
                break;
            }
            case Var::CLOCKINFO: {
                clockinfo ci{};
                ci.hz = static_cast<int>(v.value);
                // Microseconds per tick: an hz of 1000 gives 1000. The entry is not writable, so
                // hz cannot become 0 here.
                ci.tick = 1000000 / ci.hz;
                ci.stathz = 128;
                ci.profhz = 1024;
                memcpy(oldp, &ci, size);
                break;
            }
            }
        }
        *oldlenp = size;
    }
    if (newp) {
        if (!v.writable) {
            errno = EPERM;
            return -1;
        }
        // The new value must have exactly the variable's size, as the copies below rely on it.
        if (newlen != size) {
            errno = EINVAL;
            return -1;
        }
        if (v.kind == Var::INT) {
            int x;
            memcpy(&x, newp, sizeof x);
            v.value = x;
        } else if (v.kind == Var::LONG) {
            memcpy(&v.value, newp, sizeof(long));
        } else if (v.kind == Var::UINT32) {
            uint32_t x;
            memcpy(&x, newp, sizeof x);
            v.value = x;
        }
    }
    return 0;
}

// The translator's counters. The classifier counts every rule's packets in
// the rule's slot, cumulatively, and is never zeroed; what a slot counted
// since it was last looked at is added into the rule's record in the store,
// whose zero, take and listing then answer as for any kernel. The pipes'
// counters come from their classes alike.
#include <cstring>
#include <map>

#include "kernel/linux/translate.h"
#include "misc.h"

void Translator::sync(Step &s)
{
    uint64_t p, b;
    maps_.counters(s.slot, &p, &b);
    ip_fw *f = s.rule->rec();
    f->pcnt += p - s.seen_p;
    f->bcnt += b - s.seen_b;
    s.seen_p = p;
    s.seen_b = b;
}

void Translator::sync_all()
{
    for (auto &kv : steps_) {
        sync(kv.second);
        kv.second.listed = true;
    }
    if (default_.rule) {
        sync(default_);
        default_.listed = true;
    }
}

void Translator::sync_zero(const void *val, socklen_t len)
{
    // What the last listing showed goes; what was counted since stays for
    // the next one (no listing since the last zero: everything goes).
    auto zero = [this](Step &s) {
        if (!s.listed)
            sync(s);
        s.listed = false;
    };
    if (len == 0 || !val) {
        for (auto &kv : steps_)
            zero(kv.second);
        if (default_.rule)
            zero(default_);
        return;
    }
    if (len != 4)
        return;
    uint32_t w;
    memcpy(&w, val, sizeof w);
    const uint16_t num = static_cast<uint16_t>(w & 0xffff);
    if (num == IPFW_DEFAULT_RULE) {
        if (default_.rule)
            zero(default_);
        return;
    }
    for (RuleStore::Rule *r = store_.numbered(num); r && r->num() == num; r = r->next()) {
        auto it = steps_.find(r);
        if (it != steps_.end() && rule_store_selected(r->rec(), w))
            zero(it->second);
    }
}

void Translator::sync_take(uint32_t word)
{
    const uint16_t num = static_cast<uint16_t>(word & 0xffff);
    auto take = [this](Step &s) {
        sync(s);
        s.listed = false;
    };
    if (num == IPFW_DEFAULT_RULE) {
        if (default_.rule && rule_store_selected(default_.rule->rec(), word))
            take(default_);
        return;
    }
    for (RuleStore::Rule *r = store_.numbered(num); r && r->num() == num; r = r->next()) {
        auto it = steps_.find(r);
        if (it != steps_.end() && rule_store_selected(r->rec(), word))
            take(it->second);
    }
}

void Translator::sync_pipes()
{
    // Each pipe with what its class has sent (its queues' members' traffic
    // included), on every interface: every class read once.
    std::map<std::pair<int, uint16_t>, std::pair<uint64_t, uint64_t>> sent;
    kcheck(sh_.class_stats([&](int dev, uint16_t minor, uint64_t pkts, uint64_t bytes) {
               sent[{dev, minor}] = {pkts, bytes};
           }),
           "shaper counters");
    for (const auto &[nr, pp] : pipes_) {
        RuleStore::Pipe *sp = store_.pipes.find(nr);
        if (!sp)
            continue;
        auto c = sent.find({pp.dev, pp.minor});
        if (c == sent.end())
            continue;
        sp->pkts = c->second.first - pp.base_p;
        sp->bytes = c->second.second - pp.base_b;
    }
}

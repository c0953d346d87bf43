// The translator of the linux kernel: plain code that turns every change
// the rule store accepts into changes of the classifier's maps and of the
// shaper's classes, through two small interfaces (the real ones talk to
// the kernel, the tests' are fakes). The rule store is the one model of the
// rules: numbers, sets, order, deletes, moves, zero and listings are its
// own; the translator keeps only what the kernel objects need beside it
// (each rule's key and counter slot, the chain installed per key, the
// classes of pipes and queue members).
//
// - each rule is indexed by its one address (or prefix, IPv4 or IPv6) and
//   direction, a rule of every address in both families; every
//   such key gets, in the classifier's map, the chain of rules that a packet
//   of that key meets in rule order (count rules and rules of one protocol,
//   then the rule that decides for every protocol);
// - each pipe is an HTB class on one of the shaper's trees (each pipe on the
//   tree with the fewest; a tree is a transmit queue of every shaped
//   interface), each member of a masked queue a child class of its pipe's
//   class, each of those with its flow buckets, the leaves; rules point at
//   their class, and the classifier hands a packet to its flow's bucket;
// - every rule has a counter slot in the classifier, counting from the
//   moment the rule is added; what the slot counted since it was last
//   looked at is added into the store's record, so that zero, take and the
//   listing are the store's.
//
// A rule or a shaper configuration that the classifier or HTB cannot carry
// out is refused with EOPNOTSUPP before anything is changed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/linux/cls_maps.h"
#include "kernel/linux/objects.h"
#include "kernel/provider.h"
#include "kernel/rule_store.h"

// A refusal, logged: what cannot be enforced here, and why (errno
// EOPNOTSUPP); what the kernel below refused (err: -errno, into errno).
// Both -1.
int linux_refuse(const std::string &what, const std::string &why);
int linux_refuse_kernel(const std::string &what, const std::string &why, int err);

class Translator final : public RuleStore::Changes {
public:
    Translator(RuleStore &store, ClassifierMaps &maps, ShaperOps &shaper);
    ~Translator() override;

    // Rules. check_rule translates a record before the store sees it (0,
    // or -1 with errno, logged: EOPNOTSUPP, or the kernel's error); the
    // store's added() notice then installs it. added_rule() looks at the
    // rule the store just added and takes it back (through the store) when
    // the classifier cannot carry it.
    int check_rule(const ip_fw *f);
    // The store refused the rule checked last: what it got goes.
    void abandon();
    // 0, or -1 with errno (logged).
    int added_rule();

    // The rules that the take word selects leave the classifier before the
    // store reads and deletes them (no packet counted in between is lost).
    void detach(uint32_t word);

    // Counters: what each slot counted since last looked at goes into the
    // store's record. sync_all before a listing; sync_zero(word) before the
    // store zeroes (word as the request's; all: every rule); sync_take(word)
    // before a take.
    void sync_all();
    void sync_zero(const void *val, socklen_t len);
    void sync_take(uint32_t word);
    // The pipes' counters from their classes, into the store's pipes.
    void sync_pipes();

    // Shaper: a pipe or queue configuration, checked and carried out (the
    // store's copy made here; 0, or -1 with errno, logged); a pipe or queue
    // deleted from the store; the shaper flushed in the store.
    int pipe_config(const dn_pipe &p);
    void pipe_delete(int nr);
    void shaper_flush();
    // IP_DUMMYNET_DROPS_TAKE: the store's answer, with what each pipe's
    // class or queue member's class dropped since its previous take (one
    // reading of the classes for the whole request). 0, or -1 with errno
    // when the classes could not be read (no figure taken).
    int drops_take(void *val, socklen_t *len);

    // Carries the keys that changed into the classifier; a key the kernel
    // refused stays to be carried at the next change. 0, or the first
    // refusal's -errno.
    int flush();

    // RuleStore::Changes
    void added(RuleStore::Rule *r) override;
    void dropping(RuleStore::Rule *r) override;
    void set_changed(RuleStore::Rule *r, uint8_t was) override;
    void sets_disabled(uint32_t was) override;

    // The addresses of classifier keys: an IPv4 address in the low 32 bits,
    // an IPv6 address whole, both in host order.
    using Addr = unsigned __int128;
    // A classifier key: direction, family (4 or 6), address (masked) and
    // width.
    struct Key {
        uint8_t dir;
        uint8_t fam;
        Addr addr;
        uint8_t mlen;
        bool operator<(const Key &o) const
        {
            if (dir != o.dir)
                return dir < o.dir;
            if (fam != o.fam)
                return fam < o.fam;
            if (addr != o.addr)
                return addr < o.addr;
            return mlen < o.mlen;
        }
    };

private:
    enum Target { T_NONE, T_PIPE, T_QUEUE };
    // What the classifier needs of one rule of the store: its key and its
    // step (from its record, which never changes), its counter slot and
    // what the slot had counted when last looked at.
    struct Step {
        RuleStore::Rule *rule = nullptr;
        Key key{};
        // A rule of no address and no family: its key's in both families
        // (key is the IPv4 one).
        bool both = false;
        uint16_t num = 0;  // the record's number and set, for the checks
        uint8_t set = 0;   // made before the store has the rule
        uint8_t proto = 0;  // the protocol it matches; 0: every protocol
        uint32_t act = KOLVD_ACT_PASS;
        Target target = T_NONE;
        uint16_t target_nr = 0;
        bool has_member = false;
        uint32_t member = 0;
        bool attached = true;  // in the key index (a detached one is not)
        uint32_t slot = 0;
        uint64_t seen_p = 0, seen_b = 0;  // cumulative, as last added in
        bool listed = false;  // a listing showed seen_*
    };

    bool translate(const ip_fw *f, Step *s, std::string *why);
    bool member_of(const Step &s, const dn_flow_set &fs, uint32_t *m, std::string *why);
    const Step *ip4_sibling(const Step &s) const;
    uint64_t order(const Step &s) const;
    void dirty(const Step &s);
    // The keys a step is indexed by (1, or 2 for a rule of both families).
    static int keys_of(const Step &s, Key out[2]);
    void index(Step &s);
    void unindex(Step &s);
    kolvd_cls_chain chain_of(const Key &k, bool *truncated);
    uint32_t classid_of(const Step &s, uint32_t *dev);
    // Adds into the rule's record what its slot counted since seen.
    void sync(Step &s);

    // classes
    // The leaves of a pipe's or a member's class: its flow buckets (the
    // classes base .. base + KOLVD_BUCKETS - 1 of its tree), each with a
    // FIFO; or, with base 0 (no minors or handles were left for buckets),
    // the class itself with one FIFO (fifo[0]; 0: the kernel's default).
    struct Leaves {
        uint16_t base = 0;
        uint16_t fifo[KOLVD_BUCKETS] = {};
        LeafPlan plan{1, true, 0, 0};
    };
    struct Pipe {
        int dev = 0;  // its tree; its queues' members live there too
        uint16_t minor = 0;
        int64_t bw = 0;  // bits per second
        // Its queue's configured size: slots, or bytes; 0, none.
        bool bytes = false;
        uint32_t qsize = 0;
        Leaves lv;
        int children = 0;
        // What its class had sent when the pipe got it (a class kept from a
        // deleted pipe has sent that one's traffic).
        uint64_t base_p = 0, base_b = 0;
    };
    // The class of a deleted pipe, kept for the next pipe made: the
    // kernel's cost of making a class grows with every class on the
    // machine, that of changing one does not.
    struct SpareClass {
        int dev;
        uint16_t minor;
        Leaves lv;  // its leaves, as the deleted pipe had them
    };
    struct Member {
        uint16_t minor = 0;
        int refs = 0;
        Leaves lv;
    };
    struct Queue {
        dn_flow_set cfg{};
        bool live = false;  // its parent pipe exists: members have classes
        std::map<uint32_t, Member> members;
    };
    int pipe_class(Pipe &pp, uint64_t rate);
    void class_release(int dev, uint16_t minor, Leaves &lv);
    // The leaves of class minor (of tree dev, at rate and up to ceil, its
    // buckets with quantum): made (flow buckets where minors and handles
    // are left, else one FIFO), changed (with baselines: each leaf's drops
    // start now), gone. The plans: with buckets, without. 0, or -errno (a
    // refused make leaves nothing).
    int leaves_make(int dev, uint16_t minor, uint64_t rate, uint64_t ceil, uint32_t quantum,
                    const LeafPlan &buckets, const LeafPlan &single, Leaves *lv);
    int leaves_change(int dev, uint16_t minor, uint64_t rate, uint64_t ceil, uint32_t quantum,
                      const LeafPlan &buckets, const LeafPlan &single, Leaves *lv,
                      bool baselines);
    void leaves_drop(int dev, uint16_t minor, Leaves &lv);
    // The leaf classes of a pipe's or a member's class (drops are theirs).
    std::vector<uint16_t> leaf_classes(uint16_t minor, const Leaves &lv) const;
    // The plans of a pipe's or a member's queue.
    static LeafPlan bucket_plan(uint64_t ceil, bool bytes, uint32_t qsize);
    static LeafPlan single_plan(uint64_t ceil, bool bytes, uint32_t qsize);
    void queue_sync(int nr);
    void queue_teardown(Queue &q);
    int member_add(Queue &q, uint32_t m);
    void member_drop(Queue &q, uint32_t m);
    // n of the pipe's members gone.
    void pipe_children_gone(Pipe &pp, int n);
    int pipe_device();
    uint16_t minor_alloc(int dev);
    void minor_free(int dev, uint16_t m);
    // KOLVD_BUCKETS consecutive minors of tree dev, the first returned (0:
    // none left); a FIFO's handle (0: none left).
    uint16_t buckets_alloc(int dev);
    void buckets_free(int dev, uint16_t base);
    // Every minor taken: the buckets with the lowest minors give theirs up
    // (false: no class has buckets).
    bool buckets_reclaim();
    // reclaim: buckets give up their handles when none is left.
    uint16_t fifo_alloc(bool reclaim);
    void fifo_free(uint16_t h);
    void kcheck(int r, const char *what);

    RuleStore &store_;
    ClassifierMaps &maps_;
    ShaperOps &sh_;

    std::unordered_map<const RuleStore::Rule *, Step> steps_;
    Step default_;  // rule 65535: its counters
    // A rule checked and about to be added by the store.
    bool pending_ = false;
    Step pending_step_;
    RuleStore::Rule *last_added_ = nullptr;

    std::map<Key, std::vector<Step *>> keys_;
    // How many keys there are of each family, direction and width: a chain
    // looks only at the widths in use (mostly a host's address alone, or a
    // prefix's one width).
    uint32_t widths_[2][3][129] = {};
    std::map<Key, kolvd_cls_chain> installed_;
    std::set<Key> dirty_;
    std::map<uint16_t, std::set<Step *>> pipe_rules_, queue_rules_;
    // Slots of deleted rules, reused oldest first and only once every slot
    // has been used: a packet that the classifier was counting for a rule as
    // it went is not counted for a new rule in its slot.
    std::deque<uint32_t> free_slots_;
    uint32_t next_slot_ = 1;

    std::map<int, Pipe> pipes_;
    std::map<int, Queue> queues_;
    // The minors of pipes' and members' classes (one set for the machine),
    // those of flow buckets (a set for each of the shaper's minor spaces)
    // and how many spaces use each minor for a bucket, and the handles of
    // FIFOs (one set).
    std::vector<bool> minor_used_;
    uint32_t minor_hint_ = linux_first_minor;
    std::vector<std::vector<bool>> bucket_used_;
    std::vector<uint32_t> bucket_hint_;
    std::vector<uint16_t> bucket_refs_;
    std::vector<bool> fifo_used_;
    uint32_t fifo_hint_ = linux_first_fifo;
    bool buckets_out_logged_ = false;
    uint32_t bucket_floor_ = linux_first_minor;  // no bucket below
    // How many pipes each tree holds.
    std::vector<int> dev_pipes_;  // pipes and spare classes
    std::vector<SpareClass> spares_;
    // Per leaf class (tree << 16 | minor): the kernel's drop count at its
    // previous take, or when the class was made or given to a pipe. The
    // kernel's counts cannot be zeroed.
    std::unordered_map<uint32_t, uint64_t> drops_base_;
};

// A linux kernel over the objects given (a test's fakes). Never started:
// no neighbour table, no watcher.
KernelProvider *linux_kernel_make(ClassifierMaps &maps, ShaperOps &shaper);

// The linux kernel's translator without root: the daemon's lines run
// through the interpreter into a linux kernel whose classifier maps and
// shaper trees are fakes, and the fakes show what the kernel would hold --
// each address's chain in rule order, the classes of pipes and group
// members, counters that the store's zero, take and listing answer from,
// and nothing left of a rule the classifier refused.
#include <gtest/gtest.h>

#ifdef KOLVD_HAVE_LINUX

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ipfw/ipfw.h"
#include "kernel/sim/sim.h"
#include "kernel/linux/translate.h"
#include "kernel/provider.h"

namespace kolvd_test_linux_translate {


struct FakeMaps : ClassifierMaps {
    // (host map, direction, address text, width) -> chain
    using K = std::tuple<bool, int, std::string, int>;
    std::map<K, kolvd_cls_chain> chains;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> count;  // slot -> cumulative
    int refuse = 0;  // errno every update fails with
    int updates = 0;

    // An IPv6 key's address text has a colon.
    template <class Key>
    static K key(bool host, const Key &k)
    {
        char a[INET6_ADDRSTRLEN];
        inet_ntop(sizeof k.addr == 4 ? AF_INET : AF_INET6, k.addr, a, sizeof a);
        return {host, k.dir, a, static_cast<int>(k.prefixlen) - 16};
    }
    template <class Key>
    int put(bool host, const Key &k, const kolvd_cls_chain &c)
    {
        if (refuse)
            return -refuse;
        updates++;
        chains[key(host, k)] = c;
        return 0;
    }
    int update(bool host, const kolvd_cls_key &k, const kolvd_cls_chain &c) override
    {
        return put(host, k, c);
    }
    int update(bool host, const kolvd_cls_key6 &k, const kolvd_cls_chain &c) override
    {
        return put(host, k, c);
    }
    int remove(bool host, const kolvd_cls_key &k) override
    {
        chains.erase(key(host, k));
        return 0;
    }
    int remove(bool host, const kolvd_cls_key6 &k) override
    {
        chains.erase(key(host, k));
        return 0;
    }
    void counters(uint32_t slot, uint64_t *p, uint64_t *b) override
    {
        *p = count[slot].first;
        *b = count[slot].second;
    }
    // The chain of a host address (width 0), or of a prefix: (slot,
    // action, classid) per step.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> steps(int dir, const char *addr,
                                                                int width = 0) const
    {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
        const bool host = width == 0;
        if (host)
            width = strchr(addr, ':') ? 128 : 32;
        auto it = chains.find({host, dir, addr, width});
        if (it == chains.end())
            return out;
        for (uint32_t i = 0; i < it->second.n; i++)
            out.emplace_back(it->second.s[i].slot, it->second.s[i].action, it->second.s[i].classid);
        return out;
    }
};

struct FakeShaper : ShaperOps {
    struct Class {
        uint16_t parent;
        uint64_t rate, ceil;
        uint64_t sent_p = 0, sent_b = 0;
        uint64_t dropped = 0;
    };
    struct Leaf {
        uint16_t handle;
        bool bytes;
        uint32_t limit;
    };
    struct Route {
        int dev;
        uint16_t base;
        uint32_t buckets;
    };
    bool drops_fail = false;
    int drops_dumps = 0;
    int devs = 1;
    int spaces = 0;  // 0: every tree its own minors
    std::map<std::pair<int, uint16_t>, Class> classes;
    std::map<std::pair<int, uint16_t>, Leaf> leaves;
    std::map<uint16_t, Route> routes;  // by the marked class's minor
    std::set<uint16_t> handles;
    std::map<std::pair<int, uint16_t>, int> children;

    int devices() const override { return devs; }
    int minor_spaces() const override { return spaces ? spaces : devs; }
    int set_class(int dev, uint16_t minor, uint16_t parent, uint64_t rate, uint64_t ceil,
                  uint32_t, bool create, uint64_t *p, uint64_t *b, uint64_t *d) override
    {
        auto it = classes.find({dev, minor});
        if (create != (it == classes.end()))
            return create ? -EEXIST : -ENOENT;
        if (parent && !classes.count({dev, parent}))
            return -ENOENT;
        if (create && parent)
            children[{dev, parent}]++;
        Class &c = classes[{dev, minor}];
        c.parent = parent;
        c.rate = rate;
        c.ceil = ceil;
        if (p) {
            *p = c.sent_p;
            *b = c.sent_b;
        }
        if (d)
            *d = c.dropped;
        return 0;
    }
    int del_class(int dev, uint16_t minor) override
    {
        // As HTB: a class with children stays.
        auto it = classes.find({dev, minor});
        if (it == classes.end())
            return -ENOENT;
        if (children[{dev, minor}])
            return -EBUSY;
        if (it->second.parent)
            children[{dev, it->second.parent}]--;
        auto l = leaves.find({dev, minor});
        if (l != leaves.end()) {
            handles.erase(l->second.handle);
            leaves.erase(l);
        }
        auto r = routes.find(minor);
        if (r != routes.end() && r->second.dev == dev)
            routes.erase(r);
        classes.erase(it);
        return 0;
    }
    int set_leaf(int dev, uint16_t minor, uint16_t handle, bool bytes, uint32_t limit) override
    {
        if (!classes.count({dev, minor}))
            return -ENOENT;
        // A handle names one FIFO of every interface.
        auto l = leaves.find({dev, minor});
        if (!(l != leaves.end() && l->second.handle == handle) && !handles.insert(handle).second)
            return -EEXIST;
        if (l != leaves.end() && l->second.handle != handle)
            handles.erase(l->second.handle);
        leaves[{dev, minor}] = {handle, bytes, limit};
        return 0;
    }
    int set_route(uint16_t minor, int dev, uint16_t base, uint32_t buckets) override
    {
        routes[minor] = {dev, base, buckets};
        return 0;
    }
    int reset_trees() override
    {
        classes.clear();
        leaves.clear();
        handles.clear();
        children.clear();
        return 0;
    }
    int class_stats(const std::function<void(int, uint16_t, uint64_t, uint64_t)> &fn) override
    {
        for (auto &[k, c] : classes)
            fn(k.first, k.second, c.sent_p, c.sent_b);
        return 0;
    }
    int class_drops(const std::function<void(int, uint16_t, uint64_t)> &fn) override
    {
        drops_dumps++;
        if (drops_fail)
            return -EBUSY;
        for (auto &[k, c] : classes)
            fn(k.first, k.second, c.dropped);
        return 0;
    }
    // The class a classid names (a pipe's or a member's).
    Class *of(uint32_t classid)
    {
        auto r = routes.find(static_cast<uint16_t>(classid & 0xffff));
        if (r == routes.end())
            return nullptr;
        auto it = classes.find({r->second.dev, static_cast<uint16_t>(classid & 0xffff)});
        return it == classes.end() ? nullptr : &it->second;
    }
    // The classes that packets are marked for: pipes' and members'.
    size_t owners() const
    {
        size_t n = 0;
        for (auto &[minor, r] : routes)
            n += classes.count({r.dev, minor});
        return n;
    }
    // The leaves of the class a classid names: (tree, minor) each, its
    // flow buckets or the class itself.
    std::vector<std::pair<int, uint16_t>> leaves_of(uint32_t classid) const
    {
        std::vector<std::pair<int, uint16_t>> out;
        uint16_t minor = static_cast<uint16_t>(classid & 0xffff);
        auto r = routes.find(minor);
        if (r == routes.end())
            return out;
        if (r->second.base == minor)
            return {{r->second.dev, minor}};
        for (uint32_t b = 0; b < KOLVD_BUCKETS; b++) {
            std::pair<int, uint16_t> k{r->second.dev, static_cast<uint16_t>(r->second.base + b)};
            auto c = classes.find(k);
            if (c != classes.end() && c->second.parent == minor)
                out.push_back(k);
        }
        return out;
    }
};

class LinuxTranslate : public ::testing::Test {
protected:
    void SetUp() override
    {
        p_.k.reset(linux_kernel_make(maps_, sh_));
        k_ = p_.k.get();
        old_ = kern_set_provider(k_);
        s_ = k_->socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    }
    void TearDown() override { kern_set_provider(old_); }

    static void line(const std::string &text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        ipfw_exec(buf.data());
    }
    // A rule line that this kernel refuses (the interpreter would end on
    // it): its record, compiled on the simulated kernel, sent here. The
    // error, 0 when it was taken.
    int add_refused(const std::string &text)
    {
        static SimKernel sim;
        kern_set_provider(&sim);
        line("ipfw -q flush");
        line(text);
        std::vector<uint8_t> buf(1 << 12);
        socklen_t len = static_cast<socklen_t>(buf.size());
        int ss = sim.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        EXPECT_EQ(sim.getsockopt(ss, IPPROTO_IP, IP_FW_GET, buf.data(), &len), 0);
        kern_set_provider(k_);
        ip_fw h;
        memcpy(&h, buf.data(), sizeof h);
        len = static_cast<socklen_t>(RULESIZE(&h));
        errno = 0;
        return k_->getsockopt(s_, IPPROTO_IP, IP_FW_ADD, buf.data(), &len) == 0 ? 0 : errno;
    }
    // Each listed rule: (number, packets, bytes); the default rule's action.
    std::vector<std::tuple<int, uint64_t, uint64_t>> listing(int *default_op = nullptr)
    {
        std::vector<uint8_t> buf(1 << 16);
        socklen_t len = static_cast<socklen_t>(buf.size());
        std::vector<std::tuple<int, uint64_t, uint64_t>> out;
        EXPECT_EQ(k_->getsockopt(s_, IPPROTO_IP, IP_FW_GET, buf.data(), &len), 0);
        for (size_t off = 0; off + sizeof(ip_fw) <= len;) {
            ip_fw h;
            memcpy(&h, buf.data() + off, sizeof h);
            out.emplace_back(h.rulenum, h.pcnt, h.bcnt);
            if (h.rulenum == IPFW_DEFAULT_RULE) {
                if (default_op)
                    *default_op = buf[off + offsetof(ip_fw, cmd)];
                break;
            }
            off += RULESIZE(&h);
        }
        return out;
    }
    ipfw_counters_take take(uint32_t rule)
    {
        ipfw_counters_take t{};
        t.rule = rule;
        socklen_t len = sizeof t;
        EXPECT_EQ(k_->getsockopt(s_, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len), 0);
        return t;
    }
    // The classifier counts packets of a rule's slot.
    void traffic(int dir, const char *addr, int step, uint64_t pkts, uint64_t bytes,
                 int width = 0)
    {
        auto st = maps_.steps(dir, addr, width);
        ASSERT_LT(static_cast<size_t>(step), st.size());
        auto &c = maps_.count[std::get<0>(st[static_cast<size_t>(step)])];
        c.first += pkts;
        c.second += bytes;
    }

    struct Parts {
        FakeMaps maps;
        FakeShaper sh;
        std::unique_ptr<KernelProvider> k;
    };
    // Each test's kernel outlives it: the interpreter keeps its socket by
    // provider, and a new provider at a freed one's address would look like
    // the old one to it.
    static Parts &fresh()
    {
        static std::vector<std::unique_ptr<Parts>> kept;
        kept.push_back(std::make_unique<Parts>());
        return *kept.back();
    }
    Parts &p_ = fresh();
    FakeMaps &maps_ = p_.maps;
    FakeShaper &sh_ = p_.sh;
    KernelProvider *k_ = nullptr;
    KernelProvider *old_ = nullptr;
    int s_ = -1;
};

using Steps = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;

// A client's own pipes and a group member: classes at their rates, each
// address's chain pointing at its class, the member a child of the group's
// pipe; deletes, set moves and disabled sets follow in the chains.
TEST_F(LinuxTranslate, LinesBecomeChainsAndClasses)
{
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q pipe 2 config bw 1024Kbit/s");
    line("ipfw -q add 100 set 2 count ip from 10.0.0.5 to any");
    line("ipfw -q add 101 set 2 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q add 102 set 2 pipe 2 ip from any to 10.0.0.5");
    line("ipfw -q pipe 1001 config bw 2000Kbit/s");
    line("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff");
    line("ipfw -q add 103 set 3 queue 1001 ip from 10.0.0.6 to any");
    line("ipfw -q add 104 set 3 deny ip from 10.0.0.0/24 to any");
    ASSERT_EQ(sh_.owners(), 4u);  // three pipes, one member

    Steps up = maps_.steps(KOLVD_DIR_SRC, "10.0.0.5");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(std::get<1>(up[0]), static_cast<uint32_t>(KOLVD_ACT_COUNT));
    EXPECT_EQ(std::get<1>(up[1]), static_cast<uint32_t>(KOLVD_ACT_SHAPE));
    ASSERT_NE(sh_.of(std::get<2>(up[1])), nullptr);
    EXPECT_EQ(sh_.of(std::get<2>(up[1]))->rate, 512000u);
    Steps down = maps_.steps(KOLVD_DIR_DST, "10.0.0.5");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(sh_.of(std::get<2>(down[0]))->rate, 1024000u);
    Steps member = maps_.steps(KOLVD_DIR_SRC, "10.0.0.6");
    ASSERT_EQ(member.size(), 1u);
    FakeShaper::Class *m = sh_.of(std::get<2>(member[0]));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->parent, 0);
    EXPECT_EQ(m->ceil, 2000000u);
    // The prefix has its own entry, after the hosts' rules in their chains
    // only where it comes first: 104 is behind 101's decision.
    EXPECT_EQ(maps_.chains.count({false, KOLVD_DIR_SRC, "10.0.0.0", 24}), 1u);

    // A disabled set leaves the chains; enabled, it is back.
    line("ipfw set disable 2");
    EXPECT_TRUE(maps_.steps(KOLVD_DIR_DST, "10.0.0.5").empty());
    up = maps_.steps(KOLVD_DIR_SRC, "10.0.0.5");
    ASSERT_EQ(up.size(), 1u);  // the prefix's deny
    EXPECT_EQ(std::get<1>(up[0]), static_cast<uint32_t>(KOLVD_ACT_DROP));
    line("ipfw set enable 2");
    EXPECT_EQ(maps_.steps(KOLVD_DIR_SRC, "10.0.0.5").size(), 2u);
    // Moved to a disabled set, a rule leaves its chain too.
    line("ipfw set disable 5");
    line("ipfw set move rule 102 to 5");
    EXPECT_TRUE(maps_.steps(KOLVD_DIR_DST, "10.0.0.5").empty());
    line("ipfw set swap 5 2");
    EXPECT_EQ(maps_.steps(KOLVD_DIR_DST, "10.0.0.5").size(), 1u);
    // 100 and 101 are in set 5 now, which is off: the prefix's deny alone.
    EXPECT_EQ(maps_.steps(KOLVD_DIR_SRC, "10.0.0.5").size(), 1u);

    // An IPv6 rule has a chain of its own prefix, deleted with the rule.
    size_t chains = maps_.chains.size();
    line("ipfw -q add 105 set 3 pipe 1 ip6 from 2001:db8::/64 to any");
    EXPECT_EQ(maps_.steps(KOLVD_DIR_SRC, "2001:db8::", 64).size(), 1u);
    EXPECT_EQ(std::get<0>(listing()[5]), 105);
    line("ipfw delete 105");
    EXPECT_EQ(maps_.chains.size(), chains);

    // The member's rule deleted: its class goes; the set and the flush
    // take the rest.
    line("ipfw delete 103");
    EXPECT_EQ(sh_.owners(), 3u);
    EXPECT_EQ(sh_.classes.size(), 3u * (1 + KOLVD_BUCKETS));
    EXPECT_TRUE(maps_.steps(KOLVD_DIR_SRC, "10.0.0.6").empty());
    line("ipfw -q flush");
    line("ipfw -q pipe flush");
    EXPECT_TRUE(maps_.chains.empty());
    EXPECT_TRUE(sh_.classes.empty());
    int def = -1;
    EXPECT_EQ(listing(&def).size(), 1u);
    EXPECT_EQ(def, O_ACCEPT);  // this kernel lets through what no rule decided
}

// A client's IPv6 prefixes as the daemon's plan writes them: rules of the
// address's numbers and set, after its IPv4 rules, sending to its pipes or
// to its group queue. Each prefix gets a chain of its own pointing at the
// address's classes (a group member's prefix at its member's class, none
// made for it); rules of every address meet both families; a take of the
// address's numbers reads both; rebuilt under new numbers and taken and
// deleted, nothing of the old numbers stays in the maps.
TEST_F(LinuxTranslate, PrefixesShareTheirAddressClasses)
{
    line("ipfw -q add 50 count ip from any to any");
    line("ipfw -q add 60 count ip4 from any to any");
    line("ipfw -q add 70 count ip6 from any to any");
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q pipe 2 config bw 1024Kbit/s");
    line("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5");
    line("ipfw -q add 100 set 2 pipe 1 ip6 from 2001:db8:1::/64 to any");
    line("ipfw -q add 101 set 2 pipe 2 ip6 from any to 2001:db8:1::/64");
    line("ipfw -q add 100 set 2 pipe 1 ip6 from 2001:db8::5/128 to any");
    line("ipfw -q add 101 set 2 pipe 2 ip6 from any to 2001:db8::5/128");
    line("ipfw -q pipe 1001 config bw 2000Kbit/s");
    line("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff");
    line("ipfw -q pipe 1002 config bw 2000Kbit/s");
    line("ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff");
    line("ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any");
    line("ipfw -q add 103 set 2 queue 1002 ip from any to 10.0.0.6");
    const size_t classes = sh_.classes.size();  // four pipes, two members
    line("ipfw -q add 102 set 2 queue 1001 ip6 from 2001:db8:200::/56 to any");
    line("ipfw -q add 103 set 2 queue 1002 ip6 from any to 2001:db8:200::/56");
    EXPECT_EQ(sh_.classes.size(), classes);

    // (direction, IPv4 address, IPv6 key, its width; 0: a host): the IPv6
    // chain is the IPv4 one but for the IPv4-only count rule, and ends at
    // the same class.
    const struct {
        int dir;
        const char *v4, *v6;
        int width;
    } same[] = {
        {KOLVD_DIR_SRC, "10.0.0.5", "2001:db8:1::", 64},
        {KOLVD_DIR_DST, "10.0.0.5", "2001:db8:1::", 64},
        {KOLVD_DIR_SRC, "10.0.0.5", "2001:db8::5", 0},
        {KOLVD_DIR_DST, "10.0.0.5", "2001:db8::5", 0},
        {KOLVD_DIR_SRC, "10.0.0.6", "2001:db8:200::", 56},
        {KOLVD_DIR_DST, "10.0.0.6", "2001:db8:200::", 56},
    };
    for (const auto &c : same) {
        SCOPED_TRACE(std::string(c.v6) + "/" + std::to_string(c.width));
        Steps v4 = maps_.steps(c.dir, c.v4), v6 = maps_.steps(c.dir, c.v6, c.width);
        // src chains: 50, 60 (IPv4) or 70 (IPv6), the decision; dst: the decision.
        ASSERT_EQ(v6.size(), c.dir == KOLVD_DIR_SRC ? 3u : 1u);
        ASSERT_EQ(v4.size(), v6.size());
        ASSERT_NE(sh_.of(std::get<2>(v6.back())), nullptr);
        EXPECT_EQ(std::get<2>(v6.back()), std::get<2>(v4.back()));
        EXPECT_NE(std::get<0>(v6.back()), std::get<0>(v4.back()));  // a slot of its own
        if (c.dir == KOLVD_DIR_SRC) {
            EXPECT_EQ(std::get<0>(v6[0]), std::get<0>(v4[0]));  // 50: one rule, one slot
            EXPECT_NE(std::get<0>(v6[1]), std::get<0>(v4[1]));  // 70, 60
        }
    }
    // Every address, in each family's map: 50 and its family's count.
    EXPECT_EQ(maps_.chains.at({false, KOLVD_DIR_SRC, "::", 0}).n, 2u);
    EXPECT_EQ(maps_.chains.at({false, KOLVD_DIR_SRC, "0.0.0.0", 0}).n, 2u);

    // The address's take reads both families.
    traffic(KOLVD_DIR_DST, "10.0.0.5", 0, 1, 100);
    traffic(KOLVD_DIR_DST, "2001:db8:1::", 0, 2, 300, 64);
    traffic(KOLVD_DIR_DST, "2001:db8::5", 0, 1, 60);
    ipfw_counters_take t = take(101);
    EXPECT_EQ(t.rules, 3u);
    EXPECT_EQ(t.pcnt, 4u);
    EXPECT_EQ(t.bcnt, 460u);

    // The member rebuilt under new numbers (a modify, a del6), the old ones
    // taken and deleted: the prefix keeps the member's class, and the /128
    // detached from 10.0.0.5 goes with its numbers.
    line("ipfw -q add 106 set 2 queue 1001 ip from 10.0.0.6 to any");
    line("ipfw -q add 107 set 2 queue 1002 ip from any to 10.0.0.6");
    line("ipfw -q add 106 set 2 queue 1001 ip6 from 2001:db8:200::/56 to any");
    line("ipfw -q add 107 set 2 queue 1002 ip6 from any to 2001:db8:200::/56");
    line("ipfw -q add 104 set 2 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q add 105 set 2 pipe 2 ip from any to 10.0.0.5");
    line("ipfw -q add 104 set 2 pipe 1 ip6 from 2001:db8:1::/64 to any");
    line("ipfw -q add 105 set 2 pipe 2 ip6 from any to 2001:db8:1::/64");
    for (uint32_t n : {100u, 101u, 102u, 103u})
        take(n | IPFW_TAKE_DELETE);
    EXPECT_EQ(sh_.classes.size(), classes);
    for (const auto &c : same) {
        SCOPED_TRACE(std::string(c.v6) + "/" + std::to_string(c.width));
        Steps v4 = maps_.steps(c.dir, c.v4), v6 = maps_.steps(c.dir, c.v6, c.width);
        if (c.width == 0) {
            EXPECT_TRUE(v6.empty());
            continue;
        }
        ASSERT_FALSE(v6.empty());
        EXPECT_EQ(std::get<2>(v6.back()), std::get<2>(v4.back()));
    }
    // The client's delete takes both families' rules: the maps hold the
    // rules of every address alone.
    line("ipfw -q delete 104 105 106 107");
    EXPECT_EQ(sh_.classes.size(), classes - 2 * (1 + KOLVD_BUCKETS));  // the members go
    std::vector<std::tuple<bool, int, std::string, int>> left;
    for (const auto &kv : maps_.chains)
        left.push_back(kv.first);
    using K = FakeMaps::K;
    EXPECT_EQ(left, (std::vector<K>{{false, KOLVD_DIR_SRC, "0.0.0.0", 0},
                                    {false, KOLVD_DIR_SRC, "::", 0}}));
}

// Every pipe's and member's class has its flow buckets, the leaves, each a
// class with a FIFO of its own handle; the FIFOs follow the rate, and a
// configured queue is shared by the buckets in use, so that it stays the
// limit. Deleted, the buckets go before their class.
TEST_F(LinuxTranslate, ClassesHaveFlowBuckets)
{
    struct Case {
        const char *config;
        uint64_t rate;       // each bucket's guaranteed rate
        uint32_t used;       // buckets in use
        bool bytes;
        uint32_t tcp, other;  // each bucket's FIFO
    };
    const Case cases[] = {
        {"bw 512Kbit/s", 256000, 2, true, 8 * 1514, 8 * 1514},       // full frames at least
        {"bw 100Mbit/s", 50000000, 2, true, 1250000, 125000},        // 100 ms, 10 ms of the rate
        {"bw 2Mbit/s queue 10", 1000000, 2, false, 5, 5},             // 10 slots shared
        {"bw 2Mbit/s queue 6", 2000000, 1, false, 6, 6},              // too few for two
        {"bw 2Mbit/s queue 20KBytes", 1000000, 2, true, 10240, 10240},
    };
    std::set<uint16_t> handles;
    int nr = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        std::string n = std::to_string(nr++);
        line("ipfw -q pipe " + n + " config " + c.config);
        line("ipfw -q add " + n + " pipe " + n + " ip from 10.0.1." + n + " to any");
        Steps st = maps_.steps(KOLVD_DIR_SRC, ("10.0.1." + n).c_str());
        ASSERT_EQ(st.size(), 1u);
        uint16_t minor = static_cast<uint16_t>(std::get<2>(st[0]) & 0xffff);
        const FakeShaper::Route &r = sh_.routes.at(minor);
        EXPECT_EQ(r.buckets, c.used);
        auto lv = sh_.leaves_of(std::get<2>(st[0]));
        ASSERT_EQ(lv.size(), static_cast<size_t>(KOLVD_BUCKETS));
        for (uint32_t b = 0; b < KOLVD_BUCKETS; b++) {
            EXPECT_EQ(lv[b], (std::pair<int, uint16_t>{r.dev, static_cast<uint16_t>(r.base + b)}));
            const FakeShaper::Class &k = sh_.classes.at(lv[b]);
            EXPECT_EQ(k.parent, minor);
            EXPECT_EQ(k.rate, b < c.used ? c.rate : 8u);
            EXPECT_EQ(k.ceil, sh_.classes.at({r.dev, minor}).rate);
            const FakeShaper::Leaf &f = sh_.leaves.at(lv[b]);
            EXPECT_EQ(f.bytes, c.bytes);
            EXPECT_EQ(f.limit, b == 0 ? c.tcp : c.other);
            EXPECT_GE(f.handle, linux_first_fifo);
            EXPECT_LE(f.handle, linux_last_fifo);
            EXPECT_TRUE(handles.insert(f.handle).second);
        }
        EXPECT_EQ(sh_.leaves.count({r.dev, minor}), 0u);  // the class is no leaf
    }

    // The rate changed: the buckets' rates and FIFOs follow.
    line("ipfw -q pipe 1 config bw 20Mbit/s");
    Steps st = maps_.steps(KOLVD_DIR_SRC, "10.0.1.1");
    auto lv = sh_.leaves_of(std::get<2>(st[0]));
    ASSERT_EQ(lv.size(), 2u);
    EXPECT_EQ(sh_.classes.at(lv[1]).rate, 10000000u);
    EXPECT_EQ(sh_.leaves.at(lv[0]).limit, 250000u);
    EXPECT_EQ(sh_.leaves.at(lv[1]).limit, 25000u);

    // A group member's class is the parent of its own buckets.
    line("ipfw -q pipe 1001 config bw 2Mbit/s");
    line("ipfw -q queue 1001 config pipe 1001 queue 16KBytes mask dst-ip 0xffffffff");
    line("ipfw -q add 200 queue 1001 ip from any to 10.0.0.7");
    st = maps_.steps(KOLVD_DIR_DST, "10.0.0.7");
    ASSERT_EQ(st.size(), 1u);
    FakeShaper::Class *m = sh_.of(std::get<2>(st[0]));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->parent, 0);
    lv = sh_.leaves_of(std::get<2>(st[0]));
    ASSERT_EQ(lv.size(), 2u);
    EXPECT_EQ(sh_.routes.at(static_cast<uint16_t>(std::get<2>(st[0]))).buckets, 2u);
    EXPECT_EQ(sh_.leaves.at(lv[0]).limit, 8192u);
    line("ipfw -q delete 200");
    EXPECT_EQ(sh_.classes.count(lv[0]), 0u);
    EXPECT_EQ(sh_.owners(), 6u);
    EXPECT_EQ(sh_.classes.size(), 6u * (1 + KOLVD_BUCKETS));
}

// Bucket minors are a tree's own where no interface has fewer queues, and
// shared by the trees that may be one HTB. When a tree's minors run out, a
// new pipe is its own leaf with one FIFO, as before buckets: no pipe that
// has room for its class is refused.
TEST_F(LinuxTranslate, BucketsFitTheTreesOrFallBackToOneFifo)
{
    auto pipe = [&](int nr, int kbit) {
        dn_pipe p{};
        p.pipe_nr = nr;
        p.bandwidth = kbit * 1000;
        return k_->setsockopt(s_, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p);
    };
    auto route_of = [&](int nr) {
        line("ipfw -q add " + std::to_string(nr) + " pipe " + std::to_string(nr) +
             " ip from any to 10.1." + std::to_string(nr >> 8) + "." + std::to_string(nr & 255));
        Steps st = maps_.steps(KOLVD_DIR_DST, ("10.1." + std::to_string(nr >> 8) + "." +
                                               std::to_string(nr & 255)).c_str());
        EXPECT_EQ(st.size(), 1u);
        uint16_t minor = st.empty() ? 0 : static_cast<uint16_t>(std::get<2>(st[0]));
        return std::pair{minor, sh_.routes[minor]};
    };
    for (int spaces : {2, 1}) {
        SCOPED_TRACE(spaces);
        line("ipfw -q flush");
        line("ipfw -q pipe flush");
        sh_.devs = 2;
        sh_.spaces = spaces;
        ASSERT_EQ(pipe(1, 1000), 0);
        ASSERT_EQ(pipe(2, 1000), 0);
        auto [m1, r1] = route_of(1);
        auto [m2, r2] = route_of(2);
        EXPECT_NE(r1.dev, r2.dev);  // one pipe on each tree
        // Their own minors for each tree, or one set for both.
        EXPECT_EQ(r1.base == r2.base, spaces == 2);
    }

    // One set of minors: pipes count up and buckets down until they meet.
    int nr = 3, last = 0;
    for (; nr < 30000; nr++) {
        ASSERT_EQ(pipe(nr, 1000), 0) << nr << " " << strerror(errno);
        if (nr % 64 == 0) {
            auto [m, r] = route_of(nr);
            if (r.base == m) {
                last = nr;
                break;
            }
        }
    }
    ASSERT_GT(last, 20000);  // about a third of the minors' pipes have buckets
    auto [minor, r] = route_of(last);
    EXPECT_EQ(r.buckets, 1u);
    EXPECT_TRUE(sh_.leaves_of(linux_classid(minor)) ==
                (std::vector<std::pair<int, uint16_t>>{{r.dev, minor}}));
    // One FIFO of 100 ms of the rate, at least 50 full frames.
    EXPECT_EQ(sh_.leaves.at({r.dev, minor}).limit, 50u * 1514);
    // On: older pipes give up their buckets as their minors are needed,
    // and every class still reaches leaves that are there.
    int buckets = 0;
    for (nr = last + 1; nr <= 24000; nr++)
        ASSERT_EQ(pipe(nr, 1000), 0) << nr << " " << strerror(errno);
    for (auto &[m, rt] : sh_.routes) {
        auto lv = sh_.leaves_of(linux_classid(m));
        ASSERT_EQ(lv.size(), rt.base == m ? 1u : static_cast<size_t>(KOLVD_BUCKETS)) << m;
        for (auto &k : lv)
            ASSERT_EQ(sh_.leaves.count(k), 1u) << m;
        buckets += rt.base != m;
    }
    EXPECT_GT(buckets, 19000);
    line("ipfw -q flush");
    line("ipfw -q pipe flush");
    EXPECT_TRUE(sh_.classes.empty());
}

// The counters the store shows are what the classifier's slots counted:
// a listing shows them, zero takes what the last listing showed (what came
// after stays), a take with delete reads the last word after the rule left
// the classifier; the pipes' listing shows what their classes sent.
TEST_F(LinuxTranslate, CountersAnswerFromTheStore)
{
    line("ipfw -q add 100 count ip from 10.0.0.5 to any");
    line("ipfw -q add 200 pipe 7 ip from any to 10.0.0.5");
    traffic(KOLVD_DIR_SRC, "10.0.0.5", 0, 3, 300);
    using L = std::vector<std::tuple<int, uint64_t, uint64_t>>;
    EXPECT_EQ(listing(), (L{{100, 3, 300}, {200, 0, 0}, {65535, 0, 0}}));
    traffic(KOLVD_DIR_SRC, "10.0.0.5", 0, 1, 40);  // after the listing
    line("ipfw -q zero 100");
    EXPECT_EQ(listing(), (L{{100, 1, 40}, {200, 0, 0}, {65535, 0, 0}}));
    line("ipfw -q zero");
    EXPECT_EQ(listing(), (L{{100, 0, 0}, {200, 0, 0}, {65535, 0, 0}}));

    traffic(KOLVD_DIR_DST, "10.0.0.5", 0, 2, 200);
    ipfw_counters_take t = take(200);
    EXPECT_EQ(t.rules, 1u);
    EXPECT_EQ(t.bcnt, 200u);
    EXPECT_EQ(take(200).bcnt, 0u);
    traffic(KOLVD_DIR_DST, "10.0.0.5", 0, 1, 50);
    t = take(200 | IPFW_TAKE_DELETE);
    EXPECT_EQ(t.bcnt, 50u);
    EXPECT_TRUE(maps_.steps(KOLVD_DIR_DST, "10.0.0.5").empty());
    EXPECT_EQ(listing(), (L{{100, 0, 0}, {65535, 0, 0}}));

    // The pipes' listing: what each pipe's class sent.
    line("ipfw -q pipe 7 config bw 1Mbit/s");
    ASSERT_EQ(sh_.owners(), 1u);
    FakeShaper::Class *c = sh_.of(sh_.routes.begin()->first);
    ASSERT_NE(c, nullptr);
    c->sent_p = 4;
    c->sent_b = 4000;
    std::vector<uint8_t> buf(1 << 12);
    socklen_t len = static_cast<socklen_t>(buf.size());
    ASSERT_EQ(k_->getsockopt(s_, IPPROTO_IP, IP_DUMMYNET_GET, buf.data(), &len), 0);
    dn_pipe p;
    memcpy(&p, buf.data(), sizeof p);
    uint64_t bytes = p.bcnt;
    EXPECT_EQ(p.pipe_nr, 7);
    EXPECT_EQ(bytes, 4000u);
}

// The drop take reads each record's class from one reading of the
// classes: a pipe's class, a queue member's class by the record's address;
// each figure is what the class dropped since its previous take. A reading
// the shaper refuses takes nothing (the next take gets those drops); a pipe
// made again on a kept class starts at none.
TEST_F(LinuxTranslate, DropsTakeReadsTheClasses)
{
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q add 101 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q pipe 1001 config bw 2000Kbit/s");
    line("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff");
    line("ipfw -q add 103 queue 1001 ip from 10.0.0.6 to any");
    line("ipfw -q add 104 queue 1001 ip from 10.0.0.7 to any");
    // The leaves of an address's class: its two flow buckets.
    auto leaves_of = [&](const char *addr) {
        Steps st = maps_.steps(KOLVD_DIR_SRC, addr);
        EXPECT_EQ(st.size(), 1u);
        std::vector<FakeShaper::Class *> out;
        if (!st.empty())
            for (auto k : sh_.leaves_of(std::get<2>(st[0])))
                out.push_back(&sh_.classes[k]);
        EXPECT_EQ(out.size(), static_cast<size_t>(KOLVD_BUCKETS));
        return out;
    };
    auto pipe = leaves_of("10.0.0.5"), m6 = leaves_of("10.0.0.6"), m7 = leaves_of("10.0.0.7");
    ASSERT_TRUE(pipe.size() == 2 && m6.size() == 2 && m7.size() == 2);
    ASSERT_NE(m6[0], m7[0]);

    struct Want {
        uint16_t rule;
        const char *addr;
        uint16_t flags, nr;
        uint64_t drops;
    };
    auto take = [&](std::vector<Want> want) {
        std::vector<dn_drops_take> e(want.size());
        for (size_t i = 0; i < want.size(); i++) {
            e[i] = {};
            e[i].rule = want[i].rule;
            e[i].addr = inet_addr(want[i].addr);
        }
        socklen_t len = static_cast<socklen_t>(e.size() * sizeof(dn_drops_take));
        int dumps = sh_.drops_dumps;
        if (k_->getsockopt(s_, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, e.data(), &len) < 0)
            return errno;
        EXPECT_EQ(sh_.drops_dumps, dumps + 1);  // one reading per request
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(want[i].rule);
            uint64_t drops = e[i].drops;
            EXPECT_EQ(e[i].flags, want[i].flags);
            EXPECT_EQ(e[i].nr, want[i].nr);
            EXPECT_EQ(drops, want[i].drops);
        }
        return 0;
    };
    // A class's drops are its buckets' together.
    pipe[0]->dropped = 2;
    pipe[1]->dropped = 3;
    m6[1]->dropped = 3;
    EXPECT_EQ(take({{101, "10.0.0.5", DN_DROPS_PIPE, 1, 5},
                    {103, "10.0.0.6", DN_DROPS_QUEUE, 1001, 3},
                    {104, "10.0.0.7", DN_DROPS_QUEUE, 1001, 0},
                    {999, "10.0.0.8", 0, 0, 0}}),
              0);
    pipe[0]->dropped = 6;
    EXPECT_EQ(take({{103, "10.0.0.6", DN_DROPS_QUEUE, 1001, 0},
                    {101, "10.0.0.5", DN_DROPS_PIPE, 1, 4}}),
              0);

    // Refused readings take nothing.
    m6[0]->dropped = 7;
    sh_.drops_fail = true;
    EXPECT_EQ(take({{103, "10.0.0.6", DN_DROPS_QUEUE, 1001, 0}}), EBUSY);
    sh_.drops_fail = false;
    EXPECT_EQ(take({{103, "10.0.0.6", DN_DROPS_QUEUE, 1001, 7}}), 0);
    dn_drops_take odd[2] = {};
    socklen_t len = sizeof odd - 1;
    int dumps = sh_.drops_dumps;
    EXPECT_LT(k_->getsockopt(s_, IPPROTO_IP, IP_DUMMYNET_DROPS_TAKE, odd, &len), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sh_.drops_dumps, dumps);

    // The pipe made again gets the deleted one's class, and none of its
    // drops (those since the last take included).
    pipe[1]->dropped = 12;
    line("ipfw pipe 1 delete");
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    pipe = leaves_of("10.0.0.5");
    ASSERT_EQ(pipe.size(), 2u);
    EXPECT_EQ(pipe[1]->dropped, 12u);
    EXPECT_EQ(take({{101, "10.0.0.5", DN_DROPS_PIPE, 1, 0}}), 0);
    pipe[1]->dropped = 14;
    EXPECT_EQ(take({{101, "10.0.0.5", DN_DROPS_PIPE, 1, 2}}), 0);
}

// What the classifier cannot carry out is refused before anything changes:
// a match it has no field for, more count rules before an address than a
// chain follows, a map that goes on refusing its entry.
TEST_F(LinuxTranslate, RefusedRulesLeaveNothing)
{
    using L = std::vector<std::tuple<int, uint64_t, uint64_t>>;
    EXPECT_EQ(add_refused("ipfw -q add 100 allow tcp from 10.0.0.5 to any 80"), EOPNOTSUPP);
    EXPECT_EQ(add_refused("ipfw -q add 100 allow ip from not 10.0.0.5 to any"), EOPNOTSUPP);
    EXPECT_EQ(add_refused("ipfw -q add 100 allow tcp from 2001:db8::/64 to any 80"), EOPNOTSUPP);
    EXPECT_EQ(add_refused("ipfw -q add 100 allow ip6 from me6 to any"), EOPNOTSUPP);
    EXPECT_EQ(add_refused("ipfw -q add 100 allow ip6 from 2001:db8::/64,2001:db8:9::/64 to any"),
              EOPNOTSUPP);
    EXPECT_EQ(listing(), (L{{65535, 0, 0}}));
    EXPECT_TRUE(maps_.chains.empty());

    for (int i = 0; i < KOLVD_CLS_CHAIN; i++)
        line("ipfw -q add " + std::to_string(100 + i) + " count ip from 10.0.0.5 to any");
    int before = maps_.updates;
    EXPECT_EQ(add_refused("ipfw -q add 110 pipe 1 ip from 10.0.0.5 to any"), EOPNOTSUPP);
    EXPECT_EQ(listing().size(), static_cast<size_t>(KOLVD_CLS_CHAIN) + 1);
    EXPECT_EQ(maps_.updates, before);
    line("ipfw -q delete 100");
    line("ipfw -q delete 101");
    line("ipfw -q delete 102");
    line("ipfw -q delete 103");

    // The map refuses: the rule is taken back, and the group member's
    // class it got goes with it.
    line("ipfw -q pipe 1001 config bw 2Mbit/s");
    line("ipfw -q queue 1001 config pipe 1001 mask dst-ip 0xffffffff");
    maps_.refuse = ENOMEM;
    EXPECT_EQ(add_refused("ipfw -q add 200 queue 1001 ip from any to 10.0.0.7"), ENOMEM);
    maps_.refuse = 0;
    EXPECT_EQ(listing(), (L{{65535, 0, 0}}));
    EXPECT_EQ(sh_.owners(), 1u);
    EXPECT_EQ(sh_.classes.size(), 1u + KOLVD_BUCKETS);  // nor its buckets
    EXPECT_TRUE(maps_.chains.empty());
    line("ipfw -q add 200 queue 1001 ip from any to 10.0.0.7");
    EXPECT_EQ(maps_.steps(KOLVD_DIR_DST, "10.0.0.7").size(), 1u);
    EXPECT_EQ(sh_.owners(), 2u);

    // A prefix under the queue's IPv4 mask with no IPv4 rule of its number
    // sending there has no member to be in.
    EXPECT_EQ(add_refused("ipfw -q add 201 queue 1001 ip6 from any to 2001:db8::/64"), EOPNOTSUPP);
}

}  // namespace kolvd_test_linux_translate

#endif

// The kernel objects of the linux provider: the shaping trees at the root
// of every shaped interface (mq and an HTB per transmit queue), their
// classes and leaf FIFOs, and the classifier's programs on clsact ingress
// and egress.
#include "kernel/linux/shaper.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>
#include <unordered_map>
#include <net/if.h>
#include <net/if_arp.h>
// After the C library's interface headers (the kernel's give way to them).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/ethtool.h>
#include <linux/gen_stats.h>
#include <linux/sockios.h>
#include <linux/if_link.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/linux/cls_maps.h"
#include "misc.h"

// The classifier's object file, compiled at build time and linked in.
extern "C" const unsigned char kolvd_cls_obj[];
extern "C" const unsigned long kolvd_cls_obj_len;

namespace {

std::string errtext(const char *what, int err)
{
    return std::string(what) + ": " + strerror(err);
}

// The reset asks every interface for an earlier run's classifier; the
// kernel's complaints about interfaces without one are no news.
bool libbpf_quiet = false;

int libbpf_log(enum libbpf_print_level level, const char *fmt, va_list ap)
{
    if (level != LIBBPF_WARN || libbpf_quiet)
        return 0;
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    size_t n = strlen(line);
    while (n && line[n - 1] == '\n')
        line[--n] = '\0';
    syslog_msg(LOG_T_ERR, (std::string("kernel: ") + line).c_str());
    return 0;
}

// The HTB timing of a burst: psched ticks (64 ns) to send bytes at rate.
uint32_t ticks_for(uint64_t bytes, uint64_t rate_bytes)
{
    if (rate_bytes == 0)
        return 0;
    unsigned __int128 ns = (unsigned __int128)bytes * 1000000000u / rate_bytes;
    uint64_t t = static_cast<uint64_t>(ns / 64);
    return t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
}

// The segments a merged TCP packet is counted as: payload bytes of a
// segment, and IP and TCP header bytes of each.
const unsigned stab_segment = 1448;
const unsigned stab_headers = 52;

// Burst that holds the rate at high speed: 10 ms of traffic, never below
// a few full frames.
uint64_t burst_for(uint64_t rate_bytes)
{
    uint64_t b = rate_bytes / 100;
    return b < 4000 ? 4000 : b;
}

// Whether a map change's error (an errno value) is a refusal for the moment
// only (a bucket busy, no memory yet for an entry while deleted ones wait
// to be freed, the map full until those are): such a change is made again
// after short waits.
bool map_transient(int err)
{
    return err == EBUSY || err == EAGAIN || err == ENOMEM || err == E2BIG || err == ENOSPC;
}

bool prog_is_ours(uint32_t prog_id)
{
    int fd = bpf_prog_get_fd_by_id(prog_id);
    if (fd < 0)
        return false;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    bool ours = bpf_obj_get_info_by_fd(fd, &info, &len) == 0 &&
                (strcmp(info.name, KOLVD_PROG_NAME) == 0 || strcmp(info.name, KOLVD_PROG_OUT) == 0);
    close(fd);
    return ours;
}

// The size table of every HTB root: rates count IP bytes, as the rules'
// counters do.
void put_stab(nlmsghdr *nlh);

}  // namespace

bool linux_ifb_name(const char *name)
{
    size_t pl = strlen(KOLVD_IFB_PREFIX);
    return strncmp(name, KOLVD_IFB_PREFIX, pl) == 0 && name[pl] &&
           strspn(name + pl, "0123456789") == strlen(name + pl);
}

std::vector<std::string> linux_shaped_interfaces(const char *list)
{
    std::vector<std::string> out;
    if (list && *list) {
        const char *p = list;
        while (*p) {
            while (*p == ' ' || *p == '\t')
                p++;
            const char *s = p;
            while (*p && *p != ' ' && *p != '\t')
                p++;
            if (p > s)
                out.emplace_back(s, p);
        }
        return out;
    }
    struct if_nameindex *ni = if_nameindex();
    if (!ni)
        return out;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (struct if_nameindex *i = ni; i->if_index; i++) {
        // The IFB devices an earlier build left: the start-up reset deletes
        // them.
        if (linux_ifb_name(i->if_name))
            continue;
        struct ifreq ifr {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", i->if_name);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
            continue;
        if (!(ifr.ifr_flags & IFF_UP) || (ifr.ifr_flags & IFF_LOOPBACK))
            continue;
        // The classifier reads packets behind an Ethernet header.
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER)
            out.emplace_back(i->if_name);
    }
    if (fd >= 0)
        close(fd);
    if_freenameindex(ni);
    return out;
}

Shaper::~Shaper()
{
    if (obj_)
        bpf_object__close(static_cast<bpf_object *>(obj_));
}

bool Shaper::reset_leftovers(std::string *err)
{
    // The classifier of an earlier run, on whatever interface it was.
    libbpf_set_print(libbpf_log);
    libbpf_quiet = true;
    int filters = 0;
    struct if_nameindex *ni = if_nameindex();
    if (ni) {
        for (struct if_nameindex *i = ni; i->if_index; i++)
            for (auto point : {BPF_TC_INGRESS, BPF_TC_EGRESS}) {
                DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(i->if_index),
                                    .attach_point = point);
                DECLARE_LIBBPF_OPTS(bpf_tc_opts, q, .handle = KOLVD_TC_HANDLE,
                                    .priority = KOLVD_TC_PRIO);
                if (bpf_tc_query(&hook, &q) == 0 && prog_is_ours(q.prog_id)) {
                    DECLARE_LIBBPF_OPTS(bpf_tc_opts, d, .handle = KOLVD_TC_HANDLE,
                                        .priority = KOLVD_TC_PRIO);
                    if (bpf_tc_detach(&hook, &d) == 0)
                        filters++;
                }
            }
        if_freenameindex(ni);
    }
    libbpf_quiet = false;
    // The IFB devices of earlier builds, and with them their trees.
    std::vector<unsigned> gone;
    if ((ni = if_nameindex())) {
        for (struct if_nameindex *i = ni; i->if_index; i++) {
            if (linux_ifb_name(i->if_name))
                gone.push_back(i->if_index);
        }
        if_freenameindex(ni);
    }
    for (unsigned idx : gone) {
        nlmsghdr *nlh = nl_.start(RTM_DELLINK, NLM_F_ACK);
        auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = static_cast<int>(idx);
        if (int r = nl_.talk(nlh); r < 0) {
            *err = errtext("cannot remove an earlier run's " KOLVD_IFB_PREFIX " device", -r);
            return false;
        }
    }
    // The trees an earlier run left on the shaped interfaces are replaced
    // as they are set up.
    if (filters || !gone.empty()) {
        std::string what = std::to_string(filters) + " classifier filter" + (filters == 1 ? "" : "s");
        if (!gone.empty())
            what += " and " + std::to_string(gone.size()) + " device" + (gone.size() == 1 ? "" : "s");
        syslog_msg(LOG_T_INF, ("kernel: removed what an earlier run left: " + what).c_str());
    }
    return true;
}

int Shaper::reset_trees()
{
    classes_.clear();
    leaves_.clear();
    int r = 0;
    for (const auto &[name, i] : attached_)
        if (int e = reset_tree(i); e < 0)
            r = e;
    return r;
}

namespace {

void put_htb_init(nlmsghdr *nlh)
{
    mnl_attr_put_strz(nlh, TCA_KIND, "htb");
    nlattr *opt = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    tc_htb_glob g{};
    g.version = 3;
    g.rate2quantum = 10;
    g.defcls = 0;
    mnl_attr_put(nlh, TCA_HTB_INIT, sizeof g, &g);
    mnl_attr_nest_end(nlh, opt);
    put_stab(nlh);
}

void put_stab(nlmsghdr *nlh)
{
    // Packets reach the tree with their Ethernet header; rates count IP
    // bytes, as the rules' counters do. A packet that the router merged
    // from several (or has yet to cut into several) comes as one, with one
    // set of headers: the size table gives it those of every segment, for
    // segments of 1448 bytes behind 52 bytes of IP and TCP headers (the
    // common case, a 1500-byte MTU with TCP timestamps). A packet that
    // fits one segment keeps its size (those under 53 bytes count 53).
    nlattr *stab = mnl_attr_nest_start(nlh, TCA_STAB);
    tc_sizespec sz{};
    sz.overhead = -14;
    sz.cell_align = -static_cast<int>(stab_headers) - 1;
    sz.tsize = stab_segment;
    sz.linklayer = TC_LINKLAYER_ETHERNET;
    mnl_attr_put(nlh, TCA_STAB_BASE, sizeof sz, &sz);
    // With slot = L - 53 for a packet of L IP bytes, the kernel takes
    // data[slot % 1448] + data[1447] * (slot / 1448): L itself up to one
    // segment, each further segment its payload and its headers.
    std::vector<uint16_t> table(stab_segment);
    for (unsigned r = 0; r < stab_segment; r++)
        table[r] = static_cast<uint16_t>(r + stab_headers + 1);
    mnl_attr_put(nlh, TCA_STAB_DATA, table.size() * sizeof(uint16_t), table.data());
    mnl_attr_nest_end(nlh, stab);
}

}  // namespace

int Shaper::reset_tree(const Iface &i)
{
    // Whatever root there is goes first (with every class an earlier tree
    // held); the interface's default comes back meanwhile.
    nlmsghdr *nlh = nl_.start(RTM_DELQDISC, NLM_F_ACK);
    auto *tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = i.index;
    tc->tcm_parent = TC_H_ROOT;
    nl_.talk(nlh);

    if (i.queues == 1) {
        nlh = nl_.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
        tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
        tc->tcm_family = AF_UNSPEC;
        tc->tcm_ifindex = i.index;
        tc->tcm_handle = static_cast<uint32_t>(KOLVD_HTB_MAJOR) << 16;
        tc->tcm_parent = TC_H_ROOT;
        put_htb_init(nlh);
        return nl_.talk(nlh);
    }
    // An mq root, and under each of its classes (a transmit queue each) an
    // HTB tree of its own: each with its own lock, on the CPUs that send on
    // that queue.
    nlh = nl_.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = i.index;
    tc->tcm_handle = static_cast<uint32_t>(KOLVD_MQ_MAJOR) << 16;
    tc->tcm_parent = TC_H_ROOT;
    mnl_attr_put_strz(nlh, TCA_KIND, "mq");
    if (int r = nl_.talk(nlh); r < 0)
        return r;
    for (int q = 0; q < i.queues; q++) {  // the queues in use
        nlh = nl_.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
        tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
        tc->tcm_family = AF_UNSPEC;
        tc->tcm_ifindex = i.index;
        tc->tcm_handle = static_cast<uint32_t>(q + 1) << 16;
        tc->tcm_parent = (static_cast<uint32_t>(KOLVD_MQ_MAJOR) << 16) | static_cast<uint32_t>(q + 1);
        put_htb_init(nlh);
        if (int r = nl_.talk(nlh); r < 0)
            return r;
    }
    return 0;
}

bool Shaper::load_program(std::string *err)
{
    libbpf_set_print(libbpf_log);
    DECLARE_LIBBPF_OPTS(bpf_object_open_opts, oo, .object_name = KOLVD_PROG_NAME);
    bpf_object *obj = bpf_object__open_mem(kolvd_cls_obj, kolvd_cls_obj_len, &oo);
    if (!obj) {
        *err = errtext("cannot open the classifier", errno);
        return false;
    }
    obj_ = obj;
    if (int r = bpf_object__load(obj); r < 0) {
        *err = errtext("cannot load the classifier (bpf)", -r);
        return false;
    }
    auto prog = [obj](const char *name) {
        bpf_program *p = bpf_object__find_program_by_name(obj, name);
        return p ? bpf_program__fd(p) : -1;
    };
    auto map = [obj](const char *name) {
        bpf_map *m = bpf_object__find_map_by_name(obj, name);
        return m ? bpf_map__fd(m) : -1;
    };
    prog_fd_ = prog(KOLVD_PROG_NAME);
    out_fd_ = prog(KOLVD_PROG_OUT);
    rules_fd_ = map("kolvd_rules");
    hosts_fd_ = map("kolvd_hosts");
    rules6_fd_ = map("kolvd_rules6");
    hosts6_fd_ = map("kolvd_hosts6");
    cnt_fd_ = map("kolvd_cnt");
    trees_fd_ = map("kolvd_trees");
    ifs_fd_ = map("kolvd_ifs");
    if (prog_fd_ < 0 || out_fd_ < 0 || rules_fd_ < 0 || hosts_fd_ < 0 || rules6_fd_ < 0 ||
        hosts6_fd_ < 0 || cnt_fd_ < 0 ||
        trees_fd_ < 0 || ifs_fd_ < 0) {
        *err = "the classifier lacks its programs or maps";
        return false;
    }
    return true;
}

namespace {

// The transmit queues in use of interface name (index): as its driver
// tells its channels, else as many as it has (1 when it tells none).
int tx_queues(NlSock &nl, const std::string &name, int index)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ethtool_channels ch{};
        ch.cmd = ETHTOOL_GCHANNELS;
        struct ifreq ifr {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
        ifr.ifr_data = reinterpret_cast<char *>(&ch);
        bool told = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
        close(fd);
        uint32_t n = ch.tx_count + ch.combined_count;
        if (told && n > 0)
            return static_cast<int>(std::clamp<uint32_t>(n, 1, KOLVD_MAX_TREES));
    }
    nlmsghdr *nlh = nl.start(RTM_GETLINK, 0);
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    uint32_t n = 1;
    nl.talk(nlh, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWLINK)
            return MNL_CB_OK;
        nl_attrs(m, sizeof(ifinfomsg), [&](const nlattr *a) {
            if (mnl_attr_get_type(a) == IFLA_NUM_TX_QUEUES && mnl_attr_get_payload_len(a) >= 4)
                n = mnl_attr_get_u32(a);
        });
        return MNL_CB_OK;
    });
    return static_cast<int>(std::clamp<uint32_t>(n, 1, KOLVD_MAX_TREES));
}

}  // namespace

bool Shaper::attach(const std::string &name, std::string *err)
{
    int idx = static_cast<int>(if_nametoindex(name.c_str()));
    if (!idx) {
        *err = errtext(("no interface " + name).c_str(), errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    bool ether = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 &&
                 ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (fd >= 0)
        close(fd);
    if (!ether) {
        *err = name + " is no Ethernet interface (the classifier reads Ethernet frames)";
        return false;
    }
    Iface i;
    i.index = idx;
    i.queues = tx_queues(nl_, name, idx);
    if (int r = reset_tree(i); r < 0) {
        *err = errtext(("cannot set up the shaper (mq, htb) on " + name).c_str(), -r);
        return false;
    }
    kolvd_cls_if itf{static_cast<uint32_t>(i.queues)};
    uint32_t key = static_cast<uint32_t>(idx);
    if (bpf_map_update_elem(ifs_fd_, &key, &itf, BPF_ANY) < 0) {
        *err = errtext("cannot configure the classifier", errno);
        return false;
    }
    // A clsact an earlier run left stays: the kernel's refusal to make it
    // again is no news.
    DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = idx, .attach_point = BPF_TC_INGRESS);
    libbpf_quiet = true;
    int r = bpf_tc_hook_create(&hook);
    libbpf_quiet = false;
    if (r < 0 && r != -EEXIST) {
        *err = errtext(("cannot add clsact to " + name).c_str(), -r);
        return false;
    }
    for (auto [point, prog] : {std::pair{BPF_TC_INGRESS, prog_fd_}, std::pair{BPF_TC_EGRESS, out_fd_}}) {
        DECLARE_LIBBPF_OPTS(bpf_tc_hook, h, .ifindex = idx, .attach_point = point);
        DECLARE_LIBBPF_OPTS(bpf_tc_opts, o, .prog_fd = prog, .flags = BPF_TC_F_REPLACE,
                            .handle = KOLVD_TC_HANDLE, .priority = KOLVD_TC_PRIO);
        r = bpf_tc_attach(&h, &o);
        if (r < 0) {
            *err = errtext(("cannot attach the classifier to " + name).c_str(), -r);
            return false;
        }
    }
    bool again = attached_.count(name) != 0;
    attached_[name] = i;
    if (again)
        replay(i);
    return true;
}

void Shaper::reattach()
{
    // The notices only tell that some link changed (a lost one too): the
    // interfaces are looked at by name. An interface made again has its
    // trees afresh: its classes are made again from the others'.
    link_mon_.drain([](const nlmsghdr *) { return MNL_CB_OK; });
    for (auto &[name, i] : attached_) {
        int now = static_cast<int>(if_nametoindex(name.c_str()));
        if (now == 0 || now == i.index)
            continue;
        std::string err;
        if (attach(name, &err))
            syslog_msg(LOG_T_INF, ("kernel: " + name +
                                   " was made again; the classifier is on it again").c_str());
        else
            syslog_msg(LOG_T_ERR, ("kernel: " + err).c_str());
    }
}

bool Shaper::start(const std::vector<std::string> &ifaces, std::string *err)
{
    if (!nl_.open()) {
        *err = errtext("rtnetlink", errno);
        return false;
    }
    if (!reset_leftovers(err) || !load_program(err))
        return false;
    // Watched from before the first attach, so that no change is missed.
    if (!link_mon_.subscribe(RTNLGRP_LINK)) {
        *err = errtext("rtnetlink (link notices)", errno);
        return false;
    }
    for (const auto &i : ifaces)
        if (!attach(i, err))
            return false;
    trees_ = 1;
    spaces_ = 0;
    for (const auto &[name, i] : attached_) {
        trees_ = std::max(trees_, i.queues);
        spaces_ = std::gcd(spaces_, i.queues);
    }
    if (spaces_ < 1)
        spaces_ = 1;
    return true;
}

namespace {
bool class_sent(const nlmsghdr *m, uint16_t *minor, uint64_t *pkts, uint64_t *bytes,
                uint64_t *drops = nullptr);
}

void Shaper::replay(const Iface &i)
{
    // Parents first: a pipe's class, its members', their buckets.
    std::set<std::pair<int, uint16_t>> made;
    for (size_t pass = 0; pass < 3 && made.size() < classes_.size(); pass++) {
        std::vector<std::pair<int, uint16_t>> now;
        for (const auto &[k, c] : classes_)
            if (!made.count(k) && (c.parent == 0 || made.count({k.first, c.parent})))
                now.push_back(k);
        for (const auto &k : now) {
            if (int r = put_class(i, classes_[k], k.second, true, nullptr, nullptr); r < 0)
                syslog_msg(LOG_T_ERR, errtext("kernel: shaper class", -r).c_str());
            made.insert(k);
        }
    }
    for (const auto &[k, l] : leaves_)
        if (classes_.count(k))
            put_leaf(i, k.first, k.second, l);
}

int Shaper::put_class(const Iface &i, const ClassCfg &c, uint16_t minor, bool create,
                      uint64_t *pkts, uint64_t *bytes, uint64_t *drops)
{
    uint16_t flags = create ? (NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK) : NLM_F_ACK;
    // The kernel echoes the class as changed, its counters with it.
    if (pkts)
        flags |= NLM_F_ECHO;
    const uint32_t major = major_of(i, c.dev) << 16;
    nlmsghdr *nlh = nl_.start(RTM_NEWTCLASS, flags);
    auto *tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = i.index;
    tc->tcm_handle = major | minor;
    tc->tcm_parent = major | c.parent;
    mnl_attr_put_strz(nlh, TCA_KIND, "htb");
    nlattr *opt = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    uint64_t rate = c.rate_bits / 8, ceil = c.ceil_bits / 8;
    if (rate == 0)
        rate = 1;
    if (ceil < rate)
        ceil = rate;
    tc_htb_opt o{};
    o.rate.rate = rate > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rate);
    o.ceil.rate = ceil > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(ceil);
    o.rate.linklayer = TC_LINKLAYER_ETHERNET;
    o.ceil.linklayer = TC_LINKLAYER_ETHERNET;
    // A class far below its ceiling (a queue's member) keeps a small
    // guaranteed burst; the ceiling's burst holds the shared rate.
    o.buffer = ticks_for(rate * 100 > ceil ? burst_for(rate) : 1514, rate);
    o.cbuffer = ticks_for(burst_for(ceil), ceil);
    o.quantum = c.quantum;
    mnl_attr_put(nlh, TCA_HTB_PARMS, sizeof o, &o);
    if (rate > 0xffffffffu)
        mnl_attr_put_u64(nlh, TCA_HTB_RATE64, rate);
    if (ceil > 0xffffffffu)
        mnl_attr_put_u64(nlh, TCA_HTB_CEIL64, ceil);
    mnl_attr_nest_end(nlh, opt);
    if (!pkts)
        return nl_.talk(nlh);
    return nl_.talk(nlh, [&](const nlmsghdr *m) {
        uint16_t got;
        uint64_t p, b, d;
        if (class_sent(m, &got, &p, &b, &d) && got == minor) {
            *pkts += p;
            *bytes += b;
            if (drops)
                *drops += d;
        }
        return MNL_CB_OK;
    });
}

int Shaper::put_leaf(const Iface &i, int dev, uint16_t minor, const LeafCfg &l)
{
    nlmsghdr *nlh = nl_.start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    auto *tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = i.index;
    tc->tcm_handle = static_cast<uint32_t>(l.handle) << 16;
    tc->tcm_parent = (major_of(i, dev) << 16) | minor;
    mnl_attr_put_strz(nlh, TCA_KIND, l.bytes ? "bfifo" : "pfifo");
    tc_fifo_qopt q{};
    q.limit = l.limit;
    mnl_attr_put(nlh, TCA_OPTIONS, sizeof q, &q);
    return nl_.talk(nlh);
}

int Shaper::set_class(int dev, uint16_t minor, uint16_t parent, uint64_t rate_bits,
                      uint64_t ceil_bits, uint32_t quantum, bool create, uint64_t *pkts,
                      uint64_t *bytes, uint64_t *drops)
{
    // The class on every shaped interface, in its tree's HTB there.
    ClassCfg c{dev, parent, rate_bits, ceil_bits, quantum};
    if (pkts)
        *pkts = *bytes = 0;
    if (drops)
        *drops = 0;
    int r = 0;
    size_t done = 0;
    for (const auto &[name, i] : attached_) {
        if ((r = put_class(i, c, minor, create, pkts, bytes, pkts ? drops : nullptr)) < 0)
            break;
        done++;
    }
    if (r < 0) {
        // A new class is had everywhere or nowhere.
        if (create)
            for (const auto &[name, i] : attached_) {
                if (!done--)
                    break;
                del_on(i, dev, minor);
            }
        return r;
    }
    classes_[{dev, minor}] = c;
    return 0;
}

int Shaper::set_route(uint16_t minor, int dev, uint16_t base, uint32_t buckets)
{
    uint32_t key = minor;
    kolvd_cls_tree t{static_cast<uint32_t>(dev), base, buckets};
    return bpf_map_update_elem(trees_fd_, &key, &t, BPF_ANY) < 0 ? -errno : 0;
}

int Shaper::del_on(const Iface &i, int dev, uint16_t minor)
{
    nlmsghdr *nlh = nl_.start(RTM_DELTCLASS, NLM_F_ACK);
    auto *tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = i.index;
    tc->tcm_handle = (major_of(i, dev) << 16) | minor;
    return nl_.talk(nlh);
}

int Shaper::del_class(int dev, uint16_t minor)
{
    int r = 0;
    for (const auto &[name, i] : attached_)
        if (int e = del_on(i, dev, minor); e < 0)
            r = e;
    classes_.erase({dev, minor});
    leaves_.erase({dev, minor});
    return r;
}

int Shaper::set_leaf(int dev, uint16_t minor, uint16_t handle, bool bytes, uint32_t limit)
{
    LeafCfg l{handle, bytes, limit};
    int r = 0;
    for (const auto &[name, i] : attached_)
        if (int e = put_leaf(i, dev, minor, l); e < 0)
            r = e;
    leaves_[{dev, minor}] = l;
    return r;
}

namespace {

// The packets and bytes an HTB class message tells of, and the packets it
// dropped (those its leaf FIFO refused); false for another message.
bool class_sent(const nlmsghdr *m, uint16_t *minor, uint64_t *pkts, uint64_t *bytes,
                uint64_t *drops)
{
    if (m->nlmsg_type != RTM_NEWTCLASS)
        return false;
    const auto *t = static_cast<const tcmsg *>(mnl_nlmsg_get_payload(m));
    // A class of one of the HTB trees (the mq root's classes are none).
    const uint32_t major = TC_H_MAJ(t->tcm_handle) >> 16;
    if (major < 1 || major > KOLVD_MAX_TREES || TC_H_MIN(t->tcm_handle) == 0)
        return false;
    *minor = static_cast<uint16_t>(TC_H_MIN(t->tcm_handle));
    *pkts = *bytes = 0;
    if (drops)
        *drops = 0;
    nl_attrs(m, sizeof(tcmsg), [&](const nlattr *a) {
        if (mnl_attr_get_type(a) != TCA_STATS2)
            return;
        nl_nested(a, [&](const nlattr *s) {
            uint16_t type = mnl_attr_get_type(s);
            if (type == TCA_STATS_BASIC &&
                mnl_attr_get_payload_len(s) >= sizeof(gnet_stats_basic)) {
                gnet_stats_basic b;
                memcpy(&b, mnl_attr_get_payload(s), sizeof b);
                *bytes = b.bytes;
                if (*pkts == 0)
                    *pkts = b.packets;
            } else if (type == TCA_STATS_PKT64 && mnl_attr_get_payload_len(s) >= 8) {
                // The packet count beyond 32 bits, when there is one.
                *pkts = mnl_attr_get_u64(s);
            } else if (type == TCA_STATS_QUEUE && drops &&
                       mnl_attr_get_payload_len(s) >= sizeof(gnet_stats_queue)) {
                gnet_stats_queue q;
                memcpy(&q, mnl_attr_get_payload(s), sizeof q);
                *drops = q.drops;
            }
        });
    });
    return true;
}

}  // namespace

int Shaper::dump_classes(
    const std::function<void(int, uint16_t, uint64_t, uint64_t, uint64_t)> &fn)
{
    // Each class's figures on every interface, summed.
    struct Sum {
        uint64_t pkts = 0, bytes = 0, drops = 0;
    };
    std::map<std::pair<int, uint16_t>, Sum> sum;
    int r = 0;
    for (const auto &[name, i] : attached_) {
        // The class an HTB major and minor of this interface name: trees
        // that share an HTB here share their minors.
        std::unordered_map<uint32_t, std::pair<int, uint16_t>> ours;
        for (const auto &kv : classes_)
            ours[(major_of(i, kv.first.first) << 16) | kv.first.second] = kv.first;
        nlmsghdr *nlh = nl_.start(RTM_GETTCLASS, 0);
        auto *tc = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
        tc->tcm_family = AF_UNSPEC;
        tc->tcm_ifindex = i.index;
        int e = nl_.dump(nlh, [&](const nlmsghdr *m) {
            uint16_t minor;
            uint64_t pkts, bytes, drops;
            if (!class_sent(m, &minor, &pkts, &bytes, &drops))
                return MNL_CB_OK;
            const auto *t = static_cast<const tcmsg *>(mnl_nlmsg_get_payload(m));
            auto k = ours.find(t->tcm_handle);
            if (k != ours.end()) {
                Sum &s = sum[k->second];
                s.pkts += pkts;
                s.bytes += bytes;
                s.drops += drops;
            }
            return MNL_CB_OK;
        });
        if (e < 0)
            r = e;
    }
    for (const auto &[k, s] : sum)
        fn(k.first, k.second, s.pkts, s.bytes, s.drops);
    return r;
}

int Shaper::class_stats(const std::function<void(int, uint16_t, uint64_t, uint64_t)> &fn)
{
    return dump_classes([&](int dev, uint16_t minor, uint64_t pkts, uint64_t bytes, uint64_t) {
        fn(dev, minor, pkts, bytes);
    });
}

int Shaper::class_drops(const std::function<void(int, uint16_t, uint64_t)> &fn)
{
    // A refused dump tells nothing: a part of the interfaces' figures would
    // read as fewer drops.
    struct Got {
        int dev;
        uint16_t minor;
        uint64_t drops;
    };
    std::vector<Got> got;
    int r = dump_classes([&](int dev, uint16_t minor, uint64_t, uint64_t, uint64_t drops) {
        got.push_back({dev, minor, drops});
    });
    if (r < 0)
        return r;
    for (const auto &g : got)
        fn(g.dev, g.minor, g.drops);
    return 0;
}

// ---------------------------------------------------------------------------
// The classifier's maps.

namespace {

// One change of a classifier map, the kernel's refusals of the moment
// retried. 0, or -errno.
int map_update(int fd, const void *k, const kolvd_cls_chain &c)
{
    for (int attempt = 0;; attempt++) {
        if (bpf_map_update_elem(fd, k, &c, BPF_ANY) == 0)
            return 0;
        int e = errno;
        if (!map_transient(e) || attempt + 1 >= 10)
            return -e;
        nl_backoff(attempt);
    }
}

int map_remove(int fd, const void *k)
{
    for (int attempt = 0;; attempt++) {
        if (bpf_map_delete_elem(fd, k) == 0)
            return 0;
        int e = errno;
        if (e == ENOENT)
            return 0;
        if (!map_transient(e) || attempt + 1 >= 10)
            return -e;
        nl_backoff(attempt);
    }
}

}  // namespace

int Shaper::update(bool host, const kolvd_cls_key &k, const kolvd_cls_chain &c)
{
    return map_update(host ? hosts_fd_ : rules_fd_, &k, c);
}

int Shaper::remove(bool host, const kolvd_cls_key &k)
{
    return map_remove(host ? hosts_fd_ : rules_fd_, &k);
}

int Shaper::update(bool host, const kolvd_cls_key6 &k, const kolvd_cls_chain &c)
{
    return map_update(host ? hosts6_fd_ : rules6_fd_, &k, c);
}

int Shaper::remove(bool host, const kolvd_cls_key6 &k)
{
    return map_remove(host ? hosts6_fd_ : rules6_fd_, &k);
}

void Shaper::counters(uint32_t slot, uint64_t *pkts, uint64_t *bytes)
{
    *pkts = 0;
    *bytes = 0;
    if (cntbuf_.empty()) {
        int n = libbpf_num_possible_cpus();
        cntbuf_.resize(static_cast<size_t>(n > 0 ? n : 1));
    }
    if (bpf_map_lookup_elem(cnt_fd_, &slot, cntbuf_.data()) < 0)
        return;
    for (const auto &c : cntbuf_) {
        *pkts += c.pkts;
        *bytes += c.bytes;
    }
}

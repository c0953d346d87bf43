// The linux kernel provider in a network namespace of its own (a forked
// child, root only): the daemon's lines make rules, classes and classifier
// entries; a rule the classifier cannot carry out is refused and leaves
// nothing behind; the listing answers as the simulated kernel's does, with
// the default rule letting packets through; rules of one protocol count and
// decide for that protocol alone.
#include <gtest/gtest.h>

#ifdef KOLVD_HAVE_LINUX

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arp.h"
#include "ipfw/ipfw.h"
#include "kernel/linux/cls_maps.h"
#include "kernel/linux/linux.h"
#include "kernel/provider.h"

namespace kolvd_test_linux_kernel {

const int skip_status = 77;

#define CHECK(cond)                                                               \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            _exit(1);                                                             \
        }                                                                         \
    } while (0)

std::string run(const char *cmd)
{
    std::string out;
    FILE *p = popen(cmd, "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// The HTB classes and the qdiscs of the shaped interface.
const char *const all_classes = "tc class show dev ut0 | grep '^class htb'";
const char *const all_qdiscs = "tc qdisc show dev ut0";

int lines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

void line(const char *text)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    ipfw_exec(buf.data());
}

// The packets and bytes a listing shows for a rule (-1: not listed).
void counted(KernelProvider *k, int s, int num, int64_t *pkts, int64_t *bytes)
{
    std::vector<uint8_t> buf(1 << 20);
    socklen_t len = static_cast<socklen_t>(buf.size());
    *pkts = *bytes = -1;
    if (k->getsockopt(s, IPPROTO_IP, IP_FW_GET, buf.data(), &len) < 0)
        return;
    for (size_t off = 0; off + sizeof(ip_fw) <= len; off += RULESIZE(reinterpret_cast<ip_fw *>(buf.data() + off))) {
        ip_fw h;
        memcpy(&h, buf.data() + off, sizeof h);
        if (h.rulenum == num) {
            *pkts = static_cast<int64_t>(h.pcnt);
            *bytes = static_cast<int64_t>(h.bcnt);
            return;
        }
        if (h.rulenum == IPFW_DEFAULT_RULE)
            return;
    }
}

// The rule numbers of a listing, and the default rule's action.
std::vector<int> listed(KernelProvider *k, int s, int *default_op)
{
    std::vector<uint8_t> buf(1 << 20);
    socklen_t len = static_cast<socklen_t>(buf.size());
    std::vector<int> nums;
    if (k->getsockopt(s, IPPROTO_IP, IP_FW_GET, buf.data(), &len) < 0)
        return nums;
    for (size_t off = 0; off + sizeof(ip_fw) <= len;) {
        ip_fw h;
        memcpy(&h, buf.data() + off, sizeof h);
        nums.push_back(h.rulenum);
        if (h.rulenum == IPFW_DEFAULT_RULE) {
            *default_op = buf[off + offsetof(ip_fw, cmd)];
            break;
        }
        off += RULESIZE(&h);
    }
    return nums;
}

// Packets from 10.0.0.7 leave ut1 and enter ut0, where the classifier sees
// them: a few UDP datagrams, one TCP connection attempt, and datagrams of
// protocol 253.
void send_from_client()
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.0.0.9", &to.sin_addr);
    const char payload[10] = {};
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(u >= 0);
    for (int i = 0; i < 3; i++)
        CHECK(sendto(u, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 10);
    close(u);
    int raw = ::socket(AF_INET, SOCK_RAW, 253);
    CHECK(raw >= 0);
    for (int i = 0; i < 2; i++)
        CHECK(sendto(raw, payload, 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 8);
    close(raw);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    CHECK(t >= 0);
    CHECK(connect(t, reinterpret_cast<sockaddr *>(&to), sizeof to) == -1 && errno == EINPROGRESS);
    close(t);  // a connection being set up goes without a word: one SYN
}

// Rules of one protocol for one address count only that protocol's packets
// and decide only for it; a rule for every protocol after them counts the
// rest.
void protocol_rules(KernelProvider *k, int s)
{
    CHECK(system("ip addr add 10.0.0.7/24 dev ut1 && "
                 "ip neigh replace 10.0.0.9 lladdr 02:00:00:00:00:09 dev ut1 nud permanent") == 0);
    line("ipfw -q add 300 set 3 count tcp from 10.0.0.7 to any");
    line("ipfw -q add 301 set 3 count udp from 10.0.0.7 to any");
    line("ipfw -q add 302 set 3 deny 253 from 10.0.0.7 to any");
    line("ipfw -q add 303 set 3 count ip from 10.0.0.7 to any");
    int def = -1;
    CHECK((listed(k, s, &def) == std::vector<int>{100, 101, 102, 300, 301, 302, 303, 65535}));
    send_from_client();
    int64_t p[4], b[4];
    for (int tries = 0; tries < 500; tries++) {
        for (int i = 0; i < 4; i++)
            counted(k, s, 300 + i, &p[i], &b[i]);
        if (p[0] >= 1 && p[1] == 3 && p[2] == 2 && p[3] >= 4)
            break;
        usleep(10000);
    }
    CHECK(p[0] >= 1 && b[0] >= 40 * p[0]);  // SYNs: IP and TCP headers
    CHECK(p[1] == 3 && b[1] == 3 * (20 + 8 + 10));
    CHECK(p[2] == 2 && b[2] == 2 * (20 + 8));
    CHECK(p[3] == p[0] + p[1] && b[3] == b[0] + b[1]);  // not the dropped ones
    line("ipfw -q delete set 3");
    CHECK(system("ip addr flush dev ut1") == 0);
}

// The packets and bytes the shaper's listing shows for each pipe.
std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> pipe_traffic(KernelProvider *k, int s)
{
    std::vector<uint8_t> buf(1 << 16);
    socklen_t len = static_cast<socklen_t>(buf.size());
    std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> out;
    if (k->getsockopt(s, IPPROTO_IP, IP_DUMMYNET_GET, buf.data(), &len) < 0)
        return out;
    for (size_t off = 0; off + sizeof(dn_pipe) <= len; off += sizeof(dn_pipe)) {
        dn_pipe p;
        memcpy(&p, buf.data() + off, sizeof p);
        if (p.next != DN_IS_PIPE)
            break;
        uint64_t pkts = p.pcnt, bytes = p.bcnt;  // the record is packed
        out.push_back({p.pipe_nr, {pkts, bytes}});
    }
    return out;
}

// Datagrams from 10.0.0.5 (own pipe 1) and 10.0.0.6 (the group's member)
// leave the shaped interface ut0: the listing shows what each pipe's class
// sent, the group's pipe its member's traffic.
void pipe_counters(KernelProvider *k, int s)
{
    CHECK(system("ip addr add 10.0.0.5/24 dev ut0 && ip addr add 10.0.0.6/24 dev ut0 && "
                 "ip neigh replace 10.0.0.9 lladdr 02:00:00:00:00:09 dev ut0 nud permanent") == 0);
    auto send = [](const char *from, int n) {
        int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        CHECK(u >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        CHECK(bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.0.0.9", &to.sin_addr);
        const char payload[100] = {};
        for (int i = 0; i < n; i++)
            CHECK(sendto(u, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to) == 100);
        close(u);
    };
    send("10.0.0.5", 3);
    send("10.0.0.6", 2);
    using Traffic = std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>>;
    const Traffic want = {{1, {3, 3 * 128}}, {2, {0, 0}}, {1001, {2, 2 * 128}}};
    Traffic got;
    for (int tries = 0; tries < 500 && (got = pipe_traffic(k, s)) != want; tries++)
        usleep(10000);
    CHECK(got == want);  // IP bytes, as the rules count them
    CHECK(system("ip addr flush dev ut0") == 0);

    // A deleted pipe's class serves the next pipe made, at that pipe's rate,
    // its listing from 0.
    std::string before = run(all_classes);
    line("ipfw pipe delete 2");
    line("ipfw -q pipe 7 config bw 3Mbit/s");
    std::string after = run(all_classes);
    CHECK(lines(after) == lines(before));
    CHECK(after.find("rate 3Mbit ceil 3Mbit") != std::string::npos);
    CHECK(after.find("rate 1024Kbit") == std::string::npos);
    line("ipfw pipe delete 1");
    line("ipfw -q pipe 8 config bw 2Mbit/s");
    CHECK((pipe_traffic(k, s) == Traffic{{7, {0, 0}}, {8, {0, 0}}, {1001, {2, 2 * 128}}}));
    line("ipfw pipe delete 7");
    line("ipfw pipe delete 8");
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q pipe 2 config bw 1024Kbit/s");
}

// The ARP table's answers follow the neighbour table at once, whoever
// changes it.
void arp_follows_neighbours(KernelProvider *k)
{
    char mac[18] = "";
    CHECK(arp_search("10.0.0.20", mac) == 0);
    CHECK(system("ip neigh replace 10.0.0.20 lladdr 02:00:00:00:00:20 dev ut1 nud reachable") == 0);
    CHECK(arp_search("10.0.0.20", mac) == 1 && strcmp(mac, "02:00:00:00:00:20") == 0);
    CHECK(system("ip neigh replace 10.0.0.20 lladdr 02:00:00:00:00:21 dev ut1 nud stale") == 0);
    CHECK(arp_search("10.0.0.20", mac) == 1 && strcmp(mac, "02:00:00:00:00:21") == 0);
    CHECK(system("ip neigh del 10.0.0.20 dev ut1") == 0);
    CHECK(arp_search("10.0.0.20", mac) == 0);
    // Many changes between two answers.
    CHECK(system("for i in $(seq 1 200); do "
                 "echo neigh replace 10.0.1.$i lladdr 02:00:00:00:01:01 dev ut1 nud permanent; "
                 "done | ip -batch -") == 0);
    CHECK(arp_search("10.0.1.200", mac) == 1 && strcmp(mac, "02:00:00:00:01:01") == 0);
    CHECK(system("ip neigh flush dev ut1 nud permanent") == 0);
    CHECK(arp_search("10.0.1.200", mac) == 0 && arp_search("10.0.1.1", mac) == 0);
    // Gone, not merely incomplete: the dump is empty.
    int mib[6] = {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_LLINFO};
    size_t need = 1;
    CHECK(k->sysctl(mib, 6, nullptr, &need, nullptr, 0) == 0 && need == 0);
}

void scenario()
{
    if (unshare(CLONE_NEWNET) != 0)
        _exit(skip_status);
    if (system("ip link add ut0 type veth peer name ut1 >/dev/null 2>&1 && "
               "ip link set ut0 up && ip link set ut1 up") != 0)
        _exit(skip_status);
    std::string err;
    KernelProvider *k = linux_kernel_start("ut0", &err);
    if (!k) {
        fprintf(stderr, "linux kernel: %s\n", err.c_str());
        _exit(err.find("ifb") != std::string::npos || err.find("bpf") != std::string::npos
                  ? skip_status
                  : 1);
    }
    kern_set_provider(k);
    CHECK(run("tc filter show dev ut0 ingress").find("kolvd_cls") != std::string::npos);
    CHECK(run("tc filter show dev ut0 egress").find("kolvd_out") != std::string::npos);

    // One client with its own pipes, one in a group queue.
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q pipe 2 config bw 1024Kbit/s");
    line("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5");
    line("ipfw -q pipe 1001 config bw 2000Kbps queue 16Kbytes");
    line("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes");
    line("ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any");
    std::string classes = run(all_classes);
    // Two pipes, the group pipe and one member, each with its flow buckets,
    // the leaves.
    CHECK(lines(classes) == 4 * (1 + KOLVD_BUCKETS));
    CHECK(lines(run((std::string(all_classes) + " | grep ' leaf '").c_str())) == 4 * KOLVD_BUCKETS);
    CHECK(classes.find("rate 512Kbit ceil 512Kbit") != std::string::npos);
    CHECK(run(all_qdiscs).find("bfifo") != std::string::npos);

    int s = k->socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int def = -1;
    CHECK((listed(k, s, &def) == std::vector<int>{100, 101, 102, 65535}));
    CHECK(def == O_ACCEPT);

    protocol_rules(k, s);
    pipe_counters(k, s);
    arp_follows_neighbours(k);

    // A rule of a form the classifier cannot carry out (a port) is refused
    // and changes nothing.
    struct {
        ip_fw f;
        uint32_t more[5];
    } r{};
    r.f.rulenum = 200;
    r.f.set = 2;
    ipfw_insn *c = r.f.cmd;
    c[0].opcode = O_PROTO;
    c[0].len = 1;
    c[0].arg1 = 6;
    auto *port = reinterpret_cast<ipfw_insn_u16 *>(&c[1]);
    port->o.opcode = O_IP_DSTPORT;
    port->o.len = 2;
    port->ports[0] = port->ports[1] = 80;
    c[3].opcode = O_ACCEPT;
    c[3].len = 1;
    r.f.cmd_len = 4;
    r.f.act_ofs = 3;
    socklen_t len = static_cast<socklen_t>(RULESIZE(&r.f));
    errno = 0;
    CHECK(k->getsockopt(s, IPPROTO_IP, IP_FW_ADD, &r, &len) == -1 && errno == EOPNOTSUPP);
    CHECK((listed(k, s, &def) == std::vector<int>{100, 101, 102, 65535}));

    // Counters are taken by rule; a missing rule is refused.
    ipfw_counters_take t{};
    t.rule = 100;
    len = sizeof t;
    CHECK(k->getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len) == 0 && t.rules == 1);
    t.rule = 150;
    CHECK(k->getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len) == -1 && errno == EINVAL);
    // Taken and deleted in one request.
    t.rule = 101 | IPFW_TAKE_DELETE;
    CHECK(k->getsockopt(s, IPPROTO_IP, IP_FW_COUNTERS_TAKE, &t, &len) == 0 && t.rules == 1);
    CHECK((listed(k, s, &def) == std::vector<int>{100, 102, 65535}));

    // Deleting the group member's rule takes its class away; the set and
    // the flush take everything else.
    line("ipfw delete 102");
    CHECK(lines(run(all_classes)) == 3 * (1 + KOLVD_BUCKETS));
    line("ipfw delete set 2");
    line("ipfw -q pipe flush");
    CHECK(run(all_classes).empty());
    CHECK((listed(k, s, &def) == std::vector<int>{65535}));

    // A shaped interface that is made again gets the classifier again.
    CHECK(system("ip link del ut0 && ip link add ut0 type veth peer name ut1 && "
                 "ip link set ut0 up && ip link set ut1 up") == 0);
    bool back = false;
    for (int tries = 0; tries < 500 && !back; tries++)
        if (!(back = run("tc filter show dev ut0 ingress").find("kolvd_cls") != std::string::npos))
            usleep(10000);
    CHECK(back);

    // A pipe that can get no shaper class (its tree gone from under the
    // daemon) is refused, and the store keeps nothing of it.
    CHECK(system("tc qdisc del dev ut0 root") == 0);
    dn_pipe p{};
    p.pipe_nr = 50;
    p.bandwidth = 1000000;
    errno = 0;
    CHECK(k->setsockopt(s, IPPROTO_IP, IP_DUMMYNET_CONFIGURE, &p, sizeof p) == -1 && errno != 0);
    CHECK(pipe_traffic(k, s).empty());
    _exit(0);
}

TEST(LinuxKernel, DaemonLinesBecomeClassesAndRefusedRulesLeaveNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        scenario();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skip_status)
        GTEST_SKIP() << "no network namespace, ifb or bpf here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A record sent straight to the provider whose mask instruction claims more
// words than the rule has: refused as the store refuses it, before the
// classifier's translation reads a word of it.
void crafted_record()
{
    if (unshare(CLONE_NEWNET) != 0)
        _exit(skip_status);
    if (system("ip link add ut0 type veth peer name ut1 >/dev/null 2>&1 && "
               "ip link set ut0 up && ip link set ut1 up") != 0)
        _exit(skip_status);
    std::string err;
    KernelProvider *k = linux_kernel_start("ut0", &err);
    if (!k)
        _exit(err.find("ifb") != std::string::npos || err.find("bpf") != std::string::npos
                  ? skip_status
                  : 1);
    int s = k->socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    // cmd_len 2: a mask instruction of length 3 at word 0, the action at 1.
    const size_t words = sizeof(ip_fw) / 4 + 1;
    std::vector<uint32_t> rec(words, 0);
    ip_fw *f = reinterpret_cast<ip_fw *>(rec.data());
    f->rulenum = 100;
    f->cmd_len = 2;
    f->act_ofs = 1;
    f->cmd[0] = ipfw_insn{O_IP_SRC_MASK, 3, 0};
    ipfw_insn act{O_ACCEPT, 1, 0};
    memcpy(&rec[words - 1], &act, sizeof act);
    // Heap copy of exactly the record's size, so that a read past it shows.
    std::vector<uint32_t> exact(rec);
    socklen_t len = static_cast<socklen_t>(RULESIZE(f));
    errno = 0;
    CHECK(k->getsockopt(s, IPPROTO_IP, IP_FW_ADD, exact.data(), &len) == -1 && errno == EINVAL);
    int def = -1;
    CHECK((listed(k, s, &def) == std::vector<int>{65535}));
    _exit(0);
}

TEST(LinuxKernel, CraftedRecordIsRefusedBeforeItIsRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        crafted_record();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skip_status)
        GTEST_SKIP() << "no network namespace, ifb or bpf here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace kolvd_test_linux_kernel

#endif

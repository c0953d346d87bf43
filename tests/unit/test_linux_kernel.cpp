// The linux kernel provider in a network namespace of its own (a forked
// child, root only): the daemon's lines make rules, classes and classifier
// entries; a rule the classifier cannot carry out is refused and leaves
// nothing behind; the listing answers as the simulated kernel's does, with
// the default rule letting packets through.
#include <gtest/gtest.h>

#ifdef KOLVD_HAVE_LINUX

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ipfw/ipfw.h"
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

    // One client with its own pipes, one in a group queue.
    line("ipfw -q pipe 1 config bw 512Kbit/s");
    line("ipfw -q pipe 2 config bw 1024Kbit/s");
    line("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    line("ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5");
    line("ipfw -q pipe 1001 config bw 2000Kbps queue 16Kbytes");
    line("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes");
    line("ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any");
    std::string classes = run("tc class show dev kolvd0");
    CHECK(lines(classes) == 4);  // two pipes, the group pipe and one member
    CHECK(classes.find("rate 512Kbit ceil 512Kbit") != std::string::npos);
    CHECK(run("tc qdisc show dev kolvd0").find("bfifo") != std::string::npos);

    int s = k->socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int def = -1;
    CHECK((listed(k, s, &def) == std::vector<int>{100, 101, 102, 65535}));
    CHECK(def == O_ACCEPT);

    // A rule of a form the classifier cannot carry out (a protocol, two
    // addresses) is refused and changes nothing.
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
    c[1].opcode = O_ACCEPT;
    c[1].len = 1;
    r.f.cmd_len = 2;
    r.f.act_ofs = 1;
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
    CHECK(lines(run("tc class show dev kolvd0")) == 3);
    line("ipfw delete set 2");
    line("ipfw -q pipe flush");
    CHECK(run("tc class show dev kolvd0").empty());
    CHECK((listed(k, s, &def) == std::vector<int>{65535}));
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

}  // namespace kolvd_test_linux_kernel

#endif

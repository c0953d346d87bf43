// The neighbour table's dump through rtnetlink when the kernel's answer is
// cut short: marked interrupted by a change, refused part way for the
// moment, or overrun on the socket. The dump is asked for again and gives
// every entry once. The faults are put into the answer as the socket reads
// it (this runner's own mnl_socket_recvfrom, in front of the library's),
// in a network namespace of a forked child (root only). And a neighbour
// message too short for its fixed header is not read past its end.
#include <gtest/gtest.h>

#ifdef KOLVD_HAVE_LINUX

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "kernel/linux/neigh_nl.h"

namespace kolvd_test_linux_netlink {

enum class Cut { none, interrupted, busy, overrun };

// The fault put into the read numbered at (0: the first after arming).
Cut cut = Cut::none;
int cut_at = 0;
int reads = 0;
bool cut_done = false;

void arm(Cut c, int at)
{
    cut = c;
    cut_at = at;
    reads = 0;
    cut_done = false;
}

// What the kernel sends when it cannot go on with a dump for the moment:
// an error in place of the next part.
ssize_t busy_error(void *buf, const nlmsghdr *was)
{
    auto *h = static_cast<nlmsghdr *>(buf);
    nlmsghdr keep = *was;
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_flags = 0;
    h->nlmsg_seq = keep.nlmsg_seq;
    h->nlmsg_pid = keep.nlmsg_pid;
    auto *e = static_cast<nlmsgerr *>(mnl_nlmsg_get_payload(h));
    memset(e, 0, sizeof *e);
    e->error = -EBUSY;
    h->nlmsg_len = static_cast<uint32_t>(mnl_nlmsg_size(sizeof *e));
    return h->nlmsg_len;
}

}  // namespace kolvd_test_linux_netlink

// In front of the library's: passes every read through, but the armed one.
extern "C" ssize_t mnl_socket_recvfrom(const struct mnl_socket *nl, void *buf, size_t size)
{
    using namespace kolvd_test_linux_netlink;
    using Fn = ssize_t (*)(const struct mnl_socket *, void *, size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mnl_socket_recvfrom"));
    if (cut == Cut::none || reads++ != cut_at)
        return real(nl, buf, size);
    Cut c = cut;
    cut = Cut::none;
    cut_done = true;
    if (c == Cut::overrun) {
        // The socket's queue overran: this read reports it, the rest of
        // the answer still waits behind.
        errno = ENOBUFS;
        return -1;
    }
    ssize_t n = real(nl, buf, size);
    if (n <= 0)
        return n;
    if (c == Cut::busy)
        return busy_error(buf, static_cast<nlmsghdr *>(buf));
    // A change while the table was read: the kernel marks what follows.
    int left = static_cast<int>(n);
    for (auto *h = static_cast<nlmsghdr *>(buf); mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left))
        h->nlmsg_flags |= NLM_F_DUMP_INTR;
    return n;
}

namespace kolvd_test_linux_netlink {

const int skip_status = 77;
const int entries = 1500;  // several reads of the answer

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

// The entries of 10.1.0.0/16 in a dump, each once.
bool whole(const std::vector<NeighRaw> &got)
{
    std::set<uint32_t> seen;
    for (const auto &r : got) {
        uint32_t a = ntohl(r.e.addr);
        if ((a >> 16) == ((10u << 8) | 1u) && !seen.insert(a).second)
            return false;
    }
    return seen.size() == static_cast<size_t>(entries);
}

void scenario()
{
    if (unshare(CLONE_NEWNET) != 0)
        _exit(skip_status);
    if (system("ip link add ut0 type veth peer name ut1 >/dev/null 2>&1 && "
               "ip link set ut0 up && ip link set ut1 up") != 0)
        _exit(skip_status);
    CHECK(system("for i in $(seq 0 5); do for j in $(seq 1 250); do "
                 "echo neigh replace 10.1.$i.$j lladdr 02:00:00:00:01:01 dev ut1 nud permanent; "
                 "done; done | ip -batch -") == 0);
    NlSock nl;
    std::vector<NeighRaw> got;
    CHECK(nl_neigh_dump(nl, &got) == 0 && whole(got));
    for (Cut c : {Cut::interrupted, Cut::busy, Cut::overrun}) {
        for (int at : {0, 1}) {
            arm(c, at);
            int r = nl_neigh_dump(nl, &got);
            if (r != 0)
                fprintf(stderr, "fault %d at read %d: %s\n", static_cast<int>(c), at, strerror(-r));
            CHECK(cut_done);
            CHECK(r == 0);
            CHECK(whole(got));
        }
    }
    // The socket serves the next dump as before.
    CHECK(nl_neigh_dump(nl, &got) == 0 && whole(got));
    _exit(0);
}

TEST(LinuxNetlink, CutNeighbourDumpIsAskedForAgain)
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
        GTEST_SKIP() << "no network namespace or veth here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A neighbour notice whose length holds its netlink header only: refused
// without a read of the bytes after it (a buffer of exactly its size).
TEST(LinuxNetlink, NeighbourMessageShorterThanItsHeaderIsRefused)
{
    for (uint32_t len : {static_cast<uint32_t>(sizeof(nlmsghdr)),
                         static_cast<uint32_t>(sizeof(nlmsghdr) + sizeof(ndmsg) - 4)}) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[len]());
        auto *h = reinterpret_cast<nlmsghdr *>(buf.get());
        h->nlmsg_len = len;
        h->nlmsg_type = RTM_NEWNEIGH;
        NeighRaw raw;
        bool gone = true;
        EXPECT_FALSE(nl_neigh_notice(h, &raw, &gone)) << len;
    }
}

}  // namespace kolvd_test_linux_netlink

#endif

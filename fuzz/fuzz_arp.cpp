// Fuzz target of what the ARP code reads from the kernel: the ARP dump and
// the replies on the routing socket, both taken from the input by a provider
// of its own. Input layout:
//   byte 0       flags: 1 the routing socket refuses writes with ESRCH,
//                2 with EEXIST
//   bytes 1-2    length D of the dump (little-endian, cut to what is there)
//   D bytes      the ARP dump, as the sysctl delivers it
//   the rest     replies, each a 2-byte little-endian length L and L bytes;
//                with the bit 0x8000 in L the reply is left as it is (a
//                message of another process), otherwise it is stamped with
//                the sequence number and process id the ARP code waits for.
// Every ARP operation runs once over that kernel. None may end the daemon:
// the kernel answers every request, if with nonsense.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arp.h"
#include "fuzz_common.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "kernel/route_msg.h"

namespace {

class InputKernel final : public KernelProvider {
public:
    std::vector<uint8_t> dump;
    std::vector<std::vector<uint8_t>> replies;
    std::vector<bool> stamp;
    size_t next = 0;
    int write_errno = 0;
    int32_t last_seq = 0;

    const char *name() const override { return "input"; }
    int socket(int, int, int) override { errno = EPERM; return -1; }
    int getsockopt(int, int, int, void *, socklen_t *) override { errno = EINVAL; return -1; }
    int setsockopt(int, int, int, const void *, socklen_t) override { errno = EINVAL; return -1; }
    int sysctlbyname(const char *, void *, size_t *, const void *, size_t) override
    {
        errno = ENOENT;
        return -1;
    }
    int sysctl(const int *, unsigned, void *oldp, size_t *oldlenp, const void *, size_t) override
    {
        return rtmsg_dump_copy(dump, oldp, oldlenp);
    }
    int route_open() override { return 7; }
    ssize_t route_write(int, const void *buf, size_t len) override
    {
        if (len >= sizeof(rt_msghdr))
            memcpy(&last_seq, static_cast<const char *>(buf) + offsetof(rt_msghdr, rtm_seq),
                   sizeof last_seq);
        if (write_errno != 0) {
            errno = write_errno;
            return -1;
        }
        return static_cast<ssize_t>(len);
    }
    ssize_t route_read(int, void *buf, size_t len) override
    {
        if (next >= replies.size())
            return 0;
        std::vector<uint8_t> r = replies[next];
        bool mine = stamp[next];
        next++;
        if (mine && r.size() >= sizeof(rt_msghdr)) {
            int32_t pid = static_cast<int32_t>(getpid());
            memcpy(r.data() + offsetof(rt_msghdr, rtm_seq), &last_seq, sizeof last_seq);
            memcpy(r.data() + offsetof(rt_msghdr, rtm_pid), &pid, sizeof pid);
        }
        size_t n = std::min(len, r.size());
        if (n > 0)
            memcpy(buf, r.data(), n);
        return static_cast<ssize_t>(n);
    }
    int route_close(int) override { return 0; }
    int pf_open(const char *, int) override { errno = ENOENT; return -1; }
    int pf_ioctl(int, unsigned long, void *) override { errno = ENODEV; return -1; }
    int pf_close(int) override { return 0; }
    time_t now() override { return 1000000; }
    void sleep(unsigned) override {}
};

InputKernel *g_kernel;

void check_mac(const char *mac, int found)
{
    size_t n = strnlen(mac, 18);
    if (n == 18)
        abort(); // not terminated within its 18 bytes
    if (found && n != 17)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_abort();
    g_kernel = new InputKernel;
    kern_set_provider(g_kernel);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputKernel &k = *g_kernel;
    k.dump.clear();
    k.replies.clear();
    k.stamp.clear();
    k.next = 0;
    k.write_errno = 0;
    if (size < 3)
        return 0;
    k.write_errno = (data[0] & 1) ? ESRCH : (data[0] & 2) ? EEXIST : 0;
    size_t d = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
    k.dump.assign(data + 3, data + 3 + d);
    for (size_t p = 3 + d; p + 2 <= size;) {
        unsigned l = data[p] | (data[p + 1] << 8);
        bool foreign = l & 0x8000;
        l &= 0x7fff;
        p += 2;
        size_t n = std::min<size_t>(l, size - p);
        k.replies.emplace_back(data + p, data + p + n);
        k.stamp.push_back(!foreign);
        p += n;
    }

    char mac[18];
    memset(mac, 'x', sizeof mac);
    mac[17] = '\0';
    check_mac(mac, arp_search("10.0.0.5", mac));
    check_mac(mac, arp_search("0.0.0.0", mac));
    ArpTableCopy copy;
    arp_table_copy(&copy);
    check_mac(mac, arp_search_copy(copy, "10.0.0.5", mac));
    arp_static("10.0.0.5", "00:11:22:33:44:55");
    arp_delete("10.0.0.5");
    arp_flush();
    return 0;
}

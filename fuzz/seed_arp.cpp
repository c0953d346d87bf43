// Writes seed inputs of fuzz_arp (layout in fuzz_arp.cpp) recorded from the
// simulated kernel: the ARP operations of the target run against it while a
// provider records the ARP dump and every routing-socket reply.
//   fuzz_arp_seeds DIR
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arp.h"
#include "kernel/forwarding.h"
#include "kernel/provider.h"
#include "kernel/sim/sim.h"

namespace {

// For each prepared ARP table, main fills a reset simulated kernel, puts a Recorder in front of it
// as the provider, runs the ARP operations and puts the former provider back. The Recorder passes
// sysctl and route_read on to the kernel below and copies what they return. write_seed then stores
// the recording twice, with only the leading flag byte differing. A new Recorder for each table
// keeps recordings apart.
class Recorder final : public ForwardingProvider {
public:
    std::vector<uint8_t> dump;
    bool have_dump = false;
    std::vector<std::vector<uint8_t>> replies;

    Recorder() : ForwardingProvider(&sim_kernel()) {}

    const char *name() const override { return "record"; }
    int sysctl(const int *m, unsigned n, void *o, size_t *ol, const void *nw, size_t nl) override
    {
        int r = below_->sysctl(m, n, o, ol, nw, nl);
        // Only the first successful call with an output buffer is kept; a call that merely asks
        // for the size has no bytes to copy. The separate flag makes an empty first dump count as
        // recorded too.
        if (r == 0 && o != nullptr && !have_dump) {
            dump.assign(static_cast<uint8_t *>(o), static_cast<uint8_t *>(o) + *ol);
            have_dump = true;
        }
        return r;
    }
    ssize_t route_read(int s, void *b, size_t l) override
    {
        ssize_t n = below_->route_read(s, b, l);
        // Failed and empty reads leave no reply, and only the n bytes delivered are copied, not
        // the whole buffer.
        if (n > 0)
            replies.emplace_back(static_cast<uint8_t *>(b), static_cast<uint8_t *>(b) + n);
        return n;
    }
};

void write_seed(const std::string &path, const Recorder &r, uint8_t flags)
{
    std::vector<uint8_t> out;
    out.push_back(flags);
    // Lengths are written low byte first: a dump of 300 bytes (0x012c) gives 2c 01.
    out.push_back(static_cast<uint8_t>(r.dump.size() & 0xff));
    out.push_back(static_cast<uint8_t>(r.dump.size() >> 8));
    out.insert(out.end(), r.dump.begin(), r.dump.end());
    for (const auto &m : r.replies) {
        out.push_back(static_cast<uint8_t>(m.size() & 0xff));
        // The top bit is kept clear, so a reply's length has 15 bits and must stay below 32768.
        out.push_back(static_cast<uint8_t>((m.size() >> 8) & 0x7f));
        out.insert(out.end(), m.begin(), m.end());
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
}

// The target's operations, in its order.
void run_ops()
{
    // Room for 17 characters, as in "00:11:22:33:44:55", and the NUL.
    char mac[18];
    arp_search("10.0.0.5", mac);
    arp_search("0.0.0.0", mac);
    ArpTableCopy copy;
    arp_table_copy(&copy);
    arp_search_copy(copy, "10.0.0.5", mac);
    arp_static("10.0.0.5", "00:11:22:33:44:55");
    arp_delete("10.0.0.5");
    arp_flush();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    struct Table {
        const char *name;
        void (*fill)(SimKernel &);
    } tables[] = {
        {"learnt", [](SimKernel &k) { k.arp_learn("10.0.0.5", "00:11:22:33:44:55"); }},
        {"three", [](SimKernel &k) {
             k.arp_learn("10.0.0.5", "00:11:22:33:44:55");
             k.arp_learn("10.0.0.6", "0:1:2:3:4:5");
             k.arp_incomplete("10.0.0.7");
         }},
        {"incomplete", [](SimKernel &k) { k.arp_incomplete("10.0.0.5"); }},
        {"static-proxy-vlan", [](SimKernel &k) {
             SimKernel::ArpEntry e;
             inet_aton("10.0.0.5", &e.addr);
             e.complete = true;
             e.is_static = true;
             e.proxy = true;
             e.iftype = IFT_L2VLAN;
             e.ifindex = 3;
             k.arp_put(e);
             k.arp_learn("10.0.0.9", "aa:bb:cc:dd:ee:ff");
         }},
        {"other-address", [](SimKernel &k) { k.arp_learn("10.0.0.8", "00:11:22:33:44:88"); }},
    };
    for (const auto &t : tables) {
        // The operations set, delete and flush entries, so every table must start from a reset
        // kernel.
        sim_kernel().reset();
        t.fill(sim_kernel());
        Recorder r;
        KernelProvider *old = kern_set_provider(&r);
        run_ops();
        // Must happen before r goes out of scope, or the installed provider would be a dangling
        // pointer.
        kern_set_provider(old);
        write_seed(dir + "/sim-" + t.name, r, 0);
        write_seed(dir + "/sim-" + t.name + "-esrch", r, 1);
    }
    return 0;
}

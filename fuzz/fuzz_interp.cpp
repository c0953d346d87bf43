// Fuzz target of the firewall command interpreter: each line of the input is
// one command line for ipfw_exec, run against a freshly reset simulated
// kernel. A fatal report of the interpreter is its specified way of refusing
// a line (the daemon ends with the status): caught here, not a finding.
// Everything else that goes wrong is.
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/sim/sim.h"

// The host names the interpreter resolves are answered from a fixed table
// instead of the system resolver: no name leaves the machine, and every run
// is the same.
namespace {

struct Host {
    const char *name;
    int family;
    uint8_t addr[16];
};
const Host kHosts[] = {
    {"localhost", AF_INET, {127, 0, 0, 1}},
    {"router.example", AF_INET, {192, 0, 2, 1}},
    {"localhost", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
};

hostent *answer(const char *name, int family)
{
    static hostent he;
    static char *aliases[1] = {nullptr};
    static uint8_t addr[16];
    static char *list[2] = {reinterpret_cast<char *>(addr), nullptr};
    static char hname[64];
    for (const Host &h : kHosts) {
        if (h.family != family || strcmp(h.name, name) != 0)
            continue;
        memcpy(addr, h.addr, sizeof addr);
        snprintf(hname, sizeof hname, "%s", h.name);
        he.h_name = hname;
        he.h_aliases = aliases;
        he.h_addrtype = family;
        he.h_length = family == AF_INET ? 4 : 16;
        he.h_addr_list = list;
        return &he;
    }
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

} // namespace

extern "C" hostent *gethostbyname(const char *name) { return answer(name, AF_INET); }
extern "C" hostent *gethostbyname2(const char *name, int af) { return answer(name, af); }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_throw();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim_kernel().reset();
    co = cmdline_opts{};
    co.do_force = 1; // a flush never waits for an answer on standard input
    fuzz_lines(data, size, 16, [](const char *line, size_t len) {
        std::vector<char> buf(line, line + len);
        buf.push_back('\0');
        fuzz_run_catching([&] { ipfw_exec(buf.data()); });
    });
    // The accounting's two reads of a rule's counters.
    uint64_t bytes = 0;
    fuzz_run_catching([&] {
        ipfw_counter(100, &bytes);
        ipfw_counter_take(100, &bytes);
    });
    return 0;
}

// Fuzz target of the firewall command interpreter: each line of the input is
// one command line for ipfw_exec, run against a freshly reset simulated
// kernel. A fatal report of the interpreter is its specified way of refusing
// a line (the daemon ends with the status): caught here, not a finding.
// Everything else that goes wrong is. Names are looked up in the fixed
// tables of fuzz_names.cpp.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/sim/sim.h"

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

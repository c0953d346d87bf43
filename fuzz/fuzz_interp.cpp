// Fuzz target of the firewall command interpreter: each line of the input is
// one command line for ipfw_exec, run against a freshly reset simulated
// kernel. A fatal report of the interpreter is its specified way of refusing
// a line (the daemon ends with the status): caught here, not a finding.
// Everything else that goes wrong is, and so is a rule of the kernel that,
// printed back in the command language and compiled again, does not give the
// same record. Names are looked up in the fixed tables of fuzz_names.cpp.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "ipfw/printer.h"
#include "kernel/records.h"
#include "kernel/sim/sim.h"

namespace {

void fresh_options()
{
    co = cmdline_opts{};
    co.do_force = 1; // a flush never waits for an answer on standard input
}

[[noreturn]] void finding(const char *what, const std::string &command)
{
    fprintf(fuzz_report(), "finding: %s\nipfw add %s\n", what, command.c_str());
    abort();
}

// The rule's record from its action offset on (the kernel links and the
// counters left out).
std::vector<uint8_t> rule_body(const std::vector<uint8_t> &r)
{
    size_t from = offsetof(ip_fw, act_ofs);
    return std::vector<uint8_t>(r.begin() + static_cast<long>(from), r.end());
}

// Each rule the kernel holds, printed and compiled again on an empty kernel
// (through ipfw_main: a printed rule may have more or longer words than a
// line of the daemon's), must give the same record.
void check_round_trip()
{
    std::vector<std::vector<uint8_t>> rules = sim_kernel().rules();
    for (const auto &r : rules) {
        const ip_fw *rule = reinterpret_cast<const ip_fw *>(r.data());
        if (rule->rulenum == 65535)
            continue;
        std::string command = ipfw_rule_command(rule);
        std::vector<std::string> words = {"ipfw", "-q", "add"};
        for (size_t p = 0; p <= command.size();) {
            size_t sp = command.find(' ', p);
            if (sp == std::string::npos)
                sp = command.size();
            words.push_back(command.substr(p, sp - p));
            p = sp + 1;
        }
        std::vector<char *> av;
        for (auto &w : words)
            av.push_back(w.data());
        sim_kernel().reset();
        fresh_options();
        int status = fuzz_run_catching(
            [&] { ipfw_main(static_cast<int>(av.size()), av.data(), nullptr); });
        if (status >= 0)
            finding("a printed rule does not compile", command);
        const std::vector<uint8_t> *again = nullptr;
        std::vector<std::vector<uint8_t>> now = sim_kernel().rules();
        for (const auto &n : now)
            if (reinterpret_cast<const ip_fw *>(n.data())->rulenum != 65535)
                again = &n;
        if (now.size() != 2 || again == nullptr || rule_body(*again) != rule_body(r))
            finding("a printed rule compiles to another record", command);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_throw();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim_kernel().reset();
    fresh_options();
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
    check_round_trip();
    return 0;
}

// Fuzz target of the firewall command interpreter: each line of the input is
// one command line for ipfw_exec, run against a freshly reset simulated
// kernel. A fatal report of the interpreter is its specified way of refusing
// a line (the daemon ends with the status): caught here, not a finding.
// Everything else that goes wrong is, and so is a rule of the kernel that,
// printed back in the command language and compiled again, does not give the
// same record; so is a pipe or queue of the shaper's listing that, made a
// config command again, does not configure the same record. Names are
// looked up in the fixed tables of fuzz_names.cpp.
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
    fprintf(fuzz_report(), "finding: %s\n%s\n", what, command.c_str());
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
void check_round_trip(const std::vector<std::vector<uint8_t>> &rules)
{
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
            finding("a printed rule does not compile", "ipfw add " + command);
        const std::vector<uint8_t> *again = nullptr;
        std::vector<std::vector<uint8_t>> now = sim_kernel().rules();
        for (const auto &n : now)
            if (reinterpret_cast<const ip_fw *>(n.data())->rulenum != 65535)
                again = &n;
        if (now.size() != 2 || again == nullptr || rule_body(*again) != rule_body(r))
            finding("a printed rule compiles to another record", "ipfw add " + command);
    }
}

// Runs the words through ipfw_main on an empty kernel; a fatal report is a
// finding.
void run_again(std::vector<std::string> words, const char *what, const std::string &shown)
{
    std::vector<char *> av;
    for (auto &w : words)
        av.push_back(w.data());
    sim_kernel().reset();
    fresh_options();
    int status =
        fuzz_run_catching([&] { ipfw_main(static_cast<int>(av.size()), av.data(), nullptr); });
    if (status >= 0)
        finding(what, shown);
}

template <class Record>
bool same_record(const std::vector<Record> &now, const Record &was)
{
    return now.size() == 1 && memcmp(&now[0], &was, sizeof was) == 0;
}

// Each line of the shaper's listing, with "config" after the number (and a
// queue's "mask none" left out), must configure the same pipe or queue on
// an empty kernel. An interface name that ends with a comma cannot be read
// back (the front end joins the word to the next one): such a pipe is
// passed over.
void check_shaper_round_trip()
{
    std::vector<dn_pipe> pipes = sim_kernel().pipes();
    std::vector<dn_flow_set> queues = sim_kernel().queues();
    std::string listing = sim_kernel().console("pipes");
    size_t pipe_i = 0, queue_i = 0;
    for (size_t p = 0; p < listing.size();) {
        size_t nl = listing.find('\n', p);
        std::string line = listing.substr(p, nl - p);
        p = nl + 1;
        if (line == "#END#")
            break;
        if (line.compare(0, 5, "pipe ") == 0 && pipe_i < pipes.size()) {
            const char *name = pipes[pipe_i].if_name;
            size_t n = strlen(name);
            if (n > 0 && name[n - 1] == ',') {
                pipe_i++;
                continue;
            }
        }
        std::vector<std::string> words = {"ipfw", "-q"};
        for (size_t q = 0; q <= line.size();) {
            size_t sp = line.find(' ', q);
            if (sp == std::string::npos)
                sp = line.size();
            words.push_back(line.substr(q, sp - q));
            q = sp + 1;
            if (words.size() == 4)
                words.push_back("config");
        }
        bool pipe = words[2] == "pipe";
        for (size_t i = 5; i + 1 < words.size(); i++)
            if (!pipe && words[i] == "mask" && words[i + 1] == "none")
                words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
        std::string shown;
        for (const auto &w : words)
            shown += (shown.empty() ? "" : " ") + w;
        run_again(words, "a listed pipe or queue does not configure", shown);
        bool same = pipe ? pipe_i < pipes.size() && same_record(sim_kernel().pipes(), pipes[pipe_i++])
                         : queue_i < queues.size() && same_record(sim_kernel().queues(), queues[queue_i++]);
        if (!same)
            finding("a listed pipe or queue configures another record", shown);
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
    std::vector<std::vector<uint8_t>> rules = sim_kernel().rules();
    check_shaper_round_trip();
    check_round_trip(rules);
    return 0;
}

// Rule compiler throughput: rules compiled per second for the daemon's line
// forms and for long rules (31-entry address lists, 62-entry port lists),
// through the whole interpreter line (ipfw_exec) and through the compiler
// alone (ipfw_add), and the printer's rules per second. The kernel below
// accepts every rule without keeping it, so that only the compilation is
// measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipfw/compiler.h"
#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "ipfw/printer.h"
#include "kernel/forwarding.h"
#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "misc.h"

namespace {

// Passes everything to the simulated kernel but IP_FW_ADD, which it takes
// and drops (remembering the last record for the printer benchmark).
class DropAdds final : public ForwardingProvider {
public:
    std::vector<uint8_t> last;
    DropAdds() : ForwardingProvider(&sim_kernel()) {}
    const char *name() const override { return "bench"; }
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override
    {
        if (name == IP_FW_ADD) {
            last.assign((uint8_t *)val, (uint8_t *)val + *len);
            return 0;
        }
        return below_->getsockopt(s, level, name, val, len);
    }
};

DropAdds &kernel()
{
    static DropAdds k;
    static bool installed = (kern_set_provider(&k), true);
    (void)installed;
    return k;
}

bool quiet(int, const char *) { return true; }

void setup()
{
    syslog_set_hook(quiet);
    co = cmdline_opts{};
    co.do_force = 1;
    kernel();
}

std::string address_list(int n, bool split)
{
    std::string s;
    for (int i = 1; i <= n; i++) {
        s += "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        if (i < n)
            s += (split && i % 4 == 0) ? ", " : ",";
    }
    return s;
}

std::string port_list(int n, bool split)
{
    std::string s;
    for (int i = 1; i <= n; i++) {
        s += std::to_string(1000 + i);
        if (i < n)
            s += (split && i % 9 == 0) ? ", " : ",";
    }
    return s;
}

// One interpreter line per iteration, formatted afresh (the line is cut in
// place).
void run_lines(benchmark::State &state, const std::string &fmt)
{
    setup();
    int i = 0;
    char line[2048];
    for (auto _ : state) {
        snprintf(line, sizeof line, fmt.c_str(), 1000 + (i % 5000), 1 + (i % 60000));
        i++;
        ipfw_exec(line);
    }
    state.SetItemsProcessed(state.iterations());
}

// The compiler alone: the words of one add command.
void run_add(benchmark::State &state, const std::string &words)
{
    setup();
    std::vector<std::string> w;
    size_t start = 0;
    for (;;) {
        size_t sp = words.find(' ', start);
        w.push_back(words.substr(start, sp == std::string::npos ? sp : sp - start));
        if (sp == std::string::npos)
            break;
        start = sp + 1;
    }
    std::vector<std::string> copy;
    std::vector<char *> av(w.size() + 1, nullptr);
    for (auto _ : state) {
        copy = w; // the compiler may change the words in place
        for (size_t k = 0; k < copy.size(); k++)
            av[k] = copy[k].data();
        ipfw_add((int)copy.size(), av.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LineQueueFrom(benchmark::State &s) { run_lines(s, "ipfw -q add %d set 2 queue %d ip from 10.0.0.5 to any"); }
void BM_LinePipeTo(benchmark::State &s) { run_lines(s, "ipfw -q add %d set 2 pipe %d ip from any to 10.0.0.5"); }
void BM_LineOpenStart(benchmark::State &s) { run_lines(s, "ipfw -q add 4999 set 3 allow ip from any to any"); }
void BM_LineAddressList31(benchmark::State &s)
{
    run_lines(s, "ipfw -q add %d set 2 queue %d ip from " + address_list(31, true) + " to any");
}
void BM_LinePortList62(benchmark::State &s)
{
    run_lines(s, "ipfw -q add %d set 2 pipe %d tcp from any to any " + port_list(62, true));
}

void BM_AddQueueFrom(benchmark::State &s) { run_add(s, "add 1000 set 2 queue 1000 ip from 10.0.0.5 to any"); }
void BM_AddPipeTo(benchmark::State &s) { run_add(s, "add 1001 set 2 pipe 4 ip from any to 10.0.0.5"); }
void BM_AddAddressList31(benchmark::State &s)
{
    run_add(s, "add 1000 set 2 queue 1000 ip from " + address_list(31, false) + " to any");
}
void BM_AddPortList62(benchmark::State &s)
{
    run_add(s, "add 1000 set 2 pipe 3 tcp from any to any " + port_list(62, false));
}
void BM_AddManyOptions(benchmark::State &s)
{
    run_add(s, "add 100 set 1 prob 0.5 allow log logamount 5 tag 3 { tcp or udp } from 10.0.0.0/8 "
               "1-1023 to not me 80,443 in via em0 setup iplen 20-1500 uid 0 keep-state // client");
}

void BM_PrintDaemonRule(benchmark::State &state)
{
    setup();
    std::string l = "ipfw -q add 1000 set 2 queue 1000 ip from 10.0.0.5 to any";
    ipfw_exec(l.data());
    std::vector<uint8_t> rec = kernel().last;
    for (auto _ : state)
        benchmark::DoNotOptimize(ipfw_rule_text((const struct ip_fw *)rec.data()));
    state.SetItemsProcessed(state.iterations());
}

void BM_PrintAddressList31(benchmark::State &state)
{
    setup();
    std::string l = "ipfw -q add 1000 set 2 queue 1000 ip from " + address_list(31, true) + " to any";
    ipfw_exec(l.data());
    std::vector<uint8_t> rec = kernel().last;
    for (auto _ : state)
        benchmark::DoNotOptimize(ipfw_rule_text((const struct ip_fw *)rec.data()));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_LineQueueFrom);
BENCHMARK(BM_LinePipeTo);
BENCHMARK(BM_LineOpenStart);
BENCHMARK(BM_LineAddressList31);
BENCHMARK(BM_LinePortList62);
BENCHMARK(BM_AddQueueFrom);
BENCHMARK(BM_AddPipeTo);
BENCHMARK(BM_AddAddressList31);
BENCHMARK(BM_AddPortList62);
BENCHMARK(BM_AddManyOptions);
BENCHMARK(BM_PrintDaemonRule);
BENCHMARK(BM_PrintAddressList31);

BENCHMARK_MAIN();

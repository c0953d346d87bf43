// Fuzz target of the control requests: each line of the input is one request
// as the connection reader delivers it (carriage returns dropped, at most 254
// characters, the text up to a NUL byte), dispatched by process_command
// against the daemon's real tables, firewall plan, interpreter and ARP code
// over a freshly reset simulated kernel. Every answer must be framed: it
// begins with "+OK" or "-ERR" and ends with "#END#". No request may end the
// daemon.
//
// A few lines that begin with "#" drive the rest of the daemon between
// requests (no request begins with "#"):
//   #pass       one accounting pass, as the robot runs it
//   #traffic    packets from and to each client address through the rules
//   #grow       a reload that raises the client limit by 4
//   #staticarp  clients' MAC addresses become static ARP entries
//   #ap         queue groups by access point
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "conf.h"
#include "fuzz_common.h"
#include "kernel/sim/sim.h"
#include "queues.h"
#include "server.h"
#include "usertable.h"

namespace {

int g_answers = -1; // where the answers are written: a file in memory

void start_daemon()
{
    destroy_queus_table();
    destroy_user_table();
    MaxUsers = CurrentUsers = 0;
    conf_reset_defaults();
    cfgMaxUsers = 8;
    sim_kernel().reset();
    // The network has learnt two addresses; a third has an ARP request out.
    sim_kernel().arp_learn("10.0.0.5", "00:11:22:33:44:55");
    sim_kernel().arp_learn("10.0.0.6", "00:11:22:33:44:66");
    sim_kernel().arp_incomplete("10.0.0.7");
    yetAccounted = 0;
    create_user_table(1);
}

[[noreturn]] void finding(const char *what, const std::string &request,
                          const std::string &answer)
{
    fprintf(fuzz_report(), "finding: %s\nrequest: [%s]\nanswer: [%s]\n", what, request.c_str(),
            answer.c_str());
    abort();
}

bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

bool ends(const std::string &s, const char *p)
{
    size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// The answers of one input are appended to the file; each request's answer
// is what it added.
off_t g_answered = 0;

std::string take_answer()
{
    std::string out;
    off_t size = lseek(g_answers, 0, SEEK_END);
    if (size > g_answered) {
        out.resize(static_cast<size_t>(size - g_answered));
        if (pread(g_answers, out.data(), out.size(), g_answered) != size - g_answered)
            abort();
    }
    g_answered = size;
    return out;
}

void traffic()
{
    for (int i = 0; i < MaxUsers; i++) {
        if (utable[i].client_id == 0)
            continue;
        SimKernel::Packet p;
        inet_aton(utable[i].ip_addr, reinterpret_cast<in_addr *>(&p.src));
        inet_aton("192.0.2.1", reinterpret_cast<in_addr *>(&p.dst));
        p.len = 1000;
        sim_kernel().evaluate(p);
        std::swap(p.src, p.dst);
        p.len = 1500;
        p.out = true;
        sim_kernel().evaluate(p);
    }
}

bool directive(const std::string &line)
{
    if (line == "#pass")
        ut_account();
    else if (line == "#traffic")
        traffic();
    else if (line == "#grow") {
        cfgMaxUsers = MaxUsers + 4;
        create_user_table(2);
    } else if (line == "#staticarp")
        cfgStaticArp = 1;
    else if (line == "#ap")
        cfgAggregationType = 2;
    else
        return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_abort();
    g_answers = memfd_create("kolvd-fuzz-answers", 0);
    if (g_answers < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_daemon();
    if (ftruncate(g_answers, 0) != 0 || lseek(g_answers, 0, SEEK_SET) != 0)
        abort();
    g_answered = 0;
    fuzz_lines(data, size, 12, [](const char *raw, size_t len) {
        // The reader: carriage returns dropped, 254 characters kept.
        std::string line;
        for (size_t i = 0; i < len; i++)
            if (raw[i] != '\r' && line.size() < REQUEST_LINE_SIZE - 1)
                line.push_back(raw[i]);
        if (directive(line))
            return;
        std::string request(line.c_str()); // up to a NUL byte
        int quit = process_command(request.c_str(), g_answers, nullptr);
        std::string answer = take_answer();
        if (!(starts(answer, "+OK\n") || starts(answer, "-ERR\n")) || !ends(answer, "#END#\n"))
            finding("an answer that is not framed", request, answer);
        if (quit != (request == "quit" ? 1 : 0))
            finding("quit answered wrongly", request, answer);
    });
    return 0;
}

// kolvfw: runs firewall command lines through the daemon's own interpreter
// against a simulated kernel of its own, as a rule checker for operators and
// as the instrument of the interpreter's golden tests.
//
//   kolvfw [-t] [-s] [--] [LINE ...]
//
// Each LINE, or with none each line of standard input, is handed to
// ipfw_exec as the daemon hands its lines: the first word is the program
// name slot ("ipfw -q pipe 7 config bw 512Kbit/s"). The interpreter's state
// carries from one line to the next.
//
//   -t  after every kernel request, one trace line on standard output
//   -s  at the end, the kernel's rules and pipes as its console prints them
//
// Warnings and fatal reports go to standard error as "kolvfw: MESSAGE";
// messages the daemon would log go there as it would log them
// ("[FW] Bad IPFW command"). A fatal report ends the tool with the
// interpreter's exit status; otherwise the status is 0.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ipfw/ipfw.h"
#include "kernel/provider.h"
#include "kernel/sim/sim.h"
#include "kernel/trace.h"
#include "misc.h"

namespace {

bool print_state_at_end = false;

// Everything the daemon would send to the system log, on standard error in
// the form it would be logged.
bool log_to_stderr(int type, const char *msg)
{
    // Only the types the daemon logs reach the hook.
    const char *tag = syslog_tag(type);
    // A message that carries its own newline is one log line all the same.
    size_t n = strlen(msg);
    if (n > 0 && msg[n - 1] == '\n')
        n--;
    fprintf(stderr, "%s %.*s\n", tag, static_cast<int>(n), msg);
    fflush(stderr);
    return true;
}

// The console answer without its closing "#END#" line.
std::string console_block(const char *command)
{
    std::string answer = sim_kernel().console(command);
    const std::string end = "#END#\n";
    if (answer.size() >= end.size() && answer.compare(answer.size() - end.size(), end.size(), end) == 0)
        answer.erase(answer.size() - end.size());
    return answer;
}

void print_state()
{
    fputs("rules:\n", stdout);
    fputs(console_block("rules").c_str(), stdout);
    fputs("pipes:\n", stdout);
    fputs(console_block("pipes").c_str(), stdout);
    fflush(stdout);
}

void run_line(const std::string &line)
{
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    ipfw_exec(buf.data());
    fflush(stdout);
}

// Every end of the tool passes here: the normal end and the interpreter's
// fatal reports alike, so that -s shows the state the kernel was left in.
void at_exit(int)
{
    static bool done = false;
    if (print_state_at_end && !done) {
        done = true;
        print_state();
    }
    kern_set_provider(nullptr);
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: %s [-t] [-s] [--] [line ...]\n", progname());
    kolvd_exit(64);
}

}  // namespace

int main(int argc, char **argv)
{
    set_progname("kolvfw");
    syslog_set_hook(log_to_stderr);
    // Trace lines, listings and reports reach a shared output in the order
    // they were made.
    setvbuf(stdout, nullptr, _IONBF, 0);

    bool trace = false;
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0')
            break;
        for (const char *p = a + 1; *p; p++) {
            if (*p == 't')
                trace = true;
            else if (*p == 's')
                print_state_at_end = true;
            else
                usage();
        }
    }

    static TraceProvider tracer(&sim_kernel(), [](const std::string &piece) {
        fputs(piece.c_str(), stdout);
        fflush(stdout);
    });
    if (trace) {
        tracer.set_enabled(true);
        kern_set_provider(&tracer);
    }
    set_exit_hook(at_exit);

    if (i < argc) {
        for (; i < argc; i++)
            run_line(argv[i]);
    } else {
        std::string line;
        while (std::getline(std::cin, line))
            run_line(line);
    }

    kolvd_exit(0);
}

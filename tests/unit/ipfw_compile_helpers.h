// Test fixture pieces for the rule compiler and printer: a kernel that
// catches every IP_FW_ADD record, exits and log lines caught in-process,
// and the golden corpus reader.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/forwarding.h"
#include "kernel/provider.h"
#include "kernel/trace.h"
#include "misc.h"

namespace kolvd_test_ipfw_helpers {

struct ExitCalled {
    int status;
};

// Catches IP_FW_ADD (never passed on) and answers the two variables the
// compiler reads; everything else goes to the kernel below.
class CaptureKernel final : public ForwardingProvider {
public:
    std::vector<std::vector<uint8_t>> adds;
    int verbose_limit = 0;
    int fibs = 1;
    int add_errno = 0; // refuse IP_FW_ADD with this errno when not 0

    const char *name() const override { return "capture"; }
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override
    {
        if (name == IP_FW_ADD) {
            const uint8_t *b = (const uint8_t *)val;
            adds.emplace_back(b, b + *len);
            if (add_errno != 0) {
                errno = add_errno;
                return -1;
            }
            return 0;
        }
        return below_->getsockopt(s, level, name, val, len);
    }
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen) override
    {
        int v;
        if (strcmp(name, "net.inet.ip.fw.verbose_limit") == 0)
            v = verbose_limit;
        else if (strcmp(name, "net.fibs") == 0)
            v = fibs;
        else
            return below_->sysctlbyname(name, oldp, oldlenp, newp, newlen);
        if (v < 0) {
            errno = ENOENT;
            return -1;
        }
        memcpy(oldp, &v, sizeof v);
        *oldlenp = sizeof v;
        return 0;
    }
};

inline std::vector<std::string> &logged()
{
    static std::vector<std::string> lines;
    return lines;
}

// The outcome of one command: the records sent, the reports, the exit.
struct Outcome {
    std::vector<std::vector<uint8_t>> adds;
    std::string text; // the golden form: trace, stderr, log and exit lines
    int exit_status = -1;
};

// Installs the capturing kernel, the exit and log hooks and a clean option
// record; puts everything back afterwards.
class CompilerFixture : public ::testing::Test {
protected:
    CaptureKernel cap;
    KernelProvider *old_provider = nullptr;
    cmdline_opts saved_co{};

    void SetUp() override
    {
        saved_co = co;
        co.test_only = 0;
        old_provider = kern_set_provider(&cap);
        cap.set_below(old_provider);
        set_exit_hook([](int status) { throw ExitCalled{status}; });
        syslog_set_hook([](int type, const char *msg) {
            logged().push_back(std::to_string(type) + " " + msg);
            return true;
        });
        set_progname("kolvd");
    }
    void TearDown() override
    {
        syslog_set_hook(nullptr);
        set_exit_hook(nullptr);
        kern_set_provider(old_provider);
        co = saved_co;
    }

    // Runs body, catching the records, reports and exit it makes.
    template <typename F> Outcome run(F body)
    {
        cap.adds.clear();
        logged().clear();
        Outcome o;
        ::testing::internal::CaptureStderr();
        try {
            body();
        } catch (const ExitCalled &e) {
            o.exit_status = e.status;
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        o.adds = cap.adds;
        for (const auto &r : o.adds)
            o.text += kern_trace_rule(r.data(), r.size());
        std::istringstream es(err);
        for (std::string l; std::getline(es, l);)
            o.text += "stderr: " + l + "\n";
        for (const auto &l : logged())
            o.text += "log: " + l + "\n";
        if (o.exit_status >= 0)
            o.text += "exit: " + std::to_string(o.exit_status) + "\n";
        return o;
    }

    // A whole line as the daemon hands it over ("ipfw -q add ...").
    Outcome run_line(const std::string &line)
    {
        return run([&] {
            std::vector<char> buf(line.begin(), line.end());
            buf.push_back('\0');
            ipfw_exec(buf.data());
        });
    }

    // The words of an add command, straight to the compiler (a fatal report
    // then leaves nothing allocated behind). Words ending with a comma are
    // joined to the next, as the front end does.
    Outcome run_add(const std::string &words)
    {
        return run([&] { compile_words(words); });
    }

    static void compile_words(const std::string &words)
    {
        std::vector<std::string> w;
        size_t start = 0;
        for (;;) {
            size_t sp = words.find(' ', start);
            std::string word = words.substr(start, sp == std::string::npos ? sp : sp - start);
            if (!w.empty() && !w.back().empty() && w.back().back() == ',')
                w.back() += word;
            else
                w.push_back(word);
            if (sp == std::string::npos)
                break;
            start = sp + 1;
        }
        std::vector<char *> av;
        for (auto &s : w)
            av.push_back(s.data());
        av.push_back(nullptr);
        ipfw_add((int)w.size(), av.data());
    }
};

// One case of a golden file: "> " and the input, then the expected lines.
struct GoldenCase {
    std::string input;
    std::string expected;
    int line = 0;
};

inline std::string golden_path(const char *name)
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../golden/" + name;
}

inline std::vector<GoldenCase> read_golden(const std::string &path, std::vector<std::string> *raw)
{
    std::ifstream in(path);
    std::vector<GoldenCase> cases;
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        n++;
        if (raw)
            raw->push_back(l);
        if (l.rfind("> ", 0) == 0) {
            cases.push_back({l.substr(2), "", n});
        } else if (!l.empty() && l[0] != '#' && !cases.empty()) {
            cases.back().expected += l + "\n";
        }
    }
    return cases;
}

// Rewrites the expected lines of a golden file (KOLVD_GOLDEN_UPDATE=1),
// keeping its comments and inputs.
inline void write_golden(const std::string &path, const std::vector<std::string> &raw,
                         const std::vector<std::string> &actual)
{
    std::ofstream out(path);
    size_t k = 0;
    bool in_case = false;
    for (const auto &l : raw) {
        if (l.rfind("> ", 0) == 0) {
            out << l << "\n" << actual[k++];
            in_case = true;
        } else if (l.empty() || l[0] == '#') {
            out << l << "\n";
            in_case = false;
        } else if (!in_case) {
            out << l << "\n";
        }
    }
}

inline bool golden_update() { return getenv("KOLVD_GOLDEN_UPDATE") != nullptr; }

} // namespace kolvd_test_ipfw_helpers

// Shared fixture of the interpreter's unit tests: the process-wide
// simulated kernel behind a tracing provider that records every socket
// option request, the log lines caught, and helpers to run lines.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ipfw/interp.h"
#include "ipfw/ipfw.h"
#include "kernel/forwarding.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "kernel/sim/sim.h"
#include "misc.h"

namespace kolvd_test_ipfw {

struct Request {
    int opt;
    bool get;
    std::vector<uint8_t> data; // what the caller passed (for reads: on entry)
    socklen_t len;             // length passed (for reads: room on entry)

    uint32_t word(size_t i = 0) const
    {
        uint32_t w = 0;
        if (data.size() >= (i + 1) * 4)
            memcpy(&w, data.data() + 4 * i, 4);
        return w;
    }
    template <class T> T as() const
    {
        T t{};
        memcpy(&t, data.data(), std::min(sizeof t, data.size()));
        return t;
    }
};

// Forwards everything to the simulated kernel and records the socket
// options.
class Tracer final : public ForwardingProvider {
public:
    std::vector<Request> requests;

    Tracer() : ForwardingProvider(&sim_kernel()) {}

    const char *name() const override { return "trace"; }
    int getsockopt(int s, int level, int name, void *val, socklen_t *len) override
    {
        Request r{name, true, {}, *len};
        if (val != nullptr)
            r.data.assign((uint8_t *)val, (uint8_t *)val + std::min<socklen_t>(*len, 4096));
        requests.push_back(std::move(r));
        return below_->getsockopt(s, level, name, val, len);
    }
    int setsockopt(int s, int level, int name, const void *val, socklen_t len) override
    {
        Request r{name, false, {}, len};
        if (val != nullptr)
            r.data.assign((const uint8_t *)val, (const uint8_t *)val + len);
        requests.push_back(std::move(r));
        return below_->setsockopt(s, level, name, val, len);
    }

    std::vector<Request> of(int opt) const
    {
        std::vector<Request> out;
        for (const auto &r : requests)
            if (r.opt == opt)
                out.push_back(r);
        return out;
    }
};

inline std::vector<std::pair<int, std::string>> &logs()
{
    static std::vector<std::pair<int, std::string>> l;
    return l;
}

inline bool catch_log(int type, const char *msg)
{
    logs().emplace_back(type, msg);
    return true;
}

// A literal text as a death-test pattern.
inline std::string lit(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Fatal reports end the process: they are observed in a death test.
#define EXPECT_FATAL(stmt, status, text) \
    EXPECT_EXIT(stmt, testing::ExitedWithCode(status), text)

// A line that ends the process with status after writing "kolvd: TEXT" and
// a newline (a message with a newline of its own carries it in text).
struct FatalCase {
    const char *line;
    int status;
    const char *text;
};

class IpfwTest : public testing::Test {
protected:
    Tracer trace;
    KernelProvider *saved = nullptr;

    void SetUp() override
    {
        co = cmdline_opts{};
        co.do_force = 1; // never ask for confirmation unless a test says so
        sim_kernel().reset();
        sim_kernel().fail_clear();
        saved = kern_set_provider(&trace);
        logs().clear();
        syslog_set_hook(catch_log);
    }
    void TearDown() override
    {
        syslog_set_hook(nullptr);
        kern_set_provider(saved);
        sim_kernel().fail_clear();
        co = cmdline_opts{};
    }

    // Runs a line through ipfw_exec (a copy: the line is cut in place).
    static int run(const std::string &line)
    {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        return ipfw_exec(buf.data());
    }

    // Runs ipfw_main on the given words with a counter area.
    static int run_words(std::vector<std::string> words, uint64_t *data)
    {
        std::vector<char *> av;
        for (auto &w : words)
            av.push_back(w.data());
        return ipfw_main((int)av.size(), av.data(), data);
    }

    // Runs each case's line, after prefix, in a death test of its own.
    template <size_t N>
    static void expect_fatal_lines(const FatalCase (&cases)[N], const std::string &prefix = "")
    {
        for (const auto &c : cases)
            EXPECT_FATAL(run(prefix + c.line), c.status,
                         lit(std::string("kolvd: ") + c.text + "\n"))
                << c.line;
    }

    // The standard-error text of running a line.
    static std::string err_of(const std::string &line, int *result = nullptr)
    {
        testing::internal::CaptureStderr();
        int r = run(line);
        if (result)
            *result = r;
        return testing::internal::GetCapturedStderr();
    }

    static bool logged(int type, const std::string &msg)
    {
        for (const auto &l : logs())
            if (l.first == type && l.second == msg)
                return true;
        return false;
    }

    // Firewall and shaper requests made so far (reads of the rule list
    // included).
    size_t fw_requests() const { return trace.requests.size(); }

    // Puts a rule into the kernel directly: number, set, and (when src is
    // not 0) a match on that source address; the action counts.
    static void put_rule(int num, int set, const char *src = nullptr)
    {
        uint32_t buf[16] = {};
        struct ip_fw *r = (struct ip_fw *)buf;
        r->rulenum = (uint16_t)num;
        r->set = (uint8_t)set;
        uint32_t *cmd = (uint32_t *)r->cmd;
        int words = 0;
        if (src != nullptr) {
            ipfw_insn_u32 *m = (ipfw_insn_u32 *)cmd;
            m->o.opcode = O_IP_SRC;
            m->o.len = 2;
            struct in_addr a;
            inet_aton(src, &a);
            m->d[0] = a.s_addr;
            words = 2;
        }
        ipfw_insn *act = (ipfw_insn *)(cmd + words);
        act->opcode = O_COUNT;
        act->len = 1;
        r->act_ofs = (uint16_t)words;
        r->cmd_len = (uint16_t)(words + 1);
        socklen_t len = (socklen_t)RULESIZE(r);
        int s = kern_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        ASSERT_EQ(kern_getsockopt(s, IPPROTO_IP, IP_FW_ADD, buf, &len), 0);
    }

    // Sends bytes from src through the rules.
    static void traffic(const char *src, uint32_t bytes)
    {
        SimKernel::Packet p;
        struct in_addr a;
        inet_aton(src, &a);
        p.src = a.s_addr;
        inet_aton("192.0.2.1", &a);
        p.dst = a.s_addr;
        p.len = bytes;
        sim_kernel().evaluate(p);
    }
};

} // namespace kolvd_test_ipfw

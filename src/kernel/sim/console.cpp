// The simulated kernel's console: the text commands that show and drive the
// kernel from outside the process, and the Unix socket that serves them.
//
// Commands, one per line; every answer ends with "#END#":
//   rules                           NNNNN set S packets P bytes B: TEXT
//   pipes                           pipe N bw BITS delay MS queue SIZE [PARAMS]
//                                   queue N pipe P weight W mask MASKS queue SIZE [PARAMS]
//                                   PARAMS: those of mask (pipes), plr, red or
//                                   gred, buckets and noerror that are set, as
//                                   the config command takes them
//   arp                             IP MAC permanent|dynamic, or IP incomplete
//   arp add IP MAC | arp incomplete IP | arp del IP
//   traffic SRC DST BYTES [PROTO [SPORT DPORT]]   the deciding rule's number
//                                   (SRC and DST both IPv4 or both IPv6)
//   fail OPTION ERRNO [COUNT] | fail clear
//   clock | clock advance N         the kernel's time, seconds since the epoch
//   trace on | trace off            record the daemon's kernel requests (from
//                                   an empty record) or stop recording
//   trace                           the recorded trace lines; empties the record
// Commands that change something answer "OK"; refusals "ERR " and a reason.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "inaddr.h"
#include "kernel/sim/sim_state.h"
#include "kernel/trace.h"

namespace {

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

// A whole decimal number within [lo, hi].
bool number(const std::string &s, long lo, long hi, long *out)
{
    if (s.empty())
        return false;
    char *end;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (*end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

struct ErrnoName {
    const char *name;
    int value;
};
const ErrnoName errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"ESRCH", ESRCH},   {"EINTR", EINTR},
    {"EIO", EIO},       {"EBADF", EBADF},     {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EBUSY", EBUSY},   {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL},   {"ENOSPC", ENOSPC}, {"ENOBUFS", ENOBUFS},
    {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOPROTOOPT", ENOPROTOOPT},
};

bool errno_value(const std::string &s, int *out)
{
    long v;
    if (number(s, 1, 4095, &v)) {
        *out = static_cast<int>(v);
        return true;
    }
    for (const auto &e : errno_names)
        if (s == e.name) {
            *out = e.value;
            return true;
        }
    return false;
}

bool proto_value(const std::string &s, uint8_t *out)
{
    long v;
    if (number(s, 0, 255, &v)) {
        *out = static_cast<uint8_t>(v);
        return true;
    }
    if (s == "ip") {
        *out = 0;
        return true;
    }
    if (s == "tcp" || s == "udp" || s == "icmp") {
        *out = s == "tcp" ? IPPROTO_TCP : s == "udp" ? IPPROTO_UDP : IPPROTO_ICMP;
        return true;
    }
    return false;
}

// The raw form of a rule's instructions, for when no printer is registered.
std::string raw_rule(const ip_fw *f)
{
    std::string out = "raw act_ofs " + std::to_string(f->act_ofs) + ":";
    const uint32_t *w = reinterpret_cast<const uint32_t *>(f->cmd);
    for (const InsnStep &s : InsnWalk(f)) {
        const ipfw_insn *c = s.insn;
        const int l = s.len, pos = s.pos;
        const char *name = ipfw_opcode_name(c->opcode);
        char buf[64];
        snprintf(buf, sizeof buf, " %s%s%s/%d arg1 %u", (c->len & F_NOT) ? "!" : "",
                 name ? name : "O_?", (c->len & F_OR) ? "|or" : "", l, c->arg1);
        out += buf;
        for (int i = 1; i < l; i++) {
            snprintf(buf, sizeof buf, " 0x%08x", w[pos + i]);
            out += buf;
        }
        out += pos + l < f->cmd_len ? "," : "";
    }
    return out;
}

std::string qsize_text(const dn_flow_set &fs)
{
    return std::to_string(fs.qsize) + ((fs.flags_fs & DN_QSIZE_IS_BYTES) ? "B" : "");
}

int prefix_len(const in6_addr &a)
{
    int n = 0;
    for (int i = 0; i < 16; i++)
        for (int b = 7; b >= 0; b--)
            if ((a.s6_addr[i] >> b) & 1)
                n++;
    return n;
}

// The flow mask as the words after "mask": "all" for the mask that "mask
// all" sets, "none" for no mask at all.
std::string mask_text(const dn_flow_set &fs)
{
    const ipfw_flow_id &m = fs.flow_mask;
    if (m.dst_ip == 0xffffffff && m.src_ip == 0xffffffff && m.dst_port == 0xffff &&
        m.src_port == 0xffff && m.proto == 0xff && m.flow_id6 == 0xffffffff &&
        prefix_len(m.dst_ip6) == 128 && prefix_len(m.src_ip6) == 128)
        return "all";
    std::string out;
    char buf[48];
    auto add = [&](const char *name, const char *fmt, unsigned v) {
        if (!v)
            return;
        snprintf(buf, sizeof buf, fmt, name, v);
        out += out.empty() ? "" : " ";
        out += buf;
    };
    add("dst-ip", "%s 0x%08x", m.dst_ip);
    add("src-ip", "%s 0x%08x", m.src_ip);
    add("dst-port", "%s 0x%04x", m.dst_port);
    add("src-port", "%s 0x%04x", m.src_port);
    add("proto", "%s 0x%02x", m.proto);
    add("flow-id", "%s 0x%05x", m.flow_id6);
    add("dst-ip6", "%s /%u", static_cast<unsigned>(prefix_len(m.dst_ip6)));
    add("src-ip6", "%s /%u", static_cast<unsigned>(prefix_len(m.src_ip6)));
    // A mask whose fields were all set to 0 again still marks the flow set
    // as masked: only a field set and cleared gives that record.
    if (out.empty() && (fs.flags_fs & DN_HAVE_FLOW_MASK))
        return "src-ip 0x00000001 src-ip 0x00000000";
    return out.empty() ? "none" : out;
}

// The shortest decimal fraction in (0, 1] that the configuration reads back
// as the stored value (the fraction times scale, truncated).
std::string fraction_text(int32_t stored, double scale)
{
    char buf[40];
    double mid = (stored + 0.5) / scale;
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, mid);
        double d = strtod(buf, nullptr);
        if (d > 0 && d <= 1 && static_cast<int32_t>(d * scale) == stored)
            return buf;
    }
    snprintf(buf, sizeof buf, "%.17g", stored / scale); // should not happen
    return buf;
}

// The parameters of a flow set beyond those every listing line shows, each
// in the words that configure it: a mask (pipes; a queue's line always has
// one), the loss rate, RED, the buckets and noerror. Nothing for a flow set
// that has none of them.
std::string fs_params_text(const dn_flow_set &fs, bool with_mask)
{
    std::string out;
    if (with_mask && (mask_text(fs) != "none"))
        out += " mask " + mask_text(fs);
    if (fs.plr != 0)
        out += " plr " + fraction_text(fs.plr, 0x7fffffff);
    if (fs.w_q != 0 || fs.min_th != 0 || fs.max_th != 0 || fs.max_p != 0 ||
        (fs.flags_fs & DN_IS_RED)) {
        // w_q/min_th/max_th[/max_p]: a max_p of 0 is a field left out.
        std::string red = fraction_text(fs.w_q, 65536) + "/" +
                          std::to_string(static_cast<uint32_t>(fs.min_th)) + "/" +
                          std::to_string(static_cast<uint32_t>(fs.max_th));
        if (fs.max_p != 0)
            red += "/" + fraction_text(fs.max_p, 65536);
        out += ((fs.flags_fs & DN_IS_GENTLE_RED) ? " gred " : " red ") + red;
        // Values of a red that a later droptail turned off.
        if (!(fs.flags_fs & DN_IS_RED))
            out += " droptail";
    }
    if (fs.rq_size != 0)
        out += " buckets " + std::to_string(static_cast<uint32_t>(fs.rq_size));
    if (fs.flags_fs & DN_NOERROR)
        out += " noerror";
    return out;
}

// The trace lines recorded since "trace on" (or the last "trace").
std::mutex trace_mu;
std::string trace_record;

void trace_keep(const std::string &piece)
{
    std::lock_guard<std::mutex> g(trace_mu);
    trace_record += piece;
}

// The request tracer in front of the kernel in use, if there is one (the
// daemon installs one at start-up).
TraceProvider *tracer()
{
    return dynamic_cast<TraceProvider *>(kern_provider());
}

}  // namespace

std::string SimKernel::console(const std::string &line)
{
    std::vector<std::string> w = split(line);
    std::string out;
    auto ok = [&]() { out += "OK\n"; };
    auto err = [&](const std::string &why) { out += "ERR " + why + "\n"; };
    if (w.empty()) {
        // An empty line answers nothing but the end.
    } else if (w[0] == "rules" && w.size() == 1) {
        sim_rule_printer_fn printer = sim_rule_printer();
        for (const auto &rec : rules()) {
            std::vector<uint32_t> words(rec.size() / 4);
            memcpy(words.data(), rec.data(), rec.size());
            const ip_fw *f = reinterpret_cast<const ip_fw *>(words.data());
            std::string text = printer ? printer(f) : std::string();
            if (text.empty())
                text = raw_rule(f);
            char head[96];
            snprintf(head, sizeof head, "%05u set %u packets %" PRIu64 " bytes %" PRIu64 ": ",
                     f->rulenum, f->set, static_cast<uint64_t>(f->pcnt),
                     static_cast<uint64_t>(f->bcnt));
            out += head + text + "\n";
        }
    } else if (w[0] == "pipes" && w.size() == 1) {
        for (const auto &p : pipes()) {
            std::string bw = p.if_name[0] ? std::string(p.if_name) : std::to_string(p.bandwidth);
            out += "pipe " + std::to_string(p.pipe_nr) + " bw " + bw + " delay " +
                   std::to_string(p.delay) + " queue " + qsize_text(p.fs) +
                   fs_params_text(p.fs, true) + "\n";
        }
        for (const auto &q : queues())
            out += "queue " + std::to_string(q.fs_nr) + " pipe " + std::to_string(q.parent_nr) +
                   " weight " + std::to_string(q.weight) + " mask " + mask_text(q) + " queue " +
                   qsize_text(q) + fs_params_text(q, false) + "\n";
    } else if (w[0] == "arp" && w.size() == 1) {
        for (const auto &e : arp_entries()) {
            std::string ip = ip4_text(e.addr.s_addr);
            if (!e.complete)
                out += ip + " incomplete\n";
            else
                out += ip + " " + sim_mac_text(e.mac) +
                       (e.expire == 0 ? " permanent\n" : " dynamic\n");
        }
    } else if (w[0] == "arp" && w.size() == 4 && w[1] == "add") {
        if (arp_learn(w[2].c_str(), w[3].c_str()) == 0)
            ok();
        else
            err("bad address");
    } else if (w[0] == "arp" && w.size() == 3 && w[1] == "incomplete") {
        if (arp_incomplete(w[2].c_str()) == 0)
            ok();
        else
            err("bad address");
    } else if (w[0] == "arp" && w.size() == 3 && w[1] == "del") {
        if (arp_remove(w[2].c_str()) == 0)
            ok();
        else
            err("no such entry");
    } else if (w[0] == "altq" && w.size() == 1) {
        for (const auto &q : altq_queues())
            out += std::to_string(q.qid) + " " + q.ifname + " " + q.qname + "\n";
    } else if (w[0] == "altq" && w.size() == 5 && w[1] == "add") {
        // altq add IFNAME QNAME QID: a queue of the pf device's list (QID 0
        // is an interface's root entry, which names no queue).
        pf_altq q{};
        long qid;
        if (w[2].size() >= sizeof q.ifname || w[3].size() >= sizeof q.qname)
            err("name too long");
        else if (!number(w[4], 0, 0xffffffffL, &qid))
            err("bad queue id");
        else {
            memcpy(q.ifname, w[2].c_str(), w[2].size());
            memcpy(q.qname, w[3].c_str(), w[3].size());
            q.qid = static_cast<uint32_t>(qid);
            add_altq_queue(q);
            ok();
        }
    } else if (w[0] == "traffic") {
        Packet p;
        uint32_t a = 0;
        long n = 0, sp = 0, dp = 0;
        bool good = w.size() == 4 || w.size() == 5 || w.size() == 7;
        // Both addresses IPv4, or both IPv6.
        if (good && w[1].find(':') != std::string::npos) {
            p.v6 = true;
            good = inet_pton(AF_INET6, w[1].c_str(), p.src6) == 1 &&
                   inet_pton(AF_INET6, w[2].c_str(), p.dst6) == 1;
        } else if (good) {
            good = sim_parse_ip(w[1].c_str(), &a);
            p.src = htonl(a);
            good = good && sim_parse_ip(w[2].c_str(), &a);
            p.dst = htonl(a);
        }
        good = good && number(w[3], 0, 0xffffffffL, &n);
        p.len = static_cast<uint32_t>(n);
        if (good && w.size() >= 5)
            good = proto_value(w[4], &p.proto);
        if (good && w.size() == 7)
            good = number(w[5], 0, 65535, &sp) && number(w[6], 0, 65535, &dp);
        p.sport = static_cast<uint16_t>(sp);
        p.dport = static_cast<uint16_t>(dp);
        if (good)
            out += std::to_string(evaluate(p)) + "\n";
        else
            err("usage: traffic SRC DST BYTES [PROTO [SPORT DPORT]]");
    } else if (w[0] == "fail" && w.size() == 2 && w[1] == "clear") {
        fail_clear();
        ok();
    } else if (w[0] == "fail" && (w.size() == 3 || w.size() == 4)) {
        int e;
        long count = -1;
        if (!errno_value(w[2], &e))
            err("bad errno");
        else if (w.size() == 4 && !number(w[3], 1, 1000000, &count))
            err("bad count");
        else if (!fail(w[1], e, static_cast<int>(count)))
            err("unknown request");
        else
            ok();
    } else if (w[0] == "clock" && w.size() == 1) {
        out += std::to_string(static_cast<long long>(now())) + "\n";
    } else if (w[0] == "clock" && w.size() == 3 && w[1] == "advance") {
        long n;
        if (number(w[2], 0, 100L * 365 * 86400, &n))
            out += std::to_string(static_cast<long long>(advance(n))) + "\n";
        else
            err("bad seconds");
    } else if (w[0] == "trace" && w.size() <= 2) {
        TraceProvider *t = tracer();
        if (t == nullptr) {
            err("no trace");
        } else if (w.size() == 1) {
            std::lock_guard<std::mutex> g(trace_mu);
            out += trace_record;
            trace_record.clear();
        } else if (w[1] == "on") {
            {
                std::lock_guard<std::mutex> g(trace_mu);
                trace_record.clear();
            }
            t->set_sink(trace_keep);
            t->set_enabled(true);
            ok();
        } else if (w[1] == "off") {
            t->set_enabled(false);
            ok();
        } else {
            err("usage: trace [on|off]");
        }
    } else {
        err("unknown command");
    }
    out += "#END#\n";
    return out;
}

// ---------------------------------------------------------------------------
// The socket.

namespace {

std::mutex console_mu;
int listen_fd = -1;
int stop_pipe[2] = {-1, -1};
std::string console_path;
std::thread console_thread;

void serve_client(int fd)
{
    std::string buf;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.size() > 65536)
            break;  // no line is that long
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string answer = sim_kernel().console(line);
            const char *p = answer.data();
            size_t left = answer.size();
            while (left) {
                ssize_t m = write(fd, p, left);
                if (m <= 0) {
                    close(fd);
                    return;
                }
                p += m;
                left -= static_cast<size_t>(m);
            }
        }
    }
    close(fd);
}

void accept_loop(int lfd, int stopfd)
{
    for (;;) {
        struct pollfd pf[2] = {{lfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (pf[1].revents)
            return;
        if (!(pf[0].revents & POLLIN))
            continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::thread(serve_client, c).detach();
    }
}

}  // namespace

int sim_console_start(const char *path)
{
    std::lock_guard<std::mutex> g(console_mu);
    if (listen_fd >= 0)
        return 0;
    struct sockaddr_un sa {};
    if (strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path);
    // Nobody can connect before listen(): the mode is set in between.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
        chmod(path, 0600) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    listen_fd = fd;
    console_path = path;
    // The console's threads (and the client threads they start) never take
    // the daemon's signals: a reload request must interrupt the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    console_thread = std::thread(accept_loop, listen_fd, stop_pipe[0]);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

void sim_console_stop()
{
    std::lock_guard<std::mutex> g(console_mu);
    if (listen_fd < 0)
        return;
    char c = 1;
    if (write(stop_pipe[1], &c, 1) < 0) {
        // The thread then stays in poll; nothing else to do.
    }
    if (console_thread.joinable())
        console_thread.join();
    close(listen_fd);
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    unlink(console_path.c_str());
    listen_fd = -1;
    stop_pipe[0] = stop_pipe[1] = -1;
}

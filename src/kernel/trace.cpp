// The request trace of the platform layer: one piece of text per request,
// in the order the requests are made, made after the request so that a
// refusal shows on the same line.
#include "kernel/trace.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inaddr.h"

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...)
{
    // One call yields at most 511 characters: vsnprintf cuts longer text and still ends it with a
    // NUL. Long lines are therefore put together from several calls.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Copies the record out of the caller's buffer rather than casting the pointer, so val needs no
// alignment and may be shorter or longer than T. Bytes that were not supplied stay zero: a null
// val gives an all-zero record, and 2 bytes read as a uint32_t fill only its first two bytes in
// memory. Bytes beyond sizeof(T) are ignored.
template <typename T>
T read_record(const void *val, size_t len)
{
    T rec{};
    if (val != nullptr)
        memcpy(&rec, val, len < sizeof rec ? len : sizeof rec);
    return rec;
}

uint32_t read_word(const void *val, size_t len) { return read_record<uint32_t>(val, len); }

std::string option_name(int name)
{
    const char *n = kern_option_name(name);
    return n ? std::string(n) : format("sockopt %d", name);
}

std::string ip6_text(const in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

std::string pipe_text(const void *val, size_t len)
{
    dn_pipe p = read_record<dn_pipe>(val, len);
    const dn_flow_set &fs = p.fs;
    const ipfw_flow_id &m = fs.flow_mask;
    // One byte larger than the field and zeroed, so a name that fills the whole field without a
    // NUL still ends properly for %s.
    char if_name[sizeof p.if_name + 1] = {};
    memcpy(if_name, p.if_name, sizeof p.if_name);
    std::string s = "IP_DUMMYNET_CONFIGURE";
    // The text is appended in pieces because each format() call has its own length limit; one call
    // for all the fields could lose the last ones.
    s += format(" pipe_nr=%d bandwidth=%d delay=%d if_name=%s", p.pipe_nr, p.bandwidth, p.delay,
                if_name[0] ? if_name : "-");
    s += format(" fs_nr=%u flags_fs=0x%x parent_nr=%u weight=%u qsize=%d plr=%d rq_size=%d",
                fs.fs_nr, fs.flags_fs, fs.parent_nr, fs.weight, fs.qsize, fs.plr, fs.rq_size);
    s += format(" dst_ip=0x%08x src_ip=0x%08x dst_port=0x%04x src_port=0x%04x proto=0x%02x"
                " flow_id6=0x%05x",
                m.dst_ip, m.src_ip, m.dst_port, m.src_port, m.proto, m.flow_id6);
    s += " dst_ip6=" + ip6_text(m.dst_ip6) + " src_ip6=" + ip6_text(m.src_ip6);
    s += format(" w_q=%d min_th=%d max_th=%d max_p=%d lookup_step=%d lookup_weight=%d", fs.w_q,
                fs.min_th, fs.max_th, fs.max_p, fs.lookup_step, fs.lookup_weight);
    return s;
}

std::string table_entry_text(const char *what, const void *val, size_t len)
{
    ipfw_table_entry e = read_record<ipfw_table_entry>(val, len);
    return format("%s tbl=%u addr=%s masklen=%u value=%u", what, e.tbl, ip4_text(e.addr).c_str(),
                  e.masklen, e.value);
}

}  // namespace

// Gives a header line, then one indented line for each instruction, each ending in a newline. A
// non-null refused goes on the header line, as in "... size=64 -> EINVAL". The rule must be
// readable for size bytes; it may be null when size is 0, since the short form below never touches
// it.
std::string kern_trace_rule(const void *rule, size_t size, const char *refused)
{
    std::string out;
    char line[256];
    const size_t head = offsetof(struct ip_fw, cmd);
    if (size < head) {
        snprintf(line, sizeof line, "IP_FW_ADD size=%zu%s%s\n", size, refused ? " -> " : "",
                 refused ? refused : "");
        return line;
    }
    // Only the first head bytes are filled in. The instructions are read from the caller's buffer
    // through base, never from r.cmd.
    struct ip_fw r;
    memcpy(&r, rule, head);
    snprintf(line, sizeof line, "IP_FW_ADD rule=%u set=%u act_ofs=%u cmd_len=%u pad=%u size=%zu%s%s\n",
             r.rulenum, r.set, r.act_ofs, r.cmd_len, r._pad, size, refused ? " -> " : "",
             refused ? refused : "");
    out += line;

    const uint8_t *base = (const uint8_t *)rule + head;
    // The walk is bounded by both the bytes supplied and the length the rule claims. With 10 bytes
    // after the header and cmd_len 5, words is 2 and the 2 odd bytes are left out; with cmd_len 1,
    // only one word is walked.
    size_t words = (size - head) / 4;
    if (words > r.cmd_len)
        words = r.cmd_len;
    for (const InsnStep &s : InsnWalk(base, words, r.act_ofs)) {
        const ipfw_insn &insn = s.head;
        const size_t at = static_cast<size_t>(s.pos);
        const char *name = ipfw_opcode_name(insn.opcode);
        // Declared outside the if because name may point into it until the line is printed.
        char unknown[24];
        if (name == nullptr) {
            snprintf(unknown, sizeof unknown, "O_#%u", insn.opcode);
            name = unknown;
        }
        const unsigned len = static_cast<unsigned>(s.len);
        // The length comes from the walk because insn.len also carries the F_NOT and F_OR bits.
        snprintf(line, sizeof line, "  %s len=%u%s%s arg1=%u", name, len,
                 (insn.len & F_NOT) ? " not" : "", (insn.len & F_OR) ? " or" : "", insn.arg1);
        out += line;
        // Word 0 is the instruction head, already printed, so the data starts at 1. The second
        // condition keeps an instruction that claims more than is left inside the buffer: with
        // words 5, at 3 and len 4, only word 4 is shown. Bytes appear in memory order, not as
        // host-order numbers.
        for (unsigned k = 1; k < len && at + k < words; k++) {
            const uint8_t *b = base + (at + k) * 4;
            snprintf(line, sizeof line, "%s%02x%02x%02x%02x", k == 1 ? " data=" : ",", b[0], b[1],
                     b[2], b[3]);
            out += line;
        }
        out += '\n';
    }
    return out;
}

std::string kern_errno_name(int err)
{
    // A GNU extension that returns null for a number it does not know; the decimal number is shown
    // then.
    const char *n = strerrorname_np(err);
    return n ? std::string(n) : std::to_string(err);
}

// Describes one request without a final newline, which emit() adds. Only IP_FW_ADD uses refused,
// since its text has several lines; for the other options emit() appends the refusal.
std::string kern_trace_sockopt(int name, const void *val, size_t len, const char *refused)
{
    switch (name) {
    case IP_FW_ADD: {
        std::string s = kern_trace_rule(val, val ? len : 0, refused);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    case IP_FW_DEL:
        // The length tells the two forms apart: 8 bytes or more hold a pair of masks, anything
        // shorter is read as a single word.
        if (len >= 2 * sizeof(uint32_t)) {
            uint32_t masks[2];
            memcpy(masks, val, sizeof masks);
            return format("IP_FW_DEL disable=0x%08x enable=0x%08x", masks[0], masks[1]);
        }
        return format("IP_FW_DEL 0x%08x", read_word(val, len));
    case IP_FW_ZERO:
    case IP_FW_RESETLOG:
        if (val != nullptr && len >= sizeof(uint32_t))
            return format("%s 0x%08x", option_name(name).c_str(), read_word(val, len));
        return option_name(name);
    case IP_FW_FLUSH:
    case IP_DUMMYNET_FLUSH:
        return option_name(name);
    case IP_FW_NAT_DEL:
        return format("IP_FW_NAT_DEL %u", read_word(val, len));
    case IP_DUMMYNET_CONFIGURE:
        return pipe_text(val, len);
    case IP_DUMMYNET_DEL: {
        dn_pipe p = read_record<dn_pipe>(val, len);
        return format("IP_DUMMYNET_DEL pipe_nr=%d fs_nr=%d", p.pipe_nr, p.fs.fs_nr);
    }
    case IP_FW_TABLE_ADD:
        return table_entry_text("IP_FW_TABLE_ADD", val, len);
    case IP_FW_TABLE_DEL:
        return table_entry_text("IP_FW_TABLE_DEL", val, len);
    case IP_FW_TABLE_FLUSH:
        return format("IP_FW_TABLE_FLUSH tbl=%u", read_record<uint16_t>(val, len));
    case IP_FW_TABLE_GETSIZE:
        return format("IP_FW_TABLE_GETSIZE tbl=%u", read_word(val, len));
    case IP_FW_TABLE_LIST: {
        ipfw_table t = read_record<ipfw_table>(val, len);
        return format("IP_FW_TABLE_LIST tbl=%u size=%zu", t.tbl, len);
    }
    case IP_FW_GET:
    case IP_DUMMYNET_GET:
        return format("%s size=%zu", option_name(name).c_str(), len);
    case IP_FW_COUNTERS_TAKE:
        return format("IP_FW_COUNTERS_TAKE 0x%08x", read_word(val, len));
    case IP_DUMMYNET_DROPS_TAKE:
        return format("IP_DUMMYNET_DROPS_TAKE entries=%zu", len / sizeof(dn_drops_take));
    default:
        return format("%s len=%zu", option_name(name).c_str(), len);
    }
}

void TraceProvider::set_sink(Sink sink)
{
    // emit() calls the sink under this same mutex, so once set_sink returns, the old sink is no
    // longer running.
    std::lock_guard<std::mutex> g(sink_mu_);
    sink_ = std::move(sink);
}

// Finishes the text and hands it to the sink. A negative rc puts the refusal at the end of the
// first line, so "a\nb" becomes "a -> EPERM\nb".
void TraceProvider::emit(std::string text, int rc, int err)
{
    if (rc < 0) {
        std::string refusal = " -> " + kern_errno_name(err);
        size_t nl = text.find('\n');
        if (nl == std::string::npos)
            text += refusal;
        else
            text.insert(nl, refusal);
    }
    text += '\n';
    {
        // Holding the lock during the call keeps texts from different threads whole. The mutex is
        // not recursive, so a sink that calls set_sink or makes a traced request on this object
        // would deadlock.
        std::lock_guard<std::mutex> g(sink_mu_);
        if (sink_)
            sink_(text);
    }
    // Formatting and the sink may change errno; callers must see the value the request left.
    errno = err;
}

int TraceProvider::socket(int domain, int type, int protocol)
{
    // Passed on without a trace line, even when tracing is enabled.
    return below_->socket(domain, type, protocol);
}

int TraceProvider::getsockopt(int s, int level, int name, void *val, socklen_t *len)
{
    if (!enabled())
        return counted(below_->getsockopt(s, level, name, val, len));
    // Read before the call, because getsockopt writes the length of its answer back through len.
    size_t offered = len ? *len : 0;
    if (name == IP_FW_ADD) {
        // The kernel writes the rule number it chose back into the record:
        // the trace shows the record as it was sent.
        std::vector<uint8_t> sent;
        if (val != nullptr)
            sent.assign(static_cast<uint8_t *>(val), static_cast<uint8_t *>(val) + offered);
        int rc = counted(below_->getsockopt(s, level, name, val, len));
        int err = errno;
        std::string refused = rc < 0 ? kern_errno_name(err) : std::string();
        std::string text = kern_trace_sockopt(name, val ? sent.data() : nullptr, offered,
                                              rc < 0 ? refused.c_str() : nullptr);
        // The refusal is already in the header line, so rc is given as 0 to avoid adding it twice;
        // err is still passed so that errno is restored.
        emit(text, 0, err);
        return rc;
    }
    // Built before the call because val serves both ways: it brings the argument, such as a table
    // number, and receives the answer.
    std::string text = kern_trace_sockopt(name, val, offered);
    int rc = counted(below_->getsockopt(s, level, name, val, len));
    int err = errno;
    emit(text, rc, err);
    return rc;
}

int TraceProvider::setsockopt(int s, int level, int name, const void *val, socklen_t len)
{
    if (!enabled())
        return counted(below_->setsockopt(s, level, name, val, len));
    std::string text = kern_trace_sockopt(name, val, len);
    int rc = counted(below_->setsockopt(s, level, name, val, len));
    int err = errno;
    emit(text, rc, err);
    return rc;
}

int TraceProvider::sysctlbyname(const char *name, void *oldp, size_t *oldlenp,
                                const void *newp, size_t newlen)
{
    if (!enabled())
        return below_->sysctlbyname(name, oldp, oldlenp, newp, newlen);
    std::string text = std::string("sysctl ") + (name ? name : "");
    if (newp != nullptr) {
        // The new value is untyped, so its length decides how it is read. Other sizes show only
        // the count, for instance "=<2 bytes>".
        if (newlen == sizeof(long))
            text += "=" + std::to_string(read_record<long>(newp, newlen));
        else if (newlen == sizeof(int))
            text += "=" + std::to_string(read_record<int>(newp, newlen));
        else
            text += format("=<%zu bytes>", newlen);
    }
    int rc = below_->sysctlbyname(name, oldp, oldlenp, newp, newlen);
    int err = errno;
    emit(text, rc, err);
    return rc;
}

int TraceProvider::sysctl(const int *mib, unsigned namelen, void *oldp, size_t *oldlenp,
                          const void *newp, size_t newlen)
{
    if (!enabled())
        return below_->sysctl(mib, namelen, oldp, oldlenp, newp, newlen);
    std::string text = "sysctl mib=";
    // Joins the numbers with dots, so {1, 2, 3} gives "1.2.3". A new value is not shown here,
    // unlike in sysctlbyname.
    for (unsigned i = 0; i < namelen; i++)
        text += (i ? "." : "") + std::to_string(mib[i]);
    int rc = below_->sysctl(mib, namelen, oldp, oldlenp, newp, newlen);
    int err = errno;
    emit(text, rc, err);
    return rc;
}

int TraceProvider::pf_ioctl(int fd, unsigned long req, void *arg)
{
    if (!enabled())
        return below_->pf_ioctl(fd, req, arg);
    std::string text;
    switch (req) {
    case DIOCSTARTALTQ:
        text = "pf DIOCSTARTALTQ";
        break;
    case DIOCSTOPALTQ:
        text = "pf DIOCSTOPALTQ";
        break;
    case DIOCGETALTQS:
        text = "pf DIOCGETALTQS";
        break;
    case DIOCGETALTQ:
        // Taken before the request runs, so the line shows the queue number as the caller sent it;
        // a null arg shows 0.
        text = format("pf DIOCGETALTQ %u",
                      arg ? static_cast<const pfioc_altq *>(arg)->nr : 0u);
        break;
    default:
        text = format("pf 0x%lx", req);
        break;
    }
    int rc = below_->pf_ioctl(fd, req, arg);
    int err = errno;
    emit(text, rc, err);
    return rc;
}

// The rule printer: the inverse of the rule compiler. A rule record is read
// back into the command language, action first, then the protocol, source
// and destination, then the options; compiling the text gives the same
// record byte for byte. The text is one line of words as the interpreter
// sees them after joining comma-ended words.
//
// Where the compiler leaves a choice of texts for one record, the printer
// takes the one that compiles back under the same conditions: the fixed
// part (protocol, from, to) is used only for instructions that it produces
// in the rule's protocol context, everything else is written as options,
// and "_pad" decides whether anything stands before the options.
//
// The printer is called from the simulated kernel's console thread too: it
// uses only reentrant library calls.
#include "ipfw/printer.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inaddr.h"
#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "ipfw/names.h"
#include "kernel/records.h"
#include "kernel/sim/sim.h"

namespace {

using Words = std::vector<std::string>;

std::string str_u(unsigned long v) { return std::to_string(v); }

std::string arg_or_tablearg(unsigned v)
{
    // The one value IP_FW_TABLEARG is reserved for the word "tablearg", so it is tested before the
    // argument is written as a plain number.
    return v == IP_FW_TABLEARG ? std::string("tablearg") : str_u(v);
}

// Views an instruction as an array of 32-bit words. Word 0 is the header with opcode, length and
// arg1, so the operands read through this pointer start at index 1.
const uint32_t *words_of(const ipfw_insn *c) { return (const uint32_t *)c; }

std::string ip6_text(const void *addr)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    return buf;
}

// ---- protocols ---------------------------------------------------------------

bool proto_lookup_name(const char *name, int *number)
{
    return names_protocol_name(name, number);
}

// A protocol name is used only where it reads back as that number and as
// nothing else: no keyword of the protocol place, no leading part of "all"
// or "not", no digit first.
bool proto_name_safe(const char *c, int n)
{
    // The digit test matters because a word that starts with a digit would be taken for a protocol
    // number. An empty name is refused here too, since the prefix test below would match a zero
    // length.
    if (c == nullptr || *c == '\0' || (*c >= '0' && *c <= '9'))
        return false;
    for (const char *p = c; *p; p++)
        if (!(isalnum((unsigned char)*p) || *p == '-' || *p == '_' || *p == '.'))
            return false;
    static const char *const reserved[] = {"ip", "ipv4", "ip4", "ipv6", "ip6"};
    for (const char *r : reserved)
        if (strcmp(c, r) == 0)
            return false;
    // Comparing over the length of the candidate catches each abbreviation of the keyword, not
    // just the whole word: "al" has length 2 and matches "all", while "allx" has length 4 and does
    // not.
    size_t l = strlen(c);
    if (strncmp(c, "all", l) == 0 || strncmp(c, "not", l) == 0 || strncmp(c, "or", l) == 0)
        return false;
    // The last test is the round trip itself: the name must be known to the lookup and give back
    // the same number, or the caller has to try another spelling.
    int back;
    return proto_lookup_name(c, &back) && back == n;
}

// Tries the main name first, then the aliases in their order, and takes the first one that
// proto_name_safe accepts. When none passes, or the number has no entry, the number itself is
// written, which needs no lookup to read back.
std::string proto_word(unsigned n)
{
    NamedProtocol pe;
    if (names_protocol_number((int)n, &pe)) {
        if (proto_name_safe(pe.name.c_str(), (int)n))
            return pe.name;
        for (const std::string &a : pe.aliases)
            if (proto_name_safe(a.c_str(), (int)n))
                return a;
    }
    return str_u(n);
}

// ---- operand texts ---------------------------------------------------------------

// A list in the port-list form; force_range writes a lone entry as a range
// so that it reads back as a list, not as a single value.
std::string port_list(const ipfw_insn *c, bool force_range)
{
    // The pairs run on past the record's two declared entries, to the
    // instruction's length.
    const uint16_t *ports = ((const ipfw_insn_u16 *)c)->ports;
    // F_LEN counts 32-bit words with the header included, and each further word holds one pair of
    // 16-bit bounds. A length of 3 therefore means two pairs: {80,80} and {1000,2000} come out as
    // "80,1000-2000".
    int n = F_LEN(c) - 1;
    std::string out;
    for (int i = 0; i < n; i++) {
        unsigned a = ports[2 * i], b = ports[2 * i + 1];
        if (i > 0)
            out += ',';
        out += str_u(a);
        // With force_range a single pair {5,5} becomes "5-5". In a longer list the comma already
        // marks it as a list, so equal bounds stay short there.
        if (a != b || (force_range && n == 1))
            out += "-" + str_u(b);
    }
    return out;
}

// arg1 carries two sets of flags: the low byte holds those that must be set, the high byte those
// that must be clear. The first pass writes the low byte, the second the high byte with "!" before
// each name. For 0x1002 that gives the name of bit 0x02, then "!" and the name of bit 0x10.
std::string flag_list(unsigned arg1, const struct _s_x *table)
{
    std::string out;
    for (int pass = 0; pass < 2; pass++) {
        unsigned byte = pass == 0 ? (arg1 & 0xff) : (arg1 >> 8) & 0xff;
        unsigned covered = 0;
        for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
            if (!(byte & bit) || (covered & bit))
                continue;
            const struct _s_x *row;
            // A row may stand for several bits at once. It fits only if all its bits are present
            // in the byte and the current bit is one of them; the first such row in table order
            // wins. Its bits then go into "covered", so that the loop does not name them a second
            // time.
            for (row = table; row->s != nullptr; row++)
                if (row->x > 0 && ((unsigned)row->x & ~byte) == 0 && ((unsigned)row->x & bit))
                    break;
            if (row->s == nullptr)
                continue; // no name: cannot be written
            covered |= (unsigned)row->x;
            if (!out.empty())
                out += ',';
            if (pass == 1)
                out += '!';
            out += row->s;
        }
    }
    return out;
}

// Bit t of the map is bit t % 32 of word t / 32, so number 35 is bit 3 of word 1. The caller must
// give a bit count that the map's words really cover.
std::string bit_list(const uint32_t *map, unsigned bits)
{
    std::string out;
    for (unsigned t = 0; t < bits; t++)
        if (map[t / 32] & (1u << (t % 32))) {
            if (!out.empty())
                out += ',';
            out += str_u(t);
        }
    return out;
}

std::string ip4_entry(uint32_t addr, uint32_t mask)
{
    if (mask == 0xffffffffu)
        return ip4_text(addr);
    int w = contigmask((const uint8_t *)&mask, 32);
    if (w > 0)
        return ip4_text(addr) + "/" + str_u((unsigned)w);
    return ip4_text(addr) + ":" + ip4_text(mask);
}

// The IPv4 operand text of an address instruction (source or destination).
std::string ip4_operand(const ipfw_insn *c)
{
    const uint32_t *w = words_of(c);
    int len = F_LEN(c);
    switch (c->opcode) {
    case O_IP_SRC_ME:
    case O_IP_DST_ME:
        return "me";
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP:
        // The second word is present only when the lookup also compares the table's value, so the
        // length must be checked before w[1] is read.
        if (len >= 2)
            return "table(" + str_u(c->arg1) + "," + str_u(w[1]) + ")";
        return "table(" + str_u(c->arg1) + ")";
    case O_IP_SRC_SET:
    case O_IP_DST_SET: {
        // The set stores its size as a count of addresses, while the text wants a prefix length.
        // The loop widens the prefix until it spans at least that many: a size of 256 stops at 24,
        // a size of 64 at 26.
        unsigned size = c->arg1;
        int width = 32;
        while (width > 0 && (1u << (32 - width)) < size)
            width--;
        uint32_t base = w[1];
        unsigned low = base & 0xff;
        const uint32_t *map = &w[2];
        std::string out = ip4_text(htonl(base)) + "/" + str_u((unsigned)width) + "{";
        bool first = true;
        for (unsigned k = 0; k < size;) {
            if (!(map[k / 32] & (1u << (k % 32)))) {
                k++;
                continue;
            }
            // Extends j to the end of the run of set bits that starts at k, so neighbours are
            // joined into one range. The outer loop resumes at j + 1, after the run.
            unsigned j = k;
            while (j + 1 < size && (map[(j + 1) / 32] & (1u << ((j + 1) % 32))))
                j++;
            if (!first)
                out += ',';
            first = false;
            out += str_u(low + k);
            if (j > k)
                out += "-" + str_u(low + j);
            k = j + 1;
        }
        return out + "}";
    }
    case O_IP_SRC:
    case O_IP_DST:
        return ip4_text(w[1]);
    default: { // the address/mask lists
        std::string out;
        // Address and mask pairs start at word 1, so a length of 5 gives two entries. The test on
        // i + 1 keeps the mask's word inside the instruction.
        for (int i = 1; i + 1 < len; i += 2) {
            if (!out.empty())
                out += ',';
            out += ip4_entry(w[i], w[i + 1]);
        }
        return out;
    }
    }
}

// The IPv6 operand text; *needs_list is set when the text is a list (which
// the "from" and "to" places read as IPv6 only in an IPv6 rule).
std::string ip6_operand(const ipfw_insn *c, bool *needs_list)
{
    *needs_list = false;
    const uint32_t *w = words_of(c);
    int len = F_LEN(c);
    // The length alone tells the three forms apart: 1 is a bare header, 5 is the header and one
    // four-word address, and anything else is a row of eight-word entries, each an address
    // followed by its mask. A length of 17 holds two entries.
    if (len == 1)
        return "me6";
    if (len == 5)
        return ip6_text(&w[1]);
    int entries = (len - 1) / 8;
    std::string out;
    for (int i = 0; i < entries; i++) {
        const uint32_t *e = &w[1 + 8 * i];
        int width = contigmask((const uint8_t *)&e[4], 128);
        if (!out.empty())
            out += ',';
        out += ip6_text(e);
        if (width != 128)
            out += "/" + str_u((unsigned)(width < 0 ? 0 : width));
    }
    // Without the added entry the text would be the same as that of the five-word form above, and
    // two different records would print alike. The comma it brings also makes *needs_list true
    // just below.
    if (entries == 1 && contigmask((const uint8_t *)&w[5], 128) == 128)
        out = "::/0," + out; // a lone full-width entry that is not the first
    *needs_list = out.find(',') != std::string::npos;
    return out;
}

std::string mac_part(const uint8_t *addr, const uint8_t *mask)
{
    char buf[64];
    // The mask decides the form and an all-zero one wins over whatever the address bytes hold. A
    // full mask gives the bare address, a contiguous one a width (ff:ff:ff:00:00:00 gives "/24"),
    // and any other is written out after "&".
    bool zero = true, full = true;
    for (int i = 0; i < 6; i++) {
        zero = zero && mask[i] == 0;
        full = full && mask[i] == 0xff;
    }
    if (zero)
        return "any";
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
             addr[4], addr[5]);
    std::string out = buf;
    if (full)
        return out;
    int w = contigmask(mask, 48);
    if (w > 0)
        return out + "/" + str_u((unsigned)w);
    snprintf(buf, sizeof buf, "&%02x:%02x:%02x:%02x:%02x:%02x", mask[0], mask[1], mask[2], mask[3],
             mask[4], mask[5]);
    return out + buf;
}

std::string prob_text(uint32_t v)
{
    // Reading a probability multiplies it by 0x7fffffff and cuts off the fraction, so a whole
    // interval of decimals maps to one v. Aiming at the middle of that interval leaves room for
    // rounding on both sides. The loop then takes the fewest digits that still read back as v:
    // 1073741823 has its middle at 0.5 and prints as "0.5".
    double mid = ((double)v + 0.5) / 2147483647.0;
    char buf[64];
    for (int prec = 1; prec <= 17; prec++) {
        snprintf(buf, sizeof buf, "%.*g", prec, mid);
        double back = strtod(buf, nullptr);
        // The bounds on "back" keep the result a valid probability. For v = 0x7fffffff the middle
        // lies just above 1, but one digit rounds it to "1", which passes and gives v again.
        if (back > 0 && back <= 1 && (uint32_t)(back * 0x7fffffff) == v)
            return buf;
    }
    snprintf(buf, sizeof buf, "%.17g", mid);
    return buf;
}

// ---- instruction kinds -------------------------------------------------------------

bool is_proto_kind(int op) { return op == O_PROTO || op == O_IP4 || op == O_IP6; }

// Covers source addresses of both families but not O_IP_SRCPORT: ipfw_rule_text handles the ports
// on their own after the address place.
bool is_src_kind(int op)
{
    switch (op) {
    case O_IP_SRC: case O_IP_SRC_MASK: case O_IP_SRC_ME: case O_IP_SRC_SET:
    case O_IP_SRC_LOOKUP: case O_IP6_SRC: case O_IP6_SRC_ME: case O_IP6_SRC_MASK:
        return true;
    default:
        return false;
    }
}

bool is_dst_kind(int op)
{
    switch (op) {
    case O_IP_DST: case O_IP_DST_MASK: case O_IP_DST_ME: case O_IP_DST_SET:
    case O_IP_DST_LOOKUP: case O_IP6_DST: case O_IP6_DST_ME: case O_IP6_DST_MASK:
        return true;
    default:
        return false;
    }
}

bool is_ip6_addr(int op)
{
    switch (op) {
    case O_IP6_SRC: case O_IP6_SRC_ME: case O_IP6_SRC_MASK:
    case O_IP6_DST: case O_IP6_DST_ME: case O_IP6_DST_MASK:
        return true;
    default:
        return false;
    }
}

// The address text in the "from"/"to" place, or "" when the instruction
// cannot stand there in this protocol context.
std::string fixed_address(const ipfw_insn *c, uint8_t proto)
{
    // The empty result is a signal to fixed_place to stop, which leaves the instruction for the
    // options, where option_words writes it with an explicit "src-ip", "dst-ip6" or the like. A
    // single IPv6 address may stand here in any context, a list only in an IPv6 one, and an IPv4
    // operand never in an IPv6 one.
    if (is_ip6_addr(c->opcode)) {
        bool list;
        std::string t = ip6_operand(c, &list);
        return (list && proto != IPPROTO_IPV6) ? std::string() : t;
    }
    return proto == IPPROTO_IPV6 ? std::string() : ip4_operand(c);
}

// Each call overwrites the context instead of adding to it, so after a run of protocols the last
// one counts. O_IP4 and anything else that is not O_PROTO or O_IP6 reset it to 0.
void proto_effect(const ipfw_insn *c, uint8_t *proto)
{
    if (c->opcode == O_PROTO)
        *proto = (uint8_t)c->arg1;
    else if (c->opcode == O_IP6)
        *proto = IPPROTO_IPV6;
    else
        *proto = 0;
}

std::string proto_operand(const ipfw_insn *c)
{
    if (c->opcode == O_IP4)
        return "ip4";
    if (c->opcode == O_IP6)
        return "ip6";
    return proto_word(c->arg1);
}

// The words of one option; the protocol context follows "proto" options.
Words option_words(const ipfw_insn *c, uint8_t *proto)
{
    Words w;
    const uint32_t *d = words_of(c);
    // Negation is a bit in the length byte. O_IN is the one option here with a word of its own for
    // the negated case, so it returns before "not" could be put in front.
    bool negated = (c->len & F_NOT) != 0;
    if (c->opcode == O_IN) {
        w.push_back(negated ? "out" : "in");
        return w;
    }
    if (negated)
        w.push_back("not");
    auto add = [&w](std::string a) { w.push_back(std::move(a)); };
    switch (c->opcode) {
    case O_LAYER2: add("layer2"); break;
    case O_FRAG: add("frag"); break;
    case O_ESTAB: add("established"); break;
    case O_VERREVPATH: add("verrevpath"); break;
    case O_VERSRCREACH: add("versrcreach"); break;
    case O_ANTISPOOF: add("antispoof"); break;
    case O_IPSEC: add("ipsec"); break;
    case O_IP4: add("ipv4"); break;
    case O_IP6: // "proto ip6" keeps a later flow-id valid
    case O_PROTO:
        add("proto");
        add(c->opcode == O_IP6 ? std::string("ip6") : proto_word(c->arg1));
        proto_effect(c, proto);
        break;
    case O_DIVERTED:
        add(c->arg1 == 1 ? "diverted-loopback" : c->arg1 == 2 ? "diverted-output" : "diverted");
        break;
    case O_TCPFLAGS:
        // The pair "SYN set, ACK clear" has its own word. It must be tested before the general
        // form, which would write the same arg1 as a flag list.
        if (c->arg1 == (0x02 | (0x10 << 8))) {
            add("setup");
        } else {
            add("tcpflags");
            add(flag_list(c->arg1, f_tcpflags));
        }
        break;
    case O_TCPOPTS: add("tcpoptions"); add(flag_list(c->arg1, f_tcpopts)); break;
    case O_IPOPT: add("ipoptions"); add(flag_list(c->arg1, f_ipopts)); break;
    case O_IPTOS: add("iptos"); add(flag_list(c->arg1, f_iptos)); break;
    case O_TAGGED:
        add("tagged");
        // A single value sits in arg1 of a one-word instruction; longer ones carry pairs. A lone
        // pair has to be written as "5-5", since "5" would compile to the one-word form and change
        // the record.
        add(F_LEN(c) > 1 ? port_list(c, true) : arg_or_tablearg(c->arg1));
        break;
    case O_IPLEN: case O_IPID: case O_IPTTL: case O_TCPDATALEN:
        add(c->opcode == O_IPLEN ? "iplen" : c->opcode == O_IPID ? "ipid"
            : c->opcode == O_IPTTL ? "ipttl" : "tcpdatalen");
        add(F_LEN(c) > 1 ? port_list(c, true) : str_u(c->arg1));
        break;
    case O_UID: add("uid"); add(str_u(d[1])); break;
    case O_GID: add("gid"); add(str_u(d[1])); break;
    case O_JAIL: add("jail"); add(str_u(d[1])); break;
    case O_XMIT: case O_RECV: case O_VIA: {
        const ipfw_insn_if *i = (const ipfw_insn_if *)c;
        add(c->opcode == O_XMIT ? "xmit" : c->opcode == O_RECV ? "recv" : "via");
        // A non-empty name means the match is by interface name, otherwise by the interface's
        // address. The name is bounded by the array's size because it may fill it without a
        // terminating zero.
        if (i->name[0] != '\0')
            add(std::string(i->name, strnlen(i->name, sizeof i->name)));
        else
            add(ip4_text(i->p.ip.s_addr));
        break;
    }
#if KOLVD_FW_ABI >= 73
    case O_FIB: add("fib"); add(str_u(c->arg1)); break;
#endif
    // The precedence is kept in place, as the top three bits of the TOS byte: an arg1 of 0xa0
    // prints as 5.
    case O_IPPRECEDENCE: add("ipprecedence"); add(str_u(c->arg1 >> 5)); break;
    case O_IPVER: add("ipver"); add(str_u(c->arg1)); break;
    // Sequence, acknowledgement and window are stored in network order, ready to compare with the
    // packet, so they are swapped back for printing. The window is 16 bits wide and fits in arg1.
    case O_TCPSEQ: add("tcpseq"); add(str_u(ntohl(d[1]))); break;
    case O_TCPACK: add("tcpack"); add(str_u(ntohl(d[1]))); break;
    case O_TCPWIN: add("tcpwin"); add(str_u(ntohs(c->arg1))); break;
    case O_ICMPTYPE: add("icmptypes"); add(bit_list(&d[1], 32)); break;
    // The highest type is itself valid, hence one more bit than its number.
    case O_ICMP6TYPE: add("icmp6types"); add(bit_list(&d[1], IPFW_ICMP6_MAXTYPE + 1)); break;
    case O_EXT_HDR: add("ext6hdr"); add(flag_list(c->arg1, ext6hdrcodes)); break;
    case O_FLOW6ID: {
        add("flow-id");
        std::string l;
        // The count comes from arg1, but the instruction's length limits it too, so a count that
        // is too large does not read past the instruction.
        for (unsigned k = 0; k < c->arg1 && (int)k + 1 < F_LEN(c); k++)
            l += (k ? "," : "") + str_u(d[1 + k]);
        add(l);
        break;
    }
    case O_IP_SRCPORT: add("src-port"); add(port_list(c, false)); break;
    case O_IP_DSTPORT: add("dst-port"); add(port_list(c, false)); break;
    case O_MACADDR2: {
        const ipfw_insn_mac *m = (const ipfw_insn_mac *)c;
        add("MAC");
        // The first six bytes of address and mask form one operand, the last six the other. Both
        // words are always written, with "any" for an operand whose mask is zero.
        add(mac_part(m->addr, m->mask));
        add(mac_part(&m->addr[6], &m->mask[6]));
        break;
    }
    case O_MAC_TYPE: add("mac-type"); add(port_list(c, false)); break;
    default:
        if (is_src_kind(c->opcode) || is_dst_kind(c->opcode)) {
            // Addresses arrive here when the fixed part could not take them. The option word names
            // the address family itself, so the list flag from ip6_operand plays no part.
            bool src = is_src_kind(c->opcode);
            bool list;
            if (is_ip6_addr(c->opcode)) {
                add(src ? "src-ip6" : "dst-ip6");
                add(ip6_operand(c, &list));
            } else {
                add(src ? "src-ip" : "dst-ip");
                add(ip4_operand(c));
            }
        } else {
            // An opcode without a case still leaves a visible word, by name if the opcode table
            // has one and by number if not.
            const char *name = ipfw_opcode_name(c->opcode);
            add(std::string("unknown-") + (name ? name : str_u(c->opcode)));
        }
        break;
    }
    return w;
}

// The action part: the action with its argument, then log and tag.
void action_words(const ipfw_insn *c, Words &w)
{
    auto add = [&w](std::string a) { w.push_back(std::move(a)); };
    switch (c->opcode) {
    case O_ACCEPT: add("allow"); break;
    case O_DENY: add("deny"); break;
    case O_COUNT: add("count"); break;
    case O_CHECK_STATE: add("check-state"); break;
    case O_REJECT:
        // One opcode serves three commands. The reset value and code 1 have their own words and
        // are tested first; the other codes are written after "unreach" by name, or by number when
        // the table has none.
        if (c->arg1 == ICMP_REJECT_RST) {
            add("reset");
        } else if (c->arg1 == 1) {
            add("reject");
        } else {
            add("unreach");
            const char *n = match_value(icmpcodes, c->arg1);
            add(n ? std::string(n) : str_u(c->arg1));
        }
        break;
    case O_UNREACH6:
        if (c->arg1 == ICMP6_UNREACH_RST) {
            add("reset6");
        } else {
            add("unreach6");
            const char *n = match_value(icmp6codes, c->arg1);
            add(n ? std::string(n) : str_u(c->arg1));
        }
        break;
    case O_PIPE: add("pipe"); add(arg_or_tablearg(c->arg1)); break;
    case O_QUEUE: add("queue"); add(arg_or_tablearg(c->arg1)); break;
    case O_SKIPTO: add("skipto"); add(arg_or_tablearg(c->arg1)); break;
    case O_DIVERT: add("divert"); add(arg_or_tablearg(c->arg1)); break;
    case O_TEE: add("tee"); add(arg_or_tablearg(c->arg1)); break;
    case O_NETGRAPH: add("netgraph"); add(arg_or_tablearg(c->arg1)); break;
    case O_NGTEE: add("ngtee"); add(arg_or_tablearg(c->arg1)); break;
#if KOLVD_FW_ABI >= 73
    case O_NAT: add("nat"); add(arg_or_tablearg(c->arg1)); break;
    case O_SETFIB: add("setfib"); add(str_u(c->arg1)); break;
#else
    case O_NAT: add("nat"); add(str_u(c->arg1)); break; // no tablearg there
#endif
    case O_FORWARD_IP: {
        const ipfw_insn_sa *s = (const ipfw_insn_sa *)c;
        // The address 0 is the one the lookup table gives ("fwd 0.0.0.0"
        // compiles to the same record).
        std::string t = s->sa.sin_addr.s_addr == INADDR_ANY ? std::string("tablearg")
                                                             : ip4_text(s->sa.sin_addr.s_addr);
        // The port is appended only when it is not zero, and its field is read as a plain number
        // without a byte swap.
        if (s->sa.sin_port != 0)
            t += ":" + str_u(s->sa.sin_port);
        add("fwd");
        add(t);
        break;
    }
    default: {
        const char *name = ipfw_opcode_name(c->opcode);
        add(std::string("unknown-") + (name ? name : str_u(c->opcode)));
        break;
    }
    }
}

void state_words(const ipfw_insn *c, Words &w)
{
    if (c->opcode == O_LIMIT) {
        const ipfw_insn_limit *l = (const ipfw_insn_limit *)c;
        w.push_back("limit");
        // Each of the low four bits selects one field, in the order of the names below: 0x05 gives
        // "src-addr dst-addr". All four together have the short form "all". The connection limit
        // always comes after the fields.
        if (l->limit_mask == 0x0f) {
            w.push_back("all");
        } else {
            static const char *const names[] = {"src-addr", "src-port", "dst-addr", "dst-port"};
            for (int b = 0; b < 4; b++)
                if (l->limit_mask & (1 << b))
                    w.push_back(names[b]);
        }
        w.push_back(arg_or_tablearg(l->conn_limit));
    } else {
        if (c->len & F_NOT)
            w.push_back("not");
        w.push_back("keep-state");
    }
    if (c->len & F_OR) { // set by an "or" that followed it
        w.push_back("{");
        w.push_back("or");
        w.push_back("}");
    }
}

// An operand place of the fixed part (protocol, source or destination):
// a run of instructions of one kind, or-ed, from body[i] on. Returns the
// words and moves i past the run; none when body[i] is not of that kind.
template <typename Kind, typename Text>
Words fixed_place(const std::vector<const ipfw_insn *> &body, size_t &i, Kind kind, Text text,
                  const char *filler, const char *none)
{
    std::vector<std::string> items;
    // Works on a copy of the index, so that the caller's i moves only when at least one
    // instruction was really taken. Only the run's first text can be empty in the loop, as later
    // ones are checked before the loop goes on.
    size_t j = i;
    bool dangling = false;
    while (j < body.size() && kind(body[j])) {
        std::string t = text(body[j]);
        if (t.empty())
            break;
        items.push_back(((body[j]->len & F_NOT) ? "not " : "") + t);
        bool more = (body[j]->len & F_OR) != 0;
        j++;
        if (!more)
            break;
        if (j >= body.size() || !kind(body[j]) || text(body[j]).empty()) {
            dangling = true;
            break;
        }
    }
    Words w;
    // Nothing fitted: the place still needs a word, and since i has not moved, the instruction
    // stays available for the next place or the options.
    if (items.empty()) {
        w.push_back(none);
        return w;
    }
    if (items.size() == 1 && !dangling) {
        w.push_back(items[0]);
    } else {
        w.push_back("{");
        for (size_t k = 0; k < items.size(); k++) {
            if (k > 0)
                w.push_back("or");
            w.push_back(items[k]);
        }
        if (dangling) {
            w.push_back("or");
            w.push_back(filler);
        }
        w.push_back("}");
    }
    i = j;
    return w;
}

std::string join(const Words &w)
{
    std::string out;
    for (const auto &s : w) {
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

} // namespace

std::string ipfw_rule_text(const struct ip_fw *rule)
{
    // These point into the rule record, nothing is copied. Instructions with a set position in the
    // text are picked out here, wherever they stand in the record, and the remaining matches keep
    // their order in body.
    const ipfw_insn *prob = nullptr, *state = nullptr, *comment = nullptr;
    const ipfw_insn *log = nullptr, *tag = nullptr, *altq = nullptr, *action = nullptr;
    std::vector<const ipfw_insn *> body;
    for (const InsnStep &s : InsnWalk(rule)) {
        const ipfw_insn *c = s.insn;
        // A step of zero length ends the walk; what was gathered up to there is still printed.
        if (s.len == 0)
            break;
        if (!s.action) {
            switch (c->opcode) {
            // O_PROBE_STATE is dropped, as the text has no word for it. For the kinds kept in a
            // single pointer, a later instruction replaces an earlier one.
            case O_PROB: prob = c; break;
            case O_PROBE_STATE: break;
            case O_KEEP_STATE: case O_LIMIT: state = c; break;
            case O_NOP: comment = c; break;
            default: body.push_back(c); break;
            }
        } else if (const ipfw_opcode_info *o = ipfw_opcode(c->opcode);
                   o && o->cls == OPC_MODIFIER) {
            // Modifiers stand in the action part next to the action itself. Whatever is neither
            // log nor tag is taken as altq, and an opcode that is not a modifier, or not in the
            // table, becomes the action.
            switch (c->opcode) {
            case O_LOG: log = c; break;
            case O_TAG: tag = c; break;
            default: altq = c; break;
            }
        } else {
            action = c;
        }
    }

    Words w;
    if (prob != nullptr) {
        w.push_back("prob");
        w.push_back(prob_text(words_of(prob)[1]));
    }
    // A record without an action still needs an action word, and "count" fills the place.
    if (action != nullptr)
        action_words(action, w);
    else
        w.push_back("count");
    // The amount is written even when it is 0, so the text does not depend on a default.
    if (log != nullptr) {
        w.push_back("log");
        w.push_back("logamount");
        w.push_back(str_u(((const ipfw_insn_log *)log)->max_log));
    }
    if (altq != nullptr) {
        const uint32_t qid = ((const ipfw_insn_altq *)altq)->qid;
        w.push_back("altq");
#if KOLVD_FW_ABI < 73
        // By name, as the compiler reads it, when the queue is known.
        altq_name name = altq_qid_to_name(qid);
        w.push_back(name.text[0] ? std::string(name.text) : str_u(qid));
#else
        w.push_back(str_u(qid));
#endif
    }
    if (tag != nullptr) {
        // Both commands share one opcode; the negation bit makes it "untag".
        w.push_back((tag->len & F_NOT) ? "untag" : "tag");
        w.push_back(arg_or_tablearg(tag->arg1));
    }
    // "check-state" takes no protocol, addresses or options, so the text ends here.
    if (action != nullptr && action->opcode == O_CHECK_STATE)
        return join(w);

    uint8_t proto = 0;
    size_t i = 0;
    // The places share the index i and are tried in the order of the text. One that finds no
    // fitting instruction writes its default and leaves i alone: a body of tcp and a destination
    // gives "tcp from any to" and that address. An instruction that fits no place stays at
    // body[i], and everything from it on goes to the options.
    if (!rule->_pad) {
        for (const auto &s : fixed_place(body, i, [](const ipfw_insn *c) { return is_proto_kind(c->opcode); },
                                         [](const ipfw_insn *c) { return proto_operand(c); }, "ip", "ip"))
            w.push_back(s);
        // The protocol context the compiler had after the protocol place.
        for (size_t k = 0; k < i; k++)
            proto_effect(body[k], &proto);
        // After "{ ip6 or ip }" an IPv6 list can no longer stand in the "from" place, so
        // fixed_address refuses it and it is written as "src-ip6" among the options.
        if (i > 0 && (body[i - 1]->len & F_OR))
            proto = 0; // closed with "or ip"
        w.push_back("from");
        for (const auto &s : fixed_place(body, i, [](const ipfw_insn *c) { return is_src_kind(c->opcode); },
                                         [proto](const ipfw_insn *c) { return fixed_address(c, proto); },
                                         "any", "any"))
            w.push_back(s);
        // A bare port list can stand here only without F_OR. With it, the instruction opens an
        // or-block, which is written among the options as "src-port".
        if (i < body.size() && body[i]->opcode == O_IP_SRCPORT && !(body[i]->len & F_OR)) {
            w.push_back(((body[i]->len & F_NOT) ? "not " : "") + port_list(body[i], false));
            i++;
        }
        w.push_back("to");
        for (const auto &s : fixed_place(body, i, [](const ipfw_insn *c) { return is_dst_kind(c->opcode); },
                                         [proto](const ipfw_insn *c) { return fixed_address(c, proto); },
                                         "any", "any"))
            w.push_back(s);
        // The same rule as for the source ports; with F_OR the list becomes a "dst-port" option.
        if (i < body.size() && body[i]->opcode == O_IP_DSTPORT && !(body[i]->len & F_OR)) {
            w.push_back(((body[i]->len & F_NOT) ? "not " : "") + port_list(body[i], false));
            i++;
        }
    } else {
        // Here i stays 0, so the whole body, protocol and addresses included, is written as
        // options after this neutral head.
        w.push_back("ip");
        w.push_back("from");
        w.push_back("any");
        w.push_back("to");
        w.push_back("any");
    }

    // The options, with their or-blocks.
    bool options = false, in_block = false;
    // Goes on from where the fixed part stopped. F_OR links an instruction to the one after it, so
    // a block opens at the first with the bit and closes after the first without it: A and B with
    // the bit and then C give "{ A or B or C }".
    for (; i < body.size(); i++) {
        const ipfw_insn *c = body[i];
        options = true;
        if (!in_block && (c->len & F_OR)) {
            w.push_back("{");
            in_block = true;
        }
        for (auto &s : option_words(c, &proto))
            w.push_back(s);
        if (c->len & F_OR) {
            w.push_back("or");
            // The last instruction may carry the bit with no partner left. The block is closed at
            // once, as "{ A or }", since no later round would do it.
            if (i + 1 == body.size()) {
                w.push_back("}");
                in_block = false;
            }
        } else if (in_block) {
            w.push_back("}");
            in_block = false;
        }
    }
    // The state option comes after all the others, whatever its place in the record.
    if (state != nullptr) {
        options = true;
        state_words(state, w);
    }
    if (comment != nullptr) {
        options = true;
        if (comment->len & F_NOT)
            w.push_back("not");
        // The text follows the one-word header directly and has the rest of the instruction's
        // words, four bytes each, as its room. strnlen keeps to that bound if no zero ends it. The
        // comment has to be last, because everything after "//" belongs to it.
        const char *text = (const char *)(comment + 1);
        size_t max = (size_t)(F_LEN(comment) - 1) * 4;
        return join(w) + " // " + std::string(text, strnlen(text, max));
    }
    // Options that compiled to nothing still made the record's _pad.
    if (rule->_pad && !options) {
        // Without these words the text would end after "to any", with nothing in it to show that
        // the record's _pad is set.
        w.push_back("via");
        w.push_back("any");
    }
    return join(w);
}

std::string ipfw_rule_command(const struct ip_fw *rule)
{
    std::string out;
    // Number 0 and set 0 are left out as the defaults. Rule 100 in set 3 begins with "100 set 3 ",
    // followed by the rule's text.
    if (rule->rulenum != 0)
        out += str_u(rule->rulenum) + " ";
    if (rule->set != 0)
        out += "set " + str_u(rule->set) + " ";
    return out + ipfw_rule_text(rule);
}

// The console of the simulated kernel prints rules with this printer.
namespace {
struct register_printer {
    register_printer() { sim_set_rule_printer(&ipfw_rule_text); }
};
} // namespace
// The static object is built on the first call, and its constructor hands the printer to the
// simulated kernel. Later calls do nothing, and before the first one the kernel has not been given
// this printer.
void ipfw_printer_register() { static register_printer once; }

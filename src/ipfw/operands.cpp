// Operand parsers of the rule compiler for everything but addresses: port
// and value lists, flag lists, ICMP and ICMPv6 types and codes, IPv6
// extension headers and flow labels, interfaces, MAC addresses and ether
// types. Each fills one instruction at cmd, keeping F_NOT and F_OR.
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipfw/compiler.h"
#include "ipfw/names.h"

namespace {

// Six groups of one or two hexadecimal digits separated by ":".
bool parse_ether(const std::string &text, uint8_t out[6])
{
    // The text is consumed strictly left to right, so groups may have one or two digits
    // ("0:1b:2:3:4:5" is accepted). On failure some bytes of out may already be written, so a
    // caller must not use them after false.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos)
        return false;
    size_t i = 0;
    for (int g = 0; g < 6; g++) {
        int digits = 0, v = 0;
        // A third digit is left unread and then fails the ":" test, so "123:..." is refused rather
        // than split.
        while (i < text.size() && isxdigit((unsigned char)text[i]) && digits < 2) {
            char c = text[i++];
            v = v * 16 + (isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
            digits++;
        }
        if (digits == 0)
            return false;
        out[g] = (uint8_t)v;
        if (g < 5) {
            if (i >= text.size() || text[i] != ':')
                return false;
            i++;
        }
    }
    // Anything left after the sixth group, such as a seventh one, makes the address invalid.
    return i == text.size();
}

} // namespace

// Since 0 is also a valid port, failure is told by *end == s and not by the result. That is why
// *end starts at s and, for a name, moves only once the lookup has succeeded.
int strtoport(char *s, char **end, int base, int proto)
{
    *end = s;
    if (*s == '\0')
        return 0;
    if (isdigit((unsigned char)*s)) {
        long v = strtol(s, end, base);
        // Large values are clamped, not cut to int: with a 64-bit long, 4294967376 would otherwise
        // turn into port 80 and pass the range check in fill_newports.
        return v > 0x7fffffffL ? 0x7fffffff : (int)v;
    }

    // A name: letters, digits and backslash escapes (ftp\-data).
    char *p = s;
    // n counts the characters of the name without its escapes, while p marks the end of the
    // escaped text. The two differ by one for each backslash.
    size_t n = 0;
    while (*p != '\0') {
        if (isalnum((unsigned char)*p)) {
            p++;
            n++;
        } else if (*p == '\\' && p[1] != '\0') {
            // The character after a backslash belongs to the name whatever it is. An unescaped "-"
            // ends the name instead, which leaves it for fill_newports to read as a range.
            p += 2;
            n++;
        } else {
            break;
        }
    }
    if (n == 0)
        return 0;
#if KOLVD_FW_ABI >= 73
    std::unique_ptr<char, decltype(&free)> name((char *)safe_calloc(n + 1, 1), &free);
#else
    // The older interpreter takes a name it has no room for as no port.
    std::unique_ptr<char, decltype(&free)> name((char *)calloc(n + 1, 1), &free);
    if (name == nullptr)
        return 0;
#endif
    char *q = name.get();
    // The buffer was zeroed with one byte to spare, so the copy needs no terminator of its own.
    for (char *r = s; r < p; r++) {
        if (*r == '\\')
            r++;
        *q++ = *r;
    }

    if (proto == STRTOPORT_ETHER) {
        int v = match_token(ether_types, name.get());
        if (v < 0)
            return 0;
        *end = p;
        return v;
    }
    // For the protocol's name, or any protocol when it has none.
    NamedProtocol pe;
    // pname points into pe, which therefore has to live until the service lookup is done. A
    // protocol number without an entry falls back to any protocol.
    const char *pname = proto != 0 && names_protocol_number(proto, &pe) ? pe.name.c_str() : nullptr;
    int port;
    if (!names_service(name.get(), pname, &port))
        return 0;
    *end = p;
    return port;
}

// Each entry becomes a low and high pair, a single port being a range of one: "80,1000-2000"
// stores 80, 80, 1000, 2000, returns 2 and sets the length to 3 words. The opcode is left to the
// caller; 0 means the list was not accepted.
int fill_newports(ipfw_insn_u16 *cmd, char *av, int proto)
{
    // Entries go to a scratch list first: a list that fails leaves the
    // instruction untouched, and nothing is written beyond its room.
    std::vector<uint16_t> pairs;
    char *s = av;
    for (;;) {
        char *entry = s, *e;
        int a = strtoport(s, &e, 0, proto);
        // e == s also catches an empty list and a trailing comma, where no entry is left to read.
        if (e == s || a < 0 || a > 65535)
            return 0;
        int b = a;
        if (*e == '-') {
            char *f = e + 1, *g;
            b = strtoport(f, &g, 0, proto);
            if (g == f || (*g != ',' && *g != '\0') || b < 0 || b > 65535)
                return 0;
            e = g;
        } else if (*e != ',' && *e != '\0') {
            fw_warnx("port list: invalid separator <%c> in <%s>", *e, entry);
            return 0;
        }
        pairs.push_back((uint16_t)a);
        pairs.push_back((uint16_t)b);
        if (*e == '\0')
            break;
        s = e + 1; // after the ","
    }
    int n = (int)pairs.size() / 2;
    // A pair of 16-bit ports fills one 32-bit word and the header takes another; the sum must fit
    // the length bits of the instruction.
    if (n + 1 > F_LEN_MASK)
        fw_errx(EX_FW_DATAERR, "too many ports/ranges\n");
    insn_need(cmd, n + 1);
    memcpy(cmd->ports, pairs.data(), pairs.size() * sizeof(uint16_t));
    set_len(&cmd->o, n + 1);
    return n;
}

// nullptr stands both for "any" and for a list that does not parse, and in either case the opcode
// is not set.
ipfw_insn *add_ports(ipfw_insn *cmd, char *av, int proto, int opcode)
{
    if (_substrcmp(av, "any") == 0)
        return nullptr;
    if (fill_newports((ipfw_insn_u16 *)cmd, av, proto) == 0)
        return nullptr;
    cmd->opcode = (uint8_t)opcode;
    return cmd;
}

// The low byte of arg1 holds the flags that must be set and the high byte those written with "!".
// With flags valued 0x02 and 0x10, the first plain and the second negated, arg1 is 0x1002. An
// empty string gives 0.
void fill_flags(ipfw_insn *cmd, int opcode, const struct _s_x *flags, char *p)
{
    unsigned set = 0, clear = 0;
    if (*p != '\0') {
        std::string list(p);
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            std::string name = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                              : comma - start);
            bool negated = !name.empty() && name[0] == '!';
            if (negated)
                name.erase(0, 1);
            int v = match_token(flags, name.c_str());
            // A value of 0 is refused along with an unknown name, as it would add no bit to either
            // set.
            if (v <= 0)
                fw_errx(EX_FW_DATAERR, "invalid flag %s", name.c_str());
            if (negated)
                clear |= (unsigned)v;
            else
                set |= (unsigned)v;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    insn_need(cmd, 1);
    cmd->opcode = (uint8_t)opcode;
    set_len(cmd, 1);
    cmd->arg1 = (uint16_t)((set & 0xff) | ((clear & 0xff) << 8));
}

// The loop shared by the ICMP and ICMPv6 type lists.
static void fill_type_bitmap(uint32_t *map, char *av, unsigned long max, const char *invalid,
                             const char *range)
{
    char *s = av;
    while (*s != '\0') {
        // The previous round stops on the comma, not after it, so it is stepped over here.
        if (*s == ',')
            s++;
        char *e;
        unsigned long t = strtoul(s, &e, 0);
        if (*e != ',' && *e != '\0')
            fw_errx(EX_FW_DATAERR, "%s", invalid);
        // This bound has to come before the store below, as it is what keeps the index inside the
        // caller's map.
        if (t > max)
            fw_errx(EX_FW_DATAERR, "%s", range);
        // Type 129 lands in word 4, bit 1.
        map[t / 32] |= 1u << (t % 32);
        s = e;
    }
}

void fill_icmptypes(ipfw_insn_u32 *cmd, char *av)
{
    insn_need(cmd, F_INSN_SIZE(ipfw_insn_u32));
    // The shared loop only adds bits, so the map must start empty. The limit of 31 passed to it
    // keeps all types in this one word.
    cmd->d[0] = 0;
    fill_type_bitmap(cmd->d, av, 31, "invalid ICMP type", "ICMP type out of range");
    cmd->o.opcode = O_ICMPTYPE;
    set_len(&cmd->o, F_INSN_SIZE(ipfw_insn_u32));
}

void fill_icmp6types(ipfw_insn_icmp6 *cmd, char *av)
{
    insn_need(cmd, F_INSN_SIZE(ipfw_insn_icmp6));
    memset(cmd->d, 0, sizeof cmd->d);
    fill_type_bitmap(cmd->d, av, IPFW_ICMP6_MAXTYPE, "invalid ICMP6 type",
                     "ICMP6 type out of range");
    cmd->o.opcode = O_ICMP6TYPE;
    set_len(&cmd->o, F_INSN_SIZE(ipfw_insn_icmp6));
}

// A whole number below 256, else a name of the table; -1 for neither.
static int reject_code(const struct _s_x *table, const char *str)
{
    char *e;
    unsigned long v = strtoul(str, &e, 0);
    // Without e != str an empty string would count as code 0. Text such as "300" or "1x" goes on
    // to the table.
    if (e != str && *e == '\0' && v < 256)
        return (int)v;
    return match_token(table, str);
}

void fill_reject_code(uint16_t *codep, char *str)
{
    int v = reject_code(icmpcodes, str);
    if (v < 0)
        fw_errx(EX_FW_DATAERR, "unknown ICMP unreachable code ``%s''", str);
    *codep = (uint16_t)v;
}

void fill_unreach6_code(uint16_t *codep, char *str)
{
    int v = reject_code(icmp6codes, str);
    if (v < 0)
        fw_errx(EX_FW_DATAERR, "unknown ICMPv6 unreachable code ``%s''", str);
    *codep = (uint16_t)v;
}

// The table's values are bits combined into one mask, so order and repeats in the list make no
// difference. Parsing ends before cmd is first written.
int fill_ext6hdr(ipfw_insn *cmd, char *av)
{
    unsigned bits = 0;
    std::string list(av);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string piece =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int v = match_token(ext6hdrcodes, piece.c_str());
        if (v < 0)
            fw_errx(EX_FW_DATAERR, "invalid option for ipv6 exten header");
        bits |= (unsigned)v;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    insn_need(cmd, 1);
    cmd->arg1 = (uint16_t)bits;
    cmd->opcode = O_EXT_HDR;
    set_len(cmd, 1);
    return 1;
}

// Labels are gathered first because the instruction's size depends on their count. For "1,2" the
// data words are 1, 2, 0, arg1 is 2 and the length is 4.
void fill_flow6(ipfw_insn_u32 *cmd, char *av)
{
    std::vector<uint32_t> labels;
    char *s = av;
    for (;;) {
        char *e;
        unsigned long v = strtoul(s, &e, 0);
        if (*e != ',' && *e != '\0')
            fw_errx(EX_FW_DATAERR, "invalid ipv6 flow number %s", e);
        // A flow label has 20 bits.
        if (v > 0xFFFFFUL)
            fw_errx(EX_FW_DATAERR, "flow number out of range %s", e);
        labels.push_back((uint32_t)v);
        if (*e == '\0')
            break;
        s = e + 1;
    }
    int n = (int)labels.size();
    // The instruction carries one word more than the labels need.
    if (2 + n > F_LEN_MASK)
        fw_errx(EX_FW_DATAERR, "flow label list too long");
    insn_need(cmd, 2 + n);
    memcpy(cmd->d, labels.data(), n * sizeof(uint32_t));
    cmd->d[n] = 0;
    cmd->o.opcode = O_FLOW6ID;
    cmd->o.arg1 = (uint16_t)n;
    set_len(&cmd->o, 2 + n);
}

// The first character decides the form: a digit means an IPv4 address, anything else a name or
// pattern, so an interface name cannot begin with a digit.
void fill_iface(ipfw_insn_if *cmd, char *arg)
{
    insn_need(cmd, F_INSN_SIZE(ipfw_insn_if));
    memset(cmd->name, 0, sizeof cmd->name);
    cmd->p.glob = 0;
    set_len(&cmd->o, F_INSN_SIZE(ipfw_insn_if));

    if (strcmp(arg, "any") == 0) {
        // This must follow set_len above, which would otherwise put the full length back.
        cmd->o.len = 0;
    } else if (!isdigit((unsigned char)*arg)) {
        // One byte less than the field is copied, so the zeroed last byte always ends the name;
        // longer names are cut.
        strncpy(cmd->name, arg, sizeof cmd->name - 1);
        cmd->p.glob = strpbrk(cmd->name, "*?[") != nullptr;
    } else if (!inet_aton(arg, &cmd->p.ip)) {
        fw_errx(EX_FW_DATAERR, "bad ip address ``%s''", arg);
    }
}

// Accepts "any", a bare address (all 48 bits compared), address/length and address&mask. "any" is
// a zero mask, under which no bit is compared.
void get_mac_addr_mask(const char *p, uint8_t *addr, uint8_t *mask)
{
    if (strcmp(p, "any") == 0) {
        memset(addr, 0, 6);
        memset(mask, 0, 6);
        return;
    }
    std::string text(p);
    size_t sep = text.find_first_of("&/");
    std::string a = text.substr(0, sep);
    if (!parse_ether(a, addr))
        fw_errx(EX_FW_DATAERR, "Incorrect MAC address");
    if (sep == std::string::npos) {
        memset(mask, 0xff, 6);
    } else if (text[sep] == '/') {
        std::string l = text.substr(sep + 1);
        // Nine digits at most keep the number within an int for atoi.
        if (l.empty() || l.size() > 9 || l.find_first_not_of("0123456789") != std::string::npos)
            fw_errx(EX_FW_DATAERR, "Incorrect mask length");
        int bits = atoi(l.c_str());
        if (bits > 48)
            fw_errx(EX_FW_DATAERR, "Incorrect mask length");
        // A length of 20 leaves 20, 12, 4 and then negative counts, giving the mask
        // ff:ff:f0:00:00:00.
        for (int i = 0; i < 6; i++, bits -= 8)
            mask[i] = bits >= 8 ? 0xff : bits > 0 ? (uint8_t)(0xff << (8 - bits)) : 0;
    } else if (!parse_ether(text.substr(sep + 1), mask)) {
        fw_errx(EX_FW_DATAERR, "Incorrect mask");
    }
    // Address bits outside the mask are cleared, so addresses that differ only there produce the
    // same instruction.
    for (int i = 0; i < 6; i++)
        addr[i] &= mask[i];
}

// Both words are needed, destination first: it fills the first six bytes of addr and mask, and the
// source the next six.
ipfw_insn *add_mac(ipfw_insn *cmd, int ac, char *av[])
{
    if (ac < 2)
        fw_errx(EX_FW_DATAERR, "MAC dst src");
    insn_need(cmd, F_INSN_SIZE(ipfw_insn_mac));
    ipfw_insn_mac *mac = (ipfw_insn_mac *)cmd;
    cmd->opcode = O_MACADDR2;
    set_len(cmd, F_INSN_SIZE(ipfw_insn_mac));
    get_mac_addr_mask(av[0], mac->addr, mac->mask);
    get_mac_addr_mask(av[1], &mac->addr[6], &mac->mask[6]);
    return cmd;
}

ipfw_insn *add_mactype(ipfw_insn *cmd, int ac, char *av)
{
    if (ac < 1)
        fw_errx(EX_FW_DATAERR, "missing MAC type");
    if (strcmp(av, "any") == 0)
        return nullptr;
    // STRTOPORT_ETHER makes strtoport look names up in ether_types instead of the services, so
    // lists and ranges work for ether types as they do for ports.
    if (fill_newports((ipfw_insn_u16 *)cmd, av, STRTOPORT_ETHER) == 0)
        return nullptr;
    cmd->opcode = O_MAC_TYPE;
    return cmd;
}

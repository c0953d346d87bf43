// Address operands of the rule compiler: IPv4 and IPv6 addresses, lists,
// address sets and table references, with the host lookups and the mask
// routines behind them. Each parser fills one instruction at cmd and leaves
// its length at 0 when the operand means no restriction.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "inaddr.h"
#include "ipfw/compiler.h"
#include "ipfw/names.h"

namespace {

// Byte masks by bit count 0..8.
const uint8_t minimask[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

// The instruction's room in words, header included, capped at the longest
// instruction the length bits can tell.
int insn_cap(const void *cmd)
{
    int room = insn_room(cmd);
    return room < F_LEN_MASK ? room : F_LEN_MASK;
}

// The address set that ends an IPv4 operand: base/width{elements}.
// text points just after the "{".
void fill_ip_set(ipfw_insn_ip *cmd, uint32_t addr, uint32_t mask, const char *text)
{
    uint32_t *d = ((ipfw_insn_u32 *)cmd)->d;
    int width = contigmask((const uint8_t *)&mask, 32);
    if (width < 24 || width > 31)
        fw_errx(EX_FW_DATAERR, "invalid set with mask %d\n", width);
    int size = 1 << (32 - width);
    int words = 2 + (size + 31) / 32;
    insn_need(cmd, words);
    cmd->o.arg1 = (uint16_t)size;
    cmd->o.opcode = O_IP_DST_SET;
    set_len(&cmd->o, words);
    d[0] = ntohl(addr);
    uint32_t *map = &d[1];
    for (int k = 0; k < words - 2; k++)
        map[k] = 0;

    int low = (int)(d[0] & 0xff);
    int high = low + size - 1;
    const char *s = text;
    long open = -1; // first number of an open range
    for (;;) {
        if (!isdigit((unsigned char)*s)) {
            if (*s == '}') {
                if (open != -1)
                    fw_errx(EX_FW_DATAERR, "incomplete range %d-", (int)open);
                break;
            }
            fw_errx(EX_FW_DATAERR, "set not closed\n");
        }
        char *e;
        unsigned long v = strtoul(s, &e, 0);
        long n = v > 0x7fffffffUL ? 0x7fffffffL : (long)v;
        if (n < low || n > high)
            fw_errx(EX_FW_DATAERR, "addr %d out of range [%d-%d]\n", (int)v, low, high);
        if (open != -1) {
            if (open > n)
                fw_errx(EX_FW_DATAERR, "invalid range %d-%d", (int)open, (int)n);
            if (*e == '-')
                fw_errx(EX_FW_DATAERR, "double '-' in range");
            for (long j = open; j <= n; j++)
                map[(j - low) / 32] |= 1u << ((j - low) % 32);
            open = -1;
        } else {
            map[(n - low) / 32] |= 1u << ((n - low) % 32);
        }
        if (*e == '-' ) {
            open = n;
            s = e + 1;
        } else if (*e == '}') {
            break;
        } else {
            s = *e == '\0' ? e : e + 1; // a separator, normally ","
        }
    }
}

} // namespace

namespace {

// Four decimal parts of one to three digits, each at most 255 and without a
// leading zero, and nothing after them: the address inet_aton reads from
// such a text, without its general reader. false for every other text.
bool plain_dotted_quad(const char *s, struct in_addr *out)
{
    uint32_t a = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *s++ != '.')
            return false;
        if (*s < '0' || *s > '9')
            return false;
        unsigned v = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9'; s++, digits++)
            v = v * 10 + (unsigned)(*s - '0');
        if (digits > 3 || v > 255 || (digits > 1 && s[-digits] == '0'))
            return false;
        a = a << 8 | v;
    }
    if (*s != '\0')
        return false;
    out->s_addr = htonl(a);
    return true;
}

} // namespace

int lookup_host(const char *host, struct in_addr *ipaddr)
{
    if (plain_dotted_quad(host, ipaddr) || inet_aton(host, ipaddr))
        return 0;
    // Digits and dots that are no address name no host either.
    if (*host != '\0' && host[strspn(host, "0123456789.")] == '\0')
        return -1;
    return names_host4(host, ipaddr) ? 0 : -1;
}

int lookup_host6(const char *host, struct in6_addr *ip6addr)
{
    if (inet_pton(AF_INET6, host, ip6addr) == 1)
        return 0;
    // No host name holds a colon, nor only digits and dots: such a text is
    // an address or nothing.
    if (strchr(host, ':') != nullptr || (*host != '\0' && host[strspn(host, "0123456789.")] == '\0'))
        return -1;
    return names_host6(host, ip6addr) ? 0 : -1;
}

void n2mask(struct in6_addr *mask, int n)
{
    uint8_t *p = (uint8_t *)mask;
    memset(p, 0, 16);
    for (int i = 0; n > 0 && i < 16; i++, n -= 8)
        p[i] = n >= 8 ? 0xff : minimask[n];
}

int contigmask(const uint8_t *p, int len)
{
    int i;
    for (i = 0; i < len; i++)
        if ((p[i / 8] & (1 << (7 - i % 8))) == 0)
            break;
    for (int n = i + 1; n < len; n++)
        if ((p[n / 8] & (1 << (7 - n % 8))) != 0)
            return -1;
    return i;
}

void fill_ip(ipfw_insn_ip *cmd, char *av)
{
    uint32_t *d = ((ipfw_insn_u32 *)cmd)->d;
    cmd->o.len &= ~F_LEN_MASK;

    if (_substrcmp(av, "any") == 0)
        return;
    if (_substrcmp(av, "me") == 0) {
        set_len(&cmd->o, F_INSN_SIZE(ipfw_insn));
        return;
    }
    if (strncmp(av, "table(", 6) == 0) {
        const char *value = strchr(av + 6, ',');
        unsigned long tbl = strtoul(av + 6, nullptr, 0);
        // A table number beyond 16 bits is refused rather than cut.
        if (tbl > 65535)
            rule_refuse("table number out of range: %s", av);
        insn_need(cmd, value ? 2 : 1);
        cmd->o.opcode = O_IP_DST_LOOKUP;
        cmd->o.arg1 = (uint16_t)tbl;
        if (value != nullptr) {
            set_len(&cmd->o, F_INSN_SIZE(ipfw_insn_u32));
            d[0] = (uint32_t)strtoul(value + 1, nullptr, 0);
        } else {
            set_len(&cmd->o, F_INSN_SIZE(ipfw_insn));
        }
        return;
    }

    // A list of entries; entries are written only while they fit, so that a
    // list too long is reported as such and nothing overflows.
    const int cap = insn_cap(cmd);
    int len = 0; // data words of the entries kept
    const char *p = av;
    for (;;) {
        const char *sep = strpbrk(p, "/:,{");
        std::string host(p, sep ? (size_t)(sep - p) : strlen(p));
        char kind = sep ? *sep : '\0';
        std::string masktext;
        const char *next; // the "," or "{" after the entry, or null
        if (kind == '/' || kind == ':') {
            const char *m = sep + 1;
            const char *e = strpbrk(m, ",{");
            masktext.assign(m, e ? (size_t)(e - m) : strlen(m));
            next = e;
        } else {
            next = sep;
        }

        struct in_addr addr;
        if (lookup_host(host.c_str(), &addr) != 0)
            fw_errx(EX_FW_NOHOST, "hostname ``%s'' unknown", host.c_str());

        uint32_t mask;
        switch (kind) {
        case '/': {
            int width = atoi(masktext.c_str());
            if (width < 0 || width > 32)
                fw_errx(EX_FW_DATAERR, "bad width ``%s''", masktext.c_str());
            mask = htonl(prefix_mask(static_cast<unsigned>(width)));
            break;
        }
        case ':': {
            struct in_addr m;
            if (!inet_aton(masktext.c_str(), &m))
                fw_errx(EX_FW_DATAERR, "bad netmask ``%s''", masktext.c_str());
            mask = m.s_addr;
            break;
        }
        case '{':
            mask = htonl(0xffffff00u);
            break;
        default:
            mask = 0xffffffffu;
            break;
        }
        addr.s_addr &= mask;

        if (next != nullptr && *next == '{') {
            if (len > 0)
                fw_errx(EX_FW_DATAERR, "address set cannot be in a list");
            fill_ip_set(cmd, addr.s_addr, mask, next + 1);
            return;
        }
        if (mask == 0) {
            // "any" as x/0: the whole operand matches any address.
            if ((cmd->o.len & F_NOT) && len == 0 && next == nullptr)
                fw_errx(EX_FW_DATAERR, "not any never matches");
            cmd->o.len &= ~F_LEN_MASK;
            return;
        }
        if (mask == 0xffffffffu && len == 0 && next == nullptr) {
            insn_need(cmd, 2);
            d[0] = addr.s_addr;
            set_len(&cmd->o, F_INSN_SIZE(ipfw_insn_u32));
            return;
        }
        if (1 + len + 2 <= cap) {
            d[len] = addr.s_addr;
            d[len + 1] = mask;
        }
        len += 2;
        if (next == nullptr)
            break;
        p = next + 1;
    }
    if (len + 1 > F_LEN_MASK)
        fw_errx(EX_FW_DATAERR, "address list too long");
    insn_need(cmd, len + 1);
    set_len(&cmd->o, len + 1);
}

ipfw_insn *add_srcip(ipfw_insn *cmd, char *av)
{
    fill_ip((ipfw_insn_ip *)cmd, av);
    if (cmd->opcode == O_IP_DST_SET)
        cmd->opcode = O_IP_SRC_SET;
    else if (cmd->opcode == O_IP_DST_LOOKUP)
        cmd->opcode = O_IP_SRC_LOOKUP;
    else if (F_LEN(cmd) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP_SRC_ME;
    else if (F_LEN(cmd) == F_INSN_SIZE(ipfw_insn_u32))
        cmd->opcode = O_IP_SRC;
    else
        cmd->opcode = O_IP_SRC_MASK;
    return cmd;
}

ipfw_insn *add_dstip(ipfw_insn *cmd, char *av)
{
    fill_ip((ipfw_insn_ip *)cmd, av);
    if (cmd->opcode == O_IP_DST_SET || cmd->opcode == O_IP_DST_LOOKUP)
        ;
    else if (F_LEN(cmd) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP_DST_ME;
    else if (F_LEN(cmd) == F_INSN_SIZE(ipfw_insn_u32))
        cmd->opcode = O_IP_DST;
    else
        cmd->opcode = O_IP_DST_MASK;
    return cmd;
}

int fill_ip6(ipfw_insn_ip6 *cmd, char *av)
{
    cmd->o.len &= ~F_LEN_MASK;
    if (strcmp(av, "any") == 0)
        return 1;
    if (strcmp(av, "me") == 0 || strcmp(av, "me6") == 0) {
        set_len(&cmd->o, F_INSN_SIZE(ipfw_insn));
        return 1;
    }

    const int cap = insn_cap(cmd);
    uint32_t *d = ((ipfw_insn_u32 *)cmd)->d;
    int len = 0;   // data words of the entries kept
    int index = 0; // position of the entry in the text
    const char *p = av;
    for (;; index++) {
        const char *sep = strpbrk(p, "/,");
        std::string host(p, sep ? (size_t)(sep - p) : strlen(p));
        struct in6_addr addr;
        if (lookup_host6(host.c_str(), &addr) != 0)
            fw_errx(EX_FW_DATAERR, "bad address \"%s\"", host.c_str());

        int width = 128;
        const char *next = nullptr; // the "," that ends the entry
        if (sep != nullptr && *sep == '/') {
            const char *w = sep + 1;
            next = strchr(w, ',');
            std::string wtext(w, next ? (size_t)(next - w) : strlen(w));
            width = atoi(wtext.c_str());
            if (width < 0 || width > 128)
                fw_errx(EX_FW_DATAERR, "bad width \"%s''", wtext.c_str());
        } else {
            next = sep;
        }
        struct in6_addr mask;
        n2mask(&mask, width);
        for (int i = 0; i < 16; i++)
            addr.s6_addr[i] &= mask.s6_addr[i];

        if (width == 0) {
            if ((cmd->o.len & F_NOT) && index == 0 && next == nullptr)
                fw_errx(EX_FW_DATAERR, "not any never matches");
            // left out: matches any address, the other entries remain
        } else if (width == 128 && index == 0 && next == nullptr) {
            insn_need(cmd, 5);
            memcpy(&d[0], &addr, 16);
            set_len(&cmd->o, 5);
            return 1;
        } else {
            if (1 + len + 8 <= cap) {
                memcpy(&d[len], &addr, 16);
                memcpy(&d[len + 4], &mask, 16);
            }
            len += 8;
        }
        if (next == nullptr)
            break;
        p = next + 1;
    }
    if (len > 0) {
        if (len + 1 > F_LEN_MASK)
            fw_errx(EX_FW_DATAERR, "address list too long");
        insn_need(cmd, len + 1);
        set_len(&cmd->o, len + 1);
    }
    return 1;
}

static ipfw_insn *add_ip6(ipfw_insn *cmd, char *av, int me, int one, int mask)
{
    fill_ip6((ipfw_insn_ip6 *)cmd, av);
    int len = F_LEN(cmd);
    if (len == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = (uint8_t)me;
    else if (len == 5)
        cmd->opcode = (uint8_t)one;
    else if (len != 0)
        cmd->opcode = (uint8_t)mask;
    return cmd;
}

ipfw_insn *add_srcip6(ipfw_insn *cmd, char *av)
{
    return add_ip6(cmd, av, O_IP6_SRC_ME, O_IP6_SRC, O_IP6_SRC_MASK);
}

ipfw_insn *add_dstip6(ipfw_insn *cmd, char *av)
{
    return add_ip6(cmd, av, O_IP6_DST_ME, O_IP6_DST, O_IP6_DST_MASK);
}

// IPv6 when the rule's protocol is IPv6, the word is "me6", or the word up to
// its last "/" is an IPv6 literal. -1 when no working copy can be made.
static int is_ipv6_operand(const char *av, uint8_t proto)
{
    std::unique_ptr<char, decltype(&free)> host(strdup(av), &free);
    if (!host)
        return -1;
    char *slash = strrchr(host.get(), '/');
    if (slash != nullptr)
        *slash = '\0';
    struct in6_addr a;
    return proto == IPPROTO_IPV6 || strcmp(av, "me6") == 0 ||
           inet_pton(AF_INET6, host.get(), &a) == 1;
}

ipfw_insn *add_src(ipfw_insn *cmd, char *av, uint8_t proto)
{
    int v6 = is_ipv6_operand(av, proto);
    if (v6 < 0)
        return nullptr;
    return v6 ? add_srcip6(cmd, av) : add_srcip(cmd, av);
}

ipfw_insn *add_dst(ipfw_insn *cmd, char *av, uint8_t proto)
{
    int v6 = is_ipv6_operand(av, proto);
    if (v6 < 0)
        return nullptr;
    return v6 ? add_dstip6(cmd, av) : add_dstip(cmd, av);
}

// Keyword tables of the command language and the four comparison routines.
// The tables are short and searched linearly on every lookup.
#include "ipfw/keywords.h"

#include <cstring>

// Translates the words of a firewall command into token numbers, flag bits or protocol codes, and
// such values back into words. The two table searches take no length, so the row with a null
// keyword is what stops them, and a table must keep it last. Rows are tried from the top: where
// several share a value, match_value gives back the first one's keyword. The two substring
// routines use no table; they compare a typed word with a keyword supplied by the caller and
// return 0 for a match, as strcmp does.
const struct _s_x rule_actions[] = {
    {"accept", TOK_ACCEPT},
    {"pass", TOK_ACCEPT},
    {"allow", TOK_ACCEPT},
    {"permit", TOK_ACCEPT},
    {"count", TOK_COUNT},
    {"pipe", TOK_PIPE},
    {"queue", TOK_QUEUE},
    {"divert", TOK_DIVERT},
    {"tee", TOK_TEE},
    {"netgraph", TOK_NETGRAPH},
    {"ngtee", TOK_NGTEE},
    {"fwd", TOK_FORWARD},
    {"forward", TOK_FORWARD},
    {"skipto", TOK_SKIPTO},
    {"deny", TOK_DENY},
    {"drop", TOK_DENY},
    {"reject", TOK_REJECT},
    {"reset6", TOK_RESET6},
    {"reset", TOK_RESET},
    {"unreach6", TOK_UNREACH6},
    {"unreach", TOK_UNREACH},
    {"check-state", TOK_CHECKSTATE},
    {"//", TOK_COMMENT},
    {"nat", TOK_NAT},
#if KOLVD_FW_ABI >= 73
    {"setfib", TOK_SETFIB},
#endif
    {nullptr, 0},
};

// Kept apart from rule_options: log is found here and not there, tagged there and not here.
const struct _s_x rule_action_params[] = {
    {"altq", TOK_ALTQ},
    {"log", TOK_LOG},
    {"tag", TOK_TAG},
    {"untag", TOK_UNTAG},
    {nullptr, 0},
};

// Synonyms are extra rows with the same token: bridged and layer2 both give TOK_LAYER2, and
// match_value names it bridged because that row comes first. Braces and "!" are found only as
// whole words, so "{tcp" matches no row.
const struct _s_x rule_options[] = {
    {"tagged", TOK_TAGGED},
    {"uid", TOK_UID},
    {"gid", TOK_GID},
    {"jail", TOK_JAIL},
    {"in", TOK_IN},
    {"limit", TOK_LIMIT},
    {"keep-state", TOK_KEEPSTATE},
    {"bridged", TOK_LAYER2},
    {"layer2", TOK_LAYER2},
    {"out", TOK_OUT},
    {"diverted", TOK_DIVERTED},
    {"diverted-loopback", TOK_DIVERTEDLOOPBACK},
    {"diverted-output", TOK_DIVERTEDOUTPUT},
    {"xmit", TOK_XMIT},
    {"recv", TOK_RECV},
    {"via", TOK_VIA},
    {"fragment", TOK_FRAG},
    {"frag", TOK_FRAG},
#if KOLVD_FW_ABI >= 73
    {"fib", TOK_FIB},
#endif
    {"ipoptions", TOK_IPOPTS},
    {"ipopts", TOK_IPOPTS},
    {"iplen", TOK_IPLEN},
    {"ipid", TOK_IPID},
    {"ipprecedence", TOK_IPPRECEDENCE},
    {"iptos", TOK_IPTOS},
    {"ipttl", TOK_IPTTL},
    {"ipversion", TOK_IPVER},
    {"ipver", TOK_IPVER},
    {"estab", TOK_ESTAB},
    {"established", TOK_ESTAB},
    {"setup", TOK_SETUP},
    {"tcpdatalen", TOK_TCPDATALEN},
    {"tcpflags", TOK_TCPFLAGS},
    {"tcpflgs", TOK_TCPFLAGS},
    {"tcpoptions", TOK_TCPOPTS},
    {"tcpopts", TOK_TCPOPTS},
    {"tcpseq", TOK_TCPSEQ},
    {"tcpack", TOK_TCPACK},
    {"tcpwin", TOK_TCPWIN},
    {"icmptype", TOK_ICMPTYPES},
    {"icmptypes", TOK_ICMPTYPES},
    {"dst-ip", TOK_DSTIP},
    {"src-ip", TOK_SRCIP},
    {"dst-port", TOK_DSTPORT},
    {"src-port", TOK_SRCPORT},
    {"proto", TOK_PROTO},
    {"MAC", TOK_MAC},
    {"mac", TOK_MAC},
    {"mac-type", TOK_MACTYPE},
    {"verrevpath", TOK_VERREVPATH},
    {"versrcreach", TOK_VERSRCREACH},
    {"antispoof", TOK_ANTISPOOF},
    {"ipsec", TOK_IPSEC},
    {"icmp6type", TOK_ICMP6TYPES},
    {"icmp6types", TOK_ICMP6TYPES},
    {"ext6hdr", TOK_EXT6HDR},
    {"flow-id", TOK_FLOWID},
    {"ipv6", TOK_IPV6},
    {"ip6", TOK_IPV6},
    {"ipv4", TOK_IPV4},
    {"ip4", TOK_IPV4},
    {"dst-ipv6", TOK_DSTIP6},
    {"dst-ip6", TOK_DSTIP6},
    {"src-ipv6", TOK_SRCIP6},
    {"src-ip6", TOK_SRCIP6},
    {"//", TOK_COMMENT},

    {"not", TOK_NOT},
    {"!", TOK_NOT},
    {"or", TOK_OR},
    {"|", TOK_OR},
    {"{", TOK_STARTBRACE},
    {"(", TOK_STARTBRACE},
    {"}", TOK_ENDBRACE},
    {")", TOK_ENDBRACE},
    {nullptr, 0},
};

// Shares tokens with the rule tables, for example pipe, queue and dst-ip. The last keyword maps to
// TOK_NULL, so looking it up gives 0, which is not the -1 of a miss.
const struct _s_x dummynet_params[] = {
    {"plr", TOK_PLR},
    {"noerror", TOK_NOERROR},
    {"buckets", TOK_BUCKETS},
    {"dst-ip", TOK_DSTIP},
    {"src-ip", TOK_SRCIP},
    {"dst-port", TOK_DSTPORT},
    {"src-port", TOK_SRCPORT},
    {"proto", TOK_PROTO},
    {"weight", TOK_WEIGHT},
    {"all", TOK_ALL},
    {"mask", TOK_MASK},
    {"droptail", TOK_DROPTAIL},
    {"red", TOK_RED},
    {"gred", TOK_GRED},
    {"bw", TOK_BW},
    {"bandwidth", TOK_BW},
    {"delay", TOK_DELAY},
    {"pipe", TOK_PIPE},
    {"queue", TOK_QUEUE},
    {"flow-id", TOK_FLOWID},
    {"dst-ipv6", TOK_DSTIP6},
    {"dst-ip6", TOK_DSTIP6},
    {"src-ipv6", TOK_SRCIP6},
    {"src-ip6", TOK_SRCIP6},
    {"dummynet-params", TOK_NULL},
    {nullptr, 0},
};

// Zero is a real code here (net), so a lookup has to be tested against -1 and not against 0.
const struct _s_x icmpcodes[] = {
    {"net", 0},
    {"host", 1},
    {"protocol", 2},
    {"port", 3},
    {"needfrag", 4},
    {"srcfail", 5},
    {"net-unknown", 6},
    {"host-unknown", 7},
    {"isolated", 8},
    {"net-prohib", 9},
    {"host-prohib", 10},
    {"tosnet", 11},
    {"toshost", 12},
    {"filter-prohib", 13},
    {"host-precedence", 14},
    {"precedence-cutoff", 15},
    {nullptr, 0},
};

// Numbered differently from icmpcodes: port is 4 here and 3 there. Code 2 has no row.
const struct _s_x icmp6codes[] = {
    {"no-route", 0},
    {"admin-prohib", 1},
    {"address", 3},
    {"port", 4},
    {nullptr, 0},
};

// Distinct single bits that can be ORed together: frag with esp gives 0x11. The eight rows use up
// all bits of one byte.
const struct _s_x ext6hdrcodes[] = {
    {"frag", 0x01},
    {"hopopt", 0x02},
    {"route", 0x04},
    {"dstopt", 0x20},
    {"ah", 0x08},
    {"esp", 0x10},
    {"rthdr0", 0x40},
    {"rthdr2", 0x80},
    {nullptr, 0},
};

// The bits have the positions of the TCP header's flag byte. The row with value 0 sets no bit;
// match_value returns its text for 0.
const struct _s_x f_tcpflags[] = {
    {"syn", 0x02},
    {"fin", 0x01},
    {"ack", 0x10},
    {"psh", 0x08},
    {"rst", 0x04},
    {"urg", 0x20},
    {"tcp flag", 0},
    {nullptr, 0},
};

// Bits of a mask, not the option kinds found in a TCP header: mss is kind 2 there and 0x01 here.
const struct _s_x f_tcpopts[] = {
    {"mss", 0x01},
    {"maxseg", 0x01},
    {"window", 0x02},
    {"sack", 0x04},
    {"ts", 0x08},
    {"timestamp", 0x08},
    {"cc", 0x10},
    {"tcp option", 0},
    {nullptr, 0},
};

const struct _s_x f_ipopts[] = {
    {"ssrr", 0x02},
    {"lsrr", 0x01},
    {"rr", 0x04},
    {"ts", 0x08},
    {"ip option", 0},
    {nullptr, 0},
};

// mincost and ecntransport share 0x02, so match_value names that value mincost.
const struct _s_x f_iptos[] = {
    {"lowdelay", 0x10},
    {"throughput", 0x08},
    {"reliability", 0x04},
    {"mincost", 0x02},
    // Both ECN bits on the newer kernel interface, only the first before.
    {"congestion", KOLVD_FW_ABI >= 73 ? 0x03 : 0x01},
    {"ecntransport", 0x02},
    {"ip tos option", 0},
    {nullptr, 0},
};

// The value of all is the OR of the four rows below it (1 + 2 + 4 + 8 = 0x0f) and must grow with
// them if a field is added.
const struct _s_x limit_masks[] = {
    {"all", 0x0f},
    {"src-addr", 0x01},
    {"src-port", 0x02},
    {"dst-addr", 0x04},
    {"dst-port", 0x08},
    {nullptr, 0},
};

// Values are in host byte order. ipx_8023 is 0, again a valid result.
const struct _s_x ether_types[] = {
    {"ip", 0x0800},
    {"ipv4", 0x0800},
    {"ipv6", 0x86dd},
    {"arp", 0x0806},
    {"rarp", 0x8035},
    {"vlan", 0x8100},
    {"loop", 0x9000},
    {"trail", 0x1000},
    {"at", 0x809b},
    {"atalk", 0x809b},
    {"aarp", 0x80f3},
    {"pppoe_disc", 0x8863},
    {"pppoe_sess", 0x8864},
    {"ipx_8022", 0x00e0},
    {"ipx_8023", 0x0000},
    {"ipx_ii", 0x8137},
    {"ipx_snap", 0x8137},
    {"ipx", 0x8137},
    {"ns", 0x0600},
    {nullptr, 0},
};

// No table row holds a negative value, which is what lets -1 mean "not found".
int match_token(const struct _s_x *table, const char *string)
{
    if (*string == '\0')
        return -1;
    // Same length and bytes: most rows differ in their first byte already.
    for (const struct _s_x *pt = table; pt->s != nullptr; pt++)
        if (pt->s[0] == string[0] && strcmp(pt->s, string) == 0)
            return pt->x;
    return -1;
}

// Compares for equality and does not test bits: 0x05 in limit_masks gives null, although src-addr
// and dst-addr make it up.
const char *match_value(const struct _s_x *p, int value)
{
    for (; p->s != nullptr; p++)
        if (p->x == value)
            return p->s;
    return nullptr;
}

int _substrcmp(const char *str1, const char *str2)
{
    // A first byte that differs decides at once (an empty str1 matches).
    if (str1[0] != '\0' && str1[0] != str2[0])
        return 1;
    // The typed word's length sets how much is compared. A word longer than the keyword fails at
    // the keyword's end: "shows" does not match "show".
    size_t len = strlen(str1);
    if (strncmp(str1, str2, len) != 0)
        return 1;
    // After a matching prefix, equal lengths mean equal words, so no second comparison is needed.
    if (strlen(str2) != len)
        fw_warnx("DEPRECATED: '%s' matched '%s' as a sub-string", str1, str2);
    return 0;
}

// Works the other way round from _substrcmp: the stem must lead the typed word and the rest is
// free. With stem "del" and full form "delete", "delx" matches with a warning and "de" fails.
int _substrcmp2(const char *str1, const char *str2, const char *str3)
{
    if (strncmp(str1, str2, strlen(str2)) != 0)
        return 1;
    if (strcmp(str1, str3) != 0)
        fw_warnx("DEPRECATED: '%s' matched '%s'", str1, str3);
    return 0;
}

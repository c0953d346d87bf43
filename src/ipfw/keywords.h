// The interpreter's vocabulary: keyword tables that turn command words into
// token numbers, flag bits or protocol codes, and the comparison routines
// every parser uses.
#pragma once

#include "ipfw/interp.h"

// One row of a keyword table. A row whose s is null ends the table.
struct _s_x {
    const char *s;
    int x;
};

// Token numbers of the command language. The values are internal to the
// interpreter; the gaps are unused.
enum tokens {
    TOK_NULL = 0,
    TOK_OR = 1,
    TOK_NOT = 2,
    TOK_STARTBRACE = 3,
    TOK_ENDBRACE = 4,

    TOK_ACCEPT = 5,
    TOK_COUNT = 6,
    TOK_PIPE = 7,
    TOK_QUEUE = 8,
    TOK_DIVERT = 9,
    TOK_TEE = 10,
    TOK_NETGRAPH = 11,
    TOK_NGTEE = 12,
    TOK_FORWARD = 13,
    TOK_SKIPTO = 14,
    TOK_DENY = 15,
    TOK_REJECT = 16,
    TOK_RESET = 17,
    TOK_UNREACH = 18,
    TOK_CHECKSTATE = 19,
    TOK_NAT = 20,

    TOK_ALTQ = 21,
    TOK_LOG = 22,
    TOK_TAG = 23,
    TOK_UNTAG = 24,

    TOK_TAGGED = 25,
    TOK_UID = 26,
    TOK_GID = 27,
    TOK_JAIL = 28,
    TOK_IN = 29,
    TOK_LIMIT = 30,
    TOK_KEEPSTATE = 31,
    TOK_LAYER2 = 32,
    TOK_OUT = 33,
    TOK_DIVERTED = 34,
    TOK_DIVERTEDLOOPBACK = 35,
    TOK_DIVERTEDOUTPUT = 36,
    TOK_XMIT = 37,
    TOK_RECV = 38,
    TOK_VIA = 39,
    TOK_FRAG = 40,
    TOK_IPOPTS = 41,
    TOK_IPLEN = 42,
    TOK_IPID = 43,
    TOK_IPPRECEDENCE = 44,
    TOK_IPTOS = 45,
    TOK_IPTTL = 46,
    TOK_IPVER = 47,
    TOK_ESTAB = 48,
    TOK_SETUP = 49,
    TOK_TCPDATALEN = 50,
    TOK_TCPFLAGS = 51,
    TOK_TCPOPTS = 52,
    TOK_TCPSEQ = 53,
    TOK_TCPACK = 54,
    TOK_TCPWIN = 55,
    TOK_ICMPTYPES = 56,
    TOK_MAC = 57,
    TOK_MACTYPE = 58,
    TOK_VERREVPATH = 59,
    TOK_VERSRCREACH = 60,
    TOK_ANTISPOOF = 61,
    TOK_IPSEC = 62,
    TOK_COMMENT = 63,

    TOK_PLR = 64,
    TOK_NOERROR = 65,
    TOK_BUCKETS = 66,
    TOK_DSTIP = 67,
    TOK_SRCIP = 68,
    TOK_DSTPORT = 69,
    TOK_SRCPORT = 70,
    TOK_ALL = 71,
    TOK_MASK = 72,
    TOK_BW = 73,
    TOK_DELAY = 74,
    TOK_RED = 75,
    TOK_GRED = 76,
    TOK_DROPTAIL = 77,
    TOK_PROTO = 78,
    TOK_WEIGHT = 79,

    TOK_IPV6 = 92,
    TOK_FLOWID = 93,
    TOK_ICMP6TYPES = 94,
    TOK_EXT6HDR = 95,
    TOK_DSTIP6 = 96,
    TOK_SRCIP6 = 97,
    TOK_IPV4 = 98,
    TOK_UNREACH6 = 99,
    TOK_RESET6 = 100,
#if KOLVD_FW_ABI >= 73
    TOK_FIB = 101,
    TOK_SETFIB = 102,
#endif
};

extern const struct _s_x rule_actions[];
extern const struct _s_x rule_action_params[];
extern const struct _s_x rule_options[];
extern const struct _s_x dummynet_params[];
extern const struct _s_x icmpcodes[];
extern const struct _s_x icmp6codes[];
extern const struct _s_x ext6hdrcodes[];
extern const struct _s_x f_tcpflags[];
extern const struct _s_x f_tcpopts[];
extern const struct _s_x f_ipopts[];
extern const struct _s_x f_iptos[];
extern const struct _s_x limit_masks[];
extern const struct _s_x ether_types[];

// The value of the first row whose keyword equals string exactly (length
// and bytes, case-sensitive), or -1; an empty string gives -1.
int match_token(const struct _s_x *table, const char *string);

// The keyword of the first row with that value, or null.
const char *match_value(const struct _s_x *p, int value);

// 0 when str1 is a leading part of str2, else 1. A match shorter than the
// keyword warns "DEPRECATED: '%s' matched '%s' as a sub-string".
int _substrcmp(const char *str1, const char *str2);

// 0 when str1 begins with the stem str2, else 1. A match that is not the
// full form str3 warns "DEPRECATED: '%s' matched '%s'".
int _substrcmp2(const char *str1, const char *str2, const char *str3);

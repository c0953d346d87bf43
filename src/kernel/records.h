// The kernel records: firewall rules and their instructions, dynamic rules,
// shaper pipes and flow sets, lookup-table entries, routing-socket messages
// and the link-level addresses of the ARP table, with the request numbers
// that carry them. Every layout and value here is our own; the platform
// layer (kernel/provider.h) and everything above it agree on them.
//
// All records are packed to 4-byte alignment: rules follow one another in
// a listing at 4-byte steps, so a record must be readable at any 4-byte
// offset. 64-bit counters inside them are still best read with memcpy.
//
// Names of the routing records (RTM_*, RTF_*, RTA_*) are macros; a source
// file that speaks rtnetlink keeps those headers out of the files that
// include this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "fw_abi.h" // KOLVD_FW_ABI: which kernel interface the records are of

#pragma pack(push, 4)

// ---------------------------------------------------------------------------
// Firewall instructions.
//
// Every instruction begins with a 32-bit header: opcode, a length byte and a
// 16-bit argument. The length byte's low six bits give the instruction's
// length in 32-bit words, header included; F_OR or-s the instruction with
// the next one, F_NOT negates its result.

#define F_NOT 0x80
#define F_OR 0x40
#define F_LEN_MASK 0x3f
#define F_LEN(cmd) ((cmd)->len & F_LEN_MASK)
// Length in words of an instruction record type.
#define F_INSN_SIZE(t) ((int)(sizeof(t) / sizeof(uint32_t)))

// The argument value that tells the kernel to take the value from the
// lookup-table entry that matched (pipe, queue, skipto, tag, fwd ...).
#define IP_FW_TABLEARG 65535

// The opcodes, defined once, with what the rule store, the printer and the
// evaluator need to know of each: X(opcode, words, length rule, class).
// The enum, the names and the facts below come from this list, so its order
// gives the opcode values.
//   words        the instruction's length in words (header included) that
//                its record type needs
//   length rule  EXACT: exactly words; MIN: words or more (lists, masks,
//                comments); SET: words or more, and at least 2 words and one
//                per 32 hosts of the address set that arg1 sizes
//   class        MATCH: the match part (conditions, state, probability,
//                comment); MODIFIER: the action part before the action (log,
//                altq, tag); ACTION: the one instruction that ends a rule
// The older kernel interface ends the list at O_TAGGED: O_SETFIB and O_FIB
// exist only in the current one.
#if KOLVD_FW_ABI >= 73
#define KOLVD_IPFW_OPCODES_FIB(X)    \
    X(O_SETFIB, 1, EXACT, ACTION)    \
    X(O_FIB, 1, EXACT, MATCH)
#else
#define KOLVD_IPFW_OPCODES_FIB(X)
#endif
#define KOLVD_IPFW_OPCODES(X)                               \
    X(O_NOP, 1, MIN, MATCH)                                 \
    X(O_IP_SRC, 2, EXACT, MATCH)                            \
    X(O_IP_SRC_MASK, 3, MIN, MATCH)                         \
    X(O_IP_SRC_ME, 1, EXACT, MATCH)                         \
    X(O_IP_SRC_SET, 3, SET, MATCH)                          \
    X(O_IP_DST, 2, EXACT, MATCH)                            \
    X(O_IP_DST_MASK, 3, MIN, MATCH)                         \
    X(O_IP_DST_ME, 1, EXACT, MATCH)                         \
    X(O_IP_DST_SET, 3, SET, MATCH)                          \
    X(O_IP_SRCPORT, 2, MIN, MATCH)                          \
    X(O_IP_DSTPORT, 2, MIN, MATCH)                          \
    X(O_PROTO, 1, EXACT, MATCH)                             \
    X(O_MACADDR2, 7, EXACT, MATCH)                          \
    X(O_MAC_TYPE, 2, MIN, MATCH)                            \
    X(O_LAYER2, 1, EXACT, MATCH)                            \
    X(O_IN, 1, EXACT, MATCH)                                \
    X(O_FRAG, 1, EXACT, MATCH)                              \
    X(O_RECV, 6, EXACT, MATCH)                              \
    X(O_XMIT, 6, EXACT, MATCH)                              \
    X(O_VIA, 6, EXACT, MATCH)                               \
    X(O_IPOPT, 1, EXACT, MATCH)                             \
    X(O_IPLEN, 1, MIN, MATCH)                               \
    X(O_IPID, 1, MIN, MATCH)                                \
    X(O_IPTOS, 1, EXACT, MATCH)                             \
    X(O_IPPRECEDENCE, 1, EXACT, MATCH)                      \
    X(O_IPTTL, 1, MIN, MATCH)                               \
    X(O_IPVER, 1, EXACT, MATCH)                             \
    X(O_UID, 2, EXACT, MATCH)                               \
    X(O_GID, 2, EXACT, MATCH)                               \
    X(O_ESTAB, 1, EXACT, MATCH)                             \
    X(O_TCPFLAGS, 1, EXACT, MATCH)                          \
    X(O_TCPWIN, 1, EXACT, MATCH)                            \
    X(O_TCPSEQ, 2, EXACT, MATCH)                            \
    X(O_TCPACK, 2, EXACT, MATCH)                            \
    X(O_ICMPTYPE, 2, EXACT, MATCH)                          \
    X(O_TCPOPTS, 1, EXACT, MATCH)                           \
    X(O_VERREVPATH, 1, EXACT, MATCH)                        \
    X(O_VERSRCREACH, 1, EXACT, MATCH)                       \
    X(O_PROBE_STATE, 1, EXACT, MATCH)                       \
    X(O_KEEP_STATE, 1, EXACT, MATCH)                        \
    X(O_LIMIT, 2, EXACT, MATCH)                             \
    X(O_LOG, 3, EXACT, MODIFIER)                            \
    X(O_PROB, 2, EXACT, MATCH)                              \
    X(O_CHECK_STATE, 1, EXACT, ACTION)                      \
    X(O_ACCEPT, 1, EXACT, ACTION)                           \
    X(O_DENY, 1, EXACT, ACTION)                             \
    X(O_REJECT, 1, EXACT, ACTION)                           \
    X(O_COUNT, 1, EXACT, ACTION)                            \
    X(O_SKIPTO, 1, EXACT, ACTION)                           \
    X(O_PIPE, 1, EXACT, ACTION)                             \
    X(O_QUEUE, 1, EXACT, ACTION)                            \
    X(O_DIVERT, 1, EXACT, ACTION)                           \
    X(O_TEE, 1, EXACT, ACTION)                              \
    X(O_FORWARD_IP, 5, EXACT, ACTION)                       \
    X(O_IPSEC, 1, EXACT, MATCH)                             \
    X(O_IP_SRC_LOOKUP, 1, MIN, MATCH)                       \
    X(O_IP_DST_LOOKUP, 1, MIN, MATCH)                       \
    X(O_ANTISPOOF, 1, EXACT, MATCH)                         \
    X(O_JAIL, 2, EXACT, MATCH)                              \
    X(O_ALTQ, 2, EXACT, MODIFIER)                           \
    X(O_DIVERTED, 1, EXACT, MATCH)                          \
    X(O_TCPDATALEN, 1, MIN, MATCH)                          \
    X(O_IP6_SRC, 5, EXACT, MATCH)                           \
    X(O_IP6_SRC_ME, 1, EXACT, MATCH)                        \
    X(O_IP6_SRC_MASK, 9, MIN, MATCH)                        \
    X(O_IP6_DST, 5, EXACT, MATCH)                           \
    X(O_IP6_DST_ME, 1, EXACT, MATCH)                        \
    X(O_IP6_DST_MASK, 9, MIN, MATCH)                        \
    X(O_FLOW6ID, 2, MIN, MATCH)                             \
    X(O_ICMP6TYPE, 8, EXACT, MATCH)                         \
    X(O_EXT_HDR, 1, EXACT, MATCH)                           \
    X(O_IP6, 1, EXACT, MATCH)                               \
    X(O_NETGRAPH, 1, EXACT, ACTION)                         \
    X(O_NGTEE, 1, EXACT, ACTION)                            \
    X(O_IP4, 1, EXACT, MATCH)                               \
    X(O_UNREACH6, 1, EXACT, ACTION)                         \
    X(O_NAT, 2, EXACT, ACTION)                              \
    X(O_TAG, 1, EXACT, MODIFIER)                            \
    X(O_TAGGED, 1, MIN, MATCH)                              \
    KOLVD_IPFW_OPCODES_FIB(X)

enum ipfw_opcodes {
#define KOLVD_OPCODE_ENUM(name, words, rule, cls) name,
    KOLVD_IPFW_OPCODES(KOLVD_OPCODE_ENUM)
#undef KOLVD_OPCODE_ENUM
    O_LAST_OPCODE
};

enum ipfw_opcode_rule : uint8_t { OPR_EXACT, OPR_MIN, OPR_SET };
enum ipfw_opcode_class : uint8_t { OPC_MATCH, OPC_MODIFIER, OPC_ACTION };

// One opcode's facts, from the list above.
struct ipfw_opcode_info {
    const char *name;  // "O_IP_SRC" for O_IP_SRC, ...
    uint8_t words;
    ipfw_opcode_rule rule;
    ipfw_opcode_class cls;
};

// The facts of an opcode; nullptr for a value outside the list.
const ipfw_opcode_info *ipfw_opcode(int opcode);

// "O_IP_SRC" for O_IP_SRC, ...; nullptr for a value outside the list.
const char *ipfw_opcode_name(int opcode);

// The instruction header, length 1.
struct ipfw_insn {
    uint8_t opcode;
    uint8_t len;   // F_NOT | F_OR | length in words
    uint16_t arg1;
};

// Header and pairs of 16-bit values (ports and ranges, ether types, ...);
// ports[2k] is the low end of range k, ports[2k+1] the high end.
struct ipfw_insn_u16 {
    ipfw_insn o;
    uint16_t ports[2];
};

// Header and 32-bit words.
struct ipfw_insn_u32 {
    ipfw_insn o;
    uint32_t d[1];
};

// IPv4 address and mask, network order. An address list is a sequence of
// address/mask pairs in one instruction.
struct ipfw_insn_ip {
    ipfw_insn o;
    struct in_addr addr;
    struct in_addr mask;
};

// The forward address of fwd: an AF_INET socket address, a length byte
// before an 8-bit family (16 bytes). The older kernel interface has 16 in
// the length byte, the current one 0.
struct ipfw_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;     // AF_INET
    uint16_t sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};
struct ipfw_insn_sa {
    ipfw_insn o;
    ipfw_sockaddr_in sa;
};

// MAC address pair: addr[0..5] destination, addr[6..11] source, and the
// masks in the same order.
struct ipfw_insn_mac {
    ipfw_insn o;
    uint8_t addr[12];
    uint8_t mask[12];
};

// Interface by name (glob pattern when p.glob is set) or by address.
struct ipfw_insn_if {
    ipfw_insn o;
    union {
        struct in_addr ip;
        int glob;
    } p;
    char name[16];
};

// A pipe or queue reference with a kernel-side link word (0 in requests).
struct ipfw_insn_pipe {
    ipfw_insn o;
    uint32_t pipe_ptr;
};

// log: the limit of log lines and the lines still left.
struct ipfw_insn_log {
    ipfw_insn o;
    uint32_t max_log;
    uint32_t log_left;
};

// limit: which fields make a flow (DYN_* bits) and how many connections.
#define DYN_SRC_ADDR 0x1
#define DYN_SRC_PORT 0x2
#define DYN_DST_ADDR 0x4
#define DYN_DST_PORT 0x8
struct ipfw_insn_limit {
    ipfw_insn o;
    uint8_t _pad;
    uint8_t limit_mask;
    uint16_t conn_limit;
};

// ICMPv6 type bitmap: type t is bit t % 32 of d[t / 32]; length 8.
#define IPFW_ICMP6_MAXTYPE 201
struct ipfw_insn_icmp6 {
    ipfw_insn o;
    uint32_t d[7];
};

// IPv6 address and mask.
struct ipfw_insn_ip6 {
    ipfw_insn o;
    struct in6_addr addr6;
    struct in6_addr mask6;
};

// altq: the ALTQ queue identifier.
struct ipfw_insn_altq {
    ipfw_insn o;
    uint32_t qid;
};

// nat: the instance link word (0 in requests); the instance is arg1.
struct ipfw_insn_nat {
    ipfw_insn o;
    uint32_t nat;
};

// Reject codes carried in arg1 of O_REJECT and O_UNREACH6.
#define ICMP_REJECT_RST 0x100
#define ICMP6_UNREACH_RST 0x100

// ---------------------------------------------------------------------------
// Firewall rules.
//
// A rule is this header (nine 32-bit words) followed by cmd_len words of
// instructions: the match part, then from act_ofs on the action part. Its
// size is sizeof(struct ip_fw) - 4 + 4 * cmd_len (RULESIZE). Sets are 0..31;
// the default rule 65535 lives in set 31.

#define IPFW_DEFAULT_RULE 65535
#define IPFW_RESVD_SET 31
#define IPFW_MAX_SETS 32

struct ip_fw {
    uint32_t next;       // kernel link; 0 in requests
    uint32_t next_rule;  // in the first rule of an IP_FW_GET answer: the
                         // mask of disabled sets (bit n = set n)
    uint16_t act_ofs;    // offset of the action part, in words
    uint16_t cmd_len;    // words of instructions
    uint16_t rulenum;
    uint8_t set;
    uint8_t _pad;        // 1 when the match part holds options only
    uint64_t pcnt;       // packets
    uint64_t bcnt;       // bytes
    uint32_t timestamp;  // time of the last match, seconds
    ipfw_insn cmd[1];
};

#define RULESIZE(rule) (sizeof(struct ip_fw) + (rule)->cmd_len * 4 - 4)
#define ACTION_PTR(rule) ((ipfw_insn *)((uint32_t *)((rule)->cmd) + ((rule)->act_ofs)))

// IPv4/IPv6 flow identifier, used as the shaper's flow mask and inside
// dynamic rules. The older kernel interface has no fib byte: its protocol
// field sits one byte earlier (the record keeps its size).
struct ipfw_flow_id {
    uint32_t dst_ip;    // host order
    uint32_t src_ip;
    uint16_t dst_port;
    uint16_t src_port;
#if KOLVD_FW_ABI >= 73
    uint8_t fib;
#endif
    uint8_t proto;
    uint8_t flags;
    uint8_t addr_type;  // 4 or 6
    struct in6_addr src_ip6;
    struct in6_addr dst_ip6;
    uint32_t flow_id6;  // 20 bits
    uint32_t frag_id6;
};

// Dynamic (keep-state, limit) rule as listed after the static rules of an
// IP_FW_GET answer; 108 bytes.
struct ipfw_dyn_rule {
    uint32_t next;      // kernel link
    uint32_t parent;    // kernel link of a limit parent
    uint32_t rule;      // number of the rule that created it
    uint64_t pcnt;
    uint64_t bcnt;
    struct ipfw_flow_id id;
    uint32_t expire;    // seconds left
    uint32_t bucket;
    uint32_t state;
    uint32_t ack_fwd;
    uint32_t ack_rev;
    uint16_t dyn_type;  // O_KEEP_STATE or O_LIMIT
    uint16_t count;     // connections, for limit parents
};

// ---------------------------------------------------------------------------
// Lookup tables: IPv4 prefixes with a 32-bit value each.

struct ipfw_table_entry {
    in_addr_t addr;     // network order
    uint32_t value;
    uint16_t tbl;
    uint8_t masklen;    // 0..32
};

// IP_FW_TABLE_LIST buffer: this 12-byte header, then room for the entries.
// The caller sets tbl (and size, the entries it has room for); the kernel
// fills ent and sets cnt.
struct ipfw_table {
    uint32_t size;
    uint16_t tbl;
    uint32_t cnt;
    ipfw_table_entry ent[];
};

// ---------------------------------------------------------------------------
// Shaper: pipes and flow sets (queues).

#define DN_HAVE_FLOW_MASK 0x0001
#define DN_IS_RED 0x0002
#define DN_IS_GENTLE_RED 0x0004
#define DN_QSIZE_IS_BYTES 0x0008
#define DN_NOERROR 0x0010
#define DN_IS_PIPE 0x4000
#define DN_IS_QUEUE 0x8000

struct dn_flow_set {
    uint32_t next;          // kernel link; in IP_DUMMYNET_GET: DN_IS_QUEUE
    uint16_t fs_nr;         // queue number
    uint16_t flags_fs;      // DN_* bits
    uint16_t parent_nr;     // parent pipe of a queue
    uint16_t weight;        // 1..100
    int32_t qsize;          // slots, or bytes with DN_QSIZE_IS_BYTES
    int32_t plr;            // loss rate scaled to 0..0x7fffffff
    struct ipfw_flow_id flow_mask;
    int32_t rq_size;        // buckets
    int32_t rq_elements;    // flow queues present
    int32_t last_expired;
    int32_t backlogged;
    int32_t w_q;            // RED parameters, 16 fraction bits for w_q, max_p
    int32_t max_th;
    int32_t min_th;
    int32_t max_p;
    uint32_t c_1, c_2, c_3, c_4;
    int32_t lookup_depth;
    int32_t lookup_step;
    int32_t lookup_weight;
    int32_t avg_pkt_size;
    int32_t max_pkt_size;
};

struct dn_pipe {
    uint32_t next;          // kernel link; in IP_DUMMYNET_GET: DN_IS_PIPE
    int32_t pipe_nr;
    int32_t bandwidth;      // bits per second
    int32_t delay;          // milliseconds
    char if_name[16];       // bandwidth taken from this interface
    int32_t numbytes;       // kernel state, 0 in requests
    uint64_t sched_time;
    uint64_t pcnt;          // in IP_DUMMYNET_GET: packets passed
    uint64_t bcnt;          // in IP_DUMMYNET_GET: bytes passed
    struct dn_flow_set fs;
};

// An IP_DUMMYNET_GET answer is a sequence of records: every pipe as a
// struct dn_pipe (next == DN_IS_PIPE), in ascending number, then every queue
// as a struct dn_flow_set (next == DN_IS_QUEUE), in ascending number.

// ---------------------------------------------------------------------------
// Socket options at level IPPROTO_IP on the raw socket. "G" marks the ones
// issued with getsockopt (the kernel may write back into the record).

#define IP_FW_TABLE_ADD 40      // ipfw_table_entry; EEXIST
#define IP_FW_TABLE_DEL 41      // ipfw_table_entry; ESRCH
#define IP_FW_TABLE_FLUSH 42    // uint16_t table
#define IP_FW_TABLE_GETSIZE 43  // G: uint32_t table in, entry count out
#define IP_FW_TABLE_LIST 44     // G: ipfw_table
#define IP_FW_ADD 50            // G: struct ip_fw; rulenum 0 gets the next
                                //    free number, written back
#define IP_FW_DEL 51            // uint32_t command word, or two masks
#define IP_FW_FLUSH 52          // nothing: every rule outside set 31
#define IP_FW_ZERO 53           // nothing, or uint32_t rule word
#define IP_FW_GET 54            // G: the rule list
#define IP_FW_RESETLOG 55       // nothing, or uint32_t rule word
#define IP_FW_NAT_CFG 56
#define IP_FW_NAT_DEL 57        // uint32_t instance
#define IP_FW_NAT_GET_CONFIG 58
#define IP_FW_NAT_GET_LOG 59
#define IP_DUMMYNET_CONFIGURE 60  // struct dn_pipe
#define IP_DUMMYNET_DEL 61        // struct dn_pipe with pipe_nr or fs.fs_nr
#define IP_DUMMYNET_FLUSH 62      // nothing
#define IP_DUMMYNET_GET 64        // G: pipes and queues

// "IP_FW_ADD" for IP_FW_ADD, ...; nullptr for a number that is no option.
const char *kern_option_name(int name);
// IP_FW_ADD for "IP_FW_ADD", ...; -1 for a name that is no option.
int kern_option_number(const char *name);

// Our own option, beyond the platform's: read and zero the counters of one
// rule number in one request, atomically against the packet path, so that no
// byte is lost between a read and a zero. getsockopt with a
// struct ipfw_counters_take; the caller sets rule (the rule number in bits
// 0-15, and with bit 24 set, a set in bits 16-23, as for IP_FW_ZERO); the
// kernel fills the rest: rules, the number of rules that matched, and pcnt
// and bcnt, the sums of their counters before they were zeroed. No matching
// rule: EINVAL, nothing zeroed.
#define IP_FW_COUNTERS_TAKE 70
struct ipfw_counters_take {
    uint32_t rule;
    uint32_t rules;
    uint64_t pcnt;
    uint64_t bcnt;
};

// Our own option, beyond the platform's: read and zero what the shaper
// dropped behind rules, for many rules in one request. getsockopt with an
// array of struct dn_drops_take (*len: n records, n >= 1; val null, len 0
// or not a multiple of the record: EINVAL, nothing taken). The caller sets
// rule and addr of each; the kernel fills the rest of every record:
// - the first rule numbered `rule` whose action is "pipe N" or "queue N"
//   (not tablearg) names what is read; with no such rule, or no such pipe
//   or queue, flags, nr and drops are 0 (no refusal);
// - flags DN_DROPS_PIPE or DN_DROPS_QUEUE says which, nr gives N;
// - of a flow set with a flow mask (a queue's, or a pipe's own) only the
//   flows of addr are read: those whose masked source address equals addr
//   under the mask when the mask has source address bits, else those whose
//   masked destination address does; without address bits in the mask, or
//   with no mask, the flow set as a whole;
// - drops: packets the shaper discarded there (queue full, loss rate)
//   since the previous take that read them, or since the pipe, queue or
//   flow was made; the take zeroes them, atomically against the packet
//   path. A pipe or queue deleted and made again starts at 0.
#define IP_DUMMYNET_DROPS_TAKE 71
#define DN_DROPS_PIPE 0x1
#define DN_DROPS_QUEUE 0x2
struct dn_drops_take {
    uint16_t rule;
    uint16_t flags;
    in_addr_t addr;     // network order
    uint16_t nr;
    uint16_t _pad;
    uint64_t drops;
};

// IP_FW_DEL command word: number in bits 0-15, set in 16-23, command in
// 24-31.
#define IPFW_DEL_RULE 0         // rules with that number
#define IPFW_DEL_SET 1          // every rule of set "number"
#define IPFW_MOVE_RULE 2        // rules with that number to the set
#define IPFW_MOVE_SET 3         // set "number" to the set
#define IPFW_SWAP_SETS 4        // sets "number" and set
#define IPFW_DEL_RULE_IN_SET 5  // rules with that number in the set
#define IPFW_DEL_WORD(cmd, set, num) \
    ((uint32_t)(((uint32_t)(cmd) << 24) | ((uint32_t)(set) << 16) | ((uint32_t)(num) & 0xffff)))
// IP_FW_ZERO / IP_FW_RESETLOG / IP_FW_COUNTERS_TAKE rule word with a set.
#define IPFW_ZERO_IN_SET (1u << 24)
// IP_FW_COUNTERS_TAKE rule word: the same request also deletes the rules
// whose counters it took (as IP_FW_DEL would, their dynamic states with
// them), so that no packet can reach a rule between the read of its
// counters and its removal. The default rule is refused (EINVAL).
#define IPFW_TAKE_DELETE (1u << 25)

// ---------------------------------------------------------------------------
// sysctl records.

struct clockinfo {
    int hz;
    int tick;
    int spare;
    int stathz;
    int profhz;
};

// ---------------------------------------------------------------------------
// Routing socket and the ARP table.

#ifndef AF_LINK
#define AF_LINK 18
#endif
#ifndef CTL_NET
#define CTL_NET 4
#endif
#define NET_RT_DUMP 1
#define NET_RT_FLAGS 2

#define RTM_VERSION 5
#define RTM_ADD 0x1
#define RTM_DELETE 0x2
#define RTM_CHANGE 0x3
#define RTM_GET 0x4

#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_HOST 0x4
#define RTF_REJECT 0x8
#define RTF_DONE 0x40
#define RTF_CLONING 0x100
#define RTF_LLINFO 0x400
#define RTF_STATIC 0x800

#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTA_IFP 0x10
#define RTA_IFA 0x20

#define RTV_MTU 0x1
#define RTV_HOPCOUNT 0x2
#define RTV_EXPIRE 0x4

// Interface types.
#define IFT_OTHER 0x1
#define IFT_ETHER 0x6
#define IFT_ISO88023 0x7
#define IFT_ISO88024 0x8
#define IFT_ISO88025 0x9
#define IFT_FDDI 0xf
#define IFT_LOOP 0x18
#define IFT_L2VLAN 0x87
#define IFT_BRIDGE 0xd1

struct rt_metrics {
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    uint32_t rmx_expire;    // seconds since the epoch; 0: never expires
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
    uint32_t rmx_weight;
    uint32_t rmx_filler[3];
};

// A routing message: this header, then the addresses named in rtm_addrs in
// bit order, each padded to a multiple of 4 bytes (length 0 counts as 4).
struct rt_msghdr {
    uint16_t rtm_msglen;
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint16_t rtm_index;
    uint16_t _rtm_spare;
    int32_t rtm_flags;
    int32_t rtm_addrs;
    int32_t rtm_pid;
    int32_t rtm_seq;
    int32_t rtm_errno;
    int32_t rtm_fmask;
    uint32_t rtm_inits;     // RTV_* metrics to initialise
    struct rt_metrics rtm_rmx;
};

// Length of an address inside a routing message.
#define SA_SIZE(len) ((len) == 0 ? 4 : (((len) + 3) & ~3))

// IPv4 address of an ARP entry, with the proxy marker.
#define SIN_PROXY 1
struct sockaddr_inarp {
    uint8_t sin_len;        // 16
    uint8_t sin_family;     // AF_INET
    uint16_t sin_port;
    struct in_addr sin_addr;
    struct in_addr sin_srcaddr;
    uint16_t sin_tos;
    uint16_t sin_other;     // SIN_PROXY: a published proxy entry
};

// Link-level address: interface index and type, then the interface name
// (sdl_nlen bytes), the address (sdl_alen) and the selector (sdl_slen) in
// sdl_data. 54 bytes.
struct sockaddr_dl {
    uint8_t sdl_len;
    uint8_t sdl_family;     // AF_LINK
    uint16_t sdl_index;
    uint8_t sdl_type;       // IFT_*
    uint8_t sdl_nlen;
    uint8_t sdl_alen;
    uint8_t sdl_slen;
    char sdl_data[46];
};
#define LLADDR(s) ((unsigned char *)((s)->sdl_data + (s)->sdl_nlen))

// ---------------------------------------------------------------------------
// The pf control device and its ALTQ requests.

#define PF_QNAME_SIZE 64
#define IFNAMSIZ_PF 16

struct pf_altq {
    char ifname[IFNAMSIZ_PF];
    char qname[PF_QNAME_SIZE];
    char parent[PF_QNAME_SIZE];
    uint32_t qid;           // 0: an interface's root entry, no queue
    uint32_t parent_qid;
    uint32_t bandwidth;
    uint32_t qlimit;
    uint8_t priority;
    uint8_t scheduler;
};

struct pfioc_altq {
    uint32_t action;
    uint32_t ticket;
    uint32_t nr;            // DIOCGETALTQS: count out; DIOCGETALTQ: index in
    struct pf_altq altq;
};

#define DIOCSTARTALTQ 0x4401UL                  // EEXIST when running
#define DIOCSTOPALTQ 0x4402UL                   // ENOENT when stopped
#define DIOCGETALTQS 0x4403UL                   // struct pfioc_altq: nr = count
#define DIOCGETALTQ 0x4404UL                    // struct pfioc_altq: entry nr;
                                                // EBUSY past the last

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Walking a rule's instructions.

// One instruction as a walk meets it.
struct InsnStep {
    int pos;              // its first word, counted from the first instruction
    int len;              // its length in words; 0 ends the walk after it
    bool fits;            // it ends within the words walked
    bool action;          // it lies in the action part (pos >= act_ofs)
    ipfw_insn head;       // its header, copied (the record may be unaligned)
    const ipfw_insn *insn;  // the instruction itself, for aligned records
};

// The instructions of a rule in order. A stored rule's instructions all fit
// and none has length 0; a record that was not checked is walked up to the
// words given, and the walk ends after an instruction of length 0.
class InsnWalk {
public:
    // The instructions of a rule whose cmd_len words are all there.
    explicit InsnWalk(const ip_fw *rule);
    // The first `words` words at cmd, the action part from act_ofs on.
    InsnWalk(const void *cmd, size_t words, int act_ofs);

    class iterator {
    public:
        const InsnStep &operator*() const { return step_; }
        const InsnStep *operator->() const { return &step_; }
        iterator &operator++();
        // Walks are compared with their end only.
        bool operator!=(const iterator &o) const { return done_ != o.done_; }

    private:
        friend class InsnWalk;
        iterator(const InsnWalk *w, bool done);
        void load();
        const InsnWalk *w_;
        bool done_;
        InsnStep step_{};
    };
    iterator begin() const { return iterator(this, words_ == 0); }
    iterator end() const { return iterator(this, true); }

private:
    const uint8_t *cmd_;
    size_t words_;
    int act_ofs_;
};

static_assert(sizeof(ipfw_insn) == 4);
static_assert(sizeof(ipfw_insn_u16) == 8);
static_assert(sizeof(ipfw_insn_u32) == 8);
static_assert(sizeof(ipfw_insn_ip) == 12);
static_assert(sizeof(ipfw_insn_sa) == 20);
static_assert(sizeof(ipfw_insn_mac) == 28);
static_assert(sizeof(ipfw_insn_if) == 24);
static_assert(sizeof(ipfw_insn_log) == 12);
static_assert(sizeof(ipfw_insn_limit) == 8);
static_assert(sizeof(ipfw_insn_icmp6) == 32);
static_assert(sizeof(ipfw_insn_ip6) == 36);
static_assert(sizeof(ipfw_insn_altq) == 8);
static_assert(sizeof(struct ip_fw) == 40);
static_assert(offsetof(ipfw_flow_id, proto) == (KOLVD_FW_ABI >= 73 ? 13 : 12));
static_assert(sizeof(ipfw_dyn_rule) == 108);
static_assert(sizeof(ipfw_table_entry) == 12);
static_assert(sizeof(ipfw_table) == 12);
static_assert(sizeof(dn_drops_take) == 20);
static_assert(sizeof(rt_msghdr) == 92);
static_assert(sizeof(sockaddr_inarp) == 16);
static_assert(sizeof(sockaddr_dl) == 54);

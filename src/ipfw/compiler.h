// The rule compiler's own header: its work areas, the refusal that ends one
// "add" command without a rule, the operand parsers and the pieces that the
// rule head (rulehead.cpp) and the options and installation (ruleopts.cpp)
// share.
//
// Files: addresses.cpp (address operands), operands.cpp (ports, flags,
// codes, interfaces, MAC), rulehead.cpp (ipfw_add, head, action, action
// parameters, protocol, source, destination), ruleopts.cpp (options,
// assembly, IP_FW_ADD), printer.cpp (the inverse), trace.cpp.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "kernel/records.h"

// ---- what differs between the two kernel interfaces --------------------------
// (The older interface also sets the forward address's length byte to 16;
// the socket address of kernel/records.h has no such byte.)
#if KOLVD_FW_ABI >= 73
// A missing required word is logged and ends only the command.
#define FW_MISSING_WORD_FATAL 0
// nat takes the numeric argument of pipe, queue ... (1..65534, tablearg).
#define FW_NAT_PLAIN_NUMBER 0
#else
#define FW_MISSING_WORD_FATAL 1
#define FW_NAT_PLAIN_NUMBER 1
#endif

// ---- work areas -------------------------------------------------------------
enum { IPFW_AREA_WORDS = 255 };

// rulebuf: the rule record being built; cmdbuf: the match instructions in the
// order parsed, after those of the action parameters; actbuf: the action.
// Process-wide, cleared at the start of every compilation (LockFw).
extern uint32_t rulebuf[IPFW_AREA_WORDS];
extern uint32_t cmdbuf[IPFW_AREA_WORDS];
extern uint32_t actbuf[IPFW_AREA_WORDS];

// Thrown after a logged report that ends the command without a rule;
// ipfw_add catches it. Nothing has reached the kernel at that point.
struct rule_refused {};

// Logs the message with type 4 and ends the command (throws rule_refused).
[[noreturn]] void rule_refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A required word is missing: logged with type 4 and the command ends (in the
// older interface's build: fatal, 64).
[[noreturn]] void missing_word(const char *msg);

// Words from cmd to the end of the work area that holds it; a position
// outside the work areas (a caller's own buffer) counts as room for the
// longest instruction.
int insn_room(const void *cmd);

// Refuses the rule ("rule too long", logged) unless words words fit at cmd.
void insn_need(const void *cmd, int words);

// Sets the instruction's length in words; F_NOT and F_OR stay as they are.
inline void set_len(ipfw_insn *o, int words)
{
    o->len = (uint8_t)((o->len & ~F_LEN_MASK) | (words & F_LEN_MASK));
}

// ---- addresses.cpp ------------------------------------------------------------
// (lookup_host, lookup_host6, n2mask and contigmask are declared in interp.h:
// other handlers use them too.)
void fill_ip(ipfw_insn_ip *cmd, char *av);
ipfw_insn *add_srcip(ipfw_insn *cmd, char *av);
ipfw_insn *add_dstip(ipfw_insn *cmd, char *av);
int fill_ip6(ipfw_insn_ip6 *cmd, char *av);
ipfw_insn *add_srcip6(ipfw_insn *cmd, char *av);
ipfw_insn *add_dstip6(ipfw_insn *cmd, char *av);
ipfw_insn *add_src(ipfw_insn *cmd, char *av, uint8_t proto);
ipfw_insn *add_dst(ipfw_insn *cmd, char *av, uint8_t proto);

// ---- operands.cpp -------------------------------------------------------------
// proto 0x1000: ether types (names from ether_types).
enum { STRTOPORT_ETHER = 0x1000 };
int strtoport(char *s, char **end, int base, int proto);
int fill_newports(ipfw_insn_u16 *cmd, char *av, int proto);
ipfw_insn *add_ports(ipfw_insn *cmd, char *av, int proto, int opcode);
void fill_flags(ipfw_insn *cmd, int opcode, const struct _s_x *flags, char *p);
void fill_icmptypes(ipfw_insn_u32 *cmd, char *av);
void fill_icmp6types(ipfw_insn_icmp6 *cmd, char *av);
void fill_reject_code(uint16_t *codep, char *str);
void fill_unreach6_code(uint16_t *codep, char *str);
int fill_ext6hdr(ipfw_insn *cmd, char *av);
void fill_flow6(ipfw_insn_u32 *cmd, char *av);
void fill_iface(ipfw_insn_if *cmd, char *arg);
void get_mac_addr_mask(const char *p, uint8_t *addr, uint8_t *mask);
ipfw_insn *add_mac(ipfw_insn *cmd, int ac, char *av[]);
ipfw_insn *add_mactype(ipfw_insn *cmd, int ac, char *av);

// ---- rulehead.cpp -------------------------------------------------------------
ipfw_insn *next_cmd(ipfw_insn *cmd);
void fill_cmd(ipfw_insn *cmd, int opcode, int flags, uint16_t arg);
ipfw_insn *add_proto0(ipfw_insn *cmd, char *av, uint8_t *protop);
ipfw_insn *add_proto_compat(ipfw_insn *cmd, char *av, uint8_t *protop);

// The compiler state of one compilation.
struct rule_state {
    struct ip_fw *rule;
    ipfw_insn *cmd;         // next instruction in cmdbuf
    ipfw_insn *action;      // next instruction in actbuf
    ipfw_insn *first_cmd;   // where the match part begins
    ipfw_insn *prev;        // last retained match instruction, target of "or"
    int open_par;
    uint8_t proto;
    double match_prob;
    ipfw_insn *have_state;  // keep-state/limit, or the check-state action
    ipfw_insn *have_log;
    ipfw_insn *have_tag;
    ipfw_insn *have_altq;   // older interface only
};

// A tag-style numeric argument: tablearg, or a whole decimal 1..65534.
uint16_t tag_argument(const char *keyword, int ac, char *av[]);

// ---- ruleopts.cpp ---------------------------------------------------------------
ipfw_insn *add_proto(ipfw_insn *cmd, char *av, uint8_t *protop);
void fill_comment(ipfw_insn *cmd, int ac, char **av);
// The options after the destination ports (or from the first word of the
// match part when it is no protocol).
void rule_compile_options(rule_state &st, int ac, char **av);
// Assembles the final instruction list in rulebuf and sends it.
void rule_assemble_and_install(rule_state &st);

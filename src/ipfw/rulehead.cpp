// The rule compiler, first half: the work areas, the instruction routines,
// and ipfw_add from the rule number to the destination ports: head (number,
// set, probability), action and its argument, action parameters (log, tag,
// untag), protocol, source and destination with "not" and or-blocks. The
// options, the assembly and the kernel request follow in ruleopts.cpp.
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipfw/compiler.h"
#include "ipfw/names.h"
#include "ipfw/printer.h"
#include "kernel/provider.h"
#include "misc.h"

// The simulated kernel's console prints rules with the rule printer.
[[maybe_unused]] static const bool printer_registered = (ipfw_printer_register(), true);

// A rule passes through these three word arrays, which compile_rule clears before it reads a word.
// The match part and the action parameters grow in cmdbuf, the action in actbuf, and
// rule_assemble_and_install gathers both behind the record header in rulebuf. The pointers in
// rule_state (cmd, action, prev, have_log and the like) point into them, so an instruction must
// not move before assembly. Being shared globals, they hold one rule at a time.
uint32_t rulebuf[IPFW_AREA_WORDS];
uint32_t cmdbuf[IPFW_AREA_WORDS];
uint32_t actbuf[IPFW_AREA_WORDS];

// Must not return to its caller: the code after each call relies on the condition it tested. The
// text is cut to fit msg, logged, and the throw unwinds to ipfw_add, which drops the half-built
// rule.
void rule_refuse(const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fw_log(LOG_T_FW, "%s", msg);
    throw rule_refused{};
}

// The build switch decides whether a missing word ends in fw_errx or only refuses this rule.
// Callers read *av right afterwards, so neither branch may come back.
void missing_word(const char *msg)
{
#if FW_MISSING_WORD_FATAL
    fw_errx(EX_FW_USAGE, "%s", msg);
#else
    rule_refuse("%s", msg);
#endif
}

// Words left from cmd to the end of its work area: cmdbuf + 10 gives IPFW_AREA_WORDS - 10.
int insn_room(const void *cmd)
{
    const uint32_t *p = (const uint32_t *)cmd;
    const uint32_t *areas[3] = {rulebuf, cmdbuf, actbuf};
    for (const uint32_t *a : areas)
        if (p >= a && p < a + IPFW_AREA_WORDS)
            return (int)(a + IPFW_AREA_WORDS - p);
    // The end addresses get a pass of their own, after the first has failed for all three areas.
    // The arrays may lie next to each other, and then the end of one is also the valid start of
    // another, which has to report full room instead of 0.
    for (const uint32_t *a : areas)
        if (p == a + IPFW_AREA_WORDS)
            return 0;
    // An instruction outside the three areas has no known end, so only the largest length its len
    // field can hold limits it.
    return F_LEN_MASK;
}

// Call this before writing past the header word of an instruction. next_cmd vouches for one word
// only, so the longer forms (log, limit, the 32-bit values) ask again for their full size.
void insn_need(const void *cmd, int words)
{
    if (insn_room(cmd) < words)
        rule_refuse("rule too long");
}

// Steps over a finished instruction, so its length must already be set; with length 0 it would
// return the same slot, cleared. The new header word is zeroed because "not" and "or" are later
// merged into its len byte, and a stale bit there would change the meaning of the rule.
ipfw_insn *next_cmd(ipfw_insn *cmd)
{
    cmd = (ipfw_insn *)((uint32_t *)cmd + F_LEN(cmd));
    insn_need(cmd, 1);
    memset(cmd, 0, sizeof *cmd);
    return cmd;
}

// Makes a one-word instruction. F_NOT and F_OR already in len survive, so a "not" read before its
// operand still applies, while any old length is replaced by 1: a len holding just F_NOT becomes
// F_NOT | 1. Other bits in flags are dropped.
void fill_cmd(ipfw_insn *cmd, int opcode, int flags, uint16_t arg)
{
    cmd->opcode = (uint8_t)opcode;
    cmd->len = (uint8_t)(((cmd->len | flags) & (F_NOT | F_OR)) | 1);
    cmd->arg1 = arg;
}

// Takes a positive decimal number or a protocol name. "6" is used as it is, "tcp" and "6x" go to
// the name lookup, and "0" or "-1" give nullptr. On nullptr neither cmd nor *protop has been
// touched, so the caller can try the same word as something else.
ipfw_insn *add_proto0(ipfw_insn *cmd, char *av, uint8_t *protop)
{
    char *ep;
    long proto = strtol(av, &ep, 10);
    if (*ep != '\0' || ep == av || proto <= 0) {
        // A number that is no protocol number is no name either.
        int number;
        if ((*ep == '\0' && ep != av) || !names_protocol_name(av, &number))
            return nullptr;
        proto = number;
    }
    fill_cmd(cmd, O_PROTO, 0, (uint16_t)proto);
    *protop = (uint8_t)proto;
    return cmd;
}

// Only the local av is redirected, so the caller's word stays as typed for later messages. The
// replacement words are arrays because add_proto takes a writable char pointer.
ipfw_insn *add_proto_compat(ipfw_insn *cmd, char *av, uint8_t *protop)
{
    // The protocol place reads what the "proto" option reads, and also the
    // long names of the two families.
    static char ip4[] = "ip4", ip6[] = "ip6";
    if (strcmp(av, "ipv4") == 0)
        av = ip4;
    else if (strcmp(av, "ipv6") == 0)
        av = ip6;
    return add_proto(cmd, av, protop);
}

// Returns 1 to IP_FW_TABLEARG - 1 for a number, or IP_FW_TABLEARG itself for "tablearg"; the range
// keeps a typed number from being taken for that marker. It reads av[0] without consuming it, so
// the caller steps over the word.
uint16_t tag_argument(const char *keyword, int ac, char *av[])
{
    if (ac <= 0)
        fw_errx(EX_FW_USAGE, "%s: missing argument", keyword);
    const char *w = av[0];
    if (_substrcmp(w, "tablearg") == 0)
        return IP_FW_TABLEARG;
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character has to be a digit.
    if (!isdigit((unsigned char)*w))
        fw_errx(EX_FW_DATAERR, "%s: invalid argument: %s", keyword, w);
    char *e;
    // strtoul sets errno on overflow but never clears it, so an old ERANGE would otherwise reject
    // a good number.
    errno = 0;
    unsigned long v = strtoul(w, &e, 10);
    if (*e != '\0')
        fw_errx(EX_FW_DATAERR, "%s: invalid argument: %s", keyword, w);
    if (errno == ERANGE || v < 1 || v > IP_FW_TABLEARG - 1)
        fw_errx(EX_FW_DATAERR, "%s: argument is out of range (%u..%u): %s", keyword, 1u,
                (unsigned)(IP_FW_TABLEARG - 1), w);
    return (uint16_t)v;
}

namespace {

// The cast matters: isdigit is undefined for negative values, which a plain char above 127 can be.
bool begins_with_digit(const char *s) { return isdigit((unsigned char)*s) != 0; }

// The leading decimal value of a word that begins with a digit, saturated.
unsigned long leading_decimal(const char *s)
{
    // Text after the digits is ignored, so "100abc" gives 100. An overflow becomes the largest
    // value, which makes the callers' upper limit tests fail instead of letting a wrapped number
    // through.
    errno = 0;
    unsigned long v = strtoul(s, nullptr, 10);
    return errno == ERANGE ? ~0ul : v;
}

// The numeric argument of pipe, queue, skipto, divert, tee, netgraph,
// ngtee and nat.
void action_number(ipfw_insn *action, const char *actword, int &ac, char **&av, bool service)
{
    // Stores the argument in arg1 and consumes the word through the references. Digits are tried
    // first, then "tablearg", and only with service set (divert and tee) a service name, so "pipe
    // 10" gives arg1 10 and a numeric word never reaches the name lookup.
    if (ac == 0)
        fw_errx(EX_FW_USAGE, "missing argument for %s", actword);
    if (begins_with_digit(*av)) {
        unsigned long n = leading_decimal(*av);
        // The test is on the full value, before the cut to 16 bits: 65537 would otherwise pass as
        // 1. Leaving out IP_FW_TABLEARG keeps that value for the keyword.
        if (n < 1 || n > IP_FW_TABLEARG - 1)
            fw_errx(EX_FW_DATAERR, "illegal argument for %s", actword);
        action->arg1 = (uint16_t)n;
    } else if (_substrcmp(*av, "tablearg") == 0) {
        action->arg1 = IP_FW_TABLEARG;
    } else if (service) {
        int port;
        if (!names_service(*av, "divert", &port))
            fw_errx(EX_FW_DATAERR, "illegal divert/tee port");
        action->arg1 = (uint16_t)port;
    } else {
        fw_errx(EX_FW_DATAERR, "illegal argument for %s", actword);
    }
    ac--;
    av++;
}

void action_forward(ipfw_insn *action, int &ac, char **&av)
{
    if (ac == 0)
        missing_word("missing forward address[:port]");
    // The action slot is viewed as the longer form with a socket address behind the header. The
    // length has to cover that address, since next_cmd and the assembly move and copy by it.
    ipfw_insn_sa *p = (ipfw_insn_sa *)action;
    action->opcode = O_FORWARD_IP;
    action->len = F_INSN_SIZE(ipfw_insn_sa);
    memset(&p->sa, 0, sizeof p->sa);
    p->sa.sin_family = AF_INET;
    // The current interface leaves the length byte 0.
#if KOLVD_FW_ABI < 73
    p->sa.sin_len = sizeof p->sa;
#endif

    char *s = *av;
    char *sep = strchr(s, ':');
    if (sep == nullptr)
        sep = strchr(s, ',');
    std::string host(s, sep ? (size_t)(sep - s) : strlen(s));
    if (sep != nullptr) {
        // end == sep + 1 means no character was converted, which catches a separator with nothing
        // usable behind it.
        char *end;
        int port = strtoport(sep + 1, &end, 0, 0);
        // A port beyond 16 bits is refused rather than cut.
        if (end == sep + 1 || port < 0 || port > 65535)
            fw_errx(EX_FW_DATAERR, "illegal forwarding port ``%s''", sep + 1);
        p->sa.sin_port = (uint16_t)port; // host order
    }
    // "tablearg" is stored as the address INADDR_ANY and has to be tested before the lookup, which
    // would treat it as a host name.
    if (_substrcmp(host.c_str(), "tablearg") == 0)
        p->sa.sin_addr.s_addr = INADDR_ANY;
    else if (lookup_host(host.c_str(), &p->sa.sin_addr) != 0)
        fw_errx(EX_FW_NOHOST, "hostname ``%s'' unknown", host.c_str());
    ac--;
    av++;
}

#if KOLVD_FW_ABI >= 73
void action_setfib(ipfw_insn *action, int &ac, char **&av)
{
    if (ac == 0)
        missing_word("missing fib number");
    action->opcode = O_SETFIB;
    unsigned long n = leading_decimal(*av);
    action->arg1 = (uint16_t)n;
    // The number of routing tables comes from the running kernel, so the same rule can pass on one
    // host and fail on another. With net.fibs at 16, the numbers 0 to 15 are accepted.
    int numfibs = 0;
    size_t intsize = sizeof numfibs;
    if (kern_sysctlbyname("net.fibs", &numfibs, &intsize, nullptr, 0) == -1)
        fw_errx(EX_FW_DATAERR, "fibs not suported.\n");
    // n is compared in full, not as the value cut into arg1. A negative count is caught first
    // because the cast would turn it into a huge limit.
    if (numfibs < 0 || n >= (unsigned long)numfibs)
        fw_errx(EX_FW_DATAERR, "fib too large.\n");
    ac--;
    av++;
}
#endif

// The action word and its argument, into actbuf.
void compile_action(rule_state &st, int &ac, char **&av)
{
    if (ac == 0)
        missing_word("missing action");
    const char *actword = *av;
    int tok = match_token(rule_actions, actword);
    // The action word is consumed before the switch, so each case finds its own argument at *av.
    // The "//" case has to undo this step.
    ac--;
    av++;
    ipfw_insn *action = st.action;
    // One word is the default length; the forward and nat cases replace it with their larger size.
    action->len = 1;
    switch (tok) {
    case TOK_CHECKSTATE:
        // have_state now points at the start of actbuf. The assembly compares against that address
        // to tell check-state from keep-state and limit, whose instructions lie in cmdbuf.
        st.have_state = action;
        action->opcode = O_CHECK_STATE;
        break;
    case TOK_ACCEPT:
        action->opcode = O_ACCEPT;
        break;
    case TOK_DENY:
        action->opcode = O_DENY;
        action->arg1 = 0;
        break;
    case TOK_REJECT:
        // reject, reset and unreach share one opcode and differ only in the code in arg1; reset6
        // and unreach6 do the same with O_UNREACH6.
        action->opcode = O_REJECT;
        action->arg1 = 1; // host unreachable
        break;
    case TOK_RESET:
        action->opcode = O_REJECT;
        action->arg1 = ICMP_REJECT_RST;
        break;
    case TOK_RESET6:
        action->opcode = O_UNREACH6;
        action->arg1 = ICMP6_UNREACH_RST;
        break;
    case TOK_UNREACH:
        action->opcode = O_REJECT;
        if (ac == 0)
            missing_word("missing reject code");
        fill_reject_code(&action->arg1, *av);
        ac--;
        av++;
        break;
    case TOK_UNREACH6:
        action->opcode = O_UNREACH6;
        if (ac == 0)
            missing_word("missing unreach code");
        fill_unreach6_code(&action->arg1, *av);
        ac--;
        av++;
        break;
    case TOK_COUNT:
        action->opcode = O_COUNT;
        break;
    case TOK_NAT:
        action->opcode = O_NAT;
        // The nat form is longer than a header. Its length is set before the argument is read, as
        // action_number writes only arg1.
        action->len = F_INSN_SIZE(ipfw_insn_nat);
#if FW_NAT_PLAIN_NUMBER
        if (ac == 0)
            fw_errx(EX_FW_USAGE, "missing nat number");
        action->arg1 = (uint16_t)leading_decimal(*av);
        ac--;
        av++;
#else
        action_number(action, actword, ac, av, false);
#endif
        break;
    case TOK_QUEUE:
        action->opcode = O_QUEUE;
        action_number(action, actword, ac, av, false);
        break;
    case TOK_PIPE:
        action->opcode = O_PIPE;
        action_number(action, actword, ac, av, false);
        break;
    case TOK_SKIPTO:
        action->opcode = O_SKIPTO;
        action_number(action, actword, ac, av, false);
        break;
    case TOK_NETGRAPH:
        action->opcode = O_NETGRAPH;
        action_number(action, actword, ac, av, false);
        break;
    case TOK_NGTEE:
        action->opcode = O_NGTEE;
        action_number(action, actword, ac, av, false);
        break;
    case TOK_DIVERT:
        action->opcode = O_DIVERT;
        action_number(action, actword, ac, av, true);
        break;
    case TOK_TEE:
        action->opcode = O_TEE;
        action_number(action, actword, ac, av, true);
        break;
    case TOK_FORWARD:
        action_forward(action, ac, av);
        break;
#if KOLVD_FW_ABI >= 73
    case TOK_SETFIB:
        action_setfib(action, ac, av);
        break;
#endif
    case TOK_COMMENT:
        // "//" is left for the options, where it begins the comment.
        action->opcode = O_COUNT;
        // Gives the word back. It is then met again at the protocol place, where a word that is no
        // protocol starts the options, and the rule counts packets as its action.
        ac++;
        av--;
        break;
    default:
        fw_errx(EX_FW_DATAERR, "invalid action %s\n", actword);
    }
    // From here st.action marks the end of the action list, not the action. The assembly copies
    // from the start of actbuf up to this point.
    st.action = next_cmd(action);
}

// log [logamount N], tag N, untag N (and altq NAME on the older interface),
// in any order, into cmdbuf.
void compile_action_params(rule_state &st, int &ac, char **&av)
{
    // Each round turns one parameter into one instruction and remembers it in a have_ pointer,
    // which also detects repeats. The first word outside the table ends the loop unconsumed and is
    // left for the protocol.
    while (ac > 0) {
        int tok = match_token(rule_action_params, *av);
        if (tok < 0)
            break;
        ipfw_insn *cmd = st.cmd;
        switch (tok) {
        case TOK_LOG: {
            if (st.have_log != nullptr)
                fw_errx(EX_FW_DATAERR, "log cannot be specified more than once");
            // Asked for before anything past the header is written, since only the header word is
            // known to fit.
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_log));
            st.have_log = cmd;
            ipfw_insn_log *c = (ipfw_insn_log *)cmd;
            cmd->opcode = O_LOG;
            cmd->len = F_INSN_SIZE(ipfw_insn_log);
            c->log_left = 0;
            ac--;
            av++;
            // "log logamount 100" takes three words and sets max_log to 100. A plain "log" takes
            // the kernel's verbose_limit at the time the rule is compiled, so a later change of
            // that setting does not alter the stored value.
            if (ac > 0 && _substrcmp(*av, "logamount") == 0) {
                ac--;
                av++;
                if (ac == 0)
                    missing_word("logamount requires argument");
                int l = leading_int(*av);
                if (l < 0)
                    fw_errx(EX_FW_DATAERR, "logamount must be positive");
                c->max_log = (uint32_t)l;
                ac--;
                av++;
            } else {
                int l = 0;
                size_t len = sizeof l;
                if (kern_sysctlbyname("net.inet.ip.fw.verbose_limit", &l, &len, nullptr, 0) == -1)
                    fw_errx(1, "sysctlbyname(\"%s\")", "net.inet.ip.fw.verbose_limit");
                c->max_log = (uint32_t)l;
            }
            break;
        }
        case TOK_TAG:
        case TOK_UNTAG: {
            if (st.have_tag != nullptr)
                fw_errx(EX_FW_USAGE, "tag and untag cannot be specified more than once");
            const char *kw = *av;
            // Looks one word ahead without consuming; with "tag" as the last word the count passed
            // is 0 and tag_argument reports it. Keyword and number are then stepped over together.
            uint16_t tag = tag_argument(kw, ac - 1, av + 1);
            st.have_tag = cmd;
            // untag is the tag instruction with F_NOT set, which is why both share have_tag and
            // exclude each other.
            fill_cmd(cmd, O_TAG, tok == TOK_TAG ? 0 : F_NOT, tag);
            ac -= 2;
            av += 2;
            break;
        }
#if KOLVD_FW_ABI < 73
        case TOK_ALTQ: {
            ac--;
            av++;
            if (ac == 0)
                fw_errx(EX_FW_USAGE, "missing altq queue name");
            if (st.have_altq != nullptr)
                fw_errx(EX_FW_DATAERR, "altq cannot be specified more than once");
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_altq));
            st.have_altq = cmd;
            cmd->opcode = O_ALTQ;
            cmd->len = F_INSN_SIZE(ipfw_insn_altq);
            ((ipfw_insn_altq *)cmd)->qid = altq_name_to_qid(*av);
            ac--;
            av++;
            break;
        }
        default:
            break; // not reached: every row of the table is handled
#else
        case TOK_ALTQ:
        default:
            // This kernel interface has no ALTQ queue lookup behind "altq".
            rule_refuse("altq is not supported here");
#endif
        }
        // The parameter instructions stay in cmdbuf ahead of the match part; the assembly skips
        // them there and copies them through the have_ pointers.
        st.cmd = next_cmd(cmd);
    }
}

// The three procedures of the match part.
struct match_part {
    // References, so a word consumed here is also consumed for compile_rule. In st, cmd is the
    // free slot, prev the last kept operand that an "or" may mark, and open_par tells whether a
    // brace is open.
    rule_state &st;
    int &ac;
    char **&av;

    void block_start()
    {
        if (ac > 0 && (**av == '(' || **av == '{')) {
            if (st.open_par)
                fw_errx(EX_FW_USAGE, "nested \"(\" not allowed\n");
            // Forgetting prev keeps an "or" straight after the brace from marking an instruction
            // that lies before the block.
            st.prev = nullptr;
            st.open_par = 1;
            // A lone brace is consumed as a word. In "{any" the memmove shifts four bytes, "any"
            // and its terminating zero, so the words of av must be writable.
            if ((*av)[1] == '\0') {
                ac--;
                av++;
            } else {
                // The brace written against the operand: drop it in place
                // (the front end frees the word it allocated).
                memmove(*av, *av + 1, strlen(*av));
            }
        }
    }

    void negation()
    {
        if (ac > 0 && _substrcmp(*av, "not") == 0) {
            // The flag goes into the still empty slot, where fill_cmd later keeps it. If it is
            // already there, an earlier "not" is still waiting for its instruction.
            if (st.cmd->len & F_NOT)
                fw_errx(EX_FW_USAGE, "double \"not\" not allowed\n");
            st.cmd->len |= F_NOT;
            ac--;
            av++;
        }
    }

    // After an operand: true when "or" follows (and was consumed).
    bool or_follows()
    {
        if (ac > 0 && _substrcmp(*av, "or") == 0) {
            // "{ tcp or udp }" marks the tcp instruction with F_OR. "tcp or udp" without braces
            // fails on open_par, and "{ ip or tcp }" fails on prev, because "ip" produces no
            // instruction that could carry the flag.
            if (st.prev == nullptr || !st.open_par)
                fw_errx(EX_FW_DATAERR, "invalid OR block");
            st.prev->len |= F_OR;
            ac--;
            av++;
            return true;
        }
        return false;
    }

    void block_end()
    {
        if (st.open_par) {
            // The closing brace has to be a word of its own. An operand followed by neither "or"
            // nor a brace ends up in the error here.
            if (ac > 0 && (strcmp(*av, ")") == 0 || strcmp(*av, "}") == 0)) {
                st.prev = nullptr;
                st.open_par = 0;
                ac--;
                av++;
            } else {
                fw_errx(EX_FW_USAGE, "missing \")\"\n");
            }
        }
    }

    void retain()
    {
        // Operands that match everything leave the length at 0. Their slot is then used again for
        // the next operand, and prev stays as it was.
        if (F_LEN(st.cmd) > 0) {
            st.prev = st.cmd;
            st.cmd = next_cmd(st.cmd);
        }
    }

    // "from"/"to" and the address operand with its or-block.
    void address(bool source)
    {
        block_start();
        do {
            negation();
            if (ac == 0)
                missing_word(source ? "missing source address" : "missing dst address");
            // The protocol read earlier is passed along, so the protocol place must be compiled
            // before the addresses.
            ipfw_insn *r = source ? add_src(st.cmd, *av, st.proto) : add_dst(st.cmd, *av, st.proto);
            if (r == nullptr)
                fw_errx(EX_FW_USAGE, source ? "bad source address %s" : "bad destination address %s",
                        *av);
            ac--;
            av++;
            retain();
        } while (or_follows());
        block_end();
    }

    void ports(int opcode)
    {
        negation();
        // Ports are optional. "any" is consumed without an instruction, and a word that add_ports
        // turns down stays in place for "to" or the options. A "not" consumed just before it
        // remains as a flag in st.cmd and applies to the next instruction.
        if (ac > 0 && (_substrcmp(*av, "any") == 0 || add_ports(st.cmd, *av, st.proto, opcode))) {
            ac--;
            av++;
            retain();
        }
    }
};

void compile_rule(int ac, char **av)
{
    rule_state st{};
    st.match_prob = 1.0;
    // Everything is cleared for each rule: the record goes to the kernel as raw bytes, and words
    // left from the rule before would show up in fields this one never sets.
    memset(rulebuf, 0, sizeof rulebuf);
    memset(cmdbuf, 0, sizeof cmdbuf);
    memset(actbuf, 0, sizeof actbuf);
    st.rule = (struct ip_fw *)rulebuf;
    st.cmd = (ipfw_insn *)cmdbuf;
    st.action = (ipfw_insn *)actbuf;

    ac--; // the command word
    av++;

    // Without a leading digit the number stays 0. The head is read in a fixed order, number, set,
    // probability, and each part may be absent.
    if (ac > 0 && begins_with_digit(*av)) {
        unsigned long n = leading_decimal(*av);
        // Cutting to 16 bits would install the rule under another number.
        if (n > 65535)
            rule_refuse("illegal rule number %s", *av);
        st.rule->rulenum = (uint16_t)n;
        ac--;
        av++;
    }
    // Needs a word after "set" as well; a lone "set" at the end falls through and is judged as an
    // action.
    if (ac > 1 && _substrcmp(*av, "set") == 0) {
        // Tested whole: a number beyond 31 is refused, never cut to fit.
        unsigned long set = strtoul(av[1], nullptr, 10);
        if (set > IPFW_RESVD_SET)
            fw_errx(EX_FW_DATAERR, "illegal set %s", av[1]);
        st.rule->set = (uint8_t)set;
        ac -= 2;
        av += 2;
    }
    if (ac > 1 && _substrcmp(*av, "prob") == 0) {
        st.match_prob = strtod(av[1], nullptr);
        // Zero is refused and 1 allowed; 1 equals the default, so "prob 1" adds no instruction.
        if (!(st.match_prob > 0 && st.match_prob <= 1)) // NaN too
            fw_errx(EX_FW_DATAERR, "illegal match prob. %s", av[1]);
        ac -= 2;
        av += 2;
    }

    compile_action(st, ac, av);
    compile_action_params(st, ac, av);

    // Only check-state can have set this so far, as keep-state and limit are options and not read
    // yet.
    if (st.have_state != nullptr) { // check-state: no match part
        rule_assemble_and_install(st);
        return;
    }

    // The match part starts here, behind any log or tag instruction. Comparing st.cmd with this
    // mark tells whether a match instruction has been kept.
    st.first_cmd = st.cmd;
    match_part m{st, ac, av};

    // Protocol, or an or-block of protocols. A first word that is no
    // protocol begins the options.
    m.block_start();
    do {
        m.negation();
        if (ac == 0)
            missing_word("missing protocol");
        if (add_proto_compat(st.cmd, *av, &st.proto) != nullptr) {
            ac--;
            av++;
            m.retain();
        } else if (st.cmd == st.first_cmd) {
            // State from the protocol place carries over. For "{ in or out }" the brace is already
            // consumed and open_par is 1, so the options accept the "or" and the closing brace; a
            // "not" read before waits as F_NOT in st.cmd.
            rule_compile_options(st, ac, av);
            rule_assemble_and_install(st);
            return;
        } else {
            fw_errx(EX_FW_DATAERR, "invalid protocol ``%s''", *av);
        }
    } while (m.or_follows());
    m.block_end();

    if (ac == 0 || _substrcmp(*av, "from") != 0)
        fw_errx(EX_FW_USAGE, "missing ``from''");
    ac--;
    av++;
    m.address(true);
    m.ports(O_IP_SRCPORT);

    if (ac == 0 || _substrcmp(*av, "to") != 0)
        fw_errx(EX_FW_USAGE, "missing ``to''");
    ac--;
    av++;
    m.address(false);
    m.ports(O_IP_DSTPORT);

    rule_compile_options(st, ac, av);
    rule_assemble_and_install(st);
}

} // namespace

// av[0] is the command word, so the rule starts at av[1]. A refused rule returns just as an
// installed one does, and only the log tells them apart.
void ipfw_add(int ac, char *av[])
{
    try {
        compile_rule(ac, av);
    } catch (const rule_refused &) {
        // logged; nothing was installed
    }
}

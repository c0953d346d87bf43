// The rule compiler, second half: the match options after the destination
// ports, the comment, the assembly of the final instruction list from the
// three work areas, and the IP_FW_ADD request.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ipfw/compiler.h"
#include "ipfw/names.h"

// Turns the option words of a rule into match instructions and then builds the record that is sent
// to the kernel. The option loop goes on writing in cmdbuf where the protocol, address and port
// operands stopped, with pending "not" and "or" flags kept in the current and the previous
// instruction. Assembly then copies from cmdbuf and actbuf into rulebuf in the order the record
// needs, not the order typed, and measures the offsets on the way. It therefore has to run last
// and once for each cleared set of work areas. The protocol reader here serves both the protocol
// place and the "proto" option.
ipfw_insn *add_proto(ipfw_insn *cmd, char *av, uint8_t *protop)
{
    if (_substrcmp(av, "all") == 0 || strcmp(av, "ip") == 0) {
        *protop = 0;
        return cmd; // no instruction: any protocol
    }
    if (strcmp(av, "ip4") == 0) {
        fill_cmd(cmd, O_IP4, 0, 0);
        *protop = 0;
        return cmd;
    }
    if (strcmp(av, "ip6") == 0) {
        // The family is also reported through *protop, because the flow-id option is accepted only
        // while the stored protocol is IPPROTO_IPV6.
        fill_cmd(cmd, O_IP6, 0, 0);
        *protop = IPPROTO_IPV6;
        return cmd;
    }
    return add_proto0(cmd, av, protop);
}

void fill_comment(ipfw_insn *cmd, int ac, char **av)
{
    cmd->opcode = O_NOP;
    // Drops any length but keeps the flags. If there is no text, the length stays 0 and the option
    // loop keeps no instruction, so a bare "//" leaves no trace.
    cmd->len &= (F_NOT | F_OR);
    size_t l = 0;
    // Each word counts one byte more, for the blank behind it; the last blank becomes the
    // terminating zero. "web server" gives 4 + 7 = 11.
    for (int i = 0; i < ac; i++)
        l += strlen(av[i]) + 1;
    if (l == 0)
        return;
    // The joined text with its terminating zero may take 84 bytes.
    if (l > 84)
        fw_errx(EX_FW_DATAERR, "comment too long (max 80 chars)");
    // One header word plus the text rounded up to whole words: 11 bytes need 1 + 14 / 4 = 4 words,
    // and the limit of 84 bytes needs 22.
    int words = 1 + (int)(l + 3) / 4;
    insn_need(cmd, words);
    char *p = (char *)(cmd + 1);
    // Clears the full text space first, so the padding behind the terminating zero is zero too.
    memset(p, 0, (size_t)(words - 1) * 4);
    for (int i = 0; i < ac; i++) {
        size_t n = strlen(av[i]);
        memcpy(p, av[i], n);
        p += n;
        *p++ = ' ';
    }
    *(p - 1) = '\0';
    set_len(cmd, words);
}

namespace {

// Base 0 reads "0x10" as 16 and "010" as 8. A word that is no number gives 0, and callers cut the
// result to the width of their field.
unsigned long number(const char *s) { return strtoul(s, nullptr, 0); }

// A whole number with base detection.
bool whole_number(const char *s, unsigned long *v)
{
    // Succeeds only if the whole word was used, and an empty word fails. uid and gid rely on this
    // to tell "1000", an id, from "1000a", a name.
    char *e;
    *v = strtoul(s, &e, 0);
    return e != s && *e == '\0';
}

// iplen, ipid, ipttl, tcpdatalen: a value, or a list in the port-list form.
void value_or_list(ipfw_insn *cmd, int opcode, char *word, const char *bad)
{
    // "64" becomes a one-word instruction with 64 in arg1, while "40-60" or "40,60" goes through
    // the port-list writer under the given opcode. bad is used as a format and has to hold exactly
    // one %s.
    if (strpbrk(word, "-,") != nullptr) {
        if (add_ports(cmd, word, 0, opcode) == nullptr)
            fw_errx(EX_FW_DATAERR, bad, word);
    } else {
        fill_cmd(cmd, opcode, 0, (uint16_t)number(word));
    }
}

} // namespace

void rule_compile_options(rule_state &st, int ac, char **av)
{
    // Marks a rule whose options begin before any match instruction has been kept. This must be
    // tested before the loop, which moves st.cmd.
    if (ac > 0 && st.cmd == st.first_cmd)
        st.rule->_pad = 1;
    // An "or" at the start of the options must not mark the last address or port instruction.
    st.prev = nullptr;

    while (ac > 0) {
        ipfw_insn *cmd = st.cmd;
        ipfw_insn_u32 *cmd32 = (ipfw_insn_u32 *)cmd;
        char *s = *av;
        // "!in" is "not in" written as one word. The flag goes into the empty slot and s moves on
        // to the bare option name, which is also what the error message at the end shows.
        if (*s == '!') {
            if (cmd->len & F_NOT)
                fw_errx(EX_FW_USAGE, "double \"not\" not allowed\n");
            cmd->len = F_NOT;
            s++;
        }
        int tok = match_token(rule_options, s);
        // From here *av is the option's argument, if there is one; s still points at the option
        // word.
        ac--;
        av++;

        // A required word: logged when missing.
        auto need = [&](const char *msg) {
            if (ac == 0)
                missing_word(msg);
        };
        auto consume = [&]() {
            ac--;
            av++;
        };

        switch (tok) {
        // Writes a flag but no length, so the slot is not kept at the end of the round and the
        // next option finds the flag in it.
        case TOK_NOT:
            if (cmd->len & F_NOT)
                fw_errx(EX_FW_USAGE, "double \"not\" not allowed\n");
            cmd->len = F_NOT;
            break;
        case TOK_OR:
            // The flag belongs to the option before the "or", so one must have been kept since the
            // brace opened.
            if (st.prev == nullptr || !st.open_par)
                fw_errx(EX_FW_USAGE, "invalid \"or\" block\n");
            st.prev->len |= F_OR;
            break;
        case TOK_STARTBRACE:
            if (st.open_par)
                fw_errx(EX_FW_USAGE, "+nested \"(\" not allowed\n");
            st.open_par = 1;
            break;
        case TOK_ENDBRACE:
            if (!st.open_par)
                fw_errx(EX_FW_USAGE, "+missing \")\"\n");
            st.open_par = 0;
            // With prev cleared, a later block cannot reach back into this one.
            st.prev = nullptr;
            break;
        case TOK_IN:
            fill_cmd(cmd, O_IN, 0, 0);
            break;
        case TOK_OUT:
            // Toggling instead of setting makes "not out" come out right: the F_NOT already
            // present is removed and a plain O_IN remains.
            cmd->len ^= F_NOT; // out is "not in"
            fill_cmd(cmd, O_IN, 0, 0);
            break;
        case TOK_LAYER2:
            fill_cmd(cmd, O_LAYER2, 0, 0);
            break;
        case TOK_DIVERTED:
            // 3 is the two narrower forms together, 1 for loopback and 2 for output.
            fill_cmd(cmd, O_DIVERTED, 0, 3);
            break;
        case TOK_DIVERTEDLOOPBACK:
            fill_cmd(cmd, O_DIVERTED, 0, 1);
            break;
        case TOK_DIVERTEDOUTPUT:
            fill_cmd(cmd, O_DIVERTED, 0, 2);
            break;
        case TOK_FRAG:
            fill_cmd(cmd, O_FRAG, 0, 0);
            break;
        case TOK_ESTAB:
            fill_cmd(cmd, O_ESTAB, 0, 0);
            break;
        case TOK_SETUP:
            // The low byte holds flags that must be set, the high byte flags that must be clear:
            // 0x02 | 0x1000 = 0x1002.
            fill_cmd(cmd, O_TCPFLAGS, 0, 0x02 | (0x10 << 8)); // syn,!ack
            break;
        case TOK_VERREVPATH:
            fill_cmd(cmd, O_VERREVPATH, 0, 0);
            break;
        case TOK_VERSRCREACH:
            fill_cmd(cmd, O_VERSRCREACH, 0, 0);
            break;
        case TOK_ANTISPOOF:
            fill_cmd(cmd, O_ANTISPOOF, 0, 0);
            break;
        case TOK_IPSEC:
            fill_cmd(cmd, O_IPSEC, 0, 0);
            break;
        case TOK_IPV6:
            fill_cmd(cmd, O_IP6, 0, 0);
            break;
        case TOK_IPV4:
            fill_cmd(cmd, O_IP4, 0, 0);
            break;

        case TOK_KEEPSTATE:
            if (st.open_par)
                fw_errx(EX_FW_USAGE, "keep-state cannot be part of an or block");
            if (st.have_state != nullptr)
                fw_errx(EX_FW_USAGE, "only one of keep-state and limit is allowed");
            // Remembered because the assembly takes this instruction out of its typed place and
            // puts it behind all other matches. The same pointer keeps keep-state and limit from
            // being used together.
            st.have_state = cmd;
            fill_cmd(cmd, O_KEEP_STATE, 0, 0);
            break;
        case TOK_LIMIT: {
            if (st.open_par)
                fw_errx(EX_FW_USAGE, "limit cannot be part of an or block");
            if (st.have_state != nullptr)
                fw_errx(EX_FW_USAGE, "only one of keep-state and limit is allowed");
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_limit));
            st.have_state = cmd;
            ipfw_insn_limit *c = (ipfw_insn_limit *)cmd;
            cmd->len = F_INSN_SIZE(ipfw_insn_limit); // never negated
            cmd->opcode = O_LIMIT;
            c->_pad = 0;
            c->limit_mask = 0;
            c->conn_limit = 0;
            // Collects mask words until one is not in the table; that word has to be the limit.
            // "limit src-addr dst-port 10" sets two mask bits and then conn_limit to 10.
            while (ac > 0) {
                int v = match_token(limit_masks, *av);
                if (v <= 0)
                    break;
                c->limit_mask |= (uint8_t)v;
                consume();
            }
            if (c->limit_mask == 0)
                fw_errx(EX_FW_USAGE, "limit: missing limit mask");
            // Borrows the tag reader for its range and for its message when no word is left, so
            // consume() is reached only with a word there.
            c->conn_limit = tag_argument("limit", ac, av);
            consume();
            break;
        }

        case TOK_TAGGED:
            // A list or range goes to the port-list writer. A missing word falls to the else
            // branch, where tag_argument reports it.
            if (ac > 0 && strpbrk(*av, "-,") != nullptr) {
                if (add_ports(cmd, *av, 0, O_TAGGED) == nullptr)
                    fw_errx(EX_FW_DATAERR, "tagged: invalid tag list: %s", *av);
            } else {
                uint16_t tag = tag_argument("tagged", ac, av);
                fill_cmd(cmd, O_TAGGED, 0, tag);
            }
            consume();
            break;

        case TOK_UID: {
            need("uid requires argument");
            unsigned long id, uid;
            // A whole number is looked up as an id, anything else as a name, and either lookup has
            // to succeed. gid below works the same way.
            if (!(whole_number(*av, &id) ? names_user_id(id, &uid) : names_user(*av, &uid)))
                fw_errx(EX_FW_DATAERR, "uid \"%s\" nonexistent", *av);
            // The value lies in the second word, so room for it is checked before it is written.
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd32->d[0] = (uint32_t)uid;
            cmd->opcode = O_UID;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            consume();
            break;
        }
        case TOK_GID: {
            need("gid requires argument");
            unsigned long id, gid;
            if (!(whole_number(*av, &id) ? names_group_id(id, &gid) : names_group(*av, &gid)))
                fw_errx(EX_FW_DATAERR, "gid \"%s\" nonexistent", *av);
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd32->d[0] = (uint32_t)gid;
            cmd->opcode = O_GID;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            consume();
            break;
        }
        case TOK_JAIL: {
            need("jail requires argument");
            char *e;
            long j = strtol(*av, &e, 0);
            // Refuses a word with no digits, with text behind the number, or with a negative
            // value.
            if (e == *av || *e != '\0' || j < 0)
                fw_errx(EX_FW_DATAERR, "jail requires prison ID");
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd32->d[0] = (uint32_t)j;
            cmd->opcode = O_JAIL;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            consume();
            break;
        }

        case TOK_XMIT:
        case TOK_RECV:
        case TOK_VIA:
            need("recv, xmit, via require interface name or address");
            fill_iface((ipfw_insn_if *)cmd, *av);
            consume();
            // The three options share one instruction layout and differ in the opcode. It is set
            // only if fill_iface produced a length, so "any" leaves the slot free.
            if (F_LEN(cmd) == 0) // "any"
                break;
            cmd->opcode = tok == TOK_XMIT ? O_XMIT : tok == TOK_RECV ? O_RECV : O_VIA;
            break;

#if KOLVD_FW_ABI >= 73
        case TOK_FIB:
            need("fib requires fib number");
            fill_cmd(cmd, O_FIB, 0, (uint16_t)number(*av));
            consume();
            break;
#endif

        case TOK_IPOPTS:
            need("missing argument for ipoptions");
            fill_flags(cmd, O_IPOPT, f_ipopts, *av);
            consume();
            break;
        case TOK_IPTOS:
            need("missing argument for iptos");
            fill_flags(cmd, O_IPTOS, f_iptos, *av);
            consume();
            break;
        case TOK_TCPFLAGS:
            need("missing argument for tcpflags");
            fill_flags(cmd, O_TCPFLAGS, f_tcpflags, *av);
            consume();
            break;
        case TOK_TCPOPTS:
            need("missing argument for tcpoptions");
            fill_flags(cmd, O_TCPOPTS, f_tcpopts, *av);
            consume();
            break;

        case TOK_IPLEN:
            need("iplen requires length");
            value_or_list(cmd, O_IPLEN, *av, "invalid ip len %s");
            consume();
            break;
        case TOK_IPID:
            need("ipid requires id");
            value_or_list(cmd, O_IPID, *av, "invalid ipid %s");
            consume();
            break;
        case TOK_IPTTL:
            need("ipttl requires TTL");
            value_or_list(cmd, O_IPTTL, *av, "invalid ipttl %s");
            consume();
            break;
        case TOK_TCPDATALEN:
            need("tcpdatalen requires length");
            value_or_list(cmd, O_TCPDATALEN, *av, "invalid tcpdata len %s");
            consume();
            break;
        case TOK_IPPRECEDENCE:
            need("ipprecedence requires value");
            // The three precedence bits are moved to the top of the type-of-service byte: 5 gives
            // 5 << 5 = 160. Higher bits of the argument are masked off.
            fill_cmd(cmd, O_IPPRECEDENCE, 0, (uint16_t)((number(*av) & 7) << 5));
            consume();
            break;
        case TOK_IPVER:
            need("ipver requires version");
            fill_cmd(cmd, O_IPVER, 0, (uint16_t)number(*av));
            consume();
            break;
        case TOK_TCPSEQ:
        case TOK_TCPACK:
            need("tcpseq/tcpack requires argument");
            insn_need(cmd, F_INSN_SIZE(ipfw_insn_u32));
            // Sequence and acknowledgement numbers are stored in network byte order, and so is the
            // window below, while iplen and the other plain values stay in host order.
            cmd32->d[0] = htonl((uint32_t)number(*av));
            cmd->opcode = tok == TOK_TCPSEQ ? O_TCPSEQ : O_TCPACK;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            consume();
            break;
        case TOK_TCPWIN:
            need("tcpwin requires length");
            fill_cmd(cmd, O_TCPWIN, 0, htons((uint16_t)number(*av)));
            consume();
            break;
        case TOK_ICMPTYPES:
            need("icmptypes requires list of types");
            fill_icmptypes(cmd32, *av);
            consume();
            break;
        case TOK_ICMP6TYPES:
            need("icmptypes requires list of types");
            fill_icmp6types((ipfw_insn_icmp6 *)cmd, *av);
            consume();
            break;
        case TOK_EXT6HDR:
            need("missing argument for ext6hdr");
            fill_ext6hdr(cmd, *av);
            consume();
            break;
        case TOK_FLOWID:
            // st.proto is IPPROTO_IPV6 after "ip6" or "ipv6" at the protocol place, or after an
            // earlier "proto ip6" option.
            if (st.proto != IPPROTO_IPV6)
                fw_errx(EX_FW_USAGE, "flow-id filter is active only for ipv6 protocol\n");
            need("missing argument for flow-id");
            fill_flow6(cmd32, *av);
            consume();
            break;

        case TOK_SRCIP:
            need("missing source IP");
            add_srcip(cmd, *av);
            consume();
            break;
        case TOK_DSTIP:
            need("missing destination IP");
            add_dstip(cmd, *av);
            consume();
            break;
        case TOK_SRCIP6:
            need("missing source IP6");
            add_srcip6(cmd, *av);
            consume();
            break;
        case TOK_DSTIP6:
            need("missing destination IP6");
            add_dstip6(cmd, *av);
            consume();
            break;
        case TOK_SRCPORT:
            need("missing source port");
            // "any" is tested first, so it never reaches add_ports; the word is consumed and no
            // instruction is kept.
            if (_substrcmp(*av, "any") != 0 && add_ports(cmd, *av, st.proto, O_IP_SRCPORT) == nullptr)
                fw_errx(EX_FW_DATAERR, "invalid source port %s", *av);
            consume();
            break;
        case TOK_DSTPORT:
            need("missing destination port");
            if (_substrcmp(*av, "any") != 0 && add_ports(cmd, *av, st.proto, O_IP_DSTPORT) == nullptr)
                fw_errx(EX_FW_DATAERR, "invalid destination port %s", *av);
            consume();
            break;
        case TOK_PROTO:
            need("missing protocol");
            // Replaces the stored protocol, which port and flow-id options further on read. Order
            // therefore counts: "proto ip6" has to come before "flow-id" in a rule that did not
            // start with an IPv6 protocol.
            if (add_proto(cmd, *av, &st.proto) == nullptr)
                fw_errx(EX_FW_DATAERR, "invalid protocol ``%s''", *av);
            consume();
            break;
        case TOK_MAC:
            add_mac(cmd, ac, av);
            // add_mac reads both of its words from av, so the step over them is made here in one
            // go.
            ac -= 2;
            av += 2;
            break;
        case TOK_MACTYPE:
            need("missing mac type");
            // The type is tried first, and "any" is accepted only after add_mactype has returned
            // nullptr for it.
            if (add_mactype(cmd, ac, *av) == nullptr && strcmp(*av, "any") != 0)
                fw_errx(EX_FW_DATAERR, "invalid mac type %s", *av);
            consume();
            break;
        case TOK_COMMENT:
            fill_comment(cmd, ac, av);
            // The comment swallows all remaining words, which ends the loop, so no option can
            // follow it.
            av += ac;
            ac = 0;
            break;
        default:
            fw_errx(EX_FW_USAGE, "unrecognised option [%d] %s\n", tok, s);
        }

        // "not", "or", braces and "any" leave the length at 0. Their slot stays current with its
        // flags, and only a real instruction becomes prev.
        if (F_LEN(cmd) > 0) {
            st.prev = cmd;
            st.cmd = next_cmd(cmd);
        }
    }
}

void rule_assemble_and_install(rule_state &st)
{
    struct ip_fw *rule = st.rule;
    // Instructions begin after the nine header words of the record.
    ipfw_insn *const first = (ipfw_insn *)&rulebuf[offsetof(struct ip_fw, cmd) / 4];
    ipfw_insn *dst = first;
    const ipfw_insn *check_state = (const ipfw_insn *)actbuf;
    // For check-state have_state is the start of actbuf, and the action copy below already covers
    // it. Without this comparison it would be copied twice and gain a probe instruction.
    const bool keeps_state = st.have_state != nullptr && st.have_state != check_state;

    auto copy = [&dst](const ipfw_insn *src) {
        // Room is checked for each copy, because rulebuf is no larger than either source area and
        // also holds the record header.
        int n = F_LEN(src);
        insn_need(dst, n);
        memcpy(dst, src, (size_t)n * 4);
        dst = (ipfw_insn *)((uint32_t *)dst + n);
    };

    // The probability is scaled to 31 bits and comes before all other tests: 0.5 becomes
    // 0x3fffffff, the fraction being cut. The default of 1.0 needs no instruction.
    if (st.match_prob != 1.0) {
        insn_need(dst, F_INSN_SIZE(ipfw_insn_u32));
        dst->opcode = O_PROB;
        dst->len = F_INSN_SIZE(ipfw_insn_u32);
        dst->arg1 = 0;
        ((ipfw_insn_u32 *)dst)->d[0] = (uint32_t)(st.match_prob * 0x7fffffff);
        dst = (ipfw_insn *)((uint32_t *)dst + F_INSN_SIZE(ipfw_insn_u32));
    }
    // A stateful rule looks for an existing state first, before its other matches are tried.
    if (keeps_state) {
        insn_need(dst, 1);
        memset(dst, 0, sizeof *dst);
        fill_cmd(dst, O_PROBE_STATE, 0, 0);
        dst++;
    }
    // Walks cmdbuf by instruction length; the test for a length above 0 keeps an empty slot from
    // stopping the walk in place. The skipped opcodes are copied separately through their have_
    // pointers, so a new opcode with a fixed place needs a case here and a copy below.
    for (const ipfw_insn *src = (const ipfw_insn *)cmdbuf; src < st.cmd && F_LEN(src) > 0;
         src = (const ipfw_insn *)((const uint32_t *)src + F_LEN(src))) {
        switch (src->opcode) {
        case O_LOG:
        case O_ALTQ:
        case O_KEEP_STATE:
        case O_LIMIT:
        case O_TAG:
            break;
        default:
            copy(src);
        }
    }
    // Last of the matches, so that a state is created only for a packet that passed all the
    // others.
    if (keeps_state)
        copy(st.have_state);
    // Offset of the action part in words from the first instruction. For "prob 0.5 check-state"
    // the probability takes 2 words, so act_ofs is 2 and, with the one-word action, cmd_len
    // becomes 3.
    rule->act_ofs = (uint16_t)((uint32_t *)dst - (uint32_t *)first);
    // log, altq and tag have fixed places ahead of the action, whatever their order in the
    // command, so "tag 5 log" and "log tag 5" give the same record.
    if (st.have_log != nullptr)
        copy(st.have_log);
    if (st.have_altq != nullptr)
        copy(st.have_altq);
    if (st.have_tag != nullptr)
        copy(st.have_tag);
    for (const ipfw_insn *src = (const ipfw_insn *)actbuf; src < st.action && F_LEN(src) > 0;
         src = (const ipfw_insn *)((const uint32_t *)src + F_LEN(src)))
        copy(src);
    rule->cmd_len = (uint16_t)((uint32_t *)dst - (uint32_t *)first);

    // Only the used part of rulebuf is sent, header included, counted in bytes: with nine header
    // words and cmd_len 3 that is 48. The length is passed by its address, so len has to live
    // until do_cmd returns.
    socklen_t len = (socklen_t)((char *)dst - (char *)rulebuf);
    if (do_cmd(IP_FW_ADD, rule, (uintptr_t)&len) == -1)
        fw_err(EX_FW_UNAVAILABLE, "getsockopt(%s)", "IP_FW_ADD");
}

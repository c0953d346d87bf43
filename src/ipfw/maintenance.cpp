// The commands that remove, reset and switch things in the kernel firewall
// and shaper: delete, zero and resetlog, flush, set, enable and disable.
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "misc.h"

// Turns removal, reset and switch commands into kernel requests, mostly a single 32-bit word
// handed to do_cmd. Handlers that take words receive the command word in front and step over it
// first. What a number refers to depends on the shared state in co, which must be set beforehand:
// do_nat, do_pipe, and use_set, which holds the set number plus one so that 0 means no set. Lines
// after fw_err and fw_errx rely on these not returning, while fw_warn lets a list go on. On
// several errors the newer interface logs and continues where the older one exits.
void ipfw_delete(int ac, char *av[])
{
    av++;
    ac--;
    if (ac == 0) {
#if KOLVD_FW_ABI >= 73
        fw_log(LOG_T_FW, "missing rule number");
        return;
#else
        fw_errx(EX_FW_USAGE, "missing rule number");
#endif
    }
    bool set_mode = false;
    if (_substrcmp(av[0], "set") == 0) {
        // The two uses of a set exclude each other: use_set names the set in which rules are
        // deleted, while the word "set" makes the numbers themselves sets.
        if (co.use_set)
            fw_errx(EX_FW_DATAERR, "invalid syntax");
        set_mode = true;
        av++;
        ac--;
    }

    int exitval = 0; // status of the last failure (the older interface ends with it)
    // One request goes out per number, so a failure neither undoes earlier deletions nor keeps
    // later numbers from being tried.
    while (ac > 0 && starts_with_digit(av[0])) {
        int i = leading_int(av[0]);
        av++;
        ac--;
        if (co.do_nat) {
            uint32_t nat = (uint32_t)i;
            if (do_cmd(IP_FW_NAT_DEL, &nat, sizeof nat) == -1) {
                fw_warn("rule %u not available", (unsigned)i);
                exitval = EX_FW_UNAVAILABLE;
            }
        } else if (co.do_pipe) {
            if (ipfw_delete_pipe(co.do_pipe, i) != 0)
                exitval = 1;
        } else {
            uint32_t word;
            // A use_set of 4 puts set 3 into the word beside the rule number. Otherwise the set
            // field stays 0 and the command alone tells whether i is a rule or a set.
            if (co.use_set)
                word = IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, co.use_set - 1, i);
            else
                word = IPFW_DEL_WORD(set_mode ? IPFW_DEL_SET : IPFW_DEL_RULE, 0, i);
            if (do_cmd(IP_FW_DEL, &word, sizeof word) == -1) {
                fw_warn("rule %u: setsockopt(IP_FW_DEL)", (unsigned)i);
                exitval = EX_FW_UNAVAILABLE;
            }
        }
    }
#if KOLVD_FW_ABI < 73
    if (exitval != 0)
        kolvd_exit(exitval);
#else
    (void)exitval;
#endif
}

// Serves both zero and resetlog, whose requests take the same argument; optname picks the request
// and the name shown in messages.
void ipfw_zero(int ac, char *av[], int optname)
{
    const int opt = optname ? IP_FW_RESETLOG : IP_FW_ZERO;
    const char *name = optname ? "RESETLOG" : "ZERO";
    av++;
    ac--;
    if (ac == 0) {
        // A request without data covers all rules.
        if (do_cmd(opt, nullptr, 0) == -1) {
#if KOLVD_FW_ABI >= 73
            fw_log(LOG_T_FW, "Error when zeroing all ipfw rule");
#else
            fw_err(EX_FW_UNAVAILABLE, "setsockopt(IP_FW_%s)", name);
#endif
        }
        return;
    }
    bool failed = false;
    for (; ac > 0; ac--, av++) {
        if (!starts_with_digit(av[0]))
            fw_errx(EX_FW_USAGE, "invalid rule number ``%s''", av[0]);
        char *end = nullptr;
        // strtoul sets errno on overflow but never clears it, so an older error would make a good
        // number look bad.
        errno = 0;
        unsigned long n = strtoul(av[0], &end, 10);
        // Refuses trailing text such as "12x", overflow, and values wider than 16 bits: 65536
        // would spill into the set field that starts at bit 16.
        if (*end != '\0' || errno != 0 || n > 65535) {
#if KOLVD_FW_ABI >= 73
            fw_log(LOG_T_FW, "Error when zeroing ipfw rule");
            continue;
#else
            fw_errx(EX_FW_DATAERR, "invalid rule number %s\n", av[0]);
#endif
        }
        uint32_t word = (uint32_t)n;
        // For rule 100 and a use_set of 4 the word is 0x00030064 plus the IPFW_ZERO_IN_SET flag.
        if (co.use_set)
            word |= IPFW_ZERO_IN_SET | ((uint32_t)(co.use_set - 1) << 16);
        if (do_cmd(opt, &word, sizeof word) == -1) {
            fw_warn("rule %lu: setsockopt(IP_FW_%s)", n, name);
            failed = true;
        }
    }
#if KOLVD_FW_ABI < 73
    if (failed)
        kolvd_exit(EX_FW_UNAVAILABLE);
#else
    (void)failed;
#endif
}

void ipfw_flush(int force)
{
    const int cmd = co.do_pipe ? IP_DUMMYNET_FLUSH : IP_FW_FLUSH;

    // Standard input is read only if neither force nor do_quiet is set, so a caller with nobody to
    // answer must set one of them.
    if (!force && !co.do_quiet) {
        printf("Are you sure? [yn] ");
        // The prompt has no newline and could otherwise stay in the buffer while the program
        // waits.
        fflush(stdout);
        int c;
        do {
            c = toupper(getc(stdin));
            // Drops the rest of the line, so "yes" counts as Y. An empty line is already used up
            // by the first read and leads to another one.
            while (c != '\n' && getc(stdin) != '\n')
                if (feof(stdin))
                    return; // end of input: nothing flushed
        } while (c != 'Y' && c != 'N');
        printf("\n");
        if (c == 'N')
            return;
    }
    // With a set selected, just that set is deleted. Its number goes into the number field, the
    // same word that "delete set N" builds.
    if (co.use_set) {
        uint32_t word = IPFW_DEL_WORD(IPFW_DEL_SET, 0, co.use_set - 1);
        if (do_cmd(IP_FW_DEL, &word, sizeof word) == -1)
            fw_err(EX_FW_UNAVAILABLE, "setsockopt(IP_FW_DEL)");
    } else if (do_cmd(cmd, nullptr, 0) == -1) {
        fw_err(EX_FW_UNAVAILABLE, "setsockopt(IP_%s_FLUSH)", co.do_pipe ? "DUMMYNET" : "FW");
    }
}

// "set show": the disabled sets, then the enabled ones; set 31 is never
// shown.
static void sets_show()
{
    // Room for one rule header is enough because only a field of the first record is read;
    // ipfw_list needs all records and grows its buffer.
    socklen_t nbytes = sizeof(struct ip_fw);
    void *data = safe_calloc(1, nbytes);
    // A get request passes the address of the length, where the set requests in this file pass the
    // size itself.
    if (do_cmd(IP_FW_GET, data, (uintptr_t)&nbytes) < 0)
        fw_err(EX_FW_OSERR, "getsockopt(IP_FW_GET)");
    // In this reply next_rule is a mask of the disabled sets, bit i for set i. It is copied out
    // before the buffer is freed.
    uint32_t set_disable = ((struct ip_fw *)data)->next_rule;
    free(data);

    // The word is printed before the first number and then emptied. A mask of 0x6 gives "disable 1
    // 2 enable 0 3 4" and so on up to 30.
    const char *msg = "disable";
    for (int i = 0; i < IPFW_RESVD_SET; i++)
        if (set_disable & (1u << i)) {
            printf("%s %d", msg, i);
            msg = "";
        }
    msg = set_disable ? " enable" : "enable";
    for (int i = 0; i < IPFW_RESVD_SET; i++)
        if (!(set_disable & (1u << i))) {
            printf("%s %d", msg, i);
            msg = "";
        }
    printf("\n");
    fflush(stdout);
}

// A set or rule number word: its leading decimal value, tested whole (a
// large value is never cut down into range).
static long number_word(const char *w)
{
    return leading_int(w);
}

void ipfw_sets_handler(int ac, char *av[])
{
    av++;
    ac--;
    if (ac == 0)
        fw_errx(EX_FW_USAGE, "set needs command");

    // The order of these tests matters because abbreviations match: "s" means show, and swap needs
    // at least "sw".
    if (_substrcmp(av[0], "show") == 0) {
        sets_show();
    } else if (_substrcmp(av[0], "swap") == 0) {
        av++;
        ac--;
        if (ac != 2)
            fw_errx(EX_FW_USAGE, "set swap needs 2 set numbers\n");
        long a = number_word(av[0]), b = number_word(av[1]);
        // Set 31 is accepted here, although sets_show leaves it out.
        if (!starts_with_digit(av[0]) || a > IPFW_RESVD_SET)
            fw_errx(EX_FW_DATAERR, "invalid set number %s\n", av[0]);
        if (!starts_with_digit(av[1]) || b > IPFW_RESVD_SET)
            fw_errx(EX_FW_DATAERR, "invalid set number %s\n", av[1]);
        uint32_t word = IPFW_DEL_WORD(IPFW_SWAP_SETS, b, a);
        do_cmd(IP_FW_DEL, &word, sizeof word);
    } else if (_substrcmp(av[0], "move") == 0) {
        av++;
        ac--;
        int cmd = IPFW_MOVE_SET;
        if (ac > 0 && _substrcmp(av[0], "rule") == 0) {
            cmd = IPFW_MOVE_RULE;
            av++;
            ac--;
        }
        if (ac != 3 || _substrcmp(av[1], "to") != 0)
            fw_errx(EX_FW_USAGE, "syntax: set move [rule] X to Y\n");
        long src = number_word(av[0]), dst = number_word(av[2]);
        // The upper limit depends on what is moved: a set may be 31 at most, a rule 65534, since
        // the default rule stays where it is.
        if (!starts_with_digit(av[0]) || (cmd == IPFW_MOVE_SET && src > IPFW_RESVD_SET) ||
            (cmd == IPFW_MOVE_RULE && src >= IPFW_DEFAULT_RULE))
            fw_errx(EX_FW_DATAERR, "invalid source number %s\n", av[0]);
        if (!starts_with_digit(av[2]) || dst > IPFW_RESVD_SET)
            fw_errx(EX_FW_DATAERR, "invalid dest. set %s\n", av[2]);
        // The source sits in the number field, which has room for a rule number, and the
        // destination in the set field: "move rule 100 to 5" passes 5, then 100.
        uint32_t word = IPFW_DEL_WORD(cmd, dst, src);
        do_cmd(IP_FW_DEL, &word, sizeof word);
    } else if (_substrcmp(av[0], "disable") == 0 || _substrcmp(av[0], "enable") == 0) {
        uint32_t masks[2] = {0, 0}; // sets to disable, sets to enable
        // The word has already matched one of the two, even if abbreviated, so its first letter
        // settles which.
        int which = av[0][0] == 'e' ? 1 : 0;
        av++;
        ac--;
        // Both directions may be mixed on one line: "disable 1 2 enable 5" gives masks 0x6 and
        // 0x20.
        for (; ac > 0; ac--, av++) {
            if (starts_with_digit(av[0])) {
                long i = number_word(av[0]);
                // Must come before the shift, which is undefined for a count of 32 or more.
                if (i < 0 || i > IPFW_RESVD_SET)
                    fw_errx(EX_FW_DATAERR, "invalid set number %ld\n", i);
                masks[which] |= 1u << i;
            } else if (_substrcmp(av[0], "disable") == 0) {
                which = 0;
            } else if (_substrcmp(av[0], "enable") == 0) {
                which = 1;
            } else {
                fw_errx(EX_FW_DATAERR, "invalid set command %s\n", av[0]);
            }
        }
        // Both masks go to the kernel in a single request, so a set named in both would have no
        // clear outcome.
        if (masks[0] & masks[1])
            fw_errx(EX_FW_DATAERR, "cannot enable and disable the same set\n");
        if (do_cmd(IP_FW_DEL, masks, sizeof masks) < 0)
            fw_warn("set enable/disable: setsockopt(IP_FW_DEL)");
    } else {
        fw_errx(EX_FW_USAGE, "invalid set command %s\n", av[0]);
    }
}

void ipfw_sysctl_handler(int ac, char *av[], int which)
{
    av++;
    ac--;
    if (ac == 0) {
        fw_warnx("missing keyword to enable/disable\n");
        return;
    }
    static const struct {
        const char *keyword, *variable;
    } vars[] = {
        {"firewall", "net.inet.ip.fw.enable"},
        {"one_pass", "net.inet.ip.fw.one_pass"},
        {"debug", "net.inet.ip.fw.debug"},
        {"verbose", "net.inet.ip.fw.verbose"},
        {"dyn_keepalive", "net.inet.ip.fw.dyn_keepalive"},
    };
    // The first match wins, so "d" means debug and dyn_keepalive needs at least "dy".
    for (const auto &v : vars)
        if (_substrcmp(av[0], v.keyword) == 0) {
            // Writes the new value without asking for the old one, hence the two null pointers.
            kern_sysctlbyname(v.variable, nullptr, nullptr, &which, sizeof which);
            return;
        }
    // altq has no variable in the table; it is switched through the pf device.
    if (_substrcmp(av[0], "altq") == 0)
        altq_set_enabled(which);
    else
        fw_warnx("unrecognize enable/disable keyword: %s\n", av[0]);
}

void altq_set_enabled(int enabled)
{
    int pffd = kern_pf_open("/dev/pf", O_RDWR);
    if (pffd == -1)
        fw_err(EX_FW_UNAVAILABLE, "altq support opening pf(4) control device");
    if (enabled) {
        // EEXIST means altq is already running, which is the state asked for, so enabling twice
        // succeeds. ENOENT plays the same part when stopping.
        if (kern_pf_ioctl(pffd, DIOCSTARTALTQ, nullptr) != 0 && errno != EEXIST)
            fw_err(EX_FW_UNAVAILABLE, "enabling altq");
    } else {
        if (kern_pf_ioctl(pffd, DIOCSTOPALTQ, nullptr) != 0 && errno != ENOENT)
            fw_err(EX_FW_UNAVAILABLE, "disabling altq");
    }
    kern_pf_close(pffd);
}

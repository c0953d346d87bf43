// The firewall command interpreter's front end: the entry points ipfw_exec
// and ipfw_counter, the dispatcher ipfw_main (word splitting, option letters,
// prefixes, dispatch), the option record, the one channel to the kernel and
// the helpers every handler shares.
#include "ipfw/ipfw.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "lock.h"
#include "misc.h"

cmdline_opts co;
int resvd_set_number = 31;

// ---- reporting ------------------------------------------------------------

static void vreport(const char *fmt, va_list ap, bool with_errno, int saved_errno)
{
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (with_errno)
        fprintf(stderr, "%s: %s: %s\n", progname(), msg, strerror(saved_errno));
    else
        fprintf(stderr, "%s: %s\n", progname(), msg);
    fflush(stderr);
}

void fw_log(int type, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    syslog_msg(type, msg);
}

void fw_warnx(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, false, 0);
    va_end(ap);
}

void fw_warn(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, true, saved);
    va_end(ap);
    errno = saved;
}

void fw_errx(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, false, 0);
    va_end(ap);
    kolvd_exit(status);
}

void fw_err(int status, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap, true, saved);
    va_end(ap);
    kolvd_exit(status);
}

// ---- shared helpers -------------------------------------------------------

void *safe_calloc(size_t number, size_t size)
{
    void *ret = calloc(number, size);
    if (ret == nullptr)
        fw_err(EX_FW_OSERR, "calloc");
    return ret;
}

void *safe_realloc(void *ptr, size_t size)
{
    void *ret = realloc(ptr, size);
    if (ret == nullptr)
        fw_err(EX_FW_OSERR, "realloc");
    return ret;
}

void free_args(int ac, char **av)
{
    for (int i = 0; i < ac; i++)
        free(av[i]);
    free(av);
}

uint64_t align_uint64(const void *pll)
{
    uint64_t ret;
    memcpy(&ret, pll, sizeof ret);
    return ret;
}

// ---- the kernel channel ---------------------------------------------------

// The raw socket: opened by the first kernel request, kept for the life of
// the process, or until another kernel is installed below (tests and tools
// switch kernels; a socket of the old one means nothing to the new one).
static int ipfw_socket = -1;
static KernelProvider *ipfw_socket_kernel = nullptr;

int do_cmd(int optname, void *optval, uintptr_t optlen)
{
    if (co.test_only)
        return 0;
    if (ipfw_socket == -1 || ipfw_socket_kernel != kern_provider()) {
        ipfw_socket_kernel = kern_provider();
        ipfw_socket = kern_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (ipfw_socket < 0)
            fw_err(EX_FW_UNAVAILABLE, "socket");
    }
    switch (optname) {
    case IP_FW_GET:
    case IP_DUMMYNET_GET:
    case IP_FW_ADD:
    case IP_FW_TABLE_GETSIZE:
    case IP_FW_TABLE_LIST:
    case IP_FW_COUNTERS_TAKE:
        return kern_getsockopt(ipfw_socket, IPPROTO_IP, optname, optval, (socklen_t *)optlen);
    default:
        return kern_setsockopt(ipfw_socket, IPPROTO_IP, optname, optval, (socklen_t)optlen);
    }
}

// ---- the option scanner ---------------------------------------------------
// POSIX rules: options only in the words before the first word that does not
// begin with "-" (a lone "-" is such a word); several letters may share a
// word; "--" ends the options and is consumed; an option that takes an
// argument takes the rest of its word or the next word. Words are never
// reordered. The position is restarted for every command.

#if KOLVD_FW_ABI >= 73
static const char kOptionLetters[] = "abcdefhinNqs:STtv";
#else
static const char kOptionLetters[] = "abcdefhnNqs:STtv";
#endif

namespace {
struct OptScanner {
    int ind = 1;        // word being scanned
    int pos = 0;        // letter within it, 0 before the word is entered
    char *arg = nullptr;

    // The next option letter, '?' after a diagnostic, or -1 at the end.
    int next(int ac, char **av, const char *letters)
    {
        arg = nullptr;
        if (pos == 0) {
            if (ind >= ac)
                return -1;
            const char *w = av[ind];
            if (w[0] != '-' || w[1] == '\0')
                return -1;
            if (strcmp(w, "--") == 0) {
                ind++;
                return -1;
            }
            pos = 1;
        }
        char *w = av[ind];
        int c = (unsigned char)w[pos++];
        // The letter's place in the option letters; a ':' after it means the
        // option takes an argument.
        const char *known = c == ':' ? nullptr : strchr(letters, c);
        if (known == nullptr) {
            fw_warnx("illegal option -- %c", c);
            if (w[pos] == '\0')
                step();
            return '?';
        }
        if (known[1] == ':') {
            if (w[pos] != '\0') {
                arg = w + pos;
                step();
            } else if (ind + 1 < ac) {
                arg = av[ind + 1];
                ind += 2;
                pos = 0;
            } else {
                fw_warnx("option requires an argument -- %c", c);
                step();
                return '?';
            }
        } else if (w[pos] == '\0') {
            step();
        }
        return c;
    }

private:
    void step()
    {
        ind++;
        pos = 0;
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

// word is a leading part of keyword, compared over the word's own length,
// without a warning.
bool leading_part(const char *word, const char *keyword)
{
    return strncmp(word, keyword, strlen(word)) == 0;
}

char *dup_word(const char *from, size_t len)
{
    char *w = (char *)safe_calloc(len + 1, 1);
    memcpy(w, from, len);
    return w;
}
} // namespace

// A command the front end cannot dispatch: logged, and only the command
// ends; the older interpreter ends the process instead.
static void front_end_refuse(const char *msg)
{
    if (fw_abi::kOlder)
        fw_errx(EX_FW_USAGE, "%s", msg);
    fw_log(LOG_T_FW, "%s", msg);
}

// Compacts a whole command text in place (see ipfw_main) and returns its
// remaining length.
static size_t compact_command_text(char *arg)
{
    size_t j = 0;
    bool copy = false;
    for (size_t i = 0; arg[i] != '\0' && arg[i] != '#'; i++) {
        char c = arg[i];
        if (copy) {
            arg[j++] = c;
            copy = !(c == ',' || is_blank(c));
        } else if (!is_blank(c)) {
            arg[j++] = c;
            copy = true;
        }
    }
    if (!copy && j > 0)
        j--; // a trailing blank or comma
    arg[j] = '\0';
    return j;
}

int ipfw_main(int oldac, char **oldav, uint64_t *data)
{
    if (oldac < 2)
        return 1;

    int ac;
    char **av;
    if (oldac == 2) {
        // The second word is a whole command text: compact it, then split
        // it at the blanks left.
        char *text = oldav[1];
        size_t len = compact_command_text(text);
        if (len == 0)
            return 1;
        int words = 1;
        for (size_t i = 0; i < len; i++)
            if (is_blank(text[i]))
                words++;
        ac = words + 1;
        av = (char **)safe_calloc(ac, sizeof(char *));
        int k = 1;
        size_t start = 0;
        for (size_t i = 0; i <= len; i++) {
            if (i == len || is_blank(text[i])) {
                av[k++] = dup_word(text + start, i - start);
                start = i + 1;
            }
        }
    } else {
        // Words ending with a comma are joined to the word after them; an
        // empty word (two blanks in a row) stays a word of its own.
        av = (char **)safe_calloc(oldac, sizeof(char *));
        ac = 1;
        for (int i = 1; i < oldac; i++) {
            size_t l = strlen(oldav[i]);
            if (ac > 1 && l > 0) {
                char *prev = av[ac - 1];
                size_t pl = strlen(prev);
                if (pl > 0 && prev[pl - 1] == ',') {
                    prev = (char *)safe_realloc(prev, pl + l + 1);
                    memcpy(prev + pl, oldav[i], l + 1);
                    av[ac - 1] = prev;
                    continue;
                }
            }
            av[ac++] = dup_word(oldav[i], l);
        }
    }
    av[0] = dup_word(oldav[0], strlen(oldav[0]));

    if (co.do_force == 0)
        co.do_force = isatty(STDIN_FILENO) ? 0 : 1;

    // Everything allocated above is freed through these at the end.
    const int save_ac = ac;
    char **const save_av = av;

    int do_acct = 0;
    OptScanner scan;
    for (int ch; (ch = scan.next(ac, av, kOptionLetters)) != -1;) {
        switch (ch) {
        case 'a': do_acct = 1; break;
        case 'b': co.comment_only = 1; co.do_compact = 1; break;
        case 'c': co.do_compact = 1; break;
        case 'd': co.do_dynamic = 1; break;
        case 'e': co.do_expired = 1; break;
        case 'f': co.do_force = 1; break;
#if KOLVD_FW_ABI >= 73
        case 'i': co.do_value_as_ip = 1; break;
#endif
        case 'n': co.test_only = 1; break;
        case 'N': co.do_resolv = 1; break;
        case 'q': co.do_quiet = 1; break;
        case 's': co.do_sort = leading_int(scan.arg); break;
        case 'S': co.show_sets = 1; break;
        case 't': co.do_time = 1; break;
        case 'T': co.do_time = 2; break;
        case 'v': co.verbose = 1; break;
        case 'h':
        default: // '?': the scanner has said why
            free_args(save_ac, save_av);
            return 1;
        }
    }
    ac -= scan.ind;
    av += scan.ind;

    if (ac == 0) {
        front_end_refuse("bad arguments, for usage summary ``ipfw''");
        free_args(save_ac, save_av);
        return 1;
    }

    // A rule number written before the command word is read after it.
    if (ac > 1 && starts_with_digit(av[0])) {
        char *t = av[0];
        av[0] = av[1];
        av[1] = t;
    }

    co.do_nat = 0;
    co.do_pipe = 0;
    co.use_set = 0;
#if KOLVD_FW_ABI >= 73
    if (leading_part(av[0], "nat"))
        co.do_nat = 1;
    else
#endif
    if (leading_part(av[0], "pipe"))
        co.do_pipe = 1;
    else if (_substrcmp(av[0], "queue") == 0)
        co.do_pipe = 2;
    else if (leading_part(av[0], "set") && ac > 1 && starts_with_digit(av[1])) {
        char *end;
        errno = 0;
        long set = strtol(av[1], &end, 10);
        if (*end != '\0' || errno != 0 || set < 0 || set > resvd_set_number)
            fw_errx(EX_FW_DATAERR, "invalid set number %s\n", av[1]);
        co.use_set = (int)set + 1;
        ac -= 2;
        av += 2;
    }

    if (co.do_pipe || co.do_nat) {
        ac--;
        av++;
    }
    if (ac == 0) {
        front_end_refuse("missing command");
        free_args(save_ac, save_av);
        return 1;
    }

    // A pipe number written before "config" or "delete" reaches the handler
    // after it.
    if ((co.do_pipe || co.do_nat) && ac > 1 && starts_with_digit(av[0])) {
        char *t = av[0];
        av[0] = av[1];
        av[1] = t;
    }

    bool done = false;
    if (co.use_set == 0) {
        done = true;
        if (_substrcmp(av[0], "add") == 0)
            ipfw_add(ac, av);
        else if (co.do_pipe && _substrcmp(av[0], "config") == 0)
            ipfw_config_pipe(ac, av);
        else if (_substrcmp(av[0], "set") == 0)
            ipfw_sets_handler(ac, av);
        else if (_substrcmp(av[0], "table") == 0)
            ipfw_table_handler(ac, av);
        else if (_substrcmp(av[0], "enable") == 0)
            ipfw_sysctl_handler(ac, av, 1);
        else if (_substrcmp(av[0], "disable") == 0)
            ipfw_sysctl_handler(ac, av, 0);
        else
            done = false;
    }
    if (!done) {
        if (_substrcmp(av[0], "delete") == 0)
            ipfw_delete(ac, av);
        else if (_substrcmp(av[0], "flush") == 0)
            ipfw_flush(co.do_force);
        else if (_substrcmp(av[0], "zero") == 0)
            ipfw_zero(ac, av, 0);
        else if (_substrcmp(av[0], "resetlog") == 0)
            ipfw_zero(ac, av, 1);
        else if (_substrcmp(av[0], "print") == 0 || _substrcmp(av[0], "list") == 0)
            ipfw_list(ac, av, do_acct, data);
        else if (_substrcmp(av[0], "show") == 0)
            ipfw_list(ac, av, 1, data);
        else if (fw_abi::kOlder)
            fw_errx(EX_FW_USAGE, "bad command `%s'", av[0]);
        else
            fw_log(LOG_T_FW, "Bad IPFW command");
    }

    free_args(save_ac, save_av);
    return 0;
}

// ---- entry points ---------------------------------------------------------

static std::atomic<ipfw_line_hook_fn> g_line_hook{nullptr};

void ipfw_set_line_hook(ipfw_line_hook_fn hook) { g_line_hook.store(hook); }

// Splits cmd in place at every space into the word table and runs it.
// Lines that do not fit the table are refused whole.
static int run_line(char *cmd, uint64_t *data)
{
    if (ipfw_line_hook_fn hook = g_line_hook.load())
        hook(cmd);

    int words = 1;
    size_t longest = 0, cur = 0;
    for (const char *p = cmd;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (cur > longest)
                longest = cur;
            cur = 0;
            if (*p == '\0')
                break;
            words++;
        } else {
            cur++;
        }
    }
    if (words > IPFW_MAX_WORDS || longest > IPFW_WORD_SIZE - 1) {
        fw_log(LOG_T_FW, "ipfw command refused, more than %d words or a word longer than %d "
                         "characters: %.200s",
               IPFW_MAX_WORDS, IPFW_WORD_SIZE - 1, cmd);
        return 1;
    }

    char **table = (char **)calloc(IPFW_MAX_WORDS, sizeof(char *));
    if (table == nullptr) {
        syslog_msg(LOG_T_ERR, "Can't allocate memory for ipfw command.");
        kolvd_exit(1);
    }
    // The word buffers, zeroed, in one block.
    char *words_block = (char *)calloc((size_t)words, IPFW_WORD_SIZE);
    if (words_block == nullptr) {
        syslog_msg(LOG_T_ERR, "Can't allocate memory for item of ipfw command array.");
        kolvd_exit(1);
    }
    int n = 0;
    char *rest = cmd;
    for (char *word; (word = strsep(&rest, " ")) != nullptr;) {
        table[n] = words_block + (size_t)n * IPFW_WORD_SIZE;
        memcpy(table[n], word, strlen(word));
        n++;
    }

    int ret = ipfw_main(n, table, data);

    free(words_block);
    free(table);
    return ret;
}

int ipfw_exec(char *cmd)
{
    MutexHold hold(&LockFw);
    return run_line(cmd, nullptr);
}

int ipfw_counter_take(int id, uint64_t *data)
{
    // No rule can carry a number outside 0..65535: cutting one to 16 bits
    // would take (and zero) another rule's counters.
    if (id < 0 || id > 65535)
        return 1;
    MutexHold hold(&LockFw);
    struct ipfw_counters_take take;
    memset(&take, 0, sizeof take);
    take.rule = static_cast<uint32_t>(id);
    socklen_t len = sizeof take;
    if (do_cmd(IP_FW_COUNTERS_TAKE, &take, (uintptr_t)&len) < 0) {
#if KOLVD_FW_ABI < 73
        // The take stands in for the read and the zero of the rule; the older
        // interpreter's zero of a missing rule ends the process.
        fw_warn("rule %d: setsockopt(IP_FW_ZERO)", id);
        kolvd_exit(EX_FW_UNAVAILABLE);
#endif
        return 1; // no such rule: nothing taken
    }
    *data += take.bcnt;
    return 0;
}

int ipfw_counter(int id, uint64_t *data)
{
    MutexHold hold(&LockFw);
    char *cmd = (char *)calloc(IPFW_COUNTER_CMD_SIZE, 1);
    if (cmd == nullptr) {
        syslog_msg(LOG_T_ERR, "Can't allocate memory for ipfw command variable.");
        kolvd_exit(1);
    }
    snprintf(cmd, IPFW_COUNTER_CMD_SIZE, "ipfw show %d", id);
    int ret = run_line(cmd, data);
    free(cmd);
    return ret;
}

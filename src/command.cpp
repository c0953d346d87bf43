// The control requests: sixteen patterns tried in order, and what each
// request does and answers.
#include "command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex.h>

#include "conf.h"
#include "fw_abi.h"
#include "ipfw/ipfw.h"
#include "lock.h"
#include "metrics.h"
#include "misc.h"
#include "reports.h"
#include "server.h"
#include "usertable.h"

std::atomic<int> yetAccounted{0};

const char kVersion[] = KOLVD_VERSION;

namespace {

const char kUnknown[] = "-ERR\nunkown command or bad syntax\n#END#\n";
const char kOk[] = "+OK\n#END#\n";
const char kErr[] = "-ERR\n#END#\n";
const char kHelp[] =
    "+OK\nAvailable commands:\n"
    "  sh ver\tprint version of me\n"
    "  help\t\tprint this message\n"
    "  quit\t\tclose connection\n"
    "  add\t\tadd client to firewall\n"
    "  del\t\tdelete client from firewall\n"
    "  mod\t\tmodify client in firewall\n"
    "#END#\n";

// An octet of the add request: 0 to 254 in one or two digits (a leading zero
// allowed), or three digits from 100 to 254.
#define OCTET "(25[0-4]|2[0-4][0-9]|1[0-9][0-9]|[0-9][0-9]?)"
#define LOGIN "[A-Za-z0-9][A-Za-z0-9._-]*[A-Za-z0-9]"
const char kAddPattern[] =
    "^add [0-9]+ " LOGIN " " OCTET "\\." OCTET "\\." OCTET "\\." OCTET
    " [0-9]+ [0-9]+ [0-9]+ [0-9]+ [01] [01] [0-9]+ [0-9]+ [0-9]+$";

struct Pattern {
    const char *regex;
    int number;
    bool split;
};

const Pattern kPatterns[] = {
    {"^help$", 1, false},
    {"^((sh ver)|(show version))$", 2, false},
    {kAddPattern, 3, true},
    {"^del [0-9]+ [0-9]+$", 4, true},
    {"^mod [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$", 5, true},
    {"^((show)|(sh))$", 6, false},
    {"^((show [0-9]+ [0-9]+)|(sh [0-9]+ [0-9]+))$", 7, true},
    {"^((info)|(inf))$", 8, true},
    {"^((show config)|(sh conf))$", 9, false},
    {"^((show curclients)|(sh curclients))$", 10, false},
    {"^((show statistics)|(sh stats))$", 11, false},
    {"^(ping)$", 12, false},
    {"^((show maxclients)|(sh maxclients))$", 13, false},
    {"^((show maxgroups)|(sh maxgroups))$", 14, false},
    {"^((show curgroups)|(sh curgroups))$", 15, false},
    {"^quit$", 99, false},
};
constexpr size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

// The patterns are compiled once; regexec on a compiled pattern is safe from
// many threads at once.
regex_t g_compiled[kPatternCount];
std::once_flag g_compile_once;

void compile_patterns()
{
    for (size_t i = 0; i < kPatternCount; i++)
        if (regcomp(&g_compiled[i], kPatterns[i].regex, REG_EXTENDED | REG_NOSUB) != 0)
            abort(); // should not happen: the patterns are fixed
}

int word_int(char **words, int i) { return leading_int(words[i]); }

// The add pattern lets an octet carry a leading zero ("05"), meant as the
// decimal number. The firewall and ARP code read such an octet as octal, and
// "08" and "09" as no address at all (the interpreter would end the daemon):
// the client's address goes on in its plain dotted form, "10.0.9.5".
void plain_address(const char *text, char *out, size_t size)
{
    unsigned o[4] = {};
    if (sscanf(text, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]) != 4) {
        snprintf(out, size, "%s", text); // should not happen: the pattern matched
        return;
    }
    snprintf(out, size, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
}

void free_words(char **words, int n)
{
    for (int i = 0; i < n; i++)
        free(words[i]);
    free(words);
}

} // namespace

void load_command_array(const char *command, char **command_array)
{
    int slot = 0;
    const char *p = command;
    while (slot < COMMAND_WORDS) {
        const char *sp = strchr(p, ' ');
        size_t len = sp != nullptr ? static_cast<size_t>(sp - p) : strlen(p);
        if (len >= COMMAND_WORD_SIZE)
            len = COMMAND_WORD_SIZE - 1;
        memcpy(command_array[slot], p, len);
        command_array[slot][len] = '\0';
        slot++;
        if (sp == nullptr)
            break;
        p = sp + 1;
    }
}

int parse_command(const char *command, char **command_array)
{
    std::call_once(g_compile_once, compile_patterns);
    for (size_t i = 0; i < kPatternCount; i++) {
        const int number = kPatterns[i].number;
        if (!fw_abi::kGroupReports && (number == 14 || number == 15))
            continue; // no group reports on the older interface
        if (regexec(&g_compiled[i], command, 0, nullptr, 0) != 0)
            continue;
        if (kPatterns[i].split)
            load_command_array(command, command_array);
        // The older build logs every request it parsed but help and sh ver.
        if (number == 99)
            fw_abi::verbose_log(LOG_T_DEBUG, "Quit connection");
        else if (number > 2)
            fw_abi::verbose_log(LOG_T_DEBUG, command);
        return number;
    }
    fw_abi::verbose_log(LOG_T_DEBUG, "Bad command");
    return 0;
}

int process_command(const char *buffer, int sess, SSL *ssl)
{
    char **words = static_cast<char **>(calloc(COMMAND_WORDS, sizeof(char *)));
    if (words == nullptr) {
        syslog_msg(LOG_T_ERR, "Can't allocate memory for command array.");
        kolvd_exit(1);
    }
    for (int i = 0; i < COMMAND_WORDS; i++) {
        words[i] = static_cast<char *>(calloc(1, COMMAND_WORD_SIZE));
        if (words[i] == nullptr) {
            syslog_msg(LOG_T_ERR, "Can't allocate memory for command array item.");
            free_words(words, i);
            kolvd_exit(1);
        }
    }

    int number = parse_command(buffer, words);
    int quit = 0;
    bool ok = true; // the answer began with "+OK"
    // Formats a report's answer under the reload lock, then sends it with no
    // lock held.
    auto send_formatted = [&](void (*fn)(char *)) {
        char answer[REPORT_ANSWER_SIZE] = "";
        {
            ReloadShared tables;
            fn(answer);
        }
        conn_puts(sess, ssl, answer);
    };

    // Runs one change of the client table under the reload lock and answers
    // its result; the answer is written with no lock held.
    auto answer_change = [&](auto change) {
        int r;
        {
            ReloadShared tables;
            r = change();
        }
        ok = r != 0;
        conn_puts(sess, ssl, r ? kOk : kErr);
    };

    switch (number) {
    case 1:
        conn_puts(sess, ssl, kHelp);
        break;
    case 2: {
        char text[64];
        snprintf(text, sizeof text, "+OK\n%s\n#END#\n", kVersion);
        conn_puts(sess, ssl, text);
        break;
    }
    case 3: {
        char address[16];
        plain_address(words[3], address, sizeof address);
        answer_change([&] {
            return ut_add(word_int(words, 1), words[2], address, word_int(words, 4),
                          word_int(words, 5), word_int(words, 6), word_int(words, 7),
                          word_int(words, 8), word_int(words, 9), word_int(words, 10),
                          word_int(words, 11), word_int(words, 12));
        });
        break;
    }
    case 4:
        answer_change([&] { return ut_del(word_int(words, 1), word_int(words, 2)); });
        break;
    case 5:
        answer_change([&] {
            return ut_mod(word_int(words, 1), word_int(words, 2), word_int(words, 3),
                          word_int(words, 4), word_int(words, 5), word_int(words, 6));
        });
        break;
    case 6:
        // The listings take the reload lock themselves, and never hold a
        // lock while they write.
        showusers(sess, ssl);
        break;
    case 7:
        if (showuser(word_int(words, 1), word_int(words, 2), sess, ssl) == 0) {
            ok = false;
            conn_puts(sess, ssl, kErr);
        }
        break;
    case 8: {
        // The listing writes line by line from a buffer of its own.
        infousers(sess, ssl, nullptr);
        int seen = yetAccounted.load();
        while (seen < 2 && !yetAccounted.compare_exchange_weak(seen, seen + 1)) {
        }
        if (yetAccounted.load() == 2) {
            char fwcmd[128];
            snprintf(fwcmd, sizeof fwcmd, "ipfw delete set %d", cfgFwRuleset + 1);
            fw_abi::verbose_log(LOG_T_FW, fwcmd);
            ipfw_exec(fwcmd);
        }
        break;
    }
    case 9:
        send_formatted(showconfig);
        break;
    case 10:
        send_formatted(showcurclients);
        break;
    case 11:
        showstatistics(sess, ssl);
        break;
    case 12:
        conn_puts(sess, ssl, "+OK\npong\n#END#\n");
        break;
    case 13:
        send_formatted(showmaxclients);
        break;
    case 14:
        send_formatted(showmaxgroups);
        break;
    case 15:
        send_formatted(showcurgroups);
        break;
    case 99:
        conn_puts(sess, ssl, "+OK\nGood bye\n#END#\n");
        quit = 1;
        break;
    default:
        ok = false;
        conn_puts(sess, ssl, kUnknown);
        break;
    }
    metrics_request(number, ok);

    free_words(words, COMMAND_WORDS);
    return quit;
}

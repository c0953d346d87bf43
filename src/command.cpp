// The control requests: one table of request forms (pattern, handler and
// the locks it runs under), tried in order, and what each request does and
// answers.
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
#include "prefix6.h"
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
// The prefix of add6 and del6 is any word: one that is not a prefix is
// refused by the table ("-ERR"), not by the grammar.
const char kAdd6Pattern[] =
    "^add6 [0-9]+ [0-9]+ " OCTET "\\." OCTET "\\." OCTET "\\." OCTET " [^ ]+$";

// One request being answered: its words, its connection, and what the
// handler found.
struct Request {
    char **words;
    int sess;
    SSL *ssl;
    bool ok = true;   // the answer began with "+OK"
    bool quit = false; // the connection ends after the answer
};

// The locks a request form's handler runs under. With kReload the handler
// runs with the reload lock held shared and returns its answer, which is
// written once the lock is released; with kOwn the handler takes what it
// needs itself (or nothing) and writes its own answer, never holding a lock
// across a write.
enum Locks { kOwn, kReload };

// An answer formatted by a handler that runs under kReload.
struct Answer {
    char text[REPORT_ANSWER_SIZE] = "";
};

// One request form: what it is known by (its command number, its name on
// the metrics page, whether it can be answered "-ERR"), its pattern,
// whether its words are split into the word array, the locks, and the
// handler. A kReload handler fills the answer; a kOwn handler writes to the
// connection itself.
struct Form {
    RequestKind kind;
    const char *regex;
    bool split;
    bool group_report; // not on the older kernel interface's build
    Locks locks;
    void (*handler)(Request &r, Answer &a);
};

// Numbers in words follow the leading-decimal rule, saturated at int.
int word_int(char **words, int i) { return leading_int(words[i]); }

void write(Request &r, const char *text) { conn_puts(r.sess, r.ssl, text); }

// The answer to a change of the client table: its result.
void changed(Request &r, Answer &a, int result)
{
    r.ok = result != 0;
    snprintf(a.text, sizeof a.text, "%s", result ? kOk : kErr);
}

void plain_address(const char *text, char *out, size_t size);

void do_help(Request &r, Answer &) { write(r, kHelp); }

void do_version(Request &r, Answer &)
{
    char text[64];
    snprintf(text, sizeof text, "+OK\n%s\n#END#\n", kVersion);
    write(r, text);
}

void do_add(Request &r, Answer &a)
{
    char **w = r.words;
    char address[16];
    plain_address(w[3], address, sizeof address);
    changed(r, a,
            ut_add(word_int(w, 1), w[2], address, word_int(w, 4), word_int(w, 5),
                   word_int(w, 6), word_int(w, 7), word_int(w, 8), word_int(w, 9),
                   word_int(w, 10), word_int(w, 11), word_int(w, 12)));
}

void do_del(Request &r, Answer &a)
{
    changed(r, a, ut_del(word_int(r.words, 1), word_int(r.words, 2)));
}

void do_mod(Request &r, Answer &a)
{
    char **w = r.words;
    changed(r, a,
            ut_mod(word_int(w, 1), word_int(w, 2), word_int(w, 3), word_int(w, 4),
                   word_int(w, 5), word_int(w, 6)));
}

void do_add6(Request &r, Answer &a)
{
    char **w = r.words;
    char address[16];
    plain_address(w[3], address, sizeof address);
    changed(r, a, ut_add6(word_int(w, 1), word_int(w, 2), address, w[4]));
}

void do_del6(Request &r, Answer &a)
{
    changed(r, a, ut_del6(word_int(r.words, 1), word_int(r.words, 2), r.words[3]));
}

// The listings take the reload lock themselves, and never hold a lock while
// they write.
void do_show(Request &r, Answer &) { showusers(r.sess, r.ssl); }

void do_show_one(Request &r, Answer &)
{
    if (showuser(word_int(r.words, 1), word_int(r.words, 2), r.sess, r.ssl) == 0) {
        r.ok = false;
        write(r, kErr);
    }
}

// The listing, then the open-start step: from the second "info" on, each
// deletes the open-start rule set.
void do_info(Request &r, Answer &)
{
    infousers(r.sess, r.ssl, nullptr);
    int seen = yetAccounted.load();
    while (seen < 2 && !yetAccounted.compare_exchange_weak(seen, seen + 1)) {
    }
    if (yetAccounted.load() == 2) {
        char fwcmd[128];
        snprintf(fwcmd, sizeof fwcmd, "ipfw delete set %d", cfgFwRuleset + 1);
        fw_abi::verbose_log(LOG_T_FW, fwcmd);
        ipfw_exec(fwcmd);
    }
}

void do_show6(Request &r, Answer &) { showprefixes(r.sess, r.ssl); }

void do_show6_one(Request &r, Answer &)
{
    if (showprefix(word_int(r.words, 1), word_int(r.words, 2), r.sess, r.ssl) == 0) {
        r.ok = false;
        write(r, kErr);
    }
}

void do_config(Request &, Answer &a) { showconfig(a.text); }
void do_curclients(Request &, Answer &a) { showcurclients(a.text); }
void do_statistics(Request &r, Answer &) { showstatistics(r.sess, r.ssl); }
void do_ping(Request &r, Answer &) { write(r, "+OK\npong\n#END#\n"); }
void do_maxclients(Request &, Answer &a) { showmaxclients(a.text); }
void do_maxgroups(Request &, Answer &a) { showmaxgroups(a.text); }
void do_curgroups(Request &, Answer &a) { showcurgroups(a.text); }

void do_quit(Request &r, Answer &)
{
    write(r, "+OK\nGood bye\n#END#\n");
    r.quit = true;
}

void do_unknown(Request &r, Answer &)
{
    r.ok = false;
    write(r, kUnknown);
}

// The request forms, tried in this order; the first whose pattern matches
// decides. A request that matches none is answered by the last form,
// do_unknown (number 0, no pattern). The metrics page lists the forms in
// this order.
const Form kForms[] = {
    {{1, "help", false}, "^help$", false, false, kOwn, do_help},
    {{2, "version", false}, "^((sh ver)|(show version))$", false, false, kOwn, do_version},
    {{3, "add", true}, kAddPattern, true, false, kReload, do_add},
    {{4, "del", true}, "^del [0-9]+ [0-9]+$", true, false, kReload, do_del},
    {{5, "mod", true}, "^mod [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$", true, false, kReload,
     do_mod},
    {{6, "show", false}, "^((show)|(sh))$", false, false, kOwn, do_show},
    {{7, "show_client", true}, "^((show [0-9]+ [0-9]+)|(sh [0-9]+ [0-9]+))$", true, false, kOwn,
     do_show_one},
    {{8, "info", false}, "^((info)|(inf))$", true, false, kOwn, do_info},
    {{9, "config", false}, "^((show config)|(sh conf))$", false, false, kReload, do_config},
    {{10, "curclients", false}, "^((show curclients)|(sh curclients))$", false, false, kReload,
     do_curclients},
    {{11, "statistics", false}, "^((show statistics)|(sh stats))$", false, false, kOwn,
     do_statistics},
    {{12, "ping", false}, "^(ping)$", false, false, kOwn, do_ping},
    {{13, "maxclients", false}, "^((show maxclients)|(sh maxclients))$", false, false, kReload,
     do_maxclients},
    {{14, "maxgroups", false}, "^((show maxgroups)|(sh maxgroups))$", false, true, kReload,
     do_maxgroups},
    {{15, "curgroups", false}, "^((show curgroups)|(sh curgroups))$", false, true, kReload,
     do_curgroups},
    {{16, "add6", true}, kAdd6Pattern, true, false, kReload, do_add6},
    {{17, "del6", true}, "^del6 [0-9]+ [0-9]+ [^ ]+$", true, false, kReload, do_del6},
    {{18, "show6", false}, "^show6$", false, false, kOwn, do_show6},
    {{19, "show6_client", true}, "^show6 [0-9]+ [0-9]+$", true, false, kOwn, do_show6_one},
    {{99, "quit", false}, "^quit$", false, false, kOwn, do_quit},
    {{0, "unknown", true}, nullptr, false, false, kOwn, do_unknown},
};
constexpr size_t kFormCount = sizeof kForms / sizeof kForms[0];
constexpr size_t kPatternCount = kFormCount - 1; // all but the unknown form
const Form &kUnknownForm = kForms[kFormCount - 1];

// The patterns are compiled once; regexec on a compiled pattern is safe from
// many threads at once.
regex_t g_compiled[kPatternCount];
std::once_flag g_compile_once;

void compile_patterns()
{
    for (size_t i = 0; i < kPatternCount; i++)
        if (regcomp(&g_compiled[i], kForms[i].regex, REG_EXTENDED | REG_NOSUB) != 0)
            abort(); // should not happen: the patterns are fixed
}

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

size_t request_kind_count() { return kFormCount; }

const RequestKind &request_kind(size_t i)
{
    return kForms[i < kFormCount ? i : kFormCount - 1].kind;
}

size_t request_kind_index(int number)
{
    for (size_t i = 0; i < kFormCount; i++)
        if (kForms[i].kind.number == number)
            return i;
    return kFormCount - 1;
}

int parse_command(const char *command, char **command_array)
{
    std::call_once(g_compile_once, compile_patterns);
    for (size_t i = 0; i < kPatternCount; i++) {
        const Form &f = kForms[i];
        if (f.group_report && !fw_abi::kGroupReports)
            continue; // no group reports on the older interface
        if (regexec(&g_compiled[i], command, 0, nullptr, 0) != 0)
            continue;
        if (f.split)
            load_command_array(command, command_array);
        // The older build logs every request it parsed but help and sh ver.
        if (f.kind.number == 99)
            fw_abi::verbose_log(LOG_T_DEBUG, "Quit connection");
        else if (f.kind.number > 2)
            fw_abi::verbose_log(LOG_T_DEBUG, command);
        return f.kind.number;
    }
    fw_abi::verbose_log(LOG_T_DEBUG, "Bad command");
    return kUnknownForm.kind.number;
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

    const Form &form = kForms[request_kind_index(parse_command(buffer, words))];
    Request r{words, sess, ssl};
    Answer a;
    if (form.locks == kReload) {
        {
            ReloadShared tables;
            form.handler(r, a);
        }
        write(r, a.text);
    } else {
        form.handler(r, a);
    }
    metrics_request(form.kind.number, r.ok);

    free_words(words, COMMAND_WORDS);
    return r.quit ? 1 : 0;
}

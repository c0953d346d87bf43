// Reading "/usr/local/etc/kolvd.conf" into key/value pairs and turning the
// known keys into settings.
#include "conf.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fw_abi.h"
#include "inaddr.h"
#include "misc.h"

// Turns lines of the form key = "value" into string pairs in cfgArray, then copies the known keys
// into the global settings. conf_read drops the old pairs, stores the new ones and calls conf_use,
// which looks each key up through get_conf_value. A key that is absent leaves its setting at the
// current value, so a reload changes only what the file names. Nothing here takes a lock, so
// callers must keep readers of the settings out while they change.
confArray cfgArray;

// These initial values are repeated in conf_reset_defaults; a new default has to be changed in
// both places.
int cfgServerPort = 9876;
int cfgMaxUsers = 64;
int cfgRunMode = 1;
int cfgSecureMode = 0;
int cfgAggregationType = 1;
int cfgStaticArp = 0;
int cfgOpenStart = 0;
int cfgFwQueueStart = 1000;
int cfgFwQueuePipeStart = 1000;
int cfgFwStart = 100;
int cfgFwRuleset = 2;
char cfgPidfile[255] = KOLVD_PID_FILE;
char cfgKernel[64] = "sim";
char cfgClientCA[512] = "";
char cfgInterfaces[512] = "";
char cfgListen[64] = "";
char cfgAllow[512] = "";
std::vector<Ipv4Prefix> cfgAllowPrefixes;
char cfgMetrics[64] = "";
int cfgMaxConnections = KOLVD_MAX_CONNECTIONS;
// Only grows: conf_reset_defaults leaves it alone, and a port above 65535 is logged without being
// counted.
static int refusals = 0;

// Frees the strings that set_cfgpair duplicated. Pointers obtained earlier from get_conf_value
// dangle after this call.
static void clear_pairs()
{
    for (int i = 0; i < cfgArray.count; i++) {
        free(cfgArray.item[i].variable);
        free(cfgArray.item[i].value);
        cfgArray.item[i].variable = nullptr;
        cfgArray.item[i].value = nullptr;
    }
    cfgArray.count = 0;
}

void conf_reset_defaults()
{
    clear_pairs();
    cfgServerPort = 9876;
    cfgMaxUsers = 64;
    cfgRunMode = 1;
    cfgSecureMode = 0;
    cfgAggregationType = 1;
    cfgStaticArp = 0;
    cfgOpenStart = 0;
    cfgFwQueueStart = 1000;
    cfgFwQueuePipeStart = 1000;
    cfgFwStart = 100;
    cfgFwRuleset = 2;
    snprintf(cfgPidfile, sizeof cfgPidfile, "%s", KOLVD_PID_FILE);
    snprintf(cfgKernel, sizeof cfgKernel, "%s", "sim");
    cfgClientCA[0] = '\0';
    cfgInterfaces[0] = '\0';
    cfgMetrics[0] = '\0';
    cfgMaxConnections = KOLVD_MAX_CONNECTIONS;
    cfgListen[0] = '\0';
    cfgAllow[0] = '\0';
    cfgAllowPrefixes.clear();
}

bool parse_ipv4_prefixes(const char *text, std::vector<Ipv4Prefix> *out)
{
    // Words collect in a local list, so a bad word late in the text returns without having touched
    // out. Text that is empty or all blanks yields an empty list and true.
    std::vector<Ipv4Prefix> got;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        const char *e = p;
        while (*e != '\0' && *e != ' ' && *e != '\t')
            e++;
        std::string word(p, static_cast<size_t>(e - p));
        p = e;
        int len = 32;
        size_t slash = word.find('/');
        if (slash != std::string::npos) {
            std::string bits = word.substr(slash + 1);
            word.resize(slash);
            // One or two digits only, so atoi can't overflow and signs are refused: "/8" passes,
            // while "/", "/+8" and "/008" fail.
            if (bits.empty() || bits.size() > 2 ||
                bits.find_first_not_of("0123456789") != std::string::npos)
                return false;
            len = atoi(bits.c_str());
            if (len > 32)
                return false;
        }
        struct in_addr a;
        if (inet_pton(AF_INET, word.c_str(), &a) != 1)
            return false;
        uint32_t mask = prefix_mask(static_cast<unsigned>(len));
        got.push_back({ntohl(a.s_addr) & mask, mask});
    }
    *out = std::move(got);
    return true;
}

bool ipv4_allowed(const std::vector<Ipv4Prefix> &prefixes, uint32_t addr)
{
    // Tested before the loop, which would otherwise turn every peer away when no list is set.
    if (prefixes.empty())
        return true;
    for (const Ipv4Prefix &p : prefixes)
        if ((addr & p.mask) == p.net)
            return true;
    return false;
}

int conf_refusals() { return refusals; }

static void log_refused(const char *key, const char *value, const char *what)
{
    char msg[CONF_LINE_SIZE + 200];
    snprintf(msg, sizeof msg, "%s \"%s\" refused: %s; the setting stays as it was.", key, value,
             what);
    syslog_msg(LOG_T_ERR, msg);
}

// A refused value that stops the start.
static void refuse(const char *key, const char *value, const char *what)
{
    log_refused(key, value, what);
    refusals++;
}

// "kolvd_listen": one IPv4 address, or "" for every address.
static void use_listen()
{
    const char *v = get_conf_value("kolvd_listen");
    if (v == nullptr)
        return;
    struct in_addr a;
    // The empty string skips the address check, since it is the valid way to ask for every
    // address.
    if (*v != '\0' && (strlen(v) >= sizeof cfgListen || inet_pton(AF_INET, v, &a) != 1)) {
        refuse("kolvd_listen", v, "no IPv4 address");
        return;
    }
    snprintf(cfgListen, sizeof cfgListen, "%s", v);
}

// "kolvd_allow": blank-separated IPv4 addresses and prefixes, or "" for any
// peer. A value with one word that is neither is refused whole.
static void use_allow()
{
    const char *v = get_conf_value("kolvd_allow");
    if (v == nullptr)
        return;
    std::vector<Ipv4Prefix> prefixes;
    // A text too long for cfgAllow is refused rather than cut, so that the stored text and the
    // parsed prefixes describe the same list. Both are replaced only after the two checks pass.
    if (strlen(v) >= sizeof cfgAllow || !parse_ipv4_prefixes(v, &prefixes)) {
        refuse("kolvd_allow", v, "not a list of IPv4 addresses and prefixes");
        return;
    }
    snprintf(cfgAllow, sizeof cfgAllow, "%s", v);
    cfgAllowPrefixes = std::move(prefixes);
}

// Stores private copies of both strings, owned by cfgArray until clear_pairs. Returns 0 for a null
// argument, a full array or failed allocation, and adds nothing then. Duplicate keys are not
// looked for.
int set_cfgpair(const char *variable, const char *value)
{
    if (variable == nullptr || value == nullptr)
        return 0;
    if (cfgArray.count >= CONF_MAX_ITEMS)
        return 0;
    char *var = strdup(variable);
    char *val = strdup(value);
    if (var == nullptr || val == nullptr) {
        // Either copy may be the one that failed; free accepts the null one.
        free(var);
        free(val);
        return 0;
    }
    cfgArray.item[cfgArray.count].variable = var;
    cfgArray.item[cfgArray.count].value = val;
    cfgArray.count++;
    return 1;
}

// Strips the quotes in place and returns 1, or returns 0 with the value untouched unless it holds
// exactly two quotes.
int prepare_value(char *value)
{
    int quotes = 0;
    for (const char *p = value; *p; p++)
        if (*p == '"')
            quotes++;
    if (quotes != 2)
        return 0;
    size_t len = strlen(value);
    // Exactly two quotes; the stored value drops the first and last
    // characters of the trimmed value.
    if (len < 2)
        return 0;
    // Source and target overlap, hence memmove. For "ab" with its quotes, len is 4: two characters
    // move down and the terminator lands at index 2. A bare pair of quotes becomes the empty
    // string.
    memmove(value, value + 1, len - 2);
    value[len - 2] = '\0';
    return 1;
}

int conf_read(const char *cfgfile)
{
    clear_pairs();
    FILE *f = fopen(cfgfile, "r");
    if (f == nullptr)
        return 0;
    fw_abi::verbose_log(LOG_T_INF, "Reading config file.");
    char line[CONF_LINE_SIZE];
    // The count is tested first, so reading stops once the array is full.
    while (cfgArray.count < CONF_MAX_ITEMS && fgets(line, sizeof line, f) != nullptr) {
        size_t len = strlen(line);
        // The last line of a file may come without a newline.
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        // Comment marks count only in the first column, as this runs before any trimming.
        if (line[0] == '#' || (line[0] == '/' && line[1] == '/'))
            continue;
        char *eq = strchr(line, '=');
        char *quote = strchr(line, '"');
        // The first quote must follow the first equals sign, so a quoted key is skipped, while an
        // equals sign inside the value is kept.
        if (eq == nullptr || quote == nullptr || quote < eq)
            continue;
        *eq = '\0';
        char key[CONF_LINE_SIZE];
        char value[CONF_LINE_SIZE];
        snprintf(key, sizeof key, "%s", line);
        snprintf(value, sizeof value, "%s", eq + 1);
        trim(key);
        trim(value);
        if (!prepare_value(value))
            continue;
        set_cfgpair(key, value);
    }
    fclose(f);
    conf_use();
    return 1;
}

// The first match wins, so of duplicate keys in a file the earliest counts. Keys compare
// case-sensitively. The result points into cfgArray and must not be freed.
const char *get_conf_value(const char *var)
{
    for (int i = 0; i < cfgArray.count; i++)
        if (strcmp(cfgArray.item[i].variable, var) == 0)
            return cfgArray.item[i].value;
    return nullptr;
}

void set_int_cfgvariable(const char *var, int *val)
{
    const char *v = get_conf_value(var);
    if (v != nullptr)
        *val = leading_int(v);
}

void set_str_cfgvariable(const char *var, char *val, unsigned size)
{
    const char *v = get_conf_value(var);
    if (v != nullptr && size > 0)
        snprintf(val, size, "%s", v);
}

// Number keys: only values above 0 change the setting.
static void use_positive(const char *key, int *setting)
{
    // Starting from 0 makes an absent key look like a value that is not positive, so the setting
    // stays.
    int v = 0;
    set_int_cfgvariable(key, &v);
    if (v > 0)
        *setting = v;
}

// Word keys: the value is compared without regard to case.
static void use_word(const char *key, int *setting, const char *word1, int val1,
                     const char *word2, int val2)
{
    // An absent key leaves v empty, which matches neither word; an unknown word likewise changes
    // nothing.
    char v[CONF_LINE_SIZE] = "";
    set_str_cfgvariable(key, v, sizeof v);
    if (strcasecmp(v, word1) == 0)
        *setting = val1;
    else if (strcasecmp(v, word2) == 0)
        *setting = val2;
}

// "kolvd_port": a number above 65535 is no port (it would wrap round to
// another); it is refused and the port stays, as for 0.
static void use_port()
{
    int v = 0;
    set_int_cfgvariable("kolvd_port", &v);
    // v can exceed 65535 only if the key was found, so the lookup for the message is not null.
    if (v > 65535)
        log_refused("kolvd_port", get_conf_value("kolvd_port"), "not a port from 1 to 65535");
    else if (v > 0)
        cfgServerPort = v;
}

void conf_use()
{
    use_port();
    use_positive("kolvd_maxusers", &cfgMaxUsers);
    use_word("kolvd_mode", &cfgRunMode, "daemon", 1, "ttys", 2);
    use_word("kolvd_secure", &cfgSecureMode, "yes", 1, "no", 0);
    use_word("kolvd_aggregation", &cfgAggregationType, "router", 1, "ap", 2);
    use_word("kolvd_staticarp", &cfgStaticArp, "yes", 1, "no", 0);
    use_word("kolvd_openstart", &cfgOpenStart, "yes", 1, "no", 0);
    use_positive("kolvd_firstqueue", &cfgFwQueueStart);
    use_positive("kolvd_firstpipe", &cfgFwQueuePipeStart);
    use_positive("kolvd_firstrule", &cfgFwStart);

    // Keys of our own, outside the ten of the answer "show config".
    char v[CONF_LINE_SIZE] = "";
    set_str_cfgvariable("kolvd_kernel", v, sizeof v);
    // Unlike the word keys above, these names must match in exact case; other values leave
    // cfgKernel as it is.
    if (strcmp(v, "sim") == 0 || strcmp(v, "linux") == 0)
        snprintf(cfgKernel, sizeof cfgKernel, "%s", v);
    set_str_cfgvariable("kolvd_clientca", cfgClientCA, sizeof cfgClientCA);
    // Blank-separated interface names; absent: every interface up at start.
    set_str_cfgvariable("kolvd_interfaces", cfgInterfaces, sizeof cfgInterfaces);
    // "A.B.C.D:PORT" of the metrics listener; absent: off, "" turns it off.
    set_str_cfgvariable("kolvd_metrics", cfgMetrics, sizeof cfgMetrics);
    // Control connections open at once; more are closed as they come.
    use_positive("kolvd_maxconnections", &cfgMaxConnections);
    use_listen();
    use_allow();
}

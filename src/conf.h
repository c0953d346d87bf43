// The configuration file and the process-wide settings it fills.
#pragma once

#include <cstdint>
#include <vector>

#define KOLVD_CONF_FILE "/usr/local/etc/kolvd.conf"
#define KOLVD_PID_FILE "/var/run/kolvd.pid"
// The default of "kolvd_maxconnections".
#define KOLVD_MAX_CONNECTIONS 2048

enum { CONF_MAX_ITEMS = 512, CONF_LINE_SIZE = 512 };

struct confItem {
    char *variable;
    char *value;
};

struct confArray {
    confItem item[CONF_MAX_ITEMS];
    int count;
};

extern confArray cfgArray;

// Settings (written only by conf_read in the main thread, under the reload
// lock's exclusive side once the daemon serves).
extern int cfgServerPort;        // "kolvd_port"
extern int cfgMaxUsers;          // "kolvd_maxusers"
extern int cfgRunMode;           // "kolvd_mode": 1 daemon, 2 ttys
extern int cfgSecureMode;        // "kolvd_secure"
extern int cfgAggregationType;   // "kolvd_aggregation": 1 router, 2 ap
extern int cfgStaticArp;         // "kolvd_staticarp"
extern int cfgOpenStart;         // "kolvd_openstart"
extern int cfgFwQueueStart;      // "kolvd_firstqueue"
extern int cfgFwQueuePipeStart;  // "kolvd_firstpipe"
extern int cfgFwStart;           // "kolvd_firstrule"
extern int cfgFwRuleset;         // fixed: set of the client rules
extern char cfgPidfile[255];     // fixed: "/var/run/kolvd.pid"
extern char cfgKernel[64];       // "kolvd_kernel": which kernel to drive; read at start only
extern char cfgClientCA[512];    // "kolvd_clientca": CA file client certificates must chain to
extern char cfgInterfaces[512];  // "kolvd_interfaces": interfaces the linux kernel shapes; read at start only
extern char cfgListen[64];       // "kolvd_listen": IPv4 address of the control listener; "" every address
extern char cfgAllow[512];       // "kolvd_allow": blank-separated IPv4 prefixes that may connect; "" any
extern char cfgMetrics[64];
extern int cfgMaxConnections;    // "kolvd_maxconnections": control connections open at once      // "kolvd_metrics": address:port of the metrics listener; "" off

// An IPv4 prefix of "kolvd_allow", in host byte order.
struct Ipv4Prefix {
    uint32_t net;
    uint32_t mask;
};
// The prefixes of cfgAllow, kept with it; empty: every peer may connect.
extern std::vector<Ipv4Prefix> cfgAllowPrefixes;

// Reads blank-separated IPv4 addresses and prefixes ("10.0.0.0/8",
// "192.0.2.7") into out; false (out unchanged) when a word is neither.
bool parse_ipv4_prefixes(const char *text, std::vector<Ipv4Prefix> *out);
// True when addr (host byte order) lies in one of the prefixes, or there
// are none.
bool ipv4_allowed(const std::vector<Ipv4Prefix> &prefixes, uint32_t addr);
// The number of values that conf_use refused since the process started
// (a "kolvd_listen" or "kolvd_allow" that does not parse: the setting kept
// its value, and the refusal was logged).
int conf_refusals();

// Reads cfgfile into cfgArray and applies it. 1 when the file was opened,
// 0 when it could not be (then nothing changes).
int conf_read(const char *cfgfile);
void conf_use();
int set_cfgpair(const char *variable, const char *value);
int prepare_value(char *value);
const char *get_conf_value(const char *var);
void set_int_cfgvariable(const char *var, int *val);
void set_str_cfgvariable(const char *var, char *val, unsigned size);

// Puts every setting back to its built-in default and empties cfgArray
// (start of a test; the daemon itself never resets its settings).
void conf_reset_defaults();

// Name databases for the fuzz targets: hosts, services, protocols, users and
// groups are answered from fixed tables instead of the system's (these
// definitions take the place of the C library's in the target binaries). No
// name leaves the machine, every run is the same and fast, and no library
// state is built inside a run whose leftovers are freed after a fatal report.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Lookups by name or number scan small constant tables from front to back and turn the first match
// into the C library's result struct. The extern "C" functions at the end choose the row; the
// answer_ functions and fill_proto fill the struct. Outside the two _r functions, which fill the
// caller's struct, results sit in static storage: a later lookup of the same kind may overwrite
// them, and callers must not free them. A miss gives a null pointer, or ENOENT and a null *res
// from the _r functions.
struct Host {
    const char *name;
    int family;
    uint8_t addr[16];
};
// "localhost" has one row per family, so a lookup must match both. The IPv4 rows set 4 bytes and
// leave the other 12 zero.
const Host kHosts[] = {
    {"localhost", AF_INET, {127, 0, 0, 1}},
    {"router.example", AF_INET, {192, 0, 2, 1}},
    {"localhost", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
};

struct Service {
    const char *name;
    // Host byte order here; converted with htons wherever it is compared or handed out.
    int port;
    const char *proto;
};
// Row order matters when no protocol is given: "domain" with a null proto finds the tcp row, and
// the udp row is reached only by asking for "udp".
const Service kServices[] = {
    {"ftp", 21, "tcp"},   {"ssh", 22, "tcp"},     {"smtp", 25, "tcp"},
    {"domain", 53, "tcp"}, {"domain", 53, "udp"}, {"http", 80, "tcp"},
    {"ntp", 123, "udp"},  {"https", 443, "tcp"},  {"natd", 8668, "divert"},
};

struct Proto {
    const char *name;
    int number;
};
const Proto kProtos[] = {
    {"ip", 0}, {"icmp", 1}, {"igmp", 2}, {"tcp", 6}, {"udp", 17}, {"ipv6", 41},
    {"gre", 47}, {"esp", 50}, {"ah", 51}, {"ipv6-icmp", 58}, {"pim", 103}, {"sctp", 132},
};

struct Id {
    const char *name;
    unsigned id;
};
const Id kUsers[] = {{"root", 0}, {"daemon", 1}, {"nobody", 65534}};
// Two names share id 0: a lookup of 0 gives "root", the first row, while "wheel" is found only by
// name.
const Id kGroups[] = {{"root", 0}, {"wheel", 0}, {"daemon", 1}, {"nogroup", 65534}};

// The C structs want char *, but the strings are literals: nothing may write through the result.
char *mut(const char *s) { return const_cast<char *>(s); }
char *g_no_aliases[1] = {nullptr};

hostent *answer_host(const char *name, int family)
{
    static hostent he;
    static uint8_t addr[16];
    // The list points at addr for good, so copying a new address into addr is enough to change the
    // answer.
    static char *list[2] = {reinterpret_cast<char *>(addr), nullptr};
    for (const Host &h : kHosts) {
        if (h.family != family || strcmp(h.name, name) != 0)
            continue;
        // Copies all 16 bytes for either family; h_length tells the caller how many count.
        memcpy(addr, h.addr, sizeof addr);
        he.h_name = mut(h.name);
        he.h_aliases = g_no_aliases;
        he.h_addrtype = family;
        he.h_length = family == AF_INET ? 4 : 16;
        he.h_addr_list = list;
        return &he;
    }
    // Callers of the host functions look for the reason in h_errno, not errno.
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

servent *answer_service(const Service *s)
{
    static servent se;
    if (s == nullptr)
        return nullptr;
    se.s_name = mut(s->name);
    se.s_aliases = g_no_aliases;
    se.s_port = htons(static_cast<uint16_t>(s->port));
    se.s_proto = mut(s->proto);
    return &se;
}

// Points only at static data, which is why the _r functions can leave their caller's buffer unused
// and never report it as too small.
void fill_proto(protoent *pe, const Proto &p)
{
    pe->p_name = mut(p.name);
    pe->p_aliases = g_no_aliases;
    pe->p_proto = p.number;
}

const Proto *proto_named(const char *name)
{
    for (const Proto &p : kProtos)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

const Proto *proto_numbered(int n)
{
    for (const Proto &p : kProtos)
        if (p.number == n)
            return &p;
    return nullptr;
}

// Taking the array by reference lets the compiler deduce N, so one function serves both kUsers and
// kGroups.
template <size_t N>
const Id *id_named(const Id (&t)[N], const char *name)
{
    for (const Id &i : t)
        if (strcmp(i.name, name) == 0)
            return &i;
    return nullptr;
}

template <size_t N>
const Id *id_numbered(const Id (&t)[N], unsigned id)
{
    for (const Id &i : t)
        if (i.id == id)
            return &i;
    return nullptr;
}

// Accepts the null of a failed lookup, so getpwnam and getpwuid can pass the result of id_named or
// id_numbered straight in.
passwd *answer_user(const Id *i)
{
    static passwd pw;
    if (i == nullptr)
        return nullptr;
    // Clears whatever other members the platform's passwd has.
    pw = passwd{};
    pw.pw_name = mut(i->name);
    pw.pw_passwd = mut("*");
    pw.pw_uid = i->id;
    // The group id repeats the user id; each id in kUsers also has a row in kGroups, such as
    // 65534, "nobody" and "nogroup".
    pw.pw_gid = i->id;
    pw.pw_gecos = mut("");
    pw.pw_dir = mut("/");
    pw.pw_shell = mut("/bin/false");
    return &pw;
}

group *answer_group(const Id *i)
{
    static group gr;
    static char *no_members[1] = {nullptr};
    if (i == nullptr)
        return nullptr;
    gr.gr_name = mut(i->name);
    gr.gr_passwd = mut("*");
    gr.gr_gid = i->id;
    gr.gr_mem = no_members;
    return &gr;
}

} // namespace

extern "C" {

hostent *gethostbyname(const char *name) { return answer_host(name, AF_INET); }
hostent *gethostbyname2(const char *name, int af) { return answer_host(name, af); }

servent *getservbyname(const char *name, const char *proto)
{
    for (const Service &s : kServices)
        if (strcmp(s.name, name) == 0 && (proto == nullptr || strcmp(s.proto, proto) == 0))
            return answer_service(&s);
    return nullptr;
}

// The tables are scanned afresh on every lookup, so there is no database to open, rewind or close.
void setservent(int) {}
void endservent() {}
void setprotoent(int) {}
void endprotoent() {}

servent *getservbyport(int port, const char *proto)
{
    // The port argument is in network byte order, so each row's port is converted before the
    // comparison.
    for (const Service &s : kServices)
        if (htons(static_cast<uint16_t>(s.port)) == port &&
            (proto == nullptr || strcmp(s.proto, proto) == 0))
            return answer_service(&s);
    return nullptr;
}

protoent *getprotobyname(const char *name)
{
    static protoent pe;
    const Proto *p = proto_named(name);
    if (p == nullptr)
        return nullptr;
    fill_proto(&pe, *p);
    return &pe;
}

protoent *getprotobynumber(int n)
{
    static protoent pe;
    const Proto *p = proto_numbered(n);
    if (p == nullptr)
        return nullptr;
    fill_proto(&pe, *p);
    return &pe;
}

int getprotobyname_r(const char *name, protoent *pe, char *, size_t, protoent **res)
{
    const Proto *p = proto_named(name);
    *res = nullptr;
    if (p == nullptr)
        return ENOENT;
    fill_proto(pe, *p);
    *res = pe;
    return 0;
}

int getprotobynumber_r(int n, protoent *pe, char *, size_t, protoent **res)
{
    const Proto *p = proto_numbered(n);
    *res = nullptr;
    if (p == nullptr)
        return ENOENT;
    fill_proto(pe, *p);
    *res = pe;
    return 0;
}

passwd *getpwnam(const char *name) { return answer_user(id_named(kUsers, name)); }
passwd *getpwuid(uid_t uid) { return answer_user(id_numbered(kUsers, uid)); }
group *getgrnam(const char *name) { return answer_group(id_named(kGroups, name)); }
group *getgrgid(gid_t gid) { return answer_group(id_numbered(kGroups, gid)); }

} // extern "C"


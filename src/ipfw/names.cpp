// Name lookups kept for the life of the process, refreshed at each reload.
#include "ipfw/names.h"

#include <cstring>
#include <grp.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <pwd.h>
#include <utility>

#include "ipfw/ipfw.h"

namespace {

// A line can name anything: past this many names of one kind the kept
// answers are dropped and looked up again as they come.
const size_t max_kept = 4096;

struct Kept {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::optional<int>> services;
    std::map<int, std::optional<NamedProtocol>> by_number;
    std::map<std::string, std::optional<NamedProtocol>> by_name;
    std::map<std::string, std::optional<in_addr>> hosts4;
    std::map<std::string, std::optional<in6_addr>> hosts6;
    std::map<std::string, std::optional<unsigned long>> users, groups;
    std::map<unsigned long, std::optional<unsigned long>> user_ids, group_ids;
    unsigned long reads = 0;
};

Kept &kept()
{
    // Never destroyed: a thread may look a name up while the process ends.
    static Kept *k = new Kept;
    return *k;
}

template <class Map>
void room_in(Map &m)
{
    if (m.size() >= max_kept)
        m.clear();
}

std::optional<NamedProtocol> protocol_of(const protoent *pe)
{
    if (pe == nullptr)
        return std::nullopt;
    NamedProtocol p;
    p.number = pe->p_proto;
    p.name = pe->p_name ? pe->p_name : "";
    for (char **a = pe->p_aliases; a && *a; a++)
        p.aliases.push_back(*a);
    return p;
}

} // namespace

bool names_service(const char *name, const char *proto, int *port)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    // A protocol name never holds a NUL: "\0" stands for any protocol.
    auto key = std::make_pair(std::string(name), proto ? std::string(proto) : std::string(1, '\0'));
    auto it = k.services.find(key);
    if (it == k.services.end()) {
        room_in(k.services);
        k.reads++;
        // Each name is read once, so the services file is not held open
        // between lookups: the daemon's descriptors stay what they were.
        const servent *se = getservbyname(name, proto);
        std::optional<int> v;
        if (se != nullptr)
            v = ntohs((uint16_t)se->s_port);
        it = k.services.emplace(std::move(key), v).first;
    }
    if (!it->second)
        return false;
    *port = *it->second;
    return true;
}

bool names_protocol_number(int number, NamedProtocol *out)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    auto it = k.by_number.find(number);
    if (it == k.by_number.end()) {
        room_in(k.by_number);
        k.reads++;
        it = k.by_number.emplace(number, protocol_of(getprotobynumber(number))).first;
    }
    if (!it->second)
        return false;
    *out = *it->second;
    return true;
}

bool names_protocol_name(const char *name, int *number)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    auto it = k.by_name.find(name);
    if (it == k.by_name.end()) {
        room_in(k.by_name);
        k.reads++;
        it = k.by_name.emplace(name, protocol_of(getprotobyname(name))).first;
    }
    if (!it->second)
        return false;
    *number = it->second->number;
    return true;
}

bool names_host4(const char *name, struct in_addr *out)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    auto it = k.hosts4.find(name);
    if (it == k.hosts4.end()) {
        room_in(k.hosts4);
        k.reads++;
        const hostent *he = gethostbyname(name);
        std::optional<in_addr> v;
        if (he != nullptr && he->h_addrtype == AF_INET && he->h_addr_list[0] != nullptr) {
            in_addr a;
            memcpy(&a, he->h_addr_list[0], sizeof a);
            v = a;
        }
        it = k.hosts4.emplace(name, v).first;
    }
    if (!it->second)
        return false;
    *out = *it->second;
    return true;
}

bool names_host6(const char *name, struct in6_addr *out)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    auto it = k.hosts6.find(name);
    if (it == k.hosts6.end()) {
        room_in(k.hosts6);
        k.reads++;
        const hostent *he = gethostbyname2(name, AF_INET6);
        std::optional<in6_addr> v;
        if (he != nullptr && he->h_length == (int)sizeof(in6_addr) && he->h_addr_list[0] != nullptr) {
            in6_addr a;
            memcpy(&a, he->h_addr_list[0], sizeof a);
            v = a;
        }
        it = k.hosts6.emplace(name, v).first;
    }
    if (!it->second)
        return false;
    *out = *it->second;
    return true;
}

namespace {

// One kept answer of the user or group database: look is the lookup made
// when the key has none yet.
template <class Key, class Look>
bool kept_id(std::map<Key, std::optional<unsigned long>> &m, const Key &key, Look look,
             unsigned long *id)
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    auto it = m.find(key);
    if (it == m.end()) {
        room_in(m);
        k.reads++;
        it = m.emplace(key, look()).first;
    }
    if (!it->second)
        return false;
    *id = *it->second;
    return true;
}

std::optional<unsigned long> user_of(const passwd *pw)
{
    return pw ? std::optional<unsigned long>(pw->pw_uid) : std::nullopt;
}

std::optional<unsigned long> group_of(const group *gr)
{
    return gr ? std::optional<unsigned long>(gr->gr_gid) : std::nullopt;
}

} // namespace

bool names_user(const char *name, unsigned long *id)
{
    return kept_id(kept().users, std::string(name), [&] { return user_of(getpwnam(name)); }, id);
}

bool names_user_id(unsigned long given, unsigned long *id)
{
    return kept_id(kept().user_ids, given, [&] { return user_of(getpwuid((uid_t)given)); }, id);
}

bool names_group(const char *name, unsigned long *id)
{
    return kept_id(kept().groups, std::string(name), [&] { return group_of(getgrnam(name)); }, id);
}

bool names_group_id(unsigned long given, unsigned long *id)
{
    return kept_id(kept().group_ids, given, [&] { return group_of(getgrgid((gid_t)given)); }, id);
}

unsigned long names_database_reads()
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    return k.reads;
}

void ipfw_names_refresh()
{
    Kept &k = kept();
    std::lock_guard<std::mutex> g(k.mu);
    k.services.clear();
    k.by_number.clear();
    k.by_name.clear();
    k.hosts4.clear();
    k.hosts6.clear();
    k.users.clear();
    k.groups.clear();
    k.user_ids.clear();
    k.group_ids.clear();
    // The databases are opened again at the next lookup: a file replaced
    // since is read anew.
    endprotoent();
}

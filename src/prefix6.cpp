// IPv6 prefixes of the client addresses: "add6", "del6" and the "show6"
// listings, and what the client table's delete and modify do with them.
//
// Two indexes, both under LockUTable: the prefixes of each slot that holds
// any, by slot index (the listings' order, and what a modify rebuilds), and
// every prefix by its first address. Prefixes never overlap, so they are
// disjoint ranges of addresses: a new one overlaps some held prefix exactly
// when it overlaps the held prefix that starts last at or before its own
// last address, which one look in the ordered index finds.
#include "prefix6.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include "lock.h"
#include "plan.h"
#include "server.h"
#include "usertable.h"

namespace {

// A prefix's first or last address as two 64-bit halves, so that the
// ordered index compares them as numbers.
struct Addr128 {
    uint64_t hi, lo;
    bool operator<(const Addr128 &o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};

Addr128 first_of(const Prefix6 &p)
{
    Addr128 a{0, 0};
    for (int i = 0; i < 8; i++) {
        a.hi = a.hi << 8 | p.addr[i];
        a.lo = a.lo << 8 | p.addr[8 + i];
    }
    return a;
}

Addr128 last_of(const Prefix6 &p)
{
    Addr128 a = first_of(p);
    // Bits beyond the length set; the length is at least 32.
    if (p.len < 64) {
        a.hi |= ~uint64_t{0} >> p.len;
        a.lo = ~uint64_t{0};
    } else if (p.len < 128) {
        a.lo |= ~uint64_t{0} >> (p.len - 64);
    }
    return a;
}

struct Held {
    int slot;
    uint8_t len;
};

struct SlotPrefixes {
    uint8_t count = 0;
    Prefix6 p[PREFIX6_PER_ADDRESS];
};

// The nodes come from a pool of their own, without an allocator header
// each; used under LockUTable only.
std::pmr::unsynchronized_pool_resource g_pool;
std::pmr::map<Addr128, Held> g_by_first(&g_pool);
std::pmr::map<int, SlotPrefixes> g_by_slot(&g_pool);

bool overlaps_held(const Prefix6 &p)
{
    auto it = g_by_first.upper_bound(last_of(p));
    if (it == g_by_first.begin())
        return false;
    --it;
    Prefix6 held{};
    const Addr128 start = it->first;
    for (int i = 0; i < 8; i++) {
        held.addr[i] = static_cast<uint8_t>(start.hi >> (56 - 8 * i));
        held.addr[8 + i] = static_cast<uint8_t>(start.lo >> (56 - 8 * i));
    }
    held.len = it->second.len;
    return !(last_of(held) < first_of(p));
}

bool same(const Prefix6 &a, const Prefix6 &b)
{
    return a.len == b.len && memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

bool written(int rc) { return rc > 0; }

// Listing lines per hold of the locks.
constexpr size_t kBatch = 512;

// The listing line of one prefix.
void append_line(std::string &out, const utableuser &u, const Prefix6 &p)
{
    char text[PREFIX6_TEXT_SIZE];
    prefix6_text(p, text, sizeof text);
    char line[160];
    int n = snprintf(line, sizeof line, "%d|%d|%.*s|%s\n", static_cast<int32_t>(u.client_id),
                     static_cast<int32_t>(u.product),
                     static_cast<int>(strnlen(u.ip_addr, sizeof u.ip_addr)), u.ip_addr, text);
    if (n > 0)
        out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                               : sizeof line - 1);
}

void append_slot(std::string &out, int slot)
{
    auto it = g_by_slot.find(slot);
    if (it == g_by_slot.end())
        return;
    for (int k = 0; k < it->second.count; k++)
        append_line(out, utable[slot], it->second.p[k]);
}

} // namespace

bool prefix6_parse(const char *text, Prefix6 *out)
{
    const char *slash = strchr(text, '/');
    std::string host = slash != nullptr ? std::string(text, static_cast<size_t>(slash - text))
                                        : std::string(text);
    Prefix6 p{};
    if (inet_pton(AF_INET6, host.c_str(), p.addr) != 1)
        return false;
    long len = 128;
    if (slash != nullptr) {
        const char *digits = slash + 1;
        if (*digits == '\0' || strlen(digits) > 3 || strspn(digits, "0123456789") != strlen(digits))
            return false;
        len = strtol(digits, nullptr, 10);
    }
    if (len < PREFIX6_MIN_LENGTH || len > 128)
        return false;
    p.len = static_cast<uint8_t>(len);
    // A network has no bit set beyond its length.
    for (int bit = p.len; bit < 128; bit++)
        if (p.addr[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    *out = p;
    return true;
}

void prefix6_text(const Prefix6 &p, char *out, size_t size)
{
    char addr[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, p.addr, addr, sizeof addr);
    snprintf(out, size, "%s/%u", addr, static_cast<unsigned>(p.len));
}

int ut_add6(int client_id, int product_id, const char *ip, const char *prefix)
{
    Prefix6 p;
    if (client_id == 0 || !prefix6_parse(prefix, &p))
        return 0;
    MutexHold hold(&LockUTable);
    const int slot = ut_slot_of_address(ip);
    if (slot < 0)
        return 0;
    utableuser &u = utable[slot];
    if (u.client_id != static_cast<uint32_t>(client_id) ||
        u.product != static_cast<uint32_t>(product_id))
        return 0;
    if (ut6_count_of(slot) >= PREFIX6_PER_ADDRESS || overlaps_held(p))
        return 0;
    SlotPrefixes &sp = g_by_slot[slot];
    sp.p[sp.count++] = p;
    g_by_first.emplace(first_of(p), Held{slot, p.len});
    char text[PREFIX6_TEXT_SIZE];
    prefix6_text(p, text, sizeof text);
    plan_calls.addFwRules6(static_cast<int>(u.firewall_id), text, static_cast<int>(u.queue));
    return 1;
}

int ut_del6(int client_id, int product_id, const char *prefix)
{
    Prefix6 p;
    if (client_id == 0 || !prefix6_parse(prefix, &p))
        return 0;
    MutexHold hold(&LockUTable);
    auto held = g_by_first.find(first_of(p));
    if (held == g_by_first.end() || held->second.len != p.len)
        return 0;
    const int slot = held->second.slot;
    const utableuser &u = utable[slot];
    if (u.client_id != static_cast<uint32_t>(client_id) ||
        u.product != static_cast<uint32_t>(product_id))
        return 0;
    g_by_first.erase(held);
    auto it = g_by_slot.find(slot);
    SlotPrefixes &sp = it->second;
    int k = 0;
    while (k < sp.count && !same(sp.p[k], p))
        k++;
    for (; k + 1 < sp.count; k++)
        sp.p[k] = sp.p[k + 1];
    sp.count--;
    if (sp.count == 0)
        g_by_slot.erase(it);
    // The prefix's rules share their numbers with the address's: the
    // address's rules are made anew without them.
    ut_rebuild_rules(slot);
    return 1;
}

void ut6_slot_freed(int slot)
{
    auto it = g_by_slot.find(slot);
    if (it == g_by_slot.end())
        return;
    for (int k = 0; k < it->second.count; k++)
        g_by_first.erase(first_of(it->second.p[k]));
    g_by_slot.erase(it);
}

void ut6_add_rules(int slot, int fwid, int queue)
{
    auto it = g_by_slot.find(slot);
    if (it == g_by_slot.end())
        return;
    for (int k = 0; k < it->second.count; k++) {
        char text[PREFIX6_TEXT_SIZE];
        prefix6_text(it->second.p[k], text, sizeof text);
        plan_calls.addFwRules6(fwid, text, queue);
    }
}

void ut6_reset()
{
    g_by_first.clear();
    g_by_slot.clear();
}

int ut6_count() { return static_cast<int>(g_by_first.size()); }

int ut6_count_of(int slot)
{
    auto it = g_by_slot.find(slot);
    return it == g_by_slot.end() ? 0 : it->second.count;
}

void showprefixes(int sess, SSL *ssl)
{
    if (!written(conn_puts(sess, ssl, "+OK\n")))
        return;
    std::string block;
    for (int next = 0; next >= 0;) {
        block.clear();
        {
            ReloadShared tables;
            MutexHold ut(&LockUTable);
            auto it = g_by_slot.lower_bound(next);
            size_t lines = 0;
            for (; it != g_by_slot.end() && lines < kBatch; ++it) {
                append_slot(block, it->first);
                lines += it->second.count;
            }
            next = it != g_by_slot.end() ? it->first : -1;
        }
        if (next < 0)
            block += "#END#\n";
        if (!written(conn_puts(sess, ssl, block.c_str())))
            return;
    }
}

int showprefix(int client, int product, int sess, SSL *ssl)
{
    std::string text = "+OK\n";
    {
        ReloadShared tables;
        MutexHold ut(&LockUTable);
        std::vector<int> slots = ut_slots_of(client, product);
        if (slots.empty())
            return 0;
        for (int slot : slots)
            append_slot(text, slot);
    }
    text += "#END#\n";
    conn_puts(sess, ssl, text.c_str());
    return 1;
}

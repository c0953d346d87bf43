// IPv6 prefixes of the client addresses: a dual-stack client's IPv6
// networks, each attached to one address of the client table and shaped and
// counted with it. An address holds at most four; no two prefixes in the
// table overlap. A prefix has two rules of its own that carry the address's
// rule numbers (firewall plan), so the address's counters, its delete and
// its modify take its prefixes with it.
//
// Part of the client table: every change and read runs under LockUTable.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;

enum {
    PREFIX6_PER_ADDRESS = 4,
    PREFIX6_MIN_LENGTH = 32,
    // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128" and its NUL.
    PREFIX6_TEXT_SIZE = 50,
};

struct Prefix6 {
    uint8_t addr[16]; // the network: no bit set beyond len
    uint8_t len;      // 32..128
};

// Reads "ADDRESS/LENGTH", or a bare address as its /128. False when the
// text is not a prefix: no IPv6 address, a length that is not a decimal
// number of 32 to 128, or bits of the address set beyond the length.
bool prefix6_parse(const char *text, Prefix6 *out);
// The prefix's text: the network in its shortest form, "/", the length
// ("2001:db8:1::/64", "2001:db8::5/128").
void prefix6_text(const Prefix6 &p, char *out, size_t size);

// "add6": attaches the prefix to the client's address ip under the product.
// 1 when attached; 0, with nothing changed, for an unknown client or
// address, a text that is not a prefix, a prefix that overlaps one held by
// any address, or an address that holds four already.
int ut_add6(int client_id, int product_id, const char *ip, const char *prefix);
// "del6": detaches one prefix of the client under the product. 1 when it
// was detached, 0 when the client holds no such prefix.
int ut_del6(int client_id, int product_id, const char *prefix);

// The "show6" listings, "+OK", one line ID|PRODUCT|IPV4|PREFIX per prefix,
// "#END#": every prefix (slots in index order, a slot's prefixes in the
// order they were attached), or those of one client under a product
// (showprefix returns 0 and writes nothing when the client has no address
// under it).
void showprefixes(int sess, SSL *ssl);
int showprefix(int client, int product, int sess, SSL *ssl);

// What the client table tells this module, with LockUTable held.
// The slot is being freed: its prefixes go (their rules go with the
// address's).
void ut6_slot_freed(int slot);
// Makes the rules of the slot's prefixes under firewall id fwid, into its
// own pipes (queue 0) or group queue (a modify's or a rebuild's new rules).
void ut6_add_rules(int slot, int fwid, int queue);
// The table was made anew: no prefixes.
void ut6_reset();
// Prefixes held in the whole table, and by one slot.
int ut6_count();
int ut6_count_of(int slot);

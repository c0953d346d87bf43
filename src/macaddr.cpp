// The MAC lookup of a client address: the ARP table's answer or the
// placeholder "FF:FF:FF:FF:FF:FF", always a text.
#include <cstring>

#include "arp.h"
#include "lock.h"
#include "plan.h"

// The copy of the current pass on this thread, if one is under way.
static thread_local const ArpTableCopy *t_pass_copy = nullptr;

MacLookupPass::MacLookupPass()
{
    arp_table_copy(&copy_);
    previous_ = t_pass_copy;
    t_pass_copy = &copy_;
}

MacLookupPass::~MacLookupPass() { t_pass_copy = previous_; }

int get_macaddr_core(const char *ip, char *mac)
{
    int found = t_pass_copy != nullptr ? arp_search_copy(*t_pass_copy, ip, mac)
                                       : arp_search(ip, mac);
    if (found == 0)
        memcpy(mac, "FF:FF:FF:FF:FF:FF", 18);
    return found;
}

int mac_pinned(const char *ip)
{
    return t_pass_copy != nullptr ? arp_static_copy(*t_pass_copy, ip) : 0;
}

int get_macaddr(const char *ip, char *mac)
{
    MutexHold hold(&LockUTable);
    return get_macaddr_core(ip, mac);
}

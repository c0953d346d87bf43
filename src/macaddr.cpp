// The MAC lookup of a client address: the ARP table's answer or the
// placeholder "FF:FF:FF:FF:FF:FF", always a text.
#include <cstring>

#include "arp.h"
#include "lock.h"
#include "plan.h"

int get_macaddr_core(const char *ip, char *mac)
{
    int found = arp_search(ip, mac);
    if (found == 0)
        memcpy(mac, "FF:FF:FF:FF:FF:FF", 18);
    return found;
}

int get_macaddr(const char *ip, char *mac)
{
    MutexHold hold(&LockUTable);
    return get_macaddr_core(ip, mac);
}

// Placeholder until the ARP code lands: no ARP table is reached. Removed by
// the platform-layer work.
#include <cstring>

#include "arp.h"
#include "plan.h"

int arp_search(const char *, char *) { return 0; }
int arp_static(const char *, const char *) { return 1; }
int arp_delete(const char *) { return 1; }
int arp_flush() { return 0; }

int get_macaddr(const char *, char *mac)
{
    strcpy(mac, "FF:FF:FF:FF:FF:FF");
    return 0;
}

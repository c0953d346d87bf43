// Static ARP bindings through the routing socket.
#pragma once

int arp_search(const char *addr, char *mac);
int arp_static(const char *addr, const char *mac);
int arp_delete(const char *addr);
int arp_flush();

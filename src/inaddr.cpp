// IPv4 address helpers.
#include "inaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

// Builds masks and dotted text for IPv4; width 0 stands apart because shifting 32 bits by 32 is
// undefined.
uint32_t prefix_mask(unsigned width)
{
    return width == 0 ? 0 : 0xffffffffu << (32 - width);
}

std::string ip4_text(uint32_t net_order)
{
    char buf[INET_ADDRSTRLEN] = "?";
    struct in_addr a;
    a.s_addr = net_order;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The ARP side of the linux kernel: the ARP dump and the routing-socket
// messages (RTM_GET, RTM_ADD, RTM_DELETE) answered from the neighbour table
// through rtnetlink. Learnt entries are the kernel's; an added entry is a
// permanent one; the loopback's entries are not ARP entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include "kernel/linux/nl.h"

class NeighTable {
public:
    // The ARP dump (the sysctl's answer): with oldp null, the size needed
    // in *oldlenp; a buffer too small fails with ENOMEM.
    int dump(void *oldp, size_t *oldlenp);

    int open();
    ssize_t write(int s, const void *buf, size_t len);
    ssize_t read(int s, void *buf, size_t len);
    int close(int s);

private:
    std::mutex mu_;
    NlSock nl_;
    std::map<int, std::deque<std::vector<uint8_t>>> socks_;
};

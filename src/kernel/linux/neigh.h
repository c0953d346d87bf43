// The ARP side of the linux kernel: the ARP dump and the routing-socket
// messages (RTM_GET, RTM_ADD, RTM_DELETE) answered from the neighbour table
// through rtnetlink. Learnt entries are the kernel's; an added entry is a
// permanent one; the loopback's entries are not ARP entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <ctime>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include "kernel/linux/neigh_nl.h"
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
    // Brings the mirror up to date: the notices queued since the last
    // answer, or a full read of the table when there is no mirror yet or
    // notices were lost. 0, or -errno.
    int sync_locked();
    int reload_locked();

    std::mutex mu_;
    NlSock nl_;
    std::map<int, std::deque<std::vector<uint8_t>>> socks_;

    // The mirror of the neighbour table that answers the dump: read whole
    // once, then kept by the kernel's notices of every change, each read
    // before an answer, so that the answer is the table's as a read would
    // give it, without the kernel's cost of listing every entry (each
    // client's add searches the table). Without notices (the group cannot
    // be joined) every answer reads the table.
    NlSock mon_;
    bool subscribed_ = false;
    bool mirrored_ = false;
    std::map<std::pair<int, uint32_t>, NeighRaw> mirror_;  // (interface, address)
    uint64_t changes_ = 0;  // notices applied and reads
    // The dump's answer as last made: after how many changes, in which second.
    std::vector<uint8_t> answer_;
    uint64_t answered_changes_ = 0;
    time_t answered_at_ = 0;
};

// The watcher of the shaped interfaces: a thread of its own that gives the
// classifier again to a shaped interface that was made again (a new device
// of the same name, as when a VLAN is made anew).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "kernel/linux/shaper.h"
#include "misc.h"

namespace {

void watch_links(Shaper *sh, std::mutex *mu)
{
    pollfd p{sh->link_fd(), POLLIN, 0};
    for (;;) {
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog_msg(LOG_T_ERR, (std::string("kernel: watching the shaped interfaces: ") +
                                   strerror(errno))
                                      .c_str());
            return;
        }
        std::lock_guard<std::mutex> g(*mu);
        sh->reattach();
    }
}

}  // namespace

void linux_watch_links(Shaper &sh, std::mutex &mu)
{
    // The watcher never takes the daemon's signals: a reload request must
    // interrupt the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(watch_links, &sh, &mu).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

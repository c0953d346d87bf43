// The ALTQ queue names behind the action parameter "altq" of the older
// kernel interface: the kernel's queue list, fetched once through the pf
// device at the first lookup and kept, never refreshed, for the life of the
// process. (The current interface has no lookup: its compiler refuses the
// parameter.)
#include "ipfw/interp.h"

#if KOLVD_FW_ABI < 73

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/provider.h"
#include "kernel/records.h"

namespace {

// The list, its fetch done once; the mutex lets the rule printer read it
// from the console thread while the interpreter works.
std::mutex altq_mu;
bool altq_fetched = false;
std::vector<pf_altq> altq_list;

void fetch_locked()
{
    altq_fetched = true;
    int fd = kern_pf_open("/dev/pf", O_RDONLY);
    if (fd == -1) {
        fw_warn("altq support opening pf(4) control device");
        return;
    }
    struct pfioc_altq pfioc;
    memset(&pfioc, 0, sizeof pfioc);
    if (kern_pf_ioctl(fd, DIOCGETALTQS, &pfioc) != 0) {
        fw_warn("altq support getting queue list");
        kern_pf_close(fd);
        return;
    }
    const uint32_t count = pfioc.nr;
    for (uint32_t nr = 0; nr < count; nr++) {
        pfioc.nr = nr;
        if (kern_pf_ioctl(fd, DIOCGETALTQ, &pfioc) != 0) {
            if (errno == EBUSY)
                break;
            fw_warn("altq support getting queue list");
            break;
        }
        if (pfioc.altq.qid == 0)
            continue; // an interface's root entry, no queue
        altq_list.push_back(pfioc.altq);
    }
    kern_pf_close(fd);
}

} // namespace

uint32_t altq_name_to_qid(const char *name)
{
    std::lock_guard<std::mutex> g(altq_mu);
    if (!altq_fetched)
        fetch_locked();
    for (const pf_altq &q : altq_list)
        if (strncmp(name, q.qname, PF_QNAME_SIZE) == 0 && strlen(name) < PF_QNAME_SIZE)
            return q.qid;
    fw_errx(EX_FW_DATAERR, "altq has no queue named `%s'", name);
}

void altq_forget()
{
    std::lock_guard<std::mutex> g(altq_mu);
    altq_fetched = false;
    altq_list.clear();
}

altq_name altq_qid_to_name(uint32_t qid)
{
    altq_name n{};
    std::lock_guard<std::mutex> g(altq_mu);
    for (const pf_altq &q : altq_list) {
        if (q.qid == qid) {
            memcpy(n.text, q.qname, sizeof n.text - 1);
            break;
        }
    }
    return n;
}

#endif

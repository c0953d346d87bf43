// The listings and reports sent to the management system: "info" (report
// and zero the counters), "show" (all clients, or one), the configuration,
// the table sizes and the statistics.
//
// The listings copy the slots they report under the reload lock (shared)
// and LockUTable, a batch at a time, format the batch's record lines into
// one block and write the block with no lock held: a peer that stops
// reading stalls only its own connection, never the table changes or a
// reload. "info" takes the counters out of a slot under the lock (so it
// never interleaves with the accounting pass on that slot) and, when a
// block could not be written, puts back the bytes of every record line in
// it.
#include "reports.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "kernel/platform.h"
#include "kolvd.h"
#include "lock.h"
#include "plan.h"
#include "queues.h"
#include "server.h"
#include "usertable.h"

namespace {

const char kEnd[] = "#END#";

// Slots copied per hold of the locks, and so the record lines of one block
// (some 35 kilobytes for typical lines, at most 150).
constexpr int kBatch = 512;

// A record line is at most 296 characters with its newline.
constexpr size_t kRecordSize = 320;

// The record line of one slot: fifteen fields, the 32-bit ones printed as
// signed numbers. Returns its length.
int format_record(char *buf, size_t size, const char *prefix, const utableuser &u)
{
    return snprintf(buf, size,
                    "%s%d|%.*s|%.*s|%.*s|%d|%d|%d|%d|%d|%" PRIu64 "|%" PRIu64 "|%d|%d|%d|%d\n",
                    prefix, static_cast<int32_t>(u.client_id),
                    static_cast<int>(strnlen(u.login, sizeof u.login)), u.login,
                    static_cast<int>(strnlen(u.ip_addr, sizeof u.ip_addr)), u.ip_addr,
                    static_cast<int>(strnlen(u.mac_addr, sizeof u.mac_addr)), u.mac_addr,
                    static_cast<int32_t>(u.product), static_cast<int32_t>(u.bandwidth_up),
                    static_cast<int32_t>(u.bandwidth_down), static_cast<int32_t>(u.nat),
                    static_cast<int32_t>(u.dashboard), u.counter_up, u.counter_down,
                    static_cast<int32_t>(u.ap), static_cast<int32_t>(u.hotspot),
                    static_cast<int32_t>(u.network), static_cast<int32_t>(u.activity));
}

// The record line of a slot appended to out, as format_record writes it.
void append_record(std::string &out, const utableuser &u)
{
    const size_t at = out.size();
    out.resize(at + kRecordSize);
    char *p = out.data() + at;
    char *const end = out.data() + out.size();
    auto num = [&](auto v) {
        p = std::to_chars(p, end, v).ptr;
        *p++ = '|';
    };
    auto text = [&](const char *t, size_t size) {
        size_t n = strnlen(t, size);
        memcpy(p, t, n);
        p += n;
        *p++ = '|';
    };
    num(static_cast<int32_t>(u.client_id));
    text(u.login, sizeof u.login);
    text(u.ip_addr, sizeof u.ip_addr);
    text(u.mac_addr, sizeof u.mac_addr);
    num(static_cast<int32_t>(u.product));
    num(static_cast<int32_t>(u.bandwidth_up));
    num(static_cast<int32_t>(u.bandwidth_down));
    num(static_cast<int32_t>(u.nat));
    num(static_cast<int32_t>(u.dashboard));
    num(u.counter_up);
    num(u.counter_down);
    num(static_cast<int32_t>(u.ap));
    num(static_cast<int32_t>(u.hotspot));
    num(static_cast<int32_t>(u.network));
    num(static_cast<int32_t>(u.activity));
    p[-1] = '\n';
    out.resize(static_cast<size_t>(p - out.data()));
}

bool written(int rc) { return rc > 0; }

int current_users()
{
    ReloadShared tables;
    MutexHold ut(&LockUTable);
    return CurrentUsers;
}

struct Taken {
    int index;
    utableuser slot;
};

// Copies the occupied slots from index `start` on (at most kBatch slots
// looked at) into `out`. With `take`, also stamps the activity of a slot
// with traffic and zeroes its counters: what was taken is in the copy.
// Returns the index to go on from, or -1 when the table's end was reached.
int copy_batch(int start, bool take, std::vector<Taken> &out)
{
    out.clear();
    ReloadShared tables;
    MutexHold ut(&LockUTable);
    if (start >= MaxUsers)
        return -1;
    int end = start + kBatch < MaxUsers ? start + kBatch : MaxUsers;
    uint32_t now = take ? static_cast<uint32_t>(platform_time()) : 0;
    for (int i = start; i < end; i++) {
        utableuser &u = utable[i];
        if (u.client_id == 0)
            continue;
        if (take) {
            if (u.counter_up + u.counter_down != 0)
                u.activity = now;
            out.push_back({i, u});
            u.counter_up = 0;
            u.counter_down = 0;
        } else {
            out.push_back({i, u});
        }
    }
    return end < MaxUsers ? end : -1;
}

// Puts back the counters of the record lines that did not go out. A slot
// that was deleted meanwhile keeps nothing (a deleted client's counters are
// not reported); one that still holds the client and address gets them
// back, also after a modify, which keeps a slot's counters.
void put_back(const std::vector<Taken> &batch, size_t from)
{
    if (from >= batch.size())
        return;
    ReloadShared tables;
    MutexHold ut(&LockUTable);
    for (size_t k = from; k < batch.size(); k++) {
        const Taken &t = batch[k];
        if (t.index >= MaxUsers)
            continue;
        utableuser &u = utable[t.index];
        if (u.client_id != t.slot.client_id || strcmp(u.ip_addr, t.slot.ip_addr) != 0)
            continue;
        u.counter_up += t.slot.counter_up;
        u.counter_down += t.slot.counter_down;
    }
}

// The listing of "show" (take false) and "info" (take true).
void listing(int sess, SSL *ssl, bool take)
{
    if (current_users() <= 0) {
        char text[32];
        snprintf(text, sizeof text, "+OK\n%s\n", kEnd);
        conn_puts(sess, ssl, text);
        return;
    }
    // A peer that is already gone gets nothing, and nothing is taken.
    if (!written(conn_puts(sess, ssl, "+OK\n")))
        return;

    std::vector<Taken> batch;
    batch.reserve(kBatch);
    std::string block;
    block.reserve(kBatch * kRecordSize + 16);
    std::vector<size_t> ends; // where each record line of the block ends
    ends.reserve(kBatch);
    for (int next = 0; next >= 0;) {
        next = copy_batch(next, take, batch);
        block.clear();
        ends.clear();
        for (const Taken &t : batch) {
            append_record(block, t.slot);
            ends.push_back(block.size());
        }
        if (next < 0)
            block += kEnd, block += '\n';
        if (block.empty())
            continue;
        size_t taken = 0;
        if (!written(conn_write(sess, ssl, block.data(), block.size(), &taken))) {
            // The connection is lost: the lines it did not take whole stay
            // in the table for the next "info", and the listing ends.
            if (take) {
                size_t k = 0;
                while (k < ends.size() && ends[k] <= taken)
                    k++;
                put_back(batch, k);
            }
            return;
        }
    }
}

} // namespace

void infousers(int sess, SSL *ssl, char * /*out*/) { listing(sess, ssl, true); }

void showusers(int sess, SSL *ssl) { listing(sess, ssl, false); }

int showuser(int client, int product, int sess, SSL *ssl)
{
    utableuser shown;
    {
        ReloadShared tables;
        MutexHold ut(&LockUTable);
        int i = ut_first_slot(client, product);
        if (i < 0)
            return 0;
        // The table's lookup is the core that takes no LockUTable.
        utableuser &u = utable[i];
        char mac[sizeof u.mac_addr] = "";
        plan_calls.get_macaddr(u.ip_addr, mac);
        mac[sizeof mac - 1] = '\0';
        memcpy(u.mac_addr, mac, sizeof mac);
        shown = u;
    }
    char text[kRecordSize + 32];
    int n = format_record(text, sizeof text, "+OK\n", shown);
    snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s\n", kEnd);
    conn_puts(sess, ssl, text);
    return 1;
}

void showstatistics(int sess, SSL *ssl)
{
    int groups, queues, current, maxgroups, maxqueues, maxusers;
    {
        ReloadShared tables;
        MutexHold ut(&LockUTable);
        groups = qt_current_groups();
        queues = qt_current_queues();
        current = CurrentUsers;
        maxgroups = MaxGroupsOfQueues;
        maxqueues = MaxQueuesInGroup;
        maxusers = MaxUsers;
    }
    uint32_t up = static_cast<uint32_t>(platform_time()) - sysUptime;
    char uptime[64];
    snprintf(uptime, sizeof uptime, "%dd:%dh:%dm:%ds", static_cast<int>(up / 86400),
             static_cast<int>((up / 3600) % 24), static_cast<int>((up / 60) % 60),
             static_cast<int>(up % 60));
    char text[512];
    snprintf(text, sizeof text,
             "+OK\nNumber of group: %d\tNumber of queues: %d\t Number of clients: %d\n"
             "Max groups: %d\t Max queues: %d\t MaxClients: %d\nUptime:%s\n%s\n",
             groups, queues, current, maxgroups, maxqueues, maxusers, uptime, kEnd);
    conn_puts(sess, ssl, text);
}

// The formatted answers below are called by the dispatcher with the reload
// lock held shared.

void showconfig(char *out)
{
    snprintf(out, REPORT_ANSWER_SIZE,
             "+OK\nkolvd_port=%d\nkolvd_maxusers=%d\nkolvd_mode=%d\nkolvd_staticarp=%d\n%s\n",
             cfgServerPort, MaxUsers, cfgRunMode, cfgStaticArp, kEnd);
}

static void count_answer(char *out, int number)
{
    snprintf(out, REPORT_ANSWER_SIZE, "+OK\n%d\n%s\n", number, kEnd);
}

void showcurclients(char *out)
{
    int current;
    {
        MutexHold ut(&LockUTable);
        current = CurrentUsers;
    }
    count_answer(out, current);
}

void showmaxclients(char *out) { count_answer(out, MaxUsers); }

void showmaxgroups(char *out) { count_answer(out, MaxGroupsOfQueues); }

void showcurgroups(char *out)
{
    int groups;
    {
        MutexHold ut(&LockUTable);
        groups = qt_current_groups();
    }
    count_answer(out, groups);
}

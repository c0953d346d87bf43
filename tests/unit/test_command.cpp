// The request grammar: which pattern a request matches and how it splits.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "conf.h"
#include "misc.h"
#include "plan.h"
#include "queues.h"
#include "usertable.h"

namespace kolvd_test_command {

// Checks the request grammar in two stages: parse_command alone, for the pattern number and the
// split words, then process_command as a whole, for the answer and the addresses an add passes on.
// Words supplies the buffers the parser fills. For the second stage the plan's calls are swapped
// for recorders that append to the shared handed_on list, which has to be cleared before each
// request, while answer_of collects the reply through a descriptor.
struct Words {
    Words() : store(COMMAND_WORDS, std::string(COMMAND_WORD_SIZE, '\0'))
    {
        // The pointers aim into the strings of store, which is built at full size first and not
        // resized later. A copied Words would still point at the buffers of the original.
        for (int i = 0; i < COMMAND_WORDS; i++)
            ptrs[i] = store[i].data();
    }
    std::vector<std::string> store;
    char *ptrs[COMMAND_WORDS];
};

// Number 0 means that no pattern matched. Case and spacing count: "sh ver" gives 2, but a second
// blank gives 0.
TEST(ParseCommand, PatternsAndNumbers)
{
    struct Case {
        const char *request;
        int number;
    } cases[] = {
        {"help", 1}, {"HELP", 0}, {"help ", 0}, {" help", 0}, {"", 0},
        {"sh ver", 2}, {"show version", 2}, {"sh  ver", 0},
        {"add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0", 3},
        {"add 7 ab 10.0.0.255 2 1 512 1024 0 1 0 0 0", 0},
        {"add 7 ab 10.0.0.254 2 1 512 1024 0 1 0 0 0", 3},
        {"add 7 ab 10.0.010.5 2 1 512 1024 0 1 0 0 0", 0},
        {"add 7 ab 10.0.05.5 2 1 512 1024 0 1 0 0 0", 3},
        {"add 7 a 10.0.0.5 2 1 512 1024 0 1 0 0 0", 0},
        {"add 7 -ab 10.0.0.5 2 1 512 1024 0 1 0 0 0", 0},
        {"add 7 ab- 10.0.0.5 2 1 512 1024 0 1 0 0 0", 0},
        {"add 7 a.b_c-d 10.0.0.5 2 1 512 1024 0 1 0 0 0", 3},
        {"add 7 ab 10.0.0.5 2 1 512 1024 2 1 0 0 0", 0},  // nat 0 or 1 only
        {"add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0", 0},    // eleven fields
        {"add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0 ", 0},
        {"del 5 7", 4}, {"del 5", 0},
        {"mod 1 2 3 4 5 6", 5}, {"mod 1 2 3 4 5", 0},
        {"show", 6}, {"sh", 6}, {"show 5 7", 7}, {"sh 5 7", 7}, {"show 5", 0},
        {"info", 8}, {"inf", 8}, {"infos", 0},
        {"show config", 9}, {"sh conf", 9}, {"sh config", 0},
        {"show curclients", 10}, {"sh curclients", 10},
        {"show statistics", 11}, {"sh stats", 11},
        {"ping", 12}, {"pin", 0}, {"ping\r", 0},
        {"show maxclients", 13}, {"sh maxclients", 13},
        {"show maxgroups", 14}, {"sh maxgroups", 14},
        {"show curgroups", 15}, {"sh curgroups", 15},
        {"quit", 99}, {"quit\nping", 0},
    };
    for (const auto &c : cases) {
        Words w;
        EXPECT_EQ(parse_command(c.request, w.ptrs), c.number) << "[" << c.request << "]";
    }
}

TEST(ParseCommand, AddSplitsIntoThirteenWords)
{
    Words w;
    ASSERT_EQ(parse_command("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0", w.ptrs), 3);
    // Word 0 is the command itself, so the eleventh field of the add lands in word 11 and the
    // twelfth in word 12.
    const char *expect[] = {"add", "7", "ab", "10.0.0.5", "2", "1", "512",
                            "1024", "0", "1", "0", "0", "0"};
    for (int i = 0; i < COMMAND_WORDS; i++)
        EXPECT_STREQ(w.ptrs[i], expect[i]) << i;
}

TEST(ParseCommand, UnsplitRequestsLeaveWordsEmpty)
{
    Words w;
    ASSERT_EQ(parse_command("show config", w.ptrs), 9);
    // A request without fields is known by its number alone. The buffers start zeroed, so an
    // untouched word reads as empty.
    EXPECT_STREQ(w.ptrs[0], "");
}

// What an add hands on to the firewall plan and the MAC lookup.
std::vector<std::string> handed_on;
void rec_addFwRules(int, const char *ip, int, int, int, int, int) { handed_on.push_back(ip); }
// The "mac " prefix tells this call from the rule call in the shared list, so the order of the two
// can be checked. The copy needs 18 bytes at mac, terminator included.
int rec_get_macaddr(const char *ip, char *mac)
{
    handed_on.push_back(std::string("mac ") + ip);
    strcpy(mac, "FF:FF:FF:FF:FF:FF");
    return 0;
}

std::string answer_of(int fd, const char *request)
{
    EXPECT_EQ(ftruncate(fd, 0), 0);
    // Truncating doesn't move the file offset. Without the seek, a second answer would start after
    // a gap of zero bytes.
    lseek(fd, 0, SEEK_SET);
    process_command(request, fd, nullptr);
    char buf[256] = "";
    // Reads from offset 0 wherever the writes ended; an answer beyond 255 bytes is cut.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// An octet with a leading zero is decimal: "09" must not reach the firewall
// (which reads it as octal and would end the daemon), and "05" names the
// same address as "5".
TEST(ProcessCommand, AddAddressOctetsWithALeadingZeroAreDecimal)
{
    conf_reset_defaults();
    cfgMaxUsers = 4;
    create_user_table(1);
    syslog_set_hook([](int, const char *) { return true; });
    PlanCalls saved = plan_calls;
    plan_calls.addFwRules = rec_addFwRules;
    plan_calls.get_macaddr = rec_get_macaddr;
    int fd = memfd_create("answers", 0);
    ASSERT_GE(fd, 0);

    struct Case {
        const char *request;
        const char *answer;
        std::vector<std::string> handed_on;
    } cases[] = {
        {"add 7 ab 10.0.09.5 2 1 512 1024 0 1 0 0 0", "+OK\n#END#\n",
         {"mac 10.0.9.5", "10.0.9.5"}},
        {"add 8 cd 08.00.0.05 2 1 512 1024 0 1 0 0 0", "+OK\n#END#\n",
         {"mac 8.0.0.5", "8.0.0.5"}},
        {"add 9 ef 10.0.9.05 2 1 512 1024 0 1 0 0 0", "-ERR\n#END#\n", {}}, // 10.0.9.5 again
    };
    for (const auto &c : cases) {
        handed_on.clear();
        EXPECT_EQ(answer_of(fd, c.request), c.answer) << c.request;
        EXPECT_EQ(handed_on, c.handed_on) << c.request;
    }
    // The table keeps the rewritten address, not the text of the request.
    EXPECT_STREQ(utable[0].ip_addr, "10.0.9.5");
    EXPECT_STREQ(utable[1].ip_addr, "8.0.0.5");

    close(fd);
    // The replaced calls, the hook, the tables and the counters are global, so they are put back
    // for later tests in the same process.
    plan_calls = saved;
    syslog_set_hook(nullptr);
    destroy_queus_table();
    destroy_user_table();
    MaxUsers = CurrentUsers = 0;
    conf_reset_defaults();
}

} // namespace kolvd_test_command

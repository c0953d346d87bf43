// The request grammar: which pattern a request matches and how it splits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"

namespace kolvd_test_command {

struct Words {
    Words() : store(COMMAND_WORDS, std::string(COMMAND_WORD_SIZE, '\0'))
    {
        for (int i = 0; i < COMMAND_WORDS; i++)
            ptrs[i] = store[i].data();
    }
    std::vector<std::string> store;
    char *ptrs[COMMAND_WORDS];
};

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
    const char *expect[] = {"add", "7", "ab", "10.0.0.5", "2", "1", "512",
                            "1024", "0", "1", "0", "0", "0"};
    for (int i = 0; i < COMMAND_WORDS; i++)
        EXPECT_STREQ(w.ptrs[i], expect[i]) << i;
}

TEST(ParseCommand, UnsplitRequestsLeaveWordsEmpty)
{
    Words w;
    ASSERT_EQ(parse_command("show config", w.ptrs), 9);
    EXPECT_STREQ(w.ptrs[0], "");
}

} // namespace kolvd_test_command

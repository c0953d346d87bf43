// Keyword tables and the four comparison routines of the interpreter.
#include <gtest/gtest.h>

#include <string>

#include "ipfw/keywords.h"

namespace kolvd_test_ipfw_keywords {

// Counts the rows before the one whose s is null; that end row is not counted, and a table without
// it would be read past its end.
static int rows(const struct _s_x *t)
{
    int n = 0;
    while (t[n].s != nullptr)
        n++;
    return n;
}

TEST(KeywordTables, RowCountsAndNameRows)
{
    // Only a null s ends the count, so a name row such as dummynet-params is counted like a
    // keyword. Adding or removing a keyword means changing its table's number here.
    EXPECT_EQ(rows(rule_actions), 25);
    EXPECT_EQ(rows(rule_action_params), 4);
    EXPECT_EQ(rows(rule_options), 74); // the operator words included
    EXPECT_EQ(rows(dummynet_params), 24 + 1);
    EXPECT_EQ(rows(ether_types), 19);
    EXPECT_EQ(rows(icmpcodes), 16);
    // The name rows carry 0 and match like any other row.
    EXPECT_EQ(match_token(f_tcpflags, "tcp flag"), 0);
    EXPECT_EQ(match_token(f_tcpopts, "tcp option"), 0);
    EXPECT_EQ(match_token(f_ipopts, "ip option"), 0);
    EXPECT_EQ(match_token(f_iptos, "ip tos option"), 0);
    EXPECT_EQ(match_token(dummynet_params, "dummynet-params"), 0);
}

// Compares each pair of names once. A word listed twice could carry two values, while a lookup can
// return just one. Values may repeat: allow and permit both give TOK_ACCEPT.
TEST(KeywordTables, KeywordsAreDistinctWithinATable)
{
    const struct _s_x *tables[] = {rule_actions, rule_action_params, rule_options, dummynet_params,
                                   icmpcodes, icmp6codes, ext6hdrcodes, f_tcpflags, f_tcpopts,
                                   f_ipopts, f_iptos, limit_masks, ether_types};
    for (const struct _s_x *t : tables)
        for (int i = 0; t[i].s; i++)
            for (int j = i + 1; t[j].s; j++)
                EXPECT_STRNE(t[i].s, t[j].s);
}

// The whole word must match, case included: acc and Allow both give -1. Zero is a valid result
// (ipx_8023), so a caller has to test for -1 and not for 0.
TEST(MatchToken, ExactCaseSensitiveLookups)
{
    struct Case {
        const struct _s_x *table;
        const char *word;
        int want;
    } cases[] = {
        {rule_actions, "allow", TOK_ACCEPT},
        {rule_actions, "permit", TOK_ACCEPT},
        {rule_actions, "Allow", -1},
        {rule_actions, "acc", -1},
        {rule_actions, "", -1},
        {rule_actions, "reset6", TOK_RESET6},
        {rule_actions, "setfib", 102},
        {rule_options, "bridged", TOK_LAYER2},
        {rule_options, "fib", 101},
        {rule_options, "MAC", TOK_MAC},
        {rule_options, "!", TOK_NOT},
        {rule_options, ")", TOK_ENDBRACE},
        {dummynet_params, "bandwidth", TOK_BW},
        {dummynet_params, "src-ip6", TOK_SRCIP6},
        {dummynet_params, "bw ", -1},
        {ether_types, "ipx_8023", 0},
        {ether_types, "atalk", 0x809b},
        {f_iptos, "congestion", 0x03},
        {f_iptos, "ecntransport", 0x02},
        {f_tcpopts, "timestamp", 0x08},
        {ext6hdrcodes, "dstopt", 0x20},
        {icmpcodes, "precedence-cutoff", 15},
        {icmp6codes, "address", 3},
        {limit_masks, "all", 0x0f},
    };
    // The brackets in the message make the empty word and the trailing blank of "bw " visible when
    // a row fails.
    for (const auto &c : cases)
        EXPECT_EQ(match_token(c.table, c.word), c.want) << "[" << c.word << "]";
}

// The reverse lookup returns the first row with the value. accept, allow and permit share
// TOK_ACCEPT, so moving rows in a table can change the name that comes back.
TEST(MatchValue, FirstRowOrNull)
{
    EXPECT_STREQ(match_value(rule_actions, TOK_ACCEPT), "accept");
    EXPECT_STREQ(match_value(rule_options, TOK_LAYER2), "bridged");
    EXPECT_STREQ(match_value(rule_options, TOK_SETUP), "setup");
    EXPECT_STREQ(match_value(f_ipopts, 0), "ip option");
    EXPECT_EQ(match_value(rule_options, 9999), nullptr);
}

// As with strcmp, 0 means a match. The typed word comes first and may be any leading part of the
// second, even empty, at the price of a warning; a longer word such as deletex fails.
TEST(Substrcmp, LeadingPartsWarn)
{
    struct Case {
        const char *a, *b;
        int want;
        const char *warning; // "" for silence
    } cases[] = {
        {"del", "delete", 0, "DEPRECATED: 'del' matched 'delete' as a sub-string\n"},
        {"delete", "delete", 0, ""},
        {"deletex", "delete", 1, ""},
        {"x", "delete", 1, ""},
        {"", "delete", 0, "DEPRECATED: '' matched 'delete' as a sub-string\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(_substrcmp(c.a, c.b), c.want) << c.a;
        std::string err = testing::internal::GetCapturedStderr();
        // The table leaves out the "kolvd: " prefix, so it is added here, but only for rows that
        // warn: a silent row must print nothing at all.
        EXPECT_EQ(err, *c.warning ? std::string("kolvd: ") + c.warning : "") << c.a;
    }
}

// A word matches once it starts with the stem "by", whatever follows: bytesXX passes with a
// warning, while b is shorter than the stem and fails. Only the exact full form is silent.
TEST(Substrcmp2, StemAndFullForm)
{
    struct Case {
        const char *a;
        int want;
        const char *warning;
    } cases[] = {
        {"bytes", 0, ""},
        {"byte", 0, "kolvd: DEPRECATED: 'byte' matched 'bytes'\n"},
        {"bytesXX", 0, "kolvd: DEPRECATED: 'bytesXX' matched 'bytes'\n"},
        {"b", 1, ""},
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(_substrcmp2(c.a, "by", "bytes"), c.want) << c.a;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.a;
    }
}

} // namespace kolvd_test_ipfw_keywords

// Text helpers and the leading-decimal rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "misc.h"

namespace kolvd_test_misc {

// Only blanks and tabs at the two ends go: in the last case the blanks are cut but "\r\n" stays,
// so a trim that dropped every whitespace character would fail here.
TEST(Trim, BlanksAndTabsOnly)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  a b \t", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {" \r\n ", "\r\n"},
    };
    for (const auto &c : cases) {
        // trim edits its argument in place, so each literal is first copied to a writable buffer.
        char buf[512];
        strcpy(buf, c.in);
        trim(buf);
        EXPECT_STREQ(buf, c.out) << "input [" << c.in << "]";
    }
}

TEST(Strmatch, ExtendedSyntaxCaseAndBadPattern)
{
    EXPECT_EQ(strmatch("show 5 7", "^((show [0-9]+ [0-9]+)|(sh [0-9]+ [0-9]+))$"), 1);
    EXPECT_EQ(strmatch("HELP", "^help$"), 0);
    EXPECT_EQ(strimatch("ff:ff:ff:ff:ff:ff", "^FF:FF:FF:FF:FF:FF$"), 1);
    EXPECT_EQ(strmatch("anything", "("), 0); // does not compile: no match
    EXPECT_EQ(strmatch("xaby", "ab"), 1);    // not anchored
}

TEST(Strpos, PlainSearch)
{
    EXPECT_EQ(strpos("hello", "ll"), 2);
    EXPECT_EQ(strpos("hello", "x"), -1);
    // As a pattern "." would match at 0; the plain search finds the dot itself at index 1.
    EXPECT_EQ(strpos("a.c", "."), 1);
}

TEST(Sysexec, AppendsWithinCapacity)
{
    // "ab" and the closing NUL take three of the eight bytes, which leaves room for five of the
    // ten digits.
    char out[8] = "ab";
    sysexec("printf 0123456789", out, sizeof out);
    EXPECT_STREQ(out, "ab01234");
}

TEST(LeadingInt, Rule)
{
    EXPECT_EQ(leading_int("42abc"), 42);
    EXPECT_EQ(leading_int("abc"), 0);
    // A number too large for an int is held at the largest int instead of wrapping.
    EXPECT_EQ(leading_int("99999999999999999999999"), 2147483647);
    EXPECT_EQ(leading_int("-5"), -5);
}

} // namespace kolvd_test_misc

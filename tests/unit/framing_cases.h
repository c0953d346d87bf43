// Byte streams and the lines the connection reader makes of them, shared
// by the tests of the plain and the TLS connection.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kolvd_test_framing {

using Lines = std::vector<std::pair<int, std::string>>; // result, text up to the NUL

struct FramingCase {
    const char *name;
    std::vector<std::string> chunks; // written one write each, then the peer's close
    Lines lines;                     // the last entry is the -1 of the close
};

inline std::vector<FramingCase> framing_cases()
{
    const std::string A254(254, 'a');
    const std::string long300 = "ping" + std::string(296, 'x');
    return {
        {"one line", {"ping\n"}, {{4, "ping"}, {-1, ""}}},
        {"two lines in one piece", {"ping\nsh ver\n"}, {{4, "ping"}, {6, "sh ver"}, {-1, ""}}},
        {"a line cut over receives", {"pi", "ng\nsh", " ver", "\n"},
         {{4, "ping"}, {6, "sh ver"}, {-1, ""}}},
        {"CR before the newline", {"help\r\n"}, {{4, "help"}, {-1, ""}}},
        {"CRs anywhere", {"\rp\ri\r", "ng\r\r\n"}, {{4, "ping"}, {-1, ""}}},
        {"CR alone", {"\r\n"}, {{0, ""}, {-1, ""}}},
        {"empty lines", {"\n\n", "\n"}, {{0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
        {"254 characters kept whole", {A254 + "\nping\n"}, {{254, A254}, {4, "ping"}, {-1, ""}}},
        {"the 255th and later dropped up to the newline", {long300 + "\nping\n"},
         {{254, long300.substr(0, 254)}, {4, "ping"}, {-1, ""}}},
        {"an over-long line cut over receives", {std::string(200, 'b'), std::string(200, 'b') + "\n"},
         {{254, std::string(254, 'b')}, {-1, ""}}},
        {"CRs do not count against the limit", {std::string(100, '\r') + A254 + "\r\n"},
         {{254, A254}, {-1, ""}}},
        {"NUL is stored; the request ends there", {std::string("ping\0junk\n", 10)},
         {{9, "ping"}, {-1, ""}}},
        {"a last line without its newline is dropped", {"ping\npi", "ng"}, {{4, "ping"}, {-1, ""}}},
        {"nothing at all", {}, {{-1, ""}}},
    };
}

// Far more than one receive holds, lines of every length across the
// receives' edges, in one piece.
inline FramingCase pipelined_case()
{
    FramingCase c{"3000 pipelined lines", {""}, {}};
    for (int i = 0; i < 3000; i++) {
        std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'z');
        c.chunks[0] += line + "\n";
        c.lines.emplace_back(static_cast<int>(std::min<size_t>(line.size(), 254)),
                             line.substr(0, 254));
    }
    c.lines.emplace_back(-1, "");
    return c;
}

} // namespace kolvd_test_framing

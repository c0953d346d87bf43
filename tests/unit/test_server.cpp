// The plain connection's line reader: what lines a stream of bytes makes,
// however the bytes are cut into receives.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framing_cases.h"
#include "server.h"

namespace kolvd_test_server {

using kolvd_test_framing::FramingCase;
using kolvd_test_framing::Lines;

// Every line the reader makes of the chunks, written one send each with a
// pause between them, then the peer's close.
Lines read_lines(const std::vector<std::string> &chunks)
{
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread peer([&] {
        for (const std::string &c : chunks) {
            size_t done = 0;
            while (done < c.size()) {
                ssize_t n = send(fds[1], c.data() + done, c.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shutdown(fds[1], SHUT_WR);
    });
    Lines out;
    LineReader reader(fds[0], nullptr);
    for (;;) {
        char line[REQUEST_LINE_SIZE];
        memset(line, 0, sizeof line);
        int r = sock_gets(&reader, line, REQUEST_LINE_SIZE - 1);
        out.emplace_back(r, r < 0 ? std::string() : std::string(line));
        if (r < 0)
            break;
    }
    peer.join();
    close(fds[0]);
    close(fds[1]);
    return out;
}

TEST(SockGets, Framing)
{
    for (const FramingCase &c : kolvd_test_framing::framing_cases())
        EXPECT_EQ(read_lines(c.chunks), c.lines) << c.name;
}

TEST(SockGets, ManyPipelinedLinesInOrder)
{
    FramingCase c = kolvd_test_framing::pipelined_case();
    EXPECT_EQ(read_lines(c.chunks), c.lines);
}

} // namespace kolvd_test_server

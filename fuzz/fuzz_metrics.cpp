// Fuzz target of the metrics listener's request reader: the input is what a
// scraper sends, in pieces. Byte 0 gives the size of every piece but the
// last (1 to 256 bytes); the rest is sent over a socket pair piece by piece,
// the reader reading after each, then the sending side is shut down. The
// head read must be what was sent, up to where the reader stopped; a head
// that is complete or cut by the peer must be done; and the answer chosen
// for it must agree with its first line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "metrics_http.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(fuzz_report(), "metrics reader: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    const size_t piece = 1 + data[0] % 256;
    const std::string sent(reinterpret_cast<const char *>(data) + 1, size - 1);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    MetricsRequest r{sv[0], 0, std::string()};
    for (size_t at = 0; at < sent.size() && !r.done; at += piece) {
        size_t n = std::min(piece, sent.size() - at);
        check(write(sv[1], sent.data() + at, n) == static_cast<ssize_t>(n), "short write");
        metrics_read_request(r);
    }
    shutdown(sv[1], SHUT_WR);
    metrics_read_request(r);
    close(sv[0]);
    close(sv[1]);

    check(r.done, "a head the peer ended is not done");
    check(sent.compare(0, r.head.size(), r.head) == 0, "the head is not what was sent");
    // The reader stops once the head is complete; it reads at most what one
    // more read brings past that.
    check(r.head.size() == sent.size() || metrics_request_complete(r.head),
          "stopped before the head was complete or the peer ended");

    const MetricsReply reply = metrics_reply(r.head);
    const std::string line = r.head.substr(0, r.head.find_first_of("\r\n"));
    const bool get = line.compare(0, 13, "GET /metrics ") == 0 ||
                     line.compare(0, 13, "GET /metrics?") == 0;
    const bool head = line.compare(0, 14, "HEAD /metrics ") == 0 ||
                      line.compare(0, 14, "HEAD /metrics?") == 0;
    if (reply == MetricsReply::kPage)
        check(get, "the page for a request that is no GET of /metrics");
    if (reply == MetricsReply::kHeadOnly)
        check(head, "the page's head for a request that is no HEAD of /metrics");
    if (get && line.find(' ', 4) != std::string::npos)
        check(reply == MetricsReply::kPage,
              "a GET of /metrics refused as a bad request");
    return 0;
}

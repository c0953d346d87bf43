// kolvload: a load driver for the control protocol.
//
//   kolvload [-H host] [-p port] [-c connections] [-d seconds | -n requests]
//            [-b base] [-m modulus] [-P depth] [-s] [-j] request
//
// Opens the connections one after the other (each answers a ping before the
// next is opened), then on each sends the request and reads its
// answer (up to "#END#") as fast as the daemon answers: for the given time,
// or until the connections together have sent the given number of requests.
// In the request, "%i" stands for base + the request's index (0, 1, 2 ...
// over all connections; with -m, the index modulo the modulus), "%a" for
// an IPv4 address made from that number, and "%p" and "%P" for an IPv6
// /64 and /56 made from it (2001:db8:X:Y::/64, 2001:db9:X:Y00::/56), so
// that a run of adds, modifications or deletes names a different client
// (or prefix) in every request. Prints requests per second, the median and
// 99th-percentile latency and the answer bytes per second, and counts
// answers that did not begin with "+OK" or that broke off; -j prints the
// same as one JSON object. The exit status is 1 when any answer was bad.
//
// With -P, each connection pipelines: it writes depth requests in one go,
// then reads their depth answers, and so on; a request's latency runs from
// the write of its batch to the end of its answer.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string pending;

    bool send_all(const std::string &s)
    {
        if (ssl != nullptr)
            return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool read_answer(std::string &answer)
    {
        size_t from = 0;
        for (;;) {
            size_t end = pending.find("#END#\n", from);
            if (end != std::string::npos && (end == 0 || pending[end - 1] == '\n')) {
                answer = pending.substr(0, end + 6);
                pending.erase(0, end + 6);
                return true;
            }
            // Only the tail can still hold the start of the end line.
            from = pending.size() > 6 ? pending.size() - 6 : 0;
            char buf[65536];
            int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(recv(fd, buf, sizeof buf, 0));
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

// The address of client number v, as the benchmark runner numbers them:
// 10.0.0.1, 10.0.0.2 ... 10.0.0.250, 10.0.1.1 ...
std::string address_of(long v)
{
    char text[32];
    snprintf(text, sizeof text, "10.%ld.%ld.%ld", v / 62500, v / 250 % 250, v % 250 + 1);
    return text;
}

// IPv6 prefixes of number v: a /64 in 2001:db8::/32, a /56 in
// 2001:db9::/32, none overlapping another.
std::string prefix64_of(long v)
{
    char text[48];
    snprintf(text, sizeof text, "2001:db8:%lx:%lx::/64", v >> 16 & 0xffff, v & 0xffff);
    return text;
}

std::string prefix56_of(long v)
{
    char text[48];
    snprintf(text, sizeof text, "2001:db9:%lx:%lx00::/56", v >> 8 & 0xffff, v & 0xff);
    return text;
}

std::string expand(const std::string &pattern, long v)
{
    std::string out;
    for (size_t k = 0; k < pattern.size(); k++) {
        if (pattern[k] == '%' && k + 1 < pattern.size() && pattern[k + 1] == 'i') {
            out += std::to_string(v);
            k++;
        } else if (pattern[k] == '%' && k + 1 < pattern.size() && pattern[k + 1] == 'a') {
            out += address_of(v);
            k++;
        } else if (pattern[k] == '%' && k + 1 < pattern.size() && pattern[k + 1] == 'p') {
            out += prefix64_of(v);
            k++;
        } else if (pattern[k] == '%' && k + 1 < pattern.size() && pattern[k + 1] == 'P') {
            out += prefix56_of(v);
            k++;
        } else {
            out += pattern[k];
        }
    }
    return out + "\n";
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 9876, conns = 1;
    double seconds = 5;
    long count = 0, base = 0, modulus = 0, depth = 1;
    bool tls = false, json = false;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:c:d:n:b:m:P:sj")) != -1) {
        switch (opt) {
        case 'H': host = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'c': conns = atoi(optarg); break;
        case 'd': seconds = atof(optarg); break;
        case 'n': count = atol(optarg); break;
        case 'b': base = atol(optarg); break;
        case 'm': modulus = atol(optarg); break;
        case 'P': depth = atol(optarg); break;
        case 's': tls = true; break;
        case 'j': json = true; break;
        default:
            fprintf(stderr, "usage: kolvload [-H host] [-p port] [-c conns] [-d secs | -n requests] "
                            "[-b base] [-m modulus] [-P depth] [-s] [-j] request\n");
            return 2;
        }
    }
    if (optind >= argc || conns < 1 || depth < 1) {
        fprintf(stderr, "kolvload: no request\n");
        return 2;
    }
    const std::string pattern = argv[optind];
    const bool varies = pattern.find('%') != std::string::npos;

    SSL_CTX *ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    std::vector<Conn> all(static_cast<size_t>(conns));
    for (auto &c : all) {
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            perror("kolvload: connect");
            return 2;
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tls) {
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, c.fd);
            if (SSL_connect(c.ssl) != 1) {
                fprintf(stderr, "kolvload: TLS handshake failed\n");
                return 2;
            }
        }
        // One untimed ping before the next connect: the daemon listens with
        // a short backlog, and connections opened faster than it accepts
        // them wait for the client's SYN to be sent again.
        std::string answer;
        if (!c.send_all("ping\n") || !c.read_answer(answer)) {
            fprintf(stderr, "kolvload: connection closed before the first answer\n");
            return 2;
        }
    }

    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> bad{0}, next{0};
    std::vector<std::vector<double>> lat(all.size());
    std::vector<size_t> bytes(all.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < all.size(); i++) {
        threads.emplace_back([&, i] {
            std::string answer, request = expand(pattern, base);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            std::string batch;
            while (!stop.load(std::memory_order_relaxed)) {
                batch.clear();
                long in_batch = 0;
                for (; in_batch < depth; in_batch++) {
                    if (count > 0 || varies) {
                        long k = next.fetch_add(1);
                        if (count > 0 && k >= count)
                            break;
                        if (varies)
                            request = expand(pattern, base + (modulus > 0 ? k % modulus : k));
                    }
                    batch += request;
                }
                if (in_batch == 0)
                    return;
                auto s = Clock::now();
                if (!all[i].send_all(batch)) {
                    bad++;
                    return;
                }
                for (long r = 0; r < in_batch; r++) {
                    if (!all[i].read_answer(answer)) {
                        bad++;
                        return;
                    }
                    lat[i].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                    bytes[i] += answer.size();
                    if (answer.compare(0, 3, "+OK") != 0)
                        bad++;
                }
                if (in_batch < depth)
                    return;
            }
        });
    }
    auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
    }
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> everything;
    size_t total_bytes = 0;
    for (size_t i = 0; i < all.size(); i++) {
        everything.insert(everything.end(), lat[i].begin(), lat[i].end());
        total_bytes += bytes[i];
    }
    std::sort(everything.begin(), everything.end());
    auto pct = [&](double p) {
        if (everything.empty())
            return 0.0;
        size_t k = static_cast<size_t>(p * static_cast<double>(everything.size() - 1));
        return everything[k];
    };
    const double rps = static_cast<double>(everything.size()) / elapsed;
    const double bps = static_cast<double>(total_bytes) / elapsed;
    if (json)
        printf("{\"connections\": %d, \"requests\": %zu, \"seconds\": %.4f, \"rps\": %.1f, "
               "\"p50_us\": %.1f, \"p99_us\": %.1f, \"bytes\": %zu, \"bytes_per_s\": %.0f, "
               "\"bad\": %ld}\n",
               conns, everything.size(), elapsed, rps, pct(0.5), pct(0.99), total_bytes, bps,
               bad.load());
    else
        printf("connections %d requests %zu seconds %.2f rps %.0f p50_us %.1f p99_us %.1f "
               "bytes_per_s %.0f bad %ld\n",
               conns, everything.size(), elapsed, rps, pct(0.5), pct(0.99), bps, bad.load());
    for (auto &c : all) {
        if (c.ssl != nullptr)
            SSL_free(c.ssl);
        close(c.fd);
    }
    if (ctx != nullptr)
        SSL_CTX_free(ctx);
    return bad.load() == 0 ? 0 : 1;
}

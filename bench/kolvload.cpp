// kolvload: a load driver for the control protocol.
//
//   kolvload [-H host] [-p port] [-c connections] [-d seconds] [-s] request
//
// Opens the connections, then on each sends the request and reads its
// answer (up to "#END#") as fast as the daemon answers, for the given time.
// Prints requests per second and the median and 99th-percentile latency, and
// counts answers that did not begin with "+OK" or that broke off.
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
        for (;;) {
            size_t end = pending.find("#END#\n");
            if (end != std::string::npos && (end == 0 || pending[end - 1] == '\n')) {
                answer = pending.substr(0, end + 6);
                pending.erase(0, end + 6);
                return true;
            }
            char buf[65536];
            int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(recv(fd, buf, sizeof buf, 0));
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 9876, conns = 1;
    double seconds = 5;
    bool tls = false;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:c:d:s")) != -1) {
        switch (opt) {
        case 'H': host = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'c': conns = atoi(optarg); break;
        case 'd': seconds = atof(optarg); break;
        case 's': tls = true; break;
        default:
            fprintf(stderr, "usage: kolvload [-H host] [-p port] [-c conns] [-d secs] [-s] request\n");
            return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "kolvload: no request\n");
        return 2;
    }
    std::string request = std::string(argv[optind]) + "\n";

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
    }

    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::vector<double>> lat(all.size());
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (size_t i = 0; i < all.size(); i++) {
        threads.emplace_back([&, i] {
            std::string answer;
            while (!stop.load(std::memory_order_relaxed)) {
                auto s = Clock::now();
                if (!all[i].send_all(request) || !all[i].read_answer(answer)) {
                    bad++;
                    return;
                }
                lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                if (answer.compare(0, 3, "+OK") != 0)
                    bad++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> everything;
    for (auto &l : lat)
        everything.insert(everything.end(), l.begin(), l.end());
    std::sort(everything.begin(), everything.end());
    auto pct = [&](double p) {
        if (everything.empty())
            return 0.0;
        size_t k = static_cast<size_t>(p * static_cast<double>(everything.size() - 1));
        return everything[k];
    };
    printf("connections %d requests %zu seconds %.2f rps %.0f p50_us %.1f p99_us %.1f bad %ld\n",
           conns, everything.size(), elapsed, static_cast<double>(everything.size()) / elapsed,
           pct(0.5), pct(0.99), bad.load());
    for (auto &c : all) {
        if (c.ssl != nullptr)
            SSL_free(c.ssl);
        close(c.fd);
    }
    if (ctx != nullptr)
        SSL_CTX_free(ctx);
    return bad.load() == 0 ? 0 : 1;
}

// kolvctl: sends control requests to a running kolvd and prints the answers;
// with -K, commands to the simulated kernel's console.
//
//   kolvctl [-H host] [-p port] [-t seconds] [-s [-c cert [-k key]] [-A cafile]] [word ...]
//   kolvctl [-t seconds] -K [socket] [word ...]
//
// The words of the command line form one request ("kolvctl show 7 2"); with
// none, each line of standard input is one. -s speaks TLS; -c and -k give a
// client certificate and its key (the key defaults to the certificate's
// file); -A verifies the daemon's certificate against the CA certificates of
// cafile and checks that it names the host given with -H (a DNS name or an
// IP address). Without -A the daemon's certificate is not checked, and
// kolvctl says so.
// Each answer must be complete within -t seconds (30) of its request, and
// the connection and handshake made within as long.
// Exit status: 0 when every answer began with "+OK" (on the console: none
// began with "ERR"), 1 when one began with "-ERR" ("ERR"), 2 when the
// daemon could not be reached (or the TLS handshake failed, or it closed
// the connection before it answered, or no answer came in time, or what
// answered is not kolvd: a first line neither "+OK" nor "-ERR") and for a
// bad command line.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char kConsole[] = "/var/run/kolvd-kernel.sock";

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "9876";
    bool tls = false;
    std::string cert, key, cafile;
    bool console = false;
    std::string socket = kConsole;
    int timeout = 30; // seconds for each answer, the connect and the handshake
};

const char kUsage[] =
    "usage: kolvctl [-H host] [-p port] [-t seconds] [-s [-c cert [-k key]] [-A cafile]]\n"
    "               [word ...]\n"
    "       kolvctl [-t seconds] -K [socket] [word ...]\n"
    "       kolvctl -h | --help\n"
    "\n"
    "The words form one request (kolvctl show 7 2); without words every line of\n"
    "standard input is one. Each answer is printed as it comes.\n"
    "\n"
    "  -H host      the daemon's host (127.0.0.1)\n"
    "  -p port      its control port (9876), a number from 1 to 65535\n"
    "  -t seconds   wait at most this long for each answer, and for the\n"
    "               connection and the TLS handshake (30; 1 to 86400)\n"
    "  -s           speak TLS\n"
    "  -c cert      present this client certificate (PEM) under TLS\n"
    "  -k key       its private key (default: the certificate's file)\n"
    "  -A cafile    verify the daemon's certificate against these CA certificates\n"
    "               and check that it names the host\n"
    "  -K [socket]  talk to the simulated kernel's console instead\n"
    "               (/var/run/kolvd-kernel.sock; a socket path holds a \"/\"):\n"
    "               kolvctl -K rules, kolvctl -K traffic 10.0.0.5 192.0.2.1 1500\n"
    "  -h, --help   print this text\n"
    "\n"
    "Exit status: 0 when every answer began with +OK (console: none began with\n"
    "ERR), 1 when one began with -ERR (ERR), 2 when the daemon (console) could\n"
    "not be reached, closed the connection, gave no answer in time or answered\n"
    "with a first line neither +OK nor -ERR (not kolvd), and for a bad command\n"
    "line.\n";

// A bad command line: the synopsis on standard error, status 2.
[[noreturn]] void usage()
{
    fwrite(kUsage, 1, strstr(kUsage, "\n\n") - kUsage + 1, stderr);
    fputs("(kolvctl -h tells more)\n", stderr);
    exit(2);
}

// A number of the command line from lo to hi, written in decimal digits
// only; -1 otherwise.
long bounded_number(const char *text, long lo, long hi)
{
    if (*text == '\0' || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9)
        return -1;
    long v = strtol(text, nullptr, 10);
    return v < lo || v > hi ? -1 : v;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How reading an answer ended.
enum class Read { Answer, Closed, Late, Foreign };

// Whether text may begin kolvd's first line: "+OK" or "-ERR" alone on it
// (a peer that greets "+OK ready", as mail servers do, is not kolvd).
bool begins_first_line(const std::string &text)
{
    for (const std::string first : {"+OK\n", "-ERR\n"}) {
        size_t n = std::min(text.size(), first.size());
        if (text.compare(0, n, first, 0, n) == 0)
            return true;
    }
    return false;
}

class Connection {
public:
    ~Connection()
    {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
    }

    // Why open() failed, when it was not the TCP connection.
    std::string error;

    // The simulated kernel's console: a local stream socket.
    bool open_console(const std::string &path)
    {
        struct sockaddr_un sa {};
        if (path.size() >= sizeof sa.sun_path) {
            error = "socket path too long: " + path;
            return false;
        }
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.c_str(), path.size());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ >= 0)
            limit_waits();
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0)
            return true;
        error = "cannot reach the simulated kernel's console at " + path + ": " +
                strerror(errno);
        return false;
    }

    bool open(const Options &o)
    {
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0)
            return false;
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            fd_ = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (fd_ < 0)
                continue;
            limit_waits();
            if (connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0)
                break;
            close(fd_);
            fd_ = -1;
        }
        freeaddrinfo(res);
        if (fd_ < 0)
            return false;
        if (!o.tls)
            return true;
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1)
            return tls_error("cannot set TLS up");
        if (!o.cafile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, o.cafile.c_str(), nullptr) != 1)
                return tls_error("cannot read CA file " + o.cafile);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        } else {
            fprintf(stderr, "kolvctl: warning: the daemon's certificate is not verified (no -A)\n");
        }
        if (!o.cert.empty()) {
            const std::string &key = o.key.empty() ? o.cert : o.key;
            if (SSL_CTX_use_certificate_file(ctx_, o.cert.c_str(), SSL_FILETYPE_PEM) != 1)
                return tls_error("cannot read certificate file " + o.cert);
            if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx_) != 1)
                return tls_error("cannot use key file " + key);
        }
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr)
            return tls_error("cannot set TLS up");
        if (!o.cafile.empty()) {
            // The certificate must name the host we meant to reach.
            X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str()) != 1) {
                ERR_clear_error();
                if (SSL_set1_host(ssl_, o.host.c_str()) != 1)
                    return tls_error("cannot check the name " + o.host);
                SSL_set_tlsext_host_name(ssl_, o.host.c_str());
            }
        }
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK)
                return tls_error(std::string("the daemon's certificate is refused: ") +
                                 X509_verify_cert_error_string(verify));
            return tls_error("TLS handshake failed");
        }
        return true;
    }

    bool send_line(const std::string &line)
    {
        std::string data = line + "\n";
        if (ssl_ != nullptr)
            return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one answer, up to and including the line "#END#", within the
    // timeout. With kolvd_only, an answer whose first line is neither
    // "+OK" nor "-ERR" is foreign: it is not read further.
    Read read_answer(std::string &answer, bool kolvd_only)
    {
        answer.clear();
        int64_t deadline = now_ms() + timeout_ * 1000LL;
        for (;;) {
            size_t eol;
            while ((eol = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, eol + 1);
                pending_.erase(0, eol + 1);
                bool first = answer.empty();
                answer += line;
                if (first && kolvd_only && line != "+OK\n" && line != "-ERR\n")
                    return Read::Foreign;
                if (line == "#END#\n")
                    return Read::Answer;
            }
            if (kolvd_only && answer.empty() && !begins_first_line(pending_)) {
                answer = pending_; // no first line of kolvd's begins so
                return Read::Foreign;
            }
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                int64_t left = deadline - now_ms();
                struct pollfd w = {fd_, POLLIN, 0};
                int ready = left > 0 ? poll(&w, 1, static_cast<int>(left)) : 0;
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0) {
                    answer += pending_; // what came in time is printed
                    return Read::Late;
                }
            }
            char buf[4096];
            int n;
            if (ssl_ != nullptr)
                n = SSL_read(ssl_, buf, sizeof buf);
            else
                n = static_cast<int>(recv(fd_, buf, sizeof buf, 0));
            if (n < 0 && errno == EINTR && ssl_ == nullptr)
                continue;
            if (n < 0 && ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ)
                continue;
            if (n <= 0)
                return Read::Closed;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void set_timeout(int seconds) { timeout_ = seconds; }

private:
    // The connect, the handshake and every write wait at most the timeout.
    void limit_waits()
    {
        struct timeval tv = {timeout_, 0};
        (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool tls_error(const std::string &what)
    {
        error = what;
        ERR_print_errors_fp(stderr);
        return false;
    }

    int fd_ = -1;
    int timeout_ = 30;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string pending_;
};

} // namespace

int main(int argc, char **argv)
{
    Options o;
    static const struct option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    int opt;
    bool port_given = false;
    while ((opt = getopt_long(argc, argv, "+H:p:t:sc:k:A:Kh", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'H': o.host = optarg; break;
        case 'p':
            if (bounded_number(optarg, 1, 65535) < 0) {
                fprintf(stderr, "kolvctl: -p %s: the port is a number from 1 to 65535\n", optarg);
                usage();
            }
            o.port = std::to_string(bounded_number(optarg, 1, 65535));
            port_given = true;
            break;
        case 't':
            o.timeout = static_cast<int>(bounded_number(optarg, 1, 86400));
            if (o.timeout < 0) {
                fprintf(stderr, "kolvctl: -t %s: the timeout is a number of seconds from 1 to "
                                "86400\n", optarg);
                usage();
            }
            break;
        case 's': o.tls = true; break;
        case 'c': o.cert = optarg; break;
        case 'k': o.key = optarg; break;
        case 'A': o.cafile = optarg; break;
        case 'K': o.console = true; break;
        case 'h': fputs(kUsage, stdout); return 0;
        default: usage();
        }
    }
    // -K's socket, when given, is a path: a word that holds a "/".
    if (o.console && optind < argc && strchr(argv[optind], '/') != nullptr)
        o.socket = argv[optind++];
    std::string words;
    for (int i = optind; i < argc; i++)
        words += (i > optind ? " " : "") + std::string(argv[i]);
    bool from_stdin = optind >= argc;

    Connection c;
    if (!o.tls && (!o.cert.empty() || !o.key.empty() || !o.cafile.empty()))
        usage();
    if (o.console && (o.tls || o.host != "127.0.0.1" || port_given))
        usage();
    c.set_timeout(o.timeout);
    if (!(o.console ? c.open_console(o.socket) : c.open(o))) {
        if (!c.error.empty())
            fprintf(stderr, "kolvctl: %s\n", c.error.c_str());
        else
            fprintf(stderr, "kolvctl: cannot reach kolvd at %s port %s\n", o.host.c_str(),
                    o.port.c_str());
        return 2;
    }
    int status = 0;
    bool sent_one = false;
    std::string line;
    for (;;) {
        if (from_stdin) {
            if (!std::getline(std::cin, line))
                break;
        } else {
            if (sent_one)
                break;
            line = words;
        }
        sent_one = true;
        std::string answer;
        Read got = c.send_line(line) ? c.read_answer(answer, !o.console) : Read::Closed;
        if (got != Read::Answer) {
            fputs(answer.c_str(), stdout);
            const char *peer = o.console ? "the console" : "kolvd";
            if (got == Read::Late)
                fprintf(stderr, "kolvctl: no answer from %s within %d s\n", peer, o.timeout);
            else if (got == Read::Foreign)
                fprintf(stderr, "kolvctl: not kolvd at %s port %s: the answer's first line is "
                                "neither +OK nor -ERR\n", o.host.c_str(), o.port.c_str());
            else
                fprintf(stderr, "kolvctl: connection closed by %s\n", peer);
            return 2;
        }
        if (o.console) {
            // The console ends each answer with "#END#": the lines before it
            // are the answer.
            answer.erase(answer.size() - 6);
            if (answer.compare(0, 3, "ERR") == 0 || answer.find("\nERR") != std::string::npos)
                status = 1;
        } else if (answer.compare(0, 4, "-ERR") == 0) {
            status = 1;
        }
        fputs(answer.c_str(), stdout);
        fflush(stdout);
        if (!o.console && line == "quit")
            break;
    }
    return status;
}

// kolvctl: sends control requests to a running kolvd and prints the answers;
// with -K, commands to the simulated kernel's console.
//
//   kolvctl [-H host] [-p port] [-s [-c cert [-k key]] [-A cafile]] [word ...]
//   kolvctl -K [socket] [word ...]
//
// The words of the command line form one request ("kolvctl show 7 2"); with
// none, each line of standard input is one. -s speaks TLS; -c and -k give a
// client certificate and its key (the key defaults to the certificate's
// file); -A verifies the daemon's certificate against the CA certificates of
// cafile and checks that it names the host given with -H (a DNS name or an
// IP address). Without -A the daemon's certificate is not checked, and
// kolvctl says so.
// Exit status: 0 when every answer began with "+OK" (on the console: none
// began with "ERR"), 1 when one began with "-ERR" ("ERR"), 2 when the
// daemon could not be reached (or the TLS handshake failed, or it closed
// the connection before it answered) and for a bad command line.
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
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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
};

const char kUsage[] =
    "usage: kolvctl [-H host] [-p port] [-s [-c cert [-k key]] [-A cafile]] [word ...]\n"
    "       kolvctl -K [socket] [word ...]\n"
    "       kolvctl -h | --help\n"
    "\n"
    "The words form one request (kolvctl show 7 2); without words every line of\n"
    "standard input is one. Each answer is printed as it comes.\n"
    "\n"
    "  -H host      the daemon's host (127.0.0.1)\n"
    "  -p port      its control port (9876)\n"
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
    "not be reached or closed the connection, and for a bad command line.\n";

// A bad command line: the synopsis on standard error, status 2.
[[noreturn]] void usage()
{
    fwrite(kUsage, 1, strstr(kUsage, "\n\n") - kUsage + 1, stderr);
    fputs("(kolvctl -h tells more)\n", stderr);
    exit(2);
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

    // Reads one answer, up to and including the line "#END#".
    bool read_answer(std::string &answer)
    {
        answer.clear();
        for (;;) {
            size_t eol;
            while ((eol = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, eol + 1);
                pending_.erase(0, eol + 1);
                answer += line;
                if (line == "#END#\n")
                    return true;
            }
            char buf[4096];
            int n;
            if (ssl_ != nullptr)
                n = SSL_read(ssl_, buf, sizeof buf);
            else
                n = static_cast<int>(recv(fd_, buf, sizeof buf, 0));
            if (n < 0 && errno == EINTR && ssl_ == nullptr)
                continue;
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    bool tls_error(const std::string &what)
    {
        error = what;
        ERR_print_errors_fp(stderr);
        return false;
    }

    int fd_ = -1;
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
    while ((opt = getopt_long(argc, argv, "+H:p:sc:k:A:Kh", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'H': o.host = optarg; break;
        case 'p': o.port = optarg; break;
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
    if (o.console && (o.tls || o.host != "127.0.0.1" || o.port != "9876"))
        usage();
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
        if (!c.send_line(line) || !c.read_answer(answer)) {
            fputs(answer.c_str(), stdout);
            fprintf(stderr, "kolvctl: connection closed by %s\n",
                    o.console ? "the console" : "kolvd");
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

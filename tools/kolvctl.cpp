// kolvctl: sends control requests to a running kolvd and prints the answers.
//
//   kolvctl [-H host] [-p port] [-s [-c cert -k key] [-A cafile]] [request ...]
//
// Each argument is one request; with none, each line of standard input is.
// -s speaks TLS; -c and -k give a client certificate and its key (the key
// defaults to the certificate's file); -A verifies the daemon's certificate
// against the CA certificates of cafile and checks that it names the host
// given with -H (a DNS name or an IP address). Without -A the daemon's
// certificate is not checked, and kolvctl says so.
// Exit status: 0 when every answer began with "+OK", 1 when one began with
// "-ERR", 2 when the daemon could not be reached (or the TLS handshake
// failed).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "9876";
    bool tls = false;
    std::string cert, key, cafile;
};

void usage()
{
    fprintf(stderr,
            "usage: kolvctl [-H host] [-p port] [-s [-c cert -k key] [-A cafile]] [request ...]\n");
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
    int opt;
    while ((opt = getopt(argc, argv, "+H:p:sc:k:A:h")) != -1) {
        switch (opt) {
        case 'H': o.host = optarg; break;
        case 'p': o.port = optarg; break;
        case 's': o.tls = true; break;
        case 'c': o.cert = optarg; break;
        case 'k': o.key = optarg; break;
        case 'A': o.cafile = optarg; break;
        default: usage();
        }
    }
    std::vector<std::string> requests(argv + optind, argv + argc);
    bool from_stdin = requests.empty();

    Connection c;
    if (!o.tls && (!o.cert.empty() || !o.key.empty() || !o.cafile.empty()))
        usage();
    if (!c.open(o)) {
        if (!c.error.empty())
            fprintf(stderr, "kolvctl: %s\n", c.error.c_str());
        else
            fprintf(stderr, "kolvctl: cannot reach kolvd at %s port %s\n", o.host.c_str(),
                    o.port.c_str());
        return 2;
    }
    int status = 0;
    size_t next = 0;
    std::string line;
    for (;;) {
        if (from_stdin) {
            if (!std::getline(std::cin, line))
                break;
        } else {
            if (next >= requests.size())
                break;
            line = requests[next++];
        }
        std::string answer;
        if (!c.send_line(line) || !c.read_answer(answer)) {
            fputs(answer.c_str(), stdout);
            fprintf(stderr, "kolvctl: connection closed by kolvd\n");
            return 2;
        }
        fputs(answer.c_str(), stdout);
        fflush(stdout);
        if (answer.compare(0, 4, "-ERR") == 0)
            status = 1;
        if (line == "quit")
            break;
    }
    return status;
}

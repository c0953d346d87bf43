// The TLS reads under the connection's line reader, the writer and the
// tear-down on a socket pair, with a key and certificate made in memory
// (secure_init itself reads fixed paths and is exercised by the system
// tests).
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto.h"
#include "framing_cases.h"
#include "server.h"

namespace kolvd_test_crypto {

struct TlsPair {
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    SSL *server = nullptr, *client = nullptr;
    int sfd = -1, cfd = -1;
    bool handshake_ok = false;

    // raw: the client sends these bytes instead of a TLS handshake.
    explicit TlsPair(const char *raw = nullptr)
    {
        signal(SIGPIPE, SIG_IGN);
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("kolvd"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());

        sctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(sctx, cert);
        SSL_CTX_use_PrivateKey(sctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        cctx = SSL_CTX_new(TLS_client_method());

        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        sfd = fds[0];
        cfd = fds[1];
        server = SSL_new(sctx);
        SSL_set_accept_state(server);
        SSL_set_fd(server, sfd);
        client = SSL_new(cctx);
        SSL_set_fd(client, cfd);

        std::thread peer([&] {
            if (raw != nullptr) {
                (void)!write(cfd, raw, strlen(raw));
                shutdown(cfd, SHUT_WR);
            } else {
                SSL_connect(client);
            }
        });
        handshake_ok = SSL_accept(server) == 1;
        peer.join();
        ERR_clear_error();
    }

    ~TlsPair()
    {
        if (server != nullptr)
            SSL_free(server);
        SSL_free(client);
        if (sfd >= 0)
            close(sfd);
        if (cfd >= 0)
            close(cfd);
        if (sctx != nullptr)
            SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
    }

    void client_write(const std::string &data)
    {
        ASSERT_EQ(SSL_write(client, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
    }

    std::string client_read(size_t want)
    {
        std::string got;
        char buf[4096];
        while (got.size() < want) {
            int n = SSL_read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// The lines the connection reader makes of the chunks sent over TLS, one
// TLS write each, then the peer's close notification.
kolvd_test_framing::Lines read_tls_lines(const std::vector<std::string> &chunks)
{
    TlsPair p;
    EXPECT_TRUE(p.handshake_ok);
    std::thread peer([&] {
        for (const std::string &c : chunks) {
            if (!c.empty())
                p.client_write(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        SSL_shutdown(p.client);
    });
    kolvd_test_framing::Lines out;
    LineReader reader(p.sfd, p.server);
    for (;;) {
        char line[REQUEST_LINE_SIZE];
        memset(line, 0, sizeof line);
        int r = sock_gets(&reader, line, REQUEST_LINE_SIZE - 1);
        out.emplace_back(r, r < 0 ? std::string() : std::string(line));
        if (r < 0)
            break;
    }
    peer.join();
    return out;
}

// A TLS connection reads lines exactly as a plain one does, whatever way
// the records cut them.
TEST(SecureSockGets, LinesAsOnAPlainConnection)
{
    for (const kolvd_test_framing::FramingCase &c : kolvd_test_framing::framing_cases())
        EXPECT_EQ(read_tls_lines(c.chunks), c.lines) << c.name;
    kolvd_test_framing::FramingCase many = kolvd_test_framing::pipelined_case();
    EXPECT_EQ(read_tls_lines(many.chunks), many.lines);
}

TEST(SecureSockGets, PeerCloseAndFailedHandshakeReadNothing)
{
    TlsPair closed;
    ASSERT_TRUE(closed.handshake_ok);
    SSL_shutdown(closed.client);
    char buf[255] = {};
    EXPECT_EQ(secure_sock_read(closed.server, buf, sizeof buf), 0);

    TlsPair gone;
    ASSERT_TRUE(gone.handshake_ok);
    close(gone.cfd);
    gone.cfd = -1;
    EXPECT_EQ(secure_sock_read(gone.server, buf, sizeof buf), 0);

    // plain text where the handshake should be: nothing is read, and the
    // read returns at once instead of trying the handshake again
    TlsPair plain("ping\n");
    EXPECT_FALSE(plain.handshake_ok);
    EXPECT_EQ(secure_sock_read(plain.server, buf, sizeof buf), 0);
}

TEST(SecureSockPuts, WritesTextAndReportsGonePeer)
{
    TlsPair p;
    ASSERT_TRUE(p.handshake_ok);
    const std::string answer = "+OK\npong\n#END#\n";
    EXPECT_EQ(secure_sock_puts(p.server, answer.c_str()), static_cast<int>(answer.size()));
    EXPECT_EQ(p.client_read(answer.size()), answer);
    // a long answer goes out whole (several records)
    std::string listing(100000, 'x');
    std::thread reader([&] { EXPECT_EQ(p.client_read(listing.size()), listing); });
    EXPECT_EQ(secure_sock_puts(p.server, listing.c_str()), static_cast<int>(listing.size()));
    reader.join();

    close(p.cfd);
    p.cfd = -1;
    EXPECT_LT(secure_sock_puts(p.server, answer.c_str()), 0);
}

TEST(SecureDestroy, SendsCloseNotifyAndClosesDescriptor)
{
    TlsPair p;
    ASSERT_TRUE(p.handshake_ok);
    int fd = p.sfd;
    secure_destroy(p.server, p.sctx, fd);
    p.server = nullptr;
    p.sctx = nullptr;
    p.sfd = -1;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    char buf[16];
    EXPECT_EQ(SSL_read(p.client, buf, sizeof buf), 0);
    EXPECT_EQ(SSL_get_error(p.client, 0), SSL_ERROR_ZERO_RETURN);
}

} // namespace kolvd_test_crypto

// TLS control connections: the set-up and handshake on an accepted
// descriptor, the reads that feed the connection's line reader, the writer
// and the tear-down.
//
// Every connection gets a context of its own, loaded afresh from the
// certificate and key files, so a certificate replaced on disk serves the
// next connection; nothing of TLS is shared between connections but the
// library itself, which is initialised once for the process.
#include "crypto.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "conf.h"
#include "fw_abi.h"
#include "lock.h"
#include "misc.h"

namespace {

const char *const KOLVD_TLS_CERT_FILE = "/mnt/flashcard/kolvd.crt";
const char *const KOLVD_TLS_KEY_FILE = "/mnt/flashcard/kolvd.key";
// A TLS handshake not done by then is dropped.
constexpr long long kHandshakeSeconds = 10;

std::once_flag tls_library_once;

void tls_library_init()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

[[noreturn]] void tls_fatal(const char *msg)
{
    syslog_msg(LOG_T_ERR, msg);
    kolvd_exit(1);
}

// No pass phrase is supplied: an encrypted key cannot be read.
int no_pass_phrase(char *, int, int, void *) { return 0; }

// The private key of a PEM file, or nullptr when the file cannot be read or
// holds no (unencrypted) key.
EVP_PKEY *read_private_key(const char *path)
{
    BIO *in = BIO_new_file(path, "r");
    if (in == nullptr)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, no_pass_phrase, nullptr);
    BIO_free(in);
    return key;
}

// The client CA file of "kolvd_clientca", read under the reload lock so that
// a reload rewriting it never races with a connection starting.
std::string client_ca_file()
{
    ReloadShared settings;
    return std::string(cfgClientCA);
}

} // namespace

void secure_init(SSL **ssl, SSL_CTX **ctx, int sock)
{
    std::call_once(tls_library_once, tls_library_init);
    ERR_clear_error();

    *ssl = nullptr;
    *ctx = SSL_CTX_new(TLS_server_method());
    // SSL 3.0, TLS 1.0 and TLS 1.1 are refused: TLS 1.2 and 1.3 only.
    if (*ctx == nullptr || SSL_CTX_set_min_proto_version(*ctx, TLS1_2_VERSION) != 1) {
        ERR_print_errors_fp(stderr);
        kolvd_exit(1);
    }
    // Each context lives for one connection: a session cache or tickets
    // could never be used again.
    SSL_CTX_set_session_cache_mode(*ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(*ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(*ctx, 0);

    if (SSL_CTX_use_certificate_file(*ctx, KOLVD_TLS_CERT_FILE, SSL_FILETYPE_PEM) != 1)
        tls_fatal("Can't read secure certificate file.");
    // The key is read here rather than by the library's file call, which
    // refuses a key that does not match the certificate as unreadable, and
    // would ask for a pass phrase on the terminal.
    EVP_PKEY *key = read_private_key(KOLVD_TLS_KEY_FILE);
    if (key == nullptr)
        tls_fatal("Can't read secure key file.");
    X509 *cert = SSL_CTX_get0_certificate(*ctx);
    if (X509_check_private_key(cert, key) != 1 || SSL_CTX_use_PrivateKey(*ctx, key) != 1 ||
        SSL_CTX_check_private_key(*ctx) != 1) {
        EVP_PKEY_free(key);
        tls_fatal("Private key does not match the certificate public key.");
    }
    EVP_PKEY_free(key);

    std::string ca = client_ca_file();
    if (!ca.empty()) {
        // A client must show a certificate that chains to this CA; the CA's
        // name is offered to the client so that it knows which to send.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(*ctx, ca.c_str(), nullptr) != 1) {
            if (names != nullptr)
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            tls_fatal("Can't read secure client CA file.");
        }
        SSL_CTX_set_client_CA_list(*ctx, names);
        SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

    *ssl = SSL_new(*ctx);
    if (*ssl == nullptr)
        tls_fatal("Can't initialize secure subsystem.");
    SSL_set_accept_state(*ssl);
    SSL_set_fd(*ssl, sock);

    // The handshake runs on the non-blocking descriptor and must be done
    // within kHandshakeSeconds: a peer that stalls it would hold the
    // connection's thread for ever. The connection then blocks again (an
    // idle established connection stays).
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0)
        (void)fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int r;
    for (;;) {
        ERR_clear_error();
        r = SSL_accept(*ssl);
        if (r == 1)
            break;
        int err = SSL_get_error(*ssl, r);
        if (r >= 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE))
            break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ms = kHandshakeSeconds * 1000LL - (now.tv_sec - start.tv_sec) * 1000LL -
                            (now.tv_nsec - start.tv_nsec) / 1000000;
        struct pollfd w = {sock, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                           0};
        if (left_ms <= 0 || (poll(&w, 1, static_cast<int>(left_ms)) == 0)) {
            r = -1; // the time is up: a failed handshake
            break;
        }
    }
    if (flags >= 0)
        (void)fcntl(sock, F_SETFL, flags);
    if (r < 0)
        syslog_msg(LOG_T_ERR, "Can't accept secure subsystem.");
    ERR_clear_error();
    fw_abi::verbose_log(LOG_T_DEBUG, "Secure subsystem loaded.");
}

int secure_sock_read(SSL *ssl, char *buf, size_t len)
{
    // A connection whose handshake failed reads nothing (and never retries
    // the handshake through the read).
    if (ssl == nullptr || !SSL_is_init_finished(ssl) || len == 0)
        return 0;
    int want = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, want);
        if (n > 0)
            return n;
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return 0;
        }
    }
}

int secure_sock_puts(SSL *ssl, const char *str)
{
    size_t len = strlen(str);
    if (len == 0)
        return 0;
    int n;
    for (;;) {
        ERR_clear_error();
        n = SSL_write(ssl, str, static_cast<int>(len));
        if (n > 0)
            break;
        int err = SSL_get_error(ssl, n);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
            // The peer has gone: the caller learns that nothing was written.
            ERR_clear_error();
            return -1;
        }
    }
    return static_cast<int>(len);
}

void secure_destroy(SSL *ssl, SSL_CTX *ctx, int sock)
{
    if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        // One close notification; the peer's is not waited for.
        ERR_clear_error();
        SSL_shutdown(ssl);
    }
    ::close(sock);
    if (ssl != nullptr)
        SSL_free(ssl);
    if (ctx != nullptr)
        SSL_CTX_free(ctx);
    ERR_clear_error();
    fw_abi::verbose_log(LOG_T_DEBUG, "Secure subsystem unloaded.");
}

"""TLS control connections: requests and answers under TLS, refused
handshakes, the certificate and key files read for every connection, client
certificates from "kolvd_clientca", and many TLS connections at once.

The certificates are made with the openssl command when the tests start and
copied into each daemon's /mnt/flashcard.
"""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import warnings

from harness import KOLVCTL, VERSION_ANSWER, Client, DaemonTest, main, wait_for

ERR_UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
PONG = "+OK\npong\n#END#\n"
VERSION = VERSION_ANSWER
REFUSED = "Can't accept secure subsystem."
CERT = "/mnt/flashcard/kolvd.crt"
KEY = "/mnt/flashcard/kolvd.key"

SAME = object()  # the key that belongs to the certificate
CERTS = None  # directory of the certificates made once for all tests


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, cwd=CERTS,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def self_signed(name, names=None):
    extra = ["-addext", "subjectAltName=" + names] if names else []
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=" + name,
            "-keyout", name + ".key", "-out", name + ".crt", *extra)


def signed_by(name, ca):
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", "1", "-days", "2", "-out", name + ".crt")


def make_certificates():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="kolvd-tls-certs-")
    self_signed("server-a", "IP:127.0.0.1,DNS:localhost")
    self_signed("server-b", "DNS:elsewhere.example")
    self_signed("ca-one")
    self_signed("ca-two")
    openssl("pkey", "-in", "server-a.key", "-aes256", "-passout", "pass:secret",
            "-out", "server-a-locked.key")
    signed_by("client-one", "ca-one")
    signed_by("client-two", "ca-two")


def cert_path(name):
    return os.path.join(CERTS, name)


def cert_der(name):
    with open(cert_path(name + ".crt")) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class TlsClient(Client):
    """A control connection under TLS, read and written as harness.Client
    does. Every send is one TLS write (one record)."""

    def __init__(self, port, timeout=30, cert=None, max_version=None, context=None):
        ctx = context or ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if context is None:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        if max_version is not None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ssl.TLSVersion.TLSv1
                ctx.maximum_version = max_version
            # the local library may refuse to offer old versions otherwise
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        if cert is not None:
            ctx.load_cert_chain(cert_path(cert + ".crt"), cert_path(cert + ".key"))
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        try:
            self.sock = ctx.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        self.buf = b""

    def peer_der(self):
        return self.sock.getpeercert(binary_form=True)

    def read_answer(self):
        # a peer that goes without a close notification ends the answer
        # like a plain close
        try:
            return super().read_answer()
        except (ssl.SSLEOFError, ConnectionResetError):
            out, self.buf = self.buf, b""
            return out.decode("latin-1")

    def closed_by_peer(self, timeout=10):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (ssl.SSLError, ConnectionResetError):
            return True


def refused(port, **kw):
    """True when the daemon refuses this client: the handshake fails, or
    (TLS 1.3, where the client finishes first) the first answer never
    comes."""
    try:
        with TlsClient(port, **kw) as c:
            return c.request("ping") == ""
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        return True


def listening(port):
    """The daemon listens on port (read from the kernel's socket table,
    without opening a connection)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


class TlsTest(DaemonTest):
    @classmethod
    def setUpClass(cls):
        if CERTS is None:
            make_certificates()

    def tls_daemon(self, server="server-a", key=SAME, conf=None, start=True):
        d = self.daemon(conf=['kolvd_secure = "yes"'] + (conf or []), start=False)
        self.install(d, server, key)
        if start:
            d.start()
            # the harness's probe of the port is a refused handshake too
            wait_for(lambda: self.refusals(d) == 1, what="refusal of the probe")
        return d

    def install(self, d, server, key=SAME):
        """Puts a certificate and a key (by default the certificate's own) in
        the daemon's flash card; None leaves the file out."""
        key = server if key is SAME else key
        for name, rel in ((server, "flash/kolvd.crt"), (key, "flash/kolvd.key")):
            if os.path.exists(d.path(rel)):
                os.unlink(d.path(rel))
            if name is not None:
                ext = ".crt" if rel.endswith(".crt") else ".key"
                shutil.copy(cert_path(name + ext), d.path(rel))

    def refusals(self, d):
        return sum(1 for m in d.log() if m == "[ERR] " + REFUSED)

    def client_ca_daemon(self):
        """A TLS daemon with server-a's certificate that asks for a client
        certificate from ca-one, started and listening."""
        d = self.daemon(conf=['kolvd_secure = "yes"',
                              'kolvd_clientca = "/mnt/flashcard/clientca.crt"'], start=False)
        self.install(d, "server-a")
        shutil.copy(cert_path("ca-one.crt"), d.path("flash/clientca.crt"))
        d.start(wait=False)
        wait_for(lambda: listening(d.port), 15, what="listener")
        return d


class Requests(TlsTest):
    def test_lines_as_on_a_plain_connection(self):
        # A TLS connection reads lines as a plain one does, however the TLS
        # writes (records) cut them.
        d = self.tls_daemon()
        cases = [
            ([b"ping\n"], [PONG]),
            ([b"pi", b"ng", b"\n"], [PONG]),                # a line over three records
            ([b"ping\r\n"], [PONG]),                        # carriage returns are dropped
            ([b"ping\nsh ver\nquit-not\n"], [PONG, VERSION, ERR_UNKNOWN]),  # in order
            ([b"\n"], [ERR_UNKNOWN]),                        # the empty request
            # 254 characters are kept, the rest up to the newline dropped
            ([b"ping" + b"x" * 296 + b"\nping\n"], [ERR_UNKNOWN, PONG]),
            ([b"x" * 254 + b"ping\n", b"sh ver\n"], [ERR_UNKNOWN, VERSION]),
        ]
        with TlsClient(d.port) as c:
            for pieces, answers in cases:
                for piece in pieces:
                    c.send(piece)
                got = [c.read_answer() for _ in answers]
                self.assertEqual(got, answers, pieces)
            self.assertEqual(c.request("quit"), "+OK\nGood bye\n#END#\n")
            self.assertTrue(c.closed_by_peer())
        # a request without its newline waits for it, and is not run when
        # the peer goes without sending it
        with TlsClient(d.port) as c:
            c.send(b"ping")
            c.sock.settimeout(0.3)
            with self.assertRaises((TimeoutError, ssl.SSLError, OSError)):
                c.sock.recv(1)
            c.sock.settimeout(30)
            c.send(b"\nadd 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0")
            self.assertEqual(c.read_answer(), PONG)
        with TlsClient(d.port) as c:
            self.assertEqual(c.request("show"), "+OK\n#END#\n")
        self.assertTrue(d.alive())

    def test_plain_client_and_old_protocol_refused(self):
        d = self.tls_daemon()
        before = self.refusals(d)  # the harness's probe of the port
        # plain text on a TLS port
        with d.connect() as plain:
            plain.send("ping\n")
            data = b""
            plain.sock.settimeout(10)
            while True:
                try:
                    chunk = plain.sock.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                data += chunk
            self.assertNotIn(b"+OK", data)
        wait_for(lambda: self.refusals(d) == before + 1, what="refusal of the plain client")
        # TLS 1.1 and 1.0: the daemon answers with a protocol-version alert
        for version in (ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1):
            with self.assertRaises(ssl.SSLError) as e:
                TlsClient(d.port, max_version=version)
            self.assertIn("PROTOCOL_VERSION", str(e.exception).upper())
        wait_for(lambda: self.refusals(d) == before + 3, what="refusal of the old clients")
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.minimum_version = ctx.maximum_version = version
            with TlsClient(d.port, context=ctx) as c:
                self.assertEqual(c.sock.version(), version.name.replace("_", "."))
                self.assertEqual(c.request("ping"), PONG)
        self.assertTrue(d.alive())

    def test_stalled_handshake_dropped_idle_connection_kept(self):
        d = self.tls_daemon()
        before = self.refusals(d)
        kept = TlsClient(d.port)
        self.assertEqual(kept.request("ping"), PONG)
        stalled = socket.create_connection(("127.0.0.1", d.port))
        began = time.time()
        # a peer that sends half a hello and then nothing
        stalled.sendall(b"\x16\x03\x01\x00\xc8\x01")
        stalled.settimeout(20)
        try:
            self.assertEqual(stalled.recv(4096), b"")
        except ConnectionResetError:
            pass
        self.assertLess(time.time() - began, 15)
        stalled.close()
        wait_for(lambda: self.refusals(d) == before + 1, what="the stalled handshake's refusal")
        # an established connection idle all that time is still served
        self.assertEqual(kept.request("ping"), PONG)
        kept.close()

    def test_certificate_replaced_serves_next_connection(self):
        d = self.tls_daemon("server-a")
        with TlsClient(d.port) as old:
            self.assertEqual(old.peer_der(), cert_der("server-a"))
            self.install(d, "server-b")
            with TlsClient(d.port) as new:
                self.assertEqual(new.peer_der(), cert_der("server-b"))
                self.assertEqual(new.request("ping"), PONG)
            self.assertEqual(old.request("ping"), PONG)

    def test_mode_taken_when_connection_starts(self):
        d = self.tls_daemon()
        with TlsClient(d.port) as tls:
            self.assertEqual(tls.request("ping"), PONG)
            d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % d.port,
                          'kolvd_secure = "no"'])
            d.hup()

            def plain_pong():
                try:
                    return d.request("ping") == PONG
                except OSError:
                    return False
            wait_for(plain_pong, 15, what="plain connections after the reload")
            # the connection that began under TLS stays under TLS
            self.assertEqual(tls.request("sh ver"), VERSION)


class FatalFiles(TlsTest):
    def test_missing_or_mismatched_files_end_daemon_at_first_connection(self):
        cases = [
            ("server-a", None, "Can't read secure key file."),
            (None, "server-a", "Can't read secure certificate file."),
            ("server-a", "server-b", "Private key does not match the certificate public key."),
            # no pass phrase is supplied, none is asked for
            ("server-a", "server-a-locked", "Can't read secure key file."),
        ]
        for cert, key, message in cases:
            with self.subTest(message=message):
                d = self.tls_daemon(cert, key=key, start=False)
                d.start(wait=False)
                wait_for(lambda: listening(d.port) or d.proc.poll() is not None, 15,
                         what="listener")
                self.assertTrue(d.alive(), d.stderr())
                self.assertTrue(refused(d.port))
                self.assertEqual(d.wait_exit(), 1)
                self.assertIn("[ERR] " + message, d.log())
                self.daemons.remove(d)
                reports = d.sanitizer_reports()
                d.cleanup()
                self.assertEqual(reports, [])


class ClientCertificates(TlsTest):
    def test_client_ca_required(self):
        d = self.client_ca_daemon()
        with TlsClient(d.port, cert="client-one") as c:
            self.assertEqual(c.request("ping"), PONG)
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for cert in (None, "client-two", "ca-two"):
                with self.subTest(version=version.name, cert=cert):
                    before = self.refusals(d)
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    ctx.check_hostname = False
                    ctx.verify_mode = ssl.CERT_NONE
                    ctx.minimum_version = ctx.maximum_version = version
                    self.assertTrue(refused(d.port, cert=cert, context=ctx))
                    wait_for(lambda: self.refusals(d) == before + 1, what="refusal logged")
        with TlsClient(d.port, cert="client-one") as c:
            self.assertEqual(c.request("sh ver"), VERSION)
        self.assertTrue(d.alive())

    def test_unreadable_client_ca_ends_daemon(self):
        d = self.tls_daemon(conf=['kolvd_clientca = "/mnt/flashcard/missing.crt"'], start=False)
        d.start(wait=False)
        wait_for(lambda: listening(d.port), 15, what="listener")
        self.assertTrue(refused(d.port, cert="client-one"))
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("[ERR] Can't read secure client CA file.", d.log())

    def test_no_client_ca_asks_for_no_certificate(self):
        d = self.tls_daemon()
        for cert in (None, "client-two"):
            with TlsClient(d.port, cert=cert) as c:
                self.assertEqual(c.request("ping"), PONG)


class Kolvctl(TlsTest):
    def kolvctl(self, d, *args, stdin=None):
        return subprocess.run([KOLVCTL, "-p", str(d.port)] + list(args), input=stdin,
                              capture_output=True, text=True, timeout=60)

    def test_kolvctl_speaks_tls(self):
        d = self.client_ca_daemon()
        mine = ["-c", cert_path("client-one.crt"), "-k", cert_path("client-one.key")]
        for host in ("127.0.0.1", "localhost"):
            r = self.kolvctl(d, "-H", host, "-s", *mine, "-A", cert_path("server-a.crt"),
                             stdin="ping\nsh ver\n")
            self.assertEqual((r.returncode, r.stdout), (0, PONG + VERSION), r.stderr)
            self.assertNotIn("not verified", r.stderr)
        r = self.kolvctl(d, "-s", *mine, "bad")
        self.assertEqual((r.returncode, r.stdout), (1, ERR_UNKNOWN), r.stderr)
        self.assertIn("not verified", r.stderr)
        # the daemon's certificate is not from the CA named with -A
        r = self.kolvctl(d, "-s", *mine, "-A", cert_path("ca-two.crt"), "ping")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("certificate is refused", r.stderr)
        # no client certificate: refused by the daemon
        r = self.kolvctl(d, "-s", "ping")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        # a certificate from the right CA that names another host
        self.install(d, "server-b")
        r = self.kolvctl(d, "-s", *mine, "-A", cert_path("server-b.crt"), "ping")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("certificate is refused", r.stderr)
        self.assertTrue(d.alive())


class Concurrency(TlsTest):
    def test_64_connections_100_requests_each(self):
        d = self.tls_daemon()
        requests = [("ping", PONG), ("sh ver", VERSION), ("show version", VERSION),
                    ("nonsense %d", ERR_UNKNOWN)]
        failures = []
        done = []
        lock = threading.Lock()
        start = threading.Barrier(64)

        def worker(n):
            try:
                with TlsClient(d.port, timeout=120) as c:
                    start.wait(60)
                    for i in range(100):
                        line, want = requests[(n + i) % len(requests)]
                        line = line % i if "%d" in line else line
                        got = c.request(line)
                        if got != want:
                            with lock:
                                failures.append((n, i, line, got))
                            return
                with lock:
                    done.append(n)
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    failures.append((n, repr(e)))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        self.assertEqual(failures, [])
        self.assertEqual(sorted(done), list(range(64)))
        self.assertTrue(d.alive())


def tearDownModule():
    if CERTS is not None:
        shutil.rmtree(CERTS, ignore_errors=True)


if __name__ == "__main__":
    main()

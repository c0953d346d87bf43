"""Hostile control input through the real binary: empty and NUL-laden lines,
bytes that are not text, lines of a mebibyte with and without their newline,
numbers far beyond 2^64 in every numeric field, every field of add and mod at
and past its limit, partial lines cut off by the peer, TLS spoken to a plain
port and plain text (or garbage) spoken to a TLS port.

Every case gets its exact answers, or the connection is closed cleanly, and
the daemon serves a new connection afterwards."""
import itertools
import os
import shutil
import socket
import ssl
import subprocess
import tempfile

from harness import Client, DaemonTest, main, wait_for

UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
OK = "+OK\n#END#\n"
ERR = "-ERR\n#END#\n"
PONG = "+OK\npong\n#END#\n"
EMPTY = "+OK\n#END#\n"
MIB = 1 << 20
HUGE = "18446744073709551616" + "9" * 20  # 2^64 and more digits after it
CLAMP = 2147483647                         # what a number too large reads as
REFUSED = "[ERR] Can't accept secure subsystem."


def add_line(cid="7", login="ab", ip="10.0.0.5", product="2", agg="1", up="512", down="1024",
             nat="0", flag="1", ap="0", hotspot="0", network="0"):
    return "add %s %s %s %s %s %s %s %s %s %s %s %s" % (
        cid, login, ip, product, agg, up, down, nat, flag, ap, hotspot, network)


def record(cid, login, ip, product, up, down, nat=0, flag=1, ap=0, hotspot=0, network=0):
    """A record line up to its activity field (which follows the clock)."""
    return "%s|%s|%s|FF:FF:FF:FF:FF:FF|%s|%s|%s|%s|%s|0|0|%s|%s|%s|" % (
        cid, login, ip, product, up, down, nat, flag, ap, hotspot, network)


def requests_read(data):
    """The requests that the plain line reader makes of data: lines end at
    a newline, carriage returns are dropped, 254 characters are kept, and a
    request ends at its first NUL byte. A last piece without its newline is
    no request."""
    out = []
    for piece in data.split(b"\n")[:-1]:
        line = piece.replace(b"\r", b"")[:254]
        out.append(line.split(b"\0")[0])
    return out


def pong_on_new_connection(test, d):
    with d.connect() as c:
        test.assertEqual(c.request("ping"), PONG)


class HostileLines(DaemonTest):
    """Byte-level cases on one connection each: what is sent, the answers
    expected in order (and nothing else before the final ping)."""

    CASES = [
        ("lone newline after newline", b"\n\n\n", [UNKNOWN] * 3),
        ("carriage returns only", b"\r\n\r\r\r\n", [UNKNOWN] * 2),
        ("carriage returns inside a request", b"p\ri\rn\rg\r\n", [PONG]),
        ("NUL first", b"\0ping\n", [UNKNOWN]),
        ("NUL in the middle of a word", b"pi\0ng\n", [UNKNOWN]),
        ("NUL only", b"\0" * 300 + b"\n", [UNKNOWN]),
        ("NUL past the kept characters", b"ping" + b" " * 260 + b"\0\n", [UNKNOWN]),
        ("NUL right after the kept 254", b"ping".ljust(254, b"\0") + b"junk\n", [PONG]),
        ("listing cut by NUL", b"show\0 7 2\n", [EMPTY]),
        ("high bytes", b"\xff\xfe\xfd\n", [UNKNOWN]),
        ("high byte after a request", b"ping\xff\n", [UNKNOWN]),
        ("UTF-8 letter", "p\u00efng\n".encode(), [UNKNOWN]),
        ("invalid UTF-8", b"ping\xc3\n", [UNKNOWN]),
        ("control characters", b"\x01\x02\x1b[2J\x7f\n", [UNKNOWN]),
        ("tab for a blank", b"sh\tver\n", [UNKNOWN]),
        ("vertical tab and form feed", b"ping\x0b\n\x0cping\n", [UNKNOWN, UNKNOWN]),
        ("all 256 byte values", bytes(range(256)) + b"\n",
         [UNKNOWN] * 2),  # the newline among them ends a first request
        ("1 MiB line with its newline", b"x" * MIB + b"\n", [UNKNOWN]),
        ("1 MiB after a request word", b"ping" + b"x" * MIB + b"\n", [UNKNOWN]),
        ("1 MiB of carriage returns inside a request", b"ping" + b"\r" * MIB + b"\n", [PONG]),
        ("1 MiB of NUL after a request", b"ping" + b"\0" * MIB + b"\n", [PONG]),
        ("1 MiB of high bytes", b"\xff" * MIB + b"\n", [UNKNOWN]),
        ("ten thousand empty lines", b"\n" * 10000, [UNKNOWN] * 10000),
    ]

    def test_catalogue(self):
        d = self.daemon()
        for name, data, answers in self.CASES:
            with self.subTest(name):
                self.assertEqual(len(requests_read(data)), len(answers), "case table")
                with d.connect(timeout=60) as c:
                    c.send(data + b"ping\n")
                    got = [c.read_answer() for _ in answers]
                    self.assertEqual(got, answers)
                    # the connection goes on reading lines after the case
                    self.assertEqual(c.read_answer(), PONG)
                pong_on_new_connection(self, d)

    def test_request_one_byte_per_packet(self):
        d = self.daemon()
        with d.connect() as c:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in (add_line() + "\n").encode():
                c.send(bytes([b]))
            self.assertEqual(c.read_answer(), OK)
            self.assertTrue(c.request("show 7 2").startswith("+OK\n" + record(7, "ab", "10.0.0.5", 2, 512, 1024)))


class CutOff(DaemonTest):
    """A line that never gets its newline: nothing of it runs, whatever way
    the peer goes."""

    def test_partial_line_then_gone(self):
        d = self.daemon()
        partial = add_line(cid="30", ip="10.0.0.30").encode()
        ways = [
            ("close", lambda s: s.close()),
            ("reset", lambda s: (s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              b"\1\0\0\0\0\0\0\0"), s.close())),
        ]
        for name, end in ways:
            for data in (partial, b"x" * MIB, partial + b"\r"):
                with self.subTest(way=name, size=len(data)):
                    s = socket.create_connection(("127.0.0.1", d.port))
                    s.sendall(data)
                    end(s)
                    pong_on_new_connection(self, d)
        self.assertEqual(d.request("show 30 2"), ERR)
        self.assertEqual(d.request("show"), EMPTY)
        self.assertEqual([l for l in d.console("rules") if " set 2 " in l], [])

    def test_half_close_gets_a_clean_close(self):
        # The peer ends its side after a partial line: the daemon answers
        # nothing and closes its side.
        d = self.daemon()
        for data in (b"ping", b"x" * MIB, b""):
            with self.subTest(size=len(data)):
                c = d.connect(timeout=30)
                c.send(data)
                c.sock.shutdown(socket.SHUT_WR)
                self.assertEqual(c.read_answer(), "")
                self.assertTrue(c.closed_by_peer())
                c.close()
        pong_on_new_connection(self, d)
        self.assertTrue(d.alive())


class Numbers(DaemonTest):
    """Numbers beyond 2^64 in every numeric field of add, mod, del and show:
    each reads as 2147483647, with what that means for the field."""

    def test_every_numeric_field_of_add(self):
        d = self.daemon()
        cases = [
            # (add line, answer, then "show C P", its record up to activity)
            (add_line(cid=HUGE, ip="10.0.0.1"), OK, "show %s 2" % HUGE,
             record(CLAMP, "ab", "10.0.0.1", 2, 512, 1024)),
            (add_line(cid="8", ip="10.0.0.2", product=HUGE), OK, "show 8 %s" % HUGE,
             record(8, "ab", "10.0.0.2", CLAMP, 512, 1024)),
            # an aggregation of 2147483647 places the client in a group queue
            (add_line(cid="9", ip="10.0.0.3", agg=HUGE), OK, "show 9 2",
             record(9, "ab", "10.0.0.3", 2, 512, 1024)),
            # no pipe can carry 2147483647 Kbit/s: refused, nothing changes
            (add_line(cid="10", ip="10.0.0.4", up=HUGE), ERR, "show 10 2", None),
            (add_line(cid="10", ip="10.0.0.4", down=HUGE), ERR, "show 10 2", None),
            (add_line(cid="10", ip="10.0.0.4", nat=HUGE), UNKNOWN, "show 10 2", None),
            (add_line(cid="10", ip="10.0.0.4", flag=HUGE), UNKNOWN, "show 10 2", None),
            (add_line(cid="11", ip="10.0.0.5", ap=HUGE, hotspot=HUGE, network=HUGE), OK,
             "show 11 2", record(11, "ab", "10.0.0.5", 2, 512, 1024, ap=CLAMP, hotspot=CLAMP,
                                 network=CLAMP)),
            # the same client and product again (2^32 reads as the same
            # number), login flag 1: refused
            (add_line(cid="4294967296", ip="10.0.0.6"), ERR, "show 4294967296 2",
             record(CLAMP, "ab", "10.0.0.1", 2, 512, 1024)),
            (add_line(cid="4294967296", ip="10.0.0.6", flag="0"), OK, "show 2147483648 2",
             record(CLAMP, "ab", "10.0.0.1", 2, 512, 1024)),
        ]
        with d.connect() as c:
            for line, answer, show, rec in cases:
                with self.subTest(line):
                    self.assertEqual(c.request(line), answer)
                    got = c.request(show)
                    if rec is None:
                        self.assertEqual(got, ERR)
                    else:
                        self.assertRegex(got, r"^\+OK\n%s\d+\n#END#\n$" % rec.replace("|", r"\|"))
            self.assertEqual(c.request("show curclients"), "+OK\n5\n#END#\n")
            self.assertEqual(c.request("show curgroups"), "+OK\n1\n#END#\n")
            # del and show with huge numbers
            self.assertEqual(c.request("show %s %s" % (HUGE, HUGE)), ERR)
            self.assertEqual(c.request("sh %s %s" % (HUGE, HUGE)), ERR)
            self.assertEqual(c.request("del %s %s" % (HUGE, HUGE)), ERR)
            self.assertEqual(c.request("del 8 %s" % HUGE), OK)
            self.assertEqual(c.request("del %s 2" % HUGE), OK)  # both addresses
            self.assertEqual(c.request("show curclients"), "+OK\n2\n#END#\n")
        pong_on_new_connection(self, d)

    def test_every_numeric_field_of_mod(self):
        d = self.daemon()
        with d.connect() as c:
            self.assertEqual(c.request(add_line(cid=HUGE, ip="10.0.0.1")), OK)
            self.assertEqual(c.request(add_line(cid="8", ip="10.0.0.2")), OK)
            cases = [
                ("mod %s 2 3 1 100 200" % HUGE, OK, "show %d 3" % CLAMP,
                 record(CLAMP, "ab", "10.0.0.1", 3, 100, 200)),
                ("mod 8 2 %s 1 100 200" % HUGE, OK, "show 8 %d" % CLAMP,
                 record(8, "ab", "10.0.0.2", CLAMP, 100, 200)),
                ("mod 8 %s 5 1 300 400" % HUGE, OK, "show 8 5",
                 record(8, "ab", "10.0.0.2", 5, 300, 400)),
                ("mod 8 5 5 %s 300 400" % HUGE, OK, "show 8 5",
                 record(8, "ab", "10.0.0.2", 5, 300, 400)),
                ("mod 8 5 5 1 %s 400" % HUGE, ERR, "show 8 5",
                 record(8, "ab", "10.0.0.2", 5, 300, 400)),
                ("mod 8 5 5 1 300 %s" % HUGE, ERR, "show 8 5",
                 record(8, "ab", "10.0.0.2", 5, 300, 400)),
                ("mod %s %s %s %s %s %s" % ((HUGE,) * 6), ERR, "show 8 5",
                 record(8, "ab", "10.0.0.2", 5, 300, 400)),
            ]
            for line, answer, show, rec in cases:
                with self.subTest(line):
                    self.assertEqual(c.request(line), answer)
                    self.assertRegex(c.request(show),
                                     r"^\+OK\n%s\d+\n#END#\n$" % rec.replace("|", r"\|"))
            self.assertEqual(c.request("show curgroups"), "+OK\n1\n#END#\n")
        pong_on_new_connection(self, d)


class Limits(DaemonTest):
    """Every field of add at and past its limit."""

    def test_fields_at_and_past_their_limits(self):
        d = self.daemon()
        login99 = "a" + "b.c_d-e" * 14          # 99 characters
        n = itertools.count(100)
        cases = [
            ("login of 99 characters", dict(login=login99), OK),
            ("login of 100 characters", dict(login=login99 + "f"), ERR),
            ("login of 2 characters", dict(login="a0"), OK),
            ("login ending in a dot", dict(login="ab."), UNKNOWN),
            ("login with a blank", dict(login="a b"), UNKNOWN),
            ("login with a high byte", dict(login="a\u00e9b"), UNKNOWN),
            ("client 0", dict(cid="0"), ERR),
            ("client 2147483647", dict(cid="2147483647"), OK),
            ("nat 2", dict(nat="2"), UNKNOWN),
            ("nat 01", dict(nat="01"), UNKNOWN),
            ("login flag 2", dict(flag="2"), UNKNOWN),
            ("upload 2147483 Kbit/s", dict(up="2147483"), OK),
            ("upload 2147484 Kbit/s", dict(up="2147484"), ERR),
            ("download 2147483 Kbit/s", dict(down="2147483"), OK),
            ("download 2147484 Kbit/s", dict(down="2147484"), ERR),
            ("rates 0", dict(up="0", down="0"), OK),
            ("negative number", dict(product="-1"), UNKNOWN),
            ("number with a plus sign", dict(product="+1"), UNKNOWN),
        ]
        for pos in range(4):
            for octet, answer in (("254", OK), ("255", UNKNOWN), ("256", UNKNOWN),
                                  ("099", UNKNOWN), ("00", OK), ("1000", UNKNOWN),
                                  ("", UNKNOWN), ("-1", UNKNOWN)):
                parts = ["10", "1", "2", "3"]
                parts[pos] = octet
                cases.append(("octet %d %r" % (pos + 1, octet), dict(ip=".".join(parts)), answer))
        cases.append(("five octets", dict(ip="10.1.2.3.4"), UNKNOWN))
        cases.append(("address 254.254.254.254", dict(ip="254.254.254.254"), OK))
        with d.connect() as c:
            for name, fields, answer in cases:
                with self.subTest(name):
                    cid = fields.pop("cid", str(next(n)))
                    fields.setdefault("ip", "10.9.0.%d" % next(n))
                    fields.setdefault("flag", "0")
                    self.assertEqual(c.request(add_line(cid=cid, **fields)), answer)
                    if answer != OK:
                        self.assertEqual(c.request("show %s 2" % cid), ERR)
        # the 99-character login comes back whole, within its record line
        listing = d.request("show")
        self.assertIn("|" + login99 + "|", listing)
        self.assertNotIn(login99 + "f", listing)

    def test_line_of_254_characters_and_one_more(self):
        # The 255th character of a line is dropped: an add whose network
        # number ends there is read with one digit fewer. (The access point
        # number, written with leading zeros, makes the line long.)
        d = self.daemon()
        head = add_line(cid="20", ip="10.0.2.1", ap="", network="12")
        ap = "0" * (254 - len(head) - 1) + "7"
        exact = add_line(cid="20", ip="10.0.2.1", ap=ap, network="12")
        longer = add_line(cid="21", ip="10.0.2.2", ap=ap, network="123")
        self.assertEqual((len(exact), len(longer)), (254, 255))
        with d.connect() as c:
            self.assertEqual(c.request(exact), OK)
            self.assertEqual(c.request(longer), OK)
            for cid in (20, 21):
                self.assertRegex(c.request("show %d 2" % cid), r"\|7\|0\|12\|\d+\n#END#\n$")

    def test_table_full(self):
        d = self.daemon(conf=['kolvd_maxusers = "64"'])
        with d.connect() as c:
            for i in range(64):
                self.assertEqual(c.request(add_line(cid=str(i + 1), ip="10.3.0.%d" % i)), OK, i)
            self.assertEqual(c.request(add_line(cid="65", ip="10.3.1.0")), ERR)
            self.assertEqual(c.request("show curclients"), "+OK\n64\n#END#\n")
            self.assertEqual(c.request("del 64 2"), OK)
            self.assertEqual(c.request(add_line(cid="65", ip="10.3.1.0")), OK)


def make_certificate(directory):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=kolvd",
                    "-keyout", os.path.join(directory, "kolvd.key"),
                    "-out", os.path.join(directory, "kolvd.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def client_hello():
    """The first flight of a TLS client, as bytes."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_client(port, timeout=30):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        return ctx.wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def drain(s, timeout=30):
    """Everything the peer sends until it closes (or resets)."""
    s.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk


class TlsLineClient(Client):
    """harness.Client over TLS: each send is one TLS write."""

    def __init__(self, port, timeout=60):
        self.sock = tls_client(port, timeout)
        self.buf = b""


class HostileLinesOverTls(DaemonTest):
    """The catalogue again under TLS: a TLS connection makes the same
    requests of the same bytes as a plain one."""

    def test_catalogue(self):
        d = self.daemon(conf=['kolvd_secure = "yes"'], start=False)
        certs = tempfile.mkdtemp(prefix="kolvd-hostile-")
        self.addCleanup(shutil.rmtree, certs, True)
        make_certificate(certs)
        for name in ("kolvd.crt", "kolvd.key"):
            shutil.copy(os.path.join(certs, name), d.path("flash/" + name))
        d.start()
        for name, data, answers in HostileLines.CASES:
            with self.subTest(name):
                with TlsLineClient(d.port) as c:
                    c.send(data + b"ping\n")
                    got = [c.read_answer() for _ in answers]
                    self.assertEqual(got, answers)
                    self.assertEqual(c.read_answer(), PONG)
        # a line cut over writes, and a last line without its newline, which
        # is not run when the peer goes
        with TlsLineClient(d.port) as c:
            for piece in (b"pi", b"ng\r", b"\nsh", b" ver\n"):
                c.send(piece)
            self.assertEqual(c.read_answer(), PONG)
            self.assertTrue(c.read_answer().startswith("+OK\n0.3.1"))
            c.send(add_line(cid="40", ip="10.0.0.40"))
        with TlsLineClient(d.port) as c:
            self.assertEqual(c.request("show"), EMPTY)
        self.assertTrue(d.alive())


class WrongProtocol(DaemonTest):
    def test_tls_on_a_plain_port(self):
        d = self.daemon()
        hello = client_hello()
        requests = requests_read(hello + b"\n")
        # none of the requests the handshake makes is a valid one
        self.assertTrue(all(r not in (b"ping", b"help", b"quit", b"show", b"sh") for r in requests))
        with d.connect() as c:
            c.send(hello + b"\nping\n")
            got = [c.read_answer() for _ in requests]
            self.assertEqual(got, [UNKNOWN] * len(requests))
            self.assertEqual(c.read_answer(), PONG)
        # a TLS client's handshake fails on the daemon's plain answer
        with self.assertRaises((ssl.SSLError, ConnectionResetError, socket.timeout)):
            tls_client(d.port, timeout=5).close()
        # half a handshake, then gone
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(hello[:len(hello) // 2])
        s.close()
        pong_on_new_connection(self, d)

    def test_plain_and_garbage_on_a_tls_port(self):
        d = self.daemon(conf=['kolvd_secure = "yes"'], start=False)
        certs = tempfile.mkdtemp(prefix="kolvd-hostile-")
        self.addCleanup(shutil.rmtree, certs, True)
        make_certificate(certs)
        for name in ("kolvd.crt", "kolvd.key"):
            shutil.copy(os.path.join(certs, name), d.path("flash/" + name))
        d.start()

        def refusals():
            return sum(1 for m in d.log() if m == REFUSED)
        wait_for(lambda: refusals() == 1, what="refusal of the harness's probe")
        hello = client_hello()
        refused_cases = [
            ("help line", b"help\n"),
            ("HTTP request", b"GET / HTTP/1.0\r\n\r\n"),
            ("1 MiB of garbage", bytes(range(256)) * (MIB // 256)),
            ("NUL bytes", b"\0" * 4096),
            ("a TLS record header of a huge record", b"\x16\x03\x01\xff\xff" + b"\0" * 64),
            ("a handshake twice over", hello + hello),
        ]
        for name, data in refused_cases:
            with self.subTest(name):
                before = refusals()
                s = socket.create_connection(("127.0.0.1", d.port))
                try:
                    s.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the daemon gave up before reading it all
                self.assertNotIn(b"+OK", drain(s))
                s.close()
                wait_for(lambda: refusals() == before + 1, what="refusal logged")
        # half a handshake and gone, or nothing at all: a clean end
        for data in (hello[:len(hello) // 2], b""):
            s = socket.create_connection(("127.0.0.1", d.port))
            s.sendall(data)
            s.close()
        with tls_client(d.port) as t:
            t.sendall(b"ping\n")
            self.assertEqual(drain_answer(t), PONG)
        self.assertTrue(d.alive())


def drain_answer(s):
    data = b""
    while not data.endswith(b"#END#\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


if __name__ == "__main__":
    main()

"""kolvctl as an operator uses it: the words of its command line form one
request, lines of standard input are one each, -h prints the usage, -K
talks to the simulated kernel's console; its exit statuses."""
import socket
import subprocess
import threading

from harness import KOLVCTL, DaemonTest, main

OK = "+OK\n#END#\n"


def run(*args, stdin=None):
    return subprocess.run([KOLVCTL] + list(args), input=stdin, capture_output=True,
                          text=True, timeout=30)


class Kolvctl(DaemonTest):
    def test_words_lines_console_and_statuses(self):
        d = self.daemon()
        console = ["-K", d.path("run/kolvd-kernel.sock")]
        r = run("add", "7", "ab", "10.0.0.5", "2", "1", "512", "1024", "0", "1", "0", "0", "0")
        self.assertEqual((r.returncode, r.stdout), (0, OK), r.stderr)
        r = run("show", "7", "2")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^\+OK\n7\|ab\|10\.0\.0\.5\|FF:FF:FF:FF:FF:FF\|2\|512\|1024\|"
                                   r"0\|1\|0\|0\|0\|0\|0\|\d+\n#END#\n$")
        # One quoted word is the same request.
        self.assertEqual(run("show 7 2").stdout, r.stdout)
        r = run("show", "9", "9")
        self.assertEqual((r.returncode, r.stdout), (1, "-ERR\n#END#\n"))

        # Standard input: one request a line; one -ERR makes the status 1.
        r = run(stdin="ping\nshow 9 9\nshow curclients\n")
        self.assertEqual((r.returncode, r.stdout),
                         (1, "+OK\npong\n#END#\n-ERR\n#END#\n+OK\n1\n#END#\n"))
        r = run(stdin="ping\nquit\nping\n")
        self.assertEqual((r.returncode, r.stdout), (0, "+OK\npong\n#END#\n+OK\nGood bye\n#END#\n"))

        # The console: the answer's lines without the end marker.
        r = run(*console, "rules")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l.split()[0] for l in r.stdout.splitlines() if " set 2 " in l],
                         ["00100", "00101"])
        r = run(*console, "traffic", "10.0.0.5", "192.0.2.1", "1500")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^\d+\n$")
        self.assertIn("00100 set 2 packets 1 bytes 1500: ", run(*console, "rules").stdout)
        r = run(*console, "no", "such", "command")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("ERR "), r.stdout)
        r = run(*console, stdin="clock\narp\n")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^\d+\n$")

    def test_help_and_unreachable(self):
        for flag in ("-h", "--help"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("usage: kolvctl", r.stdout)
            self.assertIn("-K [socket]", r.stdout)
        r = run("-x")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: kolvctl", r.stderr)
        # No daemon in this test's network namespace, no console there.
        r = run("ping")
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot reach kolvd", r.stderr)
        r = run("-K", "/nonexistent/kolvd-kernel.sock", "rules")
        self.assertEqual(r.returncode, 2)
        self.assertIn("console", r.stderr)

    def test_bad_numbers_are_a_bad_command_line(self):
        for args in (["-p", "75412"], ["-p", "65536"], ["-p", "0"], ["-p", "-5"],
                     ["-p", "98x"], ["-t", "0"], ["-t", "86401"], ["-t", "1.5"]):
            with self.subTest(args=args):
                r = run(*args, "ping")
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: kolvctl", r.stderr)
                self.assertNotIn("cannot reach", r.stderr)

    def test_a_peer_that_is_not_kolvd_or_stops_answering(self):
        # what answered, the options, and what kolvctl prints on its two
        # outputs (the first line of a foreign answer; what came in time)
        for greeting, args, printed, says in (
                (b"220 mail ready\r\n", [], "220 mail ready\n",
                 "not kolvd at 127.0.0.1 port 9990"),
                (b"HTTP/1.1 400 Bad Request\r\n\r\n", [], "HTTP/1.1 400 Bad Request\n",
                 "not kolvd"),
                # a mail server's +OK and -ERR are not kolvd's lines
                (b"+OK POP3 server ready\r\n", [], "+OK POP3 server ready\n", "not kolvd"),
                (b"-ERR", ["-t", "1"], "-ERR", "no answer from kolvd within 1 s"),
                (b"-ERRx", [], "-ERRx", "not kolvd"),
                (b"+OKAY\n#END#\n", [], "+OKAY\n", "not kolvd"),
                (b"", ["-t", "1"], "", "no answer from kolvd within 1 s"),
                (b"+OK\npo", ["-t", "1"], "+OK\npo", "no answer from kolvd within 1 s")):
            with self.subTest(greeting=greeting):
                with FakeDaemon(9990, greeting) as fake:
                    r = run("-p", "9990", *args, "ping")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(says, r.stderr)
                    self.assertEqual(r.stdout, printed)
                    self.assertEqual(fake.got, b"ping\n")


class FakeDaemon:
    """A listener that answers every request with the same bytes and keeps
    the connection open."""

    def __init__(self, port, answer):
        self.answer, self.got = answer, b""
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(1)
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        self.conns.append(c)
        self.got = c.recv(100)
        c.sendall(self.answer)

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.sock.close()
        for c in self.conns:
            c.close()


if __name__ == "__main__":
    main()

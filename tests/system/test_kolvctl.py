"""kolvctl as an operator uses it: the words of its command line form one
request, lines of standard input are one each, -h prints the usage, -K
talks to the simulated kernel's console; its exit statuses."""
import subprocess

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


if __name__ == "__main__":
    main()

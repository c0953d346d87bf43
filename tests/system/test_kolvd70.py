"""kolvd70, the build for hosts with the older kernel interface, where it
differs from kolvd: its version, the missing group reports and its group
sizes, the extra log lines (start, PID file, configuration, reload, locks,
requests, TLS, every firewall line before it runs), the firewall commands
that end it where kolvd warns and goes on, and the ALTQ queues of its
simulated kernel. (The test files both builds share run against kolvd70 as
well; its interpreter is covered by unit_tests70 and the kolvfw70 golden
cases.)"""
import os
import shutil
import signal

os.environ["KOLVD_BINARY"] = "kolvd70"  # before the harness reads it

from harness import BUILD, Client, DaemonTest, main, wait_for  # noqa: E402
import test_tls  # noqa: E402

KOLVD73 = os.path.join(BUILD, "kolvd")
OK = "+OK\n#END#\n"
UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
CLIENT_LINES = [
    "ipfw -q pipe 1 config bw 512Kbit/s",
    "ipfw -q pipe 2 config bw 1024Kbit/s",
    "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
    "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
]


def add(client, ip, agg=1, up=512, down=1024, product=2):
    return "add %d ab%d %s %d %d %d %d 0 1 0 0 0" % (client, client, ip, product, agg, up, down)


def fw_lines(d):
    return [m[len("[FW] "):] for m in d.log() if m.startswith("[FW] ")]


def after(lines, first):
    """The lines from the first occurrence of first on."""
    return lines[lines.index(first):] if first in lines else []


def settles(test, value, want):
    """Asserts that value() comes to equal want: the log lines reach the
    test's receiver after the answers do."""
    try:
        wait_for(lambda: value() == want, what="log lines")
    except Exception:
        pass
    test.assertEqual(value(), want)


class Answers(DaemonTest):
    def test_version_and_no_group_reports(self):
        d = self.daemon(conf='kolvd_maxusers = "64"')
        with d.connect() as c:
            for req in ("sh ver", "show version"):
                self.assertEqual(c.request(req), "+OK\n0.3.13\n#END#\n", req)
            for req in ("show maxgroups", "sh maxgroups", "show curgroups", "sh curgroups"):
                self.assertEqual(c.request(req), UNKNOWN, req)
            self.assertRegex(c.request("show statistics"),
                             r"\nMax groups: 20\t Max queues: 10\t MaxClients: 64\n")

    def test_group_sizes_follow_the_older_band_rule_at_a_reload(self):
        d = self.daemon(conf='kolvd_maxusers = "64"')
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_maxusers = "300"'])
        d.hup()

        def stats():
            try:
                return d.request("show statistics")
            except OSError:
                return ""  # the listener is being replaced
        wait_for(lambda: "MaxClients: 300" in stats(), what="reload")
        self.assertIn("Max groups: 75\t Max queues: 56\t", stats())


class LogLines(DaemonTest):
    def test_start_requests_and_reload(self):
        d = self.daemon(conf='kolvd_openstart = "yes"')
        # The order of the start-up.
        start_lines = ("[INF] Reading config file.", "[DEBUG] Creating new pid file.",
                       "[FW] ipfw delete set 3",
                       "[FW] ipfw -q add 4999 set 3 allow ip from any to any",
                       "[FW] ipfw delete set 2", "[FW] ipfw -q pipe flush",
                       "[INF] Starting Kolvd server.")
        settles(self, lambda: [m for m in d.log() if m in start_lines], [
            "[INF] Reading config file.", "[DEBUG] Creating new pid file.",
            "[FW] ipfw delete set 3", "[FW] ipfw -q add 4999 set 3 allow ip from any to any",
            "[FW] ipfw delete set 2", "[FW] ipfw -q pipe flush", "[INF] Starting Kolvd server."])

        with d.connect() as c:
            for req in ("help", "sh ver", "ping", "HELP", "info", "info"):
                c.request(req)
            c.request("quit")
        settles(self, lambda: after([m for m in d.log() if m.startswith("[DEBUG] ")
                                     and "user table" not in m], "[DEBUG] ping"), [
            "[DEBUG] ping", "[DEBUG] Bad command", "[DEBUG] info", "[DEBUG] info",
            "[DEBUG] Quit connection"])
        # The open-start step of the second "info" is logged before it runs;
        # the counter reads and "sh ver" are not logged.
        settles(self, lambda: fw_lines(d)[-1], "ipfw delete set 3")
        self.assertFalse(any("ipfw show" in m for m in d.log()))

        before = len(d.log())
        d.hup()
        d.wait_log("[DEBUG] SIGHUP received - reloading configuration")
        wait_for(lambda: d.log()[before:].count("[INF] Reading config file.") == 1,
                 what="configuration reread")
        self.assertLess(d.log().index("[DEBUG] SIGHUP received - reloading configuration", before),
                        d.log().index("[INF] Reading config file.", before))

    def test_stale_pid_file_is_recreated(self):
        d = self.daemon(start=False)
        d.write_file("run/kolvd.pid", "999999\n")
        d.start()
        d.wait_log("[DEBUG] Re-creating pid file.")
        d.wait_log("[INF] Starting Kolvd server.")
        self.assertNotIn("[DEBUG] Creating new pid file.", d.log())

    def test_every_line_of_a_client_add_is_logged_before_it_runs(self):
        d = self.daemon()
        with d.connect() as c:
            self.assertEqual(c.request(add(7, "10.0.0.5")), OK)
        settles(self, lambda: after(fw_lines(d), CLIENT_LINES[0]), CLIENT_LINES)
        # The table's add held its lock, and said so.
        d.wait_log("[DEBUG] add 7 ab7 10.0.0.5 2 1 512 1024 0 1 0 0 0")
        d.wait_log("[DEBUG] Locking user table")
        d.wait_log("[DEBUG] Unlocking user table")

        # A line the kernel refuses is in the log all the same: it was logged
        # before it ran (the refused rule ends this build, status 69).
        self.assertEqual(d.console("fail IP_FW_ADD EPERM"), ["OK"])
        with d.connect() as c:
            c.send(add(8, "10.0.0.6") + "\n")
            self.assertEqual(d.wait_exit(), 69)
        d.wait_log("[FW] ipfw -q add 102 set 2 pipe 3 ip from 10.0.0.6 to any")
        self.assertIn("kolvd: getsockopt(IP_FW_ADD): Operation not permitted", d.stderr())

    def test_tls_set_up_and_tear_down(self):
        t = test_tls.TlsTest("run")
        t.daemon = self.daemon
        test_tls.TlsTest.setUpClass()
        d = t.tls_daemon()
        with test_tls.TlsClient(d.port) as c:
            self.assertEqual(c.request("ping"), "+OK\npong\n#END#\n")
        wait_for(lambda: d.log().count("[DEBUG] Secure subsystem unloaded.") == 2,
                 what="tear-down of both connections")
        secure = [m for m in d.log() if "ecure subsystem" in m]
        # The harness's probe is refused: its set-up still ends "loaded".
        self.assertEqual(secure[:2], ["[ERR] Can't accept secure subsystem.",
                                      "[DEBUG] Secure subsystem loaded."])
        self.assertEqual(sorted(secure[2:]), ["[DEBUG] Secure subsystem loaded.",
                                              "[DEBUG] Secure subsystem unloaded.",
                                              "[DEBUG] Secure subsystem unloaded."])


class FatalLines(DaemonTest):
    def test_delete_of_a_client_whose_rules_are_gone(self):
        """kolvd70 ends with status 69 after the warning; kolvd warns and goes
        on."""
        for binary, ends in ((None, True), (KOLVD73, False)):
            d = self.daemon(binary=binary)
            with d.connect() as c:
                self.assertEqual(c.request(add(7, "10.0.0.5")), OK)
                # The kernel refuses the deletion, as it does for a rule
                # that has gone.
                self.assertEqual(d.console("fail IP_FW_DEL EINVAL 1"), ["OK"])
                if ends:
                    c.send("del 7 2\n")
                    self.assertEqual(d.wait_exit(), 69)
                else:
                    self.assertEqual(c.request("del 7 2"), OK)
                    self.assertEqual(c.request("ping"), "+OK\npong\n#END#\n")
            self.assertIn("kolvd: rule 100: setsockopt(IP_FW_DEL): Invalid argument", d.stderr())
            self.assertEqual(not d.alive(), ends, binary)
            if not ends:
                # kolvd logs none of the older build's extra lines.
                extra = [m for m in d.log() if m.startswith("[FW] ipfw") or m in (
                    "[INF] Reading config file.", "[DEBUG] Creating new pid file.",
                    "[INF] Starting Kolvd server.", "[DEBUG] Locking user table",
                    "[DEBUG] del 7 2")]
                self.assertEqual(extra, [])

    def test_pipe_delete_that_fails_ends_with_status_1(self):
        d = self.daemon()
        with d.connect() as c:
            self.assertEqual(c.request(add(7, "10.0.0.5")), OK)
            self.assertEqual(d.console("fail IP_DUMMYNET_DEL EINVAL 1"), ["OK"])
            c.send("del 7 2\n")
            self.assertEqual(d.wait_exit(), 1)
        self.assertIn("kolvd: rule 1: setsockopt(IP_DUMMYNET_DEL): Invalid argument", d.stderr())
        # Every line ran up to the failure, each logged first.
        settles(self, lambda: after(fw_lines(d), "ipfw delete 100 101"),
                ["ipfw delete 100 101", "ipfw pipe delete 1"])


class Altq(DaemonTest):
    def test_console_defines_the_pf_devices_queues(self):
        d = self.daemon()
        self.assertEqual(d.console("altq"), [])
        self.assertEqual(d.console("altq add em0 em0 0"), ["OK"])
        self.assertEqual(d.console("altq add em0 voip 7"), ["OK"])
        self.assertEqual(d.console("altq add em0 voip x")[0], "ERR bad queue id")
        self.assertEqual(d.console("altq"), ["0 em0 em0", "7 em0 voip"])


def tearDownModule():
    if test_tls.CERTS is not None:
        shutil.rmtree(test_tls.CERTS, ignore_errors=True)


if __name__ == "__main__":
    main()

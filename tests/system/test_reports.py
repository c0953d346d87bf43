"""The reports through the running daemon: "show config" (defaults, the
configuration file's corner cases, a reload), empty listings, statistics,
and the accounting road end to end: traffic through a client's rules,
one accounting pass, the exact bytes in "info", zeros in the next one."""

from harness import DaemonTest, main, wait_for

END = "#END#\n"


def config(port=9876, maxusers=64, mode=1, staticarp=0):
    return ("+OK\nkolvd_port=%d\nkolvd_maxusers=%d\nkolvd_mode=%d\nkolvd_staticarp=%d\n#END#\n"
            % (port, maxusers, mode, staticarp))


class ShowConfig(DaemonTest):
    def test_defaults_in_both_run_modes(self):
        d = self.daemon(mode="daemon")
        self.assertEqual(d.request("show config"), config())
        self.assertEqual(d.request("sh conf"), config())
        d = self.daemon(mode="ttys", port=9877)
        self.assertEqual(d.request("show config"), config(port=9877, mode=2))

    def test_configuration_file_corner_cases(self):
        # One file, read at start; every line's effect shows in the answer.
        d = self.daemon(start=False)
        d.write_conf([
            'kolvd_mode = "ttys"',
            'kolvd_port = 9000',            # not quoted: ignored
            'kolvd_port = "0"',             # zero: unchanged
            '  # kolvd_maxusers = "5"',     # not a comment: key "# kolvd_maxusers"
            'kolvd_maxusers = "100"',
            'kolvd_maxusers = "200"',       # the first occurrence counts
            'kolvd_staticarp = "YES"',      # word values in any case
            'kolvd_st"aticarp = "no"',      # quote in the key: line ignored
        ])
        d.start()
        self.assertEqual(d.request("show config"), config(maxusers=100, mode=2, staticarp=1))

    def test_windows_line_ends_and_odd_values(self):
        d = self.daemon(start=False)
        d.write_conf([
            'kolvd_mode = "ttys"',
            'kolvd_maxusers = "80"\r',      # the number still reads
            'kolvd_staticarp = "yes"\r',    # the word does not
        ])
        d.start()
        self.assertEqual(d.request("show config"), config(maxusers=80, mode=2))

        d2 = self.daemon(start=False, port=9878)
        d2.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9878"',
                       'kolvd_maxusers = ""', 'kolvd_staticarp = "true"'])
        d2.start()
        self.assertEqual(d2.request("show config"), config(port=9878, mode=2))

    def test_reload_changes_what_it_may(self):
        d = self.daemon(conf=['kolvd_maxusers = "100"'])
        self.assertEqual(d.request("show config"), config(maxusers=100, mode=2))

        # Up, static ARP on; the port line removed keeps the port read before.
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_maxusers = "150"', 'kolvd_staticarp = "yes"'])
        d.hup()
        want = config(maxusers=150, mode=2, staticarp=1)
        wait_for(lambda: self._config(d) == want, what="reloaded configuration")
        self.assertEqual(d.request("show maxclients"), "+OK\n150\n#END#\n")

        # A decrease is refused: the table keeps its capacity.
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_maxusers = "120"', 'kolvd_staticarp = "no"'])
        d.hup()
        want = config(maxusers=150, mode=2)
        wait_for(lambda: self._config(d) == want, what="second reload")
        d.wait_log("Decreasing kolvd_maxusers option on the fly is not supported.")

    @staticmethod
    def _config(d):
        try:
            return d.request("show config")
        except OSError:
            return None  # between closing and reopening the listener


class EmptyTable(DaemonTest):
    def test_listings_and_counts(self):
        d = self.daemon()
        with d.connect() as c:
            for req in ("show", "sh", "info", "inf", "info"):
                self.assertEqual(c.request(req), "+OK\n#END#\n", req)
            self.assertEqual(c.request("show 7 2"), "-ERR\n#END#\n")
            self.assertEqual(c.request("show curclients"), "+OK\n0\n#END#\n")
            self.assertEqual(c.request("show curgroups"), "+OK\n0\n#END#\n")
            self.assertEqual(c.request("show maxclients"), "+OK\n64\n#END#\n")
            self.assertEqual(c.request("show maxgroups"), "+OK\n30\n#END#\n")
            stats = c.request("show statistics")
        self.assertRegex(stats, r"^\+OK\nNumber of group: 0\tNumber of queues: 0\t Number of "
                                r"clients: 0\nMax groups: 30\t Max queues: 10\t MaxClients: 64\n"
                                r"Uptime:0d:0h:\d+m:\d+s\n#END#\n$")


def clock_advance(test, d, seconds):
    """Steps the simulated kernel's clock; its answer is the new time."""
    test.assertRegex("\n".join(d.console("clock advance %d" % seconds)), r"^\d+$")


class Uptime(DaemonTest):
    def test_statistics_follow_the_kernel_clock(self):
        d = self.daemon()
        clock_advance(self, d, 86400 + 3600 + 60 + 1)
        stats = d.request("show statistics")
        # Real seconds may pass on top of the steps.
        self.assertRegex(stats, r"\nUptime:1d:1h:1m:\d+s\n#END#\n$")


class EndToEnd(DaemonTest):
    CLIENTS = [
        # id, login, address, product, aggregation, up, down
        (7, "ab", "10.0.0.5", 2, 1, 512, 1024),
        (8, "cd", "10.0.0.6", 2, 4, 1024, 512),
    ]

    def add_clients(self, d):
        for cid, login, ip, prod, agg, up, down in self.CLIENTS:
            answer = d.request("add %d %s %s %d %d %d %d 0 1 0 0 0" % (cid, login, ip, prod, agg, up, down))
            self.assertEqual(answer, "+OK\n#END#\n", cid)

    @staticmethod
    def client_rules(d):
        """Numbers of the rules in the client rule set."""
        return [l.split()[0] for l in d.console("rules") if " set 2 " in l]

    def test_traffic_is_reported_once_to_the_byte(self):
        d = self.daemon()
        self.add_clients(d)
        self.assertEqual(self.client_rules(d), ["00100", "00101", "00102", "00103"],
                         d.console("rules"))

        sent = {}
        for n, (cid, _, ip, _, _, _, _) in enumerate(self.CLIENTS):
            up, down = 1000 + 17 * n, 3000 + 5 * n
            for size in (up // 2, up - up // 2):
                d.console("traffic %s 192.0.2.1 %d" % (ip, size))
            d.console("traffic 192.0.2.1 %s %d" % (ip, down))
            sent[str(cid)] = (up, down)

        # One accounting pass: step the kernel's clock past the robot's
        # interval.
        clock_advance(self, d, 30)

        def accounted():
            with d.connect() as c:
                text = c.request("show")
            rows = {l.split("|")[0]: l.split("|") for l in text.splitlines() if l.count("|") == 14}
            got = {k: (int(r[9]), int(r[10])) for k, r in rows.items()}
            return got == sent
        # "show" leaves the counters; the pass has run once they hold every
        # byte sent.
        wait_for(accounted, timeout=10, step=0.2, what="an accounting pass")

        with d.connect() as c:
            first = c.request("info")
            second = c.request("info")
        rows = {l.split("|")[0]: l.split("|") for l in first.splitlines() if l.count("|") == 14}
        self.assertEqual(set(rows), set(sent))
        for cid, (up, down) in sent.items():
            self.assertEqual((int(rows[cid][9]), int(rows[cid][10])), (up, down), cid)
        rows2 = {l.split("|")[0]: l.split("|") for l in second.splitlines() if l.count("|") == 14}
        for cid in sent:
            self.assertEqual((rows2[cid][9], rows2[cid][10]), ("0", "0"), cid)
            self.assertEqual(rows2[cid][14], rows[cid][14])  # activity stays
        self.assertTrue(first.startswith("+OK\n") and first.endswith(END))


if __name__ == "__main__":
    main()

"""Kernel requests made to fail through the simulated kernel's fault
injection ("fail OPTION ERRNO [COUNT]" on its console), each with its
outcome: a warning on standard error and the daemon goes on, or the daemon
ends with the status of the report. In the runs that go on, traffic passes
the clients' rules before and after the fault, and "info" reports every
byte once."""
import re

from harness import DaemonTest, main, wait_for

OK = "+OK\n#END#\n"
EIO = "Input/output error"


def add(d, cid, ip, agg=1, product=2, up=512, down=1024):
    answer = d.request("add %d c%d %s %d %d %d %d 0 1 0 0 0" % (cid, cid, ip, product, agg, up, down))
    return answer


def inject(d, what, errno="EIO", count=None):
    line = "fail %s %s" % (what, errno) + (" %d" % count if count else "")
    assert d.console(line) == ["OK"], line


def client_rules(d):
    return [l.split()[0] for l in d.console("rules") if " set 2 " in l]


class Ledger:
    """The bytes sent through each client's rules and those "info"
    reported, by client and direction."""

    def __init__(self, test, d):
        self.test = test
        self.d = d
        self.sent = {}
        self.reported = {}

    def traffic(self, cid, ip, up, down):
        self.d.console("traffic %s 192.0.2.1 %d" % (ip, up))
        self.d.console("traffic 192.0.2.1 %s %d" % (ip, down))
        s = self.sent.setdefault(cid, [0, 0])
        s[0] += up
        s[1] += down

    def rows(self, listing):
        out = {}
        for line in listing.split("\n"):
            f = line.split("|")
            if len(f) == 15:
                out[int(f[0])] = (int(f[9]), int(f[10]))
        return out

    def info(self):
        # Done when the work after the answer is (the open-start set's
        # deletion from the second "info" on).
        for cid, (up, down) in self.rows(self.d.request_done("info")).items():
            r = self.reported.setdefault(cid, [0, 0])
            r[0] += up
            r[1] += down

    def settle(self):
        """Passes until the counters hold every byte sent, then "info": the
        bytes reported are the bytes sent, none lost, none twice."""
        def counted():
            self.d.console("clock advance 30")
            shown = self.rows(self.d.request("show"))
            return all(shown.get(c, (0, 0))[k] + self.reported.get(c, [0, 0])[k] == self.sent[c][k]
                       for c in self.sent for k in (0, 1))
        wait_for(counted, timeout=30, step=0.2, what="an accounting pass")
        self.info()
        self.test.assertEqual(self.reported, self.sent)


class GoesOn(DaemonTest):
    """Faults the daemon warns about (or passes over) and goes on."""

    def warned(self, d, text):
        wait_for(lambda: text in d.stderr(), what="warning %r; have %r" % (text, d.stderr()))

    def test_rule_and_pipe_deletion_refused(self):
        d = self.daemon()
        ledger = Ledger(self, d)
        self.assertEqual(add(d, 7, "10.0.0.5"), OK)
        self.assertEqual(add(d, 8, "10.0.0.6"), OK)
        ledger.traffic(8, "10.0.0.6", 700, 900)
        # the first of the two rule deletions fails: the second is still
        # sent, the client leaves the table
        inject(d, "IP_FW_DEL", count=1)
        self.assertEqual(d.request("del 7 2"), OK)
        self.warned(d, "kolvd: rule 100: setsockopt(IP_FW_DEL): " + EIO)
        self.assertEqual(client_rules(d), ["00100", "00102", "00103"])
        # a pipe deletion fails: a warning, the other pipe goes
        inject(d, "IP_DUMMYNET_DEL", errno="EPERM", count=1)
        self.assertEqual(d.request("del 8 2"), OK)
        self.warned(d, "kolvd: rule 3: setsockopt(IP_DUMMYNET_DEL): Operation not permitted")
        self.assertEqual([l.split()[1] for l in d.console("pipes") if l.startswith("pipe ")],
                         ["3"])
        self.assertEqual(d.request("show"), OK)
        self.assertEqual(add(d, 9, "10.0.0.7"), OK)
        ledger.sent.pop(8)  # a deleted client's bytes are not reported
        ledger.traffic(9, "10.0.0.7", 1234, 4321)
        ledger.settle()
        self.assertTrue(d.alive())

    def test_open_start_set_deletion_refused(self):
        d = self.daemon(conf=['kolvd_openstart = "yes"'])
        ledger = Ledger(self, d)
        self.assertEqual(add(d, 7, "10.0.0.5"), OK)
        ledger.traffic(7, "10.0.0.5", 100, 200)
        ledger.settle()                       # the first "info"
        inject(d, "IP_FW_DEL", errno="ENOBUFS", count=1)
        ledger.traffic(7, "10.0.0.5", 300, 400)
        ledger.settle()                       # the second: the set is kept
        self.warned(d, "kolvd: rule 3: setsockopt(IP_FW_DEL): No buffer space available")
        self.assertTrue(any(" set 3 " in l for l in d.console("rules")))
        ledger.settle()                       # the third deletes it
        self.assertFalse(any(" set 3 " in l for l in d.console("rules")))
        self.assertTrue(d.alive())

    def test_counter_takes_refused_in_passes(self):
        # A pass whose counter takes the kernel refuses takes nothing: the
        # bytes stay on the rules for the next pass.
        d = self.daemon()
        ledger = Ledger(self, d)
        for cid in (7, 8):
            self.assertEqual(add(d, cid, "10.0.0.%d" % cid, agg=1 if cid == 7 else 3), OK)
        ledger.traffic(7, "10.0.0.7", 1500, 3000)
        ledger.traffic(8, "10.0.0.8", 40, 60)
        # the pass takes client 7's two rules, then client 8's: the first
        # three takes are refused, the last one is not
        inject(d, "IP_FW_COUNTERS_TAKE", count=3)
        d.console("clock advance 30")
        wait_for(lambda: ledger.rows(d.request("show")).get(8) == (0, 60), step=0.1,
                 what="a pass with three takes refused")
        self.assertEqual(ledger.rows(d.request("show"))[7], (0, 0))
        ledger.traffic(7, "10.0.0.7", 1, 2)
        ledger.settle()
        self.assertTrue(d.alive())

    def test_counter_take_refused_in_a_modify(self):
        # The modify's take of an old rule is refused: the rule still goes,
        # and the bytes it counted since the last pass stay the client's.
        d = self.daemon()
        ledger = Ledger(self, d)
        self.assertEqual(add(d, 7, "10.0.0.5"), OK)
        ledger.traffic(7, "10.0.0.5", 1000, 2000)
        inject(d, "IP_FW_COUNTERS_TAKE", errno="ENOMEM", count=1)
        self.assertEqual(d.request("mod 7 2 2 1 256 256"), OK)
        self.assertEqual(client_rules(d), ["00102", "00103"])
        ledger.traffic(7, "10.0.0.5", 10, 20)
        ledger.settle()
        self.assertTrue(d.alive())

    def test_routing_socket_refused_at_static_arp(self):
        d = self.daemon(conf=['kolvd_staticarp = "yes"'])
        ledger = Ledger(self, d)
        cases = [("route_write", "kolvd: writing to routing socket: " + EIO),
                 ("route_read", "kolvd: read from routing socket: " + EIO)]
        for n, (what, warning) in enumerate(cases):
            cid, ip, mac = 7 + n, "10.0.0.%d" % (7 + n), "00:11:22:33:44:%02x" % n
            with self.subTest(what):
                self.assertEqual(d.console("arp add %s %s" % (ip, mac)), ["OK"])
                inject(d, what, count=1)
                self.assertEqual(add(d, cid, ip), OK)
                self.warned(d, warning)
                # the entry stays as the network learnt it
                self.assertIn("%s %s dynamic" % (ip, mac), d.console("arp"))
                self.assertIn("|%s|%s|" % (ip, mac), d.request("show %d 2" % cid))
                ledger.traffic(cid, ip, 500 + n, 600 + n)
        ledger.settle()
        self.assertTrue(d.alive())

    def test_queue_limit_unreadable(self):
        # A group queue's size is checked against the kernel's byte limit;
        # when that cannot be read the limit of 1 MiB holds, and the add
        # goes on silently.
        d = self.daemon()
        ledger = Ledger(self, d)
        inject(d, "net.inet.ip.dummynet.pipe_byte_limit")
        self.assertEqual(add(d, 7, "10.0.0.5", agg=2), OK)
        pipes = d.console("pipes")
        self.assertEqual(len([l for l in pipes if re.search(r" queue 16384B$", l)]), 4, pipes)
        ledger.traffic(7, "10.0.0.5", 64, 128)
        ledger.settle()
        self.assertTrue(d.alive())


class Ends(DaemonTest):
    """Faults whose report ends the daemon, each with its status."""

    CASES = [
        # (name, configuration, set-up adds, fault, trigger, status, report)
        ("rule refused at an add", [], [], "IP_FW_ADD", ("add", 7, "10.0.0.5", 1),
         69, "kolvd: getsockopt(IP_FW_ADD): " + EIO),
        ("group queue rule refused at an add", [], [], "IP_FW_ADD", ("add", 7, "10.0.0.5", 4),
         69, "kolvd: getsockopt(IP_FW_ADD): " + EIO),
        ("pipe refused at an add", [], [], "IP_DUMMYNET_CONFIGURE", ("add", 7, "10.0.0.5", 1),
         1, "kolvd: setsockopt(IP_DUMMYNET_CONFIGURE): " + EIO),
        ("pipe refused at a modify", [], [(7, "10.0.0.5")], "IP_DUMMYNET_CONFIGURE",
         ("mod", "mod 7 2 2 1 100 100"), 1, "kolvd: setsockopt(IP_DUMMYNET_CONFIGURE): " + EIO),
        ("ARP table size unreadable at an add", [], [], "arp_estimate",
         ("add", 7, "10.0.0.5", 1), 1, "kolvd: route-sysctl-estimate: " + EIO),
        ("ARP table unreadable at an add", [], [], "arp_fetch", ("add", 7, "10.0.0.5", 1),
         1, "kolvd: actual retrieval of routing table: " + EIO),
        ("ARP table unreadable at a pass", [], [(7, "10.0.0.5")], "arp_fetch", ("pass",),
         1, "kolvd: actual retrieval of routing table: " + EIO),
        ("routing socket refused at a static entry", ['kolvd_staticarp = "yes"'], [],
         "route_open", ("add", 7, "10.0.0.5", 1), 1, "kolvd: socket: " + EIO),
    ]

    def test_each_ends_with_its_status(self):
        for name, conf, setup, fault, trigger, status, report in self.CASES:
            with self.subTest(name):
                d = self.daemon(conf=conf)
                self.assertEqual(d.console("arp add 10.0.0.5 00:11:22:33:44:55"), ["OK"])
                for cid, ip in setup:
                    self.assertEqual(add(d, cid, ip), OK)
                inject(d, fault)
                if trigger[0] == "add":
                    _, cid, ip, agg = trigger
                    try:
                        d.request("add %d c%d %s 2 %d 512 1024 0 1 0 0 0" % (cid, cid, ip, agg))
                    except OSError:
                        pass  # the daemon may end before it answers
                elif trigger[0] == "mod":
                    try:
                        d.request(trigger[1])
                    except OSError:
                        pass
                else:
                    # The robot thread may not sleep yet when the clock first
                    # moves: move it until the pass has come and ended it.
                    def ended():
                        try:
                            d.console("clock advance 30")
                        except OSError:
                            pass
                        return d.proc.poll() is not None
                    wait_for(ended, timeout=15, step=0.2, what="the pass that ends the daemon")
                self.assertEqual(d.wait_exit(), status, d.stderr())
                self.assertIn(report + "\n", d.stderr())
                # the next case's daemon takes the same port
                self.daemons.remove(d)
                reports = d.sanitizer_reports()
                d.cleanup()
                self.assertEqual(reports, [])


if __name__ == "__main__":
    main()

"""The linux kernel in a lab of network namespaces (lab.py): kolvd runs in
the router namespace with "kolvd_kernel" "linux" and shapes real UDP
traffic between a client and a server namespace. Rates are measured at the
receiver; "info" is compared with the IP bytes sent; static ARP with the
router's neighbour table; a restart after kill -9 with the kernel's
objects."""
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import time
import unittest

from harness import DaemonTest, main, wait_for
import lab

OK = "+OK\n#END#\n"


def add(client, ip, agg=1, up=512, down=1024, product=1):
    return "add %d lab%d %s %d %d %d %d 0 0 0 0 0" % (client, client, ip, product, agg, up, down)


def tc(*args):
    return subprocess.run(["tc"] + list(args), capture_output=True, text=True).stdout


def classes(dev=lab.ROUTER_CLIENT_IF):
    """The HTB classes of every tree of an interface."""
    return lab.htb_classes(dev)


def neigh(ip):
    return subprocess.run(["ip", "neigh", "show", ip, "dev", lab.ROUTER_CLIENT_IF],
                          capture_output=True, text=True).stdout.strip()


def answers(d):
    """True when the daemon answers a ping (a connection that the listener
    closed by a reload took is reset)."""
    try:
        return d.request("ping") == "+OK\npong\n#END#\n"
    except OSError:
        return False


def counters(d):
    """client -> (up, down) from "show"."""
    out = {}
    for line in d.request("show").splitlines():
        f = line.split("|")
        if len(f) == 15:
            out[int(f[0])] = (int(f[9]), int(f[10]))
    return out


class LinuxLab(DaemonTest):
    @classmethod
    def setUpClass(cls):
        why = lab.missing_facility()
        if why:
            raise unittest.SkipTest("this kernel lacks what the linux kernel needs: " + why)
        cls.lab = lab.Lab(clients=6)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def start(self, *extra):
        return self.daemon(conf=self.lab.conf() + list(extra))

    def assertRate(self, measured, configured, tolerance=0.05, what="", offered=None):
        """Within the tolerance of the configured rate; of what the sender
        managed to offer when a loaded machine kept it below the rate."""
        expect = configured if offered is None else min(configured, offered)
        self.assertLess(measured, configured * (1 + tolerance),
                        "%s: measured %.0f bit/s against %d" % (what, measured, configured))
        self.assertGreater(measured, expect * (1 - tolerance),
                           "%s: measured %.0f bit/s against %d (offered %s)"
                           % (what, measured, configured, offered))

    def test_own_pipes_hold_their_rates(self):
        d = self.start()
        c = self.lab.clients
        rates = [256, 1000, 10000, 100000]  # Kbit/s
        with d.connect() as conn:
            for i, r in enumerate(rates):
                self.assertEqual(conn.request(add(i + 1, c[i], up=r, down=r)), OK)
        # Download: every client's flow at once, each offered a third more
        # than its rate.
        flows = [(self.lab.server, lab.SERVER_IP, self.lab.client, c[i], r * 1333)
                 for i, r in enumerate(rates)]
        for (sent, got), r in zip(self.lab.udp(flows, 3), rates):
            self.assertRate(lab.steady_rate(got), r * 1000, what="download %d Kbit/s" % r,
                            offered=sent * 8 / 3)
        flows = [(self.lab.client, c[i], self.lab.server, lab.SERVER_IP, r * 1333)
                 for i, r in enumerate(rates)]
        for (sent, got), r in zip(self.lab.udp(flows, 3), rates):
            self.assertRate(lab.steady_rate(got), r * 1000, what="upload %d Kbit/s" % r,
                            offered=sent * 8 / 3)
        # One HTB class per pipe on each shaped interface, at the pipe's
        # rate, with its two flow buckets (the leaves), the pipes spread over
        # the trees (one per transmit queue): no tree holds two while another
        # is empty.
        for dev in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF):
            shown = classes(dev)
            self.assertEqual(len(re.findall(r"^class htb \S+ root", shown, re.M)), 8, shown)
            self.assertEqual(len(re.findall(r"^class htb \S+ parent \S+ leaf", shown, re.M)), 16,
                             shown)
            self.assertIn("rate 256Kbit ceil 256Kbit", shown)
            majors = re.findall(r"^class htb (\w+):\S+ root", shown, re.M)
            per_tree = [majors.count("%x" % t) for t in lab.trees(dev)]
            self.assertEqual(len(per_tree), self.lab.queues)
            self.assertLessEqual(max(per_tree) - min(per_tree), 1, per_tree)

    def test_group_queue_members_share_its_rate(self):
        d = self.start()
        c = self.lab.clients
        with d.connect() as conn:
            for i in range(3):
                self.assertEqual(conn.request(add(i + 1, c[i], agg=4, up=1024, down=1024)), OK)
        # Three members, each offered the whole rate: a third each.
        flows = [(self.lab.server, lab.SERVER_IP, self.lab.client, c[i], 1024000)
                 for i in range(3)]
        got = [lab.steady_rate(g) for _, g in self.lab.udp(flows, 3)]
        self.assertRate(sum(got), 1024000, what="group queue")
        for g in got:
            self.assertRate(g, 1024000 / 3, what="member of 3")
        # The group's pipe is the parent of one class per member (each the
        # parent of its flow buckets, the leaves).
        shown = classes()
        self.assertEqual(len(re.findall(r"^class htb \S+ parent \S+ rate", shown, re.M)), 6,
                         shown)

    def test_group_queue_shares_evenly_between_tcp_clients_whatever_their_streams(self):
        d = self.start()
        a, b = self.lab.clients[0], self.lab.clients[1]
        with d.connect() as conn:
            for n, ip in ((1, a), (2, b)):
                self.assertEqual(conn.request(add(n, ip, agg=4, up=2048, down=2048)), OK)
        # Downloads (the server sends): one TCP stream against four.
        servers = [self.lab.server.popen("iperf3", "-s", "-1", "-J", "-p", str(p))
                   for p in (5201, 5202)]
        wait_for(lambda: "LISTEN" in self.lab.server.run("ss", "-ltn").stdout
                 and all(":%d" % p in self.lab.server.run("ss", "-ltn").stdout
                         for p in (5201, 5202)), 10, what="iperf3 servers")
        clients = [self.lab.client.popen("iperf3", "-c", lab.SERVER_IP, "-p", str(p), "-B", ip,
                                         "-R", "-P", str(streams), "-t", "4", "-J")
                   for p, ip, streams in ((5201, a, 1), (5202, b, 4))]
        got = []
        for c in clients:
            out = json.loads(c.communicate(timeout=30)[0])
            got.append(out["end"]["sum_received"]["bits_per_second"])
        for srv in servers:
            srv.communicate(timeout=30)
        # Four streams buy no larger share (without the member classes they
        # would get four fifths). A single stream leaves its member's queue
        # empty for a moment after each loss, and the other member takes up
        # the slack: on a loaded machine the single stream ends up to some
        # 11 % below the other.
        self.assertLess(abs(got[0] / got[1] - 1), 0.15, "shares %r" % got)
        # TCP's goodput: the rate less the headers (about 3.5 %) and its start.
        self.assertGreater(sum(got), 2048000 * 0.85, "shares %r" % got)
        self.assertLess(sum(got), 2048000 * 1.01, "shares %r" % got)

    def test_a_full_pipe_keeps_its_rate_and_its_other_flows_wait_for_nothing(self):
        # One bulk TCP flow fills the pipe, up and then down, while the same
        # subscriber pings the server: the ping's round trip stays what it
        # was idle (the flow has its bucket, the ping the other), and the
        # bulk flow gets the rate less the pings' share.
        d = self.start()
        ip = self.lab.clients[2]
        for rate, seconds in ((512, 3), (100000, 2)):  # Kbit/s
            self.assertEqual(d.request(add(1, ip, up=rate, down=rate)), OK)
            self.lab.learn(ip)
            idle = statistics.median(lab.rtts(self.lab.ping(ip, 1)))
            for download in (False, True):
                what = "%s at %d Kbit/s" % ("download" if download else "upload", rate)
                got, bulk = self.lab.loaded(ip, seconds, download=download)
                self.assertGreater(len(got), 10 * seconds, what)
                added = statistics.median(got) - idle
                self.assertLess(added, 10, "%s: %.2f ms added" % (what, added))
                # A loaded machine may keep the sender below 100 Mbit/s.
                low = 0.95 if rate < 1000 else 0.85
                self.assertRate(bulk, rate * 1000, tolerance=1.0 - low, what=what)
            self.assertEqual(d.request("del 1 1"), OK)

    def test_a_flood_of_datagrams_leaves_the_tcp_flow_beside_it_its_share(self):
        d = self.start()
        ip = self.lab.clients[3]
        self.assertEqual(d.request(add(1, ip, up=20000, down=20000)), OK)
        self.lab.learn(ip)
        flow = self.lab.bulk(ip, 4)
        self.lab.udp([(self.lab.client, ip, self.lab.server, lab.SERVER_IP, 40000000)], 4)
        tcp = lab.ip_rate(lab.bulk_rate(flow))
        # A fair share is half; with one FIFO for both the flow got 0.08.
        self.assertGreater(tcp, 0.35 * 20000000, "TCP beside the flood: %.0f bit/s" % tcp)
        self.assertEqual(d.request("del 1 1"), OK)

    def test_info_reports_the_ip_bytes_sent(self):
        d = self.start()
        # Addresses of their own: the TCP test's connections may still send
        # a retransmission or a reset through the router long after it ended,
        # and the rules count such packets as the client's.
        a, b = self.lab.clients[4], self.lab.clients[5]
        with d.connect() as conn:
            self.assertEqual(conn.request(add(1, a, up=5000, down=5000)), OK)
            self.assertEqual(conn.request(add(2, b, agg=3, up=5000, down=5000)), OK)
        # Below the rate: nothing is dropped, every IP byte is counted once.
        sent = {}
        res = self.lab.udp([(self.lab.client, a, self.lab.server, lab.SERVER_IP, 1000000),
                            (self.lab.server, lab.SERVER_IP, self.lab.client, a, 2000000),
                            (self.lab.client, b, self.lab.server, lab.SERVER_IP, 1500000),
                            (self.lab.server, lab.SERVER_IP, self.lab.client, b, 500000)], 1.5)
        sent[1] = (res[0][0], res[1][0])
        sent[2] = (res[2][0], res[3][0])
        for s, got in res:
            self.assertEqual(got["bytes"], s)
        # The accounting pass takes the classifier's counters every 30 s.
        wait_for(lambda: counters(d) == sent, 75, step=0.5,
                 what=lambda: "accounting of %r; have %r" % (sent, counters(d)))
        # More traffic, then a modify (its old rules' bytes taken as they go,
        # own pipes become a group queue) and a reload: nothing lost, nothing
        # counted twice.
        res = self.lab.udp([(self.lab.client, a, self.lab.server, lab.SERVER_IP, 800000),
                            (self.lab.server, lab.SERVER_IP, self.lab.client, a, 400000)], 1)
        sent[1] = (sent[1][0] + res[0][0], sent[1][1] + res[1][0])
        with d.connect() as conn:
            self.assertEqual(conn.request("mod 1 1 1 2 5000 5000"), OK)
        d.hup_while_waiting()
        # The main loop takes the signal, pauses, then reopens its listener.
        d.wait_log("[DEBUG] restarting select.")
        wait_for(lambda: answers(d), 15, what="kolvd serving after the reload")
        info = d.request("info").splitlines()
        got = {int(f[0]): (int(f[9]), int(f[10]))
               for f in (line.split("|") for line in info) if len(f) == 15}
        self.assertEqual(got, sent)
        self.assertEqual(counters(d), {1: (0, 0), 2: (0, 0)})

    def test_drops_of_a_flooded_client_on_the_metrics_page(self):
        d = self.start('kolvd_metrics = "127.0.0.1:9111"')
        a, b = self.lab.clients[2], self.lab.clients[3]
        with d.connect() as conn:
            self.assertEqual(conn.request(add(1, a, up=1024, down=1024)), OK)
            self.assertEqual(conn.request(add(2, b, up=1024, down=1024)), OK)

        def page():
            c = http.client.HTTPConnection("127.0.0.1", 9111, timeout=10)
            c.request("GET", "/metrics")
            body = c.getresponse().read().decode()
            c.close()
            return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                    for line in body.splitlines() if line and not line.startswith("#")}
        wait_for(lambda: answers(d), 10, what="kolvd serving")
        key = 'kolvd_client_dropped_packets_total{address="%s",direction="%s"}'
        # UDP at twice the download rate: about half of it dropped, each
        # drop counted once (what the receiver did not get).
        size = 1428
        sent, got = self.lab.download(a, 2048000, 3, size)
        lost = (sent - got["bytes"]) // size
        self.assertGreater(lost, 100)

        def dropped():
            return page().get(key % (a, "download"), 0)
        wait_for(lambda: dropped() >= lost * 0.98, 40, step=0.5,
                 what=lambda: "drops of %d lost packets; have %r" % (lost, dropped()))
        s = page()
        self.assertLessEqual(s[key % (a, "download")], lost)
        self.assertEqual(s["kolvd_clients_at_limit"], 1)
        for ip, direction in ((a, "upload"), (b, "upload"), (b, "download")):
            self.assertEqual(s[key % (ip, direction)], 0, (ip, direction))

    def test_client_behind_nat_is_shaped_and_billed_exactly_both_ways(self):
        # The router masquerades what leaves toward the server: a download
        # reaches it for the router's address, and gets the client's back
        # only on its way through.
        self.lab.nat(True)
        self.addCleanup(self.lab.nat, False)
        d = self.start()
        a, b = self.lab.clients[2], self.lab.clients[3]
        with d.connect() as conn:
            self.assertEqual(conn.request(add(1, a, up=5000, down=20000)), OK)
            self.assertEqual(conn.request(add(2, b, up=5000, down=5000)), OK)
        sent, got = self.lab.fetch(a, 26600000, 3)
        self.assertEqual(got["peer"], "10.2.0.1")
        self.assertRate(lab.steady_rate(got), 20000000, what="download behind NAT",
                        offered=sent * 8 / 3)
        sent, got = self.lab.upload(a, 6650000, 3)
        self.assertRate(lab.steady_rate(got), 5000000, what="upload behind NAT",
                        offered=sent * 8 / 3)
        # Below the rates every IP byte is billed once, each way.
        up, _ = self.lab.upload(b, 1000000, 1)
        down, got = self.lab.fetch(b, 2000000, 1)
        self.assertEqual(got["bytes"], down)
        want = (up + got["asked"], down)
        wait_for(lambda: counters(d).get(2) == want, 75, step=0.5,
                 what=lambda: "accounting of %r; have %r" % (want, counters(d)))

    def test_dual_stack_client_shares_its_rate_and_is_billed_for_both_families(self):
        if not self.lab.ipv6:
            self.skipTest("no IPv6 in this kernel")
        d = self.start()
        c, c6 = self.lab.clients, self.lab.clients6
        rate = 8000  # Kbit/s
        with d.connect() as conn:
            self.assertEqual(conn.request(add(1, c[0], up=rate, down=rate)), OK)
            self.assertEqual(conn.request("add6 1 1 %s %s" % (c[0], lab.prefix6(0))), OK)
            self.assertEqual(conn.request(add(2, c[1], agg=3, up=5000, down=5000)), OK)
            self.assertEqual(conn.request("add6 2 1 %s %s" % (c[1], lab.prefix6(1))), OK)
        # One TCP flow of each family at once, upload then download: the
        # router sends them together at the client's rate (IP bytes, as its
        # interface counted them in the steady part), each a share of it.
        for download, dev in ((False, lab.ROUTER_SERVER_IF), (True, lab.ROUTER_CLIENT_IF)):
            way = "download" if download else "upload"
            flows = [self.lab.bulk(ip, 6, download=download, port=port)
                     for ip, port in ((c[0], 5401), (c6[0], 5402))]
            time.sleep(2)
            b0, _ = self.lab.ip_sent(dev)
            t0 = time.monotonic()
            time.sleep(3)
            b1, _ = self.lab.ip_sent(dev)
            t1 = time.monotonic()
            shares = [lab.bulk_rate(f, download) for f in flows]
            self.assertRate((b1 - b0) * 8 / (t1 - t0), rate * 1000, tolerance=0.03,
                            what="IPv4 and IPv6 %s together (goodputs %r)" % (way, shares))
            for got in shares:
                self.assertGreater(got, rate * 1000 * 0.1, "%s shares %r" % (way, shares))
        # A group member's IPv6 bursts, below the rate, are billed in its
        # address's record to the byte, each way.
        res = self.lab.udp([(self.lab.client, c6[1], self.lab.server, lab.SERVER_IP6, 1000000),
                            (self.lab.server, lab.SERVER_IP6, self.lab.client, c6[1], 2000000)],
                           1.5)
        for sent, got in res:
            self.assertEqual(got["bytes"], sent)
        want = (res[0][0], res[1][0])
        wait_for(lambda: counters(d).get(2) == want, 75, step=0.5,
                 what=lambda: "accounting of %r; have %r" % (want, counters(d)))
        info = [f for f in (line.split("|") for line in d.request("info").splitlines())
                if len(f) == 15 and f[0] == "2"]
        self.assertEqual([(int(f[9]), int(f[10])) for f in info], [want])

    def test_static_arp_entries_are_permanent_and_go_with_their_client(self):
        a, b = self.lab.clients[0], self.lab.clients[1]
        self.lab.learn(b)
        mac_b = re.search(r"lladdr (\S+)", neigh(b)).group(1)
        subprocess.run(["ip", "neigh", "replace", b, "lladdr", mac_b, "nud", "permanent",
                        "dev", lab.ROUTER_CLIENT_IF], check=True)
        self.assertIn("PERMANENT", neigh(b))
        d = self.start('kolvd_staticarp = "yes"')
        # Start-up empties the neighbour table, permanent entries too. (The
        # network may teach the router an address again at any time; what
        # must not stay is a pinned entry.)
        self.assertNotIn("PERMANENT", neigh(b))
        self.lab.learn(a)
        mac = re.search(r"lladdr (\S+)", neigh(a)).group(1)
        self.assertEqual(d.request(add(1, a)), OK)
        self.assertRegex(neigh(a), r"lladdr %s PERMANENT" % mac)
        line = [x for x in d.request("show").splitlines() if x.startswith("1|")][0]
        self.assertEqual(line.split("|")[3], mac)
        self.assertEqual(d.request("del 1 1"), OK)
        self.assertNotIn("PERMANENT", neigh(a))

    def test_restart_after_kill_leaves_nothing_of_the_earlier_run(self):
        a, b = self.lab.clients[0], self.lab.clients[1]
        self.lab.learn(a)
        d = self.start('kolvd_staticarp = "yes"')
        self.lab.learn(a)
        with d.connect() as conn:
            self.assertEqual(conn.request(add(1, a, up=1000, down=1000)), OK)
            self.assertEqual(conn.request(add(2, b, agg=3, up=2000, down=2000)), OK)
        self.assertIn("PERMANENT", neigh(a))
        self.assertNotEqual(classes(), "")
        old = re.findall(r"kolvd_cls:\[(\d+)\]", tc("filter", "show", "dev", lab.ROUTER_CLIENT_IF,
                                                     "ingress"))
        self.assertEqual(len(old), 1)
        os.kill(d.daemon_pid(), signal.SIGKILL)
        d.wait_exit()
        d2 = self.start()
        self.assertEqual(classes(), "")
        self.assertNotIn("PERMANENT", neigh(a))
        for dev in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF):
            progs = re.findall(r"kolvd_cls:\[(\d+)\]", tc("filter", "show", "dev", dev, "ingress"))
            self.assertEqual(len(progs), 1, dev)
            self.assertNotEqual(progs, old)
        # The new run shapes as before.
        self.assertEqual(d2.request(add(1, a, up=1000, down=1000)), OK)
        _, got = self.lab.download(a, 1333000, 2)
        self.assertRate(lab.steady_rate(got), 1000000, what="after the restart")

    def test_start_after_kill_with_300_clients_shapes_the_interfaces_it_finds(self):
        # No interfaces named: the start takes those that are up. The trees
        # and classifiers a killed run left go, with nothing logged but one
        # line that says so.
        conf = ['kolvd_kernel = "linux"', 'kolvd_maxusers = "320"']
        d = self.daemon(conf=conf)
        with d.connect() as conn:
            for i in range(300):
                ip = "10.100.%d.%d" % (i // 250, i % 250 + 1)
                self.assertEqual(conn.request(add(i + 1, ip, up=1000, down=2000)), OK)
        os.kill(d.daemon_pid(), signal.SIGKILL)
        d.wait_exit()
        d2 = self.daemon(conf=conf)
        d2.wait_log("kernel: linux; shaping on %s %s through"
                    % (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF))
        self.assertEqual(classes(), "")
        log = d2.log()
        self.assertEqual([m for m in log if "[ERR]" in m], [])
        self.assertEqual(len([m for m in log if "kernel: removed what an earlier run left" in m]),
                         1, log)
        a = self.lab.clients[0]
        self.assertEqual(d2.request(add(1, a, up=1000, down=1000)), OK)
        _, got = self.lab.download(a, 1333000, 2)
        self.assertRate(lab.steady_rate(got), 1000000, what="after the restart")


if __name__ == "__main__":
    main()

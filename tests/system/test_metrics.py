"""The metrics listener ("kolvd_metrics"): GET /metrics in the Prometheus
text format, as promtool reads it; the clients' byte totals against what
the simulated kernel counted, through passes, "info" and a modify; the
request, connection, reload and refusal counts; a listener moved, or turned
off and on, by a reload."""
import http.client
import re
import shutil
import socket
import subprocess
import time

from harness import DaemonTest, main, wait_for

OK = "+OK\n#END#\n"
METRICS = "127.0.0.1:9101"


def get(path="/metrics", port=9101, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path)
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, r.getheader("Content-Type"), body


def samples(page):
    """{series: value} of the page's sample lines."""
    out = {}
    for line in page.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def client_bytes(page, ip):
    s = samples(page)
    key = 'kolvd_client_bytes_total{address="%s",direction="%s"}'
    return (s.get(key % (ip, "upload")), s.get(key % (ip, "download")))


def metrics_up(port=9101):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    wait_for(up, what="metrics port %d" % port)


class Metrics(DaemonTest):
    def start(self, conf=None):
        d = self.daemon(conf=conf or ['kolvd_metrics = "%s"' % METRICS])
        metrics_up()
        return d

    def send(self, d, ip, up, down):
        d.console("traffic %s 192.0.2.1 %d" % (ip, up))
        d.console("traffic 192.0.2.1 %s %d" % (ip, down))

    def next_pass(self, d):
        """Steps the kernel's clock until the robot has run one more pass:
        one step, then a wait for the pass, so that a step made after a
        pass that was not yet seen does not start a second one (a step
        while the robot is between its pass and its sleep wakes nothing:
        then the next step does)."""
        passes = samples(get()[2])["kolvd_accounting_passes_total"]

        def passed():
            return samples(get()[2])["kolvd_accounting_passes_total"] > passes
        for _ in range(10):
            d.console("clock advance 30")
            try:
                wait_for(passed, timeout=2, step=0.05, what="an accounting pass")
                return
            except AssertionError:
                pass
        raise AssertionError("timed out waiting for an accounting pass")

    def test_page_passes_promtool_and_totals_match_the_kernel(self):
        d = self.start()
        self.assertEqual(d.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
        self.assertEqual(d.request("add 8 cd 10.0.0.6 2 4 1024 512 0 1 0 0 0"), OK)
        self.send(d, "10.0.0.5", 1500, 3000)
        self.send(d, "10.0.0.6", 40, 60)
        self.next_pass(d)
        status, ctype, page = get()
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        check = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"],
                               input=page, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + page)
        self.assertEqual(client_bytes(page, "10.0.0.5"), (1500, 3000))
        self.assertEqual(client_bytes(page, "10.0.0.6"), (40, 60))
        s = samples(page)
        self.assertEqual(s["kolvd_clients"], 2)
        self.assertEqual(s["kolvd_clients_max"], 64)
        self.assertEqual(s["kolvd_groups"], 1)
        self.assertEqual(s["kolvd_accounting_pass_clients"], 2)

        # "info" zeroes the slots' counters, not the totals.
        self.assertEqual(len(d.request("info").splitlines()), 4)
        self.send(d, "10.0.0.5", 100, 200)
        self.next_pass(d)
        self.assertEqual(client_bytes(get()[2], "10.0.0.5"), (1600, 3200))
        # A modify takes the old rules' bytes: counted at once.
        self.send(d, "10.0.0.5", 10, 20)
        self.assertEqual(d.request("mod 7 2 3 1 256 256"), OK)
        self.assertEqual(client_bytes(get()[2], "10.0.0.5"), (1610, 3220))
        # A deleted client leaves the page.
        self.assertEqual(d.request("del 8 2"), OK)
        self.assertEqual(client_bytes(get()[2], "10.0.0.6"), (None, None))
        self.assertEqual(d.request("show config"),
                         "+OK\nkolvd_port=9876\nkolvd_maxusers=64\nkolvd_mode=2\n"
                         "kolvd_staticarp=0\n#END#\n")

    def test_drops_of_a_flooded_line_and_none_of_an_idle_one(self):
        d = self.start()
        self.assertEqual(d.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
        # In a group queue: its download flow is the member's own.
        self.assertEqual(d.request("add 8 cd 10.0.0.6 2 4 1024 512 0 1 0 0 0"), OK)
        self.assertEqual(d.request("add 9 ef 10.0.0.7 2 1 512 512 0 1 0 0 0"), OK)
        # Several times what the lines carry in a second of the kernel's clock.
        for _ in range(200):
            d.console("traffic 10.0.0.5 192.0.2.1 1500")
            d.console("traffic 192.0.2.1 10.0.0.6 1000")
        d.console("traffic 10.0.0.7 192.0.2.1 100")
        self.next_pass(d)
        key = 'kolvd_client_dropped_packets_total{address="%s",direction="%s"}'
        s = samples(get()[2])
        self.assertGreater(s[key % ("10.0.0.5", "upload")], 0)
        self.assertEqual(s[key % ("10.0.0.5", "download")], 0)
        self.assertGreater(s[key % ("10.0.0.6", "download")], 0)
        self.assertEqual(s[key % ("10.0.0.6", "upload")], 0)
        self.assertEqual(s[key % ("10.0.0.7", "upload")], 0)
        self.assertEqual(s[key % ("10.0.0.7", "download")], 0)
        self.assertEqual(s["kolvd_clients_at_limit"], 2)
        # Whatever was dropped was not counted twice; a quiet pass keeps
        # the counters and empties the gauge.
        self.next_pass(d)
        s2 = samples(get()[2])
        self.assertEqual(s2[key % ("10.0.0.5", "upload")], s[key % ("10.0.0.5", "upload")])
        self.assertEqual(s2["kolvd_clients_at_limit"], 0)

    def test_requests_connections_refusals_reloads(self):
        d = self.start()
        # The start-up's wait for the control port was a connection too.
        wait_for(lambda: samples(get()[2])["kolvd_connections_total"] >= 1 and
                 samples(get()[2])["kolvd_connections_open"] == 0, what="a quiet daemon")
        before = samples(get()[2])
        with d.connect() as c:
            self.assertEqual(c.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
            self.assertEqual(c.request("add 9 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"),
                             "-ERR\n#END#\n")
            c.request("HELP")
            c.request("ping")
            self.assertEqual(samples(get()[2])["kolvd_connections_open"], 1)
        wait_for(lambda: samples(get()[2])["kolvd_connections_open"] == 0,
                 what="the connection's end")
        # The kernel refuses one rule deletion (the daemon warns and goes on).
        self.assertEqual(d.console("fail IP_FW_DEL EIO 1"), ["OK"])
        self.assertEqual(d.request("del 7 2"), OK)
        # A request is counted after its answer; its connection closes after.
        wait_for(lambda: samples(get()[2])["kolvd_connections_open"] == 0,
                 what="the connection's end")
        d.hup()
        wait_for(lambda: samples(get()[2])["kolvd_reloads_total"] == 1, what="the reload")
        s = samples(get()[2])

        def grew(series):
            return s[series] - before.get(series, 0)
        self.assertEqual(grew('kolvd_requests_total{request="add",result="ok"}'), 1)
        self.assertEqual(grew('kolvd_requests_total{request="add",result="err"}'), 1)
        self.assertEqual(grew('kolvd_requests_total{request="unknown",result="err"}'), 1)
        self.assertEqual(grew('kolvd_requests_total{request="ping",result="ok"}'), 1)
        self.assertEqual(grew('kolvd_requests_total{request="del",result="ok"}'), 1)
        self.assertEqual(grew("kolvd_connections_total"), 2)
        self.assertEqual(grew("kolvd_kernel_refusals_total"), 1)

    def test_other_paths_and_methods(self):
        self.start()
        self.assertEqual(get("/")[0], 404)
        self.assertEqual(get("/metrics", method="POST")[0], 405)
        status, _, body = get("/metrics", method="HEAD")
        self.assertEqual((status, body), (200, ""))
        # A peer that sends nothing does not keep the page from others for
        # long; one that closes at once does no harm.
        s = socket.create_connection(("127.0.0.1", 9101))
        s.close()
        self.assertEqual(get()[0], 200)

    def test_reload_moves_and_turns_off(self):
        d = self.start()
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"',
                      'kolvd_metrics = "127.0.0.1:9102"'])
        d.hup()
        metrics_up(9102)
        self.assertEqual(get(port=9102)[0], 200)
        wait_for(lambda: not port_open(9101), what="the old metrics port closed")
        # An empty value turns the listener off; a bad one is logged.
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_metrics = ""'])
        d.hup()
        wait_for(lambda: not port_open(9102), what="the metrics port closed")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"',
                      'kolvd_metrics = "localhost:9101"'])
        d.hup()
        d.wait_log('kolvd_metrics: "localhost:9101" is no IPv4 address and port.')
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")
        # A port that is taken: logged; a reload once it is free opens it.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 9103))
        taken.listen(1)
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"',
                      'kolvd_metrics = "127.0.0.1:9103"'])
        d.hup()
        d.wait_log("Can't open the metrics listener on 127.0.0.1:9103: Address already in use.")
        taken.close()
        d.hup()
        metrics_up(9103)
        self.assertEqual(get(port=9103)[0], 200)

    def test_slow_scrapers_and_a_reload_wait_for_none(self):
        d = self.start()
        # A request sent a byte at a time gets one deadline for its whole
        # head, not one per read; others are answered meanwhile.
        slow = socket.create_connection(("127.0.0.1", 9101))
        slow.settimeout(0.5)
        slow.sendall(b"G")
        self.assertEqual(get_within(2)[0], 200)
        began, ended = time.time(), None
        while ended is None and time.time() - began < 9:
            try:
                slow.sendall(b"E")
                slow.recv(4096)  # the answer to what came in time, or the end
                ended = time.time()
            except socket.timeout:
                continue
            except OSError:
                ended = time.time()
        slow.close()
        self.assertIsNotNone(ended, "a request sent a byte every 0.5 s was never cut")
        self.assertLess(ended - began, 7)
        # A reload that closes the listener closes it at once, whatever its
        # scrapers do.
        slow = socket.create_connection(("127.0.0.1", 9101))
        slow.sendall(b"GET /met")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_metrics = ""'])
        d.hup()
        wait_for(lambda: not port_open(9101), timeout=2, what="the metrics port closed")
        slow.close()
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")

    def test_reload_swaps_ports_with_the_control_listener(self):
        d = self.daemon(conf=['kolvd_metrics = "127.0.0.1:9877"'])
        metrics_up(9877)
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9877"',
                      'kolvd_metrics = "127.0.0.1:9878"'])
        d.hup()
        d.wait_log("Metrics at http://127.0.0.1:9878/metrics")
        self.assertEqual(d.request("ping", port=9877), "+OK\npong\n#END#\n")
        self.assertEqual(get(port=9878)[0], 200)
        # a swap both ways
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9878"',
                      'kolvd_metrics = "127.0.0.1:9877"'])
        d.hup()
        wait_for(lambda: d.log().count("[INF] Metrics at http://127.0.0.1:9877/metrics") == 2,
                 what="the metrics listener back on 9877")
        self.assertEqual(d.request("ping", port=9878), "+OK\npong\n#END#\n")
        self.assertEqual(get(port=9877)[0], 200)
        # a real clash: the control port stays, the metrics listener is not
        # opened (logged)
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9878"',
                      'kolvd_metrics = "127.0.0.1:9878"'])
        d.hup()
        d.wait_log("Can't open the metrics listener on 127.0.0.1:9878: Address already in use.")
        self.assertEqual(d.request("ping", port=9878), "+OK\npong\n#END#\n")
        self.assertTrue(d.alive())
        self.assertFalse(any("[ERR] Can't open the control" in m for m in d.log()), d.log())

    def test_listen_queue_is_the_system_maximum(self):
        self.start()
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        out = subprocess.run(["ss", "-ltnH", "sport = :9101"], capture_output=True,
                             text=True, check=True).stdout.split()
        self.assertEqual(int(out[2]), somaxconn, out)  # Send-Q of a listener: its queue

    def test_off_without_the_key(self):
        d = self.daemon()
        self.assertFalse(port_open(9101))
        self.assertFalse(any("etrics" in m for m in d.log()), d.log())


def get_within(seconds, port=9101):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds)
    c.request("GET", "/metrics")
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, body


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()

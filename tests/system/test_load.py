"""Load through the real binary: a thousand idle control connections held
open while sixteen others run a hundred requests a second each for a
minute, every answer exact; the same under a SIGHUP every 100 ms; traffic
through the clients' rules, accounting passes and "info" all the while, and
every byte reported once. Afterwards the daemon's descriptors and threads
are back where they were, and the table and the kernel's rules are as they
were before. The descriptor limit: more connections than the limit the
daemon was started with, and none spinning at the limit itself.

Figures (requests, rates, latencies, descriptor counts) are written to
standard error."""
import os
import random
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import DaemonTest, main, wait_for

PONG = "+OK\npong\n#END#\n"
VERSION = "+OK\n0.3.14\n#END#\n"
OK = "+OK\n#END#\n"
ERR = "-ERR\n#END#\n"
UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
CONFIG = "+OK\nkolvd_port=9876\nkolvd_maxusers=64\nkolvd_mode=2\nkolvd_staticarp=0\n#END#\n"

IDLE = 1000
WORKERS = 16
RATE = 100          # requests per second on each worker connection
DURATION = 60.0     # seconds

TRAFFIC_CLIENTS = [(i, "10.0.1.%d" % i, 1 if i % 2 else 4) for i in range(1, 21)]
QUIET_CLIENTS = [(i, "10.0.3.%d" % i) for i in range(21, 25)]


def raise_descriptor_limit(test, need):
    """Lets this process hold need descriptors (the daemon started from it
    inherits the limit), or skips the test where the system allows fewer."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(need, hard)))
    except (ValueError, OSError):
        if hard < need:
            test.skipTest("this system allows only %d descriptors" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def figure(text):
    sys.stderr.write("figure: " + text + "\n")
    sys.stderr.flush()


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


class Console:
    """One connection to the simulated kernel's console, kept open."""

    def __init__(self, d):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(d.path("run/kolvd-kernel.sock"))
        self.buf = b""

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            i = self.buf.find(b"#END#\n")
            if i >= 0 and (i == 0 or self.buf[i - 1:i] == b"\n"):
                out, self.buf = self.buf[:i], self.buf[i + 6:]
                return out.decode().split("\n")[:-1]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("console closed")
            self.buf += chunk

    def close(self):
        self.sock.close()


# Connects to the console socket (argv[1]) over and over, holding the last
# 64 connections, until terminated.
CONSOLE_VISITOR = """
import socket, sys, time
held = []
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        s.close()
        time.sleep(0.001)
        continue
    held.append(s)
    if len(held) > 64:
        held.pop(0).close()
"""


def rows_of(listing):
    return [l for l in listing.split("\n") if l.count("|") == 14]


class LoadRun:
    """The load of one test: the clients, the idle connections, the worker
    connections, the traffic and accounting thread, and what they saw."""

    def __init__(self, test, d):
        self.test = test
        self.d = d
        self.failures = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.latencies = []
        self.requests = 0
        self.sent = {cid: [0, 0] for cid, _, _ in TRAFFIC_CLIENTS}
        self.reported = {cid: [0, 0] for cid, _, _ in TRAFFIC_CLIENTS}
        self.infos = 0
        self.traffic_packets = 0
        self.clock_steps = 0
        self.quiet = {}

    def fail(self, what):
        with self.lock:
            self.failures.append(what)
        self.stop.set()

    # -- set-up ----------------------------------------------------------
    def add_clients(self):
        with self.d.connect() as c:
            for cid, ip, agg in TRAFFIC_CLIENTS:
                self.test.assertEqual(
                    c.request("add %d t%d %s 2 %d 512 1024 0 1 0 0 0" % (cid, cid, ip, agg)), OK)
            for cid, ip in QUIET_CLIENTS:
                self.test.assertEqual(c.request("add %d q%d %s 2 1 256 256 0 1 0 0 0" % (cid, cid, ip)), OK)
            for cid, _ in QUIET_CLIENTS:
                self.quiet[cid] = c.request("show %d 2" % cid)
            # the first modify opens the socket that the deleting counter
            # takes use for the life of the process
            for line in ("add 999 scratch 10.0.4.1 5 1 1 1 0 1 0 0 0", "mod 999 5 5 1 2 2",
                         "del 999 5"):
                self.test.assertEqual(c.request(line), OK)
                self.test.assertTrue(self.quiet[cid].startswith("+OK\n%d|q%d|" % (cid, cid)))

    def open_idle(self, n=IDLE):
        conns = []
        for _ in range(n):
            c = self.d.connect(timeout=120)
            self.test.assertEqual(c.request("ping"), PONG)
            conns.append(c)
        return conns

    # -- the worker connections ------------------------------------------
    def cycle(self, w):
        """The requests of worker w, each with its exact answer (or a pattern
        for a record line), in the order they are sent."""
        cid = 1000 + w
        ip = "10.0.2.%d" % (w + 1)
        quiet_id = QUIET_CLIENTS[w % len(QUIET_CLIENTS)][0]
        rec = r"^\+OK\n%d\|w%d\|%s\|FF:FF:FF:FF:FF:FF\|5\|%s\|0\|1\|0\|0\|0\|0\|%d\|\d+\n#END#\n$"
        return [
            ("ping", PONG),
            ("add %d w%d %s 5 1 128 256 0 1 0 0 %d" % (cid, w, ip, w), OK),
            ("show %d 5" % cid, re.compile(rec % (cid, w, ip, r"128\|256", w))),
            ("mod %d 5 5 1 300 400" % cid, OK),
            ("show %d 2" % quiet_id, self.quiet[quiet_id]),
            ("sh %d 5" % cid, re.compile(rec % (cid, w, ip, r"300\|400", w))),
            ("del %d 5" % cid, OK),
            ("sh ver", VERSION),
            ("show config", CONFIG),
            ("show %d 5" % cid, ERR),
            ("show maxclients", "+OK\n64\n#END#\n"),
            ("no such request %d" % w, UNKNOWN),
        ]

    def worker(self, w, c, start, until):
        cycle = self.cycle(w)
        i = 0
        lat = []
        try:
            while not self.stop.is_set():
                target = start + i / RATE
                now = time.monotonic()
                # a cycle ends with the client deleted: stop only between
                # two cycles, so that the table ends as it began
                if i % len(cycle) == 0 and now >= until:
                    break
                if target > now:
                    time.sleep(target - now)
                line, want = cycle[i % len(cycle)]
                t = time.monotonic()
                got = c.request(line)
                lat.append(time.monotonic() - t)
                ok = want.match(got) if hasattr(want, "match") else got == want
                if not ok:
                    self.fail((w, i, line, got))
                    return
                i += 1
        except Exception as e:  # noqa: BLE001 - any failure is a finding
            self.fail((w, i, repr(e)))
        with self.lock:
            self.requests += i
            self.latencies.extend(lat)

    # -- traffic and accounting ------------------------------------------
    def traffic(self, until):
        rnd = random.Random(11)
        last_step = time.monotonic()
        console = Console(self.d)
        try:
            while time.monotonic() < until and not self.stop.is_set():
                cid, ip, _ = rnd.choice(TRAFFIC_CLIENTS)
                up, down = rnd.randint(40, 1500), rnd.randint(40, 9000)
                for src, dst, size, k in ((ip, "192.0.2.1", up, 0), ("192.0.2.1", ip, down, 1)):
                    answer = console.command("traffic %s %s %d" % (src, dst, size))
                    # the client's rules: 100 + its firewall id (+ 1 downwards)
                    if answer != [str(100 + 2 * (cid - 1) + k)]:
                        self.fail(("traffic", src, dst, answer))
                        return
                    self.sent[cid][k] += size
                    self.traffic_packets += 1
                if time.monotonic() - last_step >= 1.0:
                    # one accounting pass
                    console.command("clock advance 30")
                    self.clock_steps += 1
                    last_step = time.monotonic()
                time.sleep(0.002)
        except Exception as e:  # noqa: BLE001
            self.fail(("traffic", repr(e)))
        console.close()

    def take_info(self, c):
        text = c.request("info") if c is not None else self.request("info")
        if not (text.startswith("+OK\n") and text.endswith("\n#END#\n")):
            self.fail(("info", text[:200]))
            return
        body = text[len("+OK\n"):-len("#END#\n")]
        for line in body.split("\n")[:-1]:
            f = line.split("|")
            if len(f) != 15:
                self.fail(("info line", line))
                return
            cid = int(f[0])
            if cid in self.reported:
                self.reported[cid][0] += int(f[9])
                self.reported[cid][1] += int(f[10])
            elif f[9] != "0" or f[10] != "0":
                self.fail(("bytes for a client without traffic", line))
        self.infos += 1

    def accountant(self, c, until):
        try:
            while time.monotonic() < until and not self.stop.is_set():
                self.take_info(c)
                time.sleep(0.5)
        except Exception as e:  # noqa: BLE001
            self.fail(("info", repr(e)))

    def drain_accounting(self):
        """Runs passes until every byte sent sits in the counters, then
        takes them with a last "info"."""
        def all_counted():
            self.d.console("clock advance 30")
            rows = {int(r.split("|")[0]): r.split("|") for r in rows_of(self.request("show"))}
            return all(int(rows[cid][9]) + self.reported[cid][0] == self.sent[cid][0] and
                       int(rows[cid][10]) + self.reported[cid][1] == self.sent[cid][1]
                       for cid in self.sent)
        wait_for(all_counted, timeout=60, step=0.2, what="the last accounting pass")
        self.take_info(None)
        self.test.assertEqual(self.reported, self.sent)

    def request(self, line):
        """One request on a new connection. A reload still under way may
        refuse it or reset it before it is read: it is made again then."""
        def answer():
            try:
                return self.d.request(line)
            except OSError:
                return None
        return wait_for(answer, timeout=30, step=0.1, what="an answer to " + line)

    # -- the whole run ---------------------------------------------------
    def run(self, extra_threads=()):
        # each connection answered once: accepted, not left in the listen
        # queue that a reload resets
        conns = self.open_idle(WORKERS)
        acct = self.open_idle(1)[0]
        start = time.monotonic()
        until = start + DURATION
        threads = [threading.Thread(target=self.worker, args=(w, c, start, until))
                   for w, c in enumerate(conns)]
        threads.append(threading.Thread(target=self.traffic, args=(until,)))
        threads.append(threading.Thread(target=self.accountant, args=(acct, until)))
        threads += [threading.Thread(target=fn, args=(until,)) for fn in extra_threads]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DURATION + 600)
        elapsed = time.monotonic() - start
        for c in conns + [acct]:
            c.close()
        self.test.assertEqual(self.failures, [])
        lat = self.latencies
        figure("%d requests on %d connections in %.1f s: %.0f requests/s (%.1f per connection); "
               "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms"
               % (self.requests, WORKERS, elapsed, self.requests / elapsed,
                  self.requests / elapsed / WORKERS, percentile(lat, 0.5) * 1e3,
                  percentile(lat, 0.99) * 1e3, max(lat) * 1e3))
        figure("%d packets through the clients' rules, %d accounting passes asked for, %d info "
               "listings" % (self.traffic_packets, self.clock_steps, self.infos))


class Load(DaemonTest):
    def setUp(self):
        super().setUp()
        raise_descriptor_limit(self, 4096)

    def started(self, before=None):
        d = self.daemon()
        pid = d.daemon_pid()
        run = LoadRun(self, d)
        run.add_clients()
        run.before = before(d) if before else None
        # the connections of the set-up have ended
        last = []

        def steady():
            now = (fd_count(pid), thread_count(pid))
            same = last == [now]
            last[:] = [now]
            return same
        wait_for(steady, step=0.5, what="steady descriptors and threads")
        return d, pid, run

    def settled(self, pid, fds, threads):
        try:
            wait_for(lambda: fd_count(pid) == fds and thread_count(pid) == threads, timeout=60,
                     step=0.1)
        except AssertionError:
            links = sorted(os.readlink("/proc/%d/fd/%s" % (pid, f))
                           for f in os.listdir("/proc/%d/fd" % pid))
            self.fail("descriptors %d and threads %d, not back to %d and %d: %s"
                      % (fd_count(pid), thread_count(pid), fds, threads, links))

    def test_1000_idle_connections_and_16_busy_ones(self):
        d, pid, run = self.started()
        fds, threads = fd_count(pid), thread_count(pid)
        idle = run.open_idle()
        peak_fds, peak_threads = fd_count(pid), thread_count(pid)
        self.assertGreaterEqual(peak_fds, fds + IDLE)
        run.run()
        # every idle connection is still served
        for c in idle:
            self.assertEqual(c.request("sh ver"), VERSION)
            c.close()
        run.drain_accounting()
        self.settled(pid, fds, threads)
        figure("daemon descriptors: %d before, %d with %d idle connections open, %d after; "
               "threads %d, %d, %d" % (fds, peak_fds, IDLE, fd_count(pid), threads,
                                       peak_threads, thread_count(pid)))
        self.assertTrue(d.alive())

    def test_sighup_every_100ms_under_load(self):
        d, pid, run = self.started(lambda d: (d.request("show"), d.console("rules")))
        table, rules = run.before
        fds, threads = fd_count(pid), thread_count(pid)
        idle = run.open_idle()
        hups = []
        arrivals = []

        def hupper(until):
            while time.monotonic() < until and not run.stop.is_set():
                d.hup()
                hups.append(1)
                time.sleep(0.1)

        def console_visitor(until):
            # Console connections come and go all the while, from a process
            # of their own: they take the lowest free descriptors, and a
            # reload's new listener must be served whatever number it gets.
            visitor = subprocess.Popen([sys.executable, "-c", CONSOLE_VISITOR,
                                        d.path("run/kolvd-kernel.sock")])
            while time.monotonic() < until and not run.stop.is_set() and visitor.poll() is None:
                time.sleep(0.1)
            visitor.terminate()
            if visitor.wait(30) not in (0, -signal.SIGTERM):
                run.fail(("console visitor", visitor.returncode))

        def newcomer(until):
            # New connections are refused while a reload has the listener
            # closed; each one is tried until it is served.
            while time.monotonic() < until and not run.stop.is_set():
                end = time.monotonic() + 30
                while True:
                    try:
                        with d.connect(timeout=30) as c:
                            got = c.request("ping")
                        if got == PONG:
                            arrivals.append(1)
                            break
                    except OSError:
                        pass
                    if time.monotonic() > end:
                        run.fail("no new connection served for 30 s")
                        return
                    time.sleep(0.01)
                time.sleep(0.2)

        run.run(extra_threads=(hupper, console_visitor, newcomer))
        for c in idle:
            self.assertEqual(c.request("ping"), PONG)
            c.close()
        run.drain_accounting()
        figure("%d SIGHUPs in %.0f s; %d new connections served between reloads"
               % (len(hups), DURATION, len(arrivals)))
        self.assertTrue(d.alive())
        d.wait_port()

        # The table as it was, but for the activity of the clients whose
        # traffic an "info" reported.
        def masked(listing):
            out = []
            for r in rows_of(listing):
                f = r.split("|")
                if int(f[0]) in run.sent:
                    f[14] = "T"
                out.append("|".join(f))
            return out
        self.assertEqual(masked(run.request("show")), masked(table))
        self.assertEqual(d.console("rules"), rules)
        self.settled(pid, fds, threads)
        figure("daemon descriptors: %d before, %d after" % (fds, fd_count(pid)))


class DescriptorLimit(DaemonTest):
    def test_more_connections_than_the_soft_limit(self):
        # Started with a soft limit of 64 descriptors, the daemon serves 200
        # connections at once: it takes what the hard limit allows.
        raise_descriptor_limit(self, 1024)
        old = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, old[1]))
        try:
            d = self.daemon()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old)
        conns = []
        for _ in range(200):
            conns.append(d.connect())
            self.assertEqual(conns[-1].request("ping"), PONG)
        for c in conns:
            c.close()

    def test_out_of_descriptors_waits_and_recovers(self):
        # At the hard limit a connection waits in the listen queue: the
        # daemon logs it once, does not spin, and serves the connection when
        # another one ends.
        raise_descriptor_limit(self, 1024)
        d = self.daemon()
        pid = d.daemon_pid()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (48, 48))
        refusal = "[ERR] Can't accept a control connection: Too many open files."
        conns = []
        while True:
            c = d.connect(timeout=60)
            c.send("ping\n")
            c.sock.setblocking(False)

            def answered_or_refused():
                try:
                    c.buf += c.sock.recv(4096)
                except BlockingIOError:
                    pass
                return c.buf.endswith(b"#END#\n") or refusal in d.log()
            wait_for(answered_or_refused, timeout=60, what="an answer or the refusal")
            c.sock.settimeout(60)
            if not c.buf:
                waiting = c
                break
            self.assertEqual(c.read_answer(), PONG)
            conns.append(c)
        self.assertEqual(fd_count(pid), 48)

        def cpu():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        before, t = cpu(), time.monotonic()
        time.sleep(2)
        used = (cpu() - before) / (time.monotonic() - t)
        figure("daemon at its descriptor limit: %.0f%% of a CPU while a connection waits"
               % (used * 100))
        self.assertLess(used, 0.5)
        conns.pop().close()
        self.assertEqual(waiting.read_answer(), PONG)
        for c in conns + [waiting]:
            c.close()
        self.assertEqual(d.request("ping"), PONG)
        self.assertEqual(sum(1 for m in d.log() if "Can't accept a control connection" in m), 1)


if __name__ == "__main__":
    main()

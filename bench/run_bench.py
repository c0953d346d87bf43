#!/usr/bin/env python3
"""Runs every benchmark of kolvd and prints one table.

    bench/run_bench.py BUILD_DIR [--quick]

BUILD_DIR holds a release build with the benchmarks (scripts/bench.sh makes
it). The Google Benchmark programs run with JSON output; the control-protocol
figures come from kolvload against the real daemon, started here in a
temporary root in a mount namespace of its own (tests/system/kolvd_ns.sh),
so this needs root. Run it in a network namespace of its own (scripts/bench.sh
does) so that the daemon's port clashes with nothing.

A figure that could not be measured prints FAILED; so does a property the
figures must show (the accounting pass linear in clients and under a second
at 12,000; memory per client flat). Either makes the exit status 1.
"""

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
NS = os.path.join(REPO, "tests", "system", "kolvd_ns.sh")

SIZES = (1000, 5000, 12000)
CONNS = (1, 16, 128)
# Room above the table's size for the add/modify/delete runs. The client
# limit stays within what the numbering plan allows: own pipes up to
# 2 x 12,400 + 2 below the first group queue number 25,000.
HEADROOM = 400
FIRST_QUEUE = 25000
PORT = 9876
LOAD_SECONDS = 1.0
# Pipelined runs: requests written per batch over one connection, and
# rounds of add, modify and delete of HEADROOM clients (the median is kept).
DEPTH = 50
ROUNDS = 3
FILL = "add %i c%i %a 3 1 1024 2048 0 1 0 0 0"
# Every client of the table gets a /56 after the fill; the pipelined rounds
# then attach and detach a /64 for HEADROOM of them.
FILL6 = "add6 %i 3 %a %P"
ADD6 = "add6 %i 3 %a %p"
DEL6 = "del6 %i 3 %p"

failures = []


def log(text):
    print(text, file=sys.stderr, flush=True)


# -- figures -----------------------------------------------------------------

class Table:
    """Rows of (section, figure, {size or None: text or tuple of texts}),
    printed at the end. A row whose values have the key None holds one
    figure that does not depend on the table's size."""

    def __init__(self):
        self.rows = []

    def add(self, section, figure, values, sub=None):
        self.rows.append((section, figure, values, sub))

    def render(self):
        out = []
        section = None
        for sec, fig, values, sub in self.rows:
            if sec != section:
                section = sec
                out.append("")
                out.append("== " + sec)
                if sub:
                    w = 9 * len(sub)
                    out.append("%-40s" % "" + "".join(
                        ("{:,} clients".format(n)).center(w) + "  " for n in SIZES))
                    out.append("%-40s" % "" + "".join(
                        "".join("%9s" % t for t in sub) + "  " for _ in SIZES))
                else:
                    out.append("%-52s" % "" + "".join("%14s" % ("{:,}".format(n)) for n in SIZES))
            if None in values:
                out.append("%-52s %s" % (fig, values[None]))
            elif sub:
                out.append("%-40s" % fig + "".join(
                    "".join("%9s" % t for t in values[n]) + "  " for n in SIZES))
            else:
                out.append("%-52s" % fig + "".join("%14s" % values.get(n, "") for n in SIZES))
        return "\n".join(out)


table = Table()


def fmt(v, unit=""):
    if v is None:
        return "FAILED"
    a = abs(v)
    if a >= 1e9:
        s = "%.2fG" % (v / 1e9)
    elif a >= 1e6:
        s = "%.2fM" % (v / 1e6)
    elif a >= 1e4:
        s = "%.1fk" % (v / 1e3)
    elif a >= 100:
        s = "%.0f" % v
    elif a >= 10:
        s = "%.1f" % v
    else:
        s = "%.3g" % v
    return s + unit


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fail(what):
    failures.append(what)
    log("FAILED: " + what)


# -- Google Benchmark programs -------------------------------------------------

def run_gbench(build, name, extra=()):
    path = os.path.join(build, "bench", name)
    out = tempfile.NamedTemporaryFile(prefix="kolvd-bench-", suffix=".json", delete=False)
    out.close()
    t0 = time.time()
    r = subprocess.run([path, "--benchmark_out=" + out.name, "--benchmark_out_format=json"]
                       + list(extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    log("  %s: %.1f s" % (name, time.time() - t0))
    results = {}
    try:
        with open(out.name) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            results[b["name"]] = b
    except (OSError, ValueError):
        pass
    os.unlink(out.name)
    if r.returncode != 0:
        fail("%s exited with %d: %s" % (name, r.returncode, r.stderr.strip()[-300:]))
    return results


def to_seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def gb_seconds(results, name):
    b = results.get(name)
    return to_seconds(b) if b else None


def gb_rate(results, name):
    b = results.get(name)
    return b.get("items_per_second") if b else None


def gb_counter(results, name, counter):
    b = results.get(name)
    return b.get(counter) if b else None


# -- the daemon ------------------------------------------------------------------

def address_of(v):
    return "10.%d.%d.%d" % (v // 62500, v // 250 % 250, v % 250 + 1)


class SyslogDrain:
    """Takes the daemon's log lines at ROOT/dev/log and keeps them."""

    def __init__(self, path):
        self.lines = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                self.lines.append(self.sock.recv(65536).decode("latin-1"))
            except OSError:
                return

    def close(self):
        self.sock.close()


def make_certificate(flash):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=kolvd-bench", "-keyout", os.path.join(flash, "kolvd.key"),
                    "-out", os.path.join(flash, "kolvd.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ping(tls, timeout=2.0):
    """One connection, one ping; True when the answer is the pong."""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    except OSError:
        return False
    try:
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(b"ping\n")
        data = b""
        while not data.endswith(b"#END#\n"):
            chunk = s.recv(4096)
            if not chunk:
                return False
            data += chunk
        return data == b"+OK\npong\n#END#\n"
    except OSError:
        return False
    finally:
        s.close()


def wait_answering(tls, proc, limit=30.0):
    """Seconds until the daemon answers a ping, polled; None if it never does."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if proc.poll() is not None:
            return None
        if ping(tls, timeout=0.5):
            return time.monotonic() - t0
        time.sleep(0.001)
    return None


def rss_bytes(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


class Daemon:
    def __init__(self, limit, build):
        self.root = tempfile.mkdtemp(prefix="kolvd-bench-")
        for d in ("etc/rc.d", "run", "flash", "dev"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.limit = limit
        self.binary = os.path.join(build, "kolvd")
        make_certificate(os.path.join(self.root, "flash"))
        self.write_conf(False)
        self.syslog = SyslogDrain(os.path.join(self.root, "dev", "log"))
        self.proc = None

    def write_conf(self, secure):
        lines = ['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % PORT,
                 'kolvd_maxusers = "%d"' % self.limit, 'kolvd_firstqueue = "%d"' % FIRST_QUEUE,
                 'kolvd_secure = "%s"' % ("yes" if secure else "no")]
        with open(os.path.join(self.root, "etc", "kolvd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        """Starts the daemon; returns the seconds until it answered."""
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([NS, self.root, self.binary], stdout=self.stderr,
                                     stderr=self.stderr, stdin=subprocess.DEVNULL)
        return wait_answering(False, self.proc)

    def reload(self, secure):
        """Reloads with "kolvd_secure" set as given; returns the seconds from
        the SIGHUP until a ping in the new mode is answered."""
        self.write_conf(secure)
        # Idle first: a SIGHUP that comes while the main thread is still
        # handing the last connection to its thread is seen without the
        # interrupted wait and its pause.
        time.sleep(0.2)
        t0 = time.monotonic()
        os.kill(self.proc.pid, signal.SIGHUP)
        t = wait_answering(secure, self.proc)
        return None if t is None else time.monotonic() - t0

    def reload_secure(self):
        """Switches the daemon to TLS, back and to TLS again; returns the
        median of the three reload times."""
        times = [self.reload(True), self.reload(False), self.reload(True)]
        if None in times:
            return None
        return sorted(times)[1]

    def rss(self):
        return rss_bytes(self.proc.pid)

    def stop(self):
        if os.environ.get("KOLVD_BENCH_DEBUG"):
            log("daemon log: %r" % self.syslog.lines[-20:])
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.syslog.close()
        subprocess.run(["rm", "-rf", self.root])


def kolvload(build, request, conns=1, count=0, seconds=LOAD_SECONDS, base=0, modulus=0, tls=False,
             depth=1):
    args = [os.path.join(build, "bench", "kolvload"), "-j", "-p", str(PORT), "-c", str(conns)]
    if depth > 1:
        args += ["-P", str(depth)]
    args += ["-n", str(count)] if count else ["-d", str(seconds)]
    if base:
        args += ["-b", str(base)]
    if modulus:
        args += ["-m", str(modulus)]
    if tls:
        args.append("-s")
    args.append(request)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        out = None
    if r.returncode != 0 or out is None or out.get("bad"):
        fail("kolvload %s%r over %d connection(s): status %d %s %s" %
             ("TLS " if tls else "", request, conns, r.returncode, r.stdout.strip(),
              r.stderr.strip()))
        return None
    return out


def namespace_overhead():
    """What the runner's mount namespace set-up adds to a start (run with a
    program that does nothing)."""
    root = tempfile.mkdtemp(prefix="kolvd-bench-")
    best = None
    for _ in range(3):
        t0 = time.monotonic()
        subprocess.run([NS, root, "/bin/true"], check=False)
        t = time.monotonic() - t0
        best = t if best is None else min(best, t)
    subprocess.run(["rm", "-rf", root])
    return best


def daemon_figures(build, d):
    """d[size] collects everything measured against the daemon at that size."""
    for n in SIZES:
        log("  daemon with %d clients" % n)
        fig = d[n] = {"plain": {}, "tls": {}}
        dm = Daemon(n + HEADROOM, build)
        try:
            fig["startup"] = dm.start()
            if fig["startup"] is None:
                fail("daemon start (limit %d): %s" % (n + HEADROOM, open(os.path.join(
                    dm.root, "stderr.txt"), errors="replace").read()[-500:]))
                continue
            fig["rss_empty"] = dm.rss()
            # Filled in two halves: the second half's growth is what each
            # client costs, apart from what the first requests touch once
            # (connection threads' stacks and heaps).
            half = n // 2
            fill = kolvload(build, FILL, conns=4, count=half, base=1)
            fig["rss_half"] = dm.rss()
            fill2 = kolvload(build, FILL, conns=4, count=n - half, base=half + 1)
            fig["fill_rps"] = fill and fill2 and (fill["requests"] + fill2["requests"]) / (
                fill["seconds"] + fill2["seconds"])
            fig["rss_full"] = dm.rss()
            fill6 = kolvload(build, FILL6, count=n, base=1, depth=DEPTH)
            fig["fill6_rps"] = fill6 and fill6["rps"]
            fig["rss_full6"] = dm.rss()
            for mode in ("plain", "tls"):
                tls = mode == "tls"
                if tls:
                    fig["reload"] = dm.reload_secure()
                    if fig["reload"] is None:
                        fail("reload to TLS at %d clients" % n)
                        break
                m = fig[mode]
                m["show"] = kolvload(build, "show", count=5, tls=tls)
                m["info"] = kolvload(build, "info", count=5, tls=tls)
                for c in CONNS:
                    m[("ping", c)] = kolvload(build, "ping", conns=c, tls=tls)
                    m[("show1", c)] = kolvload(build, "show %i 3", conns=c, base=1, modulus=n,
                                               tls=tls)
                    # Clients beyond the table's size: added, modified, deleted.
                    m[("add", c)] = kolvload(build, FILL, conns=c, count=HEADROOM, base=n + 1,
                                             tls=tls)
                    m[("mod", c)] = kolvload(build, "mod %i 3 4 1 512 4096", conns=c,
                                             count=HEADROOM, base=n + 1, tls=tls)
                    m[("del", c)] = kolvload(build, "del %i 4", conns=c, count=HEADROOM,
                                             base=n + 1, tls=tls)
                if not tls:
                    pipelined(build, n, m)
            if dm.proc.poll() is not None:
                fail("daemon with %d clients ended with status %s" % (n, dm.proc.returncode))
        finally:
            dm.stop()


def pipelined(build, n, m):
    """add, mod and del of HEADROOM clients beyond the table's n, then add6
    and del6 of a /64 for HEADROOM clients of the table (each holding a /56),
    each pipelined over one connection, ROUNDS times; m[("pipe", op)] holds
    the median round's result."""
    runs = {"add": [], "mod": [], "del": [], "add6": [], "del6": []}
    for _ in range(ROUNDS):
        for op, req, base in (("add", FILL, n + 1), ("mod", "mod %i 3 4 1 512 4096", n + 1),
                              ("del", "del %i 4", n + 1), ("add6", ADD6, 1), ("del6", DEL6, 1)):
            r = kolvload(build, req, count=HEADROOM, base=base, depth=DEPTH)
            if r is not None:
                runs[op].append(r)
    for op, rs in runs.items():
        rs.sort(key=lambda r: r["rps"])
        m[("pipe", op)] = rs[len(rs) // 2] if len(rs) == ROUNDS else None


# -- the run ---------------------------------------------------------------------

def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-bench"))
    wall0 = time.monotonic()
    if os.geteuid() != 0:
        log("run_bench.py needs root: the daemon runs in a mount namespace of its own")
        return 1

    log("benchmark programs:")
    reports = run_gbench(build, "bench_reports")
    tables = run_gbench(build, "bench_tables")
    interp = run_gbench(build, "bench_interp", ["--benchmark_min_time=0.1"])
    compiler = run_gbench(build, "bench_compiler", ["--benchmark_min_time=0.1"])
    metrics = run_gbench(build, "bench_metrics")

    log("daemon:")
    ns_cost = namespace_overhead()
    d = {}
    daemon_figures(build, d)

    # ---- control requests
    names = (("ping", "ping"), ("show1", "show CLIENT PRODUCT"), ("add", "add"),
             ("mod", "mod"), ("del", "del"))
    for mode, label in (("plain", "plain"), ("tls", "TLS")):
        sec = "control requests, %s: requests per second, median and 99th-percentile latency" % label
        for key, title in names:
            for c in CONNS:
                vals = {}
                for n in SIZES:
                    r = d.get(n, {}).get(mode, {}).get((key, c))
                    vals[n] = ("FAILED", "", "") if r is None else (
                        fmt(r["rps"]), fmt(r["p50_us"] / 1000), fmt(r["p99_us"] / 1000))
                table.add(sec, "%s, %d conn" % (title, c), vals, sub=("req/s", "p50 ms", "p99 ms"))

    sec = ("control requests, plain, pipelined over one connection (%d requests a write, "
           "%d clients beyond the table, median of %d rounds): requests per second" %
           (DEPTH, HEADROOM, ROUNDS))
    for op in ("add", "mod", "del", "add6", "del6"):
        vals = {}
        for n in SIZES:
            r = d.get(n, {}).get("plain", {}).get(("pipe", op))
            vals[n] = "FAILED" if r is None else fmt(r["rps"])
        table.add(sec, "%s, pipelined" % op, vals)
    table.add(sec, "add6 of a /56 for every client, pipelined",
              {n: fmt(d.get(n, {}).get("fill6_rps")) for n in SIZES})
    for op in ("add", "mod", "del", "add6", "del6"):
        a = d.get(SIZES[0], {}).get("plain", {}).get(("pipe", op))
        b = d.get(SIZES[-1], {}).get("plain", {}).get(("pipe", op))
        table.add(sec, "%s, rate at %s clients / rate at %s" % (op, "{:,}".format(SIZES[-1]),
                                                              "{:,}".format(SIZES[0])),
                  {None: fmt(ratio(b and b["rps"], a and a["rps"]))})

    # ---- listings
    sec = "listings over one connection (the daemon's answer)"
    for mode, label in (("plain", "plain"), ("tls", "TLS")):
        for req in ("show", "info"):
            t = {}
            b = {}
            for n in SIZES:
                r = d.get(n, {}).get(mode, {}).get(req)
                t[n] = "FAILED" if r is None else fmt(r["p50_us"] / 1000, " ms")
                b[n] = "FAILED" if r is None else fmt(r["bytes_per_s"], "B/s")
            table.add(sec, '"%s" answer time, %s' % (req, label), t)
            table.add(sec, '"%s" bytes per second, %s' % (req, label), b)
    for req, bm in (("show", "BM_ShowListing"), ("info", "BM_InfoListing")):
        table.add(sec, '"%s" listing in-process, to /dev/null' % req,
                  {n: fmt(gb_seconds(reports, "%s/%d" % (bm, n)) and
                          gb_seconds(reports, "%s/%d" % (bm, n)) * 1000, " ms") for n in SIZES})

    # ---- accounting
    sec = "accounting pass (in-process, simulated kernel)"
    pass_s, counters_s, full_s = {}, {}, {}
    for n in SIZES:
        pass_s[n] = gb_seconds(reports, "BM_AccountingPassRealKernel/%d/iterations:5" % n)
        counters_s[n] = gb_seconds(reports, "BM_AccountingPassRealCountersOnly/%d/iterations:5" % n)
        full_s[n] = gb_seconds(reports, "BM_AccountingPassRealFullFetch/%d/iterations:1" % n)
    ms = lambda v: None if v is None else v * 1000
    table.add(sec, "pass: counters taken + MAC lookups (ms)", {n: fmt(ms(pass_s[n])) for n in SIZES})
    table.add(sec, "pass per client (us)", {n: fmt(pass_s[n] and pass_s[n] / n * 1e6) for n in SIZES})
    table.add(sec, "pass, counters only: one take per rule (ms)",
              {n: fmt(ms(counters_s[n])) for n in SIZES})
    table.add(sec, "baseline: full rule-list fetch per counter (ms)",
              {n: fmt(ms(full_s[n])) for n in SIZES})
    table.add(sec, "ratio baseline / counters only",
              {n: fmt(ratio(full_s[n], counters_s[n]), "x") for n in SIZES})
    table.add(sec, "pass, table work alone, calls stubbed (ms)",
              {n: fmt(ms(gb_seconds(reports, "BM_AccountingPassCheapCalls/%d" % n))) for n in SIZES})

    # ---- metrics page
    sec = "metrics page (in-process listener, loopback, simulated kernel)"
    table.add(sec, "scrape: GET /metrics read whole (ms)",
              {n: fmt(ms(gb_seconds(metrics, "BM_MetricsScrape/%d" % n))) for n in SIZES})
    table.add(sec, "page size, 12-digit byte and 6-digit drop totals",
              {n: fmt(gb_counter(metrics, "BM_MetricsScrape/%d" % n, "page_bytes"), "B")
               for n in SIZES})
    table.add(sec, "pass with the totals kept, drop take included (ms)", {n: fmt(ms(gb_seconds(
        metrics, "BM_AccountingPassWithTotals/%d/1/iterations:5" % n))) for n in SIZES})
    table.add(sec, "the same pass without the totals (ms)", {n: fmt(ms(gb_seconds(
        metrics, "BM_AccountingPassWithTotals/%d/0/iterations:5" % n))) for n in SIZES})

    # ---- memory
    sec = "memory"
    per_client = {}
    for n in SIZES:
        f = d.get(n, {})
        if f.get("rss_full") and f.get("rss_half"):
            per_client[n] = (f["rss_full"] - f["rss_half"]) / (n - n // 2)
    table.add(sec, "daemon RSS, started, empty table", {n: fmt(d.get(n, {}).get("rss_empty"), "B")
                                                         for n in SIZES})
    table.add(sec, "daemon RSS, full table", {n: fmt(d.get(n, {}).get("rss_full"), "B") for n in SIZES})
    table.add(sec, "daemon bytes per client (RSS growth, 2nd half)",
              {n: fmt(per_client.get(n), "B") for n in SIZES})
    table.add(sec, "daemon bytes per IPv6 prefix (a /56 each)",
              {n: fmt(d.get(n, {}).get("rss_full6") and d[n].get("rss_full") and
                      (d[n]["rss_full6"] - d[n]["rss_full"]) / n, "B") for n in SIZES})
    table.add(sec, "daemon RSS full / clients",
              {n: fmt(d.get(n, {}).get("rss_full") and d[n]["rss_full"] / n, "B") for n in SIZES})
    heap = {n: gb_counter(tables, "BM_Tables/clients:%d/agg:4/iterations:3" % n, "heap_full_B")
            for n in SIZES}
    layout = {n: gb_counter(tables, "BM_Tables/clients:%d/agg:4/iterations:3" % n, "full_layout_B")
              for n in SIZES}
    table.add(sec, "tables' heap, full (aggregation 4)", {n: fmt(heap[n], "B") for n in SIZES})
    table.add(sec, "tables' heap per client", {n: fmt(gb_counter(
        tables, "BM_Tables/clients:%d/agg:4/iterations:3" % n, "heap_B_per_client"), "B") for n in SIZES})
    table.add(sec, "baseline: full-size queue-group layout (computed)",
              {n: fmt(layout[n], "B") for n in SIZES})
    table.add(sec, "ratio baseline / tables' heap", {n: fmt(ratio(layout[n], heap[n]), "x") for n in SIZES})

    # ---- tables alone
    sec = "table operations alone (plan and ARP calls stubbed), per operation"
    for op in ("add", "mod", "del"):
        table.add(sec, "%s (us), own pipes" % op, {n: fmt(gb_counter(
            tables, "BM_Tables/clients:%d/agg:1/iterations:3" % n, op + "_ns") and gb_counter(
            tables, "BM_Tables/clients:%d/agg:1/iterations:3" % n, op + "_ns") / 1000) for n in SIZES})
    table.add(sec, "add over the control protocol while filling (adds/s)",
              {n: fmt(d.get(n, {}).get("fill_rps")) for n in SIZES})

    # ---- start and reload
    sec = "start-up and reload (daemon)"
    table.add(sec, "start-up, empty table, limit n + %d (ms)" % HEADROOM,
              {n: fmt(ms(d.get(n, {}).get("startup"))) for n in SIZES})
    table.add(sec, "  of which the runner's namespace set-up (ms)", {None: fmt(ms(ns_cost))})
    table.add(sec, "start-up, daemon alone (ms)", {n: fmt(ms(
        d.get(n, {}).get("startup") and ns_cost and d[n]["startup"] - ns_cost)) for n in SIZES})
    table.add(sec, "reload, full table: SIGHUP to answer, median of 3 (ms)",
              {n: fmt(ms(d.get(n, {}).get("reload"))) for n in SIZES})
    table.add(sec, "  of which the main loop's fixed pause (ms)", {None: "1000"})

    # ---- interpreter
    sec = "interpreter, simulated kernel: lines per second"
    forms = (
        ("BM_AddRule", "ipfw -q add R set 2 pipe P ip from A to any"),
        ("BM_AddRuleTo", "ipfw -q add R set 2 pipe P ip from any to A"),
        ("BM_AddQueueRuleFrom", "ipfw -q add R set 2 queue Q ip from A to any"),
        ("BM_AddQueueRuleTo", "ipfw -q add R set 2 queue Q ip from any to A"),
        ("BM_PipeConfig", "ipfw -q pipe P config bw NKbit/s"),
        ("BM_GroupPipeConfig", "ipfw -q pipe Q config bw NKbps queue 16Kbytes"),
        ("BM_QueueConfig", "ipfw -q queue Q config pipe Q mask src-ip ..."),
        ("BM_DeleteRules", "ipfw delete R R+1"),
        ("BM_PipeDelete", "ipfw pipe delete P"),
        ("BM_GroupPipeDelete", "ipfw -q pipe delete Q"),
        ("BM_QueueDelete", "ipfw -q queue delete Q"),
        ("BM_OpenStartRule", "ipfw -q add 4999 set 3 allow ip from any to any"),
        ("BM_DeleteSet", "ipfw delete set 3"),
        ("BM_PipeFlush", "ipfw -q pipe flush"),
        ("BM_Zero/25000", "ipfw zero R R+1 (25,000 rules)"),
        ("BM_ShowN/25000", "ipfw show R (25,000 rules)"),
    )
    for bm, text in forms:
        table.add(sec, text, {None: fmt(gb_rate(interp, bm), "/s")})
    sec = "rule compiler: rules compiled per second (kernel drops the rule)"
    for bm, text in (("BM_AddQueueFrom", "daemon's queue rule"), ("BM_AddPipeTo", "daemon's pipe rule"),
                     ("BM_AddAddressList31", "31-address list"), ("BM_AddPortList62", "62-port list"),
                     ("BM_AddManyOptions", "many options"),
                     ("BM_LineQueueFrom", "whole line: daemon's queue rule"),
                     ("BM_PrintDaemonRule", "printer: daemon's rule back to text")):
        table.add(sec, text, {None: fmt(gb_rate(compiler, bm), "/s")})
    sec = "counter read per rule (one kernel request)"
    table.add(sec, "counter take, 25,000 rules", {None: fmt(gb_rate(interp, "BM_CounterTake/25000"), "/s")})
    table.add(sec, "baseline: listing read, 25,000 rules", {None: fmt(gb_rate(interp, "BM_Counter/25000"), "/s")})
    table.add(sec, "ratio", {None: fmt(ratio(gb_rate(interp, "BM_CounterTake/25000"),
                                             gb_rate(interp, "BM_Counter/25000")), "x")})

    # ---- what the figures must show
    sec = "checks"
    per = {n: pass_s[n] / n for n in SIZES if pass_s.get(n)}
    ok_linear = len(per) == len(SIZES) and max(per.values()) <= 2.0 * min(per.values())
    ok_second = pass_s.get(12000) is not None and pass_s[12000] < 1.0
    ok_flat = len(per_client) == len(SIZES) and max(per_client.values()) <= 1.5 * min(per_client.values())
    for ok, text in ((ok_linear, "accounting pass linear (per-client time within 2x)"),
                     (ok_second, "accounting pass at 12,000 clients under 1 s"),
                     (ok_flat, "daemon bytes per client flat (within 1.5x)")):
        table.add(sec, text, {None: "yes" if ok else "FAILED"})
        if not ok:
            failures.append(text)
    wall = time.monotonic() - wall0
    table.add(sec, "runner wall time (s, without the build)", {None: "%.0f" % wall})

    print(table.render().lstrip("\n"))
    rendered = table.render()
    if "FAILED" in rendered and not failures:
        failures.append("a figure")
    if failures:
        print("\nFAILED: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

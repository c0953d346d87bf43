#!/usr/bin/env python3
"""The linux kernel in the namespace lab (tests/system/lab.py), one run:

- forwarding throughput (TCP, iperf3) of a client added last, with 10,
  1,000, 5,000 and 12,000 clients configured in kolvd, against the same
  clients as one linear tc u32 filter per client and direction on the
  router's ingress (the common script approach, here without any shaping);
- the time of one add, one modify and one delete at 12,000 clients (each
  client with an entry in the router's neighbour table), and of a start
  with an empty table;
- the rate each configured rate is held at (UDP, 5 s per rate);
- the data path under parallel load: the aggregate TCP throughput of 1, 4,
  8 and 16 flows from distinct subscribers (own pipes without a rate
  limit), offloads off and on, the subscribers' pipes side by side ("one
  block") and one in every 256 clients ("spread"), with the unshaped router
  measured in the same run and the ratio beside each figure;
- the TCP rates held: one subscriber at 500 Mbit/s and at 1 Gbit/s, 16
  subscribers at 100 Mbit/s at once and 64 at 50 Mbit/s, up and down,
  offloads off and on;
- the round trip of a ping beside one bulk TCP flow that fills the
  subscriber's pipe, upload and download, at 512 kbit/s to 1 Gbit/s: idle,
  loaded and added, with the bulk flow's IP rate (as the router sent it),
  the unshaped router in the same run.
- the same sizes' throughput with a /64 and a /56 attached to every
  client (add6 twice), IPv4 and IPv6, beside the IPv4 figure without
  prefixes in the same run;
- when BUILD_DIR has the benchmarks (-DKOLVD_BENCH=ON): bench/bench_linux in
  the router namespace, the accounting pass over 1,000, 5,000 and 12,000
  clients and one client's add, modify and delete in-process.

    tests/system/run_in_netns.sh python3 bench/linux_lab_bench.py BUILD_DIR [SECTIONS]

SECTIONS: a comma-separated choice of nat (a subscriber behind source NAT:
rates and a burst billed), throughput, busy (16 x 100 and 64 x 50 Mbit/s
beside a busy loop on every CPU), rates, size (the sizes,
add/modify/delete, UDP rate accuracy and bench_linux), prefixes (the
sizes' IPv4 throughput without and with a /64 and a /56 for every client,
and the IPv6 throughput with them; PREFIX_SIZES=10,12000 picks sizes) and
latency; all by default. The lab's links have a transmit queue per CPU (LAB_QUEUES=1:
single-queue links). Other work on the machine disturbs the throughput figures: each is
a median of three runs with the lowest and highest beside it.

Figures are printed, never asserted. Needs root.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM = os.path.join(os.path.dirname(HERE), "tests", "system")
if len(sys.argv) > 1:
    os.environ["KOLVD_BUILD_DIR"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, SYSTEM)

import lab  # noqa: E402
from harness import Daemon  # noqa: E402

SIZES = [10, 1000, 5000, 12000]
MEASURED = 0  # Kbit/s of the measured client's own pipes: 0, unlimited


def dummy(i):
    return "10.100.%d.%d" % (i // 250, i % 250 + 1)


def add_line(n, ip, agg=1, up=MEASURED, down=MEASURED):
    return "add %d b%d %s 1 %d %d %d 0 0 0 0 0" % (n, n, ip, agg, up, down)


def iperf(lb, src, seconds=2, runs=3):
    """Median of a few TCP runs: one run alone varies with the machine's load.
    An IPv6 src runs to the server's IPv6 address."""
    return statistics.median(iperf_once(lb, src, seconds) for _ in range(runs))


def iperf_once(lb, src, seconds):
    srv = lb.server.popen("iperf3", "-s", "-1", "-J")
    time.sleep(0.3)
    dst = lab.SERVER_IP6 if ":" in src else lab.SERVER_IP
    r = lb.client.run("iperf3", "-c", dst, "-B", src, "-t", str(seconds), "-J",
                      check=False)
    try:
        srv.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        srv.kill()
        srv.communicate()
    try:
        return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]
    except (ValueError, KeyError):
        return 0.0


def timed(conn, line):
    t = time.perf_counter()
    ans = conn.request(line)
    dt = time.perf_counter() - t
    if not ans.startswith("+OK"):
        raise RuntimeError("%s -> %r" % (line, ans))
    return dt


def learn(n):
    """A neighbour entry on the router for each of the first n dummy clients,
    as a router has for its clients: each add looks its client's MAC address
    up in the whole ARP table. Entries already there are replaced alike."""
    lines = "".join("neigh replace %s lladdr 02:00:00:%02x:%02x:%02x nud permanent dev %s\n"
                    % (dummy(i), i >> 16 & 255, i >> 8 & 255, i & 255, lab.ROUTER_CLIENT_IF)
                    for i in range(n))
    subprocess.run(["ip", "-batch", "-"], input=lines, text=True, check=True)


def kolvd_run(lb, n, figures):
    learn(n - 1)
    conf = lb.conf() + ['kolvd_maxusers = "%d"' % max(n, 64), 'kolvd_firstqueue = "25000"']
    d = Daemon(conf=conf)
    t = time.perf_counter()
    d.start()
    start = time.perf_counter() - t
    measured = lb.clients[0]
    try:
        with d.connect(timeout=60) as conn:
            t = time.perf_counter()
            for i in range(n - 1):
                timed(conn, add_line(i + 1, dummy(i), up=1000, down=2000))
            fill = time.perf_counter() - t
            timed(conn, add_line(n, measured))
            rate = iperf(lb, measured)
            ops = {}
            if n == SIZES[-1]:
                # One client's add, modify and delete at full size, 50 times.
                adds, mods, dels = [], [], []
                for k in range(50):
                    ip = "10.200.0.%d" % (k + 1)
                    conn.request("del %d 1" % n)  # room for one more
                    adds.append(timed(conn, add_line(n, ip, up=1000, down=2000)))
                    mods.append(timed(conn, "mod %d 1 1 1 1500 2500" % n))
                    dels.append(timed(conn, "del %d 1" % n))
                    timed(conn, add_line(n, measured))
                ops = {"add": statistics.median(adds), "mod": statistics.median(mods),
                       "del": statistics.median(dels)}
        figures.append({"clients": n, "kolvd_bits": rate, "start_s": start, "fill_s": fill,
                        **{k + "_ms": v * 1000 for k, v in ops.items()}})
    finally:
        d.cleanup()


def prefixes_of(i):
    """Dummy client i's IPv6 prefixes: a /64 and a delegated /56."""
    return ("2001:db8:%x:%x::/64" % (0x1000 + (i >> 16), i & 0xffff),
            "2001:db8:%x:%x00::/56" % (0x2000 + (i >> 8), i & 0xff))


def prefix_run(lb, n, prefixes):
    """kolvd_run's table (n - 1 dummy clients and the measured one, added
    last), every dummy client with a /64 and a /56 when prefixes is set and
    the measured one with its /64: the measured client's IPv4 throughput,
    and with prefixes its IPv6 throughput."""
    learn(n - 1)
    conf = lb.conf() + ['kolvd_maxusers = "%d"' % max(n, 64), 'kolvd_firstqueue = "25000"']
    d = Daemon(conf=conf)
    d.start()
    measured = lb.clients[0]
    out = {"clients": n, "prefixes": prefixes}
    try:
        with d.connect(timeout=60) as conn:
            t = time.perf_counter()
            for i in range(n - 1):
                timed(conn, add_line(i + 1, dummy(i), up=1000, down=2000))
                if prefixes:
                    for p in prefixes_of(i):
                        timed(conn, "add6 %d 1 %s %s" % (i + 1, dummy(i), p))
            out["fill_s"] = time.perf_counter() - t
            timed(conn, add_line(n, measured))
            if prefixes:
                timed(conn, "add6 %d 1 %s %s" % (n, measured, lab.prefix6(0)))
            out["v4_bits"] = iperf(lb, measured)
            if prefixes:
                out["v6_bits"] = iperf(lb, lb.clients6[0])
    finally:
        d.cleanup()
    return out


def prefix_figures(lb):
    """The classifier's cost with IPv6 prefixes: the sizes' throughput
    without prefixes and with a /64 and a /56 for every client, in one
    run."""
    sizes = [int(x) for x in os.environ.get("PREFIX_SIZES", "").split(",") if x] or SIZES
    rows = []
    for n in sizes:
        row = {"clients": n}
        for prefixes in (False, True):
            f = prefix_run(lb, n, prefixes)
            print(json.dumps(f), flush=True)
            key = "with" if prefixes else "without"
            row[key + "_v4"] = f["v4_bits"]
            row[key + "_fill"] = f["fill_s"]
            if prefixes:
                row["with_v6"] = f["v6_bits"]
        rows.append(row)
    print("\n| clients | IPv4, no prefixes (Mbit/s) | IPv4, a /64 and a /56 each (Mbit/s) "
          "| IPv6, a /64 and a /56 each (Mbit/s) | fill without / with (s) |")
    print("|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| %d | %.0f | %.0f | %.0f | %.0f / %.0f |"
              % (r["clients"], r["without_v4"] / 1e6, r["with_v4"] / 1e6, r["with_v6"] / 1e6,
                 r["without_fill"], r["with_fill"]))


def linear_run(lb, n):
    dev = lab.ROUTER_CLIENT_IF
    for other in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF):
        subprocess.run(["tc", "qdisc", "del", "dev", other, "clsact"], capture_output=True)
    unshape(lb)
    subprocess.run(["tc", "qdisc", "add", "dev", dev, "clsact"], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".batch", delete=False) as f:
        addrs = [dummy(i) for i in range(n - 1)] + [lb.clients[0]]
        for a in addrs:
            for field in ("src", "dst"):
                f.write("filter add dev %s ingress prio 1 protocol ip u32 match ip %s %s/32 "
                        "classid 1:1\n" % (dev, field, a))
        path = f.name
    subprocess.run(["tc", "-batch", path], check=True, capture_output=True)
    os.unlink(path)
    rate = iperf(lb, lb.clients[0])
    subprocess.run(["tc", "qdisc", "del", "dev", dev, "clsact"], capture_output=True)
    return rate


def accuracy(lb):
    out = []
    d = Daemon(conf=lb.conf())
    try:
        d.start()
        rates = [256, 1000, 10000, 100000]
        c = lb.clients
        with d.connect() as conn:
            for i, r in enumerate(rates):
                timed(conn, add_line(i + 1, c[i], up=r, down=r))
            for i in range(3):
                timed(conn, add_line(10 + i, c[4 + i] if 4 + i < len(c) else c[i],
                                     agg=4, up=1024, down=1024))
        res = lb.udp([(lb.server, lab.SERVER_IP, lb.client, c[i], r * 1333)
                      for i, r in enumerate(rates)], 5)
        for (_, got), r in zip(res, rates):
            out.append(("own pipe %d Kbit/s" % r, lab.steady_rate(got) / (r * 1000)))
        res = lb.udp([(lb.server, lab.SERVER_IP, lb.client, c[4 + i], 1024000) for i in range(3)],
                     5)
        got = [lab.steady_rate(g) for _, g in res]
        out.append(("group queue 1024 Kbit/s, 3 members (sum)", sum(got) / 1024000))
        for g in got:
            out.append(("  one member (a third)", g / (1024000 / 3)))
    finally:
        d.cleanup()
    return out


# -- the data path under parallel load --------------------------------------

FLOWS = [1, 4, 8, 16]
PER_DEVICE = 256  # clients whose own pipes share one block (one IFB device before)
# TCP goodput to IP bytes: full-size segments of 1448 payload bytes (with
# timestamps) are 1500-byte IP packets; the shaper and the rules count IP
# bytes.
IP_PER_GOODPUT = 1500.0 / 1448.0


def unshape(lb):
    """The router without kolvd's classifier: what a killed daemon left (its
    filters, its trees, an earlier build's devices) goes, so that the router
    forwards unshaped."""
    for dev in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF):
        subprocess.run(["tc", "qdisc", "del", "dev", dev, "clsact"], capture_output=True)
        subprocess.run(["tc", "qdisc", "del", "dev", dev, "root"], capture_output=True)
    for name in lab.ifb_devices():
        subprocess.run(["ip", "link", "del", name], capture_output=True)


def tcp_flows(lb, srcs, seconds=3, reverse=False, omit=0):
    """One TCP flow (iperf3) per source address, all at once; upload (to the
    server) or, reverse, download. The goodput of each flow in bit/s."""
    base = 5301
    ports = [base + i for i in range(len(srcs))]
    servers = [lb.server.popen("iperf3", "-s", "-1", "-J", "-p", str(p)) for p in ports]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        listening = lb.server.run("ss", "-ltnH").stdout
        if all(":%d " % p in listening for p in ports):
            break
        time.sleep(0.05)
    extra = (["-R"] if reverse else []) + (["-O", str(omit)] if omit else [])
    clients = [lb.client.popen("iperf3", "-c", lab.SERVER_IP, "-p", str(p), "-B", src, "-t",
                               str(seconds), "-J", *extra) for p, src in zip(ports, srcs)]
    got = []
    for c in clients:
        try:
            out = c.communicate(timeout=seconds + omit + 60)[0]
            got.append(json.loads(out)["end"]["sum_received"]["bits_per_second"])
        except (ValueError, KeyError, subprocess.TimeoutExpired):
            c.kill()
            got.append(0.0)
    for srv in servers:
        try:
            srv.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.communicate()
    return got


def aggregate(lb, srcs, runs=3):
    """Median over a few runs of the flows' summed goodput, and the spread."""
    sums = sorted(sum(tcp_flows(lb, srcs)) for _ in range(runs))
    return statistics.median(sums), sums[0], sums[-1]


def shaped_daemon(lb, layout, n, rate=0):
    """kolvd with n measured subscribers (own pipes at rate Kbit/s, 0:
    unlimited) at lb.clients[0..n-1]: "block", the first n clients (their
    pipes side by side), or "spread", one in every PER_DEVICE clients, the
    others dummy clients that send nothing."""
    total = n if layout == "block" else n * PER_DEVICE
    conf = lb.conf() + ['kolvd_maxusers = "%d"' % max(total, 64), 'kolvd_firstqueue = "25000"']
    d = Daemon(conf=conf)
    d.start()
    with d.connect(timeout=60) as conn:
        k = 0
        for i in range(total):
            if layout == "block" or i % PER_DEVICE == 0:
                timed(conn, add_line(i + 1, lb.clients[k], up=rate, down=rate))
                k += 1
            else:
                timed(conn, add_line(i + 1, dummy(i), up=1000, down=2000))
    return d


def throughput(lb):
    """Aggregate TCP throughput of 1, 4, 8, 16 flows from distinct
    subscribers, offloads off and on, the unshaped router in the same run."""
    rows = []
    for on in (False, True):
        lb.offloads(on)
        tag = "offloads %s" % ("on" if on else "off")
        unshape(lb)
        base = {n: aggregate(lb, lb.clients[:n]) for n in FLOWS}
        rows.append((tag, "unshaped router", base, None))
        print(json.dumps({"what": tag + ", unshaped", "bits": base}), flush=True)
        for layout in ("block", "spread"):
            d = shaped_daemon(lb, layout, FLOWS[-1])
            try:
                got = {n: aggregate(lb, lb.clients[:n]) for n in FLOWS}
            finally:
                d.cleanup()
            unshape(lb)
            rows.append((tag, "kolvd, subscribers " + ("in one block" if layout == "block"
                                                        else "spread"), got, base))
            print(json.dumps({"what": tag + ", " + layout, "bits": got}), flush=True)
    lb.offloads(False)
    return rows


def print_throughput(rows):
    print("\nAggregate TCP throughput, one flow per subscriber (Gbit/s, median of 3 "
          "[lowest-highest]; ratio: against the unshaped router of the same run)\n")
    print("| offloads | router | " + " | ".join("%d flow%s" % (n, "s" if n > 1 else "")
                                              for n in FLOWS) + " |")
    print("|---|---|" + "---:|" * len(FLOWS))
    for tag, what, got, base in rows:
        cells = []
        for n in FLOWS:
            med, lo, hi = got[n]
            c = "%.1f [%.1f-%.1f]" % (med / 1e9, lo / 1e9, hi / 1e9)
            if base:
                c += " (%.2f)" % (med / max(base[n][0], 1))
            cells.append(c)
        print("| %s | %s | %s |" % (tag.split()[1], what, " | ".join(cells)))


class Busy:
    """A busy loop on every CPU, as on a router whose CPUs have other work."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def busy(lb):
    """16 subscribers at 100 Mbit/s and 64 at 50 Mbit/s at once, offloads
    off, beside a busy loop on every CPU."""
    with Busy():
        return rates(lb, offloads=(False,), loads=((16, 100000), (64, 50000)), tag="busy, ")


def nat(lb):
    """A subscriber behind source NAT: its UDP download (asked for by the
    client, as through NAT it must be) and upload at 20 and 5 Mbit/s,
    offered a third more, 5 s each; then a burst below the rate each way,
    billed by the accounting pass. The unshaped router's rates beside."""
    lb.nat(True)
    out = []
    try:
        ip, other = lb.clients[0], lb.clients[1]
        unshape(lb)
        sent, got = lb.fetch(ip, 26600000, 5)
        base_down = lab.steady_rate(got)
        sent, got = lb.upload(ip, 6650000, 5)
        base_up = lab.steady_rate(got)
        d = Daemon(conf=lb.conf())
        try:
            d.start()
            with d.connect() as conn:
                timed(conn, add_line(1, ip, up=5000, down=20000))
                timed(conn, add_line(2, other, up=5000, down=5000))
            _, got = lb.fetch(ip, 26600000, 5)
            down = lab.steady_rate(got)
            _, got = lb.upload(ip, 6650000, 5)
            up = lab.steady_rate(got)
            out.append(("download, 20 Mbit/s (unshaped router: %.1f Mbit/s offered through)"
                        % (base_down / 1e6), down / 20e6))
            out.append(("upload, 5 Mbit/s (unshaped router: %.1f Mbit/s)" % (base_up / 1e6),
                        up / 5e6))
            upb, _ = lb.upload(other, 1000000, 1)
            downb, got = lb.fetch(other, 2000000, 1)
            want = (upb + got["asked"], downb)
            deadline = time.monotonic() + 75
            billed = None
            while time.monotonic() < deadline:
                for line in d.request("show").splitlines():
                    f = line.split("|")
                    if len(f) == 15 and f[0] == "2":
                        billed = (int(f[9]), int(f[10]))
                if billed == want:
                    break
                time.sleep(0.5)
            out.append(("UDP burst billed, up (bytes sent %d, billed %s)"
                        % (want[0], billed and billed[0]), (billed or (0, 0))[0] / want[0]))
            out.append(("UDP burst billed, down (bytes sent %d, billed %s)"
                        % (want[1], billed and billed[1]), (billed or (0, 0))[1] / want[1]))
        finally:
            d.cleanup()
            unshape(lb)
    finally:
        lb.nat(False)
    return out


def print_nat(out):
    print("\nBehind source NAT (nftables masquerade on the upstream): measured / configured\n")
    print("| what | ratio |")
    print("|---|---:|")
    for what, r in out:
        print("| %s | %.3f |" % (what, r))


def rates(lb, offloads=(False, True), loads=((1, 500000), (1, 1000000), (16, 100000),
                                             (64, 50000)), tag=""):
    """TCP rates held: one subscriber at 500 Mbit/s and 1 Gbit/s, up and
    down; 16 subscribers at 100 Mbit/s at once; 64 at 50 Mbit/s at once.
    Offloads off and on. Ratios of IP rate (goodput scaled to IP bytes) to
    the rate configured."""
    out = []
    prefix = tag
    for on in offloads:
        lb.offloads(on)
        tag = prefix + "offloads %s" % ("on" if on else "off")
        for n, kbit in loads:
            if n > len(lb.clients):
                continue
            d = shaped_daemon(lb, "block", n, rate=kbit)
            try:
                for reverse in (False, True):
                    got = tcp_flows(lb, lb.clients[:n], seconds=4, reverse=reverse, omit=1)
                    ratios = sorted(g * IP_PER_GOODPUT / (kbit * 1000.0) for g in got)
                    out.append((tag, n, kbit, "down" if reverse else "up", ratios))
                    print(json.dumps({"what": tag, "subscribers": n, "kbit": kbit,
                                      "dir": "down" if reverse else "up", "ratios": ratios}),
                          flush=True)
            finally:
                d.cleanup()
            unshape(lb)
    lb.offloads(False)
    return out


def print_rates(out):
    print("\nTCP rates held (IP rate / configured; for many subscribers the lowest, "
          "median and highest subscriber, and the aggregate)\n")
    print("| offloads | load | up | down |")
    print("|---|---|---:|---:|")
    byload = {}
    for tag, n, kbit, way, ratios in out:
        byload.setdefault((tag, n, kbit), {})[way] = ratios

    def cell(r):
        if len(r) == 1:
            return "%.3f" % r[0]
        return "%.3f / %.3f / %.3f, sum %.3f" % (r[0], statistics.median(r), r[-1],
                                                sum(r) / len(r))
    for (tag, n, kbit), ways in byload.items():
        load = ("one subscriber, %s" % ("%d Mbit/s" % (kbit // 1000) if kbit < 1000000
                                        else "1 Gbit/s")) if n == 1 else \
            "%d subscribers at %d Mbit/s at once" % (n, kbit // 1000)
        print("| %s | %s | %s | %s |" % (tag.replace("offloads ", ""), load,
                                         cell(ways.get("up", [0])),
                                         cell(ways.get("down", [0]))))


LATENCY_RATES = [512, 1024, 2048, 20000, 200000, 1000000]  # Kbit/s


def latency_once(lb, ip):
    """Idle and loaded round trips (median, ms) and the bulk flow's IP rate
    (bit/s), upload and download, of client address ip."""
    lb.learn(ip)
    time.sleep(1.5)  # what an earlier run left in the queue is sent
    idle = statistics.median(lab.rtts(lb.ping(ip, 1)) or [0])
    out = {}
    for down in (False, True):
        got, rate = lb.loaded(ip, 3, download=down)
        out["down" if down else "up"] = (idle, statistics.median(got or [0]), rate)
    return out


def latency(lb, runs=2):
    """One bulk TCP flow fills a subscriber's pipe (upload, then download)
    while the subscriber pings the server, for each rate of LATENCY_RATES;
    the unshaped router in the same run. Offloads off."""
    ip = lb.clients[0]
    unshape(lb)
    rows = [("unshaped", [latency_once(lb, ip) for _ in range(runs)])]
    print(json.dumps({"what": "latency, unshaped", "runs": rows[0][1]}), flush=True)
    d = Daemon(conf=lb.conf())
    d.start()
    try:
        for kbit in LATENCY_RATES:
            with d.connect() as conn:
                timed(conn, add_line(1, ip, up=kbit, down=kbit))
            got = [latency_once(lb, ip) for _ in range(runs)]
            with d.connect() as conn:
                timed(conn, "del 1 1")
            rows.append((kbit, got))
            print(json.dumps({"what": "latency", "kbit": kbit, "runs": got}), flush=True)
    finally:
        d.cleanup()
    unshape(lb)
    return rows


def print_latency(rows):
    print("\nRound trip of a ping beside one bulk TCP flow that fills the pipe (ms, median "
          "of each run's pings; runs side by side), and the bulk flow's IP rate / the rate\n")
    print("| rate | way | idle | loaded | added | bulk rate |")
    print("|---|---|---:|---:|---:|---:|")
    for kbit, runs in rows:
        name = kbit if kbit == "unshaped" else (
            "%d kbit/s" % kbit if kbit < 10000 else
            "%g Mbit/s" % (kbit / 1000) if kbit < 1000000 else "1 Gbit/s")
        for way in ("up", "down"):
            cells = [[r[way][0] for r in runs], [r[way][1] for r in runs],
                     [r[way][1] - r[way][0] for r in runs]]
            txt = [" / ".join("%.2f" % v for v in c) for c in cells]
            if kbit == "unshaped":
                rate = " / ".join("%.0f Mbit/s" % (r[way][2] / 1e6) for r in runs)
            else:
                rate = " / ".join("%.3f" % (r[way][2] / (kbit * 1000.0)) for r in runs)
            print("| %s | %s | %s | %s | %s | %s |" % (name, way, txt[0], txt[1], txt[2], rate))


def in_process():
    """bench_linux's figures (ms), or None when it was not built."""
    prog = os.path.join(os.environ.get("KOLVD_BUILD_DIR", ""), "bench", "bench_linux")
    if not os.path.exists(prog):
        return None
    r = subprocess.run([prog, "--benchmark_format=json"], capture_output=True, text=True)
    try:
        runs = json.loads(r.stdout)["benchmarks"]
    except (ValueError, KeyError):
        print("bench_linux: " + r.stderr.strip()[-500:])
        return None
    out = []
    for b in runs:
        n = int(b["name"].split("/")[1])
        if b["name"].startswith("BM_LinuxAccountingPass"):
            out.append(("accounting pass, %d clients" % n, b["real_time"]))
        else:
            for op in ("add", "mod", "del"):
                out.append(("%s of one client at %d clients" % (op, n), b[op + "_ms"]))
    return out


def main():
    why = lab.missing_facility()
    if why:
        print("this kernel cannot run the lab: " + why)
        return 1
    parts = SECTIONS
    if len(sys.argv) > 2:
        parts = sys.argv[2].split(",")
    queues = int(os.environ.get("LAB_QUEUES", "0")) or None
    lb = lab.Lab(clients=64, queues=queues)
    print("links with %d transmit queues each" % lb.queues)
    try:
        if "nat" in parts:
            print_nat(nat(lb))
        if "throughput" in parts:
            print_throughput(throughput(lb))
        if "busy" in parts:
            print_rates(busy(lb))
        if "rates" in parts:
            print_rates(rates(lb))
        if "size" in parts:
            size_figures(lb)
        if "prefixes" in parts:
            prefix_figures(lb)
        if "latency" in parts:
            print_latency(latency(lb))
    finally:
        lb.close()
    return 0


SECTIONS = ["nat", "throughput", "busy", "rates", "size", "prefixes", "latency"]


def size_figures(lb):
    if True:
        figures = []
        for n in SIZES:
            kolvd_run(lb, n, figures)
            figures[-1]["linear_bits"] = linear_run(lb, n)
            print(json.dumps(figures[-1]), flush=True)
        print("\n| clients | kolvd (Mbit/s) | linear u32 rules (Mbit/s) | ratio |")
        print("|---:|---:|---:|---:|")
        for f in figures:
            print("| %d | %.0f | %.0f | %.1f |" % (f["clients"], f["kolvd_bits"] / 1e6,
                                                 f["linear_bits"] / 1e6,
                                                 f["kolvd_bits"] / max(f["linear_bits"], 1)))
        last = figures[-1]
        print("\nat %d clients: add %.2f ms, modify %.2f ms, delete %.2f ms (medians of 50); "
              "filling the table took %.1f s" % (last["clients"], last["add_ms"], last["mod_ms"],
                                                 last["del_ms"], last["fill_s"]))
        print("start with an empty table: %.2f s" % figures[0]["start_s"])
        print("\n| rate | measured / configured |")
        print("|---|---:|")
        for what, ratio in accuracy(lb):
            print("| %s | %.3f |" % (what, ratio))
        inproc = in_process()
        if inproc:
            print("\n| in-process (bench_linux) | ms |")
            print("|---|---:|")
            for what, ms in inproc:
                print("| %s | %.2f |" % (what, ms))


if __name__ == "__main__":
    sys.exit(main())

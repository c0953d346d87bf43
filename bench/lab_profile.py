#!/usr/bin/env python3
"""Where the time goes in the lab: one measurement of bench/linux_lab_bench.py
run under a profile (perf record -g), kolvd and the unshaped router in the
same run, and the profiles' top symbols side by side.

    tests/system/run_in_netns.sh python3 bench/lab_profile.py BUILD_DIR WHAT [OUTDIR]
    python3 bench/lab_profile.py report PERF_DATA_FILE [COMMAND]

WHAT, a comma-separated choice of:
  flows1, flows4, flows16  N TCP uploads from N subscribers at once, offloads
                           off (FLOWS_OFFLOADS=on: on), through three routers
                           one after the other: the unshaped router (the
                           veth links without a qdisc), the same with a
                           NIC's default qdiscs (mq, pfifo_fast per queue),
                           and kolvd with the subscribers' own pipes without
                           a limit side by side. Each: the median of three
                           runs unprofiled, then one run under the profile;
                           then the CPU time per Gbit forwarded by kind of
                           work and by symbol, the three side by side.
  busy64                   64 subscribers at 50 Mbit/s each, uploads, offloads
                           off, a busy loop on every CPU: each subscriber's
                           rate as its receiver read it and as the router
                           sent it (its class's bytes in the middle of the
                           run).
  add1000, add12000        kolvd with that many clients (each with a
                           neighbour entry), then 300 rounds of a client's
                           delete, add, modify, delete and add again over the
                           control connection, the daemon's threads profiled
                           (perf record -p); the medians of the add, modify
                           and delete beside.

report prints a profile taken before again (COMMAND: that command's
samples only).

The perf data files stay in OUTDIR (a new temporary directory by default)
for `perf report -i FILE`. Profiles are taken at 999 Hz on every CPU (the
daemon's requests at 4999 Hz); the shares printed are of the samples that
were not idle (the CPUs' idle loop left out), by symbol, by kind of work,
and by CPU. The load average of the machine is printed with every figure:
other work on the machine shows in the profile as other processes (the "by
command" table) and is left out of the lab's figures.

Figures are printed, never asserted. Needs root and perf.
"""
import collections
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import linux_lab_bench as llb  # sets KOLVD_BUILD_DIR from sys.argv[1]

lab = llb.lab
Daemon = llb.Daemon

# Symbols of a CPU with nothing to do.
IDLE = re.compile(r"^(pv_native_safe_halt|native_safe_halt|default_idle|acpi_safe_halt|"
                  r"acpi_idle_do_entry|cpuidle_enter_state|intel_idle|mwait_idle.*|poll_idle|"
                  r"default_idle_call|do_idle|cpu_startup_entry|amd_e400_idle|"
                  r"arch_cpu_idle|io_idle|halt)$")

WAIT_RTNL = "waits for the rtnetlink lock (one for the whole machine)"
# Kinds of work, by symbol, first match wins.
KINDS = [
    (WAIT_RTNL,
     r"mutex_spin_on_owner|__mutex_lock|mutex_lock_slowpath|osq_lock|kvm_vcpu_is_preempted|"
     r"rtnl_lock"),
    ("spin lock waits and releases", r"queued_spin_lock|_raw_spin_|spin_lock|__pv_queued|"
                                     r"pv_native_safe|native_queued|_raw_read_|_raw_write_"),
    ("HTB", r"^htb_"),
    ("qdisc lookup by handle", r"qdisc_lookup|qdisc_match_from_root|qdisc_leaf|"
                               r"qdisc_hash"),
    ("qdisc (enqueue, run, FIFO, mq)", r"qdisc|^sch_|pfifo|bfifo|^mq_|__dev_xmit_skb|"
                                       r"dev_qdisc|^netif_tx|dev_requeue"),
    ("BPF programs and their map lookups", r"^bpf_|tcf_bpf|cls_bpf|tcx_|^sk_skb|bpf_prog|"
                                           r"htab_|array_map|trie_lookup|lpm_"),
    ("clock reads", r"read_tsc|ktime_get|kvm_clock|pvclock"),
    ("tc classifier chain", r"^tcf_|^tc_run|^tc_classify|clsact|^tc_"),
    ("veth", r"^veth_"),
    ("device transmit", r"dev_queue_xmit|dev_hard_start_xmit|validate_xmit|netdev_pick|"
                        r"netdev_core_pick|skb_tx_hash|xmit_one|netif_skb_features"),
    ("receive and forwarding (IP, routing, netfilter)",
     r"^ip_|^fib_|^nf_|^ipt_|^nft_|netif_receive|netif_rx|__netif_|process_backlog|"
     r"^net_rx|napi|gro|^eth_|^neigh_|^dst_|^rt_|ip_route|skb_dst|ipv4_"),
    ("TCP and sockets", r"^tcp_|^__tcp|^inet_|^__inet|^sock_def|^sock_|^sk_|^__sk|^skb_|"
                        r"^__skb|kfree_skb|"
                        r"^alloc_skb|__alloc_skb|consume_skb|^__kfree|napi_consume|"
                        r"kmem_cache|kmalloc|__slab|slab_|^___slab|^__kmalloc|"
                        r"page_frag|^release_sock|^lock_sock"),
    ("copies and checksums", r"copy|memcpy|memset|csum|memmove"),
    ("netlink, rtnetlink, tc's set-up of a class", r"netlink|^rtnl|^nla_|^nlmsg|^tc_ctl|"
                                                   r"^tc_fill|tcf_block|"
                              r"flow_indr|^tclass|tc_modify|tc_get"),
    ("softirq, scheduler and wake-ups", r"softirq|schedule|^try_to_wake|wake_up|^ttwu|"
                                        r"^enqueue_|^dequeue_|^pick_|update_curr|"
                                        r"^select_task|^__switch|finish_task|hrtimer|"
                                        r"^irq_|^sysvec|apic|raise_softirq|^__wake"),
]
KIND_RE = [(name, re.compile(rx)) for name, rx in KINDS]


def kind_of(sym):
    for name, rx in KIND_RE:
        if rx.search(sym):
            return name
    return "other"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Profile:
    """perf record -a -g over the body of the with statement."""

    def __init__(self, path, freq=999, pid=None):
        self.path = path
        self.freq = freq
        self.what = ["-p", str(pid)] if pid else ["-a"]

    def __enter__(self):
        self.proc = subprocess.Popen(["perf", "record", *self.what, "-g", "-F", str(self.freq),
                                      "-o", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)  # perf has opened its events on every CPU
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=120)


LINE = re.compile(r"^\s*([\d.]+)%\s+(\d+)\s+(\S+)\s+(\S+)\s+\[(.)\]\s+(.*?)\s*$")


def samples(path, comm=None):
    """{(cpu, command, symbol): samples} of a perf data file."""
    cmd = ["perf", "report", "-i", path, "--no-children", "--sort", "cpu,comm,sym", "--stdio",
           "-g", "none", "-n", "--percent-limit", "0"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    got = collections.Counter()
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            _, n, cpu, command, _, sym = m.groups()
            if not comm or command == comm:
                got[(int(cpu), command, sym)] += int(n)
    return got


# The lab's own work: the traffic's endpoints and the softirqs (in whichever
# task they ran; the busy loops are sh). Other commands are other work on
# the machine (another lab's iperf3 cannot be told apart).
LAB = re.compile(r"^(iperf3?|ksoftirqd.*|swapper.*|sh)$")


def busy_only(got, lab_only=False):
    return collections.Counter({k: n for k, n in got.items() if not IDLE.match(k[2])
                                and (not lab_only or LAB.match(k[1]))})


def shares(got, key):
    total = sum(got.values()) or 1
    by = collections.Counter()
    for k, n in got.items():
        by[key(k)] += n
    return [(name, 100.0 * n / total) for name, n in by.most_common()]


def callers(path, sym, comm=None, depth=5):
    """The call chains above one symbol (perf's caller graph, folded), with
    their shares of that symbol's samples."""
    cmd = ["perf", "report", "-i", path, "--no-children", "--sort", "sym", "--stdio",
           "--symbols", sym, "-g", "folded,0,caller"]
    if comm:
        cmd += ["--comms", comm]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    chains = collections.Counter()
    total = 0
    for line in out.splitlines():
        m = re.match(r"^\s*([\d.]+)%\s+(\S+)$", line.strip())
        if not m:
            continue
        pct, chain = float(m.group(1)), m.group(2).split(";")
        chains[";".join(chain[-depth:])] += pct
        total += pct
    return [(c, 100.0 * p / (total or 1)) for c, p in chains.most_common(6)]


def print_profile(title, path, comm=None, top=25, hz=999):
    raw = samples(path, comm)
    every = busy_only(raw)
    got = busy_only(raw, lab_only=not comm)
    n_all, n_busy = sum(raw.values()), sum(every.values())
    ncpu = os.cpu_count() or 1
    print("\n### %s\n" % title)
    if comm:
        print("%d samples of command %s (%.2f s of CPU)\n" % (n_busy, comm, n_busy / hz))
    else:
        print("%d samples on %d CPUs, %d of them not idle (%.1f CPUs busy on average); "
              "other work than the lab's: %.1f %%\n"
              % (n_all, ncpu, n_busy, ncpu * n_busy / max(n_all, 1),
                 100.0 * (n_busy - sum(got.values())) / max(n_busy, 1)))
    print("| symbol | share of busy samples | kind |")
    print("|---|---:|---|")
    for sym, pct in shares(got, lambda k: k[2])[:top]:
        print("| %s | %.1f %% | %s |" % (sym[:70], pct, kind_of(sym)))
    print("\n| kind of work | share |")
    print("|---|---:|")
    for name, pct in shares(got, lambda k: kind_of(k[2])):
        print("| %s | %.1f %% |" % (name, pct))
    if comm:
        waits = collections.Counter({k: n for k, n in got.items()
                                     if kind_of(k[2]) != WAIT_RTNL})
        if 0 < sum(waits.values()) < sum(got.values()):
            print("\nwithout the waits for the rtnetlink lock (%.1f %% of the samples: the "
                  "lock is held by other requests, other daemons' on the machine included):\n"
                  % (100.0 - 100.0 * sum(waits.values()) / sum(got.values())))
            print("| symbol | share | kind |")
            print("|---|---:|---|")
            for sym, pct in shares(waits, lambda k: k[2])[:15]:
                print("| %s | %.1f %% | %s |" % (sym[:70], pct, kind_of(sym)))
        return got
    print("\n| command | share |")
    print("|---|---:|")
    for name, pct in shares(every, lambda k: re.sub(r"[/:]?\d+$", "", k[1]))[:8]:
        print("| %s | %.1f %% |" % (name, pct))
    cpus = collections.Counter()
    for (cpu, _, _), n in every.items():
        cpus[cpu] += n
    per = [cpus.get(c, 0) for c in range(ncpu)]
    allcpu = collections.Counter()
    for (cpu, _, _), n in raw.items():
        allcpu[cpu] += n
    print("\nbusy share of each CPU (%%): %s"
          % " ".join("%d" % (100.0 * per[c] / max(allcpu.get(c, 0), 1)) for c in range(ncpu)))
    return got


def print_callers(path, got, pattern, comm=None):
    """Callers of the symbols matching pattern that hold at least 1 % of the
    busy samples."""
    total = sum(got.values()) or 1
    syms = collections.Counter()
    for k, n in got.items():
        if re.search(pattern, k[2]):
            syms[k[2]] += n
    for sym, n in syms.most_common(4):
        if 100.0 * n / total < 1.0:
            break
        print("\ncalled from, %s (%.1f %%):\n" % (sym, 100.0 * n / total))
        for chain, pct in callers(path, sym, comm):
            print("    %5.1f %%  %s" % (pct, chain.replace(";", " > ")))


# -- the measurements ----------------------------------------------------

ROUTERS = ("unshaped", "mq", "kolvd")
ROUTER_NAMES = {"unshaped": "unshaped router (veth: no qdisc)",
                "mq": "unshaped, mq + pfifo_fast per queue (a NIC's default)",
                "kolvd": "kolvd, own pipes without a limit"}


def default_qdiscs():
    """The qdiscs a multi-queue NIC gets by default: mq, and the default
    qdisc (pfifo_fast) on every transmit queue."""
    for dev in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF):
        subprocess.run(["tc", "qdisc", "replace", "dev", dev, "root", "handle", "1:", "mq"],
                       check=True)


def flows(lb, n, outdir):
    on = os.environ.get("FLOWS_OFFLOADS", "off") == "on"
    lb.offloads(on)
    srcs = lb.clients[:n]
    tag = "%d flow%s, offloads %s" % (n, "s" if n > 1 else "", "on" if on else "off")
    llb.unshape(lb)
    res = {}
    paths = {}
    for router in ROUTERS:
        d = llb.shaped_daemon(lb, "block", n) if router == "kolvd" else None
        if router == "mq":
            default_qdiscs()
        try:
            plain = llb.aggregate(lb, srcs)
            paths[router] = os.path.join(outdir, "flows%d-%s.data" % (n, router))
            with Profile(paths[router]):
                profiled = sum(llb.tcp_flows(lb, srcs))
            res[router] = (plain, profiled, load_average())
        finally:
            if d:
                d.cleanup()
            llb.unshape(lb)
    lb.offloads(False)
    print("\n## %s\n" % tag)
    print("| router | Gbit/s, median of 3 [lowest-highest] | ratio | profiled run, Gbit/s "
          "| ratio | load average |")
    print("|---|---:|---:|---:|---:|---|")
    base = res["unshaped"]
    for router in ROUTERS:
        (med, lo, hi), prof, la = res[router]
        print("| %s | %.2f [%.2f-%.2f] | %.2f | %.2f | %.2f | %s |"
              % (ROUTER_NAMES[router], med / 1e9, lo / 1e9, hi / 1e9, med / max(base[0][0], 1),
                 prof / 1e9, prof / max(base[1], 1), la))
    gots = {}
    for router in ROUTERS:
        gots[router] = print_profile("%s, %s" % (tag, ROUTER_NAMES[router]), paths[router])
        print_callers(paths[router], gots[router], r"queued_spin_lock_slowpath|_raw_spin_lock$|"
                                                   r"_raw_spin_unlock_irqrestore|_raw_spin_lock_bh")
    side_by_side(tag, gots, {r: res[r][1] * 3 / 1e9 for r in res})


def side_by_side(tag, gots, gbits):
    """CPU time per Gbit forwarded (ms; a sample is 1/999 s of one CPU), by
    kind of work and by symbol, the lab's work only, each router beside the
    others."""
    routers = [r for r in ROUTERS if r in gots]

    def per(router, key):
        by = collections.Counter()
        for k, n in gots[router].items():
            by[key(k)] += n
        return {name: n / 999.0 * 1000 / max(gbits[router], 1e-9) for name, n in by.items()}
    print("\n### %s: CPU time per Gbit forwarded (ms), the lab's work\n" % tag)
    print("| kind of work | " + " | ".join(routers) + " | kolvd - unshaped |")
    print("|---|" + "---:|" * (len(routers) + 1))
    kinds = {r: per(r, lambda k: kind_of(k[2])) for r in routers}
    a, b = kinds["unshaped"], kinds["kolvd"]
    for name in sorted(set().union(*kinds.values()), key=lambda x: -(b.get(x, 0) - a.get(x, 0))):
        print("| %s | %s | %+.1f |" % (name, " | ".join("%.1f" % kinds[r].get(name, 0)
                                                         for r in routers),
                                       b.get(name, 0) - a.get(name, 0)))
    print("| all | %s | %+.1f |" % (" | ".join("%.1f" % sum(kinds[r].values()) for r in routers),
                                    sum(b.values()) - sum(a.values())))
    syms = {r: per(r, lambda k: k[2]) for r in routers}
    top = sorted(set().union(*syms.values()),
                 key=lambda x: -max(v.get(x, 0) for v in syms.values()))[:30]
    print("\n| symbol | kind | " + " | ".join(routers) + " |")
    print("|---|---|" + "---:|" * len(routers))
    for sym in top:
        print("| %s | %s | %s |" % (sym, kind_of(sym), " | ".join("%.1f" % syms[r].get(sym, 0)
                                                                  for r in routers)))


def class_bytes(dev):
    """{HTB class: bytes it sent} of an interface's trees (IP bytes: the
    trees' size table counts those)."""
    got, cls = {}, None
    for line in lab.sh("tc", "-s", "class", "show", "dev", dev).stdout.splitlines():
        f = line.split()
        if len(f) > 2 and f[:2] == ["class", "htb"]:
            cls = f[2]
        elif cls and len(f) > 2 and f[0] == "Sent" and f[2] == "bytes":
            got[cls] = int(f[1])
            cls = None
    return got


def busy64(lb, outdir):
    """64 x 50 Mbit/s uploads beside busy loops: each subscriber's rate as
    its receiver (iperf3) read it, and as the router sent it (its class's
    bytes on the upstream interface over a window in the middle of the
    run), under the profile."""
    lb.offloads(False)
    n, kbit = 64, 50000
    d = llb.shaped_daemon(lb, "block", n, rate=kbit)
    path = os.path.join(outdir, "busy64.data")
    box = {}
    try:
        with llb.Busy():
            time.sleep(1)
            with Profile(path):
                t = threading.Thread(target=lambda: box.update(
                    got=llb.tcp_flows(lb, lb.clients[:n], seconds=4, omit=1)))
                t.start()
                time.sleep(2.5)  # the servers listen, every flow runs
                b0, t0 = class_bytes(lab.ROUTER_SERVER_IF), time.monotonic()
                time.sleep(2.5)
                b1, t1 = class_bytes(lab.ROUTER_SERVER_IF), time.monotonic()
                t.join()
            la = load_average()
    finally:
        d.cleanup()
        llb.unshape(lb)
    rate = kbit * 1000.0
    r = sorted(g * llb.IP_PER_GOODPUT / rate for g in box["got"])
    sent = sorted(v for v in ((b1[h] - b0.get(h, 0)) * 8 / (t1 - t0) / rate for h in b1)
                  if v > 0.01)
    print("\n## 64 subscribers at 50 Mbit/s, uploads, offloads off, a busy loop on every CPU\n")
    print("(load average %s)\n" % la)
    print("| measured | lowest | median | highest | mean | below 0.97 | above 1.03 |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for what, v in (("at the receiver (iperf3, 4 s after the first)", r),
                    ("as the router sent it (class bytes, %.1f s in the middle)" % (t1 - t0),
                     sent)):
        if v:
            print("| %s | %.3f | %.3f | %.3f | %.3f | %d | %d |"
                  % (what, v[0], statistics.median(v), v[-1], sum(v) / len(v),
                     sum(x < 0.97 for x in v), sum(x > 1.03 for x in v)))
    print("\n%d classes sent" % len(sent))
    got = print_profile("64 x 50 Mbit/s beside busy loops, kolvd", path)
    print_callers(path, got, r"queued_spin_lock_slowpath|_raw_spin_unlock_irqrestore")


ROUNDS = 300
OPS_HZ = 4999  # the daemon's work is short: sampled more often


def ops(lb, n, outdir):
    """n clients, then ROUNDS rounds of delete, add, modify, delete and add of
    the last client, profiled."""
    llb.learn(n - 1)
    conf = lb.conf() + ['kolvd_maxusers = "%d"' % max(n, 64), 'kolvd_firstqueue = "25000"']
    d = Daemon(conf=conf)
    d.start()
    path = os.path.join(outdir, "add%d.data" % n)
    adds, mods, dels = [], [], []
    try:
        with d.connect(timeout=60) as conn:
            t = time.perf_counter()
            for i in range(n - 1):
                llb.timed(conn, llb.add_line(i + 1, llb.dummy(i), up=1000, down=2000))
            fill = time.perf_counter() - t
            llb.timed(conn, llb.add_line(n, lb.clients[0]))
            # The daemon's threads only (other daemons may run on the machine),
            # the kernel's work for its requests included.
            with Profile(path, freq=OPS_HZ, pid=d.pid()):
                for k in range(ROUNDS):
                    ip = "10.200.0.%d" % (k % 250 + 1)
                    conn.request("del %d 1" % n)
                    adds.append(llb.timed(conn, llb.add_line(n, ip, up=1000, down=2000)))
                    mods.append(llb.timed(conn, "mod %d 1 1 1 1500 2500" % n))
                    dels.append(llb.timed(conn, "del %d 1" % n))
                    llb.timed(conn, llb.add_line(n, lb.clients[0]))
            la = load_average()
        qdiscs = {dev: sum(1 for _ in lab.sh("tc", "qdisc", "show", "dev", dev)
                           .stdout.splitlines())
                  for dev in (lab.ROUTER_CLIENT_IF, lab.ROUTER_SERVER_IF)}
    finally:
        d.cleanup()
        llb.unshape(lb)
    print("\n## %d clients: add, modify, delete over the control connection\n" % n)
    print("add %.2f ms, modify %.2f ms, delete %.2f ms (medians of %d); filling took %.1f s; "
          "qdiscs per interface %s (load average %s)"
          % (statistics.median(adds) * 1e3, statistics.median(mods) * 1e3,
             statistics.median(dels) * 1e3, ROUNDS, fill,
             ", ".join("%s %d" % kv for kv in qdiscs.items()), la))
    got = print_profile("%d clients, %d rounds of del, add, mod, del, add: the daemon"
                        % (n, ROUNDS), path, comm="kolvd", top=30, hz=OPS_HZ)
    print_callers(path, got, r"qdisc_match_from_root|qdisc_lookup|^htb_|flow_indr|"
                             r"tc_ctl_tclass|tc_modify_qdisc|_raw_spin_unlock_irqrestore|"
                             r"mutex_spin_on_owner",
                  comm="kolvd")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    if sys.argv[1] == "report":
        # A profile taken before, printed again: report FILE [COMMAND].
        comm = sys.argv[3] if len(sys.argv) > 3 else None
        got = print_profile(sys.argv[2], sys.argv[2], comm=comm, top=30)
        print_callers(sys.argv[2], got, r"qdisc_match_from_root|qdisc_lookup|^htb_|"
                                        r"mutex_spin_on_owner|"
                                        r"queued_spin_lock_slowpath|_raw_spin_unlock_irqrestore",
                      comm=comm)
        return 0
    why = lab.missing_facility()
    if why:
        print("this kernel cannot run the lab: " + why)
        return 1
    what = sys.argv[2].split(",")
    outdir = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="kolvd-profile-")
    os.makedirs(outdir, exist_ok=True)
    queues = int(os.environ.get("LAB_QUEUES", "0")) or None
    lb = lab.Lab(clients=64, queues=queues)
    print("links with %d transmit queues each; perf data in %s; load average %s"
          % (lb.queues, outdir, load_average()))
    try:
        for w in what:
            if w.startswith("flows"):
                flows(lb, int(w[5:]), outdir)
            elif w == "busy64":
                busy64(lb, outdir)
            elif w.startswith("add"):
                ops(lb, int(w[3:]), outdir)
            else:
                print("unknown measurement: " + w)
    finally:
        lb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

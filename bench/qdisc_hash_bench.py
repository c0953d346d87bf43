#!/usr/bin/env python3
"""What a class change costs the kernel beside many leaf FIFOs, and what it
would cost if the trees' handles kept out of the FIFOs' hash buckets.

The kernel finds a qdisc by handle in its device's hash of qdiscs (16
buckets) and puts a new entry at the head of its bucket; kolvd's trees (an
HTB root under each transmit queue of an mq root, handles 1: to N:) are
made first, its leaf FIFOs (handle minor:, one per class) after them. On a
veth pair with 15 transmit queues in a namespace of its own, this builds
the same objects without kolvd, twice:

  as kolvd builds them      trees 1: to 15:, FIFO handles = the class minors;
  trees in one bucket       the trees' majors all hashing into one bucket,
                            the FIFOs' majors into the other 15;

then times a batch of class changes (tc class change, rate only: what a
modify of a kept class asks) and of FIFO changes (tc qdisc replace of an
existing leaf with its own handle), each under perf: the CPU time in the
kernel's lookup of a qdisc by handle (qdisc_match_from_root) is told
apart from the waits for the rtnetlink lock, which other daemons on the
machine hold as well.

    tests/system/run_in_netns.sh python3 bench/qdisc_hash_bench.py [CLASSES]

CLASSES: the leaf FIFOs on the device (24000 by default: one interface of
kolvd's at 12,000 clients). Figures are printed, never asserted. Needs root.
"""
import os
import subprocess
import sys
import tempfile
import time

QUEUES = 15
GOLDEN = 0x61C88647  # the kernel's hash_32 multiplier


def bucket(major):
    """The bucket of handle major:0 in a device's 16-bucket qdisc hash."""
    return ((major << 16) * GOLDEN & 0xffffffff) >> 28


HZ = 4999
# Waiting for the rtnetlink lock, which every namespace's qdisc and class
# changes take (other daemons' on the machine too).
WAITS = ("mutex_spin_on_owner", "osq_lock", "__mutex_lock", "kvm_vcpu_is_preempted")


def batch(lines, profile=False):
    """Wall time of one tc -batch of lines; profiled: the CPU time (s) it
    spent in qdisc_match_from_root, its CPU time besides the waits for the
    rtnetlink lock, those waits, and the wall time."""
    with tempfile.NamedTemporaryFile("w", suffix=".tc", delete=False) as f:
        f.write("".join(l + "\n" for l in lines))
        path = f.name
    cmd = ["tc", "-batch", path]
    data = path + ".perf"
    if profile:
        cmd = ["perf", "record", "-F", str(HZ), "-o", data, "--"] + cmd
    t = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True)
    dt = time.perf_counter() - t
    os.unlink(path)
    if not profile:
        return dt
    out = subprocess.run(["perf", "report", "-i", data, "--sort", "sym", "--stdio", "-n",
                          "--percent-limit", "0"], capture_output=True, text=True).stdout
    os.unlink(data)
    lookup = wait = total = 0
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 4 and f[0].endswith("%") and f[1].isdigit():
            n = int(f[1])
            total += n
            if f[3] == "qdisc_match_from_root":
                lookup += n
            elif any(w in f[3] for w in WAITS):
                wait += n
    return lookup / HZ, (total - wait) / HZ, wait / HZ, dt


def layout(kind, n):
    """(tree majors, [(tree major, class minor, FIFO major)])."""
    if kind == "kolvd":
        trees = list(range(1, QUEUES + 1))
        return trees, [(trees[i % QUEUES], 0x100 + i, 0x100 + i) for i in range(n)]
    home = bucket(1)
    trees = [m for m in range(1, 0xfff0) if bucket(m) == home][:QUEUES]
    fifo = (m for m in range(0x100, 0xfff0) if bucket(m) != home and m not in trees)
    return trees, [(trees[i % QUEUES], 0x100 + i, next(fifo)) for i in range(n)]


def run(kind, n, dev="kqh0", changes=2000):
    subprocess.run(["ip", "link", "del", dev], capture_output=True)
    subprocess.run(["ip", "link", "add", dev, "numtxqueues", str(QUEUES), "type", "veth",
                    "peer", "name", dev + "p"], check=True)
    try:
        trees, classes = layout(kind, n)
        setup = ["qdisc replace dev %s root handle fffe: mq" % dev]
        for q, t in enumerate(trees):
            setup.append("qdisc add dev %s parent fffe:%x handle %x: htb" % (dev, q + 1, t))
        t_make = batch(setup + ["class add dev %s parent %x: classid %x:%x htb rate 1mbit"
                                % (dev, t, t, m) for t, m, _ in classes])
        t_fifo = batch(["qdisc add dev %s parent %x:%x handle %x: bfifo limit 75000"
                        % (dev, t, m, f) for t, m, f in classes])
        pick = [classes[(i * 7919) % n] for i in range(changes)]
        t_class = batch(["class change dev %s parent %x: classid %x:%x htb rate %dkbit"
                         % (dev, t, t, m, 1000 + i % 7) for i, (t, m, _) in enumerate(pick)],
                        profile=True)
        t_leaf = batch(["qdisc replace dev %s parent %x:%x handle %x: bfifo limit %d"
                        % (dev, t, m, f, 75000 + i % 7) for i, (t, m, f) in enumerate(pick)],
                       profile=True)
        per = {}
        for t, _, f in classes:
            per.setdefault(bucket(f), 0)
            per[bucket(f)] += 1
        shared = sum(per.get(bucket(t), 0) for t in set(trees)) / len(set(bucket(t)
                                                                            for t in trees))
        return {"make": t_make / n, "fifo": t_fifo / n, "shared": shared,
                "class": [v / changes for v in t_class], "leaf": [v / changes for v in t_leaf]}
    finally:
        subprocess.run(["ip", "link", "del", dev], capture_output=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 24000
    with open("/proc/loadavg") as f:
        print("%d classes with a FIFO each on one device of %d transmit queues; load average %s"
              % (n, QUEUES, " ".join(f.read().split()[:3])), flush=True)
    print("\nPer request, µs: making a class or a FIFO, the wall time of tc -batch (tc's "
          "own work and any wait for the rtnetlink lock included); of a change, tc's CPU "
          "time in the kernel's lookup of a qdisc by handle, its CPU time besides the waits "
          "for the rtnetlink lock, those waits (other daemons' holds), and the wall "
          "time\n", flush=True)
    print("| layout | FIFOs in a tree's bucket | class made | FIFO made | class change: "
          "lookup / CPU / lock wait / wall | FIFO change: lookup / CPU / lock wait / wall |")
    print("|---|---:|---:|---:|---:|---:|")
    for kind, name in (("kolvd", "as kolvd builds them"), ("apart", "trees in one bucket")):
        r = run(kind, n)
        print("| %s | %.0f | %.0f | %.0f | %s | %s |"
              % (name, r["shared"], r["make"] * 1e6, r["fifo"] * 1e6,
                 " / ".join("%.0f" % (v * 1e6) for v in r["class"]),
                 " / ".join("%.0f" % (v * 1e6) for v in r["leaf"])), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

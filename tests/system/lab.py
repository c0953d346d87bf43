"""A lab of network namespaces for the linux kernel: a client side and a
server side, each a namespace of its own (held by a sleeping process, so
nothing is named on the host), joined by veth pairs to the router: the
namespace the lab is made in, where kolvd runs with "kolvd_kernel" "linux".

    client ns            router ns (kolvd)              server ns
    lc1 10.1.0.5..  ---  lc0 10.1.0.1 | ls0 10.2.0.1 --- ls1 10.2.0.2

Each client address has an IPv6 address beside it, in a /64 of its own
(2001:db8:100:1::5 for the first: prefix6(i) is its /64) on the client
link's /56; the server is 2001:db8:2::2. The router forwards IPv6 without
NAT. The neighbours of the client link are pinned (permanent entries), so
that no neighbour discovery of a client's address comes between a test's
traffic and what kolvd counted.

The links have a transmit and receive queue per CPU, as router NICs have
(queues=1: a single queue). Offloads are off on every link, so that each
packet on the wire is one packet for the classifier and the shaper
(offloads(True) turns them on). nat(True) makes the router masquerade what
leaves ls0, as a router behind one public address does: the server sees
10.2.0.1 only.
"""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TRAFFIC = os.path.join(HERE, "lab_traffic.py")

ROUTER_CLIENT_IF = "lc0"
ROUTER_SERVER_IF = "ls0"
SERVER_IP = "10.2.0.2"
CLIENT_NET = "10.1.0.%d"
SERVER_IP6 = "2001:db8:2::2"
ROUTER_CLIENT_IP6 = "2001:db8:100::1"


def client_ip6(i):
    """The IPv6 address of client i (from 0), beside clients[i]."""
    return "2001:db8:100:%x::5" % (i + 1)


def prefix6(i):
    """The /64 that client i's IPv6 address is in."""
    return "2001:db8:100:%x::/64" % (i + 1)


def sh(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True)


def ifb_devices():
    """IFB devices ("kolvd" and a number) here: earlier builds made them.
    (The link list, not /sys: sysfs shows the namespace it was mounted
    in.)"""
    names = []
    for line in sh("ip", "-o", "link", "show").stdout.splitlines():
        name = line.split(":")[1].strip().split("@")[0]
        if name.startswith("kolvd") and name[5:].isdigit():
            names.append(name)
    return sorted(names, key=lambda n: int(n[5:]))


def htb_classes(dev=ROUTER_CLIENT_IF):
    """The HTB classes of an interface's trees (tc's text, one line each)."""
    return "".join(l + "\n" for l in sh("tc", "class", "show", "dev", dev).stdout.splitlines()
                   if l.startswith("class htb"))


def trees(dev=ROUTER_CLIENT_IF):
    """The HTB majors of an interface's trees: one per transmit queue."""
    return sorted({int(l.split()[2].split(":")[0], 16)
                   for l in sh("tc", "qdisc", "show", "dev", dev).stdout.splitlines()
                   if l.startswith("qdisc htb")})


def missing_facility():
    """Why the lab cannot run on this kernel (veth, mq, htb, bpf), or None."""
    probe = "kolvdpr%d" % (os.getpid() % 100000)
    r = sh("ip", "link", "add", probe, "numtxqueues", "2", "numrxqueues", "2", "type", "veth",
           "peer", "name", probe + "p", check=False)
    if r.returncode != 0:
        return "no veth device: " + r.stderr.strip()
    try:
        r = sh("tc", "qdisc", "add", "dev", probe, "root", "handle", "fffe:", "mq", check=False)
        if r.returncode != 0:
            return "no mq qdisc: " + r.stderr.strip()
        r = sh("tc", "qdisc", "add", "dev", probe, "parent", "fffe:1", "handle", "1:", "htb",
               check=False)
        if r.returncode != 0:
            return "no htb qdisc: " + r.stderr.strip()
        r = sh("tc", "qdisc", "add", "dev", probe, "clsact", check=False)
        if r.returncode != 0:
            return "no clsact qdisc: " + r.stderr.strip()
    finally:
        sh("ip", "link", "del", probe, check=False)
    if not os.path.exists("/proc/sys/kernel/bpf_stats_enabled"):
        return "no bpf in this kernel"
    return None


class Ns:
    """A network namespace held by a sleeping process."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.pid = self.proc.pid
        # The namespace exists once the process runs in it.
        mine = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            try:
                if os.readlink("/proc/%d/ns/net" % self.pid) != mine:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.01)

    def cmd(self, *args):
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + list(args)

    def run(self, *args, check=True):
        return subprocess.run(self.cmd(*args), check=check, capture_output=True, text=True)

    def popen(self, *args):
        return subprocess.Popen(self.cmd(*args), stdout=subprocess.PIPE, text=True)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Lab:
    def __init__(self, clients=4, queues=None):
        self.client = Ns()
        self.server = Ns()
        self.clients = [CLIENT_NET % (5 + i) for i in range(clients)]
        self.queues = queues or os.cpu_count() or 1
        q = str(self.queues)
        for a, b, ns in ((ROUTER_CLIENT_IF, "lc1", self.client),
                         (ROUTER_SERVER_IF, "ls1", self.server)):
            sh("ip", "link", "add", a, "numtxqueues", q, "numrxqueues", q, "type", "veth",
               "peer", "name", b, "numtxqueues", q, "numrxqueues", q)
            sh("ip", "link", "set", b, "netns", str(ns.pid))
            for dev, where in ((a, None), (b, ns)):
                run = where.run if where else (lambda *c, check=True: sh(*c, check=check))
                run("ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off", check=False)
                run("ip", "link", "set", dev, "up")
        sh("ip", "addr", "add", "10.1.0.1/24", "dev", ROUTER_CLIENT_IF)
        self.peers = (("lc1", self.client), ("ls1", self.server))
        sh("ip", "addr", "add", "10.2.0.1/24", "dev", ROUTER_SERVER_IF)
        with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
            f.write("1\n")
        for ns in (self.client, self.server):
            ns.run("ip", "link", "set", "lo", "up")
        for ip in self.clients:
            self.client.run("ip", "addr", "add", ip + "/24", "dev", "lc1")
        self.client.run("ip", "route", "add", "default", "via", "10.1.0.1")
        self.server.run("ip", "addr", "add", SERVER_IP + "/24", "dev", "ls1")
        self.server.run("ip", "route", "add", "default", "via", "10.2.0.1")
        self.clients6 = [client_ip6(i) for i in range(clients)]
        self.ipv6 = os.path.exists("/proc/sys/net/ipv6")
        if self.ipv6:
            self.setup_ipv6()

    def setup_ipv6(self):
        sh("ip", "-6", "addr", "add", ROUTER_CLIENT_IP6 + "/56", "dev", ROUTER_CLIENT_IF, "nodad")
        sh("ip", "-6", "addr", "add", "2001:db8:2::1/64", "dev", ROUTER_SERVER_IF, "nodad")
        with open("/proc/sys/net/ipv6/conf/all/forwarding", "w") as f:
            f.write("1\n")
        for ip in self.clients6:
            self.client.run("ip", "-6", "addr", "add", ip + "/56", "dev", "lc1", "nodad")
        self.client.run("ip", "-6", "route", "add", "default", "via", ROUTER_CLIENT_IP6)
        self.server.run("ip", "-6", "addr", "add", SERVER_IP6 + "/64", "dev", "ls1", "nodad")
        self.server.run("ip", "-6", "route", "add", "default", "via", "2001:db8:2::1")

        def mac(run, dev):
            return json.loads(run("ip", "-j", "link", "show", "dev", dev).stdout)[0]["address"]
        router_mac = mac(lambda *c: sh(*c), ROUTER_CLIENT_IF)
        client_mac = mac(self.client.run, "lc1")
        self.client.run("ip", "-6", "neigh", "replace", ROUTER_CLIENT_IP6, "lladdr", router_mac,
                        "nud", "permanent", "dev", "lc1")
        for ip in self.clients6:
            sh("ip", "-6", "neigh", "replace", ip, "lladdr", client_mac, "nud", "permanent",
               "dev", ROUTER_CLIENT_IF)

    def offloads(self, on):
        """Segmentation and receive offloads on every link of the lab on or
        off: on, the stack hands merged packets of up to 64 KB through the
        router (as on a router with capable cards); off, every packet on the
        wire is one packet for the classifier and the shaper."""
        state = "on" if on else "off"
        for dev, ns in ((ROUTER_CLIENT_IF, None), (ROUTER_SERVER_IF, None)) + self.peers:
            run = ns.run if ns else (lambda *c, check=True: sh(*c, check=check))
            run("ethtool", "-K", dev, "tso", state, "gso", state, "gro", state, check=False)

    def nat(self, on):
        """Source NAT (masquerade) of what leaves the router on ls0, or
        none."""
        sh("nft", "delete", "table", "ip", "kolvdlab", check=False)
        if on:
            sh("nft", "add", "table", "ip", "kolvdlab")
            sh("nft", "add", "chain", "ip", "kolvdlab", "post",
               "{ type nat hook postrouting priority 100 ; }")
            sh("nft", "add", "rule", "ip", "kolvdlab", "post", "oifname", ROUTER_SERVER_IF,
               "masquerade")

    def close(self):
        sh("nft", "delete", "table", "ip", "kolvdlab", check=False)
        for ns in (self.client, self.server):
            ns.close()
        for dev in (ROUTER_CLIENT_IF, ROUTER_SERVER_IF):
            sh("ip", "link", "del", dev, check=False)

    def conf(self):
        return ['kolvd_kernel = "linux"',
                'kolvd_interfaces = "%s %s"' % (ROUTER_CLIENT_IF, ROUTER_SERVER_IF)]

    def learn(self, ip):
        """Makes the router learn a client's MAC address (one ping)."""
        self.client.run("ping", "-c", "1", "-W", "1", "-I", ip, "10.1.0.1", check=False)

    # -- traffic ---------------------------------------------------------
    def udp(self, flows, seconds, size=1428):
        """Sends UDP flows at once; flows: list of (src ns, src ip, dst ns,
        dst ip, bits per second). Returns, per flow, (sent IP bytes, the
        receiver's result)."""
        port = 40000
        recvs, sends = [], []
        for i, (sns, src, dns, dst, bits) in enumerate(flows):
            recvs.append(dns.popen(sys.executable, TRAFFIC, "recv", str(port + i),
                                   str(seconds + 1.5), *(["6"] if ":" in dst else [])))
        time.sleep(0.3)
        for i, (sns, src, dns, dst, bits) in enumerate(flows):
            sends.append(sns.popen(sys.executable, TRAFFIC, "send", src, dst, str(port + i),
                                   str(bits), str(size), str(seconds)))
        out = []
        for s, r in zip(sends, recvs):
            sent = json.loads(s.communicate()[0])["sent"]
            got = json.loads(r.communicate()[0])
            out.append((sent, got))
        return out

    def fetch(self, ip, bits, seconds, size=1428, port=41000):
        """A download that the client asks for, as through NAT it must: one
        datagram of 100 IP bytes up, then the server's flow down to where
        it came from. Returns (sent IP bytes, the receiver's result, with
        "asked": the request's IP bytes, and "peer": the address the
        server saw)."""
        srv = self.server.popen(sys.executable, TRAFFIC, "serve", str(port), str(bits), str(size),
                                str(seconds))
        time.sleep(0.3)
        cli = self.client.popen(sys.executable, TRAFFIC, "fetch", ip, SERVER_IP, str(port),
                                str(seconds + 1.5))
        got = json.loads(cli.communicate()[0])
        served = json.loads(srv.communicate()[0])
        got["peer"] = served["peer"]
        return served["sent"], got

    def upload(self, ip, bits, seconds, size=1428):
        return self.udp([(self.client, ip, self.server, SERVER_IP, bits)], seconds, size)[0]

    def download(self, ip, bits, seconds, size=1428):
        return self.udp([(self.server, SERVER_IP, self.client, ip, bits)], seconds, size)[0]

    def ping(self, ip, seconds, interval=0.05):
        """Starts pings from client address ip to the server, one every
        interval seconds for about seconds; rtts(proc) reads their round
        trips."""
        count = max(1, int(seconds / interval))
        return self.client.popen("ping", "-n", "-I", ip, "-i", str(interval), "-c", str(count),
                                 "-W", "2", SERVER_IP)

    def bulk(self, ip, seconds, download=False, port=5401):
        """Starts one bulk TCP flow (iperf3) between client address ip and
        the server (its IPv6 address for an IPv6 ip) for seconds, upload or
        download; bulk_rate(flow) waits for it and gives its goodput in
        bit/s."""
        srv = self.server.popen("iperf3", "-s", "-1", "-J", "-p", str(port))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if ":%d " % port in self.server.run("ss", "-ltnH").stdout:
                break
            time.sleep(0.05)
        extra = ["-R"] if download else []
        server = SERVER_IP6 if ":" in ip else SERVER_IP
        cli = self.client.popen("iperf3", "-c", server, "-p", str(port), "-B", ip, "-t",
                                str(seconds), "-J", *extra)
        return srv, cli, seconds

    def ip_sent(self, dev):
        """The IP bytes and packets the router has sent on its interface dev
        so far (Ethernet headers left out)."""
        st = json.loads(sh("ip", "-j", "-s", "link", "show", "dev", dev).stdout)[0]
        tx = st["stats64"]["tx"]
        return tx["bytes"] - 14 * tx["packets"], tx["packets"]

    def loaded(self, ip, seconds=4, download=False, interval=0.05):
        """One bulk TCP flow fills client address ip's pipe (upload or
        download) while pings from ip measure the round trip. Returns the
        pings' round trips (ms) and the bulk flow's IP rate (bit/s) as the
        router sent it meanwhile (its interface's IP bytes less the pings')."""
        flow = self.bulk(ip, seconds + 3, download=download)
        time.sleep(1.5)
        dev = ROUTER_CLIENT_IF if download else ROUTER_SERVER_IF
        b0, _ = self.ip_sent(dev)
        t0 = time.monotonic()
        p = self.ping(ip, seconds, interval)
        got = rtts(p)
        b1, _ = self.ip_sent(dev)
        t1 = time.monotonic()
        bulk_rate(flow, download)
        ping_bytes = 84 * len(got)  # 56 bytes of data, ICMP and IP headers
        return got, (b1 - b0 - ping_bytes) * 8 / (t1 - t0)

def rtts(proc, timeout=60):
    """The round trips (ms) of a ping started by Lab.ping."""
    out = proc.communicate(timeout=timeout)[0]
    return [float(line.split("time=")[1].split()[0]) for line in out.splitlines()
            if "time=" in line]


def bulk_rate(flow, download=False):
    """The goodput (bit/s) of a flow started by Lab.bulk, as its receiver
    saw it second by second, the first second (the start) and the last left
    out (in that one the receiver still takes what the queue held when the
    sender stopped: at 512 kbit/s a few full frames are several per cent of
    a second's traffic); 0 if it failed."""
    srv, cli, seconds = flow
    try:
        out = cli.communicate(timeout=seconds + 60)[0]
        sout = srv.communicate(timeout=10)[0]
        got = json.loads(out if download else sout)
        steady = [i["sum"] for i in got["intervals"]][1:-1]
        return sum(s["bytes"] for s in steady) * 8 / sum(s["seconds"] for s in steady)
    except (ValueError, KeyError, ZeroDivisionError, subprocess.TimeoutExpired):
        cli.kill()
        srv.kill()
        return 0.0


def ip_rate(goodput):
    """The IP rate of a TCP flow of full-size segments: 1500 IP bytes carry
    1448 bytes of payload (TCP timestamps on)."""
    return goodput * 1500 / 1448


def steady_rate(result, skip=0.5):
    """Bits per second of a receiver's result, after the first skip seconds
    (the shaper's burst and the start-up)."""
    marks = result["t"]
    if len(marks) < 2:
        return 0.0
    t0 = marks[0][0] + skip
    first = next((m for m in marks if m[0] >= t0), None)
    last = marks[-1]
    if not first or last[0] <= first[0]:
        return 0.0
    return (last[1] - first[1]) * 8.0 / (last[0] - first[0])


def demo():
    """scripts/lab.sh: a lab, kolvd on the linux kernel, two clients shaped."""
    sys.path.insert(0, HERE)
    from harness import Daemon
    why = missing_facility()
    if why:
        print("this kernel cannot run the lab: " + why)
        return 1
    lab = Lab(clients=2)
    d = Daemon(conf=lab.conf())
    try:
        d.start()
        a, b = lab.clients
        print("kolvd runs in the router namespace; adding two clients:")
        for n, ip, up, down in ((1, a, 1000, 2000), (2, b, 5000, 10000)):
            line = "add %d lab%d %s 1 1 %d %d 0 0 0 0 0" % (n, n, ip, up, down)
            print("  " + line, "->", d.request(line).split("\n")[0])
        for ip, up, down in ((a, 1000, 2000), (b, 5000, 10000)):
            _, r = lab.upload(ip, up * 1500, 3)
            _, s = lab.download(ip, down * 1500, 3)
            print("  %s: upload %.0f kbit/s (configured %d), download %.0f kbit/s (configured %d)"
                  % (ip, steady_rate(r) / 1000, up, steady_rate(s) / 1000, down))
        print("waiting for the accounting pass (every 30 s) ...")
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            if any(f.split("|")[9:11] != ["0", "0"] for f in d.request("show").splitlines()
                   if f.count("|") == 14):
                break
            time.sleep(0.5)
        print("info (bytes up and down are fields 10 and 11):")
        for line in d.request("info").splitlines():
            print("  " + line)
        cmds = [["tc", "class", "show", "dev", ROUTER_CLIENT_IF],
                ["tc", "filter", "show", "dev", ROUTER_CLIENT_IF, "ingress"],
                ["tc", "filter", "show", "dev", ROUTER_CLIENT_IF, "egress"]]
        for cmd in cmds:
            out = sh(*cmd, check=False).stdout.rstrip()
            if out:
                print("$ " + " ".join(cmd))
                print(out)
        return 0
    finally:
        d.cleanup()
        lab.close()


if __name__ == "__main__":
    sys.exit(demo())

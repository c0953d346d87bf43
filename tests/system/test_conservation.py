"""Conservation under load: for about a minute, traffic goes through the
clients' rules (the console's "traffic") while adds, modifies, deletes,
"show", "info" (some from peers that vanish, some from peers that stall),
reloads that grow the table and accounting passes (forced with "clock
advance") run at once from several threads, with static ARP entries made
and removed as the network learns MAC addresses. At the end, after a last
pass and "info", the bytes that "info" reported for each client address
over the whole run equal, to the byte, the bytes that the kernel counted on
that address's rules while it was in the table.

The test's books, per address (every add uses an address never used
before, so an address names one client's slot for the whole run):
- injected: the bytes of every "traffic" whose answer named a client rule.
  A packet from or to the address can only be decided by that address's
  rules (old or new ones during a modify); one that the console answers
  with another rule (the address has no rules yet, or no more) is counted
  for nobody. A live address whose packet no client rule decides is a
  fault: a modify makes the new rules before the old ones go.
- reported: the counters of the address's record lines in every "info"
  answer that the test read.
A delete drops the counters of the slot and the bytes its rules counted
since the last pass (the daemon reports no deleted client). Most clients
are therefore deleted once their books are closed: the test stops sending
them traffic, waits for the packets already sent, and waits until
everything they were sent has been reported; their books must balance like
the others'. The rest are deleted while their traffic flows; for them the
test checks that no more was reported than sent, and that no listing asked
for after the delete's answer shows them.

A peer that vanishes after the daemon wrote record lines into its socket
takes their bytes with it, unseen by the daemon (its writes succeeded) and
by the test. The vanishing "info" peers therefore vanish before the daemon
can write a record line: the request and the end of the connection go out
together (TCP_CORK), so that the daemon's first write, "+OK", reaches a
closed socket, which answers with a reset, and every record line after it
fails and its bytes are put back. The peers that read half an answer and
vanish do it on "show", which takes nothing; the peers that read half an
"info" come back for the rest after a pause.

KOLVD_CONSERVATION_SECONDS sets the length of the load (default 60)."""

import os
import random
import socket
import sys
import threading
import time

from harness import DaemonTest, main, wait_for

SECONDS = float(os.environ.get("KOLVD_CONSERVATION_SECONDS", "60"))
FIRST_RULE = 100
FAR = "198.51.100.7"    # the other end of every packet
# The reloads grow the table along these. The listings copy the table 256
# slots at a time: with this many clients, changes and reloads also come
# between two copies of one listing.
# The first size is below the population the churn aims at: the table
# fills up (adds refused, a modify takes the one spare firewall id) until
# the reloads grow it.
MAXUSERS = [260, 300, 340, 400, 460]
POPULATION = 290         # addresses the churn keeps in the table, about
START = 250              # clients added before the load begins
OK = "+OK\n#END#\n"
ERR = "-ERR\n#END#\n"
END = b"#END#\n"


class Link:
    """One control connection, reopened when it is lost. A request that
    got no answer at all is sent again: its connection was still waiting
    in the listener's queue when a reload closed the listener, so the
    daemon never read it."""

    def __init__(self, port, stats):
        self.port = port
        self.stats = stats
        self.sock = None

    def _open(self):
        def opened():
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=120)
                return True
            except ConnectionRefusedError:
                return False        # a reload has the listener closed
        wait_for(opened, timeout=60, step=0.01, what="the listener")

    def request(self, line):
        for _ in range(100):
            if self.sock is None:
                self._open()
            data = b""
            try:
                self.sock.sendall(line.encode() + b"\n")
                while not (data.endswith(END) and (data == END or data.endswith(b"\n" + END))):
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except ConnectionError:
                pass
            if data.endswith(END):
                self.stats.count(line.split()[0])
                return data.decode("latin-1")
            if data:
                raise AssertionError("answer to %r cut short: %r" % (line, data))
            self.close()
        raise AssertionError("no answer to %r" % line)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class Console:
    """A connection to the simulated kernel's console, kept open."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(120)
        self.sock.connect(path)
        self.buf = b""

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            i = self.buf.find(END)
            if i >= 0 and (i == 0 or self.buf[i - 1:i] == b"\n"):
                out, self.buf = self.buf[:i], self.buf[i + len(END):]
                return out.decode().splitlines()
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("console closed")
            self.buf += chunk

    def close(self):
        self.sock.close()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = {}

    def count(self, what, k=1):
        with self.lock:
            self.n[what] = self.n.get(what, 0) + k

    def get(self, what):
        with self.lock:
            return self.n.get(what, 0)


class Books:
    """Who holds which address, and the bytes each address was sent and
    was reported."""

    def __init__(self):
        self.mu = threading.Lock()
        self.clients = {}        # client -> {"product", "addrs", "busy"}
        self.live = set()        # addresses in the table, open to traffic
        self.closing = set()     # addresses of a client about to be deleted
        self.hot = set()         # addresses of a client being modified
        self.dying = set()       # addresses whose delete is under way
        self.dropped = set()     # addresses deleted with their books open
        self.died_at = {}        # address -> when its delete was answered
        self.macs = {}           # address -> the MAC address the network learnt
        self.dead = set()        # addresses deleted
        self.inflight = {}       # address -> packets on their way
        self.injected = {}       # address -> [up, down]
        self.reported = {}       # address -> [up, down]
        self.probe = None        # the address whose rule shows each pass
        self.next_client = 100
        self.next_addr = 0
        self.faults = []

    def new_addr(self):
        with self.mu:
            self.next_addr += 1
            n = self.next_addr
        return "10.%d.%d.%d" % (1 + n // 60000, (n // 250) % 240, 1 + n % 250)

    def credit_reported(self, answer, sent_at):
        """Credits the record lines of an "info" answer to their addresses.
        A listing asked for after a delete was answered never shows the
        deleted address."""
        lines = answer.split("\n")
        if lines[0] != "+OK" or lines[-2:] != ["#END#", ""]:
            self.fault("info answer %r" % answer[:200])
            return 0
        n = 0
        with self.mu:
            for line in lines[1:-2]:
                f = line.split("|")
                if len(f) != 15:
                    self.faults.append("record line %r" % line)
                    continue
                if self.died_at.get(f[2], sent_at) < sent_at:
                    self.faults.append("deleted %s listed: %r" % (f[2], line))
                r = self.reported.setdefault(f[2], [0, 0])
                r[0] += int(f[9])
                r[1] += int(f[10])
                n += 1
        return n

    def settled(self, addrs):
        with self.mu:
            return all(self.inflight.get(a, 0) == 0 and
                       self.reported.get(a, [0, 0]) == self.injected.get(a, [0, 0])
                       for a in addrs)

    def fault(self, text):
        with self.mu:
            self.faults.append(text)


class ConservationUnderLoad(DaemonTest):
    def test_every_byte_reported_once(self):
        # The open-start rule lets every packet pass until the second "info".
        d = self.daemon(conf=['kolvd_maxusers = "%d"' % MAXUSERS[0], 'kolvd_openstart = "yes"',
                              'kolvd_staticarp = "yes"'])
        self.d = d
        self.books = b = Books()
        self.stats = Stats()
        self.stop = threading.Event()
        console_path = d.path("run/kolvd-kernel.sock")

        # The probe: an address that only the pass counter sends traffic to,
        # so that its upload rule's counter shows when a pass has run.
        link = Link(d.port, self.stats)
        probe = b.new_addr()
        self.assertEqual(link.request(self.add_line(99, probe, 1, 1, 256, 256)), OK)
        with b.mu:
            b.clients[99] = {"product": 1, "addrs": {probe}, "busy": True}
            b.probe = probe
        con = Console(console_path)
        answer = con.command("traffic %s %s 1" % (probe, FAR))
        probe_rule = int(answer[0])
        b.injected[probe] = [1, 0]
        rnd = random.Random()
        for _ in range(START):
            self.add_client(link, rnd)

        workers = [
            ("traffic", self.traffic), ("traffic", self.traffic), ("traffic", self.traffic),
            ("churn", self.churn), ("churn", self.churn),
            ("info", self.info_reader), ("info", self.info_reader),
            ("vanish", self.vanisher), ("reload", self.reloader),
            ("passes", lambda: self.pass_counter(probe, probe_rule)),
        ]
        threads = []
        errors = []

        def run(name, fn):
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append("%s: %r" % (name, e))
                self.stop.set()
        for name, fn in workers:
            t = threading.Thread(target=run, args=(name, fn), daemon=True)
            t.start()
            threads.append(t)
        started = time.time()
        self.stop.wait(SECONDS)
        self.stop.set()
        for t in threads:
            t.join(180)
        load_time = time.time() - started
        self.assertEqual(errors, [])
        self.assertFalse(any(t.is_alive() for t in threads), "a worker hangs")

        # The last passes and "info": every address's books close, but for
        # those deleted with their books open, which were reported at most
        # what they were sent.
        every = (set(b.injected) | set(b.reported)) - b.dropped

        def closed():
            con.command("clock advance 30")
            b.credit_reported(link.request("info"), time.monotonic())
            return b.settled(every)
        try:
            wait_for(closed, timeout=60, step=0.05, what="the books to close")
        except AssertionError:
            pass
        sent = lambda a: b.injected.get(a, [0, 0])         # noqa: E731
        got = lambda a: b.reported.get(a, [0, 0])          # noqa: E731
        diff = {a: (sent(a), got(a)) for a in every if sent(a) != got(a)}
        self.assertEqual(diff, {}, "address: (injected, reported)")
        over = {a: (sent(a), got(a)) for a in b.dropped
                if got(a)[0] > sent(a)[0] or got(a)[1] > sent(a)[1]}
        self.assertEqual(over, {}, "address deleted at once: (injected, reported)")
        self.assertEqual(b.faults, [])

        # The kernel holds two rules for every address in the table and
        # none for a deleted one; each sends into a pipe or queue that exists.
        listing = [l for l in link.request("show").split("\n")[1:-2]]
        in_table = sorted(l.split("|")[2] for l in listing)
        self.assertEqual(in_table, sorted(b.live | {probe}))
        rules = {}
        for line in con.command("rules"):
            head, text = line.split(": ", 1)
            f = head.split()
            if f[2] != "2":
                continue
            w = text.split()   # pipe N ip from A to any | queue N ip from any to A
            addr = w[4] if w[6] == "any" else w[6]
            rules.setdefault(addr, []).append((int(f[0]), w[0], int(w[1])))
        self.assertEqual(sorted(rules), in_table)
        # Static ARP entries only for addresses in the table, each with the
        # MAC address the network learnt (a learnt entry may have expired
        # before a pass could make it static).
        static = {}
        for line in con.command("arp"):
            w = line.split()
            if w[-1] == "permanent":
                static[w[0]] = w[1].lower()
        self.assertEqual({a: m for a, m in static.items() if b.macs.get(a) != m}, {})
        self.assertLessEqual(set(static), set(in_table))
        shown = {l.split("|")[2]: l.split("|")[3].lower() for l in listing}
        self.assertEqual({a: m for a, m in static.items() if shown[a] != m}, {})
        self.stats.count("static arp", len(static))
        shaper = con.command("pipes")
        for addr, rs in rules.items():
            self.assertEqual(len(rs), 2, (addr, rs))
            for number, action, target in rs:
                self.assertTrue(any(l.startswith("%s %d " % (action, target)) for l in shaper),
                                (addr, action, target))
        link.close()
        con.close()

        # What the run did, for the record; enough of everything to count.
        total_up = sum(v[0] for v in b.injected.values())
        total_down = sum(v[1] for v in b.injected.values())
        s = self.stats
        figures = {
            "seconds": round(load_time, 1),
            "addresses": len(set(b.injected) | set(b.reported) | b.live),
            "in the table at the end": len(b.live) + 1,
            "deleted clients": s.get("deleted"), "deleted addresses": len(b.dead),
            "passes seen": s.get("passes"),
            "clock steps": s.get("clock"), "reloads": s.get("reload"),
            "traffic": s.get("traffic"),
            "addresses deleted at once": len(b.dropped),
            "bytes up": total_up, "bytes down": total_down,
            "bytes dropped by deletes": sum(sent(a)[0] + sent(a)[1] - got(a)[0] - got(a)[1]
                                            for a in b.dropped),
            "add": s.get("add"), "add refused": s.get("add refused"),
            "mod": s.get("mod"), "mod refused": s.get("mod refused"), "del": s.get("del"),
            "info": s.get("info"), "info records": s.get("records"),
            "vanished info": s.get("vanished info"), "show": s.get("show"),
            "vanished show": s.get("vanished show"), "slow info": s.get("slow info"),
            "static arp at the end": s.get("static arp"), "macs learnt": len(b.macs),
        }
        sys.stderr.write("conservation: %s\n" % figures)
        for what in ("passes", "reload", "mod", "del", "vanished info", "vanished show",
                     "slow info"):
            self.assertGreater(s.get(what), 5, (what, figures))

    # -- requests ------------------------------------------------------

    @staticmethod
    def add_line(client, addr, product, agg, up, down):
        return "add %d u%d %s %d %d %d %d 0 0 0 0 0" % (client, client, addr, product, agg,
                                                         up, down)

    # -- workers -------------------------------------------------------

    def traffic(self):
        b = self.books
        con = Console(self.d.path("run/kolvd-kernel.sock"))
        rnd = random.Random()
        while not self.stop.is_set():
            with b.mu:
                pool = sorted(b.live)
                dead = sorted(b.dead)
                hot = sorted(b.hot)
                if rnd.random() < 0.05 and dead:
                    addr, counted = rnd.choice(dead), False
                elif hot and rnd.random() < 0.7:
                    # Most packets go to a client being modified: its old
                    # rules are taken and deleted while they pass.
                    addr, counted = rnd.choice(hot), True
                    b.inflight[addr] = b.inflight.get(addr, 0) + 1
                elif pool:
                    addr, counted = rnd.choice(pool), True
                    b.inflight[addr] = b.inflight.get(addr, 0) + 1
                else:
                    addr = None
            if addr is None:
                time.sleep(0.01)    # nothing added yet
                continue
            up = rnd.random() < 0.5
            size = rnd.choice((1, 40, 576, 1500, rnd.randint(1, 65535)))
            ends = (addr, FAR) if up else (FAR, addr)
            line = "traffic %s %s %d" % (ends + (size,))
            rule = int(con.command(line)[0])
            client_rule = FIRST_RULE <= rule <= FIRST_RULE + 2 * MAXUSERS[-1] + 1
            self.stats.count("traffic")
            with b.mu:
                if not counted:
                    if client_rule:
                        b.faults.append("rule %d counts deleted %s" % (rule, addr))
                    continue
                b.inflight[addr] -= 1
                if not client_rule and (addr in b.dying or addr in b.dropped):
                    continue    # deleted while the packet went
                if not client_rule:
                    # An address in the table always has its rules: a
                    # modify makes the new ones before the old ones go.
                    b.faults.append("rule %d decided a packet of %s" % (rule, addr))
                    continue
                if (rule - FIRST_RULE) % 2 != (0 if up else 1):
                    b.faults.append("rule %d decided a packet %s %s" %
                                    (rule, "from" if up else "to", addr))
                b.injected.setdefault(addr, [0, 0])[0 if up else 1] += size
        con.close()

    def churn(self):
        b = self.books
        link = Link(self.d.port, self.stats)
        con = Console(self.d.path("run/kolvd-kernel.sock"))
        rnd = random.Random()
        while not self.stop.is_set():
            with b.mu:
                idle = [c for c, v in b.clients.items() if not v["busy"]]
                size = len(b.live) + len(b.closing)
                pick = rnd.choice(idle) if idle else None
                if pick is not None:
                    b.clients[pick]["busy"] = True
            choice = rnd.random()
            if pick is None or (size < POPULATION and choice < 0.35):
                if pick is not None:
                    self.release(pick)
                self.add_client(link, rnd, con)
            elif choice < 0.45 and len(b.clients[pick]["addrs"]) < 3:
                self.add_address(link, pick, rnd)
            elif choice < 0.8:
                self.modify(link, pick, rnd)
            elif size >= POPULATION // 2:
                self.delete(link, pick, rnd)
            else:
                self.release(pick)
            r = rnd.random()
            if r < 0.2:
                self.check_show_one(link, rnd)
            elif r < 0.25:
                ans = link.request("show statistics")
                if not ans.startswith("+OK\nNumber of group: "):
                    b.fault("statistics %r" % ans)
            elif r < 0.3:
                ans = link.request("show curclients")
                if not (ans.startswith("+OK\n") and ans.split("\n")[1].isdigit()):
                    b.fault("curclients %r" % ans)
        link.close()

    def release(self, client):
        with self.books.mu:
            self.books.clients[client]["busy"] = False

    def add_client(self, link, rnd, con=None):
        """Adds a client with a new address. With a console, the network
        learns the address's MAC address before the add (which makes the
        static entry) or after it (the next pass makes it)."""
        b = self.books
        with b.mu:
            b.next_client += 1
            client = b.next_client
        addr = b.new_addr()
        product, agg = rnd.randint(1, 4), rnd.choice((1, 1, 2, 4))
        rate = rnd.choice((256, 512))
        learn = rnd.random() if con is not None else 1
        mac = "02:00:%02x:%02x:%02x:%02x" % tuple(int(x) for x in ("10." + addr).split(".")[1:5])
        if learn < 0.25:
            self.learn(con, addr, mac)
        ans = link.request(self.add_line(client, addr, product, agg, rate, rate))
        if ans == OK and learn < 0.5:
            self.learn(con, addr, mac)
        if ans == OK:
            with b.mu:
                b.clients[client] = {"product": product, "addrs": {addr}, "busy": False}
                b.live.add(addr)
        elif ans == ERR:
            self.stats.count("add refused")     # the table is full
        else:
            b.fault("add answered %r" % ans)

    def learn(self, con, addr, mac):
        if con.command("arp add %s %s" % (addr, mac)) != ["OK"]:
            self.books.fault("arp add %s refused" % addr)
        with self.books.mu:
            self.books.macs[addr] = mac

    def add_address(self, link, client, rnd):
        b = self.books
        addr = b.new_addr()
        product = b.clients[client]["product"]
        ans = link.request(self.add_line(client, addr, product, rnd.choice((1, 2)), 256, 256))
        with b.mu:
            if ans == OK:
                b.clients[client]["addrs"].add(addr)
                b.live.add(addr)
            elif ans != ERR:
                b.faults.append("add answered %r" % ans)
            b.clients[client]["busy"] = False

    def modify(self, link, client, rnd):
        b = self.books
        old = b.clients[client]["product"]
        new = rnd.choice((old, rnd.randint(1, 4)))
        agg, rate = rnd.choice((1, 2, 4)), rnd.choice((256, 512))
        with b.mu:
            addrs = b.clients[client]["addrs"]
            b.hot |= addrs
        ans = link.request("mod %d %d %d %d %d %d" % (client, old, new, agg, rate, rate))
        with b.mu:
            b.hot -= addrs
            if ans == OK:
                b.clients[client]["product"] = new
            elif ans == ERR:       # no group could take it: nothing changed
                self.stats.count("mod refused")
            else:
                b.faults.append("mod answered %r" % ans)
            b.clients[client]["busy"] = False

    def delete(self, link, client, rnd):
        b = self.books
        with b.mu:
            addrs = set(b.clients[client]["addrs"])
        if rnd.random() < 0.3:
            self.delete_now(link, client, addrs)
            return
        with b.mu:
            b.live -= addrs
            b.closing |= addrs
        # No more traffic: wait for what was sent to be counted and
        # reported (the passes and "info" of the other threads run on).
        wait_for(lambda: b.settled(addrs) or self.stop.is_set(), timeout=120, step=0.02,
                 what="books of %s to close" % sorted(addrs))
        if not b.settled(addrs):
            with b.mu:      # the run ends first: the client stays
                b.live |= addrs
                b.closing -= addrs
                b.clients[client]["busy"] = False
            return
        ans = link.request("del %d %d" % (client, b.clients[client]["product"]))
        with b.mu:
            b.closing -= addrs
            if ans != OK:
                b.faults.append("del %d answered %r" % (client, ans))
                b.live |= addrs
                b.clients[client]["busy"] = False
                return
            self.buried(client, addrs)

    def delete_now(self, link, client, addrs):
        """A delete while traffic goes on: the bytes counted since the last
        "info" go with the client, so its books can only show no more
        reported than sent."""
        b = self.books
        with b.mu:
            b.dying |= addrs
        ans = link.request("del %d %d" % (client, b.clients[client]["product"]))
        with b.mu:
            b.dying -= addrs
            if ans != OK:
                b.faults.append("del %d answered %r" % (client, ans))
                b.clients[client]["busy"] = False
                return
            b.live -= addrs
            b.dropped |= addrs
            self.buried(client, addrs)

    def buried(self, client, addrs):
        b = self.books     # b.mu held
        b.dead |= addrs
        now = time.monotonic()
        for a in addrs:
            b.died_at[a] = now
        del b.clients[client]
        self.stats.count("deleted")

    def check_show_one(self, link, rnd):
        b = self.books
        with b.mu:
            known = [(c, v["product"], sorted(v["addrs"])) for c, v in b.clients.items()
                     if not v["busy"] or c == 99]
        if not known:
            return
        client, product, addrs = rnd.choice(known)
        ans = link.request("show %d %d" % (client, product))
        lines = ans.split("\n")
        # The client may have been modified to another product meanwhile.
        if ans == ERR:
            return
        if len(lines) != 4 or lines[0] != "+OK" or lines[2] != "#END#":
            b.fault("show %d %d answered %r" % (client, product, ans))

    def info_reader(self):
        b = self.books
        link = Link(self.d.port, self.stats)
        while not self.stop.is_set():
            sent_at = time.monotonic()
            self.stats.count("records", b.credit_reported(link.request("info"), sent_at))
            ans = link.request(random.choice(("show", "sh")))
            lines = ans.split("\n")
            if lines[0] != "+OK" or lines[-2:] != ["#END#", ""] or \
                    any(len(l.split("|")) != 15 for l in lines[1:-2]):
                b.fault("show answered %r" % ans[:200])
        link.close()

    def connect(self):
        def opened():
            try:
                return socket.create_connection(("127.0.0.1", self.d.port), timeout=120)
            except ConnectionRefusedError:
                return None
        return wait_for(opened, timeout=60, step=0.01, what="the listener")

    def vanisher(self):
        rnd = random.Random()
        while not self.stop.is_set():
            s = self.connect()
            kind = rnd.random()
            if kind < 0.2:
                self.slow_info(s)
                continue
            try:
                if kind < 0.7:
                    # "info" and the end of the connection in one segment:
                    # the daemon can only write to a closed socket.
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                    s.sendall(b"info\n")
                    self.stats.count("vanished info")
                else:
                    # Half of a "show", then gone with the rest unread.
                    s.sendall(b"show\n")
                    s.recv(rnd.randint(1, 2000))
                    self.stats.count("vanished show")
            except ConnectionError:
                # A reload closed the listener before the daemon took the
                # connection (reset or aborted): it never read the request;
                # or the daemon's answer to a "show" ended the connection.
                self.stats.count("vanished unread")
            s.close()
            time.sleep(0.02)    # pacing only

    def slow_info(self, s):
        """An "info" read in two halves with a pause between them, through a
        small receive buffer: the daemon's writes wait for the reader, with
        no lock held, while everything else goes on."""
        s.close()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(120)
        data = b""
        try:
            while True:
                try:
                    s.connect(("127.0.0.1", self.d.port))
                    break
                except ConnectionRefusedError:
                    self.stop.wait(0.01)    # a reload has the listener closed
            sent_at = time.monotonic()
            s.sendall(b"info\n")
            data = s.recv(1024)
            self.stop.wait(0.3)     # the stall itself
            while not (data.endswith(END) and (data == END or data.endswith(b"\n" + END))):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionError:
            if data:
                raise
            return      # a reload closed the listener before the daemon took it
        finally:
            s.close()
        self.stats.count("slow info")
        self.stats.count("records", self.books.credit_reported(data.decode("latin-1"), sent_at))

    def reloader(self):
        step = 0
        while not self.stop.wait(1.5):
            step += 1
            maxusers = MAXUSERS[min(step * len(MAXUSERS) // max(1, int(SECONDS / 1.5 * 0.7)),
                                    len(MAXUSERS) - 1)]
            self.d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % self.d.port,
                               'kolvd_maxusers = "%d"' % maxusers, 'kolvd_openstart = "yes"',
                               'kolvd_staticarp = "yes"'])
            self.d.hup()
            self.stats.count("reload")

    def pass_counter(self, probe, rule):
        """Forces passes one after the other: a byte to the probe, then the
        clock stepped past the robot's interval until the probe's rule
        shows the byte taken."""
        b = self.books
        con = Console(self.d.path("run/kolvd-kernel.sock"))
        head = "%05d " % rule
        while not self.stop.is_set():
            if int(con.command("traffic %s %s 1" % (probe, FAR))[0]) != rule:
                b.fault("the probe's rule moved")
                return
            with b.mu:
                b.injected[probe][0] += 1

            def taken():
                con.command("clock advance 30")
                self.stats.count("clock")
                line = [l for l in con.command("rules") if l.startswith(head)]
                return line and line[0].split(" bytes ")[1].startswith("0:")
            wait_for(taken, timeout=120, step=0.01, what="an accounting pass")
            self.stats.count("passes")
        con.close()


if __name__ == "__main__":
    main()

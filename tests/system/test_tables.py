"""The client table through the running daemon: add, del and mod answer
exactly and change the table (seen through further requests and the
listings); a full table; a numbering that cannot be used is refused at
start-up and at a reload; 32 connections adding and deleting at once leave
the table consistent."""
import threading

from harness import DaemonTest, main, wait_for

OK = "+OK\n#END#\n"
ERR = "-ERR\n#END#\n"


def add(client, ip, login="ab", product=2, agg=1, up=512, down=1024, flag=1, nat=0, ap=0):
    return "add %d %s %s %d %d %d %d %d %d %d 0 0" % (client, login, ip, product, agg, up, down,
                                                      nat, flag, ap)


def answer_of(d, line):
    """The answer, or None while the reload has the listener closed."""
    try:
        return d.request(line)
    except OSError:
        return None


def client_rules(d):
    """Rules of set 2 as (number, action, target, address, direction)."""
    out = []
    for line in d.console("rules"):
        head, text = line.split(": ", 1)
        f = head.split()
        if f[2] != "2":
            continue
        w = text.split()   # pipe N ip from A to any | queue N ip from any to A
        up = w[6] == "any"
        out.append((int(f[0]), w[0], int(w[1]), w[4] if up else w[6], "up" if up else "down"))
    return out


def records(answer):
    """The record lines of a listing as tuples of the fields that do not
    move (client, login, address, product, up, down, nat, flag)."""
    lines = answer.split("\n")
    assert lines[0] == "+OK" and lines[-2] == "#END#" and lines[-1] == "", answer
    out = []
    for line in lines[1:-2]:
        f = line.split("|")
        assert len(f) == 15, line
        out.append((int(f[0]), f[1], f[2], int(f[4]), int(f[5]), int(f[6]), int(f[7]),
                    int(f[8])))
    return out


class Requests(DaemonTest):
    def test_add_del_mod_answer_exactly_and_change_the_table(self):
        d = self.daemon()
        with d.connect() as c:
            steps = [
                (add(7, "10.0.0.5"), OK),
                (add(7, "10.0.0.5"), ERR),                      # address taken
                (add(8, "10.0.0.5", login="cd"), ERR),          # also by another client
                (add(8, "10.0.0.05", login="cd"), ERR),         # the same, leading zero
                (add(8, "10.0.0.08", login="cd"), OK),          # 08 is eight, not octal
                (add(7, "10.0.0.6", flag=1), ERR),              # further address, flag 1
                (add(7, "10.0.0.6", flag=0), OK),               # further address, flag 0
                (add(7, "10.0.0.7", product=3), OK),            # other product
                (add(0, "10.0.0.8"), ERR),                      # client number 0
                (add(9, "10.0.0.9", up=2147484), ERR),          # rate the pipe cannot carry
                (add(9, "10.0.0.9", down=2147484), ERR),
                (add(9, "10.0.0.9", login="a" * 100), ERR),     # login too long
                (add(9, "10.0.0.9", login="b" * 99, agg=4, up=2147483, down=64), OK),
                ("del 7 9", ERR),
                ("mod 7 9 3 1 64 64", ERR),
                ("mod 0 0 3 1 64 64", ERR),
                ("del 0 0", ERR),
                ("mod 7 2 5 4 2048 4096", OK),                  # both addresses
                ("mod 7 5 5 4 2147484 4096", ERR),
                ("show curclients", "+OK\n5\n#END#\n"),
            ]
            for line, want in steps:
                self.assertEqual(c.request(line), want, line)

            self.assertEqual(sorted(records(c.request("show"))), sorted([
                (7, "ab", "10.0.0.5", 5, 2048, 4096, 0, 1),
                (8, "cd", "10.0.0.8", 2, 512, 1024, 0, 1),
                (7, "ab", "10.0.0.6", 5, 2048, 4096, 0, 0),
                (7, "ab", "10.0.0.7", 3, 512, 1024, 0, 1),
                (9, "b" * 99, "10.0.0.9", 2, 2147483, 64, 0, 1),
            ]))
            self.assertEqual(records(c.request("show 7 3")),
                             [(7, "ab", "10.0.0.7", 3, 512, 1024, 0, 1)])
            # Both addresses of client 7 under product 5 go in one delete.
            self.assertEqual(c.request("del 7 5"), OK)
            self.assertEqual(c.request("del 7 5"), ERR)
            self.assertEqual(c.request("show 7 5"), ERR)
            self.assertEqual(c.request("show curclients"), "+OK\n3\n#END#\n")
            # The freed addresses can be added again.
            self.assertEqual(c.request(add(10, "10.0.0.6")), OK)
            self.assertEqual(c.request("show curgroups"), "+OK\n1\n#END#\n")
            self.assertEqual(c.request("del 9 2"), OK)
            self.assertEqual(c.request("show curgroups"), "+OK\n0\n#END#\n")

    def test_shaper_follows_the_table(self):
        d = self.daemon()

        def pipes():
            return sorted(d.console("pipes"))

        own = lambda n, bw: "pipe %d bw %d delay 0 queue 50" % (n, bw * 1000)
        group = lambda q, up, down: [
            "pipe %d bw %d delay 0 queue 16384B" % (q, up * 1000),
            "pipe %d bw %d delay 0 queue 16384B" % (q + 1, down * 1000),
            "queue %d pipe %d weight 1 mask src-ip 0xffffffff queue 16384B" % (q, q),
            "queue %d pipe %d weight 1 mask dst-ip 0xffffffff queue 16384B" % (q + 1, q + 1)]
        self.assertEqual(d.request(add(7, "10.0.0.5")), OK)               # id 0
        self.assertEqual(d.request(add(8, "10.0.0.6", agg=4)), OK)        # id 2, queue 1001
        self.assertEqual(d.request(add(9, "10.0.0.7", agg=4)), OK)        # joins 1001
        self.assertEqual(pipes(), sorted([own(1, 512), own(2, 1024)] + group(1001, 512, 1024)))
        self.assertEqual(client_rules(d), [
            (100, "pipe", 1, "10.0.0.5", "up"), (101, "pipe", 2, "10.0.0.5", "down"),
            (102, "queue", 1001, "10.0.0.6", "up"), (103, "queue", 1002, "10.0.0.6", "down"),
            (104, "queue", 1001, "10.0.0.7", "up"), (105, "queue", 1002, "10.0.0.7", "down")])
        # Out of the group into pipes of its own under a new id (6).
        self.assertEqual(d.request("mod 8 2 2 1 64 128"), OK)
        self.assertEqual(pipes(), sorted([own(1, 512), own(2, 1024), own(7, 64), own(8, 128)]
                                         + group(1001, 512, 1024)))
        # The last member leaves: the group queue closes.
        self.assertEqual(d.request("del 9 2"), OK)
        self.assertEqual(d.request("del 7 2"), OK)
        self.assertEqual(pipes(), sorted([own(7, 64), own(8, 128)]))
        self.assertEqual(client_rules(d), [
            (106, "pipe", 7, "10.0.0.6", "up"), (107, "pipe", 8, "10.0.0.6", "down")])

    def test_full_table_and_no_group_left(self):
        d = self.daemon(conf=['kolvd_maxusers = "10"'])   # 5 groups
        with d.connect() as c:
            for i in range(5):
                self.assertEqual(c.request(add(i + 1, "10.0.1.%d" % i, agg=2, up=100 + i)), OK)
            self.assertEqual(c.request(add(6, "10.0.1.6", agg=2, up=999)), ERR)
            d.wait_log("No available group of queue (MaxGroupOfQueue reached).")
            # A modify that finds no group leaves the client as it was.
            self.assertEqual(c.request(add(6, "10.0.1.6", agg=2, up=100)), OK)
            self.assertEqual(c.request("mod 6 2 2 2 999 1024"), ERR)
            self.assertEqual(records(c.request("show 6 2")),
                             [(6, "ab", "10.0.1.6", 2, 100, 1024, 0, 1)])
            for i in range(7, 11):
                self.assertEqual(c.request(add(i, "10.0.1.%d" % i)), OK)
            self.assertEqual(c.request(add(11, "10.0.1.11")), ERR)    # full
            self.assertEqual(c.request("del 7 2"), OK)
            self.assertEqual(c.request(add(11, "10.0.1.11")), OK)
            self.assertEqual(c.request("show curclients"), "+OK\n10\n#END#\n")


class Numbering(DaemonTest):
    def test_unusable_numbering_ends_start_up_with_1(self):
        # 1000 clients' own pipes run up to 2002, past the first group
        # queue 1001.
        d = self.daemon(conf=['kolvd_maxusers = "1000"'], start=False)
        d.start(wait=False)
        self.assertEqual(d.wait_exit(), 1)
        msg = [m for m in d.log() if "kolvd_maxusers" in m]
        self.assertTrue(msg and "kolvd_firstqueue" in msg[0], d.log())

    def test_growth_keeps_clients_and_refuses_unusable_numbering(self):
        d = self.daemon(conf=['kolvd_firstqueue = "2000"'])
        with d.connect() as c:
            for i in range(20):
                self.assertEqual(c.request(add(i + 1, "10.0.2.%d" % i, agg=i % 3 + 1)), OK)
            before = sorted(records(c.request("show")))
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_firstqueue = "2000"',
                      'kolvd_maxusers = "500"'])
        d.hup()
        wait_for(lambda: answer_of(d, "show maxclients") == "+OK\n500\n#END#\n", what="growth")
        self.assertEqual(sorted(records(d.request("show"))), before)
        self.assertEqual(d.request(add(100, "10.0.3.1")), OK)

        # 1000 clients would need pipes up to 2002, past group queue 2001.
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_firstqueue = "2000"',
                      'kolvd_maxusers = "1000"'])
        d.hup()
        wait_for(lambda: any("kolvd_maxusers 1000" in m for m in d.log()), what="refusal")
        wait_for(lambda: answer_of(d, "show maxclients") is not None, what="listener back")
        self.assertEqual(d.request("show maxclients"), "+OK\n500\n#END#\n")
        self.assertEqual(d.request("show curclients"), "+OK\n21\n#END#\n")


class Concurrent(DaemonTest):
    def test_32_connections_add_and_delete(self):
        d = self.daemon(conf=['kolvd_maxusers = "700"', 'kolvd_firstqueue = "2000"'])
        threads, rounds = 32, 20
        kept = {}
        errors = []
        shared_wins = []

        def worker(t):
            try:
                mine = set()
                with d.connect() as c:
                    for i in range(rounds):
                        client = 1000 + t * 100 + i
                        ip = "10.%d.%d.1" % (t + 1, i + 1)
                        agg = (1, 2, 4)[(t + i) % 3]
                        r = c.request(add(client, ip, agg=agg, up=256 * (i % 4 + 1)))
                        if r != OK:
                            errors.append((t, i, "add", r))
                            continue
                        mine.add((client, ip, agg))
                        # Everyone also races for one address: at most one holds it.
                        r = c.request(add(5000 + t, "10.200.0.1"))
                        if r == OK:
                            shared_wins.append(t)
                            if c.request("del %d 2" % (5000 + t)) != OK:
                                errors.append((t, i, "shared del"))
                        elif r != ERR:
                            errors.append((t, i, "shared", r))
                        if i % 2 == 0:
                            r = c.request("mod %d 2 2 %d 128 128" % (client, (agg % 4) + 1))
                            if r != OK:
                                errors.append((t, i, "mod", r))
                        if i % 3 == 0:
                            if c.request("del %d 2" % client) != OK:
                                errors.append((t, i, "del"))
                            mine.discard((client, ip, agg))
                kept[t] = mine
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((t, "exception", repr(e)))

        ts = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for th in ts:
            th.start()
        for th in ts:
            th.join(120)
        self.assertEqual(errors, [])
        self.assertTrue(shared_wins)

        listing = records(d.request("show"))
        want = sorted((client, ip) for s in kept.values() for client, ip, _ in s)
        self.assertEqual(sorted((r[0], r[2]) for r in listing), want)
        self.assertEqual(len({r[2] for r in listing}), len(listing))   # addresses distinct
        self.assertEqual(d.request("show curclients"), "+OK\n%d\n#END#\n" % len(want))
        # In the kernel: two rules per address at 100 + f and 101 + f for an
        # even id f of its own, each sending into a pipe or queue that exists.
        rules = client_rules(d)
        self.assertEqual(sorted(r[3] for r in rules if r[4] == "up"), sorted(ip for _, ip in want))
        by_addr = {}
        for number, action, target, ip, way in rules:
            by_addr.setdefault(ip, {})[way] = (number, action, target)
        shaper = d.console("pipes")
        for ip, r in by_addr.items():
            self.assertEqual(r["down"][0], r["up"][0] + 1, ip)
            self.assertEqual((r["up"][0] - 100) % 2, 0, ip)
            for number, action, target in r.values():
                self.assertTrue(any(l.startswith("%s %d " % (action, target)) for l in shaper),
                                (ip, action, target))
        self.assertEqual(len({r["up"][0] for r in by_addr.values()}), len(by_addr))
        # The table still takes and gives back every free slot.
        with d.connect() as c:
            for i in range(700 - len(want)):
                self.assertEqual(c.request(add(9000 + i, "10.250.%d.%d" % (i // 200, i % 200))),
                                 OK, i)
            self.assertEqual(c.request(add(8999, "10.251.0.1")), ERR)
            self.assertEqual(c.request("show curclients"), "+OK\n700\n#END#\n")


if __name__ == "__main__":
    main()

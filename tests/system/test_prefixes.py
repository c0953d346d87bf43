"""IPv6 prefixes of client addresses through the running daemon: the
requests add6, del6 and show6 with every refusal, the prefixes' rules in
the simulated kernel, dual-stack accounting to the byte through "info"
across a modify, a del6, a reload and a delete, and the metrics page."""
import http.client
import socket

from harness import DaemonTest, main, wait_for

OK = "+OK\n#END#\n"
ERR = "-ERR\n#END#\n"
UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
HELP = ("+OK\nAvailable commands:\n  sh ver\tprint version of me\n  help\t\tprint this message\n"
        "  quit\t\tclose connection\n  add\t\tadd client to firewall\n"
        "  del\t\tdelete client from firewall\n  mod\t\tmodify client in firewall\n#END#\n")


def listing(*lines):
    return "+OK\n" + "".join(l + "\n" for l in lines) + "#END#\n"


def client_rules(d):
    return [l for l in d.console("rules") if " set 2 " in l]


class Requests(DaemonTest):
    def test_accepted_and_refused(self):
        d = self.daemon()
        with d.connect() as c:
            self.assertEqual(c.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
            self.assertEqual(c.request("add 7 ab 10.0.0.6 2 1 512 1024 0 0 0 0 0"), OK)
            self.assertEqual(c.request("add 8 cd 10.0.0.8 5 4 1024 512 0 1 0 0 0"), OK)
            cases = [
                # request, answer
                ("add6 7 2 10.0.0.5 2001:db8:1::/64", OK),
                ("add6 7 2 10.0.0.05 2001:db8:2:100::/56", OK),   # address as add reads it
                ("add6 7 2 10.0.0.5 2001:DB8:3:0:0::/48", OK),    # any spelling of it
                ("add6 7 2 10.0.0.5 2001:db8:9::5", OK),           # one address: /128
                ("add6 7 2 10.0.0.5 2001:db8:a::/64", ERR),        # a fifth
                ("add6 7 2 10.0.0.6 2001:db8:1::/64", ERR),        # held (by another address)
                ("add6 7 2 10.0.0.6 2001:db8:1:0:8000::/65", ERR),  # inside a held one
                ("add6 7 2 10.0.0.6 2001:db8::/32", ERR),          # holding held ones
                ("add6 7 2 10.0.0.6 2001:db8:9::5/128", ERR),      # the /128 held
                ("add6 8 5 10.0.0.8 2001:db8:2:1ff::/64", ERR),    # inside the /56
                ("add6 7 2 10.0.0.6 2001:db8:2:200::/56", OK),     # right after the /56
                ("add6 7 2 10.0.0.6 2001:db8:1::1/64", ERR),       # not a network
                ("add6 7 2 10.0.0.6 2001:db8:b::/31", ERR),        # length below 32
                ("add6 7 2 10.0.0.6 2001:db8:b::/129", ERR),
                ("add6 7 2 10.0.0.6 2001:db8:b::/", ERR),
                ("add6 7 2 10.0.0.6 2001:db8:b::/6x", ERR),
                ("add6 7 2 10.0.0.6 10.1.0.0/16", ERR),            # not IPv6
                ("add6 7 2 10.0.0.6 hello", ERR),
                ("add6 7 3 10.0.0.6 2001:db8:b::/64", ERR),        # not under that product
                ("add6 8 2 10.0.0.6 2001:db8:b::/64", ERR),        # another client's address
                ("add6 9 2 10.0.0.9 2001:db8:b::/64", ERR),        # unknown client and address
                ("add6 0 0 10.0.0.9 2001:db8:b::/64", ERR),
                ("add6 7 2 10.0.0.255 2001:db8:b::/64", UNKNOWN),  # the add's address grammar
                ("add6 7 2 10.0.0.6", UNKNOWN),
                ("add6 7 2 10.0.0.6 2001:db8:b::/64 x", UNKNOWN),
                ("add6 8 5 10.0.0.8 2001:db8:8::/64", OK),         # a group member
                ("del6 7 2 2001:db8:b::/64", ERR),                 # not held
                ("del6 8 5 2001:db8:1::/64", ERR),                 # held by another client
                ("del6 7 3 2001:db8:1::/64", ERR),                 # not under that product
                ("del6 7 2 2001:db8:1::/63", ERR),                 # not that length
                ("del6 7 2 hello", ERR),
                ("del6 7 2", UNKNOWN),
                ("show6 7", UNKNOWN),
                ("show6 9 9", ERR),
                ("del6 7 2 2001:db8:3::/48", OK),
                ("del6 7 2 2001:db8:3::/48", ERR),
                ("add6 7 2 10.0.0.5 2001:db8:a::/64", OK),         # room again
            ]
            for request, answer in cases:
                before = c.request("show6"), client_rules(d)
                got = c.request(request)
                self.assertEqual(got, answer, request)
                if answer != OK:
                    self.assertEqual((c.request("show6"), client_rules(d)), before, request)

            every = listing("7|2|10.0.0.5|2001:db8:1::/64", "7|2|10.0.0.5|2001:db8:2:100::/56",
                            "7|2|10.0.0.5|2001:db8:9::5/128", "7|2|10.0.0.5|2001:db8:a::/64",
                            "7|2|10.0.0.6|2001:db8:2:200::/56", "8|5|10.0.0.8|2001:db8:8::/64")
            self.assertEqual(c.request("show6"), every)
            self.assertEqual(c.request("show6 8 5"), listing("8|5|10.0.0.8|2001:db8:8::/64"))
            self.assertEqual(c.request("show6 7 2"), every[:every.index("8|5")] + "#END#\n")
            # The specified answers do not change with prefixes held.
            self.assertEqual(c.request("show curclients"), "+OK\n3\n#END#\n")
            self.assertEqual(len(c.request("show").splitlines()), 5)

        # The prefixes' rules: the address's numbers, its pipes or queue.
        # 10.0.0.5 was rebuilt by the del6 (id 6: the lowest free id).
        rules = [l.split(": ", 1)[1] for l in client_rules(d)]
        self.assertIn("pipe 7 ip6 from 2001:db8:1::/64 to any", rules)
        self.assertIn("pipe 8 ip6 from any to 2001:db8:9::5", rules)
        self.assertIn("queue 1001 ip6 from 2001:db8:8::/64 to any", rules)
        self.assertIn("queue 1002 ip6 from any to 2001:db8:8::/64", rules)
        self.assertEqual(len(rules), 6 + 2 * 6)

        # The address's delete takes its prefixes and their rules.
        self.assertEqual(d.request("del 8 5"), OK)
        self.assertNotIn("8|5|", d.request("show6"))
        self.assertFalse([l for l in client_rules(d) if "2001:db8:8::" in l])
        self.assertEqual(d.request("add 9 ef 10.0.0.9 5 1 64 64 0 1 0 0 0"), OK)
        self.assertEqual(d.request("add6 9 5 10.0.0.9 2001:db8:8::/64"), OK)
        self.assertEqual(d.request("show6 8 5"), ERR)

        # The help answer stays as it was.
        self.assertEqual(d.request("help"), HELP)


def info_rows(text):
    return {l.split("|")[2]: (int(l.split("|")[9]), int(l.split("|")[10]))
            for l in text.splitlines() if l.count("|") == 14}


class DualStack(DaemonTest):
    def test_both_families_counted_to_the_byte(self):
        d = self.daemon()
        self.assertEqual(d.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
        self.assertEqual(d.request("add 8 cd 10.0.0.6 5 4 1024 512 0 1 0 0 0"), OK)
        for req in ("add6 7 2 10.0.0.5 2001:db8:1::/64", "add6 7 2 10.0.0.5 2001:db8:100::/56",
                    "add6 8 5 10.0.0.6 2001:db8:2::7"):
            self.assertEqual(d.request(req), OK, req)
        want = {"10.0.0.5": [0, 0], "10.0.0.6": [0, 0]}

        def send(src, dst, size, up_of=None, down_of=None):
            self.assertNotEqual(d.console("traffic %s %s %d" % (src, dst, size)), ["65535"],
                                (src, dst))
            if up_of:
                want[up_of][0] += size
            if down_of:
                want[down_of][1] += size

        def traffic(step):
            send("10.0.0.5", "192.0.2.1", 1000 + step, up_of="10.0.0.5")
            send("192.0.2.1", "10.0.0.5", 2000 + step, down_of="10.0.0.5")
            send("2001:db8:1::10", "2001:db8:ffff::1", 1300 + step, up_of="10.0.0.5")
            send("2001:db8:ffff::1", "2001:db8:1:0:ffff::1", 1400 + step, down_of="10.0.0.5")
            send("2001:db8:100:ff::1", "2001:db8:ffff::1", 700 + step, up_of="10.0.0.5")
            send("2001:db8:ffff::1", "2001:db8:100::2", 900 + step, down_of="10.0.0.5")
            send("10.0.0.6", "192.0.2.1", 100 + step, up_of="10.0.0.6")
            send("2001:db8:2::7", "2001:db8:ffff::1", 300 + step, up_of="10.0.0.6")
            send("2001:db8:ffff::1", "2001:db8:2::7", 500 + step, down_of="10.0.0.6")
            # Outside every prefix: no client's rule.
            self.assertEqual(d.console("traffic 2001:db8:2::8 2001:db8:ffff::1 99"), ["65535"])

        def check_info():
            d.console("clock advance 30")
            expected = {k: tuple(v) for k, v in want.items()}
            wait_for(lambda: info_rows(d.request("show")) == expected, timeout=10, step=0.2,
                     what="an accounting pass")
            self.assertEqual(info_rows(d.request("info")), expected)
            for v in want.values():
                v[0] = v[1] = 0

        traffic(1)
        check_info()
        # A modify keeps the prefixes, in the address's new pipes or group;
        # the bytes counted before it stay with the address.
        traffic(2)
        self.assertEqual(d.request("mod 7 2 2 4 256 256"), OK)
        self.assertEqual(d.request("mod 8 5 5 1 128 128"), OK)
        traffic(3)
        rules = [l.split(": ", 1)[1] for l in client_rules(d)]
        self.assertIn("queue 1201 ip6 from 2001:db8:1::/64 to any", rules)
        self.assertIn("pipe 2 ip6 from any to 2001:db8:2::7", rules)
        check_info()
        # A del6 keeps the rest, and the bytes the detached prefix brought.
        traffic(4)
        self.assertEqual(d.request("del6 7 2 2001:db8:100::/56"), OK)
        self.assertEqual(d.console("traffic 2001:db8:100::5 2001:db8:ffff::1 99"), ["65535"])
        send("2001:db8:1::10", "2001:db8:ffff::1", 1234, up_of="10.0.0.5")
        # A reload keeps the prefixes.
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_maxusers = "100"'])
        d.hup()
        wait_for(lambda: d.request("show maxclients") == "+OK\n100\n#END#\n",
                 what="the reload")
        self.assertEqual(d.request("show6"), listing("7|2|10.0.0.5|2001:db8:1::/64",
                                                     "8|5|10.0.0.6|2001:db8:2::7/128"))
        send("2001:db8:ffff::1", "2001:db8:1::10", 4321, down_of="10.0.0.5")
        check_info()


def metrics_page():
    c = http.client.HTTPConnection("127.0.0.1", 9101, timeout=10)
    c.request("GET", "/metrics")
    body = c.getresponse().read().decode()
    c.close()
    return dict(l.rsplit(" ", 1) for l in body.splitlines() if l and not l.startswith("#"))


def metrics_up():
    try:
        socket.create_connection(("127.0.0.1", 9101), timeout=1).close()
        return True
    except OSError:
        return False


class Metrics(DaemonTest):
    def test_prefixes_and_their_bytes_on_the_page(self):
        d = self.daemon(conf=['kolvd_metrics = "127.0.0.1:9101"'])
        wait_for(metrics_up, what="the metrics listener")
        # A request is counted on the page after its answer: the requests go
        # on one connection, and the page is read once a ping behind the
        # last of them was answered.
        with d.connect() as c:
            self.assertEqual(c.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), OK)
            self.assertEqual(c.request("add6 7 2 10.0.0.5 2001:db8:1::/64"), OK)
            self.assertEqual(c.request("add6 7 2 10.0.0.5 2001:db8:2::/64"), OK)
            self.assertEqual(c.request("add6 7 2 10.0.0.5 2001:db8:2::/64"), ERR)
            self.assertEqual(c.request("show6"), listing("7|2|10.0.0.5|2001:db8:1::/64",
                                                         "7|2|10.0.0.5|2001:db8:2::/64"))
            d.console("traffic 2001:db8:2::1 2001:db8:ffff::1 700")
            d.console("traffic 10.0.0.5 192.0.2.1 300")
            # The detached prefix's bytes are taken by the del6's rebuild.
            self.assertEqual(c.request_done("del6 7 2 2001:db8:2::/64"), OK)
        page = metrics_page()
        up = 'kolvd_client_bytes_total{address="10.0.0.5",direction="upload"}'
        self.assertEqual(page[up], "1000")
        self.assertEqual(page["kolvd_prefixes"], "1")
        for form, result, count in (("add6", "ok", "2"), ("add6", "err", "1"),
                                    ("del6", "ok", "1"), ("show6", "ok", "1")):
            self.assertEqual(page['kolvd_requests_total{request="%s",result="%s"}' % (form, result)],
                             count, form)


if __name__ == "__main__":
    main()

"""The firewall plan through the running daemon: add requests put each
client's own pipes (or its group queue's two pipes and two queues) and two
rules into the kernel, delete requests take them out again, and from the
second "info" on the open-start rule set is deleted."""
from harness import DaemonTest, main

OK = "+OK\n#END#\n"


def add(client, ip, agg=1, up=512, down=1024, product=2):
    return "add %d ab%d %s %d %d %d %d 0 1 0 0 0" % (client, client, ip, product, agg, up, down)


def rules_in_set(d, s):
    """(number, text) of the rules of set s, from the console."""
    out = []
    for line in d.console("rules"):
        head, _, text = line.partition(": ")
        f = head.split()
        if len(f) >= 3 and f[1] == "set" and int(f[2]) == s:
            out.append((int(f[0]), text))
    return out


class Plan(DaemonTest):
    def test_own_pipes_and_group_queues_come_and_go(self):
        d = self.daemon()
        self.assertEqual(d.console("pipes"), [])
        with d.connect() as c:
            self.assertEqual(c.request(add(7, "10.0.0.5", up=512, down=1024)), OK)
            self.assertEqual(c.request(add(8, "10.0.0.6", agg=4, up=1000, down=2000)), OK)
            self.assertEqual(c.request(add(9, "10.0.0.7", agg=4, up=1000, down=2000)), OK)
        # Own pipes at the client's rates (Kbit/s as thousands of bits per
        # second, the kernel's default queue); the group queue's two pipes
        # and two queues with 16384-byte queues and their masks.
        self.assertEqual(d.console("pipes"), [
            "pipe 1 bw 512000 delay 0 queue 50",
            "pipe 2 bw 1024000 delay 0 queue 50",
            "pipe 1001 bw 1000000 delay 0 queue 16384B",
            "pipe 1002 bw 2000000 delay 0 queue 16384B",
            "queue 1001 pipe 1001 weight 1 mask src-ip 0xffffffff queue 16384B",
            "queue 1002 pipe 1002 weight 1 mask dst-ip 0xffffffff queue 16384B",
        ])
        rules = rules_in_set(d, 2)
        self.assertEqual([n for n, _ in rules], [100, 101, 102, 103, 104, 105], rules)
        texts = dict(rules)
        self.assertEqual(texts[100], "pipe 1 ip from 10.0.0.5 to any")
        self.assertEqual(texts[101], "pipe 2 ip from any to 10.0.0.5")
        self.assertEqual(texts[102], "queue 1001 ip from 10.0.0.6 to any")
        self.assertEqual(texts[105], "queue 1002 ip from any to 10.0.0.7")

        with d.connect() as c:
            self.assertEqual(c.request("del 7 2"), OK)
            self.assertEqual(c.request("del 8 2"), OK)
            # One member left: the group queue stays.
            self.assertEqual(len(d.console("pipes")), 4)
            self.assertEqual(c.request("del 9 2"), OK)
        self.assertEqual(d.console("pipes"), [])
        self.assertEqual(rules_in_set(d, 2), [])

    def test_second_and_later_info_delete_the_open_start_set(self):
        d = self.daemon(conf='kolvd_openstart = "yes"')
        opened = rules_in_set(d, 3)
        self.assertEqual([n for n, _ in opened], [4999], opened)
        # The set is deleted after the answer to "info": each look waits for
        # that work.
        with d.connect() as c:
            c.request_done("info")
            self.assertEqual([n for n, _ in rules_in_set(d, 3)], [4999])
            c.request_done("info")
            self.assertEqual(rules_in_set(d, 3), [])
            c.request_done("info")  # and again: nothing left to delete, nothing breaks
            self.assertEqual(rules_in_set(d, 3), [])
        self.assertTrue(d.alive())

    def test_start_without_open_start_leaves_set_3_empty(self):
        d = self.daemon(conf='kolvd_openstart = "no"')
        self.assertEqual(rules_in_set(d, 3), [])
        self.assertEqual(d.console("pipes"), [])


if __name__ == "__main__":
    main()

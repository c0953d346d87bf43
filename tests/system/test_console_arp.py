"""Static ARP bindings through the running daemon and the simulated
kernel's console: an address the network has taught the router is pinned by
an add when "kolvd_staticarp" is "yes", the pin goes with the delete, and a
start begins with an empty ARP table. Also the console's own answers and its
socket's mode."""
import os
import stat

from harness import DaemonTest, main, wait_for

OK = "+OK\n#END#\n"


def add(client, ip):
    return "add %d ab %s 2 1 512 1024 0 1 0 0 0" % (client, ip)


class ConsoleArp(DaemonTest):
    def test_static_entry_follows_add_and_delete(self):
        d = self.daemon(conf='kolvd_staticarp = "yes"')
        self.assertEqual(d.console("arp add 10.0.0.5 0:11:22:33:44:55"), ["OK"])
        self.assertEqual(d.console("arp add 10.0.0.6 00:11:22:33:44:66"), ["OK"])
        self.assertEqual(d.console("arp"), ["10.0.0.5 00:11:22:33:44:55 dynamic",
                                            "10.0.0.6 00:11:22:33:44:66 dynamic"])
        with d.connect() as c:
            self.assertEqual(c.request(add(7, "10.0.0.5")), OK)
            # The learnt entry is now static and permanent; the other one is
            # untouched.
            self.assertEqual(d.console("arp"), ["10.0.0.5 00:11:22:33:44:55 permanent",
                                                "10.0.0.6 00:11:22:33:44:66 dynamic"])
            # An address the router has not learnt gets no entry.
            self.assertEqual(c.request(add(8, "10.0.0.9")), OK)
            self.assertNotIn("10.0.0.9", " ".join(d.console("arp")))
            self.assertEqual(c.request("del 7 2"), OK)
            self.assertEqual(d.console("arp"), ["10.0.0.6 00:11:22:33:44:66 dynamic"])

    def test_without_staticarp_entries_stay_dynamic(self):
        d = self.daemon()
        d.console("arp add 10.0.0.5 00:11:22:33:44:55")
        self.assertEqual(d.request(add(7, "10.0.0.5")), OK)
        self.assertEqual(d.console("arp"), ["10.0.0.5 00:11:22:33:44:55 dynamic"])

    def test_restart_starts_with_an_empty_table(self):
        d = self.daemon(conf='kolvd_staticarp = "yes"')
        d.console("arp add 10.0.0.5 00:11:22:33:44:55")
        d.console("arp incomplete 10.0.0.7")
        self.assertEqual(d.request(add(7, "10.0.0.5")), OK)
        d.stop()
        # An empty ARP table (as after a reboot) does not stop the start.
        d.start()
        self.assertEqual(d.console("arp"), [])
        self.assertTrue(d.alive())

    def test_console_socket_and_answers(self):
        d = self.daemon()
        mode = stat.S_IMODE(os.stat(d.path("run/kolvd-kernel.sock")).st_mode)
        self.assertEqual(mode, 0o600)
        wait_for(lambda: any("kernel: simulated; no traffic is shaped" in m
                             for m in d.syslog.messages()), what="kernel log line")
        self.assertEqual(d.console("arp incomplete 10.0.0.8"), ["OK"])
        self.assertEqual(d.console("arp"), ["10.0.0.8 incomplete"])
        self.assertEqual(d.console("arp del 10.0.0.8"), ["OK"])
        self.assertEqual(d.console("arp del 10.0.0.8"), ["ERR no such entry"])
        # The default rule decides a packet that nothing else matches.
        self.assertEqual(d.console("traffic 192.0.2.1 192.0.2.2 100"), ["65535"])
        self.assertEqual(d.console("fail IP_FW_ADD EPERM 1"), ["OK"])
        self.assertEqual(d.console("fail clear"), ["OK"])
        now = int(d.console("clock")[0])
        self.assertGreaterEqual(int(d.console("clock advance 60")[0]), now + 60)


if __name__ == "__main__":
    main()

"""kolvfw, the interpreter as an operator's tool: its trace of what the
kernel receives, its reports and exit statuses, and the same kernel
requests and state from the same lines as the running daemon."""
import os
import subprocess

from harness import BUILD, DaemonTest, main

KOLVFW = os.path.join(BUILD, "kolvfw")
OK = "+OK\n#END#\n"


def kolvfw(*args, stdin=None):
    p = subprocess.run([KOLVFW] + list(args), input=stdin, capture_output=True, text=True,
                       timeout=60)
    return p.returncode, p.stdout, p.stderr


def add(client, ip, agg, up, down):
    return "add %d ab %s 2 %d %d %d 0 1 0 0 0" % (client, ip, agg, up, down)


class Tool(DaemonTest):
    def test_trace_of_a_rule(self):
        rc, out, err = kolvfw("-t", "ipfw add 1000 set 2 queue 1000 ip from 10.0.0.5 to any")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "IP_FW_ADD rule=1000 set=2 act_ofs=2 cmd_len=3 pad=0 size=48\n"
                              "  O_IP_SRC len=2 arg1=0 data=0a000005\n"
                              "  O_QUEUE len=1 arg1=1000\n")

    def test_reports_statuses_and_state(self):
        # Lines from standard input; the option record carries between lines
        # (-q of the first line makes the later table add a replacement).
        lines = ("ipfw -q pipe 7 config bw 512Kbit/s\n"
                 "ipfw foo\n"
                 "ipfw table 1 add 10.0.0.0/8 1\n"
                 "ipfw table 1 add 10.0.0.0/8 2\n"
                 "ipfw pipe delete 99\n")
        rc, out, err = kolvfw("-ts", stdin=lines)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "[FW] Bad IPFW command\n"
                              "kolvfw: rule 99: setsockopt(IP_DUMMYNET_DEL): "
                              + os.strerror(22) + "\n")
        trace = out.split("\n")
        self.assertIn("IP_FW_TABLE_ADD tbl=1 addr=10.0.0.0 masklen=8 value=2 -> EEXIST", trace)
        self.assertIn("IP_DUMMYNET_DEL pipe_nr=99 fs_nr=0 -> EINVAL", trace)
        self.assertIn("rules:", trace)
        self.assertTrue(out.endswith("pipes:\npipe 7 bw 512000 delay 0 queue 50\n"), out)

        # A fatal report ends the tool with the interpreter's status; the
        # state is still shown, and the lines after it never run.
        rc, out, err = kolvfw("-s", "ipfw -q pipe 1 config bw 1Mbit/s",
                              "ipfw pipe 2 config delay 10001", "ipfw -q pipe 3 config bw 1Mbit/s")
        self.assertEqual((rc, err), (65, "kolvfw: delay must be < 10000\n"))
        self.assertTrue(out.endswith("pipes:\npipe 1 bw 1000000 delay 0 queue 50\n"), out)

        # Without -t nothing but the interpreter's own output; bad options.
        self.assertEqual(kolvfw("ipfw -q pipe 1 config bw 1Mbit/s"), (0, "", ""))
        rc, out, err = kolvfw("-x", "ipfw pipe flush")
        self.assertEqual((rc, out), (64, ""))

    def test_same_requests_and_kernel_state_as_the_daemon(self):
        d = self.daemon()
        # The robot's first accounting pass comes 30 s after start-up, long
        # after these requests: the trace holds theirs alone.
        self.assertEqual(d.console("trace on"), ["OK"])
        with d.connect() as c:
            self.assertEqual(c.request(add(7, "10.0.0.5", 1, 512, 1024)), OK)
            self.assertEqual(c.request(add(8, "10.0.0.6", 4, 1024, 512)), OK)
            self.assertEqual(c.request(add(9, "10.0.0.7", 4, 1024, 512)), OK)
            self.assertEqual(c.request(add(10, "10.0.0.8", 1, 256, 128)), OK)
            self.assertEqual(c.request("del 10 2"), OK)
        daemon_trace = d.console("trace")
        self.assertEqual(d.console("trace"), [])
        self.assertEqual(d.console("trace off"), ["OK"])
        daemon_rules = d.console("rules")
        daemon_pipes = d.console("pipes")

        # The lines of the firewall plan for the same requests: the reset at
        # start-up (run before the daemon's trace began, and run here too so
        # that the interpreter and the kernel start from the same state),
        # then each client's pipes or group queue and rules.
        reset = [
            "ipfw delete set 3",
            "ipfw delete set 2",
            "ipfw -q pipe flush",
        ]
        changes = [
            "ipfw -q pipe 1 config bw 512Kbit/s",
            "ipfw -q pipe 2 config bw 1024Kbit/s",
            "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
            "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
            "ipfw -q pipe 1001 config bw 1024Kbps queue 16Kbytes",
            "ipfw -q pipe 1002 config bw 512Kbps queue 16Kbytes",
            "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
            "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
            "ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any",
            "ipfw -q add 103 set 2 queue 1002 ip from any to 10.0.0.6",
            "ipfw -q add 104 set 2 queue 1001 ip from 10.0.0.7 to any",
            "ipfw -q add 105 set 2 queue 1002 ip from any to 10.0.0.7",
            "ipfw -q pipe 7 config bw 256Kbit/s",
            "ipfw -q pipe 8 config bw 128Kbit/s",
            "ipfw -q add 106 set 2 pipe 7 ip from 10.0.0.8 to any",
            "ipfw -q add 107 set 2 pipe 8 ip from any to 10.0.0.8",
            "ipfw delete 106 107",
            "ipfw pipe delete 7",
            "ipfw pipe delete 8",
        ]
        rc, reset_trace, err = kolvfw("-t", *reset)
        self.assertEqual((rc, err), (0, ""))
        rc, out, err = kolvfw("-ts", *(reset + changes))
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith(reset_trace), out)
        tool_trace, state = out[len(reset_trace):].split("rules:\n")
        # Each add also looks up the client's MAC address (a read of the ARP
        # table), a request of the daemon that no firewall line makes.
        arp_dump = "sysctl mib=4.16.0.2.2.1024"
        self.assertEqual(daemon_trace.count(arp_dump), 4, daemon_trace)
        self.maxDiff = None
        self.assertEqual([l for l in daemon_trace if l != arp_dump], tool_trace.splitlines())
        self.assertEqual(sum(l.startswith("IP_FW_ADD ") for l in daemon_trace), 8, daemon_trace)
        self.assertEqual(sum(l.startswith("IP_DUMMYNET_CONFIGURE ") for l in daemon_trace), 8,
                         daemon_trace)

        self.assertEqual(state, "".join(l + "\n" for l in daemon_rules)
                         + "pipes:\n" + "".join(l + "\n" for l in daemon_pipes))
        self.assertEqual(len(daemon_rules), 7, daemon_rules)
        self.assertEqual(len(daemon_pipes), 6, daemon_pipes)


if __name__ == "__main__":
    main()

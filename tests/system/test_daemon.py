"""The daemon's spine through the real binary: start-up and the PID file,
the request grammar and its exact answers, the reload on SIGHUP, and many
connections at once."""
import os
import signal
import socket
import subprocess
import threading
import time

from harness import VERSION_ANSWER, Client, DaemonTest, wait_for, main

UNKNOWN = "-ERR\nunkown command or bad syntax\n#END#\n"
HELP = ("+OK\nAvailable commands:\n  sh ver\tprint version of me\n  help\t\tprint this message\n"
        "  quit\t\tclose connection\n  add\t\tadd client to firewall\n"
        "  del\t\tdelete client from firewall\n  mod\t\tmodify client in firewall\n#END#\n")


def reaped_pid():
    """The number of a process that no longer exists."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Answers(DaemonTest):
    def test_exact_answers(self):
        d = self.daemon()
        cases = [
            ("help", HELP),
            ("help\r", HELP),          # carriage returns are dropped
            ("HELP", UNKNOWN),
            ("help ", UNKNOWN),
            (" help", UNKNOWN),
            ("sh ver", VERSION_ANSWER),
            ("show version", VERSION_ANSWER),
            ("ping", "+OK\npong\n#END#\n"),
            ("", UNKNOWN),
            ("del 5 7", "-ERR\n#END#\n"),
            ("show 5 7", "-ERR\n#END#\n"),
            ("add 7 ab 10.0.0.255 2 1 512 1024 0 1 0 0 0", UNKNOWN),
            ("add 7 ab 10.0.010.5 2 1 512 1024 0 1 0 0 0", UNKNOWN),
            ("add 7 a 10.0.0.5 2 1 512 1024 0 1 0 0 0", UNKNOWN),
            ("add 7 -ab 10.0.0.5 2 1 512 1024 0 1 0 0 0", UNKNOWN),
        ]
        with d.connect() as c:
            for request, answer in cases:
                self.assertEqual(c.request(request), answer, request)

    def test_long_line_then_next_line(self):
        d = self.daemon()
        with d.connect() as c:
            # 254 characters are kept; "ping" + 296 more is not ping.
            self.assertEqual(c.request("ping" + "x" * 296), UNKNOWN)
            self.assertEqual(c.request("ping"), "+OK\npong\n#END#\n")
            # the rest past 254 characters is dropped, not read as a line
            self.assertEqual(c.request("x" * 254 + "ping"), UNKNOWN)
            self.assertEqual(c.request("ping"), "+OK\npong\n#END#\n")

    def test_two_lines_in_one_packet(self):
        d = self.daemon()
        with d.connect() as c:
            c.send("ping\nsh ver\n")
            self.assertEqual(c.read_answer(), "+OK\npong\n#END#\n")
            self.assertEqual(c.read_answer(), VERSION_ANSWER)

    def test_quit_closes_and_reads_no_more(self):
        d = self.daemon()
        with d.connect() as c:
            c.send("quit\nping\n")
            self.assertEqual(c.read_answer(), "+OK\nGood bye\n#END#\n")
            self.assertTrue(c.closed_by_peer())
            self.assertEqual(c.read_answer(), "")

    def test_peer_gone_mid_answer_does_not_stop_daemon(self):
        d = self.daemon()
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", d.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            s.sendall(b"help\n" * 50)
            s.close()  # reset: the daemon's writes fail
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")

    def test_nul_byte_ends_request(self):
        d = self.daemon()
        with d.connect() as c:
            self.assertEqual(c.request(b"ping\0junk"), "+OK\npong\n#END#\n")


class PidFile(DaemonTest):
    def started(self, content):
        d = self.daemon(start=False)
        if content is not None:
            d.write_file("run/kolvd.pid", content)
        d.start(wait=False)
        return d

    def test_no_pid_file(self):
        d = self.started(None)
        d.wait_port()
        self.assertEqual(d.pidfile(), "%d\n" % d.proc.pid)

    def test_stale_number_is_replaced(self):
        d = self.started("%d\n" % reaped_pid())
        d.wait_port()
        self.assertEqual(d.pidfile(), "%d\n" % d.proc.pid)

    def test_running_or_unreadable_refuses_start(self):
        for content in ["%d\n" % os.getpid(), "", "0\n", "abc\n",
                        "0000000000000000001" + "23\n"]:  # only 19 bytes read: pid 1
            with self.subTest(content=content):
                d = self.started(content)
                self.assertEqual(d.wait_exit(), 1)
                self.assertIn("[ERR] Kolvd is already running.", d.log())
                self.assertEqual(d.pidfile(), content)  # left alone

    def test_failed_write_leaves_no_file(self):
        # A full file system: the PID file can be made but not written. It
        # is removed and logged, the daemon runs without one, and a later
        # start is not refused by an empty file.
        d = self.daemon(start=False)
        run = d.path("run")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "kolvd-full", run], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", run])
        with open(os.path.join(run, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        for _ in range(2):
            d.start()
            self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n", (d.log(), d.stderr()))
            self.assertIsNone(d.pidfile())
            d.stop()
        self.assertEqual(d.log().count(
            "[ERR] Can't write pid file /var/run/kolvd.pid: No space left on device; "
            "running without one."), 2)

    def test_first_19_bytes_only(self):
        # "000...0" + a stale number: the first 19 bytes read as 0 -> refused
        d = self.started("0" * 19 + "%d\n" % reaped_pid())
        self.assertEqual(d.wait_exit(), 1)

    def test_daemon_mode_forks(self):
        # a firewall script that takes its time: the starting process ends
        # only once the daemon serves, its PID file written
        d = self.daemon(mode="daemon", start=False,
                        files={"etc/rc.d/10.firewall.sh": "#!/bin/sh\nsleep 2\necho ran >&2\n"})
        os.chmod(d.path("etc/rc.d/10.firewall.sh"), 0o755)
        d.start(wait=False)
        self.assertEqual(d.proc.wait(20), 0)
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")
        self.assertIn("ran", d.stderr())
        self.assertFalse(any("firewall script" in m for m in d.log()), d.log())
        child = d.pid()
        self.assertNotEqual(child, d.proc.pid)
        self.assertTrue(d.alive())
        # the child is a session leader (setsid)
        with open("/proc/%d/stat" % child) as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        self.assertEqual(int(fields[3]), child)  # session id

    def test_daemon_mode_start_that_fails_ends_the_starting_process_so(self):
        for conf, says in (
                (['kolvd_listen = "10.99.99.99"'], "bind: Cannot assign requested address"),
                (['kolvd_maxusers = "40000"'], "")):
            with self.subTest(conf=conf):
                d = self.daemon(mode="daemon", conf=conf, start=False)
                d.start(wait=False)
                self.assertEqual(d.proc.wait(20), 1)
                self.assertIn(says, d.stderr())
                self.assertFalse(listening(d.port))
                self.daemons.remove(d)
                d.cleanup()

    def test_ttys_mode_stays_in_foreground(self):
        d = self.daemon()
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.pid(), d.proc.pid)


class Reload(DaemonTest):
    def test_port_change(self):
        d = self.daemon()
        old = d.connect()
        self.assertEqual(old.request("ping"), "+OK\npong\n#END#\n")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9877"'])
        d.hup_while_waiting()
        d.wait_port(9877)
        self.assertEqual(d.request("ping", port=9877), "+OK\npong\n#END#\n")
        # the open connection on the old port keeps working
        self.assertEqual(old.request("sh ver"), VERSION_ANSWER)
        old.close()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 9876), timeout=2)
        d.wait_log("[DEBUG] restarting select.")

    def test_port_above_65535_is_refused_not_wrapped(self):
        # 75412 would wrap to 9876, 75413 to 9877: the port stays as it was
        line = ('[ERR] kolvd_port "%d" refused: not a port from 1 to 65535; '
                'the setting stays as it was.')
        d = self.daemon(port=75413, start=False)
        d.start(wait=False)
        d.wait_port(9876)
        d.wait_log(line % 75413)
        self.assertEqual(d.request("show config", port=9876).split("\n")[1], "kolvd_port=9876")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "75412"'])
        d.hup()
        d.wait_log(line % 75412)
        self.assertEqual(d.request("ping", port=9876), "+OK\npong\n#END#\n")
        self.assertTrue(d.alive())

    def test_hup_right_after_a_request_reloads_without_a_further_connection(self):
        # The SIGHUP lands while the main loop takes a connection, before
        # it waits again; the reload must still run at once.
        # Only the new port is tried afterwards, so nothing else wakes the
        # main loop.
        d = self.daemon()
        port = d.port
        for turn in range(10):
            new = 9900 + turn % 2
            d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % new])
            wake = socket.create_connection(("127.0.0.1", port), timeout=5)
            time.sleep(turn * 0.0001)
            d.hup()
            d.wait_port(new, timeout=10)
            wake.close()
            port = new

    def test_burst_of_hups(self):
        d = self.daemon()
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9878"'])
        for _ in range(5):
            d.hup()

        # A SIGHUP that lands during a reload reloads once more.
        def pong():
            try:
                return d.request("ping", port=9878) == "+OK\npong\n#END#\n"
            except OSError:
                return False
        wait_for(pong, 15, what="ping on the new port")
        self.assertTrue(d.alive())

    def test_hup_reaches_main_loop_while_threads_run(self):
        # Connections and the robot run in threads of their own; a SIGHUP
        # must still wake the main loop at once, not at the next connection.
        d = self.daemon()
        idle = [d.connect() for _ in range(20)]
        for c in idle:
            self.assertEqual(c.request("ping"), "+OK\npong\n#END#\n")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9880"'])
        for _ in range(10):
            d.hup()
            time.sleep(0.02)
        d.wait_port(9880)
        for c in idle:
            c.close()

    def test_new_port_in_use_ends_daemon(self):
        d = self.daemon()
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", 9879))
        blocker.listen(1)
        try:
            d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9879"'])
            d.hup()
            self.assertEqual(d.wait_exit(), 1)
            self.assertIn("bind: Address already in use", d.stderr())
            self.assertIn("[ERR] Can't open the control listener on 0.0.0.0:9879: "
                          "Address already in use.", d.log())
        finally:
            blocker.close()

    def test_busy_port_at_start_ends_with_1(self):
        blocker = socket.socket()
        # a connection an earlier test closed may still wait on the port
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 9876))
        blocker.listen(1)
        try:
            d = self.daemon(start=False)
            d.start(wait=False)
            self.assertEqual(d.wait_exit(), 1)
            self.assertIn("bind: ", d.stderr())
            self.assertIn("[ERR] Can't open the control listener on 0.0.0.0:9876: "
                          "Address already in use.", d.log())
        finally:
            blocker.close()

    def test_address_not_here_at_start_ends_with_1(self):
        d = self.daemon(conf=['kolvd_listen = "10.99.99.99"'], start=False)
        d.start(wait=False)
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("bind: Cannot assign requested address", d.stderr())
        self.assertIn("[ERR] Can't open the control listener on 10.99.99.99:9876: "
                      "Cannot assign requested address.", d.log())


class ConnectionCap(DaemonTest):
    def test_connections_past_the_cap_closed_at_once(self):
        d = self.daemon(conf=['kolvd_maxconnections = "3"'])
        line = ("[INF] Control connection from 127.0.0.1 refused: 3 connections are open "
                "(kolvd_maxconnections); more are refused without a line until one ends.")
        pong = "+OK\npong\n#END#\n"
        held = []

        def served():
            # (the start's probe of the port may not have ended yet)
            c = d.connect()
            try:
                if c.request("ping") == pong:
                    held.append(c)
                    return True
            except OSError:  # refused: closed with the request unread
                pass
            c.close()
            return False
        for _ in range(3):
            wait_for(served, what="a place")
        over = d.connect()
        self.assertTrue(over.closed_by_peer())
        d.wait_log(line)
        lines = d.log().count(line)
        # more refusals at the cap: closed, no further line
        for _ in range(2):
            over = d.connect()
            self.assertTrue(over.closed_by_peer())
            over.close()
        # one ends: the next is served, and a later refusal is logged again
        held.pop().close()
        wait_for(served, what="a free place")
        self.assertEqual(d.log().count(line), lines)
        over = d.connect()
        self.assertTrue(over.closed_by_peer())
        wait_for(lambda: d.log().count(line) == lines + 1, what="the next refusal's line")
        for c in held:
            self.assertEqual(c.request("ping"), pong)
            c.close()


def connect_nowait(port):
    """A connection started without waiting for it: the kernel completes it
    into the listener's queue even while the daemon is stopped."""
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def pings(socks, timeout=10):
    """Sends "ping" on every connection and returns what each answered
    (b"" for a connection that was closed or reset)."""
    out = []
    for s in socks:
        s.setblocking(True)
        s.settimeout(timeout)
        data = b""
        try:
            s.sendall(b"ping\n")
            while not data.endswith(b"#END#\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        s.close()
        out.append(data)
    return out


class FirstRuleAtReload(DaemonTest):
    """kolvd_firstrule changes at a reload only while the client table is
    empty: the rules of the clients in it keep their numbers."""

    ADD = "add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"
    KEPT = ("[ERR] kolvd_firstrule stays 100 while clients are in the table: "
            "500 is taken at a reload while the table is empty.")

    def client_rules(self, d):
        return [int(l.split()[0]) for l in d.console("rules") if " set 2 " in l]

    def reload(self, d, firstrule):
        before = len(d.log())
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % d.port,
                      'kolvd_firstrule = "%d"' % firstrule])
        d.hup_while_waiting()
        wait_for(lambda: any("[DEBUG] restarting select." in m for m in d.log()[before:]),
                 what="the reload")
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")  # the reload is done
        return d.log()[before:]

    def test_kept_while_clients_are_in_the_table(self):
        d = self.daemon()
        self.assertEqual(d.request(self.ADD), "+OK\n#END#\n")
        self.assertEqual(self.client_rules(d), [100, 101])
        log = self.reload(d, 500)
        # the client's rules go with it; nothing is left in the kernel
        self.assertEqual(d.request("del 7 2"), "+OK\n#END#\n")
        self.assertEqual(self.client_rules(d), [])
        self.assertTrue(d.alive())
        self.assertIn(self.KEPT, log)
        # a new client gets rules from the old number until a reload finds
        # the table empty
        self.assertEqual(d.request(self.ADD), "+OK\n#END#\n")
        self.assertEqual(self.client_rules(d), [100, 101])
        self.assertEqual(d.request("del 7 2"), "+OK\n#END#\n")
        log = self.reload(d, 500)
        self.assertFalse(any("kolvd_firstrule" in m for m in log), log)
        self.assertEqual(d.request(self.ADD), "+OK\n#END#\n")
        self.assertEqual(self.client_rules(d), [500, 501])
        self.assertEqual(d.request("del 7 2"), "+OK\n#END#\n")
        self.assertEqual(self.client_rules(d), [])
        self.assertTrue(d.alive())


class ListenerThroughReload(DaemonTest):
    """A reload never resets a connection that waits in the listener's
    queue: the listener stays open when its port is unchanged, and a moved
    one takes the old one's waiting connections before it closes."""

    PONG = b"+OK\npong\n#END#\n"

    def waiting_connections_served(self, new_port):
        d = self.daemon()
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % new_port])
        d.signal(signal.SIGSTOP)
        try:
            waiting = [connect_nowait(d.port) for _ in range(30)]
            time.sleep(0.2)
            d.hup()
        finally:
            d.signal(signal.SIGCONT)
        self.assertEqual(pings(waiting), [self.PONG] * 30)
        d.wait_port(new_port)
        self.assertEqual(d.request("ping", port=new_port), self.PONG.decode())

    def test_port_unchanged(self):
        self.waiting_connections_served(9876)

    def test_port_moved(self):
        self.waiting_connections_served(9881)

    def test_backlog_is_the_systems_maximum(self):
        d = self.daemon()
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % d.port], capture_output=True,
                             text=True, check=True).stdout.split()
        self.assertEqual(int(out[2]), somaxconn, out)  # Send-Q of a listener: its backlog

    def test_reloads_under_load_reset_nothing(self):
        d = self.daemon()
        stop = threading.Event()
        lock = threading.Lock()
        counts = {"ok": 0, "failed": []}

        def client():
            while not stop.is_set():
                try:
                    with d.connect(timeout=10) as c:
                        a = c.request("ping")
                except OSError as e:
                    a = repr(e)
                with lock:
                    if a == self.PONG.decode():
                        counts["ok"] += 1
                    else:
                        counts["failed"].append(a)

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        try:
            for n in range(8):
                time.sleep(0.1)
                # each reload raises the client limit, so that it shows
                d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "%d"' % d.port,
                              'kolvd_maxusers = "%d"' % (65 + n)])
                d.hup()
            wait_for(lambda: d.request("show maxclients") == "+OK\n72\n#END#\n", 15,
                     what="the last reload")
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(counts["failed"], [])
        self.assertGreater(counts["ok"], 100)


def connect_from(source, port=9876, host="127.0.0.1", timeout=5):
    """A connection from the given local address (all of 127/8 is on lo)."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def ping_on(s):
    """Sends "ping" and returns what came before the answer's end or the
    peer's close (b"" for a connection closed at once)."""
    data = b""
    try:
        s.sendall(b"ping\n")
        while not data.endswith(b"#END#\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    return data


class GuardedControlPort(DaemonTest):
    """kolvd_listen binds the listener to one address, kolvd_allow names
    the peers that may connect; the start warns when anyone may."""

    PONG = b"+OK\npong\n#END#\n"
    OPEN = ("[INF] Warning: control port 9876 is open to every peer that reaches it: "
            "no kolvd_allow, no client certificates.")

    def refused_from(self, d, addr):
        return "[INF] Control connection from %s refused: not in kolvd_allow." % addr

    def test_allowed_peers_only(self):
        d = self.daemon(conf=['kolvd_allow = "127.0.0.2 127.0.1.0/24"'])
        self.assertEqual(ping_on(connect_from("127.0.0.2")), self.PONG)
        self.assertEqual(ping_on(connect_from("127.0.1.77")), self.PONG)
        for addr in ("127.0.0.3", "127.0.2.1"):
            s = connect_from(addr)
            self.assertTrue(Client.closed_by_peer(type("C", (), {"sock": s})()))
            self.assertEqual(ping_on(s), b"")
            d.wait_log(self.refused_from(d, addr))
        self.assertNotIn(self.OPEN, d.log())
        # a reload changes who may connect
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_allow = "127.0.0.3"'])
        d.hup()
        wait_for(lambda: pong_via("127.0.0.3"), 15, what="reload")
        self.assertEqual(ping_on(connect_from("127.0.0.2")), b"")
        # "show config" shows its ten keys' settings only, as before
        self.assertEqual(ping_on(connect_from("127.0.0.3")), self.PONG)
        s = connect_from("127.0.0.3")
        s.sendall(b"show config\n")
        self.assertEqual(s.recv(4096), b"+OK\nkolvd_port=9876\nkolvd_maxusers=64\n"
                         b"kolvd_mode=2\nkolvd_staticarp=0\n#END#\n")
        s.close()

    def test_listen_address(self):
        d = self.daemon(conf=['kolvd_listen = "127.0.0.3"'], start=False)
        d.start(wait=False)
        wait_for(lambda: pong_via("127.0.0.1", "127.0.0.3"), 15, what="listener on 127.0.0.3")
        with self.assertRaises(ConnectionRefusedError):
            connect_from("127.0.0.1", host="127.0.0.1")
        # a loopback address is reached from this host only: no warning
        self.assertNotIn(self.OPEN, d.log())
        # a reload moves the listener to another address on the same port,
        # and an open connection keeps working
        kept = connect_from("127.0.0.1", host="127.0.0.3")
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_listen = "127.0.0.4"'])
        d.hup()
        wait_for(lambda: pong_via("127.0.0.1", "127.0.0.4"), 15, what="listener on 127.0.0.4")
        with self.assertRaises(ConnectionRefusedError):
            connect_from("127.0.0.1", host="127.0.0.3")
        self.assertEqual(ping_on(kept), self.PONG)

    def test_warning_when_open_to_every_peer(self):
        cases = [
            ([], True),
            (['kolvd_listen = "0.0.0.0"'], True),
            (['kolvd_secure = "yes"'], True),           # TLS alone asks for no certificate
            (['kolvd_allow = "0.0.0.0/0"'], True),      # every peer, written out
            (['kolvd_allow = "10.0.0.0/8 0.0.0.0/0"'], True),
            (['kolvd_listen = "127.0.0.1"'], False),
            (['kolvd_secure = "yes"', 'kolvd_clientca = "/mnt/flashcard/ca.crt"'], False),
        ]
        for conf, warned in cases:
            with self.subTest(conf=conf):
                d = self.daemon(conf=conf, start=False)
                d.start(wait=False)
                wait_for(lambda: any("kernel: simulated" in m for m in d.log()), 15,
                         what="start-up")
                wait_for(lambda: listening(d.port), 15, what="listener")
                self.assertEqual(d.log().count(self.OPEN), 1 if warned else 0, d.log())
                self.daemons.remove(d)
                d.cleanup()

    def test_values_that_do_not_parse(self):
        for key, value in (("kolvd_allow", "10.0.0.0/8 10.0.0.300"), ("kolvd_listen", "any")):
            with self.subTest(key=key):
                # at start: the daemon does not start with its port unguarded
                d = self.daemon(conf=['%s = "%s"' % (key, value)], start=False)
                d.start(wait=False)
                self.assertEqual(d.wait_exit(), 1)
                self.assertTrue(any(m.startswith('[ERR] %s "%s" refused: ' % (key, value))
                                    for m in d.log()), d.log())
                self.daemons.remove(d)
                d.cleanup()
        # at a reload: the value in use stays
        d = self.daemon(conf=['kolvd_allow = "127.0.0.2"'])
        d.write_conf(['kolvd_mode = "ttys"', 'kolvd_port = "9876"', 'kolvd_allow = "127.0.0.x"'])
        d.hup()
        d.wait_log('[ERR] kolvd_allow "127.0.0.x" refused: not a list of IPv4 addresses and '
                   'prefixes; the setting stays as it was.')
        self.assertEqual(ping_on(connect_from("127.0.0.2")), self.PONG)
        self.assertEqual(ping_on(connect_from("127.0.0.1")), b"")
        self.assertTrue(d.alive())


def pong_via(source, host="127.0.0.1"):
    """True when a connection from source to host answers "ping"."""
    try:
        return ping_on(connect_from(source, host=host)) == b"+OK\npong\n#END#\n"
    except OSError:
        return False


def listening(port):
    """A listener on port, read from the kernel's socket table (without a
    connection to it)."""
    with open("/proc/net/tcp") as f:
        return any(l.split()[1].endswith(":%04X" % port) and l.split()[3] == "0A"
                   for l in f.readlines()[1:])


class Load(DaemonTest):
    def test_200_connections_100_pings_with_reload(self):
        d = self.daemon()
        conns = [d.connect(timeout=60) for _ in range(200)]
        errors = []
        barrier = threading.Barrier(201)

        def run(c):
            try:
                barrier.wait()
                for i in range(100):
                    a = c.request("ping")
                    if a != "+OK\npong\n#END#\n":
                        errors.append(a)
                        return
            except Exception as e:  # noqa: BLE001 - any failure is a finding
                errors.append(repr(e))

        threads = [threading.Thread(target=run, args=(c,)) for c in conns]
        for t in threads:
            t.start()
        barrier.wait()
        time.sleep(0.05)
        d.hup()
        for t in threads:
            t.join(120)
        for c in conns:
            c.close()
        self.assertEqual(errors, [])
        d.wait_port()  # the reload reopened the listener on the same port
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")


if __name__ == "__main__":
    main()

"""Helpers for the system tests: run the real kolvd in a mount namespace of
its own (see kolvd_ns.sh), catch its syslog lines, talk to it over TCP and
to the simulated kernel over its console.

Every test file runs in a network namespace of its own (run_in_netns.sh),
so the daemon's fixed port and paths never clash between test files.
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("KOLVD_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
# The daemon the tests run: kolvd, or kolvd70 (the build for hosts with the
# older kernel interface) for the test files both builds share.
KOLVD = os.path.join(BUILD, os.environ.get("KOLVD_BINARY", "kolvd"))
# The answer to "sh ver" of the daemon under test.
VERSION_ANSWER = ("+OK\n0.3.13\n#END#\n" if os.path.basename(KOLVD) == "kolvd70"
                  else "+OK\n0.3.14\n#END#\n")
KOLVCTL = os.path.join(BUILD, "kolvctl")
NS = os.path.join(HERE, "kolvd_ns.sh")

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "ERROR: LeakSanitizer")


def wait_for(pred, timeout=10.0, step=0.02, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    # what may be a function: the state at the end tells what went wrong.
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


class SyslogCatcher:
    """A datagram socket at ROOT/dev/log, seen by the daemon as /dev/log.
    Datagrams are read under the lock, by the thread as they come and by
    messages() before it answers: what the daemon logged before a look at
    its log is in it, in order."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:  # none left (or the socket closed)
                return
            text = data.decode("utf-8", "replace").rstrip("\n\0")
            # "<30>Dec 20 23:00:00 kolvd: [INF] text" -> "[INF] text"
            m = re.match(r"<(\d+)>(.*?)kolvd(\[\d+\])?: (.*)$", text, re.S)
            self.lines.append(m.group(4) if m else text)

    def _run(self):
        while not self.stop:
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.2)
            except (OSError, ValueError):
                return
            if ready:
                with self.lock:
                    self._drain()

    def messages(self):
        with self.lock:
            self._drain()
            return list(self.lines)

    def close(self):
        self.stop = True
        with self.lock:
            self.sock.close()


class Daemon:
    """One kolvd under test, with its own root for the fixed paths."""

    def __init__(self, conf=None, mode="ttys", port=9876, binary=None, files=None):
        self.root = tempfile.mkdtemp(prefix="kolvd-test-")
        for d in ("etc/rc.d", "run", "flash", "dev"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.port = port
        self.binary = binary or KOLVD
        self.mode = mode
        lines = ['kolvd_mode = "%s"' % mode, 'kolvd_port = "%d"' % port]
        if conf:
            lines += conf if isinstance(conf, list) else [conf]
        self.write_conf(lines)
        for name, content in (files or {}).items():
            self.write_file(name, content)
        self.syslog = SyslogCatcher(os.path.join(self.root, "dev", "log"))
        self.proc = None
        self.stderr_path = os.path.join(self.root, "stderr.txt")

    # -- files -----------------------------------------------------------
    def path(self, rel):
        return os.path.join(self.root, rel)

    def write_file(self, rel, content, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        os.chmod(p, mode)

    def write_conf(self, lines):
        self.write_file("etc/kolvd.conf", "\n".join(lines) + "\n")

    def pidfile(self):
        try:
            with open(self.path("run/kolvd.pid")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def pid(self):
        t = self.pidfile()
        return int(t) if t and t.strip().isdigit() else None

    # -- process ---------------------------------------------------------
    def start(self, wait=True):
        self.stderr_file = open(self.stderr_path, "ab")
        env = dict(os.environ)
        if "TSAN_OPTIONS" not in env:
            env["TSAN_OPTIONS"] = "halt_on_error=0 report_signal_unsafe=0"
        self.proc = subprocess.Popen([NS, self.root, self.binary],
                                     stdout=self.stderr_file, stderr=self.stderr_file,
                                     stdin=subprocess.DEVNULL, env=env)
        if wait:
            self.wait_port()
        return self

    def wait_port(self, port=None, timeout=15):
        port = port or self.port

        def up():
            if self.mode == "ttys" and self.proc.poll() is not None:
                raise AssertionError("kolvd ended with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=0.5)
                s.close()
                return True
            except OSError:
                return False
        wait_for(up, timeout, what="kolvd port %d" % port)

    def daemon_pid(self):
        """The process that serves: the foreground one in ttys mode, the
        child named by the PID file in daemon mode."""
        if self.mode == "ttys":
            # kolvd_ns.sh execs unshare, which execs bash, which execs kolvd
            return self.proc.pid
        return self.pid()

    def signal(self, sig):
        os.kill(self.daemon_pid(), sig)

    def hup(self):
        self.signal(signal.SIGHUP)

    def hup_while_waiting(self, timeout=10):
        """A SIGHUP once the main loop waits for a connection, so that the
        signal interrupts that wait (and the loop logs "restarting select.");
        one that comes while the loop is elsewhere (still handing a
        connection to its thread) reloads without that line."""
        pid = self.daemon_pid()

        def waiting():
            try:
                with open("/proc/%d/syscall" % pid) as f:
                    return f.read().split()[0] in ("7", "271")  # poll, ppoll
            except (OSError, IndexError):
                return True
        wait_for(waiting, timeout, what="the main loop waiting for a connection")
        self.hup()

    def wait_exit(self, timeout=15):
        """Waits for the serving process to end and returns its exit status
        (ttys mode)."""
        return self.proc.wait(timeout)

    def alive(self):
        pid = self.daemon_pid()
        if pid is None:
            return False
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        # a zombie child of ours counts as ended
        if self.proc and pid == self.proc.pid:
            return self.proc.poll() is None
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(") ")[1][0] != "Z"
        except FileNotFoundError:
            return False

    def stop(self):
        pid = self.daemon_pid() if self.proc else None
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
            self.proc.wait(10)
            if pid and pid != self.proc.pid:
                wait_for(lambda: not os.path.exists("/proc/%d" % pid) or not self.alive(), 10,
                         what="daemon exit")

    def cleanup(self):
        self.stop()
        self.syslog.close()
        if hasattr(self, "stderr_file"):
            self.stderr_file.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.syslog.messages()

    def wait_log(self, text, timeout=10):
        return wait_for(lambda: any(text in m for m in self.log()), timeout,
                        what=lambda: "log line %r; have %r" % (text, self.log()))

    def sanitizer_reports(self):
        text = self.stderr() + "\n".join(self.log())
        return [m for m in SANITIZER_MARKS if m in text]

    # -- talking ---------------------------------------------------------
    def connect(self, port=None, timeout=10):
        return Client(port or self.port, timeout)

    def request(self, line, port=None):
        with self.connect(port) as c:
            return c.request(line)

    def request_done(self, line, port=None):
        """One request on a connection of its own, as Client.request_done."""
        with self.connect(port) as c:
            return c.request_done(line)

    def console(self, command, timeout=10):
        """One command on the simulated kernel's console; returns the lines
        before "#END#"."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.path("run/kolvd-kernel.sock"))
        s.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(b"#END#\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        lines = data.decode().split("\n")
        return lines[:lines.index("#END#")] if "#END#" in lines else lines


class Client:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_answer(self):
        """Reads up to and including the line "#END#"; returns the bytes as
        text, or what came before the peer closed."""
        while True:
            i = self.buf.find(b"#END#\n")
            if i >= 0 and (i == 0 or self.buf[i - 1:i] == b"\n"):
                out, self.buf = self.buf[:i + 6], self.buf[i + 6:]
                return out.decode("latin-1")
            chunk = self.sock.recv(65536)
            if not chunk:
                out, self.buf = self.buf, b""
                return out.decode("latin-1")
            self.buf += chunk

    def request(self, line):
        self.send(line + "\n" if isinstance(line, str) else line + b"\n")
        return self.read_answer()

    def request_done(self, line):
        """The answer to line, returned once the work that the request does
        after its answer is over too ("info" deletes the open-start set
        then): the connection serves its requests one after the other, so
        the answer to a ping sent behind it comes when that work is done."""
        answer = self.request(line)
        pong = self.request("ping")
        if pong != "+OK\npong\n#END#\n":
            raise AssertionError("ping after %r answered %r" % (line, pong))
        return answer

    def closed_by_peer(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class DaemonTest(unittest.TestCase):
    """Base class: self.daemons are stopped and checked for sanitizer
    reports after every test."""

    def setUp(self):
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            reports = d.sanitizer_reports()
            output = d.stderr()
            d.cleanup()
            if reports:
                self.fail("sanitizer report in daemon output: %s\n%s" % (reports, output))

    def daemon(self, *a, start=True, **kw):
        d = Daemon(*a, **kw)
        self.daemons.append(d)
        if start:
            d.start()
        return d


def main():
    unittest.main(verbosity=2)

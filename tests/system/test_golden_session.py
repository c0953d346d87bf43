"""The daemon's golden session: a fixed script of requests (adds, modifies
and deletes of every kind, refusals, listings, "info", accounting passes,
growth by a reload, a second connection) run against the daemon on the
simulated kernel with its request trace on. Every answer, every kernel
request, every log line and every line on standard error is written down
step by step and compared byte for byte with tests/daemon_golden/session.out.
Only the fields that move with the clock are blanked: the last field of a
record line (the activity time) and the uptime of "show statistics".

The script, tests/daemon_golden/session.in, has one step per line:
    > REQUEST              a request on the first connection
    2> REQUEST             a request on a second connection (opened on use)
    console COMMAND        a command on the simulated kernel's console
    pass                   one accounting pass (the kernel's clock is moved on)
    reload K = "V"; ...    the settings changed, SIGHUP, wait until the new
                           client limit is in force (every reload grows)
    conf K = "V"           a setting of the start (before the first step)
    # ...                  a comment, copied into the output

Run with KOLVD_GOLDEN_UPDATE=1 to rewrite session.out from what the daemon
does now (review the difference before committing it).
"""
import difflib
import os
import re
import time

from harness import DaemonTest, main, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "..", "daemon_golden")

RECORD = re.compile(r"^(-?\d+\|(?:[^|\n]*\|){13})-?\d+$")
# The pass takes a rule's counters without deleting it (a modify's take
# deletes: its flags are not 0).
PASS_TAKE = re.compile(r"^IP_FW_COUNTERS_TAKE 0x00")
UPTIME = re.compile(r"^Uptime:\d+d:\d+h:\d+m:\d+s$")


def steady(line):
    """A line of an answer with the fields that move with the clock blanked."""
    m = RECORD.match(line)
    if m:
        return m.group(1) + "T"
    if UPTIME.match(line):
        return "Uptime:U"
    return line


class Session:
    def __init__(self, test, script):
        self.test = test
        self.out = []
        self.conf = {"kolvd_mode": "ttys", "kolvd_port": "9876"}
        self.steps = []
        for line in script.split("\n"):
            if line.startswith("conf "):
                key, value = self.setting(line[5:])
                self.conf[key] = value
            elif line:
                self.steps.append(line)
        self.d = test.daemon(conf=self.conf_lines()[2:])
        self.conns = {}
        self.log_seen = 0
        self.err_seen = 0

    @staticmethod
    def setting(text):
        key, value = text.split("=", 1)
        return key.strip(), value.strip().strip('"')

    def conf_lines(self):
        return ['%s = "%s"' % kv for kv in self.conf.items()]

    def conn(self, name):
        if name not in self.conns:
            self.conns[name] = self.d.connect()
        return self.conns[name]

    def trace(self):
        return self.d.console("trace")

    def note_effects(self, trace, in_pass=False):
        # A pass that ran on its own (the script took longer than the
        # robot's interval between two passes) would make runs differ.
        if not in_pass:
            self.test.assertFalse(any(PASS_TAKE.match(l) for l in trace),
                                  "an accounting pass ran on its own: %r" % trace)
        for line in trace:
            self.out.append("| " + line)
        log = self.d.log()
        for line in log[self.log_seen:]:
            self.out.append("log " + line)
        self.log_seen = len(log)
        err = self.d.stderr()
        for line in err[self.err_seen:].splitlines():
            self.out.append("err " + line)
        self.err_seen = len(err)

    def request(self, name, line):
        answer = self.conn(name).request(line)
        for text in answer.split("\n")[:-1]:
            self.out.append("< " + steady(text))
        if not answer.endswith("\n"):
            self.out.append("<(no newline) " + steady(answer.split("\n")[-1]))
        if line == "quit":
            conn = self.conns.pop(name)
            self.test.assertTrue(conn.closed_by_peer())
            conn.close()
            self.out.append("(closed)")
        else:
            # A request may still work after its answer ("info" deletes the
            # open-start set then): the answer to a ping that follows it on
            # the same connection comes when it is done.
            self.test.assertEqual(self.conn(name).request("ping"), "+OK\npong\n#END#\n")
        self.note_effects(self.trace())

    def accounting_pass(self):
        # Each occupied slot's two rules have their counters taken: the pass
        # is over when all of them have been.
        clients = int(self.conn("").request("show curclients").split("\n")[1])
        self.d.console("clock advance 30")
        trace = []

        def done():
            trace.extend(self.trace())
            return sum(bool(PASS_TAKE.match(l)) for l in trace) >= 2 * clients
        wait_for(done, 60, what="the end of the accounting pass")
        self.note_effects(trace, in_pass=True)

    def reload(self, text):
        for part in text.split(";"):
            key, value = self.setting(part)
            self.conf[key] = value
        self.d.write_conf(self.conf_lines())
        self.d.hup()
        want = "+OK\n%s\n#END#\n" % self.conf["kolvd_maxusers"]
        wait_for(lambda: self.conn("").request("show maxclients") == want, 30,
                 what="the reload")
        self.note_effects(self.trace())

    def run(self):
        d = self.d
        self.test.assertEqual(d.console("trace on"), ["OK"])
        self.note_effects([])
        for step in self.steps:
            self.out.append(step)
            if step.startswith("#"):
                continue
            m = re.match(r"^(\w*)> ?(.*)$", step)
            if m:
                self.request(m.group(1), m.group(2))
            elif step.startswith("console "):
                for line in d.console(step[8:]):
                    self.out.append("= " + line)
                self.note_effects(self.trace())
            elif step == "pass":
                self.accounting_pass()
            elif step.startswith("reload "):
                self.reload(step[7:])
            else:
                raise AssertionError("unknown step %r" % step)
        for c in self.conns.values():
            c.close()
        return "\n".join(self.out) + "\n"


class GoldenSession(DaemonTest):
    def test_session_is_byte_identical(self):
        with open(os.path.join(GOLDEN, "session.in")) as f:
            script = f.read()
        started = time.time()
        actual = Session(self, script).run()
        path = os.path.join(GOLDEN, "session.out")
        if os.environ.get("KOLVD_GOLDEN_UPDATE") == "1":
            with open(path, "w") as f:
                f.write(actual)
            return
        with open(path) as f:
            expected = f.read()
        if actual != expected:
            diff = "".join(list(difflib.unified_diff(
                expected.splitlines(True), actual.splitlines(True), "session.out",
                "this run"))[:400])
            self.fail("the session differs from its golden file (%.1f s):\n%s"
                      % (time.time() - started, diff))


if __name__ == "__main__":
    main()

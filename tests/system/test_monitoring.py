"""What ships for monitoring: the Grafana dashboard (packaging/grafana/
kolvd.json) and the Prometheus alert rules (packaging/prometheus/
kolvd-rules.yml). Every query of either names only series that a running
daemon's metrics page exports, with labels (and fixed label values) that
those series have; promtool accepts the rules, and its unit tests
(tests/monitoring/kolvd-rules.test.yml) see each alert fire and stay quiet
when it should."""
import json
import os
import re
import shutil
import subprocess
import unittest

import yaml

from harness import DaemonTest, main
from test_metrics import METRICS, get, metrics_up

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
DASHBOARD = os.path.join(SOURCE, "packaging", "grafana", "kolvd.json")
RULES = os.path.join(SOURCE, "packaging", "prometheus", "kolvd-rules.yml")
RULE_TESTS = os.path.join(SOURCE, "tests", "monitoring", "kolvd-rules.test.yml")
PROMTOOL = shutil.which("promtool") or "promtool"

# Labels that Prometheus itself puts on every series it scrapes.
TARGET_LABELS = {"instance", "job"}
# The words of PromQL that the queries may use besides series names.
PROMQL_WORDS = {
    "sum", "min", "max", "avg", "count", "topk", "bottomk", "rate", "irate",
    "increase", "delta", "changes", "absent", "time", "by", "without", "on",
    "ignoring", "group_left", "group_right", "and", "or", "unless", "bool",
    "offset", "label_values", "clamp_min", "clamp_max", "sort_desc", "vector",
    "scalar", "max_over_time", "min_over_time", "avg_over_time",
}


def page_families(page):
    """{family: {label: set of values}} of a metrics page."""
    fams = {}
    for line in page.splitlines():
        m = re.match(r"# TYPE (\S+) \S+$", line)
        if m:
            fams.setdefault(m.group(1), {})
            continue
        if not line or line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$", line)
        labels = fams.setdefault(m.group(1), {})
        for name, value in re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)"', m.group(3) or ""):
            labels.setdefault(name, set()).add(value)
    return fams


def query_faults(expr, fams, legend="", extra_series=()):
    """What is wrong with one query against the page's families: a list of
    texts, empty when every series and label it names is on the page."""
    faults = []
    used = set()  # the families the query reads
    # Series with their matchers.
    text = re.sub(r"\[[^\]]*\]", " ", expr)  # ranges: [5m], [$__rate_interval]
    # A variable's label_values(series, label): the series is read.
    text = re.sub(r"label_values\(\s*([^,]+),\s*[a-zA-Z_]+\s*\)", r"\1", text)
    for m in re.finditer(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{([^}]*)\})?", text):
        name, matchers = m.group(1), m.group(3)
        if name in PROMQL_WORDS and not matchers:
            continue
        start = m.start()
        if start > 0 and (text[start - 1] == "$" or text[start - 1].isdigit()):
            continue  # a dashboard variable, a number's unit
        if name in extra_series:
            continue
        if name not in fams:
            # A label inside by (...) is checked below; anything else is
            # a series the page does not have.
            before = text[:start].rstrip()
            if not re.search(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*$",
                             before):
                faults.append("series %s is not on the page" % name)
            continue
        used.add(name)
        for lm in re.finditer(r'([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"([^"]*)"',
                              matchers or ""):
            label, op, value = lm.groups()
            if label in TARGET_LABELS:
                continue
            if label not in fams[name]:
                faults.append("%s has no label %s" % (name, label))
            elif op == "=" and "$" not in value and value not in fams[name][label]:
                faults.append('%s has no %s="%s"' % (name, label, value))
    have = set(TARGET_LABELS)
    for name in used:
        have |= set(fams[name])
    # Labels that aggregations keep and that the legend shows.
    for m in re.finditer(r"\b(?:by|without|on|ignoring)\s*\(([^)]*)\)", text):
        for label in re.findall(r"[a-zA-Z_][a-zA-Z0-9_]*", m.group(1)):
            if label not in have:
                faults.append("no series of the query has the label %s" % label)
    for label in re.findall(r"\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\}", legend):
        if label not in have:
            faults.append("the legend shows %s, which no series of the query has" % label)
    m = re.search(r"label_values\(\s*([a-zA-Z_:][a-zA-Z0-9_:]*)\s*,\s*([a-zA-Z_]+)\s*\)", expr)
    if m and m.group(2) not in have:
        faults.append("label_values of %s takes %s, which it has not" % m.groups())
    return faults


def dashboard_queries(dash):
    """(where, expr, legend) of every query of the dashboard."""
    out = []

    def panels(ps):
        for p in ps:
            yield p
            yield from panels(p.get("panels", []))
    for p in panels(dash["panels"]):
        for t in p.get("targets", []):
            out.append((p["title"], t["expr"], t.get("legendFormat", "")))
    for v in dash["templating"]["list"]:
        if v["type"] == "query":
            q = v["query"]["query"] if isinstance(v["query"], dict) else v["query"]
            out.append(("variable " + v["name"], q, ""))
    return out


def rule_queries(rules):
    return [(r["alert"], r["expr"], "") for g in rules["groups"] for r in g["rules"]]


class QueryChecker(unittest.TestCase):
    """The checker itself finds the faults it is there for."""
    FAMS = {
        "kolvd_clients": {},
        "kolvd_client_bytes_total": {"address": {"10.0.0.5"},
                                     "direction": {"upload", "download"}},
    }

    def test_faults_found(self):
        cases = [
            ("kolvd_client_byte_total", "", ["series kolvd_client_byte_total is not on the page"]),
            ('kolvd_clients{direction="upload"}', "", ["kolvd_clients has no label direction"]),
            ('kolvd_client_bytes_total{direction="up"}', "",
             ['kolvd_client_bytes_total has no direction="up"']),
            ("sum by (addr) (rate(kolvd_client_bytes_total[5m]))", "",
             ["no series of the query has the label addr"]),
            ("kolvd_clients", "{{address}}",
             ["the legend shows address, which no series of the query has"]),
            ("node_load1 > 1", "", ["series node_load1 is not on the page"]),
            ("topk(5, node_load1)", "", ["series node_load1 is not on the page"]),
            ("label_values(kolvd_clients, address)", "",
             ["label_values of kolvd_clients takes address, which it has not"]),
            ('topk(20, rate(kolvd_client_bytes_total{instance=~"$instance",'
             'direction="download"}[$__rate_interval]) * 8)', "{{address}}", []),
            ("sum by (instance, direction) (increase(kolvd_client_bytes_total[5m])) "
             "/ on (instance) group_left kolvd_clients", "{{instance}} {{direction}}", []),
        ]
        for expr, legend, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(query_faults(expr, self.FAMS, legend), want)


class Rules(unittest.TestCase):
    def test_promtool_checks_and_unit_tests(self):
        r = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SUCCESS: 5 rules found", r.stdout)
        r = subprocess.run([PROMTOOL, "test", "rules", os.path.basename(RULE_TESTS)],
                           cwd=os.path.dirname(RULE_TESTS), capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Every alert of the file has its test.
        with open(RULES) as f:
            alerts = {r["alert"] for g in yaml.safe_load(f)["groups"] for r in g["rules"]}
        with open(RULE_TESTS) as f:
            tested = {a["alertname"] for t in yaml.safe_load(f)["tests"]
                      for a in t["alert_rule_test"] if a["exp_alerts"]}
        self.assertEqual(alerts, tested)


class AgainstTheDaemon(DaemonTest):
    def test_every_query_names_what_the_page_exports(self):
        d = self.daemon(conf=['kolvd_metrics = "%s"' % METRICS])
        metrics_up()
        # A client of its own pipes and one in a group queue: every family
        # of the page has its samples.
        self.assertEqual(d.request("add 7 ab 10.0.0.5 2 1 512 1024 0 1 0 0 0"), "+OK\n#END#\n")
        self.assertEqual(d.request("add 8 cd 10.0.0.6 2 4 1024 512 0 1 0 0 0"), "+OK\n#END#\n")
        fams = page_families(get()[2])
        for name in ("kolvd_client_bytes_total", "kolvd_client_dropped_packets_total",
                     "kolvd_clients_at_limit", "kolvd_requests_total"):
            self.assertIn(name, fams)

        with open(DASHBOARD) as f:
            dash = json.load(f)
        queries = dashboard_queries(dash)
        self.assertGreaterEqual(len(queries), 12)
        with open(RULES) as f:
            # "up" is Prometheus's own series for the scrape.
            rules = [(w, e, l, ("up",)) for w, e, l in rule_queries(yaml.safe_load(f))]
        faults = []
        for where, expr, legend, *extra in [q + ((),) for q in queries] + rules:
            for fault in query_faults(expr, fams, legend, extra[0]):
                faults.append("%s: %s (%s)" % (where, fault, expr))
        self.assertEqual(faults, [])

        # The panels the dashboard promises, by the series they read.
        exprs = " ".join(e for _, e, _ in queries)
        for needed in ("kolvd_clients_max", "kolvd_requests_total",
                       "kolvd_accounting_pass_duration_seconds", "kolvd_accounting_passes_total",
                       'topk(20, rate(kolvd_client_bytes_total', "kolvd_clients_at_limit",
                       "kolvd_kernel_refusals_total", "kolvd_reloads_total"):
            self.assertIn(needed, exprs)


if __name__ == "__main__":
    main()

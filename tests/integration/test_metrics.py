"""GET /metrics: who may read it (the admin token or the metrics token, never
a session cookie), what it counts (checked by promtool and against the calls
made), and a real Prometheus server scraping the host over HTTPS and
answering PromQL queries about a change in its confirmation window."""

import calendar
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import host_harness
from host_harness import Host

TERMINAL = "ORVA.Core.Terminal"
PROMETHEUS_START_LIMIT = 30.0
QUERY_WAIT_LIMIT = 20.0
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def metrics_token_args(tmp):
    return ["--metrics-token-file", os.path.join(tmp, "metrics.token")]


def samples(text):
    """{(name, frozenset of labels): value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)', line)
        assert match, line
        labels = frozenset(re.findall(r'([a-zA-Z_]+)="((?:[^"\\]|\\.)*)"', match.group(2) or ""))
        out[(match.group(1), labels)] = float(match.group(3))
    return out


def value(page, name, **labels):
    return page.get((name, frozenset(labels.items())), 0.0)


class MetricsHostTestCase(unittest.TestCase):
    host_args = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orva-metrics-test-")
        cls.metrics_token_file = os.path.join(cls.tmp, "metrics.token")
        cls.host = Host(host_harness.MODULES_DIR,
                        ["--metrics-token-file", cls.metrics_token_file] + list(cls.host_args),
                        tmp=cls.tmp)
        with open(cls.metrics_token_file) as f:
            cls.metrics_token = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def metrics(self, headers):
        return self.host.request("GET", "/metrics", headers=headers)

    def page(self):
        status, hdrs, body = self.metrics(self.host.bearer(self.metrics_token))
        self.assertEqual(status, 200, body)
        self.assertEqual(hdrs["content-type"], METRICS_TYPE)
        return body.decode()


class MetricsAccessTest(MetricsHostTestCase):
    def session(self):
        """A session cookie and its CSRF token, from a token login."""
        status, hdrs, body = self.host.request(
            "POST", "/login", json.dumps({"token": self.host.token}),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        cookie = hdrs["set-cookie"].split(";")[0]
        return cookie, body["data"]["csrf"]

    def test_only_the_admin_and_the_metrics_token_read_it(self):
        cookie, csrf = self.session()
        cases = [
            ("no credentials", {}, 401),
            ("session cookie", {"Cookie": cookie}, 401),
            ("session cookie with its CSRF header", {"Cookie": cookie, "X-CSRF-Token": csrf}, 401),
            ("wrong token", self.host.bearer("0" * 64), 401),
            ("admin token", self.host.bearer(), 200),
            ("metrics token", self.host.bearer(self.metrics_token), 200),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                status, hdrs, body = self.metrics(headers)
                self.assertEqual(status, expected, body)
                if expected == 200:
                    self.assertEqual(hdrs["content-type"], METRICS_TYPE)
                    self.assertIn(b"orva_terminal_ssh_port ", body)
                else:
                    self.assertEqual(host_harness.error_code(body), 1004)
                    self.assertNotIn(b"orva_", json.dumps(body).encode())

    def test_the_metrics_token_opens_nothing_else(self):
        headers = self.host.bearer(self.metrics_token)
        status, body = self.host.api(TERMINAL, 2, "get", headers=headers)
        self.assertEqual((status, host_harness.error_code(body)), (401, 1004))
        status, body = self.host.api(TERMINAL, 2, "set", {"enable_telnet": "true"},
                                     headers=headers)
        self.assertEqual((status, host_harness.error_code(body)), (401, 1004))
        status, _, body = self.host.request("POST", "/login",
                                            json.dumps({"token": self.metrics_token}),
                                            {"Content-Type": "application/json"})
        self.assertEqual((status, host_harness.error_code(body)), (401, 1004))


class MetricsCountsTest(MetricsHostTestCase):
    def test_the_page_passes_promtool_and_counts_what_was_done(self):
        get = dict(api=TERMINAL, version="2", method="get", code="0")
        before = samples(self.page())
        for _ in range(3):
            status, _ = self.host.api(TERMINAL, 2, "get")
            self.assertEqual(status, 200)
        port = host_harness.free_tcp_port()
        status, body = self.host.api(TERMINAL, 2, "set", {"ssh_port": str(port)})
        self.assertTrue(body["success"], body)
        status, body = self.host.api(TERMINAL, 2, "set", {"ssh_port": "80"})
        self.assertEqual(host_harness.error_code(body), 2403)
        self.host.api("No.Such.Api", 1, "get")
        self.host.request("POST", "/login", json.dumps({"token": "1" * 64}),
                          {"Content-Type": "application/json"})
        self.host.request("POST", "/login", json.dumps({"token": self.host.token}),
                          {"Content-Type": "application/json"})

        text = self.page()
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        after = samples(text)
        self.assertEqual(value(after, "orva_terminal_ssh_port"), port)
        self.assertEqual(value(after, "orva_terminal_telnet_enabled"), 0)
        self.assertEqual(value(after, "orva_change_pending"), 0)
        self.assertEqual(value(after, "orva_api_requests_total", **get) -
                         value(before, "orva_api_requests_total", **get), 3)
        for code in ("0", "2403"):
            self.assertEqual(value(after, "orva_api_requests_total",
                                   **dict(get, method="set", code=code)), 1, code)
        self.assertEqual(value(after, "orva_api_refused_requests_total", code="1001"), 1)
        self.assertEqual(value(after, "orva_logins_total", method="token", result="success"), 1)
        self.assertEqual(value(after, "orva_logins_total", method="token", result="refused"), 1)
        latency = dict(api=TERMINAL, version="2", method="set")
        self.assertEqual(value(after, "orva_module_call_duration_seconds_count", **latency), 2)
        self.assertEqual(value(after, "orva_module_call_duration_seconds_bucket",
                               **dict(latency, le="+Inf")), 2)
        self.assertGreater(value(after, "orva_module_call_duration_seconds_sum", **latency), 0)
        self.assertGreater(value(after, "orva_last_change_timestamp_seconds"), time.time() - 60)
        started = value(after, "orva_process_start_time_seconds")
        self.assertTrue(time.time() - 120 < started <= time.time(), started)
        self.assertTrue(any(name == "orva_build_info" for name, _ in after))


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """Debian's Prometheus server on loopback, with a scrape configuration of
    the test's own and a temporary storage directory; stopped by its PID."""

    def __init__(self, tmp, scrape_config):
        self.dir = os.path.join(tmp, "prometheus")
        os.makedirs(os.path.join(self.dir, "data"))
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(scrape_config)
        self.port = free_loopback_port()
        self.log_path = os.path.join(self.dir, "prometheus.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file", config,
             "--storage.tsdb.path", os.path.join(self.dir, "data"),
             "--web.listen-address", "127.0.0.1:%d" % self.port, "--log.level", "warn"],
            stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + PROMETHEUS_START_LIMIT
        while not self._ready():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("prometheus did not start:\n" + self.log())
            time.sleep(0.1)

    def _ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port,
                                        timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def query(self, promql):
        """The instant vector's values (floats) of `promql`."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": promql}))
        with urllib.request.urlopen(url, timeout=5) as answer:
            body = json.load(answer)
        assert body["status"] == "success", body
        return [float(item["value"][1]) for item in body["data"]["result"]]

    def target_health(self):
        url = "http://127.0.0.1:%d/api/v1/targets" % self.port
        with urllib.request.urlopen(url, timeout=5) as answer:
            return [(t["health"], t["lastError"]) for t in json.load(answer)["data"]["activeTargets"]]

    def wait_for(self, promql, expected):
        """Polls until `promql` gives exactly [expected]; returns what it last gave."""
        deadline = time.monotonic() + QUERY_WAIT_LIMIT
        while True:
            got = self.query(promql)
            if got == [expected] or time.monotonic() > deadline:
                return got
            time.sleep(0.25)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


ALERT_RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "monitoring",
                           "orva-alerts.yml")
SCRAPE_CONFIG = """\
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ["{rules}"]
scrape_configs:
  - job_name: orva
    scheme: https
    authorization:
      credentials_file: {token_file}
    tls_config:
      ca_file: {ca_file}
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


class PrometheusScrapeTest(MetricsHostTestCase):
    host_args = ("--tls", "on")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.prometheus = Prometheus(cls.tmp, SCRAPE_CONFIG.format(
                token_file=cls.metrics_token_file, ca_file=cls.host.cert_file, port=cls.host.port,
                rules=os.path.abspath(ALERT_RULES)))
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.stop()
        super().tearDownClass()

    def test_prometheus_sees_the_new_port_and_the_pending_change(self):
        port = host_harness.free_tcp_port()
        status, body = self.host.api(TERMINAL, 2, "set",
                                     {"ssh_port": str(port), "confirm_window": "30"})
        self.assertTrue(body["success"], body)
        self.assertTrue(body["pending"]["pending"], body)
        prom = self.prometheus
        job = '{job="orva"}'
        self.assertEqual(prom.wait_for("orva_terminal_ssh_port" + job, port), [port],
                         "%s\n%s" % (prom.target_health(), prom.log()))
        self.assertEqual(prom.wait_for("orva_change_pending" + job, 1), [1])
        remaining = prom.query("orva_change_pending_remaining_seconds" + job)
        self.assertTrue(0 < remaining[0] <= 30, remaining)
        self.assertEqual(prom.query('up{job="orva"}'), [1])

        status, body = self.host.api("ORVA.Host", 1, "confirm")
        self.assertTrue(body["success"], body)
        self.assertEqual(prom.wait_for("orva_change_pending" + job, 0), [0])
        self.assertEqual(prom.query("orva_terminal_ssh_port" + job), [port])
        # The certificate's expiry as the page says it, against openssl's.
        out = subprocess.run(["openssl", "x509", "-in", self.host.cert_file, "-noout", "-enddate",
                              "-dateopt", "iso_8601"], capture_output=True, text=True,
                             check=True).stdout
        expected = calendar.timegm(time.strptime(out.strip().split("=", 1)[1],
                                                 "%Y-%m-%d %H:%M:%SZ"))
        self.assertEqual(prom.query("orva_tls_certificate_expiry_timestamp_seconds" + job),
                         [expected])

    def test_the_shipped_alert_rule_sees_a_change_whose_undo_failed(self):
        """The window's end (here: a revert) cannot undo the change: the host
        says pending false with "stopped", and the metrics and the second
        rule show it until an administrator keeps the change."""
        prom, job = self.prometheus, '{job="orva"}'
        alert = 'ALERTS{alertname="OrvaChangeNotSettled",alertstate="pending",job="orva"}'
        self.assertEqual(prom.wait_for("orva_changes_stopped" + job, 0), [0])
        port = host_harness.free_tcp_port()
        status, body = self.host.api(TERMINAL, 2, "set",
                                     {"ssh_port": str(port), "confirm_window": "600"})
        self.assertTrue(body["pending"]["pending"], body)
        host_harness.set_faults(self.host.root, ["OLIBServiceRestart:ssh-shell fail"])
        try:
            status, body = self.host.api("ORVA.Host", 1, "revert")
            self.assertIs(body["data"]["restored"], False, body)
            self.assertEqual(prom.wait_for("orva_changes_stopped" + job, 1), [1],
                             "%s\n%s" % (prom.target_health(), prom.log()))
            self.assertEqual(prom.query("orva_change_pending" + job), [0])
            self.assertEqual(prom.wait_for(alert, 1), [1])
        finally:
            status, body = self.host.api("ORVA.Host", 1, "confirm")  # kept as it is
            host_harness.set_faults(self.host.root, [])
        self.assertTrue(body["data"].get("kept"), body)
        self.assertEqual(prom.wait_for("orva_changes_stopped" + job, 0), [0])
        self.assertEqual(prom.wait_for("count(%s) or vector(0)" % alert, 0), [0])

    def test_the_shipped_alert_rule_sees_telnet_switched_on(self):
        check = subprocess.run(["promtool", "check", "rules", ALERT_RULES], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        status, body = self.host.api(TERMINAL, 2, "set", {"enable_telnet": "true"})
        self.assertTrue(body["success"], body)
        try:
            self.assertEqual(self.prometheus.wait_for(
                'ALERTS{alertname="OrvaTerminalOpen",alertstate="pending",job="orva"}', 1), [1])
            self.assertEqual(self.prometheus.query(
                'ALERTS{alertname="OrvaChangeNotSettled"}'), [])
        finally:
            status, body = self.host.api(TERMINAL, 2, "set", {"enable_telnet": "false"})
            self.assertTrue(body["success"], body)


if __name__ == "__main__":
    unittest.main()

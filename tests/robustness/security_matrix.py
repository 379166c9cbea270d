#!/usr/bin/env python3
"""Every route x HTTP method x credential against the real host: nothing
changes without valid credentials, GET and HEAD never change anything, a
valid "set" does, the token file is mode 0600, and no secret (admin token,
session id, CSRF token, guessed token) appears in any line the host logged
during the run. Prints the matrix; exits 1 on any violation.
"""

import json
import os
import stat
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_host as rh  # noqa: E402

SESSION_IDLE = 2
METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"]
CREDENTIALS = ["none", "wrong token", "expired session", "cookie, no CSRF", "bearer", "session"]
VALID = ("bearer", "session")
WRONG_TOKEN = "0123456789abcdef" * 4


def api_fields(method, telnet):
    fields = {"api": rh.TERMINAL, "version": 1, "method": method}
    if method == "set":
        fields["enable_telnet"] = telnet
    return fields


# route name -> (path, protected, body builder); "set" toggles telnet so
# that a valid one always changes the root.
def routes():
    def api(method):
        def build(http_method, telnet):
            fields = api_fields(method, telnet)
            if http_method in ("GET", "HEAD"):
                query = urllib.parse.urlencode({k: json.dumps(v) if not isinstance(v, str) else v
                                                for k, v in fields.items()})
                return "/api?" + query, None
            return "/api", json.dumps(fields)
        return build

    def fixed(path, body=None):
        return lambda http_method, telnet: (path, body)

    return [
        ("/", False, fixed("/")),
        ("/index.html", False, fixed("/index.html")),
        ("/app.js", False, fixed("/app.js")),
        ("/missing", False, fixed("/missing")),
        ("/healthz", False, fixed("/healthz")),
        ("/login", False, None),  # the credential is the body
        ("/logout", True, fixed("/logout", "")),
        ("/session", True, fixed("/session")),
        ("/api get", True, api("get")),
        ("/api set", True, api("set")),
        ("/api ORVA.Host list", True,
         fixed("/api?api=ORVA.Host&version=1&method=list")),
        ("/metrics", True, fixed("/metrics")),
    ]


class Run:
    def __init__(self, host):
        self.host = host
        self.secrets = {host.token, WRONG_TOKEN}
        self.next_source = 1
        sid, csrf = self.login()
        time.sleep(SESSION_IDLE + 1.5)
        self.expired = (sid, csrf)

    def login(self):
        sid, csrf = self.host.login()
        self.secrets.update((sid, csrf))
        return sid, csrf

    def source(self):
        # Each wrong guess from its own loopback address, so that the
        # throttle's per-address back-off does not hide the real answer.
        self.next_source += 1
        return "127.0.%d.%d" % divmod(self.next_source, 250)

    def headers(self, credential):
        if credential == "wrong token":
            return {"Authorization": "Bearer " + WRONG_TOKEN}, self.source()
        if credential == "bearer":
            return self.host.bearer(), None
        if credential == "expired session":
            sid, csrf = self.expired
            return {"Cookie": "orva_session=" + sid, "X-CSRF-Token": csrf}, None
        # Live sessions are fresh ones, so that neither the idle timeout nor
        # a logout of an earlier cell matters.
        if credential == "cookie, no CSRF":
            return {"Cookie": "orva_session=" + self.login()[0]}, None
        if credential == "session":
            sid, csrf = self.login()
            return {"Cookie": "orva_session=" + sid, "X-CSRF-Token": csrf}, None
        return {}, None

    def send(self, route, build, http_method, credential, telnet):
        headers, source = self.headers(credential)
        if build is None:  # /login: the token travels in the body
            token = {"none": None, "wrong token": WRONG_TOKEN,
                     "bearer": self.host.token, "session": self.host.token}.get(credential)
            path, body = "/login", json.dumps({"token": token} if token else {})
            if credential == "wrong token":
                headers = {}
        else:
            path, body = build(http_method, telnet)
        if body is not None:
            headers["Content-Type"] = "application/json"
        status, hdrs, data = self.host.request(http_method, path, body, headers, source=source)
        cookie = hdrs.get("set-cookie", "")
        if cookie.startswith("orva_session="):
            self.secrets.add(cookie.split(";")[0].split("=", 1)[1])
        if isinstance(data, dict) and isinstance(data.get("data"), dict):
            csrf = data["data"].get("csrf")
            if csrf:
                self.secrets.add(csrf)
        return status, data


def main():
    host = rh.Host(["--session-idle", str(SESSION_IDLE)], threads=2)
    violations = []
    cells = {}
    try:
        token_mode = stat.S_IMODE(os.stat(os.path.join(
            host.root, "var/lib/webapi/admin.token")).st_mode)
        if token_mode != 0o600:
            violations.append("token file mode %o, want 600" % token_mode)
        run = Run(host)
        for route, protected, build in routes():
            for http_method in METHODS:
                for credential in CREDENTIALS:
                    telnet = not rh.snapshot(host.root)["telnet"]
                    before = rh.tree_hash(host.root)
                    status, data = run.send(route, build, http_method, credential, telnet)
                    changed = rh.tree_hash(host.root) != before
                    cells[route, http_method, credential] = (status, changed)
                    where = "%s %s [%s]: %d" % (http_method, route, credential, status)
                    # GET /session recovers a reloaded page's CSRF token
                    # from the cookie alone; it changes nothing.
                    valid = credential in VALID or (route == "/session" and
                                                    credential == "cookie, no CSRF")
                    success = isinstance(data, dict) and data.get("success") is True
                    if changed and not valid:
                        violations.append(where + " changed the root without valid credentials")
                    if changed and http_method in ("GET", "HEAD"):
                        violations.append(where + " changed the root over " + http_method)
                    if changed and route != "/api set":
                        violations.append(where + " changed the root")
                    if protected and not valid and (success or not 400 <= status < 500):
                        violations.append(where + " not refused")
                    if route == "/api set" and valid and http_method == "POST" and (
                            not changed or not success):
                        violations.append(where + " a valid set did not apply")
                    if route == "/api get" and valid and http_method == "GET" and not success:
                        violations.append(where + " a valid get failed")
                    # The metrics are for the bearer token only, never a cookie.
                    if route == "/metrics" and status == 200 and credential != "bearer":
                        violations.append(where + " read the metrics")
                    if route == "/metrics" and http_method == "GET" and credential == "bearer" \
                            and status != 200:
                        violations.append(where + " the admin token could not read the metrics")
        alive = host.alive()
    finally:
        exit_status = host.stop()
        log = host.log()
        reports = host.sanitizer_reports()
        host.cleanup()

    leaked = sorted(s for s in run.secrets if s and s in log)
    if leaked:
        violations.append("%d secrets appear in the host's log" % len(leaked))
    if not alive or exit_status != 0 or reports:
        violations.append("host: alive=%s exit=%s sanitizer reports=%d" %
                          (alive, exit_status, len(reports)))

    width = max(len(r) for r, _, _ in routes()) + 8
    print("%-*s %s" % (width, "route / method", " ".join("%-15s" % c for c in CREDENTIALS)))
    for route, _, _ in routes():
        for http_method in METHODS:
            print("%-*s %s" % (width, "%s %s" % (route, http_method), " ".join(
                "%-15s" % ("%d%s" % (cells[route, http_method, c][0],
                                     " changed" if cells[route, http_method, c][1] else ""))
                for c in CREDENTIALS)))
    changed = sum(1 for s, c in cells.values() if c)
    print("security matrix: %d requests, %d changed the root (valid POST set only); token file "
          "mode %o; %d secrets checked against %d log lines, %d found; %d violations" %
          (len(cells), changed, token_mode, len(run.secrets), len(log.splitlines()),
           len(leaked), len(violations)))
    for violation in violations:
        print("VIOLATION: " + violation)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())

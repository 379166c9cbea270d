# -*- coding: utf-8 -*-
# Copyright 2026 the ORVA authors. All rights reserved.
"""The appliance's web API as the collection's modules see it: one client per
task that logs in (admin token, or a PAM account's session cookie with its
CSRF header), calls API methods, and explains every error code."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import socket
import time

from ansible.module_utils.six.moves import http_cookiejar
from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import urlencode, urlsplit
from ansible.module_utils.urls import open_url

TERMINAL_API = "ORVA.Core.Terminal"
HOST_API = "ORVA.Host"

# The connection options every module of the collection takes.
CONNECTION_ARGS = dict(
    url=dict(type="str", required=True),
    token=dict(type="str", no_log=True),
    user=dict(type="str"),
    password=dict(type="str", no_log=True),
    ca_path=dict(type="path"),
    validate_certs=dict(type="bool", default=True),
    timeout=dict(type="int", default=10),
)
CONNECTION_MUTUALLY_EXCLUSIVE = [("token", "user")]
CONNECTION_REQUIRED_ONE_OF = [("token", "user")]
CONNECTION_REQUIRED_TOGETHER = [("user", "password")]

# What each code of the host and of its modules means.
ERROR_MEANINGS = {
    1001: "no such API",
    1002: "no such version",
    1003: "no such method",
    1004: "not authenticated (wrong or missing token, password or session)",
    1005: "missing or wrong CSRF header",
    1006: "method not allowed (a change over GET)",
    1007: "bad request (malformed query, body or JSON; duplicate or invalid parameter)",
    1008: "request too large",
    1009: "too many failed logins: try again later",
    1010: "request timeout",
    1011: "too many connections",
    1012: "internal error of the host (a module failed)",
    1013: "another change waits for its confirmation",
    1014: "no change is pending (or it is another one)",
    1015: "the pending change was restored already",
    1016: "the state before the change could not be saved: nothing was changed",
    1017: "busy: the call queue is full or the API stayed locked",
    1018: "the Host header names another host (check url)",
    1019: "a cookie POST from another origin",
    1020: "this account's role may not change settings",
    1021: "after the change the SSH daemon did not answer on its port: undone at once",
    1022: "the machine does not run what the change made: undone at once",
    1023: "changes are stopped: an undo failed or a snapshot is unreadable; resolve it on the appliance",
    1024: "the audit trail cannot be written: nothing was changed",
    2401: "the change could not be applied",
    2402: "invalid parameter",
    2403: "port used by another service",
    2501: "event log unreadable",
    2502: "bad parameter",
}


def describe_code(code):
    return "%s (%s)" % (code, ERROR_MEANINGS.get(code, "unknown code"))


class ApplianceError(Exception):
    """A failed request: `code` is the host's or the module's error code
    (None when no answer came), `restored` the host's member of that name."""

    def __init__(self, message, code=None, status=None, restored=None):
        super(ApplianceError, self).__init__(message)
        self.code = code
        self.status = status
        self.restored = restored

    def result(self):
        """The members a failed task reports besides its message."""
        out = {}
        if self.code is not None:
            out["code"] = self.code
            out["code_meaning"] = ERROR_MEANINGS.get(self.code, "unknown code")
        if self.status is not None:
            out["http_status"] = self.status
        if self.restored is not None:
            out["restored"] = self.restored
        return out


class Appliance:
    """One appliance's API for one task. Not thread-safe; secrets stay in
    the object and never reach a message."""

    def __init__(self, params):
        self.base = params["url"].rstrip("/")
        parts = urlsplit(self.base)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ApplianceError("url must be http://HOST[:PORT] or https://HOST[:PORT], not %r"
                                 % params["url"])
        self.hostname = parts.hostname
        self.token = params.get("token")
        self.user = params.get("user")
        self.password = params.get("password")
        self.ca_path = params.get("ca_path")
        self.validate_certs = params.get("validate_certs", True)
        self.timeout = params.get("timeout") or 10
        self.cookies = http_cookiejar.CookieJar()
        self.csrf = None

    # Requests -------------------------------------------------------------

    def _open(self, path, body=None, headers=None, method="GET"):
        """(HTTP status, parsed JSON answer); raises ApplianceError when no
        JSON answer came."""
        url = self.base + path
        try:
            response = open_url(url, data=body, headers=headers or {}, method=method,
                                timeout=self.timeout, validate_certs=self.validate_certs,
                                ca_path=self.ca_path, cookies=self.cookies,
                                follow_redirects="none", use_proxy=False,
                                http_agent="orva.appliance", use_netrc=False)
            status, raw = response.getcode(), response.read()
        except HTTPError as e:
            status, raw = e.code, e.read()
        except URLError as e:
            raise ApplianceError("cannot reach %s: %s" % (self.base, e.reason))
        except (socket.timeout, socket.error) as e:
            raise ApplianceError("cannot reach %s: %s" % (self.base, e))
        except Exception as e:  # ssl and http.client errors have no common base
            raise ApplianceError("cannot reach %s: %s" % (self.base, e))
        try:
            answer = json.loads(raw.decode("utf-8"))
        except ValueError:
            raise ApplianceError("%s answered HTTP %d without JSON" % (url, status), status=status)
        return status, answer

    def _login(self):
        if self.csrf is not None or self.user is None:
            return
        body = json.dumps({"user": self.user, "password": self.password})
        status, answer = self._open("/login", body, {"Content-Type": "application/json"},
                                    "POST")
        if not isinstance(answer, dict) or not answer.get("success"):
            raise self._error("login as %s" % self.user, status, answer)
        self.csrf = answer["data"]["csrf"]

    def _auth_headers(self):
        if self.token is not None:
            return {"Authorization": "Bearer " + self.token}
        self._login()
        return {"X-CSRF-Token": self.csrf}

    @staticmethod
    def _error(what, status, answer):
        code, restored = None, None
        if isinstance(answer, dict):
            code = (answer.get("error") or {}).get("code")
            restored = answer.get("restored")
        message = "%s failed: %s" % (what, describe_code(code) if code else "HTTP %d" % status)
        if restored is True:
            message += "; the appliance put its previous settings back"
        elif restored is False:
            message += "; the appliance could not put every previous setting back"
        return ApplianceError(message, code, status, restored)

    def call(self, api, version, method, params=None):
        """The whole answer of a successful call ({"success":true,...});
        raises ApplianceError with the code otherwise. Reads go as GET,
        everything else as a POST with a JSON body."""
        fields = {"api": api, "version": version, "method": method}
        fields.update(params or {})
        headers = self._auth_headers()
        if method in ("get", "list", "pending", "status"):
            status, answer = self._open("/api?" + urlencode(fields), headers=headers)
        else:
            headers["Content-Type"] = "application/json"
            status, answer = self._open("/api", json.dumps(fields), headers, "POST")
        if not isinstance(answer, dict) or answer.get("success") is not True:
            raise self._error("%s v%d %s" % (api, version, method), status, answer)
        return answer

    def close(self):
        """Ends the session of a password login (tokens have none)."""
        if self.csrf is None:
            return
        try:
            self._open("/logout", b"", {"X-CSRF-Token": self.csrf}, "POST")
        except ApplianceError:
            pass
        self.csrf = None


def ssh_greets(host, port, deadline):
    """True once a TCP connection to host:port receives a line starting
    with "SSH-" before `deadline` (time.monotonic()); tries again while
    time is left, since a daemon may be restarting."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            sock = socket.create_connection((host, port), timeout=min(left, 3.0))
            try:
                sock.settimeout(max(0.1, min(deadline - time.monotonic(), 3.0)))
                data = b""
                while b"\n" not in data and len(data) < 256:
                    chunk = sock.recv(256)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"SSH-"):
                    return True
            finally:
                sock.close()
        except (socket.timeout, socket.error):
            pass
        time.sleep(min(0.2, max(0.0, deadline - time.monotonic())))

"""The real orva-webapi-host with the real modules and platform library on a
temporary root and an ephemeral loopback port, for the robustness checks
(standard library only).

Environment: ORVA_HOST_BIN, ORVA_MODULES_DIR, ORVA_WEB_DIR (set by CTest;
by hand they default to the checkout's build/ and web/).
"""

import hashlib
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from host_harness import error_code, read_http_response as read_response  # noqa: E402,F401

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_BIN = os.environ.get("ORVA_HOST_BIN") or os.path.join(CHECKOUT, "build/bin/orva-webapi-host")
MODULES_DIR = os.environ.get("ORVA_MODULES_DIR") or os.path.join(CHECKOUT, "build/modules")
WEB_DIR = os.environ.get("ORVA_WEB_DIR") or os.path.join(CHECKOUT, "web")

TERMINAL = "ORVA.Core.Terminal"
START_TIMEOUT = 60.0
# What a sanitizer build writes when it finds something.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


class HostError(Exception):
    pass


class Host:
    """One host process. Pass `root` to start again on an existing root."""

    def __init__(self, extra_args=(), root=None, tmp=None, threads=4):
        self.tmp = tmp or tempfile.mkdtemp(prefix="orva-robust-")
        self.root = root or os.path.join(self.tmp, "root")
        self.stderr_path = os.path.join(self.tmp, "host-%d.stderr" % time.monotonic_ns())
        self._stderr = open(self.stderr_path, "w+b")
        args = [HOST_BIN, "--port", "0", "--root", self.root, "--modules", MODULES_DIR,
                "--web", WEB_DIR, "--threads", str(threads)] + list(extra_args)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._stderr)
        line = self._read_line(START_TIMEOUT)
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/", line or "")
        if not match:
            self.kill()
            raise HostError("host did not start: %r\n%s" % (line, self.log()))
        self.port = int(match.group(1))
        self.token = self.read_token()

    def _read_line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        raw = self.proc.stdout.readline()
        return raw.decode(errors="replace").rstrip("\n") if raw else None

    def read_token(self):
        with open(os.path.join(self.root, "var/lib/webapi/admin.token")) as f:
            return f.read().strip()

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGTERM and wait; returns the exit status (0: graceful, no leak)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close()
        return self.proc.returncode

    def kill(self):
        """SIGKILL at once."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._close()

    def _close(self):
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        if not self._stderr.closed:
            self._stderr.close()

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sanitizer_reports(self):
        return [line for line in self.log().splitlines()
                if any(marker in line for marker in SANITIZER_MARKERS)]

    # HTTP -------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, source=None, timeout=60):
        """(status, lower-case headers, JSON body or raw bytes). `source`
        binds the client to that loopback address."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            hdrs = {k.lower(): v for k, v in response.getheaders()}
            if data and hdrs.get("content-type", "").startswith("application/json"):
                data = json.loads(data)
            return response.status, hdrs, data
        finally:
            conn.close()

    def bearer(self):
        return {"Authorization": "Bearer " + self.token}

    def call(self, version, method, params=None, headers=None):
        """A Terminal call as a JSON body over POST (GET with a query for "get");
        returns (status, body)."""
        fields = {"api": TERMINAL, "version": version, "method": method}
        fields.update(params or {})
        hdrs = self.bearer() if headers is None else dict(headers)
        if method == "get":
            query = urllib.parse.urlencode({k: json.dumps(v) if not isinstance(v, str) else v
                                            for k, v in fields.items()})
            status, _, body = self.request("GET", "/api?" + query, None, hdrs)
        else:
            hdrs["Content-Type"] = "application/json"
            status, _, body = self.request("POST", "/api", json.dumps(fields), hdrs)
        return status, body

    def login(self):
        """A new browser session: (session id, CSRF token)."""
        status, headers, body = self.request(
            "POST", "/login", json.dumps({"token": self.token}),
            {"Content-Type": "application/json"})
        if status != 200:
            raise HostError("login answered %d %r" % (status, body))
        cookie = headers["set-cookie"].split(";")[0]
        return cookie.split("=", 1)[1], body["data"]["csrf"]

    def healthy(self):
        try:
            status, _, body = self.request("GET", "/healthz", timeout=10)
            if status != 200:
                return False
            status, body = self.call(2, "get")
            return status == 200 and body.get("success") is True
        except OSError:
            return False

    def raw(self, timeout=30, source=None):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                        source_address=(source, 0) if source else None)
        return sock


# The root's state ------------------------------------------------------

# Files a reader of the event log may create or touch without a change.
VOLATILE = ("var/log/events.db-wal", "var/log/events.db-shm", "var/log/events.db-journal")


def event_rows(path):
    """The rows of the event database's system events, as bytes. Its audit
    trail is left out: every login adds to it, as it should."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return repr(db.execute("SELECT * FROM events ORDER BY id").fetchall()).encode()
    finally:
        db.close()


def tree_hash(root):
    """A hash of every path, mode and file content under `root`; of the
    event database, its system events only."""
    digest = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames) + [d + "/" for d in dirnames]:
            path = os.path.join(dirpath, name.rstrip("/"))
            rel = os.path.relpath(path, root)
            if rel in VOLATILE:
                continue
            st = os.lstat(path)
            digest.update(("%s %o\n" % (rel, st.st_mode)).encode())
            if rel == "var/log/events.db":
                digest.update(hashlib.sha256(event_rows(path)).digest())
            elif not name.endswith("/"):
                with open(path, "rb") as f:
                    digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def read_file(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read().decode()


def write_file(root, rel, text):
    """Replaces a file by rename, so that stamp caches see a new file."""
    path = os.path.join(root, rel)
    tmp = path + ".robust-new"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def remove_file(root, rel):
    try:
        os.unlink(os.path.join(root, rel))
    except FileNotFoundError:
        pass


def key_values(text):
    values = {}
    for line in text.splitlines():
        m = re.fullmatch(r'\s*([A-Za-z0-9_.-]+)="((?:[^"\\]|\\.)*)"\s*', line)
        if m:
            values[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2))
    return values


AES_SET = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
           "aes256-gcm@openssh.com"}


def sshd_settings(text):
    """(port, aes_only) of an sshd_config: the first global Port line (22 when
    none) and whether the first global Ciphers line is the AES set. Raises
    ValueError when the Port line is not a port."""
    port = None
    ciphers = None
    for line in text.splitlines():
        words = line.replace("=", " ", 1).split()
        if not words or words[0].startswith("#"):
            continue
        keyword = words[0].lower()
        if keyword == "match":
            break
        if keyword == "port" and port is None:
            if len(words) != 2 or not words[1].isdigit() or not 1 <= int(words[1]) <= 65535:
                raise ValueError("bad Port line %r" % line)
            port = int(words[1])
        if keyword == "ciphers" and ciphers is None:
            ciphers = set(words[1].split(",")) if len(words) == 2 else set()
    return (port or 22), ciphers == AES_SET


def service_state(root, name):
    return key_values(read_file(root, "var/lib/services/%s.state" % name))


def events(root):
    """Event ids of the event log, oldest first."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/log/events.db"), uri=True)
    try:
        return [r[0] for r in db.execute("SELECT event_id FROM events ORDER BY id")]
    finally:
        db.close()


def snapshot(root):
    """The parts of the root that "set" may change, as one dict; port and
    cipher option "unreadable" when sshd_config is missing or malformed."""
    try:
        port, aes_only = sshd_settings(read_file(root, "etc/ssh/sshd_config"))
    except (ValueError, FileNotFoundError):
        port = aes_only = "unreadable"
    snap = {"port": port, "aes_only": aes_only,
            "firewall": hashlib.sha256(read_file(root, "etc/firewall/rules.nft").encode())
            .hexdigest()[:12],
            "events": tuple(events(root))}
    for name in ("ssh-shell", "sftp", "rsyncd", "telnet"):
        state = service_state(root, name)
        snap[name] = state.get("enabled") == "yes"
        snap[name + " restarts"] = int(state.get("restart_count", "0"))
    return snap

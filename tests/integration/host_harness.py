"""Starts the real orva-webapi-host on an ephemeral loopback port with a
temporary platform root, and talks HTTP to it (standard library only)."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse

HOST_BIN = os.environ.get("ORVA_HOST_BIN", "")
TEST_MODULES_DIR = os.environ.get("ORVA_TEST_MODULES_DIR", "")
MODULES_DIR = os.environ.get("ORVA_MODULES_DIR", "")
WEB_DIR = os.environ.get("ORVA_WEB_DIR", "")

START_TIMEOUT = 60.0


class Host:
    """One host process. `root` may be given to restart on an existing root."""

    def __init__(self, modules_dir, extra_args=(), root=None, tmp=None):
        self.tmp = tmp or tempfile.mkdtemp(prefix="orva-host-test-")
        self.root = root or os.path.join(self.tmp, "root")
        self.stderr_path = os.path.join(self.tmp, "host-%d.stderr" % time.monotonic_ns())
        self._stderr = open(self.stderr_path, "w+b")
        args = [HOST_BIN, "--port", "0", "--root", self.host_root(), "--modules", modules_dir,
                "--web", WEB_DIR, "--threads", "2"] + list(extra_args)
        # Unbuffered, so that select() sees every line not yet read.
        self.proc = subprocess.Popen(self.command(args), stdout=subprocess.PIPE,
                                     stderr=self._stderr, bufsize=0)
        self.stdout_lines = []
        line = self._read_line(START_TIMEOUT)
        match = re.fullmatch(r"listening on (https?)://([^/]+):(\d+)/", line or "")
        if not match:
            self.stop(check=False)
            raise RuntimeError("host did not start: %r\n%s" % (line, self.log()))
        self.scheme = match.group(1)
        self.address = match.group(2)  # 127.0.0.1 unless --address said otherwise
        self.port = int(match.group(3))
        # Over TLS the certificate's fingerprint comes next.
        self.fingerprint = None
        if self.scheme == "https":
            line = self._read_line(START_TIMEOUT) or ""
            self.fingerprint = line.rpartition(" ")[2]
        self.cert_file = os.path.join(self.root, "var/lib/webapi/tls/cert.pem")
        # The "open ..." line follows at once on the first start only.
        self.open_line = self._read_line(0.5)
        self.token = self.read_token_file()

    def host_root(self):
        """The root as the host process sees it (a subclass may run it elsewhere)."""
        return self.root

    def command(self, args):
        """The argv that starts the host with `args`."""
        return args

    def signal_host(self, sig):
        self.proc.send_signal(sig)

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                raw = self.proc.stdout.readline()
                if not raw:
                    return None
                line = raw.decode().rstrip("\n")
                self.stdout_lines.append(line)
                return line

    def read_token_file(self):
        path = os.path.join(self.root, "var/lib/webapi/admin.token")
        with open(path) as f:
            return f.read().strip()

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self, check=True):
        """SIGTERM; returns the exit status (0 expected: graceful)."""
        if self.proc.poll() is None:
            self.signal_host(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.signal_host(signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()
        return self.proc.returncode

    def kill(self):
        """SIGKILL, as a crash would end it."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # HTTP -----------------------------------------------------------------

    def tls_context(self):
        """A client context that trusts the host's certificate only."""
        return ssl.create_default_context(cafile=self.cert_file)

    def connection(self, timeout=30):
        if self.scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.tls_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """Returns (status, headers dict with lower-case names, parsed JSON or raw bytes)."""
        own = conn is None
        conn = conn or self.connection()
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            hdrs = {k.lower(): v for k, v in response.getheaders()}
            # Every cookie set, where the dict keeps the last one only.
            hdrs["set-cookie-all"] = [v for k, v in response.getheaders()
                                      if k.lower() == "set-cookie"]
            if hdrs.get("content-type", "").startswith("application/json"):
                data = json.loads(data)
            return response.status, hdrs, data
        finally:
            if own:
                conn.close()

    def bearer(self, token=None):
        return {"Authorization": "Bearer " + (token or self.token)}

    def api(self, api, version, method, params=None, http_method=None, encoding="query",
            headers=None, conn=None):
        """Calls /api with the parameters as a query string, a form body or a JSON
        body. Values are sent as given for "json"; for "query"/"form" each value
        must already be the text to send. Returns (status, body)."""
        fields = {"api": api, "version": version, "method": method}
        fields.update(params or {})
        hdrs = self.bearer() if headers is None else dict(headers)
        if encoding == "json":
            http_method = http_method or "POST"
            hdrs["Content-Type"] = "application/json"
            status, _, body = self.request(http_method, "/api", json.dumps(fields), hdrs, conn)
        elif encoding == "form":
            http_method = http_method or "POST"
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
            text = urllib.parse.urlencode({k: str(v) for k, v in fields.items()})
            status, _, body = self.request(http_method, "/api", text, hdrs, conn)
        else:
            http_method = http_method or ("GET" if method in ("get", "list") else "POST")
            text = urllib.parse.urlencode({k: str(v) for k, v in fields.items()})
            status, _, body = self.request(http_method, "/api?" + text, None, hdrs, conn)
        return status, body

    def raw_socket(self, timeout=30):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.scheme == "https":
            sock = self.tls_context().wrap_socket(sock, server_hostname="127.0.0.1")
        return sock


def read_http_response(sock, timeout=30):
    """Reads one HTTP response from a raw socket: (status, headers, body).
    Returns (None, {}, bytes read) when the peer closes (or resets) before a
    whole status line came."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, socket.timeout):
            chunk = b""
        if not chunk:
            return None, {}, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        rest += chunk
    body = rest[:length]
    if headers.get("content-type", "").startswith("application/json"):
        body = json.loads(body)
    return status, headers, body


def error_code(body):
    """The error code of a failed answer, None for anything else."""
    if isinstance(body, dict) and body.get("success") is False:
        return body["error"]["code"]
    return None


# Platform state under a root (the file-backed platform's own files) -------

def write_file_atomically(path, text):
    tmp = path + ".tmp-test"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def set_faults(root, lines):
    """Switches test faults on (etc/faults.conf); an empty list removes them."""
    path = os.path.join(root, "etc/faults.conf")
    if lines:
        write_file_atomically(path, "".join(line + "\n" for line in lines))
    elif os.path.exists(path):
        os.unlink(path)


def read_key_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, _, value = line.partition("=")
            values[key.strip()] = value.strip().strip('"')
    return values


def sshd_port(root):
    with open(os.path.join(root, "etc/ssh/sshd_config")) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2 and fields[0].lower() == "port":
                return int(fields[1])
    return None


def service_state(root, name):
    return read_key_values(os.path.join(root, "var/lib/services/%s.state" % name))


def firewall_rules(root):
    with open(os.path.join(root, "etc/firewall/rules.nft")) as f:
        return f.read()


def free_tcp_port():
    """A port nothing listens on right now (the platform's conflict test
    looks at listening sockets)."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]

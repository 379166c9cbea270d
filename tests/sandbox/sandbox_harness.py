"""A booted sandbox (scripts/sandbox) seen from a test: commands inside it and
in its "outside" network namespace, sockets created in either namespace, the
sandbox's files through /proc/PID/root, and the real host running inside it.
Standard library only."""

import ctypes
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

import host_harness  # noqa: E402

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.environ.get("ORVA_SANDBOX_SCRIPT") or os.path.join(CHECKOUT, "scripts", "sandbox")
SKIPPED = 77
CLONE_NEWNET = 0x40000000
COMMAND_TIMEOUT = 30

_libc = ctypes.CDLL(None, use_errno=True)


def skip_whole_test(reason):
    """Ends the test process with CTest's skip code, loudly."""
    banner = "#" * 72
    sys.stderr.write("\n%s\nSKIPPED: %s\n%s\n" % (banner, reason.strip(), banner))
    sys.stderr.flush()
    os._exit(SKIPPED)


class Sandbox:
    """One booted sandbox. It goes down with down(), and also when this
    process ends (the script's --owner watchdog)."""

    def __init__(self, units=(), binds=()):
        self.state = tempfile.mkdtemp(prefix="orva-sandbox-")
        args = [SCRIPT, "up", self.state, "--owner", str(os.getpid())]
        for unit in units:
            args += ["--unit", unit]
        for path in binds:
            args += ["--bind", path]
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if result.returncode == SKIPPED:
            shutil.rmtree(self.state, ignore_errors=True)
            skip_whole_test(result.stderr)
        if result.returncode != 0:
            shutil.rmtree(self.state, ignore_errors=True)
            raise RuntimeError("sandbox did not boot:\n%s%s" % (result.stdout, result.stderr))
        self.env = dict(line.split("=", 1) for line in result.stdout.split())
        self.pid = int(self.env["SANDBOX_PID"])
        self.outside_pid = int(self.env["OUTSIDE_PID"])
        self.address = self.env["SANDBOX_ADDR"]
        self.outside_address = self.env["OUTSIDE_ADDR"]

    def down(self):
        result = subprocess.run([SCRIPT, "down", self.state], capture_output=True, text=True,
                                timeout=60)
        shutil.rmtree(self.state, ignore_errors=True)
        return result

    # Commands ---------------------------------------------------------------

    def command(self, args):
        return [SCRIPT, "exec", self.state, "--"] + list(args)

    def run(self, *args, check=True, timeout=COMMAND_TIMEOUT, input=None):
        """Runs a command inside the sandbox; returns the CompletedProcess."""
        result = subprocess.run(self.command(args), capture_output=True, text=True,
                                timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (" ".join(args), result.returncode,
                                                         result.stdout, result.stderr))
        return result

    def run_outside(self, *args, check=False, timeout=COMMAND_TIMEOUT, input=None):
        """Runs a command of this machine in the outside network namespace."""
        result = subprocess.run([SCRIPT, "outside", self.state, "--"] + list(args),
                                capture_output=True, text=True, timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (" ".join(args), result.returncode,
                                                         result.stdout, result.stderr))
        return result

    def systemctl(self, *args, check=True):
        return self.run("systemctl", "--no-pager", *args, check=check)

    def path(self, inside_path):
        """The sandbox's file `inside_path` as this machine sees it."""
        return "/proc/%d/root/%s" % (self.pid, inside_path.lstrip("/"))

    def read(self, inside_path):
        with open(self.path(inside_path)) as f:
            return f.read()

    def write(self, inside_path, text, mode=0o644):
        path = self.path(inside_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def listening_tcp_ports(self):
        out = self.run("ss", "-Hltn").stdout
        return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip()}

    def wait_until(self, predicate, timeout=5.0, interval=0.02):
        """Polls predicate() until true or the timeout; returns its last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value or time.monotonic() >= deadline:
                return value
            time.sleep(interval)

    # Sockets ------------------------------------------------------------------

    def connect(self, port, address="127.0.0.1", where="sandbox", timeout=3.0):
        """A TCP socket connected from the sandbox's network namespace (or the
        outside one) to address:port; raises OSError as connect() would."""
        pid = self.pid if where == "sandbox" else self.outside_pid
        result = {}

        def connect_in_namespace():
            # setns() changes only this thread's network namespace; the socket
            # keeps the namespace it was created in.
            try:
                fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        errno = ctypes.get_errno()
                        raise OSError(errno, os.strerror(errno))
                finally:
                    os.close(fd)
                result["socket"] = socket.create_connection((address, port), timeout=timeout)
            except OSError as e:
                result["error"] = e

        thread = threading.Thread(target=connect_in_namespace)
        thread.start()
        thread.join(timeout + 5)
        if "socket" in result:
            return result["socket"]
        raise result.get("error") or OSError("connect to %s:%d did not finish" % (address, port))

    def connect_result(self, port, address="127.0.0.1", where="sandbox", timeout=1.0):
        """'open', 'refused' or 'dropped' (no answer within the timeout)."""
        try:
            self.connect(port, address, where, timeout).close()
            return "open"
        except ConnectionRefusedError:
            return "refused"
        except (socket.timeout, TimeoutError):
            return "dropped"

    def read_banner(self, port, address="127.0.0.1", where="sandbox", limit=4096, timeout=3.0):
        """What a server says first after a connect, up to `limit` bytes."""
        with self.connect(port, address, where, timeout) as sock:
            sock.settimeout(timeout)
            data = b""
            deadline = time.monotonic() + timeout
            while len(data) < limit and time.monotonic() < deadline:
                try:
                    chunk = sock.recv(limit - len(data))
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
            return data


class SandboxHost(host_harness.Host):
    """The real orva-webapi-host running inside a sandbox with root "/": its
    HTTP port is on the sandbox's loopback, reached through sockets made in
    the sandbox's network namespace. `root` is the sandbox's / as seen from
    this machine, so the harness's file helpers work on it."""

    def __init__(self, sandbox, modules_dir, extra_args=()):
        self.sandbox = sandbox
        super().__init__(modules_dir, extra_args, root=sandbox.path("/"))

    def host_root(self):
        return "/"

    def command(self, args):
        return self.sandbox.command(args)

    def signal_host(self, sig):
        # nsenter forks the host into the sandbox's PID namespace and waits
        # for it, passing its status on, but forwards no signal.
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                children = [int(pid) for pid in f.read().split()]
        except OSError:
            children = []
        for pid in children:
            os.kill(pid, sig)

    def connection(self, timeout=30):
        return _NamespaceHTTPConnection(self.sandbox, self.port, timeout)

    def raw_socket(self, timeout=30):
        return self.sandbox.connect(self.port, timeout=timeout)


class _NamespaceHTTPConnection(http.client.HTTPConnection):
    def __init__(self, sandbox, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self._sandbox = sandbox

    def connect(self):
        self.sock = self._sandbox.connect(self.port, timeout=self.timeout)

"""A booted sandbox (scripts/sandbox) seen from a test: commands inside it and
in its "outside" network namespace, sockets created in either namespace, the
sandbox's files through /proc/PID/root, and the real host running inside it.
Standard library only."""

import http.client
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "integration"))
sys.path.insert(0, os.path.join(CHECKOUT, "scripts"))

import host_harness  # noqa: E402
import sandbox_net  # noqa: E402

SCRIPT = os.environ.get("ORVA_SANDBOX_SCRIPT") or os.path.join(CHECKOUT, "scripts", "sandbox")
SKIPPED = 77
COMMAND_TIMEOUT = 30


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
        return sandbox_net.connect_in_namespace(pid, address, port, timeout)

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


CLIENT_KEY = "/root/.ssh/orva_test_key"
HOST_KEY = "/etc/ssh/ssh_host_ed25519_key"
SSH_CLIENT_OPTIONS = ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                      "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=3"]


class Clients:
    """Real OpenSSH and telnet clients against a sandbox, run inside it (to
    its loopback) or in the outside namespace (to its veth address)."""

    def __init__(self, sandbox):
        self.sandbox = sandbox

    def provision(self):
        """A host key of the sandbox's own (never the machine's), and a
        throwaway key that may log in as root."""
        self.sandbox.run("sh", "-c", " && ".join([
            "rm -f /etc/ssh/ssh_host_*",
            "ssh-keygen -q -t ed25519 -N '' -f " + HOST_KEY,
            "install -d -m 700 /root/.ssh",
            "ssh-keygen -q -t ed25519 -N '' -f " + CLIENT_KEY,
            "cp %s.pub /root/.ssh/authorized_keys" % CLIENT_KEY,
        ]))
        # Removes /run/nologin, which refuses logins while "booting".
        self.sandbox.systemctl("start", "systemd-user-sessions.service")

    def host_key(self):
        return self.sandbox.read(HOST_KEY + ".pub").split()[1]

    def _run(self, args, where, timeout, input=None):
        if where == "sandbox":
            return self.sandbox.run(*args, check=False, timeout=timeout, input=input)
        return self.sandbox.run_outside(*args, timeout=timeout, input=input)

    def _target(self, where):
        return "127.0.0.1" if where == "sandbox" else self.sandbox.address

    def ssh_command(self, port, command, where="sandbox", cipher=None):
        key = CLIENT_KEY if where == "sandbox" else self.sandbox.path(CLIENT_KEY)
        args = ["ssh", "-i", key, "-p", str(port)] + SSH_CLIENT_OPTIONS
        if cipher:
            args += ["-c", cipher]
        return args + ["root@" + self._target(where), command]

    def ssh(self, port, command, where="sandbox", cipher=None, timeout=20):
        """A key login that runs `command`: the CompletedProcess."""
        return self._run(self.ssh_command(port, command, where, cipher), where, timeout)

    def ssh_session(self, port, where="sandbox"):
        """An interactive session, already logged in: it echoes each line it
        reads back as "echo: <line>". Returns the Popen (text mode)."""
        args = self.ssh_command(port, 'echo ready; while read line; do echo "echo: $line"; done',
                                where)
        prefix = (self.sandbox.command([]) if where == "sandbox"
                  else [SCRIPT, "outside", self.sandbox.state, "--"])
        proc = subprocess.Popen(prefix + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, bufsize=1)
        if _read_line(proc, 20) != "ready":
            proc.kill()
            error = proc.stderr.read()
            close_session(proc)
            raise AssertionError("ssh session did not start: " + error)
        return proc

    def keyscan(self, port, where="sandbox"):
        """The ed25519 host keys ssh-keyscan gets on `port` (empty: none)."""
        result = self._run(["ssh-keyscan", "-T", "3", "-t", "ed25519", "-p", str(port),
                            self._target(where)], where, 20)
        return [line.split()[2] for line in result.stdout.splitlines()
                if len(line.split()) == 3 and not line.startswith("#")]

    def telnet_greeting(self, port, where="sandbox", timeout=5.0):
        """What the real telnet client shows until the daemon's login prompt
        (or the timeout, or the connection's end)."""
        args = ["telnet", self._target(where), str(port)]
        prefix = (self.sandbox.command([]) if where == "sandbox"
                  else [SCRIPT, "outside", self.sandbox.state, "--"])
        proc = subprocess.Popen(prefix + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        shown = b""
        deadline = time.monotonic() + timeout
        try:
            while b"login:" not in shown and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
                if not ready:
                    break
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                shown += chunk
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stdin.close()
        return shown.decode(errors="replace")


def _read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        return None
    return proc.stdout.readline().rstrip("\n")


def read_session_line(proc, timeout=10):
    """The next line an ssh_session() prints, None on timeout."""
    return _read_line(proc, timeout)


def close_session(proc):
    proc.kill()
    proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        pipe.close()


class SandboxHost(host_harness.Host):
    """The real orva-webapi-host running inside a sandbox on the root
    `inside_root` ("/": the sandbox's own machine): its HTTP port is on the
    sandbox's loopback, reached through sockets made in the sandbox's network
    namespace. `root` is that root as seen from this machine, so the
    harness's file helpers work on it."""

    def __init__(self, sandbox, modules_dir, extra_args=(), inside_root="/"):
        self.sandbox = sandbox
        self.inside_root = inside_root
        super().__init__(modules_dir, extra_args, root=sandbox.path(inside_root))

    def host_root(self):
        return self.inside_root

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

    def kill(self):
        """SIGKILL to the host itself, as a crash would end it (nsenter
        passes no signal on)."""
        if self.proc.poll() is None:
            self.signal_host(signal.SIGKILL)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        super().kill()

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

"""The sandbox itself: a real systemd as PID 1 that boots to its own target,
keeps its files, network and firewall to itself, lets a second namespace
reach it over the veth pair, and leaves nothing behind when it goes down or
when its owner dies."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from sandbox_harness import SCRIPT, Sandbox, sandbox_net

PROBE_UNIT = textwrap.dedent("""\
    [Unit]
    Description=A unit the sandbox test copies in

    [Service]
    ExecStart=/bin/sleep infinity
    """)


def machine_output(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30).stdout


def process_exists(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class SandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orva-sandbox-test-")
        cls.unit = os.path.join(cls.tmp, "orva-probe.service")
        with open(cls.unit, "w") as f:
            f.write(PROBE_UNIT)
        cls.bound = os.path.join(cls.tmp, "bound")
        os.mkdir(cls.bound)
        with open(os.path.join(cls.bound, "from-the-machine"), "w") as f:
            f.write("visible\n")
        cls.machine_links = machine_output("ip", "-o", "link", "show")
        cls.sandbox = Sandbox(units=[cls.unit], binds=[cls.bound])

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.down()
        shutil.rmtree(cls.tmp)

    def test_systemd_is_pid_1_of_its_own_machine_and_starts_only_its_target(self):
        sb = self.sandbox
        self.assertEqual(sb.run("systemctl", "is-system-running").stdout.strip(), "running")
        self.assertEqual(sb.run("cat", "/proc/1/comm").stdout.strip(), "systemd")
        self.assertEqual(sb.run("hostname").stdout.strip(), "orva-sandbox")
        # What the machine starts at boot (its sshd, web server, ...) stays off.
        wants = "/etc/systemd/system/multi-user.target.wants"
        machine_units = sorted(os.listdir(wants)) if os.path.isdir(wants) else []
        if machine_units:
            states = sb.systemctl("is-active", *machine_units, check=False).stdout.split()
            self.assertNotIn("active", states, dict(zip(machine_units, states)))
        self.assertEqual(sb.systemctl("is-active", "multi-user.target", check=False)
                         .stdout.strip(), "inactive")
        self.assertIn("orva-sandbox.target",
                      sb.systemctl("list-units", "--type=target", "--plain").stdout)

    def test_a_copied_unit_starts_and_stops(self):
        sb = self.sandbox
        sb.systemctl("start", "orva-probe.service")
        self.assertEqual(sb.systemctl("is-active", "orva-probe.service").stdout.strip(), "active")
        sb.systemctl("stop", "orva-probe.service")
        self.assertEqual(sb.systemctl("is-active", "orva-probe.service", check=False)
                         .stdout.strip(), "inactive")

    def test_files_written_inside_stay_inside(self):
        sb = self.sandbox
        sb.run("sh", "-c", "echo inside > /etc/orva-sandbox-probe")
        self.assertEqual(sb.read("/etc/orva-sandbox-probe"), "inside\n")
        self.assertFalse(os.path.exists("/etc/orva-sandbox-probe"))
        # The machine's own units are visible (read-only lower layer) but a
        # change to them is the sandbox's own.
        sb.run("sh", "-c", "echo '# inside' >> /lib/systemd/system/ssh.service")
        with open("/lib/systemd/system/ssh.service") as f:
            self.assertNotIn("# inside", f.read())

    def test_a_bound_directory_is_visible_read_only(self):
        sb = self.sandbox
        self.assertEqual(sb.run("cat", os.path.join(self.bound, "from-the-machine")).stdout,
                         "visible\n")
        write = sb.run("touch", os.path.join(self.bound, "from-inside"), check=False)
        self.assertNotEqual(write.returncode, 0)
        self.assertIn("Read-only file system", write.stderr)
        self.assertEqual(os.listdir(self.bound), ["from-the-machine"])

    def test_network_and_firewall_are_the_sandboxes_own(self):
        sb = self.sandbox
        links = sb.run("ip", "-o", "link", "show").stdout
        self.assertEqual(sorted(line.split(":")[1].strip().split("@")[0]
                                for line in links.splitlines()), ["eth0", "lo"])
        self.assertEqual(machine_output("ip", "-o", "link", "show").count("\n"),
                         self.machine_links.count("\n"))
        self.assertNotIn(sb.address, machine_output("ip", "-o", "addr", "show"))

        sb.run("nft", "add", "table", "inet", "orva_sandbox_probe")
        self.assertIn("orva_sandbox_probe", sb.run("nft", "list", "tables").stdout)
        self.assertNotIn("orva_sandbox_probe", machine_output("nft", "list", "tables"))
        sb.run("nft", "delete", "table", "inet", "orva_sandbox_probe")

    def test_outside_namespace_reaches_the_sandbox_over_the_veth_pair(self):
        sb = self.sandbox
        # A listener inside, made by the test in the sandbox's namespace.
        listener = _listen_in(sb)
        port = listener.getsockname()[1]
        accepted = []
        thread = threading.Thread(target=lambda: accepted.append(listener.accept()))
        thread.start()
        try:
            with sb.connect(port, sb.address, where="outside") as client:
                client.sendall(b"ping")
            thread.join(5)
            self.assertEqual(len(accepted), 1)
            conn, (peer, _) = accepted[0]
            self.assertEqual(peer, sb.outside_address)
            self.assertEqual(conn.recv(4), b"ping")
            conn.close()
            # Nothing listens on the outside end.
            self.assertEqual(sb.connect_result(port, sb.outside_address), "refused")
        finally:
            listener.close()
            thread.join(5)
        self.assertIn(sb.outside_address, sb.run_outside("ip", "-o", "addr", "show").stdout)


def _listen_in(sandbox):
    """A listening socket created in the sandbox's network namespace."""
    def listen():
        s = socket.socket()
        s.bind(("0.0.0.0", 0))
        s.listen(4)
        s.settimeout(5)
        return s
    return sandbox_net.run_in_namespace(sandbox.pid, listen, 5)


class SandboxLifecycleTest(unittest.TestCase):
    """down and the owner watchdog leave no process, cgroup or file behind."""

    def assert_gone(self, env, state, timeout=10.0):
        pids = [int(env["SANDBOX_PID"]), int(env["OUTSIDE_PID"])]
        deadline = time.monotonic() + timeout
        left = [env["SANDBOX_CGROUP"], os.path.join(state, "pid"), os.path.join(state, "fs")]
        # The watchdog's `down` removes the state files last.
        while time.monotonic() < deadline and (
                any(process_exists(p) for p in pids) or any(os.path.exists(f) for f in left)):
            time.sleep(0.05)
        for pid in pids:
            self.assertFalse(process_exists(pid), "PID %d still runs" % pid)
        self.assertFalse(os.path.exists(env["SANDBOX_CGROUP"]))
        self.assertFalse(os.path.exists(os.path.join(state, "pid")))
        self.assertFalse(os.path.exists(os.path.join(state, "fs")))

    def up(self, *extra):
        state = tempfile.mkdtemp(prefix="orva-sandbox-life-")
        self.addCleanup(lambda: subprocess.run([SCRIPT, "down", state], timeout=60) and None)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", state]))
        result = subprocess.run([SCRIPT, "up", state] + list(extra), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return state, dict(line.split("=", 1) for line in result.stdout.split())

    def test_down_removes_everything_and_may_repeat(self):
        state, env = self.up()
        # A daemon started inside dies with the sandbox too.
        subprocess.run([SCRIPT, "exec", state, "systemctl", "start", "ssh.service"],
                       check=True, timeout=30)
        for _ in range(2):
            result = subprocess.run([SCRIPT, "down", state], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assert_gone(env, state)

    def test_the_sandbox_goes_down_when_its_owner_dies(self):
        owner = subprocess.Popen(["sleep", "60"])
        try:
            state, env = self.up("--owner", str(owner.pid))
            self.assertTrue(process_exists(int(env["SANDBOX_PID"])))
        finally:
            owner.kill()
            owner.wait()
        self.assert_gone(env, state)

    def test_a_failed_boot_leaves_nothing_behind(self):
        state = tempfile.mkdtemp(prefix="orva-sandbox-life-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", state]))
        env = dict(os.environ, ORVA_SANDBOX_BOOT_SECONDS="0")
        result = subprocess.run([SCRIPT, "up", state], capture_output=True, text=True,
                                timeout=60, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not start", result.stderr)
        self.assertEqual(os.listdir(state), ["console.log"])
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            self.assertNotIn(state.encode(), cmdline, "process %s is left" % entry)

class UnprivilegedSkipTest(unittest.TestCase):
    """Where the kernel refuses the sandbox (here: an unprivileged user), the
    script and a test using the harness end with CTest's skip code, saying
    why."""

    UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]

    def test_probe_and_a_harness_user_exit_77_loudly(self):
        probe = subprocess.run(self.UNPRIVILEGED + [SCRIPT, "probe"], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(probe.returncode, 77)
        self.assertIn("SKIPPED", probe.stderr)
        harness = subprocess.run(
            self.UNPRIVILEGED + [sys.executable, "-c", "import sandbox_harness; "
                                 "sandbox_harness.Sandbox(); print('not skipped')"],
            capture_output=True, text=True, timeout=30, cwd=os.path.dirname(__file__) or ".",
            env=dict(os.environ, TMPDIR="/tmp"))
        self.assertEqual(harness.returncode, 77, harness.stderr)
        self.assertIn("#" * 72 + "\nSKIPPED: ", harness.stderr)
        self.assertNotIn("not skipped", harness.stdout)


if __name__ == "__main__":
    unittest.main()

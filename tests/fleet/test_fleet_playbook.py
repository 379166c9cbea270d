"""One playbook against a fleet: three appliances of the simulated backend
(three roots, three ports) and one of the systemd backend in a sandbox,
reached at its network address over HTTPS with its pinned certificate.
ansible-playbook runs in the sandbox's "outside" network namespace, as a
controller on the appliances' network would, with the tokens in Ansible
Vault. Real clients check what the sandbox's daemons do."""

import json
import os
import sqlite3
import subprocess
import tempfile
import unittest

import fleet_harness
import host_harness
from sandbox_harness import SCRIPT, Clients, Sandbox, SandboxHost
from test_real_services import SSHD_CONFIG, UNITS_DIR, build_dirs

TELNET_PORT = 23
SANDBOX = "box"
SIMULATED = ["sim1", "sim2", "sim3"]
BLOCK_TABLE = ("inet", "fleet_test_block")
# What the sandbox's managed state is made of (paths inside it).
SANDBOX_STATE = ["etc/ssh", "etc/firewall", "etc/ports.conf", "etc/system.conf",
                 "etc/systemd/system", "var/lib/services"]
AUDIT_TRAIL = "var/log/"  # every change is recorded there, by design
SANDBOX_AUDIT_TRAIL = "var/log/events.db"


def ssh_off(root):
    """A seeded root whose SSH shell is off: the first run then switches
    all four settings."""
    subprocess.run([os.path.join(os.path.dirname(host_harness.HOST_BIN), "orva-seed-root"),
                    root], check=True, capture_output=True, timeout=30)
    host_harness.write_file_atomically(
        os.path.join(root, "var/lib/services/ssh-shell.state"),
        'enabled="no"\nrestart_count="0"\nrestart_time="0"\n')


def last_set_params(root):
    """The parameters of the newest "set" in the root's audit trail."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/log/events.db"), uri=True)
    try:
        row = db.execute("SELECT params FROM audit WHERE kind = 'change' AND method = 'set'"
                         " ORDER BY id DESC LIMIT 1").fetchone()
    finally:
        db.close()
    return json.loads(row[0]) if row else None


class OutsideHost(host_harness.Host):
    """A simulated-backend host in the sandbox's outside network namespace,
    beside the controller."""

    def __init__(self, sandbox, root):
        self.sandbox = sandbox
        super().__init__(host_harness.MODULES_DIR, root=root, tmp=os.path.dirname(root))

    def command(self, args):
        # nsenter -n execs the host itself: signals reach it directly.
        return [SCRIPT, "outside", self.sandbox.state, "--"] + args


class FleetPlaybookTest(unittest.TestCase):
    """The steps build on each other, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        units = [os.path.join(UNITS_DIR, name) for name in sorted(os.listdir(UNITS_DIR))]
        cls.sandbox = Sandbox(units=units, binds=build_dirs())
        cls.hosts = {}
        cls.controller = None
        try:
            cls.start_fleet()
        except BaseException:
            cls.stop_fleet()
            raise

    @classmethod
    def start_fleet(cls):
        sb = cls.sandbox
        cls.clients = Clients(sb)
        cls.clients.provision()
        sb.write("/etc/ssh/sshd_config", SSHD_CONFIG)
        # A daemon gets 10 s to listen after a restart: these runs share a
        # loaded machine with the rest of the suite.
        sb.write("/etc/system.conf",
                 'firewall_apply="yes"\nhw_acc_cipher_support="yes"\nlisten_timeout_ms="10000"\n'
                 'supportssh="yes"\n')
        # The appliance at its network address: HTTPS, its own certificate.
        cls.hosts[SANDBOX] = SandboxHost(sb, host_harness.MODULES_DIR, [
            "--platform", "systemd", "--address", sb.address, "--tls", "on"])
        for name in SIMULATED:
            root = os.path.join(tempfile.mkdtemp(prefix="orva-fleet-sim-"), "root")
            ssh_off(root)
            cls.hosts[name] = OutsideHost(sb, root)
        cls.controller = fleet_harness.Controller(prefix=[SCRIPT, "outside", sb.state, "--"])
        inventory = {}
        for name, host in cls.hosts.items():
            entry = {"url": "%s://%s:%d" % (host.scheme, host.address, host.port),
                     "token": host.token}
            if host.scheme == "https":
                # As an operator does: the appliance's certificate, copied.
                entry["ca"] = os.path.join(cls.controller.dir, "certs", name + ".pem")
                with open(host.cert_file) as src, open(entry["ca"], "w") as dst:
                    dst.write(src.read())
            inventory[name] = entry
        cls.controller.set_inventory(inventory)

    @classmethod
    def stop_fleet(cls):
        failures = []
        for name, host in cls.hosts.items():
            status = host.stop()
            if status != 0:
                failures.append("%s exit status %s\n%s" % (name, status, host.log()[-3000:]))
            host.cleanup()
        if cls.controller:
            cls.controller.cleanup()
        result = cls.sandbox.down()
        if result.returncode != 0:
            failures.append("sandbox down: " + result.stderr)
        return failures

    @classmethod
    def tearDownClass(cls):
        failures = cls.stop_fleet()
        if failures:
            raise AssertionError("\n".join(failures))

    # Helpers ------------------------------------------------------------------

    def want(self, per_host, **more):
        for name in self.hosts:
            self.controller.set_wanted(name, per_host[name], **more)

    def run_json(self, *args):
        status, output = self.controller.run_playbook(*args)
        return status, fleet_harness.task_results(output, "Terminal settings"), \
            fleet_harness.task_results(output, "What the appliance reports"), output

    def digests(self, with_audit_trail=False):
        """Every appliance's managed state, file by file, and the sandbox's
        units as systemd sees them; with the audit trail when asked (a run
        that only reads leaves no row there)."""
        out = {}
        for name, host in self.hosts.items():
            if name == SANDBOX:
                files = {}
                for part in SANDBOX_STATE + ([SANDBOX_AUDIT_TRAIL] if with_audit_trail else []):
                    files.update(fleet_harness.tree_digest(self.sandbox.path(part)))
                files["units"] = self.sandbox.systemctl(
                    "is-active", "ssh.service", "orva-telnet.socket", check=False).stdout
                out[name] = files
            else:
                out[name] = fleet_harness.tree_digest(
                    host.root, skip=[] if with_audit_trail else [AUDIT_TRAIL])
        return out

    def first_wanted(self):
        ports = {SANDBOX: 2222, "sim1": 2201, "sim2": 2202, "sim3": 2203}
        return {name: {"ssh": True, "telnet": True, "ssh_port": ports[name],
                       "hw_cipher_only": True} for name in self.hosts}

    # The steps ----------------------------------------------------------------

    def test_1_check_mode_reports_the_changes_and_changes_nothing(self):
        self.want(self.first_wanted())
        before = self.digests(with_audit_trail=True)
        self.assertIn("events.db", before[SANDBOX])
        status, text = self.controller.run_playbook("--check", "--diff", callback="default")
        self.assertEqual(status, 0, text)
        for name in self.hosts:
            self.assertRegex(text, r"%s\s*: ok=2\s+changed=1\s+unreachable=0\s+failed=0" % name)
        port = self.first_wanted()[SANDBOX]["ssh_port"]
        for line in ("-ssh: false", "+ssh: true", "-telnet: false", "+telnet: true",
                     "-ssh_port: 22", "+ssh_port: %d" % port, "-hw_cipher_only: false",
                     "+hw_cipher_only: true"):
            self.assertIn("\n" + line + "\n", text)
        self.assertEqual(self.digests(with_audit_trail=True), before)
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT), "refused")

    def test_2_first_run_changes_all_four(self):
        wanted = self.first_wanted()
        self.want(wanted)
        status, terminal, info, output = self.run_json("--diff")
        self.assertEqual(status, 0, output)
        for name, host in self.hosts.items():
            with self.subTest(name):
                self.assertTrue(terminal[name]["changed"], terminal[name])
                self.assertEqual(sorted(terminal[name]["changes"]),
                                 ["hw_cipher_only", "ssh", "ssh_port", "telnet"])
                self.assertIn("ssh_port: %d\n" % wanted[name]["ssh_port"],
                              terminal[name]["diff"]["after"])
                reported = {k: info[name]["terminal"][k] for k in wanted[name]}
                self.assertEqual(reported, wanted[name])
                self.assertEqual(info[name]["status"]["drift"], [], info[name]["status"])
                if name != SANDBOX:
                    self.assertEqual(host_harness.sshd_port(host.root), wanted[name]["ssh_port"])
                    self.assertEqual(host_harness.service_state(host.root, "telnet")["enabled"],
                                     "yes")
        # What a client on the network sees of the sandbox, through its firewall.
        port = wanted[SANDBOX]["ssh_port"]
        self.assertEqual(self.clients.keyscan(port, where="outside"), [self.clients.host_key()])
        self.assertIn("login:", self.clients.telnet_greeting(TELNET_PORT, where="outside"))
        chacha = self.clients.ssh(port, "true", where="outside",
                                  cipher="chacha20-poly1305@openssh.com")
        self.assertNotEqual(chacha.returncode, 0, "cipher-only let chacha20 in")
        aes = self.clients.ssh(port, "echo in", where="outside", cipher="aes128-ctr")
        self.assertEqual(aes.stdout, "in\n", aes.stderr)

    def test_3_second_run_changes_nothing(self):
        self.want(self.first_wanted())
        before = self.digests()
        status, terminal, _, output = self.run_json()
        self.assertEqual(status, 0, output)
        for name in self.hosts:
            self.assertFalse(terminal[name]["changed"], terminal[name])
            self.assertEqual(terminal[name]["changes"], {})
            self.assertEqual(output["stats"][name]["changed"], 0)
        self.assertEqual(self.digests(), before)

    def test_4_confirmed_after_the_controller_reached_the_new_port(self):
        wanted = {name: dict(self.first_wanted()[name], telnet=False) for name in SIMULATED}
        wanted[SANDBOX] = dict(self.first_wanted()[SANDBOX], ssh_port=2223)
        self.want(wanted, confirm_timeout=30)
        status, terminal, info, output = self.run_json()
        self.assertEqual(status, 0, output)
        for name in self.hosts:
            with self.subTest(name):
                self.assertTrue(terminal[name].get("confirmed"), terminal[name])
                self.assertEqual(info[name]["pending"], {"pending": False, "last": "confirmed"})
        # "set" got what differed and nothing else.
        for name in SIMULATED:
            with self.subTest(name):
                self.assertEqual(last_set_params(self.hosts[name].root),
                                 {"enable_telnet": False})
        self.assertEqual(self.clients.keyscan(2223, where="outside"), [self.clients.host_key()])
        # The old port: sshd left it, and the firewall closed it to the network.
        self.assertEqual(self.sandbox.connect_result(2222), "refused")
        self.assertEqual(self.sandbox.connect_result(2222, self.sandbox.address, "outside"),
                         "dropped")

    def test_5_a_port_the_controller_cannot_reach_is_undone(self):
        """The sandbox drops the new port for the network (the daemon itself
        answers on loopback, so the host's own check passes); on the
        simulated appliances no daemon ever answers."""
        before = self.digests()
        port = 2224
        self.sandbox.run("nft", "-f", "-", input=(
            "table %s %s {\n chain input {\n  type filter hook input priority -10; policy accept;\n"
            '  iifname != "lo" tcp dport %d drop\n }\n}\n' % (BLOCK_TABLE + (port,))))
        try:
            wanted = {name: {"ssh_port": port} for name in self.hosts}
            self.want(wanted, confirm_timeout=30, check_timeout=3)
            status, terminal, info, output = self.run_json()
        finally:
            self.sandbox.run("nft", "delete", "table", *BLOCK_TABLE)
        self.assertEqual(status, 0, output)  # the failures are ignored, then reported
        for name in self.hosts:
            with self.subTest(name):
                result = terminal[name]
                self.assertTrue(result["failed"], result)
                self.assertIn("did not greet with SSH-", result["msg"])
                self.assertIs(result["restored"], True, result)
                self.assertFalse(result["changed"], result)
                self.assertEqual(info[name]["pending"], {"pending": False, "last": "undone"})
                self.assertEqual(info[name]["terminal"]["ssh_port"],
                                 2223 if name == SANDBOX else self.first_wanted()[name]["ssh_port"])
        self.assertEqual(self.clients.keyscan(2223, where="outside"), [self.clients.host_key()])
        self.assertEqual(self.sandbox.connect_result(port), "refused")
        self.assertEqual(self.digests(), before)

    def metrics_from_outside(self):
        """The sandbox host's /metrics as Prometheus on the network would get it."""
        host = self.hosts[SANDBOX]
        result = self.sandbox.run_outside(
            "curl", "-sS", "--max-time", "10", "--cacert", host.cert_file,
            "-H", "Authorization: Bearer " + host.token,
            "https://%s:%d/metrics" % (host.address, host.port))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_6_drift_made_by_hand_shows_in_the_metrics(self):
        self.assertIn("orva_status_readable 1\n", self.metrics_from_outside())
        self.assertNotIn("orva_drift_items{", self.metrics_from_outside())
        self.sandbox.systemctl("disable", "ssh.service")
        try:
            page = self.sandbox.wait_until(
                lambda: "orva_drift_items{" in self.metrics_from_outside()
                and self.metrics_from_outside(), timeout=15.0)
            self.assertRegex(page or "", r'orva_drift_items\{kind="[^"]+"\} 1\n')
            self.assertTrue("orva_terminal_ssh_port 2223\n" in page,
                            [line for line in page.splitlines() if "ssh_port" in line])
        finally:
            self.sandbox.systemctl("enable", "ssh.service")
        self.assertTrue(self.sandbox.wait_until(
            lambda: "orva_drift_items{" not in self.metrics_from_outside(), timeout=15.0))


if __name__ == "__main__":
    unittest.main()

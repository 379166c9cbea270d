"""The README's fleet walk-through, done as it is written there: its commands
build, install and document the collection; its inventory, its site.yml and
its ansible-playbook lines (check mode with diff, then the run with confirm)
drive two appliances reached by the README's names; its scrape configuration
and the shipped alert rules make a real Prometheus see both. Only what a
person does by hand differs: the vault file is encrypted instead of typed
into an editor, the vault password comes from a file, and the Prometheus
paths are the test's own.

The controller (this process, ansible-playbook, Prometheus) runs in a
network and mount namespace of its own, where the README's names resolve
through an /etc/hosts of the test's, bound over the machine's one inside the
namespace only. Each appliance has a network namespace of its own behind a
veth pair, as a machine of its own would, and listens on the README's port
8443. The simulated backend runs no SSH daemon: on appliance2 a stand-in
starts to greet with "SSH-" once the appliance moved its SSH port, as the
daemon would after its restart; on appliance1 nothing answers. So one change
is confirmed and the other undone."""

import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import fleet_harness
import host_harness
from fleet_namespaces import ApplianceHost, ApplianceNamespace, enter_own_namespaces
from test_metrics import ALERT_RULES, Prometheus

README = os.path.join(fleet_harness.CHECKOUT, "README.md")
SECTION = "## Fleets: Ansible and Prometheus"
# appliance -> (the controller's end, the appliance's end) of its veth pair.
APPLIANCES = {"appliance1.example.net": ("10.214.1.1", "10.214.1.2"),
              "appliance2.example.net": ("10.214.2.1", "10.214.2.2")}
GREETS = "appliance2.example.net"
NEW_SSH_PORT = 2222
COMMAND_TIMEOUT = 120


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def readme_section():
    with open(README) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    return text[start:end if end >= 0 else len(text)]


def yaml_block(section, first_line):
    """The fenced YAML block of the section whose first line is `first_line`."""
    for block in re.findall(r"^```yaml\n(.*?)^```$", section, re.M | re.S):
        if block.splitlines()[0] == first_line:
            return block
    raise AssertionError("README has no yaml block starting %r" % first_line)


def commands(section, program):
    """The section's indented command lines of `program`, as argument lists
    (a trailing "# comment" dropped)."""
    return [shlex.split(line, comments=True)
            for line in re.findall(r"^    (%s .*)$" % re.escape(program), section, re.M)]


# Runs in an appliance's namespace: once the root's sshd_config names the
# port, greets there like a restarted daemon; ends after a bounded time.
GREETER = r"""
import re, socket, sys, time
config, port, limit = sys.argv[1], int(sys.argv[2]), time.monotonic() + float(sys.argv[3])
def moved():
    try:
        with open(config) as f:
            return re.search(r"^port\s+%d\s*$" % port, f.read(), re.M | re.I) is not None
    except OSError:
        return False
while not moved():
    if time.monotonic() > limit:
        sys.exit(1)
    time.sleep(0.05)
server = socket.create_server(("", port))
server.settimeout(0.2)
while time.monotonic() < limit:
    try:
        conn, _ = server.accept()
    except socket.timeout:
        continue
    with conn:
        conn.sendall(b"SSH-2.0-stand-in\r\n")
"""
GREETER_SECONDS = 300


class ReadmeAlertRulesTest(unittest.TestCase):
    def test_the_readme_shows_the_shipped_alert_rules(self):
        with open(ALERT_RULES) as f:
            shipped = "".join(line for line in f if not line.startswith("#"))
        self.assertEqual(yaml_block(readme_section(), "groups:"), shipped)


class ReadmeWalkthroughTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orva-fleet-readme-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        hosts_file = os.path.join(cls.tmp, "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, (_, address) in APPLIANCES.items():
                f.write("%s %s\n" % (address, name))
        enter_own_namespaces(hosts_file)
        cls.section = readme_section()

        # One metrics token for both appliances, as the README allows.
        cls.metrics_token = secrets.token_hex(32)
        cls.appliances = {}
        for index, (name, (controller_address, address)) in enumerate(APPLIANCES.items(), 1):
            namespace = ApplianceNamespace(index, controller_address, address)
            cls.addClassCleanup(namespace.stop)
            tmp = tempfile.mkdtemp(prefix="orva-fleet-readme-host-", dir=cls.tmp)
            token_file = os.path.join(tmp, "metrics.token")
            fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(cls.metrics_token + "\n")
            host = ApplianceHost(namespace, [
                "--address", address, "--port", "8443", "--tls", "on", "--tls-names", name,
                "--metrics-token-file", token_file], tmp)
            cls.addClassCleanup(host.stop)
            cls.appliances[name] = host
            if name == GREETS:
                greeter = subprocess.Popen(namespace.command([
                    sys.executable, "-c", GREETER, os.path.join(host.root, "etc/ssh/sshd_config"),
                    str(NEW_SSH_PORT), str(GREETER_SECONDS)]), stdin=subprocess.DEVNULL)
                cls.addClassCleanup(greeter.wait, timeout=10)
                cls.addClassCleanup(greeter.kill)
                cls.greeter = greeter

        # The operator's own directories: a home, a checkout, a work place.
        cls.home = os.path.join(cls.tmp, "home")
        cls.checkout = os.path.join(cls.tmp, "checkout")
        cls.work = os.path.join(cls.tmp, "work")
        for path in (cls.home, cls.work):
            os.makedirs(path)
        shutil.copytree(os.path.join(fleet_harness.CHECKOUT, "ansible"),
                        os.path.join(cls.checkout, "ansible"))
        cls.env = dict(os.environ, HOME=cls.home, ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0",
                       ANSIBLE_CONFIG=os.path.join(cls.tmp, "no-ansible.cfg"),
                       ANSIBLE_RETRY_FILES_ENABLED="0")
        cls.env.pop("ANSIBLE_COLLECTIONS_PATH", None)
        cls.env.pop("ANSIBLE_COLLECTIONS_PATHS", None)

    def run_command(self, args, cwd):
        result = subprocess.run(args, cwd=cwd, env=self.env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        return result.returncode, result.stdout + result.stderr

    def install_the_collection(self):
        steps = commands(self.section, "ansible-galaxy") + commands(self.section, "ansible-doc")
        self.assertEqual([step[:3] for step in steps],
                         [["ansible-galaxy", "collection", "build"],
                          ["ansible-galaxy", "collection", "install"],
                          ["ansible-doc", "orva.appliance.terminal"]])
        for step in steps:
            status, out = self.run_command(step, self.checkout)
            self.assertEqual(status, 0, "%s:\n%s" % (" ".join(step), out))
        self.assertIn("confirm_timeout", out)  # ansible-doc's page

    def lay_out_the_inventory(self):
        inventory = yaml_block(self.section, "# inventory/hosts.yml")
        self.assertIn("appliance1.example.net:", inventory)
        self.assertIn("appliance2.example.net:", inventory)
        write_file(os.path.join(self.work, "inventory", "hosts.yml"), inventory)
        write_file(os.path.join(self.work, "site.yml"), yaml_block(self.section, "# site.yml"))
        vault_create = commands(self.section, "ansible-vault")
        self.assertEqual(vault_create, [["ansible-vault", "create",
                                         "inventory/host_vars/appliance1.example.net/vault.yml"]])
        password_file = os.path.join(self.tmp, "vault-password")
        write_file(password_file, "readme-walkthrough\n")
        for name, host in self.appliances.items():
            vault = vault_create[0][2].replace("appliance1.example.net", name)
            write_file(os.path.join(self.work, vault), "orva_token: %s\n" % host.token)
            status, out = self.run_command(["ansible-vault", "encrypt", "--vault-password-file",
                                            password_file, vault], self.work)
            self.assertEqual(status, 0, out)
            # The appliance's certificate, copied as the README says.
            certs = os.path.join(self.work, "certs")
            os.makedirs(certs, exist_ok=True)
            shutil.copy(host.cert_file, os.path.join(certs, name + ".pem"))
        return password_file

    def playbook_runs(self, password_file):
        runs = commands(self.section, "ansible-playbook")
        self.assertEqual(len(runs), 2, runs)
        for run in runs:
            self.assertIn("--ask-vault-pass", run)
        asked = ["--ask-vault-pass"]
        return [sum(([arg] if arg != asked[0] else ["--vault-password-file", password_file]
                     for arg in run), []) for run in runs]

    def roots(self):
        return {name: fleet_harness.tree_digest(host.root)
                for name, host in self.appliances.items()}

    def scrape_configuration(self):
        block = yaml_block(self.section, "scrape_configs:")
        self.assertIn("/etc/prometheus/orva/appliance1.token", block)
        token_file = os.path.join(self.tmp, "prometheus-orva.token")
        write_file(token_file, self.metrics_token + "\n")
        ca_file = os.path.join(self.tmp, "prometheus-orva-ca.pem")
        with open(ca_file, "w") as out:
            for host in self.appliances.values():
                with open(host.cert_file) as cert:
                    out.write(cert.read())
        block = (block.replace("/etc/prometheus/orva/appliance1.token", token_file)
                 .replace("/etc/prometheus/orva/appliance1.pem", ca_file)
                 .replace('["appliance1.example.net:8443"]',
                          '["appliance1.example.net:8443", "appliance2.example.net:8443"]'))
        return ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                'rule_files: ["%s"]\n' % os.path.abspath(ALERT_RULES)) + block

    def test_the_walkthrough_as_written(self):
        self.install_the_collection()
        password_file = self.lay_out_the_inventory()
        check_run, real_run = self.playbook_runs(password_file)

        before = self.roots()
        status, out = self.run_command(check_run, self.work)
        self.assertEqual(status, 0, out)
        for line in ("-ssh_port: 22", "+ssh_port: 2222", "-hw_cipher_only: false",
                     "+hw_cipher_only: true"):
            self.assertEqual(out.count("\n%s\n" % line), len(APPLIANCES), line)
        for name in APPLIANCES:
            self.assertRegex(out, r"%s\s*: ok=1\s+changed=1\s+unreachable=0\s+failed=0" % name)
        self.assertEqual(self.roots(), before, "--check changed an appliance")

        status, out = self.run_command(real_run, self.work)
        self.assertIsNone(self.greeter.poll(), "the SSH stand-in ended")
        self.assertEqual(status, 2, out)  # appliance1's task failed
        recap = r"%s\s*: ok=%d\s+changed=%d\s+unreachable=0\s+failed=%d"
        self.assertRegex(out, recap % ("appliance2.example.net", 1, 1, 0))
        self.assertRegex(out, recap % ("appliance1.example.net", 0, 0, 1))
        # The README quotes this failure word for word.
        quoted = re.search(r'"(change not confirmed: SSH on appliance1\.example\.net .*?)"',
                           self.section.replace("\n", " "))
        self.assertIsNotNone(quoted, "README quotes no failed confirmation")
        self.assertIn(quoted.group(1), out)
        one, two = (self.appliances[name].root for name in APPLIANCES)
        self.assertEqual(host_harness.sshd_port(one), 22)
        self.assertEqual(host_harness.sshd_port(two), NEW_SSH_PORT)

        # Prometheus with the README's scrape configuration sees both.
        prometheus = Prometheus(self.tmp, self.scrape_configuration())
        self.addCleanup(prometheus.stop)
        for name, port in (("appliance1.example.net", 22),
                           ("appliance2.example.net", NEW_SSH_PORT)):
            got = prometheus.wait_for('orva_terminal_ssh_port{instance="%s:8443"}' % name, port)
            self.assertEqual(got, [port], "%s\n%s" % (prometheus.target_health(), prometheus.log()))
        self.assertEqual(prometheus.query("sum(orva_terminal_ssh_hw_cipher_only)"), [1])
        self.assertEqual(prometheus.query("sum(orva_change_pending)"), [0])
        self.assertEqual(prometheus.query('sum(up{job="orva"})'), [2])


if __name__ == "__main__":
    unittest.main()

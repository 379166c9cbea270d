"""orva.appliance.terminal refusing what it cannot do: bad ports, unknown
options, wrong credentials, unreachable or mistrusted appliances. Each task
fails with a message that says why (and the appliance's code where it gave
one), the appliances' roots stay byte for byte as they were, and no secret
shows in the output."""

import json
import os
import subprocess
import unittest

import fleet_harness
import host_harness

WRONG_TOKEN = "wrong-token-7f3a9c"
WRONG_PASSWORD = "wrong-password-51be"
AUDIT_TRAIL = "var/log/"  # refusals are recorded there, by design

# (task name, module, arguments beyond url/token, fragment of msg, code).
# "{plain}", "{tls}", "{nowhere}", "{other_ca}" are filled in by the test.
CASES = [
    ("port above 65535", "terminal", {"ssh_port": 70000}, "ssh_port must be 1 to 65535", None),
    ("port 0", "terminal", {"ssh_port": 0}, "ssh_port must be 1 to 65535", None),
    ("port not a number", "terminal", {"ssh_port": "twenty"}, "ssh_port", None),
    ("unknown option", "terminal", {"sshport": 2222}, "Unsupported parameters", None),
    ("boolean given as text", "terminal", {"telnet": "perhaps"}, "telnet", None),
    ("confirm window too short", "terminal", {"telnet": True, "confirm_timeout": 5},
     "confirm_timeout must be 30 to 600", None),
    ("port of another service", "terminal", {"ssh_port": 80},
     "2403 (port used by another service)", 2403),
    ("wrong token", "terminal", {"telnet": True, "token": WRONG_TOKEN}, "1004", 1004),
    ("wrong password", "terminal_info",
     {"token": None, "user": "orva-fleet-nobody", "password": WRONG_PASSWORD}, "login as", 1004),
    ("token and user", "terminal", {"telnet": True, "user": "alice", "password": WRONG_PASSWORD},
     "mutually exclusive", None),
    ("no credentials", "terminal", {"telnet": True, "token": None}, "one of the following", None),
    ("not a URL", "terminal", {"telnet": True, "url": "appliance1"}, "url must be", None),
    ("unreachable URL", "terminal", {"telnet": True, "url": "{nowhere}"}, "cannot reach", None),
    ("self-signed certificate not trusted", "terminal",
     {"telnet": True, "url": "{tls}", "token": "{tls_token}"}, "CERTIFICATE_VERIFY_FAILED", None),
    ("certificate of another appliance", "terminal",
     {"telnet": True, "url": "{tls}", "token": "{tls_token}", "ca_path": "{other_ca}"},
     "CERTIFICATE_VERIFY_FAILED", None),
]


def yaml_value(value):
    """A task argument as YAML flow text (JSON is YAML)."""
    return json.dumps(value)


class ArgumentValidationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain = host_harness.Host(host_harness.MODULES_DIR)
        cls.tls = host_harness.Host(host_harness.MODULES_DIR, ["--tls", "on"])
        cls.controller = fleet_harness.Controller()

    @classmethod
    def tearDownClass(cls):
        for host in (cls.plain, cls.tls):
            host.stop()
            host.cleanup()
        cls.controller.cleanup()

    def other_certificate(self):
        key = os.path.join(self.controller.dir, "other-key.pem")
        cert = os.path.join(self.controller.dir, "certs", "other.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=30)
        return cert

    def playbook(self, fill):
        tasks = []
        for name, module, args, _, _ in CASES:
            full = {"url": "{plain}", "token": "{plain_token}"}
            full.update(args)
            lines = ["    - name: %s" % name, "      orva.appliance.%s:" % module]
            for key, value in full.items():
                if value is None:
                    continue
                if isinstance(value, str):
                    value = value.format(**fill)
                lines.append("        %s: %s" % (key, yaml_value(value)))
            lines.append("      ignore_errors: true")
            tasks.append("\n".join(lines))
        tasks.append("\n".join([
            "    - name: trusted by its pinned certificate",
            "      orva.appliance.terminal_info:",
            "        url: %s" % yaml_value(fill["tls"]),
            "        token: %s" % yaml_value(fill["tls_token"]),
            "        ca_path: %s" % yaml_value(self.tls.cert_file)]))
        return ("- hosts: localhost\n  gather_facts: false\n  tasks:\n"
                + "\n\n".join(tasks) + "\n")

    def test_each_refusal_fails_the_task_and_changes_nothing(self):
        fill = {"plain": "http://127.0.0.1:%d" % self.plain.port, "plain_token": self.plain.token,
                "tls": "https://127.0.0.1:%d" % self.tls.port, "tls_token": self.tls.token,
                "nowhere": "http://127.0.0.1:%d" % host_harness.free_tcp_port(),
                "other_ca": self.other_certificate()}
        playbook = self.controller.write("refusals.yml", self.playbook(fill))
        roots = {host.root: fleet_harness.tree_digest(host.root, skip=[AUDIT_TRAIL])
                 for host in (self.plain, self.tls)}

        env = dict(self.controller.env, ANSIBLE_STDOUT_CALLBACK="results_json",
                   ANSIBLE_PYTHON_INTERPRETER="auto_silent")
        result = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local",
                                 "-e", "ansible_python_interpreter={{ ansible_playbook_python }}",
                                 playbook], capture_output=True, text=True, env=env,
                                timeout=fleet_harness.PLAYBOOK_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stdout[-4000:] + result.stderr)
        output = json.loads(result.stdout)

        for name, _, _, fragment, code in CASES:
            with self.subTest(name):
                task = fleet_harness.task_results(output, name)["localhost"]
                self.assertTrue(task.get("failed"), task)
                self.assertFalse(task.get("changed"), task)
                self.assertIn(fragment, task["msg"])
                if code is not None:
                    self.assertEqual(task["code"], code, task)
                    self.assertTrue(task["code_meaning"], task)
        trusted = fleet_harness.task_results(output, "trusted by its pinned certificate")
        self.assertEqual(trusted["localhost"]["terminal"]["ssh_port"], 22, trusted)

        for root, before in roots.items():
            self.assertEqual(fleet_harness.tree_digest(root, skip=[AUDIT_TRAIL]), before, root)
        for secret in (self.plain.token, self.tls.token, WRONG_TOKEN, WRONG_PASSWORD):
            self.assertNotIn(secret, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()

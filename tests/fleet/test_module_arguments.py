"""orva.appliance.terminal refusing what it cannot do: bad ports, unknown
options, wrong credentials, unreachable or mistrusted appliances. Each task
fails with a message that says why (and the appliance's code where it gave
one), the appliances' roots stay byte for byte as they were, and no secret
shows in the output."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import fleet_harness
import host_harness
import test_accounts_host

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


def run_on_controller(test, controller, playbook, **env):
    """Runs `playbook` on the controller's own host; its JSON results and
    everything it printed."""
    env = dict(controller.env, ANSIBLE_STDOUT_CALLBACK="results_json", **env)
    result = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local",
                             "-e", "ansible_python_interpreter={{ ansible_playbook_python }}",
                             playbook], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, env=env,
                            timeout=fleet_harness.PLAYBOOK_TIMEOUT)
    test.assertEqual(result.returncode, 0, result.stdout[-4000:] + result.stderr)
    return json.loads(result.stdout), result.stdout + result.stderr


def assert_no_secret_on_the_hosts(test, hosts, secrets):
    """Neither the hosts' logs nor their audit trails name a secret that was
    sent to them, right or wrong."""
    for host in hosts:
        db = sqlite3.connect(os.path.join(host.root, "var/log/events.db"))
        try:
            rows = "\n".join(repr(row) for row in db.execute("SELECT * FROM audit"))
        finally:
            db.close()
        for secret in secrets:
            test.assertNotIn(secret, host.log())
            test.assertNotIn(secret, rows)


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

        output, printed = run_on_controller(self, self.controller, playbook,
                                            ANSIBLE_PYTHON_INTERPRETER="auto_silent")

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
        secrets = (self.plain.token, self.tls.token, WRONG_TOKEN, WRONG_PASSWORD)
        for secret in secrets:
            self.assertNotIn(secret, printed)
        assert_no_secret_on_the_hosts(self, (self.plain, self.tls), secrets)

    def test_no_secret_in_the_most_verbose_output_or_ansible_log(self):
        """-vvvv prints every module's arguments and results as Ansible sees
        them; the log file of ANSIBLE_LOG_PATH keeps all of it."""
        url = "https://127.0.0.1:%d" % self.tls.port
        playbook = self.controller.write("verbose.yml", "\n".join([
            "- hosts: localhost", "  gather_facts: false", "  tasks:",
            "    - name: telnet on, with the token",
            "      orva.appliance.terminal:",
            "        url: %s" % yaml_value(url),
            "        token: %s" % yaml_value(self.tls.token),
            "        ca_path: %s" % yaml_value(self.tls.cert_file),
            "        telnet: true",
            "    - name: a wrong password",
            "      orva.appliance.terminal_info:",
            "        url: %s" % yaml_value(url),
            "        user: orva-fleet-nobody",
            "        password: %s" % yaml_value(WRONG_PASSWORD),
            "        ca_path: %s" % yaml_value(self.tls.cert_file),
            "      ignore_errors: true", ""]))
        log_path = os.path.join(self.controller.dir, "ansible-verbose.log")
        result = subprocess.run(
            ["ansible-playbook", "-vvvv", "-i", "localhost,", "-c", "local",
             "-e", "ansible_python_interpreter={{ ansible_playbook_python }}", playbook],
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
            env=dict(self.controller.env, ANSIBLE_LOG_PATH=log_path),
            timeout=fleet_harness.PLAYBOOK_TIMEOUT)
        printed = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, printed[-4000:])
        self.assertIn("VALUE_SPECIFIED_IN_NO_LOG_PARAMETER", printed)  # the arguments were shown
        with open(log_path) as f:
            logged = f.read()
        for secret in (self.tls.token, WRONG_PASSWORD):
            self.assertNotIn(secret, printed)
            self.assertNotIn(secret, logged)
        assert_no_secret_on_the_hosts(self, (self.tls,), (self.tls.token, WRONG_PASSWORD))


class HeldChangeTest(unittest.TestCase):
    """A change made elsewhere (here: straight through the API) waits for
    its confirmation: a run that finds the settings as wanted must not call
    them reached, since the window's end undoes them."""

    @classmethod
    def setUpClass(cls):
        cls.host = host_harness.Host(host_harness.MODULES_DIR)
        cls.addClassCleanup(cls.host.cleanup)
        cls.addClassCleanup(cls.host.stop)
        cls.controller = fleet_harness.Controller()
        cls.addClassCleanup(cls.controller.cleanup)

    def test_a_held_change_fails_the_run_and_check_mode_warns(self):
        status, body = self.host.api("ORVA.Core.Terminal", 2, "set",
                                     {"enable_telnet": "true", "confirm_window": "120"})
        self.assertTrue(body["pending"]["pending"], body)
        self.addCleanup(self.host.api, "ORVA.Host", 1, "revert")
        tasks = []
        for name, telnet, check_mode in [("telnet as held", True, False),
                                         ("telnet as held, check mode", True, True),
                                         ("telnet as before the held change", False, False)]:
            tasks.append("\n".join([
                "    - name: %s" % name, "      orva.appliance.terminal:",
                "        url: %s" % yaml_value("http://127.0.0.1:%d" % self.host.port),
                "        token: %s" % yaml_value(self.host.token),
                "        telnet: %s" % yaml_value(telnet),
                "      check_mode: %s" % yaml_value(check_mode),
                "      ignore_errors: true"]))
        playbook = self.controller.write("held.yml", "- hosts: localhost\n  gather_facts: false\n"
                                         "  tasks:\n" + "\n\n".join(tasks) + "\n")
        output, _ = run_on_controller(self, self.controller, playbook)
        held = fleet_harness.task_results(output, "telnet as held")["localhost"]
        self.assertTrue(held.get("failed"), held)
        self.assertEqual(held["code"], 1013, held)
        self.assertIn("waits for its confirmation", held["msg"])
        self.assertEqual(held["pending"]["id"], body["pending"]["id"], held)
        self.assertFalse(held["changed"], held)
        checked = fleet_harness.task_results(output, "telnet as held, check mode")["localhost"]
        self.assertFalse(checked.get("failed"), checked)
        self.assertTrue(any("waits for its confirmation" in w for w in checked["warnings"]),
                        checked)
        refused = fleet_harness.task_results(output, "telnet as before the held change")
        self.assertEqual(refused["localhost"]["code"], 1013, refused)
        # Nothing confirmed the held change: the revert still finds it.
        status, body = self.host.api("ORVA.Host", 1, "revert")
        self.assertTrue(body["success"], body)
        self.assertEqual(host_harness.service_state(self.host.root, "telnet")["enabled"], "no")


class AccountLoginTest(unittest.TestCase):
    """user/password: the module logs in through PAM over HTTPS (a Secure
    session cookie), sends the session's CSRF header, and logs out; the
    account's role decides what it may do."""

    @classmethod
    def setUpClass(cls):
        test_accounts_host.make_accounts(cls)
        cls.pam_dir = tempfile.mkdtemp(prefix="orva-fleet-pam-")
        cls.addClassCleanup(shutil.rmtree, cls.pam_dir, ignore_errors=True)
        with open(os.path.join(cls.pam_dir, test_accounts_host.TEST_PAM_SERVICE), "w") as f:
            f.write(test_accounts_host.TEST_PAM_FILE)
        cls.host = host_harness.Host(host_harness.MODULES_DIR, [
            "--tls", "on", "--pam-config-dir", cls.pam_dir,
            "--pam-service", test_accounts_host.TEST_PAM_SERVICE,
            "--admin-group", cls.admin_group, "--viewer-group", cls.viewer_group])
        cls.addClassCleanup(cls.host.cleanup)
        cls.addClassCleanup(cls.host.stop)
        cls.controller = fleet_harness.Controller()
        cls.addClassCleanup(cls.controller.cleanup)

    def audit_rows(self, user):
        db = sqlite3.connect(os.path.join(self.host.root, "var/log/events.db"))
        try:
            return [row[0] for row in db.execute(
                "SELECT kind FROM audit WHERE user = ? ORDER BY id", (user,))]
        finally:
            db.close()

    def test_an_administrator_changes_and_a_viewer_is_refused(self):
        url = "https://127.0.0.1:%d" % self.host.port
        admin, viewer = self.admin, self.viewer
        tasks = []
        for name, module, user, args in [
                ("administrator switches telnet on", "terminal", admin, {"telnet": True}),
                ("viewer reads", "terminal_info", viewer, {}),
                ("viewer may not switch telnet off", "terminal", viewer, {"telnet": False})]:
            lines = ["    - name: %s" % name, "      orva.appliance.%s:" % module,
                     "        url: %s" % yaml_value(url),
                     "        ca_path: %s" % yaml_value(self.host.cert_file),
                     "        user: %s" % yaml_value(user),
                     "        password: %s" % yaml_value(self.accounts.passwords[user])]
            lines += ["        %s: %s" % (k, yaml_value(v)) for k, v in args.items()]
            lines.append("      ignore_errors: true")
            tasks.append("\n".join(lines))
        playbook = self.controller.write("accounts.yml", "- hosts: localhost\n  gather_facts: false\n"
                                         "  tasks:\n" + "\n\n".join(tasks) + "\n")
        output, printed = run_on_controller(self, self.controller, playbook)
        changed = fleet_harness.task_results(output, "administrator switches telnet on")
        self.assertTrue(changed["localhost"]["changed"], changed)
        self.assertEqual(host_harness.service_state(self.host.root, "telnet")["enabled"], "yes")
        read = fleet_harness.task_results(output, "viewer reads")["localhost"]
        self.assertIs(read["terminal"]["telnet"], True, read)
        refused = fleet_harness.task_results(output, "viewer may not switch telnet off")
        self.assertEqual(refused["localhost"]["code"], 1020, refused)
        self.assertTrue(refused["localhost"]["failed"])
        self.assertEqual(host_harness.service_state(self.host.root, "telnet")["enabled"], "yes")
        # Every session the modules opened was closed again.
        sessions = {user: [kind for kind in self.audit_rows(user) if kind in ("login", "logout")]
                    for user in (admin, viewer)}
        self.assertEqual(sessions, {admin: ["login", "logout"],
                                    viewer: ["login", "logout", "login", "logout"]})
        for password in self.accounts.passwords.values():
            self.assertNotIn(password, printed)


if __name__ == "__main__":
    unittest.main()

"""SSH hardening through the real host on the systemd backend, checked with
real clients: Debian's ssh-audit after the "modern" profile, OpenSSH clients
that offer only what a profile removed, the "cis" items against sshd -T, a
profile change that is not confirmed, the terminal settings' cipher-only
option under every profile, the host key fingerprints against ssh-keyscan,
and authorized keys managed for accounts made inside the sandbox."""

import json
import re
import sys
import time
import unittest

from sandbox_harness import CLIENT_KEY, SSH_CLIENT_OPTIONS
from test_real_services import SSHD_CONFIG, RealServicesTestCase

POLICY = "ORVA.Core.SSHPolicy"
HOST_KEYS = "ORVA.Core.SSHHostKeys"
AUTHORIZED = "ORVA.Core.SSHAuthorizedKeys"
TERMINAL = "ORVA.Core.Terminal"
HOST = "ORVA.Host"
ERR_BAD_KEY = 2606
ERR_UNSAFE_PATH = 2607
NOT_PERMITTED = 1020
EVT_KEY_ADDED = 0x11B00130
EVT_KEY_REMOVED = 0x11B00131
DROP_IN = "/etc/ssh/sshd_config.d/00-orva-policy.conf"
AES_SET = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
           "aes256-gcm@openssh.com"}
WINDOW = 3
WAIT_LIMIT = 30.0

# What ssh-audit 2.5 says of OpenSSH 9.2 whatever the configuration: it
# does not know the strict key exchange marker, and calls the post-quantum
# hybrid experimental.
KNOWN_AUDIT_WARNINGS = [
    ("kex-strict-s-v00@openssh.com", "unknown algorithm"),
    ("sntrup761x25519-sha512@openssh.com", "using experimental algorithm"),
]

# Debian's own order: the drop-ins first, and the first value wins.
DEBIAN_SSHD_CONFIG = "Include /etc/ssh/sshd_config.d/*.conf\n" + SSHD_CONFIG


class HardeningTestCase(RealServicesTestCase):
    host_flags = ("--test-only-min-confirm-window", "1")

    @classmethod
    def prepare_machine(cls):
        cls.sandbox.write("/etc/ssh/sshd_config", DEBIAN_SSHD_CONFIG)
        cls.sandbox.run("mkdir", "-p", "/etc/ssh/sshd_config.d")
        super().prepare_machine()

    def call(self, api, method, params=None, headers=None):
        """(status, body): reads as a query, changes as a JSON POST."""
        if method in ("get", "list", "pending"):
            return self.host.api(api, 1, method, params or {}, headers=headers)
        return self.host.api(api, 1, method, params or {}, encoding="json", headers=headers)

    def ok(self, api, method, params=None):
        status, body = self.call(api, method, params)
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"], "%s\n%s" % (body, self.host.log()[-3000:]))
        return body["data"]

    def set_profile(self, name):
        self.ok(POLICY, "set", {"profile": name})

    def login(self, *options, port=22, user="root", key=CLIENT_KEY, verbose=False):
        args = (["ssh", "-i", key, "-p", str(port)] + SSH_CLIENT_OPTIONS + list(options) +
                (["-v"] if verbose else []) + ["%s@127.0.0.1" % user, "echo in"])
        return self.sandbox.run(*args, check=False, timeout=20)

    def logs_in(self, *options, **kw):
        result = self.login(*options, **kw)
        return result.returncode == 0 and result.stdout == "in\n"

    def sshd_t(self):
        """sshd -T of the sandbox's daemon, as a dict (first value of each)."""
        out = self.sandbox.run("sshd", "-T").stdout
        view = {}
        for line in out.splitlines():
            key, _, value = line.partition(" ")
            view.setdefault(key, value)
        return view


class ProfileTest(HardeningTestCase):
    def tearDown(self):
        self.set_profile("off")

    def test_modern_satisfies_ssh_audit_and_refuses_what_it_removed(self):
        self.set_profile("modern")
        audit = self.sandbox.run_outside("ssh-audit", "-n", "-p", "22", self.sandbox.address,
                                         timeout=60)
        sys.stderr.write("\nssh-audit after 'set modern':\n%s\n" % audit.stdout)
        findings = [line for line in audit.stdout.splitlines()
                    if "[fail]" in line or "[warn]" in line]
        self.assertTrue(audit.stdout.strip(), audit.stderr)
        unexpected = [line for line in findings
                      if not any(name in line and text in line
                                 for name, text in KNOWN_AUDIT_WARNINGS)]
        self.assertEqual(unexpected, [], audit.stdout)
        self.assertTrue(self.logs_in(), "a default client no longer logs in")
        # In OpenSSH's defaults, removed by "modern", kept by "compatible".
        removed = [("-o", "KexAlgorithms=ecdh-sha2-nistp256"),
                   ("-o", "KexAlgorithms=diffie-hellman-group14-sha256"),
                   ("-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256"),
                   ("-o", "HostKeyAlgorithms=ecdsa-sha2-nistp256,ssh-ed25519",
                    "-o", "KexAlgorithms=ecdh-sha2-nistp384")]
        # Weak ones, out under both.
        weak = [("-o", "KexAlgorithms=diffie-hellman-group14-sha1"), ("-c", "aes128-cbc"),
                ("-c", "aes128-ctr", "-o", "MACs=hmac-sha1")]
        for options in removed + weak:
            self.assertFalse(self.logs_in(*options), options)
        self.set_profile("compatible")
        for options in removed:
            self.assertTrue(self.logs_in(*options), options)
        for options in weak:
            self.assertFalse(self.logs_in(*options), options)
        data = self.ok(POLICY, "get")
        self.assertEqual(data["profile"], "compatible")

    def test_cis_item_by_item_against_sshd_t(self):
        self.set_profile("cis")
        profiles = {p["name"]: p for p in self.ok(POLICY, "list")}
        view = self.sshd_t()
        for setting in profiles["cis"]["settings"]:
            with self.subTest(setting=setting["keyword"]):
                self.assertEqual(view[setting["keyword"].lower()].lower(),
                                 setting["value"].lower())
        got = {p["name"]: p for p in self.ok(POLICY, "get")["profiles"]}
        self.assertTrue(got["cis"]["current"])
        self.assertEqual(got["cis"]["score"]["passed"], len(profiles["cis"]["settings"]))
        for item in got["cis"]["items"]:
            self.assertEqual(item["effective"], view[item["keyword"].lower()])
        # The audit trail holds the daemon's judgement before and after.
        row = next(r for r in self.ok("ORVA.Core.EventLog", "list", {"kind": "change"})["rows"]
                   if (r["api"], r["method"]) == (POLICY, "set"))
        self.assertEqual((row["params"]["profile"], row["before"]["profile"], row["after"]["profile"]),
                         ("cis", "off", "cis"), row)
        after = {p["name"]: p["score"] for p in row["after"]["profiles"]}
        self.assertEqual(after["cis"]["passed"], after["cis"]["total"], row)
        # Root may no longer log in, as the benchmark wants.
        self.assertFalse(self.logs_in())
        self.set_profile("off")
        self.assertTrue(self.logs_in())
        self.assertFalse(self.sandbox.run("test", "-e", DROP_IN, check=False).returncode == 0)

    def test_an_unconfirmed_profile_change_is_undone_when_its_window_ends(self):
        status, body = self.host.api(POLICY, 1, "set", {"profile": "modern", "confirm_window": WINDOW},
                                     encoding="json")
        self.assertTrue(body.get("pending", {}).get("pending"), body)
        self.assertFalse(self.logs_in("-o", "KexAlgorithms=ecdh-sha2-nistp256"))
        end = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < end and self.ok(HOST, "pending")["pending"]:
            time.sleep(0.2)
        self.assertEqual(self.ok(HOST, "pending")["last"], "expired")
        self.assertTrue(self.logs_in("-o", "KexAlgorithms=ecdh-sha2-nistp256"))
        self.assertEqual(self.ok(POLICY, "get")["profile"], "off")
        self.assertNotEqual(self.sandbox.run("test", "-e", DROP_IN, check=False).returncode, 0)

    def test_with_the_ssh_shell_off_a_get_right_after_a_set_shows_the_new_profile(self):
        # No restart follows the set: the platform's view still must.
        self.restore(ssh=False)
        try:
            for profile in ("cis", "compatible", "modern"):
                with self.subTest(profile=profile):
                    self.set_profile(profile)
                    got = {p["name"]: p for p in self.ok(POLICY, "get")["profiles"]}
                    self.assertEqual(got[profile]["score"]["passed"], got[profile]["score"]["total"],
                                     got[profile])
        finally:
            self.restore(ssh=True)

    def test_cipher_only_agrees_with_sshd_and_the_negotiated_cipher_under_every_profile(self):
        for profile in ("modern", "compatible", "cis", "off"):
            self.set_profile(profile)
            for only in (True, False):
                with self.subTest(profile=profile, cipher_only=only):
                    status, body = self.host.api(TERMINAL, 2, "set",
                                                 {"ssh_hw_acc_cipher_only": json.dumps(only)},
                                                 encoding="form")
                    self.assertEqual(body, {"success": True, "data": None},
                                     "%s\n%s" % (body, self.host.log()[-2000:]))
                    status, body = self.host.api(TERMINAL, 2, "get")
                    self.assertEqual(body["data"]["ssh_hw_acc_cipher_only"], only)
                    ciphers = set(self.sshd_t()["ciphers"].split(","))
                    self.assertEqual(ciphers == AES_SET, only, ciphers)
                    # The cipher is agreed before authentication: under
                    # cis, which keeps root out, the refused login shows it.
                    result = self.login(verbose=True)
                    self.assertEqual(result.returncode != 0, profile == "cis", result.stderr[-2000:])
                    negotiated = re.search(r"kex: server->client cipher: (\S+)", result.stderr)
                    self.assertIsNotNone(negotiated, result.stderr[-2000:])
                    self.assertEqual(negotiated.group(1) in AES_SET, only, negotiated.group(1))
                    self.assertIn(negotiated.group(1), ciphers)

    def test_host_key_fingerprints_are_ssh_keygens_of_what_the_daemon_offers(self):
        data = self.ok(HOST_KEYS, "get", {"host": "127.0.0.1"})
        scanned = self.sandbox.run("sh", "-c", "ssh-keyscan -T 3 -p 22 127.0.0.1 2>/dev/null "
                                   "| ssh-keygen -lf -").stdout
        expected = sorted(line.split()[1] for line in scanned.splitlines() if line.strip())
        self.assertEqual(sorted(k["fingerprint"] for k in data["keys"]), expected)
        self.assertTrue(expected)
        # The known_hosts line lets a strict client in.
        self.sandbox.write("/root/known_hosts_test",
                           "".join(k["known_hosts"] + "\n" for k in data["keys"]))
        login = self.sandbox.run("ssh", "-i", CLIENT_KEY, "-o", "BatchMode=yes",
                                 "-o", "StrictHostKeyChecking=yes",
                                 "-o", "UserKnownHostsFile=/root/known_hosts_test",
                                 "root@127.0.0.1", "echo in", check=False, timeout=20)
        self.assertEqual(login.stdout, "in\n", login.stderr)


PAM_DIR = "/run/orva-test-pam"
PAM_SERVICE = "orva-test"
VIEWER_GROUP = "orva-test-viewer"


class AuthorizedKeysTest(HardeningTestCase):
    host_flags = ("--pam-config-dir", PAM_DIR, "--pam-service", PAM_SERVICE,
                  "--viewer-group", VIEWER_GROUP)
    USER = "alice"
    OTHER = "bob"
    VIEWER = "vera"
    KEY = "/root/.ssh/alice_key"

    @classmethod
    def prepare_machine(cls):
        super().prepare_machine()
        sb = cls.sandbox
        sb.write(PAM_DIR + "/" + PAM_SERVICE,
                 "auth required pam_unix.so nodelay\naccount required pam_unix.so\n")
        sb.run("groupadd", VIEWER_GROUP)
        for user in (cls.USER, cls.OTHER, cls.VIEWER):
            sb.run("useradd", "--create-home", "--shell", "/bin/sh", user)
            sb.run("chpasswd", input="%s:pw-%s-secret\n" % (user, user))
        sb.run("usermod", "-aG", VIEWER_GROUP, cls.VIEWER)
        sb.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "alice@laptop", "-f", cls.KEY)

    @classmethod
    def tearDownClass(cls):
        for user in (cls.USER, cls.OTHER, cls.VIEWER):
            cls.sandbox.run("userdel", "-r", user, check=False)
        cls.sandbox.run("groupdel", VIEWER_GROUP, check=False)
        super().tearDownClass()

    def public_key(self):
        return self.sandbox.read(self.KEY + ".pub").strip()

    def fingerprint(self):
        return self.sandbox.run("ssh-keygen", "-lf", self.KEY + ".pub").stdout.split()[1]

    def home_file(self, path):
        return self.sandbox.run("sh", "-c", "cat %s 2>/dev/null; true" % path).stdout

    def key_events(self):
        """The ids and args of the event log's authorized key events, newest first."""
        query = ("import json, sqlite3; print(json.dumps(sqlite3.connect('/var/log/events.db')"
                 ".execute('SELECT id, event_id, arg1, arg2, arg3 FROM events WHERE event_id IN "
                 "(%d, %d) ORDER BY id DESC').fetchall()))" % (EVT_KEY_ADDED, EVT_KEY_REMOVED))
        return [tuple(row) for row in json.loads(self.sandbox.run("python3", "-c", query).stdout)]

    def test_an_added_key_logs_in_and_a_removed_one_no_longer(self):
        self.assertFalse(self.logs_in(user=self.USER, key=self.KEY))
        added = self.ok(AUTHORIZED, "add", {"user": self.USER, "key": self.public_key()})
        self.assertEqual((added["fingerprint"], added["comment"], added["written"]),
                         (self.fingerprint(), "alice@laptop", True))
        self.assertTrue(self.logs_in(user=self.USER, key=self.KEY))
        modes = self.sandbox.run("stat", "-c", "%a %U", "/home/alice/.ssh",
                                 "/home/alice/.ssh/authorized_keys").stdout.split("\n")
        self.assertEqual(modes[:2], ["700 alice", "600 alice"])
        listed = self.ok(AUTHORIZED, "list", {"user": self.USER})
        self.assertEqual([k["fingerprint"] for k in listed["keys"]], [self.fingerprint()])
        self.assertEqual(listed["path"], "/home/alice/.ssh/authorized_keys")
        removed = self.ok(AUTHORIZED, "remove", {"user": self.USER, "fingerprint": self.fingerprint()})
        self.assertEqual(removed["comment"], "alice@laptop")
        self.assertFalse(self.logs_in(user=self.USER, key=self.KEY))
        audit = self.ok("ORVA.Core.EventLog", "list", {"kind": "change"})
        methods = [(r["api"], r["method"]) for r in audit["rows"][:2]]
        self.assertEqual(methods, [(AUTHORIZED, "remove"), (AUTHORIZED, "add")])
        self.assertIn(self.fingerprint(), json.dumps(audit["rows"][0]["params"]))
        self.assertIn("alice@laptop", json.dumps(audit["rows"][1]["params"]))
        # The event log holds the key's fingerprint and comment.
        keyed = [row[1:] for row in self.key_events()[:2]]
        self.assertEqual(keyed, [(EVT_KEY_REMOVED, self.USER, self.fingerprint(), "alice@laptop"),
                                 (EVT_KEY_ADDED, self.USER, self.fingerprint(), "alice@laptop")])

    def test_every_file_the_daemon_reads_counts(self):
        sb = self.sandbox
        ssh = "/home/alice/.ssh"
        # The user's own key in OpenSSH's second default file.
        sb.run("sh", "-c", "install -d -o alice -g alice -m 700 %s && install -o alice -g alice "
               "-m 600 %s.pub %s/authorized_keys2" % (ssh, self.KEY, ssh))
        try:
            self.assertTrue(self.logs_in(user=self.USER, key=self.KEY))
            listed = self.ok(AUTHORIZED, "list", {"user": self.USER})
            self.assertEqual(listed["files"], [ssh + "/authorized_keys", ssh + "/authorized_keys2"])
            self.assertEqual([(k["fingerprint"], k["path"]) for k in listed["keys"]],
                             [(self.fingerprint(), ssh + "/authorized_keys2")])
            # Authorized already: not written a second time, no event.
            events = self.key_events()
            added = self.ok(AUTHORIZED, "add", {"user": self.USER, "key": self.public_key()})
            self.assertEqual((added["path"], added["written"]), (ssh + "/authorized_keys2", False))
            self.assertEqual(self.key_events(), events)
            self.assertEqual(self.home_file(ssh + "/authorized_keys"), "")
            self.ok(AUTHORIZED, "remove", {"user": self.USER, "fingerprint": self.fingerprint()})
            self.assertFalse(self.logs_in(user=self.USER, key=self.KEY))
            self.assertEqual(self.home_file(ssh + "/authorized_keys2"), "")
        finally:
            sb.run("rm", "-rf", ssh)
        # A file outside the home among them: the keys could not all be
        # shown nor removed.
        extra = "/etc/ssh/sshd_config.d/10-test-keys.conf"
        sb.write(extra, "AuthorizedKeysFile .ssh/authorized_keys /etc/ssh/keys/%u\n")
        try:
            for method, params in (("add", {"key": self.public_key()}), ("list", {})):
                with self.subTest(method=method):
                    status, body = self.call(AUTHORIZED, method, dict(params, user=self.USER))
                    self.assertFalse(body["success"], body)
                    self.assertEqual(body["error"]["code"], ERR_UNSAFE_PATH, body)
                    self.assertIn("outside", body["error"]["data"]["reason"])
            self.assertNotEqual(sb.run("test", "-e", ssh, check=False).returncode, 0)
            # A Match block that gives the user a file of its own decides.
            sb.write(extra, "Match User %s\n    AuthorizedKeysFile .ssh/own_keys\n" % self.USER)
            sb.systemctl("restart", "ssh.service")  # as its administrator would
            added = self.ok(AUTHORIZED, "add", {"user": self.USER, "key": self.public_key()})
            self.assertEqual(added["path"], ssh + "/own_keys")
            self.assertTrue(self.logs_in(user=self.USER, key=self.KEY))
            listed = self.ok(AUTHORIZED, "list", {"user": self.USER})
            self.assertEqual(listed["files"], [ssh + "/own_keys"])
            self.ok(AUTHORIZED, "remove", {"user": self.USER, "fingerprint": self.fingerprint()})
            self.assertFalse(self.logs_in(user=self.USER, key=self.KEY))
        finally:
            sb.run("rm", "-rf", extra, ssh)
            sb.systemctl("restart", "ssh.service")

    def test_refusals_write_nothing(self):
        sb = self.sandbox
        good = self.public_key()
        b64 = good.split()[1]
        sb.run("sh", "-c", "rm -rf /home/bob/.ssh /tmp/elsewhere && mkdir -p /tmp/elsewhere && "
               "echo kept > /tmp/elsewhere/authorized_keys")
        cases = [
            ("malformed", None, {"key": "ssh-ed25519 AAAAnotakey alice"}, ERR_BAD_KEY),
            ("truncated", None, {"key": "ssh-ed25519 " + b64[:-8] + " x"}, ERR_BAD_KEY),
            ("forbidden option", None, {"key": 'command="/bin/sh" ' + good}, ERR_BAD_KEY),
            ("environment option", None, {"key": 'environment="A=b" ' + good}, ERR_BAD_KEY),
            ("~/.ssh a symlink", "ln -s /tmp/elsewhere /home/bob/.ssh", {"key": good},
             ERR_UNSAFE_PATH),
            ("authorized_keys a symlink",
             "install -d -o bob -m 700 /home/bob/.ssh && "
             "ln -s /tmp/elsewhere/authorized_keys /home/bob/.ssh/authorized_keys",
             {"key": good}, ERR_UNSAFE_PATH),
            ("home of another user", "chown alice /home/bob", {"key": good}, ERR_UNSAFE_PATH),
        ]
        for name, arrange, params, code in cases:
            with self.subTest(case=name):
                try:
                    if arrange:
                        sb.run("sh", "-c", arrange)
                    status, body = self.call(AUTHORIZED, "add", dict(params, user=self.OTHER))
                    self.assertEqual(body["error"]["code"], code, body)
                    self.assertTrue(body["error"]["data"]["reason"], body)
                    self.assertEqual(self.home_file("/tmp/elsewhere/authorized_keys"), "kept\n")
                    self.assertEqual(self.home_file("/home/bob/.ssh/authorized_keys"),
                                     "kept\n" if "symlink" in name else "")
                finally:
                    sb.run("sh", "-c", "rm -rf /home/bob/.ssh; chown bob /home/bob")
        status, body = self.call(AUTHORIZED, "add", {"user": "nosuchuser", "key": good})
        self.assertEqual(body["error"]["code"], 2605, body)

    def test_a_viewer_may_neither_add_nor_list_keys(self):
        status, headers, data = self.host.request(
            "POST", "/login", json.dumps({"user": self.VIEWER, "password": "pw-vera-secret"}),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        session = {"Cookie": headers["set-cookie"].split(";")[0], "X-CSRF-Token": data["data"]["csrf"]}
        status, body = self.call(AUTHORIZED, "add", {"user": self.USER, "key": self.public_key()},
                                 headers=session)
        self.assertEqual((status, body["error"]["code"]), (403, NOT_PERMITTED), body)
        self.assertEqual(self.home_file("/home/alice/.ssh/authorized_keys"), "")
        status, body = self.call(AUTHORIZED, "list", {"user": self.USER}, headers=session)
        self.assertEqual((status, body["error"]["code"]), (403, NOT_PERMITTED), body)
        # It may read the host keys.
        status, body = self.call(HOST_KEYS, "get", headers=session)
        self.assertTrue(body["success"], body)


if __name__ == "__main__":
    unittest.main()

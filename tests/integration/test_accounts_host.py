"""Password logins with real system accounts through the real PAM stack,
roles from groups, and the audit trail, against the real host, terminal and
event-log modules and platform.

The accounts and groups are made here (useradd, chpasswd, usermod -aG,
passwd -l, chage -E 0) under unique names and removed afterwards, also when
a test fails. The PAM service file is the tests' own, in a temporary
directory the host is pointed at (pam_unix without its failure delay, so
that wrong passwords are quick); the shipped service file is checked once
with the system's own common stacks. Nothing under /etc is changed but the
user and group databases, by the system's own tools, for these accounts
only."""

import http.client
import json
import os
import secrets
import select
import shutil
import sqlite3
import subprocess
import stat
import tempfile
import threading
import time
import unittest

from host_harness import (MODULES_DIR, Host, error_code, free_tcp_port, read_http_response,
                          sshd_port)

TERMINAL = "ORVA.Core.Terminal"
EVENTLOG = "ORVA.Core.EventLog"
NOT_AUTHENTICATED = 1004
TOO_MANY_REQUESTS = 1009
NOT_PERMITTED = 1020
SHIPPED_PAM_FILE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging",
                                "orva-webapi.pam")
TEST_PAM_SERVICE = "orva-webapi-test"
TEST_PAM_FILE = ("auth required pam_unix.so nodelay\n"
                 "account required pam_unix.so\n")


def run(*argv, stdin=None):
    subprocess.run(argv, input=stdin, check=True, capture_output=True, text=True, timeout=60)


class Accounts:
    """Unique test accounts and groups; remove() undoes whatever was made."""

    def __init__(self):
        self.prefix = "orvat-" + secrets.token_hex(3)
        self.users = []
        self.groups = []
        self.passwords = {}

    def group(self, suffix):
        name = "%s-%s" % (self.prefix, suffix)
        self.groups.append(name)
        run("groupadd", name)
        return name

    def user(self, suffix, groups=()):
        name = "%s-%s" % (self.prefix, suffix)
        password = "pw-" + secrets.token_urlsafe(12)
        self.users.append(name)
        run("useradd", "--no-create-home", "--no-user-group", "--gid", "nogroup",
            "--shell", "/usr/sbin/nologin", name)
        run("chpasswd", stdin="%s:%s\n" % (name, password))
        for group in groups:
            run("usermod", "-aG", group, name)
        self.passwords[name] = password
        return name

    def remove(self):
        for name in self.users:
            subprocess.run(["userdel", name], capture_output=True, timeout=60)
        for name in self.groups:
            subprocess.run(["groupdel", name], capture_output=True, timeout=60)


def make_accounts(test_class):
    """Makes the accounts of every role and state once per test class."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("making system accounts needs root")
    accounts = Accounts()
    test_class.addClassCleanup(accounts.remove)
    test_class.accounts = accounts
    test_class.admin_group = accounts.group("admins")
    test_class.viewer_group = accounts.group("viewers")
    test_class.admin = accounts.user("adm", [test_class.admin_group])
    test_class.viewer = accounts.user("view", [test_class.viewer_group])
    test_class.both = accounts.user("both", [test_class.viewer_group, test_class.admin_group])
    test_class.nobody = accounts.user("none")
    test_class.locked = accounts.user("lock", [test_class.admin_group])
    run("passwd", "-l", test_class.locked)
    test_class.expired = accounts.user("exp", [test_class.admin_group])
    run("chage", "-E", "0", test_class.expired)


class AccountsTestCase(unittest.TestCase):
    """One host per test, on a fresh root, with the tests' PAM service and
    groups of their own."""

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)
        cls.pam_dir = tempfile.mkdtemp(prefix="orva-pam-test-")
        cls.addClassCleanup(shutil.rmtree, cls.pam_dir, ignore_errors=True)
        with open(os.path.join(cls.pam_dir, TEST_PAM_SERVICE), "w") as f:
            f.write(TEST_PAM_FILE)

    EXTRA_ARGS = ()

    def setUp(self):
        self.host_args = [
            "--pam-config-dir", self.pam_dir, "--pam-service", TEST_PAM_SERVICE,
            "--admin-group", self.admin_group, "--viewer-group", self.viewer_group,
            "--test-only-refusal-minute", "1"] + list(self.EXTRA_ARGS)
        self.host = Host(MODULES_DIR, self.host_args)
        self.addCleanup(self.host.cleanup)
        self.addCleanup(lambda: self.host.stop(check=False))

    def restart_host(self):
        """A new host process on the same root."""
        self.host.stop()
        self.host = Host(MODULES_DIR, self.host_args, root=self.host.root, tmp=self.host.tmp)

    def refused_rows(self, count, **params):
        """The "refused" rows, once at least `count` are written (each
        second's refusals are written as the second ends)."""
        deadline = time.monotonic() + 10
        while True:
            rows = self.audit(kind="refused", limit=100, **params)
            if len(rows) >= count or time.monotonic() > deadline:
                return rows
            time.sleep(0.2)

    def login(self, user, password=None, conn=None, headers=None):
        """POST /login; (status, body, session headers for /api or None)."""
        if password is None:
            password = self.accounts.passwords[user]
        body = '{"user": %s, "password": %s}' % (json_text(user), json_text(password))
        status, headers, data = self.host.request(
            "POST", "/login", body, dict({"Content-Type": "application/json"}, **(headers or {})),
            conn)
        session = None
        if status == 200:
            cookie = headers["set-cookie"].split(";")[0]
            session = {"Cookie": cookie, "X-CSRF-Token": data["data"]["csrf"],
                       "Device": next((c.split(";")[0] for c in headers["set-cookie-all"]
                                       if c.startswith("orva_device=")), "")}
        return status, data, session

    def login_from(self, last_octet, user, password=None, headers=None):
        """login() on a connection from 127.0.0.<last_octet>."""
        conn = self.from_address(last_octet)
        try:
            return self.login(user, password, conn, headers)
        finally:
            conn.close()

    def device_cookie(self, user, last_octet):
        """The device cookie of a successful login of `user` (its browser)."""
        status, body, session = self.login_from(last_octet, user)
        self.assertEqual(status, 200, body)
        return session["Device"]

    def from_address(self, last_octet):
        """A connection to the host from another loopback address."""
        return http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30,
                                          source_address=("127.0.0.%d" % last_octet, 0))

    def audit(self, **params):
        status, body = self.host.api(EVENTLOG, 1, "list",
                                     {k: str(v) for k, v in params.items()})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"], body)
        return body["data"]["rows"]

    def assert_no_password_stored(self):
        """No password of a test account in the root's files (the event
        database with its WAL) or in the host's log."""
        self.host.stop(check=False)
        texts = [self.host.log().encode()]
        for dirpath, _, filenames in os.walk(self.host.root):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    texts.append(f.read())
        for user, password in self.accounts.passwords.items():
            for text in texts:
                self.assertNotIn(password.encode(), text, "password of %s stored" % user)


def json_text(value):
    return json.dumps(value)


class PasswordLoginTest(AccountsTestCase):
    def test_administrator_logs_in_and_changes_the_port_and_the_trail_says_who(self):
        status, body, session = self.login(self.admin)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["data"]["user"], body["data"]["role"]), (self.admin, "administrator"))
        status, _, who = self.host.request("GET", "/session", None,
                                           {"Cookie": session["Cookie"]})
        self.assertEqual((who["data"]["user"], who["data"]["role"]), (self.admin, "administrator"))

        port = free_tcp_port()
        status, answer = self.host.api(TERMINAL, 2, "set", {"ssh_port": str(port)},
                                       encoding="form", headers=session)
        self.assertEqual((status, answer), (200, {"success": True, "data": None}))
        self.assertEqual(sshd_port(self.host.root), port)

        changes = self.audit(kind="change")
        self.assertEqual(len(changes), 1, changes)
        change = changes[0]
        self.assertEqual(change["user"], self.admin)
        self.assertEqual(change["address"], "127.0.0.1")
        self.assertEqual((change["api"], change["version"], change["method"]),
                         (TERMINAL, 2, "set"))
        self.assertEqual(change["params"], {"ssh_port": port})
        self.assertEqual(change["code"], 0)
        self.assertEqual(change["before"]["ssh_port"], 22)
        self.assertEqual(change["after"]["ssh_port"], port)
        logins = self.audit(kind="login", user=self.admin)
        self.assertEqual([(r["code"], r["address"]) for r in logins], [(0, "127.0.0.1")])

        status, _, _ = self.host.request("POST", "/logout", None, session)
        self.assertEqual(status, 200)
        logouts = self.audit(kind="logout")
        self.assertEqual([r["user"] for r in logouts], [self.admin])
        status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
        self.assertEqual(error_code(answer), NOT_AUTHENTICATED)
        self.assert_no_password_stored()

    def test_viewer_reads_but_may_not_change_and_the_refusal_is_recorded(self):
        status, body, session = self.login(self.viewer)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["data"]["role"], "viewer")
        status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["data"]["ssh_port"], 22)
        status, answer = self.host.api(EVENTLOG, 1, "list", headers=session)
        self.assertEqual(status, 200, answer)

        with open(os.path.join(self.host.root, "etc/ssh/sshd_config"), "rb") as f:
            before = f.read()
        for params in ({"ssh_port": str(free_tcp_port())}, {"enable_telnet": "true"}):
            status, answer = self.host.api(TERMINAL, 2, "set", params, encoding="form",
                                           headers=session)
            self.assertEqual((status, error_code(answer)), (403, NOT_PERMITTED), params)
        with open(os.path.join(self.host.root, "etc/ssh/sshd_config"), "rb") as f:
            self.assertEqual(f.read(), before)
        status, answer = self.host.api(TERMINAL, 2, "get")
        self.assertFalse(answer["data"]["enable_telnet"])

        # Refusals, pruned with the refused logins, never in place of a change.
        self.assertEqual(self.audit(kind="change", user=self.viewer), [])
        refused = self.audit(kind="refused", user=self.viewer)
        self.assertEqual([(r["code"], r["method"]) for r in refused],
                         [(NOT_PERMITTED, "set"), (NOT_PERMITTED, "set")])
        self.assertEqual(refused[0]["params"], {"enable_telnet": True})
        self.assertEqual(refused[0]["after"], None)

    def test_a_member_of_both_groups_is_an_administrator(self):
        status, body, _ = self.login(self.both)
        self.assertEqual((status, body["data"]["role"]), (200, "administrator"))

    def test_accounts_without_a_role_or_not_usable_now_are_refused(self):
        cases = [
            (self.nobody, None, "in no group that gives a role"),
            (self.locked, None, "wrong user name or password"),
            (self.expired, None, "account expired, locked or needing a new password"),
            (self.admin, "wrong-" + secrets.token_hex(4), "wrong user name or password"),
            (self.accounts.prefix + "-ghost", "whatever", "wrong user name or password"),
        ]
        for number, (user, password, _) in enumerate(cases):
            with self.subTest(user=user):
                conn = self.from_address(60 + number)
                try:
                    status, body, session = self.login(
                        user, password or self.accounts.passwords[user], conn)
                finally:
                    conn.close()
                self.assertEqual((status, error_code(body)), (401, NOT_AUTHENTICATED))
                self.assertIsNone(session)
        # One row per address and minute (a second here), with the count;
        # a name that is no system user is not kept.
        rows = {r["address"]: r for r in self.refused_rows(len(cases))}
        for number, (user, _, detail) in enumerate(cases):
            with self.subTest(user=user):
                row = rows["127.0.0.%d" % (60 + number)]
                self.assertEqual(row["code"], NOT_AUTHENTICATED)
                self.assertEqual(row["user"], "(unknown user)" if "ghost" in user else user)
                self.assertEqual(row["detail"], "1 refused login: " + detail)
                self.assertEqual(row["params"]["attempts"], 1)
        self.assertEqual(self.audit(kind="login"), [])
        self.assert_no_password_stored()

    def test_a_password_in_the_user_name_field_is_not_kept(self):
        typed = "pw-" + secrets.token_urlsafe(12)
        self.accounts.passwords["(typed into the name field)"] = typed
        status, body, _ = self.login(typed, "x")
        self.assertEqual((status, error_code(body)), (401, NOT_AUTHENTICATED))
        rows = self.refused_rows(1)
        self.assertEqual([r["user"] for r in rows], ["(unknown user)"])
        self.assert_no_password_stored()

    def test_guesses_for_a_user_from_many_addresses_spare_its_known_browser(self):
        # The viewer logged in from its browser before: a device cookie,
        # good after a restart of the host too.
        device = self.device_cookie(self.viewer, 40)
        self.restart_host()
        key = os.path.join(self.host.root, "var/lib/webapi/device.key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        # Each guess from an address of its own: only the count per user
        # can slow them.
        codes = []
        for attempt in range(40):
            conn = self.from_address(100 + attempt)
            try:
                status, body, _ = self.login(self.viewer, "wrong-%d" % attempt, conn)
            finally:
                conn.close()
            codes.append(error_code(body))
            if codes[-1] == TOO_MANY_REQUESTS:
                self.assertGreaterEqual(body["retry_after"], 1)
                break
        self.assertEqual(codes[-1], TOO_MANY_REQUESTS, codes)
        self.assertEqual(set(codes[:-1]), {NOT_AUTHENTICATED}, codes)
        # Now even the right password from a new browser waits (no check is
        # made: the answer tells nothing); from the known browser it works,
        # and so do other users.
        for user, password, headers, want in [
                (self.viewer, None, None, 429), (self.viewer, None, {"Cookie": device}, 200),
                (self.admin, "wrong", None, 401), (self.admin, None, None, 200)]:
            conn = self.from_address(41)
            try:
                status, body, _ = self.login(user, password, conn, headers)
            finally:
                conn.close()
            self.assertEqual(status, want, (user, headers, body))
        # The known browser's address is known now: a script there without
        # the cookie logs in as well.
        status, body, _ = self.login_from(41, self.viewer)
        self.assertEqual(status, 200, body)
        self.assert_no_password_stored()

    def test_the_admin_token_is_an_administrator_in_the_trail(self):
        body = '{"token": "%s"}' % self.host.token
        status, _, data = self.host.request("POST", "/login", body,
                                            {"Content-Type": "application/json"})
        self.assertEqual((status, data["data"]["user"], data["data"]["role"]),
                         (200, "admin token", "administrator"))
        port = free_tcp_port()
        status, answer = self.host.api(TERMINAL, 2, "set", {"ssh_port": str(port)},
                                       encoding="form")
        self.assertEqual(status, 200, answer)
        change = self.audit(kind="change")[0]
        self.assertEqual((change["user"], change["after"]["ssh_port"]), ("admin token", port))
        self.assertEqual([r["user"] for r in self.audit(kind="login")], ["admin token"])

    def test_confirming_and_reverting_a_change_are_recorded_as_changes_too(self):
        status, _, session = self.login(self.admin)
        self.assertEqual(status, 200)
        ports = [free_tcp_port(), free_tcp_port()]
        for port, method in zip(ports, ("confirm", "revert")):
            status, answer = self.host.api(TERMINAL, 2, "set",
                                           {"ssh_port": str(port), "confirm_window": "30"},
                                           encoding="form", headers=session)
            self.assertEqual(status, 200, answer)
            status, answer = self.host.api("ORVA.Host", 1, method, encoding="form",
                                           headers=session)
            self.assertEqual(status, 200, (method, answer))
        self.assertEqual(sshd_port(self.host.root), ports[0])
        rows = self.audit(kind="change", user=self.admin)
        self.assertEqual([(r["api"], r["method"], r["code"]) for r in rows],
                         [("ORVA.Host", "revert", 0), (TERMINAL, "set", 0),
                          ("ORVA.Host", "confirm", 0), (TERMINAL, "set", 0)])
        self.assertEqual(rows[3]["params"], {"ssh_port": ports[0]})
        self.assertEqual(rows[3]["after"]["ssh_port"], ports[0])

        # A viewer may neither confirm nor revert.
        status, _, viewer = self.login(self.viewer)
        for method in ("confirm", "revert"):
            status, answer = self.host.api("ORVA.Host", 1, method, encoding="form",
                                           headers=viewer)
            self.assertEqual((status, error_code(answer)), (403, NOT_PERMITTED), method)

    def test_the_trail_cannot_be_changed_through_the_api(self):
        self.login(self.admin, "wrong")
        for method in ("set", "delete", "clear", "update"):
            status, answer = self.host.api(EVENTLOG, 1, method, {"id": "1"}, encoding="form")
            self.assertEqual(status, 404, (method, answer))
        self.refused_rows(1)
        rows = self.audit()
        self.assertEqual([(r["kind"], r["user"], r["code"]) for r in rows],
                         [("refused", self.admin, NOT_AUTHENTICATED)])


class AuditBoundTest(AccountsTestCase):
    EXTRA_ARGS = ("--audit-max-rows", "5", "--audit-max-refused-rows", "3",
                  "--audit-max-login-rows", "4")

    def rows_of_class(self, kinds, prune_method):
        rows = self.audit(limit=100)
        return [r for r in rows if r["kind"] in kinds or
                (r["kind"] == "prune" and r["method"] == prune_method)]

    def test_refusals_logins_and_changes_are_pruned_each_under_their_own_limit(self):
        status, _, admin = self.login(self.admin)
        self.assertEqual(status, 200)
        status, answer = self.host.api(TERMINAL, 2, "set", {"ssh_port": str(free_tcp_port())},
                                       encoding="form", headers=admin)
        self.assertEqual(status, 200, answer)
        change = self.audit(kind="change")
        self.assertEqual(len(change), 1)
        # Wrong passwords from 8 addresses, a viewer's refused changes, and
        # the viewer's logins and logouts: each class past its limit.
        for attempt in range(8):
            self.login_from(10 + attempt, self.viewer, "wrong")
        self.refused_rows(3)
        status, _, viewer = self.login(self.viewer)
        self.assertEqual(status, 200)
        for _ in range(6):
            status, _ = self.host.api(TERMINAL, 2, "set", {"enable_telnet": "true"},
                                      encoding="form", headers=viewer)
            self.assertEqual(status, 403)
        for _ in range(4):
            status, _, session = self.login(self.viewer)
            self.host.request("POST", "/logout", None, session)
        time.sleep(1.5)  # the last second's refused logins
        refusals = self.rows_of_class(("refused",), "refused")
        self.assertLessEqual(len(refusals), 3, refusals)
        self.assertEqual(refusals[0]["kind"], "prune")
        self.assertIn("refused attempts past the limit of 3", refusals[0]["detail"])
        logins = self.rows_of_class(("login", "logout"), "login")
        self.assertLessEqual(len(logins), 4, logins)
        self.assertTrue(any(r["kind"] == "prune" for r in logins), logins)
        # The administrator's change outlived every flood.
        self.assertEqual(self.audit(kind="change"), change)
        self.assertEqual([r for r in self.audit(limit=100) if r["kind"] == "prune"
                          and r["method"] == ""], [])
        # The changes at their own limit prune their own oldest rows only.
        for _ in range(4):
            status, _ = self.host.api(TERMINAL, 2, "set", {"ssh_port": str(free_tcp_port())},
                                      encoding="form", headers=admin)
            self.assertEqual(status, 200)
        changes = self.rows_of_class(("change", "intent"), "")
        self.assertLessEqual(len(changes), 5, changes)
        self.assertEqual(changes[0]["kind"], "prune")
        self.assertIn("past the limit of 5", changes[0]["detail"])
        self.assertEqual(self.rows_of_class(("login", "logout"), "login"), logins)
        db = sqlite3.connect(os.path.join(self.host.root, "var/log/events.db"))
        try:
            self.assertLessEqual(db.execute("SELECT COUNT(*) FROM audit").fetchone()[0], 12)
        finally:
            db.close()


class FloodTest(AccountsTestCase):
    """An unauthenticated flood leaves every change row and the database's
    modes; the trail keeps only the documented settings in clear."""

    def test_a_flood_of_refused_logins_leaves_every_change_row(self):
        status, _, session = self.login(self.admin)
        self.assertEqual(status, 200)
        port = free_tcp_port()
        status, answer = self.host.api(TERMINAL, 2, "set",
                                       {"ssh_port": port, "api_key": "k-" + secrets.token_hex(8),
                                        "pwd": "p-secret", "pin": "pin-" + secrets.token_hex(6), "auth": "a-secret"},
                                       encoding="json", headers=session)
        self.assertEqual(status, 200, answer)
        # 11,000 wrong tokens over keep-alive connections from 8 threads.
        body = json.dumps({"token": "0" * 64}).encode()
        errors = []

        def flood(count):
            conn = self.host.connection()
            try:
                for _ in range(count):
                    conn.request("POST", "/login", body=body,
                                 headers={"Content-Type": "application/json"})
                    response = conn.getresponse()
                    response.read()
                    if response.status not in (401, 429):
                        errors.append(response.status)
            finally:
                conn.close()
        threads = [threading.Thread(target=flood, args=(11000 // 8 + 1,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(errors, [])
        refused = self.refused_rows(1)
        self.assertGreater(sum(r["params"]["attempts"] for r in refused), 0)
        self.assertLess(len(refused), 100, "one row per address and second, not per attempt")
        changes = self.audit(kind="change")
        self.assertEqual(len(changes), 1)
        self.assertEqual(changes[0]["params"],
                         {"ssh_port": port, "api_key": "(hidden)", "pwd": "(hidden)",
                          "pin": "(hidden)", "auth": "(hidden)"})
        self.assertEqual(len(self.audit(kind="login")), 1)
        for suffix in ("", "-wal", "-shm"):
            path = os.path.join(self.host.root, "var/log/events.db" + suffix)
            if os.path.exists(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.host.stop(check=False)
        for dirpath, _, filenames in os.walk(self.host.root):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    text = f.read()
                for secret in (b"p-secret", b"a-secret"):
                    self.assertNotIn(secret, text, name)


class ShippedPamServiceTest(unittest.TestCase):
    """The repository's service file with the system's common stacks, copied
    unchanged beside it into a directory of the test's own."""

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)
        cls.pam_dir = tempfile.mkdtemp(prefix="orva-pam-shipped-")
        cls.addClassCleanup(shutil.rmtree, cls.pam_dir, ignore_errors=True)
        shutil.copy(SHIPPED_PAM_FILE, os.path.join(cls.pam_dir, "orva-webapi"))
        for name in ("common-auth", "common-account"):
            shutil.copy(os.path.join("/etc/pam.d", name), os.path.join(cls.pam_dir, name))

    def test_right_password_logs_in_and_wrong_or_expired_are_refused(self):
        host = Host(MODULES_DIR, ["--pam-config-dir", self.pam_dir,
                                  "--admin-group", self.admin_group,
                                  "--viewer-group", self.viewer_group])
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop, check=False)
        cases = [(self.viewer, self.accounts.passwords[self.viewer], 200),
                 (self.viewer, "wrong", 401),
                 (self.expired, self.accounts.passwords[self.expired], 401)]
        for user, password, want in cases:
            with self.subTest(user=user, right=password == self.accounts.passwords[user]):
                body = '{"user": %s, "password": %s}' % (json_text(user), json_text(password))
                status, _, data = host.request("POST", "/login", body,
                                               {"Content-Type": "application/json"})
                self.assertEqual(status, want, data)


    def test_the_server_answers_while_a_password_is_checked(self):
        # One I/O thread; pam_unix takes about 2 s to refuse a wrong password.
        host = Host(MODULES_DIR, ["--pam-config-dir", self.pam_dir, "--threads", "1",
                                  "--admin-group", self.admin_group,
                                  "--viewer-group", self.viewer_group])
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop, check=False)
        body = json_text({"user": self.viewer, "password": "wrong"}).encode()
        login = host.raw_socket()
        self.addCleanup(login.close)
        login.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(body), body))
        status, _, _ = host.request("GET", "/healthz")
        self.assertEqual(status, 200)
        ready, _, _ = select.select([login], [], [], 0)
        self.assertEqual(ready, [], "the login was answered before /healthz: it ran first")
        status, _, answer = read_http_response(login)
        self.assertEqual((status, error_code(answer)), (401, NOT_AUTHENTICATED))


class SystemStackAgreesTest(unittest.TestCase):
    """The accounts are what the tests take them for, as the system's own PAM
    stack sees them through python3-pam, independently of the host."""

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)

    # Debian's python3-pam belongs to Debian's own interpreter, which need
    # not be the one running the tests. The password goes over stdin.
    CHECK = """
import sys, PAM
user, password = sys.stdin.read().split("\\n")[:2]
pam = PAM.pam()
pam.start("other")
pam.set_item(PAM.PAM_USER, user)
pam.set_item(PAM.PAM_CONV, lambda _p, queries, _d: [
    (password if style == PAM.PAM_PROMPT_ECHO_OFF else "", 0) for _q, style in queries])
try:
    pam.authenticate()
    pam.acct_mgmt()
except PAM.error:
    sys.exit(1)
"""

    def authenticate(self, user, password):
        done = subprocess.run(["/usr/bin/python3", "-c", self.CHECK], input=user + "\n" + password,
                              capture_output=True, text=True, timeout=60)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        return done.returncode == 0

    def test_right_password_works_locked_and_expired_do_not(self):
        pw = self.accounts.passwords
        self.assertTrue(self.authenticate(self.admin, pw[self.admin]))
        self.assertFalse(self.authenticate(self.locked, pw[self.locked]))
        self.assertFalse(self.authenticate(self.expired, pw[self.expired]))


if __name__ == "__main__":
    unittest.main()

"""Logins that cannot be turned against the administrator, with real system
accounts and the real PAM stack through the real host: no password checked
while a guesser is backed off (counted by a PAM service of the test's own),
floods with the normal 2 s failure delay that starve nothing, equal timing
for unknown users, sessions that end with their grant, and a session store
that a viewer cannot empty of an administrator.

Accounts and groups are made and removed as in test_accounts_host."""

import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

from host_harness import MODULES_DIR, Host, error_code, free_tcp_port
from test_accounts_host import (NOT_AUTHENTICATED, NOT_PERMITTED, TERMINAL, TOO_MANY_REQUESTS,
                                AccountsTestCase, make_accounts, run)


def pam_dir_with(test_class, service_text, prefix):
    """A PAM configuration directory of the class's own holding
    `service_text` as the service "orva-webapi-test"."""
    path = tempfile.mkdtemp(prefix=prefix)
    test_class.addClassCleanup(shutil.rmtree, path, ignore_errors=True)
    with open(os.path.join(path, "orva-webapi-test"), "w") as f:
        f.write(service_text.replace("@DIR@", path))
    return path


class Flood:
    """`threads` threads sending wrong passwords without pause, thread n
    from 127.0.0.<100+n> as the user user_of(n, attempt), until stop();
    `answers` holds every status (0: the connection failed)."""

    def __init__(self, test, threads, user_of):
        self.answers = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(test, n, user_of))
                         for n in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self, test, number, user_of):
        attempt = 0
        while not self._stop.is_set():
            attempt += 1
            conn = test.from_address(100 + number)
            try:
                status, _, _ = test.login(user_of(number, attempt), "wrong", conn)
                self.answers.append(status)
            except OSError:
                self.answers.append(0)
            finally:
                conn.close()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=30)


class CountedPamTestCase(AccountsTestCase):
    """pam_exec writes a line per authentication into `calls` before
    pam_unix (without its delay) checks the password."""

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)
        cls.pam_dir = tempfile.mkdtemp(prefix="orva-pam-counted-")
        cls.addClassCleanup(shutil.rmtree, cls.pam_dir, ignore_errors=True)
        script = os.path.join(cls.pam_dir, "count.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho \"$PAM_USER $PAM_RHOST\" >> %s/calls\n" % cls.pam_dir)
        os.chmod(script, 0o755)
        with open(os.path.join(cls.pam_dir, "orva-webapi-test"), "w") as f:
            f.write("auth optional pam_exec.so quiet %s\n"
                    "auth required pam_unix.so nodelay\n"
                    "account required pam_unix.so\n" % script)

    def pam_calls(self):
        try:
            with open(os.path.join(self.pam_dir, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def setUp(self):
        super().setUp()
        calls = os.path.join(self.pam_dir, "calls")
        if os.path.exists(calls):
            os.unlink(calls)


class GuessingTest(CountedPamTestCase):
    def test_no_password_is_checked_while_a_guesser_is_backed_off(self):
        started = time.monotonic()
        answers = []
        while time.monotonic() - started < 3:
            conn = self.from_address(20)
            try:
                status, body, _ = self.login(self.admin, "guess-%d" % len(answers), conn)
            finally:
                conn.close()
            answers.append((status, body))
        checked = [c for c in self.pam_calls() if c.endswith(" 127.0.0.20")]
        # 5 free guesses, then 1 s and 2 s waits: a handful checked in 3 s
        # however many were sent.
        self.assertGreater(len(answers), 30)
        self.assertLessEqual(len(checked), 8, checked)
        refused = [b for s, b in answers if s == 429]
        self.assertGreater(len(refused), len(answers) - 10)
        self.assertTrue(all(b["retry_after"] >= 1 for b in refused))
        # While backed off the right password is answered alike, unchecked.
        before = len(self.pam_calls())
        conn = self.from_address(20)
        try:
            status, body, _ = self.login(self.admin, None, conn)
        finally:
            conn.close()
        self.assertEqual((status, error_code(body)), (429, TOO_MANY_REQUESTS))
        self.assertEqual(len(self.pam_calls()), before)
        # The same user from another address, and another user from the
        # guesser's address, are checked and log in.
        for address, user in ((21, self.admin), (20, self.viewer)):
            conn = self.from_address(address)
            try:
                status, body, _ = self.login(user, None, conn)
            finally:
                conn.close()
            self.assertEqual(status, 200, (address, user, body))

    def test_unknown_users_take_as_long_as_known_ones(self):
        def timed(user, address):
            conn = self.from_address(address)
            try:
                start = time.monotonic()
                status, body, _ = self.login(user, "wrong", conn)
                elapsed = time.monotonic() - start
            finally:
                conn.close()
            self.assertEqual((status, error_code(body)), (401, NOT_AUTHENTICATED))
            return elapsed
        known, unknown = [], []
        # Interleaved, each from an address of its own so that no limit applies.
        for i in range(8):
            known.append(timed(self.viewer, 30 + i))
            unknown.append(timed(self.accounts.prefix + "-nobody%d" % i, 50 + i))
            unknown.append(timed("x" * 40, 70 + i))  # not even a plausible name
        known_median = statistics.median(known)
        unknown_median = statistics.median(unknown)
        # Without the padding an unknown name answered in a tenth of the time.
        self.assertGreater(unknown_median, 0.75 * known_median, (known, unknown))
        self.assertLess(abs(unknown_median - known_median), 0.05, (known, unknown))


class DelayFloodTest(AccountsTestCase):
    """With pam_unix's normal 2 s failure delay."""

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)
        cls.pam_dir = pam_dir_with(cls, "auth required pam_unix.so\naccount required pam_unix.so\n",
                                   "orva-pam-delay-")

    def test_token_logins_health_and_right_passwords_answer_during_a_flood(self):
        # The viewer's browser, from an earlier login.
        device = self.device_cookie(self.viewer, 40)
        # The viewer, and names that are nobody's.
        flood = Flood(self, 24, lambda number, _: self.viewer if number % 2 else
                      "%s-ghost%d" % (self.accounts.prefix, number))
        try:
            # The first guesses of each address are checked; the limits then
            # answer the rest unchecked.
            time.sleep(2)
            worst = {"healthz": 0.0, "token login": 0.0}
            for _ in range(10):
                start = time.monotonic()
                status, _, _ = self.host.request("GET", "/healthz")
                worst["healthz"] = max(worst["healthz"], time.monotonic() - start)
                self.assertEqual(status, 200)
                start = time.monotonic()
                status, _, _ = self.host.request(
                    "POST", "/login", json.dumps({"token": self.host.token}),
                    {"Content-Type": "application/json"})
                worst["token login"] = max(worst["token login"], time.monotonic() - start)
                self.assertEqual(status, 200)
                time.sleep(0.1)
            # Never behind a password check or its 2 s delay.
            self.assertLess(worst["healthz"], 1, worst)
            self.assertLess(worst["token login"], 1, worst)
            # Another user's right password, and the flooded user from its
            # known browser, log in meanwhile.
            for user, headers in ((self.admin, None), (self.viewer, {"Cookie": device})):
                conn = self.from_address(41)
                try:
                    start = time.monotonic()
                    status, body, _ = self.login(user, None, conn, headers)
                    took = time.monotonic() - start
                finally:
                    conn.close()
                self.assertEqual(status, 200, (user, body))
                self.assertLess(took, 2, user)
        finally:
            flood.stop()
        self.assertIn(401, flood.answers)
        # The 2 s delay holds the answers, not the threads: the flood was
        # answered, never left to time out.
        self.assertTrue(set(flood.answers) <= {401, 429, 503}, set(flood.answers))


class KnownLaneTest(AccountsTestCase):
    """A flood that keeps the password queue full (one check at a time, a
    queue of one, each check a second long) answers 503 at once; a login
    from the user's known browser is checked on a lane of its own."""

    EXTRA_ARGS = ("--pam-threads", "1", "--pam-queue", "1")

    @classmethod
    def setUpClass(cls):
        make_accounts(cls)
        cls.pam_dir = pam_dir_with(
            cls, "auth optional pam_exec.so quiet /bin/sleep 1\n"
                 "auth required pam_unix.so nodelay\naccount required pam_unix.so\n",
            "orva-pam-slow-")

    def test_a_known_browser_logs_in_while_a_flood_fills_the_password_queue(self):
        device = self.device_cookie(self.admin, 40)
        flood = Flood(self, 8, lambda number, attempt: "%s-ghost%d-%d" % (
            self.accounts.prefix, number, attempt))
        try:
            time.sleep(1.5)
            # A new browser of the administrator meets the full queue ...
            status, body, _ = self.login_from(42, self.admin)
            self.assertEqual(status, 503, body)
            # ... its known browser is checked beside the flood.
            start = time.monotonic()
            status, body, _ = self.login_from(41, self.admin, headers={"Cookie": device})
            took = time.monotonic() - start
            self.assertEqual(status, 200, body)
            self.assertLess(took, 4)
        finally:
            flood.stop()
        self.assertIn(503, flood.answers)


class SessionTestCase(AccountsTestCase):
    def session_of(self, user):
        status, body, session = self.login(user)
        self.assertEqual(status, 200, body)
        return session

    def change(self, session):
        return self.host.api(TERMINAL, 2, "set", {"ssh_port": str(free_tcp_port())},
                             encoding="form", headers=session)


class SessionEndTest(SessionTestCase):
    """Each event ends a live session at once: the next change answers 401
    (403 for a role taken away) and the trail says why."""

    def test_account_events_end_sessions(self):
        events = [
            ("locked", lambda user: run("passwd", "-l", user), 401, "password locked"),
            ("new password",
             lambda user: run("chpasswd", stdin="%s:%s\n" % (user, "new-" + os.urandom(6).hex())),
             401, "password changed"),
            ("expired", lambda user: run("chage", "-E", "0", user), 401, "account expired"),
            ("no group", lambda user: run("gpasswd", "-d", user, self.admin_group), 401,
             "in no group that gives a role"),
            ("removed", lambda user: run("userdel", user), 401, "account removed"),
        ]
        for number, (name, event, status_after, why) in enumerate(events):
            with self.subTest(event=name):
                user = self.accounts.user("end%d" % number, [self.admin_group])
                session = self.session_of(user)
                self.assertEqual(self.change(session)[0], 200)
                event(user)
                status, answer = self.change(session)
                self.assertEqual((status, error_code(answer)), (status_after, NOT_AUTHENTICATED))
                status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
                self.assertEqual((status, error_code(answer)), (401, NOT_AUTHENTICATED))
                rows = self.audit(kind="logout", user=user)
                self.assertEqual([r["detail"] for r in rows], ["sessions ended: " + why])

    def test_a_role_change_applies_at_the_next_check(self):
        user = self.accounts.user("demoted", [self.admin_group])
        session = self.session_of(user)
        run("gpasswd", "-d", user, self.admin_group)
        run("usermod", "-aG", self.viewer_group, user)
        status, answer = self.change(session)
        self.assertEqual((status, error_code(answer)), (403, NOT_PERMITTED))
        status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
        self.assertEqual(status, 200, answer)

    def test_a_new_admin_token_ends_the_sessions_made_with_the_old_one(self):
        status, headers, data = self.host.request("POST", "/login",
                                                  json.dumps({"token": self.host.token}),
                                                  {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        session = {"Cookie": headers["set-cookie"].split(";")[0],
                   "X-CSRF-Token": data["data"]["csrf"]}
        self.assertEqual(self.host.api(TERMINAL, 2, "get", headers=session)[0], 200)
        new_token = os.urandom(32).hex()
        path = os.path.join(self.host.root, "var/lib/webapi/admin.token")
        temp = path + ".new"
        with open(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(new_token + "\n")
        os.rename(temp, path)
        deadline = time.monotonic() + 5
        while True:
            status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
            if status == 401 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((status, error_code(answer)), (401, NOT_AUTHENTICATED))
        self.host.token = new_token
        self.assertEqual(self.host.api(TERMINAL, 2, "get")[0], 200)

    def test_an_administrator_ends_every_session_of_a_user(self):
        sessions = [self.session_of(self.viewer) for _ in range(3)]
        admin = self.session_of(self.admin)
        status, answer = self.host.api("ORVA.Host", 1, "end_sessions", {"user": self.viewer},
                                       encoding="form", headers=admin)
        self.assertEqual((status, answer["data"]), (200, {"ended": 3}))
        for session in sessions:
            status, answer = self.host.api(TERMINAL, 2, "get", headers=session)
            self.assertEqual((status, error_code(answer)), (401, NOT_AUTHENTICATED))
        self.assertEqual(self.host.api(TERMINAL, 2, "get", headers=admin)[0], 200)
        # A viewer may not end anyone's sessions.
        viewer = self.session_of(self.viewer)
        status, answer = self.host.api("ORVA.Host", 1, "end_sessions", {"user": self.admin},
                                       encoding="form", headers=viewer)
        self.assertEqual((status, error_code(answer)), (403, NOT_PERMITTED))
        rows = self.audit(kind="change", user=self.admin)
        self.assertEqual([(r["method"], r["params"]) for r in rows],
                         [("end_sessions", {"user": self.viewer})])

class SessionCapTest(SessionTestCase):
    """The session store's share per user."""

    def test_a_hundred_viewer_logins_leave_the_administrators_session(self):
        admin = self.session_of(self.admin)
        viewers = []
        for number in range(100):
            conn = self.from_address(10 + number % 5)
            try:
                status, body, session = self.login(self.viewer, conn=conn)
            finally:
                conn.close()
            self.assertEqual(status, 200, (number, body))
            viewers.append(session)
        self.assertEqual(self.host.api(TERMINAL, 2, "get", headers=admin)[0], 200)
        self.assertEqual(self.change(admin)[0], 200)
        # The viewer keeps its 8 most recent sessions.
        live = [s for s in viewers if self.host.api(TERMINAL, 2, "get", headers=s)[0] == 200]
        self.assertEqual(len(live), 8)
        self.assertIn(viewers[-1], live)


if __name__ == "__main__":
    unittest.main()

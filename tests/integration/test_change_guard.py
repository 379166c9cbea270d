"""The host's transactions around changes, over HTTP, with the real terminal
module and the file-backed platform: a failed change leaves every managed
file byte for byte as it was, a change in a confirmation window is kept only
when confirmed, and a host killed inside the window settles the change at
its next start, before it serves."""

import os
import re
import shutil
import sqlite3
import threading
import time
import unittest

from host_harness import (MODULES_DIR, TEST_MODULES_DIR, Host, error_code, free_tcp_port,
                          set_faults, sshd_port, write_file_atomically)

TERMINAL = "ORVA.Core.Terminal"
HOST = "ORVA.Host"
EVT_UNDONE, EVT_EXPIRED, EVT_REVERTED, EVT_CONFIRMED = 0x11B00120, 0x11B00122, 0x11B00123, 0x11B00124
EVT_INTERRUPTED = 0x11B00125
# A window this short needs the host's test-only flag; 30 s is the real minimum.
TEST_FLAGS = ["--test-only-min-confirm-window", "1"]
MANAGED = ["etc/ssh/sshd_config", "etc/ports.conf", "etc/firewall/rules.nft"] + [
    "var/lib/services/%s.state" % s for s in ("ssh-shell", "sftp", "rsyncd", "telnet")]
WAIT_LIMIT = 20.0  # seconds any wait for the host may take at most


def managed_files(root):
    """Every file the platform manages, as bytes (None when missing)."""
    files = {}
    for rel in MANAGED:
        try:
            with open(os.path.join(root, rel), "rb") as f:
                files[rel] = f.read()
        except FileNotFoundError:
            files[rel] = None
    return files


def without_host_port(files):
    """`files` with the host's own port (registered anew at each start) blanked."""
    out = dict(files)
    for rel, pattern, blank in (
            ("etc/ports.conf", rb'webapi="\d+"', b'webapi="N"'),
            ("etc/firewall/rules.nft", rb'tcp dport \d+ accept comment "webapi"',
             b'tcp dport N accept comment "webapi"')):
        out[rel] = re.sub(pattern, blank, out[rel])
    return out


def events_after(root, last_id):
    """(event id, arg1, arg2) of the events after row `last_id`, oldest first."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/log/events.db"), uri=True)
    try:
        return [tuple(r) for r in db.execute(
            "SELECT event_id, arg1, arg2 FROM events WHERE id > ? ORDER BY id", (last_id,))]
    finally:
        db.close()


def last_event_id(root):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/log/events.db"), uri=True)
    try:
        return db.execute("SELECT COALESCE(MAX(id), 0) FROM events").fetchone()[0]
    finally:
        db.close()


def snapshot_files(root):
    return sorted(os.listdir(os.path.join(root, "var/lib/snapshots")))


class GuardTestCase(unittest.TestCase):
    FLAGS = []

    def setUp(self):
        self.host = Host(MODULES_DIR, self.FLAGS)
        self.root = self.host.root

    def tearDown(self):
        if self.host.alive():
            status = self.host.stop()
            self.assertEqual(status, 0, self.host.log())
        self.host.cleanup()

    def set(self, params, version=2):
        return self.host.api(TERMINAL, version, "set", params, encoding="json")

    def host_call(self, method, params=None):
        return self.host.api(HOST, 1, method, params)

    def pending(self):
        status, body = self.host_call("pending")
        self.assertEqual(status, 200, body)
        return body["data"]

    def wait_until(self, condition):
        """Waits (bounded) until `condition()` holds."""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        self.fail("not reached within %.0f s" % WAIT_LIMIT)

    def wait_until_settled(self):
        """Waits (bounded) until no change is pending any more."""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if not self.pending()["pending"]:
                return
            time.sleep(0.1)
        self.fail("the pending change was not settled within %.0f s" % WAIT_LIMIT)


class AllOrNothingTest(GuardTestCase):
    def test_each_failing_combination_leaves_every_managed_file_as_it_was(self):
        unreadable = "# malformed on purpose\nPort twenty-two\nUsePAM yes\n"
        cases = [
            # name, faults, sshd_config text (None: seeded), params, code, services undone
            ("telnet with port 0", [], None, {"enable_telnet": True, "ssh_port": 0},
             2402, ["telnet"]),
            ("telnet with port 70000", [], None, {"enable_telnet": True, "ssh_port": 70000},
             2402, ["telnet"]),
            ("telnet with port 80, used by another service", [], None,
             {"enable_telnet": True, "ssh_port": 80}, 2403, ["telnet"]),
            ("telnet with the host's own port", [], None,
             {"enable_telnet": True, "ssh_port": self.host.port}, 2403, ["telnet"]),
            ("telnet with an unreadable configuration", [], unreadable,
             {"enable_telnet": True, "ssh_port": free_tcp_port()}, 2401, ["telnet"]),
            ("telnet with a write fault", ["ORVAServiceSSHConfSet fail"], None,
             {"enable_telnet": True, "ssh_port": free_tcp_port()}, 2401, ["telnet"]),
            # The undo's own restart of the SSH shell fails too: the files
            # still come back, and the answer says the undo was not complete.
            ("a new port whose restart fails", ["OLIBServiceRestart:ssh-shell fail"], None,
             {"ssh_port": free_tcp_port()}, 2401, None),
        ]
        seeded_sshd_config = managed_files(self.root)["etc/ssh/sshd_config"]
        sshd_config_path = os.path.join(self.root, "etc/ssh/sshd_config")
        for name, faults, sshd_config, params, code, undone in cases:
            write_file_atomically(sshd_config_path, seeded_sshd_config.decode())
            with self.subTest(name):
                if sshd_config is not None:
                    write_file_atomically(os.path.join(self.root, "etc/ssh/sshd_config"),
                                          sshd_config)
                before = managed_files(self.root)
                first_event = last_event_id(self.root)
                set_faults(self.root, faults)
                status, body = self.set(params)
                set_faults(self.root, [])
                self.assertEqual((status, error_code(body)), (200, code), body)
                self.assertIn("restored", body)
                self.assertEqual(managed_files(self.root), before)
                undone_events = [e for e in events_after(self.root, first_event)
                                 if e[0] == EVT_UNDONE]
                if undone is None:
                    # Never reported as done: changes stop, the undo is
                    # tried again (the fault is gone now) and then settles.
                    self.assertFalse(body["restored"], body)
                    self.assertEqual(self.pending()["last"], "undo failed")
                    self.assertIn("ssh-shell", self.pending()["stopped"]["reason"])
                    status, refused = self.set({"enable_telnet": True})
                    self.assertEqual((status, error_code(refused)), (409, 1023), refused)
                    self.wait_until(lambda: self.pending()["last"] == "undone")
                    # The retry restarts the daemon again, on the old file.
                    after = managed_files(self.root)
                    state = "var/lib/services/ssh-shell.state"
                    self.assertIn(b'restart_count="1"', after.pop(state))
                    self.assertEqual(after, {k: v for k, v in before.items() if k != state})
                else:
                    self.assertTrue(body["restored"], body)
                    self.assertEqual(undone_events, [(EVT_UNDONE, s, str(code)) for s in undone])
                self.assertEqual(snapshot_files(self.root), [])

    def test_success_keeps_the_change_and_leaves_no_snapshot(self):
        port = free_tcp_port()
        status, body = self.set({"ssh_port": port, "enable_telnet": True})
        self.assertEqual((status, body), (200, {"success": True, "data": None}))
        self.assertEqual(sshd_port(self.root), port)
        self.assertEqual(snapshot_files(self.root), [])
        self.assertFalse(self.pending()["pending"])

    def test_window_limits_and_where_a_window_may_be_asked(self):
        for window in (0, 29, 601, "abc", 90.5, True):
            with self.subTest(window=window):
                status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": window})
                self.assertEqual((status, error_code(body)), (400, 1007), body)
        status, body = self.host.api(TERMINAL, 2, "get", {"confirm_window": "90"})
        self.assertEqual((status, error_code(body)), (400, 1007), body)
        self.assertEqual(sshd_port(self.root), 22)

    def test_the_snapshot_cannot_be_saved_the_change_is_not_made(self):
        before = managed_files(self.root)
        set_faults(self.root, ["ORVAPlatformSnapshot fail"])
        status, body = self.set({"enable_telnet": True})
        set_faults(self.root, [])
        self.assertEqual((status, error_code(body)), (503, 1016), body)
        self.assertEqual(managed_files(self.root), before)

    def test_confirm_or_revert_with_nothing_pending(self):
        for method in ("confirm", "revert"):
            status, body = self.host_call(method)
            self.assertEqual((status, error_code(body)), (409, 1014), body)
        status, body = self.host.api(HOST, 1, "confirm", http_method="GET")
        self.assertEqual((status, error_code(body)), (405, 1006), body)


class ConfirmWindowTest(GuardTestCase):
    FLAGS = TEST_FLAGS

    def test_confirm_keeps_the_change_and_a_second_change_meanwhile_is_refused(self):
        port = free_tcp_port()
        status, body = self.set({"ssh_port": port, "confirm_window": 3})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["success"], body["data"]), (True, None))
        pending = body["pending"]
        self.assertEqual((pending["pending"], pending["window"], pending["params"]),
                         (True, 3, {"ssh_port": port}))
        self.assertLessEqual(pending["remaining"], 3)
        self.assertEqual(self.pending()["id"], pending["id"])
        self.assertEqual(sshd_port(self.root), port)

        during = managed_files(self.root)
        status, body = self.set({"enable_telnet": True})
        self.assertEqual((status, error_code(body)), (409, 1013), body)
        self.assertEqual(managed_files(self.root), during)

        status, body = self.host_call("confirm", {"id": "change-not-this-one"})
        self.assertEqual((status, error_code(body)), (409, 1014), body)
        status, body = self.host_call("confirm", {"id": pending["id"]})
        self.assertEqual((status, body["data"]["confirmed"]), (200, True), body)
        self.assertEqual(self.pending(), {"pending": False, "last": "confirmed"})
        self.assertEqual(snapshot_files(self.root), [])
        time.sleep(pending["remaining"] + 1)  # past the deadline: nothing happens
        self.assertEqual(managed_files(self.root), during)
        self.assertEqual(self.set({"enable_telnet": True})[0], 200)

    def test_a_window_that_expires_restores_everything(self):
        before = managed_files(self.root)
        first_event = last_event_id(self.root)
        status, body = self.set({"ssh_port": free_tcp_port(), "enable_telnet": True,
                                 "confirm_window": 1})
        self.assertTrue(body["success"], body)
        self.assertNotEqual(managed_files(self.root), before)
        self.wait_until_settled()
        self.assertEqual(managed_files(self.root), before)
        self.assertEqual(self.pending(), {"pending": False, "last": "expired"})
        expired = [e[1] for e in events_after(self.root, first_event) if e[0] == EVT_EXPIRED]
        self.assertEqual(sorted(expired), ["sftp", "ssh-shell", "telnet"])
        status, body = self.host_call("confirm")
        self.assertEqual((status, error_code(body)), (409, 1015), body)
        self.assertEqual(snapshot_files(self.root), [])

    def test_undo_now_restores_at_once(self):
        before = managed_files(self.root)
        first_event = last_event_id(self.root)
        status, body = self.set({"enable_telnet": True, "confirm_window": 600})
        self.assertTrue(body["success"], body)
        status, body = self.host_call("revert")
        self.assertEqual((status, body["data"]["restored"]), (200, True), body)
        self.assertEqual(managed_files(self.root), before)
        self.assertIn((EVT_REVERTED, "telnet", ""), events_after(self.root, first_event))
        for method in ("confirm", "revert"):
            status, body = self.host_call(method)
            self.assertEqual((status, error_code(body)), (409, 1015), body)


class AuditOfTheWindowTest(GuardTestCase):
    """The audit trail says what a change was, and what became of it: kept,
    undone, or restored by the host when its window ran out."""
    FLAGS = TEST_FLAGS

    def rows(self):
        status, body = self.host.api("ORVA.Core.EventLog", 1, "list", {"kind": "change"})
        self.assertEqual(status, 200, body)
        return list(reversed(body["data"]["rows"]))  # oldest first

    def test_keep_undo_and_expiry_rows_carry_the_change_and_the_settings_around_it(self):
        cases = [
            # how the window ends, the row it leaves
            ("confirm", "confirm", "admin token"),
            ("revert", "revert", "admin token"),
            (None, "expire", ""),
        ]
        for ending, method, user in cases:
            with self.subTest(method):
                port = free_tcp_port()
                status, body = self.set({"ssh_port": port, "confirm_window": 1})
                self.assertTrue(body["success"], body)
                change_id = body["pending"]["id"]
                if ending is None:
                    self.wait_until_settled()
                else:
                    status, body = self.host_call(ending, {"id": change_id})
                    self.assertEqual(status, 200, body)
                row = self.rows()[-1]
                self.assertEqual((row["api"], row["version"], row["method"], row["user"],
                                  row["code"]), (HOST, 1, method, user, 0), row)
                self.assertEqual(row["params"], {"id": change_id, "change": {"ssh_port": port}})
                kept = ending == "confirm"
                self.assertEqual(row["before"]["ssh_port"], port, row)
                self.assertEqual(row["after"]["ssh_port"], port if kept else 22, row)
                self.assertEqual(sshd_port(self.root), port if kept else 22)
                if kept:
                    self.assertEqual(self.set({"ssh_port": 22})[0], 200)

    def expire_while_down(self, modules_dir):
        """Switches telnet on with a 1 s window, kills the host, lets the
        window pass and starts it again with `modules_dir`; the last row."""
        status, body = self.set({"enable_telnet": True, "confirm_window": 1})
        self.assertTrue(body["success"], body)
        deadline = body["pending"]["deadline"]
        self.host.kill()
        while time.time() <= deadline + 1:  # bounded: the window is 1 s
            time.sleep(0.2)
        self.host = Host(modules_dir, self.FLAGS, root=self.root, tmp=self.host.tmp)
        return self.rows()[-1]

    def test_a_change_found_expired_at_the_next_start_is_recorded_as_the_hosts(self):
        row = self.expire_while_down(MODULES_DIR)
        self.assertEqual((row["method"], row["user"], row["params"]["change"]),
                         ("expire", "", {"enable_telnet": True}), row)
        self.assertEqual((row["before"]["enable_telnet"], row["after"]["enable_telnet"]),
                         (True, False), row)

    def test_the_row_of_a_restore_at_start_has_the_settings_though_the_modules_load_late(self):
        # The start settles the last run's changes while it loads the
        # modules: a library that holds the loading back for 400 ms makes
        # the restore come first, and its row still needs the settings.
        modules = os.path.join(self.host.tmp, "slow-modules")
        os.makedirs(modules)
        shutil.copy(os.environ["ORVA_SLOW_LOAD_LIBRARY"], os.path.join(modules, "0-slow.so"))
        for name in os.listdir(MODULES_DIR):
            if name.endswith(".so"):
                shutil.copy(os.path.join(MODULES_DIR, name), modules)
        row = self.expire_while_down(modules)
        self.assertEqual((row["method"], row["params"]["change"]),
                         ("expire", {"enable_telnet": True}), row)
        self.assertEqual((row["before"]["enable_telnet"], row["after"]["enable_telnet"]),
                         (True, False), row)


class CrashInsideTheWindowTest(GuardTestCase):
    FLAGS = TEST_FLAGS

    def restart(self):
        self.host = Host(MODULES_DIR, self.FLAGS, root=self.root, tmp=self.host.tmp)

    def test_restart_after_the_deadline_restores_before_the_first_answer(self):
        before = managed_files(self.root)
        status, body = self.set({"ssh_port": free_tcp_port(), "enable_telnet": True,
                                 "confirm_window": 2})
        self.assertTrue(body["success"], body)
        deadline = body["pending"]["deadline"]
        self.host.kill()
        self.assertNotEqual(managed_files(self.root), before)
        while time.time() <= deadline + 1:  # bounded: the window is 2 s
            time.sleep(0.2)
        self.restart()
        # The host prints its address only once it is ready to serve.
        self.assertEqual(without_host_port(managed_files(self.root)), without_host_port(before))
        self.assertEqual(self.pending(), {"pending": False, "last": "expired"})
        self.assertEqual(snapshot_files(self.root), [])

    def test_restart_before_the_deadline_keeps_the_change_pending(self):
        port = free_tcp_port()
        before = managed_files(self.root)
        status, body = self.set({"ssh_port": port, "confirm_window": 600})
        self.assertTrue(body["success"], body)
        self.host.kill()
        self.restart()
        pending = self.pending()
        self.assertEqual((pending["pending"], pending["id"], pending["params"]),
                         (True, body["pending"]["id"], {"ssh_port": port}))
        self.assertGreater(pending["remaining"], 0)
        self.assertLessEqual(pending["remaining"], 600)
        self.assertEqual(sshd_port(self.root), port)
        status, body = self.host_call("revert")
        self.assertEqual(status, 200, body)
        after = managed_files(self.root)
        self.assertEqual(without_host_port(after), without_host_port(before))
        # The snapshot held the port of the host's earlier start: its own
        # port is recorded and open again.
        self.assertIn(b'webapi="%d"' % self.host.port, after["etc/ports.conf"])
        self.assertIn(b'tcp dport %d accept comment "webapi"' % self.host.port,
                      after["etc/firewall/rules.nft"])



class InterruptedCallTest(unittest.TestCase):
    """A host killed while a change is under way undoes it at its next start."""

    def test_the_next_start_restores_what_the_cut_off_call_changed(self):
        host = Host(TEST_MODULES_DIR)
        try:
            root = host.root
            before = managed_files(root)
            first_event = last_event_id(root)

            def call():
                try:
                    host.api("ORVA.Test.Echo", 1, "switch_then_stuck")
                except OSError:
                    pass  # the host is killed under it

            caller = threading.Thread(target=call)
            caller.start()
            self.assertTrue(host.wait_for_log("echo stuck call started"), host.log())
            # Stored before the call's first write.
            self.assertEqual(len(snapshot_files(root)), 1)
            self.assertNotEqual(managed_files(root), before)
            host.kill()
            caller.join(timeout=WAIT_LIMIT)
            host = Host(TEST_MODULES_DIR, root=root, tmp=host.tmp)
            self.assertEqual(without_host_port(managed_files(root)), without_host_port(before))
            self.assertEqual(snapshot_files(root), [])
            self.assertIn((EVT_INTERRUPTED, "telnet", ""), events_after(root, first_event))
            self.assertIn("a change was cut off by a stop of the host", host.log())
        finally:
            if host.alive():
                host.stop()
            host.cleanup()


if __name__ == "__main__":
    unittest.main()

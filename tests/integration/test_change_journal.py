"""The host's change journal, through the real host, module and file-backed
platform: a change is never answered without its audit row, a change that
was acknowledged is never undone by a later start, a failed undo is never
reported as done, and what a crash, a broken snapshot, a clock set back or
a read-only disk leave behind is settled the same way at the next start."""

import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from host_harness import MODULES_DIR, Host, error_code, free_tcp_port, set_faults, sshd_port
from test_change_guard import (TEST_FLAGS, GuardTestCase, managed_files, snapshot_files,
                               without_host_port)

WAIT = 20  # seconds any wait for the host may take at most
ERR_NOT_EFFECTIVE, ERR_STOPPED, ERR_CANNOT_AUDIT, ERR_CANNOT_SAVE = 1022, 1023, 1024, 1016


AUDIT_QUERY = ("SELECT id, kind, api, method, params, code, detail, intent, outcome FROM audit"
               " WHERE id > ? ORDER BY id")


def audit_rows(root, after_id=0):
    """The audit rows after `after_id`, oldest first, as dicts."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/log/events.db"), uri=True)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute(AUDIT_QUERY, (after_id,))]
    finally:
        db.close()


def last_row_id(root):
    rows = audit_rows(root)
    return rows[-1]["id"] if rows else 0


class JournalTestCase(GuardTestCase):
    FLAGS = TEST_FLAGS

    def restart(self, flags=None, host_class=Host, **kwargs):
        self.host = host_class(MODULES_DIR, self.FLAGS if flags is None else flags,
                               root=self.root, tmp=self.host.tmp, **kwargs)

    def snapshot_path(self, name):
        return os.path.join(self.root, "var/lib/snapshots", name)


class AuditInTheTransactionTest(JournalTestCase):
    def test_a_change_is_answered_only_with_its_rows(self):
        cases = [
            # name, faults, answer (status, code), the change stays, the rows it
            # leaves, the row owed until the next start
            ("the intent row cannot be written", ["ORVAAuditAppend:intent fail"],
             (503, ERR_CANNOT_AUDIT), False, [], None),
            ("the outcome row cannot be written", ["ORVAAuditAppend:change fail"],
             (503, ERR_CANNOT_AUDIT), False, [("intent", "")], "not recorded: undone"),
            ("the state before cannot be saved", ["ORVAPlatformSnapshot fail"],
             (503, ERR_CANNOT_SAVE), False, [("intent", ""), ("change", "refused")], None),
            ("every step passes", [], (200, None), True, [("intent", ""), ("change", "applied")],
             None),
        ]
        for name, faults, answer, stays, rows, owed in cases:
            with self.subTest(name):
                before = managed_files(self.root)
                first = last_row_id(self.root)
                port = free_tcp_port()
                set_faults(self.root, faults)
                status, body = self.set({"ssh_port": port})
                set_faults(self.root, [])
                self.assertEqual((status, error_code(body)), answer, body)
                if stays:
                    self.assertEqual(sshd_port(self.root), port)
                else:
                    self.assertEqual(managed_files(self.root), before)
                written = audit_rows(self.root, first)
                self.assertEqual([(r["kind"], r["outcome"]) for r in written], rows, written)
                outcomes = [r for r in written if r["kind"] == "change"]
                for r in outcomes:
                    self.assertEqual(r["intent"], written[0]["id"], r)
                # An owed row keeps the snapshot, labelled with it, until written.
                self.assertEqual(len(snapshot_files(self.root)), 1 if owed else 0)
                self.assertFalse(self.pending()["pending"])
                # The next start changes nothing of it, and writes the owed row.
                self.host.kill()
                self.restart()
                late = [r for r in audit_rows(self.root, first) if r["kind"] == "change"]
                self.assertEqual([r["outcome"] for r in late], [owed] if owed else
                                 [r[1] for r in rows if r[0] == "change"], late)
                if owed:
                    self.assertEqual(late[0]["intent"], written[0]["id"])
                    self.assertIn("recorded late", late[0]["detail"])
                self.assertEqual(snapshot_files(self.root), [])
                self.assertEqual(sshd_port(self.root), port if stays else sshd_port(self.root))
                if not stays:
                    self.assertEqual(without_host_port(managed_files(self.root)),
                                     without_host_port(before))
                self.set({"ssh_port": 22})

    def test_on_error_keep_leaves_what_the_module_did(self):
        self.host.stop()
        self.restart(self.FLAGS + ["--on-error", "keep"])
        set_faults(self.root, ["ORVAServiceSSHConfSet fail"])
        status, body = self.set({"enable_telnet": True, "ssh_port": free_tcp_port()})
        set_faults(self.root, [])
        self.assertEqual((status, error_code(body), body.get("kept")), (200, 2401, True), body)
        self.assertNotIn("restored", body)
        # The module's own rule: the confirmed telnet switch stays.
        self.assertTrue(self.host.api("ORVA.Core.Terminal", 2, "get")[1]["data"]["enable_telnet"])
        self.assertEqual(audit_rows(self.root)[-1]["outcome"], "kept after error")
        self.assertEqual(snapshot_files(self.root), [])


class AcknowledgedChangesStayTest(JournalTestCase):
    def test_a_snapshot_left_behind_never_undoes_a_later_change(self):
        # A window change, its snapshot kept aside as a failed removal would
        # leave it, then confirmed; then a change answered without a window.
        status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": 600})
        self.assertTrue(body["success"], body)
        name = body["pending"]["id"] + ".snap"
        aside = os.path.join(self.host.tmp, name)
        shutil.copy(self.snapshot_path(name), aside)
        self.assertEqual(self.host_call("confirm")[0], 200)
        later = free_tcp_port()
        self.assertEqual(self.set({"ssh_port": later})[0], 200)
        kept = managed_files(self.root)
        cases = [
            # what the leftover looks like at the next start
            ("settled by its confirm row", name),
            # No outcome row names it, but a later change was made after it.
            ("older than a later change", "change-%012d.snap" %
             next(r["id"] for r in audit_rows(self.root) if r["outcome"] == "confirmed")),
        ]
        for what, leftover in cases:
            with self.subTest(what):
                shutil.copy(aside, self.snapshot_path(leftover))
                self.host.kill()
                self.restart()
                self.assertEqual(without_host_port(managed_files(self.root)),
                                 without_host_port(kept))
                self.assertEqual(sshd_port(self.root), later)
                self.assertEqual(snapshot_files(self.root), [])
                self.assertFalse(self.pending()["pending"])

    def test_kill_during_changes_confirms_reverts_and_expiries_keeps_what_was_acknowledged(self):
        rng = random.Random(19)
        acknowledged = sshd_port(self.root)
        for round_number in range(8):
            with self.subTest(round=round_number):
                port = free_tcp_port()
                window = rng.choice([0, 0, 1, 30])
                params = {"ssh_port": port}
                if window:
                    params["confirm_window"] = window
                answers = []

                def call():
                    try:
                        answers.append(self.set(params))
                        if window == 30:
                            answers.append(self.host_call(rng.choice(["confirm", "revert"])))
                    except Exception as e:  # the kill cuts the connection
                        answers.append(e)

                caller = threading.Thread(target=call)
                caller.start()
                time.sleep(rng.uniform(0.0, 0.06))
                self.host.kill()
                caller.join(timeout=20)
                self.restart()
                if window == 30 and self.pending()["pending"]:
                    # Still inside its window: the administrator undoes it.
                    self.assertEqual(self.host_call("revert")[0], 200)
                self.wait_until_settled()
                final = sshd_port(self.root)
                done = [a for a in answers if isinstance(a, tuple)]
                if done and done[0][0] == 200 and window == 0:
                    acknowledged = port  # answered success: must stay
                elif len(done) == 2 and done[1][0] == 200 and "confirmed" in done[1][1]["data"]:
                    acknowledged = port
                if final != acknowledged:
                    # Only a change that was never answered may have stayed
                    # (its outcome row came before the cut): it is in the trail.
                    rows = [r for r in audit_rows(self.root) if r["kind"] == "change"
                            and r["outcome"] in ("applied", "confirmed")
                            and '"ssh_port":%d' % port in r["params"]]
                    self.assertEqual(final, port, (answers, final, acknowledged))
                    self.assertTrue(rows, (answers, audit_rows(self.root)[-4:]))
                    acknowledged = port
                # Every change answered success has its outcome row.
                if done and done[0][0] == 200:
                    intents = [r for r in audit_rows(self.root) if r["kind"] == "change"
                               and r["outcome"] in ("applied", "pending")
                               and '"ssh_port":%d' % port in r["params"]]
                    self.assertTrue(intents, answers)
                # After the restart no intent is left without its outcome row.
                trail = audit_rows(self.root)
                self.assertEqual({r["id"] for r in trail if r["kind"] == "intent"} -
                                 {r["intent"] for r in trail if r["kind"] == "change"}, set(),
                                 trail[-4:])
                self.assertEqual(snapshot_files(self.root), [])


class WholeReadsTest(JournalTestCase):
    def test_no_read_sees_an_expiry_or_a_revert_half_done(self):
        for ending in ("expire", "revert"):
            with self.subTest(ending):
                old = self.host.api("ORVA.Core.Terminal", 2, "get")[1]["data"]
                new_port = free_tcp_port()
                status, body = self.set({"ssh_port": new_port, "enable_telnet": True,
                                         "confirm_window": 1 if ending == "expire" else 30})
                self.assertTrue(body["success"], body)
                seen, stop = [], threading.Event()

                def read():
                    while not stop.is_set() and len(seen) < 5000:
                        status, got = self.host.api("ORVA.Core.Terminal", 2, "get")
                        if status == 200:
                            data = got["data"]
                            seen.append((data["ssh_port"], data["enable_telnet"]))

                readers = [threading.Thread(target=read) for _ in range(4)]
                for r in readers:
                    r.start()
                if ending == "revert":
                    time.sleep(0.2)
                    self.assertEqual(self.host_call("revert")[0], 200)
                else:
                    self.wait_until_settled()
                time.sleep(0.2)
                stop.set()
                for r in readers:
                    r.join(timeout=20)
                allowed = {(new_port, True), (old["ssh_port"], old["enable_telnet"])}
                mixed = [s for s in seen if s not in allowed]
                self.assertEqual(mixed, [], "%d reads, %d mixed" % (len(seen), len(mixed)))
                data = self.host.api("ORVA.Core.Terminal", 2, "get")[1]["data"]
                self.assertEqual((data["ssh_port"], data["enable_telnet"]),
                                 (old["ssh_port"], old["enable_telnet"]))


class StoppedChangesTest(JournalTestCase):
    def test_a_failed_undo_survives_a_restart_and_an_administrator_keeps_it(self):
        port = free_tcp_port()
        status, body = self.set({"ssh_port": port, "confirm_window": 600})
        self.assertTrue(body["success"], body)
        set_faults(self.root, ["OLIBServiceRestart:ssh-shell fail"])
        status, body = self.host_call("revert")
        self.assertEqual(status, 200, body)
        self.assertIs(body["data"]["restored"], False, body)
        self.assertEqual(self.pending()["last"], "undo failed")
        self.assertEqual(error_code(self.set({"enable_telnet": True})[1]), ERR_STOPPED)
        self.host.kill()
        self.restart()
        self.assertEqual(self.pending()["last"], "undo failed")
        self.assertEqual(error_code(self.set({"enable_telnet": True})[1]), ERR_STOPPED)
        # Kept as it is: the files the undo put back, its old port.
        status, body = self.host_call("confirm")
        self.assertEqual((status, body["data"].get("kept")), (200, True), body)
        set_faults(self.root, [])
        self.assertEqual(self.pending(), {"pending": False, "last": "kept"})
        self.assertEqual(snapshot_files(self.root), [])
        outcomes = [r["outcome"] for r in audit_rows(self.root)
                    if r["kind"] == "change" and r["outcome"] != "refused"]
        self.assertEqual(outcomes[-2:], ["undo failed", "kept after failed undo"])
        self.assertEqual(self.set({"enable_telnet": True})[0], 200)

    def test_an_unreadable_snapshot_of_a_pending_change_stops_changes_and_says_so(self):
        port = free_tcp_port()
        status, body = self.set({"ssh_port": port, "confirm_window": 600})
        name = body["pending"]["id"]
        self.host.kill()
        with open(self.snapshot_path(name + ".snap"), "r+b") as f:
            f.truncate(100)
        self.restart()
        pending = self.pending()
        self.assertEqual((pending["pending"], pending["last"], pending["stopped"]["id"]),
                         (False, "snapshot unreadable", name), pending)
        self.assertEqual(error_code(self.set({"enable_telnet": True})[1]), ERR_STOPPED)
        status, got = self.host.api("ORVA.Core.Terminal", 2, "get")
        self.assertEqual((status, got["data"]["ssh_port"]), (200, port))
        self.assertEqual(self.host_call("confirm")[0], 200)
        self.assertEqual(snapshot_files(self.root), [])
        self.assertEqual(self.set({"enable_telnet": True})[0], 200)

    def test_a_wall_clock_set_back_does_not_stretch_a_window_past_the_longest(self):
        status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": 30})
        path = self.snapshot_path(body["pending"]["id"] + ".snap")
        self.host.kill()
        with open(path, "rb") as f:
            text = f.read()
        match = re.search(rb"\nlabel (\d+)\n", text)
        start = match.end()
        label = text[start:start + int(match.group(1))]
        far = re.sub(rb'"deadline":\d+', b'"deadline":%d' % (time.time() + 3600), label)
        with open(path, "wb") as f:
            f.write(text[:match.start()] + b"\nlabel %d\n" % len(far) + far +
                    text[start + len(label):])
        self.restart()
        pending = self.pending()
        self.assertTrue(pending["pending"], pending)
        self.assertLessEqual(pending["remaining"], 600)
        self.assertLessEqual(pending["deadline"], time.time() + 601)
        self.host_call("revert")

    def test_an_edit_by_hand_during_the_window_is_kept_beside_the_restored_file(self):
        config = os.path.join(self.root, "etc/ssh/sshd_config")
        with open(config, "rb") as f:
            before = f.read()
        status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": 600})
        name = body["pending"]["id"]
        with open(config, "ab") as f:
            f.write(b"MaxAuthTries 3\n")
        with open(config, "rb") as f:
            edited = f.read()
        status, body = self.host_call("revert")
        copy = "etc/ssh/sshd_config.orva-edit-" + name
        self.assertEqual(body["data"]["kept_edits"], [copy], body)
        with open(os.path.join(self.root, copy), "rb") as f:
            self.assertEqual(f.read(), edited)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertIn(copy, audit_rows(self.root)[-1]["detail"])


class PrivateSnapshotMountHost(Host):
    """The host in a mount namespace of its own, where the snapshot directory
    is a bind mount of itself that the test can make read-only."""

    def command(self, args):
        snapshots = os.path.join(self.root, "var/lib/snapshots")
        os.makedirs(snapshots, mode=0o700, exist_ok=True)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" "$1" && shift && exec "$@"', "sh", snapshots] + args

    def remount_snapshots(self, mode):
        snapshots = os.path.join(self.root, "var/lib/snapshots")
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "mount", "-o",
                        "remount,bind," + mode, snapshots], check=True)


class ReadOnlySnapshotsTest(JournalTestCase):
    def setUp(self):
        super().setUp()
        self.host.stop()
        try:
            self.restart(host_class=PrivateSnapshotMountHost)
        except RuntimeError as e:
            if "unshare" in str(e) or "mount" in str(e):
                self.skipTest("the kernel refuses a private mount namespace: %s" % e)
            raise

    def test_a_revert_whose_snapshot_cannot_be_removed_stays_reverted(self):
        before = managed_files(self.root)
        status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": 600})
        self.host.remount_snapshots("ro")
        status, body = self.host_call("revert")
        self.assertEqual((status, body["data"]["restored"]), (200, True), body)
        self.assertEqual(managed_files(self.root), before)
        self.assertEqual(self.pending()["last"], "undone")
        # No snapshot can be written: the next change is refused, unchanged.
        status, body = self.set({"ssh_port": free_tcp_port()})
        self.assertEqual((status, error_code(body)), (503, ERR_CANNOT_SAVE), body)
        self.assertEqual(managed_files(self.root), before)
        self.host.remount_snapshots("rw")
        port = free_tcp_port()
        self.assertEqual(self.set({"ssh_port": port})[0], 200)
        acknowledged = managed_files(self.root)
        self.host.kill()
        self.restart()
        self.assertEqual(without_host_port(managed_files(self.root)),
                         without_host_port(acknowledged))
        self.assertEqual(sshd_port(self.root), port)
        self.assertEqual(snapshot_files(self.root), [])


class FullEventLogHost(Host):
    """The host in a mount namespace of its own, where var/log is a small
    tmpfs the test can fill."""

    def command(self, args):
        log_dir = os.path.join(self.root, "var/log")
        os.makedirs(log_dir, exist_ok=True)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=2m,mode=0755 tmpfs "$1" && shift && exec "$@"', "sh",
                log_dir] + args

    def fill_log_dir(self):
        filler = os.path.join(self.root, "var/log/filler")
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "sh", "-c",
                        'dd if=/dev/zero of="$1" bs=64k 2>/dev/null; sync', "sh", filler])

    def empty_log_dir(self):
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "rm", "-f",
                        os.path.join(self.root, "var/log/filler")], check=True)


class FullEventLogTest(JournalTestCase):
    def setUp(self):
        super().setUp()
        self.host.stop()
        try:
            self.restart(host_class=FullEventLogHost)
        except RuntimeError as e:
            if "unshare" in str(e) or "mount" in str(e):
                self.skipTest("the kernel refuses a private mount namespace: %s" % e)
            raise

    def test_a_change_is_refused_unchanged_while_no_audit_row_can_be_written(self):
        before = managed_files(self.root)
        self.host.fill_log_dir()
        started = time.monotonic()
        status, body = self.set({"ssh_port": free_tcp_port(), "enable_telnet": True})
        self.assertLess(time.monotonic() - started, 10.0, "answered within the request deadline")
        self.assertEqual((status, error_code(body)), (503, ERR_CANNOT_AUDIT), body)
        self.assertEqual(managed_files(self.root), before)
        self.assertEqual(snapshot_files(self.root), [])
        self.host.empty_log_dir()
        port = free_tcp_port()
        status, body = self.set({"ssh_port": port})
        self.assertEqual(status, 200, body)
        self.assertEqual(sshd_port(self.root), port)


class HeldNamespace:
    """A mount namespace that outlives the hosts started in it: var/log of
    the root is a small tmpfs there (the trail survives a kill -9 of the
    host), and /usr/sbin/sshd a gate that holds the check of a file to be
    written while the test's gate file exists, so that the disk can fill
    between a change's intent row and its outcome row."""

    def __init__(self, root, tmp):
        self.root = root
        self.gate_dir = os.path.join(tmp, "sshd-gate")
        os.makedirs(self.gate_dir, exist_ok=True)
        real = os.path.join(tmp, "sshd.real")
        wrapper = os.path.join(tmp, "sshd-gated")
        open(real, "wb").close()
        with open(wrapper, "w") as f:
            # Only the check of a file about to be written (a temporary
            # file) waits: not a read of the view.
            f.write('#!/bin/sh\n'
                    'case "$*" in *.tmp.*) candidate=1;; *) candidate=0;; esac\n'
                    'if [ $candidate = 1 ] && [ -e "%(gate)s/closed" ]; then\n'
                    '  touch "%(gate)s/reached"; i=0\n'
                    '  while [ -e "%(gate)s/closed" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n'
                    'fi\n'
                    'exec "%(real)s" "$@"\n' % {"gate": self.gate_dir, "real": real})
        os.chmod(wrapper, 0o755)
        log_dir = os.path.join(root, "var/log")
        os.makedirs(log_dir, exist_ok=True)
        ready = os.path.join(tmp, "namespace-ready")
        script = ('mount -t tmpfs -o size=2m,mode=0755 tmpfs "$1" && '
                  'mount --bind /usr/sbin/sshd "$2" && mount --bind "$3" /usr/sbin/sshd && '
                  'touch "$4" && exec sleep 600')
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", log_dir,
             real, wrapper, ready], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready) and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if not os.path.exists(ready):
            error = self.proc.stderr.read().decode() if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError("unshare/mount refused: %s" % error)

    def enter(self, args):
        return ["nsenter", "-t", str(self.proc.pid), "-m", "--"] + list(args)

    def audit_rows(self, after_id=0):
        """audit_rows() of the trail on the tmpfs, read inside the namespace
        (SQLite resolves a /proc/PID/root path to this namespace's file)."""
        script = ("import json, os, sqlite3, sys\n"
                  "if not os.path.exists(sys.argv[1]): print('[]'); sys.exit(0)\n"
                  "db = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)\n"
                  "db.row_factory = sqlite3.Row\n"
                  "print(json.dumps([dict(r) for r in db.execute(sys.argv[2], (int(sys.argv[3]),))]))\n")
        done = subprocess.run(
            self.enter([sys.executable, "-c", script, os.path.join(self.root, "var/log/events.db"),
                        AUDIT_QUERY, str(after_id)]),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError("cannot read the trail: %s" % done.stderr)
        return json.loads(done.stdout)

    def close_gate(self):
        open(os.path.join(self.gate_dir, "closed"), "w").close()

    def wait_at_gate(self):
        reached = os.path.join(self.gate_dir, "reached")
        deadline = time.monotonic() + 10
        while not os.path.exists(reached) and time.monotonic() < deadline:
            time.sleep(0.01)
        return os.path.exists(reached)

    def open_gate(self):
        for name in ("closed", "reached"):
            try:
                os.unlink(os.path.join(self.gate_dir, name))
            except FileNotFoundError:
                pass

    def fill_log_dir(self):
        subprocess.run(self.enter(["sh", "-c", 'dd if=/dev/zero of="$1" bs=64k 2>/dev/null; sync',
                                   "sh", os.path.join(self.root, "var/log/filler")]),
                       stdin=subprocess.DEVNULL)

    def empty_log_dir(self):
        subprocess.run(self.enter(["rm", "-f", os.path.join(self.root, "var/log/filler")]),
                       stdin=subprocess.DEVNULL, check=True)

    def close(self):
        self.open_gate()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


class HeldNamespaceHost(Host):
    namespace = None  # set by the test before it starts one

    def command(self, args):
        return self.namespace.enter(args)


class OutcomeRowOnAFullDiskTest(JournalTestCase):
    """The disk fills after the intent row: the answer, the trail and the
    next start still tell how the change ended."""

    def setUp(self):
        super().setUp()
        self.host.stop()
        try:
            self.namespace = HeldNamespace(self.root, self.host.tmp)
        except RuntimeError as e:
            self.skipTest("the kernel refuses a private mount namespace: %s" % e)
        self.addCleanup(self.namespace.close)
        HeldNamespaceHost.namespace = self.namespace
        self.restart(host_class=HeldNamespaceHost)

    def rows(self, after=0):
        return self.namespace.audit_rows(after)

    def filled_between_the_rows(self, call):
        """Runs `call` with the disk filled once its intent row is written."""
        answers = []
        self.namespace.close_gate()
        caller = threading.Thread(target=lambda: answers.append(call()))
        caller.start()
        try:
            self.assertTrue(self.namespace.wait_at_gate(), "sshd -T was never run")
            self.namespace.fill_log_dir()
        finally:
            self.namespace.open_gate()
            caller.join(timeout=WAIT)
        self.assertEqual(len(answers), 1)
        return answers[0]

    def test_an_outcome_row_the_disk_cannot_take_is_owed_never_lost_nor_restored(self):
        cases = [
            # how the change ends, who writes the owed row
            ("set without window", "the next start"),
            ("revert of a window", "the next change"),
        ]
        for ending, payer in cases:
            with self.subTest(ending):
                before = managed_files(self.root)
                mark = (self.rows() or [{"id": 0}])[-1]["id"]
                if ending == "set without window":
                    status, body = self.filled_between_the_rows(
                        lambda: self.set({"ssh_port": free_tcp_port(), "enable_telnet": True}))
                    self.assertEqual((status, error_code(body), body.get("restored")),
                                     (503, ERR_CANNOT_AUDIT, True), body)
                    outcome = "not recorded: undone"
                else:
                    status, body = self.set({"ssh_port": free_tcp_port(), "confirm_window": 600})
                    self.assertEqual(status, 200, body)
                    status, body = self.filled_between_the_rows(lambda: self.host_call("revert"))
                    self.assertEqual((status, body["data"]["restored"]), (200, True), body)
                    self.assertEqual(self.pending(), {"pending": False, "last": "undone"})
                    outcome = "reverted"
                self.assertEqual(managed_files(self.root), before)
                intent = [r for r in self.rows(mark) if r["kind"] == "intent"][0]["id"]
                self.assertFalse([r for r in self.rows(mark) if r["outcome"] == outcome])
                # Nothing changes while the row is owed and the disk full.
                status, body = self.set({"ssh_port": free_tcp_port()})
                self.assertEqual((status, error_code(body)), (503, ERR_CANNOT_AUDIT), body)
                self.assertEqual(managed_files(self.root), before)
                if payer == "the next start":
                    self.host.kill()
                    self.namespace.empty_log_dir()
                    self.restart(host_class=HeldNamespaceHost)
                else:
                    self.namespace.empty_log_dir()
                port = free_tcp_port()
                status, body = self.set({"ssh_port": port})
                self.assertEqual(status, 200, body)
                owed = [r for r in self.rows(mark) if r["intent"] == intent
                        and r["kind"] == "change" and r["outcome"] != "pending"]
                self.assertEqual([r["outcome"] for r in owed], [outcome], self.rows(mark))
                self.assertIn("recorded late", owed[0]["detail"])
                self.assertEqual(sshd_port(self.root), port)
                self.assertEqual(snapshot_files(self.root), [])
                # Nothing restored the owed change's snapshot over the last one.
                acknowledged = managed_files(self.root)
                self.host.kill()
                self.restart(host_class=HeldNamespaceHost)
                self.assertEqual(without_host_port(managed_files(self.root)),
                                 without_host_port(acknowledged))


if __name__ == "__main__":
    unittest.main()

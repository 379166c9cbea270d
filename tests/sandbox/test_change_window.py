"""The host's confirmation window on the systemd backend, checked with real
clients: a port change that is not confirmed gives the old port back to
sshd when the window ends, a confirmed one stays, a change after which
SSH does not answer on its port is undone at once, and a kill -9 during a
change, confirm, revert or expiry keeps every acknowledged change and its
audit row."""

import json
import os
import random
import threading
import time
import unittest

from sandbox_harness import SandboxHost
from test_real_services import RealServicesTestCase, SocketActivationTest
import host_harness
from host_harness import error_code

HOST = "ORVA.Host"
ERR_SSH_NOT_ANSWERING = 1021
ERR_NOT_EFFECTIVE = 1022
WINDOW = 3  # seconds; the host's test-only flag allows it
WAIT_LIMIT = 30.0

# ssh.service, replaced by a listener on sshd_config's port that greets like
# a mail server: systemd and the port say "running", SSH does not answer.
NOT_SSH = """[Service]
Type=simple
ExecStartPre=
ExecStart=
ExecStart=/usr/bin/python3 -c "import re, socket; \\
 port = int(re.search(r'^Port (\\\\d+)', open('/etc/ssh/sshd_config').read(), re.M).group(1)); \\
 s = socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); \\
 s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); s.bind(('::', port)); s.listen(); \\
 [c.sendall(b'220 not ssh\\\\r\\\\n') for c, _ in iter(s.accept, None)]"
"""


class ConfirmWindowTest(RealServicesTestCase):
    host_flags = ("--test-only-min-confirm-window", "1")

    def pending(self):
        status, body = self.host.api(HOST, 1, "pending")
        self.assertEqual(status, 200, body)
        return body["data"]

    def wait_until_settled(self):
        end = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < end:
            if not self.pending()["pending"]:
                return
            time.sleep(0.2)
        self.fail("the pending change was not settled in %.0f s" % WAIT_LIMIT)

    def set_pending(self, params):
        body = self.set(dict(params, confirm_window=WINDOW))
        self.assertTrue(body["success"], "%s\n%s" % (body, self.host.log()[-3000:]))
        self.assertTrue(body["pending"]["pending"], body)
        return body["pending"]

    def test_an_unconfirmed_port_change_gives_the_old_port_back(self):
        old, new = self.get()["ssh_port"], self.free_port()
        self.set_pending({"ssh_port": new})
        self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
        self.assertEqual(self.sandbox.connect_result(old), "refused")
        self.wait_until_settled()
        self.assertEqual(self.pending()["last"], "expired",
                         "%s\n%s" % (self.pending(), self.host.log()[-3000:]))
        self.assertEqual(self.clients.keyscan(old), [self.clients.host_key()])
        self.assertEqual(self.sandbox.connect_result(new), "refused")
        self.assertEqual(self.get()["ssh_port"], old)
        self.assertEqual(self.sshd_ports(), {old})

    def test_a_confirmed_port_change_stays(self):
        old, new = self.get()["ssh_port"], self.free_port()
        pending = self.set_pending({"ssh_port": new})
        status, body = self.host.api(HOST, 1, "confirm", {"id": pending["id"]})
        self.assertEqual(status, 200, body)
        time.sleep(WINDOW + 1)  # past the deadline: nothing comes back
        self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
        self.assertEqual(self.sandbox.connect_result(old), "refused")
        self.assertEqual(self.sshd_ports(), {new})
        self.restore(port=old)
        self.assertEqual(self.clients.keyscan(old), [self.clients.host_key()])

    def test_a_change_after_which_ssh_does_not_answer_is_undone_at_once(self):
        sb = self.sandbox
        old, new = self.get()["ssh_port"], self.free_port()
        drop_in = "/etc/systemd/system/ssh.service.d/zz-orva-test-not-ssh.conf"
        sb.write(drop_in, NOT_SSH)
        sb.systemctl("daemon-reload")
        try:
            status, body = self.host.api("ORVA.Core.Terminal", 2, "set",
                                         {"ssh_port": str(new), "confirm_window": "30"},
                                         encoding="form")
            self.assertEqual((status, error_code(body)), (502, ERR_SSH_NOT_ANSWERING), body)
            self.assertIs(body.get("restored"), True, body)
            self.assertFalse(self.pending()["pending"])
            self.assertEqual(self.get()["ssh_port"], old)
            self.assertEqual(self.sandbox.connect_result(new), "refused")
        finally:
            os.unlink(sb.path(drop_in))
            sb.systemctl("daemon-reload")
            sb.systemctl("restart", "ssh.service")
        self.assertEqual(self.clients.keyscan(old), [self.clients.host_key()])



class NotEffectiveTest(RealServicesTestCase):
    """A change the machine does not run is undone before it is answered,
    with or without a window; checked from outside the sandbox."""

    def test_a_port_change_whose_firewall_load_fails_is_undone_and_the_old_port_answers(self):
        sb = self.sandbox
        old, new = self.get()["ssh_port"], self.free_port()
        self.assertEqual(self.clients.keyscan(old, where="outside"), [self.clients.host_key()])
        # The module logs the failed reload and answers success: the loaded
        # table would still accept the old port only, sshd the new one only.
        sb.write("/etc/faults.conf", "ORVAFwRuleHup fail\n")
        try:
            status, body = self.host.api("ORVA.Core.Terminal", 2, "set", {"ssh_port": str(new)},
                                         encoding="form")
        finally:
            os.unlink(sb.path("/etc/faults.conf"))
        self.assertEqual((status, error_code(body)), (502, ERR_NOT_EFFECTIVE), body)
        self.assertEqual(body["failed_check"], "firewall: ssh port %d not accepted" % new)
        self.assertIs(body["restored"], True, body)
        self.assertEqual(self.get()["ssh_port"], old)
        self.assertEqual(self.sshd_ports(), {old})
        self.assertEqual(self.clients.keyscan(old, where="outside"), [self.clients.host_key()])
        self.assertEqual(self.clients.keyscan(new, where="outside"), [])
        self.assertIn(old, self.firewall_ports())


# The change rows of the audit trail, read inside the sandbox.
CHANGE_ROWS = """
import json, sqlite3
db = sqlite3.connect("file:/var/log/events.db?mode=ro", uri=True)
print(json.dumps([list(r) for r in db.execute(
    "SELECT id, kind, outcome, params, intent FROM audit WHERE kind IN ('intent', 'change')"
    " ORDER BY id")]))
"""


class KillDuringChangesTest(RealServicesTestCase):
    """kill -9 of the host at a random moment of a change, a confirm, a
    revert or an expiry; after the restart the port of the last
    acknowledged change is where sshd greets a real client, the firewall
    accepts it, and each success answered has its outcome row."""

    host_flags = ("--test-only-min-confirm-window", "1")
    ROUNDS = 8
    ROUND_LIMIT = 25.0  # seconds a round may take at most

    def pending(self):
        status, body = self.host.api(HOST, 1, "pending")
        self.assertEqual(status, 200, body)
        return body["data"]

    def restart(self):
        """A new host on the same machine; the stopped one's files go."""
        stopped = type(self).host
        type(self).host = SandboxHost(self.sandbox, host_harness.MODULES_DIR,
                                      ["--platform", "systemd"] + list(self.host_flags))
        stopped.cleanup()

    def change_rows(self):
        """(outcome, params, intent id) of every outcome row, and the ids of
        the intent rows."""
        rows = json.loads(self.sandbox.run("python3", "-c", CHANGE_ROWS).stdout)
        return ([(outcome, params, intent) for _, kind, outcome, params, intent in rows
                 if kind == "change"], {row_id for row_id, kind, _, _, _ in rows if kind == "intent"})

    def settle(self):
        """Undoes a change still inside its window, waits until nothing is
        pending and no undo is left to retry (bounded). An undo that failed
        (a restart of sshd on the loaded machine) is the host's to retry;
        after a few seconds the administrator's revert retries it at once."""
        started = time.monotonic()
        while time.monotonic() < started + WAIT_LIMIT:
            data = self.pending()
            stopped = data.get("stopped")
            if stopped is not None:
                self.assertEqual(data.get("last"), "undo failed", data)
                if time.monotonic() > started + 5:
                    self.host.api(HOST, 1, "revert", encoding="form")
            elif not data["pending"]:
                return
            elif data.get("window", 0) > WINDOW:
                self.host.api(HOST, 1, "revert", encoding="form")
            time.sleep(0.2)
        self.fail("the change was not settled in %.0f s: %s" % (WAIT_LIMIT, self.pending()))

    def call(self, method, params=None):
        status, body = self.host.api(HOST if method != "set" else "ORVA.Core.Terminal",
                                     1 if method != "set" else 2, method,
                                     {k: str(v) for k, v in (params or {}).items()},
                                     encoding="form")
        return status, body

    def test_kill_during_changes_confirms_reverts_and_expiries_keeps_what_was_acknowledged(self):
        rng = random.Random(19)
        acknowledged = self.get()["ssh_port"]
        # What is killed, and how long after the first call at most.
        actions = [("change", 0.8), ("expiry", 1.6), ("confirm", 1.2), ("revert", 1.2)]
        for round_number in range(self.ROUNDS):
            action, latest = actions[round_number % len(actions)]
            with self.subTest(round=round_number, action=action):
                started = time.monotonic()
                port = self.free_port()
                params = {"ssh_port": port}
                if action == "expiry":
                    params["confirm_window"] = WINDOW
                elif action != "change":
                    params["confirm_window"] = 30
                answers = []

                def calls():
                    try:
                        answers.append(self.call("set", params))
                        if action in ("confirm", "revert") and answers[0][0] == 200:
                            answers.append(self.call(action))
                    except Exception as e:  # the kill cuts the connection
                        answers.append(e)

                caller = threading.Thread(target=calls)
                caller.start()
                time.sleep(rng.uniform(0.0, latest))
                self.host.kill()
                caller.join(timeout=WAIT_LIMIT)
                self.assertFalse(caller.is_alive())
                self.restart()
                self.settle()
                done = [a for a in answers if isinstance(a, tuple)]
                first_ok = bool(done) and done[0][0] == 200 and done[0][1].get("success")
                if first_ok and action == "change":
                    acknowledged = port  # answered success: must stay
                elif (action == "confirm" and len(done) == 2 and done[1][0] == 200
                      and done[1][1]["data"].get("confirmed")):
                    acknowledged = port
                final = self.get()["ssh_port"]
                rows, intents = self.change_rows()
                if final != acknowledged:
                    # Only a change whose answer the kill cut may have stayed
                    # (its outcome row came first): it is in the trail.
                    self.assertEqual(final, port, (answers, final, acknowledged))
                    kept = [r for r in rows if r[0] in ("applied", "confirmed")
                            and '"ssh_port":%d' % port in r[1]]
                    self.assertTrue(kept, (answers, rows[-4:]))
                    acknowledged = port
                if first_ok:
                    self.assertTrue([r for r in rows if r[0] in ("applied", "pending")
                                     and '"ssh_port":%d' % port in r[1]], (answers, rows[-4:]))
                # After the restart no intent is left without its outcome row.
                self.assertEqual(intents - {r[2] for r in rows}, set(), rows[-4:])
                self.assertEqual(self.clients.keyscan(acknowledged), [self.clients.host_key()])
                self.assertEqual(self.sshd_ports(), {acknowledged})
                self.assertIn(acknowledged, self.firewall_ports())
                self.assertEqual(os.listdir(self.sandbox.path("/var/lib/snapshots")), [])
                self.assertLess(time.monotonic() - started, self.ROUND_LIMIT)


class SocketActivatedWindowTest(RealServicesTestCase):
    """sshd behind ssh.socket: the socket's port lives in a drop-in that the
    backend derives from sshd_config; undoing the change moves it back."""

    host_flags = ConfirmWindowTest.host_flags
    prepare_machine = SocketActivationTest.__dict__["prepare_machine"]
    pending = ConfirmWindowTest.pending
    wait_until_settled = ConfirmWindowTest.wait_until_settled
    set_pending = ConfirmWindowTest.set_pending

    def test_an_unconfirmed_port_change_gives_the_socket_its_old_port_back(self):
        old, new = self.get()["ssh_port"], self.free_port()
        self.set_pending({"ssh_port": new})
        self.assertEqual(self.sshd_ports(), {new})
        self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
        self.wait_until_settled()
        self.assertEqual(self.sshd_ports(), {old})
        self.assertEqual(self.clients.keyscan(old), [self.clients.host_key()])
        self.assertEqual(self.sandbox.connect_result(new), "refused")


if __name__ == "__main__":
    unittest.main()

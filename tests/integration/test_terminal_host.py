"""The real host, the real ORVA.Core.Terminal module and the real file-backed
platform, driven over HTTP: the road of one request and every error code of
the module through the platform's fault switches, with the platform left as
the module's rules say."""

import os
import select
import time
import unittest

from host_harness import (MODULES_DIR, Host, error_code, firewall_rules, free_tcp_port,
                          read_http_response, service_state, set_faults, sshd_port,
                          write_file_atomically)

TERMINAL = "ORVA.Core.Terminal"
EVT_TELNET_ENABLED = 0x11B00100
EVT_TELNET_ENABLE_FAILED = 0x11B00106
EVT_CHANGE_UNDONE = 0x11B00120
EVT_CHANGE_UNDO_FAILED = 0x11B00121


class TerminalTestCase(unittest.TestCase):
    """A fresh host and root for every test: each test changes the platform."""

    def setUp(self):
        self.host = Host(MODULES_DIR)
        self.root = self.host.root

    def tearDown(self):
        status = self.host.stop()
        log = self.host.log()
        self.host.cleanup()
        self.assertEqual(status, 0, log)

    def get(self, version=2):
        status, body = self.host.api(TERMINAL, version, "get")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"], body)
        return body["data"]

    def set(self, params, version=2, encoding="form"):
        return self.host.api(TERMINAL, version, "set", params, encoding=encoding)

    def restarts(self, service="ssh-shell"):
        return int(service_state(self.root, service)["restart_count"])

    def event_ids(self):
        status, body = self.host.api("ORVA.Core.EventLog", 1, "get", {"limit": "100"})
        self.assertEqual(status, 200, body)
        return [e["event_id"] for e in body["data"]["events"]]

    def snapshot(self):
        """What a refused request must leave as it was."""
        return {
            "port": sshd_port(self.root),
            "ssh": service_state(self.root, "ssh-shell")["enabled"],
            "telnet": service_state(self.root, "telnet")["enabled"],
            "ssh_restarts": self.restarts(),
            "rules": firewall_rules(self.root),
            "events": self.event_ids(),
        }


class RoadOfOneRequestTest(TerminalTestCase):
    def test_new_ssh_port_changes_config_restarts_ssh_and_reloads_firewall(self):
        before = self.get()
        self.assertEqual(before["enable_ssh"], True)
        self.assertEqual(before["ssh_port"], 22)
        self.assertIn("tcp dport 22 accept", firewall_rules(self.root))
        restarts = self.restarts()
        port = free_tcp_port()

        status, body = self.set({"ssh_port": str(port)})
        self.assertEqual((status, body), (200, {"success": True, "data": None}))

        self.assertEqual(sshd_port(self.root), port)
        self.assertEqual(self.restarts(), restarts + 1)
        rules = firewall_rules(self.root)
        self.assertIn("tcp dport %d accept" % port, rules)
        self.assertNotIn("tcp dport 22 accept", rules)
        after = self.get()
        self.assertEqual((after["ssh_port"], after["enable_ssh"]), (port, True))
        self.assertEqual(self.get(version=1), {"enable_ssh": True,
                                               "enable_telnet": after["enable_telnet"]})

    def test_json_body_and_the_port_of_the_host_itself(self):
        # The host registered its own port and opened it in the firewall.
        self.assertIn("tcp dport %d accept" % self.host.port, firewall_rules(self.root))
        # Taking it is a conflict.
        status, body = self.set({"ssh_port": self.host.port}, encoding="json")
        self.assertEqual((status, error_code(body)), (200, 2403))
        self.assertEqual(sshd_port(self.root), 22)
        self.assertIn("Port conflict.", self.host.log())

    def test_telnet_switch_is_confirmed_and_logged(self):
        status, body = self.set({"enable_telnet": "true"}, version=1)
        self.assertEqual((status, body["success"]), (200, True), body)
        self.assertEqual(service_state(self.root, "telnet")["enabled"], "yes")
        self.assertEqual(self.event_ids()[:1], [EVT_TELNET_ENABLED])
        self.assertTrue(self.get(version=1)["enable_telnet"])


class KeptDaemonViewTest(unittest.TestCase):
    """The SSH daemon's view kept across starts: a restart on an unchanged
    root answers from it, and a start after an edit of sshd_config (same
    size, in place) answers the edit, never the kept port."""

    def start(self):
        host = Host(MODULES_DIR, root=self.root, tmp=self.tmp)
        status, body = host.api(TERMINAL, 2, "get")
        self.assertEqual(status, 200, body)
        self.assertEqual(host.stop(), 0, host.log())
        return body["data"]["ssh_port"]

    def test_a_restart_answers_the_kept_view_until_an_input_changes(self):
        first = Host(MODULES_DIR)
        self.tmp, self.root = first.tmp, first.root
        self.addCleanup(first.cleanup)
        self.assertEqual(first.stop(), 0, first.log())
        kept = os.path.join(self.root, "var/lib/ssh/sshd-view")
        # Only inputs older than a second are kept: the seeded files are new.
        time.sleep(1.1)
        self.assertEqual(self.start(), 22)
        if not os.path.exists(kept):
            self.skipTest("sshd -T shows no settings here: nothing to keep")

        # The kept output is what a start answers from (marked here: a port
        # no file names, of the same length).
        with open(kept) as f:
            text = f.read()
        with open(kept, "w") as f:
            f.write(text.replace("\nport 22\n", "\nport 29\n").replace(":22\n", ":29\n"))
        self.assertEqual(self.start(), 29)

        config = os.path.join(self.root, "etc/ssh/sshd_config")
        with open(config, "r+") as f:
            text = f.read()
            self.assertIn("\nPort 22\n", "\n" + text)
            f.seek(0)
            f.write(("\n" + text).replace("\nPort 22\n", "\nPort 24\n", 1)[1:])
        self.assertEqual(self.start(), 24)


def release_readers(fifo):
    """Ends the wait of whoever opened `fifo` for reading: an empty write."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass  # no reader now, or no FIFO


class StaleDaemonViewReadTest(unittest.TestCase):
    """One I/O thread: a "get" after sshd_config was edited behind the
    host's back runs `sshd -T` on a worker, not on the thread that reads
    requests. Here that `sshd -T` hangs (its included file is a FIFO no one
    writes yet), and /healthz still answers."""

    def test_health_answers_while_a_read_runs_sshd(self):
        host = Host(MODULES_DIR, ("--threads", "1", "--workers", "2"))
        sockets = []
        fifo = os.path.join(host.tmp, "included.conf")
        try:
            status, body = host.api(TERMINAL, 2, "get")
            self.assertEqual(status, 200, body)
            os.mkfifo(fifo)
            config = os.path.join(host.root, "etc/ssh/sshd_config")
            with open(config) as f:
                text = f.read()
            write_file_atomically(config, "Include %s\n%s" % (fifo, text))

            blocked = host.raw_socket()
            sockets.append(blocked)
            blocked.sendall(("GET /api?api=%s&version=2&method=get HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                             % (TERMINAL, host.token)).encode())
            health = host.raw_socket()
            sockets.append(health)
            health.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(read_http_response(health, timeout=10)[0], 200)
            self.assertEqual(select.select([blocked], [], [], 0)[0], [], "sshd -T did not wait")

            # A writer lets sshd -T end; the read then answers.
            deadline = time.monotonic() + 30
            while not select.select([blocked], [], [], 0.05)[0] and time.monotonic() < deadline:
                release_readers(fifo)
            status, _, body = read_http_response(blocked, timeout=30)
            self.assertEqual(status, 200, body)
            self.assertEqual(body["data"]["ssh_port"], 22)
        finally:
            for sock in sockets:
                sock.close()
            release_readers(fifo)  # sshd -T may still wait
            host.stop(check=False)
            release_readers(fifo)
            host.cleanup()


class ParameterErrorTest(TerminalTestCase):
    def test_wrong_types_are_refused_with_2402_and_change_nothing(self):
        before = self.snapshot()
        cases = [
            {"ssh_port": "abc"},
            {"ssh_port": "1099511627776"},  # 2^40
            {"ssh_port": "true"},
            {"ssh_port": '{"a":1}'},
            {"enable_ssh": "yes"},
            {"enable_ssh": "1"},
            {"enable_telnet": '"true"'},
            {"ssh_hw_acc_cipher_only": "[true]"},
            {"ssh_port": "null"},  # JSON null is a wrong type, not a missing parameter
        ]
        for params in cases:
            with self.subTest(params=params):
                status, body = self.set(params)
                self.assertEqual((status, error_code(body)), (200, 2402), body)
        self.assertEqual(self.snapshot(), before)
        self.assertIn("wrong the paramter: ssh_port", self.host.log())


class FaultTest(TerminalTestCase):
    """Each row: faults switched on, the request, the answer, and what the
    platform shows afterwards compared with before."""

    def run_case(self, faults, params, version, expect_code, check, restored=True):
        before = self.snapshot()
        set_faults(self.root, faults)
        status, body = self.set(params, version=version)
        set_faults(self.root, [])
        self.assertEqual(status, 200, body)
        if expect_code is None:
            self.assertEqual(body, {"success": True, "data": None})
        else:
            self.assertEqual(error_code(body), expect_code, body)
            self.assertEqual(body.get("restored"), restored, body)
        check(before, self.snapshot())

    def test_ssh_configuration_read_fails(self):
        port = free_tcp_port()
        self.run_case(["ORVAServiceSSHConfGet fail"], {"ssh_port": str(port)}, 2, 2401,
                      lambda before, after: self.assertEqual(after, before))
        self.assertIn("Failed to get SSH config.[0x0107 ", self.host.log())

    def test_ssh_configuration_write_fails(self):
        port = free_tcp_port()
        self.run_case(["ORVAServiceSSHConfSet fail"], {"ssh_port": str(port)}, 2, 2401,
                      lambda before, after: self.assertEqual(after, before))
        self.assertIn("Failed to set SSH config.[0x0107 ", self.host.log())

    def test_port_conflict(self):
        port = free_tcp_port()
        self.run_case(["WebUtils::IsPortConflict fail"], {"ssh_port": str(port)}, 2, 2403,
                      lambda before, after: self.assertEqual(after, before))

    def test_restart_fails_after_the_new_port_is_written(self):
        port = free_tcp_port()

        def check(before, after):
            # The module leaves the new port written; the host puts the old
            # one back, and its own restart of the SSH shell fails as well.
            self.assertEqual(after["port"], before["port"])
            self.assertEqual(after["ssh_restarts"], before["ssh_restarts"])
            self.assertEqual(after["rules"], before["rules"])
            self.assertEqual(after["ssh"], "yes")
            self.assertEqual(after["events"][:2], [EVT_CHANGE_UNDONE, EVT_CHANGE_UNDO_FAILED])

        self.run_case(["OLIBServiceRestart:ssh-shell fail"], {"ssh_port": str(port)}, 2, 2401,
                      check, restored=False)
        self.assertIn("cannot restart ssh service", self.host.log())

    def test_firewall_reload_failure_is_undone_instead_of_answered_success(self):
        # The module logs the failed reload and answers success; the rules in
        # force would still hold the old port only, so the host undoes it.
        port = free_tcp_port()
        before = self.snapshot()
        set_faults(self.root, ["ORVAFwRuleHup fail"])
        status, body = self.set({"ssh_port": str(port)}, version=2)
        set_faults(self.root, [])
        self.assertEqual((status, error_code(body)), (502, 1022), body)
        self.assertEqual(body["failed_check"], "firewall: ssh port %d not accepted" % port)
        self.assertIs(body["restored"], True, body)
        after = self.snapshot()
        self.assertEqual(after["port"], before["port"])
        self.assertEqual(after["rules"], before["rules"])
        self.assertIn("Failed to reload firewall rules", self.host.log())

    def test_telnet_not_confirmed_is_rolled_back(self):
        def check(before, after):
            self.assertEqual(after["telnet"], "no")
            self.assertEqual(after["events"][:1], [EVT_TELNET_ENABLE_FAILED])
            self.assertEqual(len(after["events"]), len(before["events"]) + 1)

        self.run_case(["ORVAServiceActionSet:4 noeffect"],
                      {"enable_telnet": "true"}, 1, 2401, check)
        self.assertIn("There is no error setup", self.host.log())

    def test_telnet_action_refused(self):
        self.run_case(["ORVAServiceActionSet:4 fail"], {"enable_telnet": "true"}, 1, 2401,
                      lambda before, after: self.assertEqual(after, before))
        self.assertIn("cannot set action", self.host.log())

    def test_ssh_stop_refused(self):
        self.run_case(["OLIBServiceStop:ssh-shell fail"], {"enable_ssh": "false"}, 1, 2401,
                      lambda before, after: self.assertEqual(after, before))

    def test_ssh_start_not_confirmed_is_stopped_again(self):
        self.assertEqual(self.set({"enable_ssh": "false"}, version=1)[0], 200)
        self.assertEqual(service_state(self.root, "ssh-shell")["enabled"], "no")
        self.run_case(["OLIBServiceStart:ssh-shell noeffect"], {"enable_ssh": "true"}, 1, 2401,
                      lambda before, after: self.assertEqual(after, before))

    def test_no_ssh_support_refuses_set_and_the_host_undoes_the_telnet_switch(self):
        path = os.path.join(self.root, "etc/system.conf")
        write_file_atomically(path, 'supportssh="no"\n')

        def check(before, after):
            # The module keeps its confirmed telnet switch; the host undoes it.
            self.assertEqual(after["telnet"], "no")
            self.assertEqual(after["events"][:2], [EVT_CHANGE_UNDONE, EVT_TELNET_ENABLED])
            self.assertEqual(after["port"], before["port"])

        self.run_case([], {"enable_telnet": "true", "ssh_port": str(free_tcp_port())}, 2, 2401,
                      check)


if __name__ == "__main__":
    unittest.main()

"""Drift between what is configured and what runs, on the systemd backend:
the host's "ORVA.Host" "status" and the terminal module's "get" answer from
the platform's live model, and no change ever cuts a live SSH port off from
outside. Each case breaks the machine by hand, as an administrator might,
then checks with real clients (ssh-keyscan and ssh from the outside
namespace, telnet) and puts the machine back."""

import unittest

from test_real_services import SSHD_CONFIG, TELNET_PORT, RealServicesTestCase

HOST_API = "ORVA.Host"


class DriftTest(RealServicesTestCase):
    def status(self):
        status, body = self.host.api(HOST_API, 1, "status")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"], body)
        return body["data"]

    def drift(self, subject):
        return [d["reason"] for d in self.status()["drift"] if d["subject"] == subject]

    def wait_for_status(self, predicate, what):
        last = self.sandbox.wait_until(lambda: predicate(self.status()), timeout=5.0)
        self.assertTrue(last, "%s: %s" % (what, self.status()))

    def reachable_from_outside(self, port):
        return self.clients.keyscan(port, where="outside") == [self.clients.host_key()]

    def put_back(self):
        self.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG)
        self.sandbox.systemctl("enable", "ssh.service")
        self.sandbox.systemctl("restart", "ssh.service")
        self.restore(port=22)
        # A restart by hand leaves the loaded table as it was: a switch makes it anew.
        self.set_ok({"enable_telnet": True})
        self.set_ok({"enable_telnet": False})
        self.wait_for_status(lambda s: s["drift"] == [], "no drift once put back")

    def test_a_port_edited_by_hand_stays_reachable_and_can_be_set(self):
        self.assertEqual(self.get()["ssh_port"], 22)
        new = self.free_port()
        self.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG.replace("Port 22", "Port %d" % new))
        try:
            # The model's thread runs sshd -T after the edit; reads answer the
            # state before until it has.
            self.wait_for_status(lambda s: s["ssh"]["configured_ports"] == [new], "the edit")
            status = self.status()
            self.assertEqual(status["ssh"]["running_ports"], [22])
            self.assertEqual(len(self.drift("ssh port")), 1, status)
            self.assertIn("restart pending", self.drift("ssh port")[0])
            # "get" reports the file's port, as sshd -T shows it.
            self.assertEqual(self.get()["ssh_port"], new)

            # A telnet switch rebuilds the firewall: the live port stays open.
            self.set_ok({"enable_telnet": True})
            self.assertIn(22, self.firewall_ports())
            self.assertTrue(self.reachable_from_outside(22))
            self.assertIn("login:", self.clients.telnet_greeting(TELNET_PORT, where="outside"))
            self.set_ok({"enable_telnet": False})
            self.assertTrue(self.reachable_from_outside(22))
            self.assertEqual(self.clients.ssh(22, "echo alive", where="outside").stdout,
                             "alive\n")

            # The port sshd really uses is no other service's.
            self.set_ok({"ssh_port": 22})
            self.assertEqual(self.sshd_ports(), {22})
            self.assertTrue(self.reachable_from_outside(22))
            self.wait_for_status(lambda s: s["drift"] == [], "no drift after the set")
        finally:
            self.put_back()

    def test_running_but_disabled_is_on_and_enabled_but_dead_is_off(self):
        self.sandbox.systemctl("disable", "ssh.service")
        try:
            self.wait_for_status(
                lambda s: any("would not start at boot" in d["reason"] for d in s["drift"]),
                "running but disabled")
            self.assertTrue(self.get()["enable_ssh"])
            self.set_ok({"enable_telnet": True})
            self.assertTrue(self.reachable_from_outside(22))
            self.set_ok({"enable_telnet": False})
            self.assertTrue(self.reachable_from_outside(22))

            self.sandbox.systemctl("enable", "ssh.service")
            self.sandbox.systemctl("stop", "ssh.service")
            self.wait_for_status(
                lambda s: any("enabled but" in d["reason"] for d in s["drift"]),
                "enabled but dead")
            self.assertFalse(self.get()["enable_ssh"])
            # Switching on makes it enabled and active again.
            self.set_ok({"enable_ssh": True})
            self.assertTrue(self.reachable_from_outside(22))
            self.wait_for_status(lambda s: s["drift"] == [], "no drift once switched on")
        finally:
            self.put_back()

    def test_every_port_line_is_reported_and_opened(self):
        second = self.free_port()
        self.sandbox.write("/etc/ssh/sshd_config",
                           SSHD_CONFIG.replace("Port 22", "Port 22\nPort %d" % second))
        self.sandbox.systemctl("restart", "ssh.service")
        try:
            self.wait_for_status(
                lambda s: sorted(s["ssh"]["running_ports"] or []) == [22, second],
                "both ports running")
            self.assertEqual(self.status()["ssh"]["configured_ports"], [22, second])
            # Restarted by hand: the loaded table is the one made before.
            reason = "the loaded firewall drops SSH port %d" % second
            self.wait_for_status(
                lambda s: [d["reason"] for d in s["drift"] if d["subject"] == "firewall"]
                == [reason], "the firewall drift")
            self.set_ok({"enable_telnet": True})
            self.set_ok({"enable_telnet": False})
            self.assertTrue({22, second} <= self.firewall_ports())
            self.wait_for_status(lambda s: s["drift"] == [], "no drift once the table is made")
            self.assertTrue(self.reachable_from_outside(22))
            self.assertTrue(self.reachable_from_outside(second))
        finally:
            self.put_back()

    def test_a_firewall_table_replaced_from_outside_is_seen(self):
        web = self.host.port
        self.sandbox.run("nft", "-f", "-", input=(
            "table inet orva_filter\ndelete table inet orva_filter\n"
            "table inet orva_filter {\n chain input {\n"
            "  type filter hook input priority filter; policy drop;\n"
            "  ct state established,related accept\n  iif \"lo\" accept\n"
            "  tcp dport %d accept\n }\n}\n" % web))
        try:
            reason = "the loaded firewall drops SSH port 22"
            self.wait_for_status(lambda s: reason in [d["reason"] for d in s["drift"]],
                                 "the replaced table")
            self.assertEqual(self.status()["firewall"]["accepts"], [web])
            self.assertEqual(self.sandbox.connect_result(22, self.sandbox.address,
                                                         where="outside"), "dropped")
        finally:
            self.put_back()
        self.assertTrue(self.reachable_from_outside(22))

    def test_a_nul_byte_in_a_comment_is_read_as_sshd_reads_it(self):
        self.sandbox.write("/etc/ssh/sshd_config", "# note\0 kept\n# next\n" + SSHD_CONFIG)
        try:
            data = self.get()
            self.assertEqual(data["ssh_port"], 22)
            new = self.free_port()
            self.set_ok({"ssh_port": new})
            self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
            self.assertIn("\0", self.sandbox.read("/etc/ssh/sshd_config"))
        finally:
            self.put_back()


if __name__ == "__main__":
    unittest.main()

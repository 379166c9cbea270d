"""Drift between what is configured and what runs, on the systemd backend:
the host's "ORVA.Host" "status" and the terminal module's "get" answer from
the platform's live model, and no change ever cuts a live SSH port off from
outside. Each case breaks the machine by hand, as an administrator might,
then checks with real clients (ssh-keyscan and ssh from the outside
namespace, telnet) and puts the machine back."""

import unittest

from test_real_services import SSHD_CONFIG, TELNET_PORT, RealServicesTestCase

HOST_API = "ORVA.Host"


class ModelTestCase(RealServicesTestCase):
    """Reads of the platform's live model through the host."""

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
        # A restart by hand leaves the loaded table as it was: a switch makes
        # it anew. Before the port is set: a set of the port sshd already has
        # changes nothing, and the host's check after it would find the
        # table without the live port (and undo the set).
        self.settle_failed_undo()
        self.set_ok({"enable_telnet": True})
        self.set_ok({"enable_telnet": False})
        self.restore(port=22)
        self.wait_for_status(lambda s: s["drift"] == [], "no drift once put back")



class DriftTest(ModelTestCase):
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

    def test_the_port_sshd_was_restarted_on_by_hand_can_be_set_at_once(self):
        new = self.free_port()
        self.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG.replace("Port 22", "Port %d" % new))
        self.sandbox.systemctl("restart", "ssh.service")
        try:
            # The set changes nothing, but the loaded table is the one made
            # before the restart: the set makes it accept the live port.
            self.set_ok({"ssh_port": new})
            self.assertIn(new, self.firewall_ports())
            self.assertTrue(self.reachable_from_outside(new))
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


def fields(status):
    """The status as named fields, so that a change shows which of them moved."""
    f = {"ssh.on": status["ssh"]["on"],
         "ssh.configured_ports": status["ssh"]["configured_ports"],
         "ssh.listen_addresses": status["ssh"]["listen_addresses"],
         "ssh.running_ports": sorted(status["ssh"]["running_ports"] or []),
         "ssh.ciphers": status["ssh"]["ciphers"],
         "telnet.on": status["telnet"]["on"],
         "telnet.port": status["telnet"]["port"],
         "firewall.accepts": status["firewall"]["accepts"]}
    for unit in status["units"]:
        f["unit." + unit["service"]] = "%(load_state)s/%(active_state)s/%(unit_file_state)s" % unit
    for item in status["drift"]:
        # "sshd_config changed after sshd started" compares times, not an
        # event: it comes and goes while the view catches up with an edit.
        if item["subject"] != "ssh config":
            f["drift." + item["subject"]] = f.get("drift." + item["subject"], "") + item["reason"] + ";"
    return f


def moved(before, after):
    return {k for k in set(before) | set(after) if before.get(k) != after.get(k)}


class EventSourceTest(ModelTestCase):
    """Each event source of the model, changed behind the product's back,
    moves exactly the fields of the status it feeds, and "get" follows. The
    model's period is made longer than the test: only events can show a
    change here."""

    system_conf = dict(ModelTestCase.system_conf, model_period_ms="600000")

    def setUp(self):
        # sshd started before the class wrote its sshd_config: restarted once.
        if any(d["subject"] == "ssh config" for d in self.status()["drift"]):
            self.sandbox.systemctl("restart", "ssh.service")
        self.wait_for_status(lambda s: s["drift"] == [], "no drift to begin with")

    def changes(self, change, moves, what, put_back, check):
        """Applies change(), waits until the status moved, asserts that
        exactly the fields `moves` did and check(fields); then put_back()
        and the status is as before."""
        before = fields(self.status())
        change()
        try:
            self.assertTrue(self.sandbox.wait_until(
                lambda: moved(before, fields(self.status())) == moves, timeout=5.0),
                "%s: moved %s, not %s\n%s" % (what, sorted(moved(before, fields(self.status()))),
                                               sorted(moves), self.status()))
            check(fields(self.status()))
        finally:
            put_back()
            self.assertTrue(self.sandbox.wait_until(
                lambda: moved(before, fields(self.status())) == set(), timeout=5.0),
                "%s put back: %s" % (what, sorted(moved(before, fields(self.status())))))

    def edit_sshd_config(self, text):
        """The edit and its put-back, for changes(): the status before is
        taken before the file is written."""
        def edit():
            self.sandbox.write("/etc/ssh/sshd_config", text)

        def put_back():
            self.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG)
            # sshd started before the edit: the "restart pending" goes with a restart.
            self.sandbox.systemctl("restart", "ssh.service")
        return edit, put_back

    def test_a_unit_stopped_behind_the_products_back(self):
        def check(after):
            self.assertIn("enabled but inactive", after["drift.ssh-shell"])
            self.assertEqual(after["ssh.running_ports"], [])
            self.assertFalse(self.get()["enable_ssh"])
        self.changes(lambda: self.sandbox.systemctl("stop", "ssh.service"),
                     {"ssh.on", "ssh.running_ports", "unit.ssh-shell", "drift.ssh-shell"},
                     "ssh.service stopped", lambda: self.sandbox.systemctl("start", "ssh.service"),
                     check)

    def test_a_socket_enabled_behind_the_products_back(self):
        self.assertFalse(self.get()["enable_telnet"])

        def check(after):
            self.assertTrue(after["unit.telnet"].endswith("/inactive/enabled"), after)
            self.assertFalse(self.get()["enable_telnet"], "enabled but not listening is off")
        self.changes(lambda: self.sandbox.systemctl("enable", "orva-telnet.socket"),
                     {"unit.telnet", "drift.telnet"}, "orva-telnet.socket enabled",
                     lambda: self.sandbox.systemctl("disable", "orva-telnet.socket"), check)

    def test_sshd_config_edited(self):
        new = self.free_port()
        edit, put_back = self.edit_sshd_config(SSHD_CONFIG.replace("Port 22", "Port %d" % new))
        # The new port is not in the loaded table: drift until a change makes it anew.
        def check(after):
            self.assertEqual(after["ssh.configured_ports"], [new])
            self.assertEqual(self.get()["ssh_port"], new)
        self.changes(edit, {"ssh.configured_ports", "ssh.listen_addresses",
                                    "drift.ssh port", "drift.firewall"},
                     "sshd_config edited", put_back, check)

    def test_an_included_file_added(self):
        include = "/etc/ssh/sshd_config.d/50-extra.conf"
        self.sandbox.write("/etc/ssh/sshd_config",
                           "Include /etc/ssh/sshd_config.d/*.conf\n" + SSHD_CONFIG)
        self.sandbox.systemctl("restart", "ssh.service")
        extra = self.free_port()

        def put_back():
            self.sandbox.run("rm", "-f", include)
            self.sandbox.systemctl("restart", "ssh.service")
        try:
            self.wait_for_status(lambda s: s["drift"] == [], "the Include line read")
            def check(after):
                self.assertEqual(after["ssh.configured_ports"], [extra, 22])
                self.assertEqual(self.get()["ssh_port"], extra, "sshd takes the included Port first")
            self.changes(lambda: self.sandbox.write(include, "Port %d\n" % extra),
                         {"ssh.configured_ports", "ssh.listen_addresses",
                          "drift.ssh port", "drift.firewall"},
                         "an included file added", put_back, check)
        finally:
            self.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG)
            self.sandbox.systemctl("restart", "ssh.service")
            self.wait_for_status(lambda s: s["drift"] == [], "put back")

    def test_a_second_port_line(self):
        second = self.free_port()
        edit, put_back = self.edit_sshd_config(
            SSHD_CONFIG.replace("Port 22", "Port 22\nPort %d" % second))
        def check(after):
            self.assertEqual(after["ssh.configured_ports"], [22, second])
            self.assertEqual(self.get()["ssh_port"], 22)
        self.changes(edit, {"ssh.configured_ports", "ssh.listen_addresses",
                                    "drift.ssh port", "drift.firewall"},
                     "a second Port line", put_back, check)

    def test_the_firewall_table_replaced_from_outside(self):
        web = self.host.port
        replace = ("table inet orva_filter\ndelete table inet orva_filter\n"
                   "table inet orva_filter {\n chain input {\n"
                   "  type filter hook input priority filter; policy drop;\n"
                   "  ct state established,related accept\n  iif \"lo\" accept\n"
                   "  tcp dport %d accept\n }\n}\n" % web)

        def put_back():
            # A switch makes the table anew.
            self.set_ok({"enable_telnet": True})
            self.set_ok({"enable_telnet": False})
        before_get = self.get()

        def check(after):
            self.assertEqual(after["firewall.accepts"], [web])
            self.assertEqual(self.get(), before_get, "get does not depend on the loaded table")
        self.changes(lambda: self.sandbox.run("nft", "-f", "-", input=replace),
                     {"firewall.accepts", "drift.firewall"}, "the table replaced", put_back, check)


if __name__ == "__main__":
    unittest.main()

"""The systemd backend end to end: the real host runs inside a sandbox with
`--platform systemd --root /`, and real clients (ssh, ssh-keyscan, telnet,
connections from a second network namespace) check that every answer is
what the machine really does: sshd's port, its ciphers, the telnet daemon,
the SSH shell switch, the nftables table, the failures with their roll-back
and a socket-activated sshd."""

import json
import os
import textwrap
import unittest

from sandbox_harness import (CHECKOUT, Clients, Sandbox, SandboxHost, close_session,
                             read_session_line)
import host_harness
from host_harness import error_code

TERMINAL = "ORVA.Core.Terminal"
EVENTLOG = "ORVA.Core.EventLog"
EVT_TELNET_ENABLED = 0x11B00100
EVT_TELNET_DISABLED = 0x11B00101
EVT_TELNET_ENABLE_FAILED = 0x11B00106
ERR_GENERIC = 2401
CHANGE_RESTORED_ALREADY = 1015  # the host's: the pending change was restored already
TELNET_PORT = 23
FIREWALL_TABLE = ("inet", "orva_filter")

UNITS_DIR = os.path.join(CHECKOUT, "services", "systemd", "units")

# sshd as the appliance ships it: every line but Port and Ciphers is kept.
SSHD_CONFIG = textwrap.dedent("""\
    # SSH daemon of the sandbox.
    Port 22
    PermitRootLogin prohibit-password
    PubkeyAuthentication yes
    PasswordAuthentication no
    KbdInteractiveAuthentication no
    UsePAM yes
    PrintMotd no
    Subsystem sftp /usr/lib/openssh/sftp-server
    """)


def build_dirs():
    """The directories the host needs from this checkout and build."""
    dirs = {os.path.dirname(os.path.dirname(os.path.abspath(host_harness.HOST_BIN))),
            os.path.abspath(host_harness.MODULES_DIR), os.path.abspath(host_harness.WEB_DIR)}
    return sorted(dirs)


class RealServicesTestCase(unittest.TestCase):
    """One sandbox and one host per class; each test leaves the services as
    the class found them (SSH shell on, telnet off) unless it says otherwise.
    """

    units = [os.path.join(UNITS_DIR, name) for name in sorted(os.listdir(UNITS_DIR))]
    system_conf = {"supportssh": "yes", "hw_acc_cipher_support": "yes", "firewall_apply": "yes"}
    host_flags = ()  # more flags of the host

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox(units=cls.units, binds=build_dirs())
        try:
            cls.clients = Clients(cls.sandbox)
            cls.clients.provision()
            cls.sandbox.write("/etc/ssh/sshd_config", SSHD_CONFIG)
            cls.prepare_machine()
            cls.sandbox.write("/etc/system.conf", "".join(
                '%s="%s"\n' % kv for kv in sorted(cls.system_conf.items())))
            cls.host = SandboxHost(cls.sandbox, host_harness.MODULES_DIR,
                                   ["--platform", "systemd"] + list(cls.host_flags))
        except BaseException:
            cls.sandbox.down()
            raise

    @classmethod
    def prepare_machine(cls):
        """The machine before the host starts: sshd enabled on port 22."""
        cls.sandbox.systemctl("enable", "--now", "ssh.service")

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        log = cls.host.log()
        cls.host.cleanup()
        result = cls.sandbox.down()
        if status != 0:
            raise AssertionError("host exit status %s\n%s" % (status, log))
        if result.returncode != 0:
            raise AssertionError("sandbox down: %s" % result.stderr)

    # The API ------------------------------------------------------------------

    def get(self):
        status, body = self.host.api(TERMINAL, 2, "get")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["success"], body)
        return body["data"]

    def set(self, params, version=2):
        status, body = self.host.api(TERMINAL, version, "set",
                                     {k: json.dumps(v) for k, v in params.items()},
                                     encoding="form")
        self.assertEqual(status, 200, body)
        return body

    def set_ok(self, params, version=2):
        body = self.set(params, version)
        self.assertEqual(body, {"success": True, "data": None},
                         "%s\n%s" % (body, self.host.log()[-3000:]))

    def latest_event_ids(self, limit=5):
        status, body = self.host.api(EVENTLOG, 1, "get", {"limit": str(limit)})
        self.assertEqual(status, 200, body)
        return [e["event_id"] for e in body["data"]["events"]]

    # The machine --------------------------------------------------------------

    def sshd_ports(self):
        """The TCP ports sshd listens on, or systemd for an active ssh.socket."""
        out = self.sandbox.run("ss", "-Hltnp").stdout
        ports = {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()
                 if '"sshd"' in line}
        socket = dict(line.split("=", 1) for line in self.sandbox.systemctl(
            "show", "-p", "ActiveState", "-p", "Listen", "ssh.socket").stdout.splitlines())
        if socket["ActiveState"] == "active":
            # Listen=[::]:22 (Stream) [::]:2222 (Stream)
            ports |= {int(word.rsplit(":", 1)[1]) for word in socket["Listen"].split()
                      if ":" in word} & self.sandbox.listening_tcp_ports()
        return ports

    def firewall_ports(self):
        """The ports the platform's nftables table accepts, read back from the
        kernel of the sandbox's network namespace."""
        out = self.sandbox.run("nft", "-j", "list", "table", *FIREWALL_TABLE).stdout
        ports = set()
        for item in json.loads(out)["nftables"]:
            for expr in item.get("rule", {}).get("expr", []):
                match = expr.get("match")
                if match and match["left"].get("payload", {}).get("field") == "dport":
                    ports.add(match["right"])
        return ports

    def free_port(self):
        """A TCP port nothing in the sandbox listens on."""
        taken = self.sandbox.listening_tcp_ports()
        return next(p for p in range(2200, 2300) if p not in taken)

    def settle_failed_undo(self):
        """An undo that failed on the broken machine stops changes: once the
        machine is repaired, the administrator's retry (revert) must do it."""
        status, body = self.host.api("ORVA.Host", 1, "pending")
        self.assertEqual(status, 200, body)
        if body["data"].get("last") != "undo failed":
            return
        status, body = self.host.api("ORVA.Host", 1, "revert", encoding="form")
        if status == 409 and error_code(body) == CHANGE_RESTORED_ALREADY:
            # The host's own retry of the undo came first.
            status, body = self.host.api("ORVA.Host", 1, "pending")
            self.assertNotEqual(body["data"].get("last"), "undo failed", body)
            return
        self.assertEqual(status, 200, body)
        self.assertIs(body["data"]["restored"], True, body)

    def restore(self, ssh=True, telnet=False, port=None):
        """Puts the services back through the API (part of the test: it must work)."""
        self.settle_failed_undo()
        params = {"enable_ssh": ssh, "enable_telnet": telnet}
        if port is not None:
            params["ssh_port"] = port
        self.set_ok(params)


class SshPortTest(RealServicesTestCase):
    def test_get_reports_the_port_sshd_listens_on(self):
        data = self.get()
        self.assertTrue(data["enable_ssh"])
        self.assertEqual(self.sshd_ports(), {data["ssh_port"]})

    def test_new_port_is_answered_only_once_sshd_listens_there(self):
        old = self.get()["ssh_port"]
        new = self.free_port()
        session = self.clients.ssh_session(old)
        try:
            self.set_ok({"ssh_port": new})
            # No waiting: the answer came after sshd listened there.
            self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
            self.assertEqual(self.sandbox.connect_result(old), "refused")
            login = self.clients.ssh(new, "echo $((6 * 7))")
            self.assertEqual((login.returncode, login.stdout), (0, "42\n"), login.stderr)
            self.assertEqual(self.get()["ssh_port"], new)
            self.assertEqual(self.sshd_ports(), {new})
            # The session opened on the old port lives on.
            session.stdin.write("still here\n")
            session.stdin.flush()
            self.assertEqual(read_session_line(session), "echo: still here")
        finally:
            close_session(session)
        self.restore(port=old)
        self.assertEqual(self.clients.keyscan(old), [self.clients.host_key()])


class CipherOnlyTest(RealServicesTestCase):
    # (accelerated ciphers only, the client's cipher, logs in)
    CASES = [
        (True, "chacha20-poly1305@openssh.com", False),
        (True, "aes128-ctr", True),
        (False, "chacha20-poly1305@openssh.com", True),
        (False, "aes128-ctr", True),
    ]

    def test_the_daemon_accepts_the_ciphers_the_option_allows(self):
        port = self.get()["ssh_port"]
        for cipher_only, cipher, logs_in in self.CASES:
            with self.subTest(cipher_only=cipher_only, cipher=cipher):
                self.set_ok({"ssh_hw_acc_cipher_only": cipher_only})
                self.assertEqual(self.get()["ssh_hw_acc_cipher_only"], cipher_only)
                login = self.clients.ssh(port, "echo in", cipher=cipher)
                self.assertEqual(login.stdout == "in\n", logs_in, login.stderr)
                if not logs_in:
                    self.assertIn("no matching cipher", login.stderr)


class TelnetTest(RealServicesTestCase):
    def test_on_the_daemon_prompts_for_a_login_and_off_the_port_refuses(self):
        self.assertFalse(self.get()["enable_telnet"])
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT), "refused")

        self.set_ok({"enable_telnet": True}, version=1)
        self.assertTrue(self.get()["enable_telnet"])
        self.assertIn("orva-sandbox login:", self.clients.telnet_greeting(TELNET_PORT))
        self.assertEqual(self.latest_event_ids(1), [EVT_TELNET_ENABLED])

        self.set_ok({"enable_telnet": False}, version=1)
        self.assertFalse(self.get()["enable_telnet"])
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT), "refused")
        self.assertEqual(self.latest_event_ids(1), [EVT_TELNET_DISABLED])


class SshShellSwitchTest(RealServicesTestCase):
    def test_off_the_port_refuses_and_on_it_answers_again(self):
        port = self.get()["ssh_port"]
        self.set_ok({"enable_ssh": False}, version=1)
        self.assertFalse(self.get()["enable_ssh"])
        self.assertEqual(self.sandbox.connect_result(port), "refused")
        self.assertEqual(self.sandbox.systemctl("is-enabled", "ssh.service", check=False)
                         .stdout.strip(), "disabled")

        self.set_ok({"enable_ssh": True}, version=1)
        self.assertTrue(self.get()["enable_ssh"])
        self.assertEqual(self.clients.keyscan(port), [self.clients.host_key()])
        self.assertEqual(self.clients.ssh(port, "echo back").stdout, "back\n")
        self.assertEqual(self.sandbox.systemctl("is-enabled", "ssh.service").stdout.strip(),
                         "enabled")


class FirewallTest(RealServicesTestCase):
    def test_the_table_opens_exactly_the_enabled_services(self):
        ssh_port = self.get()["ssh_port"]
        web_port = self.host.port
        self.set_ok({"enable_telnet": True})
        self.assertEqual(self.firewall_ports(), {ssh_port, TELNET_PORT, web_port})
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT, self.sandbox.address,
                                                     where="outside"), "open")
        self.assertIn("login:", self.clients.telnet_greeting(TELNET_PORT, where="outside"))

        self.set_ok({"enable_telnet": False})
        self.assertEqual(self.firewall_ports(), {ssh_port, web_port})
        # Dropped, not refused: the table answers before the closed port could.
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT, self.sandbox.address,
                                                     where="outside"), "dropped")
        self.assertEqual(self.clients.ssh(ssh_port, "echo through", where="outside").stdout,
                         "through\n")

    def test_a_new_ssh_port_is_opened_and_the_old_one_closed(self):
        old = self.get()["ssh_port"]
        new = self.free_port()
        self.set_ok({"ssh_port": new})
        self.assertEqual(self.firewall_ports(), {new, self.host.port})
        self.assertEqual(self.clients.keyscan(new, where="outside"), [self.clients.host_key()])
        self.restore(port=old)
        self.assertEqual(self.firewall_ports(), {old, self.host.port})

    def test_other_tables_are_left_alone(self):
        self.sandbox.run("nft", "add", "table", "inet", "someone_else")
        self.sandbox.run("nft", "add", "chain", "inet", "someone_else", "c")
        self.set_ok({"enable_telnet": True})
        self.set_ok({"enable_telnet": False})
        self.assertIn("chain c", self.sandbox.run("nft", "list", "table", "inet",
                                                  "someone_else").stdout)
        self.sandbox.run("nft", "delete", "table", "inet", "someone_else")


# A systemctl that hangs on the verb written in /run/orva-test-systemctl-hangs
# (only there: a failed status read counts as "on" to the module).
HANGING_SYSTEMCTL = textwrap.dedent("""\
    #!/bin/sh
    verb=
    [ -e /run/orva-test-systemctl-hangs ] && read -r verb </run/orva-test-systemctl-hangs
    [ -n "$verb" ] && [ "$1" = "$verb" ] && exec sleep 600
    exec /bin/systemctl "$@"
    """)
# sshd's main process exits at once: its start fails.
EXITING_SSHD = "[Service]\nExecStart=\nExecStart=/bin/sh -c 'exit 3'\n"


class FaultTest(RealServicesTestCase):
    """Each row breaks the machine, sends a request, expects the module's
    code and the state after the roll-back (the module's own, then the
    host's: a failed call leaves the platform as it found it), then repairs
    the machine and puts the services back through the API."""

    system_conf = dict(RealServicesTestCase.system_conf,
                       systemctl_command="/usr/local/sbin/orva-test-systemctl",
                       command_timeout_ms="1000")

    @classmethod
    def prepare_machine(cls):
        cls.sandbox.write("/usr/local/sbin/orva-test-systemctl", HANGING_SYSTEMCTL, 0o755)
        super().prepare_machine()

    def telnet_stays_off(self, before):
        self.assertFalse(self.get()["enable_telnet"])
        self.assertEqual(self.sandbox.connect_result(TELNET_PORT), "refused")
        self.assertNotIn(EVT_TELNET_ENABLED, self.latest_event_ids(1))

    def port_restored_but_nothing_listens(self, before):
        # The host puts the old configuration back; the broken daemon still
        # cannot serve it.
        self.assertEqual(self.get()["ssh_port"], before)
        self.assertEqual(self.sshd_ports(), set())
        self.assertEqual(self.sandbox.connect_result(before), "refused")

    def test_each_failure_answers_the_modules_code_with_its_roll_back(self):
        sb = self.sandbox
        drop_in = "/etc/systemd/system/ssh.service.d/zz-orva-test-exit.conf"
        cases = [
            ("a masked unit",
             lambda: sb.systemctl("mask", "orva-telnet.socket"),
             {"enable_telnet": True}, 1, self.telnet_stays_off,
             lambda: sb.systemctl("unmask", "orva-telnet.socket")),
            ("a daemon that exits at start",
             lambda: (sb.write(drop_in, EXITING_SSHD), sb.systemctl("daemon-reload")),
             {"ssh_port": self.free_port()}, 2, self.port_restored_but_nothing_listens,
             # Stopped, so that its automatic restarts do not race the API's start.
             lambda: (os.unlink(sb.path(drop_in)), sb.systemctl("daemon-reload"),
                      sb.systemctl("stop", "ssh.service"),
                      sb.systemctl("reset-failed", "ssh.service"))),
            ("systemctl hanging past its deadline",
             lambda: sb.write("/run/orva-test-systemctl-hangs", "enable\n"),
             {"enable_telnet": True}, 1, self.telnet_stays_off,
             lambda: os.unlink(sb.path("/run/orva-test-systemctl-hangs"))),
        ]
        for name, break_machine, params, version, check, repair in cases:
            with self.subTest(name):
                port = self.get()["ssh_port"]
                break_machine()
                try:
                    body = self.set(params, version)
                    self.assertEqual(error_code(body), ERR_GENERIC, body)
                    check(port)
                finally:
                    repair()
                self.restore(port=port)
                self.assertEqual(self.sshd_ports(), {port})


SSH_SOCKET = textwrap.dedent("""\
    [Unit]
    Description=OpenBSD Secure Shell server socket (one sshd per connection)
    Before=sockets.target

    [Socket]
    ListenStream=22
    Accept=yes

    [Install]
    WantedBy=sockets.target
    """)
SSH_PER_CONNECTION = textwrap.dedent("""\
    [Unit]
    Description=OpenBSD Secure Shell server for one connection

    [Service]
    ExecStart=-/usr/sbin/sshd -i
    StandardInput=socket
    RuntimeDirectory=sshd
    RuntimeDirectoryPreserve=yes
    """)


class SocketActivationTest(RealServicesTestCase):
    @classmethod
    def prepare_machine(cls):
        cls.sandbox.write("/etc/systemd/system/ssh.socket", SSH_SOCKET)
        cls.sandbox.write("/etc/systemd/system/ssh@.service", SSH_PER_CONNECTION)
        cls.sandbox.systemctl("daemon-reload")
        cls.sandbox.systemctl("disable", "--now", "ssh.service")
        cls.sandbox.systemctl("enable", "--now", "ssh.socket")

    def socket_drop_ins(self):
        directory = self.sandbox.path("/etc/systemd/system/ssh.socket.d")
        if not os.path.isdir(directory):
            return {}
        return {name: self.sandbox.read("/etc/systemd/system/ssh.socket.d/" + name)
                for name in sorted(os.listdir(directory))}

    def test_a_port_change_lands_in_the_drop_in_and_the_socket_listens_there(self):
        old = self.get()["ssh_port"]
        self.assertEqual(self.sshd_ports(), {old})
        new = self.free_port()
        self.set_ok({"ssh_port": new})
        drop_ins = self.socket_drop_ins()
        self.assertTrue(any("ListenStream=%d" % new in text for text in drop_ins.values()),
                        drop_ins)
        self.assertEqual(self.sshd_ports(), {new})
        self.assertEqual(self.clients.keyscan(new), [self.clients.host_key()])
        self.assertEqual(self.clients.ssh(new, "echo via socket").stdout, "via socket\n")
        self.assertEqual(self.sandbox.connect_result(old), "refused")
        self.assertEqual(self.sandbox.systemctl("is-active", "ssh.service", check=False)
                         .stdout.strip(), "inactive")
        self.restore(port=old)
        self.assertEqual(self.sshd_ports(), {old})


if __name__ == "__main__":
    unittest.main()

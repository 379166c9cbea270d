"""The Debian package installed on a throwaway machine (scripts/sandbox, a
real systemd as PID 1): installed disabled and stopped, started with
systemctl as the administrator would, answering over HTTPS from a second
network namespace with its generated certificate, and gone
with its state on purge. The .deb comes from the package test
($ORVA_DEB_DIR)."""

import glob
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))

from sandbox_harness import Clients, Sandbox  # noqa: E402

DEB_DIR = os.environ.get("ORVA_DEB_DIR", "")
UNIT = "orva-webapi.service"
PORT = 8443


class PackageServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = sorted(glob.glob(os.path.join(DEB_DIR, "orva-webapi_*.deb")))
        if not debs:
            raise RuntimeError("no orva-webapi .deb in %r: run the package test first" % DEB_DIR)
        cls.deb = debs[-1]
        cls.sandbox = Sandbox(binds=[DEB_DIR])

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.down()

    def unit_state(self):
        sb = self.sandbox
        return (sb.systemctl("is-enabled", UNIT, check=False).stdout.strip(),
                sb.systemctl("is-active", UNIT, check=False).stdout.strip())

    def call(self, query, token, cacert, form=()):
        """curl from the second network namespace, by the sandbox's host name,
        trusting the certificate the service made only; a POST of `form`
        fields when given."""
        sb = self.sandbox
        data = []
        for field in form:
            data += ["--data-urlencode", field]
        result = sb.run_outside(
            "curl", "-sS", "--max-time", "20", "--cacert", cacert,
            "--resolve", "orva-sandbox:%d:%s" % (PORT, sb.address),
            "-H", "Authorization: Bearer " + token, *data,
            "https://orva-sandbox:%d/api?%s" % (PORT, query), check=True)
        return json.loads(result.stdout)

    def test_install_start_answer_purge(self):
        sb = self.sandbox
        sb.run("dpkg", "-i", self.deb, timeout=120)
        # Installed, but neither enabled nor started.
        self.assertEqual(self.unit_state(), ("disabled", "inactive"))
        self.assertEqual(stat.S_IMODE(os.stat(sb.path("/var/lib/orva")).st_mode), 0o700)
        self.assertFalse(os.path.exists(sb.path("/var/lib/orva/admin.token")))

        # Type=notify: systemctl start returns once the host serves.
        sb.systemctl("start", UNIT)
        self.assertEqual(self.unit_state(), ("disabled", "active"))
        self.assertIn(PORT, sb.listening_tcp_ports())
        token_path = sb.path("/var/lib/orva/admin.token")
        self.assertEqual(stat.S_IMODE(os.stat(token_path).st_mode), 0o600)
        with open(token_path) as f:
            token = f.read().strip()
        cacert = sb.path("/var/lib/orva/tls/cert.pem")
        self.assertEqual(stat.S_IMODE(os.stat(sb.path("/var/lib/orva/tls/key.pem")).st_mode),
                         0o600)
        listed = self.call("api=ORVA.Host&version=1&method=list", token, cacert)
        self.assertTrue(listed["success"], listed)
        apis = json.dumps(listed["data"])
        self.assertIn("ORVA.Core.Terminal", apis)
        self.assertIn("ORVA.Core.EventLog", apis)
        self.assertIn("ORVA.Core.SSHPolicy", apis)
        wrong = self.call("api=ORVA.Host&version=1&method=list", "0" * 64, cacert)
        self.assertEqual(wrong["error"]["code"], 1004)

        # A change through the real backend under the unit's sandboxing: the
        # SSH daemon of the machine, started by systemd, on the new port.
        changed = self.call("", token, cacert, form=(
            "api=ORVA.Core.Terminal", "version=2", "method=set", "enable_ssh=true",
            "ssh_port=2222"))
        self.assertTrue(changed["success"], (changed, sb.run("journalctl", "--no-pager", "-n",
                                                             "30", check=False).stdout))
        got = self.call("api=ORVA.Core.Terminal&version=2&method=get", token, cacert)
        self.assertEqual((got["data"]["enable_ssh"], got["data"]["ssh_port"]), (True, 2222), got)
        self.assertIn("\nPort 2222\n", sb.read("/etc/ssh/sshd_config"))
        banner = sb.read_banner(2222, address=sb.address, where="outside", limit=8)
        self.assertTrue(banner.startswith(b"SSH-2.0"), banner)

        # A user's authorized key, written by the service in the user's own
        # name below the home the unit leaves writable.
        sb.run("useradd", "--create-home", "--shell", "/bin/sh", "orvapkg")
        sb.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pkg@test", "-f",
               "/root/orvapkg_key")
        added = self.call("", token, cacert, form=(
            "api=ORVA.Core.SSHAuthorizedKeys", "version=1", "method=add", "user=orvapkg",
            "key=" + sb.read("/root/orvapkg_key.pub").strip()))
        self.assertTrue(added["success"], (added, sb.run("journalctl", "--no-pager", "-n",
                                                         "30", check=False).stdout))
        self.assertEqual(sb.run("stat", "-c", "%U %a", "/home/orvapkg/.ssh",
                                "/home/orvapkg/.ssh/authorized_keys").stdout.split("\n")[:2],
                         ["orvapkg 700", "orvapkg 600"])
        sb.run("userdel", "-r", "orvapkg", check=False)

        # Telnet through the units the package ships: a real telnet client
        # from the second namespace gets the daemon's login prompt.
        changed = self.call("", token, cacert, form=(
            "api=ORVA.Core.Terminal", "version=1", "method=set", "enable_telnet=true"))
        self.assertTrue(changed["success"], (changed, sb.run("journalctl", "--no-pager", "-n",
                                                             "30", check=False).stdout))
        got = self.call("api=ORVA.Core.Terminal&version=2&method=get", token, cacert)
        self.assertTrue(got["data"]["enable_telnet"], got)
        self.assertIn("login:", Clients(sb).telnet_greeting(23, where="outside"))
        changed = self.call("", token, cacert, form=(
            "api=ORVA.Core.Terminal", "version=1", "method=set", "enable_telnet=false"))
        self.assertTrue(changed["success"], changed)
        self.assertEqual(sb.connect_result(23, sb.address, where="outside"), "refused")

        # One journal entry per record, straight from the host: a module's
        # record carries the call it was made for.
        refused = self.call("", token, cacert, form=(
            "api=ORVA.Core.Terminal", "version=2", "method=set", "ssh_port=70000"))
        self.assertEqual(refused["error"]["code"], 2402, refused)
        entries = [json.loads(line) for line in sb.run(
            "journalctl", "--no-pager", "-o", "json", "-u", UNIT).stdout.splitlines()]
        messages = [e.get("MESSAGE", "") for e in entries]
        loaded = [m for m in messages if m.startswith("loaded module ORVA.Core.Terminal.so")]
        self.assertEqual(len(loaded), 1, messages)
        module_errors = [e for e in entries
                         if "wrong the paramter: ssh_port" in e.get("MESSAGE", "")]
        self.assertTrue(module_errors, messages)
        self.assertEqual([(e.get("PRIORITY"), e.get("API"), e.get("METHOD"), e.get("CLIENT"))
                          for e in module_errors],
                         [("3", "ORVA.Core.Terminal", "set", sb.outside_address)], module_errors)

        # The hardening as the running service got it.
        main_pid = sb.systemctl("show", "-P", "MainPID", UNIT).stdout.strip()
        status = sb.run("cat", "/proc/%s/status" % main_pid).stdout
        self.assertIn("NoNewPrivs:\t1", status)
        # mount point -> (source within its file system, options)
        mounts = {}
        for line in sb.run("cat", "/proc/%s/mountinfo" % main_pid).stdout.splitlines():
            fields = line.split()
            mounts[fields[4]] = (fields[3], fields[5].split(","))
        self.assertIn("ro", mounts["/"][1])  # /usr and /etc with it
        for writable in ("/etc", "/var/log", "/var/lib/orva", "/var/lib/services",
                         "/var/lib/snapshots"):
            self.assertIn("rw", mounts[writable][1], writable)
        for home in ("/home", "/root"):  # for the users' authorized keys
            self.assertIn("rw", mounts[home][1], home)
        self.assertIn("orva-webapi.service", mounts["/tmp"][0])  # a private /tmp

        sb.systemctl("stop", UNIT)
        self.assertEqual(self.unit_state(), ("disabled", "inactive"))

        sb.run("dpkg", "--purge", "orva-webapi", timeout=120)
        self.assertFalse(os.path.exists(sb.path("/var/lib/orva")))
        for left in ("sshd-view", "check_host_ed25519_key"):  # the platform's check of sshd
            self.assertFalse(os.path.exists(sb.path("/var/lib/ssh/" + left)), left)
        for unit in (UNIT, "orva-telnet.socket", "orva-telnet@.service"):
            self.assertFalse(os.path.exists(sb.path("/lib/systemd/system/" + unit)), unit)


if __name__ == "__main__":
    unittest.main()

"""The host's --platform flag: it records the backend in the root's
system.conf, seeds the missing files of a root that is not empty, and a
backend the platform does not know keeps the host from starting."""

import os
import shutil
import subprocess
import tempfile
import unittest

from host_harness import HOST_BIN, MODULES_DIR, WEB_DIR, Host, read_key_values, sshd_port

TERMINAL = "ORVA.Core.Terminal"


def run_host(args, timeout=30):
    """Runs a host that is expected to exit at once; returns (status, stderr)."""
    proc = subprocess.run([HOST_BIN, "--port", "0", "--modules", MODULES_DIR, "--web", WEB_DIR]
                          + args, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stderr.decode(errors="replace")


class PlatformFlagTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orva-platform-flag-")
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, relative):
        with open(os.path.join(self.root, relative)) as f:
            return f.read()

    def test_a_backend_nobody_knows_is_refused(self):
        for args, status in ((["--platform", "systemdd", "--root", self.root], 2),
                             (["--platform=", "--root", self.root], 2)):
            code, err = run_host(args)
            self.assertEqual(code, status, err)
            self.assertIn("--platform", err)
        self.assertEqual(os.listdir(self.root), [])  # nothing written

        self.write("etc/system.conf", 'supportssh="yes"\nplatform="elsewhere"\n')
        code, err = run_host(["--root", self.root])
        self.assertEqual(code, 1, err)
        self.assertIn("cannot use platform root", err)

    def test_the_flag_seeds_a_root_that_is_not_empty_and_records_the_backend(self):
        own_config = "# the machine's own\nPort 2200\nUsePAM yes\n"
        self.write("etc/ssh/sshd_config", own_config)
        self.write("etc/system.conf", '# kept\nsupportssh="yes"\n')
        host = Host(MODULES_DIR, ["--platform", "simulated"], root=self.root, tmp=self.tmp)
        try:
            self.assertEqual(read_key_values(os.path.join(self.root, "etc/system.conf")),
                             {"supportssh": "yes", "platform": "simulated"})
            self.assertTrue(self.read("etc/system.conf").startswith("# kept\n"))
            self.assertEqual(self.read("etc/ssh/sshd_config"), own_config)
            self.assertIn("webapi", read_key_values(os.path.join(self.root, "etc/ports.conf")))
            status, body = host.api(TERMINAL, 2, "get", headers=host.bearer())
            self.assertEqual(status, 200)
            self.assertEqual(body["data"]["ssh_port"], sshd_port(self.root))
            self.assertEqual(body["data"]["ssh_port"], 2200)
        finally:
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()

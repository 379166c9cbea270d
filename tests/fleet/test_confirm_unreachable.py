"""confirm_timeout when the appliance's API stops answering the controller
right after the change: the module cannot check it and cannot ask for the
undo, so it leaves the undo to the appliance's window, waits until the
appliance answers again with the change settled, and fails with the reason,
the appliance back on its previous settings.

The appliance has a network namespace of its own behind a veth pair; an
nftables table there lets two new connections to the API through (the
module's "get" and "set") and drops every later one until the test lifts it,
a few seconds after the change was made."""

import os
import tempfile
import threading
import time
import unittest

import fleet_harness
import host_harness
from fleet_namespaces import ApplianceHost, ApplianceNamespace, enter_own_namespaces

CONTROLLER_ADDRESS, ADDRESS = "10.214.3.1", "10.214.3.2"
API_PORT = 8443
NEW_SSH_PORT = 2290
WINDOW = 30
CHECK_TIMEOUT = 3
CUT_SECONDS = 8
# Two SYNs of 60 bytes each pass (the module's "get" and "set"), the third
# and every later one go over the quota and are dropped.
CUT_TABLE = """\
table inet fleet_cut {
  chain input {
    type filter hook input priority -10; policy accept;
    tcp dport %d tcp flags & (syn | ack) == syn quota over 150 bytes drop
  }
}
""" % API_PORT


class ConfirmWithTheApiCutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        enter_own_namespaces()
        cls.namespace = ApplianceNamespace(1, CONTROLLER_ADDRESS, ADDRESS)
        cls.addClassCleanup(cls.namespace.stop)
        tmp = tempfile.mkdtemp(prefix="orva-fleet-cut-")
        cls.host = ApplianceHost(cls.namespace, [
            "--address", ADDRESS, "--port", str(API_PORT), "--tls", "on"], tmp)
        cls.addClassCleanup(cls.host.cleanup)
        cls.addClassCleanup(cls.host.stop)
        cls.controller = fleet_harness.Controller()
        cls.addClassCleanup(cls.controller.cleanup)
        ca = os.path.join(cls.controller.dir, "certs", "cut.pem")
        with open(cls.host.cert_file) as src, open(ca, "w") as dst:
            dst.write(src.read())
        cls.controller.set_inventory({"cut": {"url": "https://%s:%d" % (ADDRESS, API_PORT),
                                              "token": cls.host.token, "ca": ca}})

    def lift_the_cut_after_the_change(self, stop):
        """Lifts the cut CUT_SECONDS after the root shows the new port."""
        deadline = time.monotonic() + fleet_harness.PLAYBOOK_TIMEOUT
        while host_harness.sshd_port(self.host.root) != NEW_SSH_PORT:
            if stop.is_set() or time.monotonic() > deadline:
                return
            time.sleep(0.05)
        stop.wait(CUT_SECONDS)
        self.namespace.run(["nft", "delete", "table", "inet", "fleet_cut"])
        self.lifted = True

    def test_the_window_undoes_what_the_module_could_not_check(self):
        self.lifted = False
        self.controller.set_wanted("cut", {"ssh_port": NEW_SSH_PORT}, confirm_timeout=WINDOW,
                                   check_timeout=CHECK_TIMEOUT)
        self.namespace.run(["nft", "-f", "-"], input=CUT_TABLE)
        stop = threading.Event()
        lifter = threading.Thread(target=self.lift_the_cut_after_the_change, args=(stop,))
        lifter.start()
        started = time.monotonic()
        try:
            status, output = self.controller.run_playbook()
        finally:
            stop.set()
            lifter.join(timeout=30)
        took = time.monotonic() - started
        self.assertTrue(self.lifted, "the change never reached the appliance")
        self.assertEqual(status, 0, output)
        result = fleet_harness.task_results(output, "Terminal settings")["cut"]
        self.assertTrue(result["failed"], result)
        self.assertIn("the API does not answer after the change", result["msg"])
        self.assertIn("the appliance is back on its previous settings", result["msg"])
        self.assertIs(result["restored"], True, result)
        self.assertFalse(result["changed"], result)
        self.assertTrue(any("waiting for the confirm window to end" in warning
                            for warning in result.get("warnings", [])), result)
        # It waited for the window, not for the module's own bound.
        self.assertGreater(took, WINDOW - CHECK_TIMEOUT, took)
        info = fleet_harness.task_results(output, "What the appliance reports")["cut"]
        self.assertEqual(info["terminal"]["ssh_port"], 22, info)
        self.assertFalse(info["pending"]["pending"], info)
        self.assertEqual(host_harness.sshd_port(self.host.root), 22)


if __name__ == "__main__":
    unittest.main()

"""The host under a service manager: readiness and stop over the
notification socket ($NOTIFY_SOCKET), as systemd's Type=notify sees them."""

import os
import socket
import unittest
from unittest import mock

from host_harness import Host, TEST_MODULES_DIR


class ServiceNotifyTest(unittest.TestCase):
    def test_ready_once_serving_then_stopping(self):
        host = None
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            path = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                "orva-notify-%d.sock" % os.getpid())
            manager.bind(path)
            manager.settimeout(30)
            try:
                with mock.patch.dict(os.environ, {"NOTIFY_SOCKET": path}):
                    host = Host(TEST_MODULES_DIR)
                ready = manager.recv(4096).decode().split("\n")
                self.assertIn("READY=1", ready)
                self.assertIn("STATUS=listening on port %d" % host.port, ready)
                status, _, body = host.request("GET", "/healthz")
                self.assertEqual(status, 200, body)
                self.assertEqual(host.stop(), 0)
                self.assertIn("STOPPING=1", manager.recv(4096).decode().split("\n"))
            finally:
                os.unlink(path)
                if host is not None:
                    host.stop(check=False)
                    host.cleanup()


if __name__ == "__main__":
    unittest.main()

"""scripts/run --sandbox as a person uses it: the URL it prints answers on
this machine's loopback with the systemd backend's view of the sandbox, a
change through it reaches the sandbox's sshd, and Ctrl-C removes everything."""

import json
import os
import re
import select
import signal
import subprocess
import time
import unittest
import urllib.request

from sandbox_harness import CHECKOUT, host_harness

RUN_SANDBOX = os.path.join(CHECKOUT, "scripts", "run-sandbox")
# Straight to loopback, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def read_until(proc, pattern, timeout):
    """What proc prints until a line matches `pattern`: (match, text)."""
    text = ""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in text.splitlines():
            match = re.search(pattern, line)
            if match:
                return match, text
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        text += chunk.decode(errors="replace")
    return None, text


class RunSandboxTest(unittest.TestCase):
    def test_the_printed_url_serves_the_sandbox_and_ctrl_c_removes_it(self):
        build = os.path.dirname(os.path.dirname(os.path.abspath(host_harness.HOST_BIN)))
        # Port 0: the forwarder binds a free port itself, so no other test can
        # take it between a pick and the bind.
        proc = subprocess.Popen([RUN_SANDBOX, build, "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            # Not a terminal: the token stays in its file.
            match, text = read_until(proc, r"Open (http://127\.0\.0\.1:\d+/) ; the admin token "
                                     r"is in (\S+)", 60)
            self.assertIsNotNone(match, text)
            url, token_file = match.groups()
            with open(token_file) as f:
                token = f.read().strip()
            state = re.search(r"state in (\S+)\)", text).group(1)

            def call(query, data=None):
                request = urllib.request.Request(url + "api?" + query, data=data,
                                                 headers={"Authorization": "Bearer " + token})
                with OPENER.open(request, timeout=30) as response:
                    return json.loads(response.read())

            get = "api=ORVA.Core.Terminal&version=2&method=get"
            self.assertEqual(call(get)["data"]["ssh_port"], 22)
            answer = call("", b"api=ORVA.Core.Terminal&version=2&method=set&ssh_port=2222")
            self.assertEqual(answer, {"success": True, "data": None})
            listening = subprocess.run([os.path.join(CHECKOUT, "scripts", "sandbox"), "exec",
                                        state, "ss", "-Hltn", "sport", "=", ":2222"],
                                       capture_output=True, text=True, timeout=30).stdout
            self.assertIn(":2222", listening)
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                rest, _ = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                rest, _ = proc.communicate()
            rest = rest.decode(errors="replace")
        self.assertIn("The sandbox is gone.", rest)
        self.assertFalse(os.path.exists(state))
        # Nothing answers on the forwarded port any more.
        with self.assertRaises(OSError):
            OPENER.open(url + "healthz", timeout=5)


if __name__ == "__main__":
    unittest.main()

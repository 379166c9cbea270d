"""Network namespaces for fleet tests: the controller's (this process's own,
entered once) and one per appliance behind a veth pair, as machines of their
own would be. Traffic stays inside namespaces the test made; every process
started here is stopped by its PID."""

import ctypes
import os
import subprocess
import time

import host_harness
from sandbox_harness import skip_whole_test

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
PREFIX_LENGTH = 30


def enter_own_namespaces(hosts_file=None):
    """This process (and what it starts) gets a network namespace with only
    loopback, and a mount namespace where `hosts_file`, when given, is
    /etc/hosts. Call it before any thread starts."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        skip_whole_test("unshare(CLONE_NEWNET|CLONE_NEWNS) refused: %s"
                        % os.strerror(ctypes.get_errno()))
    # Private first, so that the bind below never reaches the machine's mounts.
    steps = [["mount", "--make-rprivate", "/"], ["ip", "link", "set", "lo", "up"]]
    if hosts_file:
        steps.append(["mount", "--bind", hosts_file, "/etc/hosts"])
    for args in steps:
        subprocess.run(args, check=True, capture_output=True, timeout=30)


class ApplianceNamespace:
    """A network namespace behind a veth pair to the controller's, held by a
    process that ends with this one (and is stopped by its PID)."""

    def __init__(self, index, controller_address, address):
        self.address = address
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "tail", "--pid=%d" % os.getpid(), "-f", "/dev/null"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            if os.readlink("/proc/%d/ns/net" % self.holder.pid) != own:
                break
            time.sleep(0.01)
        link = "orva-ctl%d" % index
        inside = self.command(["ip"])
        for args in (["ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
                      str(self.holder.pid)],
                     ["ip", "addr", "add", "%s/%d" % (controller_address, PREFIX_LENGTH),
                      "dev", link],
                     ["ip", "link", "set", link, "up"],
                     inside + ["link", "set", "lo", "up"],
                     inside + ["addr", "add", "%s/%d" % (address, PREFIX_LENGTH), "dev", "eth0"],
                     inside + ["link", "set", "eth0", "up"]):
            subprocess.run(args, check=True, capture_output=True, timeout=30)

    def command(self, args):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"] + list(args)

    def run(self, args, input=None):
        """Runs `args` in the namespace; raises when it fails."""
        return subprocess.run(self.command(args), input=input, check=True, capture_output=True,
                              text=True, timeout=30)

    def stop(self):
        self.holder.kill()
        self.holder.wait(timeout=10)


class ApplianceHost(host_harness.Host):
    """A simulated-backend host in its appliance's network namespace."""

    def __init__(self, namespace, extra_args, tmp):
        self.namespace = namespace
        super().__init__(host_harness.MODULES_DIR, extra_args, tmp=tmp)

    def command(self, args):
        return self.namespace.command(args)

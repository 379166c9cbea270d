#!/usr/bin/env python3
"""kill -9 of the host at random moments while it applies port changes (and
telnet switches, which write service states and the event log), again and
again on one root. After each kill: sshd_config parses and is byte for byte
the old or the new file (the seeded text with one of the ports asked for);
after the next start no temporary file is left anywhere in the root, the
port registry's ssh port is the one sshd_config says (a kill between the
two writes of a port change is repaired there) and the event log opens and
passes SQLite's integrity check.

Usage: crash_safety.py [--runs N] [--seed S]   (default 200 runs)
"""

import argparse
import os
import random
import sqlite3
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_host as rh  # noqa: E402


def temp_files(root):
    """Leftovers of interrupted atomic writes: ".<name>.tmp.XXXXXX"."""
    found = []
    for dirpath, _, filenames in os.walk(root):
        found += [os.path.join(dirpath, n) for n in filenames
                  if n.startswith(".") and ".tmp." in n]
    return found


def registry_ssh_port(root):
    for line in rh.read_file(root, "etc/ports.conf").splitlines():
        if line.startswith('ssh="'):
            return int(line[len('ssh="'):-1])
    return None


def event_log_ok(root):
    db = sqlite3.connect(os.path.join(root, "var/log/events.db"), timeout=10)
    try:
        ok = db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        count = db.execute("SELECT count(*) FROM events").fetchone()[0]
        return ok, count
    finally:
        db.close()


class Writer(threading.Thread):
    """Sends "set" requests back to back until the host dies."""

    def __init__(self, host, rng):
        super().__init__(daemon=True)
        self.host, self.rng = host, rng
        self.asked = []     # ports sent, in order
        self.answered = []  # ports whose set answered success
        self.started = threading.Event()

    def run(self):
        telnet = False
        while True:
            port = self.rng.randrange(20000, 60000)
            telnet = not telnet
            self.asked.append(port)
            self.started.set()
            try:
                status, body = self.host.call(2, "set", {"ssh_port": port,
                                                         "enable_telnet": telnet})
            except (OSError, ValueError):
                return
            if status == 200 and body.get("success"):
                self.answered.append(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)

    host = rh.Host(threads=2)
    tmp, root = host.tmp, host.root
    host.stop()
    template = rh.read_file(root, "etc/ssh/sshd_config")
    first_port = rh.sshd_settings(template)[0]
    port_line = "Port %d\n" % first_port
    assert template.count(port_line) == 1, "seeded sshd_config without one Port line"

    failures = []
    stats = {"kills": 0, "old": 0, "new": 0, "temp files left by a kill": 0,
             "temp files after restart": 0, "event log ok": 0, "sets answered": 0,
             "registry agrees": 0, "registry behind": 0}
    known = {first_port}
    current = first_port
    try:
        for run in range(args.runs):
            host = rh.Host(root=root, tmp=tmp, threads=2)
            leftovers = temp_files(root)
            if leftovers:
                stats["temp files after restart"] += len(leftovers)
                failures.append("run %d: after the start: %s" % (run, leftovers))
            config_port = rh.sshd_settings(rh.read_file(root, "etc/ssh/sshd_config"))[0]
            registry_port = registry_ssh_port(root)
            if registry_port == config_port:
                stats["registry agrees"] += 1
            else:
                failures.append("run %d: after the start the registry says ssh port %s, "
                                "sshd_config %d" % (run, registry_port, config_port))
            ok, _ = event_log_ok(root)
            stats["event log ok"] += ok
            if not ok:
                failures.append("run %d: event log fails its integrity check" % run)

            writer = Writer(host, rng)
            writer.start()
            writer.started.wait(10)
            time.sleep(rng.uniform(0, 0.4))
            host.kill()
            stats["kills"] += 1
            writer.join(30)
            stats["sets answered"] += len(writer.answered)
            known.update(writer.asked)

            text = rh.read_file(root, "etc/ssh/sshd_config")
            try:
                port, _ = rh.sshd_settings(text)
            except ValueError as e:
                failures.append("run %d: sshd_config does not parse: %s" % (run, e))
                continue
            if port not in known or text != template.replace(port_line, "Port %d\n" % port):
                failures.append("run %d: sshd_config is neither the old nor a new file" % run)
                continue
            # The old file: the port of before this run, or the last answered
            # set; the new one: a set in flight when the kill came.
            settled = writer.answered[-1] if writer.answered else current
            stats["old" if port == settled else "new"] += 1
            stats["temp files left by a kill"] += len(temp_files(root))
            stats["registry behind"] += registry_ssh_port(root) != port
            current = port

        host = rh.Host(root=root, tmp=tmp, threads=2)
        leftovers = temp_files(root)
        if leftovers:
            failures.append("final start: %s" % leftovers)
        ok, events = event_log_ok(root)
        if not ok:
            failures.append("final: event log fails its integrity check")
        final_status = host.stop()
        if final_status != 0:
            failures.append("final host exit status %s" % final_status)
    finally:
        host.kill()
        rh.Host.cleanup(host)

    print("crash safety (seed %d): %d kill -9 during port changes; sshd_config afterwards: "
          "%d old, %d new, %d other; %d sets answered in all; %d temporary files left by kills, "
          "%d after the next start; port registry behind sshd_config after %d kills, in "
          "agreement after %d of %d starts; event log opened and checked %d times (%d events "
          "at the end)" % (seed, stats["kills"], stats["old"], stats["new"],
                           stats["kills"] - stats["old"] - stats["new"], stats["sets answered"],
                           stats["temp files left by a kill"], stats["temp files after restart"],
                           stats["registry behind"], stats["registry agrees"], args.runs,
                           stats["event log ok"], events))
    for failure in failures:
        print("FAILURE: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

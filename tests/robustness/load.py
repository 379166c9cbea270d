#!/usr/bin/env python3
"""64 concurrent clients against one host on loopback for 60 s. Two of them
work in rounds: in each round one changes the SSH port and the other the
cipher option, at the same moment; between rounds sshd_config must hold
both changes (no lost update). The others send requests back to back,
mixing "get" (versions 1 and 2) with "set" requests that switch telnet or
change no SSH option. Every answer must be JSON and none a 5xx.

Usage: load.py [--clients 64] [--seconds 60]
"""

import argparse
import collections
import http.client
import json
import os
import random
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_host as rh  # noqa: E402


class Load:
    def __init__(self, host, clients, seconds):
        self.host, self.clients = host, clients
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.answers = collections.Counter()
        self.problems = []
        self.round = 0
        self.stop = False
        port, aes = rh.sshd_settings(rh.read_file(host.root, "etc/ssh/sshd_config"))
        self.expected = {"port": port, "aes_only": aes}
        self.plan = self.next_plan()
        self.outcome = {}
        self.barrier = threading.Barrier(2, action=self.between_rounds)

    def next_plan(self):
        port = random.randrange(20000, 60000)
        while port == self.expected["port"]:
            port = random.randrange(20000, 60000)
        return {"port": port, "aes_only": not self.expected["aes_only"]}

    def between_rounds(self):
        """Runs in one thread while both option changers wait: checks the
        round's changes, then plans the next."""
        for option in ("port", "aes_only"):
            if self.outcome.get(option):
                self.expected[option] = self.plan[option]
        port, aes = rh.sshd_settings(rh.read_file(self.host.root, "etc/ssh/sshd_config"))
        if (port, aes) != (self.expected["port"], self.expected["aes_only"]):
            self.problems.append("round %d: sshd_config has port %d aes_only %s, want %r" %
                                 (self.round, port, aes, self.expected))
            self.expected = {"port": port, "aes_only": aes}
        self.counts["rounds"] += 1
        self.round += 1
        self.outcome = {}
        self.plan = self.next_plan()
        self.stop = time.monotonic() >= self.deadline

    def send(self, conn, version, method, params):
        fields = {"api": rh.TERMINAL, "version": version, "method": method}
        fields.update(params)
        headers = dict(self.host.bearer())
        headers["Content-Type"] = "application/json"
        conn.request("POST", "/api", json.dumps(fields), headers)
        response = conn.getresponse()
        data = response.read()
        kind = "get" if method == "get" else "set"
        with self.lock:
            self.counts[kind] += 1
            if response.status >= 500:
                self.counts["5xx"] += 1
                self.problems.append("%d answer: %r" % (response.status, data[:200]))
        try:
            body = json.loads(data)
            if not response.getheader("Content-Type", "").startswith("application/json"):
                raise ValueError("content type")
        except ValueError:
            with self.lock:
                self.counts["non-JSON"] += 1
                self.problems.append("non-JSON answer %d: %r" % (response.status, data[:200]))
            return False
        success = body.get("success") is True
        with self.lock:
            self.answers["%s %s" % (kind, "ok" if success else rh.error_code(body))] += 1
        return success

    def client(self, index):
        rng = random.Random(index)
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=60)
        try:
            while True:
                if index < 2:
                    self.barrier.wait()
                    if self.stop:
                        return
                elif self.stop:
                    return
                for attempt in range(2):
                    try:
                        self.one_request(conn, index, rng)
                        break
                    except (http.client.HTTPException, OSError) as e:
                        # The host closes a keep-alive connection at times;
                        # a request that never got an answer is sent again.
                        conn.close()
                        conn = http.client.HTTPConnection("127.0.0.1", self.host.port,
                                                          timeout=60)
                        if attempt == 1:
                            with self.lock:
                                self.problems.append("client %d: %r" % (index, e))
        except threading.BrokenBarrierError:
            return
        finally:
            conn.close()

    def one_request(self, conn, index, rng):
        if index == 0:
            self.outcome["port"] = self.send(conn, 2, "set", {"ssh_port": self.plan["port"]})
        elif index == 1:
            self.outcome["aes_only"] = self.send(
                conn, 2, "set", {"ssh_hw_acc_cipher_only": self.plan["aes_only"]})
        else:
            pick = rng.random()
            if pick < 0.6:
                self.send(conn, rng.choice((1, 2)), "get", {})
            elif pick < 0.8:
                self.send(conn, 1, "set", {"enable_telnet": rng.random() < 0.5})
            else:
                self.send(conn, 2, "set", {})

    def run(self):
        threads = [threading.Thread(target=self.client, args=(i,)) for i in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()

    host = rh.Host(threads=args.threads)
    try:
        rh.write_file(host.root, "etc/system.conf",
                      'supportssh="yes"\nhw_acc_cipher_support="yes"\n')
        load = Load(host, args.clients, args.seconds)
        start = time.monotonic()
        load.run()
        elapsed = time.monotonic() - start
        alive = host.alive()
    finally:
        exit_status = host.stop()
        reports = host.sanitizer_reports()
        host.cleanup()

    c = load.counts
    lost = sum(1 for p in load.problems if p.startswith("round"))
    print("load: %d clients, %.0f s, %d requests (%d get, %d set, %.0f/s), %d rounds; "
          "%d 5xx, %d non-JSON answers, %d lost updates; host exit %s, sanitizer reports %d" %
          (args.clients, elapsed, c["get"] + c["set"], c["get"], c["set"],
           (c["get"] + c["set"]) / elapsed, c["rounds"], c["5xx"], c["non-JSON"], lost,
           exit_status, len(reports)))
    print("answers: " + ", ".join("%s: %d" % kv for kv in sorted(load.answers.items())))
    for problem in load.problems[:20]:
        print("PROBLEM: " + problem)
    ok = not load.problems and alive and exit_status == 0 and not reports
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

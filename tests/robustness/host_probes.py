#!/usr/bin/env python3
"""Black-box probes of the real host, as a new user or an attacker on the
same machine would try them, each with its figure:

- wedge: a FIFO in place of sshd_config; "get" answers an error at once, the
  host answers /healthz meanwhile and stops on SIGTERM within its bound;
- lockout: 105 wrong logins from 21 loopback addresses, then the right
  token logs in and calls at once;
- starvation: 300 idle and 50 slowloris sockets from one address, reopened
  as they close, while another address checks /healthz;
- second host: on the same root, and on the same port: both refused, the
  first host serves every login;
- links: web/x -> a directory outside, a linked file, a link in the middle:
  none served;
- Host: a rebound name is refused with 421 before its credentials count.

Prints one line per probe; exits 1 on any mismatch. Traffic to loopback
only; every loop bounded in count and time.
"""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import robust_host as rh

STOP_BOUND = 10.0  # what SIGTERM must take at most, with a call stuck


def probe_wedge():
    host = rh.Host(threads=2)
    fifo = os.path.join(host.root, "etc/ssh/sshd_config")
    os.unlink(fifo)
    os.mkfifo(fifo, 0o600)
    try:
        started = time.monotonic()
        status, body = host.call(2, "get")
        get_seconds = time.monotonic() - started
        health = [host.request("GET", "/healthz", timeout=10)[0] for _ in range(20)]
    finally:
        started = time.monotonic()
        exit_status = host.stop()
        stop_seconds = time.monotonic() - started
        host.cleanup()
    ok = (status == 200 and rh.error_code(body) is not None and health == [200] * 20 and
          exit_status == 0 and stop_seconds < STOP_BOUND)
    return ok, ("get answered %s %s in %.3f s; /healthz %d of 20; SIGTERM: exit %s in %.2f s" %
                (status, rh.error_code(body), get_seconds, health.count(200), exit_status,
                 stop_seconds))


def probe_lockout():
    host = rh.Host(threads=2)
    try:
        wrong = json.dumps({"token": "e" * 64})
        refused = 0
        for i in range(21):
            for _ in range(5):
                status, _, _ = host.request("POST", "/login", wrong,
                                            {"Content-Type": "application/json"},
                                            source="127.0.3.%d" % (i + 1))
                refused += status == 429
        right = json.dumps({"token": host.token})
        logins = [host.request("POST", "/login", right, {"Content-Type": "application/json"},
                               source=source)[0]
                  for source in ("127.0.0.1", "127.0.3.1", "127.0.4.1")]
        calls = [host.call(2, "get")[0] for _ in range(5)]
    finally:
        host.stop()
        host.cleanup()
    ok = logins == [200] * 3 and calls == [200] * 5
    return ok, ("105 wrong logins from 21 addresses (%d refused 429); then the right token: "
                "logins %d of 3, calls %d of 5" % (refused, logins.count(200), calls.count(200)))


def send_to_all(socks, data):
    """Sends `data` on every socket still there; one the host closed is
    skipped."""
    for sock in socks:
        if sock is not None:
            try:
                sock.sendall(data)
            except OSError:
                pass


def probe_starvation():
    host = rh.Host(["--request-timeout", "3"], threads=2)
    idle, slow = [], []

    def connect():
        try:
            return host.raw(timeout=5, source="127.0.0.1")
        except OSError:
            return None

    try:
        idle = [connect() for _ in range(300)]
        slow = [connect() for _ in range(50)]
        send_to_all(slow, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        answers = []
        deadline = time.monotonic() + 60  # a sanitizer build is slow
        for _ in range(56):
            if time.monotonic() > deadline:
                break
            send_to_all(slow, b"X")  # a header byte now and then keeps them going
            for n, sock in enumerate(idle):
                if sock is None or select.select([sock], [], [], 0)[0]:
                    if sock is not None:
                        sock.close()
                    idle[n] = connect()
            try:
                answers.append(host.request("GET", "/healthz", source="127.0.0.2", timeout=10)[0])
            except OSError:
                answers.append(None)
            time.sleep(0.05)
    finally:
        for sock in idle + slow:
            if sock is not None:
                sock.close()
        host.stop()
        host.cleanup()
    ok = bool(answers) and answers == [200] * len(answers)
    return ok, ("300 idle + 50 slowloris sockets from 127.0.0.1: /healthz from 127.0.0.2 "
                "%d of %d" % (answers.count(200), len(answers)))


def probe_second_host():
    host = rh.Host(threads=2)
    other = tempfile.mkdtemp(prefix="orva-robust-")
    try:
        results = []
        for args in (["--root", host.root, "--port", "0"],
                     ["--root", os.path.join(other, "root"), "--port", str(host.port)]):
            proc = subprocess.run([rh.HOST_BIN, "--modules", rh.MODULES_DIR, "--web", rh.WEB_DIR]
                                  + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=60)
            results.append((proc.returncode, proc.stderr.decode(errors="replace")))
        right = json.dumps({"token": host.token})
        logins = [host.request("POST", "/login", right, {"Content-Type": "application/json"})[0]
                  for _ in range(50)]
    finally:
        host.stop()
        host.cleanup()
        shutil.rmtree(other, ignore_errors=True)
    same_root, same_port = results
    ok = (same_root[0] != 0 and "another host is already serving" in same_root[1] and
          same_port[0] != 0 and "cannot listen on" in same_port[1] and logins == [200] * 50)
    return ok, ("second host on the root: exit %d; on the port: exit %d; first host: logins "
                "%d of 50" % (same_root[0], same_port[0], logins.count(200)))


def probe_links():
    tmp = tempfile.mkdtemp(prefix="orva-robust-web-")
    web = os.path.join(tmp, "web")
    shutil.copytree(rh.WEB_DIR, web)
    outside = os.path.join(tmp, "outside")
    os.makedirs(os.path.join(outside, "deep"))
    for rel in ("shadow", "deep/shadow"):
        with open(os.path.join(outside, rel), "w") as f:
            f.write("secret\n")
    os.symlink(outside, os.path.join(web, "x"))
    os.symlink(os.path.join(outside, "shadow"), os.path.join(web, "linked.txt"))
    os.makedirs(os.path.join(web, "a"))
    os.symlink(outside, os.path.join(web, "a", "mid"))
    host = rh.Host(["--web", web], threads=2)
    try:
        paths = ["/x/shadow", "/x/deep/shadow", "/linked.txt", "/a/mid/shadow"]
        statuses = [host.request("GET", p)[0] for p in paths]
        page = host.request("GET", "/")[0]
    finally:
        host.stop()
        host.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)
    ok = statuses == [404] * len(paths) and page == 200
    return ok, ("directory link, deeper, file link, link in the middle: %s; the page: %d" %
                (" ".join(map(str, statuses)), page))


def probe_host_header():
    host = rh.Host(threads=2)
    try:
        def raw(host_name, extra=b""):
            sock = host.raw()
            sock.sendall(b"GET /api?api=x HTTP/1.1\r\nHost: " + host_name + b"\r\n" + extra +
                         b"\r\n")
            status, _, body = rh.read_response(sock)
            sock.close()
            return status, rh.error_code(body)

        wrong = b"Authorization: Bearer " + b"d" * 64 + b"\r\n"
        rebound = [raw(b"rebound.example:%d" % host.port, wrong) for _ in range(30)]
        counted = host.log().count("wrong bearer token")
        own = raw(b"127.0.0.1:%d" % host.port, wrong)
    finally:
        host.stop()
        host.cleanup()
    ok = rebound == [(421, 1018)] * 30 and counted == 0 and own == (401, 1004)
    return ok, ("rebound name: %d of 30 answered 421 1018, %d counted as wrong tokens; own name: "
                "%s %s" % (rebound.count((421, 1018)), counted, own[0], own[1]))


PROBES = [("wedge", probe_wedge), ("lockout", probe_lockout), ("starvation", probe_starvation),
          ("second host", probe_second_host), ("links", probe_links),
          ("Host header", probe_host_header)]


def main():
    failures = 0
    for name, probe in PROBES:
        try:
            ok, figure = probe()
        except (OSError, rh.HostError, subprocess.TimeoutExpired) as e:
            ok, figure = False, "error: %r" % e
        failures += not ok
        print("%-12s %s%s" % (name, figure, "" if ok else "   <- MISMATCH"), flush=True)
    print("host probes: %d of %d as expected" % (len(PROBES) - failures, len(PROBES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

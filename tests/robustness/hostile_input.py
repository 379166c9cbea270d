#!/usr/bin/env python3
"""Hostile HTTP input through the real host (raw sockets): each case must get
a clear 4xx answer with the host's error code (or, for a slow client, a
closed connection), the host must keep serving after each, and the root
directory must be unchanged at the end. Prints the table; exits 1 on any
mismatch.
"""

import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_host as rh  # noqa: E402

REQUEST_TIMEOUT = 3
MAX_CONNECTIONS = 24
CLOSED = "closed"


def exchange(host, data, timeout=30):
    """Sends raw bytes on a new connection and reads one answer."""
    sock = host.raw(timeout)
    try:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before all was sent
        status, _, body = rh.read_response(sock, timeout)
        return status, rh.error_code(body)
    finally:
        sock.close()


def http(method, target, headers=(), body=b"", version="HTTP/1.1"):
    lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1"] + list(headers)
    if body and not any(h.lower().startswith(("content-length", "transfer-encoding"))
                        for h in headers):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def api_query(**params):
    fields = {"api": rh.TERMINAL, "version": "2", "method": "get"}
    fields.update(params)
    return "/api?" + "&".join("%s=%s" % kv for kv in fields.items())


def chunked(total, chunk=4096):
    out = b""
    while total > 0:
        n = min(chunk, total)
        out += b"%x\r\n" % n + b"a" * n + b"\r\n"
        total -= n
    return out + b"0\r\n\r\n"


class Cases:
    def __init__(self, host):
        self.host = host
        self.auth = "Authorization: Bearer " + host.token

    def json_api(self, body, auth=True):
        headers = [self.auth] if auth else []
        headers.append("Content-Type: application/json")
        return exchange(self.host, http("POST", "/api", headers, body))

    def header_over_anonymous_limit(self):
        return exchange(self.host, http("GET", "/healthz", ["X-Filler: " + "a" * 9000]))

    def header_over_authenticated_limit(self):
        # The larger limit holds once the connection has authenticated.
        sock = self.host.raw()
        try:
            sock.sendall(http("GET", api_query(), [self.auth]))
            status, _, _ = rh.read_response(sock)
            assert status == 200, status
            sock.sendall(http("GET", api_query(), [self.auth, "X-Filler: " + "a" * 70000]))
            status, _, body = rh.read_response(sock)
            return status, rh.error_code(body)
        finally:
            sock.close()

    def many_headers(self):
        return exchange(self.host, http("GET", "/healthz", ["X-H%d: v" % i for i in range(2000)]))

    def body_over_anonymous_limit(self):
        return exchange(self.host, http("POST", "/login", ["Content-Type: application/json"],
                                        b'{"token":"' + b"a" * 20000 + b'"}'))

    def body_over_authenticated_limit(self):
        return exchange(self.host, http("POST", "/api", [self.auth, "Content-Length: 2097152",
                                                         "Content-Type: application/json"]))

    def chunked_over_anonymous_limit(self):
        return exchange(self.host, http("POST", "/login", [
            "Content-Type: application/json", "Transfer-Encoding: chunked"]) + chunked(32768))

    def chunked_over_authenticated_limit(self):
        return exchange(self.host, http("POST", "/api", [
            self.auth, "Content-Type: application/x-www-form-urlencoded",
            "Transfer-Encoding: chunked"]) + chunked(1100000, 65536))

    def bad_percent_escape(self):
        return exchange(self.host, http("GET", api_query(x="%zz"), [self.auth]))

    def truncated_percent_escape(self):
        return exchange(self.host, http("GET", api_query(x="%4"), [self.auth]))

    def percent_escape_in_form_body(self):
        return exchange(self.host, http(
            "POST", "/api", [self.auth, "Content-Type: application/x-www-form-urlencoded"],
            b"api=ORVA.Core.Terminal&version=2&method=set&enable_ssh=%G1"))

    def invalid_utf8_in_query(self):
        return exchange(self.host, http("GET", api_query(x="%ff%fe"), [self.auth]))

    def overlong_utf8_in_query(self):
        return exchange(self.host, http("GET", api_query(x="%c0%af"), [self.auth]))

    def nul_in_query(self):
        return exchange(self.host, http("GET", api_query(x="a%00b"), [self.auth]))

    def invalid_utf8_in_json(self):
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"get",'
                             b'"x":"\xed\xa0\x80"}')

    def lone_surrogate_escape_in_json(self):
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"get",'
                             b'"x":"\\ud800"}')

    def deeply_nested_json(self):
        depth = 5000
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"set","x":' +
                             b"[" * depth + b"]" * depth + b"}")

    def json_not_an_object(self):
        return self.json_api(b'["api","ORVA.Core.Terminal"]')

    def json_trailing_garbage(self):
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"get"} x')

    def duplicate_query_parameter(self):
        return exchange(self.host, http("GET", api_query() + "&api=ORVA.Host", [self.auth]))

    def duplicate_query_and_body_parameter(self):
        return exchange(self.host, http(
            "POST", "/api?enable_ssh=true", [self.auth, "Content-Type: application/json"],
            b'{"api":"ORVA.Core.Terminal","version":2,"method":"set","enable_ssh":false}'))

    def duplicate_json_member(self):
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"set",'
                             b'"enable_ssh":true,"enable_ssh":false}')

    def version_beyond_64_bits(self):
        return exchange(self.host, http("GET", api_query(version="18446744073709551616"),
                                        [self.auth]))

    def port_beyond_64_bits(self):
        # Reaches the module as a non-integer: refused with its own code
        # (an answer of the module has HTTP status 200).
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"set",'
                             b'"ssh_port":340282366920938463463374607431768211456}')

    def port_beyond_32_bits(self):
        return exchange(self.host, http(
            "POST", "/api", [self.auth, "Content-Type: application/x-www-form-urlencoded"],
            b"api=ORVA.Core.Terminal&version=2&method=set&enable_ssh=true&ssh_port=4294967318"))

    def huge_exponent(self):
        return self.json_api(b'{"api":"ORVA.Core.Terminal","version":2,"method":"set",'
                             b'"ssh_port":1e999}')

    def garbage_request_line(self):
        return exchange(self.host, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n")

    def both_length_and_chunked(self):
        return exchange(self.host, http("POST", "/login", [
            "Content-Type: application/json", "Content-Length: 5",
            "Transfer-Encoding: chunked"]) + b"0\r\n\r\n")

    def bad_content_length(self):
        return exchange(self.host, http("POST", "/login", ["Content-Length: 12abc"], b"{}"))

    def unknown_method(self):
        return exchange(self.host, http("BREW", "/api", [self.auth]))

    def path_traversal(self):
        return exchange(self.host, http("GET", "/%2e%2e/%2e%2e/etc/passwd"))

    def slow_client(self):
        """A header sent one byte every 0.4 s: the request deadline ends it
        with 408 or a closed connection, and the host serves others meanwhile."""
        sock = self.host.raw(timeout=REQUEST_TIMEOUT * 5)
        data = http("GET", "/healthz")
        result = {}

        def trickle():
            start = time.monotonic()
            try:
                for byte in data[:-4]:
                    sock.sendall(bytes([byte]))
                    time.sleep(0.4)
                    if time.monotonic() - start > REQUEST_TIMEOUT * 4:
                        break
            except OSError:
                pass

        sender = threading.Thread(target=trickle)
        sender.start()
        start = time.monotonic()
        time.sleep(0.5)
        result["served meanwhile"] = self.host.healthy()
        status, _, body = rh.read_response(sock, timeout=REQUEST_TIMEOUT * 5)
        waited = time.monotonic() - start
        sock.close()
        sender.join()
        if not result["served meanwhile"] or waited > REQUEST_TIMEOUT * 3:
            return "not served meanwhile or not cut (%.1fs)" % waited, None
        return (CLOSED, None) if status is None else (status, rh.error_code(body))

    def many_idle_connections(self):
        """MAX_CONNECTIONS idle connections from one address: those over the
        per-address cap are refused at once (503, 1011), and so is one more;
        the idle ones are closed by the idle deadline, then the host serves
        again."""
        idle = [self.host.raw() for _ in range(MAX_CONNECTIONS)]
        try:
            # On a busy machine the host may take a while to accept them all.
            give_up = time.monotonic() + 5
            while True:
                answer = exchange(self.host, http("GET", "/healthz"))
                if answer[0] == 503 or time.monotonic() > give_up:
                    break
                time.sleep(0.1)
            deadline = time.monotonic() + REQUEST_TIMEOUT * 4
            closed = 0
            for sock in idle:
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    # A refused one has its 503 to read first.
                    for _ in range(64):
                        if sock.recv(4096) == b"":
                            closed += 1
                            break
                except (socket.timeout, ConnectionResetError):
                    closed += isinstance(sys.exc_info()[1], ConnectionResetError)
            if closed != len(idle):
                return "%d of %d idle connections closed" % (closed, len(idle)), None
            return answer
        finally:
            for sock in idle:
                sock.close()


# name, expected (status, host code); module refusals are (200, 2402).
TABLE = [
    ("header_over_anonymous_limit", {(431, 1008), (413, 1008)}),
    ("header_over_authenticated_limit", {(431, 1008), (413, 1008)}),
    ("many_headers", {(431, 1008), (413, 1008)}),
    ("body_over_anonymous_limit", {(413, 1008)}),
    ("body_over_authenticated_limit", {(413, 1008)}),
    ("chunked_over_anonymous_limit", {(413, 1008)}),
    ("chunked_over_authenticated_limit", {(413, 1008)}),
    ("bad_percent_escape", {(400, 1007)}),
    ("truncated_percent_escape", {(400, 1007)}),
    ("percent_escape_in_form_body", {(400, 1007)}),
    ("invalid_utf8_in_query", {(400, 1007)}),
    ("overlong_utf8_in_query", {(400, 1007)}),
    ("nul_in_query", {(400, 1007)}),
    ("invalid_utf8_in_json", {(400, 1007)}),
    ("lone_surrogate_escape_in_json", {(400, 1007)}),
    ("deeply_nested_json", {(400, 1007)}),
    ("json_not_an_object", {(400, 1007)}),
    ("json_trailing_garbage", {(400, 1007)}),
    ("duplicate_query_parameter", {(400, 1007)}),
    ("duplicate_query_and_body_parameter", {(400, 1007)}),
    ("duplicate_json_member", {(400, 1007)}),
    ("version_beyond_64_bits", {(400, 1007)}),
    ("port_beyond_64_bits", {(200, 2402)}),
    ("port_beyond_32_bits", {(200, 2402)}),
    ("huge_exponent", {(400, 1007)}),
    ("garbage_request_line", {(400, 1007)}),
    ("both_length_and_chunked", {(400, 1007)}),
    ("bad_content_length", {(400, 1007)}),
    ("unknown_method", {(405, 1006)}),
    ("path_traversal", {(404, None)}),
    ("slow_client", {(CLOSED, None), (408, 1010)}),
    ("many_idle_connections", {(503, 1011)}),
]


def main():
    host = rh.Host(["--request-timeout", str(REQUEST_TIMEOUT),
                    "--max-connections", str(MAX_CONNECTIONS)], threads=2)
    rows = []
    try:
        if not host.healthy():
            raise rh.HostError("host not serving at start")
        before = rh.tree_hash(host.root)
        cases = Cases(host)
        for name, expected in TABLE:
            try:
                got = getattr(cases, name)()
            except (OSError, AssertionError) as e:
                got = ("error: %r" % e, None)
            serving = host.healthy()
            rows.append((name, got, expected, serving))
        after = rh.tree_hash(host.root)
        alive = host.alive()
    finally:
        exit_status = host.stop()
        reports = host.sanitizer_reports()
        log = host.log()
        host.cleanup()

    failures = 0
    width = max(len(name) for name, *_ in rows)
    print("%-*s  %-14s %-22s %s" % (width, "case", "answer", "expected", "host serving after"))
    for name, got, expected, serving in rows:
        ok = tuple(got) in expected and serving
        failures += not ok
        print("%-*s  %-14s %-22s %s%s" % (width, name, "%s %s" % got,
                                          " or ".join("%s %s" % e for e in sorted(expected, key=str)),
                                          "yes" if serving else "NO", "" if ok else "   <- MISMATCH"))
    token_logged = host.token in log
    print("root directory unchanged: %s; admin token in the log: %s" %
          ("yes" if before == after else "NO", "YES" if token_logged else "no"))
    print("host: exit status %s, sanitizer reports %d" % (exit_status, len(reports)))
    print("hostile input: %d of %d cases answered as expected" % (len(rows) - failures, len(rows)))
    if reports:
        print("\n".join(reports[:10]))
    if before != after or not alive or exit_status != 0 or reports or failures or token_logged:
        if failures:
            print(log[-3000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

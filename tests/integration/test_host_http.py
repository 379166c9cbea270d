"""The host over HTTP with the test modules (ORVA.Test.Echo and friends):
loading, dispatch, parameter decoding, authentication and limits."""

import http.client
import json
import os
import pty
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from host_harness import (HOST_BIN, Host, TEST_MODULES_DIR, WEB_DIR, error_code,
                          read_http_response)

ECHO = "ORVA.Test.Echo"


def run_on_terminal(root):
    """Starts a host on `root` with a terminal as its standard output, reads
    what it prints until it listens (bounded), stops it: the lines."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [HOST_BIN, "--port", "0", "--root", root, "--modules", TEST_MODULES_DIR, "--web", WEB_DIR,
         "--threads", "1"], stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    text = b""
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline and b"listening on" not in text:
            if select.select([master], [], [], 0.2)[0]:
                try:
                    text += os.read(master, 4096)
                except OSError:
                    break
        # The login link follows the "listening" line at once, when there is one.
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    text += os.read(master, 4096)
                except OSError:
                    break
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        os.close(master)
    return text.decode(errors="replace").replace("\r", "").splitlines()


class HostTestCase(unittest.TestCase):
    EXTRA_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.host = Host(TEST_MODULES_DIR, cls.EXTRA_ARGS)

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        log = cls.host.log()
        cls.host.cleanup()
        if status != 0:
            raise AssertionError("host exited with %r on SIGTERM\n%s" % (status, log))

    def assertHostError(self, result, status, code):
        got_status, body = result
        self.assertEqual((got_status, error_code(body)), (status, code), body)

    def set_calls(self):
        status, body = self.host.api(ECHO, 1, "list")
        self.assertEqual(status, 200, body)
        return body["data"]["set_calls"]


class LoaderTest(HostTestCase):
    def test_good_module_served_despite_broken_neighbours(self):
        status, body = self.host.api("ORVA.Host", 1, "list")
        self.assertEqual(status, 200)
        rows = {(r["api"], r["version"], r["method"]) for r in body["data"]}
        self.assertIn((ECHO, 1, "get"), rows)
        self.assertIn((ECHO, 1, "set"), rows)
        self.assertIn(("ORVA.Test.Shadow", 1, "get"), rows)
        self.assertIn(("ORVA.Host", 1, "list"), rows)
        self.assertFalse(any(api == "ORVA.Test.NoTable" for api, _, _ in rows))

        # The first module's row wins; the repeated row was refused.
        status, body = self.host.api(ECHO, 1, "get", {"x": "1"})
        self.assertEqual((status, body["data"]["x"]["type"]), (200, "int"))
        status, body = self.host.api("ORVA.Test.Shadow", 1, "get")
        self.assertEqual((status, body["data"]), (200, "shadow"))
        # Its module declares its reads non-blocking: answered on the I/O thread.
        self.assertTrue(self.host.wait_for_log("shadow get on thread orva-io"))

    def test_load_problems_and_served_rows_are_logged(self):
        log = self.host.log()
        self.assertIn("module ORVA.Test.NoTable.so has no GetAPITable: ", log)
        self.assertIn("undefined symbol: GetAPITable", log)  # dlerror()'s text
        self.assertIn(
            "module ORVA.Test.Shadow.so: duplicate row refused: ORVA.Test.Echo version 1 method get",
            log)
        self.assertIn("serving ORVA.Test.Echo version 1 method get", log)
        self.assertIn("serving ORVA.Test.Shadow version 1 method get", log)


class DispatchTest(HostTestCase):
    def test_unknown_names_and_bad_requests(self):
        cases = [
            ({"api": "No.Such", "version": "1", "method": "get"}, 404, 1001),
            ({"api": ECHO, "version": "9", "method": "get"}, 404, 1002),
            ({"api": ECHO, "version": "1", "method": "nope"}, 404, 1003),
            ({"version": "1", "method": "get"}, 400, 1007),
            ({"api": ECHO, "method": "get"}, 400, 1007),
            ({"api": ECHO, "version": "abc", "method": "get"}, 400, 1007),
            ({"api": ECHO, "version": "1099511627776", "method": "get"}, 400, 1007),
            ({"api": ECHO, "version": "1"}, 400, 1007),
            ({"api": "1", "version": "1", "method": "get"}, 400, 1007),  # api decodes to a number
        ]
        for fields, status, code in cases:
            with self.subTest(fields=fields):
                path = "/api?" + urllib.parse.urlencode(fields)
                got, _, body = self.host.request("GET", path, headers=self.host.bearer())
                self.assertEqual((got, error_code(body)), (status, code), body)

    def test_module_answers_pass_as_they_are(self):
        status, body = self.host.api(ECHO, 1, "fail", {"code": "2403"})
        # A failed change is undone by the host, which says so beside the
        # module's own answer.
        self.assertEqual((status, body),
                         (200, {"success": False, "error": {"code": 2403}, "restored": True}))
        status, body = self.host.api(ECHO, 2, "get", {"a": "true"}, encoding="json")
        self.assertEqual(status, 200)
        self.assertEqual(body["data"]["a"], {"type": "string", "is_int": False, "value": "true"})

    def test_misbehaving_entry_functions_get_1012_and_the_host_lives_on(self):
        for method in ("throw", "throw_int", "silent", "twice"):
            with self.subTest(method=method):
                self.assertHostError(self.host.api(ECHO, 1, method, http_method="POST"), 500, 1012)
        self.assertTrue(self.host.alive())
        self.assertEqual(self.host.api(ECHO, 1, "get")[0], 200)
        log = self.host.log()
        self.assertIn("ORVA.Test.Echo version 1 method throw threw an exception (0 answers): echo threw",
                      log)
        self.assertIn("method throw_int threw an unknown exception", log)
        self.assertIn("method silent did not give one answer (0 answers)", log)
        self.assertIn("method twice did not give one answer (2 answers)", log)

    def test_state_changes_of_one_api_never_overlap(self):
        # The echo module's "set" reads, sleeps, then writes its count: any
        # overlap of two calls would lose one.
        before = self.set_calls()
        calls, workers = 10, 6
        failures = []

        def run():
            conn = self.host.connection()
            for _ in range(calls):
                status, body = self.host.api(ECHO, 1, "set", conn=conn)
                if status != 200:
                    failures.append(body)
            conn.close()

        threads = [threading.Thread(target=run) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.set_calls(), before + calls * workers)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = self.host.connection()
        for i in range(20):
            status, body = self.host.api(ECHO, 1, "get", {"i": str(i)}, conn=conn)
            self.assertEqual((status, body["data"]["i"]["value"]), (200, i))
        conn.close()



class WireBytesTest(HostTestCase):
    """The bytes of answers as a client reads them: status line, fields in
    their order, body; keep-alive, close, 100-continue and HEAD."""

    # Fields the host adds last to every answer over TLS.
    TLS_FIELDS = ""

    def json_answer(self, status_line, body, connection=None):
        """The exact bytes of a JSON answer of the host."""
        head = (status_line + "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\n" % len(body))
        if connection:
            head += "Connection: %s\r\n" % connection
        return (head + self.TLS_FIELDS + "\r\n" + body).encode()

    def read_exactly(self, sock, count):
        sock.settimeout(30)
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def assertAnswers(self, sock, request, expected):
        sock.sendall(request)
        self.assertEqual(self.read_exactly(sock, len(expected)), expected)

    def assertClosed(self, sock):
        sock.settimeout(10)
        try:
            self.assertEqual(sock.recv(1), b"")
        except ConnectionResetError:
            pass

    def test_answers_of_every_kind_keep_their_bytes_on_one_connection(self):
        auth = "Authorization: Bearer %s\r\n" % self.host.token
        get = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        echo = ('{"success":true,"data":{"x":{"is_int":false,"type":"string","value":"abc"}}}')
        cases = [
            ((get % "/healthz") + "\r\n",
             self.json_answer("HTTP/1.1 200 OK", '{"success":true,"data":"ok"}')),
            ((get % ("/api?api=%s&version=1&method=get&x=abc" % ECHO)) + auth + "\r\n",
             self.json_answer("HTTP/1.1 200 OK", echo)),
            ((get % "/api?api=No.Such&version=1&method=get") + auth + "\r\n",
             self.json_answer("HTTP/1.1 404 Not Found", '{"success":false,"error":{"code":1001}}')),
            ((get % ("/api?api=%s&version=1&method=get" % ECHO)) + "\r\n",
             self.json_answer("HTTP/1.1 401 Unauthorized", '{"success":false,"error":{"code":1004}}')),
            ("POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
             self.json_answer("HTTP/1.1 405 Method Not Allowed",
                         '{"success":false,"error":{"code":1006}}')),
            # HEAD: the answer to GET without its body, also for JSON answers.
            ("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             self.json_answer("HTTP/1.1 200 OK", '{"success":true,"data":"ok"}')[:-28]),
            ("HEAD /api?api=%s&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n"
             % (ECHO, auth),
             self.json_answer("HTTP/1.1 405 Method Not Allowed",
                              '{"success":false,"error":{"code":1006}}')[:-39]),
            ("HEAD /no-such-file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             ("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n" + self.TLS_FIELDS +
              "\r\n").encode()),
        ]
        sock = self.host.raw_socket()
        try:
            for request, expected in cases:
                self.assertAnswers(sock, request.encode(), expected)
            # 100-continue, then the answer.
            body = "api=%s&version=1&method=get&x=abc" % ECHO
            sock.sendall(("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
                         .encode())
            self.assertEqual(self.read_exactly(sock, 25), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body.encode())
            self.assertEqual(self.read_exactly(sock, len(self.json_answer("HTTP/1.1 200 OK", echo))),
                             self.json_answer("HTTP/1.1 200 OK", echo))
            # The client's "close" is answered with one, then the host closes.
            self.assertAnswers(
                sock, ((get % "/healthz") + "Connection: close\r\n\r\n").encode(),
                self.json_answer("HTTP/1.1 200 OK", '{"success":true,"data":"ok"}', "close"))
            self.assertClosed(sock)
        finally:
            sock.close()

    def test_http_1_0_keep_alive_and_close(self):
        ok = '{"success":true,"data":"ok"}'
        sock = self.host.raw_socket()
        try:
            self.assertAnswers(sock, b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                               self.json_answer("HTTP/1.0 200 OK", ok, "keep-alive"))
            self.assertAnswers(sock, b"GET /healthz HTTP/1.0\r\n\r\n",
                               self.json_answer("HTTP/1.0 200 OK", ok))
            self.assertClosed(sock)
        finally:
            sock.close()
        sock = self.host.raw_socket()
        try:
            self.assertAnswers(
                sock, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
                self.json_answer("HTTP/1.1 431 Request Header Fields Too Large",
                            '{"success":false,"error":{"code":1008}}', "close"))
            self.assertClosed(sock)
        finally:
            sock.close()

    def test_a_large_answer_to_a_slow_reader_comes_whole(self):
        # More than the socket takes at once while the client does not read:
        # the host writes the rest when it can.
        value = "v" * 600000
        body = "api=%s&version=1&method=get&x=%s" % (ECHO, value)
        expected = self.json_answer("HTTP/1.1 200 OK", '{"success":true,"data":{"x":{"is_int":false,'
                               '"type":"string","value":"%s"}}}' % value)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", self.host.port))
        if self.host.scheme == "https":
            sock = self.host.tls_context().wrap_socket(sock, server_hostname="127.0.0.1")
        try:
            sock.sendall(("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: %d\r\n\r\n" % (self.host.token, len(body)) + body)
                         .encode())
            time.sleep(0.3)
            self.assertEqual(self.read_exactly(sock, len(expected)), expected)
            # The connection still serves the next request.
            self.assertAnswers(sock, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               self.json_answer("HTTP/1.1 200 OK", '{"success":true,"data":"ok"}'))
        finally:
            sock.close()



class WireBytesTlsTest(WireBytesTest):
    EXTRA_ARGS = ("--tls", "on")
    TLS_FIELDS = "Strict-Transport-Security: max-age=31536000\r\n"


class ParamsTest(HostTestCase):
    # (text sent in a query or form, JSON type the module sees, isInt(), value)
    TEXT_TABLE = [
        ("true", "bool", False, True),
        ("false", "bool", False, False),
        ("2222", "int", True, 2222),
        ("-1", "int", True, -1),
        ("0", "int", True, 0),
        ("abc", "string", False, "abc"),
        ("", "string", False, ""),
        ("a b&c=d", "string", False, "a b&c=d"),
        ("\u00e9t\u00e9", "string", False, "\u00e9t\u00e9"),
        ('"2222"', "string", False, "2222"),
        ("null", "null", False, None),
        ("1099511627776", "int", False, 1099511627776),  # 2^40: not a 32-bit integer
        ("4294967296", "int", False, 4294967296),
        ("2147483647", "int", True, 2147483647),
        ("1.5", "real", False, 1.5),
        ('{"a":{"b":[1,true]}}', "object", False, {"a": {"b": [1, True]}}),
        ("[1,2]", "array", False, [1, 2]),
        ("1 2", "string", False, "1 2"),  # trailing garbage: not JSON
        ("{bad", "string", False, "{bad"),
        ("True", "string", False, "True"),
    ]

    def check_table(self, encoding):
        params = {"p%d" % i: text for i, (text, _, _, _) in enumerate(self.TEXT_TABLE)}
        status, body = self.host.api(ECHO, 1, "get", params, http_method="POST"
                                     if encoding == "form" else "GET", encoding=encoding)
        self.assertEqual(status, 200, body)
        for i, (text, json_type, is_int, value) in enumerate(self.TEXT_TABLE):
            with self.subTest(text=text):
                got = body["data"]["p%d" % i]
                self.assertEqual((got["type"], got["is_int"]), (json_type, is_int))
                self.assertEqual(json.dumps(got["value"]), json.dumps(value))
        # api, version and method are the host's, not the module's.
        self.assertEqual(set(body["data"]), set(params))

    def test_query_values_are_json_decoded_when_json(self):
        self.check_table("query")

    def test_form_values_are_json_decoded_when_json(self):
        self.check_table("form")

    def test_json_body_keeps_its_types(self):
        params = {"b": True, "i": 2222, "s": "abc", "n": None, "big": 2 ** 40,
                  "o": {"x": {"y": 1}}, "numeric_string": "2222"}
        status, body = self.host.api(ECHO, 1, "get", params, encoding="json")
        self.assertEqual(status, 200, body)
        types = {k: (v["type"], v["is_int"]) for k, v in body["data"].items()}
        self.assertEqual(types, {"b": ("bool", False), "i": ("int", True),
                                 "s": ("string", False), "n": ("null", False),
                                 "big": ("int", False), "o": ("object", False),
                                 "numeric_string": ("string", False)})
        self.assertEqual(body["data"]["o"]["value"], {"x": {"y": 1}})

    def test_query_and_body_combine(self):
        path = "/api?api=%s&version=1&method=get&q=1" % ECHO
        headers = dict(self.host.bearer(), **{"Content-Type": "application/json"})
        status, _, body = self.host.request("POST", path, '{"b":2}', headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(set(body["data"]), {"q", "b"})

    def test_malformed_parameters_are_refused_with_1007(self):
        base = "api=%s&version=1&method=get" % ECHO
        json_headers = dict(self.host.bearer(), **{"Content-Type": "application/json"})
        form_headers = dict(self.host.bearer(),
                            **{"Content-Type": "application/x-www-form-urlencoded"})
        cases = [
            ("GET", "/api?" + base + "&a=1&a=2", None, self.host.bearer()),
            ("GET", "/api?" + base + "&method=get", None, self.host.bearer()),
            ("GET", "/api?" + base + "&a=%zz", None, self.host.bearer()),
            ("GET", "/api?" + base + "&a=%e", None, self.host.bearer()),
            ("GET", "/api?" + base + "&a=%ff", None, self.host.bearer()),
            ("GET", "/api?" + base + "&a=%ed%a0%80", None, self.host.bearer()),
            ("GET", "/api?" + base + "&a=%00", None, self.host.bearer()),
            ("GET", "/api?" + base + "&=x", None, self.host.bearer()),
            ("POST", "/api", base + "&a=%zz", form_headers),
            ("POST", "/api?" + base, "[1,2]", json_headers),
            ("POST", "/api?" + base, '{"a":1} trailing', json_headers),
            ("POST", "/api?" + base, '{"a":1,"a":2}', json_headers),
            ("POST", "/api?" + base, '{"a":1', json_headers),
            ("POST", "/api?" + base, b'{"a":"\xff"}', json_headers),
            ("POST", "/api?" + base, "[" * 100 + "]" * 100, json_headers),
            ("POST", "/api?" + base, '{"a":' + "[" * 100 + "]" * 100 + "}", json_headers),
            ("POST", "/api", json.dumps({"api": ECHO, "version": "1", "method": "get"}),
             json_headers),
            ("POST", "/api?" + base, "a=1", dict(self.host.bearer(),
                                                 **{"Content-Type": "text/plain"})),
        ]
        for method, path, body, headers in cases:
            with self.subTest(path=path, body=body):
                status, _, answer = self.host.request(method, path, body, headers)
                self.assertEqual((status, error_code(answer)), (400, 1007), answer)


class AuthTest(HostTestCase):
    def test_get_login_names_the_token_file_the_host_uses(self):
        status, _, body = self.host.request("GET", "/login")
        self.assertEqual(status, 200)
        self.assertEqual(body["data"],
                         {"token_file": os.path.join(os.path.realpath(self.host.root),
                                                     "var/lib/webapi/admin.token")})

    def cookie_headers(self, cookie, csrf=None):
        headers = {"Cookie": cookie}
        if csrf is not None:
            headers["X-CSRF-Token"] = csrf
        return headers

    def login(self):
        status, headers, body = self.host.request(
            "POST", "/login", json.dumps({"token": self.host.token}),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        cookie = headers["set-cookie"]
        return cookie.split(";")[0], body["data"]["csrf"], cookie

    def test_token_file_is_private_and_shown_on_a_terminal_only(self):
        path = os.path.join(self.host.root, "var/lib/webapi/admin.token")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertRegex(self.host.token, r"^[0-9a-f]{64}$")
        # Standard output is a pipe here (a journal, say): no token on it,
        # only where the file is, in the log.
        self.assertIsNone(self.host.open_line)
        self.assertIn("new admin token in " + path, self.host.log())
        self.assertNotIn(self.host.token, self.host.log())

        # On a terminal, the first start shows the login link; a second start
        # on the same root (the first one stopped: one host per root) keeps
        # the token and shows nothing.
        tmp = tempfile.mkdtemp(prefix="orva-host-test-")
        root = os.path.join(tmp, "root")
        try:
            for first in (True, False):
                with self.subTest(first=first):
                    lines = run_on_terminal(root)
                    token_file = os.path.join(root, "var/lib/webapi/admin.token")
                    with open(token_file) as f:
                        token = f.read().strip()
                    opens = [l for l in lines if l.startswith("open ")]
                    self.assertEqual(len(opens), 1 if first else 0, lines)
                    if first:
                        self.assertRegex(opens[0], r"^open http://127\.0\.0\.1:\d+/#token=" + token + "$")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_a_new_token_in_the_file_works_at_once_and_the_old_one_stops(self):
        host = Host(TEST_MODULES_DIR)
        try:
            path = os.path.join(host.root, "var/lib/webapi/admin.token")
            old = host.token
            for how in ("replaced", "edited in place"):
                with self.subTest(how=how):
                    new = os.urandom(32).hex()
                    if how == "replaced":
                        tmp = path + ".new"
                        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                        os.write(fd, (new + "\n").encode())
                        os.close(fd)
                        os.replace(tmp, path)
                    else:
                        with open(path, "r+") as f:
                            f.write(new + "\n")
                    # The new one at once, on the first try.
                    self.assertEqual(host.api(ECHO, 1, "get", headers=host.bearer(new))[0], 200)
                    status, _, _ = host.request("POST", "/login", json.dumps({"token": new}),
                                                {"Content-Type": "application/json"})
                    self.assertEqual(status, 200)
                    # The old one is refused from then on.
                    self.assertHostError(host.api(ECHO, 1, "get", headers=host.bearer(old)),
                                         401, 1004)
                    old = new
            self.assertIn("admin token reloaded from " + path, host.log())
            self.assertNotIn(old, host.log())
        finally:
            self.assertEqual(host.stop(), 0)
            host.cleanup()

    def test_calls_without_valid_credentials_are_refused_and_change_nothing(self):
        before = self.set_calls()
        cases = [
            ({}, 401, 1004),
            ({"Authorization": "Bearer " + "0" * 64}, 401, 1004),
            ({"Authorization": "Basic Zm9vOmJhcg=="}, 401, 1004),
            ({"Cookie": "orva_session=" + "1" * 64}, 401, 1004),
        ]
        for headers, status, code in cases:
            for http_method in ("GET", "POST"):
                with self.subTest(headers=headers, http_method=http_method):
                    method = "get" if http_method == "GET" else "set"
                    self.assertHostError(self.host.api(ECHO, 1, method, headers=headers,
                                                       http_method=http_method), status, code)
        # "set" over GET, even with the right token.
        self.assertHostError(self.host.api(ECHO, 1, "set", http_method="GET"), 405, 1006)
        self.assertHostError(self.host.api(ECHO, 1, "throw", http_method="GET"), 405, 1006)
        self.assertEqual(self.set_calls(), before)
        # Other verbs.
        status, _, body = self.host.request("PUT", "/api?api=%s&version=1&method=set" % ECHO,
                                            headers=self.host.bearer())
        self.assertEqual((status, error_code(body)), (405, 1006))
        self.assertIn("wrong bearer token from 127.0.0.1", self.host.log())

    def test_browser_session_needs_its_csrf_header(self):
        status, headers, body = self.host.request(
            "POST", "/login", json.dumps({"token": "f" * 64}), {"Content-Type": "application/json"})
        self.assertEqual((status, error_code(body)), (401, 1004))
        self.assertNotIn("set-cookie", headers)

        cookie, csrf, set_cookie = self.login()
        self.assertRegex(set_cookie,
                         r"^orva_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict$")
        self.assertRegex(csrf, r"^[0-9a-f]{64}$")
        before = self.set_calls()
        self.assertHostError(self.host.api(ECHO, 1, "set", headers=self.cookie_headers(cookie)),
                             403, 1005)
        self.assertHostError(self.host.api(ECHO, 1, "get", headers=self.cookie_headers(cookie)),
                             403, 1005)
        self.assertHostError(self.host.api(ECHO, 1, "set",
                                           headers=self.cookie_headers(cookie, "0" * 64)), 403, 1005)
        self.assertHostError(self.host.api(ECHO, 1, "set", http_method="GET",
                                           headers=self.cookie_headers(cookie, csrf)), 405, 1006)
        self.assertEqual(self.set_calls(), before)
        self.assertEqual(self.host.api(ECHO, 1, "set", headers=self.cookie_headers(cookie, csrf)),
                         (200, {"success": True, "data": None}))
        self.assertEqual(self.set_calls(), before + 1)

        # A reloaded page recovers its CSRF token from the cookie alone.
        status, _, body = self.host.request("GET", "/session", headers={"Cookie": cookie})
        self.assertEqual((status, body["data"]["csrf"]), (200, csrf))

        # Logout needs the CSRF header too, then the session is gone.
        status, _, body = self.host.request("POST", "/logout", headers={"Cookie": cookie})
        self.assertEqual((status, error_code(body)), (403, 1005))
        status, headers, _ = self.host.request("POST", "/logout",
                                               headers=self.cookie_headers(cookie, csrf))
        self.assertEqual(status, 200)
        self.assertIn("Max-Age=0", headers["set-cookie"])
        self.assertHostError(self.host.api(ECHO, 1, "get",
                                           headers=self.cookie_headers(cookie, csrf)), 401, 1004)
        status, _, body = self.host.request("GET", "/session", headers={"Cookie": cookie})
        self.assertEqual((status, error_code(body)), (401, 1004))

    def test_cookie_posts_from_another_origin_are_refused(self):
        cookie, csrf, _ = self.login()
        before = self.set_calls()
        port = self.host.port
        cases = [
            ("http://evil.example", 403, 1019),
            ("http://127.0.0.1:%d.evil.example" % port, 403, 1019),
            ("http://127.0.0.1:%d" % (port + 1), 403, 1019),
            ("null", 403, 1019),
            ("http://127.0.0.1:%d" % port, 200, None),
            ("HTTP://127.0.0.1:%d" % port, 200, None),
        ]
        for origin, status, code in cases:
            with self.subTest(origin=origin):
                headers = dict(self.cookie_headers(cookie, csrf), Origin=origin)
                self.assertHostError(self.host.api(ECHO, 1, "set", headers=headers), status, code)
        self.assertEqual(self.set_calls(), before + 2)
        # A bearer call is no browser's: Origin does not matter there.
        headers = dict(self.host.bearer(), Origin="http://evil.example")
        self.assertEqual(self.host.api(ECHO, 1, "set", headers=headers)[0], 200)

    def test_session_ends_when_idle(self):
        idle = Host(TEST_MODULES_DIR, ["--session-idle", "1"])
        try:
            status, headers, body = idle.request("POST", "/login",
                                                 json.dumps({"token": idle.token}),
                                                 {"Content-Type": "application/json"})
            self.assertEqual(status, 200)
            cookie = headers["set-cookie"].split(";")[0]
            csrf = body["data"]["csrf"]
            self.assertEqual(idle.api(ECHO, 1, "get", headers=self.cookie_headers(cookie, csrf))[0],
                             200)
            time.sleep(2.5)
            self.assertHostError(idle.api(ECHO, 1, "get",
                                          headers=self.cookie_headers(cookie, csrf)), 401, 1004)
        finally:
            self.assertEqual(idle.stop(), 0)
            idle.cleanup()

    def test_page_login_and_health_need_no_credentials(self):
        status, headers, body = self.host.request("GET", "/")
        if status == 200:  # the page's files are there
            self.assertTrue(headers["content-type"].startswith("text/html"))
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertEqual(headers["content-security-policy"], "default-src 'self'")
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            self.assertEqual(headers["x-frame-options"], "DENY")
            self.assertEqual(headers["referrer-policy"], "no-referrer")
            status, headers, _ = self.host.request("HEAD", "/index.html")
            self.assertEqual(status, 200)
        for path in ("/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/.git/config",
                     "/nothing.js"):
            with self.subTest(path=path):
                self.assertEqual(self.host.request("GET", path)[0], 404)
        status, _, body = self.host.request("GET", "/healthz")
        self.assertEqual((status, body), (200, {"success": True, "data": "ok"}))
        status, _, body = self.host.request("POST", "/index.html")
        self.assertEqual((status, error_code(body)), (405, 1006))


class WebDirLinkTest(unittest.TestCase):
    """A hard link in the page's directory to a file of the machine, and a
    file of another owner there, answer 404 through the real host."""

    def test_hard_links_and_foreign_files_are_not_served(self):
        tmp = tempfile.mkdtemp(prefix="orva-web-links-")
        try:
            web = os.path.join(tmp, "web")
            os.mkdir(web)
            with open(os.path.join(web, "index.html"), "w") as f:
                f.write("<p>page</p>")
            secret = os.path.join(tmp, "shadow")
            with open(secret, "w") as f:
                f.write("root:$y$secret:19000::::::\n")
            os.chmod(secret, 0o600)
            os.link(secret, os.path.join(web, "shadow.txt"))
            with open(os.path.join(web, "foreign.txt"), "w") as f:
                f.write("not the owner's")
            if os.geteuid() == 0:
                os.chown(os.path.join(web, "foreign.txt"), 65534, 65534)
            host = Host(TEST_MODULES_DIR, ("--web", web))
            try:
                self.assertEqual(host.request("GET", "/")[0], 200)
                status, _, body = host.request("GET", "/shadow.txt")
                self.assertEqual(status, 404)
                self.assertNotIn("secret", str(body))
                if os.geteuid() == 0:
                    self.assertEqual(host.request("GET", "/foreign.txt")[0], 404)
            finally:
                host.stop()
                host.cleanup()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def login_from(host, token, source="127.0.0.1"):
    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30,
                                      source_address=(source, 0))
    try:
        status, _, body = host.request("POST", "/login", json.dumps({"token": token}),
                                       {"Content-Type": "application/json"}, conn)
    finally:
        conn.close()
    return status, body


class ThrottleTest(HostTestCase):
    def login(self, token, source="127.0.0.1"):
        return login_from(self.host, token, source)

    def test_wrong_attempts_are_slowed_and_the_right_token_always_works(self):
        for _ in range(5):
            status, body = self.login("e" * 64)
            self.assertEqual((status, error_code(body)), (401, 1004))
        # Wrong attempts from this address are now refused unchecked ...
        status, body = self.login("e" * 64)
        self.assertEqual((status, error_code(body)), (429, 1009))
        self.assertHostError(self.host.api(ECHO, 1, "get", headers=self.host.bearer("d" * 64)),
                             429, 1009)
        # ... but the right token is let in at once, on both routes.
        self.assertEqual(self.login(self.host.token)[0], 200)
        self.assertEqual(self.host.api(ECHO, 1, "get")[0], 200)
        self.assertIn("failed login from 127.0.0.1", self.host.log())
        self.assertIn("failed login from 127.0.0.1 refused: too many failures", self.host.log())


class ThrottleBurstTest(HostTestCase):
    def login(self, token, source="127.0.0.1"):
        return login_from(self.host, token, source)

    def test_a_burst_from_many_addresses_does_not_lock_the_administrator_out(self):
        # 105 wrong logins from 21 loopback addresses pass the global cap.
        refused = 0
        for i in range(21):
            for _ in range(5):
                status, _ = self.login("c" * 64, source="127.0.1.%d" % (i + 1))
                refused += status == 429
        status, body = self.login("c" * 64, source="127.0.2.1")
        self.assertEqual((status, error_code(body)), (429, 1009))  # the cap holds for guesses
        for source in ("127.0.0.1", "127.0.1.1", "127.0.2.1"):
            with self.subTest(source=source):
                self.assertEqual(self.login(self.host.token, source)[0], 200)
        self.assertEqual(self.host.api(ECHO, 1, "get")[0], 200)
        self.assertGreater(refused, 0)


def send_chunks_until_answer(sock, chunk, count):
    """Sends `count` chunks of a chunked body, stopping early once the server
    has answered (or closed)."""
    for _ in range(count):
        readable, _, _ = select.select([sock], [], [], 0)
        if readable:
            return
        try:
            sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        except (BrokenPipeError, ConnectionResetError):
            return
    try:
        sock.sendall(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass


class LimitsTest(HostTestCase):
    EXTRA_ARGS = ("--request-timeout", "2")

    def send(self, data, sock=None):
        sock = sock or self.host.raw_socket()
        sock.sendall(data)
        return sock

    def auth_line(self):
        return ("Authorization: Bearer %s\r\n" % self.host.token).encode()

    def test_oversized_headers(self):
        pad = b"X-Pad: " + b"a" * 10000 + b"\r\n"
        sock = self.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pad + b"\r\n")
        status, headers, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (431, 1008))
        self.assertEqual(headers.get("connection"), "close")
        sock.close()

        # Once a connection has authenticated, its headers may be larger.
        sock = self.host.raw_socket()
        api = b"GET /api?api=ORVA.Test.Echo&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        self.send(api + self.auth_line() + b"\r\n", sock)
        self.assertEqual(read_http_response(sock)[0], 200)
        self.send(api + self.auth_line() + pad + b"\r\n", sock)
        self.assertEqual(read_http_response(sock)[0], 200)
        big = b"X-Pad: " + b"a" * 70000 + b"\r\n"
        self.send(api + self.auth_line() + big + b"\r\n", sock)
        status, _, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (431, 1008))
        sock.close()
        self.assertIn("request header from 127.0.0.1 too large", self.host.log())

    def test_oversized_bodies(self):
        # Before authentication: 16 KiB.
        sock = self.send(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 20000\r\n\r\n")
        status, _, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (413, 1008))
        sock.close()
        # Authenticated: 1 MiB; a 100 KiB body is fine.
        pad = json.dumps({"api": "ORVA.Test.Echo", "version": 1, "method": "list",
                          "pad": "a" * 100000}).encode()
        sock = self.send(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                         self.auth_line() + b"Content-Length: %d\r\n\r\n" % len(pad) + pad)
        self.assertEqual(read_http_response(sock)[0], 200)
        self.send(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  self.auth_line() + b"Content-Length: 2000000\r\n\r\n", sock)
        status, _, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (413, 1008))
        sock.close()
        # An unauthenticated /api call gets the small limit too.
        sock = self.send(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 100000\r\n\r\n")
        self.assertEqual(read_http_response(sock)[0], 413)
        sock.close()

    def test_chunked_bodies_over_the_cap(self):
        sock = self.send(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
        send_chunks_until_answer(sock, b"a" * 1024, 64)
        status, _, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (413, 1008))
        sock.close()

        sock = self.send(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                         self.auth_line() + b"Transfer-Encoding: chunked\r\n\r\n")
        send_chunks_until_answer(sock, b"a" * 65536, 40)
        status, _, body = read_http_response(sock)
        self.assertEqual((status, error_code(body)), (413, 1008))
        sock.close()

        # A chunked body within the cap is served.
        payload = json.dumps({"api": "ORVA.Test.Echo", "version": 1, "method": "get",
                              "x": 5}).encode()
        sock = self.send(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                         self.auth_line() + b"Transfer-Encoding: chunked\r\n\r\n")
        send_chunks_until_answer(sock, payload, 1)
        status, _, body = read_http_response(sock)
        self.assertEqual((status, body["data"]["x"]["value"]), (200, 5))
        sock.close()

    def test_slow_client_is_cut_at_the_deadline(self):
        sock = self.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
        status, _, body = read_http_response(sock, timeout=30)
        self.assertEqual((status, error_code(body)), (408, 1010))
        sock.settimeout(30)
        self.assertEqual(sock.recv(100), b"")  # and closed
        sock.close()
        # Trickling bytes does not extend the deadline.
        sock = self.send(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n")
        started = time.monotonic()
        answered = None
        while time.monotonic() - started < 30:
            readable, _, _ = select.select([sock], [], [], 0.3)
            if readable:
                answered = read_http_response(sock)
                break
            try:
                sock.sendall(b"a")
            except (BrokenPipeError, ConnectionResetError):
                break
        self.assertIsNotNone(answered)
        self.assertEqual((answered[0], error_code(answered[2])), (408, 1010))
        sock.close()
        self.assertIn("request from 127.0.0.1 timed out", self.host.log())

    def test_idle_keep_alive_connection_is_closed_quietly(self):
        sock = self.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(read_http_response(sock)[0], 200)
        sock.settimeout(30)
        self.assertEqual(sock.recv(100), b"")
        sock.close()

    def test_malformed_requests(self):
        for raw in (b"GARBAGE\r\n\r\n", b"GET /healthz HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"POST /login HTTP/1.1\r\nContent-Length: x\r\n\r\n"):
            with self.subTest(raw=raw):
                sock = self.send(raw)
                status, _, body = read_http_response(sock)
                self.assertEqual((status, error_code(body)), (400, 1007))
                sock.close()
        self.assertTrue(self.host.alive())


def start_echo_call(host, method, sock=None):
    """Sends a POST of the echo module's `method` with the admin token on
    `sock` (a new raw connection by default) and returns the socket unread."""
    sock = sock or host.raw_socket()
    sock.sendall(("POST /api?api=ORVA.Test.Echo&version=1&method=%s HTTP/1.1\r\n"
                  "Host: 127.0.0.1\r\nContent-Length: 0\r\n"
                  "Authorization: Bearer %s\r\n\r\n" % (method, host.token)).encode())
    return sock


class ShutdownTest(unittest.TestCase):
    def test_sigterm_lets_the_call_in_progress_finish(self):
        host = Host(TEST_MODULES_DIR)
        try:
            idle = host.raw_socket()
            busy = host.raw_socket()
            start_echo_call(host, "slow", busy)
            self.assertTrue(host.wait_for_log("echo slow call started", timeout=30))
            host.proc.send_signal(signal.SIGTERM)
            status, headers, body = read_http_response(busy)
            self.assertEqual((status, body["data"]), (200, "slow"))
            self.assertEqual(headers.get("connection"), "close")
            idle.settimeout(30)
            self.assertEqual(idle.recv(100), b"")  # the idle connection is closed
            self.assertEqual(host.proc.wait(timeout=30), 0)
            self.assertIn("stopping on signal 15", host.log())
            busy.close()
            idle.close()
        finally:
            host.stop(check=False)
            host.cleanup()


    def test_sigterm_stops_the_host_even_with_a_stuck_call(self):
        host = Host(TEST_MODULES_DIR)
        try:
            stuck = start_echo_call(host, "stuck")
            self.assertTrue(host.wait_for_log("echo stuck call started", timeout=30))
            host.proc.send_signal(signal.SIGTERM)
            # The call would take a minute; the host must be gone well before.
            self.assertEqual(host.proc.wait(timeout=30), 0)
            self.assertIn("a module call is still running: stopped without waiting for it",
                          host.log())
            self.assertEqual(read_http_response(stuck)[0], None)  # closed, no answer
            stuck.close()
        finally:
            host.stop(check=False)
            host.cleanup()


class SlowCallsTest(HostTestCase):
    """Module calls run off the I/O threads (2 here)."""
    EXTRA_ARGS = ("--workers", "2")

    def start_slow_calls(self, count, method="slow"):
        return [start_echo_call(self.host, method) for _ in range(count)]

    def test_health_pages_and_other_apis_answer_while_slow_changes_run(self):
        # Four one-second changes of one API run one after the other.
        slow = self.start_slow_calls(4)
        self.assertTrue(self.host.wait_for_log("echo slow call started", timeout=30))
        self.assertEqual(self.host.request("GET", "/healthz")[0], 200)
        self.assertEqual(self.host.api("ORVA.Host", 1, "list")[0], 200)
        self.assertEqual(self.host.api("ORVA.Test.Shadow", 1, "get")[0], 200)
        self.assertEqual(self.host.request("GET", "/nothing.js")[0], 404)
        status, _, body = self.host.request("POST", "/login", json.dumps({"token": "a" * 64}),
                                            {"Content-Type": "application/json"})
        self.assertEqual((status, error_code(body)), (401, 1004))
        still_running = len([s for s in slow if not select.select([s], [], [], 0)[0]])
        self.assertGreaterEqual(still_running, 3)
        for sock in slow:
            status, _, body = read_http_response(sock)
            self.assertEqual((status, body["data"]), (200, "slow"))
            sock.close()


    def test_reads_of_the_api_a_change_runs_on_answer_without_waiting_for_it(self):
        slow = self.start_slow_calls(1)
        try:
            self.assertTrue(self.host.wait_for_log("echo slow call started", timeout=30))
            # A read of the same API on the other worker, and the pending
            # record, while the one-second change still runs.
            status, body = self.host.api("ORVA.Test.Echo", 1, "list")
            self.assertEqual((status, body["success"]), (200, True), body)
            status, body = self.host.api("ORVA.Host", 1, "pending")
            self.assertEqual(status, 200, body)
            self.assertEqual(select.select([slow[0]], [], [], 0)[0], [], "the change ended first")
            status, _, body = read_http_response(slow[0])
            self.assertEqual((status, body["data"]), (200, "slow"))
        finally:
            slow[0].close()


class PendingWhileAChangeRunsTest(unittest.TestCase):
    """One I/O thread: asking for the pending change while a change is being
    made must not stall the other clients of that thread."""

    def test_other_clients_are_answered_while_pending_waits_for_the_change(self):
        host = Host(TEST_MODULES_DIR, ("--threads", "1", "--workers", "2"))
        sockets = []
        try:
            sockets.append(start_echo_call(host, "stuck"))
            self.assertTrue(host.wait_for_log("echo stuck call started", timeout=30))
            pending = host.raw_socket()
            sockets.append(pending)
            pending.sendall(("GET /api?api=ORVA.Host&version=1&method=pending HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                             % host.token).encode())
            for _ in range(3):
                health = host.raw_socket()
                sockets.append(health)
                health.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(read_http_response(health, timeout=20)[0], 200)
        finally:
            for sock in sockets:
                sock.close()
            host.stop(check=False)
            host.cleanup()


class BlockingReadTest(unittest.TestCase):
    """One I/O thread: a module's read that blocks runs on a worker, so the
    thread's other clients are answered meanwhile."""

    def test_health_and_other_reads_answer_while_a_read_blocks(self):
        host = Host(TEST_MODULES_DIR, ("--threads", "1", "--workers", "2"))
        sockets = []
        try:
            blocked = host.raw_socket()
            sockets.append(blocked)
            blocked.sendall(("GET /api?api=ORVA.Test.Echo&version=1&method=list&wait_ms=4000 "
                             "HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                             % host.token).encode())
            self.assertTrue(host.wait_for_log("echo list waits 4000 ms", timeout=30))
            health = host.raw_socket()
            sockets.append(health)
            health.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(read_http_response(health, timeout=20)[0], 200)
            self.assertEqual(host.api("ORVA.Test.Echo", 1, "get", {"a": 1})[0], 200)
            # Both answered while the blocked read still waits.
            self.assertEqual(select.select([blocked], [], [], 0)[0], [])
            status, _, body = read_http_response(blocked, timeout=20)
            self.assertEqual((status, body["data"]), (200, {"set_calls": 0}))
        finally:
            for sock in sockets:
                sock.close()
            host.stop(check=False)
            host.cleanup()


class PendingChangeSecretsTest(HostTestCase):
    def test_a_pending_change_keeps_and_shows_no_secret_of_its_call(self):
        secret = "pending-secret-4f1c"
        status, body = self.host.api(ECHO, 1, "set", {"value": 5, "password": secret,
                                                      "confirm_window": 30}, encoding="json")
        self.assertEqual(status, 200, body)
        try:
            expected = {"value": "(hidden)", "password": "(hidden)"}
            self.assertEqual(body["pending"]["params"], expected)
            status, body = self.host.api("ORVA.Host", 1, "pending")
            self.assertEqual((status, body["data"]["params"]), (200, expected))
            for directory, _, names in os.walk(self.host.root):
                for name in names:
                    path = os.path.join(directory, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            self.assertNotIn(secret.encode(), f.read(), path)
        finally:
            self.assertEqual(self.host.api("ORVA.Host", 1, "revert")[0], 200)


class CallQueueTest(HostTestCase):
    """One worker; two calls may wait for it; a request's deadline covers the wait."""
    EXTRA_ARGS = ("--workers", "1", "--call-queue", "2", "--request-timeout", "1")

    def test_a_full_queue_answers_busy_at_once_and_a_long_wait_times_out(self):
        slow = SlowCallsTest.start_slow_calls(self, 1)
        self.assertTrue(self.host.wait_for_log("echo slow call started", timeout=30))
        # Three more while the first runs: two may wait, one is refused at
        # once, whichever of them comes last.
        more = SlowCallsTest.start_slow_calls(self, 3)
        answers = [read_http_response(sock) for sock in more]
        outcomes = sorted((status, error_code(body)) for status, _, body in answers)
        self.assertEqual(outcomes[-1], (503, 1017), outcomes)
        # The second waiter waits two seconds, past its deadline: dropped
        # unrun. The first may just make it.
        self.assertIn((408, 1010), outcomes[:2])
        self.assertTrue(set(outcomes[:2]) <= {(200, None), (408, 1010)}, outcomes)
        # The running call ends past its deadline and is answered.
        status, _, body = read_http_response(slow[0])
        self.assertEqual((status, body["data"]), (200, "slow"))
        for sock in slow + more:
            sock.close()
        self.assertIn("no worker free for a call from 127.0.0.1: answered busy", self.host.log())
        self.assertIn("request from 127.0.0.1 timed out waiting for a worker", self.host.log())


class HostHeaderTest(HostTestCase):
    EXTRA_ARGS = ("--allowed-hosts", "admin.example,192.0.2.7")

    def send_raw(self, host_line, path="/healthz", extra=b""):
        sock = self.host.raw_socket()
        sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n" + host_line + extra + b"\r\n")
        status, _, body = read_http_response(sock)
        sock.close()
        return status, error_code(body)

    def test_only_names_of_this_host_are_served(self):
        port = self.host.port
        cases = [
            (b"Host: 127.0.0.1:%d\r\n" % port, (200, None)),
            (b"Host: localhost\r\n", (200, None)),
            (b"Host: [::1]:%d\r\n" % port, (200, None)),
            (b"Host: admin.example\r\n", (200, None)),
            (b"Host: 192.0.2.7:%d\r\n" % port, (200, None)),
            (b"Host: rebound.evil.example:%d\r\n" % port, (421, 1018)),
            (b"Host: 192.0.2.8\r\n", (421, 1018)),
            (b"", (421, 1018)),  # HTTP/1.1 without a Host header
        ]
        for host_line, expected in cases:
            with self.subTest(host_line=host_line):
                self.assertEqual(self.send_raw(host_line), expected)

    def test_a_rebound_page_cannot_feed_the_throttle(self):
        wrong = b"Authorization: Bearer " + b"b" * 64 + b"\r\n"
        for _ in range(10):
            self.assertEqual(self.send_raw(b"Host: evil.example\r\n", "/api?api=x", wrong),
                             (421, 1018))
        # Refused before its credentials were looked at: none counted.
        self.assertEqual(self.send_raw(b"Host: 127.0.0.1\r\n", "/api?api=x", wrong), (401, 1004))
        self.assertEqual(self.host.log().count("wrong bearer token from 127.0.0.1"), 1)


class SecondHostTest(HostTestCase):
    def start_second(self, args):
        """Runs a second host to its end (bounded): (exit status, its log)."""
        proc = subprocess.run(
            [HOST_BIN, "--modules", TEST_MODULES_DIR, "--web", WEB_DIR] + args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stderr.decode(errors="replace")

    def test_a_second_host_on_the_root_or_the_port_refuses_to_start(self):
        other_root = os.path.join(self.host.tmp, "other-root")
        cases = [
            (["--root", self.host.root, "--port", "0"],
             "another host is already serving the platform root"),
            (["--root", other_root, "--port", str(self.host.port)],
             "cannot listen on 127.0.0.1:%d" % self.host.port),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, log = self.start_second(args)
                self.assertNotEqual(status, 0, log)
                self.assertIn(message, log)
        # Refused the port, it changed nothing: the new root is as empty as
        # it made it (no seeded platform files, no token).
        self.assertEqual(os.listdir(other_root), [])
        # The first one serves on, alone: every login works.
        for _ in range(20):
            status, _, _ = self.host.request("POST", "/login",
                                             json.dumps({"token": self.host.token}),
                                             {"Content-Type": "application/json"})
            self.assertEqual(status, 200)


class FairnessTest(HostTestCase):
    """Idle and slow clients from one address leave room for the others."""
    EXTRA_ARGS = ("--request-timeout", "3")

    def test_idle_and_slowloris_sockets_from_one_address_starve_no_one(self):
        def open_from(source):
            sock = socket.socket()
            sock.settimeout(10)
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", self.host.port))
            return sock

        idle = [open_from("127.0.0.1") for _ in range(300)]
        slow = [open_from("127.0.0.1") for _ in range(50)]
        for sock in slow:
            try:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            except OSError:
                pass
        results = []
        try:
            for i in range(30):
                # A header byte now and then keeps the slow ones going, and
                # the idle ones that were closed come back.
                for sock in slow:
                    try:
                        sock.send(b"X")
                    except OSError:
                        pass
                for n, sock in enumerate(idle):
                    if select.select([sock], [], [], 0)[0]:
                        sock.close()
                        idle[n] = open_from("127.0.0.1")
                conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30,
                                                  source_address=("127.0.0.2", 0))
                results.append(self.host.api(ECHO, 1, "get", {"i": str(i)}, conn=conn)[0])
                conn.close()
                time.sleep(0.1)
            health = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30,
                                                source_address=("127.0.0.3", 0))
            status, _, _ = self.host.request("GET", "/healthz", conn=health)
            health.close()
        finally:
            for sock in idle + slow:
                sock.close()
        self.assertEqual(results, [200] * 30)
        self.assertEqual(status, 200)
        self.assertIn("too many connections: refused 127.0.0.1", self.host.log())


class ConnectionCapTest(HostTestCase):
    EXTRA_ARGS = ("--max-connections", "3")

    def healthz(self, sock):
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return read_http_response(sock)

    def test_connections_over_the_cap_get_503(self):
        held = [self.host.raw_socket() for _ in range(3)]
        for sock in held:
            self.assertEqual(self.healthz(sock)[0], 200)  # accepted and open
        extra = self.host.raw_socket()
        status, _, body = self.healthz(extra)
        self.assertEqual((status, error_code(body)), (503, 1011))
        extra.close()
        self.assertTrue(self.host.wait_for_log("too many connections: refused 127.0.0.1"))

        held.pop().close()
        deadline = time.monotonic() + 30
        status = None
        while time.monotonic() < deadline:
            sock = self.host.raw_socket()
            status = self.healthz(sock)[0]
            sock.close()
            if status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)
        for sock in held:
            sock.close()


if __name__ == "__main__":
    unittest.main()

"""HTTPS: the self-signed certificate made on the first start and its
printed fingerprint, TLS 1.2 and 1.3 only (checked with openssl s_client),
the answer to plain HTTP on the TLS port, HSTS and Secure cookies, a new
certificate picked up on SIGHUP, and the settings that are refused."""

import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from host_harness import HOST_BIN, Host, TEST_MODULES_DIR, WEB_DIR, read_http_response
from test_host_http import HostTestCase

ECHO = "ORVA.Test.Echo"


def openssl(*args, input=""):
    return subprocess.run(["openssl"] + list(args), capture_output=True, text=True, timeout=30,
                          input=input)


def file_fingerprint(cert_file):
    out = openssl("x509", "-in", cert_file, "-noout", "-fingerprint", "-sha256").stdout
    return out.strip().partition("=")[2]


def colon_hex(digest):
    return ":".join("%02X" % b for b in digest)


def served_fingerprint(port, cafile):
    """The SHA-256 fingerprint of the certificate a new connection gets."""
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            return colon_hex(hashlib.sha256(tls.getpeercert(binary_form=True)).digest())


def make_certificate(directory, name):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    result = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                     "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    return cert, key


class GeneratedCertificateTest(HostTestCase):
    EXTRA_ARGS = ("--tls", "on", "--tls-names", "admin.example, 10.9.8.7")

    def test_certificate_key_and_printed_fingerprint(self):
        host = self.host
        key_file = os.path.join(os.path.dirname(host.cert_file), "key.pem")
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(key_file)).st_mode & 0o777, 0o700)
        text = openssl("x509", "-in", host.cert_file, "-noout", "-text").stdout
        self.assertIn("id-ecPublicKey", text)
        self.assertIn("prime256v1", text)
        self.assertIn("TLS Web Server Authentication", text)
        names = openssl("x509", "-in", host.cert_file, "-noout", "-ext",
                        "subjectAltName").stdout
        for name in ("DNS:" + socket.gethostname(), "DNS:localhost", "IP Address:127.0.0.1",
                     "IP Address:0:0:0:0:0:0:0:1", "DNS:admin.example", "IP Address:10.9.8.7"):
            self.assertIn(name, names)
        # The fingerprint printed is that of the file and of what clients get.
        self.assertRegex(host.fingerprint, r"^([0-9A-F]{2}:){31}[0-9A-F]{2}$")
        self.assertEqual(host.fingerprint, file_fingerprint(host.cert_file))
        self.assertEqual(host.fingerprint, served_fingerprint(host.port, host.cert_file))
        self.assertIn(host.fingerprint, host.log())
        # The open URL is https too.
        if host.open_line is not None:
            self.assertTrue(host.open_line.startswith("open https://127.0.0.1:%d/" % host.port))

    def test_only_tls_1_2_and_1_3(self):
        cases = [
            # (s_client flag, accepted); the old ones with the client's own
            # security level lowered, so that it really offers them.
            ("-tls1", False),
            ("-tls1_1", False),
            ("-tls1_2", True),
            ("-tls1_3", True),
        ]
        for flag, accepted in cases:
            with self.subTest(flag):
                result = openssl("s_client", "-connect", "127.0.0.1:%d" % self.host.port, flag,
                                 "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", self.host.cert_file,
                                 "-verify_return_error", input="")
                output = result.stdout + result.stderr
                if accepted:
                    self.assertEqual(result.returncode, 0, output)
                    self.assertIn("Verify return code: 0 (ok)", output)
                else:
                    self.assertNotEqual(result.returncode, 0, output)
                    self.assertIn("alert protocol version", output)

    def test_plain_http_on_the_tls_port_is_told_to_use_https(self):
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, headers, body = read_http_response(sock)
        self.assertEqual(status, 400)
        self.assertIn(b"https://", body)
        # TLS on the same port still works afterwards.
        status, _, _ = self.host.request("GET", "/healthz")
        self.assertEqual(status, 200)

    def test_a_client_hello_that_comes_in_pieces_still_handshakes(self):
        """The port tells TLS from plain HTTP by the first bytes, however
        few come at a time: a ClientHello sent a few bytes per packet
        handshakes and is answered over TLS."""
        context = ssl.create_default_context(cafile=self.host.cert_file)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = True
            for _ in range(50):
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pass
                data = outgoing.read()
                # The ClientHello three bytes at a time, the rest as it is.
                step = 3 if first else max(len(data), 1)
                for start in range(0, len(data), step):
                    sock.sendall(data[start:start + step])
                    if first:
                        time.sleep(0.002)
                first = False
                if outgoing.pending == 0:
                    incoming.write(sock.recv(65536))
            tls.write(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            sock.sendall(outgoing.read())
            answer = b""
            for _ in range(50):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                incoming.write(chunk)
                try:
                    answer += tls.read(65536)
                except ssl.SSLWantReadError:
                    continue
                except ssl.SSLZeroReturnError:
                    break
                if b"\r\n\r\n" in answer:
                    break
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)

    def test_a_reconnecting_client_resumes_its_session(self):
        """TLS 1.3 and 1.2 alike: the session of a first connection (its
        ticket) lets the next connection resume without a full handshake."""
        for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
            with self.subTest(version=version.name):
                context = ssl.create_default_context(cafile=self.host.cert_file)
                context.minimum_version = context.maximum_version = version
                session = None
                for attempt in range(2):
                    with socket.create_connection(("127.0.0.1", self.host.port),
                                                  timeout=10) as raw:
                        with context.wrap_socket(raw, server_hostname="127.0.0.1",
                                                 session=session) as tls:
                            tls.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        b"Connection: close\r\n\r\n")
                            answer = b""
                            while b"\r\n\r\n" not in answer:
                                chunk = tls.recv(65536)
                                if not chunk:
                                    break
                                answer += chunk
                            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
                            self.assertEqual(tls.session_reused, attempt == 1)
                            session = tls.session

    def test_hsts_and_secure_session_cookie(self):
        host = self.host
        status, headers, body = host.request("POST", "/login", json.dumps({"token": host.token}),
                                             {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("strict-transport-security"), "max-age=31536000")
        cookie = headers["set-cookie"]
        attributes = [a.strip() for a in cookie.split(";")]
        self.assertIn("Secure", attributes)
        self.assertIn("HttpOnly", attributes)
        status, headers, _ = host.request("GET", "/healthz")
        self.assertEqual(headers.get("strict-transport-security"), "max-age=31536000")
        # The cookie a browser would send back works over TLS.
        status, _, body = host.request("GET", "/session",
                                       headers={"Cookie": attributes[0]})
        self.assertEqual(status, 200, body)

    def test_api_over_https(self):
        status, body = self.host.api(ECHO, 1, "get", {"x": "1"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["data"]["x"]["value"], 1)


class OwnCertificateReloadTest(unittest.TestCase):
    def test_sighup_picks_up_a_new_certificate(self):
        tmp = tempfile.mkdtemp(prefix="orva-tls-test-")
        try:
            first_cert, first_key = make_certificate(tmp, "first")
            second_cert, second_key = make_certificate(tmp, "second")
            cert = os.path.join(tmp, "cert.pem")
            key = os.path.join(tmp, "key.pem")
            shutil.copy(first_cert, cert)
            shutil.copy(first_key, key)
            host = Host(TEST_MODULES_DIR, ["--tls-cert", cert, "--tls-key", key], tmp=tmp)
            host.cert_file = cert
            try:
                self.assertEqual(host.scheme, "https")  # a certificate given: TLS on loopback
                self.assertEqual(host.fingerprint, file_fingerprint(first_cert))
                kept = host.connection()
                self.assertEqual(host.request("GET", "/healthz", conn=kept)[0], 200)

                # A new pair on disk, then SIGHUP.
                shutil.copy(second_key, key)
                shutil.copy(second_cert, cert)
                host.signal_host(signal.SIGHUP)
                self.assertTrue(host.wait_for_log("reloaded, SHA-256 fingerprint " +
                                                  file_fingerprint(second_cert)), host.log())
                self.assertEqual(served_fingerprint(host.port, second_cert),
                                 file_fingerprint(second_cert))
                # The connection opened before keeps working.
                self.assertEqual(host.request("GET", "/healthz", conn=kept)[0], 200)
                kept.close()

                # A key that does not belong to the certificate: the one in use stays.
                shutil.copy(first_key, key)
                host.signal_host(signal.SIGHUP)
                self.assertTrue(host.wait_for_log("kept the certificate in use"), host.log())
                self.assertEqual(served_fingerprint(host.port, second_cert),
                                 file_fingerprint(second_cert))
                self.assertEqual(host.stop(), 0)
            finally:
                host.stop(check=False)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class RefusedSettingsTest(unittest.TestCase):
    def run_host(self, args, namespace=False):
        tmp = tempfile.mkdtemp(prefix="orva-tls-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        command = [HOST_BIN, "--config", "/dev/null", "--root", os.path.join(tmp, "root"),
                   "--modules", TEST_MODULES_DIR, "--web", WEB_DIR, "--port", "0"] + args
        if namespace:
            # A network namespace of the test's own, holding only its loopback.
            command = ["unshare", "--net", "--"] + command
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def test_plain_http_off_loopback_is_refused(self):
        for args in (["--address", "0.0.0.0", "--tls", "off"],
                     ["--address", "::", "--tls=off"]):
            with self.subTest(args):
                proc = self.run_host(args)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 2, out + err)
                self.assertIn("plain HTTP is allowed on a loopback address only", err)
                self.assertEqual(out, "")

    def test_half_a_certificate_is_refused(self):
        proc = self.run_host(["--tls-cert", "/nonexistent/cert.pem"])
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("give both --tls-cert and --tls-key", err)

    def test_any_address_turns_tls_on(self):
        proc = self.run_host(["--address", "0.0.0.0"], namespace=True)
        try:
            line = proc.stdout.readline()
            self.assertRegex(line, r"^listening on https://0\.0\.0\.0:\d+/$")
            self.assertRegex(proc.stdout.readline(), r"^certificate SHA-256 fingerprint ")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()

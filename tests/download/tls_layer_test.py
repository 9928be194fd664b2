#!/usr/bin/python3
"""The download service's TLS layer (tls_probe) against Debian's nginx with TLS on 127.0.0.1, with
certificates made for the run by make-test-pki, and against small servers that cut the connection
in the handshake or in the reply.
  tls_layer_test.py PROBE [CERT_STORE]
A Windows PROBE runs under Wine (in with-display's private prefix), where the test authority is
trusted through the prefix's local-machine Root store by CERT_STORE; a native one trusts it
through SSL_CERT_FILE."""
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tls_servers import Nginx, free_port, listening_socket, make_pki, tls_listen, trust_in_wine  # noqa: E402

PROBE = sys.argv.pop(1)
CERT_STORE = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
WINDOWS = PROBE.lower().endswith(".exe")
# The certificates nginx serves, one server block each.
CERTIFICATES = ("localhost", "other-name", "expired", "self-signed", "unknown-root")
# Several TLS records, and not a whole number of them.
BODY = os.urandom(300_001)


class Listener(threading.Thread):
    """A server for one connection on a free port; serve(connection) does what it must."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = listening_socket(120)
        self.port = self.listener.getsockname()[1]
        self.done = False

    def run(self):
        with self.listener:
            connection, _ = self.listener.accept()
            connection.settimeout(60)
            with connection:
                self.done = self.serve(connection)


class ReplyCutter(Listener):
    """Answers one request over TLS with the headers and half the body, then ends the TCP
    connection without a close_notify, as a broken connection or a truncation attack does."""

    def __init__(self, pki):
        super().__init__()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(pki, "localhost.crt"), os.path.join(pki, "localhost.key"))

    def serve(self, connection):
        with self.context.wrap_socket(connection, server_side=True) as tls:
            request = b""
            while b"\r\n\r\n" not in request:
                request += tls.recv(4096)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY[:len(BODY) // 2])
            # The TCP end alone: an SSL socket's shutdown sends no close_notify.
            tls.shutdown(socket.SHUT_RDWR)
        return True


class HandshakeCutter(Listener):
    """Takes the client's first handshake message and ends the connection without an answer."""

    def serve(self, connection):
        return len(connection.recv(4096)) > 0


class OneReply(Listener):
    """Answers one request over TLS with the body and a close_notify, presenting the certificate
    name; with ask_for_certificate it asks for a client certificate without insisting on one."""

    def __init__(self, pki, name="localhost", version=None, ask_for_certificate=False):
        super().__init__()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(pki, name + ".crt"), os.path.join(pki, name + ".key"))
        if version is not None:
            self.context.minimum_version = self.context.maximum_version = version
        if ask_for_certificate:
            self.context.load_verify_locations(os.path.join(pki, "ca.crt"))
            self.context.verify_mode = ssl.CERT_OPTIONAL
        self.answered_without_certificate = False

    def serve(self, connection):
        try:
            tls = self.context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError):
            return False  # the client refused the certificate
        with tls:
            self.answered_without_certificate = tls.getpeercert() is None
            request = b""
            while b"\r\n\r\n" not in request:
                request += tls.recv(4096)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
            tls.unwrap()
        return True


class IssuerAddress(http.server.ThreadingHTTPServer):
    """The address a certificate names for its issuer: serves the intermediate and notes every
    request."""

    def __init__(self, port, pki):
        requests = self.requests = []
        with open(os.path.join(pki, "intermediate.cer"), "rb") as file:
            certificate = file.read()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "application/pkix-cert")
                self.send_header("Content-Length", str(len(certificate)))
                self.end_headers()
                self.wfile.write(certificate)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class TlsLayerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tilvoro-tls.")
        issuer_port = free_port()
        cls.pki = make_pki(os.path.join(cls.work, "pki"), issuer_port)
        cls.issuer_address = IssuerAddress(issuer_port, cls.pki)
        www = os.path.join(cls.work, "www")
        os.mkdir(www)
        with open(os.path.join(www, "file.bin"), "wb") as file:
            file.write(BODY)
        cls.ports = {name: free_port() for name in CERTIFICATES}
        servers = "".join(f"    server {{\n{tls_listen(port, cls.pki, name)}        root {www};\n    }}\n"
                          for name, port in cls.ports.items())
        cls.nginx = Nginx(os.path.join(cls.work, "nginx"), servers, cls.ports.values()).__enter__()
        cls.trusted = False
        if WINDOWS:
            cls.trust(True)

    @classmethod
    def tearDownClass(cls):
        if cls.trusted:
            cls.trust(False)
        cls.nginx.__exit__(None, None, None)
        cls.issuer_address.shutdown()
        cls.issuer_address.server_close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def trust(cls, trusted):
        trust_in_wine(CERT_STORE, os.path.join(cls.pki, "ca.crt"), trusted)
        cls.trusted = trusted

    def fetch(self, port, host="localhost"):
        """The probe's exit code, its standard error, and the body it wrote (None when none)."""
        output = os.path.join(self.work, "body.bin")
        if os.path.exists(output):
            os.remove(output)
        command = [PROBE, str(port), host, "/file.bin", "body.bin"]
        environment = dict(os.environ)
        if WINDOWS:
            command.insert(0, "wine")
        else:
            environment["SSL_CERT_FILE"] = os.path.join(self.pki, "ca.crt")
        result = subprocess.run(command, cwd=self.work, env=environment, capture_output=True, text=True,
                                errors="replace", timeout=120)
        body = None
        if os.path.exists(output):
            with open(output, "rb") as file:
                body = file.read()
        return result.returncode, result.stderr, body

    def assert_cut(self, server):
        server.start()
        code, errors, body = self.fetch(server.port)
        server.join(60)
        self.assertTrue(server.done, "the server did not take part")
        self.assertEqual(code, 4, errors)
        self.assertIsNone(body)

    def test_good_certificate_gives_the_body_and_a_proper_close(self):
        code, errors, body = self.fetch(self.ports["localhost"])
        self.assertEqual(code, 0, errors)
        self.assertEqual(body, BODY)

    def test_each_bad_certificate_fails_with_its_reason(self):
        cases = [("other-name", "localhost", "certificate for another host"),
                 ("localhost", "other.invalid", "certificate for another host"),
                 ("expired", "localhost", "certificate expired"),
                 ("self-signed", "localhost", "untrusted certificate"),
                 ("unknown-root", "localhost", "untrusted certificate")]
        for name, host, reason in cases:
            with self.subTest(certificate=name, host=host):
                code, errors, body = self.fetch(self.ports[name], host)
                self.assertEqual(code, 3, errors)
                self.assertIn(reason, errors)
                self.assertIsNone(body)

    def test_reply_cut_without_close_notify_is_a_cut_connection(self):
        self.assert_cut(ReplyCutter(self.pki))

    def test_connection_ended_in_the_handshake_is_a_cut_not_a_refusal(self):
        self.assert_cut(HandshakeCutter())

    def test_an_optional_client_certificate_request_is_answered_without_one(self):
        # Wine's Schannel speaks TLS 1.2 only.
        versions = (ssl.TLSVersion.TLSv1_2,) if WINDOWS else (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
        for version in versions:
            with self.subTest(version=version.name):
                server = OneReply(self.pki, version=version, ask_for_certificate=True)
                server.start()
                code, errors, body = self.fetch(server.port)
                server.join(60)
                self.assertTrue(server.done, "the server did not take part")
                self.assertTrue(server.answered_without_certificate)
                self.assertEqual(code, 0, errors)
                self.assertEqual(body, BODY)

    def test_an_issuer_is_never_fetched_from_the_address_a_certificate_names(self):
        # Fetching it would be a wait that neither the handshake's time limit nor a stop bounds:
        # a server must send its intermediates.
        server = OneReply(self.pki, "issuer-elsewhere")
        server.start()
        # Nothing the server does after the refusal is looked at, so its thread (a daemon) is not
        # waited for: under Wine the refused connection's end may reach it only much later.
        code, errors, body = self.fetch(server.port)
        self.assertEqual(code, 3, errors)
        self.assertIn("untrusted certificate", errors)
        self.assertIsNone(body)
        self.assertEqual(self.issuer_address.requests, [])

    @unittest.skipUnless(WINDOWS, "the Root store is Windows'")
    def test_trust_comes_from_the_root_store(self):
        self.trust(False)
        try:
            code, errors, body = self.fetch(self.ports["localhost"])
            self.assertEqual(code, 3, errors)
            self.assertIn("untrusted certificate", errors)
            self.assertIsNone(body)
        finally:
            self.trust(True)
        code, errors, body = self.fetch(self.ports["localhost"])
        self.assertEqual(code, 0, errors)
        self.assertEqual(body, BODY)


if __name__ == "__main__":
    unittest.main()

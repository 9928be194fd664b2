#!/usr/bin/python3
"""The download service's TLS layer (tls_probe) against Debian's nginx with TLS on 127.0.0.1, with
certificates made for the run by make-test-pki, and against a small server that cuts a reply short.
  tls_test.py PROBE [CERT_STORE]
A Windows PROBE runs under Wine (in with-display's private prefix), where the test authority is
trusted through the prefix's local-machine Root store by CERT_STORE; a native one trusts it
through SSL_CERT_FILE."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = sys.argv.pop(1)
CERT_STORE = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
WINDOWS = PROBE.lower().endswith(".exe")
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_TEST_PKI = os.path.join(HERE, "..", "support", "make-test-pki")
# The certificates nginx serves, one server block each.
CERTIFICATES = ("localhost", "other-name", "expired", "self-signed", "unknown-root")
# Several TLS records, and not a whole number of them.
BODY = os.urandom(300_001)

NGINX_CONFIG = """daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    ssl_protocols TLSv1.2 TLSv1.3;
{servers}}}
"""
SERVER_BLOCK = """    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {pki}/{name}.crt;
        ssl_certificate_key {pki}/{name}.key;
        root {www};
    }}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def run_windows_tool(*args):
    return subprocess.run(["wine", *args], capture_output=True, text=True, errors="replace", timeout=120)


class CuttingServer(threading.Thread):
    """Answers one request over TLS with the headers and half the body, then ends the TCP
    connection without a close_notify, as a broken connection or a truncation attack does."""

    def __init__(self, pki):
        super().__init__(daemon=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(pki, "localhost.crt"), os.path.join(pki, "localhost.key"))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(120)
        self.port = self.listener.getsockname()[1]
        self.sent = False

    def run(self):
        with self.listener:
            connection, _ = self.listener.accept()
            with self.context.wrap_socket(connection, server_side=True) as tls:
                tls.settimeout(60)
                request = b""
                while b"\r\n\r\n" not in request:
                    request += tls.recv(4096)
                head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY)
                tls.sendall(head + BODY[:len(BODY) // 2])
                self.sent = True
                # The TCP end alone: an SSL socket's shutdown sends no close_notify.
                tls.shutdown(socket.SHUT_RDWR)


class TlsLayerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tilvoro-tls.")
        cls.pki = os.path.join(cls.work, "pki")
        subprocess.run(["bash", MAKE_TEST_PKI, cls.pki], check=True, timeout=120)
        www = os.path.join(cls.work, "www")
        os.mkdir(www)
        with open(os.path.join(www, "file.bin"), "wb") as file:
            file.write(BODY)
        cls.ports = {name: free_port() for name in CERTIFICATES}
        servers = "".join(SERVER_BLOCK.format(port=port, pki=cls.pki, name=name, www=www)
                          for name, port in cls.ports.items())
        prefix = os.path.join(cls.work, "nginx")
        os.mkdir(prefix)
        config = os.path.join(prefix, "nginx.conf")
        with open(config, "w") as file:
            file.write(NGINX_CONFIG.format(prefix=prefix, servers=servers))
        cls.nginx = subprocess.Popen(["/usr/sbin/nginx", "-e", os.path.join(prefix, "error.log"), "-p", prefix + "/",
                                      "-c", config])
        if not wait_until(lambda: all(accepts(port) for port in cls.ports.values()), 30):
            cls.tearDownClass()
            raise RuntimeError("nginx did not start")
        cls.trusted = False
        if WINDOWS:
            cls.trust_test_authority(True)

    @classmethod
    def tearDownClass(cls):
        if WINDOWS and cls.trusted:
            cls.trust_test_authority(False)
        cls.nginx.terminate()
        cls.nginx.wait(30)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def trust_test_authority(cls, trusted):
        result = run_windows_tool(CERT_STORE, "add" if trusted else "remove", os.path.join(cls.pki, "ca.crt"))
        if result.returncode != 0:
            raise RuntimeError(f"cert_store: {result.stderr}")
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

    def test_good_certificate_gives_the_body_and_a_proper_close(self):
        code, errors, body = self.fetch(self.ports["localhost"])
        self.assertEqual(code, 0, errors)
        self.assertEqual(body, BODY)

    def test_each_bad_certificate_fails_with_its_reason(self):
        cases = [("other-name", "certificate for another host"), ("expired", "certificate expired"),
                 ("self-signed", "untrusted certificate"), ("unknown-root", "untrusted certificate")]
        for name, reason in cases:
            with self.subTest(name):
                code, errors, body = self.fetch(self.ports[name])
                self.assertEqual(code, 3, errors)
                self.assertIn(reason, errors)
                self.assertIsNone(body)

    def test_the_good_certificate_for_another_name_fails(self):
        code, errors, body = self.fetch(self.ports["localhost"], host="other.invalid")
        self.assertEqual(code, 3, errors)
        self.assertIn("certificate for another host", errors)
        self.assertIsNone(body)

    def test_reply_cut_without_close_notify_is_a_cut_connection(self):
        server = CuttingServer(self.pki)
        server.start()
        code, errors, body = self.fetch(server.port)
        server.join(60)
        self.assertTrue(server.sent, "the server did not answer")
        self.assertEqual(code, 4, errors)
        self.assertIsNone(body)

    @unittest.skipUnless(WINDOWS, "the Root store is Windows'")
    def test_trust_comes_from_the_root_store(self):
        self.trust_test_authority(False)
        try:
            code, errors, body = self.fetch(self.ports["localhost"])
            self.assertEqual(code, 3, errors)
            self.assertIn("untrusted certificate", errors)
            self.assertIsNone(body)
        finally:
            self.trust_test_authority(True)
        code, errors, body = self.fetch(self.ports["localhost"])
        self.assertEqual(code, 0, errors)
        self.assertEqual(body, BODY)


if __name__ == "__main__":
    unittest.main()

"""The online update over HTTPS end to end, under Wine on a virtual display: the program built for
HTTPS release hosting (TILVORO_HTTPS on, publisher https://localhost:47843, trusting the test key)
reads its settings over TLS from nginx and updates itself from release hosting that its http
address redirects to, an https server that serves the file only for the redirect's long query and
cookie; a refused certificate on the update address installs nothing. The ordinary build (the
setting off) refuses an https update address. The run's test authority is trusted through the
private Wine prefix's Root store, as on a Windows machine."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import Publisher, settings_file  # noqa: E402
from test_update_e2e import (MARKER, MESSAGE_TITLE, UpdateTestCase, WindowWatcher, read, sign,  # noqa: E402
                             sign_settings_in, visible_windows)
from tilvoro import PortLock, wait_until  # noqa: E402
from tls_servers import ConnectionCounter, Nginx, free_port, make_pki, tls_listen, trust_in_wine  # noqa: E402

HTTPS_EXE = os.environ["TILVORO_HTTPS_EXE"]
CERT_STORE = os.environ["TILVORO_CERT_STORE"]
HTTP_READ_PROBE = os.environ["TILVORO_HTTP_READ_PROBE"]
# The publisher's port built into the HTTPS program.
PUBLISHER_PORT = 47843
PROGRAM = "/tilvoro-0.2.exe"
# A signed address of release hosting: a few hundred bytes, with characters that must stay as
# they are.
QUERY = ("X-Expires=1999999999&X-Key-Pair=K2JCJMDEHXQW5R&X-Signature=" + "Zk9v-YmFy_" * 30 +
         "&response-content-disposition=attachment%3B%20filename%3Dtilvoro-0.2.exe")
COOKIE = "release=granted-8f14e45f"
BAD_CERTIFICATES = ("other-name", "expired", "self-signed", "unknown-root")


class HttpsTests(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="tilvoro-https.")
        cls.pki = make_pki(os.path.join(cls.work, "pki"))
        cls.publisher_www = os.path.join(cls.work, "publisher")
        release_www = os.path.join(cls.work, "release")
        os.makedirs(os.path.join(release_www, "release"))
        os.makedirs(cls.publisher_www)
        cls.new_program = read(MARKER) + b"new version, fetched over https"
        cls.signature = sign("test.key", cls.new_program, "version:0.2 file:tilvoro-0.2.exe", cls.work)
        for name, data in ((PROGRAM, cls.new_program), (PROGRAM + ".minisig", cls.signature)):
            with open(os.path.join(release_www, "release") + name, "wb") as file:
                file.write(data)

        cls.redirector_port = free_port()
        cls.release_port = free_port()
        cls.bad_ports = {name: free_port() for name in BAD_CERTIFICATES}
        release = f"https://localhost:{cls.release_port}/release"
        # The http address answers with a redirect to release hosting and sets the cookie the
        # hosting asks for; a path under a bad certificate's name leads to that server instead.
        # The signature comes from the good server in every case.
        bad_redirects = "".join(
            f"        location /{name}/ {{ return 302 https://localhost:{port}{PROGRAM}?{QUERY}; }}\n"
            for name, port in cls.bad_ports.items())
        bad_servers = "".join(f"    server {{\n{tls_listen(port, cls.pki, name)}        root {release_www}/release;\n"
                              "    }\n" for name, port in cls.bad_ports.items())
        servers = (
            f"    server {{\n{tls_listen(PUBLISHER_PORT, cls.pki, 'localhost')}"
            f"        root {cls.publisher_www};\n"
            "    }\n"
            "    server {\n"
            f"        listen 127.0.0.1:{cls.redirector_port};\n"
            f"        add_header Set-Cookie \"{COOKIE}; Path=/\" always;\n"
            f"        location / {{ return 302 {release}$uri?{QUERY}; }}\n"
            f"        location ~ \\.minisig$ {{ return 302 {release}{PROGRAM}.minisig?{QUERY}; }}\n"
            f"{bad_redirects}"
            "    }\n"
            f"    server {{\n{tls_listen(cls.release_port, cls.pki, 'localhost')}"
            f"        root {release_www};\n"
            "        location /release/ {\n"
            f"            if ($args != \"{QUERY}\") {{ return 403; }}\n"
            f"            if ($http_cookie != \"{COOKIE}\") {{ return 403; }}\n"
            "        }\n"
            "    }\n"
            f"{bad_servers}")
        cls.port_lock = PortLock(PUBLISHER_PORT).__enter__()
        try:
            ports = [PUBLISHER_PORT, cls.redirector_port, cls.release_port, *cls.bad_ports.values()]
            cls.nginx = Nginx(os.path.join(cls.work, "nginx"), servers, ports).__enter__()
        except Exception:
            cls.port_lock.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__(None, None, None)
        cls.port_lock.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # In with-display's private prefix, so the set-up's own prefix never trusts it.
        trust_in_wine(CERT_STORE, os.path.join(self.pki, "ca.crt"), True)
        self.nginx.clear_log()
        self.watcher = WindowWatcher()
        self.watcher.start()
        self.addCleanup(self.watcher.stop)

    def publish_settings(self, update_address):
        with open(os.path.join(self.publisher_www, "xyx.ini"), "wb") as file:
            file.write(settings_file(b"0.2", update_address.encode(), None))
        # The HTTPS build has a key: it takes signed settings only.
        sign_settings_in(self.publisher_www)

    def requests(self, port, path=None):
        """(path with query, status, range, cookie) of each request nginx finished on port."""
        found = []
        for request, status, range_header, cookie, request_port in self.nginx.requests():
            target = request.split(" ")[1]
            if request_port == port and (path is None or target.split("?")[0] == path):
                found.append((target, status, range_header, cookie))
        return found

    def read_through_wininet(self, address):
        """What the settings and signature read returns for address."""
        output = os.path.join(self.work, "read.bin")
        if os.path.exists(output):
            os.remove(output)
        subprocess.run(["wine", HTTP_READ_PROBE, address, "read.bin"], cwd=self.work, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return read(output)

    def test_settings_read_over_tls_keeps_its_certificate_checks(self):
        self.publish_settings("http://localhost/unused.exe")
        settings = read(os.path.join(self.publisher_www, "xyx.ini"))
        self.assertEqual(self.read_through_wininet(f"https://localhost:{PUBLISHER_PORT}/xyx.ini"), settings)
        # From http to https through the redirect, the cookie kept.
        self.assertEqual(self.read_through_wininet(f"http://localhost:{self.redirector_port}{PROGRAM}.minisig"),
                         self.signature)
        # A refused certificate reads as nothing, as an unreachable server does.
        for name, port in self.bad_ports.items():
            with self.subTest(name):
                self.assertEqual(self.read_through_wininet(f"https://localhost:{port}{PROGRAM}.minisig"), b"")
                self.assertEqual(self.requests(port), [])

    def test_settings_over_tls_and_update_through_a_redirect_to_https(self):
        self.publish_settings(f"http://localhost:{self.redirector_port}{PROGRAM}")
        launcher = self.launch(exe=HTTPS_EXE)
        self.confirm_message(timeout=120)
        self.assert_replaced(launcher, "tilvoro.exe", self.new_program, left=["xyx.ini.signed"])
        log = os.path.join(launcher.run_dir, "marker.log")
        self.assertFalse(wait_until(lambda: len(read(log).splitlines()) > 1, 5), "the new program started again")
        self.assertIn(MESSAGE_TITLE, self.watcher.stop())

        self.assertEqual([status for _, status, _, _ in self.requests(PUBLISHER_PORT, "/xyx.ini")], [200])
        self.assertEqual([status for _, status, _, _ in self.requests(PUBLISHER_PORT, "/xyx.ini.minisig")], [200])
        # The signature, then the program over five connections (the first asking for its first
        # piece, then the rest of its segment; every request a range) from the host the redirect
        # led to, each with the query and the cookie byte for byte.
        self.assertEqual(self.requests(self.release_port, "/release" + PROGRAM + ".minisig"),
                         [(f"/release{PROGRAM}.minisig?{QUERY}", 200, "-", COOKIE)])
        fetched = self.requests(self.release_port, "/release" + PROGRAM)
        self.assertEqual(sorted(status for _, status, _, _ in fetched), [206] * 6)
        self.assertEqual({(target, cookie) for target, _, _, cookie in fetched},
                         {(f"/release{PROGRAM}?{QUERY}", COOKIE)})
        redirected = self.requests(self.redirector_port, PROGRAM)
        self.assertTrue(redirected, "the http address was not asked")
        self.assertEqual({status for _, status, _, _ in redirected}, {302})

    def test_refused_certificate_on_the_update_address_installs_nothing(self):
        for name, port in self.bad_ports.items():
            with self.subTest(name):
                self.nginx.clear_log()
                self.publish_settings(f"http://localhost:{self.redirector_port}/{name}{PROGRAM}")
                launcher = self.launch(exe=HTTPS_EXE)
                # The signature passed, the download asked the http address and was sent on.
                self.assertTrue(wait_until(lambda: self.requests(self.redirector_port, f"/{name}{PROGRAM}"), 60),
                                "the update address was not asked")
                self.assert_update_file_removed(launcher)
                self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 5), "message shown")
                self.assert_nothing_installed(launcher, exe=HTTPS_EXE)
                self.assertEqual(len(self.requests(self.release_port, "/release" + PROGRAM + ".minisig")), 1)
                # No request got through the refused handshake.
                self.assertEqual(self.requests(port), [])
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)

    def test_ordinary_build_refuses_an_https_update_address(self):
        counter = ConnectionCounter()
        counter.start()
        self.addCleanup(counter.stop)
        settings = settings_file(b"0.2", f"https://127.0.0.1:{counter.port}/new.exe".encode(), None)
        with Publisher(settings=[settings]) as publisher:
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: publisher.requests_for("/xyx.ini"), 30), "no settings request")
            self.assertFalse(wait_until(lambda: counter.count > 0, 10), "the https address was asked")
            self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
            self.assert_nothing_installed(launcher)
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

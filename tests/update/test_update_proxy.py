"""The online update through the proxy the user's Internet settings name, end to end under Wine on a
virtual display. The proxy build (TILVORO_SYSTEM_PROXY and TILVORO_HTTPS on, trusting the test key)
has its publisher at http://publisher.tilvoro.test:47844, a name that only the test's squid
resolves; nginx serves it and, over TLS, release hosting at localhost. The prefix's settings name
the proxy, set through WinINet's per-connection options as the Internet Options dialog sets them:
the settings read, the signature read and the download then pass through the proxy, over plain
HTTP and through CONNECT tunnels; with the proxy down the program gives up quietly and runs on;
the ordinary build ignores the setting and goes direct."""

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
from squid import Squid  # noqa: E402
from test_update_e2e import (MARKER, MESSAGE_TITLE, UpdateTestCase, read, sign, sign_settings_in,  # noqa: E402
                             visible_windows)
from tilvoro import PortLock, wait_until  # noqa: E402
from tls_servers import ConnectionCounter, Nginx, free_port, make_pki, tls_listen, trust_in_wine  # noqa: E402

PROXY_EXE = os.environ["TILVORO_PROXY_EXE"]
PROXY_OPTIONS = os.environ["TILVORO_PROXY_OPTIONS"]
CERT_STORE = os.environ["TILVORO_CERT_STORE"]
# The publisher built into the proxy build.
PUBLISHER_HOST = "publisher.tilvoro.test"
PUBLISHER_PORT = 47844
PUBLISHER = f"http://{PUBLISHER_HOST}:{PUBLISHER_PORT}"
PROGRAM = "/tilvoro-0.2.exe"
# The patch the 0.1 asks for before the release; none is served.
PATCH = PROGRAM + ".from-0.1.tvd"


class ProxyTests(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="tilvoro-proxy.")
        cls.pki = make_pki(os.path.join(cls.work, "pki"))
        cls.www = os.path.join(cls.work, "www")
        os.makedirs(cls.www)
        # Long enough for five connections.
        cls.new_program = read(MARKER) + os.urandom(300000)
        signature = sign("test.key", cls.new_program, "version:0.2 file:tilvoro-0.2.exe", cls.work)
        for name, data in ((PROGRAM, cls.new_program), (PROGRAM + ".minisig", signature)):
            with open(cls.www + name, "wb") as file:
                file.write(data)
        cls.release_port = free_port()
        servers = (f"    server {{\n        listen 127.0.0.1:{PUBLISHER_PORT};\n        root {cls.www};\n    }}\n"
                   f"    server {{\n{tls_listen(cls.release_port, cls.pki, 'localhost')}        root {cls.www};\n    }}\n")
        cls.port_lock = PortLock(PUBLISHER_PORT).__enter__()
        try:
            cls.nginx = Nginx(os.path.join(cls.work, "nginx"), servers,
                              [PUBLISHER_PORT, cls.release_port]).__enter__()
            cls.squid = Squid(free_port(), f"127.0.0.1 localhost {PUBLISHER_HOST}\n").__enter__()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in ("squid", "nginx"):
            if hasattr(cls, server):
                getattr(cls, server).__exit__(None, None, None)
        cls.port_lock.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # In with-display's private prefix, as are the Internet settings below.
        trust_in_wine(CERT_STORE, os.path.join(self.pki, "ca.crt"), True)
        self.nginx.clear_log()
        self.proxied_before = len(self.squid.requests())

    def set_internet_settings(self, *arguments):
        """Sets the prefix's proxy settings with proxy_options.exe."""
        subprocess.run(["wine", PROXY_OPTIONS, *arguments], check=True, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def internet_settings(self):
        """The prefix's proxy settings as the program reads them: "flags server|bypass|script"."""
        shown = subprocess.run(["wine", PROXY_OPTIONS, "show"], check=True, timeout=60, capture_output=True,
                               text=True)
        return shown.stdout.strip()

    def publish_settings(self, update_address):
        with open(os.path.join(self.www, "xyx.ini"), "wb") as file:
            file.write(settings_file(b"0.2", update_address.encode(), None))
        # The proxy build has a key: it takes signed settings only.
        sign_settings_in(self.www)

    def proxied(self):
        """What the proxy was asked for since the test began, the visit-counter page left out."""
        return sorted(line for line in self.squid.requests()[self.proxied_before:] if "/counter.html" not in line)

    def served(self, port):
        """(path, range) of each request nginx finished on port, sorted, the visit-counter page left
        out."""
        return sorted((request.split(" ")[1], range_header)
                      for request, _, range_header, _, request_port in self.nginx.requests()
                      if request_port == port and request.split(" ")[1] != "/counter.html")

    def expect_five_connections(self, port, path):
        # Every range ends where the connection's bytes do: the first piece, the rest of the first
        # segment, then one per further connection.
        length = len(self.new_program)
        step = length // 5
        ends = [step * i - 1 for i in range(2, 5)] + [length - 1]
        ranges = ["bytes=0-20479", f"bytes=20480-{step - 1}"]
        ranges += [f"bytes={step * i}-{end}" for i, end in zip(range(1, 5), ends)]
        return [(path, range_header) for range_header in ranges]

    def update_through_the_proxy(self, update_address):
        self.publish_settings(update_address)
        launcher = self.launch(exe=PROXY_EXE)
        self.confirm_message(timeout=120)
        self.assert_replaced(launcher, "tilvoro.exe", self.new_program, left=["xyx.ini.signed"])

    def test_settings_signature_and_http_update_go_through_the_proxy(self):
        # The per-scheme form, as the dialog writes it for separate proxies.
        proxy = self.squid.address
        self.set_internet_settings("fixed", f"http={proxy};https={proxy}")
        # Wine's WinINet gives the http entry back for every scheme (Windows gives the whole form).
        self.assertIn(self.internet_settings(), (f"2 {proxy}||", f"3 {proxy}||", f"2 http={proxy};https={proxy}||",
                                                 f"3 http={proxy};https={proxy}||"))
        self.update_through_the_proxy(PUBLISHER + PROGRAM)
        # The patch for 0.1 is asked for first; there is none, so the release's manifest and, as
        # there is none either, the release from its one address follow.
        self.assertEqual(self.proxied(), sorted([f"GET {PUBLISHER}/xyx.ini", f"GET {PUBLISHER}/xyx.ini.minisig",
                                                 f"GET {PUBLISHER}{PROGRAM}.minisig", f"GET {PUBLISHER}{PATCH}",
                                                 f"GET {PUBLISHER}{PROGRAM}.meta4"] +
                                                [f"GET {PUBLISHER}{PROGRAM}"] * 6))
        self.assertEqual(self.served(PUBLISHER_PORT),
                         sorted([("/xyx.ini", "-"), ("/xyx.ini.minisig", "-"), (PROGRAM + ".minisig", "-"),
                                 (PATCH, "bytes=0-20479"), (PROGRAM + ".meta4", "-")] +
                                self.expect_five_connections(PUBLISHER_PORT, PROGRAM)))

    def test_https_update_goes_through_tunnels_of_the_proxy(self):
        self.set_internet_settings("fixed", self.squid.address)
        self.update_through_the_proxy(f"https://localhost:{self.release_port}{PROGRAM}")
        tunnel = f"CONNECT localhost:{self.release_port}"
        # The settings and their signature in plain HTTP; the update's signature (WinINet), the
        # request for a patch, the release's manifest (WinINet) and the six requests of the five
        # connections in tunnels: one for each connection, and the first connection may ask the
        # rest of its segment in its own tunnel again or in a new one. What went through them is
        # nginx's list below.
        proxied = self.proxied()
        tunnels = proxied.count(tunnel)
        self.assertIn(tunnels, (8, 9), proxied)
        self.assertEqual(proxied, sorted([f"GET {PUBLISHER}/xyx.ini", f"GET {PUBLISHER}/xyx.ini.minisig"] +
                                         [tunnel] * tunnels))
        self.assertEqual(self.served(self.release_port),
                         sorted([(PROGRAM + ".minisig", "-"), (PATCH, "bytes=0-20479"), (PROGRAM + ".meta4", "-")] +
                                self.expect_five_connections(self.release_port, PROGRAM)))

    def test_with_the_proxy_down_the_program_gives_up_quietly_and_runs_on(self):
        down = ConnectionCounter()
        down.start()
        self.addCleanup(down.stop)
        self.set_internet_settings("fixed", f"127.0.0.1:{down.port}")
        self.publish_settings(PUBLISHER + PROGRAM)
        launcher = self.launch(exe=PROXY_EXE)
        # The settings read asked it (the web view may have asked for its page too), and the check
        # has ended: the local copy of the settings goes last.
        asked = f"GET {PUBLISHER}/xyx.ini ".encode()
        self.assertTrue(wait_until(lambda: any(sent.startswith(asked) for sent in down.first_bytes), 60),
                        "the settings were not asked for through the proxy")
        self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "xyx.ini")), 30))
        self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 2), "message shown")
        self.assert_nothing_installed(launcher, exe=PROXY_EXE)
        self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
        self.assertEqual(self.served(PUBLISHER_PORT), [])
        launcher.key("Escape")
        self.assertEqual(launcher.wait_exit(), 0)

    def test_the_ordinary_build_ignores_the_proxy(self):
        self.set_internet_settings("fixed", self.squid.address)
        with Publisher(settings=[settings_file(b"0.1", None, None)]) as publisher:
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: publisher.requests_for("/xyx.ini"), 30), "no settings request")
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(), 0)
        self.assertEqual(self.proxied(), [])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""tilvoro-get's exit codes and output, against Python's own file server on 127.0.0.1, plain and
over TLS with certificates of the test authority in TILVORO_TEST_PKI (SSL_CERT_FILE names its
ca.crt, so the tool trusts it), directly and through squid as its --proxy option and the proxy
variables choose; several addresses and Metalink files (scripts/make-metalink's among them); and
-c against Debian's nginx, interrupted and run again."""
import functools
import hashlib
import http.server
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from resume_record import missing_ranges  # noqa: E402
from squid import Squid  # noqa: E402
from tls_servers import Nginx, free_port, wait_for  # noqa: E402

TOOL = sys.argv.pop(1)
MAKE_METALINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-metalink")
# A host name that only the proxy resolves.
PROXY_ONLY_HOST = "files.tilvoro.test"
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                   "ALL_PROXY")
PKI = os.environ.get("TILVORO_TEST_PKI", "")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class TilvoroGet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.www = os.path.join(cls.folder.name, "www")
        os.mkdir(cls.www)
        cls.content = os.urandom(15000)
        with open(os.path.join(cls.www, "small.bin"), "wb") as out:
            out.write(cls.content)
        cls.servers = []
        cls.base = "http://127.0.0.1:%d" % cls.serve(None)
        cls.secure_base = "https://localhost:%d" % cls.serve("localhost")
        cls.self_signed_base = "https://localhost:%d" % cls.serve("self-signed")
        cls.proxy_only_base = "http://%s:%s" % (PROXY_ONLY_HOST, cls.base.rsplit(":", 1)[1])
        cls.squid = Squid(free_port(), f"127.0.0.1 localhost {PROXY_ONLY_HOST}\n").__enter__()

    @classmethod
    def serve(cls, certificate):
        """Serves the folder, over TLS with the named certificate when one is given; the port."""
        handler = functools.partial(QuietHandler, directory=cls.www)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(PKI, certificate + ".crt"), os.path.join(PKI, certificate + ".key"))
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cls.servers.append(server)
        return server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.squid.__exit__(None, None, None)
        for server in cls.servers:
            server.shutdown()
            server.server_close()
        cls.folder.cleanup()

    def run_tool(self, *args, variables=None):
        """Runs the tool with none of the proxy variables set but those given."""
        environment = {name: value for name, value in os.environ.items() if name not in PROXY_VARIABLES}
        environment.update(variables or {})
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60, env=environment)

    def write_metalink(self, name, urls, text=None):
        """A Metalink file of small.bin from scripts/make-metalink (4 KiB pieces), or the text given; its path."""
        path = os.path.join(self.folder.name, name)
        if text is None:
            text = subprocess.run([MAKE_METALINK, "--piece-length", "4096", os.path.join(self.www, "small.bin"),
                                   *urls], check=True, capture_output=True, text=True).stdout
        with open(path, "w") as out:
            out.write(text)
        return path

    def test_usage_and_refusals_exit_2(self):
        save = os.path.join(self.folder.name, "never.bin")
        url = self.base + "/small.bin"
        good = self.write_metalink("good.meta4", [url])
        cases = [[], ["-n"], ["-n", "0", url, save], ["-x", "1", "a", "b"],
                 [url], ["https://127.0.0.1", save], ["http://127.0.0.1", save],
                 ["--proxy"], ["--proxy", "socks5://127.0.0.1:1080", url, save],
                 ["--proxy", "127.0.0.1:0", url, save],
                 # A bad address among several, more addresses than a task takes.
                 [url, "http://127.0.0.1", save], [url] * 65 + [save],
                 # -M with addresses too, without its file, without the save path.
                 ["-M", good, url, save], ["-M"], ["--metalink", good]]
        for args in cases:
            result = self.run_tool(*args)
            self.assertEqual(result.returncode, 2, args[:4])
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, args[:4])
            self.assertEqual(result.stdout, "", args[:4])
        self.assertFalse(os.path.exists(save))

    def test_unusable_metalink_files_exit_2_with_the_reason(self):
        save = os.path.join(self.folder.name, "never.bin")
        v3 = ('<metalink version="3.0" xmlns="http://www.metalinker.org/"><files><file name="a"><resources>'
              '<url type="http">%s/small.bin</url></resources></file></files></metalink>' % self.base)
        cases = [
            ("missing.meta4", None, "cannot read the Metalink file"),
            ("torn.meta4", "<metalink", "not well-formed XML"),
            ("v3.meta4", v3, "not a Metalink 4 document"),
            ("ftp.meta4", self.metalink_text("ftp://127.0.0.1/small.bin"), "no http or https address"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.folder.name, name)
                if text is not None:
                    self.write_metalink(name, [], text)
                result = self.run_tool("-M", path, save)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.strip().splitlines()), 1)
                self.assertIn(reason, result.stderr)
        self.assertFalse(os.path.exists(save))

    @staticmethod
    def metalink_text(*urls_with_priority):
        """A Metalink v4 document of small.bin naming only these addresses ("URL" or ("URL", priority))."""
        entries = "".join('<url priority="%d">%s</url>' % (entry[1], entry[0]) if isinstance(entry, tuple) else
                          "<url>%s</url>" % entry for entry in urls_with_priority)
        return ('<?xml version="1.0"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">'
                '<file name="small.bin">%s</file></metalink>' % entries)

    def test_several_addresses_and_metalink_files_complete(self):
        second_base = "http://127.0.0.1:%d" % self.serve(None)
        url = self.base + "/small.bin"
        missing = second_base + "/missing.bin"
        cases = [
            ("two addresses", [url, second_base + "/small.bin"]),
            ("the kit's Metalink file", ["-M", self.write_metalink("kit.meta4", [url, second_base + "/small.bin"])]),
            # Listed first, preferred last: the address the file is at comes first by priority.
            ("by priority", ["--metalink", self.write_metalink(
                "priority.meta4", [], self.metalink_text((missing, 2), (url, 1)))]),
        ]
        for name, args in cases:
            with self.subTest(name):
                save = os.path.join(self.folder.name, "several.bin")
                result = self.run_tool("-n", "3", "-s", "4096", *args, save)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(save + ": 15000 bytes in "), result.stdout)
                with open(save, "rb") as got:
                    self.assertEqual(got.read(), self.content)
                os.remove(save)

    def test_complete_download_exits_0_with_one_result_line(self):
        save = os.path.join(self.folder.name, "got.bin")
        result = self.run_tool("-n", "5", "-s", "4096", self.base + "/small.bin", save)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [result.stdout.strip()])
        self.assertTrue(result.stdout.startswith(save + ": 15000 bytes in "))
        with open(save, "rb") as got:
            self.assertEqual(got.read(), self.content)

    def test_https_just_works(self):
        save = os.path.join(self.folder.name, "secure.bin")
        result = self.run_tool("-n", "5", self.secure_base + "/small.bin", save)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(save + ": 15000 bytes in "))
        with open(save, "rb") as got:
            self.assertEqual(got.read(), self.content)

    def test_a_refused_certificate_exits_1_and_says_why(self):
        save = os.path.join(self.folder.name, "untrusted.bin")
        result = self.run_tool(self.self_signed_base + "/small.bin", save)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.strip().splitlines(),
                         ["tilvoro-get: failed: no file (reply length 0): TLS: untrusted certificate"])
        self.assertFalse(os.path.exists(save))

    def test_the_proxy_comes_from_the_option_or_the_variables(self):
        squid = self.squid.address
        # Nothing listens there: a download that reaches its end did not go through it.
        dead = "127.0.0.1:%d" % free_port()
        plain = self.base + "/small.bin"
        proxy_only = self.proxy_only_base + "/small.bin"
        secure = self.secure_base + "/small.bin"
        tunnel = "CONNECT localhost:" + self.secure_base.rsplit(":", 1)[1]
        # (what is shown, options, variables, address, the proxy's log line or None when direct)
        cases = [
            ("--proxy", ["--proxy", squid], {}, proxy_only, "GET " + proxy_only),
            ("--proxy over the variable", ["--proxy", squid], {"http_proxy": dead}, proxy_only, "GET " + proxy_only),
            ("--proxy '' is direct", ["--proxy", ""], {"http_proxy": dead}, plain, None),
            ("http_proxy", [], {"http_proxy": "http://" + squid + "/"}, proxy_only, "GET " + proxy_only),
            ("HTTP_PROXY is not read", [], {"HTTP_PROXY": dead}, plain, None),
            ("https_proxy", [], {"https_proxy": squid, "http_proxy": dead}, secure, tunnel),
            ("HTTPS_PROXY", [], {"HTTPS_PROXY": squid}, secure, tunnel),
            ("http_proxy is not for https", [], {"http_proxy": dead}, secure, None),
            ("no_proxy names the host", [], {"http_proxy": dead, "no_proxy": "example.com, 127.0.0.1"}, plain, None),
            ("NO_PROXY *", [], {"https_proxy": dead, "NO_PROXY": "*"}, secure, None),
            ("no_proxy for the domain", ["--proxy", dead], {"no_proxy": ".localhost"}, secure, None),
            ("no_proxy is not a text suffix", [], {"http_proxy": squid, "no_proxy": "ilvoro.test"}, proxy_only,
             "GET " + proxy_only),
        ]
        for name, options, variables, address, logged in cases:
            with self.subTest(name):
                save = os.path.join(self.folder.name, "proxied.bin")
                before = len(self.squid.requests())
                result = self.run_tool(*options, address, save, variables=variables)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(save, "rb") as got:
                    self.assertEqual(got.read(), self.content)
                os.remove(save)
                self.assertEqual(self.squid.requests()[before:], [logged] if logged else [])

    def test_missing_file_exits_1_with_a_reason(self):
        save = os.path.join(self.folder.name, "missing.bin")
        result = self.run_tool(self.base + "/missing.bin", save)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.strip().splitlines()), 1)
        self.assertFalse(os.path.exists(save))


def missing_bytes(record_path):
    """The bytes a resume record says are missing, or None while there is no whole record."""
    missing = missing_ranges(record_path)
    return None if missing is None else sum(to - start for start, to in missing)


def logs_settled(server, quiet=1.0):
    """Whether the server's log has had no new request for quiet seconds: a client killed
    mid-reply is logged only once the server notices, so its last requests may come late."""
    count = len(server.requests())
    time.sleep(quiet)
    return len(server.requests()) == count


class ContinueAfterAnInterrupt(unittest.TestCase):
    """-c against nginx serving each connection at 512 KiB/s: the download is interrupted with
    SIGINT (the tool stops the task and keeps its record) or SIGKILL (nothing of the tool runs) once
    a quarter of the file is recorded, and a second run with -c completes it byte-exact, asking
    only for ranges."""

    SIZE = 4 * 1024 * 1024 + 777

    def serve_big_file(self, folder):
        """A file of SIZE random bytes under folder/www and the nginx block that serves it paced: the
        content, its address, the block and its port."""
        www = os.path.join(folder, "www")
        os.mkdir(www)
        content = os.urandom(self.SIZE)
        with open(os.path.join(www, "big.bin"), "wb") as out:
            out.write(content)
        port = free_port()
        block = f"    server {{\n        listen 127.0.0.1:{port};\n        root {www};\n        limit_rate 512k;\n    }}\n"
        return content, "http://127.0.0.1:%d/big.bin" % port, block, port

    def test_interrupted_downloads_continue(self):
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as folder:
                content, url, block, port = self.serve_big_file(folder)
                save = os.path.join(folder, "big.bin")
                record = save + ".resume"
                with Nginx(os.path.join(folder, "nginx"), block, [port]) as nginx:
                    tool = subprocess.Popen([TOOL, "-c", "-n", "5", url, save], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                    recorded = wait_for(lambda: (missing_bytes(record) or self.SIZE) < self.SIZE * 3 // 4, 30)
                    tool.send_signal(sig)
                    _, errors = tool.communicate(timeout=30)
                    self.assertTrue(recorded)
                    if sig == signal.SIGINT:
                        self.assertEqual(tool.returncode, 130)
                        self.assertEqual(errors.strip().splitlines()[-1], "tilvoro-get: interrupted: " + save)
                    else:
                        self.assertEqual(tool.returncode, -signal.SIGKILL)
                    missing = missing_bytes(record)
                    self.assertIsNotNone(missing)
                    # nginx logs a request the client broke off once it notices, which a paced
                    # reply may delay: the first run's five are awaited before they are counted.
                    self.assertTrue(wait_for(lambda: len(nginx.requests()) >= 5, 10))
                    self.assertTrue(wait_for(lambda: logs_settled(nginx), 10))
                    first_run = len(nginx.requests())
                    sent_first = nginx.sent_bytes()

                    result = subprocess.run([TOOL, "-c", "-n", "5", url, save], capture_output=True, text=True,
                                            timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with open(save, "rb") as got:
                        self.assertTrue(got.read() == content)
                    self.assertFalse(os.path.exists(record))
                    self.assertFalse(os.path.exists(save + ".resume.new"))
                    # Wait until nginx has logged the second run's requests.
                    wait_for(lambda: len(nginx.requests()) >= first_run + 5, 10)
                    second_run = nginx.requests()[first_run:]
                    self.assertTrue(second_run)
                    self.assertTrue(all(entry[2].startswith("bytes=") for entry in second_run), second_run)
                    # The second run fetches what the record names as missing, and little past it
                    # (a range's end that a take-over moved). What the first run received after
                    # its last record, the bytes in flight at SIGKILL, is lost by design and not
                    # counted: it depends on how soon the signal came after a record.
                    self.assertLessEqual(nginx.sent_bytes() - sent_first, missing + self.SIZE // 20)

    def test_an_interrupted_metalink_download_continues_from_a_mirror(self):
        """With a Metalink the record names the file by its SHA-256 hash and lists the verified
        pieces; a second run whose Metalink lists a dead address first asks the mirror for the rest."""
        with tempfile.TemporaryDirectory() as folder:
            content, url, block, port = self.serve_big_file(folder)
            save = os.path.join(folder, "big.bin")
            record = save + ".resume"

            def metalink(name, urls):
                path = os.path.join(folder, name)
                with open(path, "w") as out:
                    out.write(subprocess.run([MAKE_METALINK, os.path.join(folder, "www", "big.bin"), *urls],
                                             check=True, capture_output=True, text=True).stdout)
                return path

            first = metalink("first.meta4", [url])
            dead_first = metalink("dead-first.meta4", ["http://127.0.0.1:%d/big.bin" % free_port(), url])
            with Nginx(os.path.join(folder, "nginx"), block, [port]) as nginx:
                tool = subprocess.Popen([TOOL, "-c", "-n", "5", "-M", first, save], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                recorded = wait_for(lambda: (missing_bytes(record) or self.SIZE) < self.SIZE // 2, 30)
                tool.send_signal(signal.SIGINT)
                tool.communicate(timeout=30)
                self.assertTrue(recorded)
                self.assertEqual(tool.returncode, 130)
                with open(record, encoding="latin-1") as text:
                    lines = text.read().splitlines()
                self.assertEqual(lines[0], "tilvoro resume 2")
                self.assertIn("sha256 " + hashlib.sha256(content).hexdigest(), lines)
                self.assertTrue(any(line.startswith("verified 0 ") for line in lines), lines)
                self.assertTrue(wait_for(lambda: logs_settled(nginx), 10))
                first_run = len(nginx.requests())

                result = subprocess.run([TOOL, "-c", "-n", "5", "-M", dead_first, save], capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(save, "rb") as got:
                    self.assertTrue(got.read() == content)
                self.assertFalse(os.path.exists(record))
                wait_for(lambda: len(nginx.requests()) > first_run, 10)
                second_run = nginx.requests()[first_run:]
                self.assertTrue(second_run)
                self.assertTrue(all(entry[2].startswith("bytes=") and entry[2] != "bytes=0-20479"
                                    for entry in second_run), second_run)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""tilvoro-get's exit codes and output, against Python's own file server on 127.0.0.1, plain and
over TLS with certificates of the test authority in TILVORO_TEST_PKI (SSL_CERT_FILE names its
ca.crt, so the tool trusts it); and -c against Debian's nginx, interrupted and run again."""
import functools
import http.server
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from resume_record import missing_ranges  # noqa: E402
from tls_servers import Nginx, free_port, wait_for  # noqa: E402

TOOL = sys.argv.pop(1)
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
        for server in cls.servers:
            server.shutdown()
            server.server_close()
        cls.folder.cleanup()

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)

    def test_usage_and_refusals_exit_2(self):
        save = os.path.join(self.folder.name, "never.bin")
        cases = [[], ["-n"], ["-n", "0", self.base + "/small.bin", save], ["-x", "1", "a", "b"],
                 [self.base + "/small.bin"], ["https://127.0.0.1", save], ["http://127.0.0.1", save]]
        for args in cases:
            result = self.run_tool(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, args)
            self.assertEqual(result.stdout, "", args)
        self.assertFalse(os.path.exists(save))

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


class ContinueAfterAnInterrupt(unittest.TestCase):
    """-c against nginx serving each connection at 512 KiB/s: the download is interrupted with
    SIGINT (the tool stops the task and keeps its record) or SIGKILL (nothing of the tool runs) once
    a quarter of the file is recorded, and a second run with -c completes it byte-exact, asking
    only for ranges."""

    SIZE = 4 * 1024 * 1024 + 777

    def test_interrupted_downloads_continue(self):
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as folder:
                www = os.path.join(folder, "www")
                os.mkdir(www)
                content = os.urandom(self.SIZE)
                with open(os.path.join(www, "big.bin"), "wb") as out:
                    out.write(content)
                port = free_port()
                block = f"    server {{\n        listen 127.0.0.1:{port};\n        root {www};\n        limit_rate 512k;\n    }}\n"
                save = os.path.join(folder, "big.bin")
                record = save + ".resume"
                url = "http://127.0.0.1:%d/big.bin" % port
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
                    first_run = len(nginx.requests())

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
                    # The file once, and what was in flight at the interrupt and past each range's end.
                    self.assertLessEqual(nginx.sent_bytes(), self.SIZE * 11 // 10)


if __name__ == "__main__":
    unittest.main()

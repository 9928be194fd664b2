#!/usr/bin/python3
"""tilvoro-get's exit codes and output, against Python's own file server on 127.0.0.1."""
import functools
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest

TOOL = sys.argv.pop(1)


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
        handler = functools.partial(QuietHandler, directory=cls.www)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.folder.cleanup()

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)

    def test_usage_and_refusals_exit_2(self):
        save = os.path.join(self.folder.name, "never.bin")
        cases = [[], ["-n"], ["-n", "0", self.base + "/small.bin", save], ["-x", "1", "a", "b"],
                 [self.base + "/small.bin"], ["https://127.0.0.1/x", save], ["http://127.0.0.1", save]]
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

    def test_missing_file_exits_1_with_a_reason(self):
        save = os.path.join(self.folder.name, "missing.bin")
        result = self.run_tool(self.base + "/missing.bin", save)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.strip().splitlines()), 1)
        self.assertFalse(os.path.exists(save))


if __name__ == "__main__":
    unittest.main()

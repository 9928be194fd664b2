"""The publisher kit's rollout, natively: scripts/rollout on a release folder as scripts/publish
leaves it (settings signed with the test key, or unsigned), its refusals, and the schedule that the
daily re-sign (scripts/sign-settings) applies. Every signed result is checked with minisign."""

import calendar
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
KEYS = os.path.join(HERE, "keys")
KEY = os.path.join(KEYS, "test.key")
SETTINGS = (b"[Assist]\r\nTilvoro.executever=0.2\r\nTilvoro.executeurl=http://127.0.0.1:8080/tilvoro-0.2.exe\r\n"
            b"[Setup]\r\nurl=http://127.0.0.1:8080/page.html\r\n")


def run(script, *args):
    return subprocess.run(["bash", os.path.join(ROOT, "scripts", script), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, check=False)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class RolloutKitTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tilvoro-rollout-kit.")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.settings = os.path.join(self.folder, "xyx.ini")
        with open(self.settings, "wb") as file:
            file.write(SETTINGS)

    def read(self):
        with open(self.settings, "rb") as file:
            return file.read()

    def sign(self):
        self.assertEqual(run("sign-settings", "--secret-key", KEY, self.folder).returncode, 0)

    def assert_signed(self):
        subprocess.run(["minisign", "-V", "-q", "-p", os.path.join(KEYS, "test.pub"), "-m", self.settings],
                       check=True, timeout=60)

    def assert_refused(self, args, message):
        before = sorted(os.listdir(self.folder)), self.read()
        result = run("rollout", *args)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(message, result.stderr)
        # Nothing changed, and nothing was left beside the settings.
        self.assertEqual((sorted(os.listdir(self.folder)), self.read()), before)

    def assert_rollout(self, args, *lines):
        """scripts/rollout with args (options, then the percentage) on the folder."""
        result = run("rollout", *args[:-1], self.folder, args[-1])
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.read()
        for line in lines:
            self.assertIn(line, text)
        return text

    def test_refusals(self):
        self.sign()
        percentage = "the rollout must be a percentage from 0 to 100"
        cases = [
            (["--secret-key", KEY, self.folder, "100.01"], percentage),
            (["--secret-key", KEY, self.folder, "150"], percentage),
            (["--secret-key", KEY, self.folder, "-5"], percentage),
            (["--secret-key", KEY, self.folder, "50%"], percentage),
            (["--secret-key", KEY, self.folder, "12.345"], percentage),
            (["--secret-key", KEY, self.folder, ""], percentage),
            (["--secret-key", KEY, "--every", "1d", self.folder, "5,20,20"], "must rise"),
            (["--secret-key", KEY, self.folder, "5,20"], "needs --every"),
            (["--secret-key", KEY, "--every", "1w", self.folder, "5,20"], "--every must be"),
            (["--secret-key", KEY, "--every", "1d", self.folder, "halt"], "--every needs stages"),
            (["--secret-key", KEY, "--minimum", "0.3", self.folder, "10"], "above the release's version"),
            (["--secret-key", KEY, "--minimum", "soon", self.folder, "10"], "the minimum version must be"),
            (["--secret-key", KEY, os.path.join(self.folder, "empty"), "10"], "no release in"),
            ([self.folder, "10"], "give --secret-key"),
        ]
        os.makedirs(os.path.join(self.folder, "empty"))
        for args, message in cases:
            with self.subTest(args=args[2:]):
                self.assert_refused(args, message)
        with open(self.settings, "wb") as file:
            file.write(b"[Setup]\r\nurl=\r\n")
        self.assert_refused(["--secret-key", KEY, self.folder, "10"], "no release in")

    def test_percentages_halt_and_minimum_in_a_signed_folder(self):
        self.sign()
        key = ["--secret-key", KEY]
        text = self.assert_rollout(key + ["50"], b"Tilvoro.executever=0.2\r\n", b"Tilvoro.rollout=50\r\n")
        # Only the key changed, in the section the programs read it from.
        self.assertEqual(text.replace(b"Tilvoro.rollout=50\r\n", b""), SETTINGS)
        self.assertTrue(text.startswith(SETTINGS.split(b"[Setup]")[0] + b"Tilvoro.rollout=50\r\n[Setup]"))
        self.assert_signed()
        self.assert_rollout(key + ["--minimum", "0.15", "12.5"], b"Tilvoro.rollout=12.5\r\n",
                            b"Tilvoro.minimumver=0.15\r\n")
        self.assert_signed()
        # halt is 0 and keeps the minimum; none removes it.
        text = self.assert_rollout(key + ["halt"], b"Tilvoro.rollout=0\r\n", b"Tilvoro.minimumver=0.15\r\n")
        self.assertEqual(text.count(b"Tilvoro.rollout="), 1)
        text = self.assert_rollout(key + ["--minimum", "none", "100"], b"Tilvoro.rollout=100\r\n")
        self.assertNotIn(b"minimumver", text)
        self.assert_signed()
        self.assertEqual(sorted(os.listdir(self.folder)), ["xyx.ini", "xyx.ini.minisig"])

    def test_an_unsigned_folder_stays_unsigned(self):
        self.assert_rollout(["50"], b"Tilvoro.rollout=50\r\n")
        self.assertEqual(sorted(os.listdir(self.folder)), ["xyx.ini"])

    def test_the_daily_re_sign_applies_the_schedule(self):
        self.sign()
        self.assert_rollout(["--secret-key", KEY, "--every", "1d", "5,20,50,100"], b"Tilvoro.rollout=5\r\n",
                            b"[Rollout]\r\n", b"stages=5,20,50,100\r\n", b"every=1d\r\n")
        text = self.read()
        now = int(time.time())
        started = calendar.timegm(time.strptime(re.search(rb"from=(\S+)\r\n", text).group(1).decode(),
                                                "%Y-%m-%dT%H:%M:%SZ"))
        self.assertLessEqual(abs(started - now), 60)
        # Re-signed within the first day: the first stage stays.
        self.sign()
        self.assertEqual(self.read(), text)
        self.assert_signed()
        cases = [
            # the schedule's start, the rollout the re-sign leaves
            (now - 86400 - 60, b"20"),
            (now - 2 * 86400 - 60, b"50"),
            (now - 30 * 86400, b"100"),
        ]
        for start, rollout in cases:
            with self.subTest(rollout=rollout):
                with open(self.settings, "wb") as file:
                    file.write(re.sub(rb"from=\S+\r\n", b"from=" + utc(start).encode() + b"\r\n", text))
                self.sign()
                self.assertIn(b"Tilvoro.rollout=" + rollout + b"\r\n", self.read())
                self.assertEqual(self.read().count(b"Tilvoro.rollout="), 1)
                self.assertIn(b"stages=5,20,50,100\r\n", self.read())
                self.assert_signed()
        # A single percentage, or halt, ends the schedule: the next re-sign leaves the rollout alone.
        self.assertNotIn(b"[Rollout]", self.assert_rollout(["--secret-key", KEY, "halt"], b"Tilvoro.rollout=0\r\n"))
        self.sign()
        self.assertIn(b"Tilvoro.rollout=0\r\n", self.read())
        self.assertEqual(sorted(os.listdir(self.folder)), ["xyx.ini", "xyx.ini.minisig"])


if __name__ == "__main__":
    unittest.main()

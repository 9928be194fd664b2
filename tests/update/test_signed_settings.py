"""Signed settings end to end, under Wine on a virtual display: the build with the test key
(tilvoro_47805_signed) takes the publisher's settings, their page and their version, only with a
signature of that key beside them (xyx.ini.minisig) that has not expired and is no older than the
newest it took before; anything else counts as offline: no page, no download, nothing left in the
run folder, and the program runs on. The build without a key (tilvoro_47805) reads unsigned
settings as before."""

import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, Publisher, settings_file  # noqa: E402
from test_update_e2e import (EXE, MARKER, MESSAGE_TITLE, NEW_URL, PAGE_URL, UpdateTestCase, digest, read,  # noqa: E402
                             sign, sign_settings_in, visible_windows)
from tilvoro import wait_until  # noqa: E402

SIGNED_EXE = os.environ["TILVORO_SIGNED_EXE"]
UNTRUSTED_PAGE = "/untrusted.html"
RECORD = "xyx.ini.signed"
DAY = 86400


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class SignedSettingsTests(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="tilvoro-signed-settings.")
        # A signed 0.2 that a build trusting the settings would fetch and install.
        cls.new_program = read(MARKER) + b"release offered by signed settings"
        cls.update_files = {"/new.exe": cls.new_program,
                            "/new.exe.minisig": sign("test.key", cls.new_program, "version:0.2 file:new.exe", cls.work)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def sign_settings(self, settings, signed_at, valid_days=7, key="test.key"):
        comment = f"signed:{utc(signed_at)} expires:{utc(signed_at + valid_days * DAY)} file:xyx.ini"
        return sign(key, settings, comment, self.work)

    def sign_with_the_kit(self, settings):
        """The settings' signature as scripts/sign-settings makes it, and its signing time."""
        folder = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(folder, "xyx.ini"), "wb") as file:
            file.write(settings)
        sign_settings_in(folder)
        signature = read(os.path.join(folder, "xyx.ini.minisig"))
        comment = signature.decode().splitlines()[2]
        return signature, comment.split("signed:")[1].split()[0]

    def record(self, launcher):
        return read(self.run_file(launcher, RECORD)).decode()

    def test_signed_settings_show_their_page_and_install_their_update(self):
        settings = settings_file(b"0.2", NEW_URL, PAGE_URL)
        signature, signed_at = self.sign_with_the_kit(settings)
        with Publisher(settings=[settings], files={"/xyx.ini.minisig": signature, **self.update_files}) as publisher:
            launcher = self.launch(exe=SIGNED_EXE)
            self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 30), "page not loaded")
            self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "page not shown")
            self.confirm_message(timeout=60)
            self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
            log = self.run_file(launcher, "marker.log")
            self.assertTrue(wait_until(lambda: os.path.exists(log) and read(log), 60), "the new program did not start")
            self.assertEqual(digest(read(launcher.exe)), digest(self.new_program))
            self.assertEqual(len(publisher.requests_for("/xyx.ini.minisig")), 1)
        # Beside the program: the time of the settings it took, for the next start.
        self.assertEqual(self.record(launcher), signed_at + "\n")
        self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "5update.bat")), 10))
        self.assertEqual(sorted(os.listdir(launcher.run_dir)), sorted(["DATA", "marker.log", "tilvoro.exe", RECORD]))

    def expect_offline(self, launcher, publisher, left):
        """The check read the settings and their signature and took nothing: no page, no download;
        the run folder holds left, and the program runs on."""
        self.assertTrue(wait_until(lambda: publisher.requests_for("/xyx.ini.minisig"), 30), "no signature request")
        self.assertFalse(wait_until(lambda: [path for path in (UNTRUSTED_PAGE, "/new.exe", "/new.exe.minisig")
                                             if publisher.requests_for(path)], 5), "the settings were used")
        self.assertTrue(self.play_area_shows_picture(launcher))
        self.assertEqual(sorted(os.listdir(launcher.run_dir)), sorted(["DATA", "tilvoro.exe", *left]))
        self.assertEqual(visible_windows(MESSAGE_TITLE), [])
        self.assertTrue(launcher.find_window(5), "the window went away")
        launcher.key("Escape")
        self.assertEqual(launcher.wait_exit(), 0)

    def test_settings_it_cannot_trust_count_as_offline(self):
        now = int(time.time())
        offered = settings_file(b"0.2", NEW_URL, (BASE + UNTRUSTED_PAGE).encode())
        trusted_page = settings_file(b"0.1", None, PAGE_URL)
        altered = offered.replace(b"0.2", b"0.3")
        cases = [
            # name, settings served, their signature (None: none served)
            ("unsigned", offered, None),
            ("signed with another key", offered, self.sign_settings(offered, now, key="other.key")),
            ("altered after signing", altered, self.sign_settings(offered, now)),
            ("expired two days ago", offered, self.sign_settings(offered, now - 9 * DAY)),
        ]
        for name, settings, signature in cases:
            with self.subTest(name), Publisher(settings=[settings], files=dict(
                    self.update_files, **({} if signature is None else {"/xyx.ini.minisig": signature}))) as publisher:
                self.expect_offline(self.launch(exe=SIGNED_EXE), publisher, [])

        # Settings signed an hour before the ones a start took in the same folder are a replay.
        with self.subTest("older than the settings taken before"):
            with Publisher(settings=[trusted_page],
                           files={"/xyx.ini.minisig": self.sign_settings(trusted_page, now)}) as publisher:
                launcher = self.launch(exe=SIGNED_EXE)
                self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 30), "page not loaded")
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)
            self.assertEqual(self.record(launcher), utc(now) + "\n")
            with Publisher(settings=[offered], files=dict(
                    self.update_files, **{"/xyx.ini.minisig": self.sign_settings(offered, now - 3600)})) as publisher:
                again = self.next_session(launcher)
                self.expect_offline(again, publisher, [RECORD])
            self.assertEqual(self.record(launcher), utc(now) + "\n")

    def test_a_build_without_a_key_reads_unsigned_settings(self):
        with Publisher(settings=[settings_file(b"0.1", None, PAGE_URL)]) as publisher:
            launcher = self.launch(exe=EXE)
            self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 30), "page not loaded")
            self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "page not shown")
            self.assertEqual(publisher.requests_for("/xyx.ini.minisig"), [])
            self.assertEqual(sorted(os.listdir(launcher.run_dir)), ["DATA", "tilvoro.exe"])


if __name__ == "__main__":
    unittest.main()

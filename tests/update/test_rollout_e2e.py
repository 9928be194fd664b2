"""A staged rollout end to end, under Wine on a virtual display: the keyed 0.1 (tilvoro_47807_signed)
against a 0.2 that scripts/publish makes with --rollout 50 and scripts/rollout then raises, halts and
forces with a minimum version, re-signing the settings each time. Each run folder's number is written
by the test in the documented file (DAVAVI5.exe.rollout): 1234 lies below 50 %, 7500 above it.

- At 50 % the folder numbered 1234 installs the release; the one numbered 7500 shows the page and
  fetches nothing.
- Raised to 100 %, 7500 fetches it too; a session that ends early keeps its download for the next,
  which the publisher meets with a halt (0 %): the page is shown, nothing is fetched or installed,
  the download stays; raised to 100 % again, the next session carries it on and installs.
- Halted, with a minimum version above the program's (0.2): a folder numbered 9999 installs it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, Publisher  # noqa: E402
from test_update_e2e import KEYS, ROOT, UpdateTestCase, digest, read  # noqa: E402
from tilvoro import wait_until  # noqa: E402

OLD_EXE = os.environ["TILVORO_SIGNED_EXE"]
RELEASE = "tilvoro-0.2.exe"
PATCH = RELEASE + ".from-0.1.tvd"
PATCH_FILES = ("DAVAVI5.exe.patch", "DAVAVI5.exe.patch.resume")
NUMBER_FILE = "DAVAVI5.exe.rollout"
SETTINGS_RECORD = "xyx.ini.signed"
# What a keyed program fetches once it takes the update: the release's signature first, then the
# patch for its own version (or the release).
UPDATE_PATHS = ("/" + RELEASE + ".minisig", "/" + PATCH, "/" + RELEASE)


def numbered(number):
    """Prepares a run folder whose rollout number is number."""
    def prepare(run_dir):
        with open(os.path.join(run_dir, NUMBER_FILE), "wb") as file:
            file.write(f"{number}\n".encode())
    return prepare


class RolloutTests(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="tilvoro-rollout.")
        cls.kit = os.path.join(cls.work, "kit")
        os.makedirs(cls.kit)
        # The release the program under test is: publish makes the patch from it.
        shutil.copyfile(OLD_EXE, os.path.join(cls.kit, "tilvoro-0.1.exe"))
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "publish"), "--version", "0.2", "--secret-key",
                        os.path.join(KEYS, "test.key"), "--base-url", BASE, "--page", BASE + "/page.html",
                        "--rollout", "50", "--build-dir", os.environ["TILVORO_KIT_BUILD"],
                        "--arch", os.environ["TILVORO_KIT_ARCH"], cls.kit], check=True, timeout=1800)
        cls.release = read(os.path.join(cls.kit, RELEASE))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # Each case starts from the settings publish wrote.
        self.folder = tempfile.mkdtemp(dir=self.work)
        for name in os.listdir(self.kit):
            shutil.copyfile(os.path.join(self.kit, name), os.path.join(self.folder, name))

    def rollout(self, *args):
        """scripts/rollout on the case's release folder with the test key."""
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "rollout"), "--secret-key",
                        os.path.join(KEYS, "test.key"), *args[:-1], self.folder, args[-1]],
                       check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def publisher(self, **options):
        """The release folder served by the test's publisher, which records every request."""
        files = {"/" + name: read(os.path.join(self.folder, name))
                 for name in (RELEASE, RELEASE + ".minisig", PATCH, "xyx.ini.minisig")}
        return Publisher(settings=[read(os.path.join(self.folder, "xyx.ini"))], files=files, **options)

    def serve_settings(self, publisher):
        """Serves the folder's settings as they are now, with their signature."""
        publisher.settings = [read(os.path.join(self.folder, "xyx.ini"))]
        publisher.change_file("/xyx.ini.minisig", read(os.path.join(self.folder, "xyx.ini.minisig")), None)

    @staticmethod
    def counts(publisher):
        """The page's requests and the update's so far."""
        return (len(publisher.requests_for("/page.html")),
                sum(len(publisher.requests_for(path)) for path in UPDATE_PATHS))

    def expect_page_and_nothing_fetched(self, launcher, publisher, before):
        """The check read the settings and showed the page (requested once more than before), and
        the update was not taken (requested no more than before)."""
        self.assertTrue(wait_until(lambda: self.counts(publisher)[0] > before[0], 60), "page not loaded")
        self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "page not shown")
        self.assertFalse(wait_until(lambda: self.counts(publisher)[1] > before[1], 5), "the update was fetched")
        self.assert_nothing_installed(launcher, exe=OLD_EXE)

    def expect_installed(self, launcher):
        self.confirm_message(timeout=120)
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == digest(self.release), 60), "not installed")
        self.assertTrue(launcher.find_window(60), "the new program's window did not appear")

    def number_in(self, launcher):
        return read(self.run_file(launcher, NUMBER_FILE))

    def test_half_a_rollout_reaches_the_numbers_below_it(self):
        self.assertIn(b"\r\nTilvoro.rollout=50\r\n", read(os.path.join(self.folder, "xyx.ini")))
        with self.publisher() as publisher:
            above = self.launch(exe=OLD_EXE, prepare=numbered(7500))
            self.expect_page_and_nothing_fetched(above, publisher, (0, 0))
            self.assertEqual(sorted(os.listdir(above.run_dir)),
                             sorted(["DATA", "tilvoro.exe", NUMBER_FILE, SETTINGS_RECORD]))
            self.assertEqual(self.number_in(above), b"7500\n")
            above.key("Escape")
            self.assertEqual(above.wait_exit(), 0)

            below = self.launch(exe=OLD_EXE, prepare=numbered(1234))
            self.expect_installed(below)
            # The number stays the folder's, for the next release's stages.
            self.assertEqual(self.number_in(below), b"1234\n")

    def test_a_halt_keeps_the_download_until_the_rollout_goes_up(self):
        self.rollout("100")
        etag = '"patch-0.2-from-0.1"'
        patch_path = "/" + PATCH
        size = len(read(os.path.join(self.folder, PATCH)))
        # About ten seconds for the whole patch over five connections.
        with self.publisher(file_mode="rate", rate=max(1024, size // 50), etags={patch_path: etag}) as publisher:
            # At 100 % the folder numbered above 50 % takes the release too; its session ends early.
            launcher = self.launch(exe=OLD_EXE, prepare=numbered(7500))
            self.assertTrue(wait_until(lambda: publisher.sent_bytes(patch_path) >= size // 4, 60), "no patch")
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(10), 0)
            kept = {name: read(self.run_file(launcher, name)) for name in PATCH_FILES}
            first_session = len(publisher.requests_for(patch_path))

            # Halted: the page as ever, and the download neither carried on nor dropped.
            self.rollout("halt")
            self.assertIn(b"\r\nTilvoro.rollout=0\r\n", read(os.path.join(self.folder, "xyx.ini")))
            self.serve_settings(publisher)
            before = self.counts(publisher)
            launcher = self.next_session(launcher)
            self.expect_page_and_nothing_fetched(launcher, publisher, before)
            self.assertEqual({name: read(self.run_file(launcher, name)) for name in PATCH_FILES}, kept)
            self.assertEqual(len(publisher.requests_for(patch_path)), first_session)
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(), 0)

            # Raised again: the next session asks only for what is missing, and installs.
            self.rollout("100")
            self.serve_settings(publisher)
            launcher = self.next_session(launcher)
            self.expect_installed(launcher)
            resumed = publisher.requests_for(patch_path)[first_session:]
            self.assertTrue(resumed)
            self.assertTrue(all(r.headers.get("if-range") == etag and r.range_start() is not None for r in resumed))
            self.assertEqual(publisher.requests_for("/" + RELEASE), [])
            for name in PATCH_FILES:
                self.assertFalse(os.path.exists(self.run_file(launcher, name)), name)

    def test_a_minimum_version_above_the_program_takes_the_release_while_halted(self):
        self.rollout("--minimum", "0.2", "halt")
        settings = read(os.path.join(self.folder, "xyx.ini"))
        self.assertIn(b"\r\nTilvoro.rollout=0\r\n", settings)
        self.assertIn(b"\r\nTilvoro.minimumver=0.2\r\n", settings)
        with self.publisher():
            launcher = self.launch(exe=OLD_EXE, prepare=numbered(9999))
            self.expect_installed(launcher)


if __name__ == "__main__":
    unittest.main()

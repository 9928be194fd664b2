"""Updates by patch and through the release's manifest end to end, under Wine on a virtual display:
the keyed 0.1 (tilvoro_47807_signed) against the release folder scripts/publish makes for 0.2 beside
the 0.1 release (the very file under test), with two mirrors, served by scripts/serve-release. The
program fetches the patch for its own version instead of the release and installs what it makes; a
missing, corrupt or foreign patch, or one whose result the key did not sign, ends with the release
itself, from its one address when there is no manifest, as does a patch the server never lets
complete, in the same session; a patch fetched in part resumes at the next start. With the manifest,
the release comes from its mirrors too: one that refuses every connection and one that serves a
changed copy still leave the right release installed, and a release cut short resumes at the next
start."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, Publisher  # noqa: E402
from test_update_e2e import (KEYS, MESSAGE_TITLE, ROOT, ReleaseServer, UpdateTestCase, digest, read,  # noqa: E402
                             visible_windows)
from tilvoro import wait_until  # noqa: E402

OLD_EXE = os.environ["TILVORO_SIGNED_EXE"]
RELEASE = "tilvoro-0.2.exe"
PATCH = RELEASE + ".from-0.1.tvd"
MANIFEST = RELEASE + ".meta4"
# The kit's piece length (scripts/make-metalink): the lying mirror changes a byte in each piece.
PIECE_LENGTH = 256 * 1024
PATCH_FILES = ("DAVAVI5.exe.patch", "DAVAVI5.exe.patch.resume")
SETTINGS_RECORD = "xyx.ini.signed"


def bytes_sent(server, path):
    """What nginx sent for path, summed over its requests (its access log's $body_bytes_sent)."""
    pattern = re.compile(r'"GET (\S+) HTTP/[0-9.]+" \d+ (\d+) ')
    with open(server.log, encoding="latin-1") as log:
        return sum(int(match.group(2)) for match in map(pattern.search, log) if match and match.group(1) == path)


def make_patch(old, new, work):
    """The patch from old to new (bytes), as the kit makes it."""
    paths = [os.path.join(work, name) for name in ("old.bin", "new.bin", "patch.tvd")]
    for path, data in zip(paths, (old, new)):
        with open(path, "wb") as file:
            file.write(data)
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-patch"), *paths], check=True, timeout=300)
    return read(paths[2])


def lengthened(data):
    """Another build of the same program: its bytes stand at other places from its start, which is
    where a patch's copies from its base count from."""
    return bytes(4096) + data


class PatchTests(UpdateTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="tilvoro-patch.")
        # A mirror that refuses every connection: a port bound for the class and never listening.
        cls.dead_mirror = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.dead_mirror.bind(("127.0.0.1", 0))
        dead_address = f"http://127.0.0.1:{cls.dead_mirror.getsockname()[1]}/dead"
        kit = os.path.join(cls.work, "kit")
        os.makedirs(kit)
        # The release the program under test is: publish makes the patch from it.
        shutil.copyfile(OLD_EXE, os.path.join(kit, "tilvoro-0.1.exe"))
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "publish"), "--version", "0.2", "--secret-key",
                        os.path.join(KEYS, "test.key"), "--base-url", BASE, "--page", BASE + "/page.html",
                        "--build-dir", os.environ["TILVORO_KIT_BUILD"], "--arch", os.environ["TILVORO_KIT_ARCH"],
                        "--mirror", dead_address, "--mirror", BASE + "/lying", kit],
                       check=True, timeout=1800)
        cls.kit = {name: read(os.path.join(kit, name)) for name in os.listdir(kit)}
        cls.release = cls.kit[RELEASE]

    @classmethod
    def tearDownClass(cls):
        cls.dead_mirror.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def end_programs(self):
        """Ends every program the test started, so that the next case starts afresh."""
        UpdateTestCase.tearDown(self)
        self.launchers = []

    def assert_no_patch_left(self, launcher):
        for name in PATCH_FILES:
            self.assertFalse(os.path.exists(self.run_file(launcher, name)), name)

    def assert_release_installed(self, launcher):
        """The message came once, the release is under the program's name and runs, and nothing of
        the patch is left."""
        self.confirm_message(timeout=120)
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == digest(self.release), 60), "not installed")
        self.assertTrue(launcher.find_window(60), "the new program's window did not appear")
        self.assert_no_patch_left(launcher)

    def test_the_patch_is_fetched_instead_of_the_release(self):
        self.assertIn(PATCH, self.kit)
        self.assertLess(len(self.kit[PATCH]), len(self.release) // 2)
        with ReleaseServer(tempfile.mkdtemp(dir=self.work)) as server:
            server.serve(self.kit)
            launcher = self.launch(exe=OLD_EXE)
            self.assert_release_installed(launcher)
            # The new program confirms itself ten seconds into its run; then only its own files are left.
            self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "5update.bat")), 40))
            self.assertEqual(sorted(os.listdir(launcher.run_dir)), sorted(["DATA", "tilvoro.exe", SETTINGS_RECORD]))
            patch_requests = server.requests("/" + PATCH)
            self.assertTrue(patch_requests)
            self.assertTrue(all(status in (200, 206) for status, _ in patch_requests), patch_requests)
            self.assertEqual(server.requests("/" + RELEASE), [])
            # The manifest serves the release's download only.
            self.assertEqual(server.requests("/" + MANIFEST), [])
            # Every request asks a closed range, so nginx sends the patch once: at most a first
            # piece longer than its segment runs over.
            self.assertGreaterEqual(bytes_sent(server, "/" + PATCH), len(self.kit[PATCH]))
            self.assertLessEqual(bytes_sent(server, "/" + PATCH), len(self.kit[PATCH]) + 20480)
            self.assertEqual(server.requests("/" + RELEASE + ".minisig"), [(200, "-")])
            self.assertEqual(visible_windows(MESSAGE_TITLE), [])

    def test_a_patch_that_fails_ends_with_the_release(self):
        old = read(OLD_EXE)
        patch = self.kit[PATCH]
        corrupt = patch[:len(patch) // 2] + bytes([patch[len(patch) // 2] ^ 0x55]) + patch[len(patch) // 2 + 1:]
        unsigned = self.release[:-1] + bytes([self.release[-1] ^ 0x01])
        cases = [
            # name, the patch served (None: none)
            ("no patch", None),
            ("corrupt", corrupt),
            ("made from another build", make_patch(lengthened(old), self.release, self.work)),
            ("result not what the key signed", make_patch(old, unsigned, self.work)),
        ]
        for name, served in cases:
            with self.subTest(name):
                # Without a manifest, as before it: the release from its one address.
                files = {n: d for n, d in self.kit.items() if n != PATCH and not n.startswith(MANIFEST)}
                if served is not None:
                    files[PATCH] = served
                with ReleaseServer(tempfile.mkdtemp(dir=self.work)) as server:
                    server.serve(files)
                    launcher = self.launch(exe=OLD_EXE)
                    self.assert_release_installed(launcher)
                    patch_requests = server.requests("/" + PATCH)
                    self.assertTrue(patch_requests)
                    if served is None:
                        self.assertEqual(patch_requests, [(404, "bytes=0-20479")])
                    # The first piece and the rest of its segment, then the four further connections.
                    self.assertEqual(len(server.requests("/" + RELEASE)), 6)
                    self.assertEqual(server.requests("/" + MANIFEST), [(404, "-")])
                    self.assertEqual(server.requests("/" + MANIFEST + ".minisig"), [])
                    self.end_programs()

    def changed_release(self):
        """The release with a byte changed in every piece, as a mirror that lies serves it."""
        changed = bytearray(self.release)
        for at in range(PIECE_LENGTH // 2, len(changed), PIECE_LENGTH):
            changed[at] ^= 0x55
        return bytes(changed)

    def test_the_release_comes_through_the_manifest_past_a_dead_and_a_lying_mirror(self):
        self.assertIn(MANIFEST, self.kit)
        self.assertIn(MANIFEST + ".minisig", self.kit)
        # No patch: the release is due, and with it the manifest.
        files = {n: d for n, d in self.kit.items() if n != PATCH}
        files["lying/" + RELEASE] = self.changed_release()
        with ReleaseServer(tempfile.mkdtemp(dir=self.work)) as server:
            server.serve(files)
            launcher = self.launch(exe=OLD_EXE)
            self.assert_release_installed(launcher)
            self.assertEqual(server.requests("/" + MANIFEST), [(200, "-")])
            self.assertEqual(server.requests("/" + MANIFEST + ".minisig"), [(200, "-")])
            self.assertEqual(server.requests("/" + RELEASE + ".minisig"), [(200, "-")])
            self.assertTrue(server.requests("/" + RELEASE), "the publisher's own address was not asked")
            # The lying mirror was given work, and what it sent never reached the program's name.
            lied = server.requests("/lying/" + RELEASE)
            self.assertTrue(lied, "the lying mirror was never asked")
            self.assertTrue(all(status == 206 for status, _ in lied), lied)
            self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "5update.bat")), 40))
            self.assertEqual(sorted(os.listdir(launcher.run_dir)), sorted(["DATA", "tilvoro.exe", SETTINGS_RECORD]))

    def test_a_patch_cut_short_resumes_at_the_next_start(self):
        etag = '"patch-0.2-from-0.1"'
        patch_path = "/" + PATCH
        files = {"/" + n: d for n, d in self.kit.items() if n not in ("xyx.ini", "counter.html")}
        size = len(self.kit[PATCH])
        # About five seconds for the whole patch over five connections.
        rate = max(4096, size // 25)
        with Publisher(settings=[self.kit["xyx.ini"]], files=files, file_mode="rate", rate=rate,
                       etags={patch_path: etag}) as publisher:
            launcher = self.launch(exe=OLD_EXE)
            self.assertTrue(wait_until(lambda: publisher.sent_bytes(patch_path) >= size // 4, 60), "no patch")
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(10), 0)
            self.assertTrue(all(os.path.exists(self.run_file(launcher, name)) for name in PATCH_FILES))
            first_session = len(publisher.requests_for(patch_path))

            launcher = self.next_session(launcher)
            self.assert_release_installed(launcher)
            resumed = publisher.requests_for(patch_path)[first_session:]
            self.assertTrue(resumed)
            self.assertTrue(all(r.headers.get("if-range") == etag and r.range_start() is not None for r in resumed))
            self.assertEqual(publisher.requests_for("/" + RELEASE), [])

    def test_a_patch_the_server_keeps_cutting_ends_with_the_release(self):
        """A host that never sends the patch's last bytes (each reply cut there, the rest answered
        404) ends the patch's task while the program runs on: the same session fetches the release
        and installs it, and nothing of the patch, record included, is left."""
        patch_path = "/" + PATCH
        files = {"/" + n: d for n, d in self.kit.items() if n not in ("xyx.ini", "counter.html")}
        with Publisher(settings=[self.kit["xyx.ini"]], files=files, file_modes={patch_path: "short"},
                       etags={patch_path: '"patch-0.2-from-0.1"'}) as publisher:
            launcher = self.launch(exe=OLD_EXE)
            self.assert_release_installed(launcher)
            self.assertTrue(publisher.requests_for(patch_path))
            # The patch's bytes were sent once, not asked for again and again.
            self.assertLessEqual(publisher.sent_bytes(patch_path), len(self.kit[PATCH]))
            self.assertTrue(publisher.requests_for("/" + RELEASE))

    def test_a_release_cut_short_resumes_through_the_manifest(self):
        etag = '"release-0.2"'
        release_path = "/" + RELEASE
        files = {"/" + n: d for n, d in self.kit.items() if n not in ("xyx.ini", "counter.html", PATCH)}
        files["/lying/" + RELEASE] = self.changed_release()
        size = len(self.release)
        # About five seconds for the whole release over five connections.
        rate = max(4096, size // 25)
        with Publisher(settings=[self.kit["xyx.ini"]], files=files, file_mode="rate", rate=rate,
                       etags={release_path: etag, "/lying/" + RELEASE: '"lying-0.2"'}) as publisher:
            launcher = self.launch(exe=OLD_EXE)
            self.assertTrue(wait_until(lambda: publisher.sent_bytes(release_path) >= size // 4, 60), "no release")
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(10), 0)
            for name in ("DAVAVI5.exe.tmp", "DAVAVI5.exe.tmp.resume"):
                self.assertTrue(os.path.exists(self.run_file(launcher, name)), name)
            first_session = len(publisher.requests_for(release_path))
            sent_first = publisher.sent_bytes(release_path)

            launcher = self.next_session(launcher)
            self.assert_release_installed(launcher)
            # The manifest is asked for at each start and the download goes on where it stopped:
            # the file is named by the manifest's hash, so the publisher's address is asked only for
            # ranges, without If-Range (every piece is checked by its hash), and sends less than the
            # file again.
            self.assertEqual(len(publisher.requests_for("/" + MANIFEST)), 2)
            resumed = publisher.requests_for(release_path)[first_session:]
            self.assertTrue(resumed)
            self.assertTrue(all(r.headers.get("if-range") is None and r.range_start() is not None for r in resumed))
            self.assertLess(publisher.sent_bytes(release_path) - sent_first, size)


if __name__ == "__main__":
    unittest.main()

"""The online update end to end: the real tilvoro.exe under Wine on a virtual display, talking to
a publisher server of the test's own (publisher.py), watched and answered from outside.

CheckTests need the program only; DownloadTests also need a working download service; ResumeTests
carry an update download across sessions that end before it is complete.
SignedTests update a build that trusts the test key to a release made by scripts/publish and
served by nginx (scripts/serve-release), and try what such a build must refuse."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, PORT, Publisher, settings_file  # noqa: E402
from resume_record import missing_ranges  # noqa: E402
from tilvoro import Launcher, PortLock, Screenshot, decode_picture, end_windows_programs, wait_until, xdotool  # noqa: E402

# Bytes a second the publisher sends over each connection in ResumeTests; the whole update takes
# about eight seconds over five connections. TILVORO_RESUME_RATE sets another (8192: the slow
# link the update must reach users on, about half a minute for the update).
RESUME_RATE = int(os.environ.get("TILVORO_RESUME_RATE", 20 * 1024))

EXE = os.environ["TILVORO_EXE"]
MARKER = os.environ["TILVORO_MARKER"]
FILE_HOLDER = os.environ["TILVORO_FILE_HOLDER"]
ROOT = os.path.join(HERE, "..", "..")
BACKGROUND = os.path.join(ROOT, "assets", "background.jpg")
KEYS = os.path.join(HERE, "keys")
PAGE_URL = (BASE + "/page.html").encode()
NEW_URL = (BASE + "/new.exe").encode()
MESSAGE_TITLE = "提示"
# Names a window of the command interpreter or its console could carry.
CONSOLE_NAME = re.compile(r"cmd|\.bat|conhost|console|command", re.IGNORECASE)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def windows_path(unix_path):
    result = subprocess.run(["winepath", "-w", unix_path], capture_output=True, text=True, timeout=60,
                            check=False)
    if result.returncode != 0:
        raise RuntimeError(f"winepath -w {unix_path} ended with {result.returncode}: {result.stderr.strip()}")
    return result.stdout.strip()


def visible_windows(name):
    found = xdotool("search", "--onlyvisible", "--name", name, check=False)
    return found.split()


class WindowWatcher(threading.Thread):
    """Collects the names of all visible top-level windows while it runs."""

    def __init__(self):
        super().__init__(daemon=True)
        self.names = set()
        self.running = True

    def run(self):
        while self.running:
            for window in visible_windows("."):
                name = xdotool("getwindowname", window, check=False)
                if name:
                    self.names.add(name)
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.join(10)
        return self.names


class UpdateTestCase(unittest.TestCase):
    background = None

    @classmethod
    def setUpClass(cls):
        if UpdateTestCase.background is None:
            UpdateTestCase.background = decode_picture(BACKGROUND)

    def setUp(self):
        self.launchers = []

    def tearDown(self):
        for launcher in self.launchers:
            # A new program that a replacement started stops when it finds this file.
            open(os.path.join(launcher.run_dir, "marker.stop"), "wb").close()
            launcher.stop()
        end_windows_programs()

    def launch(self, program_name="tilvoro.exe", prepare=None, exe=EXE, drive=None):
        """Starts the program from a run folder of its own; with drive (a letter), that folder is
        the root of that drive of the test's own Wine prefix and the program is started from it."""
        launcher = Launcher(exe, program_name=program_name)
        self.launchers.append(launcher)
        if prepare is not None:
            prepare(launcher.run_dir)
        program = None
        if drive is not None:
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", drive.lower() + ":")
            os.symlink(launcher.run_dir, link)
            self.addCleanup(os.remove, link)
            program = f"{drive.upper()}:\\{program_name}"
        launcher.start(program=program)
        launcher.wait_for_window()
        return launcher

    def next_session(self, launcher):
        """Starts the program again from the same run folder: the program installed there."""
        again = Launcher(launcher.exe, program_name=launcher.program_name, run_dir=launcher.run_dir)
        # Stopped before the first session's launcher, whose scratch folder holds the run folder.
        self.launchers.insert(0, again)
        again.start()
        again.wait_for_window()
        return again

    def run_file(self, launcher, name):
        return os.path.join(launcher.run_dir, name)

    def wait_for_check(self, publisher, settle=3.0):
        """Waits until the program has fetched the settings, then gives it settle seconds."""
        self.assertTrue(wait_until(lambda: publisher.requests_for("/xyx.ini"), 30), "no settings request")
        time.sleep(settle)

    def play_area_shows_picture(self, launcher):
        left, top, _, _ = launcher.geometry()
        seen = Screenshot().region(left + 1, top + 108, 798, 465)
        stored = [row[1:799] for row in self.background[108:573]]
        total = sum(abs(a - b) for row_a, row_b in zip(seen, stored) for p, q in zip(row_a, row_b)
                    for a, b in zip(p, q))
        return total / (798 * 465 * 3) < 2.0

    def assert_settings_file_gone(self, launcher):
        self.assertFalse(os.path.exists(self.run_file(launcher, "xyx.ini")))

    def assert_nothing_installed(self, launcher, exe=EXE):
        self.assertEqual(digest(read(launcher.exe)), digest(read(exe)))
        self.assertFalse(os.path.exists(self.run_file(launcher, "5update.bat")))
        self.assertIsNone(launcher.process.poll(), "the program ended")
        self.assertEqual(visible_windows(MESSAGE_TITLE), [])

    def assert_update_file_removed(self, launcher):
        """The task has ended without an update, and its file has gone with it."""
        self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")), 60),
                        "DAVAVI5.exe.tmp was left behind")

    def assert_replaced(self, launcher, program_name, new_program, drive=None, left=()):
        """The old program has ended and the new one runs under its name from the run folder, which
        holds nothing else of the update but left."""
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        log = os.path.join(launcher.run_dir, "marker.log")
        # A held download is tried again about once a second for up to half a minute.
        self.assertTrue(wait_until(lambda: os.path.exists(log) and read(log), 60), "the new program did not start")
        run_dir = f"{drive.upper()}:" if drive else windows_path(launcher.run_dir).rstrip("\\")
        line = read(log).decode("latin-1").splitlines()[0].split("|")
        self.assertEqual(int(line[0]), len(new_program))
        self.assertEqual(line[1].lower(), (run_dir + "\\" + program_name).lower())
        self.assertEqual(line[2].rstrip("\\").lower(), run_dir.lower())
        self.assertEqual(digest(read(launcher.exe)), digest(new_program))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "5update.bat")), 10))
        self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
        # Started once: the new program logs each start.
        self.assertEqual(len(read(log).splitlines()), 1, "the new program was started more than once")
        self.assertEqual(sorted(os.listdir(launcher.run_dir)), sorted(["DATA", "marker.log", program_name, *left]))

    def confirm_message(self, timeout=60, launcher=None, hold_ms=None):
        """Waits for the completion message and confirms it. With hold_ms, another process first
        holds the downloaded file open with no sharing for that long, as a virus scanner does."""
        windows = wait_until(lambda: visible_windows(MESSAGE_TITLE), timeout)
        self.assertTrue(windows, "no completion message")
        self.assertEqual(len(windows), 1)
        self.assertEqual(xdotool("getwindowname", windows[0]), MESSAGE_TITLE)
        if hold_ms is not None:
            self.hold_file(self.run_file(launcher, "DAVAVI5.exe.tmp"), hold_ms)
        xdotool("windowactivate", "--sync", windows[0], check=False)
        xdotool("key", "Return")
        # Told apart from a program that does not end after it: the message took the key.
        self.assertTrue(wait_until(lambda: not visible_windows(MESSAGE_TITLE), 60), "the message stayed after Return")

    def hold_file(self, path, hold_ms):
        """Starts the file holder under Wine on path and waits until it holds the file; its
        process, which a test may end sooner."""
        # The mark's Windows name comes from the held file's: winepath is asked only about a file
        # that exists.
        ready = path + ".held"
        held = windows_path(path)
        holder = subprocess.Popen(["wine", FILE_HOLDER, held, str(hold_ms), held + ".held"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait, 120)
        self.assertTrue(wait_until(lambda: os.path.exists(ready) or holder.poll() is not None, 120)
                        and os.path.exists(ready), f"the file holder did not hold {path}")
        # Its mark goes at once; only the hold itself matters to the program.
        os.remove(ready)
        return holder


class CheckTests(UpdateTestCase):
    def test_offline_start_shows_nothing_and_the_games_work(self):
        # Offline means nobody serves the publisher's port: another build tree's suite may not
        # start a server there meanwhile.
        with PortLock(PORT):
            launcher = self.launch()
            time.sleep(3)
            self.assertTrue(self.play_area_shows_picture(launcher))
            self.assert_settings_file_gone(launcher)
            self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
        launcher.press(16 + 32, 32 + 32)  # the first game
        self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "no game shown")
        launcher.key("Escape")
        self.assertEqual(launcher.wait_exit(), 0)

    def test_request_and_page_shown_without_update(self):
        with Publisher(settings=[settings_file(b"0.1", NEW_URL, b"  " + PAGE_URL + b"  ")]) as publisher:
            launcher = self.launch()
            self.wait_for_check(publisher)
            request = publisher.requests_for("/xyx.ini")[0]
            self.assertEqual(request.version, "HTTP/1.0")
            self.assertEqual(request.headers.get("user-agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)")
            self.assertEqual(request.headers.get("accept"), "*/*")
            self.assertEqual(len(publisher.requests_for("/xyx.ini")), 1)
            self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 10), "page not loaded")
            self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "page not shown")
            self.assertEqual(publisher.requests_for("/new.exe"), [])
            self.assert_settings_file_gone(launcher)

    def test_error_page_is_read_like_a_settings_file(self):
        cases = [(b"<html><body><h1>404 Not Found</h1></body></html>", False),
                 (settings_file(b"0.1", None, PAGE_URL), True)]  # the status is not looked at
        for body, page_shown in cases:
            with self.subTest(page_shown=page_shown), Publisher(settings=[body], settings_status=404) as publisher:
                launcher = self.launch()
                self.wait_for_check(publisher)
                self.assertEqual(bool(wait_until(lambda: publisher.requests_for("/page.html"), 5)), page_shown)
                self.assertEqual(not self.play_area_shows_picture(launcher), page_shown)
                self.assert_settings_file_gone(launcher)
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)

    def test_body_is_cut_at_its_first_zero_byte(self):
        body = b"[Assist]\r\nTilvoro.executever=0.1\r\n[Setup]\r\nurl=" + BASE.encode() + b"/pa\0ge.html\r\n"
        with Publisher(settings=[body]) as publisher:
            launcher = self.launch()
            self.wait_for_check(publisher)
            self.assertTrue(wait_until(lambda: publisher.requests_for("/pa"), 10), "the cut address was not loaded")
            self.assertEqual(publisher.requests_for("/page.html"), [])
            self.assert_settings_file_gone(launcher)

    def test_settings_file_that_stood_before_is_overwritten_and_deleted(self):
        def prepare(run_dir):
            with open(os.path.join(run_dir, "xyx.ini"), "wb") as file:
                file.write(settings_file(b"9.0", NEW_URL, (BASE + "/old.html").encode()))

        with Publisher(settings=[settings_file(b"0.1", None, PAGE_URL)]) as publisher:
            launcher = self.launch(prepare=prepare)
            self.wait_for_check(publisher)
            self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 10))
            self.assertEqual(publisher.requests_for("/old.html"), [])
            self.assertEqual(publisher.requests_for("/new.exe"), [])
            self.assert_settings_file_gone(launcher)

    def test_ending_while_the_check_waits_is_immediate(self):
        with Publisher(settings=[settings_file(b"0.2", NEW_URL, PAGE_URL)]) as publisher:
            publisher.settings_released.clear()
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: publisher.requests_for("/xyx.ini"), 30))
            launcher.key("Escape")
            # The reply is held until after the end: the program ended without waiting for it.
            self.assertEqual(launcher.wait_exit(), 0)
            publisher.settings_released.set()
            time.sleep(1)
            self.assertEqual(publisher.requests_for("/page.html"), [])
            self.assertEqual(publisher.requests_for("/new.exe"), [])


class DownloadTests(UpdateTestCase):
    def new_program(self):
        return read(MARKER) + b"new version"

    def run_update(self, program_name="tilvoro.exe", prepare=None, hold_ms=None, drive=None):
        new_program = self.new_program()
        # Blanks and ideographic spaces around the values are not part of them.
        settings = settings_file(b" 0.2 ", b"\xa1\xa1 " + NEW_URL + b" \xa1\xa1", b"  " + PAGE_URL)
        watcher = WindowWatcher()
        watcher.start()
        try:
            with Publisher(settings=[settings], files={"/new.exe": new_program}) as publisher:
                launcher = self.launch(program_name, prepare, drive=drive)
                self.assertTrue(wait_until(lambda: publisher.requests_for("/page.html"), 30), "page not loaded")
                self.assertTrue(wait_until(lambda: not self.play_area_shows_picture(launcher), 10), "page not shown")
                self.confirm_message(launcher=launcher, hold_ms=hold_ms)
                self.assert_replaced(launcher, program_name, new_program, drive)
                requests = publisher.requests_for("/new.exe")
        finally:
            names = watcher.stop()
        self.assertIn(MESSAGE_TITLE, names)  # the watcher did see the windows of the run
        self.assertEqual([name for name in names if CONSOLE_NAME.search(name)], [])
        # Five connections, each range closed: the first piece, the rest of the first segment,
        # and four at the segment starts.
        self.assertEqual(len(requests), 6)
        segment = len(new_program) // 5
        self.assertEqual(sorted(r.range_start() for r in requests), [0, 20480] + [segment * i for i in range(1, 5)])
        self.assertTrue(all(r.range_end() is not None for r in requests))
        return launcher

    def test_update_replaces_and_restarts_the_program(self):
        self.run_update()

    def test_update_waits_out_a_download_held_by_another_process(self):
        self.run_update(hold_ms=4000)

    def test_update_of_a_program_at_the_root_of_a_drive(self):
        self.run_update(program_name="my & game.exe", drive="t")

    def test_update_for_names_the_command_interpreter_treats_specially(self):
        for name in ("my game.exe", "a&b game.exe"):
            with self.subTest(name=name):
                self.run_update(program_name=name)

    def test_leftover_update_file_is_never_installed(self):
        def prepare(run_dir):
            with open(os.path.join(run_dir, "DAVAVI5.exe.tmp"), "wb") as file:
                file.write(read(MARKER) + b"leftover of an earlier run")

        self.run_update(prepare=prepare)

    def test_incomplete_download_installs_nothing(self):
        for mode in ("cut", "short"):
            settings = settings_file(b"0.2", NEW_URL, None)
            with self.subTest(mode=mode), Publisher(settings=[settings], files={"/new.exe": self.new_program()},
                                                    file_mode=mode) as publisher:
                launcher = self.launch()
                self.assertTrue(wait_until(lambda: len(publisher.requests_for("/new.exe")) >= 5, 30))
                # The task ends shortly after its connections; no message may follow.
                self.assert_update_file_removed(launcher)
                self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 10), "message shown")
                self.assert_nothing_installed(launcher)
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)

    def test_ending_during_the_download(self):
        big = self.new_program() + bytes(4 * 1024 * 1024)
        with Publisher(settings=[settings_file(b"0.2", NEW_URL, None)], files={"/new.exe": big},
                       file_mode="slow") as publisher:
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: len(publisher.requests_for("/new.exe")) >= 5, 30))
            launcher.key("Escape")
            # The slow file takes over 20 s: the program ended without waiting for the download.
            self.assertEqual(launcher.wait_exit(10), 0)
            self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 3), "message shown")
            self.assertEqual(digest(read(launcher.exe)), digest(read(EXE)))
            self.assertFalse(os.path.exists(self.run_file(launcher, "5update.bat")))



def stored_bytes(record_path, length):
    """The bytes the record says are stored, or 0 while there is none."""
    missing = missing_ranges(record_path)
    return 0 if missing is None else length - sum(to - start for start, to in missing)


class ResumeTests(UpdateTestCase):
    """The update at RESUME_RATE per connection, in sessions that end before it is complete."""

    ETAG_A = '"release-a"'
    ETAG_B = '"release-b"'

    def release(self, tag):
        return read(MARKER) + tag

    def end_with_escape(self, launcher):
        launcher.key("Escape")
        self.assertEqual(launcher.wait_exit(10), 0)

    def assert_record_true(self, launcher, program, at_least):
        """The record claims at least at_least bytes, and every byte it claims is the release's."""
        record = self.run_file(launcher, "DAVAVI5.exe.tmp.resume")
        stored = stored_bytes(record, len(program))
        self.assertGreaterEqual(stored, at_least)
        data = read(self.run_file(launcher, "DAVAVI5.exe.tmp"))
        self.assertEqual(len(data), len(program))
        start = 0
        for missing_from, missing_to in missing_ranges(record) + [(len(program), len(program))]:
            self.assertTrue(data[start:missing_from] == program[start:missing_from], f"bytes {start}-{missing_from}")
            start = missing_to
        return stored

    def test_update_carried_across_short_sessions(self):
        new_program = self.release(b"release A")
        size = len(new_program)
        settings = settings_file(b"0.2", NEW_URL, None)
        with Publisher(settings=[settings], files={"/new.exe": new_program}, file_mode="rate", rate=RESUME_RATE,
                       etags={"/new.exe": self.ETAG_A}) as publisher:
            launcher = self.launch()
            record = self.run_file(launcher, "DAVAVI5.exe.tmp.resume")
            # A session ended with Escape once a quarter has come: what came stays, with its record.
            self.assertTrue(wait_until(lambda: publisher.sent_bytes("/new.exe") >= size // 4, 60), "no download")
            self.end_with_escape(launcher)
            # What the publisher sent may still have been on its way: the record claims less.
            stored = self.assert_record_true(launcher, new_program, 1)
            first_missing = missing_ranges(record)[0][0]
            first_session = len(publisher.requests_for("/new.exe"))
            self.assertTrue(all(r.headers.get("if-range") == self.ETAG_A
                                for r in publisher.requests_for("/new.exe")[1:]))

            # A second session ended with Escape, once it has carried the download past two fifths.
            launcher = self.next_session(launcher)
            self.assertTrue(wait_until(lambda: publisher.sent_bytes("/new.exe") >= size * 9 // 20, 60), "no progress")
            self.end_with_escape(launcher)
            resumed = publisher.requests_for("/new.exe")[first_session]
            self.assertEqual(resumed.headers.get("if-range"), self.ETAG_A)
            self.assertEqual(resumed.range_start(), first_missing)
            stored = self.assert_record_true(launcher, new_program, stored + 1)
            first_missing = missing_ranges(record)[0][0]
            first_session = len(publisher.requests_for("/new.exe"))

            # A session killed once about two thirds are recorded: nothing of the program runs at its end.
            launcher = self.next_session(launcher)
            self.assertTrue(wait_until(lambda: stored_bytes(record, size) >= size * 13 // 20, 60), "no progress")
            os.kill(launcher.process.pid, signal.SIGKILL)
            launcher.process.wait(10)
            self.assert_record_true(launcher, new_program, size * 13 // 20)
            resumed = publisher.requests_for("/new.exe")[first_session]
            self.assertEqual(resumed.headers.get("if-range"), self.ETAG_A)
            # It asked for the first byte the record did not claim, on condition of the copy.
            self.assertEqual(resumed.range_start(), first_missing)
            second_session = len(publisher.requests_for("/new.exe"))

            # The session that completes it installs it byte-exact and starts it once; nothing of
            # the download is left in the run folder.
            launcher = self.next_session(launcher)
            self.confirm_message(launcher=launcher)
            self.assert_replaced(launcher, "tilvoro.exe", new_program)
            last = publisher.requests_for("/new.exe")[second_session]
            self.assertEqual(last.headers.get("if-range"), self.ETAG_A)
            self.assertIsNotNone(last.range_start())
            self.assertFalse([r for r in publisher.requests_for("/new.exe")[1:] if r.range_start() is None])
            sent = publisher.sent_bytes("/new.exe")
        # The file once, what was in flight at each Escape, and at most about a second of data lost
        # to the kill (the record is brought up to date once a second).
        print(f"update of {size} bytes in four sessions: the publisher sent {sent} bytes "
              f"({sent / size:.3f} times the file)", file=sys.stderr)
        self.assertLessEqual(sent, size + 5 * RESUME_RATE * 3 // 2)

    def test_a_release_changed_between_sessions_installs_the_new_one(self):
        release_a = self.release(b"release A" + bytes(4096))
        release_b = self.release(b"release B, another length")
        with Publisher(settings=[settings_file(b"0.2", NEW_URL, None)], files={"/new.exe": release_a},
                       file_mode="rate", rate=RESUME_RATE, etags={"/new.exe": self.ETAG_A}) as publisher:
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: publisher.sent_bytes("/new.exe") >= len(release_a) // 4, 60),
                            "no download")
            self.end_with_escape(launcher)
            self.assertTrue(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp.resume")))
            first_session = len(publisher.requests_for("/new.exe"))
            publisher.change_file("/new.exe", release_b, self.ETAG_B)
            publisher.file_mode = "whole"

            launcher = self.next_session(launcher)
            self.confirm_message(launcher=launcher)
            self.assert_replaced(launcher, "tilvoro.exe", release_b)
            # The resumed range named release A; the publisher answered with all of release B.
            resumed = publisher.requests_for("/new.exe")[first_session]
            self.assertEqual(resumed.headers.get("if-range"), self.ETAG_A)
            self.assertIsNotNone(resumed.range_start())


class ReleaseServer:
    """scripts/serve-release on the publisher port, serving a folder of its own, with the access
    log kept for the test."""

    def __init__(self, work):
        self.folder = os.path.join(work, "www")
        self.log = os.path.join(work, "access.log")
        self.port_lock = PortLock(PORT)
        self.process = None

    def __enter__(self):
        os.makedirs(self.folder)
        self.port_lock.__enter__()
        self.process = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "serve-release"), "--port", str(PORT),
                                         "--access-log", self.log, self.folder], stdout=subprocess.DEVNULL)
        if not wait_until(self.answers, 30):
            self.__exit__()
            raise RuntimeError("serve-release did not start")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(30)
        self.port_lock.__exit__(*exc)

    def answers(self):
        try:
            with urllib.request.urlopen(BASE + "/", timeout=5):
                return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

    def serve(self, files):
        """Makes the served folder hold exactly files (name: bytes; a name may hold a folder, as a
        mirror's "lying/tilvoro-0.2.exe") and starts a new log."""
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        for name, data in files.items():
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(data)
        with open(self.log, "w"):
            pass

    def requests(self, path):
        """(status, range) of each finished request for path, in order."""
        pattern = re.compile(r'"GET (\S+) HTTP/[0-9.]+" (\d+) \d+ "([^"]*)"')
        found = []
        with open(self.log, encoding="latin-1") as log:
            for line in log:
                match = pattern.search(line)
                if match and match.group(1) == path:
                    found.append((int(match.group(2)), match.group(3)))
        return found


def sign(key, data, comment, work):
    """A minisign signature of data, as the publisher's kit makes it."""
    path = os.path.join(work, "signed.bin")
    with open(path, "wb") as file:
        file.write(data)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, key), "-m", path, "-x", path + ".minisig", "-t",
                    comment], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
    return read(path + ".minisig")


def sign_settings_in(folder):
    """Signs folder/xyx.ini with the test key as the publisher's kit does, valid from now on."""
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "sign-settings"), "--secret-key",
                    os.path.join(KEYS, "test.key"), folder], check=True, stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


class SignedTests(UpdateTestCase):
    VERSION_EXE = "/tilvoro-0.2.exe"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.signed_exe = os.environ["TILVORO_SIGNED_EXE"]
        cls.work = tempfile.mkdtemp(prefix="tilvoro-signed.")
        kit = os.path.join(cls.work, "kit")
        # The kit's build folder is shared with the other suites that publish (built once, before
        # them): only the file that holds this suite's address compiles again, never the program.
        program_library = os.path.join(os.environ["TILVORO_KIT_BUILD"], "libtilvoro_app.a")
        library_built = os.stat(program_library).st_mtime_ns
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "publish"), "--version", "0.2", "--secret-key",
                        os.path.join(KEYS, "test.key"), "--base-url", BASE, "--page", BASE + "/page.html",
                        "--build-dir", os.environ["TILVORO_KIT_BUILD"], "--arch", os.environ["TILVORO_KIT_ARCH"], kit],
                       check=True, timeout=1800)
        cls.program_compiled_again = os.stat(program_library).st_mtime_ns != library_built
        cls.kit = {name: read(os.path.join(kit, name)) for name in os.listdir(kit)}
        cls.server = ReleaseServer(cls.work).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def start_watched(self, files):
        """Serves files, starts the signed 0.1 from a fresh run folder and watches the windows."""
        self.server.serve(files)
        self.watcher = WindowWatcher()
        self.watcher.start()
        self.addCleanup(self.watcher.stop)
        return self.launch(exe=self.signed_exe)

    def test_kit_release_installs_and_is_not_fetched_again(self):
        self.assertFalse(self.program_compiled_again, "publish compiled the program again in the kit's folder")
        self.assertEqual(sorted(self.kit), ["counter.html", "tilvoro-0.2.exe", "tilvoro-0.2.exe.minisig",
                                            "tilvoro-0.2.zip", "xyx.ini", "xyx.ini.minisig"])
        self.assertIn(b"Tilvoro.executever=0.2\r\n", self.kit["xyx.ini"])
        self.assertRegex(self.kit["xyx.ini.minisig"], rb"\ntrusted comment: signed:\S+Z expires:\S+Z file:xyx.ini\n")
        self.assertIn(b"trusted comment: version:0.2 file:tilvoro-0.2.exe", self.kit["tilvoro-0.2.exe.minisig"])
        launcher = self.start_watched(self.kit)
        # The verified download is held for a moment after the message, as a virus scanner does.
        self.confirm_message(timeout=120, launcher=launcher, hold_ms=4000)
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        self.assertIn(MESSAGE_TITLE, self.watcher.stop())
        # The old program and its message are gone; the new program must show no message.
        self.watcher = WindowWatcher()
        self.watcher.start()
        self.addCleanup(self.watcher.stop)
        # The script goes on after ending the program: the new program is in place once it runs.
        self.assertTrue(launcher.find_window(60), "the new program's window did not appear")
        self.assertEqual(digest(read(launcher.exe)), digest(self.kit["tilvoro-0.2.exe"]))
        self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
        # The script waits on the new program until it confirms itself, ten seconds into its run.
        self.assertTrue(wait_until(lambda: not os.path.exists(self.run_file(launcher, "5update.bat")), 40))
        # The signature first, then the program over five connections, the first asking twice
        # (its first piece, then the rest of its segment), every one a range.
        self.assertEqual(self.server.requests(self.VERSION_EXE + ".minisig"), [(200, "-")])
        requests = self.server.requests(self.VERSION_EXE)
        self.assertEqual(len(requests), 6)
        self.assertEqual([status for status, _ in requests], [206] * 6)

        # The new program runs from the run folder, asks once more and, being 0.2, fetches nothing.
        self.assertTrue(wait_until(lambda: len(self.server.requests("/xyx.ini")) == 2, 60), "no second check")
        self.assertTrue(wait_until(lambda: len(self.server.requests("/page.html")) == 2, 30), "page not loaded")
        self.assertFalse(wait_until(lambda: len(self.server.requests(self.VERSION_EXE + ".minisig")) > 1
                                    or len(self.server.requests(self.VERSION_EXE)) > 6, 10), "fetched again")
        self.assertNotIn(MESSAGE_TITLE, self.watcher.stop())
        launcher.key("Escape")
        self.assertTrue(wait_until(lambda: not launcher.find_window(1), 30), "the new program did not end")

    def test_what_the_key_did_not_sign_is_never_installed(self):
        older = self.kit.copy()
        older["tilvoro-0.2.exe"] = read(self.signed_exe)
        older["tilvoro-0.2.exe.minisig"] = sign("test.key", older["tilvoro-0.2.exe"],
                                                "version:0.1 file:tilvoro-0.1.exe", self.work)
        other_key = self.kit.copy()
        other_key["tilvoro-0.2.exe.minisig"] = sign("other.key", self.kit["tilvoro-0.2.exe"],
                                                    "version:0.2 file:tilvoro-0.2.exe", self.work)
        replaced = self.kit.copy()
        replaced["tilvoro-0.2.exe"] = read(MARKER) + b"not the signed program"
        missing = {name: data for name, data in self.kit.items() if name != "tilvoro-0.2.exe.minisig"}
        cases = [
            # name, files, whether the program is fetched (only a fitting signature lets it)
            ("served program replaced", replaced, True),
            ("signature missing", missing, False),
            ("older release signed with the same key, served as 0.2", older, False),
            ("release signed with another key", other_key, False),
        ]
        for name, files, fetched in cases:
            with self.subTest(name):
                launcher = self.start_watched(files)
                self.assertTrue(wait_until(lambda: self.server.requests(self.VERSION_EXE + ".minisig"), 60),
                                "no signature request")
                if fetched:
                    # Five connections, the first asking for its first piece and then the rest.
                    self.assertTrue(wait_until(lambda: len(self.server.requests(self.VERSION_EXE)) == 6, 60))
                    self.assert_update_file_removed(launcher)
                else:
                    self.assertFalse(wait_until(lambda: self.server.requests(self.VERSION_EXE), 10), "fetched")
                self.assertFalse(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")))
                self.assert_nothing_installed(launcher, exe=self.signed_exe)
                self.assertTrue(launcher.find_window(5), "the window went away")
                self.assertNotIn(MESSAGE_TITLE, self.watcher.stop())
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

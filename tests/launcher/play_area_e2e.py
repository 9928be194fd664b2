"""The game buttons and the play area of the real program, driven from outside under Wine.

Runs on a display of its own (tests/support/with-display). The mouse is pressed with xdotool;
the windows are described by the probe tool (class, place, text, navigation count of the web
view); what can be seen is read from screenshots.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tilvoro import (PUBLISHER_PORT, WINDOW_HEIGHT, WINDOW_WIDTH, HoldsPublisherPort, Launcher,  # noqa: E402
                     Screenshot, decode_picture, xdotool)

EXE = os.environ["TILVORO_EXE"]
PROBE = os.environ["TILVORO_PROBE"]
WRITE_RACE_EXE = os.environ["TILVORO_WRITE_RACE_EXE"]
BACKGROUND = os.path.join(os.path.dirname(__file__), "..", "..", "assets", "background.jpg")

PLAY_AREA = [1, 108, 799, 573]
PARKED = [-100, -100, -36, -36]
STORED = [8, 496, 72, 560]
TITLE = [36, 3, 284, 29]  # the title label and its shadow, drawn over the picture
WHOLE_WINDOW = [0, 0, WINDOW_WIDTH, WINDOW_HEIGHT]
INITIAL_URL = f"http://127.0.0.1:{PUBLISHER_PORT}/counter.html"
BUTTON_LEFTS = [16, 88, 160, 224, 296, 368, 440, 504, 576, 648, 720]


def windows_path(unix_path):
    return subprocess.run(["winepath", "-w", unix_path], capture_output=True, text=True, timeout=30,
                          check=True).stdout.strip()


def intersects(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def wait_for(condition, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def differing_pixels(shot, reference, rect, skip=None):
    """How many pixels of rect (window coordinates) clearly differ between two pictures."""
    count = 0
    for y in range(max(rect[1], 0), min(rect[3], WINDOW_HEIGHT)):
        for x in range(max(rect[0], 0), min(rect[2], WINDOW_WIDTH)):
            if skip and skip[0] <= x < skip[2] and skip[1] <= y < skip[3]:
                continue
            if max(abs(a - b) for a, b in zip(shot[y][x], reference[y][x])) > 40:
                count += 1
    return count


class Snapshot:
    """One reading of the probe: the main window, its web view and its labels."""

    def __init__(self, lines):
        windows = [json.loads(line) for line in lines]
        self.main = windows[0]
        children = [w for w in windows[1:] if w["parent_is_main"]]
        views = [w for w in children if w["class"] == "TilvoroHtmlViewer"]
        self.web_view = views[0] if len(views) == 1 else None
        self.labels = [w for w in children if w["class"] == "TilvoroTransLabel"]


class PlayAreaTest(HoldsPublisherPort, unittest.TestCase):
    def setUp(self):
        self.launchers = []

    def tearDown(self):
        for launcher in self.launchers:
            launcher.stop()

    def start(self, exe=EXE, program_name="tilvoro.exe", program=None, before_start=None):
        launcher = Launcher(exe, program_name)
        self.launchers.append(launcher)
        if before_start:
            before_start(launcher)
        # Started from another folder: the run directory is the program's, not the current one.
        launcher.start(cwd="/", program=program)
        launcher.wait_for_window()
        wait_for(lambda: self.snapshot().web_view, "the web view")
        return launcher

    @staticmethod
    def snapshot():
        result = subprocess.run(["wine", PROBE], capture_output=True, timeout=30)
        lines = result.stdout.decode("utf-8").splitlines()
        return Snapshot(lines) if result.returncode == 0 and lines else None

    def wait_for_view(self, condition, what):
        def check():
            snapshot = self.snapshot()
            return snapshot if snapshot and snapshot.web_view and condition(snapshot.web_view) else None

        return wait_for(check, what).web_view

    @staticmethod
    def press_button(launcher, number, *actions):
        """Points at the middle of a button and acts there (a left click unless told otherwise)."""
        left, top, _, _ = launcher.geometry()
        xdotool("mousemove", "--sync", left + BUTTON_LEFTS[number - 1] + 32, top + 64)
        xdotool(*(actions or ("click", 1)))

    @staticmethod
    def close(launcher):
        launcher.press(776, 8)
        return launcher.wait_exit(30)

    @staticmethod
    def window_picture(launcher):
        left, top, _, _ = launcher.geometry()
        return Screenshot().region(left, top, WINDOW_WIDTH, WINDOW_HEIGHT)

    def test_parked_out_of_sight_after_one_request_of_the_initial_address(self):
        launcher = self.start()
        view = self.snapshot().web_view
        self.assertEqual(view["rect"], PARKED)
        self.assertTrue(view["visible"])
        self.assertEqual(view["text"], INITIAL_URL)
        self.assertEqual(view["navigations"], 1)
        background = decode_picture(BACKGROUND)
        shot = self.window_picture(launcher)
        # The stored place and the rest of the window show the picture, nothing of the web view.
        self.assertEqual(differing_pixels(shot, background, STORED), 0)
        self.assertLess(differing_pixels(shot, background, WHOLE_WINDOW, skip=TITLE), 200)
        # Still parked, and not requested again, a little later.
        time.sleep(1.5)
        view = self.snapshot().web_view
        self.assertEqual((view["rect"], view["navigations"]), (PARKED, 1))
        # The same comparison does see the web view once it is shown.
        self.press_button(launcher, 1)
        self.wait_for_view(lambda v: v["rect"] == PLAY_AREA, "the play area")
        area = (PLAY_AREA[2] - PLAY_AREA[0]) * (PLAY_AREA[3] - PLAY_AREA[1])
        self.assertGreater(differing_pixels(self.window_picture(launcher), background, PLAY_AREA), area // 2)
        self.assertEqual(self.close(launcher), 0)

    def test_each_button_plays_its_game_in_the_play_area(self):
        launcher = self.start()
        run_directory = windows_path(launcher.run_dir)
        navigations = 1
        for number in range(1, 12):
            with self.subTest(button=number):
                expected = run_directory + "\\DATA\\%02d.swf" % number
                self.press_button(launcher, number)
                view = self.wait_for_view(lambda v, e=expected: v["text"] == e, "game %d" % number)
                navigations += 1
                self.assertEqual(view["navigations"], navigations)
                self.assertEqual(view["rect"], PLAY_AREA)
                self.assertTrue(view["visible"])
                # The buttons, the title, the minimise and close areas: all fourteen labels uncovered.
                labels = self.snapshot().labels
                self.assertEqual(len(labels), 14)
                for label in labels:
                    self.assertFalse(intersects(label["rect"], view["rect"]), label)
        self.assertEqual(self.close(launcher), 0)

    def test_press_starts_a_game_once_and_the_right_button_nothing(self):
        launcher = self.start()
        run_directory = windows_path(launcher.run_dir)
        # The press starts the game, before the release.
        self.press_button(launcher, 9, "mousedown", 1)
        try:
            self.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\09.swf", "the press")
        finally:
            xdotool("mouseup", 1)
        time.sleep(0.5)
        self.assertEqual(self.snapshot().web_view["navigations"], 2)
        # A double click loads its game once.
        self.press_button(launcher, 4, "click", "--repeat", 2, "--delay", 80, 1)
        self.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\04.swf", "game 4")
        time.sleep(1.0)
        self.assertEqual(self.snapshot().web_view["navigations"], 3)
        # The right button does nothing.
        self.press_button(launcher, 6, "click", 3)
        time.sleep(1.0)
        view = self.snapshot().web_view
        self.assertEqual((view["text"], view["navigations"]), (run_directory + "\\DATA\\04.swf", 3))
        # Pressing the game being shown, past the double-click time, loads it again.
        time.sleep(1.0)
        self.press_button(launcher, 4)
        view = self.wait_for_view(lambda v: v["navigations"] == 4, "game 4 again")
        self.assertEqual(view["text"], run_directory + "\\DATA\\04.swf")
        self.assertEqual(self.close(launcher), 0)

    def test_program_at_the_root_of_a_drive(self):
        dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        letter = next(c for c in "tuvwxy" if not os.path.lexists(os.path.join(dosdevices, c + ":")))
        drive = os.path.join(dosdevices, letter + ":")
        try:
            launcher = self.start(program=letter + ":\\tilvoro.exe",
                                  before_start=lambda launcher: os.symlink(launcher.run_dir, drive))
            self.press_button(launcher, 1)
            view = self.wait_for_view(lambda v: v["navigations"] == 2, "game 1")
            # No doubled and no missing backslash; Wine may report the drive letter in either case.
            self.assertEqual(view["text"][0].upper() + view["text"][1:], letter.upper() + ":\\DATA\\01.swf")
            self.assertEqual(self.close(launcher), 0)
        finally:
            if os.path.lexists(drive):
                os.unlink(drive)

    def test_writes_from_another_thread_and_the_user_the_last_one_shows(self):
        launcher = self.start(exe=WRITE_RACE_EXE, program_name="race.exe")
        run_directory = windows_path(launcher.run_dir)

        def cue(name):
            open(os.path.join(launcher.run_dir, name), "w").close()

        def answered(name):
            return os.path.exists(os.path.join(launcher.run_dir, name))

        self.press_button(launcher, 3)
        self.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\03.swf", "game 3")
        cue("go-1")
        wait_for(lambda: answered("done-1"), "the other thread's write")
        # The write had been carried out when it returned, on top of the game.
        view = self.snapshot().web_view
        self.assertEqual((view["text"], view["rect"]), ("http://127.0.0.1:9/from-thread-1.html", PLAY_AREA))
        self.press_button(launcher, 5)
        view = self.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\05.swf", "game 5")
        self.assertEqual(view["rect"], PLAY_AREA)

        # Writes every few milliseconds while the user presses buttons, then closes the window.
        cue("go-2")
        wait_for(lambda: answered("flooding"), "the writes to begin")
        for number in (7, 8, 7):
            self.press_button(launcher, number)
        view = self.wait_for_view(lambda v: "/flood-" in v["text"], "the writes")
        self.assertEqual(view["rect"], PLAY_AREA)
        self.assertEqual(self.close(launcher), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The game buttons and the play area of the real program, driven from outside under Wine.

Runs on a display of its own (tests/support/with-display). The mouse is moved and pressed with
xdotool; the windows are described by the probe tool (class, place, text, navigation count);
what is visible is read from screenshots.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
WINDOW_SIZE = (800, 600)
PLAY_AREA = [1, 108, 799, 573]
PARKED = [-100, -100, -36, -36]
STORED = [8, 496, 72, 560]
TITLE = [36, 3, 284, 29]  # the title label and its shadow, drawn over the picture
INITIAL_URL = "http://127.0.0.1:47800/counter.html"
BUTTON_LEFTS = [16, 88, 160, 224, 296, 368, 440, 504, 576, 648, 720]


def run(command, timeout=30, **kwargs):
    return subprocess.run(command, timeout=timeout, check=True, stdout=subprocess.PIPE, **kwargs).stdout


def wine_path(unix_path):
    return run(["winepath", "-w", unix_path]).decode().strip()


def intersects(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def wait_for(condition, what, timeout=15.0):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Snapshot:
    """One probe reading: the main window and its own child windows."""

    def __init__(self, lines):
        windows = [json.loads(line) for line in lines]
        self.main = windows[0]
        children = [w for w in windows[1:] if w["parent_is_main"]]
        views = [w for w in children if w["class"] == "TilvoroHtmlViewer"]
        self.web_view = views[0] if len(views) == 1 else None
        self.labels = [w for w in children if w["class"] == "TilvoroTransLabel"]


class Launcher:
    """A copy of a program in a run folder of its own, with the sample DATA folder beside it."""

    def __init__(self, program, folder, name="tilvoro.exe"):
        self.folder = folder
        self.path = os.path.join(folder, name)
        shutil.copy(program, self.path)
        shutil.copytree(ARGS.games, os.path.join(folder, "DATA"), dirs_exist_ok=True)
        self.process = None

    def start(self, windows_path=None):
        self.process = subprocess.Popen(["timeout", "120", "wine", windows_path or self.path], cwd="/",
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return wait_for(self.shown_snapshot, "the main window to be shown", timeout=60)

    def shown_snapshot(self):
        snapshot = self.snapshot()
        ok = snapshot and snapshot.main["visible"] and snapshot.web_view
        return snapshot if ok else None

    def snapshot(self):
        result = subprocess.run(["wine", ARGS.probe], timeout=30, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        lines = result.stdout.decode("utf-8").splitlines()
        return Snapshot(lines) if result.returncode == 0 and lines else None

    def wait_for_view(self, condition, what):
        return wait_for(lambda: (lambda s: s if s and s.web_view and condition(s.web_view) else None)(
            self.snapshot()), what)

    def screen_point(self, x, y):
        rect = self.snapshot().main["rect"]
        return rect[0] + x, rect[1] + y

    def mouse(self, x, y, *actions):
        sx, sy = self.screen_point(x, y)
        run(["xdotool", "mousemove", "--sync", str(sx), str(sy)] + list(actions))

    def press_button(self, number, *actions):
        self.mouse(BUTTON_LEFTS[number - 1] + 32, 64, *(actions or ("click", "1")))

    def close(self):
        """Presses the close area; the program ends with its exit code."""
        self.mouse(776, 8, "click", "1")
        return self.process.wait(timeout=60)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)

    def window_pixels(self):
        """The main window's 800 by 600 RGB pixels as they are on the screen."""
        left, top = self.screen_point(0, 0)
        data = run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (WINDOW_SIZE + (left, top)),
                    "-depth", "8", "rgb:-"])
        self.assert_size(data)
        return data

    @staticmethod
    def assert_size(data):
        assert len(data) == WINDOW_SIZE[0] * WINDOW_SIZE[1] * 3, len(data)


def background_pixels():
    data = run(["convert", ARGS.background, "-depth", "8", "rgb:-"])
    Launcher.assert_size(data)
    return data


def differing_pixels(shot, reference, rect, skip=None):
    """How many pixels of rect (in window coordinates) differ clearly from the picture."""
    count = 0
    left, top = max(rect[0], 0), max(rect[1], 0)
    right, bottom = min(rect[2], WINDOW_SIZE[0]), min(rect[3], WINDOW_SIZE[1])
    for y in range(top, bottom):
        for x in range(left, right):
            if skip and skip[0] <= x < skip[2] and skip[1] <= y < skip[3]:
                continue
            i = (y * WINDOW_SIZE[0] + x) * 3
            if max(abs(shot[i + c] - reference[i + c]) for c in range(3)) > 40:
                count += 1
    return count


class PlayAreaTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tilvoro-play-")
        self.launchers = []

    def tearDown(self):
        for launcher in self.launchers:
            launcher.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def launcher(self, program=None, name="tilvoro.exe"):
        launcher = Launcher(program or ARGS.program, self.folder, name)
        self.launchers.append(launcher)
        return launcher

    def test_parked_out_of_sight_after_one_request_of_the_initial_address(self):
        launcher = self.launcher()
        view = launcher.start().web_view
        self.assertEqual(view["rect"], PARKED)
        self.assertTrue(view["visible"])
        self.assertEqual(view["text"], INITIAL_URL)
        self.assertEqual(view["navigations"], 1)
        reference = background_pixels()
        shot = launcher.window_pixels()
        # The stored place and the rest of the window show the picture, nothing of the web view.
        self.assertEqual(differing_pixels(shot, reference, STORED), 0)
        self.assertLess(differing_pixels(shot, reference, [0, 0] + list(WINDOW_SIZE), skip=TITLE), 200)
        # Still parked and not requested again a little later.
        time.sleep(1.5)
        view = launcher.snapshot().web_view
        self.assertEqual((view["rect"], view["navigations"]), (PARKED, 1))
        # The same comparison sees the play area once it is shown.
        launcher.press_button(1)
        launcher.wait_for_view(lambda v: v["rect"] == PLAY_AREA, "the play area")
        shown = launcher.window_pixels()
        area = (PLAY_AREA[2] - PLAY_AREA[0]) * (PLAY_AREA[3] - PLAY_AREA[1])
        self.assertGreater(differing_pixels(shown, reference, PLAY_AREA), area // 2)
        self.assertEqual(launcher.close(), 0)

    def test_each_button_plays_its_game_in_the_play_area(self):
        launcher = self.launcher()
        launcher.start()
        run_directory = wine_path(self.folder)
        navigations = 1
        for number in range(1, 12):
            with self.subTest(button=number):
                expected = run_directory + "\\DATA\\%02d.swf" % number
                launcher.press_button(number)
                snapshot = launcher.wait_for_view(lambda v, e=expected: v["text"] == e, "game %d" % number)
                view = snapshot.web_view
                navigations += 1
                self.assertEqual(view["navigations"], navigations)
                self.assertEqual(view["rect"], PLAY_AREA)
                self.assertTrue(view["visible"])
                # Buttons, title, minimise and close areas: all fourteen labels stay uncovered.
                self.assertEqual(len(snapshot.labels), 14)
                for label in snapshot.labels:
                    self.assertFalse(intersects(label["rect"], view["rect"]), label)
        self.assertEqual(launcher.close(), 0)

    def test_press_starts_a_game_once_and_the_right_button_nothing(self):
        launcher = self.launcher()
        launcher.start()
        run_directory = wine_path(self.folder)
        # The press, before the release.
        launcher.press_button(9, "mousedown", "1")
        try:
            launcher.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\09.swf", "the press")
        finally:
            run(["xdotool", "mouseup", "1"])
        time.sleep(0.5)
        view = launcher.snapshot().web_view
        self.assertEqual(view["navigations"], 2)
        # A double click loads its game once.
        launcher.press_button(4, "click", "--repeat", "2", "--delay", "80", "1")
        launcher.wait_for_view(lambda v: v["text"].endswith("\\DATA\\04.swf"), "game 4")
        time.sleep(1.0)
        self.assertEqual(launcher.snapshot().web_view["navigations"], 3)
        # The right button does nothing.
        launcher.press_button(6, "click", "3")
        time.sleep(1.0)
        view = launcher.snapshot().web_view
        self.assertEqual((view["text"], view["navigations"]), (run_directory + "\\DATA\\04.swf", 3))
        # Pressing the game being shown loads it again.
        time.sleep(1.0)  # past the double-click time
        launcher.press_button(4)
        launcher.wait_for_view(lambda v: v["navigations"] == 4, "game 4 again")
        self.assertEqual(launcher.close(), 0)

    def test_program_at_the_root_of_a_drive(self):
        launcher = self.launcher()
        dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        letter = next(c for c in "tuvwxy" if not os.path.lexists(os.path.join(dosdevices, c + ":")))
        os.symlink(self.folder, os.path.join(dosdevices, letter + ":"))
        try:
            launcher.start(letter + ":\\tilvoro.exe")
            launcher.press_button(1)
            view = launcher.wait_for_view(lambda v: v["navigations"] == 2, "game 1").web_view
            self.assertEqual(view["text"].upper(), letter.upper() + ":\\DATA\\01.SWF")
            self.assertEqual(launcher.close(), 0)
        finally:
            launcher.stop()
            os.unlink(os.path.join(dosdevices, letter + ":"))

    def test_writes_from_another_thread_and_the_user_the_last_one_shows(self):
        launcher = self.launcher(ARGS.write_race, "race.exe")
        launcher.start()
        run_directory = wine_path(self.folder)
        cue = lambda name: open(os.path.join(self.folder, name), "w").close()
        answered = lambda name: os.path.exists(os.path.join(self.folder, name))

        launcher.press_button(3)
        launcher.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\03.swf", "game 3")
        cue("go-1")
        wait_for(lambda: answered("done-1"), "the other thread's write")
        # The write had been carried out when it returned.
        view = launcher.snapshot().web_view
        self.assertEqual((view["text"], view["rect"]), ("http://127.0.0.1:9/from-thread-1.html", PLAY_AREA))
        launcher.press_button(5)
        view = launcher.wait_for_view(lambda v: v["text"] == run_directory + "\\DATA\\05.swf", "game 5").web_view
        self.assertEqual(view["rect"], PLAY_AREA)

        # Writes without pause while the user presses buttons, then closes the window.
        cue("go-2")
        wait_for(lambda: answered("flooding"), "the writes to begin")
        for number in (7, 8, 7):
            launcher.press_button(number)
        view = launcher.wait_for_view(lambda v: "/flood-" in v["text"], "the flood")
        self.assertEqual(view.web_view["rect"], PLAY_AREA)
        self.assertEqual(launcher.close(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--program", "--probe", "--write-race", "--background", "--games"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

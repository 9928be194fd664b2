"""The 32-bit tilvoro.exe as it ships, run through qemu's emulator in a 64-bit Wine prefix with its
32-bit half, on a virtual display of its own (with-display --wow64), driven from outside as a
person would, against the test publisher on 127.0.0.1:47800.

Each start of the emulated program costs about a minute, so one run goes through what a person
does: the window comes up at its place, looking as the 64-bit form of the same code draws it; the
settings check shows the page its reply names in the play area; a game press plays that game
there; Escape ends the program with 0. The 64-bit form (TILVORO_REFERENCE_EXE) starts natively
and is the picture's reference.

The page named by the settings file is a file in the run folder, not an address on the publisher:
the emulator does not run the network threads of a 32-bit Wine process reliably (the browser's
download of a page from the server stalled the program, busy, in one of six runs), and the
program's several network threads are tested in the 64-bit form."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "update"))
from publisher import PAGE, Publisher, settings_file  # noqa: E402
from tilvoro import (SCREEN_HEIGHT, SCREEN_WIDTH, WINDOW_HEIGHT, WINDOW_WIDTH, Launcher, Screenshot,  # noqa: E402
                     wait_until)

EXE = os.environ["TILVORO_EXE"]
REFERENCE_EXE = os.environ["TILVORO_REFERENCE_EXE"]
PROBE = os.environ["TILVORO_PROBE"]
PLAY_AREA = [1, 108, 799, 573]
GAME = 5
GAME_BUTTON_LEFT = 296
# An emulated start takes about a minute of the emulator's CPU time, and the emulated program
# answers slowly after that; on a machine busy with other work the emulator gets a fraction of a
# core, so the waits (which end as soon as what they wait for happens) leave room for that.
EMULATED_START = 900
EMULATED_ANSWER = 300
NATIVE_START = 120


def probe():
    """The main window and its child windows as the (64-bit, native) probe tool describes them."""
    result = subprocess.run(["wine", PROBE], capture_output=True, timeout=120)
    lines = result.stdout.decode("utf-8").splitlines()
    return [json.loads(line) for line in lines] if result.returncode == 0 and lines else None


def web_view():
    windows = probe()
    views = [w for w in (windows or [])[1:] if w["parent_is_main"] and w["class"] == "TilvoroHtmlViewer"]
    return views[0] if len(views) == 1 else None


def web_view_shows(address):
    """Whether the web view holds address and lies over the play area."""
    view = web_view()
    return view is not None and view["text"] == address and view["rect"] == PLAY_AREA


def windows_path(unix_path):
    return subprocess.run(["winepath", "-w", unix_path], capture_output=True, text=True, timeout=60,
                          check=True).stdout.strip()


def settled_picture(launcher, timeout):
    """The window's pixels once painting has settled: two screenshots in a row agree."""
    left, top, _, _ = launcher.geometry()
    previous = [None]

    def settled():
        shot = Screenshot()
        current = b"".join(shot.pixels[((top + y) * shot.width + left) * 3:
                                       ((top + y) * shot.width + left + WINDOW_WIDTH) * 3]
                           for y in range(WINDOW_HEIGHT))
        same, previous[0] = current == previous[0], current
        return current if same else None

    return wait_until(settled, timeout, interval=0.5)


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


class ShippedProgramTest(unittest.TestCase):
    def setUp(self):
        self.launchers = []

    def tearDown(self):
        for launcher in self.launchers:
            launcher.stop()

    def start(self, launcher, timeout):
        if launcher not in self.launchers:
            self.launchers.append(launcher)
        launcher.start()
        launcher.wait_for_window(timeout)
        return launcher

    def test_window_page_game_and_escape(self):
        launcher = Launcher(EXE)
        self.launchers.append(launcher)
        page = windows_path(launcher.run_dir) + "\\page.html"
        with open(os.path.join(launcher.run_dir, "page.html"), "wb") as file:
            file.write(PAGE)
        # The settings reply is held while the pictures are taken, so that both show the start.
        with Publisher(settings=[settings_file(b"0.1", None, page.encode())]) as publisher:
            publisher.settings_released.clear()
            reference = self.start(Launcher(REFERENCE_EXE), NATIVE_START)
            expected = settled_picture(reference, 30)
            self.assertIsNotNone(expected, "the 64-bit form's window kept changing")
            reference.key("Escape")
            self.assertEqual(reference.wait_exit(), 0)
            checks_before = len(publisher.requests_for("/xyx.ini"))

            self.start(launcher, EMULATED_START)
            left, top, width, height = launcher.geometry()
            self.assertEqual((width, height), (WINDOW_WIDTH, WINDOW_HEIGHT))
            self.assertEqual((left, top), ((SCREEN_WIDTH - WINDOW_WIDTH) // 2, (SCREEN_HEIGHT - WINDOW_HEIGHT) // 2))
            # Outline, pictures, title: drawn exactly as the 64-bit form draws them.
            seen = [None]

            def drawn_alike():
                seen[0] = settled_picture(launcher, 30)
                return seen[0] is not None and differing_pixels(seen[0], expected) == 0

            if not wait_until(drawn_alike, EMULATED_ANSWER, interval=1):
                self.fail("the window kept changing" if seen[0] is None else
                          "%d pixels differ from the 64-bit form's window" % differing_pixels(seen[0], expected))

            # The settings check: its request reaches the publisher, and the page named in the
            # reply is written to the web view, which moves into the play area.
            self.assertTrue(wait_until(lambda: len(publisher.requests_for("/xyx.ini")) > checks_before,
                                       EMULATED_ANSWER), "no settings request")
            publisher.settings_released.set()
            self.assertTrue(wait_until(lambda: web_view_shows(page), EMULATED_ANSWER),
                            f"the page is not shown in the play area: {web_view()}")

            # A game press plays that game in the play area.
            launcher.press(GAME_BUTTON_LEFT + 32, 64)
            game = windows_path(launcher.run_dir) + "\\DATA\\%02d.swf" % GAME
            self.assertTrue(wait_until(lambda: web_view_shows(game), EMULATED_ANSWER),
                            f"game {GAME} is not shown in the play area: {web_view()}")

            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(EMULATED_ANSWER), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

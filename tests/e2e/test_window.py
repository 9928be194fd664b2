"""The real tilvoro.exe under Wine on a virtual display, used from outside as a person would."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tilvoro import (SCREEN_HEIGHT, SCREEN_WIDTH, WINDOW_HEIGHT, WINDOW_WIDTH, HoldsPublisherPort,  # noqa: E402
                     Launcher, Screenshot, decode_picture, wait_until)

EXE = os.environ["TILVORO_EXE"]
PROBE = os.environ["TILVORO_PROBE"]
ASSETS = os.path.join(os.path.dirname(__file__), "..", "..", "assets")
BUTTON_LEFTS = [16, 88, 160, 224, 296, 368, 440, 504, 576, 648, 720]
PLAY_AREA = [1, 108, 799, 573]


def probe(*args):
    """The main window and its child windows as the probe tool describes them, or None."""
    result = subprocess.run(["wine", PROBE, *args], capture_output=True, timeout=120)
    lines = result.stdout.decode("utf-8").splitlines()
    return [json.loads(line) for line in lines] if result.returncode == 0 and lines else None


def web_view_of(windows):
    views = [w for w in windows[1:] if w["parent_is_main"] and w["class"] == "TilvoroHtmlViewer"]
    return views[0] if len(views) == 1 else None


def focus_of(windows):
    return next((w for w in windows if w["focused"]), None)


def window_pixels(left, top):
    """The window's area of the screen, as raw RGB bytes row after row."""
    shot = Screenshot()
    return b"".join(shot.pixels[((top + y) * shot.width + left) * 3:((top + y) * shot.width + left + WINDOW_WIDTH) * 3]
                    for y in range(WINDOW_HEIGHT))


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


def mean_difference(a, b):
    total = count = 0
    for row_a, row_b in zip(a, b):
        for pixel_a, pixel_b in zip(row_a, row_b):
            total += sum(abs(x - y) for x, y in zip(pixel_a, pixel_b))
            count += 3
    return total / count


class WindowTest(HoldsPublisherPort, unittest.TestCase):
    def setUp(self):
        self.launcher = Launcher(EXE)

    def tearDown(self):
        self.launcher.stop()

    def start(self, **kwargs):
        self.launcher.start(**kwargs)
        self.launcher.wait_for_window()

    def test_window_is_centred_and_drawn_from_the_picture(self):
        self.start()
        left, top, width, height = self.launcher.geometry()
        self.assertEqual((width, height), (WINDOW_WIDTH, WINDOW_HEIGHT))
        self.assertEqual((left, top), ((SCREEN_WIDTH - 800) // 2, (SCREEN_HEIGHT - 600) // 2))

        background = decode_picture(os.path.join(ASSETS, "background.jpg"))
        # The first paint may still be on its way when the window is mapped.
        shot = wait_until(lambda: (lambda s: s if mean_difference(s.region(left, top + 108, 800, 50),
                                                                    background[108:158]) < 2.0 else None)(Screenshot()),
                          10) or Screenshot()
        # The thumbnails lie where the buttons are: each 64x64 square matches the picture.
        for button_left in BUTTON_LEFTS:
            seen = shot.region(left + button_left, top + 32, 64, 64)
            stored = [row[button_left:button_left + 64] for row in background[32:96]]
            self.assertLess(mean_difference(seen, stored), 2.0, f"thumbnail at x {button_left}")
        # The picture area and the bottom bar are the picture, untouched by the parked web view.
        seen = shot.region(left, top + 108, 800, 492)
        self.assertLess(mean_difference(seen, background[108:600]), 2.0)
        # The title strip shows the white title over its black shadow, which the picture lacks.
        title = shot.region(left + 36, top + 3, 246, 24)
        white = [(x, y) for y, row in enumerate(title) for x, p in enumerate(row) if min(p) > 230]
        black = [(x, y) for y, row in enumerate(title) for x, p in enumerate(row) if max(p) < 25]
        self.assertGreater(len(white), 20)
        self.assertGreater(len(black), 20)
        self.assertEqual(max(x for x, _ in black), max(x for x, _ in white) + 2)
        self.assertEqual(max(y for _, y in black), max(y for _, y in white) + 2)

    def test_close_glyph_ends_with_code_0(self):
        self.start()
        self.launcher.press(775, 8)
        self.assertEqual(self.launcher.wait_exit(), 0)

    def test_escape_ends_with_code_0_but_shift_escape_does_not(self):
        self.start()
        self.launcher.key("shift+Escape")
        self.assertIsNone(self.launcher.wait_exit(timeout=2))
        self.launcher.key("Escape")
        self.assertEqual(self.launcher.wait_exit(), 0)

    def test_free_point_drags_the_window_and_the_title_does_not(self):
        self.start()
        before = self.launcher.geometry()
        self.launcher.drag(690, 10, 60, 40)
        moved = wait_until(lambda: self.launcher.geometry()[:2] == (before[0] + 60, before[1] + 40), 30)
        self.assertTrue(moved, f"window at {self.launcher.geometry()[:2]}, expected moved from {before[:2]}")

        before = self.launcher.geometry()
        self.launcher.drag(100, 14, 60, 40)
        self.assertEqual(self.launcher.geometry()[:2], before[:2])

    def show_game(self, number):
        """Presses a game button and waits for the play area; the probe's listing then."""
        self.launcher.press(BUTTON_LEFTS[number - 1] + 32, 64)
        return wait_until(lambda: (lambda w: w if w and web_view_of(w)["rect"] == PLAY_AREA else None)(probe()), 60)

    def test_minimise_glyph_iconifies_and_restoring_shows_the_window_as_it_was(self):
        self.start()
        before = self.show_game(2)
        self.assertIsNotNone(before, "the play area did not appear")
        self.assertIsNotNone(before[0]["region"], "the window has no outline")
        left, top = before[0]["rect"][:2]
        # The picture once painting has settled: two screenshots in a row agree.
        previous = [window_pixels(left, top)]

        def settled():
            current = window_pixels(left, top)
            same, previous[0] = current == previous[0], current
            return current if same else None

        picture = wait_until(settled, 30, interval=0.5)
        self.assertIsNotNone(picture, "the window kept changing")

        self.launcher.press(730, 10)
        self.assertTrue(wait_until(lambda: (lambda w: w and w[0]["iconic"])(probe()), 60), "not minimised")
        self.assertIsNone(self.launcher.wait_exit(timeout=0))

        # Back from the taskbar: the same place, outline, controls and picture.
        self.assertIsNotNone(probe("restore"))
        after = wait_until(lambda: (lambda w: w if w and not w[0]["iconic"] else None)(probe()), 60)
        self.assertIsNotNone(after, "not restored")
        self.assertEqual(after[0]["rect"], before[0]["rect"])
        self.assertEqual(after[0]["region"], before[0]["region"])
        self.assertTrue(after[0]["visible"])
        controls = lambda windows: [(w["class"], w["rect"], w["visible"]) for w in windows[1:] if w["parent_is_main"]]
        self.assertEqual(controls(after), controls(before))
        self.assertEqual(len(controls(after)), 15)
        shown = wait_until(lambda: (lambda p: p if differing_pixels(p, picture) == 0 else None)(window_pixels(left, top)),
                           30, interval=0.5)
        self.assertIsNotNone(shown, "%d pixels differ from before" % differing_pixels(window_pixels(left, top), picture))
        # And it still answers the mouse.
        self.launcher.press(775, 8)
        self.assertEqual(self.launcher.wait_exit(), 0)

    def test_escape_with_the_focus_in_the_page_still_closes_unless_shifted(self):
        self.start()
        self.assertIsNotNone(self.show_game(3), "the play area did not appear")
        self.assertIsNotNone(probe("focus-play-area"))

        def focus_in_browser():
            # The browser's own window inside the web view: keys reach the page first there.
            windows = probe()
            focus = windows and focus_of(windows)
            return focus if focus and not focus["parent_is_main"] else None

        self.assertIsNotNone(wait_until(focus_in_browser, 30), "the browser did not take the focus")
        self.launcher.key("shift+Escape")
        self.assertIsNone(self.launcher.wait_exit(timeout=2))
        self.assertIsNotNone(focus_in_browser(), "the focus left the browser")
        self.launcher.key("Escape")
        self.assertEqual(self.launcher.wait_exit(), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)

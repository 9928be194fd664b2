"""The real tilvoro.exe under Wine on a virtual display, used from outside as a person would."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tilvoro import (SCREEN_HEIGHT, SCREEN_WIDTH, WINDOW_HEIGHT, WINDOW_WIDTH, Launcher, Screenshot,  # noqa: E402
                     decode_picture, wait_until)

EXE = os.environ["TILVORO_EXE"]
ASSETS = os.path.join(os.path.dirname(__file__), "..", "..", "assets")
BUTTON_LEFTS = [16, 88, 160, 224, 296, 368, 440, 504, 576, 648, 720]


def mean_difference(a, b):
    total = count = 0
    for row_a, row_b in zip(a, b):
        for pixel_a, pixel_b in zip(row_a, row_b):
            total += sum(abs(x - y) for x, y in zip(pixel_a, pixel_b))
            count += 3
    return total / count


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.launcher = Launcher(EXE)

    def tearDown(self):
        self.launcher.stop()

    def start(self, **kwargs):
        self.launcher.start(**kwargs)
        self.assertIsNotNone(self.launcher.find_window(), "the main window did not appear")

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
        moved = wait_until(lambda: self.launcher.geometry()[:2] == (before[0] + 60, before[1] + 40), 5)
        self.assertTrue(moved, f"window at {self.launcher.geometry()[:2]}, expected moved from {before[:2]}")

        before = self.launcher.geometry()
        self.launcher.drag(100, 14, 60, 40)
        self.assertEqual(self.launcher.geometry()[:2], before[:2])
        # The minimise area changes nothing either.
        self.launcher.press(730, 10)
        self.assertIsNone(self.launcher.wait_exit(timeout=1))
        self.assertEqual(self.launcher.geometry(), before)

    def test_started_from_another_directory_behaves_the_same(self):
        self.start(cwd="/")
        self.assertEqual(self.launcher.geometry()[2:], (WINDOW_WIDTH, WINDOW_HEIGHT))
        self.launcher.press(775, 8)
        self.assertEqual(self.launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The completion message of an update, as a person sees it: its Chinese text drawn in real
characters (the set-up makes a Chinese font Wine's message font), not in squares.

A font without the characters draws every one of them as the same square. So the screenshot of the
message's text line is cut into cells of one character's width, and the cells must match the text:
equal where the text repeats a character (the commas, 谢谢), different everywhere else."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import test_update_e2e as update_e2e  # noqa: E402
from publisher import BASE, Publisher, settings_file  # noqa: E402
from tilvoro import Screenshot, wait_until  # noqa: E402

MESSAGE_TEXT = "恭喜您，新版本已经下载完成，请点确定更新，谢谢！"
# Where a glyph's pixels differ from the message's light background.
INK = 160


def text_cells(left, top, width, height):
    """The character width and the first cell's place when the message's text line, cut into
    cells of one width, shows MESSAGE_TEXT's pattern of equal and different characters; else None."""
    shot = Screenshot()
    region = shot.region(left, top, width, height // 2)  # the text lies above the button
    ink = [[min(pixel) < INK for pixel in row] for row in region]
    rows = [y for y, row in enumerate(ink) if any(row)]
    if not rows:
        return None
    band = region[rows[0]:rows[-1] + 1]
    last = max(x for row in ink for x, inked in enumerate(row) if inked)  # the text ends the line
    count = len(MESSAGE_TEXT)

    def cell(start, step, index):
        return tuple(tuple(row[start + index * step:start + (index + 1) * step]) for row in band)

    for step in range(6, width // count + 1):
        for start in range(max(0, last + 1 - count * step), last + 2 - count * step + step):
            cells = [cell(start, step, i) for i in range(count)]
            if all((cells[i] == cells[j]) == (MESSAGE_TEXT[i] == MESSAGE_TEXT[j])
                   for i in range(count) for j in range(i)):
                return step, start
    return None


class CompletionMessageTests(update_e2e.UpdateTestCase):
    def test_message_shows_its_text_in_chinese_characters(self):
        new_program = update_e2e.read(update_e2e.MARKER) + b"new version"
        new_url = (BASE + "/new.exe").encode()
        with Publisher(settings=[settings_file(b"0.2", new_url, None)], files={"/new.exe": new_program}):
            launcher = self.launch()
            windows = wait_until(lambda: update_e2e.visible_windows(update_e2e.MESSAGE_TITLE), 60)
            self.assertEqual(len(windows), 1, "no completion message")
            geometry = launcher.measure(windows[0])
            self.assertIsNotNone(geometry, "the message went away")
            # Painting may still be on its way when the message is mapped.
            found = wait_until(lambda: text_cells(*geometry), 30, interval=0.5)
            self.assertIsNotNone(found, "the message's text is not drawn in distinct characters")
            self.confirm_message()
            self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""One running copy per program file, end to end: the real tilvoro.exe under Wine on a virtual
display, started again from outside while it runs, while it shows the completion message, while
the replacement script works and while the new release is on probation. Each later start brings
the running copy back to the front and ends with 0; the update is fetched and asked once, and
afterwards exactly one program runs from a folder that holds only the program and its games. A
start through another drive letter is a later start too; a copy of the program in another folder
runs on its own. A copy whose window thread hangs does not keep a later start out: the user is
asked, and the hung copy is ended and the later start runs."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, Publisher, settings_file  # noqa: E402
from test_rollback_e2e import PROBATION_SECONDS, prefix_processes  # noqa: E402
from test_update_e2e import (FILE_HOLDER, MESSAGE_TITLE, UpdateTestCase, digest, read, visible_windows,  # noqa: E402
                             windows_path)
from tilvoro import Launcher, stop_wine, wait_until, window_process, xdotool  # noqa: E402

NEXT_EXE = os.environ["TILVORO_NEXT_EXE"]
PROBE = os.environ["TILVORO_PROBE"]
NEXT_URL = (BASE + "/next.exe").encode()
# Two starts of a double click on a slow machine.
DOUBLE_START_GAP = 0.3
# The question a later start asks when the running copy does not answer.
UNANSWERING_TITLE = "Tilvoro"


def main_window_iconic():
    """Whether the program's main window is minimised, as the probe tool reads it; None without one."""
    result = subprocess.run(["wine", PROBE], capture_output=True, timeout=120)
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    try:
        return json.loads(lines[0])["iconic"] if result.returncode == 0 and lines else None
    except (ValueError, KeyError):
        return None


class SingleCopyTests(UpdateTestCase):
    def tearDown(self):
        super().tearDown()
        # Each of these tests starts in a new Wine session, as every test did before the sessions
        # were kept: with the session kept after the hung and the minimised copies, the message
        # of a later test here did not take its Return (in two runs of two).
        stop_wine()

    def start_again(self, launcher):
        """Starts the program file of the launcher's folder once more, as the user does, and
        returns the exit code of that start."""
        return self.start_later_copy(launcher).wait_exit(60)

    def start_later_copy(self, launcher, program=None):
        """Starts the program file of the launcher's folder once more (by another path to it, when
        given), as the user does."""
        again = Launcher(launcher.exe, run_dir=launcher.run_dir, with_games=False)
        # Torn down first: its run folder lies in the first launcher's scratch folder.
        self.launchers.insert(0, again)
        return again.start(program=program)

    def program_windows(self):
        found = xdotool("search", "--onlyvisible", "--classname", "tilvoro.exe", check=False).split()
        return [window for window in found if (Launcher.measure(window) or (0, 0, 0, 0))[2:] == (800, 600)]

    def assert_one_message_then_updated_once(self, publisher, launcher):
        """The completion message is up once and is confirmed; the old program ends and the new
        release runs, once, from a folder that holds nothing of the update after its probation."""
        old_process = window_process(launcher.window)
        self.confirm_message(timeout=60)
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        self.assert_new_release_alone(publisher, launcher, old_process)

    def assert_new_release_alone(self, publisher, launcher, old_process):
        self.assertTrue(wait_until(lambda: any(window_process(w) != old_process for w in self.program_windows()),
                                   PROBATION_SECONDS + 20), "the new release's window did not appear")
        self.assertEqual(digest(read(launcher.exe)), digest(read(NEXT_EXE)))
        self.assertTrue(wait_until(lambda: sorted(os.listdir(launcher.run_dir)) == ["DATA", "tilvoro.exe"],
                                   PROBATION_SECONDS + 20), f"the run folder holds {os.listdir(launcher.run_dir)}")
        self.assertEqual(len(prefix_processes("tilvoro.exe")), 1, "not exactly one program runs")
        self.assertEqual(prefix_processes("cmd.exe"), [], "an interpreter still runs")
        self.assertEqual(len(self.program_windows()), 1)
        # Fetched once, over its five connections (the first asks its first piece, then the rest of
        # its segment); the new release asks and fetches nothing.
        self.assertEqual(len(publisher.requests_for("/next.exe")), 6)
        self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 3), "asked again")

    def hold_update_file(self, launcher):
        """Holds the downloaded file with no sharing until the returned holder is ended, so that the
        script waits with no program running."""
        path = self.run_file(launcher, "DAVAVI5.exe.tmp")
        held = windows_path(path)
        holder = subprocess.Popen(["wine", FILE_HOLDER, held, "600000", held + ".held"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(holder.kill)
        self.assertTrue(wait_until(lambda: os.path.exists(path + ".held") or holder.poll() is not None, 120)
                        and os.path.exists(path + ".held"), "the file holder did not hold the download")
        os.remove(path + ".held")
        return holder

    def offer_next(self):
        return Publisher(settings=[settings_file(b"0.3", NEXT_URL)], files={"/next.exe": read(NEXT_EXE)})

    def test_two_starts_a_moment_apart_fetch_and_ask_once(self):
        with self.offer_next() as publisher:
            first = Launcher(os.environ["TILVORO_EXE"])
            self.launchers.append(first)
            first.start()
            time.sleep(DOUBLE_START_GAP)
            second = Launcher(first.exe, run_dir=first.run_dir, with_games=False)
            self.launchers.insert(0, second)
            second.start()
            self.assertEqual(second.wait_exit(60), 0)
            first.wait_for_window()
            self.assertTrue(wait_until(lambda: visible_windows(MESSAGE_TITLE), 60), "no completion message")
            self.assertEqual(len(publisher.requests_for("/xyx.ini")), 1)
            self.assert_one_message_then_updated_once(publisher, first)

    def test_second_start_during_the_message(self):
        with self.offer_next() as publisher:
            launcher = self.launch()
            self.assertTrue(wait_until(lambda: visible_windows(MESSAGE_TITLE), 60), "no completion message")
            self.assertEqual(self.start_again(launcher), 0)
            self.assertEqual(len(visible_windows(MESSAGE_TITLE)), 1)
            self.assertEqual(len(publisher.requests_for("/xyx.ini")), 1)
            self.assert_one_message_then_updated_once(publisher, launcher)

    def test_second_start_during_the_replacement(self):
        with self.offer_next() as publisher:
            launcher = self.launch()
            old_process = window_process(launcher.window)
            self.assertTrue(wait_until(lambda: visible_windows(MESSAGE_TITLE), 60), "no completion message")
            holder = self.hold_update_file(launcher)
            self.confirm_message(timeout=60)
            self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
            # The script tries the held download again about once a second, 25 times.
            self.assertEqual(self.start_again(launcher), 0)
            self.assertTrue(os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp")), "the update went in while held")
            holder.kill()
            holder.wait(60)
            self.assert_new_release_alone(publisher, launcher, old_process)

    def test_second_start_during_the_probation(self):
        with self.offer_next() as publisher:
            launcher = self.launch()
            old_process = window_process(launcher.window)
            self.confirm_message(timeout=60)
            self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
            self.assertTrue(wait_until(lambda: any(window_process(w) != old_process for w in self.program_windows()),
                                       PROBATION_SECONDS + 20), "the new release's window did not appear")
            self.assertEqual(self.start_again(launcher), 0)
            self.assert_new_release_alone(publisher, launcher, old_process)

    def test_hung_copy_is_ended_at_the_users_word_and_the_start_runs(self):
        with Publisher(settings=[settings_file()]):
            launcher = self.launch()
            hung_process = window_process(launcher.window)
            # Its window thread stops for good, as in a dead lock.
            self.assertEqual(subprocess.run(["wine", PROBE, "hang"], capture_output=True, timeout=120).returncode, 0)
            again = self.start_later_copy(launcher)
            question = wait_until(lambda: visible_windows(f"^{UNANSWERING_TITLE}$"), 90)
            self.assertTrue(question, "the later start asked nothing: " + again.describe())
            self.assertIsNone(again.wait_exit(0), "the later start ended before the answer")
            self.assertEqual(xdotool("getwindowname", question[0]), UNANSWERING_TITLE)
            # Yes, the default button: the hung copy is ended and this start runs.
            xdotool("windowactivate", "--sync", question[0], check=False)
            xdotool("key", "--window", question[0], "Return")
            self.assertIsNotNone(launcher.wait_exit(60), "the hung copy still runs")
            self.assertTrue(wait_until(lambda: any(window_process(w) not in (None, hung_process)
                                                   for w in self.program_windows()), 60),
                            "the later start shows no window: " + again.describe())
            self.assertEqual(len(prefix_processes("tilvoro.exe")), 1)
            again.window = self.program_windows()[0]
            again.key("Escape")
            self.assertEqual(again.wait_exit(), 0)

    def test_copy_in_another_folder_runs_on_its_own(self):
        with Publisher(settings=[settings_file()]):
            first = self.launch()
            other = Launcher(os.environ["TILVORO_EXE"])
            self.launchers.append(other)
            other.start()
            self.assertTrue(wait_until(lambda: len(self.program_windows()) == 2, 60),
                            "the other folder's copy shows no window of its own")
            self.assertIsNone(other.wait_exit(0), "the other folder's copy ended")
            self.assertEqual(len(prefix_processes("tilvoro.exe")), 2)
            # Both windows stand at one place: the close glyph ends the one on top, then the other.
            for left in (1, 0):
                top = wait_until(lambda: next(filter(None, map(Launcher.measure, self.program_windows())), None), 30)
                self.assertIsNotNone(top, "no window left to close")
                xdotool("mousemove", "--sync", top[0] + 775, top[1] + 8)
                xdotool("click", 1)
                self.assertTrue(wait_until(lambda: len(self.program_windows()) == left, 30), "no copy ended")
            for launcher in (first, other):
                self.assertEqual(launcher.wait_exit(), 0)

    def test_minimised_copy_comes_back_at_a_second_start_by_another_path(self):
        with Publisher(settings=[settings_file()]):
            # Started from a drive letter of its folder's own, then again from the folder's path on
            # Wine's Z: drive: one program file. (The drive is made first, as a user's drive is
            # there before either start: Wine takes a volume's serial number from the drive letter
            # that holds the folder.)
            launcher = self.launch(drive="S")
            window = launcher.window
            self.assertIs(main_window_iconic(), False)
            launcher.press(730, 10)
            self.assertTrue(wait_until(lambda: main_window_iconic() is True, 60), "not minimised")
            again = self.start_later_copy(launcher)
            self.assertEqual(again.wait_exit(60), 0, again.describe())
            self.assertTrue(wait_until(lambda: main_window_iconic() is False, 60), "not brought back")
            self.assertEqual(self.program_windows(), [window])
            self.assertEqual(len(prefix_processes("tilvoro.exe")), 1)
            launcher.key("Escape")
            self.assertEqual(launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

"""How the program ends: the exit routine runs once, on the UI thread, whichever way."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tilvoro import wait_until, xdotool  # noqa: E402

PROBE = os.environ["TILVORO_EXIT_PROBE"]
ONCE_RELEASED = ["exit routine: ui-thread=1 held=1 released=1"]


class ExitTest(unittest.TestCase):
    def run_probe(self, mode, dismiss_message=False):
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "trace.txt")
            process = subprocess.Popen(["wine", PROBE, mode, "Z:" + trace.replace("/", "\\")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                if dismiss_message:
                    box = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Tilvoro$",
                                                     check=False).split(), 40)
                    self.assertTrue(box, "the start-up failure message did not appear")
                    self.assertIsNone(process.poll(), "the program must wait for the message to be read")
                    xdotool("windowactivate", "--sync", box[0], check=False)
                    xdotool("key", "--window", box[0], "Return")
                code = process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    process.kill()
            lines = open(trace).read().splitlines() if os.path.exists(trace) else []
            return code, lines

    def test_normal_end_runs_the_exit_routine_once(self):
        code, lines = self.run_probe("close-from-thread")
        self.assertEqual(code, 0)
        self.assertEqual(lines, ONCE_RELEASED)

    def test_exit_program_from_other_threads_runs_it_once_on_the_ui_thread(self):
        code, lines = self.run_probe("exit-from-thread")
        self.assertEqual(code, 0)
        self.assertEqual(lines, ONCE_RELEASED)

    def test_start_while_the_program_ends_runs_once_it_is_gone(self):
        # The first copy's exit routine waits until the later start has asked it to the front; the
        # later start must then neither end unseen nor take the copy for a hung one, but run.
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "trace.txt")
            windows_trace = "Z:" + trace.replace("/", "\\")

            def traced():
                return open(trace).read().splitlines() if os.path.exists(trace) else []

            processes = [subprocess.Popen(["wine", PROBE, "end-when-asked", windows_trace],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
            try:
                self.assertTrue(wait_until(lambda: "exit routine begun" in traced(), 60), "the first never ended")
                processes.append(subprocess.Popen(["wine", PROBE, "close-from-thread", windows_trace],
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.assertEqual([process.wait(timeout=120) for process in processes], [0, 0])
            finally:
                for process in processes:
                    if process.poll() is None:
                        process.kill()
            # A start that yields ends before the exit routine is set: the second line of it is the
            # later start's own run.
            self.assertEqual(traced(), ["exit routine begun", "asked while ending"] + ONCE_RELEASED * 2)

    def test_main_window_that_cannot_be_built_ends_with_minus_one(self):
        code, lines = self.run_probe("no-window", dismiss_message=True)
        self.assertEqual(code, 255)  # -1, as Wine hands it to a POSIX parent
        self.assertEqual(lines, ONCE_RELEASED)


if __name__ == "__main__":
    unittest.main(verbosity=2)

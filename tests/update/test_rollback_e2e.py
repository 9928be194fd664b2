"""Bad releases, end to end: the real tilvoro.exe under Wine updates itself from the test's own
publisher server and is watched from outside. What cannot run on this machine is never installed;
a release that fails as it starts is rolled back (the old program back under its name, the name
never missing, the version held); a newer good release is installed after it and confirmed; a good
release the user quits at once is kept (RollbackTests). A release that hangs is rolled back at its
probation's deadline; a probation cut short by a logoff ends in a rollback at the next start; the
old program run from its aside copy installs an update under its own name and keeps the aside copy
until then (ProbationTests)."""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from publisher import BASE, Publisher, settings_file  # noqa: E402
from test_update_e2e import EXE, MARKER, MESSAGE_TITLE, UpdateTestCase, digest, read, visible_windows  # noqa: E402
from tilvoro import Launcher, prefix_windows_processes, stop_wine, wait_until, window_process, xdotool  # noqa: E402

NEXT_EXE = os.environ["TILVORO_NEXT_EXE"]
MISSING_LIBRARY_EXE = os.environ["TILVORO_MISSING_LIBRARY_EXE"]
OTHER_MACHINE_EXE = os.environ["TILVORO_OTHER_MACHINE_EXE"]
NEW_URL = (BASE + "/new.exe").encode()
NEXT_URL = (BASE + "/next.exe").encode()
# The program confirms itself after ten seconds of its message loop; a start under Wine on a
# loaded machine takes some seconds more.
PROBATION_SECONDS = 10
WINDOW_BACK_SECONDS = PROBATION_SECONDS + 20
# A new program still unconfirmed this long after its start is ended and rolled back
# (kProbationDeadlineMilliseconds).
DEADLINE_SECONDS = 60
HOLD = "DAVAVI5.exe.hold"
ASIDE = "DAVAVI5.exe.bak"
MARK = "DAVAVI5.exe.try"
# An error page as a server or CDN answers it with 200, padded as such pages are to 300 kB, large
# enough for all five connections.
ERROR_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head><body>"
              + b"<!-- " + b"x" * 300000 + b" -->" + b"<h1>503</h1></body></html>\n")


class NameWatch(threading.Thread):
    """Looks at the program's name every few milliseconds and counts the looks that missed it."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.looks = 0
        self.misses = 0
        self.running = True

    def run(self):
        while self.running:
            self.looks += 1
            if not os.path.exists(self.path):
                self.misses += 1
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.join(10)


def prefix_processes(name):
    """Process ids of this test's Wine prefix whose program file has that name."""
    return [pid for pid, image in prefix_windows_processes() if image == name.lower()]


class ReplacementTestCase(UpdateTestCase):
    def folder(self, launcher):
        return sorted(os.listdir(launcher.run_dir))

    def start_update(self, publisher):
        """Starts 0.1 from a fresh folder, waits for the completion message and confirms it; the
        name is watched from then on."""
        launcher = self.launch()
        old_process = window_process(launcher.window)
        self.confirm_message(timeout=60)
        watch = NameWatch(launcher.exe)
        watch.start()
        self.addCleanup(watch.stop)
        self.assertIsNotNone(launcher.wait_exit(30), "the old program still runs")
        self.wait_for_old_window_gone(launcher, old_process)
        return launcher, watch

    def wait_for_old_window_gone(self, launcher, old_process):
        """The window of a program ended by the script may linger for a moment after its process,
        and the next program's window may already be up beside it (a fast start): the old one is
        told by the process that made it. A window found later is the next program's."""
        self.assertIsNotNone(old_process, "the old window names no process")
        class_name = launcher.program_name.lower()

        def old_window_up():
            found = xdotool("search", "--onlyvisible", "--classname", class_name, check=False).split()
            return any(window_process(window) == old_process for window in found)

        self.assertTrue(wait_until(lambda: not old_window_up(), 10), "the old window stayed")

    def assert_nothing_of_the_probation_left(self, launcher, expected):
        self.assertTrue(wait_until(lambda: self.folder(launcher) == sorted(expected), 15),
                        f"the run folder holds {self.folder(launcher)}")
        self.assertEqual(prefix_processes("cmd.exe"), [], "an interpreter still runs")

    def end_program(self, launcher):
        """Ends the program whose window the launcher found last, as the user does: with Escape."""
        xdotool("windowactivate", "--sync", launcher.window, check=False)
        xdotool("key", "--window", launcher.window, "Escape")
        self.assertTrue(wait_until(lambda: launcher.find_window(0.1) is None, 20), "the program did not end")

    def restart(self, launcher):
        """Ends the program that runs from the folder now and starts the one under its name again."""
        self.end_program(launcher)
        again = Launcher(launcher.exe, run_dir=launcher.run_dir, with_games=False)
        # Torn down first: its run folder lies in the first launcher's scratch folder.
        self.launchers.insert(0, again)
        again.start()
        again.wait_for_window()
        return again

    def assert_old_program_back(self, launcher, watch, started_within):
        """The old program stands under the name again and shows its window; the name never went
        missing."""
        old = digest(read(EXE))
        self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == old, started_within),
                        "the old program was not put back")
        self.assertTrue(launcher.find_window(WINDOW_BACK_SECONDS), "the old program did not come back")
        watch.stop()
        self.assertGreater(watch.looks, 100)
        self.assertEqual(watch.misses, 0, "the program's name went missing")


class RollbackTests(ReplacementTestCase):
    def test_release_that_fails_as_it_starts_is_rolled_back_and_held(self):
        bad_releases = [
            ("access violation before its window", read(MARKER) + b"mode=crash"),
            ("ends at once with code 3", read(MARKER) + b"mode=exit3"),
            ("imports a library that does not exist", read(MISSING_LIBRARY_EXE)),
        ]
        for name, release in bad_releases:
            ended = False
            with self.subTest(name), Publisher(settings=[settings_file(b"0.2", NEW_URL)],
                                               files={"/new.exe": release}) as publisher:
                launcher, watch = self.start_update(publisher)
                started = time.monotonic()
                # The old program is back under its name with its window, well within the window.
                old = digest(read(EXE))
                self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == old, WINDOW_BACK_SECONDS),
                                "the old program was not put back")
                self.assertTrue(launcher.find_window(WINDOW_BACK_SECONDS), "the old program did not come back")
                self.assertLess(time.monotonic() - started, WINDOW_BACK_SECONDS)
                # What the stand-in release logged as it started is its own; nothing of the
                # replacement is left.
                left = ["DATA", HOLD, "tilvoro.exe"] + (["marker.log"] if release.startswith(read(MARKER)) else [])
                self.assert_nothing_of_the_probation_left(launcher, left)
                watch.stop()
                self.assertGreater(watch.looks, 100)
                self.assertEqual(watch.misses, 0, "the program's name went missing")
                with open(os.path.join(launcher.run_dir, HOLD), "rb") as file:
                    self.assertEqual(file.read(), b"0.2\r\n")
                # The old program, started again by the script, asks again and fetches nothing.
                # (Programs of other build trees may ask the publisher's port too, so what this
                # program does is read from its folder and this display.)
                self.assertTrue(wait_until(lambda: len(publisher.requests_for("/xyx.ini")) >= 2, 30))
                self.assertFalse(wait_until(lambda: os.path.exists(self.run_file(launcher, "DAVAVI5.exe.tmp"))
                                            or visible_windows(MESSAGE_TITLE), 5), "the held version was fetched again")

                if release is not bad_releases[-1][1]:
                    self.end_program(launcher)
                    ended = True
                    continue
                # A newer release that works is installed once, confirms itself and takes the hold.
                publisher.settings = [settings_file(b"0.3", NEXT_URL)]
                publisher.files["/next.exe"] = read(NEXT_EXE)
                again = self.restart(launcher)
                old_process = window_process(again.window)
                self.confirm_message(timeout=60)
                self.assertIsNotNone(again.wait_exit(30), "the old program still runs")
                self.wait_for_old_window_gone(again, old_process)
                self.assertTrue(again.find_window(WINDOW_BACK_SECONDS), "the new program's window did not appear")
                self.assertEqual(digest(read(again.exe)), digest(read(NEXT_EXE)))
                # Confirmed once its probation is over: the script, the aside copy, the mark and the
                # hold go.
                self.assertTrue(wait_until(lambda: self.folder(again) == ["DATA", "tilvoro.exe"],
                                           PROBATION_SECONDS + 20), f"the run folder holds {self.folder(again)}")
                self.assert_nothing_of_the_probation_left(again, ["DATA", "tilvoro.exe"])
                self.assertEqual(len(prefix_processes("tilvoro.exe")), 1, "not started once")
                self.assertTrue(again.find_window(1), "the new program ended")
                ended = True
            # After a failure the next release starts from a fresh Wine, whatever this one left.
            if not ended:
                stop_wine()

    def test_what_cannot_run_here_is_never_installed(self):
        for name, release in [("program for the other processor", read(OTHER_MACHINE_EXE)),
                              ("error page answered with 200", ERROR_PAGE)]:
            with self.subTest(name), Publisher(settings=[settings_file(b"0.2", NEW_URL)],
                                               files={"/new.exe": release}) as publisher:
                launcher = self.launch()
                self.assertTrue(wait_until(lambda: len(publisher.requests_for("/new.exe")) >= 5, 30))
                self.assert_update_file_removed(launcher)
                self.assertFalse(wait_until(lambda: visible_windows(MESSAGE_TITLE), 3), "message shown")
                self.assert_nothing_installed(launcher)
                self.assertEqual(self.folder(launcher), ["DATA", "tilvoro.exe"])
                launcher.key("Escape")
                self.assertEqual(launcher.wait_exit(), 0)

    def test_good_release_quit_during_the_window_is_kept(self):
        with Publisher(settings=[settings_file(b"0.3", NEXT_URL)], files={"/next.exe": read(NEXT_EXE)}) as publisher:
            launcher, watch = self.start_update(publisher)
            self.assertTrue(launcher.find_window(WINDOW_BACK_SECONDS), "the new program's window did not appear")
            self.assertEqual(digest(read(launcher.exe)), digest(read(NEXT_EXE)))
            self.end_program(launcher)
            self.assert_nothing_of_the_probation_left(launcher, ["DATA", "tilvoro.exe"])
            watch.stop()
            self.assertEqual(watch.misses, 0, "the program's name went missing")
            self.assertEqual(digest(read(launcher.exe)), digest(read(NEXT_EXE)))
            self.assertEqual(prefix_processes("tilvoro.exe"), [], "a program was started after the user quit")


class ProbationTests(ReplacementTestCase):
    def aside_window(self, run_dir):
        """The window of the old program run from its aside copy (Wine names the window's class
        after the program's file)."""
        return Launcher(os.path.join(run_dir, ASIDE), program_name=ASIDE, run_dir=run_dir, with_games=False)

    def test_release_that_hangs_is_rolled_back_at_its_deadline(self):
        # Started by the script, the stand-in never gets to confirm itself, as a program that
        # hangs before its message loop.
        with Publisher(settings=[settings_file(b"0.2", NEW_URL)],
                       files={"/new.exe": read(MARKER) + b"mode=hang"}) as publisher:
            launcher, watch = self.start_update(publisher)
            started = time.monotonic()
            self.assertTrue(wait_until(lambda: os.path.exists(self.run_file(launcher, "marker.log")), 60),
                            "the new program did not start")
            self.assertTrue(os.path.exists(self.run_file(launcher, MARK)))
            self.assert_old_program_back(launcher, watch, DEADLINE_SECONDS + WINDOW_BACK_SECONDS)
            # Not before its deadline, which runs from the new program's start, after the old
            # program's end.
            self.assertGreater(time.monotonic() - started, DEADLINE_SECONDS)
            self.assert_nothing_of_the_probation_left(launcher, ["DATA", HOLD, "marker.log", "tilvoro.exe"])
            with open(os.path.join(launcher.run_dir, HOLD), "rb") as file:
                self.assertEqual(file.read(), b"0.2\r\n")
            # The hung program was ended: only the old program runs.
            self.assertEqual(len(prefix_processes("tilvoro.exe")), 1)

    def test_probation_cut_short_ends_in_a_rollback_at_the_next_start(self):
        with Publisher(settings=[settings_file(b"0.3", NEXT_URL)], files={"/next.exe": read(NEXT_EXE)}) as publisher:
            launcher, watch = self.start_update(publisher)
            new = digest(read(NEXT_EXE))
            self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == new, 60), "the release was not put in place")
            # A logoff, a reboot or a power loss before the new program confirmed itself (it does
            # so only ten seconds after its window): every program of the session ends at once.
            stop_wine()
            watch.stop()
            self.assertEqual(watch.misses, 0, "the program's name went missing")
            self.assertTrue(os.path.exists(self.run_file(launcher, MARK)), "the probation was over already")
            self.assertTrue(os.path.exists(self.run_file(launcher, ASIDE)))
            # The user starts the program again: the unconfirmed release counts as failed and hands
            # over to the old program, which runs from its aside copy and moves back under the name.
            again = Launcher(launcher.exe, run_dir=launcher.run_dir, with_games=False)
            self.launchers.insert(0, again)
            again.start()
            self.assertTrue(self.aside_window(launcher.run_dir).find_window(WINDOW_BACK_SECONDS),
                            "the old program did not come back")
            old = digest(read(EXE))
            self.assertTrue(wait_until(lambda: digest(read(launcher.exe)) == old, 30), "the old program did not move back")
            self.assert_nothing_of_the_probation_left(launcher, ["DATA", HOLD, "tilvoro.exe"])
            with open(os.path.join(launcher.run_dir, HOLD), "rb") as file:
                self.assertEqual(file.read(), b"0.3\r\n")

    def test_old_program_run_from_its_aside_copy_installs_under_its_name(self):
        # What a rollback whose move back kept failing leaves: the failed release under the name,
        # held by another process, the old program aside, run from there by the script with the
        # name it stands for, and the mark naming the failed version.
        failed = read(MARKER) + b"mode=crash"
        aside = Launcher(EXE, program_name=ASIDE)
        self.launchers.append(aside)
        name = os.path.join(aside.run_dir, "tilvoro.exe")
        with open(name, "wb") as file:
            file.write(failed)
        with open(os.path.join(aside.run_dir, MARK), "wb") as file:
            file.write(b"0.2\r\n")
        holder = self.hold_file(name, 600000)
        watch = NameWatch(name)
        watch.start()
        self.addCleanup(watch.stop)
        with Publisher(settings=[settings_file(b"0.3", NEXT_URL)], files={"/next.exe": read(NEXT_EXE)}):
            aside.start(variables={"TILVORO_PROGRAM": "tilvoro.exe", "TILVORO_HANDOVER": "1"})
            aside.wait_for_window()
            # The update comes while the name is still held: the old program is the aside copy only.
            windows = wait_until(lambda: visible_windows(MESSAGE_TITLE), 60)
            self.assertTrue(windows, "no completion message")
            self.assertEqual(digest(read(name)), digest(failed))
            self.assertEqual(digest(read(os.path.join(aside.run_dir, ASIDE))), digest(read(EXE)))
            self.confirm_message()
            # Once the name is free, the old program goes back under it and installs the release there.
            holder.kill()
            holder.wait(30)
            self.assertIsNotNone(aside.wait_exit(60), "the old program still runs")
            next_program = Launcher(name, run_dir=aside.run_dir, with_games=False)
            self.launchers.insert(0, next_program)
            self.assertTrue(next_program.find_window(WINDOW_BACK_SECONDS), "the new program's window did not appear")
            self.assertEqual(digest(read(name)), digest(read(NEXT_EXE)))
            # Confirmed: the aside copy, the mark and the hold it outgrew go; the old program was
            # never lost on the way, and the name never went missing.
            self.assertTrue(wait_until(lambda: self.folder(aside) == ["DATA", "tilvoro.exe"], PROBATION_SECONDS + 20),
                            f"the run folder holds {self.folder(aside)}")
            self.assert_nothing_of_the_probation_left(aside, ["DATA", "tilvoro.exe"])
            watch.stop()
            self.assertEqual(watch.misses, 0, "the program's name went missing")
            self.assertEqual(len(prefix_processes("tilvoro.exe")), 1, "not started once")


if __name__ == "__main__":
    unittest.main()

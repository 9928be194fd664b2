"""End-to-end harness: runs the real tilvoro.exe under Wine on the current X display (see
with-display) and drives it from outside with xdotool, as a user would."""

import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN_WIDTH = 1024
SCREEN_HEIGHT = 768
WINDOW_WIDTH = 800
WINDOW_HEIGHT = 600
# The publisher port of the test build a suite starts: 47800 for `tilvoro` (CMakePresets.json);
# suites that run beside it use builds made for ports of their own and say so through
# TILVORO_PUBLISHER_PORT (tests/CMakeLists.txt).
PUBLISHER_PORT = int(os.environ.get("TILVORO_PUBLISHER_PORT", "47800"))


def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {result.stderr.strip()}")
    return result.stdout.strip()


def window_process(window):
    """The Linux process id of the program that made the window (Wine sets _NET_WM_PID), or None."""
    output = xdotool("getwindowpid", window, check=False)
    return int(output) if output.isdigit() else None


class PortLock:
    """Holds a fixed local port for this process: suites of other build trees that serve on the
    same port (the publisher's address is built into the program) wait for it instead of failing,
    and a test build started meanwhile cannot take another suite's release for its own update."""

    def __init__(self, port):
        self.path = os.path.join(tempfile.gettempdir(), f"tilvoro-port-{port}.lock")
        self.file = None

    def __enter__(self):
        self.file = open(self.path, "a")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()


class HoldsPublisherPort:
    """For a test class that starts the test build without serving as its publisher: the
    program's settings check goes to the publisher's port, where another build tree's update suite
    may be serving a release, so the class holds the port's lock while it runs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port_lock = PortLock(PUBLISHER_PORT).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.port_lock.__exit__(None, None, None)
        super().tearDownClass()


def boot_wine():
    """Starts the prefix's Wine session and its desktop, and waits until they are ready, unless the
    desktop's holder (start-desktop) still runs: then the session that served the test's last
    program is up, its desktop with it. After a `wineserver -k` that start-up takes long on a busy
    machine: a test would otherwise time it, and a desktop not ready within Wine's own ten seconds
    leaves the program without a display driver. The server is kept running (as with-display starts
    it), so that it serves every program the test starts."""
    desktop_tool = os.environ.get("TILVORO_DESKTOP_TOOL")
    if desktop_tool and any(name == DESKTOP_HOLDER for _, name in prefix_windows_processes()):
        return
    subprocess.run(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                   check=False)
    if not desktop_tool:
        subprocess.run(["wine", "wineboot"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                       check=False)
    elif subprocess.run([os.path.join(HERE, "start-desktop"), desktop_tool], timeout=600, check=False).returncode:
        raise RuntimeError("Wine's desktop did not become ready")


def stop_wine():
    """Ends every Wine process of the prefix and waits until its server has ended too, so that the
    next start gets a new server instead of one that is still going away."""
    subprocess.run(["wineserver", "-k"], timeout=60, check=False)
    subprocess.run(["wineserver", "-w"], timeout=60, check=False)


# The program that keeps a session's desktop up between a test's programs (hold_desktop.exe).
DESKTOP_HOLDER = "hold_desktop.exe"

# Wine's own processes of a running session: services, devices, the desktop and its holder.
WINE_SESSION_PROGRAMS = {"services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe",
                         DESKTOP_HOLDER}


# The programs that run a Windows process: Wine's loaders, and the emulator where 32-bit ones are
# emulated (scripts/env.sh).
WINE_LOADERS = {"wine", "wine64", "wine-preloader", "wine64-preloader", "qemu-i386-static"}


def prefix_windows_processes():
    """(process id, lower-case program file name) of each Windows process of this test's prefix:
    a Wine loader with the prefix in its environment, its first argument the program's path (a
    Windows or a Unix one)."""
    found = []
    prefix = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            loader = os.path.basename(os.readlink(f"/proc/{entry}/exe")).removesuffix(" (deleted)")
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                image = file.read().split(b"\0")[0].lower().replace(b"\\", b"/")
            with open(f"/proc/{entry}/environ", "rb") as file:
                environment = file.read().split(b"\0")
        except OSError:
            continue
        if loader in WINE_LOADERS and prefix in environment:
            found.append((int(entry), image.rsplit(b"/", 1)[-1].decode(errors="replace")))
    return found


def end_windows_programs(timeout=30.0):
    """Ends every Windows program of the prefix but Wine's own session, and waits until they are
    gone: what a test left running (a script, a new version, a hung copy) cannot touch the next
    test, whose programs start in the session that is already up. Ending the session too
    (stop_wine) would cost the next start its start-up: about two seconds of the processor's time
    and of waiting, for every test."""
    programs = [pid for pid, name in prefix_windows_processes() if name not in WINE_SESSION_PROGRAMS]
    for pid in programs:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if not wait_until(lambda: not any(map(process_alive, programs)), timeout, 0.05):
        stop_wine()


def process_alive(pid):
    """Whether the process still runs: listed in /proc and not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return file.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def backtraces(*file_names):
    """Wine's backtrace of every thread of the running processes with one of these file names."""
    output = subprocess.run(["wine", "winedbg", "--command", "bt all"], capture_output=True, text=True,
                            errors="replace", timeout=120, check=False).stdout
    endings = tuple("\\" + name.lower() + "):" for name in file_names)
    kept, keep = [], False
    for line in output.splitlines():
        if line.startswith("Backtracing for thread"):
            keep = line.lower().endswith(endings)
        if keep:
            kept.append(line)
    return "\n".join(kept) or "no backtrace"


def wait_until(predicate, timeout=30.0, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Screenshot:
    """The whole screen as RGB bytes."""

    def __init__(self):
        data = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                              timeout=30, check=True).stdout
        fields = []
        index = 0
        while len(fields) < 4:
            while data[index:index + 1].isspace():
                index += 1
            start = index
            while not data[index:index + 1].isspace():
                index += 1
            fields.append(data[start:index])
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[index + 1:]

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.pixels[offset:offset + 3])

    def region(self, left, top, width, height):
        return [[self.pixel(left + x, top + y) for x in range(width)] for y in range(height)]


def decode_picture(path):
    """An image file as rows of RGB tuples, through ImageMagick."""
    data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, timeout=30,
                          check=True).stdout
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                          timeout=30, check=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    return [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


class Launcher:
    """One run of the program from a run folder of its own."""

    def __init__(self, exe, program_name="tilvoro.exe", run_dir=None, with_games=True):
        self.scratch = tempfile.mkdtemp(prefix="tilvoro-run.")
        self.run_dir = run_dir or os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir, exist_ok=True)
        self.program_name = program_name
        self.exe = os.path.join(self.run_dir, program_name)
        if os.path.abspath(exe) != os.path.abspath(self.exe):
            shutil.copy(exe, self.exe)
        if with_games:
            data = os.path.join(self.run_dir, "DATA")
            os.makedirs(data, exist_ok=True)
            for number in range(1, 12):
                open(os.path.join(data, f"{number:02d}.swf"), "wb").close()
        self.process = None
        self.log = None
        self.window = None

    def start(self, cwd=None, program=None, variables=None):
        """Starts the program; variables are added to its environment."""
        boot_wine()
        # Wine's error messages are kept for describe(): they tell a crash from a slow start.
        self.log = open(os.path.join(self.scratch, "wine.log"), "wb")
        environment = dict(os.environ, WINEDEBUG="-all,err+all", **(variables or {}))
        self.process = subprocess.Popen(["wine", program or self.exe], cwd=cwd or self.run_dir, env=environment,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def describe(self):
        """What a failed wait reports: whether the program runs, its windows, Wine's last messages."""
        state = "runs" if self.process.poll() is None else f"ended with {self.process.returncode}"
        class_name = os.path.basename(self.program_name).lower()
        visible = xdotool("search", "--onlyvisible", "--classname", class_name, check=False).split()
        windows = [f"{window} {self.measure(window)}{' visible' if window in visible else ''}"
                   for window in xdotool("search", "--classname", class_name, check=False).split()]
        self.log.flush()
        with open(self.log.name, "rb") as log:
            messages = log.read()[-3000:].decode("latin-1")
        report = f"the program {state}; its windows: {windows or 'none'}; Wine said: {messages or 'nothing'}"
        if self.process.poll() is None:
            report += "\n" + backtraces(self.program_name, "explorer.exe")
        return report

    def wait_for_window(self, timeout=40.0):
        """The program's window; fails with what was seen when it does not appear."""
        window = self.find_window(timeout)
        if window is None:
            raise AssertionError("the main window did not appear: " + self.describe())
        return window

    def find_window(self, timeout=40.0):
        """The visible 800x600 top-level window of the program, or None."""
        class_name = os.path.basename(self.program_name).lower()

        def search():
            found = xdotool("search", "--onlyvisible", "--classname", class_name, check=False)
            for window in found.split():
                # A listed window may be destroyed before it is measured (the program ending).
                measured = self.measure(window)
                if measured is not None and measured[2:] == (WINDOW_WIDTH, WINDOW_HEIGHT):
                    return window
            return None

        self.window = wait_until(search, timeout)
        return self.window

    @staticmethod
    def measure(window):
        """The window's x, y, width and height, or None when it no longer exists."""
        output = xdotool("getwindowgeometry", "--shell", window, check=False)
        fields = dict(line.split("=", 1) for line in output.splitlines() if "=" in line)
        names = ("X", "Y", "WIDTH", "HEIGHT")
        return tuple(int(fields[name]) for name in names) if all(name in fields for name in names) else None

    def geometry(self, window=None):
        measured = self.measure(window or self.window)
        if measured is None:
            raise RuntimeError(f"window {window or self.window} no longer exists")
        return measured

    def press(self, x, y, button=1, modifiers=()):
        """Moves to (x, y) in the window and clicks there."""
        left, top, _, _ = self.geometry()
        xdotool("mousemove", "--sync", left + x, top + y)
        for key in modifiers:
            xdotool("keydown", key)
        xdotool("click", button)
        for key in reversed(modifiers):
            xdotool("keyup", key)

    def drag(self, x, y, dx, dy):
        left, top, _, _ = self.geometry()
        xdotool("mousemove", "--sync", left + x, top + y)
        xdotool("mousedown", 1)
        time.sleep(0.3)
        for step in range(1, 6):
            xdotool("mousemove", "--sync", left + x + dx * step // 5, top + y + dy * step // 5)
            time.sleep(0.1)
        xdotool("mouseup", 1)
        time.sleep(0.5)

    def key(self, *keys):
        xdotool("windowactivate", "--sync", self.window, check=False)
        xdotool("key", "--window", self.window, *keys)

    def wait_exit(self, timeout=20.0):
        """The exit code, or None when the program still runs after timeout seconds."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
            stop_wine()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

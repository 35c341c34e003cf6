"""What the tests of the whole desktop application share: the real program (`binary`) with private
folders and its own environment (`Desktop`), a private X server (`Xvfb`) and session bus
(`SessionBus`), and `DesktopSession`, a test case that gives each test all of these and ends the
programs it launched.

The bus and the X server get no share of the test's output streams, so nothing they start can
keep the test runner waiting.
"""

import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

TIMEOUT = 60.0
# The limit of a short tool that a test runs (xwininfo): one that hangs fails its test.
TOOL_TIMEOUT = 15.0
VERSION = "0.1.8"


def binary():
    path = os.environ.get("PORDAVIX_BINARY")
    if not path:
        path = os.path.join(os.environ.get("PORDAVIX_BUILD_DIR", "build/debug"), "desktop", "pordavix")
    return path


def wait_until(predicate, timeout=TIMEOUT):
    """harness.wait_until with the whole application's longer limit."""
    return harness.wait_until(predicate, timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, grace=10.0):
    """Ends a helper process: SIGTERM, then SIGKILL when it has not ended within `grace`."""
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_line(fd, what, timeout=TIMEOUT):
    """One line from a pipe that a starting server writes to, within the time limit."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"{what} did not start")
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError(f"{what} ended before it started")
        data += chunk
    os.close(fd)
    return data.decode().strip()


def start_reporting(args, what, env=None):
    """Starts a server in a session of its own, with none of this script's output streams, that
    writes one line once it is ready to the pipe whose descriptor `args` makes (a function of the
    descriptor); the process and that line. One that ends or stays silent is stopped."""
    r, w = os.pipe()
    proc = subprocess.Popen(
        args(w),
        env=env,
        pass_fds=(w,),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    os.close(w)
    try:
        return proc, read_line(r, what)
    except RuntimeError:
        stop_group(proc)
        raise


def stop_group(proc):
    """Ends a server started in a session of its own, with what it started: SIGTERM to its
    process group, then SIGKILL when it has not ended within 10 s."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            pass


class Xvfb:
    """A private X server; its display number comes back through -displayfd (no races)."""

    def __init__(self):
        self.proc, number = start_reporting(
            lambda fd: ["Xvfb", "-displayfd", str(fd), "-nolisten", "tcp", "-screen", "0", "1280x800x24"], "Xvfb"
        )
        self.display = ":" + number

    def close(self):
        stop(self.proc)


class SessionBus:
    """A private session bus in a process group of its own (with the services it activates). The
    services get a runtime folder of their own: without one the accessibility bus would put its
    socket in the user's cache folder, where every other session's would replace it."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pdx-bus-")
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        try:
            self.proc, self.address = start_reporting(
                lambda fd: ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={fd}"],
                "dbus-daemon",
                env,
            )
        except RuntimeError:
            self.tmp.cleanup()
            raise

    def close(self):
        stop_group(self.proc)
        self.tmp.cleanup()


class Desktop:
    """Private folders and a display for runs of the program."""

    def __init__(self, display, bus_address):
        self.tmp = tempfile.TemporaryDirectory(prefix="pdx-desk-")
        root = self.tmp.name
        self.appdata = os.path.join(root, "roaming")
        self.local = os.path.join(root, "local")
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        self.env.update(
            {
                "DISPLAY": display,
                "DBUS_SESSION_BUS_ADDRESS": bus_address,
                "HOME": os.path.join(root, "home"),
                "APPDATA": self.appdata,
                "LOCALAPPDATA": self.local,
                "XDG_RUNTIME_DIR": runtime,
                "XDG_CONFIG_HOME": os.path.join(root, "config"),
                "TMPDIR": root,
                # The shell's debug events tell when the tray is up.
                "PORDAVIX_LOG": "pordavix_desktop_lib=debug,pordavix_core=info,warn",
                "ASAN_OPTIONS": "detect_leaks=0",
                "GDK_BACKEND": "x11",
                "NO_AT_BRIDGE": "1",
            }
        )
        self.env.pop("WAYLAND_DISPLAY", None)
        # No API unless a test points the program at its local API server: set and empty
        # switches the built-in address off.
        self.env["PORDAVIX_API_URL"] = ""
        self.display = display
        self.config_path = os.path.join(self.appdata, "Pordavix", "config.json")

    def close(self):
        self.tmp.cleanup()

    def write_config(self, **fields):
        os.makedirs(os.path.dirname(self.config_path), exist_ok=True)
        with open(self.config_path, "w", encoding="utf-8") as f:
            json.dump(fields, f)

    def read_config(self):
        try:
            with open(self.config_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def launch(self):
        """Starts the program with its output in files: the page's helper processes inherit
        the streams and may hold them open for a moment after the program has ended."""
        self.launches = getattr(self, "launches", 0) + 1
        err = os.path.join(self.tmp.name, f"stderr-{self.launches}.txt")
        with open(os.devnull, "wb") as out, open(err, "wb") as errf:
            proc = subprocess.Popen([binary()], env=self.env, stdout=out, stderr=errf)
        proc.stderr_path = err
        return proc

    @staticmethod
    def stderr_of(proc):
        with open(proc.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_events(self):
        folder = os.path.join(self.local, "Pordavix", "logs")
        events = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if not name.startswith("pordavix.log."):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for line in f:
                    try:
                        events.append(json.loads(line))
                    except ValueError:
                        pass
        return events

    def logged(self, message):
        return [e for e in self.log_events() if e.get("fields", {}).get("message") == message]

    def window_state(self):
        """'viewable' or 'unmapped'; a window never shown has no X window yet and counts as
        unmapped."""
        r = subprocess.run(
            ["xwininfo", "-display", self.display, "-name", "Pordavix"],
            capture_output=True,
            text=True,
            timeout=TOOL_TIMEOUT,
        )
        if r.returncode != 0:
            return "unmapped"
        return "viewable" if "Map State: IsViewable" in r.stdout else "unmapped"


def paired_config(port, last_run_version=VERSION):
    fields = {
        "port": port,
        "autostart": False,
        "paired_devices": [
            {
                "device_id": "phone-known",
                "name": "Known Pixel",
                "token_hash": "ab" * 32,
                "paired_at": 1700000000000,
                "platform": "android",
            }
        ],
    }
    if last_run_version is not None:
        fields["last_run_version"] = last_run_version
    return fields


def alive(pid):
    """Whether the process runs (neither gone nor a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def end_program(proc):
    """Kills a launched program that still runs and reaps it."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)


class DesktopSession(unittest.TestCase):
    """A private X server and session bus for each test, and private folders for runs of the
    program (`desk`; `new_desktop` makes more); the programs that `launch` starts end with the
    test."""

    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.close)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.desk = self.new_desktop()

    def new_desktop(self):
        desk = Desktop(self.x.display, self.bus.address)
        self.addCleanup(desk.close)
        return desk

    def launch(self, desk=None):
        proc = (desk or self.desk).launch()
        # Ended before its folders go: cleanups run last in, first out.
        self.addCleanup(end_program, proc)
        return proc

    def wait_for_tray(self, proc, desk=None):
        """Waits until the program shows its tray; fails when it ends or the time runs out."""
        desk = desk or self.desk
        up = wait_until(lambda: desk.logged("tray shown as a status icon") or proc.poll() is not None)
        self.assertIsNone(proc.poll(), "the program ended during start-up")
        self.assertTrue(up, "the tray did not come up")

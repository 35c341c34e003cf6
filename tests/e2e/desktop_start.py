"""The whole desktop application under Xvfb with a private session bus: start-up with and
without paired phones, a phone's pairing request bringing the window up, a second launch,
SIGTERM, and a phone port that another program holds.

Each test starts its own Xvfb, its own session bus and its own private folders; phones talk
to the program over loopback only. The bus and the X server get no share of this script's
output streams, so nothing they start can keep the test runner waiting.
"""

import asyncio
import faulthandler
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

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
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return None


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


class Xvfb:
    """A private X server; its display number comes back through -displayfd (no races)."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
            pass_fds=(w,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        os.close(w)
        try:
            self.display = ":" + read_line(r, "Xvfb")
        except RuntimeError:
            stop(self.proc)
            raise

    def close(self):
        stop(self.proc)


class SessionBus:
    """A private session bus in a process group of its own (with the services it activates)."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={w}"],
            pass_fds=(w,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        os.close(w)
        try:
            self.address = read_line(r, "dbus-daemon")
        except RuntimeError:
            self.close()
            raise

    def close(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
                return
            except subprocess.TimeoutExpired:
                pass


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


async def request_pairing(port, device_id, name):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=TIMEOUT) as ws:
        await ws.send(
            json.dumps(
                {
                    "type": "pair_request",
                    "device_id": device_id,
                    "device_name": name,
                    "method": "desktop_approval",
                    "platform": "android",
                    "client_info": {"os_version": "14", "app_version": "1.0.0"},
                }
            )
        )
        reply = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        return reply


class DesktopStart(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.bus = SessionBus()
        self.desk = Desktop(self.x.display, self.bus.address)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
        self.desk.close()
        self.bus.close()
        self.x.close()

    def launch(self):
        p = self.desk.launch()
        self.procs.append(p)
        return p

    def wait_for_tray(self, proc):
        ok = wait_until(lambda: self.desk.logged("tray shown as a status icon") or proc.poll() is not None)
        self.assertIsNone(proc.poll(), "the program ended during start-up")
        self.assertTrue(ok, "the tray did not come up")

    def test_paired_start_keeps_the_window_hidden_until_a_phone_asks_to_pair(self):
        port = free_port()
        self.desk.write_config(**paired_config(port))
        proc = self.launch()
        self.wait_for_tray(proc)
        config = self.desk.read_config()
        self.assertEqual(config["last_run_version"], VERSION)
        self.assertEqual(len(config["paired_devices"]), 1)
        self.assertEqual(self.desk.window_state(), "unmapped")

        reply = asyncio.run(request_pairing(port, "phone-new", "New Phone"))
        self.assertEqual(reply["type"], "pair_pending")
        self.assertTrue(wait_until(lambda: self.desk.window_state() == "viewable"), "the window did not come up")

        # SIGTERM ends the program through its orderly exit, with code 0.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)

    def test_first_start_shows_the_window_and_records_the_version(self):
        proc = self.launch()
        self.wait_for_tray(proc)
        self.assertTrue(wait_until(lambda: self.desk.window_state() == "viewable"))
        config = self.desk.read_config()
        self.assertEqual(config["last_run_version"], VERSION)
        self.assertEqual(config["paired_devices"], [])

    def test_a_changed_version_shows_the_window(self):
        self.desk.write_config(**paired_config(free_port(), last_run_version="0.1.7"))
        proc = self.launch()
        self.wait_for_tray(proc)
        self.assertTrue(wait_until(lambda: self.desk.window_state() == "viewable"))
        self.assertEqual(self.desk.read_config()["last_run_version"], VERSION)

    def test_a_second_launch_ends_with_0_and_shows_the_running_window(self):
        self.desk.write_config(**paired_config(free_port()))
        first = self.launch()
        self.wait_for_tray(first)
        self.assertEqual(self.desk.window_state(), "unmapped")

        second = self.launch()
        self.assertEqual(second.wait(timeout=TIMEOUT), 0, self.desk.stderr_of(second))
        self.assertTrue(wait_until(lambda: self.desk.window_state() == "viewable"), "the window did not come up")
        starts = self.desk.logged("desktop diagnostics initialized")
        self.assertEqual(len(starts), 2)
        self.assertEqual(
            {e["fields"]["process_id"] for e in starts}, {first.pid, second.pid}, "one start-up event per process"
        )
        self.assertEqual(len(self.desk.logged("tray shown as a status icon")), 1, "no second tray")
        self.assertIsNone(first.poll())

    def test_a_held_port_ends_the_start_without_a_window(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            self.desk.write_config(**paired_config(port))
            proc = self.launch()
            code = proc.wait(timeout=TIMEOUT)
        finally:
            holder.close()
        self.assertNotEqual(code, 0)
        self.assertIn("Failed to setup app: failed to start Pordavix agent: ", self.desk.stderr_of(proc))
        self.assertEqual(self.desk.logged("tray shown as a status icon"), [])
        self.assertEqual(self.desk.window_state(), "unmapped")


if __name__ == "__main__":
    # Where a test hangs, say where before the runner's time limit ends the script.
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

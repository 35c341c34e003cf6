"""A user's day with the whole desktop application: the real program under Xvfb with a private
session bus, in a network namespace with only loopback. A phone speaks WebSocket, WebDriver
drives the settings window, a StatusNotifier host on the bus shows the tray menu, and the
control socket of the emulated desktop plays the players, the mixer and a Bluetooth phone.

First start shows the window; a phone pairs through the dialog, sees both players with their
artwork, plays one exclusively, pauses it, seeks, sets the volume and mute and sees the system's
own changes; a player's session closes and a command brings the player back; the user renames
the PC and the phone sees the new name; Bluetooth is switched on and a Bluetooth phone pairs and
sends a command; the first phone is removed and its token refused; Quit in the tray menu ends
the program with 0, and a restart keeps everything. The window is photographed at each step it
shows (build tree, artifacts/user_day_*.png).

The local API and update servers are not part of this day yet.
"""

import asyncio
import base64
import faulthandler
import importlib.util
import json
import os
import queue
import sys
import threading
import time
import unittest
from importlib.machinery import SourceFileLoader

import dbus
import dbus.service
import websockets
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import pair_request  # noqa: E402
from webdriver_session import WebDriverSession, artifact_path  # noqa: E402
from whole_desktop import TIMEOUT, VERSION, Desktop, Xvfb, wait_until  # noqa: E402

SOURCE = os.environ.get("PORDAVIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(SOURCE, "tools", "pordavix-platform")
SCENE = os.path.join(SOURCE, "tools", "scene", "run.scene")


def load_tool():
    """The control socket's client, from the command-line tool itself."""
    loader = SourceFileLoader("pordavix_platform", TOOL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


tool = load_tool()


def image_base64(name):
    with open(os.path.join(SOURCE, "tools", "scene", name), "rb") as f:
        return base64.b64encode(f.read()).decode()


def client_info():
    return {"os_version": "14", "app_version": "1.0.0"}


def hello(device_id, name, token):
    return {
        "type": "hello",
        "device_id": device_id,
        "device_name": name,
        "token": token,
        "protocol_version": 1,
        "platform": "android",
        "client_info": client_info(),
    }


def session(state, session_id):
    return next((s for s in state["sessions"] if s["id"] == session_id), None)


def is_state(predicate):
    return lambda m: m.get("type") == "state" and predicate(m)


class Phone:
    """A phone's WebSocket connection on a thread of its own; the test waits for its messages."""

    def __init__(self, port):
        self.messages = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="phone", daemon=True)
        self.thread.start()
        self.ws = self._run(self._connect(f"ws://127.0.0.1:{port}/"))
        asyncio.run_coroutine_threadsafe(self._read(), self.loop)

    @staticmethod
    async def _connect(uri):
        return await websockets.connect(uri, max_size=None, open_timeout=TIMEOUT)

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(TIMEOUT)

    async def _read(self):
        try:
            async for text in self.ws:
                self.messages.put(json.loads(text))
        except websockets.ConnectionClosed:
            pass
        self.messages.put(None)

    def send(self, message):
        self._run(self.ws.send(json.dumps(message)))

    def next(self, predicate=lambda m: True, what="a message"):
        """The next message that satisfies the predicate (earlier ones are passed over)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                message = self.messages.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the phone got no {what}") from None
            if message is None:
                raise AssertionError(f"the connection ended before {what}")
            if predicate(message):
                return message

    def wait_closed(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                if self.messages.get(timeout=max(0.0, deadline - time.monotonic())) is None:
                    return True
            except queue.Empty:
                break
        return False

    def close(self):
        try:
            self._run(self.ws.close())
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=TIMEOUT)


class BluetoothPhone:
    """A phone connected over the emulated Bluetooth radio, through the control socket."""

    def __init__(self, control):
        self.control = control
        self.client = control.request({"action": "bt_connect"})["client"]
        self.lines = []

    def send(self, message):
        self.control.request({"action": "bt_send", "client": self.client, "line": json.dumps(message)})

    def next(self, predicate, what="a message"):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            while self.lines:
                message = json.loads(self.lines.pop(0))
                if predicate(message):
                    return message
            read = self.control.request({"action": "bt_read", "client": self.client, "timeout_ms": 5000})
            self.lines += read["lines"]
            if read["closed"] and not self.lines:
                raise AssertionError(f"the Bluetooth connection ended before {what}")
        raise AssertionError(f"the Bluetooth phone got no {what}")

    def close(self):
        self.control.request({"action": "bt_close", "client": self.client})


class TrayHost(dbus.service.Object):
    """A StatusNotifier watcher and host on the private bus, as a desktop panel is: the program's
    tray registers with it, and its menu is clicked over D-Bus."""

    INTERFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, address):
        DBusGMainLoop(set_as_default=True)
        self.bus_connection = dbus.bus.BusConnection(address)
        self.items = queue.Queue()
        self.name = dbus.service.BusName(self.INTERFACE, self.bus_connection)
        super().__init__(self.bus_connection, "/StatusNotifierWatcher")
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, name="tray-host", daemon=True)
        self.thread.start()

    @dbus.service.method(INTERFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.put((sender, path))

    @dbus.service.method(INTERFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
        }

    def wait_item(self, proc=None):
        """The next tray that registers: the program's tray is up."""
        try:
            return self.items.get(timeout=TIMEOUT)
        except queue.Empty:
            ended = f" (the program ended with {proc.poll()})" if proc and proc.poll() is not None else ""
            errors = Desktop.stderr_of(proc)[-3000:] if proc else ""
            raise AssertionError(f"no tray registered{ended}\n{errors}") from None

    def click(self, item, label):
        sender, path = item
        properties = dbus.Interface(self.bus_connection.get_object(sender, path), dbus.PROPERTIES_IFACE)
        menu_path = properties.Get("org.kde.StatusNotifierItem", "Menu")
        menu = dbus.Interface(self.bus_connection.get_object(sender, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        labels = {str(child[1].get("label", "")).replace("_", ""): int(child[0]) for child in layout[2]}
        menu.Event(labels[label], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def close(self):
        self.loop.quit()
        self.thread.join(timeout=TIMEOUT)
        self.bus_connection.close()


class UserDay(WebDriverSession):
    def setUp(self):
        super().setUp()
        self.tray = TrayHost(self.bus.address)
        self.addCleanup(self.tray.close)
        self.socket = os.path.join(self.desk.tmp.name, "control", "platform.sock")
        self.desk.env[tool.VARIABLE] = self.socket
        self.shots = 0

    # --- the program ------------------------------------------------------------------------

    def start_with_webdriver(self):
        """WebKitWebDriver starts the program (through a wrapper that records its exit code)."""
        driver = self.start_driver(record_exit=True)
        self.wait = WebDriverWait(driver, TIMEOUT, poll_frequency=0.05)
        return driver

    def exit_code(self):
        self.assertTrue(wait_until(lambda: self.recorded_exit_code() is not None), "the program did not end")
        return self.recorded_exit_code()

    def control(self):
        ok = wait_until(lambda: os.path.exists(self.socket))
        self.assertTrue(ok, "the control socket did not come up")
        c = tool.Control(self.socket)
        self.addCleanup(c.close)
        return c

    def port(self):
        return wait_until(lambda: (self.desk.read_config() or {}).get("last_auto_port"))

    def shoot(self, driver, name):
        self.shots += 1
        path = artifact_path(f"user_day_{self.shots}_{name}.png")
        self.assertTrue(driver.save_screenshot(path), f"no screenshot of {name}")
        print(f"screenshot: {path}", flush=True)

    def allow_pairing(self, driver, device_name, shot):
        dialog = driver.find_element(By.ID, "pairing-dialog")
        self.wait.until(lambda d: dialog.get_property("open"), "the pairing dialog did not open")
        self.assertEqual(driver.find_element(By.ID, "pairing-device-name").text, device_name)
        allow = driver.find_element(By.ID, "pairing-allow")
        self.wait.until(expected_conditions.element_to_be_clickable(allow), "Allow did not become clickable")
        self.shoot(driver, shot)
        allow.click()
        self.wait.until(lambda d: not dialog.get_property("open"), "the pairing dialog stayed open")

    def log(self, control):
        return [(c["app_id"], c["call"]) for c in control.request({"action": "log"})]

    # --- the day ----------------------------------------------------------------------------

    def test_a_day_with_the_desktop(self):
        driver = self.start_with_webdriver()
        tray = self.tray.wait_item()
        self.assertTrue(wait_until(lambda: self.desk.window_state() == "viewable"), "first start: no window")
        port = self.port()
        self.assertTrue(port, "the agent did not record its port")
        name_field = driver.find_element(By.ID, "computer-name")
        self.wait.until(lambda d: name_field.is_enabled(), "the settings did not load")
        self.shoot(driver, "first_start")

        # The desktop's players, as `make run` loads them.
        control = self.control()
        parser = tool.build_parser()
        with open(os.devnull, "w") as quiet:
            tool.run_command(control, parser.parse_args(["scene", SCENE]), SOURCE, parser, quiet)
        players = {p["id"] for p in control.request({"action": "state"})["players"]}
        self.assertEqual(players, {"Spotify.exe", "vlc.exe"})

        # A phone pairs through the dialog.
        phone = Phone(port)
        self.addCleanup(phone.close)
        phone.send(pair_request("phone-day", "Day Pixel"))
        self.assertEqual(phone.next()["type"], "pair_pending")
        self.allow_pairing(driver, "Day Pixel", "pairing_dialog")
        token = phone.next(lambda m: m["type"] == "pair_ok", "pair_ok")["token"]
        phone.send({"type": "enable_player_selection"})

        # Both players, with their artwork.
        state = phone.next(
            is_state(lambda s: session(s, "Spotify.exe") and session(s, "vlc.exe")), "a state with both players"
        )
        self.assertEqual(session(state, "Spotify.exe")["status"], "playing")
        self.assertEqual(session(state, "vlc.exe")["title"], "Morning Light")
        self.assertEqual(state["active_session_id"], "Spotify.exe")
        artwork = {}
        while len(artwork) < 2:
            m = phone.next(lambda m: m["type"] == "artwork" and m.get("data_base64"), "the artwork")
            artwork[m["session_id"]] = m["data_base64"]
        self.assertEqual(artwork["Spotify.exe"], image_base64("night-drive.png"))
        self.assertEqual(artwork["vlc.exe"], image_base64("morning-light.png"))

        # Play one alone (the other is paused first), pause it, seek.
        phone.send(
            {"type": "play_session", "request_id": "alone", "session_id": "vlc.exe", "pause_session_ids": ["Spotify.exe"]}
        )
        result = phone.next(lambda m: m["type"] == "playback_result", "the playback result")
        self.assertEqual(result, {"type": "playback_result", "request_id": "alone"})
        phone.next(
            is_state(
                lambda s: session(s, "vlc.exe")["status"] == "playing" and session(s, "Spotify.exe")["status"] == "paused"
            ),
            "vlc playing alone",
        )
        phone.send({"type": "command", "action": "pause", "session_id": "vlc.exe"})
        phone.next(is_state(lambda s: session(s, "vlc.exe")["status"] == "paused"), "vlc paused")
        phone.send({"type": "command", "action": "seek", "session_id": "vlc.exe", "position_ms": 90000})
        phone.next(is_state(lambda s: session(s, "vlc.exe")["position_ms"] == 90000), "the new position")
        self.assertEqual(
            self.log(control),
            [
                ("Spotify.exe", "TryPauseAsync"),
                ("vlc.exe", "TryPlayAsync"),
                ("vlc.exe", "TryPauseAsync"),
                ("vlc.exe", "TryChangePlaybackPositionAsync"),
            ],
        )

        # The volume from the phone, then from the system's own mixer.
        phone.send({"type": "command", "action": "set_volume", "level": 30})
        phone.next(is_state(lambda s: s["volume"]["level"] == 0.3), "the phone's volume")
        phone.send({"type": "command", "action": "set_mute", "muted": True})
        phone.next(is_state(lambda s: s["volume"]["muted"] is True), "the phone's mute")
        control.request({"action": "set_volume", "level": 0.55})
        control.request({"action": "set_mute", "muted": False})
        phone.next(is_state(lambda s: s["volume"] == {"level": 0.55, "muted": False}), "the mixer's change")

        # The player closes its session but keeps its window; playing it brings it back.
        control.request({"action": "remove_session", "id": "Spotify.exe"})
        phone.next(is_state(lambda s: session(s, "Spotify.exe")["available"] is False), "the closed player")
        phone.send({"type": "play_session", "request_id": "back", "session_id": "Spotify.exe", "pause_session_ids": []})
        result = phone.next(lambda m: m["type"] == "playback_result", "the playback result")
        self.assertEqual(result, {"type": "playback_result", "request_id": "back"})
        back = phone.next(
            is_state(lambda s: session(s, "Spotify.exe")["available"] and session(s, "Spotify.exe")["status"] == "playing"),
            "the player back and playing",
        )
        self.assertEqual(session(back, "Spotify.exe")["title"], "Night Drive")
        raised = [c for c in control.request({"action": "window_log"}) if c["call"] == "SetForegroundWindow"]
        self.assertTrue(raised and raised[-1]["result"], "the player's window was not brought forward")

        # The user renames the PC; a phone asking who is there sees the new name.
        # (clear() would save an empty name on its own: the field saves on every change.)
        name_field.send_keys(Keys.CONTROL, "a")
        name_field.send_keys("Kitchen PC", Keys.ENTER)
        self.assertTrue(
            wait_until(lambda: (self.desk.read_config() or {}).get("computer_name") == "Kitchen PC"), "not renamed"
        )
        asker = Phone(port)
        asker.send({"type": "identify"})
        self.assertEqual(asker.next(lambda m: m["type"] == "desktop_info")["computer_name"], "Kitchen PC")
        asker.close()
        self.shoot(driver, "renamed")

        # Bluetooth on; a phone pairs over Bluetooth and sends a command.
        driver.find_element(By.ID, "bluetooth-enabled").click()
        self.assertTrue(
            wait_until(lambda: control.request({"action": "state"})["bluetooth"]["services"]),
            "no Bluetooth service after switching it on",
        )
        self.assertTrue(wait_until(lambda: (self.desk.read_config() or {}).get("bluetooth_enabled")))
        self.shoot(driver, "bluetooth_on")
        bt = BluetoothPhone(control)
        bt.send(pair_request("phone-bt", "BT Galaxy"))
        self.assertEqual(bt.next(lambda m: m["type"] == "pair_pending", "pair_pending")["type"], "pair_pending")
        self.allow_pairing(driver, "BT Galaxy", "bluetooth_pairing")
        bt_token = bt.next(lambda m: m["type"] == "pair_ok", "pair_ok")["token"]
        bt.send({"type": "command", "action": "pause", "session_id": "Spotify.exe"})
        self.assertTrue(
            wait_until(lambda: self.log(control)[-1] == ("Spotify.exe", "TryPauseAsync")), "the Bluetooth command"
        )
        bt.close()

        # The first phone is removed: its connection ends and its token no longer opens one.
        remove = driver.find_element(By.CSS_SELECTOR, '#paired-list button[data-device-id="phone-day"]')
        remove.click()
        self.assertTrue(phone.wait_closed(), "the removed phone stayed connected")
        refused = Phone(port)
        refused.send(hello("phone-day", "Day Pixel", token))
        self.assertEqual(refused.next()["type"], "auth_required")
        refused.close()
        self.wait.until(
            lambda d: not d.find_elements(By.CSS_SELECTOR, '#paired-list button[data-device-id="phone-day"]'),
            "the removed phone is still listed",
        )
        self.shoot(driver, "phone_removed")

        # Quit from the tray menu ends the program with 0.
        self.tray.click(tray, "Quit")
        self.assertEqual(self.exit_code(), 0)
        self.quit(driver)

        # A restart keeps everything: the name, Bluetooth, the Bluetooth phone, not the removed one.
        config = self.desk.read_config()
        self.assertEqual(config["computer_name"], "Kitchen PC")
        self.assertTrue(config["bluetooth_enabled"])
        self.assertEqual([d["device_id"] for d in config["paired_devices"]], ["phone-bt"])
        self.assertEqual(config["last_run_version"], VERSION)
        # The next session's display: nothing of the first run's display (and its automation
        # session) carries over.
        self.x2 = Xvfb()
        self.addCleanup(self.x2.close)
        self.desk.env["DISPLAY"] = self.desk.display = self.x2.display
        again = self.launch()
        tray = self.tray.wait_item(again)
        self.assertEqual(self.desk.window_state(), "unmapped")  # paired, same version: no window
        self.assertTrue(wait_until(lambda: self.desk.logged("WebSocket port binding succeeded")[1:]), "no agent")
        port = self.port()
        asker = Phone(port)
        asker.send({"type": "identify"})
        self.assertEqual(asker.next(lambda m: m["type"] == "desktop_info")["computer_name"], "Kitchen PC")
        asker.send(hello("phone-day", "Day Pixel", token))
        self.assertEqual(asker.next(lambda m: m["type"] in ("hello_ok", "auth_required"))["type"], "auth_required")
        asker.close()
        control = self.control()
        self.assertTrue(
            wait_until(lambda: control.request({"action": "state"})["bluetooth"]["services"]),
            "Bluetooth did not start again",
        )
        bt = BluetoothPhone(control)
        bt.send(hello("phone-bt", "BT Galaxy", bt_token))
        welcome = bt.next(lambda m: m["type"] in ("hello_ok", "auth_required"), "the answer to hello")
        self.assertEqual(welcome["type"], "hello_ok")
        self.assertEqual(welcome["computer_name"], "Kitchen PC")
        bt.close()
        self.tray.click(tray, "Quit")
        self.assertEqual(again.wait(timeout=TIMEOUT), 0, self.desk.stderr_of(again))


if __name__ == "__main__":
    faulthandler.dump_traceback_later(280, exit=True)
    unittest.main(verbosity=2)

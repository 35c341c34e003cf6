"""The whole desktop application driven through WebKitWebDriver: a phone asks to pair, the
pairing dialog comes up in the program's real window, a click on Allow reaches the phone as
"pair_ok". A screenshot of the dialog is kept in the build tree as a test artifact.

Like the start-up tests, it runs its own Xvfb and session bus and private folders; the phone
and the WebDriver session talk over loopback only.
"""

import asyncio
import faulthandler
import json
import os
import queue
import shutil
import sys
import threading
import unittest
import warnings

import websockets
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_start import (  # noqa: E402
    TIMEOUT,
    Desktop,
    SessionBus,
    Xvfb,
    binary,
    free_port,
    paired_config,
    wait_until,
)

DRIVER = "WebKitWebDriver"

# Debian's Selenium warns about a capability it adds by itself.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="selenium")


def artifact_path(name):
    folder = os.path.join(os.environ.get("PORDAVIX_BUILD_DIR", "build/debug"), "artifacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.abspath(os.path.join(folder, name))


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state in ("Z", "X")


class Phone:
    """A phone on a thread of its own: connects, asks to pair and hands every message it
    receives to the test through a queue."""

    def __init__(self, port, device_id, name):
        self.messages = queue.Queue()
        self.port = port
        self.device_id = device_id
        self.name = name
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run()), name="phone", daemon=True)
        self.thread.start()

    async def _run(self):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/", open_timeout=TIMEOUT) as ws:
                await ws.send(
                    json.dumps(
                        {
                            "type": "pair_request",
                            "device_id": self.device_id,
                            "device_name": self.name,
                            "method": "desktop_approval",
                            "platform": "android",
                            "client_info": {"os_version": "14", "app_version": "1.0.0"},
                        }
                    )
                )
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 2 * TIMEOUT))
                    self.messages.put(message)
                    if message.get("type") != "pair_pending":
                        return
        except Exception as error:  # the test sees the failure as a message
            self.messages.put({"type": "phone_error", "error": repr(error)})

    def next_message(self):
        try:
            return self.messages.get(timeout=2 * TIMEOUT)
        except queue.Empty:
            return {"type": "phone_timeout"}


class WebDriverSession(unittest.TestCase):
    """A private X server and session bus; start_driver runs the program under WebKitWebDriver."""

    def setUp(self):
        if shutil.which(DRIVER) is None:
            raise unittest.SkipTest(f"{DRIVER} is not installed")
        self.x = Xvfb()
        self.addCleanup(self.x.close)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)

    def start_driver(self, desk, program=None):
        """WebKitWebDriver with the program's environment; it starts the program itself (or
        `program`, a wrapper that starts it)."""
        service = Service(DRIVER, log_path=os.path.join(desk.tmp.name, "webdriver.txt"), env=desk.env)
        service.start()
        self.addCleanup(service.stop)
        options = Options()
        options.binary_location = program or binary()
        options.add_argument("--automation")
        options.set_capability("browserName", "Pordavix")
        driver = webdriver.Remote(command_executor=service.service_url, options=options)
        self.addCleanup(self.quit, driver)
        return driver

    @staticmethod
    def quit(driver):
        try:
            driver.quit()
        except Exception:
            pass


class DesktopWebDriverPairing(WebDriverSession):
    def setUp(self):
        super().setUp()
        self.desk = Desktop(self.x.display, self.bus.address)
        self.addCleanup(self.desk.close)

    def test_allow_in_the_real_window_reaches_the_phone(self):
        port = free_port()
        self.desk.write_config(**paired_config(port))
        driver = self.start_driver(self.desk)
        self.assertEqual(driver.current_url, "pordavix://localhost/index.html")
        # The agent listens once the start-up hook has run.
        self.assertTrue(
            wait_until(lambda: self.desk.logged("tray shown as a status icon")), "the program did not start"
        )

        started = self.desk.logged("desktop diagnostics initialized")
        self.assertEqual(len(started), 1)
        program = started[0]["fields"]["process_id"]
        # A start with paired phones and no new version keeps the window hidden.
        self.assertEqual(self.desk.window_state(), "unmapped")

        phone = Phone(port, "phone-webdriver", "WebDriver Pixel")
        self.assertEqual(phone.next_message().get("type"), "pair_pending")

        wait = WebDriverWait(driver, TIMEOUT, poll_frequency=0.05)
        dialog = driver.find_element(By.ID, "pairing-dialog")
        wait.until(lambda d: dialog.get_property("open"), "the pairing dialog did not open")
        self.assertTrue(
            wait_until(lambda: self.desk.window_state() == "viewable"), "the window did not come up"
        )
        self.assertTrue(dialog.is_displayed())
        self.assertEqual(driver.find_element(By.ID, "pairing-device-name").text, "WebDriver Pixel")

        # Allow is live only after its delay.
        allow = driver.find_element(By.ID, "pairing-allow")
        wait.until(expected_conditions.element_to_be_clickable(allow), "Allow did not become clickable")

        shot = artifact_path("desktop_webdriver_pairing.png")
        self.assertTrue(driver.save_screenshot(shot), "no screenshot")
        print(f"screenshot: {shot}", flush=True)

        allow.click()
        reply = phone.next_message()
        self.assertEqual(reply.get("type"), "pair_ok", reply)
        phone.thread.join(timeout=TIMEOUT)

        wait.until(lambda d: not dialog.get_property("open"), "the pairing dialog stayed open")
        self.assertTrue(
            wait_until(
                lambda: any(
                    d.get("device_id") == "phone-webdriver"
                    for d in (self.desk.read_config() or {}).get("paired_devices", [])
                )
            ),
            "the phone was not stored as paired",
        )

        # Ending the session closes the view, and with it the program.
        driver.quit()
        self.assertTrue(wait_until(lambda: ended(program)), "the program outlived the WebDriver session")


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

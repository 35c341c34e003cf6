"""The whole desktop application driven through WebKitWebDriver: `WebDriverSession`, a test case
whose `start_driver` has the driver start the program (which quits with the session), a phone
that asks to pair from a thread of its own, and where screenshots are kept.
"""

import asyncio
import json
import os
import queue
import shutil
import threading
import unittest
import warnings

import websockets
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

from harness import pair_request
from whole_desktop import TIMEOUT, DesktopSession, binary

DRIVER = "WebKitWebDriver"

# Debian's Selenium warns about a capability it adds by itself.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="selenium")


def artifact_path(name):
    """Where a test keeps a file for people to look at: the build tree's artifacts folder."""
    folder = os.path.join(os.environ.get("PORDAVIX_BUILD_DIR", "build/debug"), "artifacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.abspath(os.path.join(folder, name))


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
                await ws.send(json.dumps(pair_request(self.device_id, self.name)))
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


class WebDriverSession(DesktopSession):
    """A whole-desktop session whose `start_driver` runs the program under WebKitWebDriver."""

    def setUp(self):
        if shutil.which(DRIVER) is None:
            raise unittest.SkipTest(f"{DRIVER} is not installed")
        super().setUp()
        self.exit_file = None

    def start_driver(self, desk=None, record_exit=False):
        """WebKitWebDriver with the program's environment; it starts the program itself, with
        `record_exit` through a wrapper that records its exit code (see `recorded_exit_code`)."""
        desk = desk or self.desk
        service = Service(DRIVER, log_path=os.path.join(desk.tmp.name, "webdriver.txt"), env=desk.env)
        service.start()
        self.addCleanup(service.stop)
        options = Options()
        options.binary_location = self.exit_recording_wrapper(desk) if record_exit else binary()
        options.add_argument("--automation")
        options.set_capability("browserName", "Pordavix")
        driver = webdriver.Remote(command_executor=service.service_url, options=options)
        self.addCleanup(self.quit, driver)
        return driver

    def exit_recording_wrapper(self, desk):
        """A launcher that runs the program and then writes its exit code to a file, whole."""
        self.exit_file = os.path.join(desk.tmp.name, "exit-code")
        path = os.path.join(desk.tmp.name, "pordavix-wrapper")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\n"{binary()}" "$@"\ncode=$?\necho $code >"{self.exit_file}.tmp"\n'
                    f'mv "{self.exit_file}.tmp" "{self.exit_file}"\nexit $code\n')
        os.chmod(path, 0o755)
        return path

    def recorded_exit_code(self):
        """The exit code of the program started with `record_exit`, or None while it runs."""
        if self.exit_file is None:
            return None
        try:
            with open(self.exit_file, encoding="utf-8") as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    @staticmethod
    def quit(driver):
        try:
            driver.quit()
        except Exception:
            pass

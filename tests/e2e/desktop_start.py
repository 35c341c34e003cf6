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
import signal
import socket
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import pair_request  # noqa: E402
from whole_desktop import TIMEOUT, VERSION, DesktopSession, free_port, paired_config, wait_until  # noqa: E402


async def request_pairing(port, device_id, name):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=TIMEOUT) as ws:
        await ws.send(json.dumps(pair_request(device_id, name)))
        return json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))


class DesktopStart(DesktopSession):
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

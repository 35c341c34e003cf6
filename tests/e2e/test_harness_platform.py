"""The harness's emulation controls as a paired phone sees them: sessions in the snapshot,
transport commands in the platform log, the endpoint volume in state pushes, injected faults,
and a configuration that could not be read kept aside."""

import glob
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, paired_phone, read_config, run  # noqa: E402


async def next_state(phone, predicate=lambda s: True):
    while True:
        message = await phone.recv()
        if message["type"] == "state" and predicate(message):
            return message


class Platform(unittest.TestCase):
    def test_sessions_commands_volume_and_faults(self):
        with Harness() as h:
            h.control(
                {
                    "op": "platform",
                    "action": "add_session",
                    "id": "Spotify.exe",
                    "title": "Song",
                    "artist": "Band",
                    "status": "playing",
                    "duration_ms": 200_000,
                    "position_ms": 1_000,
                    "current": True,
                }
            )

            async def go():
                async with h.phone() as p:
                    await paired_phone(h, p)
                    snapshot = await next_state(p)
                    self.assertEqual(snapshot["active_session_id"], "Spotify.exe")
                    self.assertEqual([s["title"] for s in snapshot["sessions"]], ["Song"])
                    self.assertEqual(snapshot["sessions"][0]["status"], "playing")

                    await p.send({"type": "command", "action": "pause", "session_id": "Spotify.exe"})
                    await next_state(p, lambda s: s["sessions"] and s["sessions"][0]["status"] == "paused")
                    log = h.control({"op": "platform_log"})
                    self.assertEqual([(c["app_id"], c["call"]) for c in log], [("Spotify.exe", "TryPauseAsync")])

                    h.control({"op": "platform", "action": "set_volume", "level": 0.25})
                    state = await next_state(p, lambda s: s["volume"]["level"] == 0.25)
                    self.assertFalse(state["volume"]["muted"])

                    h.control(
                        {
                            "op": "platform",
                            "action": "fail_next",
                            "call": "TryPlayAsync",
                            "hresult": "0x80004005",
                            "message": "Unspecified error",
                        }
                    )
                    await p.send({"type": "command", "action": "play", "session_id": "Spotify.exe"})
                    while True:
                        reply = await p.recv()
                        if reply["type"] == "error":
                            break
                    self.assertEqual(reply["code"], "command_failed")

                    h.control({"op": "platform", "action": "remove_session", "id": "Spotify.exe"})
                    await next_state(p, lambda s: not s["sessions"])
                    self.assertEqual(
                        h.control({"op": "platform", "action": "remove_session", "id": "x"}, False), "no such session"
                    )

            run(go())


class BrokenConfiguration(unittest.TestCase):
    def test_an_unreadable_file_is_kept_aside(self):
        with tempfile.TemporaryDirectory(prefix="pdx-e2e-") as folder:
            path = os.path.join(folder, "config.json")
            with open(path, "wb") as f:
                f.write(b'\xef\xbb\xbf{"device_id":"old","paired_devices":[]}')
            with Harness(path) as h:
                self.assertNotEqual(read_config(path)["device_id"], "old")
                self.assertEqual(read_config(path)["last_auto_port"], h.port)
            kept = glob.glob(os.path.join(folder, "config.json.invalid-*"))
            self.assertEqual(len(kept), 1)
            with open(kept[0], "rb") as f:
                self.assertTrue(f.read().startswith(b"\xef\xbb\xbf"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

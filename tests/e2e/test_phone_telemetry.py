"""The phone telemetry sender beside the phone link service (the agent harness), posting to the
local API test server: a phone that pairs, says hello and sends a command is reported as
"mobile_connected" and "control_succeeded" under its hashed id, never under its device id."""

import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from api_server import ApiServer  # noqa: E402
from harness import Harness, pair_request, read_config, run, wait_until  # noqa: E402

PLAYER = "Spotify.exe"
DEVICE_ID = "phone-telemetry-7f3a"
SALT = b"Kq7zWp3x/Hb9cLm2/Yt6vNd4r/J8"


def events_sent(api):
    out = []
    for request in api.requests("/telemetry/events"):
        out.extend(json.loads(request["body"])["events"])
    return out


class PhoneTelemetry(unittest.TestCase):
    def test_a_phone_is_reported_under_its_hashed_id(self):
        with ApiServer() as api:
            api.fallback({"status": 204})
            os.environ["PORDAVIX_HARNESS_API_URL"] = api.url
            try:
                h = Harness()
            finally:
                del os.environ["PORDAVIX_HARNESS_API_URL"]
            with h:
                h.control({"op": "platform", "action": "add_session", "id": PLAYER, "title": "Song",
                           "status": "playing", "current": True})

                async def go():
                    async with h.phone() as phone:
                        pending = await phone.request(pair_request(DEVICE_ID, "Ana's phone", "ios"))
                        h.agent_event("pair_requested")
                        h.control({"op": "decide", "request_id": pending["request_id"], "allow": True})
                        self.assertEqual((await phone.recv_reply())["type"], "pair_ok")
                        await phone.send({"type": "command", "action": "pause"})
                        self.assertTrue(wait_until(lambda: any(
                            c["call"] == "TryPauseAsync" and c["accepted"]
                            for c in h.control({"op": "platform_log"}))))

                run(go())
                self.assertTrue(wait_until(lambda: len(events_sent(api)) >= 2, timeout=20))
                installation_id = read_config(h.config_path)["telemetry_installation_id"]

            sent = api.requests("/telemetry/events")
            events = events_sent(api)
            self.assertEqual([e["event"] for e in events], ["mobile_connected", "control_succeeded"])
            connected, control = events
            mobile_id = hashlib.sha256(SALT + b"\0" + DEVICE_ID.encode()).hexdigest()
            self.assertEqual(connected["mobile_id"], mobile_id)
            self.assertEqual(control["mobile_id"], mobile_id)
            self.assertTrue(connected["new_pairing"])
            self.assertEqual(connected["mobile_platform"], "ios")
            self.assertEqual(connected["mobile_model"], "Ana's phone")
            self.assertEqual(connected["mobile_os_version"], "14")
            self.assertEqual((control["command"], control["player"], control["result"]),
                             ("pause", "spotify", "accepted"))
            self.assertNotIn("delta_ms", control)
            self.assertIsInstance(control["occurred_at"], int)
            for request in sent:
                body = json.loads(request["body"])
                self.assertEqual(body["installation_id"], installation_id)
                self.assertEqual(body["desktop_os"], "windows")
                self.assertEqual(dict(request["headers"]).get("Content-Type"), "application/json")
                self.assertNotIn("Authorization", dict(request["headers"]))
                # The device id itself never leaves the PC.
                self.assertNotIn(DEVICE_ID, request["body"])
                self.assertNotIn(DEVICE_ID, json.dumps(request["headers"]))


if __name__ == "__main__":
    unittest.main()

"""Phones against the agent harness over loopback, through message handling and the state
fan-out: pairing and its snapshot, hello with the token, pushes held until the hello and sent
after its snapshot, a track change of the emulated player, a command that reaches the emulated
session, and a failing command's "command_failed"."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, pair_request, run, wait_until  # noqa: E402

PLAYER = "Spotify.exe"


def titles(state):
    return [s["title"] for s in state["sessions"]]


async def until(phone, predicate):
    """Messages up to and including the first one that fits."""
    seen = []
    while True:
        message = await phone.recv()
        seen.append(message)
        if predicate(message):
            return seen


class Handling(unittest.TestCase):
    def test_pair_hello_pushes_and_commands(self):
        with Harness() as h:
            h.control(
                {
                    "op": "platform",
                    "action": "add_session",
                    "id": PLAYER,
                    "title": "Song A",
                    "artist": "Artist",
                    "status": "playing",
                    "current": True,
                }
            )

            async def go():
                async with h.phone() as a, h.phone() as b:
                    # Pairing through the desktop's decision, then the snapshot.
                    pending = await a.request(pair_request("phone-1", "Ana"))
                    self.assertEqual(pending["type"], "pair_pending")
                    h.agent_event("pair_requested")
                    h.control({"op": "decide", "request_id": pending["request_id"], "allow": True})
                    ok = await a.recv()
                    self.assertEqual(ok["type"], "pair_ok")
                    token = ok["token"]
                    h.agent_event("pair_completed")
                    state = await a.recv()
                    self.assertEqual(state["type"], "state")
                    self.assertEqual(state["active_session_id"], PLAYER)
                    self.assertEqual(titles(state), ["Song A"])
                    self.assertEqual(
                        await a.recv(), {"type": "artwork", "session_id": PLAYER, "media_revision": 0}
                    )

                    # b is connected but not authenticated: the track change waits for it.
                    h.control({"op": "platform", "action": "change_session", "id": PLAYER, "title": "Song B"})
                    seen = await until(a, lambda m: m["type"] == "state" and titles(m) == ["Song B"])
                    self.assertIn({"type": "media_reset", "session_id": PLAYER, "media_revision": 1}, seen)

                    hello = {
                        "type": "hello",
                        "device_id": "phone-1",
                        "device_name": "Ana",
                        "token": token,
                        "protocol_version": 1,
                        "platform": "android",
                    }
                    self.assertEqual(
                        await b.request(dict(hello, token="0" * 64)), {"type": "auth_required"}
                    )
                    hello_ok = await b.request(hello)
                    self.assertEqual(hello_ok["type"], "hello_ok")
                    self.assertEqual(hello_ok["protocol_version"], 1)
                    self.assertEqual(
                        h.agent_event("client_connected"),
                        {"type": "client_connected", "device_name": "Ana", "platform": "android"},
                    )
                    snapshot = await b.recv()
                    self.assertEqual(snapshot["type"], "state")
                    self.assertEqual(titles(snapshot), ["Song B"])
                    artwork = await b.recv()
                    self.assertEqual((artwork["type"], artwork["media_revision"]), ("artwork", 1))
                    # Then the pushes broadcast before the hello, oldest first.
                    held = await until(b, lambda m: m["type"] == "state" and titles(m) == ["Song B"])
                    reset = held.index({"type": "media_reset", "session_id": PLAYER, "media_revision": 1})
                    self.assertTrue(all(m["type"] != "state" or titles(m) == ["Song A"] for m in held[:reset]))

                    # A command reaches the emulated session; success is not answered.
                    await b.send({"type": "command", "action": "pause"})
                    self.assertTrue(
                        wait_until(
                            lambda: any(
                                c["call"] == "TryPauseAsync" and c["app_id"] == PLAYER and c["accepted"]
                                for c in h.control({"op": "platform_log"})
                            )
                        )
                    )
                    await until(
                        b, lambda m: m["type"] == "state" and m["sessions"][0]["status"] == "paused"
                    )
                    # Pushes may still come before the answer (an artwork after the pause, say).
                    await b.send({"type": "ping"})
                    self.assertEqual(await b.recv_reply(), {"type": "pong"})

                    # A command the player refuses is answered with its failure text.
                    h.control(
                        {
                            "op": "platform",
                            "action": "fail_next",
                            "call": "TryPlayAsync",
                            "hresult": "0x80004005",
                            "message": "Device busy",
                        }
                    )
                    await b.send({"type": "command", "action": "play"})
                    self.assertEqual(
                        await b.recv_reply(),
                        {
                            "type": "error",
                            "code": "command_failed",
                            "message": "platform error: Device busy (0x80004005)",
                        },
                    )
                    # Arguments are checked before anything reaches the player.
                    await b.send({"type": "command", "action": "seek"})
                    self.assertEqual(
                        await b.recv_reply(),
                        {"type": "error", "code": "command_failed", "message": "seek requires position_ms"},
                    )

            run(go())


if __name__ == "__main__":
    unittest.main()

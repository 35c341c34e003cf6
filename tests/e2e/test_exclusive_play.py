"""Exclusive play against the agent harness with two emulated players, over loopback: the
named playing player is paused before the chosen one starts, a playing player that was not
named is a conflict, and an unknown session is unavailable; nothing reaches the players
in the failing cases."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, pair_request, run  # noqa: E402

TARGET = "Spotify.exe"
OTHER = "vlc.exe"


def statuses(state):
    return {s["id"]: s["status"] for s in state["sessions"]}


async def until(phone, predicate):
    while True:
        message = await phone.recv()
        if predicate(message):
            return message


class ExclusivePlay(unittest.TestCase):
    def test_pause_other_then_play(self):
        with Harness() as h:
            h.control({"op": "platform", "action": "add_session", "id": TARGET, "title": "Song", "status": "paused"})
            h.control(
                {"op": "platform", "action": "add_session", "id": OTHER, "title": "Film", "status": "playing",
                 "current": True}
            )

            def transport_calls():
                return [
                    (c["app_id"], c["call"], c["accepted"])
                    for c in h.control({"op": "platform_log"})
                    if c["call"] in ("TryPlayAsync", "TryPauseAsync", "TryStopAsync")
                ]

            async def go():
                async with h.phone() as phone:
                    pending = await phone.request(pair_request("phone-1", "Ana"))
                    self.assertEqual(pending["type"], "pair_pending")
                    h.agent_event("pair_requested")
                    h.control({"op": "decide", "request_id": pending["request_id"], "allow": True})
                    self.assertEqual((await phone.recv())["type"], "pair_ok")
                    await until(
                        phone, lambda m: m["type"] == "state" and statuses(m) == {TARGET: "paused", OTHER: "playing"}
                    )

                    # The named player is paused and confirmed paused before the chosen one plays.
                    await phone.send(
                        {"type": "play_session", "request_id": "r1", "session_id": TARGET,
                         "pause_session_ids": [OTHER]}
                    )
                    self.assertEqual(await phone.recv_reply(), {"type": "playback_result", "request_id": "r1"})
                    self.assertEqual(
                        transport_calls(), [(OTHER, "TryPauseAsync", True), (TARGET, "TryPlayAsync", True)]
                    )
                    await until(
                        phone, lambda m: m["type"] == "state" and statuses(m) == {TARGET: "playing", OTHER: "paused"}
                    )

                    # A playing player that the phone did not name is not interrupted.
                    h.control({"op": "platform", "action": "change_session", "id": OTHER, "status": "playing"})
                    await until(
                        phone, lambda m: m["type"] == "state" and statuses(m) == {TARGET: "playing", OTHER: "playing"}
                    )
                    await phone.send({"type": "play_session", "request_id": "r2", "session_id": TARGET})
                    self.assertEqual(
                        await phone.recv_reply(),
                        {"type": "playback_result", "request_id": "r2", "error_code": "playback_conflict"},
                    )

                    # Named for stopping, it is stopped; the chosen player is started again.
                    await phone.send(
                        {"type": "play_session", "request_id": "r3", "session_id": TARGET,
                         "stop_session_ids": [OTHER]}
                    )
                    self.assertEqual(await phone.recv_reply(), {"type": "playback_result", "request_id": "r3"})
                    await until(
                        phone, lambda m: m["type"] == "state" and statuses(m) == {TARGET: "playing", OTHER: "stopped"}
                    )

                    await phone.send({"type": "play_session", "request_id": "r4", "session_id": "Gone.exe"})
                    self.assertEqual(
                        await phone.recv_reply(),
                        {"type": "playback_result", "request_id": "r4", "error_code": "player_unavailable"},
                    )
                    self.assertEqual(
                        transport_calls(),
                        [
                            (OTHER, "TryPauseAsync", True),
                            (TARGET, "TryPlayAsync", True),
                            (OTHER, "TryStopAsync", True),
                            (TARGET, "TryPlayAsync", True),
                        ],
                    )

            run(go())


if __name__ == "__main__":
    unittest.main()

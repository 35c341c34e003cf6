"""Phones against the agent harness over loopback: identify, ping, the authentication gate,
pairing through the desktop's decision, the queue of three phones, and device removal."""

import hashlib
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, pair_request, read_config, run, wait_until, write_config  # noqa: E402

DEVICE = "5b2f6d0e-3c1a-4e8b-9f00-1234567890ab"


class Basics(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pdx-e2e-")
        self.config = write_config(self.tmp.name, device_id=DEVICE, computer_name="Studio PC")
        self.h = Harness(self.config)

    def tearDown(self):
        self.h.close()
        self.tmp.cleanup()

    def test_identify_ping_and_the_gate(self):
        async def go():
            async with self.h.phone() as p:
                self.assertEqual(
                    await p.request({"type": "identify"}),
                    {
                        "type": "desktop_info",
                        "device_id": DEVICE,
                        "computer_name": "Studio PC",
                        "protocol_version": 1,
                        "pairing_methods": ["desktop_approval"],
                    },
                )
                self.assertEqual(await p.request({"type": "ping"}), {"type": "pong"})
                self.assertEqual(
                    await p.request({"type": "command", "action": "pause"}), {"type": "auth_required"}
                )
                self.assertEqual(await p.request({"type": "ping", "extra": [1, 2]}), {"type": "pong"})
                await p.send_text('{"type":"ping"} x')
                bad = await p.recv()
                self.assertEqual(bad["type"], "error")
                self.assertEqual(bad["code"], "bad_message")

        run(go())
        # The start wrote the automatic port back.
        self.assertEqual(read_config(self.config)["last_auto_port"], self.h.port)

    def test_an_approved_pairing_stores_only_the_tokens_hash(self):
        async def go():
            async with self.h.phone() as p:
                pending = await p.request(pair_request("phone-1", "Ana's Pixel"))
                self.assertEqual(pending["type"], "pair_pending")
                self.assertEqual(pending["queue_position"], 0)
                event = self.h.agent_event("pair_requested")
                self.assertEqual(
                    event,
                    {
                        "type": "pair_requested",
                        "request_id": pending["request_id"],
                        "device_name": "Ana's Pixel",
                        "peer_ip": "127.0.0.1",
                    },
                )
                view = self.h.control({"op": "pending"})
                self.assertEqual(view["request_id"], pending["request_id"])
                self.assertEqual(view["waiting_count"], 0)

                self.assertIsNone(self.h.control({"op": "decide", "request_id": pending["request_id"], "allow": True}))
                # A second decision on the same request fails.
                self.assertEqual(
                    self.h.control({"op": "decide", "request_id": pending["request_id"], "allow": True}, False),
                    "This request has ended. Ask the phone to connect again.",
                )
                ok = await p.recv()
                self.assertEqual(ok["type"], "pair_ok")
                token = ok["token"]
                self.assertRegex(token, r"^[0-9a-f]{64}$")
                self.assertEqual(
                    self.h.agent_event("pair_completed"),
                    {"type": "pair_completed", "device_name": "Ana's Pixel", "platform": "android"},
                )
                # Authenticated by the pairing: a command passes the gate (a success is not answered).
                await p.send({"type": "command", "action": "set_mute", "muted": True})
                await p.send({"type": "ping"})
                self.assertEqual(await p.recv_reply(), {"type": "pong"})
                return token

        token = run(go())
        with open(self.config, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(token, text)
        stored = read_config(self.config)["paired_devices"]
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["device_id"], "phone-1")
        self.assertEqual(stored[0]["token_hash"], hashlib.sha256(token.encode()).hexdigest())
        self.assertEqual(stored[0]["platform"], "android")


class Queue(unittest.TestCase):
    def test_three_phones_wait_in_turn_and_move_up(self):
        with Harness() as h:

            async def go():
                async with h.phone() as a, h.phone() as b, h.phone() as c:
                    pa = await a.request(pair_request("dev-a", "A"))
                    pb = await b.request(pair_request("dev-b", "B"))
                    pc = await c.request(pair_request("dev-c", "C"))
                    self.assertEqual([pa["queue_position"], pb["queue_position"], pc["queue_position"]], [0, 1, 2])
                    # The head has 120 s, the others 300 s from their request.
                    self.assertLess(pa["expires_at"], pb["expires_at"])
                    self.assertEqual(h.agent_event("pair_requested")["request_id"], pa["request_id"])
                    self.assertEqual(h.control({"op": "pending"})["waiting_count"], 2)

                    # A duplicate request for a queued device from another connection.
                    async with h.phone() as d:
                        self.assertEqual(
                            await d.request(pair_request("dev-b", "B again")),
                            {"type": "pair_rejected", "reason": "duplicate_request"},
                        )

                    h.control({"op": "decide", "request_id": pa["request_id"], "allow": False})
                    self.assertEqual(await a.recv(), {"type": "pair_rejected", "reason": "denied"})
                    nb = await b.recv()
                    self.assertEqual((nb["request_id"], nb["queue_position"]), (pb["request_id"], 0))
                    self.assertLess(nb["expires_at"], pb["expires_at"])  # a fresh 120 s window
                    nc = await c.recv()
                    self.assertEqual((nc["queue_position"], nc["expires_at"]), (1, pc["expires_at"]))
                    self.assertEqual(h.agent_event("pair_requested")["request_id"], pb["request_id"])

                    # The head's time runs out: "expired", and c becomes the head.
                    h.control({"op": "advance_clock", "ms": 121_000})
                    self.assertEqual(await b.recv(), {"type": "pair_rejected", "reason": "expired"})
                    self.assertEqual((await c.recv())["queue_position"], 0)
                    self.assertEqual(h.agent_event("pair_requested")["request_id"], pc["request_id"])

                    # c's phone leaves: its request goes with its connection.
                    await c.ws.close()

            run(go())
            self.assertTrue(wait_until(lambda: h.control({"op": "pending"}) is None))


class Removal(unittest.TestCase):
    def test_removing_a_device_closes_its_connections(self):
        with Harness() as h:

            async def go():
                async with h.phone() as p, h.phone("/") as other:
                    pending = await p.request(pair_request("dev-x", "Xavi", "ios"))
                    h.agent_event("pair_requested")
                    h.control({"op": "decide", "request_id": pending["request_id"], "allow": True})
                    self.assertEqual((await p.recv())["type"], "pair_ok")
                    h.agent_event("pair_completed")
                    await p.send({"type": "ping"})
                    self.assertEqual(await p.recv_reply(), {"type": "pong"})

                    self.assertIsNone(h.control({"op": "remove_device", "device_id": "dev-x"}))
                    self.assertTrue(await p.wait_closed())
                    self.assertEqual(
                        h.agent_event("client_disconnected"), {"type": "client_disconnected", "device_name": "Xavi"}
                    )
                    # Other phones stay connected.
                    self.assertEqual(await other.request({"type": "ping"}), {"type": "pong"})

            run(go())
            self.assertEqual(read_config(h.config_path)["paired_devices"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

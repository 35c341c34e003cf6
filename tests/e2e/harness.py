"""Drives tools/agent_harness and talks to it as phones do, over loopback only.

    with Harness(config) as h:
        async with h.phone() as phone:
            await phone.send({"type": "identify"})
            reply = await phone.recv()
        h.control({"op": "pending"})          # the reply line's value
        h.agent_event("pair_requested")        # the next agent event of that type
"""

import asyncio
import json
import os
import queue
import subprocess
import tempfile
import threading
import time

import websockets

TIMEOUT = 20.0


def harness_binary():
    path = os.environ.get("PORDAVIX_AGENT_HARNESS")
    if not path:
        build = os.environ.get("PORDAVIX_BUILD_DIR", "build/debug")
        path = os.path.join(build, "tools", "agent_harness", "agent_harness")
    return path


def write_config(folder, **fields):
    """Writes a config.json with the given fields (the rest take their defaults)."""
    path = os.path.join(folder, "config.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(fields, f)
    return path


def read_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Harness:
    def __init__(self, config_path=None, folder=None, env=None):
        self._tmp = None
        if config_path is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="pdx-e2e-")
            config_path = os.path.join(self._tmp.name, "config.json")
        self.config_path = config_path
        self.proc = subprocess.Popen(
            [harness_binary(), config_path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            bufsize=1,
            env=dict(os.environ, **(env or {})),
        )
        self._replies = queue.Queue()
        self._events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        listening = self._events.get(timeout=TIMEOUT)
        assert listening.get("event") == "listening", listening
        self.port = listening["port"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            item = json.loads(line)
            if item.get("event") == "reply":
                self._replies.put(item)
            else:
                self._events.put(item)

    def control(self, op, expect_ok=True):
        """Sends one control line and returns its reply (the whole reply when expect_ok is None)."""
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()
        reply = self._replies.get(timeout=TIMEOUT)
        assert reply["op"] == op["op"], reply
        if expect_ok is None:
            return reply
        assert reply["ok"] == expect_ok, reply
        return reply["value"] if expect_ok else reply["error"]

    def agent_event(self, kind=None):
        """The next agent event (of the given type, skipping none: a different type fails)."""
        event = self._events.get(timeout=TIMEOUT)
        if kind is not None:
            assert event.get("type") == kind, event
        return event

    def no_agent_event(self):
        return self._events.empty()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            code = self.proc.wait(timeout=TIMEOUT)
            assert code == 0, f"agent_harness ended with {code}"
        self._reader.join(timeout=TIMEOUT)
        self.proc.stdout.close()
        if self._tmp:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def phone(self, path="/"):
        return Phone(f"ws://127.0.0.1:{self.port}{path}")


class Phone:
    def __init__(self, uri):
        self.uri = uri
        self.ws = None

    async def __aenter__(self):
        self.ws = await asyncio.wait_for(websockets.connect(self.uri, max_size=None), TIMEOUT)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def send_text(self, text):
        await self.ws.send(text)

    async def recv(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), TIMEOUT))

    async def recv_reply(self):
        """The next message that is not a push (state, media_reset, artwork)."""
        while True:
            message = await self.recv()
            if message.get("type") not in ("state", "media_reset", "artwork"):
                return message

    async def request(self, message):
        await self.send(message)
        return await self.recv()

    async def wait_closed(self):
        """Waits until the agent ends the connection; True when it did."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), TIMEOUT)
        except websockets.ConnectionClosed:
            return True
        except asyncio.TimeoutError:
            return False


def pair_request(device_id, name="Test Phone", platform="android"):
    return {
        "type": "pair_request",
        "device_id": device_id,
        "device_name": name,
        "method": "desktop_approval",
        "platform": platform,
        "client_info": {"os_version": "14", "app_version": "1.0.0"},
    }


async def paired_phone(h, phone, device_id="dev-p", name="Player Phone"):
    """Pairs the phone with the harness's approval; returns pair_ok."""
    pending = await phone.request(pair_request(device_id, name))
    h.agent_event("pair_requested")
    h.control({"op": "decide", "request_id": pending["request_id"], "allow": True})
    ok = await phone.recv()
    assert ok["type"] == "pair_ok", ok
    h.agent_event("pair_completed")
    return ok


def run(coro):
    return asyncio.run(coro)


def wait_until(predicate, timeout=TIMEOUT):
    """The predicate's first true value within `timeout` seconds (looked at every 10 ms), or None
    when the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    return None

"""tools/pordavix-phone against the agent harness, as people use it: the README's "Trying it"
session (the harness decides the pairing where the README presses Allow in the window), every
push `watch` shows, including a new player's artwork while the phone is connected, the commands
and their refusals, a pairing request that nobody decides, a phone over the emulated Bluetooth,
and the phone's own token file; and the README's session of a Bluetooth phone played line by
line with tools/pordavix-platform."""

import asyncio
import json
import os
import shlex
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets

sys.path.insert(0, os.path.dirname(__file__))
import readme_session  # noqa: E402
from harness import TIMEOUT, Harness, pair_request, write_config  # noqa: E402

SOURCE = readme_session.SOURCE
PHONE = os.path.join(SOURCE, "tools", "pordavix-phone")
PLATFORM = os.path.join(SOURCE, "tools", "pordavix-platform")
SCENE = os.path.join(SOURCE, "tools", "scene", "run.scene")
VARIABLE = "PORDAVIX_PLATFORM_CONTROL"


class PhoneToolTest(unittest.TestCase):
    def start(self, **config):
        """The harness as `make run` leaves the program: its configuration where the phone looks
        for the port, its control socket, the scene's two players."""
        tmp = tempfile.TemporaryDirectory(prefix="pdx-phone-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        appdata = os.path.join(self.tmp, "appdata")
        os.makedirs(os.path.join(appdata, "Pordavix"))
        self.socket = os.path.join(self.tmp, "control", "control.sock")
        self.env = dict(os.environ, APPDATA=appdata, XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        self.env[VARIABLE] = self.socket
        self.harness = Harness(write_config(os.path.join(appdata, "Pordavix"), **config), env={VARIABLE: self.socket})
        self.addCleanup(self.harness.close)
        self.run_tool(PLATFORM, "scene", SCENE)
        return self.harness

    def run_tool(self, tool, *args, code=0):
        r = subprocess.run([tool, *args], capture_output=True, text=True, env=self.env, cwd=SOURCE, timeout=TIMEOUT)
        self.assertEqual(r.returncode, code, f"{args}: {r.stdout}{r.stderr}")
        return r

    def phone(self, *args, code=0):
        return self.run_tool(PHONE, *args, code=code)

    def allow_next_request(self):
        """The desktop user's Allow for the next pairing request, from a thread of its own."""

        def decide():
            request = self.harness.agent_event()
            while request["type"] != "pair_requested":  # an earlier phone's comings and goings
                request = self.harness.agent_event()
            self.harness.control({"op": "decide", "request_id": request["request_id"], "allow": True})

        thread = threading.Thread(target=decide, daemon=True)
        thread.start()
        return thread

    def pair(self, *args):
        decided = self.allow_next_request()
        r = self.phone(*args, "pair", "--name", "Test Phone")
        decided.join(TIMEOUT)
        self.harness.agent_event("pair_completed")
        return r

    def test_the_readme_session_runs_as_written(self):
        h = self.start()
        printed = []
        steps = readme_session.steps("Trying it")
        self.assertTrue(any(c.startswith("tools/pordavix-phone pair") for c, _ in steps))
        decided = None
        shown = []
        for command, output in steps:
            args = shlex.split(command.removesuffix("&"))
            if args[:2] == ["tools/pordavix-platform", "screenshot"]:
                continue  # the harness has no window; desktop_trying_it.py runs these on the real one
            if args[:3] == ["tools/pordavix-platform", "press", "Allow"]:
                decided = self.allow_next_request()
                continue
            shown += output
            r = subprocess.run(args, capture_output=True, text=True, env=self.env, cwd=SOURCE, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, f"{command}: {r.stderr}")
            printed += r.stdout.splitlines()
        self.assertIsNotNone(decided)
        decided.join(TIMEOUT)
        self.assertEqual(h.agent_event("pair_completed")["device_name"], "My Phone")
        windowless = [line for line in shown if not line.startswith("pressed ")]
        self.assertEqual(readme_session.missing(windowless, printed), [], printed)

    def test_watch_shows_each_push_and_a_new_players_artwork(self):
        self.start()
        self.pair()
        watch = subprocess.Popen(
            [PHONE, "watch", "--count", "20", "--seconds", "60"], stdout=subprocess.PIPE, text=True, env=self.env, cwd=SOURCE
        )


        def end_watch():
            if watch.poll() is None:
                watch.kill()
            watch.wait(TIMEOUT)
            watch.stdout.close()

        self.addCleanup(end_watch)

        def next_line(predicate, what):
            for line in watch.stdout:
                if predicate(line.rstrip("\n")):
                    return line.rstrip("\n")
            self.fail(f"watch ended before {what}")

        hello = next_line(lambda line: line.startswith("hello_ok: "), "hello_ok")
        self.assertRegex(hello, r"^hello_ok: \S+ \(Windows name .+\)$")
        next_line(lambda line: line.startswith("artwork: vlc.exe image/png"), "the snapshot's artwork")
        self.run_tool(PLATFORM, "volume", "30%")
        self.assertEqual(next_line(lambda line: line.startswith("volume: "), "the volume"), "volume: 30%")
        # A player that appears while the phone is connected arrives with its artwork.
        self.run_tool(PLATFORM, "add-player", "foobar2000.exe", "--title", "Paper Boats", "--status", "playing",
                      "--artwork", "tools/scene/morning-light.png")
        size = os.path.getsize(os.path.join(SOURCE, "tools", "scene", "morning-light.png"))
        self.assertEqual(
            next_line(lambda line: line.startswith("artwork: foobar2000.exe"), "the new player's artwork"),
            f"artwork: foobar2000.exe image/png {size} bytes (revision 0)",
        )
        self.run_tool(PLATFORM, "change", "foobar2000.exe", "--title", "Other Boats")
        self.assertEqual(
            next_line(lambda line: line.startswith("media_reset: "), "the track change"),
            "media_reset: foobar2000.exe (revision 1)",
        )

    def test_commands_reach_the_players_and_refusals_reach_the_user(self):
        h = self.start()
        self.phone("hello", code=1)  # not paired yet
        self.pair()
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.tmp, "state", "pordavix-phone", "phone.json")).st_mode),
                         0o600)
        cases = [
            (["pause", "Spotify.exe"], "pause: sent to Spotify.exe, accepted\n", "Spotify.exe TryPauseAsync 0"),
            (["play"], "play: sent to the current player, accepted\n", "Spotify.exe TryPlayAsync 0"),
            (["seek", "1:30", "vlc.exe"], "seek: sent to vlc.exe, accepted\n", "vlc.exe TryChangePlaybackPositionAsync 900000000"),
            (["next", "Spotify.exe"], "next: sent to Spotify.exe, accepted\n", "Spotify.exe TrySkipNextAsync 0"),
            (["volume", "30"], "volume: 30%\n", None),
            (["mute", "on"], "mute: on\n", None),
        ]
        for args, said, logged in cases:
            self.assertEqual(self.phone(*args).stdout, said, args)
            if logged:
                self.assertIn(logged, self.run_tool(PLATFORM, "log").stdout, args)
        self.assertEqual(self.run_tool(PLATFORM, "volume").stdout, "0.30 muted (Speakers)\n")

        # A removed player comes back when played alone, and the playing one is paused first
        # unless the phone names none.
        self.run_tool(PLATFORM, "remove", "vlc.exe")
        r = self.phone("play-only", "vlc.exe", "--pause", "nobody.exe", code=1)
        self.assertIn("play-only vlc.exe: refused: playback_conflict", r.stderr)
        self.assertEqual(self.phone("play-only", "vlc.exe").stdout, "play-only vlc.exe: playing (paused first: Spotify.exe)\n")

        self.run_tool(PLATFORM, "fail", "TryPauseAsync")
        r = self.phone("pause", "vlc.exe", code=1)
        self.assertRegex(r.stderr, r"pordavix-phone: error: command_failed: .*\n")
        # A player the PC does not list: the PC would pause its current player instead, so
        # nothing is sent.
        log = self.run_tool(PLATFORM, "log").stdout
        r = self.phone("pause", "nosuch.exe", code=1)
        self.assertIn("the PC has no player nosuch.exe (its players: Spotify.exe, vlc.exe); nothing was sent", r.stderr)
        self.assertEqual(self.run_tool(PLATFORM, "log").stdout, log)
        # Mistakes on the command line are usage errors about what is wrong.
        for args, said in [
            (["volume", "300"], "the level must be between 0 and 100"),
            (["--port", "99999", "hello"], "the port must be between 1 and 65535, not 99999"),
            (["--port", "0", "hello"], "the port must be between 1 and 65535, not 0"),
            (["seek", "-0:10", "foobar2000.exe"], "a position cannot be negative, not '-0:10'"),
            (["seek", "1:-10"], "expected a position such as 1:30, 90s or 1500ms, not '1:-10'"),
            (["seek", "inf"], "expected a position such as 1:30, 90s or 1500ms, not 'inf'"),
        ]:
            r = self.phone(*args, code=2)
            self.assertIn(said, r.stderr, args)
            self.assertIn("usage: ", r.stderr, args)
        self.assertIn("cannot reach the PC", self.phone("--port", "1", "hello", code=3).stderr)

        # Removed on the PC: the token no longer works; forgotten on the phone: the file goes.
        with open(os.path.join(self.tmp, "state", "pordavix-phone", "phone.json"), encoding="utf-8") as f:
            device_id = json.load(f)["device_id"]
        h.control({"op": "remove_device", "device_id": device_id})
        self.assertIn("pair again", self.phone("hello", code=1).stderr)
        self.assertIn("removed", self.phone("forget").stdout)
        self.phone("forget", code=1)

    def test_a_request_nobody_decides_ends_as_unanswered(self):
        """A request ends undecided in three ways, none of which the phone reads as the PC
        refusing it: a queued request makes room for a newcomer's at once ("queue_expired"), and
        on the harness's clock the head's decision window and a queued request's wait run out
        ("expired", "queue_expired")."""
        h = self.start()
        phones = []
        for place in range(3):
            p = subprocess.Popen([PHONE, "pair", "--name", f"Phone {place}"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=self.env, cwd=SOURCE)
            self.addCleanup(p.communicate, timeout=TIMEOUT)
            self.addCleanup(p.kill)
            waiting = next((line for line in p.stdout if line.startswith("waiting for ")), "")
            self.assertRegex(waiting, rf", {place} in the queue before it\)$" if place else r"\(within \d+ s\)$")
            phones.append(p)
        head, making_room, queued = phones
        unanswered = "pordavix-phone: nobody answered the pairing request on the PC in time\n"
        undecided = (
            "pordavix-phone: the pairing request ended before anyone on the PC decided it "
            "(it waited too long in the queue, or made room for another phone's request)\n"
        )

        async def newcomers():
            # The tool's phones come from 127.0.0.1, which holds three requests now; one from
            # 127.0.0.2 fills their network's share of the queue, so that one from 127.0.0.3,
            # which holds none, takes the place of the oldest queued request of the peer that
            # holds the most: the second phone's.
            uri = f"ws://127.0.0.1:{h.port}/"
            async with (
                websockets.connect(uri, local_addr=("127.0.0.2", 0)) as second,
                websockets.connect(uri, local_addr=("127.0.0.3", 0)) as third,
            ):
                for ws, device_id in [(second, "dev-2"), (third, "dev-3")]:
                    await ws.send(json.dumps(pair_request(device_id)))
                    pending = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
                    self.assertEqual((pending["type"], pending["queue_position"]), ("pair_pending", 3))

        asyncio.run(newcomers())
        out, err = making_room.communicate(timeout=TIMEOUT)
        self.assertEqual((making_room.returncode, err), (1, undecided), out)
        # Past the head's 120 s and the queued request's 300 s.
        h.control({"op": "advance_clock", "ms": 301_000})
        for p, said in [(head, unanswered), (queued, undecided)]:
            out, err = p.communicate(timeout=TIMEOUT)
            self.assertEqual((p.returncode, err), (1, said), out)
        self.assertIsNone(h.control({"op": "pending"}))

    def test_the_readme_bluetooth_session_runs_as_written(self):
        self.start(bluetooth_enabled=True)
        steps = readme_session.steps("A Bluetooth phone, line by line")
        self.assertEqual([shlex.split(c)[1] for c, _ in steps], ["bt-connect", "bt-send", "bt-read", "bt-close"])
        for command, output in steps:
            tool, *args = shlex.split(command)
            self.assertEqual(tool, "tools/pordavix-platform")
            if args[0] == "bt-read":
                args += ["--timeout", "10"]  # a busy machine may answer later than the default 2 s
            printed = self.run_tool(PLATFORM, *args).stdout.splitlines()
            self.assertEqual(len(printed), len(output), f"{command}: {printed}")
            for pattern, line in zip(output, printed):
                self.assertTrue(readme_session.matches(pattern, line), f"{command}: {line}")

    def test_a_phone_over_bluetooth(self):
        self.start(bluetooth_enabled=True)
        # Paired over the network, the phone is not taken over Bluetooth until it pairs there.
        self.pair()
        r = self.phone("--bluetooth", "hello", code=1)
        self.assertIn("the PC refused this phone over Bluetooth: it was paired over the network only", r.stderr)
        self.assertIn("run `pordavix-phone --bluetooth pair`", r.stderr)
        self.pair("--bluetooth")
        hello = self.phone("--bluetooth", "hello").stdout
        self.assertIn('vlc.exe paused "Morning Light"', hello)
        self.assertEqual(self.phone("--bluetooth", "pause", "Spotify.exe").stdout, "pause: sent to Spotify.exe, accepted\n")
        self.assertIn("Spotify.exe TryPauseAsync 0 accepted", self.run_tool(PLATFORM, "log").stdout)
        # The phones hung up: the program lists no Bluetooth phone.
        self.assertIn('"clients": []', self.run_tool(PLATFORM, "status").stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)

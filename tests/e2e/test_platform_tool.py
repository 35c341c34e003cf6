"""The emulated desktop's control socket through tools/pordavix-platform, as people use it: the
agent harness listens where PORDAVIX_PLATFORM_CONTROL says; the tool adds and changes a player,
the volume and a fault, ends and brings back a session, and a paired phone sees each; a
Bluetooth phone pairs through the tool; the README's example session runs as written; the
tool's mistakes reach its user as messages and exit codes."""

import base64
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, harness_binary, pair_request, paired_phone, run, wait_until, write_config  # noqa: E402

SOURCE = os.environ.get("PORDAVIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(SOURCE, "tools", "pordavix-platform")
ARTWORK = os.path.join(SOURCE, "tools", "scene", "night-drive.png")
VARIABLE = "PORDAVIX_PLATFORM_CONTROL"


async def next_message(phone, predicate):
    while True:
        message = await phone.recv()
        if predicate(message):
            return message


def state_where(predicate):
    return lambda m: m["type"] == "state" and predicate(m)


def session(state, session_id):
    return next((s for s in state["sessions"] if s["id"] == session_id), None)


# Another user's program at the default path: listens, and writes out whatever it hears.
SQUATTER = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        c.sendall(b'{"action":"state","ok":true,"error":null,"value":{}}\\n')
        data = c.recv(65536)
    except OSError:  # the client has gone
        data = b""
    sys.stdout.write(data.decode(errors="replace"))
    sys.stdout.flush()
    c.close()
"""


class ToolTest(unittest.TestCase):
    def start(self, **config):
        self.tmp = tempfile.TemporaryDirectory(prefix="pdx-tool-")
        self.addCleanup(self.tmp.cleanup)
        self.socket = os.path.join(self.tmp.name, "control", "platform.sock")
        self.env = dict(os.environ, **{VARIABLE: self.socket})
        self.harness = Harness(write_config(self.tmp.name, **config), env={VARIABLE: self.socket})
        self.addCleanup(self.harness.close)
        return self.harness

    def tool(self, *args, code=0, env=None):
        r = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env or self.env, timeout=60)
        self.assertEqual(r.returncode, code, f"{args}: {r.stderr}")
        return r.stdout

    def test_a_phone_sees_what_the_tool_does(self):
        h = self.start()
        self.tool("add-player", "Spotify.exe", "--title", "Song", "--artist", "Band", "--artwork", ARTWORK,
                  "--status", "playing", "--duration-ms", "200000", "--current")
        with open(ARTWORK, "rb") as f:
            art = base64.b64encode(f.read()).decode()

        async def go():
            async with h.phone() as p:
                await paired_phone(h, p, "dev-tool", "Tool Phone")
                # A phone that lets its user pick players also sees those whose session has ended.
                await p.send({"type": "enable_player_selection"})
                first = await next_message(p, state_where(lambda s: session(s, "Spotify.exe")))
                self.assertEqual(session(first, "Spotify.exe")["title"], "Song")
                self.assertEqual(session(first, "Spotify.exe")["window_title"], "Song")
                artwork = await next_message(p, lambda m: m["type"] == "artwork")
                self.assertEqual((artwork["mime"], artwork["data_base64"]), ("image/png", art))

                self.tool("change", "Spotify.exe", "--title", "Other Song", "--caps", "play,pause")
                changed = await next_message(p, state_where(lambda s: session(s, "Spotify.exe")["title"] == "Other Song"))
                self.assertFalse(session(changed, "Spotify.exe")["capabilities"]["seek"])

                self.tool("volume", "25%")
                await next_message(p, state_where(lambda s: s["volume"]["level"] == 0.25))
                self.assertEqual(self.tool("volume"), "0.25 (Speakers)\n")

                self.tool("fail", "TryPauseAsync")
                await p.send({"type": "command", "action": "pause", "session_id": "Spotify.exe"})
                failed = await next_message(p, lambda m: m["type"] == "error")
                self.assertEqual(failed["code"], "command_failed")
                await p.send({"type": "command", "action": "pause", "session_id": "Spotify.exe"})
                await next_message(p, state_where(lambda s: session(s, "Spotify.exe")["status"] == "paused"))
                self.assertIn("Spotify.exe TryPauseAsync 0 accepted\n", self.tool("log"))

                # The session ends while the player's window stays: the phone keeps the player and
                # playing it raises the window, which brings the session back.
                self.tool("remove", "Spotify.exe")
                await next_message(p, state_where(lambda s: session(s, "Spotify.exe")["available"] is False))
                await p.send({"type": "play_session", "request_id": "r1", "session_id": "Spotify.exe"})
                result = await next_message(p, lambda m: m["type"] == "playback_result")
                self.assertEqual(result, {"type": "playback_result", "request_id": "r1"})
                back = await next_message(
                    p, state_where(lambda s: (session(s, "Spotify.exe") or {}).get("available") is True)
                )
                self.assertEqual(session(back, "Spotify.exe")["title"], "Other Song")
                self.assertIn("SetForegroundWindow", self.tool("log", "--windows"))

                self.tool("close-player", "Spotify.exe")
                await next_message(p, state_where(lambda s: session(s, "Spotify.exe") is None))

        run(go())

    def test_a_bluetooth_phone_pairs_and_sends_a_command(self):
        h = self.start(bluetooth_enabled=True)
        self.tool("add-session", "vlc.exe", "--title", "Film", "--status", "playing")
        client = self.tool("bt-connect").strip()
        self.tool("bt-send", client, json.dumps(pair_request("bt-1", "BT Phone")))
        requested = h.agent_event("pair_requested")
        self.assertEqual(requested["peer_ip"], "Bluetooth")
        h.control({"op": "decide", "request_id": requested["request_id"], "allow": True})
        lines = []
        while not any('"pair_ok"' in line for line in lines):
            read = self.tool("bt-read", client, "--timeout", "10").splitlines()
            self.assertTrue(read, "no pair_ok over Bluetooth")
            lines += read
        self.tool("bt-send", client, '{"type":"command","action":"pause","session_id":"vlc.exe"}')
        self.assertTrue(
            wait_until(lambda: "vlc.exe TryPauseAsync 0 accepted" in self.tool("log")), "the command did not arrive"
        )
        self.tool("bt-close", client)
        self.tool("bt-read", client, code=1)

    def test_the_readme_example_runs_as_written(self):
        self.start()
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme.split("## Driving the emulated desktop", 1)[1].split("\n## ", 1)[0]
        steps = []  # (command line, expected output lines) of the section's indented block
        for line in section.splitlines():
            if line.startswith("    $ "):
                steps.append((line[6:], []))
            elif line.startswith("    ") and steps:
                steps[-1][1].append(line[4:])
        self.assertGreater(len(steps), 5)
        for command, output in steps:
            if command.startswith(f"export {VARIABLE}="):
                continue  # the path of this test's socket stands in
            args = shlex.split(command)
            self.assertEqual(args[0], "tools/pordavix-platform", command)
            r = subprocess.run(
                [TOOL, *args[1:]], capture_output=True, text=True, env=self.env, cwd=SOURCE, timeout=60
            )
            self.assertEqual(r.returncode, 0, f"{command}: {r.stderr}")
            self.assertEqual(r.stdout.splitlines(), output, command)

    def test_make_run_loads_the_scene_and_says_how_to_go_on(self):
        # The start script of `make run` (with a display, so it starts the binary directly) runs
        # the harness in place of the program, with its default socket under XDG_RUNTIME_DIR.
        tmp = tempfile.TemporaryDirectory(prefix="pdx-run-")
        self.addCleanup(tmp.cleanup)
        runtime_dir = os.path.join(tmp.name, "runtime")
        os.mkdir(runtime_dir, 0o700)
        # The script gives its program no input; the harness runs until its input ends.
        fifo = os.path.join(tmp.name, "input")
        os.mkfifo(fifo)
        held = os.open(fifo, os.O_RDWR)
        self.addCleanup(lambda: held is not None and os.close(held))
        program = os.path.join(tmp.name, "program")
        with open(program, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nexec "{harness_binary()}" "{tmp.name}/config.json" <"{fifo}"\n')
        os.chmod(program, 0o755)
        env = {k: v for k, v in os.environ.items() if k != VARIABLE}
        env.update(DISPLAY=":77", XDG_RUNTIME_DIR=runtime_dir)
        proc = subprocess.Popen(
            [os.path.join(SOURCE, "scripts", "run-agent"), program], stdout=subprocess.PIPE, text=True, env=env
        )
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        socket_path = os.path.join(runtime_dir, "pordavix-platform", "control.sock")
        shown = []
        for line in proc.stdout:
            shown.append(line)
            if VARIABLE in line:
                break
        self.assertIn(f"  export {VARIABLE}={socket_path}\n", shown)
        status = json.loads(self.tool("--socket", socket_path, "status", env=env))
        sessions = {s["id"]: s for s in status["sessions"]}
        self.assertEqual(set(sessions), {"Spotify.exe", "vlc.exe"})
        self.assertEqual((sessions["Spotify.exe"]["status"], sessions["Spotify.exe"]["current"]), ("playing", True))
        self.assertEqual(sessions["vlc.exe"]["status"], "paused")
        self.assertTrue(all(s["artwork"] for s in sessions.values()))
        self.assertEqual({p["id"] for p in status["players"]}, set(sessions))
        os.close(held)
        held = None
        self.assertEqual(proc.wait(timeout=60), 0)

    def test_a_connected_phone_gets_the_artwork_of_a_player_that_appears(self):
        h = self.start()
        with open(ARTWORK, "rb") as f:
            art = base64.b64encode(f.read()).decode()

        async def go():
            async with h.phone() as p:
                await paired_phone(h, p, "dev-art", "Art Phone")
                self.tool("add-player", "vlc.exe", "--title", "Film", "--artwork", ARTWORK, "--status", "paused")
                await next_message(p, state_where(lambda s: session(s, "vlc.exe")))
                artwork = await next_message(p, lambda m: m["type"] == "artwork" and m["session_id"] == "vlc.exe")
                self.assertEqual((artwork["mime"], artwork["data_base64"]), ("image/png", art))
                # A player brought back after its session ended arrives with its artwork too.
                self.tool("remove", "vlc.exe")
                await p.send({"type": "play_session", "request_id": "r", "session_id": "vlc.exe"})
                await next_message(p, lambda m: m["type"] == "playback_result")
                again = await next_message(p, lambda m: m["type"] == "artwork" and m["session_id"] == "vlc.exe")
                self.assertEqual(again["data_base64"], art)

        run(go())

    def test_only_a_socket_of_this_users_program_is_spoken_to(self):
        if os.geteuid() != 0:
            self.skipTest("needs the superuser to play another user")
        tmp = tempfile.TemporaryDirectory(prefix="pdx-squat-")
        self.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o755)
        # Another user made the default folder first and listens there, noting what it hears.
        folder = os.path.join(tmp.name, f"pordavix-platform-{os.geteuid()}")
        os.mkdir(folder)
        os.chown(folder, 65534, 65534)
        os.chmod(folder, 0o777)
        squatter = subprocess.Popen(
            [sys.executable, "-c", SQUATTER, os.path.join(folder, "control.sock")],
            stdout=subprocess.PIPE,
            text=True,
            user=65534,
            group=65534,
        )
        self.addCleanup(lambda: squatter.poll() is None and squatter.kill())
        self.assertEqual(squatter.stdout.readline(), "listening\n")
        env = {k: v for k, v in os.environ.items() if k not in (VARIABLE, "XDG_RUNTIME_DIR")}
        env["TMPDIR"] = tmp.name
        for tool in (TOOL, os.path.join(SOURCE, "tools", "pordavix-phone")):
            args = [tool, "status"] if tool == TOOL else [tool, "--bluetooth", "hello"]
            if tool != TOOL:
                env["XDG_STATE_HOME"] = tmp.name
                with open(os.path.join(tmp.name, "phone.json"), "w", encoding="utf-8") as f:
                    json.dump({"device_id": "d", "token": "t"}, f)
                args[1:1] = ["--phone", os.path.join(tmp.name, "phone.json")]
            r = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn(f"refusing the control socket at {folder}/control.sock", r.stderr)
            self.assertIn("runs as another user (uid 65534)", r.stderr)
        squatter.terminate()
        self.assertEqual(squatter.communicate(timeout=60)[0], "", "the squatter heard something")

        # The program's own socket at the default path is found without the variable, and tells
        # where the program's display is.
        runtime = os.path.join(tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        socket_path = os.path.join(runtime, "pordavix-platform", "control.sock")
        with Harness(write_config(tmp.name), env={VARIABLE: socket_path}) as h:
            env["XDG_RUNTIME_DIR"] = runtime
            r = subprocess.run([TOOL, "send", '{"action":"display"}'], capture_output=True, text=True, env=env,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            display = json.loads(r.stdout)["value"]
            self.assertEqual(display["pid"], h.proc.pid)
            self.assertEqual(display["display"], (os.environ.get("DISPLAY") or None))

    def test_mistakes_reach_the_user(self):
        self.start()
        scene = os.path.join(self.tmp.name, "broken.scene")
        with open(scene, "w", encoding="utf-8") as f:
            f.write("# a player\nadd-player a.exe\n\nchange nobody.exe --title x\n")
        no_socket = dict(self.env, **{VARIABLE: ""})
        cases = [
            (["change", "nobody.exe", "--title", "x"], None, 1, "pordavix-platform: no such session\n"),
            (["add-device", "hdmi", "--level", "1.5"], None, 2, "the level must be between 0.0 and 1.0"),
            (["scene", scene], None, 1, f"pordavix-platform: {scene}:4: no such session\n"),
            (["add-player", "b.exe", "--artwork", scene], None, 1, "not an image file name"),
            (["status"], no_socket, 3, f"no control socket: set {VARIABLE} or pass --socket"),
            (["--socket", os.path.join(self.tmp.name, "none"), "status"], None, 3, "cannot reach the control socket"),
        ]
        for args, env, code, message in cases:
            r = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env or self.env, timeout=60)
            self.assertEqual(r.returncode, code, f"{args}: {r.stderr}")
            self.assertIn(message, r.stderr, args)
        # The scene ran up to its broken line.
        self.assertIn('"a.exe"', self.tool("status"))
        self.assertIn("add-player", self.tool("--help"))
        self.assertIn("--artwork FILE", self.tool("add-player", "--help"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

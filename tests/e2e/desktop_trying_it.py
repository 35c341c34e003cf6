"""The README's "Trying it" session, copied as a newcomer would, against the whole desktop
application under Xvfb with a private session bus: the platform tool saves the display, presses
Allow in the real pairing dialog through the program's accessibility tree with the pointer, and
the phone tool pairs, sees a new player with its artwork and pauses it. The tools get neither the
display nor the bus from their environment, only what the program's control socket tells them.
The phone then pairs a second time (Allow pressed again with the pointer already on it), and
`press` switches Bluetooth on. An orderly exit then removes the program's sockets.

A screenshot of the window after the session is kept in the build tree
(artifacts/trying_it_screen.png).
"""

import faulthandler
import os
import shlex
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_session  # noqa: E402
from whole_desktop import TIMEOUT, DesktopSession, wait_until  # noqa: E402

SOURCE = readme_session.SOURCE
PLATFORM = os.path.join(SOURCE, "tools", "pordavix-platform")
SCENE = os.path.join(SOURCE, "tools", "scene", "run.scene")


class DesktopTryingIt(DesktopSession):
    def test_the_readme_session_pairs_allows_and_pauses_without_a_display(self):
        desk = self.desk
        runtime = desk.env["XDG_RUNTIME_DIR"]
        control = os.path.join(runtime, "pordavix-platform", "control.sock")
        # As `make run` starts it: with the control socket and its accessibility tree.
        desk.env.pop("NO_AT_BRIDGE", None)
        desk.env["PORDAVIX_PLATFORM_CONTROL"] = control
        proc = self.launch()
        self.wait_for_tray(proc)
        self.assertTrue(wait_until(lambda: desk.window_state() == "viewable"), "the first start shows no window")

        # The second terminal: the tools find the socket where `make run` puts it; the display
        # and the bus come from the program.
        hidden = ("PORDAVIX_PLATFORM_CONTROL", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
        env = {k: v for k, v in desk.env.items() if k not in hidden}
        env["XDG_STATE_HOME"] = os.path.join(desk.tmp.name, "state")
        work = os.path.join(desk.tmp.name, "work")
        os.mkdir(work)
        os.symlink(os.path.join(SOURCE, "tools"), os.path.join(work, "tools"))
        r = subprocess.run([PLATFORM, "scene", SCENE], capture_output=True, text=True, env=env, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

        printed, shown, background = [], [], []
        for command, output in readme_session.steps("Trying it"):
            shown += output
            args = shlex.split(command.removesuffix("&"))
            if command.endswith("&"):
                background.append(
                    subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=work)
                )
                continue
            r = subprocess.run(args, capture_output=True, text=True, env=env, cwd=work, timeout=2 * TIMEOUT)
            self.assertEqual(r.returncode, 0, f"{command}: {r.stdout}{r.stderr}")
            printed += r.stdout.splitlines()
        for job in background:
            out, err = job.communicate(timeout=2 * TIMEOUT)
            self.assertEqual(job.returncode, 0, f"{job.args}: {err}")
            printed += out.splitlines()
        self.assertEqual(readme_session.missing(shown, printed), [], printed)

        with open(os.path.join(work, "screen.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # The phone pairs again: over the network the dialog comes back, and Allow is pressed
        # with the pointer still where the last press left it.
        steps = dict(readme_session.steps("Trying it"))
        press = next(c for c in steps if c.startswith("tools/pordavix-platform press Allow"))
        pair = next(c for c in steps if c.startswith("tools/pordavix-phone pair"))
        pairing = subprocess.Popen(shlex.split(pair), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env, cwd=work)
        self.addCleanup(lambda: pairing.poll() is None and pairing.kill())
        r = subprocess.run(shlex.split(press.removesuffix("&")), capture_output=True, text=True, env=env, cwd=work,
                           timeout=2 * TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(readme_session.matches('pressed "Allow" at (…)', r.stdout.strip()), r.stdout)
        out, err = pairing.communicate(timeout=2 * TIMEOUT)
        self.assertEqual(pairing.returncode, 0, f"{pair}: {out}{err}")

        # The Bluetooth switch, whose row also holds its hint: the press flips the switch itself.
        self.assertFalse((desk.read_config() or {}).get("bluetooth_enabled"))
        r = subprocess.run([PLATFORM, "press", "Bluetooth connections"], capture_output=True, text=True, env=env,
                           timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIs(desk.read_config()["bluetooth_enabled"], True, r.stdout)
        self.assertTrue(readme_session.matches('pressed "Bluetooth connections" at (…): now on', r.stdout.strip()),
                        r.stdout)
        # The window once the phone is paired, for people to look at.
        artifacts = os.path.join(os.environ.get("PORDAVIX_BUILD_DIR", "build/debug"), "artifacts")
        os.makedirs(artifacts, exist_ok=True)
        r = subprocess.run([PLATFORM, "screenshot", os.path.join(os.path.abspath(artifacts), "trying_it_screen.png")],
                           capture_output=True, text=True, env=env, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

        # An orderly exit removes the program's sockets.
        sockets = [control, os.path.join(runtime, "pordavix", "com.pordavix.desktop-sic")]
        self.assertTrue(all(stat.S_ISSOCK(os.lstat(p).st_mode) for p in sockets), sockets)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertEqual([p for p in sockets if os.path.lexists(p)], [])


if __name__ == "__main__":
    faulthandler.dump_traceback_later(280, exit=True)
    unittest.main(verbosity=2)

# needs: PORDAVIX_TEST_SWITCHES
"""The whole desktop application and its crash watchdog under Xvfb: the program starts its
watchdog with its own process id and API address; killed with SIGSEGV, its watchdog writes the
crash line to watchdog.log, reports the crash to the local API server and asks the user (the
box's answer is injected); ended through its orderly exit, the watchdog leaves no trace.
"""

import faulthandler
import json
import os
import signal
import unittest

from api_server import ApiServer
from whole_desktop import TIMEOUT, DesktopSession, alive, free_port, paired_config, wait_until

CANCEL = 2


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            found.append(int(name))
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def watches(watchdog, pid):
    """True when the watchdog holds a pidfd of the process: it waits for it."""
    folder = f"/proc/{watchdog}/fdinfo"
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                if f"\nPid:\t{pid}\n" in f.read():
                    return True
        except OSError:
            pass
    return False


class DesktopWatchdog(DesktopSession):
    def setUp(self):
        super().setUp()
        self.boxes = os.path.join(self.desk.tmp.name, "boxes")
        self.desk.env["PORDAVIX_TEST_MESSAGE_BOX"] = f"{CANCEL}:{self.boxes}"
        self.desk.env.pop("PORDAVIX_WATCHDOG_HEAP_RESTARTS", None)
        self.desk.write_config(**paired_config(free_port()))
        self.api = ApiServer()
        self.addCleanup(self.api.close)
        self.api.fallback({"status": 204})
        self.desk.env["PORDAVIX_API_URL"] = self.api.url
        self.watchdog = None
        self.addCleanup(self.end_watchdog)

    def end_watchdog(self):
        if self.watchdog and alive(self.watchdog):
            os.kill(self.watchdog, signal.SIGKILL)

    def start(self):
        """Starts the program, waits for its tray and for its watchdog to wait for it."""
        proc = self.launch()
        self.wait_for_tray(proc)

        def waiting_watchdog():
            for child in children(proc.pid):
                if "--pordavix-watchdog" in cmdline(child) and watches(child, proc.pid):
                    return child
            return None

        self.watchdog = wait_until(waiting_watchdog)
        self.assertTrue(self.watchdog, "no watchdog waits for the program")
        args = cmdline(self.watchdog)
        self.assertEqual(args[1:4], ["--pordavix-watchdog", "--parent-pid", str(proc.pid)])
        self.assertEqual(args[args.index("--api-url") + 1], self.api.url)
        return proc

    def watchdog_log(self):
        try:
            with open(os.path.join(self.desk.local, "Pordavix", "logs", "watchdog.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def crash_reports(self):
        bodies = [json.loads(r["body"]) for r in self.api.requests("/telemetry/events")]
        return [b for b in bodies if b.get("event") == "desktop_crashed"]

    def asked(self):
        try:
            with open(self.boxes, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def test_a_crash_is_logged_and_the_user_asked(self):
        proc = self.start()
        os.kill(proc.pid, signal.SIGSEGV)
        self.assertNotEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertTrue(wait_until(lambda: not alive(self.watchdog)), "the watchdog did not end")

        lines = self.watchdog_log()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(
            lines[0],
            r"^SystemTime \{ intervals: \d+ \} event=desktop_crashed crash_code=PX-WIN-ABNORMAL-EXIT "
            r"exit_code=0xC0000005 restarted_pid=0$",
        )
        boxes = self.asked()
        self.assertEqual(len(boxes), 1)
        self.assertEqual(boxes[0]["caption"], "Pordavix")
        self.assertEqual(boxes[0]["type"], 0x1035)
        self.assertIn("오류 코드: PX-WIN-ABNORMAL-EXIT\n", boxes[0]["text"])
        reports = self.crash_reports()
        self.assertEqual(len(reports), 1, reports)
        self.assertEqual((reports[0]["crash_code"], reports[0]["crash_exit_code"]),
                         ("PX-WIN-ABNORMAL-EXIT", "0xC0000005"))
        # Cancel: nothing was restarted.
        self.assertEqual(len(self.desk.logged("desktop diagnostics initialized")), 1)

    def test_an_orderly_exit_leaves_no_trace(self):
        proc = self.start()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertTrue(wait_until(lambda: not alive(self.watchdog)), "the watchdog did not end")
        self.assertEqual(self.watchdog_log(), [])
        self.assertEqual(self.asked(), [])
        self.assertEqual(self.crash_reports(), [])


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

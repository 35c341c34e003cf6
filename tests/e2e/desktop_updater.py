# needs: PORDAVIX_TEST_SWITCHES
"""The whole desktop application's update: `check_for_update` called from the settings page,
against a local HTTPS server (test CA) that offers a newer version signed with the test key,
ends in the installer launch of the platform stand-in with the verified file, and the process
ends with exit code 0.

The program runs under WebKitWebDriver (which starts it) with a private X server and session
bus, through a small wrapper that records its exit code. The test build lets environment
variables point the updater at the local server, its CA and the test key.
"""

import base64
import faulthandler
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_server import ApiServer  # noqa: E402
from webdriver_session import WebDriverSession  # noqa: E402
from whole_desktop import free_port, paired_config, wait_until  # noqa: E402

MANIFEST = "/releases/latest-windows.json"
# The name the installer was signed under (its trusted comment's "file:"), which carries the
# offered version, as a release is published.
RELEASE = "Pordavix_0.2.0_x64-setup.exe"
DOWNLOAD = "/dl/" + RELEASE


def fixture(name):
    source = os.environ.get("PORDAVIX_SOURCE_DIR", ".")
    with open(os.path.join(source, "tests", "desktop", "data", "updater", name), "rb") as f:
        return f.read()


class DesktopUpdater(WebDriverSession):
    def setUp(self):
        super().setUp()
        self.api = ApiServer(https=True)
        self.addCleanup(self.api.close)

    def test_check_for_update_from_the_page_launches_the_verified_installer_and_exits_0(self):
        installer = fixture(RELEASE)
        signature = base64.b64encode(fixture(RELEASE + ".minisig")).decode()
        manifest = {
            "version": "0.2.0",
            "notes": "Faster pairing",
            "pub_date": "2024-05-01T12:00:00Z",
            "platforms": {"windows-x86_64": {"url": self.api.url + DOWNLOAD, "signature": signature}},
        }
        self.api.route("GET", MANIFEST, {"status": 200, "json": manifest})
        self.api.route("GET", DOWNLOAD, {"status": 200, "body": installer.decode("ascii")})
        record = os.path.join(self.desk.tmp.name, "launches.jsonl")
        self.desk.env.update(
            {
                "PORDAVIX_TEST_UPDATER_ENDPOINT": self.api.url + MANIFEST,
                "PORDAVIX_TEST_UPDATER_PUBKEY": base64.b64encode(fixture("test.pub")).decode(),
                "PORDAVIX_TEST_UPDATER_CA": self.api.ca_file,
                "PORDAVIX_SHELL_EXECUTE_RECORD": record,
            }
        )
        self.desk.write_config(**paired_config(free_port()))
        driver = self.start_driver(record_exit=True)
        self.assertTrue(
            wait_until(lambda: self.desk.logged("tray shown as a status icon")), "the program did not start"
        )

        # The page's own bridge, as its About section calls it.
        driver.execute_script(
            "window.webkit.messageHandlers.pordavix.postMessage({cmd: 'check_for_update', args: {}}); return true;"
        )
        self.assertTrue(wait_until(lambda: self.recorded_exit_code() is not None), "the program did not end")
        self.assertEqual(self.recorded_exit_code(), 0)

        with open(record, encoding="utf-8") as f:
            launches = [json.loads(line) for line in f]
        self.assertEqual(len(launches), 1, launches)
        launch = launches[0]
        self.assertEqual(launch["verb"], "open")
        self.assertEqual(launch["show"], 1)
        self.assertIsNone(launch["directory"])
        self.assertTrue(launch["parameters"].startswith("/P /UPDATE /R /ARGS "), launch["parameters"])
        self.assertIn("--automation", launch["parameters"].split(" "))
        # The verified bytes, in a private file of a new folder of its own in the temporary folder.
        path = launch["file"]
        folder = os.path.dirname(path)
        self.assertEqual(os.path.dirname(folder), self.desk.tmp.name)
        self.assertTrue(os.path.basename(folder).startswith("pordavix-update-"), folder)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertTrue(path.endswith(".exe"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), installer)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        self.assertEqual(len(self.api.requests(MANIFEST)), 1)
        downloads = self.api.requests(DOWNLOAD)
        self.assertEqual(len(downloads), 1)
        headers = {name.lower(): value for name, value in downloads[0]["headers"]}
        self.assertEqual(headers.get("accept"), "application/octet-stream")


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

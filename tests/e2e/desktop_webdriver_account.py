"""The whole desktop application with an account signed in before: the session saved in a real
Secret Service (GNOME Keyring on the test's private bus), PORDAVIX_API_URL pointing at the local
API test server. After start the real settings window, driven through WebKitWebDriver, shows the
restored account, restored by the start-up task before its first refresh; the installation and
start events frame the restore.

Like the other whole-application tests it runs its own Xvfb, session bus and private folders;
the program talks to the API server over loopback only.
"""

import faulthandler
import json
import os
import subprocess
import sys
import time
import unittest

import dbus
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_server import ApiServer  # noqa: E402
from webdriver_session import WebDriverSession  # noqa: E402
from whole_desktop import TIMEOUT, free_port  # noqa: E402

ACCESS_TOKEN = "access-e2e-3Fq9"
REFRESH_TOKEN = "refresh-e2e-8Lw2"
SECRETS = "org.freedesktop.secrets"


class Keyring:
    """GNOME Keyring's Secret Service on the given bus, unlocked with a test password, keeping
    its files under the program's private home."""

    def __init__(self, env):
        self.env = env
        os.makedirs(env["HOME"], exist_ok=True)
        self.proc = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.proc.stdin.write(b"pordavix-test-password")
        self.proc.stdin.close()
        self.bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])
        deadline = time.monotonic() + TIMEOUT
        while not self.bus.name_has_owner(SECRETS):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise unittest.SkipTest("gnome-keyring-daemon did not offer the Secret Service")
            time.sleep(0.05)

    def store(self, target, user, blob):
        """Stores a generic credential as the program's store does: its schema, target and user
        attributes, the secret's bytes as they are."""
        service = dbus.Interface(self.bus.get_object(SECRETS, "/org/freedesktop/secrets"),
                                 "org.freedesktop.Secret.Service")
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
        collection = dbus.Interface(
            self.bus.get_object(SECRETS, "/org/freedesktop/secrets/aliases/default"),
            "org.freedesktop.Secret.Collection",
        )
        attributes = {"xdg:schema": "app.pordavix.GenericCredential", "target": target, "user": user}
        properties = {
            "org.freedesktop.Secret.Item.Label": "Pordavix account session",
            "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(attributes, signature="ss"),
        }
        secret = dbus.Struct(
            (session, dbus.ByteArray(b""), dbus.ByteArray(blob), "application/octet-stream"), signature="oayays"
        )
        _, prompt = collection.CreateItem(properties, secret, True)
        if prompt != "/":
            raise RuntimeError("the keyring asked for a prompt")

    def close(self):
        self.bus.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class DesktopWebDriverAccount(WebDriverSession):
    def test_the_restored_account_shows_after_start(self):
        api = ApiServer()
        self.addCleanup(api.close)
        api.route("GET", "/me", {"status": 200, "json": {"name": "Ada Lovelace", "provider": "google"}})
        api.route("POST", "/telemetry/events", {"status": 204})
        self.desk.env["PORDAVIX_API_URL"] = api.url

        keyring = Keyring(self.desk.env)
        self.addCleanup(keyring.close)
        tokens = json.dumps({"accessToken": ACCESS_TOKEN, "refreshToken": REFRESH_TOKEN})
        keyring.store(f"{api.url}.Pordavix", api.url, tokens.encode("utf-16-le"))

        # No paired phone: the window comes up at start.
        self.desk.write_config(port=free_port(), autostart=False, ui_language="en")
        driver = self.start_driver()
        wait = WebDriverWait(driver, TIMEOUT, poll_frequency=0.05)
        wait.until(
            lambda d: d.execute_script(
                "return document.getElementById('account-name').textContent === 'Ada Lovelace'"
                " && !document.getElementById('logout').hidden"
            ),
            "the page did not show the restored account",
        )
        # Shown from the restore: the user query was asked once, and no refresh came yet.
        me = api.requests("/me")
        self.assertEqual(len(me), 1)
        self.assertIn(["Authorization", f"Bearer {ACCESS_TOKEN}"], me[0]["headers"])
        self.assertEqual(
            driver.execute_script("return document.getElementById('account-description').textContent"),
            "Signed in with Google",
        )
        self.assertTrue(
            driver.execute_script("return document.getElementById('login-unavailable').hidden"),
            "sign-in is configured",
        )

        order = [
            (r["path"], json.loads(r["body"]).get("event") if r["body"] else None)
            for r in api.requests()
            if r["path"] in ("/me", "/telemetry/events")
        ]
        self.assertEqual(
            order,
            [("/telemetry/events", "desktop_installed"), ("/me", None), ("/telemetry/events", "desktop_started")],
        )
        started = json.loads(api.requests("/telemetry/events")[1]["body"])
        self.assertEqual(started["membership_status"], "member")
        self.assertTrue(
            self.desk.read_config().get("telemetry_install_reported"), "the reported installation was not recorded"
        )


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

"""The whole desktop application driven through WebKitWebDriver: a phone asks to pair, the
pairing dialog comes up in the program's real window, a click on Allow reaches the phone as
"pair_ok". A screenshot of the dialog is kept in the build tree as a test artifact.

Like the start-up tests, it runs its own Xvfb and session bus and private folders; the phone
and the WebDriver session talk over loopback only.
"""

import faulthandler
import os
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_session import Phone, WebDriverSession, artifact_path  # noqa: E402
from whole_desktop import TIMEOUT, alive, free_port, paired_config, wait_until  # noqa: E402


class DesktopWebDriverPairing(WebDriverSession):
    def test_allow_in_the_real_window_reaches_the_phone(self):
        port = free_port()
        self.desk.write_config(**paired_config(port))
        driver = self.start_driver()
        self.assertEqual(driver.current_url, "pordavix://localhost/index.html")
        # The agent listens once the start-up hook has run.
        self.assertTrue(
            wait_until(lambda: self.desk.logged("tray shown as a status icon")), "the program did not start"
        )

        started = self.desk.logged("desktop diagnostics initialized")
        self.assertEqual(len(started), 1)
        program = started[0]["fields"]["process_id"]
        # A start with paired phones and no new version keeps the window hidden.
        self.assertEqual(self.desk.window_state(), "unmapped")

        phone = Phone(port, "phone-webdriver", "WebDriver Pixel")
        self.assertEqual(phone.next_message().get("type"), "pair_pending")

        wait = WebDriverWait(driver, TIMEOUT, poll_frequency=0.05)
        dialog = driver.find_element(By.ID, "pairing-dialog")
        wait.until(lambda d: dialog.get_property("open"), "the pairing dialog did not open")
        self.assertTrue(
            wait_until(lambda: self.desk.window_state() == "viewable"), "the window did not come up"
        )
        self.assertTrue(dialog.is_displayed())
        self.assertEqual(driver.find_element(By.ID, "pairing-device-name").text, "WebDriver Pixel")

        # Allow is live only after its delay.
        allow = driver.find_element(By.ID, "pairing-allow")
        wait.until(expected_conditions.element_to_be_clickable(allow), "Allow did not become clickable")

        shot = artifact_path("desktop_webdriver_pairing.png")
        self.assertTrue(driver.save_screenshot(shot), "no screenshot")
        print(f"screenshot: {shot}", flush=True)

        allow.click()
        reply = phone.next_message()
        self.assertEqual(reply.get("type"), "pair_ok", reply)
        phone.thread.join(timeout=TIMEOUT)

        wait.until(lambda d: not dialog.get_property("open"), "the pairing dialog stayed open")
        self.assertTrue(
            wait_until(
                lambda: any(
                    d.get("device_id") == "phone-webdriver"
                    for d in (self.desk.read_config() or {}).get("paired_devices", [])
                )
            ),
            "the phone was not stored as paired",
        )

        # Ending the session closes the view, and with it the program.
        driver.quit()
        self.assertTrue(wait_until(lambda: not alive(program)), "the program outlived the WebDriver session")


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    unittest.main(verbosity=2)

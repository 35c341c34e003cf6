"""The real settings window in English, German, Arabic and Japanese at its minimum size, driven
through WebKitWebDriver: a screenshot of every section and of the pairing dialog per language,
kept in the build tree's artifacts (artifacts/languages/), and a check that no labelled control's
text is wider than its box.

Like the other whole-application tests it runs its own Xvfb, session bus and private folders;
the phone that asks to pair talks over loopback only.
"""

import faulthandler
import os
import sys
import unittest

from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_session import Phone, WebDriverSession, artifact_path  # noqa: E402
from whole_desktop import TIMEOUT, free_port, paired_config  # noqa: E402

MIN_WIDTH, MIN_HEIGHT = 680, 540
LANGUAGES = [("en", "en", "ltr"), ("de", "de", "ltr"), ("ar", "ar", "rtl"), ("ja", "ja", "ltr")]
SECTIONS = ["general", "account", "connection", "devices", "about"]

# The check for text wider than its box, shared with the page's browser tests.
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
with open(os.path.join(SUPPORT, "text_overflow.js"), encoding="utf-8") as f:
    OVERFLOW_SCRIPT = f"return (\n{f.read()}\n)(arguments[0] ? document.getElementById(arguments[0]) : document);"

SCROLL_TO_SECTION = """
const area = document.getElementById('settings-scroll');
const section = document.getElementById(arguments[0]);
area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - 26;
return area.scrollTop;
"""


def screens_path(name):
    return artifact_path(os.path.join("languages", name))


class DesktopWebDriverLanguages(WebDriverSession):
    def setUp(self):
        super().setUp()
        os.makedirs(screens_path(""), exist_ok=True)

    def start(self, language):
        """The program with the language stored and one paired phone; a recorded version that
        differs from the running one makes it show its window at start."""
        desk = self.new_desktop()
        port = free_port()
        config = paired_config(port, last_run_version="0.0.1")
        config["ui_language"] = language
        config["computer_name"] = "Studio-PC-Wohnzimmer"
        config["paired_devices"][0]["last_seen"] = 1700000000000
        desk.write_config(**config)
        return desk, self.start_driver(desk), port

    def overflowing(self, driver, within=None):
        return driver.execute_script(OVERFLOW_SCRIPT, within)

    def check_language(self, language, tag, direction):
        _desk, driver, port = self.start(language)
        wait = WebDriverWait(driver, TIMEOUT, poll_frequency=0.05)
        # Smaller than allowed: the window keeps its minimum size.
        driver.set_window_rect(width=MIN_WIDTH - 100, height=MIN_HEIGHT - 100)
        wait.until(
            lambda d: d.execute_script("return [innerWidth, innerHeight]") == [MIN_WIDTH, MIN_HEIGHT],
            f"{language}: the window did not take its minimum size",
        )
        # The first status has been rendered in the stored language.
        wait.until(
            lambda d: d.execute_script(
                "return document.getElementById('startup-loading').hidden"
                " && document.getElementById('version').textContent.startsWith('v')"
                " && document.querySelectorAll('.device-row').length === 1"
            ),
            f"{language}: the page did not render its first status",
        )
        self.assertEqual(driver.execute_script("return [document.documentElement.lang, document.dir]"), [tag, direction])
        self.assertEqual(
            driver.execute_script("return document.getElementById('sidebar-computer-name').textContent"),
            "Studio-PC-Wohnzimmer",
        )

        # The address list open, once its chevron has finished turning (a turning box is wider).
        driver.execute_script("document.querySelector('.address-details').open = true")
        wait.until(
            lambda d: d.execute_script("return document.getAnimations().every((a) => !(a instanceof CSSTransition))"),
            f"{language}: the address block kept moving",
        )
        problems = []
        for section in SECTIONS:
            driver.execute_script(SCROLL_TO_SECTION, section)
            shot = screens_path(f"{language}-{section}.png")
            self.assertTrue(driver.save_screenshot(shot), f"{language}: no screenshot of {section}")
            problems += [f"{section}: {p}" for p in self.overflowing(driver)]

        phone = Phone(port, f"phone-{language}", "Pixel 8 Pro von Alexandra")
        self.assertEqual(phone.next_message().get("type"), "pair_pending")
        wait.until(
            lambda d: d.execute_script(
                "return document.getElementById('pairing-dialog').open"
                " && !document.getElementById('pairing-allow').disabled"
            ),
            f"{language}: the pairing dialog did not open",
        )
        self.assertTrue(driver.save_screenshot(screens_path(f"{language}-pairing.png")))
        problems += [f"pairing: {p}" for p in self.overflowing(driver, "pairing-dialog")]
        driver.find_element("id", "pairing-deny").click()
        self.assertEqual(phone.next_message().get("type"), "pair_rejected")
        print(f"screenshots: {screens_path(language + '-*.png')}", flush=True)
        return problems

    def test_each_language_fits_the_minimum_window(self):
        for language, tag, direction in LANGUAGES:
            with self.subTest(language=language):
                self.assertEqual(self.check_language(language, tag, direction), [])


if __name__ == "__main__":
    faulthandler.dump_traceback_later(280, exit=True)
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The web console's pictures for the README, taken in Debian's headless chromium from a copy of the
example plant run by varnhost up: docs/console-devices.png, console-device.png,
console-configure.png and console-trends.png.

    tools/console_screenshots.py [--varnhost dist/bin/varnhost] [--out docs]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import consolelib as lib  # noqa: E402
from browser_test import start_browser  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--varnhost", default=os.path.join(ROOT, "dist", "bin", "varnhost"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs"))
    args = parser.parse_args()
    lib.VARNHOST = os.path.abspath(args.varnhost)

    work = tempfile.mkdtemp(prefix="varn-shots-")
    plant = os.path.join(work, "plant")
    shutil.copytree(os.path.join(ROOT, "examples", "plant"), plant)
    lib.varnhost("project", "passwd", plant, "anna", "--role", "operator", stdin="operator-secret-1\n")
    up = lib.Up(plant)
    browser = start_browser(os.path.join(work, "profile"))
    try:
        browser.set_window_size(1280, 860)
        browser.get(up.url + "/login")
        browser.find_element(By.ID, "user").send_keys("anna")
        browser.find_element(By.ID, "password").send_keys("operator-secret-1")
        browser.find_element(By.ID, "submit").click()
        lib.wait_for("every device running", lambda: all(
            "running" in e.text for e in browser.find_elements(By.CSS_SELECTOR, "#devices td.state")) and
            len(browser.find_elements(By.CSS_SELECTOR, "#devices td.state")) == 7, 90)
        started = time.monotonic()
        browser.save_screenshot(os.path.join(args.out, "console-devices.png"))

        browser.get(up.url + "/device?name=press1")
        lib.wait_for("values", lambda: browser.find_elements(By.CSS_SELECTOR, "#value-31") and
                     browser.find_element(By.ID, "value-31").text not in ("", "–"))
        browser.find_element(By.CSS_SELECTOR, "#channel-3 input.number").send_keys("2.5")
        browser.find_element(By.CSS_SELECTOR, "#channel-3 .write button").click()
        lib.wait_for("the write applied", lambda: browser.find_element(By.ID, "written-3").text.startswith("applied"))
        browser.save_screenshot(os.path.join(args.out, "console-device.png"))
        lib.wait_for("the form", lambda: browser.find_elements(By.CSS_SELECTOR, "#properties .property"))
        browser.execute_script("document.getElementById('configure').scrollIntoView()")
        time.sleep(0.5)
        browser.save_screenshot(os.path.join(args.out, "console-configure.png"))

        time.sleep(max(0.0, 60 - (time.monotonic() - started)))  # a minute of passes for the trend
        browser.set_window_size(1280, 1000)
        browser.get(up.url + "/trends?device=press1")
        lib.wait_for("the channel list", lambda: browser.find_elements(By.ID, "ch-0"))
        for ch in ("ch-0", "ch-1"):  # the pulse counters: counts that grow
            browser.find_element(By.ID, ch).click()
        browser.find_element(By.CSS_SELECTOR, "#span option[value='5']").click()
        lib.wait_for("the chart", lambda: browser.find_elements(By.CSS_SELECTOR, "#chart .uplot canvas"))
        time.sleep(1)
        browser.save_screenshot(os.path.join(args.out, "console-trends.png"))
    finally:
        browser.quit()
        up.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("pictures in " + args.out)


if __name__ == "__main__":
    main()

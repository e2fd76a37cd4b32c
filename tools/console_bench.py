#!/usr/bin/python3
"""The web console measured (a tool, not a test): from a pass's end to its values on the page (p50,
p99) with 64 devices running and 8 device pages open in headless chromium, the device page's load
time, and the time to fetch and draw a day of one channel on the trends page. Prints Markdown.

    tools/console_bench.py [--varnhost dist/bin/varnhost] [--fill build/varnhost/console_history_fill]
                           [--devices 64] [--pages 8] [--seconds 60] [--cycle 250]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import consolelib as lib  # noqa: E402
from browser_test import start_browser  # noqa: E402

PAGES_PER_BROWSER = 4  # a browser opens at most 6 connections to one server: each page holds one


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def login(browser, url):
    browser.get(url + "/login")
    browser.find_element(By.ID, "user").send_keys("op")
    browser.find_element(By.ID, "password").send_keys(lib.PASSWORDS["op"])
    browser.find_element(By.ID, "submit").click()
    lib.wait_for("the devices page", lambda: browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--varnhost", default=os.path.join(ROOT, "dist", "bin", "varnhost"))
    parser.add_argument("--fill", default=os.path.join(ROOT, "build", "varnhost", "console_history_fill"))
    parser.add_argument("--devices", type=int, default=64)
    parser.add_argument("--pages", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--cycle", type=int, default=250)
    parser.add_argument("--board", default="marvost")
    args = parser.parse_args()
    lib.VARNHOST = os.path.abspath(args.varnhost)

    work = tempfile.mkdtemp(prefix="varn-bench-")
    project = os.path.join(work, "p")
    lib.varnhost("project", "new", project)
    for i in range(args.devices):
        lib.varnhost("project", "add", project, f"dev{i:02d}", "--board", args.board, "--cycle", str(args.cycle))
    for user in ("op",):
        lib.varnhost("project", "passwd", project, user, "--role", "operator", stdin=lib.PASSWORDS[user] + "\n")
    form = __import__("json").loads(lib.varnhost("project", "form", project, "dev00").stdout)
    channels = len(form["channels"])
    # A day of dev00 at a pass a second, ending now.
    fill = subprocess.run([args.fill, project, "dev00", str(channels), str(86400000), "1000"],
                          capture_output=True, text=True, check=True)
    up = lib.Up(project)
    browsers = []
    out = []
    try:
        probe = lib.Client(up.url)
        probe.login("op")
        lib.wait_for("every device running", lambda: all(
            d["state"] == "running" for d in probe.request("GET", "/api/devices")[1]["devices"]), 300, 1)

        # The page's load: from asking for it to its channel table drawn with values, a fresh window each time.
        browser = start_browser(os.path.join(work, "profile-load"))
        browsers.append(browser)
        login(browser, up.url)
        loads = []
        for _ in range(10):
            started = time.monotonic()
            browser.get(up.url + "/device?name=dev01")
            lib.wait_for("values", lambda: browser.execute_script(
                "const e = document.getElementById('value-0'); return e && e.textContent !== '' && "
                "e.textContent !== '–'"), 30, 0.005)
            loads.append((time.monotonic() - started) * 1000)
        nav = browser.execute_script(
            "const n = performance.getEntriesByType('navigation')[0]; return [n.domContentLoadedEventEnd, n.loadEventEnd]")

        # A day of one channel: the trends page fetches it (downsampled to the chart's width) and draws it.
        draws = []
        for _ in range(5):
            browser.get(up.url + "/trends?device=dev00")
            lib.wait_for("channels", lambda: browser.find_elements(By.ID, "ch-0"))
            browser.find_element(By.CSS_SELECTOR, "#follow").click()
            browser.find_element(By.CSS_SELECTOR, "#span option[value='1440']").click()
            browser.find_element(By.ID, "ch-0").click()
            lib.wait_for("the chart", lambda: browser.find_element(By.ID, "chart").get_attribute("data-draw-ms"), 60, 0.01)
            draws.append(float(browser.find_element(By.ID, "chart").get_attribute("data-draw-ms")))
            points = int(browser.find_element(By.ID, "chart").get_attribute("data-points"))

        # 8 device pages open, each following its own device.
        pages = []
        for b in range((args.pages + PAGES_PER_BROWSER - 1) // PAGES_PER_BROWSER):
            browser = start_browser(os.path.join(work, f"profile-{b}"))
            browsers.append(browser)
            login(browser, up.url)
            for k in range(min(PAGES_PER_BROWSER, args.pages - b * PAGES_PER_BROWSER)):
                if k > 0:
                    browser.switch_to.new_window("window")
                name = f"dev{len(pages) % args.devices:02d}"
                browser.get(up.url + "/device?name=" + name)
                pages.append((browser, browser.current_window_handle))
        time.sleep(args.seconds)
        lags = []
        for browser, handle in pages:
            browser.switch_to.window(handle)
            lags += browser.execute_script("return varn.latencies || []")
        out.append(f"Machine: {os.cpu_count()} cores, shared; {args.devices} {args.board} devices, a pass every "
                   f"{args.cycle} ms, {args.pages} device pages open in {len(browsers) - 1} headless chromium, "
                   f"{args.seconds:.0f} s.\n")
        out.append("| measure | p50 | p99 | samples |\n| --- | --- | --- | --- |")
        out.append(f"| pass end to values on the page | {percentile(lags, 50):.0f} ms | {percentile(lags, 99):.0f} ms "
                   f"| {len(lags)} |")
        out.append(f"| device page load to its first values | {statistics.median(loads):.0f} ms | "
                   f"{max(loads):.0f} ms (max) | {len(loads)} |")
        out.append(f"| a day of one channel ({fill.stdout.split()[0]} passes) fetched and drawn "
                   f"({points} points) | {statistics.median(draws):.0f} ms | {max(draws):.0f} ms (max) | {len(draws)} |")
        out.append(f"\nThe device page's own load: DOMContentLoaded at {nav[0]:.0f} ms, load at {nav[1]:.0f} ms.")
    finally:
        for browser in browsers:
            browser.quit()
        up.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(out))


if __name__ == "__main__":
    main()

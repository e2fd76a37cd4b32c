"""The web console in Debian's headless chromium, driven through chromium-driver: log in, watch a
simulated input change, change a choice and see the channel table follow, write a D/A output and
find its code on the simulated board, draw a trend, and be refused as a viewer."""

import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(__file__))
import consolelib as lib  # noqa: E402

FENRAUX_BASE = 0x200


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1280,1000"]:
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.project = lib.make_project([("tav", "tavrel", ["--input", "ad0=1.25"]), ("fen", "fenraux", [])])
        cls.traces = tempfile.mkdtemp(prefix="varn-console-trace-")
        cls.up = lib.Up(cls.project, trace=cls.traces)
        cls.profile = tempfile.mkdtemp(prefix="varn-chromium-")
        try:
            cls.browser = start_browser(cls.profile)
        except Exception:
            cls.up.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.up.stop()
        for d in (cls.project, cls.traces, cls.profile):
            lib.remove(d)

    def wait(self, what, predicate, seconds=60):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.2).until(lambda b: predicate())
        except Exception as e:
            raise AssertionError(f"timed out waiting for {what}: {e}") from None

    def text(self, css):
        # Read in one step: a live table may be drawn anew between finding a cell and reading it.
        return self.browser.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : ''", css)

    def login(self, user):
        b = self.browser
        b.delete_all_cookies()
        b.get(self.up.url + "/")
        self.wait("the login page", lambda: b.current_url.endswith("/login"))
        b.find_element(By.ID, "user").send_keys(user)
        b.find_element(By.ID, "password").send_keys(lib.PASSWORDS[user])
        b.find_element(By.ID, "submit").click()
        self.wait("the devices page", lambda: self.text("#device-fen .state").startswith("running") and
                  self.text("#device-tav .state").startswith("running"))

    def value(self, index):
        t = self.text(f"#value-{index}")
        try:
            return float(t)
        except ValueError:
            return None

    def near(self, index, target):
        # One read: between two, the table may be drawn anew while the device restarts.
        v = self.value(index)
        return v is not None and abs(v - target) < 0.01

    def test_operator(self):
        b = self.browser
        self.login("op")
        self.assertEqual(self.text("#device-tav td:nth-child(2)"), "tavrel")

        # A simulated input changed in the project and the project reloaded: the page shows it as it
        # comes, without being loaded again.
        b.get(self.up.url + "/device?name=tav")
        self.wait("AD0 at 1.25 V", lambda: self.near(31, 1.25))
        self.assertEqual(self.text("#channel-31 .name"), "AD0输入")
        # A D/A output's control shows its range where the board gives it.
        self.assertRegex(self.text("#channel-3 .range"), r"^-?\d+ to (below )?-?\d+")
        b.execute_script("window.samePage = true")
        lib.varnhost("project", "set", self.project, "tav", "--input", "ad0=-2.5")
        self.up.reload()
        self.wait("AD0 at -2.5 V", lambda: self.near(31, -2.5))
        self.assertTrue(b.execute_script("return window.samePage === true"))

        # A choice of the configure form: port A of the 8255 as outputs.
        self.assertEqual(self.text("#channel-7 .name"), "输入PA0")
        label = [e for e in b.find_elements(By.CSS_SELECTOR, "#properties .property label") if e.text == "8255端口PA"]
        self.assertEqual(len(label), 1)
        select = Select(b.find_element(By.ID, label[0].get_attribute("for")))
        self.assertEqual([o.text for o in select.options], ["0 - 数字量输入", "1 - 数字量输出"])
        # The board sheet's notes beside the choices (Tavrel's D/A range codes).
        notes = [e.text for e in b.find_elements(By.CSS_SELECTOR, "#properties .note")]
        self.assertIn("gives -5 to +5 V (codes 0 to 4096 over -5..5 V)", notes)
        select.select_by_visible_text("1 - 数字量输出")
        b.find_element(By.ID, "preview").click()
        self.wait("the preview's table", lambda: "输出PA0" in self.text("#preview-table tbody"))
        b.find_element(By.ID, "save").click()
        self.wait("the live table to follow", lambda: self.text("#channel-7 .name") == "输出PA0", 90)
        self.assertEqual(self.text("#channel-7 td:nth-child(3)"), "digital out")
        shown = json.loads(lib.varnhost("project", "show", self.project, "--json").stdout)
        tav = [d for d in shown["devices"] if d["name"] == "tav"][0]
        self.assertEqual(tav["properties"]["8255端口PA"], "1 - 数字量输出")
        self.assertIn("op: configured tav (8255端口PA=1 - 数字量输出", "".join(self.up.log))

        # A D/A output written from its page: the simulated board's ports take its code.
        b.get(self.up.url + "/device?name=fen")
        self.wait("the D/A table", lambda: self.text("#channel-1 .name") == "DA01")
        field = b.find_element(By.CSS_SELECTOR, "#channel-1 input.number")
        field.send_keys("3.3")
        b.find_element(By.CSS_SELECTOR, "#channel-1 .write button").click()
        self.wait("the write applied", lambda: self.text("#written-1").startswith("applied"))
        # 3.3 V of 0 to 5 V: code 2703 = 0xA8F, its low byte at base + 2, its high bits at base + 3.
        outs = []
        with open(os.path.join(self.traces, "fen.jsonl")) as trace:
            for line in trace:
                event = json.loads(line)
                if event.get("op") == "out" and event["port"] in (FENRAUX_BASE + 2, FENRAUX_BASE + 3):
                    outs.append((event["port"], event["value"]))
        self.assertIn((FENRAUX_BASE + 2, 0x8F), outs)
        self.assertEqual(outs[outs.index((FENRAUX_BASE + 2, 0x8F)) + 1], (FENRAUX_BASE + 3, 0x0A))

        # A trend of the D/A output drawn by uPlot.
        if not b.execute_script("return fetch('/api/session').then((r) => r.json())")["history"]:
            self.skipTest("this varnhost keeps no history")
        b.get(self.up.url + "/trends?device=fen")
        self.wait("the channel list", lambda: b.find_elements(By.ID, "ch-1"))
        b.find_element(By.ID, "ch-1").click()
        self.wait("the chart", lambda: b.find_elements(By.CSS_SELECTOR, "#chart .uplot canvas"))
        self.wait("points", lambda: int(b.find_element(By.ID, "chart").get_attribute("data-points") or 0) > 0)
        # The CSV holds what the chart shows: as many points, to the same end (the link and the count
        # read together, as the chart follows the passes).
        shown, csv = b.execute_script(
            "const n = +document.getElementById('chart').dataset.points;"
            "return fetch(document.getElementById('csv').href).then((r) => r.text()).then((t) => [n, t]);")
        lines = csv.strip().split("\r\n")
        self.assertEqual(lines[0], "time,fen/DA01")
        self.assertEqual(len(lines) - 1, shown)

    def test_viewer(self):
        b = self.browser
        self.login("view")
        b.get(self.up.url + "/device?name=fen")
        self.wait("the D/A table", lambda: self.text("#channel-1 .name") == "DA01")
        # No write control and no save button is shown, and a write made by hand is refused.
        self.assertFalse(b.find_element(By.CSS_SELECTOR, "#channel-1 input.number").is_displayed())
        self.assertFalse(b.find_element(By.ID, "save").is_displayed())
        status = b.execute_script(
            "return fetch('/api/devices/fen/write', {method: 'POST', headers: {'Content-Type': 'application/json', "
            "'X-CSRF-Token': varn.session.csrf}, body: JSON.stringify({channel: 1, value: 1})})"
            ".then((r) => r.json().then((d) => [r.status, d.error]));")
        self.assertEqual(status[0], 403)
        self.assertIn("viewer", status[1])


if __name__ == "__main__":
    lib.VARNHOST = sys.argv.pop(1)
    unittest.main()

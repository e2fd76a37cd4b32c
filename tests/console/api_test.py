"""The web console's HTTP API from outside: what a request without a session, with a viewer's
session, without the session's token or from another site gets; the users file; failed logins."""

import json
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import consolelib as lib  # noqa: E402
from consolelib import Client, Up  # noqa: E402

DEVICES = [("tav", "tavrel", ["--input", "ad0=1.25"]), ("fen", "fenraux", [])]


class ConsoleApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.project = lib.make_project(DEVICES)
        cls.up = Up(cls.project)
        try:
            op = Client(cls.up.url)
            op.login("op")
            lib.wait_for("both devices running", lambda: all(
                d["state"] == "running" for d in op.request("GET", "/api/devices")[1]["devices"]))
        except Exception:
            cls.up.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.up.stop()
        lib.remove(cls.project)

    def test_nothing_without_a_session(self):
        anyone = Client(self.up.url)
        for method, path in [("GET", "/api/devices"), ("GET", "/api/devices/tav"), ("GET", "/api/events"),
                             ("GET", "/api/session"), ("GET", "/api/boards"), ("GET", "/api/history?ch=tav:31"),
                             ("GET", "/api/sheets/tavrel.md"), ("POST", "/api/devices/fen/write"),
                             ("POST", "/api/devices/tav/form"), ("POST", "/api/devices/tav/configure"),
                             ("POST", "/api/devices"), ("DELETE", "/api/devices/tav"), ("POST", "/api/logout")]:
            with self.subTest(path=path):
                status, doc = anyone.request(method, path, {} if method != "GET" else None)
                self.assertEqual(status, 401, doc)
        for page in ["/", "/device?name=tav", "/trends", "/sheet?board=tavrel", "/static/device.js",
                     "/static/uPlot.js"]:
            with self.subTest(page=page):
                status, _, headers = anyone.request("GET", page, raw=True)
                self.assertEqual((status, headers["Location"]), (303, "/login"))
        # The login page and what it needs are there.
        for page in ["/login", "/static/login.js", "/static/common.js", "/static/style.css"]:
            with self.subTest(page=page):
                self.assertEqual(anyone.request("GET", page, raw=True)[0], 200)
        # A made-up session cookie is no session.
        anyone.request("GET", "/api/devices", headers={"Cookie": "varn_session=" + "ab" * 32})
        status, _ = anyone.request("GET", "/api/devices", headers={"Cookie": "varn_session=" + "ab" * 32})
        self.assertEqual(status, 401)

    def test_viewer_reads_but_changes_nothing(self):
        viewer = Client(self.up.url)
        self.assertEqual(viewer.login("view")[0], 200)
        status, doc = viewer.request("GET", "/api/devices/tav")
        self.assertEqual(status, 200)
        self.assertEqual(doc["table"][31]["name"], "AD0输入")
        # The board sheet, as `varnhost show --markdown` writes it from the configuration build.
        status, sheet, headers = viewer.request("GET", "/api/sheets/tavrel.md", raw=True)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/markdown"))
        self.assertIn("| 1 | 输入类型 | choice | `0 - 单端` |", sheet.decode())
        self.assertEqual(viewer.request("GET", "/api/sheets/nosuch.md")[0], 404)
        for method, path, body in [("POST", "/api/devices/fen/write", {"channel": 0, "value": 1.0}),
                                   ("POST", "/api/devices/tav/configure", {"properties": {"输入类型": "1 - 双端"}}),
                                   ("POST", "/api/devices", {"name": "new1", "board": "marvost"}),
                                   ("DELETE", "/api/devices/tav", None)]:
            with self.subTest(path=path):
                status, doc = viewer.request(method, path, body)
                self.assertEqual(status, 403, doc)
                self.assertIn("viewer", doc["error"])
        # Nothing changed in the project.
        shown = lib.varnhost("project", "show", self.project, "--json").stdout
        self.assertNotIn("new1", shown)
        self.assertNotIn("双端", shown)

    def test_write_needs_the_token_and_our_origin(self):
        op = Client(self.up.url)
        op.login("op")
        write = {"channel": 1, "value": 2.5}
        status, doc = op.request("POST", "/api/devices/fen/write", write, csrf=False)
        self.assertEqual(status, 403, doc)
        status, doc = op.request("POST", "/api/devices/fen/write", write, headers={"X-CSRF-Token": "0" * 64})
        self.assertEqual(status, 403, doc)
        status, doc = op.request("POST", "/api/devices/fen/write", write,
                                 headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403, doc)
        # Nor does a login come from another site's page.
        status, doc = Client(self.up.url).request("POST", "/api/login", {"user": "op", "password": lib.PASSWORDS["op"]},
                                                  headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403, doc)
        # Another session's token is not this one's.
        other = Client(self.up.url)
        other.login("op")
        status, doc = op.request("POST", "/api/devices/fen/write", write, headers={"X-CSRF-Token": other.csrf})
        self.assertEqual(status, 403, doc)
        status, doc = op.request("POST", "/api/devices/fen/write", write)
        self.assertEqual(status, 200, doc)
        self.assertTrue(doc["applied"])
        log = "".join(self.up.log)
        self.assertIn("op writes fen channel 1 (DA01) = 2.5", log)
        # Secrets never reach the log.
        for secret in [op.csrf, other.csrf, lib.PASSWORDS["op"], lib.PASSWORDS["view"]]:
            self.assertNotIn(secret, log)
        for cookie in op.jar:
            self.assertNotIn(cookie.value, log)

    def test_writes_refused_where_the_channel_does_not_take_them(self):
        op = Client(self.up.url)
        op.login("op")
        for body, why in [({"channel": 31, "value": 1}, "no output"),       # an A/D input
                          ({"channel": 3, "value": 99}, "takes"),           # beyond the D/A range
                          ({"channel": 999, "value": 1}, "channels 0 to"),
                          ({"channel": 3, "value": "x"}, "no finite number"),
                          ({"channel": -1, "value": 1}, "a write is")]:
            with self.subTest(body=body):
                status, doc = op.request("POST", "/api/devices/tav/write", body)
                self.assertEqual(status, 400, doc)
                self.assertIn(why, doc["error"])

    def test_configure_through_the_api(self):
        op = Client(self.up.url)
        op.login("op")
        before = op.request("GET", "/api/devices/tav")[1]
        self.assertEqual(before["table"][31]["name"], "AD0输入")
        status, doc = op.request("POST", "/api/devices/tav/configure", {"properties": {"输入类型": "2 - 三端"}})
        self.assertEqual(status, 400, doc)
        self.assertIn("0 - 单端", doc["error"])  # the driver's own choices named
        status, doc = op.request("POST", "/api/devices/tav/form", {"properties": {"输入类型": "1 - 双端"}})
        self.assertEqual(status, 200, doc)
        self.assertEqual(len(doc["channels"]), len(before["table"]) - 8)  # 8 differential inputs, not 16
        status, doc = op.request("POST", "/api/devices/tav/configure", {"properties": {"输入类型": "1 - 双端"}})
        self.assertEqual((status, doc["restarted"]), (200, ["tav"]), doc)
        after = lib.wait_for("tav running again", lambda: (lambda d: d if d["state"] == "running" and
                             d["pid"] != before["pid"] and d["table"] else None)(op.request("GET", "/api/devices/tav")[1]))
        self.assertEqual(len(after["table"]), len(before["table"]) - 8)
        # The device restarted from the console holds nothing of it: no socket of the console's.
        fds = [os.readlink(f"/proc/{after['pid']}/fd/{fd}") for fd in os.listdir(f"/proc/{after['pid']}/fd")]
        self.assertFalse([fd for fd in fds if fd.startswith("socket:")], fds)
        self.assertIn("op: configured tav (输入类型=1 - 双端)", "".join(self.up.log))
        # Back as it was, for the other tests.
        op.request("POST", "/api/devices/tav/configure", {"properties": {"输入类型": "0 - 单端"}})
        lib.wait_for("tav running again", lambda: (lambda d: d["state"] == "running" and len(d["table"]) == len(
            before["table"]))(op.request("GET", "/api/devices/tav")[1]))

    def test_add_and_remove_a_device(self):
        op = Client(self.up.url)
        op.login("op")
        status, doc = op.request("POST", "/api/devices", {"name": "tav", "board": "marvost"})
        self.assertEqual(status, 400, doc)
        self.assertIn("already", doc["error"])
        status, doc = op.request("POST", "/api/devices", {"name": "mar9", "board": "nosuchboard"})
        self.assertEqual(status, 400, doc)
        self.assertIn("no board", doc["error"])
        status, doc = op.request("POST", "/api/devices", {"name": "mar9", "board": "marvost", "cycle_ms": 200})
        self.assertEqual(status, 200, doc)
        lib.wait_for("mar9 running", lambda: [d for d in op.request("GET", "/api/devices")[1]["devices"]
                                              if d["name"] == "mar9" and d["state"] == "running"])
        shown = json.loads(lib.varnhost("project", "show", self.project, "--json").stdout)
        self.assertEqual([d["cycle_ms"] for d in shown["devices"] if d["name"] == "mar9"], [200])
        status, doc = op.request("DELETE", "/api/devices/mar9")
        self.assertEqual(status, 200, doc)
        self.assertEqual(op.request("GET", "/api/devices/mar9")[0], 404)
        self.assertFalse(os.path.exists(os.path.join(self.project, "devices", "mar9.settings")))
        log = "".join(self.up.log)
        self.assertIn("op: added mar9 (marvost)", log)
        self.assertIn("op: removed mar9", log)

    def test_logout_ends_the_session(self):
        op = Client(self.up.url)
        op.login("op")
        self.assertEqual(op.request("POST", "/api/logout", {})[0], 200)
        self.assertEqual(op.request("GET", "/api/devices", headers={"Cookie": ""})[0], 401)

    def test_session_cookie_attributes(self):
        op = Client(self.up.url)
        status, _, headers = op.request("POST", "/api/login", {"user": "op", "password": lib.PASSWORDS["op"]},
                                        raw=True)
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"]
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertNotIn("Secure", cookie)  # plain HTTP here


class FailedLogins(unittest.TestCase):
    """A failed login makes the next wait: for that user, and from that address, doubling."""

    def test_slowed_down(self):
        project = lib.make_project([("mar", "marvost", [])])
        up = Up(project)
        try:
            c = Client(up.url)
            status, doc = c.login("op", "wrong password")
            self.assertEqual(status, 401)
            self.assertGreaterEqual(doc["retry_after_ms"], 900)
            # The right password, at once, is not even checked.
            started = time.monotonic()
            status, doc = c.login("op")
            self.assertEqual(status, 429, doc)
            # Another user from the same address waits too; the wait blocks no other request.
            self.assertEqual(c.login("view")[0], 429)
            time.sleep(doc["retry_after_ms"] / 1000 + 0.1)
            status, doc = c.login("op", "wrong again")
            self.assertEqual(status, 401)
            self.assertGreaterEqual(doc["retry_after_ms"], 1900)  # doubled
            time.sleep(doc["retry_after_ms"] / 1000 + 0.1)
            self.assertEqual(c.login("op")[0], 200)
            self.assertGreaterEqual(time.monotonic() - started, 3.0)
            # A success forgets the failures.
            self.assertEqual(Client(up.url).login("view")[0], 200)
            self.assertIn("a failed login as op from 127.0.0.1", "".join(up.log))
        finally:
            up.stop()
            lib.remove(project)


class Tls(unittest.TestCase):
    def test_https_with_the_projects_certificate(self):
        project = lib.make_project([("mar", "marvost", [])])
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                            "-days", "2", "-keyout", os.path.join(project, "console.key"),
                            "-out", os.path.join(project, "console.crt")], check=True, capture_output=True)
            toml = os.path.join(project, "project.toml")
            with open(toml) as f:
                text = f.read()
            with open(toml, "w") as f:
                f.write(text.replace("[runtime]\n", '[runtime]\ntls_cert = "console.crt"\ntls_key = "console.key"\n', 1))
            up = Up(project)
            try:
                self.assertTrue(up.url.startswith("https://127.0.0.1:"), up.url)
                c = Client(up.url, insecure=True)
                status, _, headers = c.request("POST", "/api/login",
                                               {"user": "op", "password": lib.PASSWORDS["op"]}, raw=True)
                self.assertEqual(status, 200)
                self.assertIn("; Secure", headers["Set-Cookie"])
            finally:
                up.stop()
        finally:
            lib.remove(project)


class UsersFile(unittest.TestCase):
    def test_passwd_writes_mode_0600_and_up_refuses_a_readable_file(self):
        project = lib.make_project([("mar", "marvost", [])])
        try:
            path = os.path.join(project, "users.json")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path) as f:
                text = f.read()
            self.assertIn("$argon2id$", text)
            self.assertNotIn(lib.PASSWORDS["op"], text)
            # A changed password keeps the role, and the file its mode, under any umask.
            old = os.umask(0)
            try:
                lib.varnhost("project", "passwd", project, "op", stdin="another-secret\n")
            finally:
                os.umask(old)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path) as f:
                self.assertIn('"role": "operator"', f.read())
            for args, stdin, why in [(["op"], "short\n", "8 to 1024 characters"),
                                     (["op", "--role", "admin"], "long-enough-1\n", "--role"),
                                     (["bad name"], "long-enough-1\n", "user name"),
                                     (["op"], "", "no password")]:
                with self.subTest(args=args):
                    run = lib.varnhost("project", "passwd", project, *args, stdin=stdin, check=False)
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(why, run.stderr)
            os.chmod(path, 0o644)
            run = subprocess.run([lib.VARNHOST, "up", project, "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0"],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("has mode 0644", run.stderr)
        finally:
            lib.remove(project)

    def test_a_project_without_users_serves_only_how_to_add_one(self):
        project = lib.make_project([("mar", "marvost", [])], users=False)
        up = Up(project)
        try:
            c = Client(up.url)
            for path in ["/", "/login", "/api/devices", "/static/device.js"]:
                with self.subTest(path=path):
                    status, body, _ = c.request("GET", path, raw=True)
                    self.assertEqual(status, 503)
                    self.assertIn(b"varnhost project passwd", body)
            self.assertEqual(c.login("op")[0], 503)
            # The first user counts at once.
            lib.varnhost("project", "passwd", project, "op", "--role", "operator", stdin=lib.PASSWORDS["op"] + "\n")
            self.assertEqual(c.login("op")[0], 200)
        finally:
            up.stop()
            lib.remove(project)


if __name__ == "__main__":
    lib.VARNHOST = sys.argv.pop(1)
    unittest.main()

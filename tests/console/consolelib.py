"""A project for the console's tests, and varnhost up serving it on free loopback ports."""

import http.cookiejar
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

VARNHOST = os.environ.get("VARNHOST", "")
PASSWORDS = {"op": "operator-secret-1", "view": "viewer-secret-1"}


def varnhost(*args, stdin=None, check=True):
    run = subprocess.run([VARNHOST, *args], input=stdin, capture_output=True, text=True, timeout=120)
    if check and run.returncode != 0:
        raise AssertionError(f"varnhost {' '.join(args)} ended {run.returncode}: {run.stderr.strip()}")
    return run


def make_project(devices, users=True):
    """A new project folder with the devices ((name, board, [project add options])) and two users."""
    root = tempfile.mkdtemp(prefix="varn-console-")
    varnhost("project", "new", root)
    for name, board, options in devices:
        varnhost("project", "add", root, name, "--board", board, "--cycle", "100", *options)
    if users:
        varnhost("project", "passwd", root, "op", "--role", "operator", stdin=PASSWORDS["op"] + "\n")
        varnhost("project", "passwd", root, "view", "--role", "viewer", stdin=PASSWORDS["view"] + "\n")
    return root


class Up:
    """varnhost up DIR on 127.0.0.1, any free ports; stopped (SIGTERM, then killed) by stop()."""

    def __init__(self, project, trace=None, extra=()):
        args = [VARNHOST, "up", project, "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0", *extra]
        if trace:
            args += ["--trace", trace]
        self.log = []
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = None
        deadline = time.time() + 60
        while self.url is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("varnhost up ended before its console listened: " + self.proc.stderr.read())
            m = re.search(r"the console on (https?://\S+)", line)
            if m:
                self.url = m.group(1)
            if time.time() > deadline:
                raise AssertionError("varnhost up did not say where its console is")
        threading.Thread(target=self._drain, args=(self.proc.stderr,), daemon=True).start()
        threading.Thread(target=self._drain, args=(self.proc.stdout,), daemon=True).start()

    def _drain(self, stream):
        for line in stream:
            self.log.append(line)

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class Client:
    """A browser-like client: its cookies, the session's CSRF token, JSON in and out."""

    def __init__(self, base, insecure=False):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        handlers = [urllib.request.HTTPCookieProcessor(self.jar), NoRedirect()]
        if insecure:  # the test's own self-signed certificate
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            handlers.append(urllib.request.HTTPSHandler(context=context))
        self.opener = urllib.request.build_opener(*handlers)
        self.csrf = None

    def request(self, method, path, body=None, headers=None, csrf=True, raw=False):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        h = {"Content-Type": "application/json"} if data is not None else {}
        if csrf and self.csrf and method != "GET":
            h["X-CSRF-Token"] = self.csrf
        h.update(headers or {})
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        try:
            with self.opener.open(req, timeout=120) as res:
                status, text, hdrs = res.status, res.read(), res.headers
        except urllib.error.HTTPError as e:
            status, text, hdrs = e.code, e.read(), e.headers
        if raw:
            return status, text, hdrs
        try:
            doc = json.loads(text)
        except ValueError:
            doc = text.decode(errors="replace")
        return status, doc

    def login(self, user, password=None):
        status, doc = self.request("POST", "/api/login", {"user": user, "password": password or PASSWORDS[user]})
        if status == 200:
            self.csrf = doc["csrf"]
        return status, doc


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def wait_for(what, predicate, seconds=60, every=0.2):
    deadline = time.time() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)

#!/usr/bin/env python3
"""varnhost up as a Sparkplug B edge node on a real broker: Debian's mosquitto started here on free
loopback ports (a password file, a TLS listener with a CA made here with openssl), mosquitto_sub for
the raw topics, and the payload schema compiled with protoc for python3-protobuf as the decoder.

Usage: sparkplug_broker_test.py VARNHOST DIST_DIR GENERATED_DIR [unittest arguments]
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VARNHOST, DIST, GENERATED = sys.argv[1:4]
sys.path.insert(0, GENERATED)
import sparkplug_b_pb2  # noqa: E402  (made by the build)

USER, PASSWORD = "edge", "s3cret pass"
DOUBLE, BOOLEAN, INT64 = 10, 11, 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("waited %d s for %s" % (seconds, what))


class Broker:
    """mosquitto with a password file, a plain and a TLS listener, and a persistent store so that a
    subscriber's session outlives a restart."""

    def __init__(self, root):
        self.root = root
        self.port, self.tls_port = free_port(), free_port()
        self.passwd = os.path.join(root, "passwd")
        open(self.passwd, "w").close()
        run(["mosquitto_passwd", "-b", self.passwd, USER, PASSWORD])
        os.chmod(self.passwd, 0o600)
        self.ca = os.path.join(root, "ca.crt")
        key, cert = os.path.join(root, "server.key"), os.path.join(root, "server.crt")
        ca_key = os.path.join(root, "ca.key")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
             "-days", "2", "-subj", "/CN=varnhost test CA"])
        csr = os.path.join(root, "server.csr")
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
             "/CN=127.0.0.1"])
        ext = os.path.join(root, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", ext])
        self.conf = os.path.join(root, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root, mosquitto would become the user "mosquitto", who cannot read this folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("per_listener_settings false\nallow_anonymous false\npassword_file %s\n" % self.passwd)
            f.write("persistence true\npersistence_location %s/\nqueue_qos0_messages true\n" % root)
            f.write("max_queued_messages 0\nlog_dest file %s/mosquitto.log\n" % root)
            f.write("listener %d 127.0.0.1\n" % self.port)
            f.write("listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n" % (self.tls_port, self.ca, cert, key))
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(up, "mosquitto to listen")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Subscriber:
    """mosquitto_sub on spBv1.0/#, QoS 1 with a session of its own, every message decoded."""

    counter = 0

    def __init__(self, broker):
        Subscriber.counter += 1
        self.broker = broker
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER, "-P", PASSWORD, "-q", "1",
             "-c", "-i", "varnhost-test-sub-%d-%d" % (os.getpid(), Subscriber.counter), "-t", "spBv1.0/#",
             "-t", "probe/#", "-F", "%t %x"],
            stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Subscribed once a probe of our own comes back.

        def probed():
            publish(broker, "probe/x", b"1", qos=0)
            time.sleep(0.1)
            return any(t == "probe/x" for t, _ in self.snapshot())

        wait_for(probed, "mosquitto_sub to subscribe", 30)

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            data = bytes.fromhex(payload)
            if topic.startswith("spBv1.0/") and not topic.startswith("spBv1.0/STATE/"):
                message = sparkplug_b_pb2.Payload()
                message.ParseFromString(data)
                data = message
            with self.lock:
                self.messages.append((topic, data))

    def snapshot(self):
        with self.lock:
            return list(self.messages)

    def of(self, node, kind, device=None):
        topic = "spBv1.0/plant/%s/%s" % (kind, node) + ("/" + device if device else "")
        return [p for t, p in self.snapshot() if t == topic]

    def node_messages(self, node):
        """What the node published (the commands sent to it left out): (type, device, payload)."""
        out = []
        for t, p in self.snapshot():
            parts = t.split("/")
            if len(parts) >= 4 and parts[1] == "plant" and parts[3] == node and parts[2] not in ("NCMD", "DCMD"):
                out.append((parts[2], parts[4] if len(parts) > 4 else None, p))
        return out

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdout.close()


def publish(broker, topic, payload, qos=0):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER, "-P", PASSWORD, "-q",
                    str(qos), "-t", topic, "-s"], input=payload, check=True)


def metric_value(m):
    return m.boolean_value if m.datatype == BOOLEAN else m.double_value if m.datatype == DOUBLE else m.long_value


def bd_seq(payload):
    return [m.long_value for m in payload.metrics if m.name == "bdSeq"][0]


class Project:
    """A folder made with `varnhost project`, an [mqtt] table appended, and its `varnhost up`."""

    def __init__(self, root, name, node, devices, broker, url=None, extra=""):
        self.dir = os.path.join(root, name)
        self.traces = os.path.join(root, name + "-traces")
        self.devices = devices
        run([VARNHOST, "project", "new", self.dir])
        for d in devices:
            args = [VARNHOST, "project", "add", self.dir, d["name"], "--board", d["board"], "--build", "x86",
                    "--cycle", str(d.get("cycle", 100)), "--unit", str(d["unit"])]
            for i in d.get("inputs", []):
                args += ["--input", i]
            run(args)
        self.password_file = os.path.join(self.dir, "mqtt.password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o600)
        url = url or "mqtt://127.0.0.1:%d" % broker.port
        with open(os.path.join(self.dir, "project.toml"), "a") as f:
            f.write('\n[mqtt]\nurl = "%s"\nuser = "%s"\npassword_file = "mqtt.password"\n' % (url, USER))
            f.write('group_id = "plant"\nedge_node_id = "%s"\n%s' % (node, extra))
        self.process = None

    def up(self, run=""):
        self.stderr = open(os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + run + ".stderr"), "w+")
        self.process = subprocess.Popen([VARNHOST, "up", self.dir, "--modbus", "127.0.0.1:0", "--trace",
                                         self.traces + run], stdout=subprocess.DEVNULL, stderr=self.stderr)
        return self

    def passes(self, device, run=""):
        with open(os.path.join(self.traces + run, device + ".jsonl")) as trace:
            return sum(1 for line in trace if '"call":"SvrCollectDevData"' in line)

    def stored(self):
        return int(subprocess.run(["sqlite3", os.path.join(self.dir, "mqtt-store.sqlite"),
                                   "SELECT count(*) FROM rows"], stdout=subprocess.PIPE, text=True,
                                  check=True).stdout.strip())

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)

    def trace_writes(self, device):
        path = os.path.join(self.traces, device + ".jsonl")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                if j.get("call") == "SvrDevIOCtrl":
                    out.append(j.get("command", ""))
        return out


def run_values(device):
    """The channel table and the values of `varnhost run` after one cycle, with the same inputs."""
    word = device["board"][0].upper() + device["board"][1:]
    args = [VARNHOST, "run", os.path.join(DIST, word + "E.drv"), "--board", device["board"], "--cycles", "2",
            "--json"]
    for i in device.get("inputs", []):
        args += ["--input", i]
    answer = json.loads(run(args).stdout)
    return answer["channels"], answer["cycles"]


def check_seq(test, messages):
    """Every message of one node after its NBIRTH: seq one more than the last, 255 then 0."""
    last = None
    for kind, device, payload in messages:
        if kind == "NDEATH":
            test.assertFalse(payload.HasField("seq"))
            last = None
            continue
        test.assertTrue(payload.HasField("seq"), kind)
        if kind == "NBIRTH":
            test.assertEqual(payload.seq, 0)
        elif last is not None:
            test.assertEqual(payload.seq, (last + 1) % 256, "%s %s after seq %d" % (kind, device, last))
        last = payload.seq


class SparkplugEdgeNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="varnhost-sparkplug-")
        cls.broker = Broker(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        if not os.environ.get("KEEP"):
            shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.subscriber = Subscriber(self.broker)
        self.projects = []

    def tearDown(self):
        for p in self.projects:
            if p.process and p.process.poll() is None:
                p.process.kill()
                p.process.wait()
            if p.process:
                p.stderr.close()
        self.subscriber.close()

    def project(self, name, node, devices, **kw):
        p = Project(self.root, name, node, devices, self.broker, **kw)
        self.projects.append(p)
        return p

    def births(self, node, devices, count=1):
        s = self.subscriber
        wait_for(lambda: len(s.of(node, "NBIRTH")) >= count and
                 all(len(s.of(node, "DBIRTH", d)) >= count for d in devices), "%s's births" % node)

    def test_births_data_commands_rebirth_and_kill(self):
        tav = {"name": "tav", "board": "tavrel", "unit": 1, "inputs": ["ad0=1.25", "ad1=-0.5", "counter0_hz=5000"]}
        da = {"name": "da", "board": "fenraux", "unit": 2}
        p = self.project("one", "cab1", [tav, da]).up()
        self.births("cab1", ["tav", "da"])
        s = self.subscriber
        nbirth = s.of("cab1", "NBIRTH")[0]
        self.assertEqual(nbirth.seq, 0)
        names = {m.name: m for m in nbirth.metrics}
        self.assertEqual(names["bdSeq"].datatype, INT64)
        self.assertEqual(names["Node Control/Rebirth"].datatype, BOOLEAN)
        self.assertFalse(names["Node Control/Rebirth"].boolean_value)

        # Each DBIRTH: every channel as `varnhost run` names it, Double or Boolean, unit and index as
        # properties, and the values of a pass; a channel steady in run never moves in DDATA.
        for d in (tav, da):
            channels, cycles = run_values(d)
            birth = s.of("cab1", "DBIRTH", d["name"])[0]
            metrics = [m for m in birth.metrics if m.name != "Device/State"]
            self.assertEqual([m.name for m in metrics], [c["name"] for c in channels])
            for m, c in zip(metrics, channels):
                self.assertEqual(m.datatype, BOOLEAN if "digital" in c["kind"] else DOUBLE, c)
                props = dict(zip(m.properties.keys, m.properties.values))
                self.assertEqual(props["channel"].int_value, c["index"])
                if c["unit"]:
                    self.assertEqual(props["unit"].string_value, c["unit"])
            steady = [i for i in range(len(channels)) if cycles[0]["values"][i] == cycles[1]["values"][i]]
            for i in steady:
                self.assertAlmostEqual(float(metric_value(metrics[i])), cycles[0]["values"][i], places=6,
                                       msg="%s %s" % (d["name"], channels[i]["name"]))
            state = [m for m in birth.metrics if m.name == "Device/State"][0]
            self.assertEqual(state.string_value, "running")
        wait_for(lambda: len(s.of("cab1", "DDATA", "tav")) >= 3, "tav's DDATA")
        tav_birth = s.of("cab1", "DBIRTH", "tav")[0]
        steady_aliases = {m.alias for i, m in enumerate(tav_birth.metrics)
                          if i < len(run_values(tav)[0]) and
                          run_values(tav)[1][0]["values"][i] == run_values(tav)[1][1]["values"][i]}
        for ddata in s.of("cab1", "DDATA", "tav"):
            for m in ddata.metrics:
                self.assertNotIn(m.alias, steady_aliases)
                self.assertFalse(m.is_historical)

        # DCMD to the D/A: carried out once, through the device's write queue; one to an input is
        # ignored with a line.
        da_birth = s.of("cab1", "DBIRTH", "da")[0]
        out = [m for m in da_birth.metrics
               if dict(zip(m.properties.keys, m.properties.values)).get("writable") is not None and
               dict(zip(m.properties.keys, m.properties.values))["writable"].boolean_value and
               m.datatype == DOUBLE][0]
        index = dict(zip(out.properties.keys, out.properties.values))["channel"].int_value
        command = sparkplug_b_pb2.Payload(timestamp=int(time.time() * 1000))
        command.metrics.add(name=out.name, datatype=DOUBLE, double_value=2.5)
        publish(self.broker, "spBv1.0/plant/DCMD/cab1/da", command.SerializeToString())
        to_input = sparkplug_b_pb2.Payload(timestamp=int(time.time() * 1000))
        to_input.metrics.add(name=tav_birth.metrics[0].name, datatype=DOUBLE, double_value=1.0)
        publish(self.broker, "spBv1.0/plant/DCMD/cab1/tav", to_input.SerializeToString())
        wait_for(lambda: p.trace_writes("da"), "the D/A write in the trace")
        wait_for(lambda: "is an input and cannot be written; ignored" in p.log(), "the ignored command's line")

        # A rebirth: NBIRTH again with seq 0 and the same bdSeq, every DBIRTH with the same definitions.
        rebirth = sparkplug_b_pb2.Payload(timestamp=int(time.time() * 1000))
        rebirth.metrics.add(name="Node Control/Rebirth", datatype=BOOLEAN, boolean_value=True)
        publish(self.broker, "spBv1.0/plant/NCMD/cab1", rebirth.SerializeToString())
        self.births("cab1", ["tav", "da"], count=2)
        second = s.of("cab1", "NBIRTH")[1]
        self.assertEqual(second.seq, 0)
        self.assertEqual(bd_seq(second), bd_seq(nbirth))
        for d in ("tav", "da"):
            first, again = s.of("cab1", "DBIRTH", d)[:2]
            self.assertEqual([(m.name, m.alias, m.datatype) for m in first.metrics],
                             [(m.name, m.alias, m.datatype) for m in again.metrics])

        # kill -9: the broker gives the will, the NDEATH of the NBIRTH's bdSeq.
        time.sleep(1)
        p.process.kill()
        p.process.wait()
        wait_for(lambda: s.of("cab1", "NDEATH"), "the NDEATH")
        death = s.of("cab1", "NDEATH")[0]
        self.assertEqual(bd_seq(death), bd_seq(nbirth))
        self.assertFalse(death.HasField("seq"))
        messages = s.node_messages("cab1")
        check_seq(self, messages)
        # Each device's DBIRTH before any of its DDATA.
        born = set()
        for kind, device, _ in messages:
            if kind == "DBIRTH":
                born.add(device)
            if kind == "DDATA":
                self.assertIn(device, born)
        self.assertEqual(p.trace_writes("da"), ["VARN_WRITE(%d=2.5)" % index])

    def test_outage_store_and_forward(self):
        tav = {"name": "tav", "board": "tavrel", "unit": 1, "inputs": ["ad0=1.25", "counter0_hz=5000"]}
        p = self.project("outage", "cab9", [tav]).up()
        self.births("cab9", ["tav"])
        s = self.subscriber
        wait_for(lambda: len(s.of("cab9", "DDATA", "tav")) >= 5, "data before the outage")
        self.broker.stop()
        stopped = time.time()
        time.sleep(10)
        self.broker.start()
        restarted = time.time()
        wait_for(lambda: len(s.of("cab9", "NBIRTH")) >= 2, "the node's new session", 90)

        def live():
            after = s.node_messages("cab9")
            starts = [i for i, (k, _, _) in enumerate(after) if k == "NBIRTH"]
            return any(k == "DDATA" and not p_.metrics[0].is_historical for k, _, p_ in after[starts[1]:])

        wait_for(live, "live data after the outage", 90)
        self.assertEqual(p.stop(), 0)
        wait_for(lambda: s.of("cab9", "NDEATH"), "the NDEATH of the end")
        messages = s.node_messages("cab9")
        check_seq(self, messages)
        self.assertEqual([bd_seq(x) for x in s.of("cab9", "NBIRTH")][1], bd_seq(s.of("cab9", "NBIRTH")[0]) + 1)
        # Every pass's data, in order, none twice; those made while the broker was away historical.
        stamps, during = [], 0
        for ddata in s.of("cab9", "DDATA", "tav"):
            stamp = ddata.metrics[0].timestamp
            stamps.append(stamp)
            if stopped * 1000 + 500 < stamp < restarted * 1000 - 500:
                during += 1
                self.assertTrue(all(m.is_historical for m in ddata.metrics))
        self.assertEqual(stamps, sorted(set(stamps)))
        self.assertGreater(during, 0)
        # None lost: each pass of the device's trace (its counter moves every pass) arrived, as a
        # DDATA or in a DBIRTH, or is still in the store (made after the session's NDEATH).
        delivered = set(stamps)
        for birth in s.of("cab9", "DBIRTH", "tav"):
            delivered |= {m.timestamp for m in birth.metrics if m.name != "Device/State"}
        self.assertEqual(len(delivered) + p.stored(), p.passes("tav"))

    def test_runtime_restart_while_the_broker_is_away(self):
        tav = {"name": "tav", "board": "tavrel", "unit": 1, "inputs": ["ad0=1.25", "counter0_hz=5000"]}
        p = self.project("restart", "cab8", [tav]).up()
        self.births("cab8", ["tav"])
        s = self.subscriber
        wait_for(lambda: len(s.of("cab8", "DDATA", "tav")) >= 3, "data before the outage")
        self.broker.stop()
        time.sleep(3)
        self.assertEqual(p.stop(), 0)  # its data wait in the store
        kept = p.stored()
        self.assertGreater(kept, 0)
        self.broker.start()
        p.up("-again")
        wait_for(lambda: len(s.of("cab8", "NBIRTH")) >= 2, "the next run's births")
        wait_for(lambda: p.stored() < 3, "the store to drain")
        time.sleep(1)
        self.assertEqual(p.stop(), 0)
        check_seq(self, s.node_messages("cab8"))
        births = s.of("cab8", "NBIRTH")
        self.assertEqual(bd_seq(births[-1]), bd_seq(births[0]) + 1)  # the next connection's
        stamps = [d.metrics[0].timestamp for d in s.of("cab8", "DDATA", "tav")]
        self.assertEqual(stamps, sorted(set(stamps)))
        delivered = set(stamps)
        for birth in s.of("cab8", "DBIRTH", "tav"):
            delivered |= {m.timestamp for m in birth.metrics if m.name != "Device/State"}
        self.assertEqual(len(delivered) + p.stored(), p.passes("tav") + p.passes("tav", "-again"))
        # What the first run kept came after the second run's births, historical.
        second = [i for i, (k, _, _) in enumerate(s.node_messages("cab8")) if k == "NBIRTH"][1]
        historical = [x for k, _, x in s.node_messages("cab8")[second:] if k == "DDATA" and x.metrics[0].is_historical]
        self.assertGreaterEqual(len(historical), kept)

    def test_three_edge_nodes_one_consumer(self):
        nodes = ["cab21", "cab22", "cab23"]
        for n, node in enumerate(nodes):
            self.project("many%d" % n, node, [{"name": "press", "board": "tavrel", "unit": 1, "cycle": 200,
                                               "inputs": ["ad0=%d" % (n + 1)]}]).up()
        for node in nodes:
            self.births(node, ["press"])
        for p in self.projects:
            self.assertEqual(p.stop(), 0)
        for node in nodes:
            wait_for(lambda: self.subscriber.of(node, "NDEATH"), node + "'s NDEATH")
            check_seq(self, self.subscriber.node_messages(node))

    def test_tls_and_the_password_file(self):
        tav = {"name": "tav", "board": "tavrel", "unit": 1, "inputs": ["ad0=1"]}
        p = self.project("tls", "cab31", [tav], url="mqtts://127.0.0.1:%d" % self.broker.tls_port,
                         extra='ca_file = "%s"\n' % self.broker.ca)
        p.up()
        self.births("cab31", ["tav"])
        self.assertEqual(p.stop(), 0)
        # A password file others may read is refused, in one line, before anything runs.
        os.chmod(p.password_file, 0o644)
        refused = subprocess.run([VARNHOST, "up", p.dir, "--modbus", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("may be read by others (mode 0644)", refused.stderr)
        self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
        # --mqtt names another broker: a wrong URL is refused the same way.
        os.chmod(p.password_file, 0o600)
        bad = subprocess.run([VARNHOST, "up", p.dir, "--modbus", "127.0.0.1:0", "--mqtt", "http://x"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("mqtt://HOST[:PORT]", bad.stderr)
        # A project without an [mqtt] table runs with --mqtt as group "varnhost", its folder's name the
        # edge node (this broker wants a user, so it goes no further than trying).
        bare = os.path.join(self.root, "bare")
        run([VARNHOST, "project", "new", bare])
        run([VARNHOST, "project", "add", bare, "tav", "--board", "tavrel", "--build", "x86", "--unit", "1"])
        log = open(os.path.join(self.root, "bare.stderr"), "w+")
        up = subprocess.Popen([VARNHOST, "up", bare, "--modbus", "127.0.0.1:0", "--http", "off", "--mqtt",
                               "mqtt://127.0.0.1:%d" % self.broker.port], stdout=subprocess.DEVNULL, stderr=log)
        try:
            wait_for(lambda: "as varnhost/bare" in open(log.name).read(), "the edge node's line")
            up.send_signal(signal.SIGTERM)
            self.assertEqual(up.wait(timeout=60), 0)
        finally:
            if up.poll() is None:
                up.kill()
                up.wait()
            log.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)

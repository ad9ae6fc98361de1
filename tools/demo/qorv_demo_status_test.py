#!/usr/bin/env python3
"""The demo's `status` against real processes of a stack's state folder.

The ONVIF camera's parts as the demo runs them (the tests' fake ONVIF
camera and GStreamer's RTSP server for its stream), the GB28181 camera's
SIP side as the demo runs it (sipp with the gateway tests' answers), a real
Redis with the gateways' records of the cameras, and a process with a long
name:

- all answering: every process "ok ... answers", the camera "online", the
  columns in line whatever the names' lengths, exit status 0;
- the camera and its stream stopped (SIGSTOP, the kernel still accepts
  their connections): both processes "NOT HEALTHY ... NOT answering" with
  the time they last answered, and the camera "NOT ANSWERING" although the
  gateway's record still says online; exit status 1;
- the GB28181 camera's sipp stopped: the camera "NOT ANSWERING" its
  DeviceStatus query, with the time it last answered, although gbsignal's
  record still says registered; exit status 1; resumed, "registered".
"""
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "qorv_demo.py")
ROOT = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(ROOT, "tests", "support")
ONVIF_DEVICE = "demoonvif001"
XDQ_DEVICE = "demoxdq0001"
GB_DEVICE = "34020000001320000001"
GB_ANSWERS = os.path.join(ROOT, "services", "gbsignal", "protocols", "gb28181", "tests", "scenarios",
                          "camera_play.xml")
LONG_NAME = "a-process-with-a-long-name"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def started(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def spawn(folder, name, args):
    """A process whose output goes to a file of its own (nothing it writes
    can fill a pipe and stop it)."""
    log = os.path.join(folder, name + ".out")
    with open(log, "w") as out:
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    p.log = log
    return p


def udp_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def wait_line(proc, pattern, timeout=60):
    """The first line of the process's output that matches `pattern`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(proc.log) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc.poll() is not None:
            raise AssertionError("%s ended before printing %r" % (proc.args[0], pattern))
        time.sleep(0.05)
    raise AssertionError("no %r within %d s" % (pattern, timeout))


class Status(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.state = os.path.join(cls.tmp.name, "state")
        for sub in ("run", "keys", "logs"):
            os.makedirs(os.path.join(cls.state, sub))
        cls.procs = {}
        password = secrets.token_hex(16)
        ports = {"redis": free_port(), "extgate_api": free_port()}
        # Redis, with the record extgate writes of its cameras.
        redis = spawn(cls.tmp.name, "redis", ["redis-server", "--port", str(ports["redis"]), "--bind", "127.0.0.1",
                                              "--dir", cls.tmp.name, "--save", "", "--appendonly", "no",
                                              "--requirepass", password])
        cls.procs["redis"] = redis
        wait_line(redis, r"Ready to accept connections")
        env = dict(os.environ, REDISCLI_AUTH=password)
        for device in (ONVIF_DEVICE, XDQ_DEVICE, GB_DEVICE):
            subprocess.run(["redis-cli", "-p", str(ports["redis"]), "--no-auth-warning", "HSET", "QORV:" + device,
                            "device_status", "1", "login_time", str(int(time.time()))], env=env, check=True,
                           capture_output=True)
        # The GB28181 camera's SIP side: sipp answering as the demo's camera
        # does (a query MESSAGE answered 200); gbsignal's port names none.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            ports["camera_sip"] = u.getsockname()[1]
        ports["gbsignal_sip"] = free_port()
        gb = spawn(cls.tmp.name, "gbcamera", ["sipp", "-sf", GB_ANSWERS, "-t", "u1", "-i", "127.0.0.1",
                                              "-p", str(ports["camera_sip"]), "-nostdin", "-key", "dev", GB_DEVICE,
                                              "-key", "service", "34020000002000000001",
                                              "-key", "chan1", "34020000001310000001",
                                              "-key", "chan2", "34020000001310000002", "-key", "ps_camera", "true",
                                              "-key", "pidfile", os.path.join(cls.tmp.name, "ps_camera.pid")])
        cls.procs["camera"] = gb
        deadline = time.time() + 30
        while not udp_bound(ports["camera_sip"]):
            if gb.poll() is not None or time.time() > deadline:
                with open(gb.log) as f:
                    raise AssertionError("sipp did not take its port: " + f.read()[-500:])
            time.sleep(0.05)
        # The camera's stream and the camera.
        stream = spawn(cls.tmp.name, "stream", ["/usr/bin/python3", os.path.join(SUPPORT, "gst_rtsp_server.py"),
                                                "--port", "0"])
        cls.procs["onvifstream"] = stream
        ports["onvif_rtsp"] = int(wait_line(stream, r"GST_RTSP_READY port=(\d+)").group(1))
        pw = os.path.join(cls.state, "keys", "camera.password")
        with open(pw, "w") as f:
            f.write(password + "\n")
        camera = spawn(cls.tmp.name, "camera", ["/usr/bin/python3", os.path.join(SUPPORT, "fake_onvif_camera.py"),
                                                "--port", "0", "--password-file", pw,
                                                "--rtsp-base", "rtsp://127.0.0.1:%d" % ports["onvif_rtsp"]])
        cls.procs["onvifcamera"] = camera
        ports["onvif_camera"] = int(wait_line(camera, r"ONVIF_FAKE_READY port=(\d+)").group(1))
        cls.procs[LONG_NAME] = subprocess.Popen(["sleep", "600"])
        # The stack's start process.
        cls.procs["demo"] = subprocess.Popen(["sleep", "600"])

        def record(name, pid, port_names):
            with open(os.path.join(cls.state, "run", name + ".json"), "w") as f:
                json.dump({"pid": pid, "started": started(pid),
                           "ports": [["tcp", ports[n], n] for n in port_names],
                           "log": os.path.join(cls.state, "logs", name + ".log")}, f)
        record("redis", redis.pid, ["redis"])
        record("onvifstream", stream.pid, ["onvif_rtsp"])
        record("onvifcamera", camera.pid, ["onvif_camera"])
        record(LONG_NAME, cls.procs[LONG_NAME].pid, [])
        with open(os.path.join(cls.state, "run", "camera.json"), "w") as f:
            json.dump({"pid": gb.pid, "started": started(gb.pid), "ports": [["udp", ports["camera_sip"], "camera_sip"]],
                       "log": os.path.join(cls.state, "logs", "camera.log")}, f)
        with open(os.path.join(cls.state, "run", "demo.json"), "w") as f:
            json.dump({"pid": cls.procs["demo"].pid, "started": started(cls.procs["demo"].pid)}, f)
        with open(os.path.join(cls.state, "ports.json"), "w") as f:
            json.dump(ports, f)
        with open(os.path.join(cls.state, "keys", "secrets.json"), "w") as f:
            json.dump({"redis": password}, f)
        cls.runtime = os.path.join(cls.tmp.name, "runtime")

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs.values():
            try:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait(10)
            except OSError:
                pass
        cls.tmp.cleanup()

    def status(self):
        r = subprocess.run(["/usr/bin/python3", SCRIPT, "status", "--state", self.state], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
        rows = {}
        for line in r.stdout.splitlines():
            words = line.split()
            if line.startswith("  ") and words:
                rows[words[0]] = line
        return r, rows

    def column(self, line, word):
        return line.index(" " + word) + 1

    def test_1_every_part_answering(self):
        r, rows = self.status()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in ("redis", "onvifstream", "onvifcamera"):
            self.assertRegex(rows.get(name, ""), r"^  %s +ok +pid \d+ +\d+/tcp answers \(\d+ ms\)$" % name, r.stdout)
        self.assertRegex(rows.get(LONG_NAME, ""), r" ok +pid \d+ +\(no port\)$")
        # One column for the states, whatever the names' lengths.
        self.assertEqual(len({self.column(rows[n], "ok") for n in ("redis", "onvifcamera", LONG_NAME)}), 1, r.stdout)
        self.assertRegex(rows.get(ONVIF_DEVICE, ""), r" online +ONVIF camera: online at extgate.*; "
                                                     r"camera answers \(\d+ ms\); stream answers \(\d+ ms\)$", r.stdout)
        self.assertRegex(rows.get(GB_DEVICE, ""), r" registered +GB28181 camera: registered at gbsignal.*; "
                                                  r"SIP answers a DeviceStatus query \(\d+ ms\)$", r.stdout)

    def test_2_stopped_camera_and_stream_are_not_answering(self):
        stopped = [self.procs["onvifstream"], self.procs["onvifcamera"]]
        for p in stopped:
            p.send_signal(signal.SIGSTOP)
        try:
            r, rows = self.status()
        finally:
            for p in stopped:
                p.send_signal(signal.SIGCONT)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for name in ("onvifstream", "onvifcamera"):
            self.assertRegex(rows.get(name, ""), r" NOT HEALTHY +pid \d+ +\d+/tcp NOT answering \(no answer in 2 s\); "
                                                 r"last answered \d\d:\d\d:\d\d, \d+ s ago$", r.stdout)
        self.assertRegex(rows.get("redis", ""), r" ok +pid")
        # The gateway's record still says online; the camera does not answer.
        self.assertRegex(rows.get(ONVIF_DEVICE, ""), r" NOT ANSWERING +ONVIF camera: online at extgate.*; "
                                                     r"camera NOT answering .*; stream NOT answering ", r.stdout)
        # Once they go on, they answer again.
        r, rows = self.status()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(rows.get(ONVIF_DEVICE, ""), r" online ")

    def test_3_stopped_gb_camera_is_not_answering(self):
        camera = self.procs["camera"]
        self.assertEqual(self.status()[0].returncode, 0)  # it answered once: the time it last did is known
        camera.send_signal(signal.SIGSTOP)
        try:
            r, rows = self.status()
        finally:
            camera.send_signal(signal.SIGCONT)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        # gbsignal's record still says registered; the camera does not
        # answer its query.
        self.assertRegex(rows.get(GB_DEVICE, ""), r" NOT ANSWERING +GB28181 camera: registered at gbsignal.*; "
                                                  r"SIP NOT answering \(no answer to a DeviceStatus query in 3 s\); "
                                                  r"last answered \d\d:\d\d:\d\d, \d+ s ago$", r.stdout)
        r, rows = self.status()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(rows.get(GB_DEVICE, ""), r" registered +GB28181 camera: registered at gbsignal.*; "
                                                  r"SIP answers a DeviceStatus query", r.stdout)


if __name__ == "__main__":
    unittest.main()

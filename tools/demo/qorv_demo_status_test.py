#!/usr/bin/env python3
"""The demo's `status` against real processes of a stack's state folder.

The ONVIF camera's parts as the demo runs them (the tests' fake ONVIF
camera and GStreamer's RTSP server for its stream), a real Redis with the
gateway's record of the camera, and a process with a long name:

- all answering: every process "ok ... answers", the camera "online", the
  columns in line whatever the names' lengths, exit status 0;
- the camera and its stream stopped (SIGSTOP, the kernel still accepts
  their connections): both processes "NOT HEALTHY ... NOT answering" with
  the time they last answered, and the camera "NOT ANSWERING" although the
  gateway's record still says online; exit status 1.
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
        for device in (ONVIF_DEVICE, XDQ_DEVICE):
            subprocess.run(["redis-cli", "-p", str(ports["redis"]), "--no-auth-warning", "HSET", "QORV:" + device,
                            "device_status", "1", "login_time", str(int(time.time()))], env=env, check=True,
                           capture_output=True)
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


if __name__ == "__main__":
    unittest.main()

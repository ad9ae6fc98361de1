#!/usr/bin/python3
"""Soak: the live road under legitimate viewers and hostile clients for a long time.

    bench/soak.py [--minutes 30] [--cameras 50] [--viewers 1000] [--hostile 8]
                  [--build build/bench] [--state DIR] [--keep]

Brings up the demo's stack (Redis, KeldAgent, devgate, psgate, playhub, the
stand-in unitdesk) on free ports in a fresh state folder, asks for the RTMP
play URL of --cameras simulated GB28181 cameras (each one a ps_camera that
the stand-in unitdesk starts when psgate asks for its media), and spreads
--viewers legitimate players over them (bench/rtmp_load, one process per
camera, joining slowly).  Beside them --hostile clients run for the whole
time, each from a loopback address of its own (127.0.0.2, 127.0.0.3, ...;
the viewers all come from 127.0.0.1), going round these roles and
reconnecting after each:

- RTMP command flood: play with a valid token, then FCSubscribe commands
  without ever reading;
- RTSP request flood: DESCRIBE, SETUP, PLAY with a valid token, then
  GET_PARAMETER without reading;
- slow reader: play with a valid token and a tiny receive buffer, never read;
- garbage: random bytes to every TCP port of the stack and datagrams to
  psgate's media ports;
- connection storm: 500 connections to playhub's HTTP and RTMP ports, held
  a few seconds without a byte, then closed;
- Tolm heartbeat flood: a viewer of psgate's Tolm port with a valid token
  that sends heartbeats without reading (bench/tolm_flood).

Every 10 s the resident memory and CPU time of each server and the size of
the logs are written to STATE/soak.csv.  At the end it prints, per server,
the resident memory 5 minutes in (a third of a shorter run), its largest
value after that and its last, the logs'
size, and how many viewers kept their rate (at least 99 % of the frames they
should have had in the window after their join, as rtmp_load counts them).
Targets: resident memory flat within 10 % after the first 5 minutes, every
legitimate viewer at its rate, logs under 100 MB.

The build must hold Release programs: bench/run.sh (or `cmake -S . -B
build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON` and `ninja -C
build/bench playhub psgate devgate KeldAgent KeldTools ps_camera_tool
unitdesk_standin rtmp_load tolm_flood`) makes them.  Run by hand, not a CTest test.
"""

import argparse
import hashlib
import hmac
import json
import os
import random
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "demo"))
import qorv_demo  # noqa: E402  (the demo's stack, reused as it is)

SERVERS = ("playhub", "psgate", "devgate")


# ---- a minimal RTMP player, enough to be a legitimate-looking attacker ----

def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(v):
    return b"\x00" + struct.pack(">d", v)


def amf_key(k):
    b = k.encode()
    return struct.pack(">H", len(b)) + b


def chunked(cid, mtype, stream_id, payload, size=128):
    out = bytearray()
    first = True
    for off in range(0, max(len(payload), 1), size):
        part = payload[off:off + size]
        if first:
            out += bytes([cid & 0x3F]) + b"\x00\x00\x00" + len(payload).to_bytes(3, "big") + bytes([mtype])
            out += struct.pack("<I", stream_id)
            first = False
        else:
            out += bytes([0xC0 | (cid & 0x3F)])
        out += part
    return bytes(out)


def rtmp_play(url, rcvbuf=None, timeout=10, source=None):
    """Connects (from address `source` when given), handshakes and plays
    `url`; the socket, or None."""
    u = urllib.parse.urlsplit(url)
    app, _, name = u.path.lstrip("/").partition("/")
    if u.query:
        name += "?" + u.query
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    try:
        if source:
            s.bind((source, 0))
        s.connect((u.hostname, u.port or 1935))
        s.sendall(b"\x03" + bytes(1536))
        got = b""
        while len(got) < 3073:
            b = s.recv(3073 - len(got))
            if not b:
                raise OSError("closed in the handshake")
            got += b
        s.sendall(got[1:1537])
        tc = "rtmp://%s:%d/%s" % (u.hostname, u.port or 1935, app)
        connect = (amf_string("connect") + amf_number(1) + b"\x03" + amf_key("app") + amf_string(app) +
                   amf_key("tcUrl") + amf_string(tc) + b"\x00\x00\x09")
        s.sendall(chunked(3, 20, 0, connect))
        s.sendall(chunked(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
        s.sendall(chunked(8, 20, 1, amf_string("play") + amf_number(4) + b"\x05" + amf_string(name) +
                          amf_number(-2000)))
        return s
    except OSError:
        s.close()
        return None


# ---- hostile roles ----

class Hostile(threading.Thread):
    """One hostile client.  Each one connects from a loopback address of its
    own (127.0.0.2, 127.0.0.3, ...), as attackers come from addresses other
    than the viewers' (all on 127.0.0.1): the servers' caps per address must
    stop an attacker without touching the viewers."""

    def __init__(self, index, stack, urls, media_ports, stop, counts):
        super().__init__(daemon=True)
        self.index = index
        self.source = "127.0.0.%d" % (2 + index % 250)
        self.stack = stack
        self.urls = urls
        self.media_ports = media_ports
        self.stop = stop
        self.counts = counts
        self.rng = random.Random(index)

    def connect(self, port, timeout):
        return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(self.source, 0))

    def count(self, role):
        self.counts[role] = self.counts.get(role, 0) + 1

    def run(self):
        roles = [self.rtmp_command_flood, self.rtsp_request_flood, self.slow_reader, self.garbage,
                 self.connection_storm, self.tolm_ping_flood]
        k = self.index
        while not self.stop.is_set():
            try:
                roles[k % len(roles)]()
            except OSError:
                pass
            k += 1

    def flood(self, s, message, seconds):
        s.setblocking(False)
        end = time.time() + seconds
        while time.time() < end and not self.stop.is_set():
            try:
                s.send(message)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                return  # closed by the server: what it should do

    def rtmp_command_flood(self):
        s = rtmp_play(self.rng.choice(self.urls), source=self.source)
        if s is None:
            return
        self.count("rtmp_command_flood")
        msg = chunked(3, 20, 0, amf_string("FCSubscribe") + amf_number(0) + b"\x05" + amf_string("x")) * 64
        self.flood(s, msg, 20)
        s.close()

    def rtsp_request_flood(self):
        u = urllib.parse.urlsplit(self.rng.choice(self.urls))
        url = "rtsp://127.0.0.1:%d%s?%s" % (self.stack.ports["playhub_rtsp"], u.path, u.query)
        s = self.connect(self.stack.ports["playhub_rtsp"], 10)
        cseq = 1
        for req in ("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n",
                    "SETUP %s/trackID=0 RTSP/1.0\r\nCSeq: %d\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                    "PLAY %s RTSP/1.0\r\nCSeq: %d\r\n\r\n"):
            s.sendall((req % (url, cseq)).encode())
            cseq += 1
            try:
                s.recv(65536)
            except OSError:
                break
        self.count("rtsp_request_flood")
        msg = ("GET_PARAMETER %s RTSP/1.0\r\nCSeq: 9\r\n\r\n" % url).encode() * 32
        self.flood(s, msg, 20)
        s.close()

    def slow_reader(self):
        s = rtmp_play(self.rng.choice(self.urls), rcvbuf=4096, source=self.source)
        if s is None:
            return
        self.count("slow_reader")
        end = time.time() + 60
        while time.time() < end and not self.stop.is_set():
            time.sleep(0.5)
        s.close()

    def garbage(self):
        ports = [self.stack.ports[k] for k in ("playhub_rtmp", "playhub_rtsp", "playhub_http", "psgate_tolm",
                                               "psgate_http", "devgate_tolm_lan", "devgate_rtmp", "devgate_http")]
        for port in ports:
            try:
                s = self.connect(port, 5)
                s.settimeout(5)
                for _ in range(20):
                    s.send(os.urandom(self.rng.randint(1, 4096)))
                s.close()
            except OSError:
                pass
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((self.source, 0))
        for _ in range(2000):
            port = self.rng.choice(self.media_ports)
            try:
                u.sendto(os.urandom(self.rng.randint(12, 1400)), ("127.0.0.1", port))
            except OSError:
                pass
        u.close()
        self.count("garbage")
        time.sleep(1)

    def tolm_ping_flood(self):
        u = urllib.parse.urlsplit(self.rng.choice(self.urls))
        device = u.path.rsplit("/", 1)[-1]
        token = urllib.parse.parse_qs(u.query).get("token", [""])[0]
        r = subprocess.run([self.stack.program("tolm_flood"), "-p", str(self.stack.ports["psgate_tolm"]), "-s", device,
                            "-t", token, "-seconds", "20"], capture_output=True, text=True, timeout=120)
        if "handshake=0" in r.stdout:
            self.count("tolm_ping_flood")
            if "closed_by_server=yes" in r.stdout:
                self.count("tolm_ping_flood_closed")

    def connection_storm(self):
        held = []
        for i in range(500):
            port = self.stack.ports["playhub_http" if i % 2 else "playhub_rtmp"]
            try:
                held.append(self.connect(port, 2))
            except OSError:
                break
        self.count("connection_storm")
        time.sleep(3)
        for s in held:
            s.close()
        time.sleep(1)


# ---- play URLs ----

def short_token(stack, lifetime=3600):
    """A short stream token as the URL scheduler issues it: a random id, the
    expiry and the first 20 hex digits of an HMAC-SHA256 under the stream
    secret (the demo's stream and interface secrets are one) over both."""
    text = "%s_%d_" % (secrets.token_hex(16), int(time.time()) + lifetime)
    sig = hmac.new(stack.secrets["interface"].encode(), text.encode(), hashlib.sha256).hexdigest()[:20]
    return text + sig


def post_url(stack, server, port, description):
    req = urllib.request.Request("http://127.0.0.1:%d/v1/paas/media/device/get_live_url" % port,
                                 data=json.dumps(description).encode(),
                                 headers={"Content-Type": "application/json",
                                          "Authorization": "Bearer " + stack.bearer()}, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            answer = json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        raise qorv_demo.DemoError("%s's play-URL API refused the stream of %s: HTTP %d %s" %
                                  (server, description["device_id"], e.code,
                                   e.read().decode("utf-8", "replace")[:200]))
    except (urllib.error.URLError, ValueError, OSError) as e:
        raise qorv_demo.DemoError("%s's play-URL API did not answer: %s" % (server, e))
    return (answer.get("data") or {}).get("url", "")


def play_url(stack, protocol, device, channel):
    """The soak's own road, without the URL scheduler: psgate learns the
    token, then playhub, which pulls the stream from psgate."""
    token = short_token(stack)
    description = {"device_id": device, "channel_id": channel, "stream_type": 0,
                   "access_mode": "PublicCloud", "protocol_type": protocol,
                   "inner_addr": "127.0.0.1:%d" % stack.ports["psgate_tolm"], "user_id": "soak-user",
                   "tenant_id": "soak-tenant", "url_token": token, "url_expire_seconds": 3600,
                   "url_once": False, "need_create_url": False}
    post_url(stack, "psgate", stack.ports["psgate_http"], description)
    description["need_create_url"] = True
    url = post_url(stack, "playhub", stack.ports["playhub_http"], description)
    if not url:
        raise qorv_demo.DemoError("playhub's play-URL API answered without a URL for %s" % device)
    return url


# ---- the cameras ----

def start_unitdesk(stack):
    """The stand-in unitdesk, answering psgate itself: its play_start runs a
    ps_camera towards the port psgate gave, and realtime_stop stops it.  (The
    demo's own rules hand GB28181 requests to gbsignal and a registered
    camera, which the soak does not start: it needs a camera per device.)"""
    camera = stack.program("ps_camera")
    rules = [
        {"method": "play_start", "run": [camera, "-host", "{server_ip}", "-port", "{server_port}", "-loop",
                                         "-width", str(qorv_demo.CAMERA_SIZE[0]),
                                         "-height", str(qorv_demo.CAMERA_SIZE[1])]},
        {"method": "realtime_stop", "stop": True},
    ]
    path = stack.state.file("conf", "unitdesk_rules.json")
    with open(path, "w") as f:
        json.dump(rules, f, indent=2)
    p = stack.spawn("unitdesk", [stack.program("unitdesk_standin"), "-port", str(stack.ports["unitdesk"]),
                                 "-rules", path])
    stack.wait_ready("unitdesk", p, lambda: qorv_demo.can_connect(stack.ports["unitdesk"]))


# ---- sampling ----

def proc_sample(pid):
    """(resident KiB, CPU seconds) of a process, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        return rss, ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, StopIteration, ValueError, IndexError):
        return None


def folder_bytes(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(dirpath, name))
            except OSError:
                pass
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--cameras", type=int, default=50)
    ap.add_argument("--viewers", type=int, default=1000)
    ap.add_argument("--hostile", type=int, default=8)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--state", default="")
    ap.add_argument("--keep", action="store_true", help="keep the state folder (logs, soak.csv)")
    a = ap.parse_args()
    if a.cameras < 1 or a.viewers < a.cameras or a.minutes < 2:
        ap.error("at least one camera, a viewer per camera and 2 minutes")

    state_dir = a.state or tempfile.mkdtemp(prefix="qorv-soak.")
    state = qorv_demo.State(state_dir, True)
    stack = qorv_demo.Stack(state, a.build)
    load = stack.program("rtmp_load")
    stop = threading.Event()
    viewers = []
    hostiles = []
    try:
        stack.choose_ports(True)
        stack.prepare_keys()
        stack.start_redis()
        stack.start_keld_agent()
        start_unitdesk(stack)
        stack.start_devgate()
        stack.start_psgate()
        stack.start_playhub()
        pids = {name: p.pid for name, p in stack.procs if name in SERVERS}
        devices = ["3402000000132%07d" % (i + 1) for i in range(a.cameras)]
        urls = [play_url(stack, "rtmp", d, 1) for d in devices]
        seconds = int(a.minutes * 60)
        per_camera = a.viewers // a.cameras
        # Viewers join at 5 a second per camera and are measured from 30 s
        # after the last join to 30 s before the end.
        ramp = per_camera / 5.0
        window = int(seconds - ramp - 60)
        for i, url in enumerate(urls):
            n = per_camera + (1 if i < a.viewers % a.cameras else 0)
            out = open(state.file("logs", "viewers-%02d.out" % i), "w")
            viewers.append(subprocess.Popen([load, "-u", url, "-n", str(n), "-d", str(window), "-w", "30",
                                             "-r", "5", "-t", "1"], stdout=out, stderr=subprocess.STDOUT))
        media_ports = list(range(stack.ports["psgate_media_start"],
                                 stack.ports["psgate_media_start"] + qorv_demo.MEDIA_PORT_COUNT))
        counts = {}
        for k in range(a.hostile):
            h = Hostile(k, stack, urls, media_ports, stop, counts)
            h.start()
            hostiles.append(h)
        csv_path = state.file("soak.csv")
        samples = {name: [] for name in pids}
        with open(csv_path, "w") as csv:
            csv.write("t_s," + ",".join("%s_rss_kib,%s_cpu_s" % (n, n) for n in pids) + ",logs_bytes\n")
            t0 = time.time()
            while time.time() - t0 < seconds:
                for name, p in stack.procs:
                    if p.poll() is not None:
                        raise qorv_demo.DemoError("%s ended during the soak (exit status %d)" % (name, p.returncode))
                row = ["%.0f" % (time.time() - t0)]
                for name, pid in pids.items():
                    s = proc_sample(pid)
                    samples[name].append((time.time() - t0, s[0] if s else 0))
                    row += ["%d" % (s[0] if s else 0), "%.1f" % (s[1] if s else 0)]
                row.append("%d" % folder_bytes(state.file("logs")))
                csv.write(",".join(row) + "\n")
                csv.flush()
                time.sleep(10)
        stop.set()
        results = []
        for v in viewers:
            v.wait(timeout=120)
        for i in range(len(viewers)):
            with open(state.file("logs", "viewers-%02d.out" % i)) as f:
                results += [l for l in f if l.startswith("RESULT")]
        realtime = sum(int(qorv_field(l, "realtime")) for l in results)
        players = sum(int(qorv_field(l, "players")) for l in results)
        print("soak: %d cameras, %d viewers, %d hostile clients, %.0f min; state %s" %
              (a.cameras, a.viewers, a.hostile, a.minutes, state_dir))
        # The baseline: 5 minutes in (a third of a shorter run).
        settle = min(300, seconds / 3)
        for name, rows in samples.items():
            after5 = [r for t, r in rows if t >= settle]
            base = after5[0] if after5 else 0
            top = max(after5) if after5 else 0
            print("  %-8s RSS MiB: at %.0f s %.1f, largest after %.1f (%+.1f %%), last %.1f" %
                  (name, settle, base / 1024, top / 1024, 100.0 * (top - base) / base if base else 0, rows[-1][1] / 1024))
        print("  logs: %.1f MB" % (folder_bytes(state.file("logs")) / 1e6))
        print("  viewers at their rate: %d/%d" % (realtime, players))
        print("  hostile sessions: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))
        return 0 if realtime == players else 1
    except qorv_demo.DemoError as e:
        print("soak: error: %s" % e)
        return 1
    finally:
        stop.set()
        for v in viewers:
            if v.poll() is None:
                v.kill()
        stack.stop_all()
        if not a.keep and not a.state:
            subprocess.run(["rm", "-rf", state_dir])


def qorv_field(line, key):
    for word in line.split():
        if word.startswith(key + "="):
            return word.split("=", 1)[1]
    return "0"


if __name__ == "__main__":
    sys.exit(main())

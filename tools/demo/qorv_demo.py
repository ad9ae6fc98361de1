#!/usr/bin/python3
"""The road of the platform on one machine, for a first look.

    qorv_demo.py [start]  [--state DIR] [--build DIR] [--free-ports]
    qorv_demo.py stop     [--state DIR]
    qorv_demo.py status   [--state DIR]
    qorv_demo.py check    [--state DIR] [--build DIR] [--free-ports]

`start` brings up, on loopback and in the state folder, the processes of the
SERVICES table below: Redis, RabbitMQ and MariaDB as local processes, the key
agent KeldAgent with a root key made for this folder (every secret of the
other configurations is a field encrypted by KeldTools under that key), the
device registry fleetreg, the GB28181 gateway gbsignal, the media servers
devgate, psgate and playhub, the HLS server dash, the HTTP-FLV and WS-FLV
server flowcast, the URL scheduler urlsmith, the recording
service archivist (local disk in the state folder), the playback service
vodserve, the record-plan service rotaplan, the alarm service alertdesk and
the stand-in unitdesk.  Then the road a user walks:

- a GB28181 camera is added to fleetreg over its API and registers with
  gbsignal with its digest (Debian's sipp for SIP; when psgate asks for its
  media, the stand-in unitdesk hands the request to gbsignal, which INVITEs
  the camera, and the camera's scenario starts the simulator ps_camera);
- an own device (Debian's ffmpeg) pushes RTMP to the push URL urlsmith
  hands out for it; it ends when devgate closes its publish connection;
- the play URLs come from urlsmith's routes with a bearer token, as a caller
  of the platform asks for them;
- a record plan in rotaplan has archivist record the camera; a minute later
  urlsmith hands out a playback URL (through vodserve) for that minute;
- a browser page (player.html beside this file, hls.js and mpegts.js from
  the npm tools folder) plays the camera's HLS and FLV streams.

`start` waits for Ctrl-C (or `stop` from another terminal), which stops every
process it started.  `check` starts the same stack, plays every URL twice in
a row with ffmpeg (video and audio decoded, a few seconds of each, the
picture size checked; ffmpeg has no websocket client, so WS-FLV is played
in the browser only), opens the printed browser page in headless chromium
(tests/support/browser/play.js) and watches its HLS, HTTP-FLV and WS-FLV
players play the URLs urlsmith handed the page, then plays the playback URL,
stops the stack and exits non-zero when anything failed.

The state folder keeps the keys, ports, generated configurations, data and
logs; a second start reuses it.  The plain secrets are kept there too (mode
0600), because the demo signs the bearer tokens of its own API calls.
"""

import argparse
import datetime
import fcntl
import http.server
import json
import os
import pwd
import re
import secrets
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_road  # noqa: E402  (beside this file)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Default ports (a second start reuses the ones saved in the state folder).
DEFAULT_PORTS = {
    "redis": 16379,
    "rabbitmq": 15673,
    "rabbitmq_dist": 25673,
    "mariadb": 13306,
    "keld_api": 18090,
    "fleetreg": 18091,
    "gbsignal_api": 18060,
    "gbsignal_sip": 15060,
    "unitdesk": 18200,
    "unitdesk_live": 18201,
    "devgate_http": 18380,
    "devgate_tolm_lan": 18381,
    "devgate_tolm_wan": 18382,
    "devgate_rtmp": 18383,
    "psgate_http": 18280,
    "psgate_tolm": 18281,
    # Below the ports the tests pick from (12000-32000), so that a test
    # run beside the demo never holds one of the 200.
    "psgate_media_start": 10200,
    "playhub_http": 18080,
    "playhub_rtmp": 11935,
    "playhub_rtsp": 18554,
    "dash_http": 18390,
    "dash_hls": 18391,
    "flowcast_http": 18392,
    "flowcast_flv": 18393,
    "flowcast_ws": 18394,
    "player_page": 18399,
    "urlsmith": 18070,
    "archivist": 18092,
    "vodserve_api": 18093,
    "vodserve_tolm": 18094,
    "vodserve_ws": 18095,
    "rotaplan": 18096,
    "alertdesk": 18097,
    "camera_sip": 15070,
    "camera_control": 18870,
}
MEDIA_PORT_COUNT = 200

# What the demo streams.
GB_DEVICE = "34020000001320000001"
GB_GATEWAY = "34020000002000000001"
GB_CHANNEL = "34020000001310000001"
GB_DOMAIN = "3402000000"
PUSH_DEVICE = "demodev0001"
PUSH_SIZE = (640, 360)
CAMERA_SIZE = (640, 360)
# The service word flowcast registers under: the kind whose registrations
# urlsmith reads with the websocket ports.
FLV_KIND = "FCAST"
# Played by ffmpeg; a websocket URL is played by the browser check only.
FFMPEG_PROTOCOLS = ("rtmp", "rtsp", "hls", "http_flv")
# The camera's streams the browser page plays, as its /urls.json names them.
PAGE_PROTOCOLS = ("hls", "http_flv", "ws_flv")
# How the browser check opens the page for each of them and which of the
# page's video elements plays it: (page query, video element selector).
PAGE_PLAYERS = {"hls": ("", "#hls"), "http_flv": ("", "#flv"), "ws_flv": ("?flv=ws", "#flv")}
# The npm tools folder (hls.js, mpegts.js, puppeteer-core) and the
# test support's headless player run.
NODE_DIR = os.environ.get("QORV_NODE_DIR", "/opt/qorv/node")
BROWSER_PLAY = os.path.join("tests", "support", "browser", "play.js")
# The data centre of every server: the central one, which urlsmith takes
# when a request names none (an RTMP push URL, for one).
IDC = "CENTER"
# What psgate asks of a GB28181 camera through unitdesk: the stand-in hands
# each to the gateway the camera registered with.
CAMERA_METHODS = ("set_realtime_addr", "play_start", "keep_alive", "req_i_frame", "realtime_stop",
                  "set_playback_addr", "set_download_addr", "playback_pause", "playback_cache_pause",
                  "playback_skip", "playback_speed", "playback_cache_speed", "playback_stop", "download_stop")
# How many URLs the check plays at once.
CHECK_PLAYERS = 8
RECORD_MINUTE = 60       # seconds recorded before the playback URL is asked for
# The camera's answers to the gateway (the gateway's tests use them too).
GB_CAMERA_ANSWERS = os.path.join("services", "gbsignal", "protocols", "gb28181", "tests", "scenarios",
                                 "camera_play.xml")
# The files of a running stack's state folders, so that `status` and `stop`
# without --state find a stack started from elsewhere.
RUNNING_FILE = os.path.join(os.environ.get("XDG_RUNTIME_DIR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")), "qorv-demo", "running")


class DemoError(Exception):
    """A failure the demo reports in one line and then stops what it started."""


def say(text):
    print("demo: " + text, flush=True)


# ---------------------------------------------------------------- state folder

class State:
    """The state folder.  Only a start creates it; status and stop only look."""

    def __init__(self, path, create):
        self.path = os.path.abspath(path)
        if create:
            for sub in ("conf", "keys", "logs", "run", "data"):
                os.makedirs(os.path.join(self.path, sub), exist_ok=True)
            os.chmod(os.path.join(self.path, "keys"), 0o700)

    def exists(self):
        return os.path.isdir(os.path.join(self.path, "run"))

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def load_json(self, name, default):
        try:
            with open(self.file(name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def save_json(self, name, value, mode=0o644):
        p = self.file(name)
        with os.fdopen(os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
            json.dump(value, f, indent=2)
        os.chmod(p, mode)

    def write_private(self, name, text):
        p = self.file(name)
        with os.fdopen(os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        return p


def running_stacks():
    try:
        with open(RUNNING_FILE) as f:
            return [l.strip() for l in f if l.strip()]
    except OSError:
        return []


def record_running(path, running):
    # Starts and stops of several stacks may run at once: one at a time
    # reads and rewrites the list (a lock beside it), and the new list is
    # written under a name of its own before it replaces the old one, so a
    # reader never sees half a file.
    folder = os.path.dirname(RUNNING_FILE)
    os.makedirs(folder, exist_ok=True)
    with open(RUNNING_FILE + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        paths = [p for p in running_stacks() if p != path and demo_pid(p)]
        if running:
            paths.append(path)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".running.")
        try:
            with os.fdopen(fd, "w") as f:
                f.write("".join(p + "\n" for p in paths))
            os.replace(tmp, RUNNING_FILE)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


# ---------------------------------------------------------------- processes

def start_time(pid):
    # The process's start time in clock ticks since boot: with the pid it
    # names one process, even after the pid is reused.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def alive(record):
    return bool(record) and start_time(record.get("pid", 0)) == record.get("started")


def demo_pid(state_path):
    try:
        with open(os.path.join(state_path, "run", "demo.json")) as f:
            r = json.load(f)
    except (OSError, ValueError):
        return None
    return r["pid"] if alive(r) else None


# Ports this run holds a claim on (see claim_port).
_CLAIMED = {}


def claim_port(port):
    # The test programs of this tree claim their ports by a lock on a file
    # per port; the demo takes the same lock while it runs, so a demo and
    # the tests (the demo's own check runs among them) never share a port.
    if port in _CLAIMED:
        return True
    import fcntl
    folder = "/tmp/qorv-test-ports"
    try:
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o1777)
    except OSError:
        pass
    try:
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return True  # no shared folder: only the bind check below counts
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _CLAIMED[port] = fd
    return True


def port_free(port):
    if not claim_port(port):
        return False
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


# Ports are picked below the kernel's ephemeral range (32768 and up), where
# outgoing connections of other programs do not take them away between two
# starts.
PICK_RANGE = (10000, 32000)


def pick_free_port(taken):
    import random
    for _ in range(1000):
        p = random.randrange(*PICK_RANGE)
        if p not in taken and not (DEFAULT_PORTS["psgate_media_start"] <= p <
                                   DEFAULT_PORTS["psgate_media_start"] + MEDIA_PORT_COUNT) and port_free(p):
            return p
    raise DemoError("no free port between %d and %d" % PICK_RANGE)


def pick_free_range(count, taken):
    # An even start with `count` free ports after it (the media port pool).
    for start in range(PICK_RANGE[0] + 10000, PICK_RANGE[1] - count, 2 * count):
        if all(p not in taken and port_free(p) for p in range(start, start + count)):
            return start
    raise DemoError("no free range of %d UDP/TCP ports for the media port pool" % count)


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- probes
#
# `status` asks every port what a client of it would: a TCP port gets a
# request of its protocol and must react to it (an answer, or a close or
# reset after reading it) within PROBE_SECONDS.  A stopped (SIGSTOP) or
# hung process still completes the TCP handshake in the kernel, so a
# connection alone says nothing.  The protocol of each port: an HTTP
# request unless PROBES names another (every server of the stack reacts to
# one: an HTTP answer, Tolm's or Redis's close); "rtsp": an RTSP OPTIONS;
# "rtmp": the RTMP handshake's C0 and C1, answered by S0; "sip": a SIP OPTIONS over
# UDP.  A UDP port PROBES does not name (a device's own SIP port) is shown
# only.
PROBE_SECONDS = 2.0
# A GB28181 device's answer to a query: a UDP round trip through a SIP
# stack that answers at once (a real camera in well under a second).
GB_QUERY_SECONDS = 3.0
PROBES = {"playhub_rtmp": "rtmp", "devgate_rtmp": "rtmp", "playhub_rtsp": "rtsp", "gbsignal_sip": "sip"}


def probe(port, protocol):
    """(answered, text) of one request to a local port of the stack."""
    began = time.time()
    if protocol == "sip":
        return probe_sip(port, began)
    request = {"rtmp": b"\x03" + bytes(1536),
               # (playhub leaves "OPTIONS *" and a URL without a path unanswered)
               "rtsp": b"OPTIONS rtsp://127.0.0.1:%d/live/status RTSP/1.0\r\nCSeq: 1\r\n"
                       b"User-Agent: qorv-demo-status\r\n\r\n" % port}.get(
        protocol, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_SECONDS) as c:
            c.settimeout(max(0.1, PROBE_SECONDS - (time.time() - began)))
            c.sendall(request)
            c.recv(1)  # bytes, or b"" when the server closed after reading
    except ConnectionRefusedError:
        return False, "NOT listening"
    except ConnectionResetError:
        pass  # it read the request and dropped it: it runs
    except socket.timeout:
        return False, "NOT answering (no answer in %.0f s)" % PROBE_SECONDS
    except OSError as e:
        return False, "NOT answering (%s)" % e
    return True, "answers (%d ms)" % ((time.time() - began) * 1000)


def probe_sip(port, began):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 0))
        here = s.getsockname()[1]
        uri = "sip:status@127.0.0.1:%d" % port
        s.sendto(("OPTIONS %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;rport;branch=z9hG4bK-status-%d\r\n"
                  "From: <sip:status@127.0.0.1:%d>;tag=status\r\nTo: <%s>\r\nCall-ID: status-%d@127.0.0.1\r\n"
                  "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n" %
                  (uri, here, here, here, uri, here)).encode(), ("127.0.0.1", port))
        s.settimeout(PROBE_SECONDS)
        if not s.recv(2048).startswith(b"SIP/2.0 "):
            return False, "NOT answering SIP"
    except socket.timeout:
        return False, "NOT answering (no SIP answer in %.0f s)" % PROBE_SECONDS
    except OSError as e:
        return False, "NOT answering (%s)" % e
    finally:
        s.close()
    return True, "answers SIP (%d ms)" % ((time.time() - began) * 1000)


def probe_gb_query(port, gateway, device, domain=None):
    """(answered, text) of a GB28181 device's SIP port asked as its gateway
    asks it: a MESSAGE with a DeviceStatus query, From the gateway's id,
    whose 200 must come within GB_QUERY_SECONDS (a hung device, or one whose
    registration the gateway still holds, gives none)."""
    began = time.time()
    domain = domain or GB_DOMAIN
    tag = secrets.token_hex(6)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 0))
        here = s.getsockname()[1]
        body = ('<?xml version="1.0" encoding="GB2312"?>\r\n<Query>\r\n<CmdType>DeviceStatus</CmdType>\r\n'
                "<SN>%d</SN>\r\n<DeviceID>%s</DeviceID>\r\n</Query>\r\n" % (int(began) % 100000, device))
        call = "status-%s@127.0.0.1" % tag
        s.sendto(("MESSAGE sip:%s@%s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;rport;branch=z9hG4bK-status-%s\r\n"
                  "From: <sip:%s@%s>;tag=status%s\r\nTo: <sip:%s@%s>\r\nCall-ID: %s\r\nCSeq: 1 MESSAGE\r\n"
                  "Content-Type: Application/MANSCDP+xml\r\nMax-Forwards: 70\r\nContent-Length: %d\r\n\r\n%s" %
                  (device, domain, here, tag, gateway, domain, tag, device, domain, call, len(body), body)).encode(),
                 ("127.0.0.1", port))
        deadline = began + GB_QUERY_SECONDS
        while True:
            s.settimeout(max(0.05, deadline - time.time()))
            answer = s.recv(4096).decode("utf-8", "replace")
            first = answer.split("\r\n", 1)[0]
            if call not in answer or not first.startswith("SIP/2.0 ") or first[8:9] == "1":
                continue  # not ours, or a provisional answer
            if first.startswith("SIP/2.0 200"):
                break
            return False, "NOT answering its DeviceStatus query (%s)" % log_text(first)
    except socket.timeout:
        return False, "NOT answering (no answer to a DeviceStatus query in %.0f s)" % GB_QUERY_SECONDS
    except OSError as e:
        return False, "NOT answering (%s)" % e
    finally:
        s.close()
    return True, "answers a DeviceStatus query (%d ms)" % ((time.time() - began) * 1000)


def log_text(text, limit=120):
    """An outside text shown in a status line: printable and short."""
    return "".join(c if c.isprintable() else "?" for c in text)[:limit]


def stream_packets(url, packets=10, stall=5, seconds=15):
    """(video packets read, what went wrong) of a play URL read with
    ffprobe until `packets` video packets came, the stream stalled for
    `stall` seconds or `seconds` passed."""
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", str(int(stall * 1e6)), "-select_streams", "v:0",
                            "-read_intervals", "%%+#%d" % packets, "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                            url], capture_output=True, text=True, timeout=seconds)
    except (OSError, subprocess.TimeoutExpired):
        return 0, "; no video in %.0f s" % seconds
    got = len([l for l in r.stdout.splitlines() if l.strip()])
    # (ffprobe names the URL, token and all, before its complaint.)
    said = r.stderr.strip().replace(url, "the stream").splitlines()
    return got, ": " + log_text(said[-1]) if said else ""


class Seen:
    """When each part last answered a status probe (run/status.seen of the
    state folder, kept across status runs of one stack), so that a part
    that stopped answering is shown with the time it last did."""

    NAME = os.path.join("run", "status.seen")

    def __init__(self, state):
        self.state = state
        self.times = state.load_json(self.NAME, {}) if state else {}
        self.now = time.time()

    def mark(self, key, ok):
        if ok:
            self.times[key] = self.now

    def last(self, key):
        t = self.times.get(key)
        if t is None:
            return "not seen answering by an earlier status"
        return "last answered %s, %.0f s ago" % (time.strftime("%H:%M:%S", time.localtime(t)), self.now - t)

    def note(self, key, ok, text):
        """The probe's text, with the last answer's time when it failed."""
        self.mark(key, ok)
        return text if ok else "%s; %s" % (text, self.last(key))

    def save(self):
        try:
            self.state.save_json(self.NAME, self.times)
        except OSError:
            pass  # a folder this user cannot write: the times are only not kept


def amqp_answers(port):
    # A broker that is up answers the protocol header with a method frame.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"AMQP\x00\x00\x09\x01")
            c.settimeout(2)
            return c.recv(1)[:1] == b"\x01"
    except OSError:
        return False


# ---------------------------------------------------------------- the services
#
# One entry per process, in start order: the name (its log is
# logs/<name>.log), the Stack method that starts it and its listening ports
# as (kind, port name); status probes the "tcp" ones.  A service that joins
# the demo is one more entry and one start method (most are start_service
# over the sample configuration, see start_urlsmith).
SERVICES = [
    ("redis", "start_redis", [("tcp", "redis")]),
    ("rabbitmq", "start_rabbitmq", [("tcp", "rabbitmq")]),
    ("mariadb", "start_mariadb", [("tcp", "mariadb")]),
    ("keldagent", "start_keld_agent", [("tcp", "keld_api")]),
    ("fleetreg", "start_fleetreg", [("tcp", "fleetreg")]),
    ("gbsignal", "start_gbsignal", [("tcp", "gbsignal_api"), ("udp", "gbsignal_sip")]),
    ("unitdesk", "start_unitdesk", [("tcp", "unitdesk")]),
    ("devgate", "start_devgate", [("tcp", "devgate_http"), ("tcp", "devgate_tolm_lan"), ("tcp", "devgate_rtmp")]),
    ("psgate", "start_psgate", [("tcp", "psgate_http"), ("tcp", "psgate_tolm")]),
    ("playhub", "start_playhub", [("tcp", "playhub_http"), ("tcp", "playhub_rtmp"), ("tcp", "playhub_rtsp")]),
    ("dash", "start_dash", [("tcp", "dash_http"), ("tcp", "dash_hls")]),
    ("flowcast", "start_flowcast", [("tcp", "flowcast_http"), ("tcp", "flowcast_flv"), ("tcp", "flowcast_ws")]),
    ("urlsmith", "start_urlsmith", [("tcp", "urlsmith")]),
    ("archivist", "start_archivist", [("tcp", "archivist")]),
    ("vodserve", "start_vodserve", [("tcp", "vodserve_api"), ("tcp", "vodserve_tolm")]),
    ("rotaplan", "start_rotaplan", [("tcp", "rotaplan")]),
    ("alertdesk", "start_alertdesk", [("tcp", "alertdesk")]),
    ("camera", "start_camera", [("udp", "camera_sip")]),
    ("pusher", "start_pusher", []),
    ("page", "start_page", [("tcp", "player_page")]),
]

# The roads' classes (demo_road.py), loaded by main() once this module is
# whole; their services join SERVICES and their ports DEFAULT_PORTS then.
ROAD_CLASSES = []


def load_roads():
    if ROAD_CLASSES:
        return
    ROAD_CLASSES.extend(demo_road.load_roads(sys.modules[__name__]))
    for cls in ROAD_CLASSES:
        for name, port in cls.PORTS.items():
            if name in DEFAULT_PORTS or port in DEFAULT_PORTS.values():
                raise DemoError("road %s: port %s (%d) is taken by another" % (cls.name, name, port))
            DEFAULT_PORTS[name] = port
        PROBES.update(cls.PROBES)
    SERVICES[:] = demo_road.services_with_roads(SERVICES, ROAD_CLASSES)


# The demo's own devices: the GB28181 camera, and the own device whose
# pushed stream urlsmith's push routes serve (access protocol "RTMP_PUSH":
# its URLs come from the play route of the push, every player protocol).
CAMERA = demo_road.Device("GB28181 camera", GB_DEVICE, 1, "T28181", CAMERA_SIZE, demo_road.ALL_PROTOCOLS)
PUSHER = demo_road.Device("RTMP-pushing device", PUSH_DEVICE, 0, "RTMP_PUSH", PUSH_SIZE, demo_road.ALL_PROTOCOLS)


class Stack:
    def __init__(self, state, build):
        self.state = state
        self.build = os.path.abspath(build)
        self.ports = {}
        self.secrets = {}
        self.keys = {}
        self.procs = []  # (name, Popen)
        self.spawned = []  # (name, pid) of every process started, kept after the stop
        self.live_route = None
        self.plan_started = None
        # What the page's /urls.json handed out, in order (the browser check
        # compares the streams the page opened with them).
        self.page_handed_out = []
        # The roads of the other access gateways, in start order.
        self.roads = [cls(self) for cls in ROAD_CLASSES]

    def starter(self, method):
        # A service's start: the Stack's own method, or "<road>.<method>".
        if "." in method:
            road, name = method.split(".", 1)
            return getattr(next(r for r in self.roads if r.name == road), name)
        return getattr(self, method)

    def road_devices(self):
        return [d for r in self.roads for d in r.devices()]

    # ---- programs and ports ----

    def program(self, name):
        for cand in (os.path.join(self.build, name), os.path.join(self.build, "tools", name),
                     os.path.join(self.build, "tools", "ps_camera", name)):
            if os.path.isfile(cand) and os.access(cand, os.X_OK):
                return cand
        for dirpath, _, files in os.walk(self.build):
            if name in files:
                cand = os.path.join(dirpath, name)
                if os.access(cand, os.X_OK):
                    return cand
        raise DemoError("program %s is not in the build %s (run scripts/demo.sh, which builds it)" % (name, self.build))

    def choose_ports(self, free_ports):
        # A port saved by an earlier start is kept while it is free, with or
        # without --free-ports: clients and registrations of the earlier run
        # (and the tokens in Redis) keep pointing at the right place.
        saved = self.state.load_json("ports.json", {})
        ports = {}
        taken = set()
        for name, default in DEFAULT_PORTS.items():
            if name == "psgate_media_start":
                continue
            p = saved.get(name)
            if p is None or p in taken or not port_free(p):
                if p is not None and not free_ports:
                    raise DemoError("port %d (%s) of the last start is in use; stop what holds it or run with "
                                    "--free-ports" % (p, name))
                p = pick_free_port(taken) if free_ports else default
            if not port_free(p) or p in taken:
                raise DemoError("port %d (%s) is already in use; stop what holds it or run with --free-ports" %
                                (p, name))
            ports[name] = p
            taken.add(p)
        start = saved.get("psgate_media_start", None if free_ports else DEFAULT_PORTS["psgate_media_start"])
        if start is None or not all(p not in taken and port_free(p) for p in range(start, start + MEDIA_PORT_COUNT)):
            if not free_ports and start is not None:
                raise DemoError("the media ports %d-%d are in use; run with --free-ports" %
                                (start, start + MEDIA_PORT_COUNT - 1))
            start = pick_free_range(MEDIA_PORT_COUNT, taken)
        ports["psgate_media_start"] = start
        reused = sum(1 for n, p in ports.items() if saved.get(n) == p)
        if saved:
            say("ports: %d of %d as in the last start (%s)" % (reused, len(ports), self.state.file("ports.json")))
        self.ports = ports
        self.state.save_json("ports.json", ports)

    # ---- keys and secrets ----

    def prepare_keys(self):
        keys = self.state.load_json("keys/root.json", None)
        comp_file = self.state.file("keys", "root_key_components")
        self.fields = self.state.load_json("keys/fields.json", {})
        if keys is None or not os.path.exists(comp_file):
            self.fields = {}
            keys = {"component1": secrets.token_hex(64), "salt": secrets.token_hex(64)}
            self.state.write_private("keys/root_key_components",
                                     "%s\n%s\n" % (secrets.token_hex(64), secrets.token_hex(64)))
            self.state.save_json("keys/root.json", keys, 0o600)
        keys["components_file"] = comp_file
        self.keys = keys
        sec = self.state.load_json("keys/secrets.json", None)
        # One interface key signs the bearer tokens and, as local mode has
        # it, the stream tokens too.
        names = ("interface", "interface_old", "redis", "rabbitmq", "mysql", "camera", "master_key")
        if sec is None or any(n not in sec for n in names):
            self.fields = {}
            sec = dict(sec or {})
            for name in names:
                if name not in sec:
                    # The registry's master key is 32 hex digits (AES-128).
                    sec[name] = secrets.token_hex(16) if name == "master_key" else secrets.token_urlsafe(24)
            self.state.save_json("keys/secrets.json", sec, 0o600)
        self.secrets = sec

    def encrypt(self, name):
        # The field of a secret, made once per state folder (KeldTools takes
        # a moment per call; a second start reuses them).
        if name in self.fields:
            return self.fields[name]
        # The key parts from files and the secret on standard input: no
        # secret stands on a command line, where every user could read it.
        parts = {}
        for part in ("component1", "salt"):
            parts[part] = self.state.write_private(os.path.join("keys", "root_key." + part), self.keys[part] + "\n")
        cmd = [self.program("KeldTools"), "-role", "config", "-root_key.component1_file", parts["component1"],
               "-root_key.salt_file", parts["salt"], "-root_key.components_file", self.keys["components_file"],
               "-plaintext_file", "-"]
        r = subprocess.run(cmd, input=self.secrets[name] + "\n", capture_output=True, text=True, timeout=30)
        out = r.stdout.strip()
        if r.returncode != 0 or not out or out.startswith("error happened"):
            raise DemoError("KeldTools could not encrypt a field: %s" % (r.stderr.strip() or out)[:200])
        self.fields[name] = out
        self.state.save_json("keys/fields.json", self.fields, 0o600)
        return out

    # ---- processes ----

    def spawn(self, name, args, cwd=None, env=None, ports=None):
        log = open(self.state.file("logs", name + ".log"), "ab")
        log.write(("---- %s: %s\n" % (datetime.datetime.now().isoformat(" ", "seconds"), " ".join(args[:1]))).encode())
        log.flush()
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             cwd=cwd or self.state.path, start_new_session=True,
                             env=dict(os.environ, **env) if env else None)
        log.close()
        self.procs.append((name, p))
        self.spawned.append((name, p.pid))
        self.record(name, p.pid, ports)
        return p

    def record(self, name, pid, ports=None):
        # What status shows of the process: pid, ports, log.
        if ports is None:
            ports = next((s[2] for s in SERVICES if s[0] == name), [])
        self.state.save_json(os.path.join("run", name + ".json"),
                             {"pid": pid, "started": start_time(pid),
                              "ports": [[k, self.ports[p], p] for k, p in ports],
                              "log": self.state.file("logs", name + ".log")})

    def last_log_line(self, name):
        try:
            with open(self.state.file("logs", name + ".log"), "rb") as f:
                lines = [l for l in f.read().decode("utf-8", "replace").splitlines() if l.strip()]
            return lines[-1][:300] if lines else "(no output)"
        except OSError:
            return "(no log)"

    def wait_ready(self, name, proc, ready, timeout=30, what=None):
        started = time.time()
        deadline = started + timeout
        shown = started
        while time.time() < deadline:
            if proc is not None and proc.poll() is not None:
                raise DemoError("%s did not start (exit status %d): %s; log: %s" %
                                (name, proc.returncode, self.last_log_line(name),
                                 self.state.file("logs", name + ".log")))
            if ready():
                if time.time() - started > 3:
                    say("%s is ready (%.0f s)" % (name, time.time() - started))
                return
            if time.time() - shown >= 5:
                shown = time.time()
                say("waiting for %s: %.0f s of at most %d" % (what or name, shown - started, timeout))
            time.sleep(0.2)
        raise DemoError("%s: not ready within %d s (waited for %s); last log line: %s; log: %s" %
                        (name, timeout, what or "its ports", self.last_log_line(name),
                         self.state.file("logs", name + ".log")))

    def stop_all(self):
        for server in (self.live_route, getattr(self, "page", None)):
            if server:
                server.shutdown()
                server.server_close()
        self.live_route = self.page = None
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
        deadline = time.time() + 15
        for name, p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
                p.wait()
        for name in os.listdir(self.state.file("run")):
            if name.endswith(".json") and name != "demo.json":
                os.unlink(self.state.file("run", name))
        self.procs = []

    # ---- configurations ----

    @staticmethod
    def sample(path):
        import yaml
        with open(os.path.join(ROOT, path)) as f:
            return yaml.safe_load(f)

    def write_conf(self, name, doc):
        import yaml
        # Root-key material and encrypted fields: for this user only.
        text = "# Generated by the demo from the sample configuration; changes are overwritten.\n"
        p = self.state.write_private(os.path.join("conf", name + ".yaml"),
                                     text + yaml.safe_dump(doc, sort_keys=False))
        return p

    def start_service(self, name, program, sample, edit, timeout=60, ready=None):
        # The common case: the sample configuration, the demo's changes, the
        # program with -c, ready when its ports answer.
        doc = self.sample(sample)
        edit(doc)
        conf = self.write_conf(name, doc)
        p = self.spawn(name, [self.program(program), "-c", conf])
        tcp = [self.ports[port] for kind, port in next(s[2] for s in SERVICES if s[0] == name) if kind == "tcp"]
        self.wait_ready(name, p, ready or (lambda: all(can_connect(t) for t in tcp)), timeout=timeout)
        return p

    def redis_conf(self):
        return {"ip": "127.0.0.1", "port": self.ports["redis"], "password": self.encrypt("redis")}

    def mysql_conf(self, db):
        return {"username": db, "password": self.encrypt("mysql"), "ip": "127.0.0.1", "port": self.ports["mariadb"],
                "dbname": db, "max_connections": 10}

    def rabbitmq_conf(self):
        return {"username": "qorv", "password": self.encrypt("rabbitmq"), "ip": "127.0.0.1",
                "port": self.ports["rabbitmq"]}

    def service_log(self, name, level=1):
        return {"level": level, "path": self.state.file("logs", name + "-files")}

    def media_log(self, name):
        return {"path": self.state.file("logs", name + "-files") + "/", "level": "info", "mode": "console",
                "size": 100}

    # ---- the local peers ----

    def start_redis(self):
        port = self.ports["redis"]
        data = self.state.file("data", "redis")
        os.makedirs(data, exist_ok=True)
        # Data kept in the state folder (the tokens handed out outlive a
        # restart); the password goes in through a file, not the command
        # line, where every user of the machine could read it.
        conf = self.state.write_private("conf/redis.conf",
                                        "port %d\nbind 127.0.0.1\ndir %s\nappendonly yes\nsave 60 1\n"
                                        "requirepass %s\n" % (port, data, self.secrets["redis"]))
        p = self.spawn("redis", ["redis-server", conf])
        self.wait_ready("redis", p, lambda: can_connect(port))

    def start_rabbitmq(self):
        home = self.state.file("data", "rabbitmq")
        os.makedirs(home, exist_ok=True)
        os.chmod(home, 0o700)
        cookie = os.path.join(home, ".erlang.cookie")
        if not os.path.exists(cookie):
            # The broker and its tool authenticate with this cookie.
            with os.fdopen(os.open(cookie, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o400), "w") as f:
                f.write(secrets.token_hex(16))
        conf = os.path.join(home, "rabbitmq.conf")
        with os.fdopen(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("default_vhost = /\ndefault_user = qorv\ndefault_pass = %s\n"
                    "default_permissions.configure = .*\ndefault_permissions.read = .*\n"
                    "default_permissions.write = .*\nloopback_users = none\nlog.console = false\n"
                    "log.file.level = warning\ndisk_free_limit.absolute = 10MB\n" % self.secrets["rabbitmq"])
        with open(os.path.join(home, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        env = {"HOME": home, "RABBITMQ_NODENAME": "qorv-demo-%d@localhost" % self.ports["rabbitmq"],
               "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1", "RABBITMQ_NODE_PORT": str(self.ports["rabbitmq"]),
               "RABBITMQ_DIST_PORT": str(self.ports["rabbitmq_dist"]),
               "RABBITMQ_CONF_ENV_FILE": os.path.join(home, "rabbitmq-env.conf"),
               "RABBITMQ_CONFIG_FILE": conf, "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(home, "advanced.config"),
               "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(home, "enabled_plugins"),
               "RABBITMQ_MNESIA_BASE": os.path.join(home, "mnesia"), "RABBITMQ_LOG_BASE": os.path.join(home, "log"),
               "RABBITMQ_PID_FILE": os.path.join(home, "rabbitmq.pid")}
        p = self.spawn("rabbitmq", ["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=env)
        self.wait_ready("rabbitmq", p, lambda: amqp_answers(self.ports["rabbitmq"]), timeout=120)

    def start_mariadb(self):
        data = self.state.file("data", "mariadb")
        sock = self.state.file("run", "mysqld.sock")
        user = pwd.getpwuid(os.geteuid()).pw_name
        if not os.path.isdir(os.path.join(data, "mysql")):
            say("making the MariaDB data folder (first start only)")
            os.makedirs(data, exist_ok=True)
            r = subprocess.run(["mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                                "--skip-test-db", "--datadir=" + data, "--user=" + user,
                                "--tmpdir=" + self.state.file("data")], capture_output=True, text=True, timeout=300)
            if r.returncode != 0:
                raise DemoError("mariadb-install-db failed: %s" % (r.stderr or r.stdout).strip()[-300:])
        if os.path.exists(sock):
            os.unlink(sock)
        p = self.spawn("mariadb", ["mariadbd", "--no-defaults", "--datadir=" + data, "--socket=" + sock,
                                   "--port=%d" % self.ports["mariadb"], "--bind-address=127.0.0.1", "--user=" + user,
                                   "--pid-file=" + self.state.file("run", "mysqld.pid"),
                                   "--log-error=" + self.state.file("logs", "mariadb-error.log"),
                                   "--tmpdir=" + self.state.file("data"), "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=32M", "--performance-schema=OFF"])

        def answers():
            return os.path.exists(sock) and subprocess.run(
                ["mariadb-admin", "--no-defaults", "--connect-timeout=1", "-S", sock, "-uroot", "ping"],
                capture_output=True).returncode == 0
        self.wait_ready("mariadb", p, answers, timeout=60)
        # One database and user per service; the password goes in on standard
        # input, not on a command line.
        sql = ""
        for db in ("fleetreg", "archivist", "rotaplan", "alertdesk"):
            sql += ("CREATE DATABASE IF NOT EXISTS {db} CHARACTER SET utf8mb4;\n"
                    "CREATE USER IF NOT EXISTS '{db}'@'%' IDENTIFIED BY '{pw}';\n"
                    "ALTER USER '{db}'@'%' IDENTIFIED BY '{pw}';\n"
                    "GRANT ALL PRIVILEGES ON {db}.* TO '{db}'@'%';\n").format(db=db, pw=self.secrets["mysql"])
        self.sql(sql + "FLUSH PRIVILEGES;\n", "the services' databases")
        # archivist's tables come with its sources (made once: IF NOT EXISTS).
        schema = ""
        for f in ("archivist_recording.sql", "archivist_api.sql"):
            with open(os.path.join(ROOT, "services", "archivist", "storage", "sql", f)) as src:
                schema += src.read()
        self.sql(schema, "archivist's tables", database="archivist")

    def sql(self, text, what, database=None):
        args = ["mariadb", "--no-defaults", "-S", self.state.file("run", "mysqld.sock"), "-uroot"]
        if database:
            args.append(database)
        r = subprocess.run(args, input=text, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise DemoError("could not create %s: %s" % (what, r.stderr.strip()[:300]))
        return r.stdout

    def start_keld_agent(self):
        sock = self.state.file("run", "keld.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        doc = {
            "log": {"level": 2, "path": self.state.file("logs", "keldagent-files")},
            "rpc_service": {"sock": sock},
            "api_service": {"listening_ip": "127.0.0.1", "listening_port": self.ports["keld_api"],
                            "media_server_kinds": ["playhub", "psgate", "devgate", "dash", FLV_KIND] +
                            [k for r in self.roads for k in r.media_kinds()]},
            "startup_mode": "offline",
            "configuration_center": "local",
            "root_key": {"component1": self.keys["component1"], "salt": self.keys["salt"],
                         "components_file": self.keys["components_file"]},
            "redis": self.redis_conf(),
            "jwt": {"secret": self.encrypt("interface")},
            # The registry seals the devices' passwords under this key.
            "master_key": {"master_key_id": "demo-mk-1", "master_key_value": self.encrypt("master_key")},
        }
        conf = self.write_conf("keldagent", doc)
        p = self.spawn("keldagent", [self.program("KeldAgent"), "-c", conf])
        self.wait_ready("keldagent", p, lambda: os.path.exists(sock) and can_connect(self.ports["keld_api"]))
        self.agent_socket = sock

    # ---- the GB28181 road: registry and gateway ----

    def start_fleetreg(self):
        def edit(doc):
            doc["log"] = self.service_log("fleetreg")
            doc["api_service"] = {"listening_ip": "127.0.0.1", "listening_port": self.ports["fleetreg"],
                                  "cert_path": ""}
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["mysql"] = self.mysql_conf("fleetreg")
            doc["redis"] = self.redis_conf()
            doc["rabbitmq"] = self.rabbitmq_conf()
            doc["jwt"] = {"secret": self.encrypt("interface")}
        self.start_service("fleetreg", "fleetreg", "services/fleetreg/conf/fleetreg.yaml", edit)

    def start_gbsignal(self):
        def edit(doc):
            doc["log"] = self.service_log("gbsignal")
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["api_service"] = {"listening_port": self.ports["gbsignal_api"], "cert_path": "", "key_path": "",
                                  "key_passwd": ""}
            doc["network"].update({"lan_addr": "127.0.0.1", "wan_addr": "127.0.0.1", "listening_ip": "127.0.0.1"})
            doc["gb_sip"]["sip_listen_port"] = [self.ports["gbsignal_sip"]]
            doc["gb_sip"]["sip_id"] = GB_GATEWAY
            doc["paas_elb_addr"] = "127.0.0.1:%d" % self.ports["fleetreg"]
            doc["rabbitmq"] = self.rabbitmq_conf()
            doc["redis"] = self.redis_conf()
            doc["jwt"] = {"secret": self.encrypt("interface")}
        self.start_service("gbsignal", "gbsignal", "services/gbsignal/conf/gbsignal.yaml", edit,
                           ready=lambda: can_connect(self.ports["gbsignal_api"]))

    # ---- the stand-in unitdesk ----

    def start_unitdesk(self):
        key_file = self.state.write_private("keys/interface.key", self.secrets["interface"] + "\n")
        # psgate asks for a GB28181 camera's media: the request goes to the
        # gateway the camera registered with, which INVITEs it.
        # Live view, and the camera's own recordings (playback with its
        # controls, download) alike.
        rules = [{"method": m, "forward": "http://127.0.0.1:%d" % self.ports["gbsignal_api"], "protocol": "gb28181",
                  "key_file": key_file}
                 for m in CAMERA_METHODS]
        rules.append({"method": "realtime_stop", "stop": True})
        # The other roads' devices: their source answers and forwards first
        # (each names its devices or access protocol).
        rules = [rule for r in self.roads for rule in r.unitdesk_rules(key_file)] + rules
        path = self.state.file("conf", "unitdesk_rules.json")
        with open(path, "w") as f:
            json.dump(rules, f, indent=2)
        p = self.spawn("unitdesk", [self.program("unitdesk_standin"), "-port", str(self.ports["unitdesk"]),
                                    "-rules", path])
        self.wait_ready("unitdesk", p, lambda: can_connect(self.ports["unitdesk"]))
        # unitdesk's live-URL route, which archivist asks for a channel's
        # Tolm URL: answered here with urlsmith's URL, as unitdesk does.
        self.live_route = LiveURLRoute(("127.0.0.1", self.ports["unitdesk_live"]), self)
        threading.Thread(target=self.live_route.serve_forever, daemon=True).start()
        self.record("unitdesk-live", os.getpid(), [("tcp", "unitdesk_live")])

    # ---- media servers ----

    def start_devgate(self):
        def edit(doc):
            doc["unix"] = {"addr": self.agent_socket}
            doc["log"] = self.media_log("devgate")
            doc["modules"]["tolm"]["listen"] = self.ports["devgate_tolm_lan"]
            doc["modules"]["rtmp"]["listen"] = self.ports["devgate_rtmp"]
            doc["http"]["local_http_port"] = self.ports["devgate_http"]
            doc["agent_api_service"]["agent_service_port"] = self.ports["keld_api"]
            doc["unitdesk"] = {"ip": "127.0.0.1", "port": self.ports["unitdesk"]}
            doc["mix_business"] = {"http_server_ip": "127.0.0.1", "http_server_port": self.ports["unitdesk"]}
            doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt("redis")}
            doc["jwt_stream"] = {"cur_passwd": self.encrypt("interface"), "old_passwd": self.encrypt("interface_old")}
            doc["jwt_interface"] = {"cur_passwd": self.encrypt("interface"),
                                    "old_passwd": self.encrypt("interface_old")}
            doc["enable_url_short_token"] = True  # play URLs carry short tokens kept in Redis
            doc["devgate"]["idc_id"] = IDC
        self.start_service("devgate", "devgate", "media/devgate/conf/devgate.yaml", edit)

    def start_psgate(self):
        def edit(doc):
            doc["unix"] = {"addr": self.agent_socket}
            doc["elb"] = {"addr": "http://127.0.0.1:%d" % self.ports["unitdesk"]}
            doc["idc_agent"] = {"idc_agent_ip": "127.0.0.1", "idc_agent_port": str(self.ports["unitdesk"])}
            doc["paas_redis"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt("redis")}
            doc["jwt"] = {"secret": self.encrypt("interface"), "interface_secret": self.encrypt("interface")}
            doc["log"] = self.media_log("psgate")
            doc["http"]["port"] = self.ports["psgate_http"]
            doc["modules"]["tolm"]["listen"] = self.ports["psgate_tolm"]
            doc["modules"]["sip"]["listen_start"] = self.ports["psgate_media_start"]
            doc["modules"]["sip"]["listen_end"] = self.ports["psgate_media_start"] + MEDIA_PORT_COUNT - 1
            doc["agent_api_service"]["agent_service_port"] = self.ports["keld_api"]
            doc["agent_api_service"]["idc_id"] = IDC
            doc["enable_url_short_token"] = True
        self.start_service("psgate", "psgate", "media/psgate/conf/psgate.yaml", edit)

    def start_playhub(self):
        def edit(doc):
            doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": self.ports["keld_api"]}
            doc["log"] = self.media_log("playhub")
            doc["modules"]["rtmp"]["listen"] = self.ports["playhub_rtmp"]
            doc["modules"]["rtsp"]["listen"] = self.ports["playhub_rtsp"]
            doc["unix"] = {"addr": self.agent_socket}
            doc["http"]["listen"] = self.ports["playhub_http"]
            doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt("redis")}
            doc["jwt_stream"] = {"cur_passwd": self.encrypt("interface"), "old_passwd": self.encrypt("interface_old")}
            doc["jwt_interface"] = {"cur_passwd": self.encrypt("interface"),
                                    "old_passwd": self.encrypt("interface_old")}
            doc["enable_url_short_token"] = True
            doc["playhub"]["idc_id"] = IDC
            # Recordings are pulled from the playback service.
            doc["vodserve"] = {"ip": "127.0.0.1", "port": self.ports["vodserve_api"]}
        self.start_service("playhub", "playhub", "media/playhub/conf/playhub.yaml", edit)

    def page_origin(self):
        return "http://127.0.0.1:%d" % self.ports["player_page"]

    def start_dash(self):
        def edit(doc):
            doc["unix"] = {"addr": self.agent_socket}
            doc["log"] = self.media_log("dash")
            doc["dash"]["idc_id"] = IDC
            doc["http"].update({"addr": "127.0.0.1", "listen": self.ports["dash_http"]})
            # The demo's player page reads the playlists and segments from
            # another origin (its own port).
            doc["modules"]["hls"].update({"wan_ip": "127.0.0.1", "lan_ip": "127.0.0.1", "listen_ip": "127.0.0.1",
                                          "listen": self.ports["dash_hls"], "listen_tls": 0,
                                          "cors_origins": self.page_origin()})
            doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": self.ports["keld_api"]}
            doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt("redis")}
            doc["jwt_stream"] = {"cur_passwd": self.encrypt("interface"), "old_passwd": self.encrypt("interface_old")}
            doc["jwt_interface"] = {"cur_passwd": self.encrypt("interface"),
                                    "old_passwd": self.encrypt("interface_old")}
            doc["enable_url_short_token"] = True
            doc["vodserve"] = {"ip": "127.0.0.1", "port": self.ports["vodserve_api"]}
        self.start_service("dash", "dash", "media/dash/conf/dash.yaml", edit)

    def start_flowcast(self):
        def edit(doc):
            doc["unix"] = {"addr": self.agent_socket}
            doc["log"] = self.media_log("flowcast")
            doc["flowcast"].update({"service_name": FLV_KIND, "idc_id": IDC, "cors_origins": self.page_origin()})
            doc["http"].update({"addr": "127.0.0.1", "listen": self.ports["flowcast_http"]})
            doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": self.ports["keld_api"]}
            doc["vodserve"] = {"ip": "127.0.0.1", "port": self.ports["vodserve_api"]}
            loopback = {"listening_ip": "127.0.0.1", "wan_ip": "127.0.0.1", "lan_ip": "127.0.0.1"}
            doc["modules"]["fcast"].update(loopback, listen=self.ports["flowcast_flv"])
            # No certificate in the demo: no HTTPS-FLV listener, and the
            # websocket listener speaks plain ws://.
            doc["modules"]["fcasts"].update(loopback, listen=0, cert_path="", key_path="", key_passwd="")
            doc["modules"]["wss"].update(loopback, listen=self.ports["flowcast_ws"])
            doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt("redis")}
            doc["jwt_stream"] = {"cur_passwd": self.encrypt("interface"), "old_passwd": self.encrypt("interface_old")}
            doc["jwt_interface"] = {"cur_passwd": self.encrypt("interface"),
                                    "old_passwd": self.encrypt("interface_old")}
            doc["enable_url_short_token"] = True
        self.start_service("flowcast", "flowcast", "media/flowcast/conf/flowcast.yaml", edit)

    # ---- control services ----

    def start_urlsmith(self):
        def edit(doc):
            doc["log"] = self.service_log("urlsmith")
            doc["api_service"].update({"listening_ip": "127.0.0.1", "listening_port": self.ports["urlsmith"]})
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["redis"] = self.redis_conf()
            doc["jwt"] = {"secret": self.encrypt("interface")}
            # Play URLs (and push records) live an hour.
            doc["url"]["expire_seconds"] = 3600
            # The player-facing servers of each player protocol.
            kinds = doc.setdefault("assign_second_level_protocols", [])
            have = {k["protocol"] for k in kinds}
            # (The demo has no certificates: flowcast's TLS URLs stay out.)
            for protocol, duv in (("HLS", "DASH"), ("HTTPS_HLS", "DASH"), ("HTTP_FLV", FLV_KIND),
                                  ("WS_FLV", FLV_KIND)):
                if protocol not in have:
                    kinds.append({"protocol": protocol, "duv": duv})
            for road in self.roads:
                road.urlsmith_edit(doc)
        self.start_service("urlsmith", "urlsmith", "services/urlsmith/conf/urlsmith.yaml", edit)
        # It learns the media servers from their registrations (read again
        # every few seconds): ready when it names a server for each road.
        self.wait_ready("urlsmith", self.procs[-1][1], self.urlsmith_knows_servers, timeout=90,
                        what="urlsmith to see the media servers' registrations")

    def urlsmith_knows_servers(self):
        try:
            return (bool(self.push_url(quiet=True)) and bool(self.live_url(GB_DEVICE, "TOLM", "LAN", quiet=True)) and
                all(self.live_url(GB_DEVICE, p, quiet=True) for p in ("HLS", "HTTP_FLV", "WS_FLV")))
        except DemoError:
            return False

    def start_archivist(self):
        root = self.state.file("data", "archivist")
        os.makedirs(os.path.join(root, "disk1"), exist_ok=True)
        # Its disks are listed beside its configuration file.
        with open(self.state.file("conf", "hdisk.yaml"), "w") as f:
            f.write("hdisk_min_free: 0\nstorage_root: %s\nhdisks:\n  - mount: %s\n    node: /dev/demo\n"
                    "    serial_num: DEMO1\n" % (os.path.join(root, "record"), os.path.join(root, "disk1")))

        def edit(doc):
            doc["log"] = self.service_log("archivist")
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["api_service"].update({"listening_port": self.ports["archivist"], "lan_addr": "127.0.0.1",
                                       "wan_addr": "127.0.0.1:%d" % self.ports["archivist"]})
            doc["paas_elb_addr"] = "127.0.0.1:%d" % self.ports["unitdesk_live"]
            doc["jwt"] = {"secret": self.encrypt("interface")}
            doc["mysql"] = self.mysql_conf("archivist")
            doc["rabbitmq"] = self.rabbitmq_conf()
            doc["redis"] = self.redis_conf()
        self.start_service("archivist", "archivist", "services/archivist/conf/archivist.yaml", edit)

    def start_vodserve(self):
        def edit(doc):
            doc["log"] = self.service_log("vodserve")
            doc["idc_id"] = IDC
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["agent_api_service"] = {"listening_ip": "127.0.0.1", "listening_port": self.ports["keld_api"]}
            doc["api_service"].update({"listening_ip": "127.0.0.1", "listening_port": self.ports["vodserve_api"],
                                       "lan_addr": "127.0.0.1"})
            doc["tolm_service"].update({"listening_ip": "127.0.0.1", "listening_port": self.ports["vodserve_tolm"]})
            doc["websocket_service"].update({"listening_ip": "127.0.0.1", "listening_port": self.ports["vodserve_ws"]})
            doc["archivist"] = {"listening_ip": "127.0.0.1", "listening_port": self.ports["archivist"]}
            doc["jwt"] = {"secret": self.encrypt("interface")}
            doc["redis"] = self.redis_conf()
            doc["rabbitmq"] = dict(self.rabbitmq_conf(), msg_handlers_max=2)
            doc["enable_url_short_token"] = True
        self.start_service("vodserve", "vodserve", "services/vodserve/conf/vodserve.yaml", edit)

    def start_rotaplan(self):
        def edit(doc):
            doc["log"] = self.service_log("rotaplan")
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["api_service"].update({"listening_port": self.ports["rotaplan"]})
            doc["jwt"] = {"secret": self.encrypt("interface")}
            doc["mysql"] = self.mysql_conf("rotaplan")
            doc["rabbitmq"] = dict(self.rabbitmq_conf(), msg_handlers_max=2)
            doc["redis"] = self.redis_conf()
        self.start_service("rotaplan", "rotaplan", "services/rotaplan/conf/rotaplan.yaml", edit)

    def start_alertdesk(self):
        def edit(doc):
            doc["log"] = self.service_log("alertdesk")
            doc["keld_agent"] = {"sock": self.agent_socket}
            doc["api_service"].update({"listening_port": self.ports["alertdesk"]})
            doc["paas_elb_addr"] = "127.0.0.1:%d" % self.ports["unitdesk_live"]
            doc["archivist_addr"] = "127.0.0.1:%d" % self.ports["archivist"]
            doc["jwt"] = {"secret": self.encrypt("interface")}
            doc["mysql"] = self.mysql_conf("alertdesk")
            doc["rabbitmq"] = dict(self.rabbitmq_conf(), tls=False)
        self.start_service("alertdesk", "alertdesk", "services/alertdesk/conf/alertdesk.yaml", edit)

    # ---- the devices ----

    def start_camera(self):
        # The registry places a device on a gateway it has seen: the gateway
        # writes its record every 10 s, the registry reads them every 15 s.
        body = {"sip_auth_password": self.secrets["camera"], "stream_transport_mode": "UDP",
                "channels": [{"channel_index": 1, "channel_id": GB_CHANNEL}]}
        started = time.time()
        shown = started
        while True:
            answer = self.call("fleetreg", "/v1/paas/fleetreg/device/add/" + GB_DEVICE, body)
            # 1001: kept from an earlier start, with the same password.
            if answer.get("code") in (1000, 1001):
                break
            if time.time() - started > 90:
                raise DemoError("the registry did not take the camera: %s" % json.dumps(answer)[:200])
            if time.time() - shown >= 5:
                shown = time.time()
                say("waiting for the registry to see the gateway: %.0f s of at most 90" % (shown - started))
            time.sleep(1)
        # The simulator at the demo's picture size, started by the camera's
        # scenario with the port and SSRC of the INVITE.
        wrapper = self.state.file("run", "gb_camera_stream.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\" -width %d -height %d\n" % (self.program("ps_camera"), CAMERA_SIZE[0],
                                                                       CAMERA_SIZE[1]))
        os.chmod(wrapper, 0o700)
        logged_in = logged_from_now(self.state.file("logs", "gbsignal-files", "gbsignal.log"),
                                    "dev:%s send login ok" % GB_DEVICE)
        # The camera's password goes into a private copy of its scenario, not
        # onto sipp's command line, where every local user could read it.
        scenario = self.state.file("keys", "gb_camera.xml")
        with open(os.path.join(ROOT, "tools", "demo", "gb_camera.xml")) as f:
            text = f.read().replace("[authentication]", "[authentication username=%s password=%s]" %
                                    (GB_DEVICE, self.secrets["camera"]))
        fd = os.open(scenario, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        p = self.spawn("camera", ["sipp", "127.0.0.1:%d" % self.ports["gbsignal_sip"],
                                  "-sf", scenario,
                                  "-oocsf", os.path.join(ROOT, GB_CAMERA_ANSWERS),
                                  "-t", "u1", "-i", "127.0.0.1", "-p", str(self.ports["camera_sip"]),
                                  "-cp", str(self.ports["camera_control"]), "-m", "1", "-nostdin", "-base_cseq", "10",
                                  "-s", GB_GATEWAY, "-key", "dev", GB_DEVICE, "-key", "service", GB_GATEWAY,
                                  "-key", "chan1", GB_CHANNEL, "-key", "chan2", "34020000001310000002",
                                  "-key", "ps_camera", wrapper, "-key", "pidfile",
                                  self.state.file("run", "gb_camera_stream.pid")])
        self.wait_ready("camera", p, logged_in, timeout=60, what="the camera's registration at gbsignal")

    def start_pusher(self):
        # The own device: ffmpeg publishing a test pattern with a tone to the
        # push URL urlsmith hands out (its one-time token admits it once).
        url = self.push_url()
        admitted = logged_from_now(self.state.file("logs", "devgate.log"), "rtmp start, stfd_")
        self.pusher = self.spawn("pusher", self.pusher_args(url))
        self.wait_ready("pusher", self.pusher, admitted, timeout=30,
                        what="devgate to admit the pushing device")

    @staticmethod
    def pusher_args(url):
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % PUSH_SIZE,
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25", "-threads", "1",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "flv", url]

    def stop_pusher(self):
        # urlsmith's stop: devgate gets the disconnect order and closes the
        # publish connection, on which the pushing ffmpeg ends by itself.
        # True when it did.
        p = getattr(self, "pusher", None)
        if p is None or p.poll() is not None:
            return p is not None
        try:
            self.call("urlsmith", "/v1/paas/urlsmith/rtmp/stop_push", {"device_id": PUSH_DEVICE})
            p.wait(20)
            say("the pushing device stopped: devgate closed its publish connection")
            return True
        except (DemoError, subprocess.TimeoutExpired):
            say("the pushing device did not stop at devgate's close; it is ended with the stack")
            return False

    def start_page(self):
        # The browser page: hls.js and mpegts.js from the npm tools folder,
        # the stream URLs asked from urlsmith at each load (fresh tokens).
        for lib in PlayerPage.LIBRARIES.values():
            if not os.path.isfile(os.path.join(NODE_DIR, lib)):
                raise DemoError("%s is missing; scripts/install-deps.sh installs the player libraries" %
                                os.path.join(NODE_DIR, lib))
        self.page = PlayerPage(("127.0.0.1", self.ports["player_page"]), self)
        threading.Thread(target=self.page.serve_forever, daemon=True).start()
        self.record("page", os.getpid())

    def page_url(self):
        return self.page_origin() + "/"

    # ---- calls as a caller of the platform makes them ----

    def bearer(self):
        import jwt
        now = datetime.datetime.now(datetime.timezone.utc)
        exp = now + datetime.timedelta(seconds=120)
        claims = {"qorvExp": exp.strftime("%Y-%m-%dT%H:%M:%SZ"), "qorvIat": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
                  "qorvIss": "qorv-demo"}
        return jwt.encode(claims, self.secrets["interface"], algorithm="HS256")

    def call(self, service, route, body, timeout=40):
        # A service of the demo's, or a port name of a road's API.
        port = {"fleetreg": "fleetreg", "urlsmith": "urlsmith", "rotaplan": "rotaplan"}.get(service, service)
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports[port], route),
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + self.bearer()}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            raise DemoError("%s answered %s with HTTP %d %s" % (service, route, e.code,
                                                                e.read().decode("utf-8", "replace")[:200]))
        except (urllib.error.URLError, ValueError, OSError) as e:
            raise DemoError("%s's API did not answer %s: %s" % (service, route, e))

    def url_of(self, service, route, body, what, quiet=False, timeout=40):
        answer = self.call(service, route, body, timeout)
        url = (answer.get("data") or {}).get("url", "") if answer.get("code") == 1000 else ""
        if not url and not quiet:
            raise DemoError("%s gave no URL for %s: %s" % (service, what, json.dumps(answer)[:300]))
        return url

    def live_url(self, device, protocol, network="WAN", quiet=False, access_protocol="T28181", channel=1,
                 request=None, timeout=40):
        return self.url_of("urlsmith", "/v1/paas/urlsmith/device/get_live_streaming",
                           dict({"device_id": device, "channel_id": channel, "stream_type": 0,
                                 "access_protocol": access_protocol,
                                 "protocol_type": protocol, "network_type": network, "idc_id": IDC,
                                 "stream_uuid": "demo-viewer"}, **(request or {})),
                           "%s over %s" % (device, protocol), quiet, timeout)

    def device_url(self, d, protocol, quiet=False):
        # A device's live URL for a player protocol.
        if d.access_protocol == PUSHER.access_protocol:
            return self.pushed_url(protocol, quiet)
        return self.live_url(d.device_id, protocol.upper(), quiet=quiet, access_protocol=d.access_protocol,
                             channel=d.channel, request=d.request)

    def push_url(self, quiet=False):
        return self.url_of("urlsmith", "/v1/paas/urlsmith/rtmp/get_push_url",
                           {"device_id": PUSH_DEVICE, "network_type": "WAN"}, "the push of " + PUSH_DEVICE, quiet)

    def pushed_url(self, protocol, quiet=False, timeout=40):
        return self.url_of("urlsmith", "/v1/paas/urlsmith/rtmp/get_play_url",
                           {"device_id": PUSH_DEVICE, "protocol_type": protocol, "network_type": "WAN"},
                           "the pushed stream over " + protocol, quiet, timeout)

    def devices(self):
        """Every device whose URLs are printed: the demo's own, then the roads'."""
        return [CAMERA, PUSHER] + self.road_devices()

    def urls(self):
        out = []
        for d in self.devices():
            for protocol in d.protocols:
                out.append((d.what, protocol, self.device_url(d, protocol), d.size))
        return out

    def device_of_page(self, device_id):
        # The device the page plays (the GB28181 camera unless it names
        # another of the listed ones) and how urlsmith is asked for it.
        for d in self.devices():
            if d.page and d.device_id == device_id:
                return d
        return CAMERA

    def page_devices(self):
        return [{"what": d.what, "device": d.device_id} for d in self.devices() if d.page]

    def start_record_plan(self):
        answer = self.call("rotaplan", "/v1/paas/rotaplan/record_plan/start",
                           {"channels": [{"device_id": GB_DEVICE, "channel_id": 1, "stream_type": 0,
                                          "storage_days": 1, "all_day": True}]})
        if answer.get("code") != 1000:
            raise DemoError("rotaplan did not take the record plan: %s" % json.dumps(answer)[:300])
        self.plan_started = time.time()
        # The players join once the recorder's stream runs: the plan of an
        # earlier start (kept in rotaplan's database) has archivist pulling
        # as soon as it is up, before the camera registered, and a player
        # that joins that attempt fails with it.
        recording = logged_from_now(self.state.file("logs", "archivist-files", "archivist.log"),
                                    "startNewRecording %s-1" % GB_DEVICE)
        self.wait_ready("archivist", None, recording, timeout=120,
                        what="archivist to record the camera (rotaplan's plan)")
        say("archivist records the camera (rotaplan's plan); the playback URL follows after a minute")

    def camera_playback_url(self, protocol="rtmp"):
        """The camera's own recording of the last minute (gbsignal INVITEs it)."""
        end = time.time()
        fmt = lambda t: time.strftime("%Y%m%d%H%M%S", time.localtime(t))
        return self.url_of("urlsmith", "/v1/paas/urlsmith/device/get_playback_streaming_by_time",
                           {"device_id": GB_DEVICE, "channel_id": 1, "access_protocol": "T28181",
                            "start_time": fmt(end - RECORD_MINUTE), "end_time": fmt(end), "protocol_type": protocol,
                            "network_type": "WAN", "idc_id": IDC, "stream_uuid": "demo-viewer"},
                           "the camera's own recording")

    def playback_url(self, protocol="rtmp"):
        end = time.time()
        start = max(self.plan_started or end - RECORD_MINUTE, end - RECORD_MINUTE)
        fmt = lambda t: time.strftime("%Y%m%d%H%M%S", time.localtime(t))
        return self.url_of("urlsmith", "/v1/paas/urlsmith/cloudstorage/get_vod_url_by_time",
                           {"device_id": GB_DEVICE, "channel_id": 1, "start_time": fmt(start), "end_time": fmt(end),
                            "record_type": "cloud", "protocol": protocol, "network_type": "WAN", "idc_id": IDC,
                            "user_id": "demo-viewer"}, "the last minute's recording")


class LiveURLRoute(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """unitdesk's live-URL route: urlsmith's Tolm URL for the channel."""
    daemon_threads = True

    def __init__(self, address, stack):
        self.stack = stack
        super().__init__(address, LiveURLHandler)


class LiveURLHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        stack = self.server.stack
        answer = {"code": 4004, "msg": "not served by the demo's unitdesk"}
        if self.path == "/v1/paas/unitdesk/device/get_livestream_url":
            try:
                req = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                url = stack.live_url(str(req.get("device_id", "")), "TOLM", req.get("network_type") or "LAN",
                                     quiet=True)
                answer = ({"code": 1000, "msg": "success", "data": {"tolm_url": url}} if url else
                          {"code": 4001, "msg": "device offline", "data": {"tolm_url": ""}})
            except (ValueError, DemoError) as e:
                answer = {"code": 5000, "msg": str(e)[:200]}
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        with open(self.server.stack.state.file("logs", "unitdesk-live-route.log"), "a") as f:
            f.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))


class PlayerPage(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The demo's browser page, its two player libraries and its URLs."""
    daemon_threads = True
    LIBRARIES = {"/hls.min.js": os.path.join("node_modules", "hls.js", "dist", "hls.min.js"),
                 "/mpegts.js": os.path.join("node_modules", "mpegts.js", "dist", "mpegts.js")}

    def __init__(self, address, stack):
        self.stack = stack
        super().__init__(address, PlayerPageHandler)


class PlayerPageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        try:
            if path in ("/", "/index.html"):
                with open(os.path.join(ROOT, "tools", "demo", "player.html"), "rb") as f:
                    self.answer(200, "text/html; charset=utf-8", f.read())
            elif path in PlayerPage.LIBRARIES:
                with open(os.path.join(NODE_DIR, PlayerPage.LIBRARIES[path]), "rb") as f:
                    self.answer(200, "application/javascript", f.read())
            elif path == "/devices.json":
                self.answer(200, "application/json", json.dumps(self.server.stack.page_devices()).encode())
            elif path == "/urls.json":
                stack = self.server.stack
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                d = stack.device_of_page((query.get("device") or [GB_DEVICE])[0])
                urls = {p: stack.device_url(d, p) if p in d.protocols else ""
                        for p in PAGE_PROTOCOLS}
                urls["what"] = d.what
                stack.page_handed_out.append(urls)
                self.answer(200, "application/json", json.dumps(urls).encode())
            else:
                self.answer(404, "text/plain", b"not found\n")
        except (OSError, DemoError) as e:
            self.answer(502, "text/plain", ("%s\n" % e).encode())

    def answer(self, code, kind, body):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        with open(self.server.stack.state.file("logs", "page.log"), "a") as f:
            f.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))


def logged_from_now(path, text):
    """A test whether `text` was written to the log `path` after this call."""
    start = os.path.getsize(path) if os.path.exists(path) else 0

    def seen():
        try:
            with open(path, "rb") as f:
                f.seek(start)
                return text.encode() in f.read()
        except OSError:
            return False
    return seen


# ---------------------------------------------------------------- check

# What ffmpeg says of a stream a viewer would see broken: pictures it could
# not decode (a missing reference, a damaged slice, concealed blocks) and
# timestamps that run backward or jump.
DECODE_ERRORS = re.compile(r"error while decoding|decode_slice_header error|missing reference|concealing \d+|"
                           r"no frame!|non-existing [PS]PS|invalid nal|corrupt|mmco: unref|co located POCs|"
                           r"error decoding|non monoton|invalid timestamps|invalid dts|"
                           r"reference picture missing|could not find ref|illegal", re.I)


def viewer_errors(stderr):
    """The lines of a player's messages that tell of broken pictures or
    timestamps."""
    return [l.strip() for l in stderr.splitlines() if DECODE_ERRORS.search(l)]


def play(url, seconds=5, timeout=90, audio=True, errors_out=None):
    """Decodes `seconds` of video and audio of a URL with ffmpeg (audio
    False: video, and audio only where the stream has some).  Returns
    (picture size, video seconds, audio seconds, audio peak dB, error text);
    `errors_out`, a list, gets what a viewer would see broken: ffmpeg's
    decode and timestamp errors, and decoded video whose times do not
    increase."""
    # A stalled stream ends the play after 30 s (the I/O time-out is named
    # differently for RTSP).
    args = ["timeout", str(timeout), "ffmpeg", "-nostdin", "-hide_banner", "-v", "info"]
    if url.startswith("rtsp://"):
        args += ["-rtsp_transport", "tcp", "-timeout", "30000000"]
    else:
        args += ["-rw_timeout", "30000000"]
    args += ["-i", url, "-t", str(seconds), "-map", "0:v:0", "-map", "0:a:0" if audio else "0:a:0?", "-af", "volumedetect",
             "-f", "framemd5", "-"]
    r = subprocess.run(args, capture_output=True, text=True)
    size, tb, span, last_pts, backward = None, {}, {}, None, 0
    for line in r.stdout.splitlines():
        m = re.match(r"#tb (\d+): (\d+)/(\d+)", line)
        if m:
            tb[int(m.group(1))] = int(m.group(2)) / int(m.group(3))
        m = re.match(r"#dimensions (\d+): (\d+)x(\d+)", line)
        if m:
            size = (int(m.group(2)), int(m.group(3)))
        if line.startswith("#") or not line.strip():
            continue
        f = [x.strip() for x in line.split(",")]
        if len(f) >= 4:
            i, pts, dur = int(f[0]), int(f[2]), int(f[3])
            if i == 0:
                backward += last_pts is not None and pts <= last_pts
                last_pts = pts
            lo, hi = span.get(i, (pts, pts + dur))
            span[i] = (min(lo, pts), max(hi, pts + dur))
    secs = [(span[i][1] - span[i][0]) * tb.get(i, 0) if i in span else 0.0 for i in (0, 1)]
    m = re.findall(r"max_volume: (-?[\d.]+) dB", r.stderr)
    peak = float(m[-1]) if m else None
    errors = [l for l in r.stderr.splitlines() if re.search(r"error|failed|invalid", l, re.I)]
    if errors_out is not None:
        errors_out += viewer_errors(r.stderr)
        if backward:
            errors_out.append("%d decoded pictures not later than the one before" % backward)
    return size, secs[0], secs[1], peak, "; ".join(errors[-3:]) or ("exit status %d" % r.returncode)


def check_url(what, proto, url, size):
    """Plays the URL twice in a row; every play must decode a few seconds of
    video of the expected size and of audible audio."""
    failures = 0
    for attempt in (1, 2):
        broken = []
        got, video_s, audio_s, peak, err = play(url, errors_out=broken)
        problems = []
        if broken:
            problems.append("%d decode or timestamp errors (%s)" % (len(broken), "; ".join(broken[:2])))
        if got != size:
            problems.append("picture %s, expected %dx%d" % ("%dx%d" % got if got else "none", size[0], size[1]))
        if video_s < 3:
            problems.append("%.1f s of video" % video_s)
        if audio_s < 3:
            problems.append("%.1f s of audio" % audio_s)
        if peak is None or peak < -50:
            problems.append("silent audio" if peak is not None else "no audio level")
        label = "%s over %s, play %d" % (what, proto, attempt)
        if problems:
            failures += 1
            say("check failed: %s: %s (%s)" % (label, ", ".join(problems), err))
        else:
            say("check ok: %s: %dx%d, %.1f s video, %.1f s audio (peak %.0f dB)" %
                (label, got[0], got[1], video_s, audio_s, peak))
    return failures


def check_browser(stack, urls):
    """Opens the demo's page in headless chromium as a user would (the test
    support's player run, --page) once for each of its streams, and watches
    the video element that plays it: the first frame must come and both the
    decoded frames and the player's time must advance.  The stream the page
    opened must be the one its /urls.json handed out for that load, which
    urlsmith answered, to the server of the URL urlsmith gave this check."""
    failures = 0
    # The camera with each player kind; every other device's WS-FLV stream
    # (ffmpeg has no websocket client, so the page is its only player).
    runs = [("the camera", "GB28181 camera", proto, PAGE_PLAYERS[proto][0]) for proto in PAGE_PROTOCOLS]
    for d in stack.devices()[1:]:
        if d.page and d.size is not None and "ws_flv" in d.protocols:
            runs.append((d.what, d.what, "ws_flv",
                         PAGE_PLAYERS["ws_flv"][0] + "&device=" + urllib.parse.quote(d.device_id)))
    for who, what, proto, query in runs:
        video = PAGE_PLAYERS[proto][1]
        printed = {p: url for w, p, url, _ in urls if w == what}
        page = stack.page_url() + query
        handed_before = len(stack.page_handed_out)
        seconds = 8
        r = subprocess.run(["node", os.path.join(ROOT, BROWSER_PLAY), "--page", page, "--video", video,
                            "--seconds", str(seconds), "--first-frame-timeout", "40"],
                           capture_output=True, text=True, env=dict(os.environ, QORV_NODE_DIR=NODE_DIR), timeout=180)
        events = []
        for line in r.stdout.splitlines():
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
        label = "the page %s plays %s's %s (%s)" % (page, who, proto, video)
        problem = browser_problem(r.returncode, r.stderr, events)
        if not problem[0]:
            source = page_stream_problem(proto, events, stack.page_handed_out[handed_before:], printed.get(proto))
            problem = source if source[0] else (False, problem[1] + "; " + source[1])
        if problem[0]:
            failures += 1
            say("check failed: %s: %s" % (label, problem[1]))
        else:
            say("check ok: %s: %s" % (label, problem[1]))
    return failures


def browser_problem(returncode, stderr, events):
    """(failed, text) of one run of the browser player, from its events."""
    samples = [e for e in events if e.get("event") == "sample"]
    errors = [e.get("detail", "") for e in events if e.get("event") in ("error", "player_error")]
    first = next((e["ms"] for e in events if e.get("event") == "first_frame"), None)
    if returncode == 0 and first is not None and len(samples) >= 2:
        frames = samples[-1]["frames"] - samples[0]["frames"]
        played = samples[-1]["time"] - samples[0]["time"]
        span = samples[-1]["t"] - samples[0]["t"]
        text = "first frame %d ms after the page opened, %d frames and %.1f s played in %.1f s" % (
            first, frames, played, span)
        if frames > 0 and played >= span / 2:
            return False, text
        return True, text + ("; " + "; ".join(errors[-2:]) if errors else "")
    return True, "; ".join(errors[-2:]) or (stderr.strip()[-200:] or "exit status %d" % returncode)


def page_stream_problem(proto, events, handed_out, printed):
    """(failed, text): did the page open the stream that its /urls.json
    handed out during the run (urlsmith's answer), at the server of the URL
    urlsmith gave the check itself?"""
    if not handed_out:
        return True, "the page did not ask for /urls.json"
    given = handed_out[-1].get(proto, "")
    opened = [e.get("url", "") for e in events if e.get("event") == "request"]
    if not given:
        return True, "urlsmith gave the page no %s URL" % proto
    if given not in opened:
        return True, "the page did not open the %s URL urlsmith gave it (%s)" % (proto, given)
    if printed:
        a, b = urllib.parse.urlsplit(given), urllib.parse.urlsplit(printed)
        if (a.scheme, a.netloc) != (b.scheme, b.netloc):
            return True, "urlsmith gave the page %s://%s, the check %s://%s" % (a.scheme, a.netloc,
                                                                                b.scheme, b.netloc)
    shown = urllib.parse.urlsplit(given)
    return False, "opened urlsmith's URL %s://%s%s" % (shown.scheme, shown.netloc, shown.path)


def check_playback(stack):
    wait = stack.plan_started + RECORD_MINUTE + 5 - time.time()
    if wait > 0:
        say("waiting %.0f s for a minute of recording" % wait)
        while wait > 0:
            time.sleep(min(10, wait))
            wait = stack.plan_started + RECORD_MINUTE + 5 - time.time()
            if wait > 0:
                say("  %.0f s to go" % wait)
    url = stack.playback_url()
    print("%-30s %-8s %s" % ("playback of the last minute", "rtmp", url), flush=True)
    broken = []
    got, video_s, _, _, err = play(url, seconds=5, timeout=120, errors_out=broken)
    if got == CAMERA_SIZE and video_s >= 3 and not broken:
        say("check ok: playback: %dx%d, %.1f s video" % (got[0], got[1], video_s))
        return 0
    say("check failed: playback decoded %s, %.1f s of video (%s)" % (got, video_s, "; ".join(broken[:3]) or err))
    return 1


RTP_CLOCK = 90000  # the video clock of RTP (H.264, H.265)


class TrickPlay:
    """One play of an RTSP recording through rtsp_trick.py with the given
    PLAY options: its answer, the frames the player decoded, what arrived
    (rtsp_trick's log) and the player's decode and timestamp errors.
    TrickPlay.recorded makes one of a play's recorded output, for the
    judges below."""

    def __init__(self, url, trick, seconds, player_limit):
        fd, log = tempfile.mkstemp(prefix="demo-trick.", suffix=".log")
        os.close(fd)
        cmd = ["timeout", str(player_limit + 30), sys.executable, os.path.join(ROOT, "tools", "demo", "rtsp_trick.py")]
        cmd += trick + ["--log", log, url, "--", "timeout", str(player_limit), "ffmpeg", "-nostdin", "-v", "error",
                        "-protocol_whitelist", "file,udp,rtp", "-i", "{sdp}", "-t", str(seconds), "-map", "0:v",
                        "-vsync", "passthrough", "-f", "framemd5", "-"]
        began = time.time()
        r = subprocess.run(cmd, capture_output=True, text=True)
        wall = time.time() - began
        with open(log) as f:
            lines = f.read().splitlines()
        os.unlink(log)
        self._take(r.stdout, r.stderr, lines, wall)

    @classmethod
    def recorded(cls, stdout, stderr, log_lines, wall=0.0):
        """A play of recorded output: rtsp_trick's and the player's standard
        output and errors, the lines of its --log file."""
        p = cls.__new__(cls)
        p._take(stdout, stderr, log_lines, wall)
        return p

    def _take(self, stdout, stderr, log_lines, wall):
        self.wall = wall
        out = stdout.splitlines()
        self.answer = next((l for l in out if l.startswith("PLAY: ")), "no PLAY answer")
        self.frames = sum(1 for l in out if l and not l.startswith("#") and not l.startswith("PLAY: "))
        self.errors = viewer_errors(stderr)
        # The last words of rtsp_trick and the player, for a play that failed.
        self.said = " ".join(stderr.strip().splitlines()[-2:])[-200:]
        self.log = [l.split(" ", 2) for l in log_lines if l.strip()]
        # (arrival s, RTP timestamp, key frame) of each video frame.
        self.video = []
        for e in self.log:
            if e[0] == "rtp":
                media, ts, key = e[2].split()
                if media == "video":
                    self.video.append((float(e[1]), int(ts), key == "1"))
        # How the server ended the play ("bye", "close"), or None when the
        # player ended first; and the tracks whose RTCP BYE came.
        self.ended = next((how for _, how in self.events("end")), None)
        self.byes = [media for _, media in self.events("bye")]

    def rtptime(self):
        """The RTP time the PLAY answer gives the video track (RTP-Info)."""
        play = next((e[2] for e in self.log if e[0] == "play"), "")
        m = re.search(r"RTP-Info:.*?rtptime=(\d+)", play, re.I)
        return int(m.group(1)) if m else None

    def events(self, kind):
        return [(float(e[1]), e[2]) for e in self.log if e[0] == kind]


def rtp_seconds(a, b):
    """b - a in seconds of the video clock, across the 32-bit wrap."""
    return (((b - a + (1 << 31)) % (1 << 32)) - (1 << 31)) / RTP_CLOCK


def steady(frames, most=1.0):
    """A timestamp error of frames played forward at 1x: a frame not later
    than the one before, or a jump of more than `most` seconds (None when
    every step is right)."""
    for (_, a, _), (_, b, _) in zip(frames, frames[1:]):
        d = rtp_seconds(a, b)
        if d <= 0 or d > most:
            return "a frame %+.3f s after the one before" % d
    return None


def verdict(what, problems, errors, ok_text):
    """Says the check's outcome; 1 when it failed.  `errors`: the player's
    decode and timestamp errors, each a failure too."""
    if errors:
        problems.append("%d decode or timestamp errors (%s)" % (len(errors), "; ".join(errors[:2])))
    if problems:
        say("check failed: %s: %s" % (what, "; ".join(problems)))
        return 1
    say("check ok: %s: %s" % (what, ok_text()))
    return 0


# The trick plays of the check: (what, rtsp_trick's options, seconds played,
# the player's time limit); each judged by the judge_ function of its name.
BACKWARD_PLAY = ("backward playback from 40 s", ["--scale", "-1", "--range", "40"], 60, 10)
SEEK_PLAY = ("seek to 37 s", ["--range", "37"], 6, 40)
PAUSE_PLAY = ("pause and resume", ["--pause-at", "3", "--pause-for", "3"], 8, 40)


def trick_check(stack, play, judge):
    what, trick, seconds, limit = play
    problems, errors, ok_text = judge(TrickPlay(stack.playback_url("rtsp"), trick, seconds, limit))
    return verdict(what, problems, errors, ok_text)


def judge_backward(p):
    """Scale -1 from 40 s: key frames only, newest first, their timestamps
    decreasing about as fast as the wall clock runs (1x backward).
    (problems, decode errors, ok text) of the play `p`."""
    v = p.video
    problems = []
    media = wall = 0
    if "Scale: -1.000" not in p.answer:
        problems.append(p.answer)
    if len(v) < 3:
        problems.append("%d frames arrived%s" % (len(v), " (%s)" % p.said if p.said else ""))
    else:
        if not all(key for _, _, key in v):
            problems.append("%d of %d frames are not key frames" % (sum(not k for _, _, k in v), len(v)))
        up = [rtp_seconds(a, b) for (_, a, _), (_, b, _) in zip(v, v[1:]) if rtp_seconds(a, b) >= 0]
        if up:
            problems.append("%d frames not earlier than the one before (by up to %+.2f s)" % (len(up), max(up)))
        media = -rtp_seconds(v[0][1], v[-1][1])
        wall = v[-1][0] - v[0][0]
        rate = media / wall if wall > 0 else 0
        if not 0.5 <= rate <= 2:
            problems.append("%.1f s of the recording went by backward in %.1f s (%.2fx, not about 1x)" %
                            (media, wall, rate))
    # (The player's complaints about timestamps running backward are
    # what this play asks for: they are not judged here.)
    return problems, [], lambda: "%d key frames, newest first, %.1f s of the recording in %.1f s" % (
        len(v), media, wall)


def check_backward(stack):
    return trick_check(stack, BACKWARD_PLAY, judge_backward)


def judge_seek(p):
    """Range npt=37: the first frame is the key frame at or before 37 s (by
    the answer's RTP-Info), and every frame after it follows steadily and
    decodes.  (problems, decode errors, ok text) of the play `p`."""
    v, base = p.video, p.rtptime()
    problems = []
    if "npt=37" not in p.answer:
        problems.append(p.answer)
    if len(v) < 100:
        problems.append("%d frames arrived%s" % (len(v), " (%s)" % p.said if p.said else ""))
    else:
        if not v[0][2]:
            problems.append("the first frame is not a key frame")
        if base is None:
            problems.append("no rtptime in the answer's RTP-Info")
        elif not -5 <= rtp_seconds(base, v[0][1]) <= 0.1:
            problems.append("the first frame is %+.2f s from the asked time" % rtp_seconds(base, v[0][1]))
        jump = steady(v)
        if jump:
            problems.append(jump)
    return problems, p.errors, lambda: "the first frame a key frame %+.2f s from 37 s, %d frames after it" % (
        rtp_seconds(base, v[0][1]), len(v) - 1)


def check_seek(stack):
    return trick_check(stack, SEEK_PLAY, judge_seek)


PAUSE_GRACE = 0.5


def judge_pause(p):
    """PAUSE 3 s into a play, PLAY 3 s later: no frame comes between the
    PAUSE's answer and the resume, and the resumed frames go on from where
    the play stopped.  (problems, decode errors, ok text) of the play `p`."""
    v = p.video
    answers = p.events("answer")
    sent = dict((what, t) for t, what in p.events("sent"))
    problems = []
    paused = next((t for t, a in answers if a.startswith("RTSP/1.0 200") and t >= sent.get("PAUSE", 1e9)), None)
    before = after = []
    if "PAUSE" not in sent or "PLAY" not in sent:
        problems.append("the play ended before the pause and resume (%d frames)" % len(v))
    elif paused is None or paused > sent["PLAY"]:
        problems.append("no 200 answer to the PAUSE (%s)" % ("; ".join(a for _, a in answers) or "none"))
    else:
        before = [f for f in v if f[0] <= paused]
        # A frame already on its way when the answer went out may follow
        # it; after PAUSE_GRACE none may.
        during = [f for f in v if paused + PAUSE_GRACE < f[0] < sent["PLAY"]]
        after = [f for f in v if f[0] >= sent["PLAY"]]
        if during:
            problems.append("%d frames came while paused" % len(during))
        if len(before) < 25 or len(after) < 25:
            problems.append("%d frames before the pause, %d after the resume" % (len(before), len(after)))
        else:
            gap = rtp_seconds(before[-1][1], after[0][1])
            if not -5 <= gap <= 1:
                problems.append("the resumed play is %+.2f s from where it paused" % gap)
            jump = steady(before) or steady(after)
            if jump:
                problems.append(jump)
    return problems, p.errors, lambda: (
        "no frame from %.1f s after the PAUSE's answer to the resume %.1f s later, then %d frames going on "
        "%+.2f s from where it paused" % (PAUSE_GRACE, sent["PLAY"] - paused, len(after),
                                          rtp_seconds(before[-1][1], after[0][1])))


def check_pause(stack):
    return trick_check(stack, PAUSE_PLAY, judge_pause)


def check_playback_controls(stack):
    """2x over RTSP (Scale), backward play (Scale -1), a seek, a pause, a
    key frame."""
    failed = 0
    # 8 s of media at 1x, then at 2x: the second comes clearly faster (the
    # set-up around each is the same; on a quiet machine 9 s against 5.6 s).
    normal = TrickPlay(stack.playback_url("rtsp"), ["--scale", "1"], 8, 40)
    fast = TrickPlay(stack.playback_url("rtsp"), ["--scale", "2"], 8, 40)
    broken = normal.errors + fast.errors
    if ("Scale: 2.000" in fast.answer and fast.frames >= 150 and normal.frames >= 150 and
            fast.wall < 0.8 * normal.wall and not broken):
        say("check ok: playback at 2x: %d frames (8 s) in %.1f s, at 1x in %.1f s" %
            (fast.frames, fast.wall, normal.wall))
    else:
        say("check failed: playback at 2x: %s, %d frames in %.1f s (at 1x: %s, %d frames in %.1f s)%s%s"
            % (fast.answer, fast.frames, fast.wall, normal.answer, normal.frames, normal.wall,
               "; %d decode or timestamp errors (%s)" % (len(broken), "; ".join(broken[:2])) if broken else "",
               "; the player said: %s" % (fast.said or normal.said) if fast.said or normal.said else ""))
        failed += 1
    failed += check_backward(stack)
    failed += check_seek(stack)
    failed += check_pause(stack)
    when = time.strftime("%Y%m%d%H%M%S", time.localtime(time.time() - 30))
    req = urllib.request.Request("http://127.0.0.1:%d/v1/paas/vodserve/vod/download_key_frame" % stack.ports["vodserve_api"],
                                 data=json.dumps({"device_id": GB_DEVICE, "channel_id": 1, "frame_time": when}).encode(),
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + stack.bearer()},
                                 method="POST")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
        ok = body[:3] == b"zuq" and len(body) > 1000
        say("check %s: key frame at %s: %d bytes%s" % ("ok" if ok else "failed", when, len(body),
                                                        "" if ok else " (not a Zuq frame)"))
        failed += 0 if ok else 1
    except (OSError, urllib.error.URLError) as e:
        say("check failed: key frame at %s: %s" % (when, e))
        failed += 1
    return failed


def check_camera_playback(stack):
    """The camera replays its own recording: psgate asks through unitdesk."""
    url = stack.camera_playback_url()
    print("%-30s %-8s %s" % ("camera's own recording", "rtmp", url), flush=True)
    # Longer than the 10 s after which a request unitdesk did not hand on
    # ends the session.
    got, video_s, _, _, err = play(url, seconds=15, timeout=120)
    if got == CAMERA_SIZE and video_s >= 13:
        say("check ok: camera playback: %dx%d, %.1f s video" % (got[0], got[1], video_s))
        return 0
    say("check failed: camera playback decoded %s, %.1f s of video (%s)" % (got, video_s, err))
    return 1


# ---------------------------------------------------------------- commands

def main():
    ap = argparse.ArgumentParser(description="The platform's road on one machine.")
    ap.add_argument("command", nargs="?", default="start", choices=["start", "stop", "status", "check"])
    ap.add_argument("--state", default=None, help="the state folder (default .demo)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "demo"))
    ap.add_argument("--free-ports", action="store_true", help="pick free ports where the saved ones are taken")
    a = ap.parse_args()
    load_roads()
    if a.command in ("stop", "status"):
        if a.command == "stop":
            # Only the stack of the folder named (or of the default one):
            # other stacks of the same user, other clones' among them, go on.
            return stop([os.path.abspath(a.state or os.path.join(ROOT, ".demo"))], explicit=bool(a.state))
        paths = [os.path.abspath(a.state)] if a.state else find_stacks()
        if a.command == "status":
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # `status | head` ends quietly
            return status(paths, explicit=bool(a.state))
        return stop(paths, explicit=bool(a.state))
    state = State(a.state or os.path.join(ROOT, ".demo"), create=True)
    return run(state, a.build, a.free_ports, a.command == "check")


def find_stacks():
    # The default folder and every folder a start recorded; those whose
    # stack runs come first, so status and stop find a stack started
    # elsewhere.
    paths = []
    for p in [os.path.join(ROOT, ".demo")] + running_stacks():
        p = os.path.abspath(p)
        if p not in paths:
            paths.append(p)
    running = [p for p in paths if demo_pid(p)]
    return running or [p for p in paths if os.path.isdir(os.path.join(p, "run"))][:1]


def status(paths, explicit):
    if not paths:
        say("no demo stack runs (none recorded in %s and no %s)" % (RUNNING_FILE, os.path.join(ROOT, ".demo")))
        return 1
    rc = 0
    for path in paths:
        state = State(path, create=False)
        if not state.exists():
            say("no demo state folder at %s" % path)
            rc = 1
            continue
        main_pid = demo_pid(path)
        records = {}
        for name in os.listdir(state.file("run")):
            if name.endswith(".json") and name != "demo.json":
                records[name[:-5]] = state.load_json(os.path.join("run", name), {})
        if not main_pid and not any(alive(r) for r in records.values()):
            say("the stack of %s is not running" % path)
            rc = 1 if explicit or len(paths) == 1 else rc
            continue
        say("stack of %s: %s" % (path, "started by pid %d" % main_pid if main_pid else
                                 "its start has ended, these processes are left over"))
        seen = Seen(state)
        order = [s[0] for s in SERVICES]
        names = sorted(records, key=lambda n: order.index(n) if n in order else len(order))
        # Every probe at once: a part that does not answer costs its time-out
        # once, not once per port.
        names_of = {port: pname for pname, port in state.load_json("ports.json", {}).items()}
        with ThreadPoolExecutor(max_workers=16) as pool:
            answers = {}
            for name in names:
                if not alive(records[name]):
                    continue
                answers[name] = []
                for entry in records[name].get("ports", []):
                    # [kind, port, port name] (a record of an older start
                    # has no name: the saved ports name the port).
                    kind, port, pname = (list(entry) + [""])[:3]
                    pname = pname or names_of.get(port, "")
                    asked = kind == "tcp" or pname in PROBES
                    answers[name].append((kind, port, pool.submit(probe, port, PROBES.get(pname, "request"))
                                          if asked else None))
            devices = pool.submit(device_rows, state, seen)
            rows = []
            for name in names:
                r = records[name]
                if not alive(r):
                    rows.append((name, "gone", "pid %d" % r.get("pid", 0), "log: %s" % r.get("log", "")))
                    rc = 1
                    continue
                parts, healthy = [], True
                for kind, port, answer in answers[name]:
                    if answer is None:
                        parts.append("%d/%s" % (port, kind))
                        continue
                    ok, text = answer.result()
                    healthy = healthy and ok
                    parts.append("%d/%s %s" % (port, kind, seen.note("%s:%d" % (name, port), ok, text)))
                rows.append((name, "ok" if healthy else "NOT HEALTHY", "pid %d" % r["pid"],
                             ", ".join(parts) or "(no port)"))
                if not healthy:
                    rc = 1
            dev = devices.result()
        print_rows(rows)
        if dev:
            print("  devices:")
            print_rows(dev)
            if any(row[1] not in DEVICE_OK for row in dev):
                rc = 1
        seen.save()
    return rc


# The device states status counts as healthy.
DEVICE_OK = ("ok", "registered", "online", "publishing")


def print_rows(rows):
    # Columns as wide as their longest entry (long names stay in line).
    if not rows:
        return
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1], flush=True)


def device_rows(state, seen):
    """(device, state, what it was asked and said) of the demo's own devices
    and those of every road."""
    rows = own_device_rows(state, seen)
    for cls in ROAD_CLASSES:
        rows += cls(None).status_rows(state, seen)
    return rows


def gateway_record(state, device):
    """The device record the gateways write into Redis ({} when there is
    none, or no Redis to ask)."""
    secrets = state.load_json("keys/secrets.json", {})
    ports = state.load_json("ports.json", {})
    if "redis" not in ports or "redis" not in secrets:
        return {}
    try:
        r = subprocess.run(["redis-cli", "-p", str(ports["redis"]), "--no-auth-warning", "HGETALL", "QORV:" + device],
                           capture_output=True, text=True, timeout=5,
                           env=dict(os.environ, REDISCLI_AUTH=secrets["redis"]))
    except (OSError, subprocess.TimeoutExpired):
        return {}
    lines = r.stdout.splitlines() if r.returncode == 0 else []
    return dict(zip(lines[0::2], lines[1::2]))


def device_row(state, seen, device, gateway, what, probes=(), word="online", shown=None, checks=()):
    """A device behind a gateway: the gateway's record says whether it is
    online (registered) and when it last heard from it, and each of
    `probes` ((label, port name, protocol): the device's own servers, its
    stream) must answer too, as must each of `checks` ((label, key, ask):
    ask() gives (answered, text), as probe does; the key names it in the
    times of `seen`).  `shown`: the id printed, where the URLs name the
    device otherwise than the gateway's record."""
    rec = gateway_record(state, device)
    online = rec.get("device_status") == "1"
    parts = ["%s at %s" % (word if online else "NOT " + word, gateway)]
    heard = rec.get("update_time", "")
    if heard.isdigit() and int(heard) > 0:
        parts[0] += ", last heard %.0f s ago" % (seen.now - int(heard))
    elif rec.get("login_time"):
        since = rec["login_time"]
        if since.isdigit():
            since = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(since)))
        parts[0] += ", since %s" % since
    key = "device:" + device
    seen.mark(key, online)
    if not online:
        parts[0] += " (%s)" % seen.last(key).replace("answered", word)
    healthy = online
    ports = state.load_json("ports.json", {})
    for label, pname, protocol in probes:
        if pname in ports:
            ok, text = probe(ports[pname], protocol)
            healthy = healthy and ok
            parts.append("%s %s" % (label, seen.note("%s:%s" % (device, pname), ok, text)))
    for label, key, ask in checks:
        ok, text = ask()
        healthy = healthy and ok
        parts.append("%s %s" % (label, seen.note("%s:%s" % (device, key), ok, text)))
    status = word if healthy else "NOT " + (word if not online else "answering").upper()
    return (shown or device, status, "%s: %s" % (what, "; ".join(parts)))


def own_device_rows(state, seen):
    ports = state.load_json("ports.json", {})
    rows = []
    if "gbsignal_sip" in ports:
        rows.append(device_row(state, seen, GB_DEVICE, "gbsignal", "GB28181 camera", word="registered",
                               checks=gb_device_checks(state, GB_GATEWAY, GB_DEVICE, "camera_sip",
                                                       lambda stack: stack.live_url(GB_DEVICE, "RTMP", quiet=True,
                                                                                    timeout=10))))
    if "urlsmith" in ports and "devgate_rtmp" in ports:
        rows.append(pusher_row(state, seen))
    return rows


def status_stack(state):
    """A Stack over a running stack's state folder, for its API calls (the
    ports and secrets saved there); None when it has no secrets."""
    stack = Stack(state, os.path.join(ROOT, "build", "demo"))
    stack.ports = state.load_json("ports.json", {})
    stack.secrets = state.load_json("keys/secrets.json", {})
    return stack if stack.secrets else None


def gb_device_checks(state, gateway, device, sip_port, live_url):
    """What status asks of a GB28181 device (a camera, a lower platform)
    beside its gateway's record, which outlives a hung device by minutes:
    its SIP port a DeviceStatus query as its gateway (`gateway`, the SIP id)
    sends it, and, where urlsmith runs, its stream played from the live URL
    live_url(stack) (which has the gateway INVITE it)."""
    ports = state.load_json("ports.json", {})
    checks = []
    if sip_port in ports:
        checks.append(("SIP", sip_port, lambda: probe_gb_query(ports[sip_port], gateway, device)))
    if "urlsmith" in ports:
        def media():
            stack = status_stack(state)
            try:
                url = live_url(stack) if stack else ""
            except DemoError as e:
                return False, "NOT playing (%s)" % log_text(str(e), 200)
            if not url:
                return False, "NOT playing (urlsmith gave no live URL)"
            # (A first play waits for the INVITE and the first key frame.)
            got, why = stream_packets(url, stall=10, seconds=20)
            if got >= 5:
                return True, "plays (%d video packets read)" % got
            return False, "NOT playing (%d video packets read%s)" % (got, why)
        checks.append(("stream", "stream", media))
    return checks


def pusher_row(state, seen):
    """The pushing device publishes when its stream plays: the pushed
    stream's RTMP URL from urlsmith, and video packets read from it."""
    stack = status_stack(state)
    key = "device:" + PUSH_DEVICE
    try:
        url = stack.pushed_url("rtmp", quiet=True, timeout=5) if stack else ""
    except DemoError as e:
        url, why = "", str(e)
    else:
        why = "urlsmith gave no play URL of the push"
    packets = 0
    if url:
        packets, said = stream_packets(url)
        why = "its stream brought %d video packets%s" % (packets, said)
    ok = packets >= 5
    seen.mark(key, ok)
    text = ("publishing: its stream plays (%d video packets read)" % packets if ok else
            "NOT publishing: %s; %s" % (why, seen.last(key).replace("answered", "published")))
    return (PUSH_DEVICE, "publishing" if ok else "NOT PUBLISHING", "RTMP-pushing device: " + text)


def stop(paths, explicit):
    for path in paths:
        state = State(path, create=False)
        main_pid = demo_pid(path) if state.exists() else None
        left = []
        if state.exists():
            for name in os.listdir(state.file("run")):
                if name.endswith(".json") and name != "demo.json" and alive(state.load_json(os.path.join("run", name), {})):
                    left.append(name)
        if not main_pid and not left:
            say("no stack runs from %s" % path)
            if state.exists():
                record_running(path, False)
            continue
        if main_pid:
            # A running start stops its own stack when told to.
            os.kill(main_pid, signal.SIGTERM)
            for _ in range(300):
                if not demo_pid(path):
                    break
                time.sleep(0.1)
        stopped = 0
        for name in os.listdir(state.file("run")):
            if not name.endswith(".json") or name == "demo.json":
                continue
            r = state.load_json(os.path.join("run", name), {})
            if alive(r):
                try:
                    os.killpg(r["pid"], signal.SIGTERM)
                    stopped += 1
                except OSError:
                    pass
            os.unlink(state.file("run", name))
        record_running(path, False)
        say("stopped the stack of %s%s" % (path, " (%d left-over processes)" % stopped if stopped else ""))
    return 0


def run(state, build, free_ports, check):
    stack = Stack(state, build)
    rc = run_stack(stack, state, free_ports, check)
    if check and stack.spawned:
        rc = check_stopped(stack) or rc
    return rc


def check_stopped(stack):
    """After the stop: no process the demo started lives on and none of its
    ports answers.  1 when something is left."""
    left = []
    for name, pid in stack.spawned:
        try:
            with open("/proc/%d/stat" % pid) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie:
            left.append("%s (pid %d)" % (name, pid))
    for name, _, ports in SERVICES:
        for kind, port in ports:
            if kind == "tcp" and port in stack.ports and can_connect(stack.ports[port]):
                left.append("%s's port %d answers" % (name, stack.ports[port]))
    if left:
        say("check failed: after the stop, still running: %s" % ", ".join(left))
        return 1
    say("check ok: after the stop nothing of the stack runs (%d processes ended, their ports closed)" %
        len(stack.spawned))
    return 0


def run_stack(stack, state, free_ports, check):
    stopping = {"flag": False}

    def on_signal(sig, frame):
        stopping["flag"] = True
        raise KeyboardInterrupt

    other = demo_pid(state.path)
    if other:
        say("error: a stack already runs from %s (pid %d); scripts/demo.sh stop ends it" % (state.path, other))
        return 1
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    state.save_json("run/demo.json", {"pid": os.getpid(), "started": start_time(os.getpid())})
    record_running(state.path, True)
    began = time.time()
    try:
        stack.choose_ports(free_ports)
        stack.prepare_keys()
        for name, method, ports in SERVICES:
            t = time.time()
            stack.starter(method)()
            say("%-10s up (%.1f s)" % (name, time.time() - t))
        stack.start_record_plan()
        urls = stack.urls()
        say("the stack is up in %.0f s; logs are in %s" % (time.time() - began, state.file("logs")))
        for what, proto, url, size in urls:
            print("%-30s %-8s %s" % (what, proto, url), flush=True)
        print("%-30s %-8s %s" % ("browser page (HLS and FLV)", "http", stack.page_url()), flush=True)
        if check:
            # The devices play side by side (every URL twice in a row).
            # (A user's own device, of no known picture size, is left out.)
            plays = [u for u in urls if u[1] in FFMPEG_PROTOCOLS and u[3] is not None]
            # A device's first player starts its pull; the others join a
            # moment later.  An RTSP player that is the very first of an
            # Xdq camera gets no audio track: the gateway learns the audio
            # codec from the first audio frame, after the first key frame
            # the player's description is made from.
            first = {}
            for i, u in enumerate(plays):
                first.setdefault(u[0], i)

            def play_one(i):
                if first[plays[i][0]] != i:
                    time.sleep(2)
                return check_url(*plays[i])
            with ThreadPoolExecutor(max_workers=CHECK_PLAYERS) as pool:
                failed = sum(pool.map(play_one, range(len(plays))))
            failed += check_browser(stack, urls)
            failed += check_playback(stack)
            failed += check_playback_controls(stack)
            failed += check_camera_playback(stack)
            for road in stack.roads:
                for check in road.checks():
                    failed += check()
            if not stack.stop_pusher():
                say("check failed: the pushing device went on after urlsmith's stop")
                failed += 1
            say("check: %s" % ("every URL played" if not failed else "%d plays failed" % failed))
            return 1 if failed else 0
        say("a real GB28181 camera: SIP server id %s, domain %s, server 127.0.0.1 port %d (UDP); an RTMP "
            "encoder: a push URL from urlsmith (README, Run the demo)" % (GB_GATEWAY, GB_DOMAIN,
                                                                         stack.ports["gbsignal_sip"]))
        say("open a URL with: ffplay '<url>'  (rtsp: ffplay -rtsp_transport tcp '<url>'), or VLC; the ws:// "
            "URL needs a websocket player: the browser page's ?flv=ws (ffplay and VLC cannot open it)")
        say("Ctrl-C (or scripts/demo.sh stop) stops the stack; the playback URL follows in a minute")
        shown_playback = False
        while not stopping["flag"]:
            for name, p in stack.procs:
                if p.poll() is not None and name != "pusher":
                    raise DemoError("%s ended (exit status %d): %s" % (name, p.returncode, stack.last_log_line(name)))
            if not shown_playback and time.time() > stack.plan_started + RECORD_MINUTE + 5:
                shown_playback = True
                try:
                    print("%-30s %-8s %s" % ("playback of the last minute", "rtmp", stack.playback_url()), flush=True)
                except DemoError as e:
                    say("no playback URL yet: %s" % e)
            time.sleep(0.5)
        return 0
    except KeyboardInterrupt:
        return 0
    except DemoError as e:
        say("error: %s" % e)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            stack.stop_pusher()
        except Exception as e:  # the stack is stopped in any case
            say("stopping the push: %s" % e)
        stack.stop_all()
        if os.path.exists(state.file("run", "demo.json")):
            os.unlink(state.file("run", "demo.json"))
        record_running(state.path, False)
        say("stack stopped; the state folder %s is kept for the next start" % state.path)


if __name__ == "__main__":
    sys.exit(main())

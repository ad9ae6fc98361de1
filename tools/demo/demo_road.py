"""The roads by which devices reach the demo's platform, besides its own
GB28181 camera and RTMP-pushing device (which qorv_demo.py starts itself).

A road is one access gateway with the devices behind it: `bridgeline` with
an RTSP camera and an RTMP source, `extgate` with an ONVIF and an Xdq
camera, `federator` with a lower GB28181 platform and a vendor platform,
and `diskdepot` (files, no devices).  Each road is a subclass of `Road` in
a file of its own (demo_<name>.py beside this one), listed in ROADS; the
demo asks each road, in that order, for what it adds at each step of the
start:

- PORTS: its default ports (name -> port), kept and freed like the others;
- SERVICES: its processes as (name, method, ports, phase): "method" is the
  road's own method that starts the process, "ports" the (kind, port name)
  pairs `status` probes, "phase" where it starts: "peer" (after the stand-in
  unitdesk, before the media servers: stand-ins of outside systems),
  "gateway" (after the media servers, before urlsmith) or "device" (after
  the GB28181 camera, before the RTMP pusher);
- media_kinds(): the media-server kinds the key agent admits for it;
- unitdesk_rules(key_file): the stand-in unitdesk's rules for its devices
  (source answers, forwards of send_cmd to its gateway);
- urlsmith_edit(doc): its part of urlsmith's configuration (the access
  protocols its gateway serves);
- devices(): the devices whose URLs are printed, listed on the page and
  played by the check (`Device` records);
- checks(): its checks beyond playing the URLs (talk, PTZ, alarms,
  playback, files), each a callable returning the number of failures;
- status_rows(state, seen): the rows `status` prints for its devices,
  each (device id, state, what the device was asked and said); the state
  is one of demo.DEVICE_OK when the device is healthy; `seen` (demo.Seen)
  keeps when each last answered.

A road reaches the demo's helpers through `demo` (the qorv_demo module:
say, DemoError, can_connect, logged_from_now, play, ...) and its `stack`
(ports, secrets, encrypt, spawn, wait_ready, program, call, live_url, ...).
"""

import collections
import importlib
import os
import re
import subprocess
import sys
import threading

# A device of a road: what the printed list calls it, its id at fleetreg
# and urlsmith, its channel, the access protocol urlsmith is asked with,
# the picture size the check expects, and which player protocols the check
# plays with ffmpeg (H.265 devices: RTSP and HLS only, since Debian's
# ffmpeg reads no H.265 in FLV).  `page` is False for a device the browser
# page does not list.
# `request` holds further fields of urlsmith's request for it (the
# gateway's address where urlsmith is to find the gateway by it).
Device = collections.namedtuple("Device", "what device_id channel access_protocol size protocols page request")
Device.__new__.__defaults__ = (True, None)

# Player protocols urlsmith hands out for a live device, and what ffmpeg
# plays of them.
ALL_PROTOCOLS = ("rtmp", "rtsp", "hls", "http_flv", "ws_flv")
H265_PROTOCOLS = ("rtsp", "hls")

PHASES = ("peer", "gateway", "device")


class Road:
    name = ""
    PORTS = {}
    SERVICES = []
    PROBES = {}   # port name -> the protocol status asks it in (demo.PROBES)

    def __init__(self, stack):
        self.stack = stack

    def media_kinds(self):
        return []

    def unitdesk_rules(self, key_file):
        return []

    def urlsmith_edit(self, doc):
        pass

    def devices(self):
        return []

    def checks(self):
        return []

    def status_rows(self, state, seen):
        return []


def watch_alarm(demo, stack, device_id, what, timeout=60):
    """Alarms: waits until alertdesk publishes an alarm of `device_id` on
    the alarm exchange (watched as a consumer of the platform would);
    0 when it does, 1 after `timeout` seconds.  `what` names the alarm in
    the lines said."""
    s = stack
    pw = s.state.write_private("keys/rabbitmq.password", s.secrets["rabbitmq"] + "\n")
    watch = subprocess.Popen([s.program("amqp_watch"), "-port", str(s.ports["rabbitmq"]), "-user", "qorv",
                              "-password-file", pw, "-exchange", "device.alarm.exchange", "-type", "topic",
                              "-key", "device.alarm.#", "-queue", "demo-alarm-watch"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found, lines = [], []

    def read():
        for line in watch.stdout:
            lines.append(line.strip())
            if line.startswith("MSG ") and '"device_id":"%s"' % device_id in line:
                found.append(line)
                return
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    watch.terminate()
    watch.wait()
    if found:
        kind = re.search(r'"alarm_type":"([^"]*)"', found[0])
        demo.say("check ok: %s: the alarm (%s) reached alertdesk, which published it"
                 % (what, kind.group(1) if kind else "?"))
        return 0
    demo.say("check failed: %s: alertdesk published no alarm of %s in %d s (%s)" %
             (what, device_id, timeout, "; ".join(lines[-2:]) or "the watcher said nothing"))
    return 1


# In start order; each is the class `Road` of tools/demo/demo_<name>.py.
ROADS = ("bridgeline", "extgate", "federator", "diskdepot")


def load_roads(demo_module):
    """The road classes, imported once the demo module is whole (each road
    imports it as `qorv_demo`, under whatever name it was loaded)."""
    sys.modules.setdefault("qorv_demo", demo_module)
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    classes = []
    for name in ROADS:
        cls = importlib.import_module("demo_" + name).Road
        if cls.name != name:
            raise RuntimeError("demo_%s.py's road is named %r" % (name, cls.name))
        classes.append(cls)
    return classes


def services_with_roads(base, roads):
    """The demo's own services with each road's put at its phase."""
    at = {"peer": "devgate", "gateway": "urlsmith", "device": "pusher"}
    out = list(base)
    for phase in PHASES:
        extra = [(n, "%s.%s" % (cls.name, m), ports) for cls in roads for n, m, ports, p in cls.SERVICES
                 if p == phase]
        i = next(k for k, s in enumerate(out) if s[0] == at[phase])
        out[i:i] = extra
    return out

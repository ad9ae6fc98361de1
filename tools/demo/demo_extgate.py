"""The road through extgate: cameras the gateway logs in to itself.  An
ONVIF camera (the fake ONVIF camera of the tests, its stream URI pointing at
GStreamer's RTSP server with an audio back channel) and an Xdq camera (the
stand-in of the vendor's SDK, `libqlpusdk.so` from the test build, playing
a camera from a script), both added to fleetreg as third-party devices,
which hands them to extgate by its health record; playhub pulls them from
extgate's media server over Tolm.

Real Xdq cameras need the vendor's SDK installed in place of the stand-in.
"""

import os
import re
import subprocess
import threading
import time

import demo_road
import qorv_demo as demo

ONVIF_DEVICE = "demoonvif001"
XDQ_DEVICE = "demoxdq0001"
ONVIF_SIZE = (320, 240)      # GStreamer's picture behind the fake camera
XDQ_SIZE = (352, 288)
CAMERA_USER = "admin"
# The Xdq camera's address as the stand-in SDK knows it (nothing listens
# there: the SDK plays the camera itself).
XDQ_IP = "127.0.0.1"
# A user's own ONVIF cameras (see Road.user_cameras).
USER_CAMERAS = "onvif_cameras.json"
# urlsmith finds extgate's media server by the gateway's own address.
GATEWAY_REQUEST = {"inner_ip": "127.0.0.1"}


class Road(demo_road.Road):
    name = "extgate"
    PORTS = {
        "extgate_api": 18420,
        "extgate_tolm": 18421,
        "onvif_rtsp": 18422,
        "onvif_camera": 18423,
        "xdq_camera": 18424,
    }
    PROBES = {"onvif_rtsp": "rtsp"}
    SERVICES = [
        ("onvifstream", "start_onvif_stream", [("tcp", "onvif_rtsp")], "peer"),
        ("onvifcamera", "start_onvif_camera", [("tcp", "onvif_camera")], "peer"),
        ("extgate", "start_extgate", [("tcp", "extgate_api"), ("tcp", "extgate_tolm")], "gateway"),
        ("extgate-devices", "add_devices", [], "device"),
    ]

    def media_kinds(self):
        return ["GBSIGNAL:ONVIF", "GBSIGNAL:QUANLOXDQIPDIRECT"]

    def urlsmith_edit(self, doc):
        kinds = doc.setdefault("assign_first_level_protocols", [])
        for protocol, duv in (("Onvif", "GBSIGNAL:ONVIF"), ("QuanLoXDQIPDirect", "GBSIGNAL:QUANLOXDQIPDIRECT")):
            if not any(k.get("protocol") == protocol for k in kinds):
                kinds.append({"protocol": protocol, "duv": duv})

    @staticmethod
    def user_cameras(state):
        """A user's own ONVIF cameras: onvif_cameras.json in the state folder,
        a list of {"device": name, "ip": address, "port": ONVIF port, "user":
        name, "password": password} (kept private)."""
        out = []
        for entry in state.load_json(USER_CAMERAS, []) if state else []:
            try:
                cam = {k: str(entry[k]) for k in ("device", "ip", "user", "password")}
                cam["port"] = int(entry.get("port", 80))
            except (KeyError, TypeError, ValueError):
                raise demo.DemoError("%s: each entry needs \"device\", \"ip\", \"port\", \"user\" and "
                                     "\"password\"" % state.file(USER_CAMERAS))
            out.append(cam)
        return out

    def devices(self):
        return [
            # A user's own: printed and on the page, not checked.
            demo_road.Device("your ONVIF camera " + c["device"], c["device"], 0, "Onvif", None,
                             demo_road.ALL_PROTOCOLS, True, GATEWAY_REQUEST)
            for c in self.user_cameras(self.stack.state)
        ] + [
            demo_road.Device("ONVIF camera", ONVIF_DEVICE, 0, "Onvif", ONVIF_SIZE, demo_road.ALL_PROTOCOLS, True,
                             GATEWAY_REQUEST),
            demo_road.Device("Xdq camera", XDQ_DEVICE, 0, "QuanLoXDQIPDirect", XDQ_SIZE, demo_road.ALL_PROTOCOLS,
                             True, GATEWAY_REQUEST),
        ]

    def checks(self):
        return [self.check_talk, self.check_ptz, self.check_alarm]

    def status_rows(self, state, seen):
        # The ONVIF camera is online when extgate says so and the camera
        # answers a request and its stream an RTSP OPTIONS; the Xdq camera
        # lives inside extgate (the stand-in SDK), whose record tells.
        if "extgate_api" not in state.load_json("ports.json", {}):
            return []
        rows = [demo.device_row(state, seen, ONVIF_DEVICE, "extgate", "ONVIF camera",
                                [("camera", "onvif_camera", "request"), ("stream", "onvif_rtsp", "rtsp")]),
                demo.device_row(state, seen, XDQ_DEVICE, "extgate", "Xdq camera")]
        for c in self.user_cameras(state):
            rows.append(demo.device_row(state, seen, c["device"], "extgate", "your ONVIF camera"))
        return rows

    # ---- its processes ----

    def talk_file(self):
        return self.stack.state.file("data", "onvif_camera_talk.alaw")

    def start_onvif_stream(self):
        s = self.stack
        os.makedirs(s.state.file("data"), exist_ok=True)
        # /talkav: H.264 and AAC, and a G.711 A-law back channel written to
        # the talk file.
        p = s.spawn("onvifstream", ["/usr/bin/python3", os.path.join(demo.ROOT, "tests", "support", "gst_rtsp_server.py"),
                                    "--port", str(s.ports["onvif_rtsp"]), "--talk-out", self.talk_file(),
                                    "--talk-codec", "pcma"])
        s.wait_ready("onvifstream", p, lambda: demo.can_connect(s.ports["onvif_rtsp"]))

    def start_onvif_camera(self):
        s = self.stack
        pw = s.state.write_private("keys/onvif_camera.password", s.secrets["camera"] + "\n")
        p = s.spawn("onvifcamera", ["/usr/bin/python3", os.path.join(demo.ROOT, "tests", "support",
                                                                      "fake_onvif_camera.py"),
                                    "--port", str(s.ports["onvif_camera"]), "--user", CAMERA_USER,
                                    "--password-file", pw,
                                    "--rtsp-base", "rtsp://127.0.0.1:%d" % s.ports["onvif_rtsp"],
                                    "--rtsp-path", "talkav", "--alarms-per-pull", "1"])
        s.wait_ready("onvifcamera", p, lambda: demo.can_connect(s.ports["onvif_camera"]))

    def start_extgate(self):
        s = self.stack
        # The Xdq camera the stand-in SDK plays (its login from the state
        # folder's secrets).
        script = s.state.file("data", "xdq_camera.script")
        pw = s.state.write_private("keys/xdq_camera.password", s.secrets["camera"] + "\n")
        r = subprocess.run([s.program("xdq_camera_script"), "-out", script, "-ip", XDQ_IP,
                            "-port", str(s.ports["xdq_camera"]), "-user", CAMERA_USER, "-password-file", pw,
                            "-width", str(XDQ_SIZE[0]), "-height", str(XDQ_SIZE[1])],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise demo.DemoError("the Xdq camera's script was not made: %s" % (r.stderr.strip() or r.stdout)[:300])
        sdk = os.path.join(s.build, "fake_qlpusdk")
        if not os.path.isfile(os.path.join(sdk, "libqlpusdk.so")):
            raise demo.DemoError("the stand-in Xdq SDK %s is not built" % os.path.join(sdk, "libqlpusdk.so"))

        doc = s.sample("gateway/extgate/conf/extgate.yaml")
        doc["log"].update({"level": 2, "path": s.state.file("logs", "extgate-files")})
        doc["api_service"].update({"listening_ip": "127.0.0.1", "listening_port": s.ports["extgate_api"]})
        doc["unix"] = {"addr": s.agent_socket}
        mq = s.rabbitmq_conf()
        doc["rabbitmq"] = {"ip": mq["ip"], "port": mq["port"], "username": mq["username"], "password": mq["password"]}
        doc["redis"] = s.redis_conf()
        doc["jwt"] = {"secret": s.encrypt("interface")}
        doc["alertdesk"] = {"addr": "127.0.0.1:%d" % s.ports["alertdesk"]}
        doc["fleetreg"] = {"addr": "127.0.0.1:%d" % s.ports["fleetreg"]}
        doc["host"].update({"net_card": "lo", "wan_addr": "127.0.0.1", "ip": "127.0.0.1", "idc_id": demo.IDC})
        doc["tolm"] = {"wan_addr": "127.0.0.1", "listening_ip": "127.0.0.1", "tolm_port": s.ports["extgate_tolm"]}
        doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": s.ports["keld_api"]}
        doc["access_protocol"] = {"enable_quanlo_xdq": True, "enable_onvif": True}
        doc.pop("apollo", None)
        conf = s.write_conf("extgate", doc)
        env = {"LD_LIBRARY_PATH": sdk + (":" + os.environ["LD_LIBRARY_PATH"] if os.environ.get("LD_LIBRARY_PATH")
                                         else ""),
               "FAKE_QLPUSDK_SCRIPT": script}
        p = s.spawn("extgate", [s.program("extgate"), "-c", conf], env=env)
        s.wait_ready("extgate", p, lambda: demo.can_connect(s.ports["extgate_api"]) and
                     demo.can_connect(s.ports["extgate_tolm"]), timeout=60)

    def add_devices(self):
        # As a user adds them: at fleetreg, which places each on a gateway
        # that serves its access protocol (it learns extgate from the
        # health record the gateway writes every few seconds; 1011 until
        # then).
        s = self.stack
        for device, protocol, port in ((ONVIF_DEVICE, "Onvif", s.ports["onvif_camera"]),
                                       (XDQ_DEVICE, "QuanLoXDQIPDirect", s.ports["xdq_camera"])):
            body = {"username": CAMERA_USER, "password": s.secrets["camera"], "device_ip": "127.0.0.1",
                    "device_port": port, "access_protocol": protocol}
            answer = {}

            def added():
                nonlocal answer
                answer = s.call("fleetreg", "/v1/paas/fleetreg/third_device/add/" + device, body)
                # 1001: kept from an earlier start.
                return answer.get("code") in (1000, 1001)
            s.wait_ready("fleetreg", None, added, timeout=90, what="fleetreg to place %s on extgate" % device)
            s.wait_ready("extgate", None, lambda: redis_get(s.ports["redis"], s.secrets["redis"], "QORV:" + device,
                                                            "device_status") == "1",
                         timeout=60, what="%s to come online at extgate" % device)

        for c in self.user_cameras(s.state):
            body = {"username": c["user"], "password": c["password"], "device_ip": c["ip"], "device_port": c["port"],
                    "access_protocol": "Onvif"}
            answer = s.call("fleetreg", "/v1/paas/fleetreg/third_device/add/" + c["device"], body)
            demo.say("your ONVIF camera %s at %s:%d: fleetreg answered %s (extgate logs in to it; `status` shows "
                     "whether it is online)" % (c["device"], c["ip"], c["port"], answer.get("code")))

        def served():
            try:
                return bool(s.device_url(self.devices()[-2], "rtmp", quiet=True))
            except demo.DemoError:
                return False
        s.wait_ready("urlsmith", None, served, timeout=60, what="urlsmith to see extgate's registration")

    # ---- checks ----

    def das(self, device, method, param):
        # A device command on extgate's send_cmd route, as unitdesk sends it.
        s = self.stack
        body = {"method": method, "request_id": "demo-%s-%d" % (method, int(time.time() * 1000)),
                "param": dict({"device_id": device}, **param)}
        return s.call("extgate_api", "/v1/paas/das/devices/send_cmd/" + device, body)

    def check_talk(self):
        """Talk: a tone published to urlsmith's talk URL reaches the ONVIF
        camera's back channel (over the live stream a viewer plays)."""
        s = self.stack
        d = self.devices()[-2]
        live = s.device_url(d, "rtmp")
        progress = s.state.file("data", "talk-viewer.progress")
        if os.path.exists(progress):
            os.unlink(progress)
        viewer = subprocess.Popen(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-i", live, "-f", "null", "-",
                                   "-progress", progress], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The talk goes over the live stream: it runs once the viewer
            # decodes pictures.
            s.wait_ready("extgate", None, lambda: os.path.exists(progress) and "frame=" in open(progress).read(),
                         timeout=60, what="the ONVIF camera's live stream for the talk")
            # Each talk's back channel writes the file anew (GStreamer opens
            # it when the talk's media starts): what an earlier talk left,
            # in this start or a kept state folder's last one, goes first.
            if os.path.exists(self.talk_file()):
                os.unlink(self.talk_file())
            before = 0
            talk = s.url_of("urlsmith", "/v1/paas/urlsmith/device/get_intercom_streaming",
                            dict({"device_id": d.device_id, "channel_id": d.channel, "access_protocol": d.access_protocol,
                                  "protocol_type": "RTMP", "network_type": "WAN", "idc_id": demo.IDC,
                                  "stream_uuid": "demo-talker"}, **GATEWAY_REQUEST), "talk to the ONVIF camera")
            r = subprocess.run(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                                "-i", "sine=frequency=1000:sample_rate=8000", "-t", "4", "-ac", "1",
                                "-c:a", "pcm_alaw", "-f", "flv", talk], capture_output=True, text=True)
            deadline = time.time() + 20
            got = 0
            while time.time() < deadline:
                got = (os.path.getsize(self.talk_file()) if os.path.exists(self.talk_file()) else 0) - before
                if got >= 16000:
                    break
                time.sleep(0.5)
        finally:
            viewer.terminate()
            viewer.wait()
        if got >= 16000:
            demo.say("check ok: talk to the ONVIF camera through extgate: %d bytes of A-law reached its back channel"
                     % got)
            return 0
        demo.say("check failed: talk to the ONVIF camera: %d bytes reached its back channel (ffmpeg: %s)" %
                 (got, (r.stderr.strip() or "exit %d" % r.returncode)[-200:]))
        return 1

    def check_ptz(self):
        """PTZ: a pan order on the gateway's command route reaches the camera
        as its ONVIF request."""
        s = self.stack
        seen = demo.logged_from_now(s.state.file("logs", "onvifcamera.log"), "REQ tptz ContinuousMove")
        answer = self.das(ONVIF_DEVICE, "ptz_move_start", {"channelid": 0, "panLeft": 50, "tiltUp": 0, "zoomIn": 0})
        self.das(ONVIF_DEVICE, "ptz_move_stop", {"channelid": 0})
        deadline = time.time() + 15
        while time.time() < deadline and not seen():
            time.sleep(0.2)
        if seen():
            demo.say("check ok: PTZ: the pan order reached the ONVIF camera (ContinuousMove)")
            return 0
        demo.say("check failed: PTZ: the camera saw no ContinuousMove (extgate answered %s)" % str(answer)[:200])
        return 1

    def check_alarm(self):
        """Alarms: the camera's motion, pulled by extgate from its pull
        point and reported to alertdesk, is published by alertdesk on the
        alarm exchange."""
        return demo_road.watch_alarm(demo, self.stack, ONVIF_DEVICE, "motion alarm of the ONVIF camera")


def redis_get(port, password, key, field):
    # The password in redis-cli's environment, not on its command line.
    r = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "HGET", key, field],
                       capture_output=True, text=True, timeout=10, env=dict(os.environ, REDISCLI_AUTH=password))
    return r.stdout.strip() if r.returncode == 0 else ""


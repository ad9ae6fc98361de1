"""The road through bridgeline: cameras and encoders of other makers that
the platform pulls.  An RTSP camera (GStreamer's RTSP server: an H.264 +
AAC stream and an H.265 + G.711 A-law stream) and an RTMP source (ffmpeg
publishing a test pattern with a tone into nginx with its RTMP module), each
a video source of the stand-in unitdesk, which tells bridgeline where the
source is when a viewer asks; playhub pulls them from bridgeline over Tolm.

Video sources are unitdesk's records (the device registry keeps GB28181 and
platform devices, not source URLs), so the demo adds them where a user
would: to unitdesk's source table, here the stand-in's answer rules.
"""

import json
import os
import subprocess

import demo_road
import qorv_demo as demo

RTSP_DEVICE = "demortsp0001"
H265_DEVICE = "demortsp0002"
RTMP_DEVICE = "demortmp0001"
RTSP_SIZE = (320, 240)        # what tests/support/gst_rtsp_server.py encodes
RTMP_SIZE = (480, 270)
RTMP_STREAM = "source1"
# A user's own video sources (see Road.user_sources).
USER_SOURCES = "sources.json"
# The UDP ports bridgeline may take for platform media (below the range the
# tests pick their ports from, like psgate's).
ACCESS_PORTS = (10420, 10459)


class Road(demo_road.Road):
    name = "bridgeline"
    PORTS = {
        "bridgeline_http": 18410,
        "bridgeline_tolm": 18411,
        "rtsp_camera": 18412,
        "nginx_rtmp": 18413,
    }
    PROBES = {"rtsp_camera": "rtsp", "nginx_rtmp": "rtmp"}
    SERVICES = [
        ("rtspcamera", "start_rtsp_camera", [("tcp", "rtsp_camera")], "peer"),
        ("nginx", "start_nginx", [("tcp", "nginx_rtmp")], "peer"),
        ("rtmpsource", "start_rtmp_source", [], "peer"),
        ("bridgeline", "start_bridgeline", [("tcp", "bridgeline_http"), ("tcp", "bridgeline_tolm")], "gateway"),
        ("bridgeline-urls", "wait_sources_served", [], "device"),
    ]

    def source_urls(self, ports):
        return {
            RTSP_DEVICE: "rtsp://127.0.0.1:%d/h264" % ports["rtsp_camera"],
            H265_DEVICE: "rtsp://127.0.0.1:%d/h265" % ports["rtsp_camera"],
            RTMP_DEVICE: "rtmp://127.0.0.1:%d/live/%s" % (ports["nginx_rtmp"], RTMP_STREAM),
        }

    @staticmethod
    def user_sources(state):
        """A user's own cameras and encoders: sources.json in the state
        folder, a list of {"device": name, "url": "rtsp://..." or
        "rtmp://..."} (kept private: URLs carry passwords)."""
        out = []
        for entry in state.load_json(USER_SOURCES, []) if state else []:
            device, url = str(entry.get("device", "")), str(entry.get("url", ""))
            if not device or not url.startswith(("rtsp://", "rtmp://")):
                raise demo.DemoError("%s: each entry needs a \"device\" and an rtsp:// or rtmp:// \"url\" (%s)" %
                                     (state.file(USER_SOURCES), json.dumps(entry)[:100]))
            out.append((device, url))
        return out

    # ---- what the demo asks of the road ----

    def media_kinds(self):
        return ["bridgeline"]

    def unitdesk_rules(self, key_file):
        # bridgeline asks the video-source route for the source's URL.
        sources = list(self.source_urls(self.stack.ports).items()) + self.user_sources(self.stack.state)
        return [{"method": "get_url", "device": device, "answer": {"source_url": url, "rtsp_transport": "tcp"}}
                for device, url in sources]

    def urlsmith_edit(self, doc):
        kinds = doc.setdefault("assign_first_level_protocols", [])
        for protocol in ("VIDEO_SOURCE:RTSP", "VIDEO_SOURCE:RTMP"):
            if not any(k.get("protocol") == protocol for k in kinds):
                kinds.append({"protocol": protocol, "duv": "BRIDGELINE"})

    def devices(self):
        return [
            demo_road.Device("RTSP camera (H.264)", RTSP_DEVICE, 1, "VIDEO_SOURCE:RTSP", RTSP_SIZE,
                             demo_road.ALL_PROTOCOLS),
            # Debian's ffmpeg reads no H.265 in FLV, and the page's players
            # may not decode it: RTSP and HLS by ffmpeg only.
            demo_road.Device("RTSP camera (H.265)", H265_DEVICE, 1, "VIDEO_SOURCE:RTSP", RTSP_SIZE,
                             demo_road.H265_PROTOCOLS, False),
            demo_road.Device("RTMP source", RTMP_DEVICE, 1, "VIDEO_SOURCE:RTMP", RTMP_SIZE, demo_road.ALL_PROTOCOLS),
        ] + [
            # A user's own: printed and on the page, not checked (its
            # picture size is its own).
            demo_road.Device("your source " + device, device, 1,
                             "VIDEO_SOURCE:RTSP" if url.startswith("rtsp://") else "VIDEO_SOURCE:RTMP", None,
                             demo_road.ALL_PROTOCOLS)
            for device, url in self.user_sources(self.stack.state)
        ]

    def checks(self):
        return [self.check_h265_profile]

    def check_h265_profile(self):
        """The H.265 camera's stream as playhub serves it is Main 4:2:0,
        which browsers and hardware decoders play (Range Extensions 4:4:4
        they refuse)."""
        s = self.stack
        d = next(d for d in self.devices() if d.device_id == H265_DEVICE)
        url = s.device_url(d, "rtsp")
        stream, why = {}, ""
        try:
            r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "30000000",
                                "-select_streams", "v:0", "-show_entries", "stream=codec_name,profile,pix_fmt",
                                "-of", "json", url], capture_output=True, text=True, timeout=60)
            stream = (json.loads(r.stdout or "{}").get("streams") or [{}])[0]
            why = r.stderr.strip()[-200:]
        except (subprocess.TimeoutExpired, ValueError) as e:
            why = str(e)
        got = "%s %s %s" % (stream.get("codec_name"), stream.get("profile"), stream.get("pix_fmt"))
        if got == "hevc Main yuv420p":
            demo.say("check ok: the H.265 camera over RTSP is %s" % got)
            return 0
        demo.say("check failed: the H.265 camera over RTSP is %s, not hevc Main yuv420p%s" %
                 (got, " (%s)" % why if why else ""))
        return 1

    def status_rows(self, state, seen):
        # bridgeline pulls a source when a viewer comes: the source must
        # answer its protocol's request (RTSP OPTIONS, the RTMP handshake).
        ports = state.load_json("ports.json", {})
        if not all(p in ports for p in self.PORTS):
            return []
        rows = []
        for d, url in self.source_urls(ports).items():
            scheme, rest = url.split("://", 1)
            ok, text = demo.probe(int(rest.split("/", 1)[0].rsplit(":", 1)[1]), scheme)
            rows.append((d, "ok" if ok else "NOT SERVED",
                         "source %s of bridgeline %s" % (url, seen.note("source:" + d, ok, text))))
        return rows

    # ---- its processes ----

    def start_rtsp_camera(self):
        s = self.stack
        p = s.spawn("rtspcamera", ["/usr/bin/python3", os.path.join(demo.ROOT, "tests", "support", "gst_rtsp_server.py"),
                                   "--port", str(s.ports["rtsp_camera"])])
        s.wait_ready("rtspcamera", p, lambda: demo.can_connect(s.ports["rtsp_camera"]))

    def start_nginx(self):
        s = self.stack
        prefix = s.state.file("data", "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                    "daemon off;\nmaster_process off;\n"
                    "error_log %s info;\npid %s;\n"
                    "events { worker_connections 256; }\n"
                    "rtmp { server { listen 127.0.0.1:%d;\n"
                    "  application live { live on; } } }\n" %
                    (s.state.file("logs", "nginx-error.log"), os.path.join(prefix, "nginx.pid"), s.ports["nginx_rtmp"]))
        p = s.spawn("nginx", ["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e", s.state.file("logs", "nginx-error.log")])
        s.wait_ready("nginx", p, lambda: demo.can_connect(s.ports["nginx_rtmp"]))

    def start_rtmp_source(self):
        s = self.stack
        url = self.source_urls(s.ports)[RTMP_DEVICE]
        args = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % RTMP_SIZE,
                "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100",
                "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25", "-threads", "1",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "flv", url]
        p = s.spawn("rtmpsource", args)
        # nginx names the stream in its log once the publisher is in.
        published = demo.logged_from_now(s.state.file("logs", "nginx-error.log"), "publish: name='%s'" % RTMP_STREAM)
        s.wait_ready("rtmpsource", p, published, timeout=30, what="ffmpeg to publish into nginx")

    def start_bridgeline(self):
        s = self.stack

        def edit(doc):
            doc["log"] = {"path": s.state.file("logs", "bridgeline-files"), "level": "info",
                          "filename": "bridgeline", "max_size": 100, "remain_num": 3}
            doc["host"]["idc_id"] = demo.IDC
            doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": s.ports["keld_api"]}
            doc["tolm_server"] = [{"listen_addr": "127.0.0.1", "wan_addr": "127.0.0.1", "lan_addr": "127.0.0.1",
                                   "port": s.ports["bridgeline_tolm"]}]
            doc["http_server"].update({"addr": "127.0.0.1", "port": s.ports["bridgeline_http"]})
            doc["unix"] = {"addr": s.agent_socket}
            doc["configuration_center"] = "local"
            # playhub pulls with the stream JWT urlsmith signed.
            doc["enable_url_short_token"] = "false"
            doc["paas_elb_addr"] = "http://127.0.0.1:%d" % s.ports["unitdesk"]
            doc["jwt_stream"] = {"cur_passwd": s.encrypt("interface"), "old_passwd": s.encrypt("interface_old")}
            doc["jwt_interface"] = {"cur_passwd": s.encrypt("interface"), "old_passwd": s.encrypt("interface_old")}
            doc["paas_redis"] = {"ip": "127.0.0.1", "port": s.ports["redis"], "passwd": s.encrypt("redis")}
            doc["access_service"] = [{"nvxpro_access": {"listen_start": ACCESS_PORTS[0],
                                                        "listen_end": ACCESS_PORTS[1]}}]
            doc.pop("apollo", None)
        s.start_service("bridgeline", "bridgeline", "media/bridgeline/conf/bridgeline.yaml", edit)

    def wait_sources_served(self):
        # urlsmith reads the media servers' registrations every few
        # seconds: the road is up once it hands out a URL of a source.
        s = self.stack
        def served():
            try:
                return bool(s.live_url(RTSP_DEVICE, "RTMP", quiet=True, access_protocol="VIDEO_SOURCE:RTSP"))
            except demo.DemoError:
                return False
        s.wait_ready("urlsmith", None, served, timeout=60, what="urlsmith to see bridgeline's registration")

"""The road through federator: other video platforms the platform reaches.
A lower GB28181 platform (sipp registering as a platform with its digest;
when federator INVITEs its camera, its scenario starts the simulator
ps_camera) and a vendor NvxPro platform (tools/nvxpro_standin, the tests'
fake platform over HTTPS: its cameras' live URLs on a GStreamer RTSP server
of this road, its playbacks a recording of its own, its intercom a UDP
receiver), both added at fleetreg as a user adds them and placed there on
federator (both its drivers on).  A lower platform's camera goes psgate ->
the stand-in unitdesk -> federator's GB28181 send_cmd (as
"<platform>_<camera>"); a vendor platform's camera bridgeline -> the
stand-in -> federator's vendor send_cmd; playhub pulls both over Tolm.

Real vendor platforms are not part of the demo: the stand-in answers what
federator asks of one.
"""

import hashlib
import os
import subprocess
import time

import demo_road
import qorv_demo as demo
from demo_extgate import redis_get

# The lower platform: its id (it registers with it), its camera, the SIP
# id of federator (the platform's upper server).
PLATFORM = "34020000002000000900"
PLATFORM_CAMERA = "34020000001310000900"
FEDERATOR_SIP_ID = "34020000002000000002"
PLATFORM_SIZE = (352, 288)
# The recordings the lower platform's scenario lists (platform_play.xml of
# the gateway's tests): 2024-01-05 10:05-10:20 and 10:30-10:50, local time.
PLATFORM_RECORDING = ("20240105100000", "20240105110000")
PLATFORM_SCENARIOS = os.path.join("services", "federator", "service", "platform", "GB", "tests", "scenarios")
# The vendor platform: its id at fleetreg, its login, its cameras (code
# "<code>#<domain>"; federator names each "<platform>_<md5 of the code>").
VENDOR = "demonvx01"
VENDOR_USER = "gateway"
VENDOR_CAMERA = "CAM1#D1"
VENDOR_SIZE = (320, 240)     # GStreamer's picture (tests/support/gst_rtsp_server.py)
VENDOR_RECORDING_SIZE = (352, 288)
VENDOR_PROTOCOL = "QuanLoNvxPro"
PLATFORM_PROTOCOL = "GBCascadePlatform"
# What psgate asks of a lower platform's camera, and bridgeline of a vendor
# platform's.
VENDOR_METHODS = ("get_rtsp_addr", "keep_alive", "realtime_stop", "playback_stop", "set_talk_addr", "talk_stop")


def vendor_device(code):
    return VENDOR + "_" + hashlib.md5(code.encode()).hexdigest()


class Road(demo_road.Road):
    name = "federator"
    PORTS = {
        "federator_gb_api": 18440,
        "federator_nvx_api": 18441,
        "federator_nvx_event": 18442,
        "federator_sip": 15062,
        "lower_platform_sip": 15072,
        "lower_platform_control": 18872,
        "nvxpro": 18443,
        "nvxpro_rtsp": 18444,
    }
    PROBES = {"nvxpro_rtsp": "rtsp", "federator_sip": "sip"}
    SERVICES = [
        ("nvxmedia", "start_vendor_media", [("tcp", "nvxpro_rtsp")], "peer"),
        ("nvxplatform", "start_vendor_platform", [("tcp", "nvxpro")], "peer"),
        ("federator", "start_federator", [("tcp", "federator_gb_api"), ("tcp", "federator_nvx_api"),
                                          ("udp", "federator_sip")], "gateway"),
        ("lowerplatform", "start_lower_platform", [("udp", "lower_platform_sip")], "device"),
        ("federator-devices", "add_vendor_platform", [], "device"),
    ]

    # ---- what the demo asks of the road ----

    def unitdesk_rules(self, key_file):
        s = self.stack
        # The lower platform's camera shares the GB28181 access protocol
        # with the demo's own camera: its rules name it.
        rules = [{"method": m, "forward": "http://127.0.0.1:%d" % s.ports["federator_gb_api"], "protocol": "gb28181",
                  "device": PLATFORM_CAMERA, "gateway_device": PLATFORM + "_{device_id}", "key_file": key_file}
                 for m in demo.CAMERA_METHODS + ("get_record_list",)]
        rules += [{"method": m, "forward": "http://127.0.0.1:%d" % s.ports["federator_nvx_api"],
                   "protocol": VENDOR_PROTOCOL, "key_file": key_file} for m in VENDOR_METHODS]
        return rules

    def urlsmith_edit(self, doc):
        kinds = doc.setdefault("assign_first_level_protocols", [])
        for protocol, duv in ((PLATFORM_PROTOCOL, "PSGATE"), (VENDOR_PROTOCOL, "BRIDGELINE")):
            if not any(k.get("protocol") == protocol for k in kinds):
                kinds.append({"protocol": protocol, "duv": duv})

    def devices(self):
        return [
            demo_road.Device("lower platform's camera", PLATFORM_CAMERA, 1, PLATFORM_PROTOCOL, PLATFORM_SIZE,
                             demo_road.ALL_PROTOCOLS),
            demo_road.Device("vendor platform's camera", vendor_device(VENDOR_CAMERA), 1, VENDOR_PROTOCOL,
                             VENDOR_SIZE, demo_road.ALL_PROTOCOLS),
        ]

    def checks(self):
        return [self.check_platform_playback, self.check_vendor_playback, self.check_vendor_talk,
                self.check_vendor_alarm]

    def status_rows(self, state, seen):
        # The lower platform's camera under the id its URLs use, online
        # while the platform is registered at federator; the vendor's camera
        # while federator has it online and the platform's API and its
        # camera's stream answer.
        if "federator_gb_api" not in state.load_json("ports.json", {}):
            return []
        # The platform's registration outlives a hung platform: its SIP
        # port is asked too, and its camera's stream played.
        live = lambda stack: stack.live_url(PLATFORM_CAMERA, "RTMP", quiet=True, access_protocol=PLATFORM_PROTOCOL,
                                            timeout=10)
        return [demo.device_row(state, seen, PLATFORM + "_" + PLATFORM, "federator",
                                "camera of the lower GB28181 platform %s" % PLATFORM, word="registered",
                                shown=PLATFORM_CAMERA,
                                checks=demo.gb_device_checks(state, FEDERATOR_SIP_ID, PLATFORM_CAMERA,
                                                             "lower_platform_sip", live)),
                demo.device_row(state, seen, vendor_device(VENDOR_CAMERA), "federator",
                                "camera %s of vendor platform %s" % (VENDOR_CAMERA, VENDOR),
                                [("platform", "nvxpro", "request"), ("stream", "nvxpro_rtsp", "rtsp")])]

    # ---- its processes ----

    def talk_file(self):
        return self.stack.state.file("data", "nvxpro_talk.alaw")

    def start_vendor_media(self):
        # The cameras behind the vendor platform: GStreamer's RTSP server.
        s = self.stack
        p = s.spawn("nvxmedia", ["/usr/bin/python3", os.path.join(demo.ROOT, "tests", "support", "gst_rtsp_server.py"),
                                 "--port", str(s.ports["nvxpro_rtsp"])])
        s.wait_ready("nvxmedia", p, lambda: demo.can_connect(s.ports["nvxpro_rtsp"]))

    def start_vendor_platform(self):
        s = self.stack
        os.makedirs(s.state.file("data"), exist_ok=True)
        pw = s.state.write_private("keys/nvxpro.password", s.secrets["camera"] + "\n")
        # It writes the certificate federator trusts, then says it listens.
        listening = demo.logged_from_now(s.state.file("logs", "nvxplatform.log"), "nvxpro_standin: listening")
        p = s.spawn("nvxplatform", [s.program("nvxpro_standin"), "-port", str(s.ports["nvxpro"]), "-user", VENDOR_USER,
                                    "-password-file", pw,
                                    "-stream-url", "rtsp://127.0.0.1:%d/h264" % s.ports["nvxpro_rtsp"],
                                    "-cameras", VENDOR_CAMERA, "-ca-out", s.state.file("data", "nvxpro_ca.pem"),
                                    "-talk-out", self.talk_file(), "-alarm-every", "10",
                                    "-width", str(VENDOR_RECORDING_SIZE[0]), "-height", str(VENDOR_RECORDING_SIZE[1])])
        # (it makes its recording with ffmpeg first)
        s.wait_ready("nvxplatform", p, listening, timeout=90)

    def start_federator(self):
        s = self.stack
        # Its own database and user (as the demo makes the others').
        s.sql("CREATE DATABASE IF NOT EXISTS federator CHARACTER SET utf8mb4;\n"
              "CREATE USER IF NOT EXISTS 'federator'@'%' IDENTIFIED BY '{pw}';\n"
              "ALTER USER 'federator'@'%' IDENTIFIED BY '{pw}';\n"
              "GRANT ALL PRIVILEGES ON federator.* TO 'federator'@'%';\nFLUSH PRIVILEGES;\n".format(
                  pw=s.secrets["mysql"]), "federator's database")

        def edit(doc):
            doc["log"] = s.service_log("federator")
            doc["keld_agent"] = {"sock": s.agent_socket}
            doc["fleetreg"] = {"addr": "127.0.0.1:%d" % s.ports["fleetreg"]}
            doc["paas_elb_addr"] = "127.0.0.1:%d" % s.ports["fleetreg"]
            # No inner load balancer here: the alarm service is named apart.
            doc["alertdesk"] = {"addr": "127.0.0.1:%d" % s.ports["alertdesk"]}
            doc["sip_config"].update({"gbid": FEDERATOR_SIP_ID, "ip": "127.0.0.1",
                                      "online_port": s.ports["federator_sip"], "lan_port": s.ports["federator_sip"],
                                      "wan_port": s.ports["federator_sip"], "api_listening_ip": "127.0.0.1",
                                      "api_listening_port": s.ports["federator_gb_api"]})
            # Its service record every few seconds: fleetreg places the
            # platforms on it soon after the start.
            doc["service_param"].update({"report_federator_info_interval": 5, "enable_nvxpro": True,
                                         "enbale_gb28181": True})
            doc["nvxpro"].update({"api_listening_ip": "127.0.0.1", "api_listening_port": s.ports["federator_nvx_api"],
                                  "event_listening_port": s.ports["federator_nvx_event"],
                                  "ca_cert_file": s.state.file("data", "nvxpro_ca.pem")})
            doc["mysql"] = s.mysql_conf("federator")
            doc["redis"] = s.redis_conf()
            doc["rabbitmq"] = s.rabbitmq_conf()
            doc["jwt"] = {"secret": s.encrypt("interface")}
            doc.pop("apollo", None)
        # federator logs in to the vendor platform once fleetreg hands it
        # over, or at its start when fleetreg kept it from an earlier one.
        self.vendor_login = self.federator_logged("platform: %s send mq[login]" % VENDOR)
        # Once federator has registered its event callback (at that login),
        # the platform reports its camera there with the token of that
        # address: the event's status notice shows that federator took it
        # as this platform's.
        self.vendor_reported = self.federator_logged("noticeDeviceStatusChange platform: %s send mq" % VENDOR)
        s.start_service("federator", "federator", "services/federator/conf/federator.yaml", edit)

    def federator_logged(self, text):
        """A test whether federator logged `text` after this call.  Its log
        folder gets a new file at each start (federator.log links the
        newest): every file of it is read."""
        folder = self.stack.state.file("logs", "federator-files")

        def count():
            n = 0
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                path = os.path.join(folder, name)
                if name.endswith(".log") and not os.path.islink(path):
                    try:
                        with open(path, "rb") as f:
                            n += f.read().count(text.encode())
                    except OSError:
                        pass
            return n
        before = count()
        return lambda: count() > before

    def fleetreg_add(self, route, body, what):
        # fleetreg places a platform on a federator it has seen (the
        # gateway's service record, read every 15 s): refused until then.
        s = self.stack
        answer = {}

        def added():
            nonlocal answer
            answer = s.call("fleetreg", route, body)
            # 1001: kept from an earlier start.
            return answer.get("code") in (1000, 1001)
        s.wait_ready("fleetreg", None, added, timeout=90, what="fleetreg to place %s on federator" % what)

    def start_lower_platform(self):
        s = self.stack
        self.fleetreg_add("/v1/paas/fleetreg/cascaded_platform/add/" + PLATFORM,
                          {"sip_auth_password": s.secrets["camera"], "platform_ip": "127.0.0.1",
                           "platform_port": s.ports["lower_platform_sip"], "enable_auth": True,
                           "stream_transport_mode": "UDP"}, "the lower platform")
        # Its camera's simulator at the road's picture size, started by the
        # platform's scenario with the port and SSRC of the INVITE.
        wrapper = s.state.file("run", "lower_platform_stream.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\" -width %d -height %d\n" % (s.program("ps_camera"), PLATFORM_SIZE[0],
                                                                       PLATFORM_SIZE[1]))
        os.chmod(wrapper, 0o700)
        # The password in a private copy of the registering scenario (the
        # demo camera's: register with a digest, keep alive), not on sipp's
        # command line.
        scenario = s.state.file("keys", "lower_platform.xml")
        with open(os.path.join(demo.ROOT, "tools", "demo", "gb_camera.xml")) as f:
            text = f.read().replace("[authentication]", "[authentication username=%s password=%s]" %
                                    (PLATFORM, s.secrets["camera"]))
        with os.fdopen(os.open(scenario, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        registered = self.federator_logged("platform: %s send mq[login]" % PLATFORM)
        p = s.spawn("lowerplatform", ["sipp", "127.0.0.1:%d" % s.ports["federator_sip"], "-sf", scenario,
                                      "-oocsf", os.path.join(demo.ROOT, PLATFORM_SCENARIOS, "platform_play.xml"),
                                      "-t", "u1", "-i", "127.0.0.1", "-p", str(s.ports["lower_platform_sip"]),
                                      "-cp", str(s.ports["lower_platform_control"]), "-m", "1", "-nostdin",
                                      "-base_cseq", "10", "-s", FEDERATOR_SIP_ID, "-key", "dev", PLATFORM,
                                      "-key", "service", FEDERATOR_SIP_ID, "-key", "chan", PLATFORM_CAMERA,
                                      "-key", "ps_camera", wrapper,
                                      "-key", "pidfile", s.state.file("run", "lower_platform_stream.pid")])
        # Admitted with fleetreg's digest check (Redis may still hold the
        # platform online from an earlier start: federator's login notice).
        s.wait_ready("lowerplatform", p, registered, timeout=60, what="the lower platform's registration at federator")

    def add_vendor_platform(self):
        s = self.stack
        self.fleetreg_add("/v1/paas/fleetreg/third_device/add/" + VENDOR,
                          {"access_protocol": VENDOR_PROTOCOL, "username": VENDOR_USER, "password": s.secrets["camera"],
                           "device_ip": "127.0.0.1", "device_port": s.ports["nvxpro"],
                           "software_version": "NvxProV810", "stream_transport_mode": "TCP"}, "the vendor platform")
        s.wait_ready("federator", None, self.vendor_login, timeout=60, what="federator's login at the vendor platform")
        # Its cameras mirrored, as a user asks fleetreg to: federator sends
        # the task's device notice (asked again should the login have been
        # renewed under the first ask).
        task = {"id": "", "asked": 0.0, "seen": None}

        def mirrored():
            if time.time() - task["asked"] > 10:
                task.update(id="demo-%d" % int(time.time() * 1000), asked=time.time())
                task["seen"] = self.federator_logged("platform:%s,task:%s,sum:1,sentnum:0,send mq[devices:1] ok" %
                                                     (VENDOR, task["id"]))
                s.call("fleetreg", "/v1/paas/fleetreg/platform/update_resource/" + VENDOR,
                       {"task_id": task["id"], "access_protocol": VENDOR_PROTOCOL})
            return task["seen"]() and redis_get(s.ports["redis"], s.secrets["redis"], "QORV:" + device,
                                                "device_status") == "1"
        device = vendor_device(VENDOR_CAMERA)
        s.wait_ready("federator", None, mirrored, timeout=90, what="the vendor platform's cameras at federator")
        s.wait_ready("federator", None, self.vendor_reported, timeout=60,
                     what="the vendor platform's camera event at federator's callback")

    # ---- checks ----

    def playback_url(self, device, access_protocol, span, protocol="rtmp"):
        return self.stack.url_of("urlsmith", "/v1/paas/urlsmith/device/get_playback_streaming_by_time",
                                 {"device_id": device, "channel_id": 1, "access_protocol": access_protocol,
                                  "start_time": span[0], "end_time": span[1], "protocol_type": protocol,
                                  "network_type": "WAN", "idc_id": demo.IDC, "stream_uuid": "demo-viewer"},
                                 "a recording of %s" % device)

    def check_playback(self, what, url, size, audio):
        print("%-30s %-8s %s" % (what, "rtmp", url), flush=True)
        got, video_s, _, _, err = demo.play(url, seconds=5, timeout=120, audio=audio)
        if got == size and video_s >= 3:
            demo.say("check ok: %s: %dx%d, %.1f s video" % (what, got[0], got[1], video_s))
            return 0
        demo.say("check failed: %s decoded %s, %.1f s of video (%s)" % (what, got, video_s, err))
        return 1

    def check_platform_playback(self):
        """A recording of the lower platform's camera, by time: federator
        asks the platform for its recordings and INVITEs the replay."""
        return self.check_playback("lower platform's recording",
                                   self.playback_url(PLATFORM_CAMERA, PLATFORM_PROTOCOL, PLATFORM_RECORDING),
                                   PLATFORM_SIZE, True)

    def check_vendor_playback(self):
        """A recording of the vendor platform's camera, by time (the last
        ten minutes): the platform hands federator its recording's URL."""
        fmt = lambda t: time.strftime("%Y%m%d%H%M%S", time.localtime(t))
        now = time.time()
        # The platform's recording holds pictures only.
        return self.check_playback("vendor platform's recording",
                                   self.playback_url(vendor_device(VENDOR_CAMERA), VENDOR_PROTOCOL,
                                                     (fmt(now - 600), fmt(now - 60))),
                                   VENDOR_RECORDING_SIZE, False)

    def check_vendor_alarm(self):
        """Alarms: a trip-line alarm the vendor platform posts to federator's
        callback (every 10 s) reaches alertdesk, which publishes it."""
        return demo_road.watch_alarm(demo, self.stack, vendor_device(VENDOR_CAMERA),
                                     "trip-line alarm of the vendor platform's camera")

    def check_vendor_talk(self):
        """Talk: an A-law tone published to urlsmith's talk URL reaches the
        vendor platform's intercom as RTP (bridgeline sends it)."""
        s = self.stack
        d = self.devices()[1]
        before = os.path.getsize(self.talk_file()) if os.path.exists(self.talk_file()) else 0
        talk = s.url_of("urlsmith", "/v1/paas/urlsmith/device/get_intercom_streaming",
                        {"device_id": d.device_id, "channel_id": d.channel, "access_protocol": d.access_protocol,
                         "protocol_type": "RTMP", "network_type": "WAN", "idc_id": demo.IDC,
                         "stream_uuid": "demo-talker"}, "talk to the vendor platform's camera")
        r = subprocess.run(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                            "-i", "sine=frequency=1000:sample_rate=8000", "-t", "4", "-ac", "1",
                            "-c:a", "pcm_alaw", "-f", "flv", talk], capture_output=True, text=True)
        got = 0
        deadline = time.time() + 20
        while time.time() < deadline:
            got = (os.path.getsize(self.talk_file()) if os.path.exists(self.talk_file()) else 0) - before
            if got >= 16000:
                break
            time.sleep(0.5)
        if got >= 16000:
            demo.say("check ok: talk to the vendor platform's camera through bridgeline and federator: %d bytes of "
                     "A-law reached the platform's intercom" % got)
            return 0
        demo.say("check failed: talk to the vendor platform's camera: %d bytes reached its intercom (ffmpeg: %s)" %
                 (got, (r.stderr.strip() or "exit %d" % r.returncode)[-200:]))
        return 1

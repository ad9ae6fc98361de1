#!/usr/bin/python3
"""The live road of the platform on one machine, for a first look.

    qorv_demo.py start  [--state DIR] [--build DIR] [--free-ports]
    qorv_demo.py stop   [--state DIR]
    qorv_demo.py status [--state DIR]
    qorv_demo.py check  [--state DIR] [--build DIR] [--free-ports]

`start` brings up, on loopback and in the state folder: a Redis server, a
RabbitMQ broker, a MariaDB server, the key agent KeldAgent with a root key
made for this folder (every secret of the other configurations is a field
encrypted by KeldTools under that key), the device registry fleetreg, the
GB28181 gateway gbsignal, devgate, psgate and playhub, the stand-in unitdesk
and the GB28181 camera: Debian's sipp registers it with a digest at gbsignal
(fleetreg checks the digest) and keeps it alive.  When psgate asks for the
camera's media, the stand-in unitdesk hands the request to gbsignal, which
INVITEs the camera, and the camera's scenario starts the camera simulator
towards psgate's port; when devgate asks for a device's media, the stand-in
starts Debian's ffmpeg pushing a test pattern with a tone over RTMP.  It then asks playhub's control API for play URLs, as a caller of the
system does, prints them and waits for Ctrl-C, which stops every process it
started.  `stop` does the same from another terminal.  `check` starts the
stack, has ffprobe decode every printed URL, checks the picture size and
stops the stack again; its exit status says whether all went well.

The state folder keeps the keys, the generated configurations and the logs;
a second start reuses it.  The plain secrets are kept there too (mode 0600),
because the demo signs the bearer token of its own API calls.
"""

import argparse
import datetime
import hashlib
import hmac
import json
import os
import pwd
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import jwt
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Default ports (a second start reuses the ones saved in the state folder).
DEFAULT_PORTS = {
    "redis": 16379,
    "keld_api": 18090,
    "unitdesk": 18200,
    "playhub_http": 18080,
    "playhub_rtmp": 11935,
    "playhub_rtsp": 18554,
    "psgate_http": 18280,
    "psgate_tolm": 18281,
    "psgate_media_start": 30000,
    "devgate_http": 18380,
    "devgate_tolm_lan": 18381,
    "devgate_tolm_wan": 18382,
    "devgate_rtmp": 18383,
    "rabbitmq": 15673,
    "rabbitmq_dist": 25673,
    "mariadb": 13306,
    "fleetreg": 18091,
    "gbsignal_api": 18060,
    "gbsignal_sip": 15060,
    "camera_sip": 15070,
    "camera_control": 18870,
}
MEDIA_PORT_COUNT = 200

# What the demo streams.
GB_DEVICE = "34020000001320000001"
RTMP_DEVICE = "demodev0001"
PUSH_SIZE = (640, 360)
CAMERA_SIZE = (640, 360)

PROGRAMS = ["KeldAgent", "KeldTools", "playhub", "psgate", "devgate", "ps_camera", "unitdesk_standin", "fleetreg",
            "gbsignal"]
GB_GATEWAY = "34020000002000000001"
GB_CHANNEL = "34020000001310000001"
# The camera's answers to the gateway (the gateway's tests use them too).
GB_CAMERA_ANSWERS = os.path.join("services", "gbsignal", "protocols", "gb28181", "tests", "scenarios",
                                 "camera_play.xml")


class DemoError(Exception):
    """A failure the demo reports in one line and then stops what it started."""


def say(text):
    print("demo: " + text, flush=True)


class State:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        for sub in ("conf", "keys", "logs", "run", "data"):
            os.makedirs(os.path.join(self.path, sub), exist_ok=True)
        os.chmod(os.path.join(self.path, "keys"), 0o700)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def load_json(self, name, default):
        p = self.file(name)
        if not os.path.exists(p):
            return default
        with open(p) as f:
            return json.load(f)

    def save_json(self, name, value, mode=0o644):
        p = self.file(name)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            json.dump(value, f, indent=2)
        os.chmod(p, mode)


def port_free(port):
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


def pick_free_port(taken):
    while True:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        s.close()
        if p not in taken and p + 1 not in taken and port_free(p):
            return p


def pick_free_range(count, taken):
    # An even start with `count` free ports after it (the media port pool).
    for start in range(20000, 60000, 2 * count):
        if all(port_free(p) and p not in taken for p in range(start, start + count)):
            return start
    raise DemoError("no free range of %d UDP/TCP ports for the media port pool" % count)


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.3):
            return True
    except OSError:
        return False


class Stack:
    def __init__(self, state, build):
        self.state = state
        self.build = os.path.abspath(build)
        self.ports = {}
        self.secrets = {}
        self.keys = {}
        self.procs = []  # (name, Popen)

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
        saved = self.state.load_json("ports.json", {})
        ports = {}
        taken = set()
        for name, default in DEFAULT_PORTS.items():
            if free_ports:
                if name == "psgate_media_start":
                    continue
                p = pick_free_port(taken)
            else:
                p = saved.get(name, default)
            ports[name] = p
            taken.add(p)
        if free_ports:
            ports["psgate_media_start"] = pick_free_range(MEDIA_PORT_COUNT, taken)
        for name, p in ports.items():
            if name == "psgate_media_start":
                continue
            if not port_free(p):
                raise DemoError("port %d (%s) is already in use; stop what holds it or run with --free-ports" % (p, name))
        self.ports = ports
        self.state.save_json("ports.json", ports)

    # ---- keys and secrets ----

    def prepare_keys(self):
        keys = self.state.load_json("keys/root.json", None)
        comp_file = self.state.file("keys", "root_key_components")
        if keys is None or not os.path.exists(comp_file):
            keys = {"component1": secrets.token_hex(64), "salt": secrets.token_hex(64)}
            fd = os.open(comp_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("%s\n%s\n" % (secrets.token_hex(64), secrets.token_hex(64)))
            self.state.save_json("keys/root.json", keys, 0o600)
        keys["components_file"] = comp_file
        self.keys = keys
        sec = self.state.load_json("keys/secrets.json", None)
        names = ("stream", "stream_old", "interface", "interface_old", "redis", "rabbitmq", "mysql", "camera",
                 "master_key")
        if sec is None or any(n not in sec for n in names):
            sec = dict(sec or {})
            for name in names:
                if name not in sec:
                    # The registry's master key is 32 hex digits (AES-128).
                    sec[name] = secrets.token_hex(16) if name == "master_key" else secrets.token_urlsafe(24)
            self.state.save_json("keys/secrets.json", sec, 0o600)
        self.secrets = sec

    def encrypt(self, plain):
        cmd = [self.program("KeldTools"), "-role", "config", "-root_key.component1", self.keys["component1"],
               "-root_key.salt", self.keys["salt"], "-root_key.components_file", self.keys["components_file"],
               "-plaintext", plain]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        out = r.stdout.strip()
        if r.returncode != 0 or not out or out.startswith("error happened"):
            raise DemoError("KeldTools could not encrypt a field: %s" % (r.stderr.strip() or out)[:200])
        return out

    # ---- processes ----

    def spawn(self, name, args, cwd=None, env=None):
        log = open(self.state.file("logs", name + ".log"), "ab")
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             cwd=cwd or self.state.path, start_new_session=True,
                             env=dict(os.environ, **env) if env else None)
        log.close()
        self.procs.append((name, p))
        write_pidfile(self.state.file("run", name + ".pid"), p.pid)
        return p

    def last_log_line(self, name):
        try:
            with open(self.state.file("logs", name + ".log"), "rb") as f:
                lines = [l for l in f.read().decode("utf-8", "replace").splitlines() if l.strip()]
            return lines[-1][:300] if lines else "(no output)"
        except OSError:
            return "(no log)"

    def wait_ready(self, name, proc, ready, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if proc.poll() is not None:
                raise DemoError("%s did not start (exit status %d): %s; log: %s" %
                                (name, proc.returncode, self.last_log_line(name),
                                 self.state.file("logs", name + ".log")))
            if ready():
                return
            time.sleep(0.1)
        raise DemoError("%s did not become ready within %d s: %s; log: %s" %
                        (name, timeout, self.last_log_line(name), self.state.file("logs", name + ".log")))

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
        deadline = time.time() + 10
        for name, p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
                p.wait()
            pidfile = self.state.file("run", name + ".pid")
            if os.path.exists(pidfile):
                os.unlink(pidfile)
        self.procs = []

    # ---- configurations ----

    @staticmethod
    def sample(path):
        with open(os.path.join(ROOT, path)) as f:
            return yaml.safe_load(f)

    def write_conf(self, name, doc):
        p = self.state.file("conf", name + ".yaml")
        # Root-key material and encrypted fields: for this user only.
        with os.fdopen(os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("# Generated by the demo from the sample configuration; changes are overwritten.\n")
            yaml.safe_dump(doc, f, sort_keys=False)
        return p

    def start_redis(self):
        port = self.ports["redis"]
        # The password goes in through a configuration file, not the command
        # line, where every user of the machine could read it.
        conf = self.state.file("conf", "redis.conf")
        with os.fdopen(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("port %d\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndir %s\nrequirepass %s\n" %
                    (port, self.state.file("data"), self.secrets["redis"]))
        p = self.spawn("redis", ["redis-server", conf])
        self.wait_ready("redis", p, lambda: can_connect(port))

    def start_keld_agent(self):
        sock = self.state.file("run", "keld.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        doc = {
            "log": {"level": 2, "path": self.state.file("logs", "keldagent")},
            "rpc_service": {"sock": sock},
            "api_service": {"listening_ip": "127.0.0.1", "listening_port": self.ports["keld_api"],
                            "media_server_kinds": ["playhub", "psgate", "devgate"]},
            "startup_mode": "offline",
            "configuration_center": "local",
            "root_key": {"component1": self.keys["component1"], "salt": self.keys["salt"],
                         "components_file": self.keys["components_file"]},
            "redis": {"ip": "127.0.0.1", "port": self.ports["redis"], "password": self.encrypt(self.secrets["redis"])},
            "jwt": {"secret": self.encrypt(self.secrets["interface"])},
            # The registry seals the devices' passwords under this key.
            "master_key": {"master_key_id": "demo-mk-1", "master_key_value": self.encrypt(self.secrets["master_key"])},
        }
        conf = self.write_conf("keldagent", doc)
        p = self.spawn("keldagent", [self.program("KeldAgent"), "-c", conf])
        self.wait_ready("keldagent", p, lambda: os.path.exists(sock) and can_connect(self.ports["keld_api"]))
        self.agent_socket = sock

    def start_playhub(self):
        doc = self.sample("media/playhub/conf/playhub.yaml")
        doc["agent_api_service"] = {"agent_service_ip": "127.0.0.1", "agent_service_port": self.ports["keld_api"]}
        doc["log"] = {"path": self.state.file("logs", "playhub-files") + "/", "level": "info", "mode": "console",
                      "size": 100}
        doc["modules"]["rtmp"]["listen"] = self.ports["playhub_rtmp"]
        doc["modules"]["rtsp"]["listen"] = self.ports["playhub_rtsp"]
        doc["unix"] = {"addr": self.agent_socket}
        doc["http"]["listen"] = self.ports["playhub_http"]
        doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"],
                                "passwd": self.encrypt(self.secrets["redis"])}
        doc["jwt_stream"] = {"cur_passwd": self.encrypt(self.secrets["stream"]),
                             "old_passwd": self.encrypt(self.secrets["stream_old"])}
        doc["jwt_interface"] = {"cur_passwd": self.encrypt(self.secrets["interface"]),
                                "old_passwd": self.encrypt(self.secrets["interface_old"])}
        doc["enable_url_short_token"] = True  # play URLs carry short tokens kept in Redis
        conf = self.write_conf("playhub", doc)
        p = self.spawn("playhub", [self.program("playhub"), "-c", conf])
        self.wait_ready("playhub", p, lambda: can_connect(self.ports["playhub_http"]) and
                        can_connect(self.ports["playhub_rtmp"]) and can_connect(self.ports["playhub_rtsp"]))

    def start_unitdesk(self):
        key_file = self.state.file("keys", "interface.key")
        with os.fdopen(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.secrets["interface"] + "\n")
        rules = [
            # psgate asks for a GB28181 camera's media: the request goes to
            # the gateway the camera registered with, which INVITEs it.
            {"method": m, "forward": "http://127.0.0.1:%d" % self.ports["gbsignal_api"], "protocol": "gb28181",
             "key_file": key_file}
            for m in ("set_realtime_addr", "play_start", "keep_alive", "realtime_stop")
        ] + [
            {"method": "realtime_stop", "stop": True},
            # devgate asks the device to push: ffmpeg publishes a test
            # pattern with a tone to the RTMP URL devgate gave.
            {"method": "set_realtime_addr", "when": "rtmp_url",
             "run": ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                     "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % PUSH_SIZE,
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                     "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25",
                     "-threads", "1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "flv", "{rtmp_url}"]},
        ]
        path = self.state.file("conf", "unitdesk_rules.json")
        with open(path, "w") as f:
            json.dump(rules, f, indent=2)
        p = self.spawn("unitdesk", [self.program("unitdesk_standin"), "-port", str(self.ports["unitdesk"]),
                                    "-rules", path])
        self.wait_ready("unitdesk", p, lambda: can_connect(self.ports["unitdesk"]))

    def start_psgate(self):
        doc = self.sample("media/psgate/conf/psgate.yaml")
        doc["unix"] = {"addr": self.agent_socket}
        doc["elb"] = {"addr": "http://127.0.0.1:%d" % self.ports["unitdesk"]}
        doc["idc_agent"] = {"idc_agent_ip": "127.0.0.1", "idc_agent_port": str(self.ports["unitdesk"])}
        doc["paas_redis"] = {"ip": "127.0.0.1", "port": self.ports["redis"], "passwd": self.encrypt(self.secrets["redis"])}
        doc["jwt"] = {"secret": self.encrypt(self.secrets["stream"]),
                      "interface_secret": self.encrypt(self.secrets["interface"])}
        doc["log"] = {"path": self.state.file("logs", "psgate-files") + "/", "level": "info", "mode": "console",
                      "size": 100}
        doc["http"]["port"] = self.ports["psgate_http"]
        doc["modules"]["tolm"]["listen"] = self.ports["psgate_tolm"]
        doc["modules"]["sip"]["listen_start"] = self.ports["psgate_media_start"]
        doc["modules"]["sip"]["listen_end"] = self.ports["psgate_media_start"] + MEDIA_PORT_COUNT - 1
        doc["agent_api_service"]["agent_service_port"] = self.ports["keld_api"]
        doc["enable_url_short_token"] = True  # play URLs carry short tokens kept in Redis
        conf = self.write_conf("psgate", doc)
        p = self.spawn("psgate", [self.program("psgate"), "-c", conf])
        self.wait_ready("psgate", p, lambda: can_connect(self.ports["psgate_http"]) and
                        can_connect(self.ports["psgate_tolm"]))

    def start_devgate(self):
        doc = self.sample("media/devgate/conf/devgate.yaml")
        doc["unix"] = {"addr": self.agent_socket}
        doc["log"] = {"path": self.state.file("logs", "devgate-files") + "/", "level": "info", "mode": "console",
                      "size": 100}
        doc["modules"]["tolm"]["listen"] = self.ports["devgate_tolm_lan"]
        doc["modules"]["rtmp"]["listen"] = self.ports["devgate_rtmp"]
        doc["http"]["local_http_port"] = self.ports["devgate_http"]
        doc["agent_api_service"]["agent_service_port"] = self.ports["keld_api"]
        doc["unitdesk"] = {"ip": "127.0.0.1", "port": self.ports["unitdesk"]}
        doc["mix_business"] = {"http_server_ip": "127.0.0.1", "http_server_port": self.ports["unitdesk"]}
        doc["redis_address"] = {"ip": "127.0.0.1", "port": self.ports["redis"],
                                "passwd": self.encrypt(self.secrets["redis"])}
        doc["jwt_stream"] = {"cur_passwd": self.encrypt(self.secrets["stream"]),
                             "old_passwd": self.encrypt(self.secrets["stream_old"])}
        doc["jwt_interface"] = {"cur_passwd": self.encrypt(self.secrets["interface"]),
                                "old_passwd": self.encrypt(self.secrets["interface_old"])}
        doc["enable_url_short_token"] = True  # play URLs carry short tokens kept in Redis
        conf = self.write_conf("devgate", doc)
        p = self.spawn("devgate", [self.program("devgate"), "-c", conf])
        self.wait_ready("devgate", p, lambda: can_connect(self.ports["devgate_http"]) and
                        can_connect(self.ports["devgate_tolm_lan"]) and can_connect(self.ports["devgate_rtmp"]))

    # ---- the GB28181 road: broker, database, registry, gateway, camera ----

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
        self.wait_ready("rabbitmq", p, lambda: amqp_answers(self.ports["rabbitmq"]), timeout=90)

    def start_mariadb(self):
        data = self.state.file("data", "mariadb")
        sock = self.state.file("run", "mysqld.sock")
        user = pwd.getpwuid(os.geteuid()).pw_name
        if not os.path.isdir(os.path.join(data, "mysql")):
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
                                   "--innodb-buffer-pool-size=16M", "--performance-schema=OFF"])

        def answers():
            return os.path.exists(sock) and subprocess.run(
                ["mariadb-admin", "--no-defaults", "--connect-timeout=1", "-S", sock, "-uroot", "ping"],
                capture_output=True).returncode == 0
        self.wait_ready("mariadb", p, answers, timeout=60)
        # The registry's database and user; the password goes in on standard
        # input, not on a command line.
        sql = ("CREATE DATABASE IF NOT EXISTS fleetreg CHARACTER SET utf8mb4;\n"
               "CREATE USER IF NOT EXISTS 'fleetreg'@'%%' IDENTIFIED BY '%s';\n"
               "ALTER USER 'fleetreg'@'%%' IDENTIFIED BY '%s';\n"
               "GRANT ALL PRIVILEGES ON fleetreg.* TO 'fleetreg'@'%%';\nFLUSH PRIVILEGES;\n") % (
                   self.secrets["mysql"], self.secrets["mysql"])
        r = subprocess.run(["mariadb", "--no-defaults", "-S", sock, "-uroot"], input=sql, capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise DemoError("could not create the registry's database: %s" % r.stderr.strip()[:300])

    def start_fleetreg(self):
        doc = self.sample("services/fleetreg/conf/fleetreg.yaml")
        doc["log"] = {"level": 1, "path": self.state.file("logs", "fleetreg-files")}
        doc["api_service"] = {"listening_ip": "127.0.0.1", "listening_port": self.ports["fleetreg"], "cert_path": ""}
        doc["keld_agent"] = {"sock": self.agent_socket}
        doc["mysql"] = {"username": "fleetreg", "password": self.encrypt(self.secrets["mysql"]), "ip": "127.0.0.1",
                        "port": self.ports["mariadb"], "dbname": "fleetreg"}
        doc["redis"] = {"password": self.encrypt(self.secrets["redis"]), "ip": "127.0.0.1", "port": self.ports["redis"]}
        doc["rabbitmq"] = {"username": "qorv", "password": self.encrypt(self.secrets["rabbitmq"]), "ip": "127.0.0.1",
                           "port": self.ports["rabbitmq"]}
        doc["jwt"] = {"secret": self.encrypt(self.secrets["interface"])}
        conf = self.write_conf("fleetreg", doc)
        p = self.spawn("fleetreg", [self.program("fleetreg"), "-c", conf])
        self.wait_ready("fleetreg", p, lambda: can_connect(self.ports["fleetreg"]), timeout=60)

    def start_gbsignal(self):
        doc = self.sample("services/gbsignal/conf/gbsignal.yaml")
        doc["log"] = {"level": 1, "path": self.state.file("logs", "gbsignal-files")}
        doc["keld_agent"] = {"sock": self.agent_socket}
        doc["api_service"] = {"listening_port": self.ports["gbsignal_api"], "cert_path": "", "key_path": "",
                              "key_passwd": ""}
        doc["network"].update({"lan_addr": "127.0.0.1", "wan_addr": "127.0.0.1", "listening_ip": "127.0.0.1"})
        doc["gb_sip"]["sip_listen_port"] = [self.ports["gbsignal_sip"]]
        doc["gb_sip"]["sip_id"] = GB_GATEWAY
        doc["paas_elb_addr"] = "127.0.0.1:%d" % self.ports["fleetreg"]
        doc["rabbitmq"] = {"username": "qorv", "password": self.encrypt(self.secrets["rabbitmq"]), "ip": "127.0.0.1",
                           "port": self.ports["rabbitmq"]}
        doc["redis"] = {"password": self.encrypt(self.secrets["redis"]), "ip": "127.0.0.1", "port": self.ports["redis"]}
        doc["jwt"] = {"secret": self.encrypt(self.secrets["interface"])}
        conf = self.write_conf("gbsignal", doc)
        p = self.spawn("gbsignal", [self.program("gbsignal"), "-c", conf])
        self.wait_ready("gbsignal", p, lambda: can_connect(self.ports["gbsignal_api"]), timeout=60)

    def registry_call(self, route, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports["fleetreg"], route),
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + self.bearer()}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read().decode())
        except (urllib.error.URLError, ValueError, OSError) as e:
            raise DemoError("the registry's API did not answer: %s" % e)

    def start_camera(self):
        # The registry places a device on a gateway it has seen: the gateway
        # writes its record every 10 s, the registry reads them every 15 s.
        say("waiting for the registry to see the gateway (up to a minute)")
        body = {"sip_auth_password": self.secrets["camera"], "stream_transport_mode": "UDP",
                "channels": [{"channel_index": 1, "channel_id": GB_CHANNEL}]}
        deadline = time.time() + 90
        while True:
            answer = self.registry_call("/v1/paas/fleetreg/device/add/" + GB_DEVICE, body)
            code = answer.get("code")
            if code == 1000:
                break
            if code == 1001:
                # Kept from an earlier start: the same password and gateway.
                break
            if time.time() > deadline:
                raise DemoError("the registry did not take the camera: %s" % json.dumps(answer)[:200])
            time.sleep(1)
        # The simulator at the demo's picture size, started by the camera's
        # scenario with the port and SSRC of the INVITE.
        wrapper = self.state.file("run", "gb_camera_stream.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\" -width %d -height %d\n" % (self.program("ps_camera"), CAMERA_SIZE[0],
                                                                       CAMERA_SIZE[1]))
        os.chmod(wrapper, 0o700)
        gb_log = self.state.file("logs", "gbsignal-files", "gbsignal.log")
        start = os.path.getsize(gb_log) if os.path.exists(gb_log) else 0
        p = self.spawn("camera", ["sipp", "127.0.0.1:%d" % self.ports["gbsignal_sip"],
                                  "-sf", os.path.join(ROOT, "tools", "demo", "gb_camera.xml"),
                                  "-oocsf", os.path.join(ROOT, GB_CAMERA_ANSWERS),
                                  "-t", "u1", "-i", "127.0.0.1", "-p", str(self.ports["camera_sip"]),
                                  "-cp", str(self.ports["camera_control"]), "-m", "1", "-nostdin", "-base_cseq", "10",
                                  "-s", GB_GATEWAY, "-key", "dev", GB_DEVICE, "-key", "service", GB_GATEWAY,
                                  "-key", "chan1", GB_CHANNEL, "-key", "chan2", "34020000001310000002",
                                  "-key", "ps_camera", wrapper, "-key", "pidfile",
                                  self.state.file("run", "gb_camera_stream.pid"),
                                  "-au", GB_DEVICE, "-ap", self.secrets["camera"]])

        def logged_in():
            try:
                with open(gb_log, "rb") as f:
                    f.seek(start)
                    return (b"dev:%s send login ok" % GB_DEVICE.encode()) in f.read()
            except OSError:
                return False
        self.wait_ready("camera", p, logged_in, timeout=60)

    def redis_command(self, *args):
        env = dict(os.environ, REDISCLI_AUTH=self.secrets["redis"])
        r = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.ports["redis"])] + list(args),
                           capture_output=True, text=True, timeout=10, env=env)
        if r.returncode != 0:
            raise DemoError("redis-cli %s failed: %s" % (args[0], r.stderr.strip()[:200]))
        return r.stdout.strip()

    # ---- play URLs ----

    def bearer(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        exp = now + datetime.timedelta(seconds=120)
        claims = {"qorvExp": exp.strftime("%Y-%m-%dT%H:%M:%SZ"), "qorvIat": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
                  "qorvIss": "qorv-demo"}
        return jwt.encode(claims, self.secrets["interface"], algorithm="HS256")

    def short_token(self, lifetime=3600):
        # A short stream token as the URL scheduler issues it: a random id,
        # the expiry and the first 20 hex digits of an HMAC-SHA256 under the
        # stream secret over both.
        text = "%s_%d_" % (secrets.token_hex(16), int(time.time()) + lifetime)
        sig = hmac.new(self.secrets["stream"].encode(), text.encode(), hashlib.sha256).hexdigest()[:20]
        return text + sig

    def post_url(self, server, port, description):
        req = urllib.request.Request("http://127.0.0.1:%d/v1/paas/media/device/get_live_url" % port,
                                     data=json.dumps(description).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + self.bearer()}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                answer = json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            body = e.read().decode("utf-8", "replace")[:200]
            raise DemoError("%s's play-URL API refused the stream of %s: HTTP %d %s" %
                            (server, description["device_id"], e.code, body))
        except (urllib.error.URLError, ValueError, OSError) as e:
            raise DemoError("%s's play-URL API did not answer: %s" % (server, e))
        return (answer.get("data") or {}).get("url", "")

    def play_url(self, protocol, device, channel, transport, transport_http, transport_tolm):
        # The caller's road: the first-level transport learns the token, then
        # playhub, which pulls the stream from that transport.
        token = self.short_token()
        description = {"device_id": device, "channel_id": channel, "stream_type": 0,
                       "access_mode": "PublicCloud", "protocol_type": protocol,
                       "inner_addr": "127.0.0.1:%d" % transport_tolm, "user_id": "demo-user",
                       "tenant_id": "demo-tenant", "url_token": token, "url_expire_seconds": 3600,
                       "url_once": False, "need_create_url": False}
        self.post_url(transport, transport_http, description)
        description["need_create_url"] = True
        url = self.post_url("playhub", self.ports["playhub_http"], description)
        if not url:
            raise DemoError("playhub's play-URL API answered without a URL for %s" % device)
        return url

    def urls(self):
        out = []
        for proto in ("rtmp", "rtsp"):
            out.append(("GB28181 camera (psgate)", proto,
                        self.play_url(proto, GB_DEVICE, 1, "psgate", self.ports["psgate_http"],
                                      self.ports["psgate_tolm"]), CAMERA_SIZE))
            out.append(("RTMP-pushed device (devgate)", proto,
                        self.play_url(proto, RTMP_DEVICE, 1, "devgate", self.ports["devgate_http"],
                                      self.ports["devgate_tolm_lan"]), PUSH_SIZE))
        return out


def amqp_answers(port):
    # A broker that is up answers the protocol header with a method frame.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"AMQP\x00\x00\x09\x01")
            c.settimeout(2)
            return c.recv(1)[:1] == b"\x01"
    except OSError:
        return False


def probe_size(url, timeout=60):
    args = ["timeout", str(timeout), "ffprobe", "-v", "error", "-select_streams", "v:0",
            "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x"]
    if url.startswith("rtsp://"):
        args += ["-rtsp_transport", "tcp"]
    r = subprocess.run(args + [url], capture_output=True, text=True)
    out = r.stdout.strip().splitlines()
    return out[0] if r.returncode == 0 and out else None


def main():
    ap = argparse.ArgumentParser(description="The platform's live road on one machine.")
    ap.add_argument("command", choices=["start", "stop", "status", "check"])
    ap.add_argument("--state", default=os.path.join(ROOT, ".demo"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "demo"))
    ap.add_argument("--free-ports", action="store_true", help="pick free ports instead of the defaults")
    a = ap.parse_args()
    state = State(a.state)
    if a.command == "stop":
        return stop_by_pidfiles(state)
    if a.command == "status":
        return status(state)
    return run(state, a.build, a.free_ports, a.command == "check")


def start_time(pid):
    # The process's start time in clock ticks since boot: with the pid it
    # names one process, even after the pid is reused.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def write_pidfile(path, pid):
    with open(path, "w") as f:
        f.write("%d %s\n" % (pid, start_time(pid)))


def read_pidfile(path):
    # The pid when that very process still runs, else None.
    try:
        pid_text, started = open(path).read().split()
        pid = int(pid_text)
    except (OSError, ValueError):
        return None
    return pid if start_time(pid) == started else None


def stop_by_pidfiles(state):
    run_dir = state.file("run")
    # A running start stops its own stack when told to.
    main_pid = read_pidfile(os.path.join(run_dir, "demo.pid"))
    if main_pid:
        os.kill(main_pid, signal.SIGTERM)
        for _ in range(150):
            if read_pidfile(os.path.join(run_dir, "demo.pid")) is None:
                say("stopped the stack of %s" % state.path)
                return 0
            time.sleep(0.1)
    stopped = 0
    for name in sorted(os.listdir(run_dir)):
        if not name.endswith(".pid"):
            continue
        path = os.path.join(run_dir, name)
        pid = read_pidfile(path)
        if pid and name != "demo.pid":
            try:
                os.killpg(pid, signal.SIGTERM)
                stopped += 1
            except OSError:
                pass
        os.unlink(path)
    say("stopped %d processes" % stopped)
    return 0


def status(state):
    run_dir = state.file("run")
    for name in sorted(os.listdir(run_dir)):
        if name.endswith(".pid"):
            pid = read_pidfile(os.path.join(run_dir, name))
            print("%-18s %s" % (name[:-4], "running, pid %d" % pid if pid else "gone"))
    return 0


def run(state, build, free_ports, check):
    stack = Stack(state, build)
    stopping = {"flag": False}

    def on_signal(sig, frame):
        stopping["flag"] = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    main_pidfile = state.file("run", "demo.pid")
    other = read_pidfile(main_pidfile)
    if other:
        say("error: a stack already runs from %s (pid %d); scripts/demo.sh stop ends it" % (state.path, other))
        return 1
    write_pidfile(main_pidfile, os.getpid())
    try:
        stack.choose_ports(free_ports)
        stack.prepare_keys()
        stack.start_redis()
        stack.start_rabbitmq()
        stack.start_mariadb()
        stack.start_keld_agent()
        stack.start_fleetreg()
        stack.start_gbsignal()
        stack.start_unitdesk()
        stack.start_devgate()
        stack.start_psgate()
        stack.start_playhub()
        stack.start_camera()
        # The push record the URL scheduler writes when it hands a device an
        # RTMP push address.
        stack.redis_command("SET", "PAAS:RTMP_PUSH:%s_%03d_00" % (RTMP_DEVICE, 1), "1")
        urls = stack.urls()
        say("logs are in %s" % state.file("logs"))
        for what, proto, url, size in urls:
            print("%-30s %-5s %s" % (what, proto, url), flush=True)
        if check:
            failed = 0
            for what, proto, url, size in urls:
                got = probe_size(url)
                want = "%dx%d" % size
                if got != want:
                    failed += 1
                    say("check failed: %s over %s decoded %s, expected %s" % (what, proto, got or "nothing", want))
                else:
                    say("check ok: %s over %s: %s video" % (what, proto, got))
            return 1 if failed else 0
        say("open a URL with: ffplay '<url>'  (rtsp: ffplay -rtsp_transport tcp '<url>'), or VLC")
        say("Ctrl-C stops the stack")
        while not stopping["flag"]:
            for name, p in stack.procs:
                if p.poll() is not None:
                    raise DemoError("%s ended (exit status %d): %s" % (name, p.returncode, stack.last_log_line(name)))
            time.sleep(0.5)
        return 0
    except DemoError as e:
        say("error: %s" % e)
        return 1
    finally:
        stack.stop_all()
        if os.path.exists(main_pidfile):
            os.unlink(main_pidfile)
        say("stack stopped; the state folder %s is kept for the next start" % state.path)


if __name__ == "__main__":
    sys.exit(main())

"""The road through diskdepot: the platform's file store on this machine's
disk (its folders in the state folder).  A file is uploaded with a bearer
token, a download token is asked for it, and the file comes down with that
token alone, byte for byte.
"""

import json
import os
import secrets
import urllib.error
import urllib.request

import demo_road
import qorv_demo as demo


class Road(demo_road.Road):
    name = "diskdepot"
    PORTS = {"diskdepot": 18430}
    SERVICES = [("diskdepot", "start_diskdepot", [("tcp", "diskdepot")], "gateway")]

    def checks(self):
        return [self.check_files]

    def start_diskdepot(self):
        s = self.stack
        root = s.state.file("data", "diskdepot")
        folders = {name: os.path.join(root, name) for name in ("public", "restricted", "device")}
        for f in folders.values():
            os.makedirs(f, exist_ok=True)

        def edit(doc):
            doc["log"] = s.service_log("diskdepot")
            doc["api_service"] = {"listening_ip": "127.0.0.1", "listening_port": s.ports["diskdepot"]}
            doc["redis"] = s.redis_conf()
            doc["keld_agent"] = {"sock": s.agent_socket}
            doc["jwt"] = {"secret": s.encrypt("interface")}
            doc["storage"]["file_storage"] = {"public_file_path": folders["public"],
                                              "restricted_file_path": folders["restricted"]}
            doc["storage"]["device_storage"]["dir_path"] = folders["device"]
        s.start_service("diskdepot", "diskdepot", "services/diskdepot/conf/diskdepot.yaml", edit)

    def post(self, route, body, content_type="application/json", bearer=True):
        s = self.stack
        headers = {"Content-Type": content_type}
        if bearer:
            headers["Authorization"] = "Bearer " + s.bearer()
        req = urllib.request.Request("http://127.0.0.1:%d/v1/paas/diskdepot/file/%s" % (s.ports["diskdepot"], route),
                                     data=body, headers=headers, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def check_files(self):
        """A file up and down: upload (bearer), a download token, the
        download with the token only."""
        data = secrets.token_bytes(256 * 1024) + b"\r\n--boundary-like\r\n" + secrets.token_bytes(1000)
        name = "demo/check-%s.bin" % secrets.token_hex(4)
        boundary = "demo" + secrets.token_hex(12)
        form = b""
        for field, value in (("resource_type", b"public"), ("resource_path", name.encode())):
            form += (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary.encode(),
                                                                                      field.encode())) + value + b"\r\n"
        form += (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"check.bin\"\r\n"
                 b"Content-Type: application/octet-stream\r\n\r\n" % boundary.encode()) + data + b"\r\n"
        form += b"--%s--\r\n" % boundary.encode()
        try:
            up = json.loads(self.post("upload", form, "multipart/form-data; boundary=" + boundary))
            if up.get("code") != 1000:
                raise demo.DemoError("upload answered %s" % json.dumps(up)[:200])
            visit = up["data"]["file_path"]
            tok = json.loads(self.post("get_download_token", json.dumps({"file_path": visit}).encode()))
            token = (tok.get("data") or {}).get("download_token", "")
            if not token:
                raise demo.DemoError("no download token: %s" % json.dumps(tok)[:200])
            down = self.post("download", json.dumps({"download_token": token}).encode(), bearer=False)
        except (urllib.error.URLError, OSError, ValueError, KeyError, demo.DemoError) as e:
            demo.say("check failed: file through diskdepot: %s" % e)
            return 1
        if down != data:
            demo.say("check failed: file through diskdepot: %d bytes came down, %d went up" % (len(down), len(data)))
            return 1
        demo.say("check ok: file through diskdepot: %d bytes up as %s and down with a download token, the same"
                 % (len(data), visit))
        return 0

#!/usr/bin/python3
# A small scripted RTSP server of our own for the RTSP client's tests, for
# what GStreamer's server does not do: Digest with SHA-256, -sess and
# qop=auth (RFC 7616, checked against each request's own URI and a nonce
# count that must go up), a server that falls silent or closes after PLAY,
# and seeks by date-time (Range: clock=) that it echoes and reports.
#
# It serves one H.264 stream (an Annex-B file made by the tests) as RTP
# interleaved on the RTSP connection, one access unit per 40 ms, looping.
#
# What a connection gets is chosen by the first segment of its URL's path,
# so one server serves every case of a test program:
#   /play/...                 plays without authentication
#   /auth-<ALG>/...           Digest with algorithm ALG (MD5, MD5-sess,
#                             SHA-256, SHA-256-sess) and qop=auth
#   /auth-<ALG>-noqop/...     the same without qop (RFC 2069 form)
#   /silent/...               answers up to PLAY, then neither sends nor answers
#   /nodata/...               answers every request but sends no media
#   /stops/...                plays 1 s of pictures (25), then sends no more
#                             media but still answers every request
#   /moved/...?to=URL         answers DESCRIBE with 302 and Location: URL (the
#                             query value percent-decoded); /moved301/ the
#                             same with 301
#   /close/...                closes the connection right after PLAY
#   /endless/...              answers DESCRIBE with header lines that never end
#   /bigbody/...              answers DESCRIBE with a 1 GB Content-Length and
#                             sends bytes until the client goes
#   /truncated/...            answers DESCRIBE with half a status line, then closes
#   /garbage/...              plays, then sends 65,535-byte interleaved frames of
#                             random bytes and RTP with wild sequence numbers and
#                             time stamps between the pictures
#   /restart/...              a camera that restarts: 25 pictures, then its
#                             sequence numbers go back by 5,000 and its time
#                             stamps jump, 25 pictures more, then no more
#                             media (as /stops/)
#   /bye/...                  a recording that ends: 2 s of pictures (50), then
#                             an RTCP BYE of its source, the connection kept
#                             open (as GStreamer ends a file's media)
#
# Standard output, one line each (the tests wait on them):
#   RTSP401_READY port=N
#   REQUEST <method> <uri> auth=<ok|missing|bad|stale>   (never a credential)
#   RANGE <value of the PLAY's Range header>
#   BYE sent                                             (the /bye/ recording ended)
#   MEDIA stopped                                        (the /stops/ or /restart/ media ended)
#   SEQUENCE restarted                                   (the /restart/ camera restarted)
# Standard library only; runs with any python3.
import argparse
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

MODES = ("play", "silent", "close", "nodata", "stops", "moved", "moved301", "endless", "bigbody", "truncated", "garbage", "bye", "restart")
BYE_AFTER = 50  # pictures of a /bye/ recording
STOP_AFTER = 25  # pictures of a /stops/ stream
RESTART_AFTER = 25  # pictures of a /restart/ camera before and after its restart
ALGORITHMS = ("MD5", "MD5-sess", "SHA-256", "SHA-256-sess")


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def nal_units(data):
    out = []
    i, n = 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and data[e - 1] == 0 and k + 1 < len(starts):
            e -= 1
        out.append(data[s:e])
    return out


def access_units(data):
    aus, cur = [], []
    for nal in nal_units(data):
        if not nal:
            continue
        t = nal[0] & 0x1F
        if t == 9:
            continue
        cur.append(nal)
        if 1 <= t <= 5:
            aus.append(cur)
            cur = []
    return aus


def rtp_packets(au, seq, ts, ssrc, pt=96, mtu=1400):
    pkts = []
    for k, nal in enumerate(au):
        last_nal = k == len(au) - 1
        if len(nal) <= mtu:
            pieces = [(nal, last_nal)]
        else:
            hdr, body = nal[0], nal[1:]
            pieces = []
            chunks = [body[i:i + mtu] for i in range(0, len(body), mtu)]
            for j, c in enumerate(chunks):
                fu_ind = (hdr & 0xE0) | 28
                fu_hdr = (hdr & 0x1F) | (0x80 if j == 0 else 0) | (0x40 if j == len(chunks) - 1 else 0)
                pieces.append((bytes([fu_ind, fu_hdr]) + c, last_nal and j == len(chunks) - 1))
        for payload, marker in pieces:
            h = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
            pkts.append(h + payload)
            seq += 1
    return pkts, seq


class Digest:
    def __init__(self, algorithm, qop, realm="scripted@test"):
        self.algorithm = algorithm
        self.qop = qop
        self.realm = realm
        self.nonce = base64.b64encode(os.urandom(18)).decode()
        self.last_nc = 0

    def h(self, text):
        name = "sha256" if self.algorithm.upper().startswith("SHA-256") else "md5"
        return hashlib.new(name, text.encode()).hexdigest()

    def challenge(self, stale=False):
        v = 'Digest realm="%s", nonce="%s", algorithm=%s' % (self.realm, self.nonce, self.algorithm)
        if self.qop:
            v += ', qop="%s"' % self.qop
        if stale:
            v += ", stale=true"
        return v

    def check(self, header, method, uri, user, password):
        if not header or not header.startswith("Digest "):
            return "missing"
        p = parse_params(header[7:])
        if p.get("username") != user or p.get("realm") != self.realm or p.get("uri") != uri:
            return "bad"
        if p.get("nonce") != self.nonce:
            return "stale"
        if p.get("algorithm", "MD5").upper() != self.algorithm.upper():
            return "bad"
        ha1 = self.h("%s:%s:%s" % (user, self.realm, password))
        cnonce = p.get("cnonce", "")
        if self.algorithm.upper().endswith("-SESS"):
            ha1 = self.h("%s:%s:%s" % (ha1, self.nonce, cnonce))
        ha2 = self.h("%s:%s" % (method, uri))
        if self.qop:
            nc = p.get("nc", "")
            if p.get("qop") != self.qop or not cnonce or len(nc) != 8:
                return "bad"
            ncv = int(nc, 16)
            if ncv <= self.last_nc:
                return "bad"
            want = self.h("%s:%s:%s:%s:%s:%s" % (ha1, self.nonce, nc, cnonce, self.qop, ha2))
            if p.get("response") != want:
                return "bad"
            self.last_nc = ncv
            return "ok"
        want = self.h("%s:%s:%s" % (ha1, self.nonce, ha2))
        return "ok" if p.get("response") == want else "bad"


def parse_params(text):
    out, i, n = {}, 0, len(text)
    while i < n:
        while i < n and text[i] in " ,":
            i += 1
        j = text.find("=", i)
        if j < 0:
            break
        name = text[i:j].strip().lower()
        i = j + 1
        if i < n and text[i] == '"':
            i += 1
            val = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                val.append(text[i])
                i += 1
            i += 1
            out[name] = "".join(val)
        else:
            j = text.find(",", i)
            j = n if j < 0 else j
            out[name] = text[i:j].strip()
            i = j
    return out


class Conn(threading.Thread):
    def __init__(self, sock, args, aus, password):
        super().__init__(daemon=True)
        self.sock = sock
        self.a = args
        self.aus = aus
        self.password = password
        self.digest = None
        self.mode = "play"
        self.chosen = False
        self.session = "%08X" % int.from_bytes(os.urandom(4), "big")
        self.lock = threading.Lock()
        self.playing = threading.Event()
        self.closed = False
        self.channel = 0

    def send(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def reply(self, code, reason, cseq, headers=(), body=b""):
        lines = ["RTSP/1.0 %d %s" % (code, reason), "CSeq: %s" % cseq]
        lines += list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def sdp(self):
        sps = next((n for au in self.aus for n in au if n[0] & 0x1F == 7), b"\x67\x42\xc0\x1e")
        pps = next((n for au in self.aus for n in au if n[0] & 0x1F == 8), b"\x68\xce\x3c\x80")
        sprop = base64.b64encode(sps).decode() + "," + base64.b64encode(pps).decode()
        return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n"
                "a=control:track1\r\n" % (sps[1:4].hex(), sprop)).encode()

    def hostile_describe(self, cseq):
        if self.mode == "truncated":
            self.send(b"RTSP/1.0 20")
            self.closed = True
            self.sock.shutdown(socket.SHUT_RDWR)
            return
        if self.mode == "bigbody":
            self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: application/sdp\r\n"
                       "Content-Length: 1000000000\r\n\r\n" % cseq).encode())
            chunk = b"a=x-junk:" + b"z" * 65000 + b"\r\n"
        else:
            self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq).encode())
            chunk = b"".join(b"X-Junk-%d: %s\r\n" % (k, b"y" * 200) for k in range(300))
        sent = 0
        while not self.closed and sent < 200 * 1024 * 1024:
            self.send(chunk)
            sent += len(chunk)
        log("HOSTILE sent=%d closed=%s" % (sent, self.closed))

    def garbage(self, seq, ts, ssrc):
        # A full-size frame of noise on the media's channel, then RTP whose
        # sequence number and time stamp jump anywhere.
        noise = os.urandom(65535)
        self.send(b"$" + bytes([self.channel]) + struct.pack("!H", 65535) + noise)
        wild = struct.pack("!BBHII", 0x80, 96, (seq + 30000) & 0xFFFF, (ts + 0x7fffffff) & 0xFFFFFFFF, ssrc)
        wild += bytes([28, 0x85]) + os.urandom(1000)
        self.send(b"$" + bytes([self.channel]) + struct.pack("!H", len(wild)) + wild)
        self.send(b"$" + bytes([self.channel + 1]) + struct.pack("!H", 3) + b"\x81\xc9\x00")

    def stream(self):
        self.playing.wait()
        if self.mode in ("silent", "nodata"):
            return
        seq, ts, ssrc = 1, 0, 0x1234ABCD
        t0 = time.monotonic()
        k = 0
        while not self.closed:
            au = self.aus[k % len(self.aus)]
            pkts, seq = rtp_packets(au, seq, ts, ssrc)
            for p in pkts:
                self.send(b"$" + bytes([self.channel]) + struct.pack("!H", len(p)) + p)
            if self.mode == "garbage":
                self.garbage(seq, ts, ssrc)
            k += 1
            if self.mode == "bye" and k == BYE_AFTER:
                # RTCP BYE (version 2, one source, packet type 203) on the
                # media's RTCP channel; the stream ends, the session stays.
                bye = struct.pack("!BBHI", 0x81, 203, 1, ssrc)
                self.send(b"$" + bytes([self.channel + 1]) + struct.pack("!H", len(bye)) + bye)
                log("BYE sent")
                return
            if self.mode == "stops" and k == STOP_AFTER:
                log("MEDIA stopped")
                return
            if self.mode == "restart" and k == RESTART_AFTER:
                seq = (seq - 5000) & 0xFFFF
                ts += 0x40000000
                log("SEQUENCE restarted")
            if self.mode == "restart" and k == 2 * RESTART_AFTER:
                log("MEDIA stopped")
                return
            ts += 3600
            delay = t0 + k * 0.04 - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def run(self):
        threading.Thread(target=self.stream, daemon=True).start()
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    if buf[:1] == b"$" and len(buf) >= 4:
                        n = struct.unpack("!H", buf[2:4])[0]
                        if len(buf) < 4 + n:
                            break
                        buf = buf[4 + n:]
                        continue
                    d = self.sock.recv(65536)
                    if not d:
                        return
                    if self.mode == "silent" and self.playing.is_set():
                        continue  # fallen silent: reads, answers nothing
                    buf += d
                if b"\r\n\r\n" not in buf:
                    continue
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, uri = lines[0].split(" ")[:2]
                hdrs = {}
                for ln in lines[1:]:
                    if ":" in ln:
                        k, v = ln.split(":", 1)
                        hdrs.setdefault(k.strip().lower(), v.strip())
                clen = int(hdrs.get("content-length", "0") or 0)
                while len(buf) < clen:
                    d = self.sock.recv(65536)
                    if not d:
                        return
                    buf += d
                buf = buf[clen:]
                self.handle(method, uri, hdrs)
                if self.closed:
                    return
        except OSError:
            return
        finally:
            self.closed = True
            self.sock.close()

    def choose(self, uri):
        # rtsp://host:port/<first>/...
        path = uri.split("://", 1)[-1]
        path = path[path.find("/"):] if "/" in path else "/"
        first = path.split("/")[1] if path.count("/") >= 1 else ""
        if first.startswith("auth-"):
            alg, qop = first[5:], "auth"
            if alg.endswith("-noqop"):
                alg, qop = alg[:-6], ""
            if alg in ALGORITHMS:
                self.digest = Digest(alg, qop)
        elif first in MODES:
            self.mode = first
        self.chosen = True

    def handle(self, method, uri, hdrs):
        cseq = hdrs.get("cseq", "0")
        if not self.chosen and method != "OPTIONS":
            self.choose(uri)
        verdict = "none"
        if self.digest and method != "OPTIONS":
            verdict = self.digest.check(hdrs.get("authorization", ""), method, uri, self.a.user, self.password)
        log("REQUEST %s %s auth=%s" % (method, uri.split("?")[0], verdict))
        if self.digest and method != "OPTIONS" and verdict != "ok":
            self.reply(401, "Unauthorized", cseq, ["WWW-Authenticate: " + self.digest.challenge(verdict == "stale")])
            return
        sess = "Session: %s;timeout=%d" % (self.session, self.a.session_timeout)
        if method == "OPTIONS":
            self.reply(200, "OK", cseq, ["Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN"])
        elif method == "DESCRIBE" and self.mode in ("moved", "moved301"):
            query = urllib.parse.urlsplit(uri).query
            to = urllib.parse.parse_qs(query).get("to", [""])[0]
            code, reason = (301, "Moved Permanently") if self.mode == "moved301" else (302, "Moved Temporarily")
            self.reply(code, reason, cseq, ["Location: " + to])
        elif method == "DESCRIBE" and self.mode in ("endless", "bigbody", "truncated"):
            self.hostile_describe(cseq)
        elif method == "DESCRIBE":
            base = uri if uri.endswith("/") else uri + "/"
            self.reply(200, "OK", cseq, ["Content-Type: application/sdp", "Content-Base: " + base], self.sdp())
        elif method == "SETUP":
            tr = hdrs.get("transport", "")
            if "interleaved" not in tr:
                self.reply(461, "Unsupported Transport", cseq)
                return
            try:
                self.channel = int(tr.split("interleaved=")[1].split("-")[0])
            except (IndexError, ValueError):
                self.channel = 0
            self.reply(200, "OK", cseq, [sess, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=1234ABCD"
                                         % (self.channel, self.channel + 1)])
        elif method == "PLAY":
            rng = hdrs.get("range", "")
            if rng:
                log("RANGE " + rng)
            self.reply(200, "OK", cseq, [sess, "Range: " + (rng or "npt=0.000-"),
                                         "RTP-Info: url=%strack1;seq=1;rtptime=0" % (uri.rstrip("/") + "/")])
            self.playing.set()
            if self.mode == "close":
                time.sleep(0.2)
                self.closed = True
                self.sock.shutdown(socket.SHUT_RDWR)
        elif method in ("GET_PARAMETER", "SET_PARAMETER", "PAUSE"):
            self.reply(200, "OK", cseq, [sess])
        elif method == "TEARDOWN":
            self.reply(200, "OK", cseq, [sess])
            self.closed = True
        else:
            self.reply(405, "Method Not Allowed", cseq)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--h264", required=True, help="Annex-B H.264 file to stream")
    ap.add_argument("--user", default="", help="the user of the /auth-* paths")
    ap.add_argument("--password-file", default="")
    ap.add_argument("--session-timeout", type=int, default=60)
    a = ap.parse_args()
    password = open(a.password_file).read().strip() if a.password_file else ""
    aus = access_units(open(a.h264, "rb").read())
    if not aus:
        log("RTSP401_FAILED no access units")
        return 1
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(64)
    log("RTSP401_READY port=%d" % srv.getsockname()[1])
    while True:
        s, _ = srv.accept()
        Conn(s, a, aus, password).start()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)

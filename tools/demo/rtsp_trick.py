#!/usr/bin/env python3
"""Plays an RTSP URL of playhub with the trick-play headers a common player
does not send: Scale or Speed (2x, 4x, 1/2, backward -1) and Range (seek).

It speaks RTSP to playhub itself (DESCRIBE, SETUP of every track with RTP
interleaved on the TCP connection, PLAY with the headers asked), hands the
RTP it receives to a player on local UDP ports described by an SDP file, and
runs the player given after "--" with that file in place of "{sdp}":

    tools/demo/rtsp_trick.py --scale 2 'rtsp://...' -- \\
        ffplay -protocol_whitelist file,udp,rtp -i {sdp}
    tools/demo/rtsp_trick.py --range 30 'rtsp://...' -- ffplay -protocol_whitelist file,udp,rtp -i {sdp}
    tools/demo/rtsp_trick.py --scale -1 'rtsp://...' -- ffplay -protocol_whitelist file,udp,rtp -i {sdp}

It prints playhub's answer to the PLAY (a refused backward play is a 501).
The RTCP of each track goes to the player too (to the RTP port + 1), so a
player that honours RTCP BYE ends at the server's end of the play (ffmpeg
does, for a BYE in a compound packet after a report; it drops a BYE sent
alone).  The play ends when the server has sent a BYE on every track or has
closed the connection: the player then gets a moment to end by itself and
is stopped after it (ffplay without -autoexit never ends); the exit status
is 0 then.  Otherwise it ends with the player, with the player's status.
--pause-at S --pause-for P sends a PAUSE S seconds after the PLAY and a PLAY
(resume) P seconds later.  --log FILE writes what arrived, one line each,
for a program that judges the stream:

    play T ANSWER            the answer to the first PLAY (status, Range, Scale, RTP-Info)
    sent T PAUSE|PLAY        a request sent while playing
    answer T ANSWER          its answer
    rtp T MEDIA TIMESTAMP KEY  a packet that starts a frame: its track's media
                             ("video", "audio"), its RTP timestamp and 1 when
                             it starts a key frame (H.264 IDR or parameter
                             sets, H.265 IRAP or parameter sets)
    bye T MEDIA              the server's RTCP BYE on that track
    end T bye|close          the server ended the play: a BYE came on every
                             track, or it closed the connection first

T is seconds since the first PLAY was sent.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


class Rtsp:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.url = url
        self.sock = socket.create_connection((u.hostname, u.port or 554), timeout=30)
        self.cseq = 0
        self.session = None
        self.buf = b""

    def request(self, method, url, headers=()):
        self.send(method, url, headers)
        return self.answer()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("playhub closed the connection")
        self.buf += data

    def answer(self):
        while True:
            # Interleaved RTP may come before an answer: it is skipped here.
            while self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    self._fill()
                    continue
                n = int.from_bytes(self.buf[2:4], "big")
                while len(self.buf) < 4 + n:
                    self._fill()
                self.buf = self.buf[4 + n:]
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0 and not self.buf.startswith(b"$"):
                head = self.buf[:end].decode(errors="replace")
                length = int((re.search(r"(?im)^content-length:\s*(\d+)", head) or [0, 0])[1])
                while len(self.buf) < end + 4 + length:
                    self._fill()
                body = self.buf[end + 4:end + 4 + length].decode(errors="replace")
                self.buf = self.buf[end + 4 + length:]
                code = int(head.split(None, 2)[1])
                s = re.search(r"(?im)^session:\s*([^;\r\n]+)", head)
                if s:
                    self.session = s.group(1).strip()
                return code, head, body
            self._fill()

    def send(self, method, url, headers=()):
        """A request; its answer comes from answer(), or while playing
        from packets()."""
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq, "User-Agent: rtsp_trick"]
        if self.session:
            lines.append("Session: " + self.session)
        lines += list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def packets(self):
        """(channel, packet) of the interleaved data, and (None, head) of an
        answer or a server request while playing, until the connection ends."""
        while True:
            while len(self.buf) >= 4 and self.buf.startswith(b"$"):
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + n:
                    break
                yield self.buf[1], self.buf[4:4 + n]
                self.buf = self.buf[4 + n:]
            if self.buf and not self.buf.startswith(b"$"):
                end = self.buf.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.buf[:end].decode(errors="replace")
                    length = int((re.search(r"(?im)^content-length:\s*(\d+)", head) or [0, 0])[1])
                    if len(self.buf) >= end + 4 + length:
                        self.buf = self.buf[end + 4 + length:]
                        yield None, head
                        continue
            self._fill()


def summary(head):
    """The lines of an answer that tell what is played."""
    return " | ".join(l for l in head.splitlines() if re.match(r"(?i)RTSP/|Scale|Range|RTP-Info", l))


def starts_key_frame(codec, payload):
    """Whether an RTP payload starts a key frame (or the parameter sets
    before one), for H.264 and H.265."""
    if not payload:
        return False
    if codec == "H264":
        t = payload[0] & 0x1F
        if t == 28 and len(payload) > 1:  # FU-A: its start, of the inner type
            return bool(payload[1] & 0x80) and (payload[1] & 0x1F) == 5
        if t == 24:  # STAP-A: the first unit's type
            t = payload[3] & 0x1F if len(payload) > 3 else 0
        return t in (5, 7, 8)
    if codec == "H265" and len(payload) > 2:
        t = (payload[0] >> 1) & 0x3F
        if t == 49:  # fragmentation unit
            return bool(payload[2] & 0x80) and 16 <= (payload[2] & 0x3F) <= 23
        if t == 48 and len(payload) > 4:  # aggregation packet: its first unit
            t = (payload[4] >> 1) & 0x3F
        return 16 <= t <= 23 or t in (32, 33, 34)
    return False



def has_bye(packet):
    """Whether an RTCP (compound) packet holds a BYE."""
    at = 0
    while at + 4 <= len(packet):
        if packet[at] >> 6 != 2:
            return False
        if packet[at + 1] == 203:
            return True
        at += 4 * (int.from_bytes(packet[at + 2:at + 4], "big") + 1)
    return False


# How long the player may take to end by itself once the server ended the
# play (an ffmpeg that honours the BYE ends at once) before it is stopped.
PLAYER_GRACE = 3.0


def main():
    argv = sys.argv[1:]
    player = []
    if "--" in argv:
        player = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("url")
    ap.add_argument("--scale", help="Scale header of the PLAY: 2, 4, 0.5, -1 (backward)")
    ap.add_argument("--speed", help="Speed header of the PLAY instead")
    ap.add_argument("--range", help="seconds from the recording's start to play from (Range: npt=N-)")
    ap.add_argument("--pause-at", type=float, help="seconds after the PLAY to send a PAUSE")
    ap.add_argument("--pause-for", type=float, default=3, help="seconds until the PLAY that resumes")
    ap.add_argument("--log", help="the file of what arrived (see above)")
    a = ap.parse_args(argv)
    if not player:
        ap.error('give the player after "--", with {sdp} for the SDP file')

    c = Rtsp(a.url)
    code, head, sdp = c.request("DESCRIBE", a.url, ["Accept: application/sdp"])
    if code != 200:
        print("DESCRIBE: %s" % head.splitlines()[0], file=sys.stderr)
        return 1
    # Every track, set up interleaved; its RTP goes to an even local port.
    tracks = re.findall(r"(?m)^a=control:(track\d+)", sdp)
    media = re.split(r"(?m)^(?=m=)", sdp)
    ports, kinds = {}, {}
    local = [media[0].replace("\r", "")]
    for i, m in enumerate(media[1:]):
        ctl = re.search(r"(?m)^a=control:(\S+)", m)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        port -= port % 2
        url = a.url.split("?")[0] + "/" + ctl.group(1) + ("?" + a.url.split("?", 1)[1] if "?" in a.url else "")
        code, head, _ = c.request("SETUP", url, ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)])
        if code != 200:
            print("SETUP: %s" % head.splitlines()[0], file=sys.stderr)
            return 1
        ports[2 * i] = port
        codec = re.search(r"(?m)^a=rtpmap:\d+ ([\w-]+)/", m)
        kinds[2 * i] = (m[2:].split(" ", 1)[0], codec.group(1).upper() if codec else "")
        local.append(re.sub(r"(?m)^m=(\w+) 0 ", r"m=\1 %d " % port, m.replace("\r", "")))
    text = "".join(local)
    if not re.search(r"(?m)^c=", text):
        text = text.replace("\nt=", "\nc=IN IP4 127.0.0.1\nt=", 1)
    text = re.sub(r"(?m)^c=IN IP4 \S+", "c=IN IP4 127.0.0.1", text)
    fd, sdp_path = tempfile.mkstemp(suffix=".sdp", prefix="rtsp_trick.")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    proc = subprocess.Popen([w.replace("{sdp}", sdp_path) for w in player])
    time.sleep(1.5)  # the player opens its ports
    headers = []
    if a.scale:
        headers.append("Scale: " + a.scale)
    if a.speed:
        headers.append("Speed: " + a.speed)
    if a.range:
        headers.append("Range: npt=%s-" % a.range)
    log = open(a.log, "w", buffering=1) if a.log else None
    began = time.time()
    code, head, _ = c.request("PLAY", a.url, headers)
    print("PLAY: " + " | ".join(l for l in head.splitlines() if re.match(r"(?i)RTSP/|Scale|Range", l)), flush=True)
    if log:
        log.write("play %.3f %s\n" % (time.time() - began, summary(head)))
    if code != 200:
        proc.terminate()
        proc.wait()
        os.unlink(sdp_path)
        return 1
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    lock = threading.Lock()
    # Set when the server ended the play: "bye" or "close".
    ended = {"how": None}
    done = threading.Event()
    closing = threading.Event()  # our own close of the connection
    # (The connection may stay quiet for long while paused: only its end
    # or our own close ends the relay.)
    c.sock.settimeout(None)

    def note(text):
        if log:
            with lock:
                if log:
                    log.write("%s\n" % text)

    def end(how):
        if ended["how"] is None:
            ended["how"] = how
            note("end %.3f %s" % (time.time() - began, how))
            done.set()

    def forward(pkt, port):
        try:
            udp.sendto(pkt, ("127.0.0.1", port))
        except OSError:
            pass  # a player that left its port: the play goes on for the others

    def relay():
        last = {}
        byes = set()
        try:
            for ch, pkt in c.packets():
                now = time.time() - began
                if ch is None:
                    note("answer %.3f %s" % (now, summary(pkt)))
                    continue
                if ch % 2:
                    # RTCP of the track on the channel before: to the
                    # player's RTCP port.
                    if ch - 1 not in ports:
                        continue
                    forward(pkt, ports[ch - 1] + 1)
                    if has_bye(pkt) and ch - 1 not in byes:
                        byes.add(ch - 1)
                        note("bye %.3f %s" % (now, kinds[ch - 1][0]))
                        if byes >= set(ports):
                            end("bye")
                    continue
                if ch not in ports:
                    continue
                forward(pkt, ports[ch])
                if log and len(pkt) >= 12:
                    # The payload after the fixed header, the CSRCs and an
                    # extension header.
                    ts = int.from_bytes(pkt[4:8], "big")
                    start = 12 + 4 * (pkt[0] & 0x0F)
                    if pkt[0] & 0x10 and len(pkt) >= start + 4:
                        start += 4 + 4 * int.from_bytes(pkt[start + 2:start + 4], "big")
                    if last.get(ch) != ts:
                        last[ch] = ts
                        media, codec = kinds[ch]
                        note("rtp %.3f %s %d %d" % (now, media, ts, starts_key_frame(codec, pkt[start:])))
        except (EOFError, OSError):
            # The server's close or reset, unless it is our own close
            # after the player ended.
            if not closing.is_set():
                end("close")

    threading.Thread(target=relay, daemon=True).start()
    if a.pause_at is not None:
        def pause_and_resume():
            try:
                if done.wait(a.pause_at):
                    return
                note("sent %.3f PAUSE" % (time.time() - began))
                c.send("PAUSE", a.url)
                if done.wait(a.pause_for):
                    return
                note("sent %.3f PLAY" % (time.time() - began))
                c.send("PLAY", a.url)
            except OSError:
                pass  # the play ended meanwhile
        threading.Thread(target=pause_and_resume, daemon=True).start()
    rc = None
    while rc is None:
        if done.wait(0.2):
            # The server ended the play: the player's moment, then its stop.
            try:
                rc = proc.wait(PLAYER_GRACE)
            except subprocess.TimeoutExpired:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                rc = 0
            break
        rc = proc.poll()
    closing.set()
    try:
        c.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    c.sock.close()  # playhub ends the session with its connection
    os.unlink(sdp_path)
    if log:
        with lock:
            log.close()
            log = None
    return rc

if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""rtsp_trick.py ends when the server ends the play.

A tiny RTSP server here answers DESCRIBE (a video and an audio track),
SETUP and PLAY, sends a few RTP packets on both tracks and then either an
RTCP BYE on both tracks and its close, or its close alone.  The player is a
process that never ends by itself: rtsp_trick must stop it and end well
before, with exit status 0, its log ending with "end T bye" (or "end T
close"), and the player must have been handed the RTCP (the BYE) on its
RTCP ports.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TRICK = os.path.join(HERE, "rtsp_trick.py")

SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
       "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:track2\r\n")


def rtp(seq, ts, payload):
    return bytes([0x80, 96]) + seq.to_bytes(2, "big") + ts.to_bytes(4, "big") + (1234).to_bytes(4, "big") + payload


def rtcp_bye(ssrc):
    # A receiver report without blocks, then the BYE (one source).
    rr = bytes([0x80, 201, 0, 1]) + ssrc.to_bytes(4, "big")
    return rr + bytes([0x81, 203, 0, 1]) + ssrc.to_bytes(4, "big")


def interleaved(channel, packet):
    return b"$" + bytes([channel]) + len(packet).to_bytes(2, "big") + packet


class TinyRtspServer:
    """One connection; `bye` says whether the play ends with a BYE on both
    tracks before the close (None: it does not end, the tool closes)."""

    def __init__(self, bye):
        self.bye = bye
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        with self.listener:
            conn, _ = self.listener.accept()
        with conn:
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(4096)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                head = head.decode()
                method = head.split()[0]
                self.requests.append(method)
                cseq = re.search(r"(?im)^cseq:\s*(\d+)", head).group(1)
                extra, body = "", ""
                if method == "DESCRIBE":
                    extra, body = "Content-Type: application/sdp\r\n", SDP
                elif method == "SETUP":
                    extra = "Session: 42;timeout=60\r\n" + re.search(r"(?im)^transport:[^\r\n]*", head).group(0) + "\r\n"
                elif method == "PLAY":
                    extra = "Session: 42\r\nRange: npt=0.000-\r\n"
                conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Length: %d\r\n\r\n%s" %
                              (cseq, extra, len(body), body)).encode())
                if method == "PLAY":
                    break
            for i in range(10):
                conn.sendall(interleaved(0, rtp(i, 3600 * i, bytes([0x65, 0x88]))))
                conn.sendall(interleaved(2, rtp(i, 160 * i, bytes(20))))
                time.sleep(0.02)
            if self.bye is None:
                # Plays on until the tool closes the connection.
                while conn.recv(4096):
                    pass
            elif self.bye:
                conn.sendall(interleaved(1, rtcp_bye(1234)) + interleaved(3, rtcp_bye(1235)))
                time.sleep(0.5)
            # (the close follows; with `bye`, after the tool has read the BYEs)


# A player that never ends by itself, and that keeps what reaches its RTCP
# ports (the SDP's ports + 1).
PLAYER = r"""
import re, socket, sys, time
sdp = open(sys.argv[1]).read()
socks = []
for port in re.findall(r"(?m)^m=\w+ (\d+) ", sdp):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(port) + 1))
    s.setblocking(False)
    socks.append(s)
print("PLAYER_READY", flush=True)
out = open(sys.argv[2], "a", buffering=1)
while True:
    for s in socks:
        try:
            pkt = s.recv(2048)
            out.write("rtcp %d\n" % pkt[len(pkt) - 7])
        except BlockingIOError:
            pass
    time.sleep(0.01)
"""


class EndsWithTheServer(unittest.TestCase):
    def play(self, bye, player_ends=False):
        server = TinyRtspServer(bye)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trick.log")
            got = os.path.join(tmp, "player.rtcp")
            player = os.path.join(tmp, "player.py")
            with open(player, "w") as f:
                f.write(PLAYER.replace("while True:", "while time.time() < %s:" % (time.time() + 3))
                        if player_ends else PLAYER)
            began = time.time()
            r = subprocess.run([sys.executable, TRICK, "--log", log, "rtsp://127.0.0.1:%d/vod/cam" % server.port,
                                "--", sys.executable, player, "{sdp}", got],
                               capture_output=True, text=True, timeout=30)
            took = time.time() - began
            with open(log) as f:
                lines = f.read().splitlines()
            rtcp = []
            if os.path.exists(got):
                with open(got) as f:
                    rtcp = f.read().splitlines()
        self.assertEqual(server.requests, ["DESCRIBE", "SETUP", "SETUP", "PLAY"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertLess(took, 25, lines)
        self.assertIn("PLAY: RTSP/1.0 200 OK", r.stdout)
        self.assertTrue(any(l.startswith("rtp ") for l in lines), lines)
        return lines, rtcp

    def test_bye_on_every_track_ends_the_play(self):
        lines, rtcp = self.play(bye=True)
        self.assertRegex(lines[-1], r"^end \d+\.\d{3} bye$", lines)
        byes = [l.split()[2] for l in lines if l.startswith("bye ")]
        self.assertEqual(sorted(byes), ["audio", "video"], lines)
        # The BYE reached the player's RTCP ports (203, the BYE's type,
        # is the last packet's second byte: 7 bytes from its end).
        self.assertEqual(rtcp.count("rtcp 203"), 2, rtcp)

    def test_close_without_bye_ends_the_play(self):
        lines, _ = self.play(bye=False)
        self.assertRegex(lines[-1], r"^end \d+\.\d{3} close$", lines)
        self.assertFalse(any(l.startswith("bye ") for l in lines), lines)

    def test_a_player_that_ends_ends_the_play_unended_by_the_server(self):
        lines, _ = self.play(bye=None, player_ends=True)
        self.assertFalse(any(l.startswith(("end ", "bye ")) for l in lines), lines)


if __name__ == "__main__":
    unittest.main()

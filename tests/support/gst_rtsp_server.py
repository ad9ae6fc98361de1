#!/usr/bin/python3
# A GStreamer RTSP server for the RTSP client's end-to-end tests: real
# encoders behind GstRtspServer (an RTSPOnvifServer, so the ONVIF audio back
# channel is served by the same process and port).
#
# Mounts:
#   /h264      H.264 (x264, -bf 0 like) + AAC (48 kHz stereo)
#   /h265      H.265 (x265) + G.711 A-law
#   /g711u     H.264 + G.711 mu-law
#   /aac       AAC only, 16 kHz mono
#   /slices    H.264 with four slices per picture
#   /file      the MP4 file of --file (qtdemux): PAUSE, Range, Scale, Speed
#   /talk      ONVIF media with an audio back channel (--talk-codec) whose
#              depayloaded bytes are written to --talk-out
#   /talkonly  the same for a client that sets up the back channel alone
#   /talkav    like /talk with AAC audio beside the video (a camera that
#              sends sound and takes talk audio on one URI)
#   /talkaac   like /talkonly with an AAC back channel (16 kHz mono, AAC-hbr),
#              its raw AAC frames written to --talk-aac-out
#   /talkrtp   like /talk, the back channel's RTP packets written whole to
#              --talk-rtp-out (each behind its 16-bit length, RFC 4571), its
#              SDP asking for --talk-ptime ms per packet (a=ptime) when given
#
# With --user, two more servers on ports of their own serve /secure (H.264 +
# AAC) only to that user and password: one asks for Basic, one for Digest
# (GStreamer's Digest is MD5 without qop).
#
# Prints "GST_RTSP_READY port=N basic_port=B digest_port=D" (B, D 0 without
# --user) on standard output once it listens (port 0
# picks a free one).  Run with Debian's /usr/bin/python3 (python3-gi).
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO_H264 = ("videotestsrc is-live=1 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=25 {extra} ! "
              "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1")
# zerolatency turns on sliced threads (several slices per picture, with the
# parameter sets repeated before every IDR slice, which readers take for new
# access units): one slice per picture except on /slices.
ONE_SLICE = "sliced-threads=false threads=1"
# I420 before the encoder: x265enc takes the test source's 4:4:4 otherwise
# and writes Range Extensions, which browsers and hardware decoders refuse;
# I420 gives Main 4:2:0.
VIDEO_H265 = ("videotestsrc is-live=1 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
              "videoconvert ! video/x-raw,format=I420 ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
              "rtph265pay name=pay0 pt=98 config-interval=-1")
AUDIO_AAC = ("audiotestsrc is-live=1 wave=sine freq=440 ! audio/x-raw,rate={rate},channels={ch} ! "
             "avenc_aac ! rtpmp4gpay name=pay{n} pt=97")
AUDIO_PCMA = ("audiotestsrc is-live=1 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
              "rtppcmapay name=pay{n} pt=8")
AUDIO_PCMU = ("audiotestsrc is-live=1 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
              "rtppcmupay name=pay{n} pt=0")

BACKCHANNEL = {
    "pcmu": 'capsfilter caps="application/x-rtp, media=audio, payload=0, clock-rate=8000, encoding-name=PCMU" '
            'name=depay_backchannel ! rtppcmudepay',
    "pcma": 'capsfilter caps="application/x-rtp, media=audio, payload=8, clock-rate=8000, encoding-name=PCMA" '
            'name=depay_backchannel ! rtppcmadepay',
    "aac": 'capsfilter caps="application/x-rtp, media=audio, payload=96, clock-rate=16000, '
           'encoding-name=MPEG4-GENERIC, mode=(string)AAC-hbr, config=(string)1408, sizelength=(string)13, '
           'indexlength=(string)3, indexdeltalength=(string)3, streamtype=(string)5" '
           'name=depay_backchannel ! rtpmp4gdepay',
}


def factory(launch, shared=True):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch("( " + launch + " )")
    f.set_shared(shared)
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--address", default="127.0.0.1", help="the address the open mounts are served on (::1 for IPv6)")
    ap.add_argument("--file", default="")
    ap.add_argument("--talk-out", default="")
    ap.add_argument("--talk-codec", default="pcmu", choices=sorted(BACKCHANNEL))
    ap.add_argument("--talk-aac-out", default="", help="serves /talkaac: an AAC (16 kHz mono) back channel alone")
    ap.add_argument("--talk-rtp-out", default="", help="serves /talkrtp: the back channel's RTP packets")
    ap.add_argument("--talk-ptime", type=int, default=0, help="a=ptime of /talkrtp's back channel (0: none)")
    ap.add_argument("--user", default="", help="serves /secure to this user (Basic and Digest servers)")
    ap.add_argument("--password-file", default="", help="a file holding the password (never on the command line)")
    ap.add_argument("--session-timeout", type=int, default=0, help="seconds; 0 keeps GStreamer's 60")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPOnvifServer()
    server.set_address(a.address)
    server.set_service(str(a.port))
    mounts = server.get_mount_points()

    open_mounts = {
        "/h264": VIDEO_H264.format(extra=ONE_SLICE) + " " + AUDIO_AAC.format(rate=48000, ch=2, n=1),
        "/h265": VIDEO_H265 + " " + AUDIO_PCMA.format(n=1),
        "/g711u": VIDEO_H264.format(extra=ONE_SLICE) + " " + AUDIO_PCMU.format(n=1),
        "/aac": AUDIO_AAC.format(rate=16000, ch=1, n=0),
        "/slices": VIDEO_H264.format(extra="sliced-threads=true threads=4"),
    }
    made = {}
    for path, launch in open_mounts.items():
        made[path] = factory(launch)
        mounts.add_factory(path, made[path])

    if a.file:
        # Not shared: each client seeks and pauses its own pipeline.
        f = factory("filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                    "rtph264pay name=pay0 pt=96 config-interval=-1" % a.file, shared=False)
        made["/file"] = f
        mounts.add_factory("/file", f)

    if a.talk_out:
        # /talk: video and the back channel (talk mode 2); /talkonly: the
        # back channel alone (talk mode 1).  GStreamer stops a media whose
        # stream that nobody set up pushes data, so /talkonly's video drops
        # every buffer before its payloader (its caps still make the SDP).
        talks = [("/talk", "", a.talk_codec, a.talk_out, ""),
                 ("/talkonly", " ! identity drop-probability=1.0", a.talk_codec, a.talk_out, ""),
                 ("/talkav", "", a.talk_codec, a.talk_out, " " + AUDIO_AAC.format(rate=16000, ch=1, n=1))]
        if a.talk_aac_out:
            talks.append(("/talkaac", " ! identity drop-probability=1.0", "aac", a.talk_aac_out, ""))
        for path, drop, codec, out, audio in talks:
            t = GstRtspServer.RTSPOnvifMediaFactory()
            t.set_launch("( " + VIDEO_H264.format(extra=ONE_SLICE).replace(" ! rtph264pay", drop + " ! rtph264pay") +
                         audio + " )")
            t.set_backchannel_launch("( " + BACKCHANNEL[codec] +
                                     " ! filesink location=%s sync=false async=false buffer-mode=unbuffered )" % out)
            t.set_media_gtype(GstRtspServer.RTSPOnvifMedia.__gtype__)
            t.set_shared(False)
            made[path] = t
            mounts.add_factory(path, t)

    if a.talk_rtp_out:
        caps = BACKCHANNEL[a.talk_codec].split(" name=depay_backchannel")[0]
        if a.talk_ptime > 0:
            caps = caps[:-1] + ', a-ptime=(string)%d"' % a.talk_ptime
        t = GstRtspServer.RTSPOnvifMediaFactory()
        t.set_launch("( " + VIDEO_H264.format(extra=ONE_SLICE) + " )")
        t.set_backchannel_launch("( " + caps + " name=depay_backchannel ! rtpstreampay ! filesink location=%s "
                                 "sync=false async=false buffer-mode=unbuffered )" % a.talk_rtp_out)
        t.set_media_gtype(GstRtspServer.RTSPOnvifMedia.__gtype__)
        t.set_shared(False)
        made["/talkrtp"] = t
        mounts.add_factory("/talkrtp", t)

    # The mount behind authentication is served by servers of its own, one
    # asking for Basic, one for Digest (GStreamer answers 404, not 401, to a
    # token without the mount's role, so open and secured mounts cannot
    # share one server's auth).
    secure_servers = []
    if a.user:
        password = open(a.password_file).read().strip() if a.password_file else ""
        for method in (GstRtsp.RTSPAuthMethod.BASIC, GstRtsp.RTSPAuthMethod.DIGEST):
            # An ONVIF server, so that a talk DESCRIBE (Require: the back
            # channel) meets the authentication, not a 551.
            srv = GstRtspServer.RTSPOnvifServer()
            srv.set_address("127.0.0.1")
            srv.set_service("0")
            secure = factory(VIDEO_H264.format(extra=ONE_SLICE) + " " + AUDIO_AAC.format(rate=48000, ch=2, n=1))
            st = Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")
            secure.add_role_from_structure(st)
            srv.get_mount_points().add_factory("/secure", secure)
            # /securetalk: video and a back channel whose audio is dropped.
            talk = GstRtspServer.RTSPOnvifMediaFactory()
            talk.set_launch("( " + VIDEO_H264.format(extra=ONE_SLICE) + " )")
            talk.set_backchannel_launch("( " + BACKCHANNEL[a.talk_codec] + " ! fakesink async=false )")
            talk.set_media_gtype(GstRtspServer.RTSPOnvifMedia.__gtype__)
            talk.set_shared(False)
            talk.add_role_from_structure(st)
            srv.get_mount_points().add_factory("/securetalk", talk)
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken.new()
            token.set_string("media.factory.role", "user")
            if method == GstRtsp.RTSPAuthMethod.BASIC:
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, password), token)
            else:
                auth.add_digest(a.user, password, token)
            auth.set_supported_methods(method)
            srv.set_auth(auth)
            secure_servers.append(srv)

    if a.session_timeout > 0:
        def on_client(_server, client):
            client.connect("new-session", lambda _c, session: session.set_timeout(a.session_timeout))
        server.connect("client-connected", on_client)
        for srv in secure_servers:
            srv.connect("client-connected", on_client)

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("GST_RTSP_FAILED cannot listen", flush=True)
        return 1
    ports = [0, 0]
    for k, srv in enumerate(secure_servers):
        if srv.attach(None) == 0:
            print("GST_RTSP_FAILED cannot listen", flush=True)
            return 1
        ports[k] = srv.get_bound_port()
    print("GST_RTSP_READY port=%d basic_port=%d digest_port=%d" % (server.get_bound_port(), ports[0], ports[1]),
          flush=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# A fake ONVIF camera (or recorder with several channels) for the ONVIF
# library's tests: SOAP 1.2 over HTTP with the device, media, media 2, PTZ,
# imaging, event (PullPoint), search, replay and analytics services, and a
# WS-Discovery responder.  Its RTSP URIs point at --rtsp-base (GStreamer's
# RTSP server of gst_rtsp_server.py).
#
# Authentication as ONVIF cameras check it: a request carries
# a WS-Security UsernameToken (PasswordDigest: Base64(SHA-1(nonce + Created
# + password))) whose Created lies within --max-skew seconds of the
# camera's clock (--clock-offset seconds off the machine's) and whose nonce was not seen before (unless
# --allow-nonce-reuse), or an HTTP Digest
# Authorization (MD5, qop=auth).  A request with a bad token is answered
# with the sender fault ter:NotAuthorized (HTTP 400); one with no
# credentials for an operation that needs them with HTTP 401 and a Digest
# challenge.  GetSystemDateAndTime, GetCapabilities, GetServices,
# GetServiceCapabilities, GetWsdlUrl, GetHostname and GetEndpointReference
# are open (the PRE_AUTH class).  Snapshots need HTTP Digest.
#
# Every request is checked for the envelope's SOAP 1.2 namespace and the
# operation element's service namespace; requests with a document type
# declaration are refused.  One line per request goes to standard output:
#   REQ <service> <Operation> auth=<wsse|digest|none> [key=value ...]
# with the values the camera read out of the request, so tests see what
# was sent.  With --cameras N one process serves N cameras, each on a port
# of its own (the discovery responder speaks for the first); --channels
# 1,2,3,16 gives them 1, 2, 3 and 16 channels.  Events: with
# --alarms-per-pull N > 0 motion messages are always pending, so every
# PullMessages is answered at once with up to N of them; with 0 there is
# nothing to report and a pull is held until its Timeout (or its
# subscription goes), then answered with no message, as cameras do.  Ready line:
# "ONVIF_FAKE_READY port=N discovery_port=D ports=N,N2,...".
import argparse
import base64
import calendar
import hashlib
import http.server
import os
import re
import secrets
import socket
import socketserver
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
    "tt": "http://www.onvif.org/ver10/schema",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "timg": "http://www.onvif.org/ver20/imaging/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa5": "http://www.w3.org/2005/08/addressing",
    "tse": "http://www.onvif.org/ver10/search/wsdl",
    "trp": "http://www.onvif.org/ver10/replay/wsdl",
    "tan": "http://www.onvif.org/ver20/analytics/wsdl",
    "ter": "http://www.onvif.org/ver10/error",
    "tns1": "http://www.onvif.org/ver10/topics",
    "wsa": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "wsdd": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "tdn": "http://www.onvif.org/ver10/network/wsdl",
}
SERVICE_OF_NS = {NS[k]: k for k in ("tds", "trt", "tr2", "tptz", "timg", "tev", "wsnt", "tse", "trp", "tan")}
PRE_AUTH = {"GetSystemDateAndTime", "GetCapabilities", "GetServices", "GetServiceCapabilities", "GetWsdlUrl",
            "GetHostname", "GetEndpointReference"}
DIGEST_TYPE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"
MAX_BODY = 1 << 20
JPEG = bytes([0xFF, 0xD8, 0xFF, 0xE0]) + b"\x00\x10JFIF\x00" + b"\x00" * 200 + bytes([0xFF, 0xD9])

STATE_LOCK = threading.RLock()
# Wakes the pulls a camera holds (a subscription gone).
PULL_WAKE = threading.Condition(STATE_LOCK)


def pull_timeout_s(duration):
    """Seconds of a PullMessages Timeout (xs:duration such as PT60S, PT1M,
    PT0H0M10.5S); 10 when absent or unreadable, at most 600."""
    m = re.fullmatch(r"\s*P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d*)?)S)?)?\s*", duration or "")
    if not m or not any(m.groups()):
        return 10.0
    d, h, mi, sec = m.groups()
    total = int(d or 0) * 86400 + int(h or 0) * 3600 + int(mi or 0) * 60 + float(sec or 0)
    return min(total, 600.0)


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def q(tag):
    p, local = tag.split(":")
    return "{%s}%s" % (NS[p], local)


def local(tag):
    return tag.split("}", 1)[1] if tag.startswith("{") else tag


def ns_of(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def find(el, *names):
    """Follows child elements by local name."""
    for n in names:
        if el is None:
            return None
        el = next((c for c in el if local(c.tag) == n), None)
    return el


def text(el, *names):
    e = find(el, *names)
    return e.text if e is not None and e.text is not None else None


def findall(el, name):
    return [c for c in el if local(c.tag) == name] if el is not None else []


def esc(s):
    return (str(s).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def envelope(body, header=""):
    decl = " ".join('xmlns:%s="%s"' % (k, v) for k, v in NS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope %s>%s<env:Body>%s</env:Body></env:Envelope>'
            % (decl, "<env:Header>%s</env:Header>" % header if header else "", body))


def fault(code, subcode, reason):
    return envelope('<env:Fault><env:Code><env:Value>env:%s</env:Value><env:Subcode><env:Value>%s</env:Value>'
                    '</env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
                    '</env:Fault>' % (code, subcode, esc(reason)))


class Fault(Exception):
    def __init__(self, status, code, subcode, reason):
        super().__init__(reason)
        self.status, self.code, self.subcode, self.reason = status, code, subcode, reason


class Camera:
    def __init__(self, args, password, channels, manufacturer="Qorv Lab", unprofiled=(), media2=True):
        self.a = args
        self.manufacturer = manufacturer
        self.media2 = media2  # an older camera has the Media service only
        # Video sources without any profile (a recorder input with nothing
        # configured): listed by GetVideoSources only.
        self.unprofiled = set(unprofiled)
        self.user = args.user
        self.password = password
        self.channels = max(1, channels)
        # Seconds the camera's clock is ahead of the machine's (--clock-offset;
        # SetSystemDateAndTime sets it).
        self.clock_offset = args.clock_offset
        self.tz = "CST-8"
        self.hostname = "fakecam"
        self.scopes = ["onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/Fake%20Camera",
                       "onvif://www.onvif.org/location/Lab", "onvif://www.onvif.org/hardware/FC-1"]
        self.dns = {"from_dhcp": False, "manual": ["10.0.0.53"], "search": ["lab.local"]}
        self.ntp = {"from_dhcp": False, "manual": [("IPv4", "10.0.0.123")]}
        self.gateway = ["10.0.0.1"]
        self.iface = {"dhcp": False, "address": "10.0.0.20", "prefix": 24, "mtu": 1500}
        self.presets = {c: {} for c in range(self.channels)}  # token -> name
        self.preset_seq = 0
        self.tours = {c: {} for c in range(self.channels)}
        self.tour_seq = 0
        self.ptz_pos = {c: [0.0, 0.0, 0.0] for c in range(self.channels)}
        self.imaging = {c: {"Brightness": 50.0, "ColorSaturation": 50.0, "Contrast": 50.0, "Sharpness": 50.0}
                        for c in range(self.channels)}
        self.encoders = {}
        for c in range(self.channels):
            for st in range(2):
                self.encoders["enc_%d_%d" % (c, st)] = {
                    "w": 1920 if st == 0 else 640, "h": 1080 if st == 0 else 360, "fps": 25,
                    "bitrate": 4096 if st == 0 else 512, "gov": 50, "quality": 4.0}
        self.osds = {c: [("osd_%d_t" % c, "DateAndTime", "UpperLeft"), ("osd_%d_n" % c, "Plain", "LowerRight")]
                     for c in range(self.channels)}
        self.osd_text = {c: "Cam%d" % (c + 1) for c in range(self.channels)}
        self.osd_seq = 0
        self.md_sensitivity = 50
        self.md_cells = "AP8="
        self.subs = {}
        self.sub_seq = 0
        self.nonces = set()
        self.digest_nonces = set()
        self.port = 0

    # ---------------------------------------------------------- auth

    def check_wsse(self, header, name):
        sec = find(header, "Security")
        if sec is None:
            return None
        tok = find(sec, "UsernameToken")
        user, pw = text(tok, "Username"), find(tok, "Password")
        # An empty token on an open operation is an anonymous request.
        if not user and name in PRE_AUTH:
            return None
        nonce_b64, created = text(tok, "Nonce"), text(tok, "Created")
        if user is None or pw is None or nonce_b64 is None or created is None:
            raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized: incomplete UsernameToken")
        if pw.get("Type") != DIGEST_TYPE:
            raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized: plain password refused")
        try:
            nonce = base64.b64decode(nonce_b64, validate=True)
            t = calendar.timegm(time.strptime(created[:19], "%Y-%m-%dT%H:%M:%S"))
        except Exception:
            raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized: bad nonce or time")
        now = time.time() + self.clock_offset
        if abs(now - t) > self.a.max_skew:
            raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized: stale Created")
        digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + self.password.encode()).digest()).decode()
        if user != self.user or not secrets.compare_digest(digest, (pw.text or "").strip()):
            raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized")
        with STATE_LOCK:
            if nonce in self.nonces and not self.a.allow_nonce_reuse:
                raise Fault(400, "Sender", "ter:NotAuthorized", "Sender not Authorized: nonce replayed")
            self.nonces.add(nonce)
        return "wsse"

    def digest_challenge(self):
        n = secrets.token_hex(16)
        with STATE_LOCK:
            self.digest_nonces.add(n)
        return 'Digest realm="fakecam", qop="auth", nonce="%s", algorithm=MD5' % n

    def check_http_digest(self, method, value):
        if not value or not value.startswith("Digest "):
            return False
        params = {}
        for part in value[7:].split(","):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                params[k.strip()] = v.strip().strip('"')
        if params.get("nonce") not in self.digest_nonces or params.get("username") != self.user:
            return False
        ha1 = hashlib.md5(("%s:fakecam:%s" % (self.user, self.password)).encode()).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (method, params.get("uri", ""))).encode()).hexdigest()
        if params.get("qop") == "auth":
            want = hashlib.md5(":".join([ha1, params["nonce"], params.get("nc", ""), params.get("cnonce", ""), "auth",
                                         ha2]).encode()).hexdigest()
        else:
            want = hashlib.md5(":".join([ha1, params["nonce"], ha2]).encode()).hexdigest()
        return secrets.compare_digest(want, params.get("response", ""))

    # ---------------------------------------------------------- helpers

    def base(self):
        return "http://%s:%d" % (self.a.advertise_ip, self.port)

    def rtsp(self, ch, st):
        return "%s/%s" % (self.a.rtsp_base.rstrip("/"), self.a.rtsp_path.strip("/"))

    def ch_of(self, token, prefix="prof_"):
        try:
            parts = (token or "").split("_")
            c = int(parts[1])
            if 0 <= c < self.channels:
                return c, int(parts[2]) if len(parts) > 2 else 0
        except (ValueError, IndexError):
            pass
        raise Fault(400, "Sender", "ter:InvalidArgVal", "no such token %s" % token)

    def now_parts(self):
        t = time.gmtime(time.time() + self.clock_offset)
        return t

    # ---------------------------------------------------------- device

    def tds_GetSystemDateAndTime(self, op, kv):
        t = self.now_parts()
        lt = time.gmtime(time.time() + self.clock_offset + 8 * 3600)
        dt = lambda x: ("<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
                        "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
                        % (x.tm_hour, x.tm_min, x.tm_sec, x.tm_year, x.tm_mon, x.tm_mday))
        body = ("<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                "<tt:TimeZone><tt:TZ>%s</tt:TZ></tt:TimeZone>" % esc(self.tz))
        if not self.a.local_time_only:
            body += "<tt:UTCDateTime>%s</tt:UTCDateTime>" % dt(t)
        body += "<tt:LocalDateTime>%s</tt:LocalDateTime>" % dt(lt)
        return "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>%s</tds:SystemDateAndTime>" \
               "</tds:GetSystemDateAndTimeResponse>" % body

    def tds_SetSystemDateAndTime(self, op, kv):
        kv["type"] = text(op, "DateTimeType")
        tz = text(op, "TimeZone", "TZ")
        if tz:
            self.tz = tz
            kv["tz"] = tz
        u = find(op, "UTCDateTime")
        if u is not None and find(u, "Date") is not None and find(u, "Time") is not None:
            vals = [int(text(u, "Date", n) or 0) for n in ("Year", "Month", "Day")] + \
                   [int(text(u, "Time", n) or 0) for n in ("Hour", "Minute", "Second")]
            self.clock_offset = calendar.timegm(tuple(vals) + (0, 0, 0)) - time.time()
            kv["utc"] = "%04d-%02d-%02dT%02d:%02d:%02d" % tuple(vals)
        return "<tds:SetSystemDateAndTimeResponse/>"

    def tds_GetCapabilities(self, op, kv):
        b = self.base()
        return ("<tds:GetCapabilitiesResponse><tds:Capabilities>"
                "<tt:Analytics><tt:XAddr>{b}/onvif/analytics_service</tt:XAddr><tt:RuleSupport>true</tt:RuleSupport>"
                "<tt:AnalyticsModuleSupport>true</tt:AnalyticsModuleSupport></tt:Analytics>"
                "<tt:Device><tt:XAddr>{b}/onvif/device_service</tt:XAddr></tt:Device>"
                "<tt:Events><tt:XAddr>{b}/onvif/event_service</tt:XAddr><tt:WSSubscriptionPolicySupport>false"
                "</tt:WSSubscriptionPolicySupport><tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
                "<tt:WSPausableSubscriptionManagerInterfaceSupport>false</tt:WSPausableSubscriptionManagerInterfaceSupport>"
                "</tt:Events>"
                "<tt:Imaging><tt:XAddr>{b}/onvif/imaging_service</tt:XAddr></tt:Imaging>"
                "<tt:Media><tt:XAddr>{b}/onvif/media_service</tt:XAddr><tt:StreamingCapabilities>"
                "<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true"
                "</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
                "<tt:PTZ><tt:XAddr>{b}/onvif/ptz_service</tt:XAddr></tt:PTZ>"
                "<tt:Extension><tt:Search><tt:XAddr>{b}/onvif/search_service</tt:XAddr><tt:MetadataSearch>false"
                "</tt:MetadataSearch></tt:Search><tt:Replay><tt:XAddr>{b}/onvif/replay_service</tt:XAddr></tt:Replay>"
                "</tt:Extension></tds:Capabilities></tds:GetCapabilitiesResponse>").format(b=b)

    def tds_GetServices(self, op, kv):
        b = self.base()
        # Media 2 at the media address with "2" appended, as clients that
        # read only GetCapabilities derive it.
        svc = [("tds", "device_service"), ("trt", "media_service"), ("tr2", "media_service2"),
               ("tptz", "ptz_service"), ("timg", "imaging_service"), ("tev", "event_service"),
               ("tse", "search_service"), ("trp", "replay_service"), ("tan", "analytics_service")]
        items = "".join("<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>%s/onvif/%s</tds:XAddr>"
                        "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
                        % (NS[p], b, path) for p, path in svc)
        return "<tds:GetServicesResponse>%s</tds:GetServicesResponse>" % items

    def tds_GetDeviceInformation(self, op, kv):
        return ("<tds:GetDeviceInformationResponse><tds:Manufacturer>%s</tds:Manufacturer><tds:Model>FakeCam"
                "</tds:Model><tds:FirmwareVersion>1.2.3</tds:FirmwareVersion><tds:SerialNumber>SN0001</tds:SerialNumber>"
                "<tds:HardwareId>HW-1</tds:HardwareId></tds:GetDeviceInformationResponse>" % esc(self.manufacturer))

    def tds_GetHostname(self, op, kv):
        return ("<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>%s"
                "</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>" % esc(self.hostname))

    def tds_GetNetworkInterfaces(self, op, kv):
        i = self.iface
        return ("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
                "<tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>02:00:00:00:00:20</tt:HwAddress><tt:MTU>%d</tt:MTU>"
                "</tt:Info><tt:Link><tt:AdminSettings><tt:AutoNegotiation>true</tt:AutoNegotiation><tt:Speed>100"
                "</tt:Speed><tt:Duplex>Full</tt:Duplex></tt:AdminSettings><tt:OperSettings><tt:AutoNegotiation>true"
                "</tt:AutoNegotiation><tt:Speed>100</tt:Speed><tt:Duplex>Full</tt:Duplex></tt:OperSettings>"
                "<tt:InterfaceType>6</tt:InterfaceType></tt:Link><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
                "<tt:Manual><tt:Address>%s</tt:Address><tt:PrefixLength>%d</tt:PrefixLength></tt:Manual>"
                "<tt:DHCP>%s</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>"
                % (i["mtu"], esc(i["address"]), i["prefix"], "true" if i["dhcp"] else "false"))

    def tds_SetNetworkInterfaces(self, op, kv):
        kv["token"] = text(op, "InterfaceToken")
        ni = find(op, "NetworkInterface")
        if ni is not None:
            v4 = find(ni, "IPv4")
            if v4 is not None:
                if text(v4, "DHCP") is None:
                    raise Fault(400, "Sender", "ter:InvalidArgVal", "IPv4 without DHCP")
                self.iface["dhcp"] = text(v4, "DHCP") == "true"
                addr, pl = text(v4, "Manual", "Address"), text(v4, "Manual", "PrefixLength")
                if addr:
                    self.iface["address"] = addr
                if pl:
                    self.iface["prefix"] = int(pl)
                kv.update(address=addr, prefix=pl, dhcp=text(v4, "DHCP"))
            if text(ni, "MTU"):
                self.iface["mtu"] = int(text(ni, "MTU"))
                kv["mtu"] = text(ni, "MTU")
        return "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false</tds:RebootNeeded>" \
               "</tds:SetNetworkInterfacesResponse>"

    def tds_GetNetworkProtocols(self, op, kv):
        return ("<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true"
                "</tt:Enabled><tt:Port>%d</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name>"
                "<tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port></tds:NetworkProtocols>"
                "</tds:GetNetworkProtocolsResponse>" % self.port)

    def tds_GetDNS(self, op, kv):
        d = self.dns
        return ("<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>%s</tt:FromDHCP>%s%s</tds:DNSInformation>"
                "</tds:GetDNSResponse>" % ("true" if d["from_dhcp"] else "false",
                                           "".join("<tt:SearchDomain>%s</tt:SearchDomain>" % esc(x) for x in d["search"]),
                                           "".join("<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>%s"
                                                   "</tt:IPv4Address></tt:DNSManual>" % esc(x) for x in d["manual"])))

    def tds_SetDNS(self, op, kv):
        fd = text(op, "FromDHCP")
        self.dns["from_dhcp"] = fd == "true"
        manual = [text(m, "IPv4Address") for m in findall(op, "DNSManual") if text(m, "IPv4Address")]
        if manual or fd != "true":
            self.dns["manual"] = manual
        kv.update(from_dhcp=fd, manual=",".join(manual))
        return "<tds:SetDNSResponse/>"

    def tds_GetNTP(self, op, kv):
        n = self.ntp
        items = "".join("<tt:NTPManual><tt:Type>%s</tt:Type>%s</tt:NTPManual>" % (
            t, ("<tt:IPv4Address>%s</tt:IPv4Address>" if t == "IPv4" else "<tt:DNSname>%s</tt:DNSname>") % esc(v))
            for t, v in n["manual"])
        return "<tds:GetNTPResponse><tds:NTPInformation><tt:FromDHCP>%s</tt:FromDHCP>%s</tds:NTPInformation>" \
               "</tds:GetNTPResponse>" % ("true" if n["from_dhcp"] else "false", items)

    def tds_SetNTP(self, op, kv):
        m = find(op, "NTPManual")
        t = text(m, "Type")
        v = text(m, "IPv4Address") if t == "IPv4" else text(m, "DNSname")
        if not t or not v:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "bad NTP server")
        self.ntp["manual"] = [(t, v)]
        kv.update(type=t, server=v)
        return "<tds:SetNTPResponse/>"

    def tds_GetScopes(self, op, kv):
        items = "".join("<tds:Scopes><tt:ScopeDef>%s</tt:ScopeDef><tt:ScopeItem>%s</tt:ScopeItem></tds:Scopes>"
                        % ("Fixed" if "type/" in s else "Configurable", esc(s)) for s in self.scopes)
        return "<tds:GetScopesResponse>%s</tds:GetScopesResponse>" % items

    def tds_SetScopes(self, op, kv):
        new = [s.text for s in findall(op, "Scopes") if s.text]
        # The configurable scopes are replaced; fixed ones stay.
        self.scopes = [s for s in self.scopes if "type/" in s] + new
        kv["scopes"] = " ".join(new)
        return "<tds:SetScopesResponse/>"

    def tds_GetNetworkDefaultGateway(self, op, kv):
        return "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>%s</tds:NetworkGateway>" \
               "</tds:GetNetworkDefaultGatewayResponse>" % "".join(
                   "<tt:IPv4Address>%s</tt:IPv4Address>" % esc(g) for g in self.gateway)

    def tds_SetNetworkDefaultGateway(self, op, kv):
        self.gateway = [g.text for g in findall(op, "IPv4Address") if g.text]
        kv["gateway"] = ",".join(self.gateway)
        return "<tds:SetNetworkDefaultGatewayResponse/>"

    def tds_SystemReboot(self, op, kv):
        return "<tds:SystemRebootResponse><tds:Message>Rebooting in 30 seconds</tds:Message></tds:SystemRebootResponse>"

    # ---------------------------------------------------------- media

    def profile_xml(self, c, st, media2=False):
        enc = self.encoders["enc_%d_%d" % (c, st)]
        tok = "prof_%d_%d" % (c, st)
        if media2:
            return ('<tr2:Profiles token="%s" fixed="true"><tr2:Name>Ch%d_%s</tr2:Name><tr2:Configurations>'
                    '<tr2:VideoSource token="vsc_%d"><tt:Name>VS%d</tt:Name><tt:UseCount>2</tt:UseCount>'
                    '<tt:SourceToken>vs_%d</tt:SourceToken><tt:Bounds x="0" y="0" width="1920" height="1080"/>'
                    '</tr2:VideoSource><tr2:VideoEncoder token="enc_%d_%d" GovLength="%d" Profile="Main">'
                    '<tt:Name>E%d</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>'
                    '<tt:Resolution><tt:Width>%d</tt:Width><tt:Height>%d</tt:Height></tt:Resolution>'
                    '<tt:RateControl ConstantBitRate="false"><tt:FrameRateLimit>%d</tt:FrameRateLimit>'
                    '<tt:BitrateLimit>%d</tt:BitrateLimit></tt:RateControl><tt:Quality>%g</tt:Quality>'
                    '</tr2:VideoEncoder><tr2:Analytics token="va_%d"><tt:Name>VA</tt:Name><tt:UseCount>1</tt:UseCount>'
                    '</tr2:Analytics></tr2:Configurations></tr2:Profiles>'
                    % (tok, c + 1, "main" if st == 0 else "sub", c, c, c, c, st, enc["gov"], st, enc["w"], enc["h"],
                       enc["fps"], enc["bitrate"], enc["quality"], c))
        return ('<trt:Profiles token="%s" fixed="true"><tt:Name>Ch%d_%s</tt:Name>'
                '<tt:VideoSourceConfiguration token="vsc_%d"><tt:Name>VS%d</tt:Name><tt:UseCount>2</tt:UseCount>'
                '<tt:SourceToken>vs_%d</tt:SourceToken><tt:Bounds x="0" y="0" width="1920" height="1080"/>'
                '</tt:VideoSourceConfiguration>%s<tt:VideoAnalyticsConfiguration token="va_%d"><tt:Name>VA</tt:Name>'
                '<tt:UseCount>1</tt:UseCount></tt:VideoAnalyticsConfiguration>'
                '<tt:PTZConfiguration token="ptz_%d"><tt:Name>PTZ</tt:Name><tt:UseCount>1</tt:UseCount>'
                '<tt:NodeToken>node_%d</tt:NodeToken></tt:PTZConfiguration></trt:Profiles>'
                % (tok, c + 1, "main" if st == 0 else "sub", c, c, c, self.encoder_xml("tt:VideoEncoderConfiguration",
                                                                                       c, st), c, c, c))

    def profiled(self):
        return [c for c in range(self.channels) if c not in self.unprofiled]

    def encoder_xml(self, tag, c, st):
        enc = self.encoders["enc_%d_%d" % (c, st)]
        return ('<%s token="enc_%d_%d"><tt:Name>E%d</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264'
                '</tt:Encoding><tt:Resolution><tt:Width>%d</tt:Width><tt:Height>%d</tt:Height></tt:Resolution>'
                '<tt:Quality>%g</tt:Quality><tt:RateControl><tt:FrameRateLimit>%d</tt:FrameRateLimit>'
                '<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>%d</tt:BitrateLimit></tt:RateControl>'
                '<tt:H264><tt:GovLength>%d</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>'
                '<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>'
                '</tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>'
                '<tt:SessionTimeout>PT60S</tt:SessionTimeout></%s>'
                % (tag, c, st, st, enc["w"], enc["h"], enc["quality"], enc["fps"], enc["bitrate"], enc["gov"], tag))

    def trt_GetProfiles(self, op, kv):
        return "<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>" % "".join(
            self.profile_xml(c, st) for c in self.profiled() for st in range(2))

    def trt_GetProfile(self, op, kv):
        c, st = self.ch_of(text(op, "ProfileToken"))
        return "<trt:GetProfileResponse>%s</trt:GetProfileResponse>" % self.profile_xml(c, st).replace(
            "trt:Profiles", "trt:Profile")

    def trt_GetStreamUri(self, op, kv):
        c, st = self.ch_of(text(op, "ProfileToken"))
        kv.update(profile=text(op, "ProfileToken"), stream=text(op, "StreamSetup", "Stream"),
                  protocol=text(op, "StreamSetup", "Transport", "Protocol"))
        return ("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri><tt:InvalidAfterConnect>false"
                "</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT60S"
                "</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>" % esc(self.rtsp(c, st)))

    def trt_GetSnapshotUri(self, op, kv):
        c, st = self.ch_of(text(op, "ProfileToken"))
        host = self.a.snapshot_host or self.a.advertise_ip
        return ("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://%s:%d/snapshot/%d.jpg</tt:Uri>"
                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetSnapshotUriResponse>"
                % (host, self.port, c))

    def trt_GetVideoSources(self, op, kv):
        return "<trt:GetVideoSourcesResponse>%s</trt:GetVideoSourcesResponse>" % "".join(
            '<trt:VideoSources token="vs_%d"><tt:Framerate>25</tt:Framerate><tt:Resolution><tt:Width>1920</tt:Width>'
            '<tt:Height>1080</tt:Height></tt:Resolution></trt:VideoSources>' % c for c in range(self.channels))

    def trt_GetVideoSourceConfigurations(self, op, kv):
        return "<trt:GetVideoSourceConfigurationsResponse>%s</trt:GetVideoSourceConfigurationsResponse>" % "".join(
            '<trt:Configurations token="vsc_%d"><tt:Name>VS%d</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>'
            'vs_%d</tt:SourceToken><tt:Bounds x="0" y="0" width="1920" height="1080"/></trt:Configurations>'
            % (c, c, c) for c in range(self.channels))

    def trt_GetVideoEncoderConfigurations(self, op, kv):
        return "<trt:GetVideoEncoderConfigurationsResponse>%s</trt:GetVideoEncoderConfigurationsResponse>" % "".join(
            self.encoder_xml("trt:Configurations", c, st) for c in range(self.channels) for st in range(2))

    def trt_GetVideoEncoderConfiguration(self, op, kv):
        c, st = self.ch_of(text(op, "ConfigurationToken"))
        return "<trt:GetVideoEncoderConfigurationResponse>%s</trt:GetVideoEncoderConfigurationResponse>" % \
            self.encoder_xml("trt:Configuration", c, st)

    def trt_GetVideoEncoderConfigurationOptions(self, op, kv):
        return ("<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1</tt:Min>"
                "<tt:Max>6</tt:Max></tt:QualityRange><tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width>"
                "<tt:Height>1080</tt:Height></tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>640"
                "</tt:Width><tt:Height>360</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min>"
                "<tt:Max>100</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max>"
                "</tt:FrameRateRange><tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max>"
                "</tt:EncodingIntervalRange><tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264>"
                "</trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>")

    def set_encoder(self, conf, kv):
        tok = conf.get("token")
        if tok not in self.encoders:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such encoder %s" % tok)
        e = self.encoders[tok]
        w, h = text(conf, "Resolution", "Width"), text(conf, "Resolution", "Height")
        if w and h:
            e["w"], e["h"] = int(w), int(h)
        fr = text(conf, "RateControl", "FrameRateLimit")
        br = text(conf, "RateControl", "BitrateLimit")
        if fr:
            e["fps"] = int(float(fr))
        if br:
            e["bitrate"] = int(br)
        gov = text(conf, "H264", "GovLength") or conf.get("GovLength")
        if gov:
            e["gov"] = int(gov)
        kv.update(token=tok, width=w, height=h, fps=fr, bitrate=br, gov=gov)

    def trt_SetVideoEncoderConfiguration(self, op, kv):
        self.set_encoder(find(op, "Configuration"), kv)
        kv["persist"] = text(op, "ForcePersistence")
        return "<trt:SetVideoEncoderConfigurationResponse/>"

    def trt_GetAudioEncoderConfiguration(self, op, kv):
        return ('<trt:GetAudioEncoderConfigurationResponse><trt:Configuration token="aenc_0"><tt:Name>A0</tt:Name>'
                '<tt:UseCount>1</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:Bitrate>64</tt:Bitrate>'
                '<tt:SampleRate>8</tt:SampleRate></trt:Configuration></trt:GetAudioEncoderConfigurationResponse>')

    def osds_xml(self, tag, c):
        out = []
        for tok, typ, pos in self.osds[c]:
            ts = ("<tt:Type>Plain</tt:Type><tt:PlainText>%s</tt:PlainText>" % esc(self.osd_text[c]) if typ == "Plain"
                  else "<tt:Type>DateAndTime</tt:Type><tt:DateFormat>yyyy-MM-dd</tt:DateFormat>"
                       "<tt:TimeFormat>HH:mm:ss</tt:TimeFormat>")
            out.append('<%s token="%s"><tt:VideoSourceConfigurationToken>vsc_%d</tt:VideoSourceConfigurationToken>'
                       '<tt:Type>Text</tt:Type><tt:Position><tt:Type>%s</tt:Type></tt:Position><tt:TextString>%s'
                       '</tt:TextString></%s>' % (tag, tok, c, pos, ts, tag))
        return "".join(out)

    def osd_channel(self, op):
        tok = text(op, "ConfigurationToken") or text(op, "OSD", "VideoSourceConfigurationToken") or "vsc_0"
        try:
            return int(tok.split("_")[1])
        except (ValueError, IndexError):
            return 0

    def trt_GetOSDs(self, op, kv):
        return "<trt:GetOSDsResponse>%s</trt:GetOSDsResponse>" % self.osds_xml("trt:OSDs", self.osd_channel(op))

    def set_osd(self, op, kv):
        o = find(op, "OSD")
        c = self.osd_channel(op)
        tok = o.get("token")
        pos = text(o, "Position", "Type")
        plain = text(o, "TextString", "PlainText")
        for i, (t, typ, p) in enumerate(self.osds[c]):
            if t == tok:
                self.osds[c][i] = (t, typ, pos or p)
                if typ == "Plain" and plain is not None:
                    self.osd_text[c] = plain
                kv.update(token=tok, pos=pos, text=plain)
                return
        raise Fault(400, "Sender", "ter:InvalidArgVal", "no such OSD")

    def trt_GetOSD(self, op, kv):
        tok = text(op, "OSDToken")
        for c in self.osds:
            for t, typ, pos in self.osds[c]:
                if t == tok:
                    ts = ("<tt:Type>Plain</tt:Type><tt:FontSize>32</tt:FontSize><tt:PlainText>%s</tt:PlainText>"
                          % esc(self.osd_text[c]) if typ == "Plain" else
                          "<tt:Type>DateAndTime</tt:Type><tt:DateFormat>yyyy-MM-dd</tt:DateFormat>"
                          "<tt:TimeFormat>HH:mm:ss</tt:TimeFormat>")
                    return ('<trt:GetOSDResponse><trt:OSD token="%s"><tt:VideoSourceConfigurationToken>vsc_%d'
                            '</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>%s'
                            '</tt:Type><tt:Pos x="-0.9" y="0.9"/></tt:Position><tt:TextString>%s</tt:TextString>'
                            '</trt:OSD></trt:GetOSDResponse>' % (t, c, pos, ts))
        raise Fault(400, "Sender", "ter:InvalidArgVal", "no such OSD")

    def trt_GetOSDOptions(self, op, kv):
        return ("<trt:GetOSDOptionsResponse><trt:OSDOptions><tt:MaximumNumberOfOSDs Total=\"8\"/>"
                "<tt:Type>Text</tt:Type><tt:PositionOption>UpperLeft</tt:PositionOption></trt:OSDOptions>"
                "</trt:GetOSDOptionsResponse>")

    def trt_GetAudioEncoderConfigurationOptions(self, op, kv):
        return ("<trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options><tt:Encoding>G711"
                "</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList><tt:SampleRateList>"
                "<tt:Items>8</tt:Items><tt:Items>16</tt:Items></tt:SampleRateList></tt:Options><tt:Options>"
                "<tt:Encoding>AAC</tt:Encoding><tt:SampleRateList><tt:Items>16</tt:Items></tt:SampleRateList>"
                "</tt:Options></trt:Options></trt:GetAudioEncoderConfigurationOptionsResponse>")

    def trt_SetOSD(self, op, kv):
        self.set_osd(op, kv)
        return "<trt:SetOSDResponse/>"

    def trt_CreateOSD(self, op, kv):
        o = find(op, "OSD")
        c = self.osd_channel(op)
        self.osd_seq += 1
        tok = "osd_new_%d" % self.osd_seq
        typ = text(o, "TextString", "Type") or "Plain"
        self.osds[c].append((tok, typ, text(o, "Position", "Type") or "Custom"))
        if typ == "Plain" and text(o, "TextString", "PlainText") is not None:
            self.osd_text[c] = text(o, "TextString", "PlainText")
        kv.update(token=tok, type=typ, pos=text(o, "Position", "Type"))
        return "<trt:CreateOSDResponse><trt:OSDToken>%s</trt:OSDToken></trt:CreateOSDResponse>" % tok

    def trt_DeleteOSD(self, op, kv):
        tok = text(op, "OSDToken")
        for c in self.osds:
            self.osds[c] = [x for x in self.osds[c] if x[0] != tok]
        kv["token"] = tok
        return "<trt:DeleteOSDResponse/>"

    def trt_SetSynchronizationPoint(self, op, kv):
        kv["profile"] = text(op, "ProfileToken")
        return "<trt:SetSynchronizationPointResponse/>"

    # media 2
    def tr2_GetProfiles(self, op, kv):
        kv["type"] = text(op, "Type")
        return "<tr2:GetProfilesResponse>%s</tr2:GetProfilesResponse>" % "".join(
            self.profile_xml(c, st, media2=True) for c in self.profiled() for st in range(2))

    def tr2_GetStreamUri(self, op, kv):
        c, st = self.ch_of(text(op, "ProfileToken"))
        kv.update(protocol=text(op, "Protocol"), profile=text(op, "ProfileToken"))
        return "<tr2:GetStreamUriResponse><tr2:Uri>%s</tr2:Uri></tr2:GetStreamUriResponse>" % esc(self.rtsp(c, st))

    def tr2_GetVideoEncoderConfigurations(self, op, kv):
        tok = text(op, "ConfigurationToken")
        items = []
        for c in range(self.channels):
            for st in range(2):
                if tok and tok != "enc_%d_%d" % (c, st):
                    continue
                x = self.profile_xml(c, st, True)
                a = x.index("<tr2:VideoEncoder ")
                b = x.index("</tr2:VideoEncoder>") + len("</tr2:VideoEncoder>")
                items.append(x[a:b].replace("tr2:VideoEncoder", "tr2:Configurations"))
        return "<tr2:GetVideoEncoderConfigurationsResponse>%s</tr2:GetVideoEncoderConfigurationsResponse>" % "".join(items)

    def tr2_GetVideoEncoderConfigurationOptions(self, op, kv):
        return ('<tr2:GetVideoEncoderConfigurationOptionsResponse><tr2:Options GovLengthRange="1 100" '
                'FrameRatesSupported="25 15 10" ProfilesSupported="Main High" ConstantBitRateSupported="true">'
                '<tt:Encoding>H264</tt:Encoding><tt:QualityRange><tt:Min>1</tt:Min><tt:Max>6</tt:Max></tt:QualityRange>'
                '<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>'
                '<tt:ResolutionsAvailable><tt:Width>640</tt:Width><tt:Height>360</tt:Height></tt:ResolutionsAvailable>'
                '<tt:BitrateRange><tt:Min>64</tt:Min><tt:Max>8192</tt:Max></tt:BitrateRange></tr2:Options>'
                '</tr2:GetVideoEncoderConfigurationOptionsResponse>')

    def tr2_SetVideoEncoderConfiguration(self, op, kv):
        self.set_encoder(find(op, "Configuration"), kv)
        return "<tr2:SetVideoEncoderConfigurationResponse/>"

    def tr2_GetOSDs(self, op, kv):
        return "<tr2:GetOSDsResponse>%s</tr2:GetOSDsResponse>" % "".join(
            self.osds_xml("tr2:OSDs", c) for c in range(self.channels))

    def tr2_SetOSD(self, op, kv):
        self.set_osd(op, kv)
        return "<tr2:SetOSDResponse/>"

    # ---------------------------------------------------------- PTZ

    def ptz_ch(self, op):
        return self.ch_of(text(op, "ProfileToken"))[0]

    def tptz_GetNodes(self, op, kv):
        return ('<tptz:GetNodesResponse><tptz:PTZNode token="node_0" FixedHomePosition="false"><tt:Name>Node0'
                '</tt:Name><tt:SupportedPTZSpaces><tt:ContinuousPanTiltVelocitySpace><tt:URI>http://www.onvif.org/'
                'ver10/tptz/PanTiltSpaces/VelocityGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max>'
                '</tt:XRange><tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange>'
                '</tt:ContinuousPanTiltVelocitySpace><tt:ContinuousZoomVelocitySpace><tt:URI>http://www.onvif.org/'
                'ver10/tptz/ZoomSpaces/VelocityGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max>'
                '</tt:XRange></tt:ContinuousZoomVelocitySpace></tt:SupportedPTZSpaces><tt:MaximumNumberOfPresets>'
                '256</tt:MaximumNumberOfPresets><tt:HomeSupported>true</tt:HomeSupported><tt:AuxiliaryCommands>'
                'tt:Wiper|On</tt:AuxiliaryCommands><tt:AuxiliaryCommands>tt:Wiper|Off</tt:AuxiliaryCommands>'
                '</tptz:PTZNode></tptz:GetNodesResponse>')

    def tptz_ContinuousMove(self, op, kv):
        c = self.ptz_ch(op)
        pt, z = find(op, "Velocity", "PanTilt"), find(op, "Velocity", "Zoom")
        kv.update(ch=c, x=pt.get("x") if pt is not None else None, y=pt.get("y") if pt is not None else None,
                  zoom=z.get("x") if z is not None else None, timeout=text(op, "Timeout"))
        return "<tptz:ContinuousMoveResponse/>"

    def tptz_AbsoluteMove(self, op, kv):
        c = self.ptz_ch(op)
        pt, z = find(op, "Position", "PanTilt"), find(op, "Position", "Zoom")
        if pt is not None:
            self.ptz_pos[c][0], self.ptz_pos[c][1] = float(pt.get("x", 0)), float(pt.get("y", 0))
        if z is not None:
            self.ptz_pos[c][2] = float(z.get("x", 0))
        kv.update(ch=c, x=pt.get("x") if pt is not None else None, y=pt.get("y") if pt is not None else None,
                  zoom=z.get("x") if z is not None else None)
        return "<tptz:AbsoluteMoveResponse/>"

    def tptz_Stop(self, op, kv):
        kv.update(ch=self.ptz_ch(op), pantilt=text(op, "PanTilt"), zoom=text(op, "Zoom"))
        return "<tptz:StopResponse/>"

    def tptz_GetStatus(self, op, kv):
        p = self.ptz_pos[self.ptz_ch(op)]
        return ('<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x="%g" y="%g"/><tt:Zoom x="%g"/>'
                '</tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom></tt:MoveStatus>'
                '<tt:UtcTime>%s</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>'
                % (p[0], p[1], p[2], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())))

    def tptz_GetPresets(self, op, kv):
        c = self.ptz_ch(op)
        return "<tptz:GetPresetsResponse>%s</tptz:GetPresetsResponse>" % "".join(
            '<tptz:Preset token="%s"><tt:Name>%s</tt:Name></tptz:Preset>' % (t, esc(n))
            for t, n in sorted(self.presets[c].items()))

    def tptz_SetPreset(self, op, kv):
        c = self.ptz_ch(op)
        tok = text(op, "PresetToken")
        name = text(op, "PresetName") or ""
        # Preset slots preset_1 .. preset_256, as cameras with numbered
        # slots have: a token names a slot, set or empty; without one the
        # next free slot is taken.  With --preset-tokens own the camera
        # takes no token but its own (ONVIF's rule: a given token must name
        # an existing preset, ter:NoToken otherwise).
        if tok and tok not in self.presets[c] and (self.a.preset_tokens == "own" or not self.preset_slot(tok)):
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such preset %s" % tok)
        if not tok:
            free = [n for n in range(1, 257) if "preset_%d" % n not in self.presets[c]]
            if not free:
                raise Fault(400, "Receiver", "ter:TooManyPresets", "no free preset slot")
            tok = "preset_%d" % free[0]
        self.presets[c][tok] = name
        kv.update(ch=c, token=tok, name=name)
        return "<tptz:SetPresetResponse><tptz:PresetToken>%s</tptz:PresetToken></tptz:SetPresetResponse>" % tok

    @staticmethod
    def preset_slot(tok):
        try:
            return tok.startswith("preset_") and str(int(tok[7:])) == tok[7:] and 1 <= int(tok[7:]) <= 256
        except ValueError:
            return False

    def tptz_RemovePreset(self, op, kv):
        c = self.ptz_ch(op)
        tok = text(op, "PresetToken")
        if tok not in self.presets[c]:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such preset %s" % tok)
        del self.presets[c][tok]
        kv.update(ch=c, token=tok)
        return "<tptz:RemovePresetResponse/>"

    def tptz_GotoPreset(self, op, kv):
        c = self.ptz_ch(op)
        tok = text(op, "PresetToken")
        if tok not in self.presets[c]:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such preset %s" % tok)
        sp = find(op, "Speed", "PanTilt")
        kv.update(ch=c, token=tok, x=sp.get("x") if sp is not None else None, y=sp.get("y") if sp is not None else None)
        return "<tptz:GotoPresetResponse/>"

    def tptz_CreatePresetTour(self, op, kv):
        c = self.ptz_ch(op)
        self.tour_seq += 1
        tok = "tour_%d" % self.tour_seq
        self.tours[c][tok] = {"spots": [], "state": "Idle", "name": tok}
        kv.update(ch=c, token=tok)
        return "<tptz:CreatePresetTourResponse><tptz:PresetTourToken>%s</tptz:PresetTourToken>" \
               "</tptz:CreatePresetTourResponse>" % tok

    def tptz_GetPresetTours(self, op, kv):
        c = self.ptz_ch(op)
        out = []
        for tok, t in sorted(self.tours[c].items()):
            spots = "".join("<tt:TourSpot><tt:PresetDetail><tt:PresetToken>%s</tt:PresetToken></tt:PresetDetail>"
                            "<tt:StayTime>PT%dS</tt:StayTime></tt:TourSpot>" % (p, st) for p, st in t["spots"])
            out.append('<tptz:PresetTour token="%s"><tt:Name>%s</tt:Name><tt:Status><tt:State>%s</tt:State>'
                       '</tt:Status><tt:AutoStart>false</tt:AutoStart>%s</tptz:PresetTour>'
                       % (tok, esc(t["name"]), t["state"], spots))
        return "<tptz:GetPresetToursResponse>%s</tptz:GetPresetToursResponse>" % "".join(out)

    def tptz_ModifyPresetTour(self, op, kv):
        c = self.ptz_ch(op)
        pt = find(op, "PresetTour")
        tok = pt.get("token")
        if tok not in self.tours[c]:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such tour")
        spots = []
        for s in findall(pt, "TourSpot"):
            p = text(s, "PresetDetail", "PresetToken")
            if p not in self.presets[c]:
                raise Fault(400, "Sender", "ter:InvalidArgVal", "no such preset %s" % p)
            st = text(s, "StayTime") or "PT0S"
            spots.append((p, int(st[2:-1]) if st.startswith("PT") else int(st)))
        self.tours[c][tok]["spots"] = spots
        name = text(pt, "Name")
        if name is not None:
            self.tours[c][tok]["name"] = name
        kv.update(ch=c, token=tok, spots=",".join("%s/%d" % x for x in spots), name=name)
        return "<tptz:ModifyPresetTourResponse/>"

    def tptz_OperatePresetTour(self, op, kv):
        c = self.ptz_ch(op)
        tok = text(op, "PresetTourToken")
        if tok not in self.tours[c]:
            raise Fault(400, "Sender", "ter:InvalidArgVal", "no such tour")
        o = text(op, "Operation")
        self.tours[c][tok]["state"] = {"Start": "Touring", "Stop": "Idle", "Pause": "Paused"}.get(o, "Idle")
        kv.update(ch=c, token=tok, operation=o)
        return "<tptz:OperatePresetTourResponse/>"

    def tptz_RemovePresetTour(self, op, kv):
        c = self.ptz_ch(op)
        tok = text(op, "PresetTourToken")
        self.tours[c].pop(tok, None)
        kv.update(ch=c, token=tok)
        return "<tptz:RemovePresetTourResponse/>"

    # ---------------------------------------------------------- imaging

    def img_ch(self, op):
        tok = text(op, "VideoSourceToken") or ""
        try:
            c = int(tok.split("_")[1])
            if 0 <= c < self.channels:
                return c
        except (ValueError, IndexError):
            pass
        raise Fault(400, "Sender", "ter:InvalidArgVal", "no such video source %s" % tok)

    def timg_GetImagingSettings(self, op, kv):
        i = self.imaging[self.img_ch(op)]
        return ("<timg:GetImagingSettingsResponse><timg:ImagingSettings><tt:BacklightCompensation><tt:Mode>OFF"
                "</tt:Mode></tt:BacklightCompensation><tt:Brightness>%g</tt:Brightness><tt:ColorSaturation>%g"
                "</tt:ColorSaturation><tt:Contrast>%g</tt:Contrast><tt:Exposure><tt:Mode>AUTO</tt:Mode>"
                "<tt:Window bottom=\"0.5\" top=\"1.0\"/><tt:MinExposureTime>10</tt:MinExposureTime></tt:Exposure>"
                "<tt:IrCutFilter>AUTO</tt:IrCutFilter><tt:Sharpness>%g</tt:Sharpness><tt:WideDynamicRange><tt:Mode>ON"
                "</tt:Mode><tt:Level>30</tt:Level></tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO</tt:Mode>"
                "<tt:CrGain>10</tt:CrGain><tt:CbGain>20</tt:CbGain></tt:WhiteBalance></timg:ImagingSettings>"
                "</timg:GetImagingSettingsResponse>"
                % (i["Brightness"], i["ColorSaturation"], i["Contrast"], i["Sharpness"]))

    def timg_GetOptions(self, op, kv):
        self.img_ch(op)
        r = lambda n, a, b: "<tt:%s><tt:Min>%g</tt:Min><tt:Max>%g</tt:Max></tt:%s>" % (n, a, b, n)
        return ("<timg:GetOptionsResponse><timg:ImagingOptions>%s%s%s<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Mode>"
                "MANUAL</tt:Mode></tt:Exposure><tt:IrCutFilterModes>ON</tt:IrCutFilterModes><tt:IrCutFilterModes>OFF"
                "</tt:IrCutFilterModes><tt:IrCutFilterModes>AUTO</tt:IrCutFilterModes>%s<tt:Focus>%s%s</tt:Focus>"
                "</timg:ImagingOptions></timg:GetOptionsResponse>"
                % (r("Brightness", 0, 100), r("ColorSaturation", 0, 100), r("Contrast", 0, 100),
                   r("Sharpness", 0, 100), r("NearLimit", 0, 1), r("FarLimit", 2, 3)))

    def timg_SetImagingSettings(self, op, kv):
        c = self.img_ch(op)
        for k in ("Brightness", "ColorSaturation", "Contrast", "Sharpness"):
            v = text(op, "ImagingSettings", k)
            if v is not None:
                self.imaging[c][k] = float(v)
                kv[k.lower()] = v
        kv["persist"] = text(op, "ForcePersistence")
        return "<timg:SetImagingSettingsResponse/>"

    def timg_Move(self, op, kv):
        self.img_ch(op)
        f = find(op, "Focus")
        kv.update(continuous=text(f, "Continuous", "Speed"), absolute=text(f, "Absolute", "Position"))
        return "<timg:MoveResponse/>"

    def timg_Stop(self, op, kv):
        self.img_ch(op)
        return "<timg:StopResponse/>"

    # ---------------------------------------------------------- events

    def tev_CreatePullPointSubscription(self, op, kv):
        with STATE_LOCK:
            self.sub_seq += 1
            n = self.sub_seq
            self.subs[n] = {"pulls": 0}
        kv.update(filter=text(op, "Filter"), sub=n)
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        return ("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa5:Address>%s/onvif/"
                "pullpoint/%d</wsa5:Address></tev:SubscriptionReference><wsnt:CurrentTime>%s</wsnt:CurrentTime>"
                "<wsnt:TerminationTime>%s</wsnt:TerminationTime></tev:CreatePullPointSubscriptionResponse>"
                % (self.base(), n, now, now))

    def sub_of(self, path):
        try:
            n = int(path.rsplit("/", 1)[1])
        except (ValueError, IndexError):
            n = -1
        if n not in self.subs:
            raise Fault(400, "Receiver", "wsrf-rw:ResourceUnknownFault", "no such subscription")
        return n

    def tev_PullMessages(self, op, kv, path=""):
        n = self.sub_of(path)
        limit = int(text(op, "MessageLimit") or "1")
        kv.update(sub=n, timeout=text(op, "Timeout"), limit=limit)
        msgs = []
        with STATE_LOCK:
            if self.a.alarms_per_pull <= 0:
                # Nothing to report: the camera holds the pull until its
                # Timeout (or the subscription goes), as ONVIF cameras do,
                # and then answers with no message.
                deadline = time.monotonic() + pull_timeout_s(text(op, "Timeout"))
                while n in self.subs:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    PULL_WAKE.wait(left)
                self.sub_of(path)
            for _ in range(min(limit, self.a.alarms_per_pull)):
                k = self.subs[n]["pulls"]
                self.subs[n]["pulls"] += 1
                state = "true" if k % 2 == 0 else "false"
                msgs.append('<wsnt:NotificationMessage><wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/'
                            'topicExpression/ConcreteSet">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>'
                            '<wsnt:Message><tt:Message UtcTime="%s" PropertyOperation="%s"><tt:Source>'
                            '<tt:SimpleItem Name="VideoSourceConfigurationToken" Value="vsc_0"/></tt:Source><tt:Data>'
                            '<tt:SimpleItem Name="IsMotion" Value="%s"/></tt:Data></tt:Message></wsnt:Message>'
                            '</wsnt:NotificationMessage>'
                            % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                               "Initialized" if k == 0 else "Changed", state))
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        return ("<tev:PullMessagesResponse><tev:CurrentTime>%s</tev:CurrentTime><tev:TerminationTime>%s"
                "</tev:TerminationTime>%s</tev:PullMessagesResponse>" % (now, now, "".join(msgs)))

    def tev_SetSynchronizationPoint(self, op, kv, path=""):
        return "<tev:SetSynchronizationPointResponse/>"

    def wsnt_Subscribe(self, op, kv):
        with STATE_LOCK:
            self.sub_seq += 1
            n = self.sub_seq
            self.subs[n] = {"pulls": 0}
        kv.update(consumer=text(op, "ConsumerReference", "Address"), topic=text(op, "Filter", "TopicExpression"),
                  refparams="yes" if find(op, "ConsumerReference", "ReferenceParameters") is not None else "no")
        return ("<wsnt:SubscribeResponse><wsnt:SubscriptionReference><wsa5:Address>%s/onvif/pullpoint/%d"
                "</wsa5:Address></wsnt:SubscriptionReference></wsnt:SubscribeResponse>" % (self.base(), n))

    def wsnt_Renew(self, op, kv, path=""):
        kv.update(sub=self.sub_of(path), time=text(op, "TerminationTime"))
        return "<wsnt:RenewResponse><wsnt:TerminationTime>%s</wsnt:TerminationTime></wsnt:RenewResponse>" % \
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 60))

    def wsnt_Unsubscribe(self, op, kv, path=""):
        n = self.sub_of(path)
        with STATE_LOCK:
            self.subs.pop(n, None)
            PULL_WAKE.notify_all()
        kv["sub"] = n
        return "<wsnt:UnsubscribeResponse/>"

    # ---------------------------------------------------------- search and replay

    def tse_FindRecordings(self, op, kv):
        kv.update(max=text(op, "MaxMatches"), keepalive=text(op, "KeepAliveTime"))
        return "<tse:FindRecordingsResponse><tse:SearchToken>search_rec</tse:SearchToken></tse:FindRecordingsResponse>"

    def tse_GetRecordingSearchResults(self, op, kv):
        kv["token"] = text(op, "SearchToken")
        recs = "".join("<tt:RecordingInformation><tt:RecordingToken>rec_%d</tt:RecordingToken>"
                       "<tt:EarliestRecording>2023-11-14T22:13:20Z</tt:EarliestRecording><tt:LatestRecording>"
                       "2023-11-15T22:13:20Z</tt:LatestRecording></tt:RecordingInformation>" % c
                       for c in range(self.channels))
        return ("<tse:GetRecordingSearchResultsResponse><tse:ResultList><tt:SearchState>Completed</tt:SearchState>"
                "%s</tse:ResultList></tse:GetRecordingSearchResultsResponse>" % recs)

    def tse_GetRecordingSummary(self, op, kv):
        return ("<tse:GetRecordingSummaryResponse><tse:Summary><tt:DataFrom>2023-11-14T22:13:20Z</tt:DataFrom>"
                "<tt:DataUntil>2023-11-15T22:13:20Z</tt:DataUntil><tt:NumberRecordings>%d</tt:NumberRecordings>"
                "</tse:Summary></tse:GetRecordingSummaryResponse>" % self.channels)

    def tse_FindEvents(self, op, kv):
        kv.update(start=text(op, "StartPoint"), end=text(op, "EndPoint"),
                  source=text(op, "Scope", "IncludedSources", "Token"))
        return "<tse:FindEventsResponse><tse:SearchToken>search_ev</tse:SearchToken></tse:FindEventsResponse>"

    def tse_GetEventSearchResults(self, op, kv):
        kv["token"] = text(op, "SearchToken")
        ev = lambda t, v: ("<tt:Result><tt:RecordingToken>rec_0</tt:RecordingToken><tt:TrackToken>video</tt:TrackToken>"
                           "<tt:Time>%s</tt:Time><tt:Event><wsnt:Message><tt:Message><tt:Data><tt:SimpleItem "
                           "Name=\"IsRecording\" Value=\"%s\"/></tt:Data></tt:Message></wsnt:Message></tt:Event>"
                           "</tt:Result>" % (t, v))
        return ("<tse:GetEventSearchResultsResponse><tse:ResultList><tt:SearchState>Completed</tt:SearchState>%s%s%s%s"
                "</tse:ResultList></tse:GetEventSearchResultsResponse>"
                % (ev("2023-11-14T22:13:20Z", "true"), ev("2023-11-14T23:13:20Z", "false"),
                   ev("2023-11-15T01:13:20Z", "true"), ev("2023-11-15T02:13:20Z", "false")))

    def trp_GetReplayUri(self, op, kv):
        tok = text(op, "RecordingToken")
        kv.update(token=tok, stream=text(op, "StreamSetup", "Stream"),
                  protocol=text(op, "StreamSetup", "Transport", "Protocol"))
        return "<trp:GetReplayUriResponse><trp:Uri>%s/replay/%s</trp:Uri></trp:GetReplayUriResponse>" % (
            esc(self.a.rtsp_base.rstrip("/")), esc(tok or ""))

    # ---------------------------------------------------------- analytics

    def tan_GetAnalyticsModules(self, op, kv):
        kv["token"] = text(op, "ConfigurationToken")
        return ('<tan:GetAnalyticsModulesResponse><tan:AnalyticsModule Name="MyCellMotionModule" '
                'Type="tt:CellMotionEngine"><tt:Parameters><tt:SimpleItem Name="Sensitivity" Value="%d"/>'
                '<tt:ElementItem Name="Layout"><tt:CellLayout Columns="22" Rows="18"><tt:Transformation>'
                '<tt:Translate x="-1" y="-1"/><tt:Scale x="0.09" y="0.11"/></tt:Transformation></tt:CellLayout>'
                '</tt:ElementItem></tt:Parameters></tan:AnalyticsModule></tan:GetAnalyticsModulesResponse>'
                % self.md_sensitivity)

    def tan_GetRules(self, op, kv):
        kv["token"] = text(op, "ConfigurationToken")
        return ('<tan:GetRulesResponse><tan:Rule Name="MyMotionDetectorRule" Type="tt:CellMotionDetector">'
                '<tt:Parameters><tt:SimpleItem Name="MinCount" Value="5"/><tt:SimpleItem Name="AlarmOnDelay" '
                'Value="1000"/><tt:SimpleItem Name="AlarmOffDelay" Value="1000"/><tt:SimpleItem Name="ActiveCells" '
                'Value="%s"/></tt:Parameters></tan:Rule></tan:GetRulesResponse>' % esc(self.md_cells))

    def tan_ModifyAnalyticsModules(self, op, kv):
        m = find(op, "AnalyticsModule")
        it = find(m, "Parameters", "SimpleItem")
        if it is not None and it.get("Name") == "Sensitivity":
            self.md_sensitivity = int(it.get("Value", "0"))
        kv.update(name=m.get("Name") if m is not None else None, sensitivity=it.get("Value") if it is not None else None)
        return "<tan:ModifyAnalyticsModulesResponse/>"

    def tan_ModifyRules(self, op, kv):
        r = find(op, "Rule")
        items = [(i.get("Name"), i.get("Value")) for i in findall(find(r, "Parameters"), "SimpleItem")]
        for n, v in items:
            if n == "ActiveCells":
                if not v:
                    raise Fault(400, "Sender", "ter:InvalidArgVal", "empty ActiveCells")
                self.md_cells = v
        kv["items"] = ",".join("%s=%s" % x for x in items)
        return "<tan:ModifyRulesResponse/>"


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 keep-alive as cameras answer: the connection stays open for
    # the client's next request unless it asks for "Connection: close";
    # an idle one is closed after `timeout` seconds.
    protocol_version = "HTTP/1.1"
    timeout = 15
    cam = None

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype="application/soap+xml; charset=utf-8", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        cam = self.cam
        if self.path.startswith("/snapshot/"):
            if not cam.check_http_digest("GET", self.headers.get("Authorization")):
                log("REQ http GetSnapshot auth=%s path=%s" % ("bad" if self.headers.get("Authorization") else "none",
                                                              self.path))
                self.send(401, "", "text/plain", [("WWW-Authenticate", cam.digest_challenge())])
                return
            log("REQ http GetSnapshot auth=digest path=%s" % self.path)
            self.send(200, JPEG, "image/jpeg")
            return
        self.send(404, "not found", "text/plain")

    def do_POST(self):
        cam = self.cam
        n = int(self.headers.get("Content-Length") or 0)
        if n <= 0 or n > MAX_BODY:
            self.close_connection = True  # the body is not read
            self.send(413, "", "text/plain")
            return
        raw = self.rfile.read(n)
        if b"<!DOCTYPE" in raw or b"<!ENTITY" in raw:
            self.send(400, fault("Sender", "ter:InvalidArgs", "document type declarations refused"))
            return
        try:
            root = ET.fromstring(raw)
        except ET.ParseError as e:
            self.send(400, fault("Sender", "ter:WellFormed", "not well formed: %s" % e))
            return
        if root.tag != q("env:Envelope"):
            self.send(400, fault("Sender", "ter:InvalidArgs", "not a SOAP 1.2 envelope"))
            return
        header, body = find(root, "Header"), find(root, "Body")
        op = body[0] if body is not None and len(body) else None
        if op is None:
            self.send(400, fault("Sender", "ter:InvalidArgs", "empty body"))
            return
        svc, name = SERVICE_OF_NS.get(ns_of(op.tag)), local(op.tag)
        handler = getattr(cam, "%s_%s" % (svc, name), None) if svc else None
        kv = {}
        try:
            auth = cam.check_wsse(header, name) if header is not None else None
            if auth is None and cam.check_http_digest("POST", self.headers.get("Authorization")):
                auth = "digest"
            if auth is None and name not in PRE_AUTH:
                log("REQ %s %s auth=none refused" % (svc, name))
                self.send(401, fault("Sender", "ter:NotAuthorized", "Sender not Authorized"),
                          extra=[("WWW-Authenticate", cam.digest_challenge())])
                return
            if handler is None or (svc == "tr2" and not cam.media2):
                raise Fault(400, "Sender", "ter:ActionNotSupported", "%s is not supported" % name)
            with STATE_LOCK:
                if name in ("PullMessages", "Renew", "Unsubscribe", "SetSynchronizationPoint") and svc in ("tev", "wsnt"):
                    reply = handler(op, kv, self.path)
                else:
                    reply = handler(op, kv)
        except Fault as f:
            log("REQ %s %s auth=refused fault=%s reason=%s" % (svc, name, f.subcode, f.reason))
            self.send(f.status, fault(f.code, f.subcode, f.reason))
            return
        if svc in ("trt", "tr2"):
            # Which media address the request went to (Media or Media 2).
            kv["path"] = self.path
        log("REQ %s %s auth=%s %s" % (svc, name, auth or "none",
                                      " ".join("%s=%s" % (k, v) for k, v in kv.items())))
        self.send(200, envelope(reply))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up on a held pull has closed its connection
        # by the time the answer goes out: nothing to report.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def probe_match(cam, relates):
    mid = "uuid:%s" % secrets.token_hex(16)
    scopes = " ".join(cam.scopes)
    body = ('<wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:5f5a69c2-e0ae-504f-829b-'
            '02000000%04d</wsa:Address></wsa:EndpointReference><wsdd:Types>tdn:NetworkVideoTransmitter tds:Device'
            '</wsdd:Types><wsdd:Scopes>%s</wsdd:Scopes><wsdd:XAddrs>%s/onvif/device_service</wsdd:XAddrs>'
            '<wsdd:MetadataVersion>1</wsdd:MetadataVersion></wsdd:ProbeMatch></wsdd:ProbeMatches>'
            % (cam.port % 10000, esc(scopes), cam.base()))
    header = ('<wsa:MessageID>%s</wsa:MessageID><wsa:RelatesTo>%s</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/'
              'ws/2004/08/addressing/role/anonymous</wsa:To><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/'
              'discovery/ProbeMatches</wsa:Action>' % (mid, esc(relates)))
    return envelope(body, header).encode()


def discovery_loop(cam, sock):
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except OSError:
            return
        if b"<!DOCTYPE" in data or b"<!ENTITY" in data:
            continue
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            continue
        body = find(root, "Body")
        probe = find(body, "Probe")
        if probe is None:
            continue
        types = text(probe, "Types") or ""
        if types and not any(t.split(":")[-1] in ("NetworkVideoTransmitter", "Device") for t in types.split()):
            continue
        relates = text(root, "Header", "MessageID") or ""
        log("PROBE from=%s:%d" % peer)
        try:
            sock.sendto(probe_match(cam, relates), peer)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--advertise-ip", default="127.0.0.1")
    ap.add_argument("--snapshot-host", default="")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--rtsp-base", default="rtsp://127.0.0.1:8554")
    ap.add_argument("--rtsp-path", default="h264",
                    help="mount of every stream URI on --rtsp-base (e.g. talk: GStreamer's back-channel mount)")
    ap.add_argument("--channels", default="1", help="channels of each camera: N, or N1,N2,... one per camera")
    ap.add_argument("--cameras", type=int, default=1, help="cameras served by this process, each on a port")
    ap.add_argument("--discovery-port", type=int, default=-1, help="unicast WS-Discovery port (0 picks, -1 none)")
    ap.add_argument("--multicast-if", default="", help="join 239.255.255.250:3702 on this local address")
    ap.add_argument("--max-skew", type=int, default=300)
    # The camera's clock this many seconds ahead of the machine's (negative:
    # behind): tokens are checked against it and GetSystemDateAndTime
    # reports it, as a camera whose clock was never set does.
    ap.add_argument("--clock-offset", type=int, default=0)
    ap.add_argument("--camera-manufacturer", action="append", default=[], help="K=NAME: camera K's manufacturer")
    ap.add_argument("--camera-no-media2", action="append", default=[], type=int,
                    help="camera K has the Media service only")
    ap.add_argument("--camera-unprofiled", action="append", default=[],
                    help="K=I,J: camera K's video sources I and J have no profile")
    ap.add_argument("--alarms-per-pull", type=int, default=2)
    ap.add_argument("--preset-tokens", choices=("slots", "own"), default="slots",
                    help="slots: SetPreset takes any slot token preset_1..256; own: only tokens of existing presets")
    ap.add_argument("--local-time-only", action="store_true")
    # libonvif's onvif-util sends one UsernameToken for a whole session, as
    # many cameras allow; the strict default refuses a nonce seen before.
    ap.add_argument("--allow-nonce-reuse", action="store_true")
    a = ap.parse_args()
    with open(a.password_file) as f:
        password = f.read().rstrip("\n")
    servers = []
    chans = [int(x) for x in a.channels.split(",")]
    makers = {int(k): v for k, v in (x.split("=", 1) for x in a.camera_manufacturer)}
    unprof = {int(k): [int(i) for i in v.split(",")] for k, v in (x.split("=", 1) for x in a.camera_unprofiled)}
    for k in range(max(1, a.cameras)):
        c = Camera(a, password, chans[min(k, len(chans) - 1)], makers.get(k, "Qorv Lab"), unprof.get(k, ()),
                   k not in a.camera_no_media2)
        handler = type("Handler%d" % k, (Handler,), {"cam": c})
        s = Server((a.bind, a.port + k if a.port else 0), handler)
        c.port = s.server_address[1]
        servers.append((c, s))
    cam, srv = servers[0]
    for c, s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    dport = 0
    if a.discovery_port >= 0:
        us = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        us.bind((a.bind, a.discovery_port))
        dport = us.getsockname()[1]
        threading.Thread(target=discovery_loop, args=(cam, us), daemon=True).start()
    if a.multicast_if:
        ms = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ms.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ms.bind(("239.255.255.250", 3702))
        ms.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton("239.255.255.250") + socket.inet_aton(a.multicast_if))
        threading.Thread(target=discovery_loop, args=(cam, ms), daemon=True).start()
    log("ONVIF_FAKE_READY port=%d discovery_port=%d ports=%s"
        % (cam.port, dport, ",".join(str(c.port) for c, _ in servers)))
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

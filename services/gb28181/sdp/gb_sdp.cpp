/*
 * Formats SDP offers from an SDPContent by filling one of several fixed templates, chosen by
 * session name and transport, and reads a device's answer back into the same record. Decoding runs
 * in two stages: all checks that can fail work on the parsed session first, and only then are the
 * record's fields overwritten. The SSRC is searched for in the raw text, apart from the parsed
 * session. The stream serial behind GenSSRC is the only state shared between calls. The playback
 * answer parser at the end uses none of this.
 */
#include "sdp/gb_sdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "log/log.h"
#include "manscdp/manscdp.h"
#include "sdp/sdp.h"

namespace gb28181::sdp {

namespace log = svc::log;
using svc::Sprintf;

namespace {

// Joins only CR LF pairs, the line end used by the templates here; a lone CR or LF inside a field
// value passes through.
std::string one_line(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The pointer is good only while the string lives. A temporary, as in c(one_line(text)), lasts
// until the end of the full expression, so it may be passed to a call but not stored.
const char *c(const std::string &s) { return s.c_str(); }
// The formats use %lld, which needs exactly long long, while int64_t is plain long on some
// platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }

// A numeric address someone can be reached at: not a name, not the
// "any"/hold address.
bool usableAddress(const std::string &a)
{
    in_addr v4{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return v4.s_addr != htonl(INADDR_ANY);
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return !IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

}  // namespace

std::string SdpForLog(const std::string &text)
{
    // Line breaks must become blanks before masking, because the blank marks the end of the
    // password. "a=password:abc", CR LF, "a=x" becomes "a=password:abc a=x" and then
    // "a=password:*** a=x".
    std::string s = manscdp::FilterCRLF(text);
    static const std::string kKey = "password:";
    size_t p = 0;
    while ((p = s.find(kKey, p)) != std::string::npos) {
        size_t b = p + kKey.size();
        size_t e = s.find(' ', b);
        if (e == std::string::npos) e = s.size();
        s.replace(b, e - b, "***");
        // Continues behind the three stars, so the search moves forward even when the value was
        // empty.
        p = b + 3;
    }
    return s;
}

std::string SDPContent::Encode(uint64_t tag) const
{
    // The match is exact and comes before the transport choice; the "f=" line further down is
    // therefore written only for other session names.
    if (SsessName == "Download") return encodeDownload(tag);
    std::string text;
    // Any transport other than "udp", an empty one included, takes the TCP template.
    if (MtransProto == "udp") {
        // Arguments are matched to the format by position, so a changed line needs its argument
        // moved too. The TCP form takes one more, SetupType, just before the SSRC.
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=%lld %lld\r\nm=video %lld RTP/AVP "
                       "96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Uuri), c(Caddr), ll(TstartTime), ll(TendTime),
                       ll(Mport), c(Yssrc));
    } else {
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=%lld %lld\r\nm=video %lld "
                       "TCP/RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=setup:%s\r\na=connection:new\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Uuri), c(Caddr), ll(TstartTime), ll(TendTime),
                       ll(Mport), c(SetupType), c(Yssrc));
    }
    if (!FmediaDesc.empty()) text += Sprintf("f=%s\r\n", c(FmediaDesc));
    log::Infof("%s tag:%llu,SDP: %s", "[SDPContent]Encode", static_cast<unsigned long long>(tag), c(one_line(text)));
    return text;
}

std::string SDPContent::encodeDownload(uint64_t tag) const
{
    std::string text;
    if (MtransProto == "udp") {
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=%lld %lld\r\nm=video %lld RTP/AVP "
                       "96\r\na=recvonly\r\na=downloadspeed:8\r\na=rtpmap:96 PS/90000\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Uuri), c(Caddr), ll(TstartTime), ll(TendTime),
                       ll(Mport), c(Yssrc));
    } else {
        // The download speed stands before recvonly here but after it in the UDP form; keep each
        // order when editing either.
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=%lld %lld\r\nm=video %lld "
                       "TCP/RTP/AVP 96\r\na=downloadspeed:8\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=setup:%s\r\n"
                       "a=connection:new\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Uuri), c(Caddr), ll(TstartTime), ll(TendTime),
                       ll(Mport), c(SetupType), c(Yssrc));
    }
    log::Infof("%s tag:%llu,SDP: %s", "[encodeDownload]", static_cast<unsigned long long>(tag), c(one_line(text)));
    return text;
}

std::string SDPContent::EncodeTalk(uint64_t tag) const
{
    std::string text;
    // The payload number goes into both the m= and the rtpmap line, which must agree: payload 8
    // with PCMA gives "RTP/AVP 8" and "a=rtpmap:8 PCMA/8000".
    int pt = AudioRtpPayload;
    if (MtransProto == "udp") {
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %lld RTP/AVP %d\r\na=%s\r\n"
                       "a=rtpmap:%d %s/8000\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Caddr), ll(Mport), pt, c(FlowDirection), pt,
                       c(AudioCodec), c(Yssrc));
    } else {
        text = Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %lld TCP/RTP/AVP %d\r\n"
                       "a=%s\r\na=rtpmap:%d %s/8000\r\na=setup:%s\r\na=connection:new\r\ny=%s\r\n",
                       c(Ouserame), c(Oaddr), c(SsessName), c(Caddr), ll(Mport), pt, c(FlowDirection), pt,
                       c(AudioCodec), c(SetupType), c(Yssrc));
    }
    log::Infof("%s tag:%llu,SDP: %s", "[SDPContent]EncodeTalk", static_cast<unsigned long long>(tag),
               c(one_line(text)));
    return text;
}

svc::Error SDPContent::Decode(uint64_t tag, const std::string *bytes) { return decode(tag, bytes, false); }

svc::Error SDPContent::DecodeTalk(uint64_t tag, const std::string *bytes) { return decode(tag, bytes, true); }

// Shared by Decode and DecodeTalk; the talk flag decides which media section is read, which
// connection line takes precedence and whether port and address are checked.
svc::Error SDPContent::decode(uint64_t tag, const std::string *bytes, bool talk)
{
    if (!bytes) return svc::Error::New("sdp:param[str] is nil");
    const std::string &text = *bytes;
    unsigned long long t = static_cast<unsigned long long>(tag);
    // The peer's whole answer only at debug, cut (passwords masked first).
    log::Debugf("%s tag:%llu,sdp:%s", "[SDPContent]Decode", t, c(log::LogField(SdpForLog(text), 1024)));

    sip::sdp::Session s;
    svc::Error err = sip::sdp::ParseString(text, &s);
    if (err.failed()) return err;
    // The front() below needs at least one section.
    if (s.Media.empty()) return svc::Error::New("sdp: no media line");
    const sip::sdp::Media *section = &s.Media.front();
    const sip::sdp::Connection *conn = nullptr;
    if (talk) {
        // A camera may answer with its video section first, or with video
        // only: the talk's address is that of the audio section alone, and
        // its own connection line comes before the session's.
        section = nullptr;
        for (const auto &media : s.Media)
            if (strcasecmp(media.Type.c_str(), "audio") == 0) {
                section = &media;
                break;
            }
        if (!section) return svc::Error::New("sdp: no audio media line");
        if (!section->Connection.empty()) conn = &section->Connection.front();
        if (!conn) conn = s.Connection.get();
    } else {
        // Outside a talk the order is reversed: the session's connection line wins, and the first
        // section's own line is only the fallback.
        conn = s.Connection.get();
        if (!conn && !section->Connection.empty()) conn = &section->Connection.front();
    }
    if (!conn) return svc::Error::New("sdp: no connection line");
    const sip::sdp::Media &m = *section;
    // These checks must stay above the first assignment to a field, or a refused answer would
    // leave the offer half overwritten.
    if (talk) {
        if (m.Port == 0) return svc::Error::New("peer offered audio port 0");
        if (m.Port < 0 || m.Port > 65535) return svc::Errorf("sdp: audio port %lld out of range", ll(m.Port));
        if (!usableAddress(conn->Address))
            return svc::Errorf("sdp: audio address \"%s\" not usable", c(conn->Address));
    }

    // Nothing from here on returns an error.
    Vversion = s.Version;
    // Origin and timing may be absent, and then the offer's values stay. The user name is not
    // taken from the answer in either case.
    if (s.Origin) {
        Oaddr = s.Origin->Address;
        OaddrType = s.Origin->Type;
        OnetType = s.Origin->Network;
        OsessVersion = s.Origin->SessionVersion;
        OsessId = s.Origin->SessionID;
    }
    SsessName = s.Name;
    Uuri = s.URI;
    Caddr = conn->Address;
    CaddrType = conn->Type;
    CnetType = conn->Network;
    if (s.Timing) {
        TstartTime = s.Timing->Start;
        TendTime = s.Timing->Stop;
    }
    Mmedia = m.Type;
    Mport = m.Port;
    MtransProto = m.Proto == "TCP/RTP/AVP" ? "tcp" : "udp";

    // Direction and set-up role by whole attribute tokens of the first
    // media section (the session's direction when the section has none).
    std::string dir = sip::sdp::Direction(s, m);
    // Any other direction, such as "inactive", leaves the offer's value; the same holds for a
    // set-up role such as "actpass".
    if (dir == "sendrecv" || dir == "sendonly" || dir == "recvonly") FlowDirection = dir;
    std::string setup = sip::sdp::AttrValue(m, "setup");
    if (setup == "active" || setup == "passive") SetupType = setup;

    // The codec and payload of the offer are dropped for this default, the static RTP type for
    // PCMA, which stands when the loop finds nothing to use.
    AudioCodec = "PCMA";
    AudioRtpPayload = 8;
    static const char *const kAudio[] = {"G722", "G723", "G729", "PCMA", "PCMU", "G711U", "SVACA"};
    for (const auto &media : s.Media) {
        if (talk && &media != section) continue;  // a video section's PS payload is no audio codec
        for (const auto &f : media.Format) {
            // Payload 96 is passed over only beside exactly one other format, so a section listing
            // 96 and 8 ends with payload 8.
            if (media.Format.size() == 2 && f.Payload == 96) {
                log::Warnf("%s tag:%llu,audio payload ignore PS-96 type", "[parseAudioInfo]", t);
                continue;
            }
            // Each format read overwrites the one before, so the last wins: 8 PCMA followed by 0
            // PCMU ends as payload 0, PCMU.
            AudioRtpPayload = f.Payload;
            bool known = false;
            for (const char *name : kAudio)
                if (f.Name == name) known = true;
            if (known)
                AudioCodec = f.Name;
            else
                log::Warnf("%s tag:%llu,ignore encoding name:%s,payload:%d", "[parseAudioInfo]", t, c(log::LogField(f.Name)),
                           f.Payload);
        }
    }

    // The SSRC of the "y=" line (the line itself, not any "y=" inside
    // another line's value).
    std::string y;
    bool have_y = FindSsrcLine(text, &y);
    if (have_y) {
        Yssrc = y;
    } else {
        // A missing line does not keep the offered SSRC; the field becomes "0".
        Yssrc = "0";
        log::Warnf("%s tag:%llu,without y feild", "[SDPContent]Decode", t);
    }
    return {};
}

bool FindSsrcLine(const std::string &text, std::string *out)
{
    size_t pos = 0;
    // The position may equal the size after a final LF; substr then yields an empty line and the
    // loop ends.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comparing from position 0 is valid on lines shorter than two characters, which simply do
        // not match. Without a match, out is left untouched.
        if (line.compare(0, 2, "y=") == 0) {
            *out = line.substr(2);
            return true;
        }
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return false;
}

namespace {
// Starts again at 0 with each process; being atomic, it gives concurrent callers different
// serials.
std::atomic<uint64_t> g_ssrcSerial{0};
}

svc::Error GenSSRC(svc::PlayMode playMode, const std::string &sipId, std::string *out)
{
    // substr(4, 5) below reads up to the ninth character. For a live stream, id "410105000" and
    // serial 1 give "0", "05000" and "0001", so "0050000001"; the four digits repeat after 10000
    // calls.
    if (sipId.size() < 9) return svc::Errorf("sip id \"%s\" is shorter than 9 characters", sipId.c_str());
    uint64_t serial = g_ssrcSerial.fetch_add(1) + 1;
    std::string first = (playMode == svc::PlayMode::live || playMode == svc::PlayMode::talk) ? "0" : "1";
    *out = first + sipId.substr(4, 5) + Sprintf("%04llu", static_cast<unsigned long long>(serial % 10000));
    return {};
}

}  // namespace gb28181::sdp

namespace gb28181::mansrtsp {

RtspResp ParseRTSPResp(const std::string &body)
{
    // Without a CR LF, find returns npos and the whole body counts as the first line.
    std::string first = body.substr(0, body.find("\r\n"));
    std::vector<std::string> parts;
    size_t p = 0;
    // Splits at every single blank, so two blanks in a row make an empty word: "RTSP/1.0  200 OK"
    // has an empty status and gives -3. "RTSP/1.0 200" has two words and gives -2.
    while (true) {
        size_t b = first.find(' ', p);
        parts.push_back(first.substr(p, b == std::string::npos ? std::string::npos : b - p));
        if (b == std::string::npos) break;
        p = b + 1;
    }
    if (parts.size() < 3) return {-2, "len(rows) < 3"};
    const std::string &num = parts[1];
    // A status is three digits: a sign or a longer number would let a
    // device's answer pass for one of the parse failures above.
    if (num.empty() || num.size() > 3 || num.find_first_not_of("0123456789") != std::string::npos)
        return {-3, svc::Sprintf("strconv.Atoi: parsing \"%s\": invalid syntax", num.c_str())};
    // At most three digits remain here, so the conversion cannot overflow and gives 0 to 999,
    // apart from the negative failure codes.
    long long v = strtoll(num.c_str(), nullptr, 10);
    std::string reason;
    // "RTSP/1.0 404 Not Found" yields the reason "NotFound".
    for (size_t i = 2; i < parts.size(); ++i) reason += parts[i];
    return {v, reason};
}

}  // namespace gb28181::mansrtsp

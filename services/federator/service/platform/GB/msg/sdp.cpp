/*
 * Writes the SDP offers for video and talk sessions and reads the answer back into the same
 * record. Live, playback and download share one builder, while talk has its own. Text values pass
 * through a filter that drops line ends before they reach a line. Reading works on a copy that
 * replaces the record only after every check has passed, so offer first, then read the answer into
 * that record.
 */
#include "sdp.h"

#include <cstdlib>

#include "log/log.h"
#include "sdp/gb_sdp.h"
#include "sdp/sdp.h"

namespace federator::gb::msg {

namespace {

// Values go into one SDP line each: a line end inside one would add lines.
std::string field(const std::string &v)
{
    // Only CR and LF are dropped, the rest is kept in order: "1\r\na=sendonly" becomes
    // "1a=sendonly" and stays one y= value.
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The pointer is valid only as long as the string. With a temporary from field() that is until the
// end of the full expression, enough for a Sprintf argument but not for storing.
const char *c(const std::string &s) { return s.c_str(); }
long long ll(int64_t v) { return static_cast<long long>(v); }

std::string video_offer(const SDP &s, bool download)
{
    // The comparison is exact, so "tcp" or an empty value also takes the TCP form, and below it
    // gets a=setup:active because only "TCP_PASSIVE" gives passive.
    const bool udp = s.TransProto == "UDP";
    std::string t = svc::Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=%lld %lld\r\n",
                                 c(field(s.Origin.User)), c(field(s.Origin.Addr)), c(field(s.Session)),
                                 c(field(s.Origin.User)), c(field(s.Addr)), ll(s.StartTime), ll(s.EndTime));
    t += svc::Sprintf(udp ? "m=video %lld RTP/AVP 96 97 98 99\r\n" : "m=video %lld TCP/RTP/AVP 96 97 98 99\r\n",
                      ll(s.Port));
    if (download) t += "a=downloadspeed:8\r\n";
    t += "a=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\na=rtpmap:99 H265/90000\r\n"
         "a=recvonly\r\n";
    if (!udp) {
        t += s.TransProto == "TCP_PASSIVE" ? "a=setup:passive\r\n" : "a=setup:active\r\n";
        t += "a=connection:new\r\n";
    }
    t += "y=" + field(s.Ssrc) + "\r\n";
    svc::log::Debugf("[SdpDecs::Marshal] sdp: %s", c(gb28181::sdp::SdpForLog(t)));
    return t;
}

}  // namespace

std::string SDP::Marshal() const { return video_offer(*this, false); }

std::string SDP::MarshalDownload() const { return video_offer(*this, true); }

std::string SDP::MarshalTalk() const
{
    // Unlike the video offers, talk takes direction and set-up role from FlowDirection and
    // SetupType as they stand, so the caller fills both beforehand. TransProto decides only
    // between the UDP and TCP forms, and the times are fixed at 0 0.
    const bool udp = TransProto == "UDP";
    std::string t = svc::Sprintf("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nu=%s\r\nc=IN IP4 %s\r\nt=0 0\r\n",
                                 c(field(Origin.User)), c(field(Origin.Addr)), c(field(Session)),
                                 c(field(Origin.User)), c(field(Addr)));
    t += svc::Sprintf(udp ? "m=audio %lld RTP/AVP 8\r\n" : "m=audio %lld TCP/RTP/AVP 8\r\n", ll(Port));
    t += "a=" + field(FlowDirection) + "\r\na=rtpmap:8 PCMA/8000\r\n";
    if (!udp) t += "a=setup:" + field(SetupType) + "\r\na=connection:new\r\n";
    t += "y=" + field(Ssrc) + "\r\n";
    // An empty f= line would tell the peer nothing.
    if (!MediaDesc.empty()) t += "f=" + field(MediaDesc) + "\r\n";
    svc::log::Debugf("[SdpDecs::Marshal] sdp: %s", c(gb28181::sdp::SdpForLog(t)));
    return t;
}

bool ValidSsrc(const std::string &ssrc)
{
    // The length limit comes first, so strtoull below sees at most 9999999999 and cannot overflow.
    // Checking for digits also rules out the sign and leading blanks strtoull would accept.
    if (ssrc.empty() || ssrc.size() > 10 || ssrc.find_first_not_of("0123456789") != std::string::npos) return false;
    return strtoull(ssrc.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
}

svc::Error MakeSsrc(char kind, const std::string &serverId, uint64_t serial, std::string *out)
{
    if (kind != '0' && kind != '1') return svc::Errorf("ssrc: kind '%c' is neither 0 nor 1", kind);
    // The size test has to come before substr, which throws when the start lies past the end. For
    // "44010512002000000001" the four characters are "0512"; with kind '0' and serial 42 the
    // result is "0051200042".
    if (serverId.size() < 8 || serverId.substr(4, 4).find_first_not_of("0123456789") != std::string::npos)
        return svc::Errorf("ssrc: server id \"%s\" has no digits at 5 to 8", serverId.c_str());
    *out = std::string(1, kind) + serverId.substr(4, 4) +
           svc::Sprintf("%05llu", static_cast<unsigned long long>(serial % 100000));
    return {};
}

svc::Error SDP::Unmarshal(const std::string *body)
{
    if (!body) return svc::Error::New("unmarshal: param is nil");
    sip::sdp::Session s;
    svc::Error err = sip::sdp::ParseString(*body, &s);
    if (err.failed()) return err;
    if (s.Media.empty()) return svc::Error::New("unmarshal: no media line");
    const sip::sdp::Media &m = s.Media.front();
    // A session-level connection wins over one in the first media section, which is used only when
    // the session has none.
    const sip::sdp::Connection *conn = s.Connection.get();
    if (!conn && !m.Connection.empty()) conn = &m.Connection.front();
    if (!conn) return svc::Error::New("unmarshal: no connection line");
    std::string ssrc;
    // The SSRC is looked up in the raw body. A missing one is accepted and keeps the offer's
    // value; one that is present but malformed fails the whole answer.
    bool haveSsrc = gb28181::sdp::FindSsrcLine(*body, &ssrc);
    if (haveSsrc && !ValidSsrc(ssrc))
        return svc::Errorf("unmarshal: ssrc \"%s\" is not a decimal within 32 bits", ssrc.substr(0, 32).c_str());

    // Everything checked: fill the record.
    SDP r = *this;
    r.Version = s.Version;
    // Only the address is taken from the origin line. Origin.User remains the offer's, so a later
    // Marshal still names our side.
    if (s.Origin) r.Origin.Addr = s.Origin->Address;
    r.Session = s.Name;
    r.Uri = s.URI;
    r.Addr = conn->Address;
    if (s.Timing) {
        r.StartTime = s.Timing->Start;
        r.EndTime = s.Timing->Stop;
    }
    r.MediaType = m.Type;
    r.Port = m.Port;
    const bool tcp = m.Proto == "TCP/RTP/AVP";
    r.TransProto = tcp ? "TCP_ACTIVE" : "UDP";

    std::string dir = sip::sdp::Direction(s, m);
    if (dir == "sendonly" || dir == "recvonly" || dir == "sendrecv" || dir == "inactive") r.FlowDirection = dir;
    std::string setup = sip::sdp::AttrValue(m, "setup");
    // The role is the answer's own. TCP with no role or another one stays "TCP_ACTIVE" from above
    // and leaves SetupType as it was.
    if (tcp && setup == "active") {
        r.SetupType = "active";
        r.TransProto = "TCP_ACTIVE";
    } else if (tcp && setup == "passive") {
        r.SetupType = "passive";
        r.TransProto = "TCP_PASSIVE";
    }

    // Audio: the last payload of all media lines, the last recognised
    // encoding name among them.
    r.AudioCodec = "G711U";
    // Codec and payload restart from defaults instead of keeping the offer's. A lone payload 96
    // named PS therefore ends as "G711U" with 96.
    r.AudioRtpPayload = 0;
    static const char *const kAudio[] = {"G711U", "G722", "G723", "G729", "PCMA", "SVACA"};
    for (const auto &media : s.Media)
        for (const auto &f : media.Format) {
            r.AudioRtpPayload = static_cast<uint8_t>(f.Payload);
            for (const char *name : kAudio)
                if (f.Name == name) r.AudioCodec = name;
        }

    if (haveSsrc) r.Ssrc = ssrc;
    if (!m.FFeild.empty()) r.MediaDesc = m.FFeild;
    *this = std::move(r);
    return {};
}

}  // namespace federator::gb::msg

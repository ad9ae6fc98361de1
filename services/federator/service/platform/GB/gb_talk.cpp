// Talk toward a device of a lower platform, the GB28181 way: a Broadcast
// notice names an audio source, the platform INVITEs that source, and this
// side answers on behalf of the media transport with the transport's
// address; the transport learns the platform's side of the audio from the
// offer.  Hand-overs between the HTTP requests and the SIP workers go
// through the rendezvous under the session.
#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "rendezvous.h"
#include "sdp.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;

namespace {

// Rendezvous slots of one talk session: the INVITE, then the ACK.
constexpr uint64_t kInviteSlot = 0, kAckSlot = 1;
std::string talkKey(const std::string &platform, const std::string &sess) { return "talk/" + platform + "/" + sess; }

}  // namespace

bool PlatformGB28181::findTalkSession(const std::string &sourceID, MediaSession *out) const
{
    std::shared_lock<std::shared_mutex> g(m_sessionMu);
    for (auto &kv : m_sessions)
        if (kv.second.playMode == svc::PlayMode::talk && kv.second.sourceID == sourceID) {
            if (out) *out = kv.second;
            return true;
        }
    return false;
}

Error PlatformGB28181::SetTalkAddr(driver::MediaSessParam &p)
{
    const std::string id = ID();
    log::Infof("[talk] platform:%s device:%s sess:%s recv set_talk_addr param: %s:%lld", id.c_str(), p.DeviceID.c_str(),
               p.SessID.c_str(), p.DUVAddr.IP.c_str(), sll(p.DUVAddr.Port));
    if (p.DeviceID.size() != 20) {
        log::Errorf("sess:%s invalid DeviceID", p.SessID.c_str());
        return Error::New("invalid DeviceID");
    }
    sip::Service *svc = BoundService();
    if (!svc) return Error::New("platform has no sip service");
    // The audio source: the channel's id with the voice-input type code.
    std::string source = p.DeviceID;
    source.replace(10, 3, "136");
    MediaSession s;
    s.sessID = p.SessID;
    s.platformID = id;
    s.deviceID = p.DeviceID;
    s.playMode = svc::PlayMode::talk;
    s.sourceID = source;
    s.duv = p.DUVAddr;
    // The session and the INVITE's slot exist before the broadcast leaves:
    // the platform may INVITE the moment it has answered.
    Rendezvous::Ticket t;
    Error e = Queries().Expect(talkKey(id, p.SessID), kInviteSlot, t);
    if (e.failed()) return e;
    if (findTalkSession(source)) e = Error::New("talk already running for this device");
    if (e.ok()) e = addSession(s);
    if (e.failed()) {
        Queries().Cancel(t);
        log::Errorf("sess:%s add session failed %s", p.SessID.c_str(), e.c_str());
        return e;
    }
    auto drop = [&] {
        Queries().Cancel(t);
        std::unique_lock<std::shared_mutex> g(m_sessionMu);
        m_sessions.erase(p.SessID);
    };
    log::Infof("sess:%s go standard process", p.SessID.c_str());
    const std::string body = gb28181::manscdp::EncodeBroadcastReq(NextSN(), p.DeviceID, source, p.DeviceID);
    e = sendDirect(utils::GetTaskid(), id, body);
    if (e.failed()) {
        drop();
        return e;
    }
    std::string ignored;
    e = Queries().Wait(t, std::chrono::seconds(m_env->requestTimeout), ignored);
    if (e.failed()) {
        log::Errorf("sess:%s wait talk invite failed:%s", p.SessID.c_str(), e.c_str());
        drop();
        return e;
    }
    MediaSession got;
    if (!findSession(p.SessID, &got) || !got.offered) return Error::New("TalkInvite failed");
    p.PlayMode = "talk";
    p.ClientIP = got.offer.ClientIP;
    p.ClientPort = got.offer.ClientPort;
    p.StreamTransportMode = got.offer.StreamTransportMode;
    p.SetupType = got.offer.SetupType;
    p.FlowDirection = got.offer.FlowDirection;
    p.SSRC = got.offer.SSRC;
    p.AudioCode = got.offer.AudioCode;
    p.RtpPayload = got.offer.RtpPayload;
    log::Infof("sess:%s send set_talk_addr response: %s:%lld %s setup:%s dir:%s ssrc:%s %s/%u", p.SessID.c_str(),
               p.ClientIP.c_str(), sll(p.ClientPort), p.StreamTransportMode.c_str(), p.SetupType.c_str(),
               p.FlowDirection.c_str(), p.SSRC.c_str(), p.AudioCode.c_str(), unsigned(p.RtpPayload));
    return Error();
}

Error PlatformGB28181::acceptTalkInvite(sip::Service &svc, const sip::IncomingRequestMsg &msg, bool tcpPassive,
                                        const std::string &serverID)
{
    MediaSession s;
    if (!findTalkSession(msg.ToUsername, &s)) return Error::New("no talk session for this source");
    msg::SDP sdp;
    Error e = sdp.Unmarshal(&msg.Body);
    if (e.failed()) return svc::Errorf("parse sdp failed: %s", e.c_str());
    if (sdp.Port <= 0 || sdp.Addr.empty() || sdp.Addr == "0.0.0.0") return Error::New("offer names no audio address");
    driver::MediaSessParam res;
    // Where the platform's audio side is: the connection address of its
    // offer (the origin line names the offer's author, not the media).
    res.ClientIP = sdp.Addr;
    res.ClientPort = sdp.Port;
    res.StreamTransportMode = sdp.TransProto == "UDP" ? "udp" : "tcp";
    res.SetupType = sdp.SetupType;
    res.FlowDirection = sdp.FlowDirection;
    res.SSRC = sdp.Ssrc;
    res.AudioCode = sdp.AudioCodec;
    res.RtpPayload = sdp.AudioRtpPayload;
    // This side's answer: the media transport's address.
    msg::SDP ans = sdp;
    ans.Origin.User = serverID;
    ans.Origin.Addr = s.duv.IP;
    ans.Addr = s.duv.IP;
    ans.Port = s.duv.Port;
    if (tcpPassive) {
        ans.TransProto = "TCP_PASSIVE";
        ans.SetupType = "passive";
        ans.FlowDirection = "sendonly";
        res.StreamTransportMode = "tcp";
        res.SetupType = "passive";
        res.FlowDirection = "sendonly";
    } else {
        ans.SetupType = sdp.SetupType == "active" ? "passive" : "active";
        if (sdp.FlowDirection == "sendonly")
            ans.FlowDirection = "recvonly";
        else if (sdp.FlowDirection == "recvonly")
            ans.FlowDirection = "sendonly";
    }
    {
        std::unique_lock<std::shared_mutex> g(m_sessionMu);
        auto it = m_sessions.find(s.sessID);
        if (it == m_sessions.end()) return Error::New("talk session ended");
        if (it->second.tid != 0) return Error::New("talk session already called");
        it->second.answerSdp = ans.MarshalTalk();
        it->second.tid = msg.Tid;
        it->second.sipSvr = &svc;
        it->second.did = msg.Did;
        it->second.cid = msg.Cid;
        it->second.offer = res;
        it->second.offered = true;
    }
    e = Queries().Push(talkKey(ID(), s.sessID), kInviteSlot, "");
    if (e.failed()) log::Warnf("sess:%s msg push failed:%s", s.sessID.c_str(), e.c_str());
    return Error();
}

void PlatformGB28181Manager::handleTalkInvite(int64_t task, sip::Service &svc, const sip::IncomingRequestMsg &msg)
{
    // A talk INVITE comes only from a registered platform, from its own
    // address: anything else would send viewers' voice where the caller
    // chooses.
    auto p = findPlatform(msg.Username);
    if (!p || p->EndpointIP() != msg.EndpointIp) {
        log::Warnf("[talk] %lld platform:%s from %s not found", sll(task), msg.Username.c_str(), msg.EndpointIp.c_str());
        svc.SendSimplyResponse(msg.Tid, 403, sip::EndpointSip{msg.EndpointPort, msg.EndpointIp, msg.Username}, "");
        return;
    }
    Error e = p->acceptTalkInvite(svc, msg, m_env->talkTcpPassive, ServerID());
    if (e.failed()) {
        log::Warnf("[talk] %lld platform:%s sourceID:%s refused: %s", sll(task), msg.Username.c_str(),
                   msg.ToUsername.c_str(), e.c_str());
        svc.SendSimplyResponse(msg.Tid, 488, sip::EndpointSip{msg.EndpointPort, msg.EndpointIp, msg.Username}, "");
    }
}

void PlatformGB28181Manager::handleTalkAck(int64_t task, const sip::IncomingRequestMsg &msg)
{
    auto p = findPlatform(msg.Username);
    if (!p) {
        log::Infof("[talk] %lld ACK from %s: platform not found", sll(task), msg.Username.c_str());
        return;
    }
    MediaSession s;
    // The dialog names the call: only its two ends know it.
    if (!p->findSessionByCall(msg.Did, msg.Cid, &s) || s.playMode != svc::PlayMode::talk) {
        log::Infof("[talk] %lld platform:%s ACK of no talk call", sll(task), msg.Username.c_str());
        return;
    }
    Error e = Queries().Push(talkKey(p->ID(), s.sessID), kAckSlot, "");
    if (e.failed()) log::Warnf("sess:%s msg push failed:%s", s.sessID.c_str(), e.c_str());
}

bool PlatformGB28181::findSessionByCall(int64_t did, int64_t cid, MediaSession *out) const
{
    std::shared_lock<std::shared_mutex> g(m_sessionMu);
    for (auto &kv : m_sessions)
        if (kv.second.did == did && kv.second.cid == cid) {
            if (out) *out = kv.second;
            return true;
        }
    return false;
}

Error PlatformGB28181::TalkStart(const std::string &sess)
{
    log::Infof("sess:%s recv talk_start", sess.c_str());
    MediaSession s;
    if (!findSession(sess, &s)) {
        log::Errorf("sess:%s not found", sess.c_str());
        return Error::New("session not found");
    }
    if (!s.offered || !s.sipSvr) return Error::New("talk invite not received");
    Rendezvous::Ticket t;
    Error e = Queries().Expect(talkKey(ID(), sess), kAckSlot, t);
    if (e.failed()) return e;
    sip::InviteAnswerResult r = s.sipSvr->SendInviteResponse(s.tid, s.answerSdp);
    if (r.err.failed()) {
        Queries().Cancel(t);
        log::Errorf("sess:%s send talk invite response failed: %s", sess.c_str(), r.err.c_str());
        return r.err;
    }
    log::Infof("sess: %s send talk invite response:%s success", sess.c_str(),
               gb28181::manscdp::FilterCRLF(s.answerSdp).c_str());
    std::string ignored;
    e = Queries().Wait(t, std::chrono::seconds(m_env->requestTimeout), ignored);
    if (e.failed()) {
        // Without its ACK the SIP layer ends the call: talk did not start.
        log::Errorf("sess:%s wait talk ack failed:%s", sess.c_str(), e.c_str());
        return Error::New("talk ack not received");
    }
    return Error();
}

Error PlatformGB28181::TalkStop(const std::string &sess)
{
    const std::string id = ID();
    log::Infof("%s sess: %s recv TalkStop", id.c_str(), sess.c_str());
    MediaSession s;
    if (!findSession(sess, &s)) return svc::Errorf("%s sess: %s not found", id.c_str(), sess.c_str());
    sip::Service *svc = BoundService();
    Error e = Error();
    // A call that was never set up has nothing to end.
    if (s.did != 0) e = svc ? svc->SendCallTerminate(s.did, s.cid) : Error::New("platform has no sip service");
    if (e.failed()) {
        log::Errorf("%s sess: %s send bye failed: %s did: %lld cid: %lld", id.c_str(), sess.c_str(), e.c_str(),
                    sll(s.did), sll(s.cid));
        return e;
    }
    std::unique_lock<std::shared_mutex> g(m_sessionMu);
    m_sessions.erase(sess);
    return Error();
}

}  // namespace federator::gb

// Talk with a device's audio channel.  Makers that follow the standard
// voice broadcast (Hikvision, Tiandy, Brakmont) are sent a MANSCDP
// Broadcast notice and call back with an INVITE of their own, which is
// answered at talk_start with the media transport's address; every other
// maker is sent our own INVITE with a talk SDP, acknowledged at
// talk_start.  Each talk is one session in the device's media table, one
// per channel at a time.
#include <algorithm>
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/utils/utils.h"

#include "gb_device.h"
#include "gbsignal/config/config.h"
#include "gbsignal/global/errors.h"
#include "log/log.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
using svc::Error;

namespace {
using gbsignal::utils::ull;
using gbsignal::utils::sll;

std::string sipId()
{
    auto &c = gbsignal::config::GetConfig();
    std::shared_lock lk(c.lock);
    return c.GBSip.SipId;
}
int64_t requestTimeout()
{
    auto &c = gbsignal::config::GetConfig();
    std::shared_lock lk(c.lock);
    int64_t t = c.GBOptionParam.RequestTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultRequestTimeout;
}
bool standardTalkVendor(const std::string &vendor)
{
    return vendor == "hikvision" || vendor == "tiandy tech" || vendor == "brakmont";
}
}  // namespace

bool TalkInviteSlot::Put(talkInviteRequest req)
{
    {
        std::lock_guard lk(m_mtx);
        if (m_full) return false;
        m_full = true;
        m_req = std::move(req);
    }
    m_cv.notify_all();
    return true;
}

bool TalkInviteSlot::Take(std::chrono::milliseconds timeout, talkInviteRequest *out)
{
    std::unique_lock lk(m_mtx);
    if (!m_cv.wait_for(lk, timeout, [this] { return m_full && !m_taken; })) return false;
    m_taken = true;
    *out = m_req;
    return true;
}

bool gbDeviceImpl::channelIsTalking(int64_t channelIndex) const
{
    std::shared_lock lk(m_mediaMtx);
    for (auto &[id, s] : m_sessions)
        if (s.param.PlayMode == svc::PlayMode::talk && s.param.ChannelID == channelIndex) return true;
    return false;
}

Error gbDeviceImpl::addTalkSession(mediaSession ms)
{
    bool list;
    {
        std::unique_lock lk(m_mediaMtx);
        if (m_sessions.count(ms.param.SessID)) return global::ErrSessionAlreadyExist;
        for (auto &[id, s] : m_sessions)
            if (s.param.PlayMode == svc::PlayMode::talk && s.param.ChannelID == ms.param.ChannelID)
                return global::ErrUnsupportedMultiTalk;
        ms.keepaliveTime = m_mgr.now();
        std::string id = ms.param.SessID;
        m_sessions[id] = std::move(ms);
        list = !m_mediaListed.exchange(true);
    }
    if (list) m_mgr.listForMedia(shared_from_this());
    return {};
}

Error gbDeviceImpl::SetTalkAddr(uint64_t tag, fw::MediaSessParam &param)
{
    if (channelIsTalking(param.ChannelID)) return global::ErrUnsupportedMultiTalk;
    RLock();
    std::string vendor = Info.Vendor;
    RUnlock();
    gbVideoChannel chn;
    Error err = findChannelByIDX(param.ChannelID, &chn);
    if (err.failed()) return err;
    return standardTalkVendor(vendor) ? standardTalk(tag, param, chn) : directTalk(tag, param, chn);
}

Error gbDeviceImpl::standardTalk(uint64_t tag, fw::MediaSessParam &param, const gbVideoChannel &chn)
{
    const char *name = "[gbDeviceImpl]standardTalk";
    std::string body = manscdp::EncodeBroadcastReq(tag, m_id, sipId(), chn.audioID);
    mediaSession ms;
    ms.param = param;
    ms.tagID = tag;
    ms.channelID = chn.id;
    ms.talkType = kStandardTalk;
    ms.broadcastMsgSN = tag;
    ms.audioID = chn.audioID;
    ms.acked = true;  // the device's call: it sends the ACK, not us
    auto slot = std::make_shared<TalkInviteSlot>();
    ms.talkInviteChan = slot;
    // In the table before the notice leaves, so that an INVITE overtaking
    // the notice's answer finds it.
    Error err = addTalkSession(ms);
    if (err.failed()) return err;
    err = sendMESSAGE(tag, body, true);
    if (err.failed()) {
        takeMediaSession(param.SessID, nullptr);
        return err;
    }
    log::Infof("%s tag:%llu,waiting for [Endpoint Broadcast and Invite+SDP],req:%s", name, ull(tag),
               manscdp::FilterCRLF(body).c_str());
    int64_t wait = requestTimeout();
    talkInviteRequest req;
    if (!slot->Take(std::chrono::seconds(wait), &req)) {
        // The channel is free again at once; an INVITE that slipped in as
        // the wait ended is declined rather than left ringing.
        takeMediaSession(param.SessID, nullptr);
        if (slot->Take(std::chrono::milliseconds(0), &req) && req.svc) req.svc->SendCallTerminate(req.did, req.cid);
        return svc::Errorf("wait for INVITE or Broadcast %lld seconds timeout", sll(wait));
    }
    auto decline = [&](const Error &why) {
        takeMediaSession(param.SessID, nullptr);
        if (req.svc) req.svc->SendCallTerminate(req.did, req.cid);
        log::Warnf("%s tag:%llu,did:%lld,cid:%lld,talk invite declined:%s", name, ull(tag), sll(req.did),
                   sll(req.cid), why.c_str());
        return why;
    };
    sdp::SDPContent offer;
    offer.FlowDirection = "recvonly";
    offer.SetupType = "passive";
    err = offer.DecodeTalk(tag, &req.body);
    if (err.failed()) return decline(err);
    {
        std::unique_lock lk(m_mediaMtx);
        auto it = m_sessions.find(param.SessID);
        if (it == m_sessions.end()) {
            lk.unlock();
            if (req.svc) req.svc->SendCallTerminate(req.did, req.cid);
            return global::ErrSessionNotExist;
        }
        it->second.did = req.did;
        it->second.cid = req.cid;
        it->second.tid = req.tid;
        it->second.talkSvr = req.svc;
        it->second.talkReqSDP = offer;
        it->second.hasTalkReqSDP = true;
    }
    param.ClientIP = offer.Caddr;
    param.ClientPort = offer.Mport;
    param.StreamTransportMode = "tcp";
    param.SetupType = "active";
    param.FlowDirection = offer.FlowDirection;
    param.SSRC = "0";
    param.AudioCode = offer.AudioCodec;
    param.RtpPayload = offer.AudioRtpPayload;
    return {};
}

Error gbDeviceImpl::directTalk(uint64_t tag, fw::MediaSessParam &param, const gbVideoChannel &chn)
{
    const char *name = "[gbDeviceImpl]directTalk";
    RLock();
    sip::EndpointSip peer{Info.DevicePort, Info.DeviceIP, chn.audioID};
    bool lan = m_networkType == "LAN";
    sip::LocalSip local = m_localSip;
    sip::Service *svc = m_sipSvr;
    RUnlock();
    if (!svc) return Error::New("no SIP service");
    std::string ourId = sipId();
    sdp::SDPContent s;
    s.Ouserame = ourId;
    s.Oaddr = s.Caddr = lan ? param.DUVAddr.InnerIP : param.DUVAddr.IP;
    s.Mport = param.DUVAddr.Port;
    s.MtransProto = "udp";
    s.FlowDirection = "sendrecv";
    s.SetupType = "passive";
    s.SsessName = "Talk";
    s.AudioCodec = "PCMA";
    s.AudioRtpPayload = 8;
    Error err = sdp::GenSSRC(svc::PlayMode::talk, ourId, &s.Yssrc);
    if (err.failed()) return err;
    std::string subject =
        svc::Sprintf("%s:%s,%s:2%09llu", chn.audioID.c_str(), getMediaSenderStreamSn(svc::PlayMode::live).c_str(), ourId.c_str(),
                     ull((m_mediaStreamSn.fetch_add(1) + 1) % 1000000000ULL));
    auto r = svc->SendInviteRequest(local, peer, subject, s.EncodeTalk(tag), true);
    if (r.err.failed()) return r.err;
    if (r.status != 200) return svc::Errorf("peer respond status:%lld", sll(r.status));
    log::Infof("%s tag:%llu,invite ok,did:%lld,cid:%lld,mode:%s", name, ull(tag), sll(r.did), sll(r.cid),
               svc::PlayModeText(param.PlayMode));
    mediaSession ms;
    ms.param = param;
    ms.did = r.did;
    ms.cid = r.cid;
    ms.tagID = tag;
    ms.channelID = chn.id;
    ms.talkType = kNonStandardTalk;
    ms.audioID = chn.audioID;
    // Only an audio section with a port and an address to send to is a
    // talk; anything else (a camera answering with its video only) is
    // acknowledged and ended at once, and the talk fails.
    err = s.DecodeTalk(tag, &r.body);
    if (err.failed()) {
        log::Warnf("%s tag:%llu,did:%lld,cid:%lld,answer unusable for talk:%s,send BYE", name, ull(tag), sll(r.did),
                   sll(r.cid), err.c_str());
        endCall(tag, ms);
        return err;
    }
    param.StreamTransportMode = s.MtransProto;
    param.SSRC = "0";
    param.FlowDirection = s.FlowDirection;
    param.ClientIP = s.Caddr;
    param.ClientPort = s.Mport;
    param.AudioCode = s.AudioCodec;
    param.RtpPayload = s.AudioRtpPayload;
    ms.param = param;
    err = addTalkSession(ms);
    if (err.failed()) {
        endCall(tag, ms);
        return err;
    }
    return {};
}

Error gbDeviceImpl::TalkStart(uint64_t tag, const std::string &sessionId)
{
    const char *name = "[gbDeviceImpl]TalkStart";
    mediaSession s;
    {
        std::shared_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        s = it->second;
    }
    if (s.talkType == kStandardTalk) {
        if (!s.hasTalkReqSDP || !s.talkSvr) return Error::New("talk INVITE not received");
        RLock();
        bool lan = m_networkType == "LAN";
        RUnlock();
        sdp::SDPContent a = s.talkReqSDP;
        a.Caddr = a.Oaddr = lan ? s.param.DUVAddr.InnerIP : s.param.DUVAddr.IP;
        a.Mport = s.param.DUVAddr.Port;
        a.Ouserame = s.audioID;
        a.SsessName = "Talk";
        a.FlowDirection = "sendrecv";
        a.MtransProto = "tcp";
        a.SetupType = "passive";
        auto r = s.talkSvr->SendInviteResponse(s.tid, a.EncodeTalk(tag));
        if (r.err.failed()) return r.err;
        log::Infof("%s tag:%llu,did:%lld,cid:%lld,tid:%lld send INVITE 200 OK", name, ull(tag), sll(s.did),
                   sll(s.cid), sll(s.tid));
        return {};
    }
    log::Infof("%s tag:%llu,send ACK start", name, ull(tag));
    if (!m_mediaSvr) return Error::New("no SIP service");
    Error err = m_mediaSvr->SendAck(s.did);
    if (err.ok()) {
        std::unique_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end()) it->second.acked = true;
    }
    return err;
}

Error gbDeviceImpl::TalkStop(const std::string &sessionId)
{
    const char *name = "[gbDeviceImpl]TalkStop";
    mediaSession s;
    {
        std::shared_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        s = it->second;
    }
    log::Infof("%s tag:%llu,send BYE start", name, ull(s.tagID));
    sip::Service *svc = s.talkSvr ? s.talkSvr : m_mediaSvr;
    if (!svc) return Error::New("no SIP service");
    if (s.talkType == kStandardTalk && (!s.hasTalkReqSDP || s.did == 0)) {
        // Nothing answered yet: the session is simply forgotten (and a
        // device INVITE still ringing is declined).
        takeMediaSession(sessionId, nullptr);
        if (s.cid) svc->SendCallTerminate(s.did, s.cid);
        log::Infof("%s tag:%llu,send BYE over and delete session", name, ull(s.tagID));
        return {};
    }
    if (!s.acked) svc->SendAck(s.did);  // a call is acknowledged before it is ended
    auto r = svc->SendBye(s.did, true);
    if (r.err.failed() || r.status != 200) {
        log::Warnf("%s tag:%llu,sess:%s send BYE fail:%s,statusCode:%lld", name, ull(s.tagID), sessionId.c_str(),
                   r.err.c_str(), sll(r.status));
        return svc::Errorf("%s,statusCode:%lld", r.err.failed() ? r.err.c_str() : "BYE refused", sll(r.status));
    }
    takeMediaSession(sessionId, nullptr);
    log::Infof("%s tag:%llu,send BYE over and delete session", name, ull(s.tagID));
    return {};
}

void gbDeviceImpl::handleInviteReq(sip::Service &svc, const sip::IncomingRequestMsg &msg)
{
    const char *name = "[mediaSessionManager]handleInviteReq";
    if (msg.Body.find("m=audio") == std::string::npos) {
        log::Warnf("%s dev:%s,received non-talk invite:%s", "[gbDeviceImpl]handleInviteReq", m_id.c_str(),
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return;
    }
    talkInviteRequest req{msg.Did, msg.Cid, msg.Tid, msg.Body, &svc};
    bool handed = false, found = false;
    {
        std::unique_lock lk(m_mediaMtx);
        for (auto &[id, s] : m_sessions) {
            if (s.param.PlayMode != svc::PlayMode::talk || !s.talkInviteChan) continue;
            found = true;  // a broadcast of this device (perhaps already called back)
            if (s.tid == 0 && s.talkInviteChan->Put(req)) {
                s.did = msg.Did;
                s.cid = msg.Cid;
                s.tid = msg.Tid;
                s.talkSvr = &svc;
                handed = true;
                break;
            }
        }
    }
    if (handed) return;
    if (found) {
        // One INVITE per broadcast: a second one is declined.
        svc.SendCallTerminate(msg.Did, msg.Cid);
        log::Warnf("%s dev:%s,did:%lld,cid:%lld,second talk invite declined", name, m_id.c_str(), sll(msg.Did),
                   sll(msg.Cid));
        return;
    }
    log::Warnf("%s dev:%s,invite msg:%s not belong to this device", name, m_id.c_str(),
               gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
}

void gbDeviceImpl::handleBroadcastResp(const sip::IncomingRequestMsg &msg)
{
    log::Infof("%s dev:%s,recv:%s", "[gbDeviceImpl]handleBroadcastResp", m_id.c_str(),
               gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
}

}  // namespace gb28181

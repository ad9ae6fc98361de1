// Replays of a device's own recordings: the INVITE with the "Playback"
// session name and the recorded range, the MANSRTSP controls carried in
// SIP INFO within the replay's call (pause, move, speed), the stop by BYE,
// and the device's end-of-file notice, after which the call is ended.
#include "gb_device.h"
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/global/errors.h"
#include "log/log.h"
#include "mansrtsp/mansrtsp_request.h"
#include "record_query.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
using svc::Error;

namespace {
using gbsignal::utils::ull;
using gbsignal::utils::sll;
}  // namespace

Error gbDeviceImpl::SetPlaybackAddr(uint64_t tag, fw::MediaSessParam &param)
{
    sdp::SDPContent s;
    s.SsessName = "Playback";
    if (!Unix14(param.StartTime, &s.TstartTime) || !Unix14(param.EndTime, &s.TendTime))
        return svc::Errorf("invalid time range %s-%s", param.StartTime.c_str(), param.EndTime.c_str());
    return setupStream(tag, param, s);
}

Error gbDeviceImpl::PlaybackCtrl(const fw::PlaybackCtrlParam &param)
{
    const char *name = "[gbDeviceImpl]PlaybackCtrl";
    mediaSession s;
    {
        std::shared_lock lk(m_mediaMtx);
        auto it = m_sessions.find(param.SessId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        s = it->second;
    }
    uint64_t cseq = fw::NewTag();
    std::string body;
    switch (param.CtrlType) {
    case fw::kPlaybackSkip: {
        std::string base = s.param.StartTime;
        RLock();
        bool dahua = Info.Vendor == "dahua";
        RUnlock();
        if (dahua) {
            // This maker counts positions from where its recording starts.
            std::string rec = m_recordAdjuster.getRecordStartTime(base);
            if (!rec.empty()) {
                log::Infof("tag:%llu,%s,baseTime:%s,queryStartTime:%s", ull(s.tagID), m_id.c_str(), rec.c_str(),
                           base.c_str());
                base = rec;
            }
        }
        log::Infof("%s tag:%llu,basetime:%s,startpos:%llu", name, ull(s.tagID), base.c_str(), ull(param.StartPos));
        int64_t baseUnix = 0;
        if (!Unix14(base, &baseUnix)) return svc::Errorf("invalid playback start time %s", base.c_str());
        uint64_t offset = 0;
        if (baseUnix >= 0 && param.StartPos > static_cast<uint64_t>(baseUnix))
            offset = param.StartPos - static_cast<uint64_t>(baseUnix);
        else if (param.StartPos < static_cast<uint64_t>(baseUnix))
            log::Warnf("%s tag:%llu,startpos:%llu before the replay's start, from its start", name, ull(s.tagID),
                       ull(param.StartPos));
        body = mansrtsp::SkipRequest(cseq, offset);
        break;
    }
    case fw::kPlaybackPause: body = mansrtsp::PauseRequest(cseq); break;
    case fw::kPlaybackSpeed: body = mansrtsp::ScaleRequest(cseq, param.Speed); break;
    case fw::kPlaybackStop: return playbackStop(s);
    default: return svc::Errorf("unknown playback control type:%lld", sll(param.CtrlType));
    }
    log::Infof("%s tag:%llu,sess:%s,request body:%s", name, ull(s.tagID), param.SessId.c_str(),
               mansrtsp::ForLog(body).c_str());
    if (!m_mediaSvr) return Error::New("no SIP service");
    auto r = m_mediaSvr->SendInfoRequest(s.did, body, true);
    if (r.err.failed()) return r.err;
    if (r.status != 200) return svc::Errorf("peer respond sip-status:%lld", sll(r.status));
    log::Infof("tag:%llu,respond body:%s", ull(s.tagID), manscdp::FilterCRLF(r.body).c_str());
    if (!r.body.empty()) {
        auto rr = mansrtsp::ParseRTSPResp(r.body);
        if (rr.code != 200) return svc::Errorf("peer respond rtsp-status:%lld,%s", sll(rr.code), rr.reason.c_str());
    }
    log::Infof("tag:%llu,success", ull(s.tagID));
    return {};
}

Error gbDeviceImpl::playbackStop(const mediaSession &s)
{
    return stopSession("[gbDeviceImpl]playbackStop", s.param.SessID);
}

bool gbDeviceImpl::endOfFile(uint64_t tag, int64_t did, const std::string &channelId)
{
    mediaSession s;
    {
        std::unique_lock lk(m_mediaMtx);
        auto chosen = m_sessions.end();
        size_t candidates = 0;
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->second.param.PlayMode != svc::PlayMode::vod) continue;
            if (did != 0 ? it->second.did == did : it->second.channelID == channelId) {
                chosen = it;
                ++candidates;
            }
        }
        if (candidates == 0) return false;
        if (candidates > 1) {
            // Several replays of one channel and no dialog to tell them
            // apart: none is ended on a guess; their keepalives decide.
            log::Warnf("%s tag:%llu,dev:%s,chn:%s,%zu replays,end of file not matched", "[gbDeviceImpl]endOfFile",
                       ull(tag), m_id.c_str(), channelId.c_str(), candidates);
            return true;
        }
        s = std::move(chosen->second);
        m_sessions.erase(chosen);
    }
    log::Infof("%s tag:%llu,dev:%s,sess:%s,end of file,send BYE", "[gbDeviceImpl]endOfFile", ull(tag), m_id.c_str(),
               s.param.SessID.c_str());
    endCall(tag, s);
    return true;
}

void deviceManager::handleMediaStatus(const sip::IncomingRequestMsg &msg, const std::shared_ptr<gbDeviceImpl> &dev,
                                      bool genuine)
{
    const char *name = "[deviceManager]handleMediaStatus";
    manscdp::MediaStatusNotify n;
    Error err = manscdp::DecodeMediaStatusNotify(msg.Body, &n);
    if (err.failed()) {
        log::Warnf("%s dev:%s,unmarshal [%s] fail:%s", name, msg.Username.c_str(),
                   manscdp::FilterCRLF(msg.Body).c_str(), err.c_str());
        return;
    }
    if (n.NotifyType != manscdp::kMediaStatusEndOfFile) {
        log::Infof("%s dev:%s,notifyType:%lld ignored", name, msg.Username.c_str(), sll(n.NotifyType));
        return;
    }
    uint64_t tag = n.Common.SN;
    if (msg.Did != 0) {
        // Inside the replay's call: the dialog names the session (the
        // sender is then the channel, not the device).
        for (auto &d : m_devices.Snapshot())
            if (d->endOfFile(tag, msg.Did, "")) return;
    } else if (dev && genuine) {
        if (dev->endOfFile(tag, 0, n.Common.DeviceID)) return;
    }
    log::Warnf("%s dev:%s,did:%lld,chn:%s,end of file matches no replay", name, msg.Username.c_str(), sll(msg.Did),
               n.Common.DeviceID.c_str());
}

}  // namespace gb28181

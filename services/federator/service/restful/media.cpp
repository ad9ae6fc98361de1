// Device methods: live media and talk.  Each turns one request into one
// operation of the platform's driver and its outcome into the reply.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "federator/service/restful/common.h"
#include "log/log.h"

namespace federator::restful {

namespace log = svc::log;

namespace {

struct MediaHead {
    std::string session_id;
    int64_t channel_index = 0, stream_id = 0;
    std::string inner_server_ip, server_ip;
    int64_t server_port = 0;
    std::string play_mode, start_time, end_time;
};

void readMedia(In p, MediaHead &h)
{
    p.Str("session_id", h.session_id);
    p.Int("channel_index", h.channel_index);
    p.Int("stream_id", h.stream_id);
    p.Str("inner_server_ip", h.inner_server_ip);
    p.Str("server_ip", h.server_ip);
    p.Int("server_port", h.server_port);
    p.Str("play_mode", h.play_mode);
    p.Str("start_time", h.start_time);
    p.Str("end_time", h.end_time);
}

// The receiver's address as the platform reaches it: the inner address for
// a platform on the LAN, the public one otherwise.
driver::Addr receiverFor(driver::Platform &pl, const MediaHead &h)
{
    driver::PlatformInfo *info = pl.GetPlatformInfo();
    const bool lan = info && info->Read().Network == "lan";
    return driver::Addr{lan ? h.inner_server_ip : h.server_ip, h.server_port};
}

// The skeleton of the session methods: decode, find, one call with the
// session id.  `ownText`: a failure carries the driver's text.
template <class Call>
ordered_json sessionMethod(const char *tag, const std::string &proto, const std::string &platformID,
                           const std::string &body, bool ownText, const char *resultKey, const ordered_json &result,
                           Call call)
{
    Req r;
    MediaHead h;
    if (!DecodeReq(body, r) || (readMedia(r.Param(), h), r.err.failed()))
        return DevReply("", "", kInvalidParam, "", resultKey, result);
    std::shared_ptr<driver::Platform> pl;
    Error err = FindPlatform(proto, platformID, pl);
    if (err.failed()) {
        log::Warnf("%s platform:%s find failed: %s", tag, platformID.c_str(), err.c_str());
        return DevReply(r, kPlatformNotExist, "", resultKey, result);
    }
    err = call(*pl, h);
    if (err.failed()) {
        log::Warnf("%s platform:%s sess:%s failed: %s", tag, platformID.c_str(), log::LogField(h.session_id).c_str(),
                   err.c_str());
        return DevReply(r, kDeviceNotSupport, ownText ? err.text() : "", resultKey, result);
    }
    return DevReply(r, kSuccess, "", resultKey, result);
}

// The skeleton of the address methods: decode, find the platform, then
// `call` fills the driver's request and answers.
template <class Call>
ordered_json addrMethod(const std::string &proto, const std::string &platformID, const std::string &body,
                        const char *resultKey, const ordered_json &empty, Call call)
{
    Req r;
    MediaHead h;
    if (!DecodeReq(body, r) || (readMedia(r.Param(), h), r.err.failed()))
        return DevReply("", "", kInvalidParam, "", resultKey, empty);
    std::shared_ptr<driver::Platform> pl;
    if (FindPlatform(proto, platformID, pl).failed()) return DevReply(r, kPlatformNotExist, "", resultKey, empty);
    return call(r, h, *pl);
}

}  // namespace

ordered_json setRealtimeAddr(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                             const std::string &body)
{
    const ordered_json result{{"trans_proto", ""}, {"ssrc", ""}};
    auto call = [&](const Req &r, const MediaHead &h, driver::Platform &pl) {
        driver::MediaSessParam p;
        p.PlatformID = platformID;
        p.DeviceID = deviceID;
        p.SessID = h.session_id;
        p.DUVAddr = receiverFor(pl, h);
        Error err = pl.SetRealtimeAddr(p);
        if (err.failed()) {
            log::Errorf("[api] platform:%s device:%s SetRealtimeAddr failed: %s", platformID.c_str(), deviceID.c_str(),
                        err.c_str());
            return DevReply(r, kDeviceNotSupport, "", "result", result);
        }
        return DevReply(r, kSuccess, "", "result",
                        ordered_json{{"trans_proto", p.StreamTransportMode}, {"ssrc", p.SSRC}});
    };
    return addrMethod(proto, platformID, body, "result", result, call);
}

ordered_json setTalkAddr(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                         const std::string &body)
{
    auto resultOf = [](const driver::MediaSessParam &p) {
        return ordered_json{{"client_addr", p.ClientIP},        {"client_port", p.ClientPort},
                            {"trans_proto", p.StreamTransportMode}, {"setup_type", p.SetupType},
                            {"flow_direction", p.FlowDirection}, {"ssrc", p.SSRC},
                            {"audio_codec", p.AudioCode},        {"rtp_payload", p.RtpPayload}};
    };
    const ordered_json empty = resultOf(driver::MediaSessParam());
    auto call = [&](const Req &r, const MediaHead &h, driver::Platform &pl) {
        driver::MediaSessParam p;
        p.PlatformID = platformID;
        p.DeviceID = deviceID;
        p.SessID = h.session_id;
        p.PlayMode = "talk";
        p.DUVAddr = receiverFor(pl, h);
        Error err = pl.SetTalkAddr(p);
        if (err.failed()) return DevReply(r, kDeviceNotSupport, err.text(), "result", empty);
        return DevReply(r, kSuccess, "", "result", resultOf(p));
    };
    return addrMethod(proto, platformID, body, "result", empty, call);
}

ordered_json playStart(const std::string &proto, const std::string &platformID, const std::string &,
                       const std::string &body)
{
    return sessionMethod("[api]playStart", proto, platformID, body, false, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.PlayStart(h.session_id); });
}

ordered_json reqIFrame(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                       const std::string &body)
{
    return sessionMethod("[api]reqIFrame", proto, platformID, body, false, nullptr, nullptr,
                         [&deviceID](driver::Platform &pl, const MediaHead &) { return pl.ReqIFrame(deviceID); });
}

ordered_json realtimeStop(const std::string &proto, const std::string &platformID, const std::string &,
                          const std::string &body)
{
    return sessionMethod("[api]realtimeStop", proto, platformID, body, false, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.RealtimeStop(h.session_id); });
}

ordered_json mediaKeepalive(const std::string &proto, const std::string &platformID, const std::string &,
                            const std::string &body)
{
    return sessionMethod("[api]mediaKeepalive", proto, platformID, body, false, "Result",
                         ordered_json{{"start_time", ""}},
                         [](driver::Platform &pl, const MediaHead &h) { return pl.Keepalive(h.session_id); });
}

ordered_json talkStart(const std::string &proto, const std::string &platformID, const std::string &,
                       const std::string &body)
{
    return sessionMethod("[api]talkStart", proto, platformID, body, true, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.TalkStart(h.session_id); });
}

ordered_json talkStop(const std::string &proto, const std::string &platformID, const std::string &,
                      const std::string &body)
{
    return sessionMethod("[api]talkStop", proto, platformID, body, true, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.TalkStop(h.session_id); });
}

// ---- playback and records ----

namespace {

constexpr int64_t kDay = 86400;
// A range that reaches further than this is refused: every day of it is one
// query to the lower platform, in sequence.
constexpr int64_t kMaxRecordDays = 31;

}  // namespace

ordered_json getRecordList(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                           const std::string &body)
{
    const ordered_json empty{{"totalPage", 0}, {"totalFile", 0}, {"cntFilePerPage", 0}, {"recordlist", nullptr}};
    Req r;
    std::string startText, endText;
    int64_t channel = 0, page = 0, perPage = 0;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("starttime", startText);
        p.Str("endtime", endText);
        p.Int("channelid", channel);
        p.Int("page", page);
        p.Int("cntFilePerPage", perPage);
    }
    if (r.err.failed()) return DevReply("", "", kInvalidParam, "", "result", empty);
    std::shared_ptr<driver::Platform> pl;
    if (FindPlatform(proto, platformID, pl).failed()) return DevReply(r, kPlatformNotExist, "", "result", empty);
    int64_t start = 0, end = 0;
    if (!utils::ParseTime14UTC(startText, start) || !utils::ParseTime14UTC(endText, end)) {
        log::Warnf("[api] platform:%s record range [%s-%s] does not read", platformID.c_str(),
                   log::LogField(startText).c_str(), log::LogField(endText).c_str());
        return DevReply(r, kInvalidParam, "", "result", empty);
    }
    const int64_t span = end - start;
    int64_t windows = span / kDay + (span % kDay != 0 ? 1 : 0);
    if (span < 0) windows = 1;
    if (windows > kMaxRecordDays) {
        log::Warnf("[api] platform:%s record range of %lld days refused", platformID.c_str(), (long long)windows);
        return DevReply(r, kInvalidParam, "", "result", empty);
    }
    std::vector<driver::RecordFile> files;
    for (int64_t i = 0; i < windows; ++i) {
        const int64_t ws = start + i * kDay;
        const int64_t we = std::min(ws + kDay, end);
        const std::string a = utils::FormatTime14UTC(ws), b = utils::FormatTime14UTC(we);
        driver::RecordsList list;
        Error err = pl->GetRecordList(deviceID, a, b, list);
        if (err.failed()) {
            log::Warnf("%s platform:%s idx:%lld, sub-query time[%s-%s] record fail, err:%s", "[api]getRecordList",
                       platformID.c_str(), (long long)i, a.c_str(), b.c_str(), err.c_str());
            continue;
        }
        if (list.Files.empty()) {
            log::Infof("%s platform:%s idx:%lld sub-query time[%s-%s] NOT EXIST record", "[api]getRecordList",
                       platformID.c_str(), (long long)i, a.c_str(), b.c_str());
            continue;
        }
        for (driver::RecordFile &f : list.Files) {
            bool dup = false;
            for (const driver::RecordFile &g : files) dup = dup || (g.StartTime == f.StartTime && g.EndTime == f.EndTime);
            if (dup) {
                log::Infof("%s platform:%s idx:%lld sub-query time[%s-%s] duplication[%s:%s] record",
                           "[api]getRecordList", platformID.c_str(), (long long)i, a.c_str(), b.c_str(),
                           f.StartTime.c_str(), f.EndTime.c_str());
                continue;
            }
            files.push_back(std::move(f));
        }
    }
    if (files.empty()) return DevReply(r, kRecordNotExist, "", "result", empty);
    driver::SortRecordFiles(files);
    ordered_json list = ordered_json::array();
    for (const driver::RecordFile &f : files) {
        list.push_back(ordered_json{{"date", f.StartTime.size() >= 8 ? f.StartTime.substr(0, 8) : ""},
                                    {"filename", f.FileName},
                                    {"fullpath", ""},
                                    {"type", f.RecordType},
                                    {"channelid", channel},
                                    {"starttime", f.StartTime},
                                    {"endtime", f.EndTime}});
    }
    const int64_t n = static_cast<int64_t>(files.size());
    return DevReply(r, kSuccess, "", "result",
                    ordered_json{{"totalPage", 1}, {"totalFile", n}, {"cntFilePerPage", n}, {"recordlist", list}});
}

ordered_json setPlaybackAddr(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                             const std::string &body)
{
    ordered_json empty{{"trans_proto", ""}, {"start_time", ""}, {"ssrc", ""}};
    auto call = [&](const Req &r, const MediaHead &h, driver::Platform &pl) {
        driver::MediaSessParam p;
        p.PlatformID = platformID;
        p.DeviceID = deviceID;
        p.SessID = h.session_id;
        p.StartTime = h.start_time;
        p.EndTime = h.end_time;
        p.PlayMode = h.play_mode;
        p.DUVAddr = receiverFor(pl, h);
        Error err = pl.SetPlaybackAddr(p);
        if (err.failed()) return DevReply(r, kDeviceNotSupport, err.text(), "Result", empty);
        return DevReply(r, kSuccess, "", "Result",
                        ordered_json{{"trans_proto", p.StreamTransportMode},
                                     {"start_time", p.StartTime},
                                     {"ssrc", p.SSRC}});
    };
    return addrMethod(proto, platformID, body, "Result", empty, call);
}

ordered_json getRTSPAddr(const std::string &proto, const std::string &platformID, const std::string &deviceID,
                         const std::string &body)
{
    ordered_json empty{{"rtsp_url", ""}, {"play_mode", ""}, {"rtsp_transport", ""}};
    auto call = [&](const Req &r, const MediaHead &h, driver::Platform &pl) {
        driver::MediaSessParam p;
        p.PlatformID = platformID;
        p.DeviceID = deviceID;
        p.SessID = h.session_id;
        p.StreamID = h.stream_id;
        p.PlayMode = h.play_mode;
        p.StartTime = h.start_time;
        p.EndTime = h.end_time;
        Error err = pl.GetRtspAddr(p);
        if (err.failed()) return DevReply(r, kDeviceNotSupport, err.text(), "result", empty);
        return DevReply(r, kSuccess, "", "result",
                        ordered_json{{"rtsp_url", p.RTSPUrl},
                                     {"play_mode", h.play_mode},
                                     {"rtsp_transport", p.Transport}});
    };
    return addrMethod(proto, platformID, body, "result", empty, call);
}

ordered_json playbackStop(const std::string &proto, const std::string &platformID, const std::string &,
                          const std::string &body)
{
    return sessionMethod("[api]playbackStop", proto, platformID, body, true, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.PlaybackStop(h.session_id); });
}

ordered_json playbackPause(const std::string &proto, const std::string &platformID, const std::string &,
                           const std::string &body)
{
    return sessionMethod("[api]playbackPause", proto, platformID, body, true, nullptr, nullptr,
                         [](driver::Platform &pl, const MediaHead &h) { return pl.PlaybackPause(h.session_id); });
}

ordered_json playbackSpeed(const std::string &proto, const std::string &platformID, const std::string &,
                           const std::string &body)
{
    Req probe;
    std::string speed;
    if (DecodeReq(body, probe)) probe.Param().Str("speed", speed);
    return sessionMethod("[api]playbackSpeed", proto, platformID, body, true, nullptr, nullptr,
                         [&speed](driver::Platform &pl, const MediaHead &h) {
                             return pl.PlaybackSpeed(h.session_id, speed);
                         });
}

ordered_json playbackSkip(const std::string &proto, const std::string &platformID, const std::string &,
                          const std::string &body)
{
    Req probe;
    std::string startPos;
    if (DecodeReq(body, probe)) probe.Param().Str("start_pos", startPos);
    return sessionMethod("[api]playbackSkip", proto, platformID, body, true, nullptr, nullptr,
                         [&startPos](driver::Platform &pl, const MediaHead &h) -> Error {
                             char *end = nullptr;
                             errno = 0;
                             long long pos = strtoll(startPos.c_str(), &end, 10);
                             if (startPos.empty() || !end || *end || errno == ERANGE)
                                 return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax",
                                                    log::LogField(startPos).c_str());
                             int64_t s = 0;
                             // start_time is the session's start as the caller gave
                             // it, a wall-clock time of the server's zone.
                             if (!utils::ParseTime14Local(h.start_time, s))
                                 return svc::Errorf("start_time \"%s\" is not a time",
                                                    log::LogField(h.start_time).c_str());
                             return pl.PlaybackSkip(h.session_id, static_cast<int64_t>(pos) - s);
                         });
}

}  // namespace federator::restful

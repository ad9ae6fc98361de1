// Replay and download of the recordings kept on a device: set-up with the
// recorded range, the replay controls, and the end of a download.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "gbsignal/service/restful/call.h"
#include "gbsignal/service/restful/handlers.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

struct VodParam {
    CommonParam common;
    std::string playMode, innerIP, serverIP, startTime, endTime;
    int64_t serverPort = 0;
    void read(Fields &param)
    {
        common.read(param);
        param.Str("play_mode", playMode);
        param.Str("inner_server_ip", innerIP);
        param.Str("server_ip", serverIP);
        param.Int("server_port", serverPort);
        param.Str("start_time", startTime);
        param.Str("end_time", endTime);
    }
    std::string describe() const
    {
        return svc::Sprintf("{CommonParam:%s PlayMode:%s InnerServerIP:%s ServerIP:%s ServerPort:%lld StartTime:%s "
                            "EndTime:%s}",
                            common.describe().c_str(), playMode.c_str(), innerIP.c_str(), serverIP.c_str(),
                            (long long)serverPort, startTime.c_str(), endTime.c_str());
    }
};

// set_playback_addr and set_download_addr differ only in the operation and
// in their log lines.
Reply setVodAddr(const char *name, bool download, const Driver &driver, const std::string &deviceId,
                 const std::string &body)
{
    Call c(name, deviceId, body);
    VodParam p;
    Json result = das_addr_result(false);
    result["trans_proto"] = "";
    result["start_time"] = "";
    result["ssrc"] = "";
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
        }))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::MediaSessParam m;
    m.ChannelID = p.common.channel_index;
    m.SessID = p.common.session_id;
    m.PlayMode = svc::PlayMode::vod;  // both replay and download; play_mode is only logged
    m.StartTime = p.startTime;
    m.EndTime = p.endTime;
    m.DUVAddr = {p.innerIP, p.serverIP, p.serverPort};
    Error err = download ? dev->SetDownloadAddr(tag, m) : dev->SetPlaybackAddr(tag, m);
    if (err.failed()) {
        if (download)
            log::Errorf("%s tag:%llu,dev:%s,req:%s,fail:%s", name, (unsigned long long)tag, deviceId.c_str(),
                        p.describe().c_str(), err.c_str());
        else
            log::Errorf("%s tag:%llu,dev:%s,mode:%s,req:%s,fail:%s", name, (unsigned long long)tag, deviceId.c_str(),
                        p.playMode.c_str(), p.describe().c_str(), err.c_str());
        if (err.text() == global::ErrPlaybackExceedMaxLimit.text()) c.error.errorcode = 5;
        c.error.message = err.text();
        return c.reply(&result);
    }
    c.ok();
    result = das_addr_result(true);
    result["trans_proto"] = m.StreamTransportMode;
    result["start_time"] = m.StartTime;
    result["ssrc"] = m.SSRC;
    if (download)
        log::Infof("%s tag:%llu,dev:%s,chn:%lld,sess:%s,resp:%s ok", name, (unsigned long long)tag, deviceId.c_str(),
                   (long long)p.common.channel_index, p.common.session_id.c_str(), result.dump().c_str());
    else
        log::Infof("%s tag:%llu,mode:%s,resp:%s ok", name, (unsigned long long)tag, p.playMode.c_str(),
                   result.dump().c_str());
    return c.reply(&result);
}

// Decimal digits as an unsigned 64-bit number: 0 for an empty or
// non-numeric text, the largest value for one beyond the range.
uint64_t read_start_pos(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return ULLONG_MAX;
    return v;
}

}  // namespace

Reply setPlaybackAddr(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return setVodAddr("[api]setPlaybackAddr", false, driver, deviceId, body);
}

Reply setDownloadAddr(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return setVodAddr("[api]setDownloadAddr", true, driver, deviceId, body);
}

Reply downloadStop(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return SessionOp("[api]downloadStop", driver, deviceId, body,
                     [](framework::Device &d, const std::string &s) { return d.DownloadStop(s); }, true);
}

Reply playbackCtrl(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]playbackCtrl", deviceId, body);
    CommonParam p;
    std::string startPos, speed, startTime, endTime;
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
            param.Str("start_pos", startPos);
            param.Str("speed", speed);
            param.Str("start_time", startTime);
            param.Str("end_time", endTime);
        })) {
        c.error.message.clear();  // these controls answer an unreadable body without a text
        return c.reply();
    }
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply();
    framework::PlaybackCtrlParam k;
    k.ChannelID = p.channel_index;
    k.SessId = p.session_id;
    k.StartPos = read_start_pos(startPos);
    k.Speed = speed;
    k.StartTime = startTime;
    k.EndTime = endTime;
    const std::string &m = c.method;
    if (m == "playback_pause" || m == "playback_cache_pause")
        k.CtrlType = framework::kPlaybackPause;
    else if (m == "playback_skip")
        k.CtrlType = framework::kPlaybackSkip;
    else if (m == "playback_stop")
        k.CtrlType = framework::kPlaybackStop;
    else if (m == "playback_speed" || m == "playback_cache_speed")
        k.CtrlType = framework::kPlaybackSpeed;
    else {
        c.error.message = "unknown playback control " + m;
        return c.reply();
    }
    Error err = dev->PlaybackCtrl(k);
    if (err.failed()) {
        log::Errorf("%s method:%s,sess:%s,fail:%s", c.name, m.c_str(), p.session_id.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s method:%s,sess:%s ok", c.name, m.c_str(), p.session_id.c_str());
    c.ok();
    return c.reply();
}

}  // namespace gbsignal::restful

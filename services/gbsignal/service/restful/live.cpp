// The live-view session methods.
#include <functional>

#include "gbsignal/config/config.h"
#include "gbsignal/global/errors.h"
#include "gbsignal/service/restful/call.h"
#include "gbsignal/service/restful/handlers.h"
#include "gbsignal/service/restful/json_in.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "utils/json_fields.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

Reply setRealtimeAddr(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]setRealtimeAddr", deviceId, body);
    CommonParam p;
    std::string playMode, innerIP, serverIP;
    int64_t serverPort = 0;
    Json result = das_addr_result(false);
    result["trans_proto"] = "";
    result["ssrc"] = "";
    if (!c.read(
            [&](Fields &f) {
                Fields param = f.Obj("param");
                p.read(param);
                param.Str("play_mode", playMode);
                param.Str("inner_server_ip", innerIP);
                param.Str("server_ip", serverIP);
                param.Int("server_port", serverPort);
            },
            "%s dev:%s body:%s,err:%s"))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::MediaSessParam m;
    m.ChannelID = p.channel_index;
    m.SessID = p.session_id;
    m.PlayMode = svc::PlayMode::live;  // whatever play_mode says: this method sets up live view
    m.StreamID = p.stream_id;
    m.DUVAddr = {innerIP, serverIP, serverPort};
    Error err = dev->SetRealtimeAddr(tag, m);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,sess:%s,mode:%s fail:%s", c.name, (unsigned long long)tag,
                    deviceId.c_str(), (long long)p.channel_index, p.session_id.c_str(), playMode.c_str(),
                    err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    c.ok();
    result = das_addr_result(true);
    result["trans_proto"] = m.StreamTransportMode;
    result["ssrc"] = m.SSRC;
    log::Infof("%s success,tag:%llu,mode:%s resp:%s", c.name, (unsigned long long)tag, playMode.c_str(),
               result.dump().c_str());
    return c.reply(&result);
}

Reply playStart(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return SessionOp("[api]playStart", driver, deviceId, body,
                      [](framework::Device &d, const std::string &s) { return d.PlayStart(s); }, false);
}

Reply reqIFrame(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return SessionOp("[api]reqIFrame", driver, deviceId, body,
                      [](framework::Device &d, const std::string &s) { return d.ReqIFrame(s); }, false);
}

Reply realtimeStop(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    return SessionOp("[api]realtimeStop", driver, deviceId, body,
                      [](framework::Device &d, const std::string &s) { return d.RealtimeStop(s); }, true);
}

Reply stopAllMediaConnect(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]stopAllMediaConnect", deviceId, body);
    if (!c.read([](Fields &) {}, "%s dev:%s%.0s err:%s")) return c.reply();
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%.0s,err:%s")) return c.reply();
    uint64_t tag = framework::NewTag();
    Error err = dev->MediaAllClose(tag);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,fail:%s", c.name, (unsigned long long)tag, deviceId.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev:%s ok", c.name, (unsigned long long)tag, deviceId.c_str());
    c.ok();
    return c.reply();
}

Reply mediaKeepalive(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]mediaKeepalive", deviceId, body);
    CommonParam p;
    std::string start, end;
    Json result;
    result["start_time"] = "";
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
            param.Str("start_time", start);
            param.Str("end_time", end);
        }))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply(&result);
    framework::MediaKeepaliveParam k{p.session_id, start};
    Error err = dev->MediaKeepalive(k);
    if (err.failed()) {
        log::Errorf("%s dev:%s,sess:%s fail:%s", c.name, deviceId.c_str(), p.session_id.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    c.ok();
    result["start_time"] = k.RecordStartTime;
    log::Debugf("%s dev:%s,req:%s,resp:%s ok", c.name, deviceId.c_str(), p.describe().c_str(),
                result.dump().c_str());
    return c.reply(&result);
}

Reply batchMediaKeepalive(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]batchMediaKeepalive", deviceId, body);
    struct Entry {
        std::string session_id, play_mode, device_id;
        int64_t channel_index = 0;
        bool hasVod = false;
        std::string vodStart;
    };
    std::vector<Entry> entries;
    Json result;
    result["session_list"] = nullptr;
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            std::string ip, port, idc;
            param.Str("das_ip", ip);
            param.Str("das_port", port);
            param.Str("das_idc_id", idc);
            const nlohmann::json *list = param.Array("session_list");
            if (!list) return;
            for (const auto &e : *list) {
                Fields ef(&e, "session_list");
                Entry en;
                ef.Str("session_id", en.session_id);
                ef.Str("play_mode", en.play_mode);
                ef.Str("device_id", en.device_id);
                ef.Int("channel_index", en.channel_index);
                std::string status, st;
                ef.Str("session_status", status);
                ef.Str("start_time", st);
                const nlohmann::json *vod = e.is_object() ? svc::utils::FindMember(e, "vod") : nullptr;
                if (vod && !vod->is_null()) {
                    Fields vf = ef.Obj("vod");
                    std::string vs, ve;
                    vf.Str("start_time", vs);
                    vf.Str("end_time", ve);
                    en.hasVod = true;
                    en.vodStart = vs;
                }
                if (ef.Err().failed()) param.Fail(ef.Err().text());
                entries.push_back(en);
            }
        }))
        return c.reply(&result);
    if (entries.empty()) log::Warnf("%s len(req.Param.Sessions) = 0", c.name);
    Json list = entries.empty() ? Json(nullptr) : Json::array();
    for (const auto &en : entries) {
        Json r;
        r["session_id"] = en.session_id;
        r["play_mode"] = en.play_mode;
        r["device_id"] = en.device_id;
        r["channel_index"] = en.channel_index;
        std::shared_ptr<framework::Device> dev;
        Error err = driver ? driver->FindDevice(en.device_id, dev) : global::ErrDeviceNotExist;
        if (err.failed()) {
            log::Warnf("%s sess:%s,dev:%s,err:%s", c.name, en.session_id.c_str(), en.device_id.c_str(), err.c_str());
            r["session_status"] = "CLOSED";
        } else if (!en.hasVod) {
            log::Warnf("%s sess:%s param Vod==nil invalid", c.name, en.session_id.c_str());
            r["session_status"] = "CLOSED";
        } else {
            framework::MediaKeepaliveParam k{en.session_id, en.vodStart};
            err = dev->MediaKeepalive(k);
            if (err.failed()) {
                log::Errorf("%s dev:%s,sess:%s fail:%s", c.name, en.device_id.c_str(), en.session_id.c_str(),
                            err.c_str());
                r["session_status"] = "CLOSED";
            } else {
                r["session_status"] = "OK";
                r["start_time"] = k.RecordStartTime;
            }
        }
        list.push_back(r);
    }
    result["session_list"] = list;
    c.ok();
    return c.reply(&result);
}

}  // namespace gbsignal::restful

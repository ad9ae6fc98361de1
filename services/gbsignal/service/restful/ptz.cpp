// The PTZ methods: move, focus and iris, presets, zoom into a rectangle, the
// guard (home) position and patrols.  Each turns its request into one PTZ
// parameter record and one device operation.
#include <map>
#include "gbsignal/utils/log_ints.h"

#include "gbsignal/service/restful/call.h"
#include "gbsignal/service/restful/handlers.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

using gbsignal::utils::sll;
using gbsignal::utils::ull;

int64_t typeOf(const std::map<std::string, int64_t> &table, const std::string &method, int64_t otherwise)
{
    auto it = table.find(method);
    return it == table.end() ? otherwise : it->second;
}

}  // namespace

Reply ptzMoveOrFI(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    static const std::map<std::string, int64_t> kTypes = {
        {"ptz_move_start", 0}, {"ptz_move_stop", 1}, {"ptz_fi_start", 2}, {"ptz_fi_stop", 3}};
    Call c("[api]ptzMoveOrFI", deviceId, body);
    int64_t chn = 0, pan = 0, tilt = 0, zoom = 0, focus = 0, iris = 0;
    if (!c.read([&](Fields &f) {
            Fields p = f.Obj("param");
            p.Int("channelid", chn);
            p.Int("panLeft", pan);
            p.Int("tiltUp", tilt);
            p.Int("zoomIn", zoom);
            p.Int("focusFar", focus);
            p.Int("irisOpen", iris);
        }))
        return c.reply();
    std::string what = svc::Sprintf("{ChannelID:%lld PanLeft:%lld TiltUp:%lld ZoomIn:%lld FocusFar:%lld IrisOpen:%lld}",
                                    sll(chn), sll(pan), sll(tilt), sll(zoom), sll(focus), sll(iris));
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, what)) return c.reply();
    uint64_t tag = framework::NewTag();
    framework::PTZMoveFICtrlParam p;
    p.Type = typeOf(kTypes, c.method, -1);
    p.ChannelID = chn;
    if (p.Type == 0) {
        p.Pan = pan;
        p.Tilt = tilt;
        p.Zoom = zoom;
    } else if (p.Type == 2) {
        p.Focus = focus;
        p.Iris = iris;
    }
    Error err = dev->PTZMoveFICtrl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,method:%s,dev:%s,chn:%lld fail:%s", c.name, ull(tag), c.method.c_str(),
                    deviceId.c_str(), sll(chn), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,method:%s,dev:%s,chn:%lld ok", c.name, ull(tag), c.method.c_str(), deviceId.c_str(),
               sll(chn));
    c.ok();
    return c.reply();
}

Reply ptzPresetControl(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    static const std::map<std::string, int64_t> kTypes = {
        {"ptz_preset_set", 5}, {"ptz_preset_delete", 7}, {"ptz_preset_locate", 8}};
    Call c("[api]ptzPresetControl", deviceId, body);
    framework::PTZPresetCtrlParam p;
    if (!c.read([&](Fields &f) {
            Fields q = f.Obj("param");
            q.Int("channelid", p.ChannelID);
            q.Int("presetno", p.PresetNo);
            q.Str("name", p.PresetName);
            q.Int("movespeed", p.MoveSpeed);
        }))
        return c.reply();
    std::string what = svc::Sprintf("{ChannelID:%lld PresetNo:%lld Name:%s MoveSpeed:%lld}", sll(p.ChannelID),
                                    sll(p.PresetNo), p.PresetName.c_str(), sll(p.MoveSpeed));
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, what)) return c.reply();
    uint64_t tag = framework::NewTag();
    p.Type = typeOf(kTypes, c.method, -1);
    Error err = dev->PTZPresetCtrl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,method:%s,dev:%s,chn:%lld fail:%s", c.name, ull(tag), c.method.c_str(),
                    deviceId.c_str(), sll(p.ChannelID), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,method:%s,dev:%s,chn:%lld ok", c.name, ull(tag), c.method.c_str(), deviceId.c_str(),
               sll(p.ChannelID));
    c.ok();
    return c.reply();
}

Reply ptzPresetGet(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]ptzPresetGet", deviceId, body);
    int64_t chn = 0;
    Json result;
    result["presetsList"] = nullptr;
    if (!c.read([&](Fields &f) { f.Obj("param").Int("channelid", chn); })) return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, svc::Sprintf("{ChannelID:%lld}", sll(chn)))) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::PTZPresetList list;
    Error err = dev->PTZQueryPresets(tag, chn, list);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld fail:%s", c.name, ull(tag), deviceId.c_str(), sll(chn), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    Json items = Json::array();
    for (auto &i : list.Presets) {
        Json item;
        item["presetno"] = i.PresetNo;
        item["name"] = i.PresetName;
        items.push_back(std::move(item));
    }
    result["presetsList"] = std::move(items);
    log::Infof("%s tag:%llu,dev:%s,chn:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(chn));
    c.ok();
    return c.reply(&result);
}

Reply ptzZoomZone(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]ptzZoomZone", deviceId, body);
    framework::PTZZoomZoneParam p;
    if (!c.read([&](Fields &f) {
            Fields q = f.Obj("param");
            q.Int("channelid", p.ChannelID);
            q.Int("cmd", p.Cmd);
            Fields z = q.Obj("zoneinfo");
            z.Int("x", p.X);
            z.Int("y", p.Y);
            z.Int("w", p.W);
            z.Int("h", p.H);
            // The picture's width is its width and its height its height.
            z.Int("videoWidth", p.VideoWidth);
            z.Int("videoHeight", p.VideoHeight);
        }))
        return c.reply();
    std::string what = svc::Sprintf("{ChannelID:%lld Zoneinfo:{X:%lld Y:%lld W:%lld H:%lld VideoWidth:%lld "
                                    "VideoHeight:%lld} Cmd:%lld}",
                                    sll(p.ChannelID), sll(p.X), sll(p.Y), sll(p.W), sll(p.H), sll(p.VideoWidth),
                                    sll(p.VideoHeight), sll(p.Cmd));
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, what)) return c.reply();
    uint64_t tag = framework::NewTag();
    Error err = dev->PTZZoomZoneCtrl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,req:%s,fail:%s", c.name, ull(tag), deviceId.c_str(),
                    sll(p.ChannelID), utils::LoggableBody(body).c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev:%s,chn:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(p.ChannelID));
    c.ok();
    return c.reply();
}

Reply ptzGuardControl(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    static const std::map<std::string, int64_t> kTypes = {
        {"ptz_guard_set", 10}, {"ptz_guard_action", 11}, {"ptz_guard_pause", 12}};
    Call c("[api]ptzGuardControl", deviceId, body);
    framework::PTZGuardParam p;
    if (!c.read([&](Fields &f) {
            Fields q = f.Obj("param");
            q.Int("channelid", p.ChannelID);
            q.Int("preset", p.PresetNo);
            q.Int("stayseconds", p.StaySecond);
            q.Bool("bstart", p.Enable);
        }))
        return c.reply();
    std::string what = svc::Sprintf("{ChannelID:%lld Preset:%lld StaySeconds:%lld BStart:%s}", sll(p.ChannelID),
                                    sll(p.PresetNo), sll(p.StaySecond), p.Enable ? "true" : "false");
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, what)) return c.reply();
    uint64_t tag = framework::NewTag();
    p.Type = typeOf(kTypes, c.method, 9);
    Error err = dev->PTZGuardCtrl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,method:%s,fail:%s", c.name, ull(tag), deviceId.c_str(),
                    sll(p.ChannelID), c.method.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev:%s,chn:%lld,method:%s ok", c.name, ull(tag), deviceId.c_str(), sll(p.ChannelID),
               c.method.c_str());
    c.ok();
    return c.reply();
}

Reply ptzPatrolControl(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    static const std::map<std::string, int64_t> kTypes = {
        {"ptz_patrol_create", 13},   {"ptz_patrol_delete", 14},           {"ptz_patrol_add_node", 17},
        {"ptz_patrol_del_node", 18}, {"ptz_patrol_set_stay_seconds", 19}, {"ptz_patrol_set_speed", 20},
        {"ptz_patrol_locate", 21},   {"ptz_patrol_stop", 22}};
    Call c("[api]ptzPatrolControl", deviceId, body);
    framework::PTZPatrolCtrlParam p;
    Json result;
    result["patrolid"] = 0;
    if (!c.read([&](Fields &f) {
            Fields q = f.Obj("param");
            q.Int("channelid", p.ChannelID);
            q.Int("patrolid", p.PatrolId);
            q.Int("presetno", p.PresetNo);
            q.Int("staySeconds", p.StaySecond);
            q.Int("presetindex", p.PresetIndex);
            q.Int("speed", p.Speed);
        }))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%s,err:%s")) return c.reply(&result);
    auto it = kTypes.find(c.method);
    if (it == kTypes.end()) {
        c.error.message = "This method isn't support";
        return c.reply(&result);
    }
    uint64_t tag = framework::NewTag();
    p.Type = it->second;
    Error err = dev->PTZPatrolCtrl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,method:%s fail:%s", c.name, ull(tag), deviceId.c_str(),
                    sll(p.ChannelID), c.method.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    result["patrolid"] = p.PatrolId;
    log::Infof("%s tag:%llu,dev:%s,chn:%lld,method:%s ok", c.name, ull(tag), deviceId.c_str(), sll(p.ChannelID),
               c.method.c_str());
    c.ok();
    return c.reply(&result);
}

Reply ptzPatrolGet(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]ptzPatrolGet", deviceId, body);
    int64_t chn = 0, patrol = 0;
    Json result;
    result["patrolsList"] = nullptr;
    if (!c.read(
            [&](Fields &f) {
                Fields q = f.Obj("param");
                q.Int("channelid", chn);
                q.Int("patrolid", patrol);
            },
            "%s %s %s unmarshal fail %s"))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%s,err:%s")) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::PTZPatrolList list;
    Error err = dev->PTZQueryPatrols(tag, chn, patrol, list);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,patrol:%lld fail:%s", c.name, ull(tag), deviceId.c_str(), sll(chn),
                    sll(patrol), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    Json patrols = Json::array();
    for (auto &pt : list.Patrols) {
        Json item;
        item["patrolid"] = pt.PatrolId;
        item["bStart"] = pt.Started;
        item["speed"] = pt.Speed;
        Json presets = Json::array();
        for (auto &[no, pr] : pt.PresetList) {
            Json e;
            e["presetno"] = pr.PresetNo;
            e["name"] = pr.Name;
            e["staySeconds"] = pr.StaySecond;
            presets.push_back(std::move(e));
        }
        item["preset"] = std::move(presets);
        patrols.push_back(std::move(item));
    }
    result["patrolsList"] = std::move(patrols);
    log::Infof("%s tag:%llu,dev:%s,chn:%lld,patrol:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(chn),
               sll(patrol));
    c.ok();
    return c.reply(&result);
}

}  // namespace gbsignal::restful

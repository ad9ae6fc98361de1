// Device methods: PTZ, presets, patrols and guard.  Most become one
// PTZControl record with a type code; the preset list, guard and patrol
// methods call their own driver operations.
#include "federator/service/restful/common.h"
#include "log/log.h"

namespace federator::restful {

namespace log = svc::log;

const char *const kPTZMethodNames[22] = {
    "ptz_ability_get",     "ptz_move_stat_get",   "ptz_move_start",      "ptz_move_stop",
    "ptz_fi_start",        "ptz_fi_stop",         "ptz_zoom_zone",       "ptz_preset_set",
    "ptz_presets_get",     "ptz_preset_locate",   "ptz_preset_delete",   "ptz_guard_get",
    "ptz_guard_set",       "ptz_guard_action",    "ptz_patrols_get",     "ptz_patrol_add_node",
    "ptz_patrol_del_node", "ptz_patrol_create",   "ptz_patrol_delete",   "ptz_patrol_set_stay_seconds",
    "ptz_patrol_locate",   "ptz_patrol_stop",
};

namespace {

// Every member a PTZ request may carry (absent ones stay 0).
struct PTZReq {
    int64_t channelid = 0, panLeft = 0, tiltUp = 0, zoomIn = 0, focusFar = 0, irisOpen = 0;
    int64_t x = 0, y = 0, w = 0, h = 0, videoWidth = 0, videoHeight = 0, cmd = 0;
    int64_t presetno = 0, movespeed = 0, preset = 0, stayseconds = 0, patrolid = 0, staySeconds = 0;
    int64_t presetindex = 0, speed = 0;
    std::string name;
    bool bstart = false;
};

void readPTZ(In p, PTZReq &q)
{
    p.Int("channelid", q.channelid);
    p.Int("panLeft", q.panLeft);
    p.Int("tiltUp", q.tiltUp);
    p.Int("zoomIn", q.zoomIn);
    p.Int("focusFar", q.focusFar);
    p.Int("irisOpen", q.irisOpen);
    In z = p.Obj("zoneinfo");
    z.Int("x", q.x);
    z.Int("y", q.y);
    z.Int("w", q.w);
    z.Int("h", q.h);
    z.Int("videoWidth", q.videoWidth);
    z.Int("videoHeight", q.videoHeight);
    p.Int("cmd", q.cmd);
    p.Int("presetno", q.presetno);
    p.Str("name", q.name);
    p.Int("movespeed", q.movespeed);
    p.Int("preset", q.preset);
    // "stayseconds" (guard) and "staySeconds" (patrols) differ in case only;
    // keys match without case, so both read the same member.
    p.Int("stayseconds", q.stayseconds);
    q.staySeconds = q.stayseconds;
    p.Bool("bstart", q.bstart);
    p.Int("patrolid", q.patrolid);
    p.Int("presetindex", q.presetindex);
    p.Int("speed", q.speed);
}

// The PTZControl record of a PTZ-family method (false: not one).
bool controlFor(const std::string &m, const PTZReq &q, driver::PTZControl &c)
{
    if (m == "ptz_move_start") {
        c.Type = driver::kPTZMove;
        c.Pan = q.panLeft;
        c.Tilt = q.tiltUp;
        c.Zoom = q.zoomIn;
    } else if (m == "ptz_move_stop") {
        c.Type = driver::kPTZStop;
    } else if (m == "ptz_fi_start") {
        c.Type = driver::kPTZFocusIris;
        c.Focus = q.focusFar;
        c.Iris = q.irisOpen;
    } else if (m == "ptz_fi_stop") {
        c.Type = driver::kPTZFocusIrisStop;
    } else if (m == "ptz_zoom_zone") {
        c.Type = driver::kPTZZoomZone;
        c.X = q.x;
        c.Y = q.y;
        c.W = q.w;
        c.H = q.h;
        c.VideoWidth = q.videoWidth;
        c.VideoHeight = q.videoHeight;
        c.ZoomZoneCmd = q.cmd == 192 ? driver::kPTZDragZoomIn : driver::kPTZDragZoomOut;
    } else if (m == "ptz_preset_set") {
        c.Type = driver::kPTZPresetSet;
        c.PresetNo = q.presetno;
        c.PresetName = q.name;
    } else if (m == "ptz_preset_delete") {
        c.Type = driver::kPTZPresetDelete;
        c.PresetNo = q.presetno;
    } else if (m == "ptz_preset_locate") {
        c.Type = driver::kPTZPresetLocate;
        c.PresetNo = q.presetno;
        c.PresetMoveSpeed = q.movespeed;
    } else if (m == "ptz_patrol_locate") {
        c.Type = driver::kPTZPatrolStart;
        c.PatrolIndex = q.patrolid;
    } else if (m == "ptz_patrol_stop") {
        c.Type = driver::kPTZPatrolStop;
        c.PatrolIndex = q.patrolid;
    } else {
        return false;
    }
    return true;
}

bool isPatrol(const std::string &m) { return m.rfind("ptz_patrol", 0) == 0; }

ordered_json ptzMethod(const std::string &name, const std::string &proto, const std::string &platformID,
                       const std::string &deviceID, const std::string &body)
{
    // The two fixed answers read nothing and ask no driver.
    if (name == "ptz_ability_get") {
        return DevReply("ptz_ability_get", "", Code{0, ""}, "", "result",
                        ordered_json{{"max_preset", 255}, {"max_patrol", 255}, {"max_trail", 255}, {"max_task", 255}});
    }
    if (name == "ptz_move_stat_get")
        return DevReply("ptz_move_stat_get", "", kSuccess, "", "result", ordered_json{{"movespeed", 100}});

    const char *resultKey = nullptr;
    ordered_json empty;
    if (name == "ptz_presets_get") {
        resultKey = "result";
        empty = ordered_json{{"presetsList", ordered_json::array()}};
    } else if (name == "ptz_guard_get") {
        resultKey = "result";
        empty = ordered_json{{"preset", 0}, {"stayseconds", 0}, {"bstart", false}};
    } else if (name == "ptz_patrols_get") {
        resultKey = "result";
        empty = ordered_json{{"patrolsList", ordered_json::array()}};
    } else if (name == "ptz_patrol_create") {
        resultKey = "result";
        empty = ordered_json{{"patrolid", 0}};
    }
    const int64_t task = utils::GetTaskid();
    Req r;
    PTZReq q;
    if (!DecodeReq(body, r) || (readPTZ(r.Param(), q), r.err.failed()))
        return DevReply("", "", kInvalidParam, "", resultKey, empty);
    log::Infof("[api] %lld %s platform:%s device:%s recv:%s", (long long)task, name.c_str(), platformID.c_str(),
               deviceID.c_str(), log::LogField(body).c_str());
    std::shared_ptr<driver::Platform> pl;
    if (FindPlatform(proto, platformID, pl).failed()) return DevReply(r, kPlatformNotExist, "", resultKey, empty);
    const Code ok = isPatrol(name) ? Code{0, ""} : kSuccess;
    auto failed = [&](const Error &err, const Code &code) {
        log::Errorf("[api] %lld %s platform:%s device:%s failed: %s", (long long)task, name.c_str(), platformID.c_str(),
                    deviceID.c_str(), err.c_str());
        return DevReply(r, code, "", resultKey, empty);
    };

    driver::PTZControl c;
    if (name == "ptz_preset_set" && controlFor(name, q, c)) {
        // The number the preset is kept under is answered: the caller's
        // later locate and delete must name that one.
        int64_t stored = 0;
        Error err = pl->SetPreset(task, deviceID, c, stored);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        return DevReply(r, ok, "", "result", ordered_json{{"presetno", stored}});
    }
    if (controlFor(name, q, c)) {
        Error err = pl->PTZControl(task, deviceID, c);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        return DevReply(r, ok, "", resultKey, empty);
    }
    if (name == "ptz_presets_get") {
        driver::PresetList list;
        Error err = pl->QueryPresetList(task, deviceID, list);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        ordered_json items = ordered_json::array();
        for (const driver::PresetInfo &p : list.PresetInfos)
            items.push_back(ordered_json{{"presetno", p.Index}, {"name", p.Name}});
        return DevReply(r, ok, "", resultKey, ordered_json{{"presetsList", items}});
    }
    if (name == "ptz_guard_get") {
        driver::PtzGuardInfo g;
        Error err = pl->GetGuardInfo(task, deviceID, g);
        if (err.failed()) return failed(err, kGuardNotExist);
        return DevReply(r, ok, "", resultKey,
                        ordered_json{{"preset", g.PresetIndex}, {"stayseconds", g.WaitTime}, {"bstart", g.Enable}});
    }
    if (name == "ptz_guard_set" || name == "ptz_guard_action") {
        driver::HomePositionCtl h;
        h.ResetTime = q.stayseconds;
        h.PresetIndex = q.preset;
        h.ActionType = q.bstart ? 1 : 0;
        // The method of the request, not of the table, decides.
        Error err = r.method == "ptz_guard_set" ? pl->HomePositionSave(task, deviceID, h)
                                                : pl->HomePosition(task, deviceID, h);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        return DevReply(r, ok, "", resultKey, empty);
    }
    if (name == "ptz_patrols_get") {
        driver::PatrolList list;
        Error err = pl->QueryPatrolList(task, deviceID, q.patrolid, list);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        ordered_json items = ordered_json::array();
        for (const driver::PatrolInfo &p : list.PatrolInfos) {
            ordered_json presets = nullptr;
            for (const driver::PresetInfo &s : p.PresetList) {
                if (presets.is_null()) presets = ordered_json::array();
                presets.push_back(ordered_json{{"presetno", s.Index}, {"name", s.Name}, {"staySeconds", s.StaySeconds}});
            }
            items.push_back(ordered_json{
                {"patrolid", p.Index}, {"bStart", p.Status == "start"}, {"speed", 0}, {"preset", presets}});
        }
        return DevReply(r, ok, "", resultKey, ordered_json{{"patrolsList", items}});
    }
    if (name == "ptz_patrol_create") {
        int64_t id = 0;
        Error err = pl->AddPatrol(task, deviceID, q.channelid, id);
        if (err.failed()) return failed(err, kDeviceNotSupport);
        return DevReply(r, ok, "", resultKey, ordered_json{{"patrolid", id}});
    }
    driver::PatrolInfo p;
    p.Index = q.patrolid;
    Error err;
    if (name == "ptz_patrol_add_node") {
        p.PresetList.push_back(driver::PresetInfo{q.presetno, "", q.staySeconds});
        err = pl->AddPresetToPatrol(task, deviceID, p);
    } else if (name == "ptz_patrol_del_node") {
        p.PresetList.push_back(driver::PresetInfo{q.presetindex, "", 0});
        err = pl->DelPresetToPatrol(task, deviceID, p);
    } else if (name == "ptz_patrol_delete") {
        err = pl->DelPatrol(task, deviceID, p);
    } else if (name == "ptz_patrol_set_stay_seconds") {
        p.StaySeconds = q.staySeconds;
        err = pl->SetPatrolStaySeconds(task, deviceID, p);
    } else {
        err = Error::New("unknown ptz method");
    }
    if (err.failed()) return failed(err, kDeviceNotSupport);
    return DevReply(r, ok, "", resultKey, empty);
}

}  // namespace

DeviceMethod PTZMethod(const std::string &name)
{
    return [name](const std::string &proto, const std::string &platformID, const std::string &deviceID,
                  const std::string &body) { return ptzMethod(name, proto, platformID, deviceID, body); };
}

}  // namespace federator::restful

#include "ptz.h"

#include <algorithm>
#include <cstdlib>

#include "federator/utils/utils.h"
#include "log/log.h"
#include "wrapper/answer_reader.h"

namespace federator::nvxpro {

namespace log = svc::log;
using nlohmann::json;

namespace {

constexpr const char *kTag = "[ptz]";

// One REST call judged the usual way: the client's error as it is, a
// non-zero result code as the platform's text (the session time-out also
// logs the client in again).
Error call(OpenAPIWrapper &w, int64_t task, const char *name, const std::string &method, const std::string &path,
           const json *req, json &resp)
{
    int64_t code = 0;
    Error err = w.Call(task, method, path, req, resp, true, &code);
    if (err.failed() && code != 0) err = Error::New(ResultCodeText(code));
    const std::string reqText = req ? req->dump() : std::string("-");
    const std::string respText = resp.is_null() ? std::string("null") : resp.dump();
    if (err.failed())
        log::Errorf("[%lld] %s %s %s req:%s resp:%s failed: %s", (long long)task, name, method.c_str(), path.c_str(),
                    reqText.c_str(), respText.c_str(), err.c_str());
    else
        log::Infof("[%lld] %s %s %s req:%s resp:%s success", (long long)task, name, method.c_str(), path.c_str(),
                   reqText.c_str(), respText.c_str());
    return err;
}

int64_t numberOf(const std::string &text)
{
    if (text.empty()) return 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    return (end && *end == '\0') ? (int64_t)v : 0;
}

std::string corner(int64_t x, int64_t y) { return std::to_string(x) + "," + std::to_string(y); }

json pointsJSON(const std::vector<CruisePoint> &points)
{
    json out = json::array();
    for (const CruisePoint &p : points)
        out.push_back({{"presetIndex", p.presetIndex}, {"dwellTime", p.dwellTime}, {"speed", p.speed}});
    return out;
}

// A new point's speed, and the speed a patrol point is given when the
// platform left it without one.
constexpr int64_t kPointSpeed = 10;

}  // namespace

std::string PTZSpeed(int64_t v)
{
    v = std::clamp<int64_t>(v < 0 ? -v : v, 0, 255);
    return std::to_string((int64_t)(10.0 * (double)v) / 255);
}

Error BuildPTZRequest(const driver::PTZControl &c, PTZRequest &r)
{
    r = PTZRequest{};
    switch (c.Type) {
    case driver::kPTZMove: {
        static const int64_t byDirection[] = {2, 3, 4, 7, 5, 6, 9, 8, 0};
        int64_t d = c.ParseEightDirectionPTZCmd();
        r.controlCode = d >= 0 && d <= 8 ? byDirection[d] : 0;
        if (c.Zoom > 0) r.controlCode = 23;
        else if (c.Zoom < 0) r.controlCode = 24;
        r.controlPara1 = "2";
        r.controlPara2 = PTZSpeed(std::max({std::llabs(c.Pan), std::llabs(c.Tilt), std::llabs(c.Zoom)}));
        return Error();
    }
    case driver::kPTZStop:
    case driver::kPTZFocusIrisStop:
        r.controlCode = 1;
        return Error();
    case driver::kPTZFocusIris:
        if (c.Focus != 0) {
            r.controlCode = c.Focus > 0 ? 26 : 25;
            r.controlPara2 = PTZSpeed(c.Focus);
        }
        if (c.Iris != 0) {
            r.controlCode = c.Iris > 0 ? 21 : 22;
            r.controlPara2 = PTZSpeed(c.Iris);
        }
        r.controlPara1 = "2";
        return Error();
    case driver::kPTZZoomZone: {
        const double x = (double)c.X + 2047, y = 2047 - (double)c.Y;
        const int64_t left = (int64_t)((x - 0.5 * (double)c.W) * 352 / 4094);
        const int64_t top = (int64_t)((y - 0.5 * (double)c.H) * 288 / 4094);
        const int64_t right = (int64_t)((x + 0.5 * (double)c.W) * 352 / 4094);
        const int64_t bottom = (int64_t)((y + 0.5 * (double)c.H) * 288 / 4094);
        r.controlCode = 31;
        r.controlPara1 = corner(left, top);
        r.controlPara2 = corner(right, bottom);
        if (c.ZoomZoneCmd == driver::kPTZDragZoomOut) std::swap(r.controlPara1, r.controlPara2);
        return Error();
    }
    case driver::kPTZPresetLocate:
        r.controlCode = 11;
        r.controlPara1 = std::to_string(c.PresetNo);
        return Error();
    case driver::kPTZPatrolStart:
        r.controlCode = 12;
        r.controlPara1 = std::to_string(c.PatrolIndex);
        return Error();
    case driver::kPTZPatrolStop:
        r.controlCode = 13;
        return Error();
    default:
        return svc::Errorf("unknown ptz type:%lld", (long long)c.Type);
    }
}

CameraCodes SplitCameraCode(const std::string &code)
{
    CameraCodes c;
    c.full = code;
    size_t hash = code.rfind('#');
    if (hash != std::string::npos) {
        c.bare = code.substr(0, hash);
        c.domain = code.substr(hash + 1);
    }
    return c;
}

// ---- REST ----

Error RestPTZControl(OpenAPIWrapper &w, int64_t task, const std::string &cameraCode, const PTZRequest &r)
{
    json req = {{"cameraCode", cameraCode},
                {"controlCode", r.controlCode},
                {"controlPara1", r.controlPara1},
                {"controlPara2", r.controlPara2}};
    json resp;
    return call(w, task, "PTZControl", "POST", "/device/ptzcontrol", &req, resp);
}

Error RestGetPresetList(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t &presetNum,
                        std::vector<driver::PresetInfo> &out)
{
    out.clear();
    presetNum = 0;
    json resp;
    Error err = call(w, task, "GetPresetList", "GET",
                     "/device/ptzpresetlist/" + EscapeQueryComponent(c.bare) + "/" + EscapeQueryComponent(c.domain), nullptr, resp);
    if (err.failed()) return err;
    AnswerReader r;
    r.num(resp, "ptzPresetNum", presetNum);
    if (const json *l = r.list(resp, {"ptzPresetInfoList", "ptzPresetInfo"})) {
        for (const json &e : *l) {
            driver::PresetInfo p;
            r.num(e, "presetIndex", p.Index);
            r.str(e, "presetName", p.Name);
            out.push_back(std::move(p));
        }
    }
    return r.err;
}

Error RestAddPreset(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t presetNo, const std::string &name,
                    int64_t &stored)
{
    stored = 0;
    int64_t num = 0;
    std::vector<driver::PresetInfo> list;
    Error err = RestGetPresetList(w, task, c, num, list);
    if (err.failed()) return err;
    for (const driver::PresetInfo &p : list) {
        if (p.Index == presetNo) {
            log::Warnf("%lld %s device:%s#%s index:%lld exist", (long long)task, "AddPreset", c.bare.c_str(),
                       c.domain.c_str(), (long long)presetNo);
            return Error::New("index exist");
        }
    }
    json req = {{"cameraCode", c.bare + "#" + c.domain}, {"presetName", name}};
    json resp;
    err = call(w, task, "AddPreset", "POST", "/ptz/presetposition/v1.0", &req, resp);
    if (err.failed()) return err;
    AnswerReader r;
    r.num(resp, "presetIndex", stored);
    return r.err;
}

Error RestDelPreset(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t presetNo)
{
    json resp;
    return call(w, task, "DelPreset", "DELETE",
                "/ptz/presetposition/" + EscapeQueryComponent(c.bare) + "/" + EscapeQueryComponent(c.domain) + "/" + std::to_string(presetNo) +
                    "/v1.0",
                nullptr, resp);
}

Error RestGetPatrolList(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t number,
                        std::vector<CruiseDetail> &out)
{
    out.clear();
    const std::string query = "?domainCode=" + EscapeQueryComponent(c.domain) + "&cameraCode=" + EscapeQueryComponent(c.bare);
    json resp;
    Error err = call(w, task, "GetPatrolList", "GET", "/video/gruiseTrackList/v1.0" + query, nullptr, resp);
    if (err.failed()) return err;
    AnswerReader r;
    const json *tracks = r.list(resp, {"cruiseTrackList", "cruiseTracks"});
    if (r.err.failed()) return r.err;
    if (!tracks) return Error();
    for (const json &t : *tracks) {
        CruiseDetail d;
        int64_t type = 0;
        AnswerReader tr;
        tr.str(t, "cruiseNo", d.cruiseNo);
        tr.str(t, "name", d.name);
        tr.num(t, "cruiseType", type);
        tr.num(t, "cruiseStatus", d.cruiseStatus);
        if (tr.err.failed()) continue;
        d.number = numberOf(d.cruiseNo);
        if (number != -1 && number != d.number) continue;
        if (type != 1) {
            log::Warnf("%lld %s cruiseTrack type:%lld ignore", (long long)task, "GetPatrolList", (long long)type);
            continue;
        }
        json detail;
        int64_t code = 0;
        // A track whose details do not read is left out (no re-login).
        Error derr = w.Call(task, "GET", "/video/gruiseTrack/v1.0" + query + "&cruiseNo=" + EscapeQueryComponent(d.cruiseNo),
                            nullptr, detail, false, &code);
        if (derr.failed()) {
            log::Errorf("%lld %s cruiseNo:%s detail read failed: %s", (long long)task, "GetPatrolList",
                        d.cruiseNo.c_str(), derr.c_str());
            continue;
        }
        AnswerReader dr;
        if (const json *info = dr.at(detail, {"cruiseInfo"})) {
            std::string name;
            dr.str(*info, "name", name);
            if (!name.empty()) d.name = name;
            if (const json *pts = dr.list(*info, {"cruisePoints"})) {
                for (const json &p : *pts) {
                    CruisePoint cp;
                    dr.num(p, "presetIndex", cp.presetIndex);
                    dr.num(p, "dwellTime", cp.dwellTime);
                    dr.num(p, "speed", cp.speed);
                    d.points.push_back(cp);
                }
            }
        }
        if (dr.err.failed()) {
            log::Errorf("%lld %s cruiseNo:%s detail does not read: %s", (long long)task, "GetPatrolList",
                        d.cruiseNo.c_str(), dr.err.c_str());
            continue;
        }
        out.push_back(std::move(d));
    }
    return Error();
}

Error RestAddPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t &number)
{
    number = 0;
    int64_t num = 0;
    std::vector<driver::PresetInfo> presets;
    Error err = RestGetPresetList(w, task, c, num, presets);
    if (err.failed()) return err;
    if (num <= 0 || presets.empty()) return Error::New("preset empty, can not create patrol");
    json req = {{"domainCode", c.domain},
                {"cameraCode", c.bare},
                {"name", std::to_string(utils::GetTaskid())},
                {"cruiseType", 1},
                {"cruisePoints", pointsJSON({{presets.front().Index, 30, kPointSpeed}})}};
    json resp;
    err = call(w, task, "AddPatrol", "POST", "/video/gruiseTrack/v1.0", &req, resp);
    if (err.failed()) return err;
    AnswerReader r;
    std::string no;
    r.str(resp, "cruiseNo", no);
    number = numberOf(no);
    return r.err;
}

Error RestSetPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const CruiseDetail &d)
{
    json req = {{"domainCode", c.domain}, {"cameraCode", c.bare},       {"cruiseNo", d.cruiseNo},
                {"name", d.name},         {"cruiseType", 1},            {"cruisePoints", pointsJSON(d.points)}};
    json resp;
    return call(w, task, "SetPatrol", "PUT", "/video/gruiseTrack/v1.0", &req, resp);
}

Error RestDelPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const std::string &cruiseNo)
{
    json req = {{"domainCode", c.domain}, {"cameraCode", c.bare}, {"cruiseType", 1}, {"cruiseNo", cruiseNo}};
    json resp;
    return call(w, task, "DelPatrol", "DELETE", "/video/gruiseTrack/v1.0", &req, resp);
}

Error RestGetGuardInfo(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, GuardPosition &out)
{
    out = GuardPosition{};
    json resp;
    Error err = call(w, task, "GetGuardInfo", "GET",
                     "/ptz/guardposition/" + EscapeQueryComponent(c.bare) + "/" + EscapeQueryComponent(c.domain) + "/v1.0", nullptr, resp);
    if (err.failed()) return err;
    AnswerReader r;
    if (const json *g = r.at(resp, {"guardPosInfo"})) {
        r.num(*g, "presetIndex", out.presetIndex);
        r.num(*g, "enableGuardPosition", out.enable);
        r.num(*g, "waitTime", out.waitTime);
    }
    return r.err;
}

Error RestSetGuardInfo(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const GuardPosition &g)
{
    json req = {{"cameraCode", c.bare + "#" + c.domain},
                {"guardPosInfo",
                 {{"presetIndex", g.presetIndex}, {"enableGuardPosition", g.enable}, {"waitTime", g.waitTime}}}};
    json resp;
    return call(w, task, "SetGuardInfo", "POST", "/ptz/guardposition/v1.0", &req, resp);
}

Error RestRebootDevice(OpenAPIWrapper &w, int64_t task, const CameraCodes &c)
{
    json req = {{"deviceCode", c.bare + "#" + c.domain}, {"rebootType", 0}};
    json resp;
    return call(w, task, "RebootDevice", "POST", "/device/deviceReboot/v1.0", &req, resp);
}

// ---- platform layer ----

PlatformControl::PlatformControl(OpenAPIWrapper &wrapper, std::shared_ptr<PlatformResources> resources,
                                 std::shared_ptr<const MediaPlatform> platform, std::shared_ptr<void> owner)
    : m_owner(std::move(owner)), m_wrapper(wrapper), m_res(std::move(resources)), m_platform(std::move(platform))
{
}

Error PlatformControl::resolve(int64_t task, const std::string &digest, CameraCodes &out)
{
    const std::string platformID = m_platform->Info().PlatformID;
    DeviceRecord d;
    if (!m_res->findDevice(platformID, digest, d)) {
        log::Errorf("%lld platform:%s device:%s not exist", (long long)task, platformID.c_str(), digest.c_str());
        return Error::New("devIdx not exist");
    }
    out = SplitCameraCode(m_res->CameraCodeOf(digest));
    return Error();
}

std::shared_ptr<std::mutex> PlatformControl::cameraLock(const std::string &digest)
{
    std::lock_guard<std::mutex> g(m_locksLock);
    // Locks no change holds any more are dropped as new ones are made.
    for (auto it = m_cameraLocks.begin(); it != m_cameraLocks.end();)
        it = it->second.expired() ? m_cameraLocks.erase(it) : std::next(it);
    auto &slot = m_cameraLocks[digest];
    std::shared_ptr<std::mutex> m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    return m;
}

Error PlatformControl::PTZControl(int64_t task, const std::string &digest, const driver::PTZControl &c)
{
    if (c.Type == driver::kPTZPresetSet) {
        int64_t stored = 0;
        return AddPreset(task, digest, c, stored);
    }
    if (c.Type == driver::kPTZPresetDelete) return DelPreset(task, digest, c);
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    PTZRequest r;
    err = BuildPTZRequest(c, r);
    if (err.failed()) {
        log::Errorf("%lld platform:%s device:%s invalid ptz type:%lld", (long long)task,
                    m_platform->Info().PlatformID.c_str(), digest.c_str(), (long long)c.Type);
        return err;
    }
    err = RestPTZControl(m_wrapper, task, codes.full, r);
    if (err.failed())
        log::Errorf("%lld %s platform:%s dev:[%s] fail,req[{controlCode:%lld controlPara1:%s controlPara2:%s}],err:%s",
                    (long long)task, kTag, m_platform->Info().PlatformID.c_str(), digest.c_str(),
                    (long long)r.controlCode, r.controlPara1.c_str(), r.controlPara2.c_str(), err.c_str());
    return err;
}

Error PlatformControl::AddPreset(int64_t task, const std::string &digest, const driver::PTZControl &c,
                                 int64_t &stored)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    auto lock = cameraLock(digest);
    std::lock_guard<std::mutex> g(*lock);
    err = RestAddPreset(m_wrapper, task, codes, c.PresetNo, c.PresetName, stored);
    if (err.failed()) log::Errorf("%lld %s failed:%s", (long long)task, "AddPreset", err.c_str());
    else
        log::Infof("%lld AddPreset device:%s asked:%lld stored:%lld", (long long)task, digest.c_str(),
                   (long long)c.PresetNo, (long long)stored);
    return err;
}

Error PlatformControl::DelPreset(int64_t task, const std::string &digest, const driver::PTZControl &c)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    err = RestDelPreset(m_wrapper, task, codes, c.PresetNo);
    if (err.failed()) log::Errorf("%lld %s failed:%s", (long long)task, "DelPreset", err.c_str());
    return err;
}

Error PlatformControl::QueryPresetList(int64_t task, const std::string &digest, driver::PresetList &out)
{
    out = driver::PresetList{};
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    int64_t num = 0;
    err = RestGetPresetList(m_wrapper, task, codes, num, out.PresetInfos);
    if (err.failed()) log::Errorf("%lld %s failed:%s", (long long)task, "QueryPresetList", err.c_str());
    return err;
}

Error PlatformControl::QueryPatrolList(int64_t task, const std::string &digest, int64_t number, driver::PatrolList &out)
{
    out = driver::PatrolList{};
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    std::vector<CruiseDetail> tracks;
    err = RestGetPatrolList(m_wrapper, task, codes, number, tracks);
    if (err.failed()) return err;
    for (const CruiseDetail &d : tracks) {
        driver::PatrolInfo p;
        p.Index = d.number;
        p.Status = d.cruiseStatus != 0 ? "start" : "stop";
        for (const CruisePoint &cp : d.points) p.PresetList.push_back(driver::PresetInfo{cp.presetIndex, "", cp.dwellTime});
        out.PatrolInfos.push_back(std::move(p));
    }
    return Error();
}

Error PlatformControl::AddPatrol(int64_t task, const std::string &digest, int64_t &number)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    auto lock = cameraLock(digest);
    std::lock_guard<std::mutex> g(*lock);
    err = RestAddPatrol(m_wrapper, task, codes, number);
    if (err.failed()) log::Errorf("%lld %s failed:%s", (long long)task, "AddPatrol", err.c_str());
    return err;
}

template <class Change>
Error PlatformControl::changePatrol(int64_t task, const std::string &digest, int64_t number, const char *notFound,
                                    Change change)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    auto lock = cameraLock(digest);
    std::lock_guard<std::mutex> g(*lock);
    std::vector<CruiseDetail> tracks;
    err = RestGetPatrolList(m_wrapper, task, codes, number, tracks);
    if (err.failed()) {
        log::Errorf("%lld %s read patrol %lld failed:%s", (long long)task, kTag, (long long)number, err.c_str());
        return err;
    }
    if (tracks.empty()) return notFound ? Error::New(notFound) : svc::Errorf("patrolIndex:%lld not exist", (long long)number);
    CruiseDetail &d = tracks.front();
    err = change(codes, d);
    if (err.failed())
        log::Errorf("%lld %s patrol:{cruiseNo:%s name:%s points:%s} write failed:%s", (long long)task, kTag,
                    d.cruiseNo.c_str(), d.name.c_str(), pointsJSON(d.points).dump().c_str(), err.c_str());
    return err;
}

Error PlatformControl::DelPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p)
{
    return changePatrol(task, digest, p.Index, nullptr, [&](const CameraCodes &codes, CruiseDetail &d) {
        // The patrol found is the one removed (with -1, the first listed).
        return RestDelPatrol(m_wrapper, task, codes, d.cruiseNo);
    });
}

Error PlatformControl::AddPresetToPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p)
{
    if (p.PresetList.empty()) return Error::New("invliad param");
    const driver::PresetInfo add = p.PresetList.front();
    return changePatrol(task, digest, p.Index, "patrolList empty", [&](const CameraCodes &codes, CruiseDetail &d) {
        d.points.push_back(CruisePoint{add.Index, add.StaySeconds, kPointSpeed});
        return RestSetPatrol(m_wrapper, task, codes, d);
    });
}

Error PlatformControl::DelPresetToPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p)
{
    if (p.PresetList.empty()) return Error::New("invliad param");
    const int64_t drop = p.PresetList.front().Index;
    return changePatrol(task, digest, p.Index, nullptr, [&](const CameraCodes &codes, CruiseDetail &d) {
        d.points.erase(std::remove_if(d.points.begin(), d.points.end(),
                                      [drop](const CruisePoint &cp) { return cp.presetIndex == drop; }),
                       d.points.end());
        return RestSetPatrol(m_wrapper, task, codes, d);
    });
}

Error PlatformControl::SetPatrolStaySeconds(int64_t task, const std::string &digest, const driver::PatrolInfo &p)
{
    return changePatrol(task, digest, p.Index, nullptr, [&](const CameraCodes &codes, CruiseDetail &d) {
        for (CruisePoint &cp : d.points) cp.dwellTime = p.StaySeconds;
        return RestSetPatrol(m_wrapper, task, codes, d);
    });
}

Error PlatformControl::GetGuardInfo(int64_t task, const std::string &digest, driver::PtzGuardInfo &out)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    GuardPosition g;
    err = RestGetGuardInfo(m_wrapper, task, codes, g);
    if (err.failed()) return err;
    out.PresetIndex = g.presetIndex;
    out.WaitTime = g.waitTime;
    out.Enable = g.enable != 0;
    return Error();
}

Error PlatformControl::HomePositionSave(int64_t task, const std::string &digest, const driver::HomePositionCtl &h)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    auto lock = cameraLock(digest);
    std::lock_guard<std::mutex> g(*lock);
    // Written switched on or off as the caller asks.
    return RestSetGuardInfo(m_wrapper, task, codes,
                            GuardPosition{h.PresetIndex, h.ActionType == 1 ? 1 : 0, h.ResetTime});
}

Error PlatformControl::HomePosition(int64_t task, const std::string &digest, const driver::HomePositionCtl &h)
{
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    if (h.ActionType == 2) {
        auto lock = cameraLock(digest);
        std::lock_guard<std::mutex> g(*lock);
        return RestSetGuardInfo(m_wrapper, task, codes, GuardPosition{h.PresetIndex, 0, h.ResetTime});
    }
    if (h.ActionType != 0 && h.ActionType != 1) return Error();
    auto lock = cameraLock(digest);
    std::lock_guard<std::mutex> g(*lock);
    GuardPosition stored;
    err = RestGetGuardInfo(m_wrapper, task, codes, stored);
    if (err.failed()) {
        log::Errorf("%lld %s GetGuardInfo failed:%s", (long long)task, kTag, err.c_str());
        return err;
    }
    stored.enable = h.ActionType == 1 ? 1 : 0;
    return RestSetGuardInfo(m_wrapper, task, codes, stored);
}

Error PlatformControl::RebootDevice(const std::string &digest)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid[%lld] recv reboot platform: %s device: %s", (long long)task,
               m_platform->Info().PlatformID.c_str(), digest.c_str());
    CameraCodes codes;
    Error err = resolve(task, digest, codes);
    if (err.failed()) return err;
    return RestRebootDevice(m_wrapper, task, codes);
}

}  // namespace federator::nvxpro

// Steering the cameras of one vendor platform: PTZ movement, focus and
// iris, zoom into a rectangle, presets (go to, store, delete, list),
// patrols ("cruise tracks": an ordered list of presets with dwell times,
// kept by the platform as a whole), the guard position and the reboot.
//
// The platform numbers a stored preset itself: the number it chose is
// answered.  A patrol is changed by reading it and writing all of it back,
// its name and the speeds of its points kept; changes of one camera's
// presets, patrols and guard position run one at a time, so that two
// changes at once do not write back each other's copy.
//
// Threads: the HTTP tasks call any operation at any time; only the
// per-camera locks are state, and no platform lock is held across a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "federator/service/driver/driver.h"
#include "media.h"
#include "resource.h"
#include "wrapper/open_api_wrapper.h"

namespace federator::nvxpro {

// ---- request texts ----

// The vendor's control code and its two parameters for a PTZ command
// ("unknown ptz type:%d" for a type it has no code for; preset store and
// delete are operations of their own).
struct PTZRequest {
    int64_t controlCode = 0;
    std::string controlPara1, controlPara2;
};
Error BuildPTZRequest(const driver::PTZControl &c, PTZRequest &out);
// The speed parameter: 0..255 onto 0..10.
std::string PTZSpeed(int64_t v);

// ---- the platform's PTZ routes ----

struct CruisePoint {
    int64_t presetIndex = 0, dwellTime = 0, speed = 0;
};
struct CruiseDetail {
    int64_t number = 0;  // cruiseNo read as a number (0 when it is none)
    std::string cruiseNo, name;
    int64_t cruiseStatus = 0;
    std::vector<CruisePoint> points;
};
struct GuardPosition {
    int64_t presetIndex = 0, enable = 0, waitTime = 0;
};

// The camera's codes as the routes take them.
struct CameraCodes {
    std::string full, bare, domain;
};
CameraCodes SplitCameraCode(const std::string &code);

Error RestPTZControl(OpenAPIWrapper &w, int64_t task, const std::string &cameraCode, const PTZRequest &r);
Error RestGetPresetList(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t &presetNum,
                        std::vector<driver::PresetInfo> &out);
// Stores a preset unless the list holds `presetNo`; `stored` is the
// number the platform gave it.
Error RestAddPreset(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t presetNo, const std::string &name,
                    int64_t &stored);
Error RestDelPreset(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t presetNo);
// The tracks of type 1 that `number` chooses (-1: all), each with its
// points; a track whose details do not read is left out.
Error RestGetPatrolList(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t number,
                        std::vector<CruiseDetail> &out);
Error RestAddPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, int64_t &number);
Error RestSetPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const CruiseDetail &d);
Error RestDelPatrol(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const std::string &cruiseNo);
Error RestGetGuardInfo(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, GuardPosition &out);
Error RestSetGuardInfo(OpenAPIWrapper &w, int64_t task, const CameraCodes &c, const GuardPosition &g);
Error RestRebootDevice(OpenAPIWrapper &w, int64_t task, const CameraCodes &c);

// ---- one platform's cameras ----

class PlatformControl {
public:
    // `owner` keeps `wrapper` alive as long as this object.
    PlatformControl(OpenAPIWrapper &wrapper, std::shared_ptr<PlatformResources> resources,
                    std::shared_ptr<const MediaPlatform> platform, std::shared_ptr<void> owner = nullptr);

    Error PTZControl(int64_t task, const std::string &digest, const driver::PTZControl &c);
    Error AddPreset(int64_t task, const std::string &digest, const driver::PTZControl &c, int64_t &stored);
    Error DelPreset(int64_t task, const std::string &digest, const driver::PTZControl &c);
    Error QueryPresetList(int64_t task, const std::string &digest, driver::PresetList &out);

    Error QueryPatrolList(int64_t task, const std::string &digest, int64_t number, driver::PatrolList &out);
    Error AddPatrol(int64_t task, const std::string &digest, int64_t &number);
    Error DelPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p);
    Error AddPresetToPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p);
    Error DelPresetToPatrol(int64_t task, const std::string &digest, const driver::PatrolInfo &p);
    Error SetPatrolStaySeconds(int64_t task, const std::string &digest, const driver::PatrolInfo &p);

    Error GetGuardInfo(int64_t task, const std::string &digest, driver::PtzGuardInfo &out);
    Error HomePosition(int64_t task, const std::string &digest, const driver::HomePositionCtl &h);
    Error HomePositionSave(int64_t task, const std::string &digest, const driver::HomePositionCtl &h);
    Error RebootDevice(const std::string &digest);

private:
    // The camera's codes, or "devIdx not exist".
    Error resolve(int64_t task, const std::string &digest, CameraCodes &out);
    std::shared_ptr<std::mutex> cameraLock(const std::string &digest);
    // Reads the patrol `number` chooses and writes `change` of it back.
    template <class Change>
    Error changePatrol(int64_t task, const std::string &digest, int64_t number, const char *notFound, Change change);

    std::shared_ptr<void> m_owner;
    OpenAPIWrapper &m_wrapper;
    std::shared_ptr<PlatformResources> m_res;
    std::shared_ptr<const MediaPlatform> m_platform;
    std::mutex m_locksLock;
    std::map<std::string, std::weak_ptr<std::mutex>> m_cameraLocks;
};

}  // namespace federator::nvxpro

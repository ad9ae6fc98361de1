// The PTZ methods: each reads "param", fills its record, calls the device
// and answers the outcome (and, for the reading methods on success, a
// "result").
#include <json/value.h>

#include "device/device.h"
#include "device/device_cmd_handler.h"
#include "device/device_cmd_json.h"
#include "device/device_log.h"

namespace extgate {

using devcmd::outcomeOf;
using devcmd::outcomeReply;
using devcmd::Request;

namespace {

// Steps 1 and 2 of every handler: a device, and the request in the log.
bool start(const std::string &deviceId, const std::shared_ptr<IDevice> &device, const std::string &request)
{
    if (!device) {
        DEV_LOG_ERROR << "dev ptr is null ,req=" << devcmd::loggable(request);
        return false;
    }
    DEV_LOG_INFO << "dev sn:" << deviceId << " req:" << devcmd::loggable(request);
    return true;
}

int32_t answer(const char *method, const Request &req, int result, std::string &reply,
               const Json::Value *data = nullptr)
{
    reply = outcomeReply(method, req, outcomeOf(method, result), data);
    return 0;
}

}  // namespace

int32_t DeviceCmdHandler::handleCmdPtzAbilityGetBasic(const std::string &deviceId,
                                                      const std::shared_ptr<IDevice> &device,
                                                      const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzAbilityGetBasic cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzAbilityGetBasic(&cmd);
    Json::Value result(Json::objectValue);
    result["deviceid"] = deviceId;
    Json::Value ability(Json::objectValue);
    ability["channelId"] = cmd.channelid;
    ability["bPan"] = cmd.bPan;
    ability["bTile"] = cmd.bTile;
    ability["bZoom"] = cmd.bZoom;
    ability["bIris"] = cmd.bIris;
    ability["bFocus"] = cmd.bFocus;
    ability["bPreset"] = cmd.bPreset;
    ability["bRemovePreset"] = cmd.bRemovePreset;
    ability["bTour"] = cmd.bTour;
    ability["bRemoveTour"] = cmd.bRemoveTour;
    ability["bPattern"] = cmd.bPattern;
    ability["bMoveDirectly"] = cmd.bMoveDirectly;
    result["ability"] = ability;
    return answer("ptz_ability_get_basic", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzAbilityGet(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                 const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzAbilityGet cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzAbilityGet(&cmd);
    Json::Value result(Json::objectValue);
    result["deviceid"] = deviceId;
    result["channelId"] = cmd.channelid;
    result["max_preset"] = cmd.max_preset;
    result["max_patrol"] = cmd.max_patrol;
    result["max_trail"] = cmd.max_trail;
    result["max_task"] = cmd.max_task;
    return answer("ptz_ability_get", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzMoveStateGet(const std::string &deviceId,
                                                   const std::shared_ptr<IDevice> &device,
                                                   const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzMoveStateGet cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzMoveStateGet(&cmd);
    Json::Value result(Json::objectValue);
    result["movespeed"] = cmd.movespeed;
    return answer("ptz_move_stat_get", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzMoveStart(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 1;
    Request req(deviceId, request);
    DeviceCmdPtzMoveStart cmd;
    if (!req.require({"channelid", "panLeft", "tiltUp", "zoomIn"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("panLeft", cmd.panLeft) || !req.getInt("tiltUp", cmd.tiltUp) || !req.getInt("zoomIn", cmd.zoomIn))
        return 1;
    return answer("ptz_move_start", req, device->requestPtzMoveStart(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzMoveStop(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                               const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 1;
    Request req(deviceId, request);
    DeviceCmdPtzMoveStop cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 1;
    return answer("ptz_move_stop", req, device->requestPtzMoveStop(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzFiStart(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                              const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 1;
    Request req(deviceId, request);
    DeviceCmdPtzFiStart cmd;
    if (!req.require({"channelid", "focusFar", "irisOpen"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("focusFar", cmd.focusFar) || !req.getInt("irisOpen", cmd.irisOpen))
        return 1;
    return answer("ptz_fi_start", req, device->requestPtzFiStart(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzFiStop(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                             const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 1;
    Request req(deviceId, request);
    DeviceCmdPtzFiStop cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 1;
    return answer("ptz_fi_stop", req, device->requestPtzFiStop(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzPresetGet(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPresetsGet cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzPresetsGet(&cmd);
    if (cmd.presets.empty()) return answer("ptz_presets_get", req, r, reply);
    Json::Value list(Json::arrayValue);
    for (const PresetInfo &p : cmd.presets) {
        Json::Value e(Json::objectValue);
        e["presetno"] = p.presetno;
        e["name"] = p.name;
        list.append(e);
    }
    Json::Value result(Json::objectValue);
    result["presetsList"] = list;
    return answer("ptz_presets_get", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzPresetSet(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPresetSet cmd;
    if (!req.require({"channelid", "presetno", "name"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("presetno", cmd.presetno) || !req.getText("name", cmd.name))
        return 2;
    return answer("ptz_preset_set", req, device->requestPtzPresetSet(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzPresetDel(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPresetDel cmd;
    if (!req.require({"channelid", "presetno"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("presetno", cmd.presetno))
        return 2;
    return answer("ptz_preset_delete", req, device->requestPtzPresetDel(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzPresetLocate(const std::string &deviceId,
                                                   const std::shared_ptr<IDevice> &device,
                                                   const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPresetLocate cmd;
    if (!req.require({"channelid", "presetno", "movespeed"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("presetno", cmd.presetno) || !req.getInt("movespeed", cmd.movespeed))
        return 2;
    return answer("ptz_preset_locate", req, device->requestPtzPresetLocate(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzPositionCall(const std::string &deviceId,
                                                   const std::shared_ptr<IDevice> &device,
                                                   const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPositionCall cmd;
    if (!req.require({"channelid", "p", "t", "z"}) || !req.getInt("channelid", cmd.channelid) ||
        !req.getInt("p", cmd.p) || !req.getInt("t", cmd.t) || !req.getInt("z", cmd.z))
        return 2;
    return answer("ptz_position_call", req, device->requestPtzPositionCall(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPtzPositionGet(const std::string &deviceId,
                                                  const std::shared_ptr<IDevice> &device,
                                                  const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzPositionGet cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzPositionGet(&cmd);
    Json::Value result(Json::objectValue);
    result["p"] = cmd.p;
    result["t"] = cmd.t;
    result["z"] = cmd.z;
    return answer("ptz_position_get", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzFocusParamGet(const std::string &deviceId,
                                                    const std::shared_ptr<IDevice> &device,
                                                    const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    DeviceCmdPtzFocusParamGet cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 2;
    int r = device->requestPtzFocusParamGet(&cmd);
    Json::Value result(Json::objectValue);
    result["sensitivity"] = cmd.sensitivity;
    result["mode"] = cmd.mode;
    return answer("ptz_focus_param_get", req, r, reply, &result);
}

int32_t DeviceCmdHandler::handleCmdPtzZoomZone(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                               const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request)) return 2;
    Request req(deviceId, request);
    const Json::Value &param = req.param();
    if (!param.isObject()) {
        DEV_LOG_ERROR << "dev sn:" << deviceId << " param is nil, req=" << devcmd::loggable(request);
        return 2;
    }
    if (!param.isMember("zoneinfo")) {
        DEV_LOG_ERROR << "dev sn:" << deviceId << " [zoneinfo] field not exist, req=" << devcmd::loggable(request);
        return 2;
    }
    const Json::Value &zone = param["zoneinfo"];
    if (!zone.isNull() && !zone.isObject()) {
        req.logParseFailed();
        return 2;
    }
    DeviceCmdPtzZoomZone cmd;
    auto zoneInt = [&](const char *name, int32_t &out) {
        if (!devcmd::present(zone, name)) return true;
        if (devcmd::readInt(zone[name], out)) return true;
        req.logParseFailed();
        return false;
    };
    if (!req.optInt("channelid", cmd.channelid) || !req.optInt("cmd", cmd.cmd) || !zoneInt("x", cmd.x) ||
        !zoneInt("y", cmd.y) || !zoneInt("w", cmd.w) || !zoneInt("h", cmd.h) ||
        !zoneInt("videoWidth", cmd.videoWidth) || !zoneInt("videoHeight", cmd.videoHeight))
        return 2;
    return answer("ptz_zoom_zone", req, device->requestPtzZoomZone(&cmd), reply);
}

}  // namespace extgate

// The media methods (live and talk channels of one media session), the
// maintenance methods and the media session's keep-alive.
//
// A media method answers the device operation's result: the media server
// treats a non-zero answer as a failed command, so a live or talk channel
// that did not open is not taken for a running stream.
#include <json/value.h>

#include "device/device.h"
#include "device/device_cmd_handler.h"
#include "device/device_cmd_json.h"
#include "device/device_log.h"
#include "service/gateway_utils.h"

namespace extgate {

using devcmd::Request;

namespace {

bool start(const std::string &deviceId, const std::shared_ptr<IDevice> &device, const std::string &request,
           const char *sep)
{
    if (!device) {
        DEV_LOG_ERROR << "dev ptr is null ,req=" << devcmd::loggable(request);
        return false;
    }
    DEV_LOG_INFO << "dev sn:" << deviceId << sep << devcmd::loggable(request);
    return true;
}

// The media handlers' answer for a failed device operation.
int32_t mediaResult(const char *method, int result, std::string &reply)
{
    if (result == 0) return 0;
    reply = devcmd::codeMsgReply(1, std::string(method) + " failed");
    return result;
}

}  // namespace

int32_t DeviceCmdHandler::handleCmdSetRealtimeAddr(const std::string &deviceId,
                                                   const std::shared_ptr<IDevice> &device,
                                                   const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req=")) return 1;
    Request req(deviceId, request);
    DeviceCmdSetRealtimeAddr cmd;
    cmd.device_id = deviceId;
    if (!req.require({"session_id", "channel_index", "stream_id"}) || !req.getText("session_id", cmd.session_id) ||
        !req.getInt("channel_index", cmd.channel_index) || !req.getInt("stream_id", cmd.stream_id))
        return 1;
    const Json::Value &p = req.param();
    if (devcmd::present(p, "server_ip") && devcmd::present(p, "server_port")) {
        if (!req.getText("server_ip", cmd.server_ip) || !req.getInt("server_port", cmd.server_port)) return 1;
    }
    if (!req.optInt("transport", cmd.transport)) return 1;
    return mediaResult("set_realtime_addr", device->requestLive(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdRealtimeStop(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req:")) return 1;
    Request req(deviceId, request);
    DeviceCmdRealtimeStop cmd;
    cmd.device_id = deviceId;
    if (!req.require({"channel_index", "stream_id"}) || !req.getInt("channel_index", cmd.channel_index) ||
        !req.getInt("stream_id", cmd.stream_id) || !req.optText("session_id", cmd.session_id))
        return 1;
    return mediaResult("realtime_stop", device->requestLiveStop(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdPlayStart(const std::string &, const std::shared_ptr<IDevice> &,
                                             const std::string &, std::string &)
{
    // The live stream starts with "set_realtime_addr".
    return 0;
}

int32_t DeviceCmdHandler::handleCmdRequestIFrame(const std::string &, const std::shared_ptr<IDevice> &,
                                                 const std::string &, std::string &)
{
    // No driver can ask its device for a key frame; the stream's next one
    // comes on the device's own schedule.
    return 0;
}

int32_t DeviceCmdHandler::handleCmdSetTalkAddr(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                               const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req=")) return 1;
    Request req(deviceId, request);
    DeviceCmdSetTalkAddr cmd;
    cmd.device_id = deviceId;
    if (!req.require({"session_id", "channel_index"}) || !req.getText("session_id", cmd.session_id) ||
        !req.getInt("channel_index", cmd.channel_index) || !req.optText("talk_url", cmd.talk_url) ||
        !req.optInt("stream_id", cmd.stream_id))
        return 1;
    return mediaResult("set_talk_addr", device->requestTalkAddr(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdTalkStart(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                             const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req=")) return 1;
    Request req(deviceId, request);
    DeviceCmdTalkStart cmd;
    cmd.device_id = deviceId;
    if (!req.require({"session_id", "channel_index"}) || !req.getText("session_id", cmd.session_id) ||
        !req.getInt("channel_index", cmd.channel_index) || !req.optInt("stream_id", cmd.stream_id))
        return 1;
    return mediaResult("talk_start", device->requestTalkStart(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdTalkStop(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                            const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req=")) return 1;
    Request req(deviceId, request);
    DeviceCmdTalkStop cmd;
    cmd.device_id = deviceId;
    if (!req.require({"session_id", "channel_index"}) || !req.getText("session_id", cmd.session_id) ||
        !req.getInt("channel_index", cmd.channel_index))
        return 1;
    return mediaResult("talk_stop", device->requestTalkStop(&cmd), reply);
}

int32_t DeviceCmdHandler::handleCmdGetTalkURL(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                              const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req=")) return 1;
    Request req(deviceId, request);
    DeviceCmdGetTalkURL cmd;
    cmd.device_id = deviceId;
    if (!req.require({"session_id", "channel_index"}) || !req.getText("session_id", cmd.session_id) ||
        !req.getInt("channel_index", cmd.channel_index))
        return 1;
    // The reply is the URL itself; empty when the session has no channel
    // or the channel cannot give one.
    reply = device->requestGetTalkURL(&cmd);
    return 0;
}

int32_t DeviceCmdHandler::handleCmdGetHWInfo(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                             const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req:")) return 1;
    Request req(deviceId, request);
    DeviceCmdGetHWInfo cmd;
    int r = device->getHWInfo(&cmd);
    Json::Value result(Json::objectValue);
    result["type"] = cmd.type;
    result["hardware"] = cmd.hardware;
    result["sn"] = cmd.sn;
    result["firmware"] = cmd.firmware;
    result["uiVersion"] = cmd.uiVersion;
    result["manufacture"] = cmd.manufacture;
    result["model"] = cmd.model;
    result["ovqID"] = cmd.ovqID;
    reply = devcmd::outcomeReply("dev_get_hwinfo", req, devcmd::outcomeOf("dev_get_hwinfo", r), &result);
    return 0;
}

int32_t DeviceCmdHandler::handleCmdDevReboot(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                             const std::string &request, std::string &reply)
{
    if (!start(deviceId, device, request, " req:")) return 1;
    Request req(deviceId, request);
    DeviceCmdRebootDevice cmd;
    if (!req.require({"channelid"}) || !req.getInt("channelid", cmd.channelid)) return 1;
    int r = device->rebootDevice(&cmd);
    reply = devcmd::outcomeReply("dev_reboot", req, devcmd::outcomeOf("dev_reboot", r));
    return 0;
}

int32_t DeviceCmdHandler::handleCmdMediaKeepAlive(const std::string &deviceId,
                                                  const std::shared_ptr<IDevice> &device,
                                                  const std::string &request, std::string &reply)
{
    const std::string prefix = "KeepAlive_" + deviceId;
    if (!device) {
        DEV_LOG_ERROR << prefix << " dev ptr is null ,req=" << devcmd::loggable(request);
        return 1;
    }
    DEV_LOG_INFO << prefix << " req:" << devcmd::loggable(request);
    Request req(deviceId, request);
    const Json::Value &doc = req.doc();
    auto miss = [&](const char *what) {
        DEV_LOG_ERROR << prefix << " parse " << what << " failed, req=" << devcmd::loggable(request);
        return 1;
    };
    if (!devcmd::present(doc, "request_id")) return miss("request_id");
    std::string requestId;
    if (!devcmd::readText(doc["request_id"], requestId)) return miss("request_id");
    const Json::Value &p = req.param();
    if (!p.isObject()) return miss("param");
    DeviceCmdKeepAlive cmd;
    if (!devcmd::present(p, "session_id") || !devcmd::readText(p["session_id"], cmd.session_id))
        return miss("session_id");
    if (!devcmd::present(p, "device_id") || !devcmd::readText(p["device_id"], cmd.device_id))
        return miss("device_id");
    if (!devcmd::present(p, "channel_index") || !devcmd::readInt(p["channel_index"], cmd.channel_index))
        return miss("channel_index");
    if (!devcmd::present(p, "stream_id") || !devcmd::readInt(p["stream_id"], cmd.stream_id)) return miss("stream_id");
    if (!devcmd::present(p, "start_time") || !devcmd::readText(p["start_time"], cmd.start_time))
        return miss("start_time");
    if (!devcmd::present(p, "end_time") || !devcmd::readText(p["end_time"], cmd.end_time)) return miss("end_time");

    int r = device->requestKeepAlive(&cmd);
    Json::Value v(Json::objectValue);
    v["method"] = "keep_alive";
    v["request_id"] = requestId;
    Json::Value result(Json::objectValue);
    result["start_time"] = cmd.start_time;
    v["result"] = result;
    Json::Value err(Json::objectValue);
    err["errorcode"] = r;
    v["error"] = err;
    reply = writer_json_to_string(v);
    return 0;
}

}  // namespace extgate

#include "gbsignal/service/restful/api.h"

#include <mutex>

#include "api/response.h"
#include "gateway/api_server.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/restful/handlers.h"
#include "gbsignal/service/restful/json_in.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/json_fields.h"
#include "utils/tls_loader.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;

const ErrorCode ErrRequestParametersFormatting{200, 1005, "Request parameters formatting error"};
const ErrorCode ErrTokenOverdue{200, 1006, "Token overdue"};
const ErrorCode ErrNoSupportMethod{200, 1010, "No support method"};
const ErrorCode ErrNotFoundDeviceDriver{200, 1011, "Not found device driver"};

namespace {

const char *kJSONType = "application/json;charset=UTF-8";

MethodTable build_table()
{
    MethodTable t;
    t["set_realtime_addr"] = {setRealtimeAddr, false};
    t["realtime_stop"] = {realtimeStop, false};
    t["play_start"] = {playStart, false};
    t["req_i_frame"] = {reqIFrame, false};
    t["keep_alive"] = {mediaKeepalive, false};
    t["media_keep_alive"] = {batchMediaKeepalive, false};
    t["stop_connect"] = {stopAllMediaConnect, false};
    t["set_playback_addr"] = {setPlaybackAddr, false};
    t["set_download_addr"] = {setDownloadAddr, false};
    t["download_stop"] = {downloadStop, false};
    for (const char *m : {"playback_pause", "playback_cache_pause", "playback_skip", "playback_speed",
                          "playback_cache_speed", "playback_stop"})
        t[m] = {playbackCtrl, false};
    t["set_talk_addr"] = {setTalkAddr, false};
    t["talk_start"] = {talkStart, false};
    t["talk_stop"] = {talkStop, false};
    t["get_record_list"] = {getRecordList, false};
    t["get_record_date_list"] = {getRecordDateList, false};
    for (const char *m : {"ptz_move_start", "ptz_move_stop", "ptz_fi_start", "ptz_fi_stop"}) t[m] = {ptzMoveOrFI, false};
    for (const char *m : {"ptz_preset_set", "ptz_preset_locate", "ptz_preset_delete"}) t[m] = {ptzPresetControl, false};
    t["ptz_presets_get"] = {ptzPresetGet, false};
    t["ptz_zoom_zone"] = {ptzZoomZone, false};
    for (const char *m : {"ptz_guard_set", "ptz_guard_action", "ptz_guard_get", "ptz_guard_pause"})
        t[m] = {ptzGuardControl, false};
    for (const char *m : {"ptz_patrol_create", "ptz_patrol_delete", "ptz_patrol_add_node", "ptz_patrol_del_node",
                          "ptz_patrol_set_stay_seconds", "ptz_patrol_set_speed", "ptz_patrol_locate", "ptz_patrol_stop"})
        t[m] = {ptzPatrolControl, false};
    t["ptz_patrols_get"] = {ptzPatrolGet, false};
    t["dev_reboot"] = {deviceOrChannelReboot, false};
    t["dev_set_info"] = {deviceSetInfo, false};
    t["dev_get_info"] = {deviceGetInfo, false};
    t["chnosd_set_param"] = {channelOSDSetParam, false};
    t["chnosd_get_param"] = {channelOSDGetParam, false};
    t["del_device"] = {accessGRPCDeleteDevice, true};
    t["update_device"] = {accessGRPCUPdateDevice, true};
    t["add_gb_channel"] = {accessGRPCOperateGBChannel, true};
    t["update_gb_channel"] = {accessGRPCOperateGBChannel, true};
    log::Infof("[initMethods] success, method num[%zu]", t.size());
    return t;
}

enum class Parse { kOK, kAnswered };

// Bearer check, then the body as a JSON object.  On failure the reply is
// written (1006, or 422 with 1005) and kAnswered returned.
Parse parseRequestBody(httplib::Response &w, const httplib::Request &r, const char *name, nlohmann::json &head)
{
    Error err = verifyBearer(r);
    if (err.failed()) {
        writeErrorResponse(w, ErrTokenOverdue);
        return Parse::kAnswered;
    }
    err = ParseObject(r.body, head);
    if (err.failed()) {
        log::Errorf("%s parse request body failed, err[%s]", name, err.c_str());
        ErrorCode c = ErrRequestParametersFormatting;
        c.statusCode = 422;
        writeErrorResponse(w, c);
        return Parse::kAnswered;
    }
    return Parse::kOK;
}

void dispatch(httplib::Response &w, const Method &m, const std::shared_ptr<framework::DeviceDriver> &driver,
              const std::string &deviceId, const std::string &body)
{
    writeSendCmdSuccessResponse(w, m.handler(driver, deviceId, body));
}

}  // namespace

const MethodTable &Methods()
{
    static const MethodTable t = build_table();
    return t;
}

void writeErrorResponse(httplib::Response &w, const ErrorCode &code)
{
    nlohmann::ordered_json j;
    j["code"] = code.code;
    j["msg"] = code.msg;
    w.status = code.statusCode;
    w.set_content(svc::utils::MarshalJSON(j, true) + "\n", kJSONType);
}

void writeSendCmdSuccessResponse(httplib::Response &w, const nlohmann::ordered_json &record)
{
    w.status = 200;
    w.set_content(svc::utils::MarshalJSON(record, true) + "\n", kJSONType);
}

Error verifyBearer(const httplib::Request &r)
{
    return gb28181::gateway::VerifyBearer(r, config::GetConfig().JWTKeyInterface, "parseRequestBody");
}

void sendcmdDeviceControl(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars)
{
    const char *name = "[api]sendcmdDeviceControl";
    nlohmann::json head;
    if (parseRequestBody(w, r, name, head) == Parse::kAnswered) return;
    Fields f(&head);
    std::string method, bodyDevice;
    f.Str("method", method);
    f.Obj("param").Str("device_id", bodyDevice);
    if (f.Err().failed()) {
        log::Errorf("%s parse request body failed, err[%s]", name, f.Err().c_str());
        ErrorCode c = ErrRequestParametersFormatting;
        c.statusCode = 422;
        return writeErrorResponse(w, c);
    }
    auto it = vars.find("device_id");
    std::string deviceId = it == vars.end() ? "" : it->second;
    if (deviceId.empty()) {
        log::Errorf("%s device id null", name);
        return writeErrorResponse(w, ErrRequestParametersFormatting);
    }
    // The devices behind this route are GB28181 devices: an id that is not
    // one goes no further (and is logged escaped).
    if (!svc::utils::IsGB28181Id(deviceId)) {
        log::Errorf("%s device[%s] is not a GB28181 id", name, utils::LogField(deviceId, 64).c_str());
        return writeErrorResponse(w, ErrRequestParametersFormatting);
    }
    if (!bodyDevice.empty() && bodyDevice != deviceId) {
        log::Errorf("%s device[%s] body names another device[%s]", name, deviceId.c_str(),
                    utils::LogField(bodyDevice, 64).c_str());
        return writeErrorResponse(w, ErrRequestParametersFormatting);
    }
    std::shared_ptr<framework::DeviceDriver> driver;
    Error err = framework::GetDriver(framework::kAccessProtocolGB28181, driver);
    if (err.failed()) {
        log::Errorf("%s dev:%s,protocol:%s not found driver:%s", name, deviceId.c_str(),
                    framework::kAccessProtocolGB28181, err.c_str());
        return writeErrorResponse(w, ErrNotFoundDeviceDriver);
    }
    auto m = Methods().find(method);
    if (m == Methods().end() || m->second.innerOnly) {
        log::Errorf("%s device[%s] unknown method[%s]", name, deviceId.c_str(), utils::LogField(method, 64).c_str());
        return writeErrorResponse(w, ErrNoSupportMethod);
    }
    dispatch(w, m->second, driver, deviceId, r.body);
}

void sendcmdAccessService(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars)
{
    const char *name = "[api]sendcmdAccessService";
    nlohmann::json head;
    if (parseRequestBody(w, r, name, head) == Parse::kAnswered) return;
    Fields f(&head);
    std::string method, protocol, deviceId;
    f.Str("method", method);
    Fields p = f.Obj("param");
    p.Str("access_protocol", protocol);
    p.Str("device_id", deviceId);
    if (f.Err().failed()) {
        log::Errorf("%s parse request body failed, err[%s]", name, f.Err().c_str());
        ErrorCode c = ErrRequestParametersFormatting;
        c.statusCode = 422;
        return writeErrorResponse(w, c);
    }
    auto it = vars.find("device_id");
    if (it != vars.end() && it->second != deviceId) {
        log::Errorf("%s path device[%s] differs from body device[%s]", name, utils::LogField(it->second, 64).c_str(),
                    utils::LogField(deviceId, 64).c_str());
        return writeErrorResponse(w, ErrRequestParametersFormatting);
    }
    if (protocol.empty()) protocol = framework::kAccessProtocolGB28181;
    if (protocol == framework::kAccessProtocolGB28181 && !deviceId.empty() && !svc::utils::IsGB28181Id(deviceId)) {
        log::Errorf("%s device[%s] is not a GB28181 id", name, utils::LogField(deviceId, 64).c_str());
        return writeErrorResponse(w, ErrRequestParametersFormatting);
    }
    std::shared_ptr<framework::DeviceDriver> driver;
    Error err = framework::GetDriver(protocol, driver);
    if (err.failed()) {
        log::Errorf("%s dev:%s,protocol:%s not found driver:%s", name, utils::LogField(deviceId, 64).c_str(),
                    utils::LogField(protocol, 64).c_str(), err.c_str());
        return writeErrorResponse(w, ErrNotFoundDeviceDriver);
    }
    auto m = Methods().find(method);
    if (m == Methods().end()) {
        log::Errorf("%s device[%s] unknown method[%s]", name, utils::LogField(deviceId, 64).c_str(),
                    utils::LogField(method, 64).c_str());
        return writeErrorResponse(w, ErrNoSupportMethod);
    }
    dispatch(w, m->second, driver, deviceId, r.body);
}

void RegisterRoutes(svc::api::HTTPServer &server)
{
    server.Handle("POST", kInnerRoute, sendcmdAccessService);
    server.Handle("POST", kInnerRouteNoID, sendcmdAccessService);
    server.Handle("POST", kDeviceRoute, sendcmdDeviceControl);
}

restful &GetRestful()
{
    static restful *r = new restful();  // lives until the process ends
    return *r;
}

Error restful::StartOn(const std::string &ip, int port, bool tls)
{
    (void)Methods();
    svc::api::ServerOptions o;
    o.readTimeoutSeconds = 60;
    o.maxBodyBytes = kMaxBodyBytes;
    // A request may wait for its device's SIP answer (up to the request
    // time-out), so many run at once.
    o.threads = kServerThreads;
    m_server = std::make_unique<svc::api::HTTPServer>(o);
    RegisterRoutes(*m_server);
    if (tls) {
        const config::ServiceConfig &c = config::GetConfig();
        Error err = gb28181::gateway::UseGatewayTLS(*m_server, c.APIService.CertPath, c.APIService.KeyPath,
                                                    c.APIService.KeyPasswd);
        if (err.failed()) return err;
    }
    return m_server->Start(ip, port);
}

void restful::Start()
{
    const config::ServiceConfig &c = config::GetConfig();
    const std::string ip = c.NetworkInfo.LanAddr;
    const int port = static_cast<int>(c.APIService.ListeningPort);
    const std::string addr = svc::Sprintf("%s:%d", ip.c_str(), port);
    const bool tls = !(ip.rfind("127.", 0) == 0 || c.APIService.CertPath.empty());
    if (!tls) {
        Error err = StartOn(ip, port, false);
        if (err.failed()) log::Fatalf("Start http server failed, err[%s]", err.c_str());
        log::Infof("Http Server [%s] started.", addr.c_str());
        return;
    }
    std::string line = "starHttpsServer CertPath " + c.APIService.CertPath + " KeyPath " + c.APIService.KeyPath;
    printf("%s\n", line.c_str());
    log::Info(line);
    Error err = StartOn(ip, port, true);
    if (err.failed()) {
        if (err.text().rfind("starHttpsServer", 0) == 0) log::PlainFatal(err);
        log::PlainFatal("starHttpsServer tls.Listen failed", err);
    }
    log::Plain("starHttpsServer started successfully");
    log::Plainf("starHttpsServer server %s started", addr.c_str());
    log::Infof("starHttpsServer server %s started", addr.c_str());
}

int restful::Port() const { return m_server ? m_server->Port() : 0; }

void restful::Stop()
{
    if (m_server) m_server->Stop();
}

}  // namespace gbsignal::restful

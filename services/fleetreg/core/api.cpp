#include "fleetreg/core/api.h"

#include "api/response.h"
#include "config/service_config.h"
#include "fleetreg/core/accessctrl.h"
#include "fleetreg/core/cascaded.h"
#include "fleetreg/core/digest.h"
#include "fleetreg/core/gb28181.h"
#include "fleetreg/core/platform_ops.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/third_device.h"
#include "fleetreg/core/third_platform.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/json_fields.h"

namespace fleetreg::api {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::api::PathVars;

namespace {
constexpr const char *kContentType = "application/json;charset=UTF-8";

const std::string &pathVar(const PathVars &v, const char *name)
{
    static const std::string empty;
    auto it = v.find(name);
    return it == v.end() ? empty : it->second;
}

// The frame's body step: decode or answer 422 with 1005.
template <class T> bool parseRequestBody(const httplib::Request &r, httplib::Response &w, T &out, const char *tag)
{
    Error err = Decode(r.body, out);
    if (err.ok()) return true;
    log::Warnf("%s parse request body fail:%s", tag, err.c_str());
    WriteErrorResponse(w, ErrRequestParameters);
    w.status = 422;
    return false;
}

// A request refused for one member (1005, 1010): a warn line naming the
// member and its value as the caller gave it, so that the caller's log says
// what to correct; the answer names none.  Every route is behind the bearer
// token: one line per refused call.
void refuse(httplib::Response &w, const ErrorCode &code, const char *tag, const char *field, const std::string &given)
{
    log::Warnf("%s refused %s \"%s\", code %d %s", tag, field, log::LogField(given).c_str(), code.Code,
               code.Msg.c_str());
    WriteErrorResponse(w, code);
}

void answer(httplib::Response &w, ErrorRef code, const ordered_json &data)
{
    if (code != nullptr) WriteErrorResponse(w, *code);
    else WriteSuccessResponse(w, data);
}
}  // namespace

void WriteErrorResponse(httplib::Response &w, const ErrorCode &code)
{
    ordered_json env{{"code", code.Code}, {"msg", code.Msg}};
    w.status = code.StatusCode;
    w.set_content(svc::utils::MarshalJSON(env) + "\n", kContentType);
}

void WriteSuccessResponse(httplib::Response &w, const ordered_json &data)
{
    ordered_json env{{"code", 1000}, {"msg", "Success"}, {"data", data}};
    w.status = 200;
    w.set_content(svc::utils::MarshalJSON(env) + "\n", kContentType);
}

FleetregAPI::FleetregAPI(Registry &registry, const svc::config::JWTKeyConfig *keys) : m_r(registry), m_keys(keys) {}

svc::api::ServerOptions FleetregAPI::ServerOptions()
{
    svc::api::ServerOptions o;
    o.maxBodyBytes = kMaxBodyBytes;
    o.readTimeoutSeconds = 60;
    return o;
}

bool FleetregAPI::authorised(const httplib::Request &r, httplib::Response &w) const
{
    const svc::config::JWTKeyConfig &k = m_keys ? *m_keys : svc::config::GetConfig().JWTKeyInterface;
    const auto keys = k.Snapshot();
    Error err = svc::api::doVerifyAuthrization(r, keys.KeyCurrent);
    if (err.failed()) err = svc::api::doVerifyAuthrization(r, keys.KeyOld);
    if (err.ok()) return true;
    log::Warnf("%s %s token refused, %s", "[api]", r.path.c_str(), err.c_str());
    WriteErrorResponse(w, ErrTokenOverdue);
    return false;
}

void FleetregAPI::Register(svc::api::HTTPServer &server)
{
    auto bind = [this](void (FleetregAPI::*h)(const httplib::Request &, httplib::Response &, const PathVars &)) {
        return [this, h](const httplib::Request &r, httplib::Response &w, const PathVars &v) {
            if (!authorised(r, w)) return;
            (this->*h)(r, w, v);
        };
    };
    server.Handle("POST", "/v1/paas/fleetreg/auth/{device_id}", bind(&FleetregAPI::gbOnlineAuth));
    server.Handle("POST", "/v1/paas/fleetreg/device/add/{device_id}", bind(&FleetregAPI::gbAddDevice));
    server.Handle("POST", "/v1/paas/fleetreg/device/delete", bind(&FleetregAPI::batchDeleteDevice));
    server.Handle("POST", "/v1/paas/fleetreg/device/update/{device_id}", bind(&FleetregAPI::gbUpdateDevice));
    server.Handle("POST", "/v1/paas/fleetreg/device/get_device_info/{device_id}", bind(&FleetregAPI::gbGetDevice));
    server.Handle("POST", "/v1/paas/fleetreg/channel/update/{device_id}",
                  [this](const httplib::Request &r, httplib::Response &w, const PathVars &v) {
                      if (authorised(r, w)) gbChannel(r, w, v, false);
                  });
    server.Handle("POST", "/v1/paas/fleetreg/channel/add/{device_id}",
                  [this](const httplib::Request &r, httplib::Response &w, const PathVars &v) {
                      if (authorised(r, w)) gbChannel(r, w, v, true);
                  });
    server.Handle("POST", "/v1/paas/fleetreg/third_device/add/{device_id}", bind(&FleetregAPI::thirdAddDevice));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/auth/{device_id}", bind(&FleetregAPI::thirdOnlineAuth));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/get_device_info/{device_id}",
                  bind(&FleetregAPI::thirdGetDevice));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/update/{device_id}", bind(&FleetregAPI::thirdUpdateDevice));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/get_device_list", bind(&FleetregAPI::thirdGetDevices));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/search_third_device",
                  bind(&FleetregAPI::thirdSearchDevices));
    server.Handle("POST", "/v1/paas/fleetreg/third_device/reassign", bind(&FleetregAPI::thirdReassign));
    server.Handle("POST", "/v1/paas/fleetreg/nvxlite/update/{device_id}", bind(&FleetregAPI::nvxliteUpdateDevice));
    server.Handle("POST", "/v1/paas/fleetreg/superior_cascaded/get_platform_info",
                  bind(&FleetregAPI::casGetLocalPlatform));
    server.Handle("POST", "/v1/paas/fleetreg/superior_cascaded/update/{platform_id}",
                  bind(&FleetregAPI::casUpdateLocalPlatform));
    server.Handle("POST", "/v1/paas/fleetreg/accessctrl", bind(&FleetregAPI::ctrlAddDevice));
    server.Handle("PUT", "/v1/paas/fleetreg/accessctrl", bind(&FleetregAPI::ctrlUpdateDevice));
    server.Handle("DELETE", "/v1/paas/fleetreg/accessctrl", bind(&FleetregAPI::ctrlDeleteDevice));
    server.Handle("GET", "/v1/paas/fleetreg/accessctrl", bind(&FleetregAPI::ctrlGetDevice));
    server.Handle("GET", "/v1/paas/fleetreg/accessctrl/search", bind(&FleetregAPI::ctrlSearchDevices));
    server.Handle("POST", "/v1/paas/fleetreg/platform/update_resource/{platform_id}",
                  bind(&FleetregAPI::platformUpdateResource));
    server.Handle("POST", "/v1/paas/fleetreg/cascaded_platform/add/{platform_id}", bind(&FleetregAPI::casAddDownPlatform));
    server.Handle("POST", "/v1/paas/fleetreg/cascaded_platform/update/{platform_id}",
                  bind(&FleetregAPI::casUpdateDownPlatform));
    server.Handle("POST", "/v1/paas/fleetreg/cascaded_platform/get_platform_info",
                  bind(&FleetregAPI::casGetDownPlatform));
}

void FleetregAPI::platformUpdateResource(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]platformUpdateResource";
    UpdatePlatformResourceReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "platform_id");
    if (id.empty()) return refuse(w, ErrRequestParameters, tag, "platform_id", id);
    if (req.access_protocol == kProtoCascadePlatform) return answer(w, GbDownCascaded(m_r).UpdateResource(id, req), nullptr);
    if (req.access_protocol == kProtoNvxPro) return answer(w, ThirdPlatform(m_r).UpdateResource(id, req), nullptr);
    refuse(w, ErrUnknownAccessProtocol, tag, "access_protocol", req.access_protocol);
}

void FleetregAPI::casAddDownPlatform(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]casAddDownPlatform";
    AddGbDownPlatformReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "platform_id");
    if (id.empty()) return refuse(w, ErrRequestParameters, tag, "platform_id", id);
    ordered_json data;
    ErrorRef code = GbDownCascaded(m_r).AddPlatform(id, req, data);
    answer(w, code, data);
}

void FleetregAPI::casUpdateDownPlatform(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]casUpdateDownPlatform";
    UpdateGbDownPlatformReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "platform_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    answer(w, GbDownCascaded(m_r).UpdatePlatform(id, req), nullptr);
}

void FleetregAPI::casGetDownPlatform(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    GetGbDownPlatformsReq req;
    if (!parseRequestBody(r, w, req, "[api]casGetDownPlatform")) return;
    ordered_json data;
    GbDownCascaded(m_r).GetPlatform(req.platforms, data);
    WriteSuccessResponse(w, data);
}

void FleetregAPI::gbOnlineAuth(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]gbOnlineAuth";
    GBOnlineAuthReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s deviceID nil", tag);
        return WriteErrorResponse(w, ErrRequestParameters);
    }
    ErrorRef code = nullptr;
    if (req.access_protocol == kProtoT28181) {
        code = GB28181(m_r).OnlineAuth(id, req);
    } else if (req.access_protocol == kProtoGrid) {
        // Grid devices register and are stored exactly like GB28181 devices.
        code = GB28181(m_r).OnlineAuth(id, req);
        // Wrong digests come as fast as a guesser sends them: their lines
        // are bounded.
        if (code == &ErrDevicePassword) {
            if (digest::MayLogRefusal("[grid]OnlineAuth"))
                log::Errorf("%s dev:%s err:%s", "[grid]OnlineAuth", id.c_str(), code->FmtError().c_str());
        } else if (code) {
            static qorv::LogLimiter limit;
            log::Limitedf(log::kError, limit, "%s dev:%s err:%s", "[grid]OnlineAuth", log::LogField(id).c_str(),
                          code->FmtError().c_str());
        }
    } else if (req.access_protocol == kProtoCascadePlatform) {
        code = GbDownCascaded(m_r).OnlineAuth(id, req);
    } else {
        return WriteErrorResponse(w, ErrUnknownAccessProtocol);
    }
    if (code == nullptr) log::Debugf("%s dev:%s,%s ok", tag, id.c_str(), req.access_protocol.c_str());
    answer(w, code, nullptr);
}

void FleetregAPI::gbAddDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]gbAddDevice";
    AddDeviceReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) {
        log::Warnf("%s vars[device_id] nil", tag);
        return refuse(w, ErrRequestParameters, tag, "device_id", id);
    }
    if (req.sip_auth_password.empty() && req.enable_auth.value_or(true)) {
        log::Warnf("%s dev:%s,%s not supoort null password", tag, log::LogField(id).c_str(),
                   log::LogField(req.access_protocol).c_str());
        return refuse(w, ErrRequestParameters, tag, "sip_auth_password", "");
    }
    if (req.access_protocol.empty()) req.access_protocol = kProtoT28181;
    else if (req.access_protocol != kProtoGrid)
        return refuse(w, ErrUnknownAccessProtocol, tag, "access_protocol", req.access_protocol);
    // A GB28181 device is known by its 20-digit id: anything else would be
    // stored, put into gateways' Redis keys and URLs and never register.
    if (req.access_protocol == kProtoT28181 && !svc::utils::IsGB28181Id(id)) {
        log::Warnf("%s device id of %zu bytes is not a GB28181 id", tag, id.size());
        return refuse(w, ErrRequestParameters, tag, "device_id", id);
    }
    const std::string proto = req.access_protocol;
    const int64_t total = req.channel_total;
    ordered_json data;
    ErrorRef code = GB28181(m_r).AddDevice(id, std::move(req), data);
    if (code == nullptr)
        log::Infof("%s dev:%s,%s,channelNum:%lld ok", tag, id.c_str(), proto.c_str(), (long long)total);
    answer(w, code, data);
}

void FleetregAPI::batchDeleteDevice(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    const char *tag = "[api]batchDeleteDevice";
    BatchDeleteReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    if (req.devices.empty()) {
        log::Warnf("%s device num is zero.", tag);
        return WriteSuccessResponse(w, nullptr);
    }
    ordered_json data;
    ErrorRef code = nullptr;
    if (req.access_protocol == kProtoNvxPro) code = ThirdPlatform(m_r).DeletePlatform(req.devices, data);
    else if (req.access_protocol == kProtoCascadePlatform) code = GbDownCascaded(m_r).DeletePlatform(req.devices, data);
    else if (IsThirdDeviceProtocol(req.access_protocol))
        code = ThirdDevice(m_r).DeleteDevice(req.access_protocol, req.devices, data);
    else if (req.access_protocol.empty() || req.access_protocol == kProtoGrid)
        code = GB28181(m_r).DeleteDevice(req.devices, data);
    else return WriteErrorResponse(w, ErrUnknownAccessProtocol);
    answer(w, code, data);
}

void FleetregAPI::gbUpdateDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]gbUpdateDevice";
    Update28181DeviceReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    answer(w, GB28181(m_r).UpdateDevice(id, req), nullptr);
}

void FleetregAPI::gbGetDevice(const httplib::Request &, httplib::Response &w, const PathVars &v)
{
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    ordered_json data;
    ErrorRef code = GB28181(m_r).GetDeviceInfo(id, data);
    answer(w, code, data);
}

void FleetregAPI::gbChannel(const httplib::Request &r, httplib::Response &w, const PathVars &v, bool add)
{
    const char *tag = add ? "[api]gbAddChannel" : "[api]gbUpdateChannel";
    GBChannelReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    ordered_json data;
    ErrorRef code = add ? GB28181(m_r).AddChannel(id, req, data) : GB28181(m_r).UpdateChannel(id, req, data);
    answer(w, code, data);
}

void FleetregAPI::ctrlAddDevice(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    AccessCtrlDeviceInfo req;
    if (!parseRequestBody(r, w, req, "[api]ctrlAddDevice")) return;
    if (req.device_id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    answer(w, AccessController(m_r).AddDevice(req), nullptr);
}

void FleetregAPI::ctrlUpdateDevice(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    AccessCtrlDeviceInfo req;
    if (!parseRequestBody(r, w, req, "[api]ctrlUpdateDevice")) return;
    answer(w, AccessController(m_r).UpdateDevice(req), nullptr);
}

void FleetregAPI::ctrlDeleteDevice(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    AccessCtrlDeleteReq req;
    if (!parseRequestBody(r, w, req, "[ctrlDeleteDevice]")) return;
    answer(w, AccessController(m_r).DeleteDevice(req.access_protocol, req.devices), nullptr);
}

void FleetregAPI::ctrlGetDevice(const httplib::Request &, httplib::Response &w, const PathVars &)
{
    ordered_json data;
    answer(w, AccessController(m_r).GetDevices(data), data);
}

void FleetregAPI::ctrlSearchDevices(const httplib::Request &, httplib::Response &w, const PathVars &)
{
    ordered_json data;
    answer(w, AccessController(m_r).SearchDevicesFromLAN(data), data);
}

void FleetregAPI::thirdAddDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    const char *tag = "[api]thirdAddDevice";
    AddThirdDeviceReq req;
    if (!parseRequestBody(r, w, req, tag)) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return refuse(w, ErrRequestParameters, tag, "device_id", id);
    // The first of the members the device's kind needs that is missing
    // (refused, and answered 1005); false when none is.
    const auto refusedMissing = [&](bool address) {
        if (req.username.empty()) refuse(w, ErrRequestParameters, tag, "username", "");
        else if (address && req.device_ip.empty()) refuse(w, ErrRequestParameters, tag, "device_ip", "");
        else if (address && req.device_port == 0) refuse(w, ErrRequestParameters, tag, "device_port", "0");
        else return false;
        return true;
    };
    ordered_json data;
    if (req.access_protocol == kProtoNvxPro) {
        if (refusedMissing(true)) return;
        ErrorRef code = ThirdPlatform(m_r).AddPlatform(id, req, data);
        return answer(w, code, data);
    }
    if (!IsThirdDeviceProtocol(req.access_protocol))
        return refuse(w, ErrUnknownAccessProtocol, tag, "access_protocol", req.access_protocol);
    if (refusedMissing(InThirdNoticeSet(req.access_protocol))) return;
    ErrorRef code = ThirdDevice(m_r).AddDevice(id, req, data);
    answer(w, code, data);
}

void FleetregAPI::thirdOnlineAuth(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    ThirdDeviceOnlineAuthReq req;
    if (!parseRequestBody(r, w, req, "[api]thirdOnlineAuth")) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    ordered_json data;
    ErrorRef code = ThirdDevice(m_r).OnlineAuth(id, req, data);
    answer(w, code, data);
}

void FleetregAPI::thirdGetDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    ThirdDeviceOnlineAuthReq req;  // only "access_protocol" is read
    if (!parseRequestBody(r, w, req, "[api]thirdGetDevice")) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    ordered_json data;
    ErrorRef code = req.access_protocol == kProtoNvxPro ? ThirdPlatform(m_r).GetPlatformInfo(id, data)
                                                        : ThirdDevice(m_r).GetDeviceInfo(id, data);
    answer(w, code, data);
}

void FleetregAPI::thirdUpdateDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    UpdateThirdDeviceReq req;
    if (!parseRequestBody(r, w, req, "[api]thirdUpdateDevice")) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    if (req.username.empty() && req.password.empty() && req.device_ip.empty() && req.device_port == 0 &&
        req.software_version.empty() && req.stream_transport_mode.empty())
        return WriteSuccessResponse(w, nullptr);
    if (req.access_protocol == kProtoNvxPro) return answer(w, ThirdPlatform(m_r).UpdatePlatform(id, req), nullptr);
    answer(w, ThirdDevice(m_r).UpdateDevice(id, req), nullptr);
}

void FleetregAPI::thirdGetDevices(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    GetThirdDevicesReq req;
    if (!parseRequestBody(r, w, req, "[api]thirdGetDevices")) return;
    ordered_json data;
    if (req.access_protocol == kProtoNvxPro) {
        ThirdPlatform(m_r).GetPlatformList(req, data);
        return WriteSuccessResponse(w, data);
    }
    if (!IsThirdDeviceProtocol(req.access_protocol)) return WriteErrorResponse(w, ErrUnknownAccessProtocol);
    ThirdDevice(m_r).GetDeviceList(req, data);
    WriteSuccessResponse(w, data);
}

void FleetregAPI::thirdSearchDevices(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    SearchThirdDevicesReq req;
    if (!parseRequestBody(r, w, req, "[api]thirdSearchDevices")) return;
    ordered_json data;
    ErrorRef code = ThirdDevice(m_r).SearchDeviceList(req, data);
    answer(w, code, data);
}

void FleetregAPI::thirdReassign(const httplib::Request &r, httplib::Response &w, const PathVars &)
{
    ReassignDeviceReq req;
    if (!parseRequestBody(r, w, req, "[api]thirdReassign")) return;
    answer(w, Reassign(m_r, req), nullptr);
}

void FleetregAPI::nvxliteUpdateDevice(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    NvxLiteUpdateDeviceReq req;
    if (!parseRequestBody(r, w, req, "[api]nvxliteUpdateDevice")) return;
    const std::string &id = pathVar(v, "device_id");
    if (id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    if (req.stream_transport_mode.empty()) return WriteSuccessResponse(w, nullptr);
    answer(w, NvxLiteUpdateDevice(m_r, id, req), nullptr);
}

void FleetregAPI::casGetLocalPlatform(const httplib::Request &, httplib::Response &w, const PathVars &)
{
    ordered_json data;
    GetLocalPlatforms(m_r, data);
    WriteSuccessResponse(w, data);
}

void FleetregAPI::casUpdateLocalPlatform(const httplib::Request &r, httplib::Response &w, const PathVars &v)
{
    UpdateLocalPlatformReq req;
    if (!parseRequestBody(r, w, req, "[api]casUpdateLocalPlatform")) return;
    const std::string &id = pathVar(v, "platform_id");
    if (id.empty() || req.platform_id.empty()) return WriteErrorResponse(w, ErrRequestParameters);
    answer(w, UpdateLocalPlatform(m_r, id, req), nullptr);
}

}  // namespace fleetreg::api

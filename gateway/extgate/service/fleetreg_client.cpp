#include "service/fleetreg_client.h"

#include "infra/Logging/Logger.h"
#include "infra/Utils/LogField.h"
#include "service/config_manager.h"
#include "service/peer_call.h"
#include "thirdmiddleware/JsonUtils.h"

namespace extgate {

namespace {

std::string upperAscii(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string textOf(const Json::Value &v, const char *name)
{
    if (!v.isObject() || !v.isMember(name)) return std::string();
    const Json::Value &m = v[name];
    if (m.isString()) return m.asString();
    if (m.isNull()) return std::string();
    return Brakmont::ThirdMiddleware::writerJsonToString(m);
}

bool present(const Json::Value &v, const char *name)
{
    return v.isObject() && v.isMember(name) && !v[name].isNull();
}

}  // namespace

std::string GatewayInstanceKey(const std::string &access_protocol, const std::string &listening_ip)
{
    return "PAAS:GBSIGNAL:" + upperAscii(access_protocol) + ":" + listening_ip;
}

int FLEETREGClientDoRequest(const FleetregSettings &settings, const std::string &path, const Json::Value &request,
                            Json::Value &reply)
{
    PeerPost post;
    post.host = settings.registry_host;
    post.port = static_cast<int>(settings.registry_port);
    post.path = path;
    post.body = Brakmont::ThirdMiddleware::writerJsonToString(request);
    post.timeout_s = 3;
    post.retries = 1;
    post.https = PeerUsesHttps(settings.registry_host, settings.api_tls_complete);
    post.authorization = MakeInterfaceBearer(settings.interface_secret, settings.issuer, settings.token_lifetime_s);
    if (post.authorization.empty()) {
        INFRA_LOG_ERROR << "request failed, path=" << path << ", generate_jwt_token error";
        return 1;
    }
    Brakmont::Kirnet::HttpResponsePtr resp;
    int rc = PostJson(post, resp);
    if (rc != 0) {
        INFRA_LOG_ERROR << "request failed, path=" << path << ", err=" << rc;
        return 1;
    }
    if (resp->statusCode != 200) {
        INFRA_LOG_ERROR << "request failed, path=" << path << ", http status=" << resp->statusCode;
        return 1;
    }
    Json::Value body = Brakmont::ThirdMiddleware::readerStringToJson(resp->body);
    int code = -1;
    if (body.isObject() && body.isMember("code") && body["code"].isInt()) code = body["code"].asInt();
    if (code == 1000) {
        reply = body;
        return 0;
    }
    std::string msg = textOf(body, "msg");
    if (!present(body, "msg")) msg = "unknown error";
    INFRA_LOG_DEBUG << "request failed, path=" << path << ", response code=" << code
                    << ", msg=" << Brakmont::Infra::logField(msg);
    return 1;
}

FleetregSettings FleetregSettingsFromConfig(const CConfigManager &config)
{
    const CConfigManager::Values v = config.snapshot();
    FleetregSettings s;
    s.registry_host = v.gbsignal.fleetreg_host;
    s.registry_port = v.gbsignal.fleetreg_port;
    s.listening_ip = v.api.listening_ip;
    s.wan_addr = v.host.wan_addr;
    s.idc_id = v.host.idc_id;
    s.api_tls_complete = v.api.tls();
    s.interface_secret = v.jwt_interface.current;
    s.issuer = v.host.service_name;
    s.token_lifetime_s = v.host.jwt_timeout > 0 ? v.host.jwt_timeout : 60;
    return s;
}

int FLEETREGClient::getDeviceList(const FleetregSettings &s, const std::string &access_protocol,
                                  FLEETREGGetDeviceListResp &out)
{
    const std::string key = GatewayInstanceKey(access_protocol, s.listening_ip);
    Json::Value req(Json::objectValue);
    req["access_protocol"] = access_protocol;
    req["extgate_key"] = key;
    req["extgate_key_wan"] = s.wan_addr;
    req["idc_id"] = s.idc_id;
    Json::Value reply;
    int rc = FLEETREGClientDoRequest(s, "/v1/paas/fleetreg/third_device/get_device_list", req, reply);
    if (rc != 0) {
        INFRA_LOG_ERROR << "access protocol " << access_protocol << " failed, ret=" << rc;
        return 1;
    }
    if (!present(reply, "data")) {
        INFRA_LOG_ERROR << "access protocol " << access_protocol << " failed, fleetreg response no data";
        return 1;
    }
    const Json::Value &data = reply["data"];
    if (!present(data, "device_list")) {
        // The registry's way of saying that nothing is assigned.
        INFRA_LOG_ERROR << "access protocol " << access_protocol << " failed, fleetreg response no device_list";
        return 0;
    }
    const Json::Value &list = data["device_list"];
    if (!list.isArray()) {
        INFRA_LOG_ERROR << "access protocol " << access_protocol << " failed, device_list is not a list";
        return 1;
    }
    FLEETREGGetDeviceListResp got;
    for (const Json::Value &e : list) {
        if (!e.isObject()) continue;
        FLEETREGGetDeviceAuthInfoRespDevice d;
        d.device_id = textOf(e, "device_id");
        d.username = textOf(e, "username");
        d.password = textOf(e, "password");
        d.device_ip = textOf(e, "device_ip");
        if (e.isMember("device_port") && e["device_port"].isIntegral() && e["device_port"].isConvertibleTo(Json::intValue))
            d.device_port = e["device_port"].asInt();
        got.push_back(std::move(d));
    }
    out.insert(out.end(), got.begin(), got.end());
    INFRA_LOG_DEBUG << access_protocol << " : " << key << " success, devices:" << got.size();
    return 0;
}

int FLEETREGClient::getDeviceAuthInfo(const FleetregSettings &s, const std::string &device_id,
                                      const std::string &access_protocol, FLEETREGGetDeviceAuthInfoResp &out)
{
    // The id goes into the path: only the characters of device ids.
    bool idOk = !device_id.empty();
    for (char c : device_id)
        idOk = idOk && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '_' || c == '.');
    if (!idOk) {
        INFRA_LOG_ERROR << "device id invalid, access protocol " << access_protocol;
        return 1;
    }
    Json::Value req(Json::objectValue);
    req["access_protocol"] = access_protocol;
    req["extgate_ip"] = s.listening_ip;
    Json::Value reply;
    const std::string tag = "device " + device_id + ", access protocol " + access_protocol;
    int rc = FLEETREGClientDoRequest(s, "/v1/paas/fleetreg/third_device/auth/" + device_id, req, reply);
    if (rc != 0) {
        INFRA_LOG_ERROR << tag << " failed, ret=" << rc;
        return 1;
    }
    if (!present(reply, "data")) {
        INFRA_LOG_ERROR << tag << " failed, fleetreg response no data";
        return 1;
    }
    const Json::Value &data = reply["data"];
    if (!present(data, "username")) {
        INFRA_LOG_ERROR << tag << " failed, fleetreg response no un";
        return 1;
    }
    if (!present(data, "password")) {
        INFRA_LOG_ERROR << tag << " failed, fleetreg response no pd";
        return 1;
    }
    out.username = textOf(data, "username");
    out.password = textOf(data, "password");
    INFRA_LOG_DEBUG << device_id << " success";
    return 0;
}

}  // namespace extgate

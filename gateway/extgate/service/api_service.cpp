#include "service/api_service.h"

#include <arpa/inet.h>

#include <cstdio>
#include <future>

#include "infra/Logging/Logger.h"
#include "infra/Utils/LogField.h"
#include "base/play_mode.h"
#include "base/tolm_utils.h"
#include "kirnet/http/HttpServer.h"
#include "net/tolm_conn_httpd.h"
#include "platform/stream_token.h"
#include "service/err_code.h"

namespace extgate {

namespace {

constexpr int kLogTag = 0;
constexpr size_t kUrlTailMax = 2048;

const char kDasRoute[] = "/v1/paas/das/devices/send_cmd/";
const char kInnerRoute[] = "/v1/paas/inner/access_service/send_cmd/";

// The member `key` of an object when it exists and is not null.
const Json::Value *member(const Json::Value &obj, const char *key)
{
    if (!obj.isObject() || !obj.isMember(key)) return nullptr;
    const Json::Value &v = obj[key];
    return v.isNull() ? nullptr : &v;
}

bool text_member(const Json::Value &obj, const char *key, std::string &out)
{
    const Json::Value *v = member(obj, key);
    if (!v || !v->isString()) return false;
    out = v->asString();
    return true;
}

std::string das_reply(int code, const std::string &msg)
{
    Json::Value r;
    r["code"] = code;
    r["msg"] = msg;
    return writer_json_to_string(r);
}

std::string log_text(const std::string &t) { return ApiLogText(t); }

}  // namespace

std::string ApiLogText(const std::string &t) { return Brakmont::Infra::logField(t, kApiLogFieldLimit); }

namespace {

// One IPv4 address as a number; false for anything else.
bool ipv4(const std::string &text, uint32_t &out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

}  // namespace

int DeviceKindOf(const std::string &p)
{
    if (p == "Dahua") return 0;
    if (p == "QuanLoXDQIPDirect") return 6;
    if (p == "KeDaIPDirect") return 7;
    if (p == "UniviewIPDirect") return 9;
    if (p == "JoywareIPDirect") return 10;
    if (p == "QuanLoNvxLite") return 11;
    return 4;
}

int parseRequestDeviceInfoByAccessProtocol(const Json::Value &param, ApiDeviceDescription &info)
{
    std::string access, ip, user, password;
    if (!text_member(param, "access_protocol", access)) return ERR_INVALID_PARAM;
    const Json::Value *port = member(param, "device_port");
    if (!text_member(param, "device_ip", ip) || !port || !text_member(param, "username", user) ||
        !text_member(param, "password", password))
        return ERR_INVALID_PARAM;
    if (!port->isIntegral() || !port->isUInt() || port->asUInt() > 65535) return ERR_INVALID_PARAM;
    info.access_protocol = access;
    info.device_ip = ip;
    info.device_port = port->asUInt();
    info.username = user;
    info.password = password;
    info.device_kind = DeviceKindOf(access);
    return 0;
}

CApiService::CApiService(CConfigManager &config, ApiServiceDeps deps) : m_config(config), m_deps(deps) {}

CApiService::~CApiService() { stop(); }

bool CApiService::bearerValid(const std::string &authorization) const
{
    std::string token;
    if (!tolm_bearer_credentials(authorization.c_str(), token) || token.empty()) return false;
    JwtStreamCfg keys = m_config.getJwtInternalPwd();
    uint64_t now = GetCurrentUtcSec();
    for (const std::string *k : {&keys.current, &keys.old}) {
        if (!k->empty() && tolm_verify_bearer_token(kLogTag, *k, token, now)) return true;
    }
    return false;
}

void CApiService::handleSendCmdAsync(const std::string &device_id, const std::string &body,
                                     std::function<void(Reply)> done)
{
    if (device_id.empty()) {
        INFRA_LOG_ERROR << "dev id empty";
        done({200, das_reply(1003, "invalid request param")});
        return;
    }
    const std::string id_log = log_text(device_id);
    Json::Value req = reader_string_to_json(body);
    std::string method;
    if (!text_member(req, "method", method)) {
        INFRA_LOG_ERROR << "device " << id_log << " request without method";
        done({200, das_reply(1003, "invalid request param")});
        return;
    }
    const std::string method_log = log_text(method);
    INFRA_LOG_INFO << "device " << id_log << " method:" << method_log;
    if (!m_deps.commands) {
        INFRA_LOG_ERROR << "device " << id_log << " method:" << method_log << " no device layer";
        done({200, das_reply(ERR_INNER_ERROR, ErrCode::message_of(ERR_INNER_ERROR))});
        return;
    }
    // The command waits behind the device's earlier ones, not behind other
    // devices' (nor holds this thread).
    m_deps.commands->sendCmdAsync(
        device_id, method, body, [id_log, method_log, done](int r, const std::string &reply) {
            if (!reply.empty()) {
                INFRA_LOG_INFO << "device " << id_log << " method:" << method_log << " result:" << r;
                done({200, reply});
                return;
            }
            if (r != 0) {
                // A command that failed without writing a reply is a failure,
                // not the prepared success.
                INFRA_LOG_ERROR << "device " << id_log << " method:" << method_log << " failed, ret=" << r;
                done({200, das_reply(ERR_INNER_ERROR, "device command failed")});
                return;
            }
            done({200, das_reply(1000, "success")});
        });
}

CApiService::Reply CApiService::handleSendCmd(const std::string &device_id, const std::string &body)
{
    auto answer = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answer->get_future();
    handleSendCmdAsync(device_id, body, [answer](Reply r) { answer->set_value(std::move(r)); });
    return reply.get();
}

CApiService::Reply CApiService::handleInnerSendCmd(const std::string &device_id, const std::string &body)
{
    const std::string id_log = log_text(device_id);
    const std::string tag = "deviceId:" + id_log;
    Json::Value req = reader_string_to_json(body);
    Json::Value reply(Json::objectValue);
    auto finish = [&reply](int code, const std::string &message) {
        reply["error"]["errorcode"] = code;
        reply["error"]["message"] = message;
        return Reply{200, writer_json_to_string(reply)};
    };
    std::string method;
    if (!text_member(req, "method", method)) {
        reply["method"] = "";
        INFRA_LOG_ERROR << tag << " parse method failed";
        return finish(ERR_INVALID_PARAM, "method is null");
    }
    reply["method"] = method;
    const Json::Value *param = member(req, "param");
    if (!param || !param->isObject()) {
        INFRA_LOG_ERROR << tag << " parse param failed";
        return finish(ERR_INVALID_PARAM, "param is null");
    }

    int outcome = ERR_SUCCESS;
    if (method == "add_device") {
        ApiDeviceDescription info;
        int r = parseRequestDeviceInfoByAccessProtocol(*param, info);
        if (r != 0) {
            INFRA_LOG_ERROR << tag << " parseRequestDeviceInfoByAccessProtocol failed, r=" << r;
            outcome = r;
        } else if (device_id.empty()) {
            INFRA_LOG_ERROR << tag << " add device without device id";
            outcome = ERR_INVALID_PARAM;
        } else if (!tolm_url_id_valid(device_id)) {
            // An id with control bytes could forge the log lines that name
            // the device, and no media server would take it in a play URL.
            INFRA_LOG_ERROR << tag << " add device with an invalid device id";
            outcome = ERR_INVALID_PARAM;
        } else if (!m_deps.admin || !m_deps.admin->hasDriver(info.access_protocol)) {
            INFRA_LOG_ERROR << "dev:" << id_log << ",invalid accessproto:" << log_text(info.access_protocol);
            outcome = ERR_INVALID_PARAM;
        } else {
            info.device_id = device_id;
            r = m_deps.admin->addDevice(info);
            if (r == 0) {
                INFRA_LOG_INFO << tag << " success!";
            } else {
                outcome = r == ERR_DEVICE_ALREADY_EXIST ? ERR_API_DEVICE_ALREADY_EXIST : ERR_INNER_ERROR;
                INFRA_LOG_ERROR << tag << " failed, r=" << outcome;
            }
        }
    } else if (method == "del_device") {
        int r = device_id.empty() || !m_deps.admin ? ERR_DEVICE_NOT_EXIST : m_deps.admin->deleteDevice(device_id);
        if (r == ERR_DEVICE_NOT_EXIST) {
            INFRA_LOG_ERROR << tag << " deleteDeviceByDevID ERR_DEVICE_NOT_EXIST";
            outcome = ERR_API_DEVICE_NOT_EXIST;
        } else if (r != 0) {
            INFRA_LOG_ERROR << tag << " deleteDeviceByDevID failed, r=" << r;
            outcome = ERR_INNER_ERROR;
        }
    } else if (method == "update_device") {
        std::string id;
        ApiDeviceDescription info;
        if (!text_member(*param, "device_id", id) || id.empty()) {
            INFRA_LOG_ERROR << tag << " update device failed, device_id is empty";
            outcome = ERR_API_DEVICE_NOT_EXIST;
        } else if (int r = parseRequestDeviceInfoByAccessProtocol(*param, info); r != 0) {
            INFRA_LOG_ERROR << tag << " parseRequestDeviceInfoByAccessProtocol failed, r=" << r;
            outcome = r;
        } else {
            info.device_id = id;
            r = m_deps.admin ? m_deps.admin->updateDevice(info) : ERR_DEVICE_NOT_EXIST;
            if (r == 0) {
                INFRA_LOG_INFO << tag << " success!";
            } else {
                outcome = r == ERR_DEVICE_NOT_EXIST ? ERR_API_DEVICE_NOT_EXIST : ERR_INNER_ERROR;
                INFRA_LOG_ERROR << tag << " failed, r=" << outcome;
            }
        }
    } else if (method == "search_device") {
        searchDevices(*param, reply, outcome);
    } else {
        // An order the gateway does not know is not done: say so.
        INFRA_LOG_ERROR << tag << " unsupported method:" << log_text(method);
        outcome = ERR_UNSUPPORTED_METHOD;
    }
    std::string text = ErrCode::message_of(outcome);
    INFRA_LOG_INFO << id_log << ":" << log_text(method) << " errorcode:" << outcome << " message:" << text;
    return finish(outcome, text);
}

int CApiService::searchDevices(const Json::Value &param, Json::Value &reply, int &outcome)
{
    DeviceCmdSearch order;
    if (!text_member(param, "access_protocol", order.access_protocol)) {
        INFRA_LOG_ERROR << "access_protocol is_null";
        outcome = ERR_INVALID_PARAM;
        return ERR_INVALID_PARAM;
    }
    std::string start, end;
    // The registry sends both keys, empty when no range is asked: that is
    // the whole-segment search, like absent keys.
    if (text_member(param, "start_ip", start) && text_member(param, "end_ip", end) && !start.empty() &&
        !end.empty()) {
        // One /24 at most, in order: the range is chosen by the caller and
        // every address in it is probed.
        uint32_t a = 0, b = 0;
        if (!ipv4(start, a) || !ipv4(end, b) || (a >> 8) != (b >> 8) || a > b) {
            INFRA_LOG_ERROR << "startIP:" << log_text(start) << " endIP:" << log_text(end) << " not a range within one /24";
            outcome = ERR_INVALID_PARAM;
            return ERR_INVALID_PARAM;
        }
        order.start_ip = start;
        order.end_ip = end;
    }
    INFRA_LOG_INFO << "search access_protocol:" << log_text(order.access_protocol) << " startIP:" << order.start_ip
                   << " endIP:" << order.end_ip;
    if (!m_deps.admin || !m_deps.admin->hasDriver(order.access_protocol)) {
        INFRA_LOG_ERROR << "invalid accessproto:" << log_text(order.access_protocol) << ",find driver failed";
        outcome = ERR_INVALID_PARAM;
        return ERR_INVALID_PARAM;
    }
    auto now = std::chrono::steady_clock::now();
    if (m_searched && now - m_last_search < m_search_interval) {
        INFRA_LOG_ERROR << "search refused: the last one was less than "
                        << (long long)m_search_interval.count() << " ms ago";
        outcome = ERR_SEARCH_FAILED;
        return ERR_INVALID_PARAM;
    }
    m_searched = true;
    m_last_search = now;
    if (m_deps.admin->searchDevices(order) != 0) {
        INFRA_LOG_ERROR << "startIP:" << order.start_ip << " endIP:" << order.end_ip << " search devices failed";
        outcome = ERR_SEARCH_FAILED;
        return ERR_INVALID_PARAM;
    }
    Json::Value result(Json::arrayValue);
    for (const DeviceSearchResult &d : order.results) {
        Json::Value e;
        e["device_ip"] = d.device_ip;
        e["device_port"] = d.device_port;
        e["device_name"] = d.device_name;
        e["device_hardware"] = d.device_hardware;
        result.append(e);
    }
    reply["result"] = result;
    INFRA_LOG_INFO << "startIP:" << order.start_ip << " endIP:" << order.end_ip
                   << " found:" << (unsigned)order.results.size();
    return 0;
}

CApiService::Reply CApiService::handleGetMediaUrl(const std::string &mode, const std::string &body)
{
    Json::Value fail;
    fail["code"] = 1006;
    fail["msg"] = "Server internal error";
    if (play_mode_is_recording(play_mode_of(mode))) {
        // The device layer has no playback or download command and the
        // media server no such source: no URL is handed out that nothing
        // could serve.
        INFRA_LOG_ERROR << "mode:" << mode << " refused: playback and download are not served";
        Json::Value r;
        r["code"] = ERR_UNSUPPORTED_METHOD;
        r["msg"] = "unsupported method: extgate serves no playback or download";
        return {501, writer_json_to_string(r)};
    }
    if (!m_deps.play_urls) {
        INFRA_LOG_ERROR << "mode:" << mode << " no media server";
        return {500, writer_json_to_string(fail)};
    }
    JwtStreamCfg secrets = m_config.getJwtStreamPwd();
    PlayUrlGrant grant;
    bool ok = !secrets.current.empty() && m_deps.play_urls->AddUrlToken(body, secrets.current, mode, grant);
    // A refusal with a reason of its own (not the token's signature) is
    // not tried again under the previous secret.
    if (!ok && grant.refusal.empty() && !secrets.old.empty() && secrets.old != secrets.current)
        ok = m_deps.play_urls->AddUrlToken(body, secrets.old, mode, grant);
    if (!ok) {
        INFRA_LOG_ERROR << "mode:" << mode << " the play token was refused"
                        << (grant.refusal.empty() ? std::string() : ": " + grant.refusal);
        return {500, writer_json_to_string(fail)};
    }
    std::string url, inner_url;
    if (grant.need_create_url) {
        TolmCfg t = m_config.getTolmCfg();
        char tail[kUrlTailMax + 1];
        snprintf(tail, sizeof(tail), ":%u/%s/%s?token=%s", (unsigned)t.tolm_port, mode.c_str(),
                 grant.device_id.c_str(), grant.token.c_str());
        url = "tolm://" + t.wan_addr + tail;
        inner_url = "tolm://" + t.listening_ip + tail;
    }
    Json::Value r;
    r["code"] = 1000;
    r["msg"] = "Success";
    r["data"]["url"] = url;
    r["data"]["inner_url"] = inner_url;
    INFRA_LOG_INFO << "mode:" << mode << " device:" << log_text(grant.device_id) << " token:" << token_log_form(grant.token);
    return {200, writer_json_to_string(r)};
}

void CApiService::setRoute()
{
    using Brakmont::Kirnet::HttpRequestPtr;
    using Brakmont::Kirnet::HttpResponsePtr;
    auto refuse = [](const HttpRequestPtr &req, const HttpResponsePtr &resp) {
        // Anyone who reaches the port, as fast as he sends: one line per
        // interval (on standard output and in the file alike), with the
        // count of those left out.
        INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << "bearer token verify failed, path:" << log_text(req->path);
        resp->statusCode = 401;
        resp->reason = "Unauthorized";
        resp->body = das_reply(21016, "Bear token verify failed");
        resp->header->set("Content-Type", "application/json");
    };
    auto fill = [](const Reply &r, const HttpResponsePtr &resp) {
        resp->statusCode = r.status;
        resp->reason = r.status == 200 ? "OK" : r.status == 500 ? "Internal Server Error" : "Not Implemented";
        resp->body = r.body;
        resp->header->set("Content-Type", "application/json");
    };
    auto guarded = [this, refuse, fill](std::function<Reply(const HttpRequestPtr &)> handler) {
        return [this, handler, refuse, fill](const HttpRequestPtr &req, HttpResponsePtr &resp) {
            if (!bearerValid(req->header->get("Authorization")))
                refuse(req, resp);
            else
                fill(handler(req), resp);
        };
    };
    auto id_of = [](const HttpRequestPtr &req) {
        auto it = req->pathParams.find("device_id");
        return it == req->pathParams.end() ? std::string() : it->second;
    };
    // Device commands are answered when the device has answered, from the
    // thread that talked to it: the server's thread goes on with the next
    // request meanwhile.
    Brakmont::Kirnet::CHttpServer::AsyncHandler das = [this, id_of, refuse, fill](
                                                          const HttpRequestPtr &req,
                                                          const Brakmont::Kirnet::CHttpServer::Reply &reply) {
        auto resp = std::make_shared<Brakmont::Kirnet::httpResponseT>();
        if (!bearerValid(req->header->get("Authorization"))) {
            refuse(req, resp);
            reply(resp);
            return;
        }
        handleSendCmdAsync(id_of(req), req->body, [resp, reply, fill](Reply r) {
            fill(r, resp);
            reply(resp);
        });
    };
    auto inner =
        guarded([this, id_of](const HttpRequestPtr &req) { return handleInnerSendCmd(id_of(req), req->body); });
    // With and without the trailing "/", and without any id (answered as
    // an invalid request).
    for (const char *base : {kDasRoute, kInnerRoute}) {
        for (const std::string &path : {std::string(base) + "{device_id}/", std::string(base) + "{device_id}",
                                        std::string(base)}) {
            if (base == kDasRoute)
                m_server->addAsyncRoute("POST", path, das);
            else
                m_server->addRoute("POST", path, inner);
        }
    }
    struct UrlRoute {
        const char *name;
        const char *mode;
    } urls[] = {{"get_live_url", "live"}, {"get_vod_url", "vod"}, {"get_download_url", "down"}, {"get_talk_url", "talk"}};
    for (const char *prefix : {"/v1/paas/media/device/", "/v1/paas/extgate/device/"}) {
        for (const UrlRoute &u : urls) {
            std::string mode = u.mode;
            m_server->addRoute("POST", std::string(prefix) + u.name,
                               guarded([this, mode](const HttpRequestPtr &req) { return handleGetMediaUrl(mode, req->body); }));
        }
    }
}

int CApiService::start()
{
    if (m_server) return 0;
    m_server = std::make_unique<Brakmont::Kirnet::CHttpServer>();
    if (m_server->init(2, 30) != 0) {
        m_server.reset();
        return 1;
    }
    setRoute();
    ApiServiceCfg cfg = m_config.getApiServiceCfg();
    if (cfg.tls() && m_server->initSslAndSetCerts("", cfg.cert_path, cfg.key_path, cfg.key_passwd) != 0) {
        INFRA_LOG_ERROR << "api service TLS set-up failed";
        m_server.reset();
        return 1;
    }
    if (m_server->start(cfg.listening_ip, cfg.listening_port) != 0) {
        INFRA_LOG_ERROR << "api service cannot listen on " << cfg.listening_ip << ":" << cfg.listening_port;
        m_server.reset();
        return 1;
    }
    INFRA_LOG_INFO << "api service started," << cfg.listening_ip << ":" << cfg.listening_port
                   << (cfg.tls() ? " (https)" : "");
    JwtStreamCfg keys = m_config.getJwtInternalPwd();
    if (keys.current.empty() && keys.old.empty())
        INFRA_LOG_WARN << "api service has no interface secret: every request will be refused (401)";
    // add_device carries camera passwords: plain HTTP is for the loopback
    // interface; anywhere else it should be HTTPS.
    if (!cfg.tls() && cfg.listening_ip.rfind("127.", 0) != 0 && cfg.listening_ip != "localhost")
        INFRA_LOG_WARN << "api service serves plain HTTP on " << cfg.listening_ip
                       << ": camera passwords cross the network in clear; configure cert_path, key_path, key_passwd";
    return 0;
}

void CApiService::stop()
{
    if (!m_server) return;
    m_server->stop();
    m_server.reset();
}

}  // namespace extgate

#include "keldagent/service/api/http_api.h"

#include "api/response.h"
#include "keldagent/service/api/data_usage.h"
#include "keldagent/utils/log_safe.h"
#include "log/log.h"

namespace keld::api {

using svc::Error;
using svc::Errorf;
namespace log = svc::log;

namespace {

const char *kPreprocessTag = "[HTTPAPIService]preprocessServiceRegisterRequest";
const char *kHandleTag = "[HTTPAPIService]doHandleServiceRequest";

svc::api::errorCode code(const rpc::ErrorCode &c) { return svc::api::errorCode{200, static_cast<int>(c.Code), c.Msg}; }

void answer422(httplib::Response &res)
{
    res.status = 422;
    res.body.clear();
}

// An IP text may not carry anything that would change the meaning of the
// record's key.
bool plausibleAddress(const std::string &s)
{
    if (s.size() > 255) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '*' || c == '?' || c == '[' || c == ']') return false;
    }
    return true;
}

}  // namespace

HTTPAPIService::HTTPAPIService(config::ServiceConfig &cfg, rpc::keyManager &keys)
    : m_cfg(cfg), m_keys(keys), m_client(cfg.JWTKeyInterface)
{
    for (const std::string &k : cfg.APIService.MediaServerKinds) m_kinds.insert(config::ToUpper(k));
}

HTTPAPIService::~HTTPAPIService() { Stop(); }

Error HTTPAPIService::Start(bool &fatal)
{
    Error err = m_services.start(m_cfg, m_keys, fatal);
    if (err.failed()) return err;

    svc::api::ServerOptions opts;
    opts.readTimeoutSeconds = 60;
    opts.maxBodyBytes = 1 << 20;
    m_server = std::make_unique<svc::api::HTTPServer>(opts);
    m_server->Handle("POST", "/v1/service/{service_name}/register",
                     [this](const httplib::Request &q, httplib::Response &r, const svc::api::PathVars &v) {
                         handleServiceRegister(q, r, v);
                     });
    m_server->Handle("POST", "/v1/service/{service_name}/heartbeat",
                     [this](const httplib::Request &q, httplib::Response &r, const svc::api::PathVars &v) {
                         handleServiceHeartbeat(q, r, v);
                     });
    m_server->Handle("POST", "/v1/media/data_usage/report",
                     [this](const httplib::Request &q, httplib::Response &r, const svc::api::PathVars &v) {
                         handleMediaReportDataUsage(q, r, v);
                     });
    const std::string addr =
        svc::Sprintf("%s:%lld", m_cfg.APIService.ListeningIP.c_str(), (long long)m_cfg.APIService.ListeningPort);
    if (m_cfg.APIService.ListeningPort < 0 || m_cfg.APIService.ListeningPort > 65535) {
        fatal = false;
        return Errorf("listen tcp %s: invalid port", addr.c_str());
    }
    err = m_server->Start(m_cfg.APIService.ListeningIP, static_cast<int>(m_cfg.APIService.ListeningPort));
    if (err.failed()) {
        fatal = false;
        return Errorf("listen tcp %s: %s", addr.c_str(), err.c_str());
    }
    log::Info("[HTTPAPIService]Start", addr, "successfully");
    if (m_cfg.JWTKeyInterface.Snapshot().KeyCurrent.empty())
        log::Warn("[HTTPAPIService]Start", "no interface key yet: every caller is refused until one is loaded");
    return Error();
}

void HTTPAPIService::Stop()
{
    if (m_server) m_server->Stop();
    m_services.Stop();
}

bool HTTPAPIService::verifyToken(const std::string &prefix, const httplib::Request &req, httplib::Response &res)
{
    std::string current;
    std::string old;
    {
        std::shared_lock<std::shared_mutex> g(m_cfg.JWTKeyInterface.updateLock);
        current = m_cfg.JWTKeyInterface.KeyCurrent;
        old = m_cfg.JWTKeyInterface.KeyOld;
    }
    Error err = svc::api::doVerifyAuthrization(req, current);
    if (err.ok()) return true;
    log::Warnf("%s failed, doVerifyAuthrization by new failed, %s", prefix.c_str(), err.c_str());
    err = svc::api::doVerifyAuthrization(req, old);
    if (err.ok()) return true;
    log::Warnf("%s failed, doVerifyAuthrization by old failed, %s", prefix.c_str(), err.c_str());
    svc::api::writeResponse(res, code(rpc::ErrorCodeInvalidToken));
    return false;
}

bool HTTPAPIService::preprocessServiceRegisterRequest(const httplib::Request &req, httplib::Response &res,
                                                      const svc::api::PathVars &vars,
                                                      serviceRegisterRequestInfo &info)
{
    const std::string prefix = std::string(kPreprocessTag) + " " + req.path;
    auto illegal = [&](const char *why) {
        log::Warnf("%s failed, %s", prefix.c_str(), why);
        svc::api::writeResponse(res, code(rpc::ErrorCodeIllegalParameters));
        return false;
    };
    if (!verifyToken(prefix, req, res)) return false;
    auto it = vars.find("service_name");
    info.serviceName = config::ToUpper(it == vars.end() ? std::string() : it->second);

    nlohmann::json body;
    try {
        body = nlohmann::json::parse(req.body);
    } catch (const std::exception &e) {
        log::Warnf("%s failed, %s", prefix.c_str(), utils::SafeErrorText(e.what()).c_str());
        answer422(res);
        return false;
    }
    if (!body.is_object()) {
        log::Warnf("%s failed, %s", prefix.c_str(), "the body is not a JSON object");
        answer422(res);
        return false;
    }
    info.metadata.clear();
    for (auto m = body.begin(); m != body.end(); ++m) {
        if (!m.value().is_string()) {
            log::Warnf("%s failed, json: cannot unmarshal %s into a text value of %s", prefix.c_str(),
                       m.value().type_name(), m.key().c_str());
            answer422(res);
            return false;
        }
        info.metadata[m.key()] = m.value().get<std::string>();
    }
    auto field = [&info](const char *key, const std::string **out) {
        auto f = info.metadata.find(key);
        *out = f == info.metadata.end() ? nullptr : &f->second;
    };
    const std::string *idc = nullptr;
    const std::string *name = nullptr;
    const std::string *ip = nullptr;
    field("idc_id", &idc);
    field("service_name", &name);
    field("service_ip", &ip);
    if (idc != nullptr) {
        if (idc->empty()) return illegal("idc_id is empty");
        info.clusterName = *idc;
    }
    if (name != nullptr) {
        if (name->empty()) return illegal("service_name is empty");
        info.serviceName = config::ToUpper(*name);
    }
    if (ip != nullptr) {
        if (ip->empty()) return illegal("service_ip is empty");
        if (!plausibleAddress(*ip)) return illegal("service_ip is not an address");
        info.serviceIP = *ip;
    }
    if (!m_kinds.count(info.serviceName)) return illegal("service_name is not a media server");
    info.servicePort = m_cfg.APIService.ListeningPort;
    return true;
}

void HTTPAPIService::handleRegistration(const httplib::Request &req, httplib::Response &res,
                                        const svc::api::PathVars &vars)
{
    serviceRegisterRequestInfo info;
    if (!preprocessServiceRegisterRequest(req, res, vars, info)) return;
    const std::string prefix = std::string(kHandleTag) + " " + req.path;
    Error err = m_services.registerOrUpdateServiceInstance(info.clusterName, info.serviceName, info.serviceIP,
                                                           info.servicePort, info.metadata);
    if (err.failed()) {
        log::Warnf("%s serviceManager.registerOrUpdateServiceInstance failed %s, %s", prefix.c_str(),
                   InstanceKey(info.clusterName, info.serviceName, info.serviceIP).c_str(), err.c_str());
        svc::api::writeResponse(res, code(rpc::ErrorCodeRequestFailed));
        return;
    }
    log::Debug(prefix, "success");
    svc::api::writeResponse(res, code(rpc::ErrorCodeSuccess), nlohmann::ordered_json::object());
}

void HTTPAPIService::handleServiceRegister(const httplib::Request &req, httplib::Response &res,
                                           const svc::api::PathVars &vars)
{
    handleRegistration(req, res, vars);
}

void HTTPAPIService::handleServiceHeartbeat(const httplib::Request &req, httplib::Response &res,
                                            const svc::api::PathVars &vars)
{
    handleRegistration(req, res, vars);
}

std::string HTTPAPIService::collectionAddress() const
{
    if (m_cfg.CenterIDC()) return m_cfg.TallydeskFullAddr();
    return svc::Sprintf("%s:%lld", m_cfg.IdcAgent.IP.c_str(), (long long)m_cfg.IdcAgent.Port);
}

void HTTPAPIService::handleMediaReportDataUsage(const httplib::Request &req, httplib::Response &res,
                                                const svc::api::PathVars &)
{
    const std::string prefix = std::string(kHandleTag) + " " + req.path;
    if (!verifyToken(prefix, req, res)) {
        log::Warnf("%s failed, %s", prefix.c_str(), "invalid token");
        return;
    }
    MediaReportDataUsageReq report;
    Error err = ParseDataUsageReport(req.body, report);
    if (err.failed()) {
        log::Warnf("%s failed, %s", prefix.c_str(), utils::SafeErrorText(err.text()).c_str());
        answer422(res);
        return;
    }
    const nlohmann::ordered_json body = DataUsageReportJSON(report);
    const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string addr = collectionAddress();
    nlohmann::json reply;
    MediaReportDataUsageResp resp;
    int status = 0;
    if (addr.empty()) {
        err = Error::New("no address of the collection service");
    } else {
        status = m_client.DoHttpRequest("POST", "http://" + addr + kCollectionPath, nullptr, body, &reply, err);
        if (err.ok()) err = ParseDataUsageResp(reply, resp);
    }
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", prefix.c_str(), text.c_str(),
                   svc::Sprintf("http return %s", err.c_str()).c_str());
        svc::api::writeResponse(res, code(rpc::ErrorCodeServerInternalError));
        return;
    }
    (void)status;
    log::Debug(prefix, text, resp.Code, resp.Msg);
    nlohmann::ordered_json data;
    data["code"] = resp.Code;
    data["msg"] = resp.Msg;
    svc::api::writeResponse(res, code(rpc::ErrorCodeSuccess), data);
}

}  // namespace keld::api

#include "keldagent/service/common/register_client/nacos_client.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <ctime>

#include "config/namespace_handlers.h"
#include "log/log.h"
#include "utils/http_request.h"

namespace keld::register_client {

using svc::Error;
using svc::Errorf;

namespace {

const char *kTag = "[nacosClient]";
constexpr int kConnectTimeout = 3;
constexpr int kResponseTimeout = 10;

std::string get(const Options &o, const char *key)
{
    auto it = o.find(key);
    return it == o.end() ? std::string() : it->second;
}

std::string shortText(const std::string &s)
{
    std::string out;
    for (char c : s.substr(0, 200)) out.push_back((c >= 0x20 && c < 0x7f) ? c : '?');
    return out;
}

std::string metadataJSON(const Metadata &m)
{
    nlohmann::json j = m;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string nacosClient::FormEscape(const std::string &s)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

Error nacosClient::Init(const Options &options)
{
    std::string scheme = get(options, "scheme");
    if (scheme.empty()) scheme = "http";
    if (scheme != "http" && scheme != "https") return Errorf("invalid scheme %s", scheme.c_str());
    const std::string ip = get(options, "ip");
    int64_t port = 0;
    if (ip.empty() || svc::config::ParseInt64(get(options, "port"), port).failed() || port <= 0 || port > 65535)
        return Error::New("invalid options");
    m_base = scheme + "://" + ip + ":" + std::to_string(port);
    m_user = get(options, "user_name");
    m_password = get(options, "password");
    m_namespace = get(options, "namespace_id");
    m_group = get(options, "group_name");
    if (m_group.empty()) m_group = "DEFAULT_GROUP";
    if (m_user.empty()) return Error();
    std::lock_guard<std::mutex> g(m_mu);
    return login();
}

// Called with m_mu held.
Error nacosClient::login()
{
    std::string form = "username=" + FormEscape(m_user) + "&password=" + FormEscape(m_password);
    svc::utils::HTTPClient http;
    http.SetConnectTimeout(kConnectTimeout);
    http.SetResponseTimeout(kResponseTimeout);
    svc::utils::HeaderMap headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    svc::utils::HTTPResult r = http.Do("POST", m_base + "/nacos/v1/auth/login", &headers, &form);
    OPENSSL_cleanse(form.data(), form.size());
    if (r.err.failed()) return Errorf("login: %s", r.err.c_str());
    if (r.status != 200) return Errorf("login: status %d", r.status);
    try {
        nlohmann::json j = nlohmann::json::parse(r.body);
        m_token = j.at("accessToken").get<std::string>();
        int64_t ttl = j.value("tokenTtl", int64_t(18000));
        if (ttl < 10) ttl = 10;
        m_tokenRenewAt = static_cast<int64_t>(time(nullptr)) + ttl / 2;
    } catch (const std::exception &) {
        return Error::New("login: no access token in the answer");
    }
    return Error();
}

Error nacosClient::token(std::string &out)
{
    out.clear();
    if (m_user.empty()) return Error();
    std::lock_guard<std::mutex> g(m_mu);
    if (m_token.empty() || static_cast<int64_t>(time(nullptr)) >= m_tokenRenewAt) {
        Error err = login();
        if (err.failed()) return err;
    }
    out = m_token;
    return Error();
}

Error nacosClient::call(const char *method, const std::string &path, const std::string &form, std::string &body)
{
    std::string tok;
    Error err = token(tok);
    if (err.failed()) return err;
    std::string url = m_base + path;
    if (!tok.empty()) url += "?accessToken=" + FormEscape(tok);
    svc::utils::HTTPClient http;
    http.SetConnectTimeout(kConnectTimeout);
    http.SetResponseTimeout(kResponseTimeout);
    svc::utils::HeaderMap headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    svc::utils::HTTPResult r = http.Do(method, url, &headers, &form);
    if (r.err.failed()) return Errorf("%s %s: %s", method, path.c_str(), r.err.c_str());
    if (r.status != 200) {
        if (r.status == 403) {
            std::lock_guard<std::mutex> g(m_mu);
            m_token.clear();  // log in again next time
        }
        return Errorf("%s %s: status %d, %s", method, path.c_str(), r.status, shortText(r.body).c_str());
    }
    body = r.body;
    return Error();
}

std::string nacosClient::instanceForm(const std::string &cluster, const std::string &service, const std::string &ip,
                                      int64_t port, const Metadata &metadata) const
{
    std::string form = "serviceName=" + FormEscape(service) + "&groupName=" + FormEscape(m_group) +
                       "&ip=" + FormEscape(ip) + "&port=" + std::to_string(port) +
                       "&clusterName=" + FormEscape(cluster) + "&ephemeral=true";
    if (!m_namespace.empty()) form += "&namespaceId=" + FormEscape(m_namespace);
    form += "&metadata=" + FormEscape(metadataJSON(metadata));
    return form;
}

Error nacosClient::RegisterInstance(const std::string &cluster, const std::string &service, const std::string &ip,
                                    int64_t port, const Metadata &metadata)
{
    std::string body;
    Error err = call("POST", "/nacos/v1/ns/instance",
                     instanceForm(cluster, service, ip, port, metadata) + "&healthy=true&enabled=true&weight=1.0",
                     body);
    if (err.failed()) svc::log::Warnf("%s RegisterInstance failed, %s", kTag, err.c_str());
    return err;
}

Error nacosClient::SendHeartbeat(const std::string &cluster, const std::string &service, const std::string &ip,
                                 int64_t port, const Metadata &metadata)
{
    nlohmann::json beat;
    beat["serviceName"] = m_group + "@@" + service;
    beat["ip"] = ip;
    beat["port"] = port;
    beat["cluster"] = cluster;
    beat["metadata"] = metadata;
    beat["scheduled"] = true;
    std::string form = "serviceName=" + FormEscape(service) + "&groupName=" + FormEscape(m_group) +
                       "&ephemeral=true&beat=" +
                       FormEscape(beat.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!m_namespace.empty()) form += "&namespaceId=" + FormEscape(m_namespace);
    std::string body;
    Error err = call("PUT", "/nacos/v1/ns/instance/beat", form, body);
    if (err.ok()) {
        // The registry forgot the instance (it restarted, or the beats
        // stopped long enough): register it again.
        try {
            nlohmann::json j = nlohmann::json::parse(body);
            if (j.is_object() && j.value("code", 0) == 20404) return RegisterInstance(cluster, service, ip, port, metadata);
        } catch (const std::exception &) {
        }
    }
    if (err.failed()) svc::log::Warnf("%s SendHeartbeat failed, %s", kTag, err.c_str());
    return err;
}

Error nacosClient::UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                                  int64_t port, const Metadata &metadata)
{
    std::string body;
    Error err = call("PUT", "/nacos/v1/ns/instance", instanceForm(cluster, service, ip, port, metadata), body);
    if (err.failed()) svc::log::Warnf("%s UpdateMetadata failed, %s", kTag, err.c_str());
    return err;
}

}  // namespace keld::register_client

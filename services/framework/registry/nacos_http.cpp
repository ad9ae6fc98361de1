#include "registry/nacos_http.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <ctime>

#include "config/namespace_handlers.h"
#include "jsonint/json_int.h"
#include "utils/http_request.h"

namespace svc::registry {

namespace {

constexpr int kConnectTimeout = 3;
constexpr int kResponseTimeout = 10;

std::string get(const std::map<std::string, std::string> &o, const char *key)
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

}  // namespace

std::string NacosHTTP::FormEscape(const std::string &s)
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

Error NacosHTTP::Init(const std::map<std::string, std::string> &options)
{
    std::string scheme = get(options, "scheme");
    if (scheme.empty()) scheme = "http";
    if (scheme != "http" && scheme != "https") return Errorf("invalid scheme %s", scheme.c_str());
    const std::string ip = get(options, "ip");
    int64_t port = 0;
    if (ip.empty() || config::ParseInt64(get(options, "port"), port).failed() || port <= 0 || port > 65535)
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
Error NacosHTTP::login()
{
    std::string form = "username=" + FormEscape(m_user) + "&password=" + FormEscape(m_password);
    utils::HTTPClient http;
    http.SetConnectTimeout(kConnectTimeout);
    http.SetResponseTimeout(kResponseTimeout);
    utils::HeaderMap headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    utils::HTTPResult r = http.Do("POST", m_base + "/nacos/v1/auth/login", &headers, &form);
    OPENSSL_cleanse(form.data(), form.size());
    if (r.err.failed()) return Errorf("login: %s", r.err.c_str());
    if (r.status != 200) return Errorf("login: status %d", r.status);
    try {
        nlohmann::json j = nlohmann::json::parse(r.body);
        m_token = j.at("accessToken").get<std::string>();
        int64_t ttl = 18000;
        // Whole numbers as ever (a 1e3 too); anything else is no answer.
        if (j.contains("tokenTtl") && !qorv::JsonToInt(j["tokenTtl"], ttl, qorv::IntegralFloats::Accepted))
            return Error::New("login: tokenTtl is not a whole number");
        if (ttl < 10) ttl = 10;
        m_tokenRenewAt = static_cast<int64_t>(time(nullptr)) + ttl / 2;
    } catch (const std::exception &) {
        return Error::New("login: no access token in the answer");
    }
    return Error();
}

Error NacosHTTP::token(std::string &out)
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

Error NacosHTTP::Call(const char *method, const std::string &path, const std::string &form, std::string &body,
                      const std::string &query)
{
    std::string tok;
    Error err = token(tok);
    if (err.failed()) return err;
    std::string url = m_base + path;
    std::string q = query;
    if (!tok.empty()) q += (q.empty() ? "" : "&") + std::string("accessToken=") + FormEscape(tok);
    if (!q.empty()) url += "?" + q;
    utils::HTTPClient http;
    http.SetConnectTimeout(kConnectTimeout);
    http.SetResponseTimeout(kResponseTimeout);
    utils::HeaderMap headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    utils::HTTPResult r = std::string(method) == "GET" ? http.Do(method, url, &headers, nullptr)
                                                       : http.Do(method, url, &headers, &form);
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

Error NacosHTTP::ListHealthyInstances(const std::string &service, std::vector<NacosInstance> &out)
{
    std::string q = "serviceName=" + FormEscape(service) + "&groupName=" + FormEscape(m_group) + "&healthyOnly=true";
    if (!m_namespace.empty()) q += "&namespaceId=" + FormEscape(m_namespace);
    std::string body;
    Error err = Call("GET", "/nacos/v1/ns/instance/list", "", body, q);
    if (err.failed()) return err;
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return Error::New("instance list: the answer is not JSON");
    out.clear();
    auto hosts = j.find("hosts");
    if (hosts == j.end() || hosts->is_null()) return Error();
    if (!hosts->is_array()) return Error::New("instance list: hosts is not a list");
    for (const auto &h : *hosts) {
        if (!h.is_object()) continue;
        if (h.contains("healthy") && h["healthy"].is_boolean() && !h["healthy"].get<bool>()) continue;
        NacosInstance in;
        if (auto ip = h.find("ip"); ip != h.end() && ip->is_string()) in.IP = ip->get<std::string>();
        if (auto p = h.find("port"); p != h.end()) qorv::JsonToInt(*p, in.Port);
        if (auto m = h.find("metadata"); m != h.end() && m->is_object())
            for (const auto &[k, v] : m->items()) in.Metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
        out.push_back(std::move(in));
    }
    return Error();
}

}  // namespace svc::registry

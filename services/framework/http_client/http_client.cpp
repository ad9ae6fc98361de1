#include "http_client/http_client.h"

#include <errno.h>

#include <cctype>
#include <chrono>
#include <mutex>

#include "config/service_config.h"
#include "log/log.h"
#include "utils/json_fields.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace svc::http_client {

namespace {

std::mutex g_issuer_mu;
std::string *g_issuer = nullptr;

std::string default_issuer()
{
    std::string w = program_invocation_short_name ? program_invocation_short_name : "";
    for (auto &c : w) c = (char)std::tolower((unsigned char)c);
    return w;
}

}  // namespace

void SetIssuer(const std::string &word)
{
    std::lock_guard<std::mutex> g(g_issuer_mu);
    if (g_issuer == nullptr) g_issuer = new std::string();
    *g_issuer = word;
}

std::string Issuer()
{
    std::lock_guard<std::mutex> g(g_issuer_mu);
    return g_issuer != nullptr ? *g_issuer : default_issuer();
}

std::string HTTPClient::effectiveURL(const std::string &url) const
{
    if (!useHTTPS) return url;
    std::string out = url;
    size_t pos = out.find("http://");
    if (pos != std::string::npos) out.replace(pos, 7, "https://");
    return out;
}

Error HTTPClient::addAuthrization(utils::HeaderMap &headers) const
{
    const config::JWTKeyConfig &k = keys != nullptr ? *keys : config::GetConfig().JWTKeyInterface;
    std::string key;
    int64_t expire;
    {
        std::shared_lock<std::shared_mutex> g(k.updateLock);
        key = k.Key;
        expire = k.Expire.load();
    }
    time_t now = time(nullptr);
    nlohmann::json claims = {
        {"qorvExp", utils::FormatRFC3339Local((time_t)(now + expire))},
        {"qorvIat", utils::FormatRFC3339Local(now)},
        {"qorvIss", issuer.empty() ? Issuer() : issuer},
    };
    std::string token;
    Error err = utils::JwtCreateToken(key, claims, token);
    if (!err.ok()) return err;
    headers["Authorization"] = "Bearer " + token;
    return Error();
}

HTTPClient::Sent HTTPClient::send(const char *tag, const std::string &method, const std::string &url,
                                  const utils::HeaderMap *headers, const nlohmann::ordered_json &body) const
{
    Sent s;
    s.url = effectiveURL(url);
    utils::HeaderMap h;
    if (headers != nullptr) h = *headers;
    Error err = addAuthrization(h);
    if (!err.ok()) {
        log::Warnf("%s %s failed, Error: %s", tag, s.url.c_str(), err.c_str());
        s.err = err;
        return s;
    }
    std::string text;
    try {
        text = utils::MarshalJSON(body);
    } catch (const std::exception &e) {
        s.err = Errorf("json: %s", e.what());
        log::Warnf("%s %s failed, Error: %s", tag, s.url.c_str(), s.err.c_str());
        return s;
    }
    utils::HTTPClient client;
    client.SetConnectTimeout(3);
    client.SetResponseTimeout(30);
    if (!caCertFile.empty()) client.SetCACertFile(caCertFile);
    s.result = client.Do(method, s.url, &h, &text);
    if (!s.result.err.ok()) {
        s.err = s.result.err;
        log::Warnf("%s %s failed, Error: %s", tag, s.url.c_str(), s.err.c_str());
    }
    return s;
}

RequestResult HTTPClient::DoRequest(const std::string &method, const std::string &url,
                                    const utils::HeaderMap *headers, const nlohmann::ordered_json &body,
                                    nlohmann::json *reply) const
{
    static const char *tag = "[HTTPClient] DoRequest";
    RequestResult r;
    Sent s = send(tag, method, url, headers, body);
    if (!s.err.ok()) {
        r.status = 0;
        r.err = s.err;
        return r;
    }
    r.status = s.result.status;
    if (s.result.status != 200) {
        log::Warnf("%s %s failed, http status code: %d", tag, s.url.c_str(), s.result.status);
        r.err = Errorf("Error: status code %d", s.result.status);
        return r;
    }
    if (reply != nullptr) {
        if (s.result.body.empty()) {
            r.err = Error::New("Error: no response");
            return r;
        }
        try {
            *reply = nlohmann::json::parse(s.result.body);
        } catch (const std::exception &) {
            // The parser's message quotes the body; say only what went wrong.
            r.err = Errorf("json: invalid reply body (%zu bytes)", s.result.body.size());
            log::Warnf("%s %s failed, Error: %s", tag, s.url.c_str(), r.err.c_str());
        }
    }
    return r;
}

RawResult HTTPClient::DoRequestV2(const std::string &method, const std::string &url, const utils::HeaderMap *headers,
                                  const nlohmann::ordered_json &body) const
{
    static const char *tag = "[HTTPClient] DoRequestV2";
    RawResult r;
    Sent s = send(tag, method, url, headers, body);
    if (!s.err.ok()) {
        r.err = s.err;
        return r;
    }
    if (s.result.status != 200) {
        log::Warnf("%s %s failed, http status code: %d", tag, s.url.c_str(), s.result.status);
        r.err = Errorf("Error: status code %d", s.result.status);
        return r;
    }
    r.body = std::move(s.result.body);
    r.contentType = std::move(s.result.contentType);
    return r;
}

}  // namespace svc::http_client

/*
 * Sends one JSON request per call to an outside service, signed with a fresh token. DoHttpRequest
 * copies the caller's headers, has addAuthrization add the bearer token, encodes the body, sends
 * it and, if asked, parses the answer. Each step that fails sets `err` and ends the call.
 */
#include "keldagent/http_client/http_client.h"

#include <ctime>

#include "log/log.h"
#include "utils/json_fields.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace keld::http_client {

using svc::Error;
using svc::Errorf;

namespace {
const char *kTag = "[HTTPClient] DoHttpRequest";
constexpr int kConnectTimeout = 3;
constexpr int kResponseTimeout = 30;
}  // namespace

// Works on one snapshot of the keys, so the key and the lifetime belong together even if they are
// replaced meanwhile. `headers` is changed only on success.
Error HTTPClient::addAuthrization(svc::utils::HeaderMap &headers) const
{
    svc::config::JWTKeyConfig::Keys keys = m_keys.Snapshot();
    // The clock is read once, so both time claims differ by exactly the lifetime; a lifetime of 0
    // or less falls back to 60 seconds.
    const time_t now = time(nullptr);
    const int64_t expire = keys.Expire > 0 ? keys.Expire : 60;
    nlohmann::json claims;
    claims["qorvExp"] = svc::utils::FormatRFC3339Local(now + static_cast<time_t>(expire));
    claims["qorvIat"] = svc::utils::FormatRFC3339Local(now);
    claims["qorvIss"] = kIssuer;
    if (keys.Key.empty()) return Error::New("no signing key");
    std::string token;
    Error err = svc::utils::JwtCreateToken(keys.Key, claims, token);
    if (err.failed()) return err;
    headers["Authorization"] = "Bearer " + token;
    return Error();
}

// Check `err`, not only the status: an empty or unparsable answer gives 200 together with an
// error.
int HTTPClient::DoHttpRequest(const std::string &method, const std::string &url,
                              const svc::utils::HeaderMap *headers, const nlohmann::ordered_json &body,
                              nlohmann::json *reply, Error &err) const
{
    err = Error();
    svc::utils::HeaderMap h;
    // The token goes into a copy, so the caller's map stays unchanged; an "Authorization" entry it
    // already holds is overwritten in the copy.
    if (headers != nullptr) h = *headers;
    err = addAuthrization(h);
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, Error: %s", kTag, url.c_str(), err.c_str());
        return 0;
    }
    std::string text;
    try {
        text = svc::utils::MarshalJSON(body, false);
    } catch (const std::exception &e) {
        err = Errorf("json: %s", e.what());
        svc::log::Warnf("%s %s failed, Error: %s", kTag, url.c_str(), err.c_str());
        return 0;
    }
    svc::utils::HTTPClient http;
    http.SetConnectTimeout(kConnectTimeout);
    http.SetResponseTimeout(kResponseTimeout);
    svc::utils::HTTPResult r = http.Do(method, url, &h, &text);
    if (r.err.failed()) {
        err = r.err;
        svc::log::Warnf("%s %s failed, Error: %s", kTag, url.c_str(), err.c_str());
        return 0;
    }
    if (r.status != 200) {
        err = Errorf("Error: status code %d", r.status);
        return r.status;
    }
    if (reply != nullptr) {
        if (r.body.empty()) {
            err = Error::New("Error: no response");
            return 200;
        }
        try {
            *reply = nlohmann::json::parse(r.body);
        } catch (const std::exception &e) {
            err = Errorf("json: %s", e.what());
            svc::log::Warnf("%s %s failed, Error: %s", kTag, url.c_str(), err.c_str());
            return 200;
        }
    }
    return 200;
}

}  // namespace keld::http_client

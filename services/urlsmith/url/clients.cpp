/*
 * POSTs a body to another service and hands back its answer. PostJSON and PostRaw treat the bodies
 * differently, but both go through post, which picks the scheme, takes the bearer header from
 * OutgoingBearer, sends the request and turns any status but 200 into an error. The signed header
 * is cached per thread, so reusing it needs no lock.
 */
#include "urlsmith/url/clients.h"

#include "log/log.h"
#include "urlsmith/config/config.h"
#include "utils/http_request.h"
#include "utils/json_fields.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace urlsmith::url {

using svc::Error;

Error OutgoingBearer(std::string &header)
{
    const auto keys = config::GetConfig().JWTKeyInterface.Snapshot();
    const time_t now = time(nullptr);
    // The claims change once a second: within one second (and one key and
    // lifetime) every call would sign the very same token.
    thread_local struct {
        time_t now = 0;
        int64_t expire = 0;
        std::string key, header;
    } last;
    // A thread's first call always misses, because its cached header is still empty. A changed key
    // or lifetime misses at once, even within the same second.
    if (last.now == now && last.expire == keys.Expire && last.key == keys.Key && !last.header.empty()) {
        header = last.header;
        return Error();
    }
    nlohmann::json claims = {{"qorvExp", svc::utils::FormatRFC3339Local(now + keys.Expire)},
                             {"qorvIat", svc::utils::FormatRFC3339Local(now)},
                             {"qorvIss", "urlsmith"}};
    std::string token;
    Error err = svc::utils::JwtCreateToken(keys.Key, claims, token);
    // On failure both the caller's header and the cached one stay as they were.
    if (err.failed()) return err;
    header = "Bearer " + token;
    last.now = now;
    last.expire = keys.Expire;
    last.key = keys.Key;
    last.header = header;
    return Error();
}

namespace {

// Idle connections kept per host and port: as many as the API's threads
// may be calling at once.
constexpr size_t kKeptConnections = 64;

const svc::utils::HTTPClient &keptClient()
{
    static const svc::utils::HTTPClient c = [] {
        svc::utils::HTTPClient k;
        k.SetKeepAlive(kKeptConnections, 30);
        return k;
    }();
    return c;
}

Error post(const std::string &address, const std::string &path, const std::string &body, std::string &replyBody,
           int *status, bool kept)
{
    const char *tag = "[HTTPClient] DoRequest";
    bool https = false;
    {
        // The lock covers just the read of the path and is released before the network call, which
        // may last many seconds.
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        https = !c.APIService.CertPath.empty();
    }
    const std::string url = std::string(https ? "https://" : "http://") + address + path;
    std::string bearer;
    Error err = OutgoingBearer(bearer);
    // Zero tells the caller that no HTTP answer came: it stays when signing or the transport
    // fails. A 404, by contrast, is stored below before the call is reported as failed.
    if (status) *status = 0;
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, Error: %s", tag, url.c_str(), err.c_str());
        return err;
    }
    // The call works on its own client object, so the time-outs set next don't touch the const
    // shared one.
    svc::utils::HTTPClient client = kept ? keptClient() : svc::utils::HTTPClient();
    client.SetConnectTimeout(3);
    client.SetResponseTimeout(30);
    svc::utils::HeaderMap headers = {{"Authorization", bearer}};
    svc::utils::HTTPResult r = client.Do("POST", url, &headers, &body);
    if (r.err.failed()) {
        svc::log::Warnf("%s %s failed, Error: %s", tag, url.c_str(), r.err.c_str());
        return r.err;
    }
    if (status) *status = r.status;
    if (r.status != 200) {
        svc::log::Warnf("%s %s failed, http status code: %d", tag, url.c_str(), r.status);
        return svc::Errorf("Error: status code %d", r.status);
    }
    replyBody = std::move(r.body);
    return Error();
}

}  // namespace

Error PostJSON(const std::string &address, const std::string &path, const nlohmann::ordered_json &request,
               nlohmann::json *reply, int *status, bool kept)
{
    std::string body;
    Error err = post(address, path, svc::utils::MarshalJSON(request), body, status, kept);
    // Without reply a 200 is enough, even with an empty body.
    if (err.failed() || !reply) return err;
    if (body.empty()) return Error::New("Error: no response");
    *reply = nlohmann::json::parse(body, nullptr, false);
    // The parse reports bad text as a discarded value instead of throwing. Valid JSON such as [1]
    // is refused as well, so callers can use find on the reply.
    if (reply->is_discarded() || !reply->is_object()) {
        svc::log::Warnf("%s failed, Error: %s", "[HTTPClient] DoRequest", "reply is not a JSON object");
        return Error::New("invalid character in reply");
    }
    return Error();
}

Error PostRaw(const std::string &address, const std::string &path, const std::string &request, std::string *reply,
              int *status)
{
    std::string body;
    Error err = post(address, path, request, body, status, false);
    if (err.failed() || !reply) return err;
    if (body.empty()) return Error::New("Error: no response");
    *reply = std::move(body);
    return Error();
}

}  // namespace urlsmith::url

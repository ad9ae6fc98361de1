/*
 * Sends one request to the platform and turns its answer into JSON. DoHttpRequest serialises the
 * request object, lets HttpClient::Execute carry it, and then checks the status and has
 * DecodeAnswer parse the body. Callers afterwards pick integers such as the result code out of the
 * object with LenientInt. Failures come back as an Error at the step where they occur.
 */
#include "http_client.h"

#include <strings.h>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "utils/http_request.h"

namespace federator::nvxpro {

namespace log = svc::log;

Error HttpClient::Execute(const RestRequest &req, RestResponse &resp) const
{
    svc::utils::HTTPClient cli;
    cli.SetConnectTimeout(connTimeout);
    cli.SetResponseTimeout(respTimeout);
    cli.SetMaxReplyBody(maxReplyBytes);
    cli.SetReplyDeadline(replyDeadline);
    if (!caCertFile.empty()) cli.SetCACertFile(caCertFile);
    svc::utils::HeaderMap headers(req.headers.begin(), req.headers.end());
    svc::utils::HTTPResult r = cli.Do(req.method, req.url, &headers, req.hasBody ? &req.body : nullptr);
    // Cleared before the error check, so a reused `resp` cannot show an earlier answer after a
    // transport failure.
    resp = RestResponse();
    if (!r.err.ok()) return r.err;
    resp.status = r.status;
    // A declared length of zero means there is nothing to read or take; an
    // undeclared length (chunked, or until close) counts as a body.
    auto cl = r.header.find("Content-Length");
    // The comparison is with the exact text "0". In that case the status has been set but the
    // Set-Cookie below is not read.
    const bool empty = cl != r.header.end() && !cl->second.empty() && cl->second.front() == "0";
    if (empty) return Error();
    resp.body = std::move(r.body);
    auto sc = r.header.find("Set-Cookie");
    if (sc != r.header.end() && !sc->second.empty()) resp.cookie = sc->second.front();
    return Error();
}

Error DoHttpRequest(const HttpClient &client, const std::string &method, const std::string &url,
                    const nlohmann::json *reqObj, nlohmann::json *respObj, std::string *cookie,
                    const std::map<std::string, std::string> *headers)
{
    static const char *tag = "[DoHttpRequest]";
    RestRequest req;
    req.method = method;
    req.url = url;
    req.hasBody = true;
    // dump() throws when a string is not valid UTF-8; here that becomes an ordinary error before
    // anything is sent.
    try {
        req.body = reqObj != nullptr ? reqObj->dump() : "null";
    } catch (const std::exception &e) {
        log::Errorf("%s req json marshal failed, err:%s", tag, e.what());
        return Error::New(e.what());
    }
    if (headers != nullptr) req.headers = *headers;
    RestResponse resp;
    Error err = client.Execute(req, resp);
    if (!err.ok()) {
        log::Errorf("%s http request failed, err: %s", tag, err.c_str());
        return err;
    }
    if (resp.status != 200) {
        // The platform's error pages carry no secret of ours; they are cut
        // so that a huge answer does not flood the log.
        const size_t kShown = 512;
        std::string shown = resp.body.size() > kShown ? resp.body.substr(0, kShown) + "..." : resp.body;
        log::Errorf("%s http request state code: %d, body:%s", tag, resp.status, shown.c_str());
        return svc::Errorf("http status code: %d", resp.status);
    }
    if (respObj != nullptr) {
        // Decoded into a local first, so a malformed answer leaves the caller's object as it was.
        nlohmann::json j;
        err = DecodeAnswer(resp.body, j);
        if (!err.ok()) {
            log::Errorf("%s json unmarshal resp failed, err:%s", tag, err.c_str());
            return err;
        }
        *respObj = std::move(j);
    }
    // Reached only after a 200 answer that decoded where that was asked for; on any failure the
    // caller's cookie string is unchanged.
    if (cookie != nullptr) *cookie = resp.cookie;
    return Error();
}

Error DecodeAnswer(const std::string &body, nlohmann::json &out)
{
    // The last argument turns exceptions off, so bad text gives a discarded value instead of a
    // throw.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Error::New("json unmarshal: invalid JSON");
    if (!j.is_object()) return Error::New("json unmarshal: the answer is not a JSON object");
    out = std::move(j);
    return Error();
}

Error LenientInt(const nlohmann::json &obj, const char *key, int64_t &out)
{
    // Zero is the result for a missing key, a null value or a non-object, none of which is an
    // error. The first key that matches without case decides, and later spellings are not looked
    // at.
    out = 0;
    if (!obj.is_object()) return Error();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (strcasecmp(it.key().c_str(), key) != 0) continue;
        if (it->is_null()) return Error();
        if (!qorv::JsonToInt(*it, out)) return svc::Errorf("json: %s is not an integer", key);
        return Error();
    }
    return Error();
}

}  // namespace federator::nvxpro

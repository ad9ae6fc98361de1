#include "api/response.h"

#include <strings.h>

#include <chrono>

#include "config/service_config.h"
#include "log/log.h"
#include "utils/json_fields.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace svc::api {

const errorCode ErrSuccess{200, 1000, "success"};
const errorCode ErrSessionExpired{200, 1001, "sesssion is expired"};
const errorCode ErrRequestParametersFormatting{200, 1002, "request parameters formatting error"};
const errorCode ErrDatabase{200, 1003, "database error"};
const errorCode ErrIllegalParameters{200, 1004, "illegal parameters"};
const errorCode ErrInvalidHandle{200, 1005, "invalid handle"};
const errorCode ErrServerInternal{200, 1006, "server internal error"};
const errorCode ErrTokenOverdue{200, 21016, "token overdue"};

std::string errorCode::Error() const { return Sprintf("http: %d, code: %d, msg: %s", httpStatusCode, code, msg.c_str()); }

std::string EncodeResponse(const errorCode &code, const nlohmann::ordered_json &data)
{
    nlohmann::ordered_json env;
    env["code"] = code.code;
    env["msg"] = code.msg;
    env["data"] = data;
    return utils::MarshalJSON(env) + "\n";
}

void writeResponse(httplib::Response &w, const errorCode &code, const nlohmann::ordered_json &data)
{
    try {
        std::string body = EncodeResponse(code, data);
        w.status = 200;
        w.set_content(body, kJSONContentType);
    } catch (const std::exception &e) {
        log::Warnf("%s failed, %s", "writeResponse", e.what());
        w.status = 500;
        w.set_header("Content-Type", kJSONContentType);
    }
}

void writeResponseError(httplib::Response &w, const errorCode &code)
{
    w.status = code.httpStatusCode;
    w.set_content(EncodeResponse(code, nullptr), kJSONContentType);
}

void writeResponseRaw(httplib::Response &w, const std::string &body)
{
    w.status = 200;
    w.set_content(body, kJSONContentType);
}

svc::Error doVerifyAuthrization(const httplib::Request &r, const std::string &key)
{
    std::string token = r.get_header_value("Authorization");
    if (token.size() > 6 && strncasecmp(token.c_str(), "Bearer ", 7) == 0) token = token.substr(7);
    if (token.empty() || key.empty()) return svc::Error::New("invalid token");
    nlohmann::json claims;
    svc::Error err = utils::JwtParseHMAC(token, key, claims);
    if (!err.ok()) return svc::Error::New("invalid token");
    if (!claims.is_object()) return svc::Error::New("invalid token: no content");
    auto exp = claims.find("qorvExp");
    if (exp == claims.end()) return svc::Error::New("invalid token: no qorvExp");
    if (!exp->is_string()) return svc::Error::New("invalid token: invalid qorvExp type");
    utils::TimePoint when;
    if (!utils::ParseRFC3339(exp->get<std::string>(), when)) return svc::Error::New("invalid token: invalid qorvExp");
    if (std::chrono::system_clock::now() > when) return svc::Error::New("invalid token: expired");
    return svc::Error();
}

svc::Error getBodyFromRequest(httplib::Response &w, const httplib::Request &r, bool verify, std::string &body,
                              const config::JWTKeyConfig *keys, const errorCode *overdue)
{
    body.clear();
    if (verify) {
        const config::JWTKeyConfig &k = keys != nullptr ? *keys : config::GetConfig().JWTKeyInterface;
        std::string current, old;
        {
            std::shared_lock<std::shared_mutex> g(k.updateLock);
            current = k.KeyCurrent;
            old = k.KeyOld;
        }
        svc::Error err = doVerifyAuthrization(r, current);
        if (!err.ok()) {
            log::Warnf("%s failed, doVerifyAuthrization by new failed, %s", "getBodyFromRequest", err.c_str());
            err = doVerifyAuthrization(r, old);
            if (!err.ok()) {
                log::Warnf("%s failed, doVerifyAuthrization by old failed, %s", "getBodyFromRequest", err.c_str());
                writeResponseError(w, overdue != nullptr ? *overdue : ErrTokenOverdue);
                return err;
            }
        }
    }
    // The server has read the whole body before the handler runs; a body it
    // could not read never reaches here.
    body = r.body;
    return svc::Error();
}

}  // namespace svc::api

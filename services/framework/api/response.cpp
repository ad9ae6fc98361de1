#include "api/response.h"

#include <openssl/sha.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

#include "api/http_server.h"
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

namespace {

using KeyDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// One remembered token: the exact token text, and the digest of the key it
// was verified with (the key itself is not copied into the table).
struct VerifiedToken {
    bool used = false;
    std::string token;
    KeyDigest key{};
    utils::TimePoint exp;
};

KeyDigest digest_of(const std::string &key)
{
    KeyDigest d{};
    SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), d.data());
    return d;
}

// Direct-mapped: a new token takes its slot from whatever was there, so the
// table never grows and a lookup is one hash and two compares.
struct VerifiedTable {
    std::array<VerifiedToken, kVerifiedTokenSlots> slots;
};

thread_local VerifiedTable t_verified;

std::atomic<utils::TimePoint (*)()> g_token_clock{nullptr};

utils::TimePoint token_now()
{
    auto clock = g_token_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

VerifiedToken &slot_of(const std::string &token, const KeyDigest &key)
{
    size_t h = std::hash<std::string_view>{}(token);
    size_t k = 0;
    memcpy(&k, key.data(), sizeof k);
    h ^= k + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return t_verified.slots[h % kVerifiedTokenSlots];
}

// The signature check and the claims parse; `when` is the parsed expiry.
svc::Error verify_uncached(const std::string &token, const std::string &key, utils::TimePoint &when)
{
    nlohmann::json claims;
    svc::Error err = utils::JwtParseHMAC(token, key, claims);
    if (!err.ok()) return svc::Error::New("invalid token");
    if (!claims.is_object()) return svc::Error::New("invalid token: no content");
    auto exp = claims.find("qorvExp");
    if (exp == claims.end()) return svc::Error::New("invalid token: no qorvExp");
    if (!exp->is_string()) return svc::Error::New("invalid token: invalid qorvExp type");
    if (!utils::ParseRFC3339(exp->get<std::string>(), when)) return svc::Error::New("invalid token: invalid qorvExp");
    return svc::Error();
}

}  // namespace

void SetTokenClockForTest(utils::TimePoint (*clock)()) { g_token_clock.store(clock); }

size_t VerifiedTokensForTest()
{
    size_t n = 0;
    for (const auto &s : t_verified.slots) n += s.used ? 1 : 0;
    return n;
}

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
    // Only the exact token under the exact key it passed with is taken from
    // the table; anything else is checked in full.
    const bool cacheable = token.size() <= kVerifiedTokenMaxBytes;
    const KeyDigest key_digest = cacheable ? digest_of(key) : KeyDigest{};
    VerifiedToken *slot = cacheable ? &slot_of(token, key_digest) : nullptr;
    utils::TimePoint when;
    bool known = slot != nullptr && slot->used && slot->token == token && slot->key == key_digest;
    if (known) {
        when = slot->exp;
    } else {
        svc::Error err = verify_uncached(token, key, when);
        if (!err.ok()) return err;
    }
    if (token_now() > when) return svc::Error::New("invalid token: expired");
    if (slot != nullptr && !known) {
        slot->used = true;
        slot->token = token;
        slot->key = key_digest;
        slot->exp = when;
    }
    // The caller's connection is one of the services' own: the server keeps
    // it open longest when it must make room for others.
    MarkCallerVerified();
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

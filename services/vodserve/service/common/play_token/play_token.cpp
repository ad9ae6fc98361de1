/*
 * Makes and reads the two kinds of play token and turns either into the same record of what may be
 * played. On the JWT path a request becomes string claims signed under a key, and parsing checks
 * signature and expiry before it reads them back. On the short path only an identifier and an
 * expiry are signed, so the request has to come from elsewhere and is converted directly. The
 * lifetime is read from the configuration whenever a token is made. Nothing is kept between calls,
 * and both parsers write their output only after the whole token has been accepted.
 */
#include "service/common/play_token/play_token.h"

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "playtoken/short_token.h"
#include "tolmwire/forms.h"
#include "utils/jwt.h"
#include "utils/short_token.h"
#include "utils/time_format.h"
#include "utils/vod_time.h"

namespace vodserve::play_token {

using svc::Error;

namespace {

int64_t lifetime() { return config::Snapshot().VodTokenExpireTime; }

}  // namespace

// A `now` of 0 means the clock. With a lifetime of 3600 and `now` 1700000000 the value converted
// is 1700003600; the result is in the scale of ConvertTimeToUTCTimestamp, so compare it only with
// values converted the same way.
Error createMediaTokenExpireTime(int64_t &out, time_t now)
{
    if (now == 0) now = time(nullptr);
    return utils::ConvertTimeToUTCTimestamp(now + static_cast<time_t>(lifetime()), out);
}

Error JWTPlayTokenCreator::CreateToken(const params::URLRequestParams &p, const std::string &key,
                                       std::string &token) const
{
    // The text carries its zone offset, as RFC 3339 demands, so a parser in another zone still
    // reads the same instant.
    const std::string expire = svc::utils::FormatRFC3339Local(time(nullptr) + static_cast<time_t>(lifetime()));
    nlohmann::json claims = nlohmann::json::object();
    // Both branches pass their whole record here and it binds to the shared base part. The channel
    // is written as text, 7 as "7", because the parser refuses a claim that is not a string.
    auto basic = [&](const params::URLRequestBasicParams &b) {
        claims["device_id"] = b.DeviceID;
        claims["channel_id"] = std::to_string(b.ChannelID);
        claims["expire_time"] = expire;
        claims["user_id"] = b.UserID;
        // Optional claims are left out when unset; the parser leaves the matching fields empty, so
        // nothing is lost.
        if (!b.TenantID.empty()) claims["tenant_id"] = b.TenantID;
        if (b.URLOnce) claims["url_once"] = "true";
    };
    if (p.IsFile()) {
        // An absent part is signed as a default record, with an empty device and channel "0"; it
        // is not an error here.
        const params::URLRequestParamsByFile f = p.FileParams ? *p.FileParams : params::URLRequestParamsByFile();
        basic(f);
        claims["file_name"] = f.FileName;
    } else {
        const params::URLRequestParamsByTime t = p.TimeParams ? *p.TimeParams : params::URLRequestParamsByTime();
        basic(t);
        claims["start_time"] = t.StartTime;
        claims["end_time"] = t.EndTime;
        if (!t.RecordType.empty()) claims["record_type"] = t.RecordType;
    }
    return svc::utils::JwtCreateToken(key, claims, token);
}

Error JWTPlayTokenParser::ParseToken(const std::string &token, const std::string &key, PlayTokenInfo &out,
                                     time_t now) const
{
    // Refused before any verification, since the caller may pass a previous key that is not set.
    if (key.empty()) return Error::New("invalid token");
    nlohmann::json claims;
    Error err = svc::utils::JwtParseHMAC(token, key, claims);
    if (err.failed()) return err;
    if (!claims.is_object()) return Error::New("invalid token type");
    auto it = claims.find("expire_time");
    if (it == claims.end()) return Error::New("invalid token: no expire_time");
    if (!it->is_string()) return Error::New("invalid expire_time in jwt token");
    svc::utils::TimePoint expireAt;
    if (!svc::utils::ParseRFC3339(it->get<std::string>(), expireAt)) return Error::New("invalid token: invalid expire_time");
    const auto nowTp = now == 0 ? std::chrono::system_clock::now() : std::chrono::system_clock::from_time_t(now);
    // The instant of expiry itself still passes: with an expiry of 12:00:00, a `now` of 12:00:00
    // is accepted and 12:00:01 is refused.
    if (nowTp > expireAt) return Error::New("invalid token: expired");
    PlayTokenInfo info;
    struct Claim {
        const char *name;
        std::string *field;
        const char *error;
    } table[] = {
        {"device_id", &info.DeviceID, "invalid device_id in jwt token"},
        {"channel_id", &info.ChannelID, "invalid channel_id in jwt token"},
        {"record_type", &info.RecordType, "invalid record_type in jwt token"},
        {"user_id", &info.UserID, "invalid user_id in jwt token"},
        {"tenant_id", &info.TenantID, "invalid tenant_id in jwt token"},
        {"start_time", &info.StartTime, "invalid start_time in jwt token"},
        {"end_time", &info.EndTime, "invalid end_time in jwt token"},
        {"file_name", &info.FileName, "invalid file_name in jwt token"},
    };
    // A missing claim leaves its field empty, while one present with another JSON type refuses the
    // whole token.
    for (const Claim &c : table) {
        auto m = claims.find(c.name);
        if (m == claims.end()) continue;
        if (!m->is_string()) return Error::New(c.error);
        *c.field = m->get<std::string>();
    }
    // Only the text "true" sets the flag. Other texts leave it false, and a JSON boolean is
    // refused like any claim that is not a string.
    if (auto m = claims.find("url_once"); m != claims.end()) {
        if (!m->is_string()) return Error::New("invalid url_once in jwt token");
        info.URLOnce = m->get<std::string>() == "true";
    }
    out = info;
    return Error();
}

// Gives the fields that signing and parsing a JWT for the same request would give, without the
// round trip. It has no failing path, so callers may ignore the result.
Error PlayTokenInfoCreator::CreateTokenInfo(const params::URLRequestParams &p, PlayTokenInfo &out) const
{
    PlayTokenInfo info;
    if (p.IsFile()) {
        const params::URLRequestParamsByFile f = p.FileParams ? *p.FileParams : params::URLRequestParamsByFile();
        info.DeviceID = f.DeviceID;
        info.ChannelID = std::to_string(f.ChannelID);
        info.FileName = f.FileName;
        info.UserID = f.UserID;
        info.TenantID = f.TenantID;
        info.URLOnce = f.URLOnce;
    } else {
        const params::URLRequestParamsByTime t = p.TimeParams ? *p.TimeParams : params::URLRequestParamsByTime();
        info.DeviceID = t.DeviceID;
        info.ChannelID = std::to_string(t.ChannelID);
        info.StartTime = t.StartTime;
        info.EndTime = t.EndTime;
        info.RecordType = t.RecordType;
        info.UserID = t.UserID;
        info.TenantID = t.TenantID;
        info.URLOnce = t.URLOnce;
    }
    out = info;
    return Error();
}

Error ShortPlayTokenCreator::CreateToken(const std::string &key, std::string &token) const
{
    int64_t expire = 0;
    Error err = createMediaTokenExpireTime(expire);
    if (err.failed()) return err;
    const std::string prefix = tolmwire::short_token_signed_part(svc::utils::GenUUID(), expire);
    token = playtoken::short_token_sign(prefix, key);
    return Error();
}

// Takes the text apart and no more: neither the expiry nor the signature is judged here, so a
// parsed token is not yet a valid one. "ab_1700_ff" gives "ab", 1700 and "ff".
Error ShortPlayTokenParser::ParseToken(const std::string &token, ShortPlayTokenInfo &out) const
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty pieces are kept, so "a__b" makes three parts and fails later on its empty number,
    // while "a_b" and "a_b_c_d" fail on the count.
    while (true) {
        size_t u = token.find('_', start);
        parts.push_back(token.substr(start, u == std::string::npos ? std::string::npos : u - start));
        if (u == std::string::npos) break;
        start = u + 1;
    }
    if (parts.size() != 3) return Error::New("invalid token format");
    const std::string &num = parts[1];
    if (num.empty()) return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", num.c_str());
    // strtoll sets errno only on failure; an older ERANGE would otherwise be taken for this
    // number's.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(num.c_str(), &end, 10);
    // "12x" stops before the end of the text and is refused. The test of the first character is
    // for leading blanks, which strtoll would skip without complaint.
    if (end != num.c_str() + num.size() || !(std::isdigit((unsigned char)num[0]) || num[0] == '-' || num[0] == '+'))
        return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", num.c_str());
    if (errno == ERANGE) return svc::Errorf("strconv.ParseInt: parsing \"%s\": value out of range", num.c_str());
    out.UUID = parts[0];
    out.URLExpireTimestamp = v;
    out.SignatureStr = parts[2];
    return Error();
}

}  // namespace vodserve::play_token

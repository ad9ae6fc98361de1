/*
 * Builds the tokens that authorise playback and the small values that go into them. The three
 * creators first fix an expiry with createMediaTokenExpireTime; the two JWT kinds then collect
 * claims and sign them, while the short token signs just an id and the expiry. Each signature uses
 * the stream key, not the interface key that signs calls to other services. Outside local mode the
 * JWT creators also make a network call through GetTenantID, so they can block or fail on another
 * service.
 */
#include "urlsmith/url/tokens.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/play_mode.h"
#include "playtoken/short_token.h"
#include "urlsmith/config/config.h"
#include "urlsmith/url/clients.h"
#include "utils/encoding.h"
#include "tolmwire/forms.h"
#include "utils/jwt.h"

namespace urlsmith::url {

using svc::Error;

namespace {

std::string opt(const OptionMap &o, const std::string &k)
{
    auto it = o.find(k);
    return it == o.end() ? std::string() : it->second;
}

// Bad text quietly becomes 0 here, unlike the lifetime, which createMediaTokenExpireTime parses
// strictly.
int64_t lenientInt(const std::string &s)
{
    if (s.empty()) return 0;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return (errno != 0 || *end != '\0') ? 0 : v;
}

// Read from the configuration for each signature, so a changed key applies from the next token on.
std::string streamKey() { return config::GetConfig().JWTKeyPaasStream.Snapshot().Key; }

Error sign(const nlohmann::json &claims, std::string &token) { return svc::utils::JwtCreateToken(streamKey(), claims, token); }

// Outside local mode: the tenant and the user.
Error addTenant(const std::string &deviceID, const OptionMap &o, nlohmann::json &claims)
{
    // In local mode both claims are left out altogether rather than set to empty text.
    if (config::RequestSnapshot().LocalMode) return Error();
    std::string tenant;
    Error err = GetTenantID(deviceID, tenant);
    if (err.failed()) return err;
    claims["tenant_id"] = tenant;
    claims["user_id"] = opt(o, "user_id");
    return Error();
}

}  // namespace

// Turns a lifetime into an absolute Unix time. At time 1000, "60" gives 1060; empty text, "0" and
// "-5" fall back to the configured lifetime; "60s" or a number beyond 64 bits is an error and
// leaves expire unchanged.
Error createMediaTokenExpireTime(const std::string &seconds, int64_t &expire)
{
    int64_t lifetime = 0;
    if (!seconds.empty()) {
        char *end = nullptr;
        errno = 0;
        long long v = std::strtoll(seconds.c_str(), &end, 10);
        if (errno != 0 || *end != '\0') return svc::Errorf("time: invalid duration \"%ss\"", seconds.c_str());
        lifetime = v;
    }
    if (lifetime <= 0) lifetime = config::RequestSnapshot().URL.ExpireSeconds;
    expire = static_cast<int64_t>(time(nullptr)) + lifetime;
    return Error();
}

Error GenRandString(size_t n, std::string &out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Emptied first because the loop counts by out.size(). Byte 63 gives 'B' (63 % 62 = 1), while
    // 248 to 255 are dropped; if too many are, another round is drawn.
    out.clear();
    while (out.size() < n) {
        // Eight characters take ten bytes or so; a few spare cover most
        // draws above the cut in one go.
        unsigned char b[16];
        if (!svc::utils::RandomBytes(b, sizeof b)) return Error::New("rand failed");
        // 248 = 4 * 62: drawing below it keeps every character equally likely.
        for (unsigned char c : b)
            if (c < 248 && out.size() < n) out.push_back(alphabet[c % 62]);
    }
    return Error();
}

Error CreateSessionLinkKey(std::string &out)
{
    std::string rnd;
    Error err = GenRandString(8, rnd);
    if (err.failed()) return err;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The time keeps keys from different moments apart, and the eight random characters separate
    // keys made at the same clock reading.
    out = std::to_string(ns) + rnd;
    return Error();
}

Error GetTenantID(const std::string &deviceID, std::string &tenant)
{
    tenant.clear();
    const std::string addr = config::ExtunitdeskAddr();
    nlohmann::json reply;
    // Kept: a lookup, safe to ask twice.
    Error err = PostJSON(addr, "/v1/inner/extunitdesk/device/get_device_details",
                         nlohmann::ordered_json{{"deviceSn", deviceID}}, &reply, nullptr, true);
    if (err.ok()) {
        // A missing or null tenantId is a success with an empty tenant; a number or another type
        // is an error. Failures are logged below, so callers pass the error on without logging it
        // again.
        auto it = reply.find("tenantId");
        if (it != reply.end() && !it->is_null()) {
            if (it->is_string()) tenant = it->get<std::string>();
            else err = Error::New("json: tenantId is not a text");
        }
    }
    if (err.failed())
        svc::log::Warnf("%s failed, [extunitdeskClient]GetDeviceDetails, deviceID %s, %s", "GetTenantID",
                        deviceID.c_str(), err.c_str());
    return err;
}

Error CreateJWTMediaToken(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, const OptionMap &o,
                          std::string &token)
{
    // The name is formatted only for a line that is written.
    const auto name = [&] { return deviceID + "-" + std::to_string(channelID); };
    int64_t expire = 0;
    Error err = createMediaTokenExpireTime(opt(o, "url_expire_seconds"), expire);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", "[JWTPlayTokenCreator]CreateMediaToken", name().c_str(), err.c_str());
        return err;
    }
    const char *tag = "[JWTPlayTokenCreator]createMediaTalkToken";
    // inner_addr is taken from the options as they stand now, so whoever fills it must do so
    // before this call.
    nlohmann::json claims = {{"device_id", deviceID}, {"channel_id", channelID}, {"expire_time", expire},
                             {"inner_addr", opt(o, "inner_addr")}, {"access_mode", opt(o, "access_protocol")}};
    // Turned off in one case: live with access_protocol "PublicCloud".
    bool linkKey = true;
    if (mode == svc::PlayMode::live) {
        tag = "[JWTPlayTokenCreator]createMediaLiveToken";
        claims["stream_type"] = lenientInt(opt(o, "stream_type"));
        linkKey = opt(o, "access_protocol") != "PublicCloud";
    } else if (svc::IsRecording(mode)) {
        tag = "[JWTPlayTokenCreator]createMediaVodOrDownloadToken";
        claims["type"] = opt(o, "play_type");
        // Anything but "time" is treated as a file. record_type depends on the option being
        // present, so an empty value still yields the claim.
        if (opt(o, "play_type") == "time") {
            claims["start_time"] = opt(o, "start_time");
            claims["end_time"] = opt(o, "end_time");
            if (o.count("record_type")) claims["record_type"] = opt(o, "record_type");
        } else {
            claims["file"] = opt(o, "file_path");
            claims["start_pos"] = lenientInt(opt(o, "start_pos"));
        }
    }
    if ((err = addTenant(deviceID, o, claims)).failed()) return err;
    if (linkKey) {
        std::string lk;
        if ((err = CreateSessionLinkKey(lk)).failed()) {
            svc::log::Warnf("%s failed, key %s, %s", tag, name().c_str(), err.c_str());
            return err;
        }
        claims["link_key"] = lk;
    }
    if ((err = sign(claims, token)).failed()) svc::log::Warnf("%s failed, key %s, %s", tag, name().c_str(), err.c_str());
    return err;
}

Error CreateP2PToken(const std::string &deviceID, const OptionMap &o, std::string &token)
{
    const char *tag = "[P2PTokenCreator]CreateMediaToken";
    int64_t expire = 0;
    std::string lk;
    Error err = createMediaTokenExpireTime(opt(o, "url_expire_seconds"), expire);
    if (err.ok()) err = CreateSessionLinkKey(lk);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, deviceID.c_str(), err.c_str());
        return err;
    }
    // Unlike the media token, this one names neither channel nor mode, and its link key begins
    // with the device id.
    nlohmann::json claims = {{"device_id", deviceID}, {"link_key", deviceID + lk}, {"expire_time", expire}};
    // addTenant would also add user_id; this token carries the tenant alone.
    if (!config::RequestSnapshot().LocalMode) {
        std::string tenant;
        if ((err = GetTenantID(deviceID, tenant)).failed()) return err;
        claims["tenant_id"] = tenant;
    }
    if ((err = sign(claims, token)).failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, deviceID.c_str(), err.c_str());
        return err;
    }
    // A token over 500 bytes is logged and still returned as a success.
    if (token.size() > 500) svc::log::Warn(tag, deviceID, "linkKey length too long", token.size());
    return Error();
}

Error CreateShortToken(const OptionMap &o, std::string &token)
{
    int64_t expire = 0;
    Error err = createMediaTokenExpireTime(opt(o, "url_expire_seconds"), expire);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[ShortPlayTokenCreator]CreateMediaToken", err.c_str());
        return err;
    }
    // Nothing of the device or of the other options goes into the token, so the server has to
    // learn them from the announcement that GetURLFromDUV sends. The expiry lies inside the signed
    // part.
    const std::string prefix = tolmwire::short_token_signed_part(GenUUID(), expire);
    token = playtoken::short_token_sign(prefix, streamKey());
    return Error();
}

}  // namespace urlsmith::url

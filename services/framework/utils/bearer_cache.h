// The bearer header of a service's calls to other services, signed once and
// used again while its token still has at least half of its lifetime: a
// registration asks the registry up to three times, and each signing costs a
// JSON text, an HMAC and two Base64 passes.  Signed afresh when the signing
// key or the lifetime is another one than the token's, and when the clock
// went back.
//
// Threads: Header may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace svc::utils {

class BearerCache {
public:
    // Wall-clock Unix seconds (the claims carry calendar times).
    using WallClock = std::function<time_t()>;

    // `issuer`: the qorvIss claim.
    explicit BearerCache(std::string issuer, WallClock now = nullptr);

    // A token of `lifetime_s` seconds is used for calls begun up to this many
    // seconds after it was signed, so every token sent has at least half of
    // its lifetime left.
    static time_t ReuseSeconds(int64_t lifetime_s) { return lifetime_s > 0 ? (time_t)(lifetime_s / 2) : 0; }

    // "Bearer <JWT>" signed HS256 under the current signing key of `keys`,
    // with qorvExp (signing time + lifetime_s) and qorvIat (RFC 3339, local
    // zone), qorvIss and expire_time (Unix signing time + 180).  An empty
    // key is an error (nothing would verify it); `out` is then untouched.
    Error Header(const config::JWTKeyConfig &keys, int64_t lifetime_s, std::string &out);

private:
    const std::string m_issuer;
    WallClock m_now;
    std::mutex m_mu;
    std::string m_key;     // the key m_header is signed with
    int64_t m_lifetime = 0;
    std::string m_header;  // empty: none signed yet
    time_t m_signed = 0;
};

}  // namespace svc::utils

// psgate's play tokens on the media servers' shared token store
// (platform/media_url_token.h): a token is either a JWT signed with the
// stream secret, or a short stream token whose description psgate learns
// from its play-URL API or, failing that, from Redis under
// "PAAS:URL:GB28181:" + token, where the instance that learned it stored it.
// A short token nobody has described yet makes the session wait; once-only
// tokens are admitted once across all instances by the store's atomic claim.
//
// What is psgate's own: short tokens are always on, a JWT's
// "expire_date_time" decides its expiry when present, absent channel and
// stream-type claims stay -1, descriptions name a download's type
// "download_type" and carry the recording's storage kind, numbers may come
// as text, and the log lines are psgate's.
//
// Thread: the server thread only (handshakes, the play-URL API and the
// clean-up all run there); it takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/media_url_token.h"

class RedisConnectPool;

namespace psgate {

constexpr const char *PS_TOKEN_REDIS_PREFIX = "PAAS:URL:GB28181:";

class MediaTokenAuthCenter : public MediaUrlTokenManager {
public:
    MediaTokenAuthCenter(int log_handle, MediaUrlTokenHandler *handler);
    ~MediaTokenAuthCenter() override;

    // 1 valid (out filled), 0 wait, -1 invalid.  The stream name is the
    // handshake's stream_name (the device id).
    int VerifyMediaToken(const std::string &stream_name, const std::string &token, const std::string &secret,
                         TokenParam &out)
    {
        return VerifyToken(stream_name, token, secret, out);
    }
    // Learns a short token from the play-URL API: the stored record or null.
    TokenParam *AddMediaToken(const std::string &description, const std::string &secret)
    {
        return AddUrlToken(description, secret);
    }

    size_t token_count() const { return get_token_count(); }
    const TokenParam *find(const std::string &token) const { return find_token(token); }
    // Redis pool (RedisConnectPool::instance() unless set).
    void set_pool(RedisConnectPool *pool) { set_redis_pool(pool); }
    // Clock of expiry checks (tests move it).
    void set_now_for_test(uint64_t unix_s) { m_test_now = unix_s; }

protected:
    uint64_t now_seconds() const override;
    void read_jwt_claims(const nlohmann::json &claims, TokenParam &out) override;
    void read_description(const cJSON *root, TokenParam &out) override;
    void log_description(const TokenParam &param) override;

private:
    uint64_t m_test_now = 0;
};

}  // namespace psgate

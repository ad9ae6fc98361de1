// psgate's store and verifier of play tokens.  A token is either a JWT
// signed with the stream secret, or a short stream token whose description
// psgate learns from its play-URL API or, failing that, from Redis under
// "PAAS:URL:GB28181:" + token, where the instance that learned it stored it.
// A short token nobody has described yet makes the session wait; once-only
// tokens are admitted once across all instances by claiming them in Redis
// with one atomic SET ... GET of the used marker.
//
// It is the server's token store (a MediaUrlTokenManager), so the shared
// play-URL API and the server's parked sessions go through its rules.
//
// Thread: the server thread only (handshakes, the play-URL API and the
// clean-up all run there); it takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
                         TokenParam &out);
    // Learns a short token from the play-URL API: the stored record or null.
    TokenParam *AddMediaToken(const std::string &description, const std::string &secret);
    // Once a second from the server loop.
    void ClearExpireTokenPerSecond() override;

    // The shared store's entry points, answered by psgate's rules.
    int VerifyToken(const std::string &device_id, const std::string &token, const std::string &secret,
                    TokenParam &out) override
    {
        return VerifyMediaToken(device_id, token, secret, out);
    }
    TokenParam *AddUrlToken(const std::string &description, const std::string &secret) override
    {
        return AddMediaToken(description, secret);
    }

    size_t token_count() const { return m_table.size(); }
    const TokenParam *find(const std::string &token) const;
    // Redis pool (RedisConnectPool::instance() unless set).
    void set_pool(RedisConnectPool *pool)
    {
        m_pool = pool;
        set_redis_pool(pool);  // the shared once-only claim uses the same pool
    }
    // Clock of expiry checks (tests move it).
    void set_now_for_test(uint64_t unix_s) { m_test_now = unix_s; }

    // Parses a description: 0 and out filled, -1 unusable.
    int ShortTokenParse(const std::string &json, const std::string &secret, TokenParam &out);

private:
    int JwtTokenParse(const std::string &stream_name, const std::string &token, const std::string &secret,
                      TokenParam &out);
    int ShortTokenVerify(const std::string &stream_name, const std::string &token, const std::string &secret,
                         TokenParam &out);
    TokenParam *AddMediaTokenInternal(const std::string &expected_token, const std::string &json,
                                      const std::string &secret, bool write_redis);
    uint64_t now_s() const;
    RedisConnectPool *pool() const;

    int m_log_handle;
    MediaUrlTokenHandler *m_handler;
    std::map<std::string, std::unique_ptr<TokenParam>> m_table;
    RedisConnectPool *m_pool = nullptr;
    uint64_t m_test_now = 0;
};

}  // namespace psgate

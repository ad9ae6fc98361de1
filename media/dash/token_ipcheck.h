// The per-worker records of the HLS front end and the segment tokens.
//
// Every segment URI a playlist lists carries a segment token of its own: an
// HS256 JWT signed with the current stream secret over the viewer's tenant
// and user, an expiry and the stream the segment belongs to, so that a
// token handed out for one camera opens no other camera's segments.
//
// TokenIpcheckMgr remembers the playlist tokens seen with a valid expiry and
// the client addresses that presented them, each with a sliding expiry of
// 180 s.  An expired record counts as absent: an address alone admits
// nobody.
//
// Threads: one manager per worker, used by that worker's thread only (no
// locks).  The token functions are free of state and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

constexpr int64_t DASH_RECORD_LIFETIME_S = 180;
constexpr uint64_t DASH_RECORD_SWEEP_MS = 300000;

struct tokenInfo {
    int kind = 0;  // 0 playlist token, 1 segment token
    std::string token;
    int64_t expiry = 0;  // Unix seconds
};

class TokenIpcheckMgr {
public:
    explicit TokenIpcheckMgr(int log_id) : m_log_id(log_id) {}
    TokenIpcheckMgr(const TokenIpcheckMgr &) = delete;
    TokenIpcheckMgr &operator=(const TokenIpcheckMgr &) = delete;

    bool add_m3u8_token(const std::string &token);
    bool update_m3u8_token_expire_time(const std::string &token);
    // The token is remembered and its record has not expired.
    bool check_m3u8_token(const std::string &token) const;
    bool add_ip(const std::string &ip);
    // The address is remembered and its record has not expired.
    bool check_ip(const std::string &ip) const;
    bool update_ip_expire_time(const std::string &ip);
    void clean_expired_info();
    void clean_all();

    size_t m3u8_count() const { return m_m3u8_tkinfo.size(); }
    size_t ts_count() const { return m_ts_tkinfo.size(); }
    size_t ip_count() const { return m_ip_expiretime.size(); }
    // The clock; tests move it.
    void set_now_for_test(int64_t now) { m_test_now = now; }
    int64_t now() const;

private:
    int m_log_id;
    std::map<std::string, std::unique_ptr<tokenInfo>> m_m3u8_tkinfo;
    std::map<std::string, std::unique_ptr<tokenInfo>> m_ts_tkinfo;
    std::map<std::string, int64_t> m_ip_expiretime;
    int64_t m_test_now = 0;
};

// A segment token for (tenant, user, stream, expiry in Unix seconds) under
// `secret`; empty when it cannot be signed (no secret, claims too long).
std::string generate_ts_token(int log_id, const std::string &secret, const std::string &tenant_id,
                              const std::string &user_id, const std::string &stream, int64_t expiry);

// The claims of a valid segment token.
struct SegmentTokenClaims {
    std::string tenant_id;
    std::string user_id;
    std::string stream;
    int64_t expire_time = 0;
};
// True when `token` is an HS256 JWT under `secret` that names `stream`
// and whose expiry lies after `now` (Unix seconds); `out` gets its claims.
bool verify_ts_token(int log_id, const std::string &secret, const std::string &token, const std::string &stream,
                     int64_t now, SegmentTokenClaims *out);

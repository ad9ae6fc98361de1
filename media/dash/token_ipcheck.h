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
#include <unordered_map>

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

// 64-bit FNV-1a of a text: tells texts (a secret, a link key) apart without
// keeping them.
uint64_t dash_text_digest(const std::string &text);

// Segment tokens a worker has verified, each remembered until it expires:
// every player of a stream presents the same token for a segment, so its
// signature is checked once per worker, not once per request.  An entry
// names the secret that verified it (by digest); once that secret is neither
// the current nor the old stream secret the entry is dropped, so a retired
// secret opens nothing more than a second after it is gone.
// Thread: one per worker, used by that worker's thread only.
constexpr size_t DASH_SEGMENT_TOKEN_CACHE_LIMIT = 4096;
class DashSegmentTokenCache {
public:
    // The secrets in force must be given again (set_secrets) before the
    // first look-up of a new second.
    bool need_secrets(int64_t now) const { return now != m_secrets_at; }
    void set_secrets(uint64_t current_digest, uint64_t old_digest, int64_t now);
    // The claims of a remembered token that names `stream` and has not
    // expired by `now`.
    bool find(const std::string &token, const std::string &stream, int64_t now, SegmentTokenClaims *out);
    void remember(const std::string &token, const SegmentTokenClaims &claims, uint64_t secret_digest, int64_t now);
    // Drops the expired entries.
    void sweep(int64_t now);
    size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        SegmentTokenClaims claims;
        uint64_t secret = 0;
    };
    std::unordered_map<std::string, Entry> m_entries;
    uint64_t m_current = 0;
    uint64_t m_old = 0;
    int64_t m_secrets_at = -1;
};

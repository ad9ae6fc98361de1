// The play-URL tokens of the players: media JWTs signed with the stream
// secret, and short stream tokens whose descriptions the URL scheduler hands
// to a media server beforehand through the control API.
//
// MediaUrlTokenManager turns a token into the claims of the play session
// (TokenParam) and decides whether it may be used.  Short-token descriptions
// live in memory and in Redis under "PAAS:URL:PLAYHUB:" + token so that every
// instance of the cluster can check them; once-only tokens are claimed in
// Redis with one atomic SET ... GET, so two instances can never both accept
// the same one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

class TolmConfig;

class RedisConnectPool;
struct cJSON;

// Prefix of the Redis key of a short token's description.
constexpr const char *URL_TOKEN_REDIS_PREFIX = "PAAS:URL:PLAYHUB:";
// Value that replaces the description once a once-only token was used.
constexpr const char *URL_TOKEN_USED_MARK = "{used : 1}";
// Shortest life of the used marker in Redis, seconds.
constexpr int URL_TOKEN_USED_MARK_TTL_S = 180;
// Above this many entries the sweep drops entries that were never used.
constexpr size_t URL_TOKEN_MAP_LIMIT = 10000;
// Longest description text that is parsed.
constexpr size_t URL_TOKEN_MAX_DESCRIPTION = 65536;

// The claims of one play session.  A plain value: copies share nothing.
// Threads: owned by whoever holds it; the manager's records live on the
// server thread.
struct TokenParam {
    std::string device_id;
    int channel_id = -1;
    std::string play_mode;
    std::string access_mode;
    std::string protocol_type;
    std::string user_id;
    std::string user_type;
    std::string tenant_id;
    std::string url_token;
    std::string link_key;
    bool url_once = false;
    std::string inner_addr;
    int url_expire_seconds = 0;
    bool need_create_url = false;
    int used = 0;
    uint64_t expire_unix_time = 0;
    int64_t max_play_duration = 0;
    int stream_type = -1;
    std::string vod_type;
    std::string record_type;
    std::string start_time;
    std::string end_time;
    std::string file;
    int start_pos = 0;
    std::string storage_type;  // recording storage kind (psgate)

    TokenParam() = default;
    TokenParam(const TokenParam &other) = default;
    TokenParam &operator=(const TokenParam &other) = default;
};

// How a server reads the claims of its media JWTs where servers differ.
struct MediaJwtRules {
    // An RFC 3339 "expire_date_time" claim, when present, decides the expiry
    // and "expire_time" is not looked at.
    bool expire_date_time = false;
    // The claim that names the recording file of a playback.
    std::string file_claim = "file";
    // The claim read into vod_type when "vod_type" is missing or empty
    // ("": none).
    std::string vod_type_fallback = "type";
    // channel_id and stream_type of a JWT without an integer claim for them.
    int missing_id = 0;
};

// The store's log lines that servers word differently.  Each text takes the
// arguments named beside it, in that order (a text may leave trailing ones
// out, or skip a string with "%.0s"); a null text is not logged.
struct UrlTokenLogTexts {
    const char *jwt_expire_date_time = "[token]cur utc time:%lu, expire_date_time:%s -> %lu";  // now, text, time
    const char *jwt_expire_time = "[token]cur_utc_time:%lu, expire_time:%lu";                  // now, expiry
    const char *description_unparsed = "[token]cJSON parse failed";                            // length (size_t)
    const char *repeat = "[token]Find repeat url token";
    const char *redis_broken = "[token]Get token from redis failed, verify failed";
    const char *reload_refused = nullptr;
    const char *reloaded = "[token]add token from redis, link_key:%s";                         // link
    const char *added = "[token]add token success, link_key:%s, used:%d";                      // link, used
    const char *verify = "[token]verify device_id:%s, token device_id:%s, link_key:%s, url_once:%d, used:%d";
    const char *device_mismatch = "[token]device id mismatch, asked:%s, token:%s";             // asked, token's
    const char *once_used = "sessionInfo.urlOnce:%d, sessionInfo.used:%d";                     // once, used
    const char *cleared = "[token]clear %s curTime:%lu, expireUnixTime:%lu";                   // link, now, expiry
    // The line of a parsed description.  Not a printf text: each "{name}"
    // stands for the description's field of that name (the TokenParam
    // member), "{link_key}" and "{url_token}" in their masked log forms and
    // the flags as 0 / 1; anything else is copied as it stands.
    const char *description =
        "[token]param device_id:{device_id}, channel_id:{channel_id}, stream_type:{stream_type}, "
        "vod_type:{vod_type}, record_type:{record_type}, access_mode:{access_mode}, "
        "protocol_type:{protocol_type}, user_id:{user_id}, user_type:{user_type}, tenant_id:{tenant_id}, "
        "link_key:{link_key}, start_time:{start_time}, end_time:{end_time}, file:{file}, "
        "start_pos:{start_pos}, inner_addr:{inner_addr}, url_expire_seconds:{url_expire_seconds}, "
        "url_once:{url_once}, url_token:{url_token}, need_create_url:{need_create_url}, "
        "max_play_duration:{max_play_duration}";
};

// What tells one server's play-URL token store from another's, as data: a
// server builds its store from these and keeps no code of its own for them.
struct UrlTokenStoreRules {
    // Prefix of the Redis keys of short tokens' descriptions.
    std::string redis_prefix = URL_TOKEN_REDIS_PREFIX;
    // Short tokens on or off regardless of the configuration (1 / 0), or -1
    // to follow `enable_url_short_token` (see follow_configuration).
    int short_token_mode = -1;
    // A description names the play mode it grants in "play_mode" (written
    // there by the route that posted it, see url_token_description_with_play_mode),
    // so that an instance that reloads it from Redis grants the same mode.
    // Otherwise a description grants no play mode of its own.
    bool play_mode_in_description = false;
    // A description posted without "url_expire_seconds" lives in Redis as
    // long as its token is valid (otherwise it is kept in memory only:
    // Redis refuses a lifetime of 0).
    bool description_lives_as_token = false;
    // The field read into vod_type when a description's "vod_type" is
    // missing or empty ("": none).
    std::string description_vod_type_fallback = "type";
    // A description's channel_id, stream_type, start_pos and
    // url_expire_seconds may also be decimal texts; a value of another type,
    // a text that is no number or one out of the int range counts as
    // missing.  Otherwise they are numbers (another type reads 0) and only
    // start_pos may be a text (read as a number, clamped to the int range).
    bool description_numbers_as_text = false;
    // See set_refuse_unstored.
    bool refuse_unstored = false;
    MediaJwtRules jwt;
    UrlTokenLogTexts texts;
    // Unix seconds now, the clock of expiry checks and of the sweep; unset:
    // the UTC clock.
    std::function<uint64_t()> clock;
};

// The posted description with its "play_mode" set to `play_mode` (replacing
// whatever the caller wrote there), or "" when it is not a JSON object or is
// longer than URL_TOKEN_MAX_DESCRIPTION.
std::string url_token_description_with_play_mode(const std::string &description, const std::string &play_mode);

// Told about every short token that is added, so that a connection waiting
// for that token can go on.  Implemented by the server; called on the server
// thread.
class MediaUrlTokenHandler {
public:
    virtual ~MediaUrlTokenHandler() = default;
    // Above 0 when the handler has just used the token for a waiting
    // connection.
    virtual int OnNewToken(const std::string &token, const TokenParam &param) = 0;
    // A token whose verification waited (result 0) was refused once its
    // Redis work ended (used elsewhere, unreadable, Redis unreachable):
    // the handler answers and closes the connections waiting for it.
    virtual void OnTokenRefused(const std::string &token, const char *why)
    {
        (void)token;
        (void)why;
    }
};

// Every server uses this one class, built from its UrlTokenStoreRules;
// none subclasses it.
// Threads: created, used and deleted by the server thread only (control API
// connections and unidentified players are served there, and the sweep runs
// in the server loop); it takes no lock.  With asynchronous Redis work on
// (StartRedisWorker) every Redis call runs on the manager's own Redis
// thread instead, so that the server thread, which also accepts, never
// waits on Redis: a verification that needs Redis gives 0 at once, and
// the result comes back to the server thread through RunRedisResults,
// which then calls the handler (OnNewToken or OnTokenRefused).  Only the
// job and result queues are shared, under their mutex.
class MediaUrlTokenManager final {
public:
    MediaUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler);
    MediaUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler, UrlTokenStoreRules rules);
    ~MediaUrlTokenManager();
    MediaUrlTokenManager(const MediaUrlTokenManager &) = delete;
    MediaUrlTokenManager &operator=(const MediaUrlTokenManager &) = delete;

    // 1 valid (out filled); 0 a short token that neither this process nor
    // Redis knows yet (wait for OnNewToken); -1 refused.
    int VerifyToken(const std::string &device_id, const std::string &token, const std::string &secret,
                    TokenParam &out);
    // Stores the description posted by the control API; the stored record
    // (owned by the manager, valid until it expires) or null when refused.
    TokenParam *AddUrlToken(const std::string &description, const std::string &secret);
    // The periodic sweep (about once a second, from the server loop).
    void ClearExpireTokenPerSecond();

    // Moves the Redis calls to a thread of the manager's own; `wake` is
    // called on that thread after each result is queued (the server wakes
    // its loop, which calls RunRedisResults).  Once, before first use.
    void StartRedisWorker(std::function<void()> wake);
    // Stops the Redis thread (waiting for a call in progress); queued work
    // is dropped.  The destructor does it too.
    void StopRedisWorker();
    // Server thread: applies the Redis results that came back.
    void RunRedisResults();
    // Redis jobs queued or running, and results not applied yet.
    size_t redis_work_in_flight() const;
    // Whether short tokens, the only part that talks to Redis, are on.
    bool uses_redis() const { return short_token_enabled(); }

    // Redis pool used for descriptions and markers; RedisConnectPool::
    // instance() unless set.
    void set_redis_pool(RedisConnectPool *pool) { m_pool = pool; }
    // Short tokens on or off regardless of the configuration (1 / 0), or
    // -1 (the default) to follow `enable_url_short_token`.
    void set_short_token_mode(int mode) { m_short_token_mode = mode; }
    // The configuration object whose `enable_url_short_token` mode -1
    // follows, read at each check (a reload reaches it): the server's, set
    // by the server that builds the manager (not owned; it outlives the
    // manager).  A manager given none keeps short tokens off under mode -1.
    void follow_configuration(TolmConfig *config) { m_config = config; }
    // A posted description that cannot be written to Redis (no connection,
    // or the write failed) is refused and dropped instead of kept in this
    // instance's memory only, so that the poster learns that other
    // instances would not find it.  Off unless a server turns it on.  It
    // governs the writes made on the caller's thread: without a Redis thread
    // (StartRedisWorker), or with set_posts_wait_for_redis.
    void set_refuse_unstored(bool refuse) { m_refuse_unstored = refuse; }
    // A posted description is written to Redis on the poster's thread even
    // when a Redis thread runs (which then serves the verifications only),
    // so that the post's answer can tell whether it was stored.  Off unless
    // a server turns it on.
    void set_posts_wait_for_redis(bool wait) { m_posts_wait_for_redis = wait; }
    const std::string &get_redis_prefix() const { return m_redis_prefix; }
    size_t get_token_count() const { return m_tokens.size(); }
    // The stored record of a short token, or null.
    const TokenParam *find_token(const std::string &token) const;

private:
    int JwtTokenParse(const std::string &device_id, const std::string &token, const std::string &secret,
                      TokenParam &out);
    int UrlTokenParse(const std::string &token, const std::string &description, const std::string &secret,
                      TokenParam &out);
    int UrlTokenVerify(const std::string &device_id, const std::string &token, const std::string &secret,
                       TokenParam &out);
    TokenParam *AddUrlTokenInternal(const std::string &token, const std::string &description,
                                    const std::string &secret, bool from_api);
    // Unix seconds now: the clock of expiry checks and of the sweep.
    uint64_t now_seconds() const;
    // The claims of a JWT whose signature, expiry and device were checked,
    // read as the rules say ...
    void read_jwt_claims(const nlohmann::json &claims, TokenParam &out);
    // ... and the fields of a parsed description (anything but an object
    // has none), before the store checks them.
    void read_description(const cJSON *root, TokenParam &out);
    // Atomic claim of a once-only token's first use in Redis: 1 claimed (or
    // Redis not reachable, which does not block the use), -1 another
    // instance used it first.
    int claim_once_token(const std::string &token, const TokenParam &param);

    // One piece of Redis work of the Redis thread and, filled in there, its
    // result.
    struct RedisJob {
        enum Kind { FETCH, CLAIM, STORE } kind = FETCH;
        std::string token;
        std::string secret;       // FETCH: to read the description with
        std::string description;  // STORE: what is written; FETCH: what was read
        int ttl = 0;              // CLAIM, STORE: seconds
        bool mark_used = false;   // STORE: the used marker instead
        // Outcome: FETCH 1 found, 0 no such key, -1 Redis unreachable;
        // CLAIM 1 claimed (or unreachable), -1 used elsewhere; STORE 1
        // written, 0 not written, -1 the key held the used marker.
        int outcome = 0;
    };
    bool redis_async() const { return m_redis_thread.joinable(); }
    void queue_redis_job(RedisJob job);
    void redis_thread_main();
    void run_redis_job(RedisJob &job);
    void apply_redis_result(RedisJob &job);
    // Hands a record that came from Redis to the connections waiting for
    // it, claiming a once-only token first.
    void deliver_loaded_token(TokenParam *record);
    // After a claim: the record to the first waiting connection, a refusal
    // to the others.
    void deliver_claimed_token(const std::string &token, bool claimed);
    void refuse_waiting(const std::string &token, const char *why);
    bool short_token_enabled() const;
    RedisConnectPool *pool() const;
    // Link key for a log line: masked when it is the token itself.
    static std::string link_key_log_form(const TokenParam &param);
    // Life of the used marker of a once-only token.
    int used_mark_ttl(const TokenParam &param) const;

    int m_log_tag;
    MediaUrlTokenHandler *m_handler;
    std::map<std::string, std::unique_ptr<TokenParam>> m_tokens;
    RedisConnectPool *m_pool = nullptr;
    int m_short_token_mode = -1;
    TolmConfig *m_config = nullptr;
    std::string m_redis_prefix = URL_TOKEN_REDIS_PREFIX;
    bool m_refuse_unstored = false;
    bool m_posts_wait_for_redis = false;
    bool m_play_mode_in_description = false;
    bool m_description_lives_as_token = false;
    std::string m_description_vod_type_fallback = "type";
    bool m_description_numbers_as_text = false;
    MediaJwtRules m_jwt_rules;
    UrlTokenLogTexts m_texts;
    std::function<uint64_t()> m_clock;

    // Asynchronous Redis work.  m_fetching: tokens whose description is
    // being fetched (one fetch per token, however many players wait);
    // both sets are the server thread's own.
    std::set<std::string> m_fetching;
    std::set<std::string> m_claiming;
    mutable std::mutex m_redis_mutex;
    std::condition_variable m_redis_cond;
    std::deque<RedisJob> m_redis_jobs;
    std::deque<RedisJob> m_redis_results;
    size_t m_redis_running = 0;
    bool m_redis_stop = false;
    std::function<void()> m_redis_wake;
    std::thread m_redis_thread;
};

/*
 * Keeps short play tokens and the URL parameters they stand for in an in-memory table split into
 * buckets, with a copy in Redis. AddToken stores a token in both places and wakes callers already
 * waiting for it. GetTokenWithTimeout looks in memory, then in Redis, then waits for AddToken, and
 * checks that the stream name fits the token. One-time tokens pass through applyOnce, where a
 * Redis claim decides who may use them. Locks are taken in the order bucket lock, then waitLock,
 * and a background thread drops expired entries from memory. Start must come first, since the
 * token calls refuse to work before it.
 */
#include "service/url_token_cache/url_token_cache.h"

#include <vector>

#include "config/config.h"
#include "database/redis_pool.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "playtoken/short_token.h"
#include "tolmwire/forms.h"
#include "utils/short_token.h"
#include "utils/time_format.h"
#include "utils/vod_time.h"

namespace vodserve::url_token_cache {

using svc::Error;

namespace {


int64_t expireSeconds() { return config::Snapshot().VodTokenExpireTime; }

struct matchKeys {
    std::string current, old;
};
// Both keys come from one snapshot, so the pair belongs together even if the configuration changes
// meanwhile.
matchKeys streamKeys()
{
    auto k = config::GetConfig().JWTKeyPaasStream.Snapshot();
    return {k.KeyCurrent, k.KeyOld};
}

// Reads the device, channel and one-time flag from whichever parameter block PlayType selects. If
// the type is neither "time" nor "file", or its block is absent, the outputs stay empty, 0 and
// false, so applyOnce treats such an entry as reusable.
void entryIdentity(const cachedTokenInfo &e, std::string &device, int64_t &channel, bool &once)
{
    device.clear();
    channel = 0;
    once = false;
    const params::URLRequestParams &p = e.URLParams;
    const params::URLRequestBasicParams *b = nullptr;
    if (p.PlayType == "time" && p.TimeParams) b = &*p.TimeParams;
    else if (p.PlayType == "file" && p.FileParams) b = &*p.FileParams;
    if (!b) return;
    device = b->DeviceID;
    channel = b->ChannelID;
    once = b->URLOnce;
}

}  // namespace

// The field names here must match those DecodeEntry looks up, because entries written to Redis are
// read back through it.
std::string EncodeEntry(const cachedTokenInfo &e)
{
    nlohmann::ordered_json j;
    j["url_params"] = params::ToJSON(e.URLParams);
    j["url_expire_timestamp"] = e.URLExpireTimestamp;
    j["add_time"] = e.AddTime;
    j["used"] = e.Used;
    return j.dump();
}

// A missing or null field keeps its default, while a field of the wrong type fails the whole
// entry. Values are gathered in a local and assigned at the end, so a failed decode leaves `e`
// unchanged.
Error DecodeEntry(const std::string &text, cachedTokenInfo &e)
{
    // The last argument turns parse exceptions off; malformed text gives a discarded value, which
    // the next line tests.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error::New("json: invalid cached token entry");
    cachedTokenInfo out;
    auto p = j.find("url_params");
    if (p != j.end() && !p->is_null()) {
        Error err = params::FromJSON(*p, out.URLParams);
        if (err.failed()) return err;
    }
    auto x = j.find("url_expire_timestamp");
    if (x != j.end() && !x->is_null()) {
        if (!qorv::JsonToInt(*x, out.URLExpireTimestamp))
            return Error::New("json: url_expire_timestamp is not an integer");
    }
    auto a = j.find("add_time");
    if (a != j.end() && !a->is_null()) {
        if (!a->is_string()) return Error::New("json: add_time is not a string");
        out.AddTime = a->get<std::string>();
    }
    auto u = j.find("used");
    if (u != j.end() && !u->is_null()) {
        if (!u->is_boolean()) return Error::New("json: used is not a boolean");
        out.Used = u->get<bool>();
    }
    e = out;
    return Error();
}

// Adds up the bytes and takes the remainder, so a token always maps to the same bucket. "ab" gives
// 97 + 98 = 195, then 195 % kBuckets; "ba" shares that bucket, which is harmless because the table
// is keyed by the full token. Reading bytes as unsigned keeps the sum, and so the index, from
// going negative.
int BucketOf(const std::string &token)
{
    unsigned sum = 0;
    for (unsigned char c : token) sum += c;
    return static_cast<int>(sum % kBuckets);
}

// Succeeds for the first caller to claim `id` and fails for later ones while the claim key lives.
// Redis makes the decision, so it holds across processes that share the database.
Error ClaimOnce(svc::database::RedisPool &pool, const std::string &id, int64_t ttlSeconds)
{
    svc::database::RedisConn c = pool.Get();
    if (c.Err().failed()) return c.Err();
    // A pooled connection may have been left on another database, so database 0 is selected before
    // each use.
    Error err = c.Do({"SELECT", "0"});
    if (err.failed()) return err;
    svc::database::RedisReply r;
    // NX and EX travel in one command, so a claim can't be left without an expiry if the process
    // dies in between. A TTL of 300 is used as it is; 0 or a negative value becomes 60, since
    // Redis rejects a non-positive expiry.
    err = c.Do({"SET", std::string(kUsedPrefix) + id, "1", "NX", "EX", std::to_string(ttlSeconds > 0 ? ttlSeconds : 60)}, r);
    if (err.failed()) return err;
    // SET with NX answers nil when the key already exists. applyOnce compares this exact text, so
    // the two must change together.
    if (r.IsNil()) return Error::New("token already used");
    return Error();
}

urlTokenCache::urlTokenCache() = default;

urlTokenCache::~urlTokenCache() { Stop(); }

void urlTokenCache::Start(std::shared_ptr<svc::database::RedisPool> pool)
{
    // Only the first call starts the thread. Stop leaves m_started set, so a later Start does
    // nothing.
    if (m_started.exchange(true)) return;
    m_pool = std::move(pool);
    m_stopped = false;
    m_gc = std::thread([this] { gc(); });
}

void urlTokenCache::Stop()
{
    {
        // The flag is set under the mutex gc() waits with; otherwise the notify could fall between
        // its check and its sleep, and the join would last until the wait timed out.
        std::lock_guard<std::mutex> g(m_gcMu);
        m_stopped = true;
    }
    m_gcCond.notify_all();
    // The joinable test lets Stop run twice, or without a Start, as happens when the destructor
    // follows an explicit Stop.
    if (m_gc.joinable()) m_gc.join();
}

// With `full` false the token is only parsed, which is how AddToken obtains its expiry time. With
// `full` true the expiry and signature are checked too. `out` is written on success only.
Error urlTokenCache::doVerifyToken(const std::string &token, bool full, play_token::ShortPlayTokenInfo &out)
{
    play_token::ShortPlayTokenInfo info;
    if (play_token::ShortPlayTokenParser().ParseToken(token, info).failed()) return Error::New("invalid token");
    if (!full) {
        out = info;
        return Error();
    }
    int64_t now = 0;
    Error err = utils::ConvertTimeToUTCTimestamp(time(nullptr), now);
    if (err.failed()) return svc::Errorf("internal error: %s", err.c_str());
    // The comparison is strict, so a token whose expiry equals the current second still passes.
    // CollectOnce uses the same test.
    if (info.URLExpireTimestamp < now) return Error::New("token expired");
    // Lengths 20 to 64 are accepted, both ends included, so an empty or very short signature never
    // reaches the prefix match below.
    if (info.SignatureStr.size() < 20 || info.SignatureStr.size() > 64) return Error::New("token invalid signature");
    const std::string signed_ = tolmwire::short_token_signed_part(info.UUID, info.URLExpireTimestamp);
    const matchKeys keys = streamKeys();
    bool ok = false;
    // The current key is tried first, then the old one, so tokens signed before a key change still
    // verify. An unset key is skipped, and with both unset the token is refused.
    for (const std::string *k : {&keys.current, &keys.old}) {
        if (k->empty()) continue;
        if (playtoken::short_token_signature_prefix_matches(info.SignatureStr, signed_, *k)) {
            ok = true;
            break;
        }
    }
    if (!ok) return Error::New("token invalid signature");
    out = info;
    return Error();
}

// Checks the token itself without looking in the table or Redis. The precise reason goes to the
// log, while the caller sees just "invalid token".
Error urlTokenCache::VerifyToken(const std::string &token)
{
    if (!m_started) return Error::New("redis unavaliable");
    play_token::ShortPlayTokenInfo info;
    Error err = doVerifyToken(token, true, info);
    if (err.failed()) {
        svc::log::Warnf("%s doVerifyToken failed, %s, %s", "[urlTokenCache]VerifyToken", token.c_str(), err.c_str());
        return Error::New("invalid token");
    }
    return Error();
}

// Writes the entry under its prefixed key, replacing an earlier one and restarting its lifetime.
// AddToken treats a failure as fatal, while applyOnce logs it and goes on.
Error urlTokenCache::redisAdd(const std::string &token, const cachedTokenInfo &entry)
{
    const char *comp = "[urlTokenRedisCache]add";
    const std::string key = std::string(kRedisPrefix) + token;
    svc::database::RedisConn c = m_pool->Get();
    if (c.Err().failed()) {
        svc::log::Warnf("%s redis.SELECT failed, %s, %s", comp, key.c_str(), c.Err().c_str());
        return c.Err();
    }
    Error err = c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Warnf("%s redis.SELECT failed, %s, %s", comp, key.c_str(), err.c_str());
        return err;
    }
    err = c.Do({"SET", key, EncodeEntry(entry), "EX", std::to_string(expireSeconds())});
    if (err.failed()) svc::log::Warnf("%s redis.SET failed, %s, %s", comp, key.c_str(), err.c_str());
    return err;
}

// An absent key is no error: the result is success with `found` false, which is what sends
// GetTokenWithTimeout into its wait. Connection, command and decode failures return an error
// instead.
Error urlTokenCache::redisGet(const std::string &token, cachedTokenInfo &entry, bool &found)
{
    const char *comp = "[urlTokenRedisCache]get";
    const std::string key = std::string(kRedisPrefix) + token;
    found = false;
    svc::database::RedisConn c = m_pool->Get();
    if (c.Err().failed()) {
        svc::log::Warnf("%s redis.SELECT failed, %s, %s", comp, key.c_str(), c.Err().c_str());
        return c.Err();
    }
    Error err = c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Warnf("%s redis.SELECT failed, %s, %s", comp, key.c_str(), err.c_str());
        return err;
    }
    svc::database::RedisReply r;
    err = c.Do({"GET", key}, r);
    if (err.failed()) {
        svc::log::Warnf("%s redis.GET failed, %s, %s", comp, key.c_str(), err.c_str());
        return err;
    }
    if (r.IsNil()) return Error();
    std::string text;
    err = r.String(text);
    if (err.ok()) err = DecodeEntry(text, entry);
    if (err.failed()) {
        svc::log::Warnf("%s json.Unmarshal failed, %s, %s", comp, key.c_str(), err.c_str());
        return err;
    }
    found = true;
    return Error();
}

// Lets a reusable entry through untouched and a one-time entry through once. Callers hold the
// bucket's exclusive lock when `entry` lives in the table, because Used is changed in place.
Error urlTokenCache::applyOnce(const std::string &token, cachedTokenInfo &entry)
{
    std::string device;
    int64_t channel = 0;
    bool once = false;
    entryIdentity(entry, device, channel, once);
    if (!once) return Error();
    // The local flag answers repeat uses without a trip to Redis.
    if (entry.Used) return Error::New("token already used");
    Error err = ClaimOnce(*m_pool, token, expireSeconds());
    if (err.failed()) {
        // Used is set only when Redis confirms an earlier claim. After a Redis failure the caller
        // is still refused, but the entry stays unmarked, so a later call can try the claim again.
        if (err.text() == "token already used") entry.Used = true;
        else svc::log::Warnf("%s claim once failed, %s, %s", "[urlTokenCache]GetTokenWithTimeout", token.c_str(),
                             err.c_str());
        return Error::New("token already used");
    }
    entry.Used = true;
    // The claim key already blocks a second use, so failing to store the updated entry doesn't
    // undo this success.
    Error w = redisAdd(token, entry);
    if (w.failed())
        svc::log::Warnf("%s redisCache.add failed, %s, %s, %s, ignore it", "[urlTokenCache]GetTokenWithTimeout",
                        token.c_str(), device.c_str(), w.c_str());
    return Error();
}

Error urlTokenCache::AddToken(const std::string &label, int64_t index, const std::string &token,
                              const params::URLRequestParams &request)
{
    const char *comp = "[urlTokenCache]AddToken";
    if (!m_started) return Error::New("redis unavaliable");
    const std::string name = svc::Sprintf("%s-%lld", label.c_str(), static_cast<long long>(index));
    play_token::ShortPlayTokenInfo info;
    Error err = doVerifyToken(token, false, info);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s, %s", comp, name.c_str(), token.c_str(), err.c_str());
        return Error::New("invalid token");
    }
    cachedTokenInfo entry;
    entry.URLParams = request;
    entry.URLExpireTimestamp = info.URLExpireTimestamp;
    entry.AddTime = svc::utils::FormatLocalDateTime(time(nullptr));
    const int b = BucketOf(token);
    bucket &bk = m_buckets[b];
    {
        // The exclusive lock spans the duplicate check, the insert and the Redis write, so a
        // reader never sees an entry that is then rolled back. It also means other calls for this
        // bucket wait for Redis.
        std::unique_lock<std::shared_mutex> g(bk.lock);
        if (bk.table.count(token)) {
            err = Error::New("token already added");
        } else {
            bk.table[token] = entry;
            err = redisAdd(token, entry);
            if (err.failed()) {
                // The route answers a failure: the token must not work here
                // either, or the caller would hold a URL it was told failed.
                bk.table.erase(token);
            } else {
                // Waiters register while holding bk.lock, so each one either found the entry in
                // the table or is already listed here; no wake-up is lost between the two.
                std::lock_guard<std::mutex> w(bk.waitLock);
                auto it = bk.waits.find(token);
                if (it != bk.waits.end()) {
                    it->second->closed = true;
                    // The condition variable is shared by the whole bucket, so waiters for other
                    // tokens wake as well and go back to sleep because their own queue isn't
                    // closed.
                    bk.waitCond.notify_all();
                }
            }
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, bkt %d, %s, %s, %s", comp, b, name.c_str(), token.c_str(), err.c_str());
        return err;
    }
    svc::log::Info(comp, "bkt", b, name, token, "success");
    return Error();
}

// `wait` bounds only the time spent waiting for AddToken, not the time for locks or Redis. `out`
// is written only when all checks pass.
Error urlTokenCache::GetTokenWithTimeout(const std::string &streamName, const std::string &token,
                                         std::chrono::milliseconds wait, params::URLRequestParams &out)
{
    const char *comp = "[urlTokenCache]GetTokenWithTimeout";
    if (!m_started) return Error::New("redis unavaliable");
    const int b = BucketOf(token);
    bucket &bk = m_buckets[b];
    cachedTokenInfo entry;
    std::shared_ptr<waitQueue> queue;
    Error err;
    {
        std::unique_lock<std::shared_mutex> g(bk.lock);
        auto it = bk.table.find(token);
        if (it != bk.table.end()) {
            // Works on the table's own entry by reference, so the Used mark stays for the next
            // caller; the copy is taken afterwards.
            err = applyOnce(token, it->second);
            entry = it->second;
        } else {
            bool found = false;
            err = redisGet(token, entry, found);
            if (err.ok() && found) {
                err = applyOnce(token, entry);
                // An entry loaded from Redis is kept in memory only if it may be used, already
                // marked when it is a one-time token.
                if (err.ok()) bk.table[token] = entry;
            } else if (err.ok()) {
                std::lock_guard<std::mutex> w(bk.waitLock);
                // The first waiter creates the queue and later ones share it. Holding a shared_ptr
                // keeps it alive for this caller even after the map drops it.
                std::shared_ptr<waitQueue> &q = bk.waits[token];
                if (!q) q = std::make_shared<waitQueue>();
                q->waiterCount += 1;
                queue = q;
            }
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s tryGet failed, bkt %d, %s, %s, %s", comp, b, streamName.c_str(), token.c_str(), err.c_str());
        return err;
    }
    if (queue) {
        svc::log::Info(comp, "bkt", b, streamName, token, "need to wait");
        bool woken;
        {
            std::unique_lock<std::mutex> w(bk.waitLock);
            // Testing `closed` handles spurious wake-ups and wake-ups meant for other tokens. On
            // timeout the result is the flag's final value, so a close at the last moment still
            // counts as woken.
            woken = bk.waitCond.wait_for(w, wait, [&] { return queue->closed; });
            queue->waiterCount -= 1;
            // The last waiter to leave removes the queue, whether it was woken or timed out. The
            // pointer comparison keeps it from erasing a newer queue made for the same token.
            if (queue->waiterCount < 1) {
                auto it = bk.waits.find(token);
                if (it != bk.waits.end() && it->second == queue) bk.waits.erase(it);
            }
        }
        if (!woken) {
            err = Error::New("wait token timeout");
            svc::log::Warnf("%s failed, bkt %d, %s, %s, %s", comp, b, streamName.c_str(), token.c_str(), err.c_str());
            return err;
        }
        svc::log::Info(comp, "bkt", b, streamName, token, "wait over, retry get from memory cache");
        // waitLock has been released by now; taking bk.lock while holding it would reverse
        // AddToken's order and could deadlock.
        std::unique_lock<std::shared_mutex> g(bk.lock);
        auto it = bk.table.find(token);
        if (it == bk.table.end()) {
            svc::log::Warn(comp, "bkt", b, streamName, token,
                           "wait over, retry get from memory cache failed (this is almost impossible)");
            return Error::New("wait token failed");
        }
        // Several callers may have waited for one one-time token. They pass here one by one under
        // the exclusive lock, so the first gets it and the rest are told it is already used.
        err = applyOnce(token, it->second);
        entry = it->second;
        if (err.failed()) {
            svc::log::Warnf("%s failed, bkt %d, %s, %s, %s", comp, b, streamName.c_str(), token.c_str(), err.c_str());
            return err;
        }
    }
    std::string device;
    int64_t channel = 0;
    bool once = false;
    entryIdentity(entry, device, channel, once);
    // For device "cam1" and channel 2, the names "cam1" and "cam1_2" are accepted, while "cam1_3"
    // is refused.
    if (streamName != device && streamName != device + "_" + std::to_string(channel)) {
        svc::log::Warn(comp, "bkt", b, streamName, token, "wait over, illegal use of other device token");
        return Error::New("illegal use of other device token");
    }
    svc::log::Info(comp, "bkt", b, streamName, token, "success");
    out = entry.URLParams;
    return Error();
}

// Buckets are locked one after another, so the sum is not a snapshot of a single moment while
// other threads add or remove tokens.
size_t urlTokenCache::MemoryCount() const
{
    size_t n = 0;
    for (const bucket &bk : m_buckets) {
        std::shared_lock<std::shared_mutex> g(bk.lock);
        n += bk.table.size();
    }
    return n;
}

// Counts tokens being waited for, not callers: three callers waiting on one token give 1 here and
// 3 in WaitingCount.
size_t urlTokenCache::WaitQueueCount() const
{
    size_t n = 0;
    for (const bucket &bk : m_buckets) {
        std::lock_guard<std::mutex> g(bk.waitLock);
        n += bk.waits.size();
    }
    return n;
}

size_t urlTokenCache::WaitingCount() const
{
    size_t n = 0;
    for (const bucket &bk : m_buckets) {
        std::lock_guard<std::mutex> g(bk.waitLock);
        for (const auto &[t, q] : bk.waits) n += static_cast<size_t>(q->waiterCount);
    }
    return n;
}

// Works in two passes per bucket: expired tokens are listed under the shared lock, so readers
// aren't held up by the scan, and the exclusive lock is taken only if there is something to erase.
// Redis copies are left to their own expiry.
size_t urlTokenCache::CollectOnce(int64_t now)
{
    size_t dropped = 0;
    for (bucket &bk : m_buckets) {
        std::vector<std::string> expired;
        {
            std::shared_lock<std::shared_mutex> g(bk.lock);
            for (const auto &[token, e] : bk.table)
                if (e.URLExpireTimestamp < now) expired.push_back(token);
        }
        if (expired.empty()) continue;
        std::unique_lock<std::shared_mutex> g(bk.lock);
        for (const auto &t : expired) {
            auto it = bk.table.find(t);
            // The lock was released between the passes, so the entry may have gone or been
            // replaced by one that is still valid; it is looked up and tested again.
            if (it != bk.table.end() && it->second.URLExpireTimestamp < now) {
                bk.table.erase(it);
                ++dropped;
            }
        }
    }
    return dropped;
}

// Runs a pass at once and then about every second until Stop. If the clock conversion fails, that
// pass is skipped and the loop carries on.
void urlTokenCache::gc()
{
    while (true) {
        int64_t now = 0;
        Error err = utils::ConvertTimeToUTCTimestamp(time(nullptr), now);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[urlTokenCache]gc", err.c_str());
        } else if (size_t n = CollectOnce(now); n > 0) {
            svc::log::Info("[urlTokenCache]gc", n, "expired tokens have been deleted");
        }
        // A pass a second is enough: an expired entry is refused by its
        // expiry check anyway, the collector only frees its memory.
        std::unique_lock<std::mutex> g(m_gcMu);
        if (m_gcCond.wait_for(g, std::chrono::seconds(1), [this] { return m_stopped.load(); })) return;
    }
}

urlTokenCache &GetURLTokenCache()
{
    // The object is never deleted, so its destructor doesn't run at exit and threads still using
    // the cache then don't lose it. Creation is thread-safe because function-local statics are
    // initialised once.
    static urlTokenCache *c = new urlTokenCache();  // lives until the process ends
    return *c;
}

}  // namespace vodserve::url_token_cache

/*
 * Turns push records into JSON and back, and stores, reads and deletes them in Redis together with
 * their token keys. Each cache operation borrows a connection, has selectZero switch it to
 * database 0, and returns at once if that fails, before any key is touched. Add first reads the
 * record it replaces to learn its token, then writes in a transaction; Query parses what Add
 * stored. Delete does not read the record, so its caller must pass the token to be removed.
 */
#include "urlsmith/rtmp_push/rtmp_push.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "utils/crypto.h"
#include "utils/encoding.h"
#include "utils/json_fields.h"

namespace urlsmith::rtmp_push {

using svc::Error;
using svc::database::RedisConn;
using svc::database::RedisReply;

nlohmann::ordered_json RTMPPushMetadata::ToJSON() const
{
    return {{"devgate_key", DEVGATEKey}, {"stream_ip", StreamIP}, {"stream_port", StreamPort},
            {"http_ip", HTTPIP},         {"http_port", HTTPPort}, {"add_time", AddTime},
            {"push_token", Token}};
}

// Fills a local record and moves it to out only at the end, so a refused text leaves out
// unchanged. A missing or null field keeps its default ("" or 0), while one of the wrong type
// refuses the whole text.
bool RTMPPushMetadata::FromJSON(const std::string &text, RTMPPushMetadata &out)
{
    // With exceptions turned off, broken JSON gives a discarded value, which the object test below
    // refuses.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    RTMPPushMetadata m;
    auto str = [&](const char *k, std::string &v) {
        const nlohmann::json *f = svc::utils::FindMember(j, k);
        if (!f || f->is_null()) return true;
        if (!f->is_string()) return false;
        v = f->get<std::string>();
        return true;
    };
    auto num = [&](const char *k, int64_t &v) {
        const nlohmann::json *f = svc::utils::FindMember(j, k);
        if (!f || f->is_null()) return true;
        return qorv::JsonToInt(*f, v);
    };
    if (!(str("devgate_key", m.DEVGATEKey) && str("stream_ip", m.StreamIP) && num("stream_port", m.StreamPort) &&
          str("http_ip", m.HTTPIP) && num("http_port", m.HTTPPort) && str("add_time", m.AddTime) &&
          str("push_token", m.Token)))
        return false;
    out = std::move(m);
    return true;
}

namespace {

Error selectZero(RedisConn &c, const char *tag, const std::string &key)
{
    // A connection that already carries an error is not sent the SELECT; that error is logged and
    // returned instead.
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) svc::log::Errorf("%s failed, SELECT, key %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

}  // namespace

std::string TokenKey(const std::string &streamName, const std::string &token)
{
    return kTokenKeyPrefix + streamName + ":" + token;
}

Error NewPushToken(std::string &out)
{
    std::string raw;
    Error err = svc::utils::GenRandStringBytes(kTokenBytes, raw);
    if (err.ok()) out = svc::utils::HexEncode(raw);
    return err;
}

Error RTMPPushCache::Add(const std::string &deviceID, RTMPPushMetadata record, int64_t lifetimeSeconds)
{
    const char *tag = "[RTMPPushCache]Add";
    const std::string key = kKeyPrefix + deviceID;
    RedisConn c = m_pool->Get();
    Error err = selectZero(c, tag, key);
    if (err.failed()) return err;
    // The token of the URL this record replaces: it must not stay usable.
    std::string revoked;
    RedisReply old;
    if (c.Do({"GET", key}, old).ok() && !old.IsNil()) {
        std::string text;
        RTMPPushMetadata before;
        // An unchanged token must not count as revoked: the DEL is queued after the SET of the
        // token key, so it would remove the key just written.
        if (old.String(text).ok() && RTMPPushMetadata::FromJSON(text, before) && before.Token != record.Token)
            revoked = before.Token;
    }
    record.AddTime = stream_cache::NowText();
    // A lifetime of 10 gives "60" and one of 300 gives "300"; zero and negative values also end at
    // 60.
    const std::string ttl = std::to_string(std::max(lifetimeSeconds, kMinRecordSeconds));
    // Record and token appear (and the old token goes) together, or not at
    // all: devgate must never see a record whose token key is missing.
    err = c.Do({"MULTI"});
    if (err.ok()) err = c.Do({"SET", key, svc::utils::MarshalJSON(record.ToJSON(), false), "EX", ttl});
    if (err.ok() && !record.Token.empty()) err = c.Do({"SET", TokenKey(deviceID, record.Token), record.DEVGATEKey, "EX", ttl});
    if (err.ok() && !revoked.empty()) err = c.Do({"DEL", TokenKey(deviceID, revoked)});
    // EXEC runs only if every command was queued; otherwise DISCARD closes the transaction, so the
    // connection does not keep it open for its next borrower.
    if (err.ok()) {
        RedisReply done;
        err = c.Do({"EXEC"}, done);
        // Redis answers an aborted transaction with nil rather than an error, so nil has to be
        // turned into a failure here.
        if (err.ok() && done.IsNil()) err = Error::New("transaction aborted");
    } else {
        (void)c.Do({"DISCARD"});
    }
    if (err.failed()) svc::log::Errorf("%s failed, SET, key %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

Error RTMPPushCache::Query(const std::string &deviceID, RTMPPushMetadata &record)
{
    const char *tag = "[RTMPPushCache]Query";
    const std::string key = kKeyPrefix + deviceID;
    RedisConn c = m_pool->Get();
    Error err = selectZero(c, tag, key);
    if (err.failed()) return err;
    RedisReply r;
    err = c.Do({"GET", key}, r);
    // Absence returns its own error without a log line, unlike the Redis and parse failures below.
    if (err.ok() && r.IsNil()) return svc::Errorf("%s not exists", key.c_str());
    std::string text;
    if (err.ok()) err = r.String(text);
    if (err.failed()) {
        svc::log::Warnf("%s failed, GET, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    if (!RTMPPushMetadata::FromJSON(text, record)) {
        err = Error::New("not a push record");
        svc::log::Warnf("%s failed, Unmarshal, key %s, %s", tag, key.c_str(), err.c_str());
    }
    return err;
}

Error RTMPPushCache::Delete(const std::string &deviceID, const std::string &token)
{
    const char *tag = "[RTMPPushCache]Delete";
    const std::string key = kKeyPrefix + deviceID;
    RedisConn c = m_pool->Get();
    Error err = selectZero(c, tag, key);
    if (err.failed()) return err;
    // One DEL names both keys, so no other client sees the record gone and its token still there.
    std::vector<std::string> argv = {"DEL", key};
    if (!token.empty()) argv.push_back(TokenKey(deviceID, token));
    err = c.Do(argv);
    if (err.failed()) svc::log::Errorf("%s failed, DEL, key %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

namespace {
// Guards only the pointer: a caller of GetRTMPPushCache holds its own reference, so a cache
// replaced meanwhile lives until that caller lets go.
std::mutex g_mu;
std::shared_ptr<RTMPPushCache> g_cache;
}  // namespace

std::shared_ptr<RTMPPushCache> GetRTMPPushCache()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_cache;
}

void SetRTMPPushCache(std::shared_ptr<RTMPPushCache> cache)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_cache = std::move(cache);
}

}  // namespace urlsmith::rtmp_push

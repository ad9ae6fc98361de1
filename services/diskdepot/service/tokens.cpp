/*
 * Create draws a token text and writes what it grants to Redis through the pool, with an expiry.
 * ParseAsync goes the other way over a separate connection driven by the loop: it asks the table
 * in memory first, then Redis, and contentOf and DecodeContent turn the reply into the content
 * given to the callback. EncodeContent and the quick read in DecodeContent share one exact text
 * layout, so they have to change together. The table is filled by remember and read by cached,
 * both under m_cacheMu, which is released before a callback runs.
 */
#include "diskdepot/service/tokens.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "diskdepot/service/plain_json.h"
#include "log/log.h"

namespace diskdepot::tokens {

using svc::Error;
using json = nlohmann::ordered_json;
namespace log = svc::log;

std::string EncodeContent(const Content &c)
{
    // ordered_json keeps the members in the order given here, which the quick read relies on;
    // sorted keys would put token_type last and send each text to the parser.
    json j = {{"token_type", c.TokenType},
              {"file_download_token", {{"file_path", c.FilePath}}},
              {"service_download_token", {{"service_name", c.ServiceName}}}};
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    // Written as the other services write JSON texts: <, > and & escaped.
    std::string out;
    for (char ch : text) {
        if (ch == '<') out += "\\u003c";
        else if (ch == '>') out += "\\u003e";
        else if (ch == '&') out += "\\u0026";
        else out += ch;
    }
    return out;
}

Error DecodeContent(const std::string &text, Content &c)
{
    c = Content();
    // The form EncodeContent writes, read without the parser.
    if (plainjson::Read(text,
                        {"{\"token_type\":\"", "\",\"file_download_token\":{\"file_path\":\"",
                         "\"},\"service_download_token\":{\"service_name\":\"", "\"}}"},
                        {&c.TokenType, &c.FilePath, &c.ServiceName}))
        return Error();
    // A quick read that fails late has already assigned the values before that point, such as the
    // token type when the file path holds a backslash, so the content is reset.
    c = Content();
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return Error::New("invalid token content");
    try {
        // A missing member leaves its field empty and is no error; one that is not a string makes
        // get throw.
        if (j.contains("token_type")) c.TokenType = j.at("token_type").get<std::string>();
        if (j.contains("file_download_token") && j.at("file_download_token").contains("file_path"))
            c.FilePath = j.at("file_download_token").at("file_path").get<std::string>();
        if (j.contains("service_download_token") && j.at("service_download_token").contains("service_name"))
            c.ServiceName = j.at("service_download_token").at("service_name").get<std::string>();
    } catch (const std::exception &e) {
        return Error::New(std::string("invalid token content: ") + e.what());
    }
    return Error();
}

Error NewTokenText(time_t now, std::string &out)
{
    out.clear();
    struct tm lt {};
    if (localtime_r(&now, &lt) == nullptr) return Error::New("local time not available");
    char head[80];
    snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
             lt.tm_min, lt.tm_sec);
    static const char *hex = "0123456789ABCDEF";
    std::string tail;
    unsigned char buf[64];
    // Each accepted byte adds two digits, so 32 of them fill the tail and the token has 14 + 64 =
    // 78 characters. A second draw is needed only when more than 32 of the 64 bytes were 255.
    while (tail.size() < 64) {
        if (RAND_bytes(buf, sizeof buf) != 1) return Error::New("random source failed");
        for (unsigned char b : buf) {
            if (b == 255) continue;  // 0-254 only, each equally likely
            if (tail.size() == 64) break;
            tail += hex[b >> 4];
            tail += hex[b & 15];
        }
    }
    out = std::string(head) + tail;
    return Error();
}

int64_t Lifetime(int64_t requested, int64_t configured)
{
    // With 600 configured, a request of 0 gives 600 and a request of 100000 gives 86400.
    int64_t t = requested >= 1 ? requested : configured;
    return t > kMaxLifetimeSeconds ? kMaxLifetimeSeconds : t;
}

Error Generator::Create(const Content &content, int64_t requested, std::string &token)
{
    const char *tag = "[fileDownloadTokenGeneratorWrapper] create";
    Error err = NewTokenText(time(nullptr), token);
    if (err.failed()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    const std::string key = std::string(kKeyPrefix) + token;
    const char *wtag = "[fileDownloadTokenGeneratorWrapper] writeTokenToRedis";
    svc::database::RedisConn c = m_pool->Get();
    // A failed SELECT skips the SET, so the token is not written to another database. EX sets the
    // expiry in the same command, so the key never exists without one.
    err = c.Do({"SELECT", "0"});
    if (err.ok()) err = c.Do({"SET", key, EncodeContent(content), "EX", std::to_string(Lifetime(requested, m_configured))});
    if (err.failed()) {
        log::Warnf("%s failed, key: %s, %s", wtag, key.c_str(), err.c_str());
        log::Warnf("%s failed, %s", tag, err.c_str());
    }
    return err;
}

namespace {

// The lookup's reply (GET) read into the content, logged as a failed lookup
// is.
Error contentOf(Error err, std::vector<svc::database::RedisReply> &replies, Content &content)
{
    const char *tag = "[fileDownloadTokenGeneratorWrapper] parseToken";
    const char *rtag = "[fileDownloadTokenGeneratorWrapper] readTokenFromRedis";
    svc::database::RedisReply reply;
    if (err.ok() && replies.size() == 1) reply = std::move(replies[0]);
    else if (err.ok()) err = Error::New("redis: missing reply");
    std::string text;
    // Redis answers nil for a missing or expired key; that gets its own error text and is logged
    // under the parseToken tag alone.
    if (err.ok() && reply.IsNil()) {
        err = Error::New("token not exists");
    } else if (err.ok()) {
        err = reply.String(text);
        if (err.failed()) log::Warnf("%s failed, %s", rtag, err.c_str());
    } else {
        log::Warnf("%s failed, %s", rtag, err.c_str());
    }
    if (err.ok()) err = DecodeContent(text, content);
    if (err.failed()) log::Warnf("%s failed, %s", tag, err.c_str());
    return err;
}

}  // namespace

Generator::Generator(std::shared_ptr<svc::database::RedisPool> pool, int64_t configuredLifetime, LookupCache cache)
    : m_pool(std::move(pool)), m_configured(configuredLifetime), m_cache(std::move(cache))
{
    if (!m_cache.now) m_cache.now = [] { return Clock::now(); };
    // A lookup connection only ever reads tokens: database 0 is chosen
    // once when it connects, not once per lookup.  A failed SELECT fails
    // the lookups queued behind it, and the next turn dials again.
    m_lookups = std::make_shared<svc::database::RedisLoopLink>(
        svc::database::RedisLoopLink::OptionsOf(m_pool->options(), 0));
}

Generator::~Generator() = default;

std::shared_ptr<svc::api::LoopClient> Generator::LookupDriver() { return m_lookups; }

bool Generator::cached(const std::string &token, Clock::time_point now, Content &content)
{
    std::lock_guard<std::mutex> g(m_cacheMu);
    auto it = m_cached.find(token);
    if (it == m_cached.end()) return false;
    if (now >= it->second.until) {
        m_cached.erase(it);
        return false;
    }
    content = it->second.content;
    return true;
}

void Generator::remember(const std::string &token, const Content &content, Clock::time_point until)
{
    std::lock_guard<std::mutex> g(m_cacheMu);
    // Overwriting a token already held does not grow the table, so room is made only for a new
    // one. If dropping the expired entries frees nothing, the whole table is cleared, and those
    // tokens cost a lookup at their next use.
    if (m_cached.size() >= m_cache.maxEntries && m_cached.find(token) == m_cached.end()) {
        const Clock::time_point now = m_cache.now();
        for (auto it = m_cached.begin(); it != m_cached.end();)
            it = it->second.until <= now ? m_cached.erase(it) : std::next(it);
        if (m_cached.size() >= m_cache.maxEntries) m_cached.clear();
    }
    m_cached[token] = Cached{content, until};
}

void Generator::ParseAsync(const std::string &token, Parsed done)
{
    const std::string key = std::string(kKeyPrefix) + token;
    if (m_cache.keep.count() <= 0) {
        m_lookups->Send({"GET", key}, [done = std::move(done)](const Error &err, svc::database::RedisReply &reply) {
            std::vector<svc::database::RedisReply> replies;
            if (err.ok()) replies.push_back(std::move(reply));
            Content content;
            Error e = contentOf(err, replies, content);
            done(e, content);
        });
        return;
    }
    const Clock::time_point sent = m_cache.now();
    Content content;
    if (cached(token, sent, content)) {
        // A hit runs the callback on the caller's thread, before ParseAsync returns.
        done(Error(), content);
        return;
    }
    // The token's time left, read before its content: Redis counts it from
    // a moment after `sent`, so `sent` plus it is never later than the
    // expiry.  Both leave in the same write; the replies come in order.
    auto left = std::make_shared<int64_t>(-1);
    // The time left stays -1 when this lookup fails. Redis itself answers -1 for a key without
    // expiry and -2 for a missing one, and none of these passes the test for more than 0 below.
    m_lookups->Send({"PTTL", key}, [left](const Error &err, svc::database::RedisReply &reply) {
        if (err.ok() && reply.type == svc::database::RedisReply::kInteger) *left = reply.integer;
    });
    // The callback writes to this generator's table, so the generator must still exist when it
    // runs.
    m_lookups->Send({"GET", key}, [this, token, sent, left, done = std::move(done)](
                                      const Error &err, svc::database::RedisReply &reply) {
        std::vector<svc::database::RedisReply> replies;
        if (err.ok()) replies.push_back(std::move(reply));
        Content content;
        Error e = contentOf(err, replies, content);
        // With keep at 1000 ms, a PTTL of 400 makes the entry good until sent + 400 ms, and a PTTL
        // of 5000 until sent + 1000 ms. Failed lookups are not remembered, so an unknown token is
        // asked for again each time.
        if (e.ok() && *left > 0)
            remember(token, content, sent + std::min(m_cache.keep, std::chrono::milliseconds(*left)));
        done(e, content);
    });
}

}  // namespace diskdepot::tokens

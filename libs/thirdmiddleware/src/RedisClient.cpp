/*
 * Holds one Redis connection, taken from a pool, and sends commands over it one at a time. A
 * command is built as an argument vector and passed to run() with the mutex held; the method then
 * turns the reply into a bool and logs what went wrong. connectRedis() has to succeed first. A
 * transport failure drops the connection and nothing here reconnects by itself, so later commands
 * fail with "not connected" until connectRedis() is called again.
 */
#include "thirdmiddleware/RedisClient.h"

#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

#include "redispool/redis_pool.h"
#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace ThirdMiddleware {

using qorv::redis::RedisConn;
using qorv::redis::RedisPool;
using qorv::redis::RedisPoolOptions;
using qorv::redis::RedisReply;

namespace {

// A key up to its last ":" and the length of the rest.
std::string keyForLog(const char *key)
{
    // Keeps the prefix readable and hides the part that may be sensitive: "user:token:abc" is
    // logged as "user:token:<3 chars>". Without a colon only the length remains, so "abc" becomes
    // "<3 chars>"; a null key counts as empty.
    std::string k = key ? key : "";
    size_t colon = k.rfind(':');
    std::string head = colon == std::string::npos ? std::string() : k.substr(0, colon + 1);
    return head + "<" + std::to_string(k.size() - head.size()) + " chars>";
}

// Compare-and-delete: 1 deleted, 0 missing, 2 another value.
const char *kReleaseScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if not v then return 0 end "
    "if v == ARGV[1] then redis.call('DEL', KEYS[1]) return 1 end "
    "return 2";

}  // namespace

class CRedisClientImpl {
public:
    std::shared_ptr<RedisPool> pool;
    // Obtained from pool, so it is let go before the pool wherever both are dropped; being
    // declared after it, it is also destroyed first.
    std::unique_ptr<RedisConn> conn;
    // Held by the command methods around run(), which does not lock by itself. It is not
    // recursive, so a method holding it must not call another that takes it.
    std::mutex mutex;
    // Copied into the pool options by connectRedis(), so a change takes effect at the next
    // connect.
    int replyTimeoutMs = 3000;

    // One command; false (logged by the caller) on no reply or an error
    // reply.  A transport failure closes the connection.
    bool run(const std::vector<std::string> &argv, RedisReply &reply, std::string &why)
    {
        if (!conn) {
            why = "not connected";
            return false;
        }
        qorv::Error err = conn->Do(argv, reply);
        if (err.ok()) return true;
        why = err.text();
        // An error reply means the server answered and the connection is still in step, so it is
        // kept. After any other failure a late answer could be taken for the reply to the next
        // command, so the connection is given up.
        if (reply.type != RedisReply::kError) {
            conn.reset();
            pool.reset();
        }
        return false;
    }
};

CRedisClient *CRedisClient::instance()
{
    // Built on the first call, which C++11 makes thread-safe, and destroyed at program exit, where
    // the destructor disconnects.
    static CRedisClient client;
    return &client;
}

CRedisClient::CRedisClient() : m_impl(new CRedisClientImpl) {}

CRedisClient::~CRedisClient()
{
    // Must come before the delete, because disconnecting works through m_impl.
    disconnectRedis();
    delete m_impl;
}

// Zero or a negative value restores the default of 3000 ms.
void CRedisClient::setReplyTimeout(int ms) { m_impl->replyTimeoutMs = ms > 0 ? ms : 3000; }

bool CRedisClient::connectRedis(const std::string &host, unsigned short port, const std::string &password)
{
    // Dropping the old connection first means that a failed attempt leaves the client
    // disconnected, not on the previous server.
    disconnectRedis();
    RedisPoolOptions o;
    o.host = host;
    o.port = port;
    o.password = password;
    o.connect_timeout_ms = 3500;
    o.read_timeout_ms = m_impl->replyTimeoutMs;
    o.write_timeout_ms = m_impl->replyTimeoutMs;
    o.max_idle = 1;
    std::shared_ptr<RedisPool> pool = RedisPool::New(o);
    // Get() hands back a connection object even on failure; the outcome is read from Err(). Pool
    // and connection stay local until that check passes, so hasConnected() does not report a
    // failed attempt as connected.
    auto conn = std::make_unique<RedisConn>(pool->Get());
    if (conn->Err().failed()) {
        // The pool's error names the address and the reason, never the
        // password.
        INFRA_LOG_ERROR << "connect redis failed, " << conn->Err().text();
        return false;
    }
    m_impl->pool = pool;
    m_impl->conn = std::move(conn);
    return true;
}

// May be called repeatedly or before any connect, since both pointers are checked before use.
void CRedisClient::disconnectRedis()
{
    if (m_impl->conn) m_impl->conn->Close();
    m_impl->conn.reset();
    if (m_impl->pool) m_impl->pool->Close();
    m_impl->pool.reset();
}

bool CRedisClient::hasConnected() { return m_impl->conn != nullptr; }

// The selected database belongs to the connection, so it has to be chosen again after a reconnect.
bool CRedisClient::selectDB(int index)
{
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run({"SELECT", std::to_string(index)}, r, why)) {
        INFRA_LOG_ERROR << "redis select index:" << index << " error. " << why;
        return false;
    }
    return true;
}

// True means that Redis answered without an error. For a key that does not exist EXPIRE answers 0,
// and that also returns true.
bool CRedisClient::setExpire(const char *key, int seconds)
{
    if (!key) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run({"EXPIRE", key, std::to_string(seconds)}, r, why)) {
        INFRA_LOG_ERROR << "redis expire key:" << keyForLog(key) << " error. " << why;
        return false;
    }
    return true;
}

bool CRedisClient::sSet(const char *key, const char *value)
{
    if (!key || !value) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run({"SET", key, value}, r, why)) {
        INFRA_LOG_ERROR << "redis set string error, key=" << keyForLog(key) << ", " << why;
        return false;
    }
    return true;
}

namespace {
// The caller must hold the mutex. On every false return value is left untouched; missing, when
// given, becomes true only for a nil reply, which tells an absent key from a failed command.
bool getLocked(CRedisClientImpl *impl, const char *key, std::string &value, bool *missing)
{
    RedisReply r;
    std::string why;
    if (missing) *missing = false;
    if (!impl->run({"GET", key}, r, why)) {
        INFRA_LOG_ERROR << "redis get string error, key=" << keyForLog(key) << ", " << why;
        return false;
    }
    if (r.IsNil()) {
        INFRA_LOG_ERROR << "redis get string nil, key=" << keyForLog(key);
        if (missing) *missing = true;
        return false;
    }
    if (r.type != RedisReply::kString && r.type != RedisReply::kStatus) {
        INFRA_LOG_ERROR << "redis get string error, key=" << keyForLog(key) << ", not a string";
        return false;
    }
    value = r.str;
    return true;
}
}  // namespace

// Returns false both for an absent key and for an error, because it passes no missing pointer; the
// log line shows which it was.
bool CRedisClient::sGet(const char *key, std::string &value)
{
    if (!key) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    return getLocked(m_impl, key, value, nullptr);
}

bool CRedisClient::sDel(const char *key)
{
    if (!key) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run({"DEL", key}, r, why)) {
        INFRA_LOG_ERROR << "redis del string error, key=" << keyForLog(key) << ", " << why;
        return false;
    }
    return true;
}

// DEL removes a key of any type, so the whole hash goes. No lock here: sDel() takes it.
bool CRedisClient::hmDel(const char *key) { return sDel(key); }

// Splits the format at spaces, then fills in the values, so a value containing spaces stays one
// argument. "name %s age %d" with "Li Na" and 30 gives HMSET, key, name, "Li Na", age, 30.
// Accepted are %s, %b, %d, %u, %ld, %lld and %%; anything else rejects the whole call.
bool CRedisClient::hmSet(const char *key, const char *format, ...)
{
    if (!key || !format) return false;
    std::vector<std::string> argv = {"HMSET", key};
    va_list ap;
    va_start(ap, format);
    bool ok = true;
    const char *p = format;
    while (*p && ok) {
        while (*p == ' ') ++p;
        if (!*p) break;
        std::string arg;
        while (*p && *p != ' ' && ok) {
            if (*p != '%') {
                arg += *p++;
                continue;
            }
            ++p;
            if (*p == '%') {
                arg += '%';
                ++p;
            } else if (*p == 's') {
                const char *s = va_arg(ap, const char *);
                arg += s ? s : "";
                ++p;
            } else if (*p == 'b') {
                const char *b = va_arg(ap, const char *);
                // %b takes two arguments, a pointer and a length that must really be passed as
                // size_t. Both are read even for a null pointer, so that later arguments stay
                // aligned.
                size_t n = va_arg(ap, size_t);
                if (b) arg.append(b, n);
                ++p;
            } else if (*p == 'd') {
                arg += std::to_string(va_arg(ap, int));
                ++p;
            } else if (*p == 'u') {
                arg += std::to_string(va_arg(ap, unsigned int));
                ++p;
            } else if (p[0] == 'l' && p[1] == 'd') {
                arg += std::to_string(va_arg(ap, long));
                p += 2;
            } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
                arg += std::to_string(va_arg(ap, long long));
                p += 3;
            } else {
                ok = false;
            }
        }
        // An empty value is still pushed; skipping it would shift every following field and value
        // by one.
        argv.push_back(arg);
    }
    va_end(ap);
    // HMSET and the key take two places, so at least one field and value make 4, and complete
    // pairs keep the count even. A field without a value gives 3 or 5 and nothing is sent.
    if (!ok || argv.size() < 4 || argv.size() % 2 != 0) {
        INFRA_LOG_ERROR << "redis set hash error, key=" << keyForLog(key) << ", bad format";
        return false;
    }
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run(argv, r, why)) {
        INFRA_LOG_ERROR << "redis set hash error, key=" << keyForLog(key) << ", " << why;
        return false;
    }
    return true;
}

bool CRedisClient::hmGet(const char *key, std::map<std::string, std::string> &fields)
{
    if (!key) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    if (!m_impl->run({"HGETALL", key}, r, why)) {
        INFRA_LOG_ERROR << "redis get hash error, key=" << keyForLog(key) << ", " << why;
        return false;
    }
    // HGETALL answers a flat list of field, value, field, value. An absent key gives an empty
    // list, so the result is true with nothing added. emplace() does not overwrite, so entries
    // already in the caller's map win.
    if (r.type == RedisReply::kArray)
        for (size_t i = 0; i + 1 < r.elements.size(); i += 2) fields.emplace(r.elements[i].str, r.elements[i + 1].str);
    return true;
}

bool CRedisClient::getKeys(const char *pattern, std::list<std::string> &keys)
{
    if (!pattern) return false;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    // KEYS walks the server's whole key space and blocks it meanwhile, which is costly on a large
    // database. Matches are appended to the caller's list, which is not cleared.
    if (!m_impl->run({"KEYS", pattern}, r, why)) {
        INFRA_LOG_ERROR << "redis get key list error, key=" << keyForLog(pattern) << ", " << why;
        return false;
    }
    if (r.type == RedisReply::kArray)
        for (const auto &e : r.elements) keys.push_back(e.str);
    return true;
}

bool CRedisClient::getDistributedLock(const std::string &key, const std::string &value, int expireSec)
{
    std::lock_guard<std::mutex> g(m_impl->mutex);
    RedisReply r;
    std::string why;
    // NX sets the key only if it is absent, and EX attaches the expiry in the same command, so a
    // holder that dies cannot leave a lock without a timeout. The value identifies the holder and
    // must be given again to release the lock.
    if (!m_impl->run({"SET", key, value, "NX", "EX", std::to_string(expireSec)}, r, why)) {
        if (r.type == RedisReply::kError)
            INFRA_LOG_ERROR << "redis get distributed lock fail, key=" << keyForLog(key.c_str())
                            << ",keyExpire:" << expireSec << ", " << why;
        else
            INFRA_LOG_ERROR << "redis get distributed lock error, key=" << keyForLog(key.c_str())
                            << ",keyExpire:" << expireSec << ", " << why;
        return false;
    }
    // A nil reply is not an error: NX found the key already there, so the lock is held.
    if (r.IsNil()) {
        INFRA_LOG_ERROR << "redis get distributed lock fail, reply nil, key=" << keyForLog(key.c_str())
                        << ",keyExpire:" << expireSec;
        return false;
    }
    return true;
}

bool CRedisClient::releaseDistributedLock(const std::string &key, const std::string &value, LockRelease *what)
{
    LockRelease result = lockError;
    if (key.empty()) {
        result = lockMissing;
    } else {
        std::lock_guard<std::mutex> g(m_impl->mutex);
        RedisReply r;
        std::string why;
        // The "1" is the number of keys, making key KEYS[1] and value ARGV[1]. The script runs
        // atomically; with separate GET and DEL the lock could expire and be taken by another in
        // between. If A's lock has expired and B holds it, A's release finds B's value, gets 2 and
        // deletes nothing.
        if (!m_impl->run({"EVAL", kReleaseScript, "1", key, value}, r, why) || r.type != RedisReply::kInteger) {
            INFRA_LOG_ERROR << "release distributed lock failed, key:" << keyForLog(key.c_str()) << ", " << why;
            result = lockError;
        } else if (r.integer == 1) {
            result = lockReleased;
        } else if (r.integer == 0) {
            INFRA_LOG_WARN << "Get key:" << keyForLog(key.c_str()) << " fail, maybe the key not exist";
            result = lockMissing;
        } else {
            INFRA_LOG_WARN << "key:" << keyForLog(key.c_str()) << " holds another holder's value, left alone";
            result = lockNotHeld;
        }
    }
    if (what) *what = result;
    return result == lockReleased;
}

}  // namespace ThirdMiddleware
}  // namespace Brakmont

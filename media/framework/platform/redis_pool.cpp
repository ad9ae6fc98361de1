/*
 * Runs Redis commands over a blocking link and lends the connections out of a pool. A command
 * method builds an argument list and hands it to command(), which parks the reply in m_reply; the
 * method reads the type and value it needs and frees the reply before returning. A command that
 * gets no reply also drops the link, and get_connection dials such a connection again at its next
 * loan. The pool's idle list holds the connections that are not on loan: a take removes the
 * pointer, and release puts it back or deletes it. Until init has succeeded, get_connection gives
 * null.
 */
#include "platform/redis_pool.h"

#include <hiredis/hiredis.h>
#include <strings.h>

#include <cinttypes>

#include "base/tolm_log.h"

namespace {

// Reply text for a log line: the error or status text, or "".
const char *reply_text(const redisReply *reply)
{
    if (reply == nullptr || reply->str == nullptr)
        return "";
    // A bulk string also has str set, but it is stored data, so it is left out of the log and
    // gives "".
    if (reply->type == REDIS_REPLY_ERROR || reply->type == REDIS_REPLY_STATUS)
        return reply->str;
    return "";
}

// Members of sets may be tokens or other private texts too.
std::string member_log_form(const std::string &member)
{
    // Text before the last ':' of a member is logged as it is. A member with a secret in an
    // earlier field therefore needs the Sadd or Srem overload that takes its own log text.
    return redis_key_log_form(member);
}

}  // namespace

// Without a ':' the whole key counts as the tail. For "token:abcdefghijkl" start is 6 and the tail
// is 12 long, so 6 characters stay: "token:abcdef...". A tail of 20 keeps 8, and one of 9 keeps 4.
std::string redis_key_log_form(const std::string &key)
{
    size_t colon = key.rfind(':');
    size_t start = colon == std::string::npos ? 0 : colon + 1;
    size_t tail = key.size() - start;
    // Short tails (addresses, names) are kept; long ones are cut like a
    // secret: at most 8 characters and never more than half of the tail.
    if (tail <= 8)
        return key;
    size_t keep = tail / 2 < 8 ? tail / 2 : 8;
    return key.substr(0, start + keep) + "...";
}

// ---------------------------------------------------------------------------
// RedisConnection

RedisConnection::RedisConnection(int log_tag) : m_log_tag(log_tag) {}

RedisConnection::~RedisConnection()
{
    free_reply();
    Disconnect();
}

// The connect time-out is just stored for the next dial, while the command time-out is also passed
// to the link at once, so a connection already open follows it from its next command.
void RedisConnection::SetTimeouts(int connect_ms, int command_ms)
{
    if (connect_ms > 0)
        m_connect_timeout_ms = connect_ms;
    if (command_ms > 0) {
        m_command_timeout_ms = command_ms;
        m_link.SetTimeouts(m_command_timeout_ms, m_command_timeout_ms);
    }
}

void RedisConnection::Disconnect()
{
    m_link.Free();
}

bool RedisConnection::ClosedByServer() const
{
    return m_link.ClosedByServer();
}

// Callers run this before Disconnect, so that the link is asked for its error before it is freed.
void RedisConnection::log_lost(const char *name) const
{
    TOLM_LOG_ERROR(m_log_tag, "redis command %s failed: %s", name,
                   m_link.Error().empty() ? "no reply" : m_link.Error().c_str());
}

void RedisConnection::free_reply()
{
    if (m_reply) {
        freeReplyObject(m_reply);
        m_reply = nullptr;
    }
}

// The returned pointer is owned by m_reply and dies at the next command() or free_reply(), so
// callers copy out what they need first. Null means either that nothing was sent (no link, or an
// empty argv) or that the reply was lost. An error answer from Redis is a reply like others: it
// comes back non-null and the link stays open, so callers must check the type.
redisReply *RedisConnection::command(const std::vector<std::string> &argv)
{
    free_reply();
    if (!m_link.Connected() || argv.empty())
        return nullptr;
    qorv::redis::RedisLink::Reply r = m_link.Command(argv);
    if (!r) {
        // Broken connection or time-out: the context cannot be used again.
        log_lost(argv[0].c_str());
        Disconnect();
        return nullptr;
    }
    m_reply = r.release();
    return m_reply;
}

// Dials, authenticates and selects in that order, since a server that asks for a password refuses
// SELECT before AUTH. The command time-out serves as both the read and the write limit of the
// link.
bool RedisConnection::RedisConnect(const std::string &host, uint16_t port, const std::string &password,
                                   int db_index)
{
    free_reply();
    if (!m_link.Dial({.host = host,
                      .port = port,
                      .connect_timeout_ms = m_connect_timeout_ms,
                      .read_timeout_ms = m_command_timeout_ms,
                      .write_timeout_ms = m_command_timeout_ms,
                      .keep_alive = true})) {
        TOLM_LOG_ERROR(m_log_tag, "redisConnectWithTimeout");
        TOLM_LOG_WARN(m_log_tag, "redis connect to %s:%d failed: %s", host.c_str(), (int)port,
                      m_link.Error().empty() ? "no context" : m_link.Error().c_str());
        return false;
    }

    if (!password.empty()) {
        // An error answer to AUTH is reported by the next command.
        if (m_link.Auth(password).kind == qorv::redis::RedisLinkResult::kLost) {
            log_lost("AUTH");
            TOLM_LOG_ERROR(m_log_tag, "redisCommand AUTH error");
            Disconnect();
            return false;
        }
    }
    // Set before the SELECT, so get_db_index() gives the requested index even when the select
    // fails; a direct SelectDB call changes it on success alone.
    m_db_index = db_index;
    return SelectDB(db_index);
}

// Any failure drops the link, even a plain error answer such as an index out of range. Otherwise
// the connection could go on working in a database the caller did not ask for.
bool RedisConnection::SelectDB(int index)
{
    free_reply();
    // Taken before Select so that a call on a connection that was never open does not log a lost
    // command.
    bool connected = m_link.Connected();
    qorv::redis::RedisLinkResult result = m_link.Select(index);
    if (result.kind == qorv::redis::RedisLinkResult::kLost) {
        if (connected)
            log_lost("SELECT");
        TOLM_LOG_ERROR(m_log_tag, "reis select index(%d) error.", index);
        Disconnect();
        return false;
    }
    if (result.ok()) {
        m_db_index = index;
        return true;
    }
    TOLM_LOG_ERROR(m_log_tag, "reis select index(%d) reply error. type:%d, str:%s", index, result.reply_type,
                   result.text.c_str());
    Disconnect();
    return false;
}

// On failure value keeps what it held before. An empty stored string is a success, and the length
// is taken from the reply, so values with zero bytes survive.
bool RedisConnection::Get(const std::string &key, std::string &value)
{
    redisReply *reply = command({"GET", key});
    bool ok = false;
    if (reply && reply->type == REDIS_REPLY_STRING) {
        value.assign(reply->str, reply->len);
        ok = true;
    }
    TOLM_LOG_INFO(m_log_tag, "redis get key:%s, type:%d, bret:%d", redis_key_log_form(key).c_str(),
                  reply ? reply->type : -1, ok ? 1 : 0);
    free_reply();
    return ok;
}

bool RedisConnection::SetWithEx(const std::string &key, const std::string &value, int seconds)
{
    // EX makes value and life time one atomic command; a separate EXPIRE could be lost and leave a
    // key that never expires.
    redisReply *reply = command({"SET", key, value, "EX", std::to_string(seconds)});
    // command() has already logged the loss and dropped the link here.
    if (reply == nullptr)
        return false;
    if (reply->type == REDIS_REPLY_STATUS && reply->str && strcasecmp(reply->str, "OK") == 0) {
        free_reply();
        return true;
    }
    TOLM_LOG_ERROR(m_log_tag, "redis set failed, type:%d, str:%s", reply->type, reply_text(reply));
    free_reply();
    // Whatever went wrong, the next loan starts from a fresh connection.
    Disconnect();
    return false;
}

// Shared by both SET ... GET forms, where a nil reply means that the key held nothing before and
// is a success with had_old false. had_old is needed because an old value may itself be the empty
// string. Another reply type, such as the error for a key that holds no string, gives false but
// leaves the link open, unlike in SetWithEx.
bool RedisConnection::set_get(const std::vector<std::string> &argv, std::string &old_value, bool &had_old)
{
    had_old = false;
    old_value.clear();
    redisReply *reply = command(argv);
    if (reply == nullptr)
        return false;
    bool ok = true;
    if (reply->type == REDIS_REPLY_STRING) {
        had_old = true;
        old_value.assign(reply->str, reply->len);
    } else if (reply->type != REDIS_REPLY_NIL) {
        TOLM_LOG_ERROR(m_log_tag, "redis set failed, type:%d, str:%s", reply->type, reply_text(reply));
        ok = false;
    }
    free_reply();
    return ok;
}

bool RedisConnection::SetWithExGet(const std::string &key, const std::string &value, int seconds,
                                   std::string &old_value, bool &had_old)
{
    return set_get({"SET", key, value, "EX", std::to_string(seconds), "GET"}, old_value, had_old);
}

// With NX the answer tells who won: if two callers set the same missing key, the first gets
// had_old false and the second gets had_old true with the first one's value. Both calls return
// true, so the caller must look at had_old.
bool RedisConnection::SetNxWithExGet(const std::string &key, const std::string &value, int seconds,
                                     std::string &old_value, bool &had_old)
{
    return set_get({"SET", key, value, "NX", "EX", std::to_string(seconds), "GET"}, old_value, had_old);
}

// Redis answers 1 for a new field and 0 for one that was overwritten; both are integers and count
// as success.
bool RedisConnection::Hset(const std::string &key, const std::string &field, const std::string &value)
{
    redisReply *reply = command({"HSET", key, field, value});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    free_reply();
    return ok;
}

bool RedisConnection::Hset(const std::string &key, const std::string &field, int value)
{
    return Hset(key, field, std::to_string(value));
}

// True means that Redis answered, not that a life time was set: for a missing key the answer is
// the integer 0, which also gives true.
bool RedisConnection::SetExpire(const std::string &key, int seconds)
{
    redisReply *reply = command({"EXPIRE", key, std::to_string(seconds)});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    free_reply();
    return ok;
}

bool RedisConnection::Sadd(const std::string &key, const std::string &member)
{
    return Sadd(key, member, member_log_form(member));
}

// Adding a member that is already in the set gives integer 0 and still returns true; the number is
// visible in the log line alone.
bool RedisConnection::Sadd(const std::string &key, const std::string &member, const std::string &member_log)
{
    redisReply *reply = command({"SADD", key, member});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    TOLM_LOG_INFO(m_log_tag, "REDIS_SADD| key=%s, member=%s, type=%d, integer=%d, msg=%s, bret:%d,",
                  redis_key_log_form(key).c_str(), member_log.c_str(), reply ? reply->type : -1,
                  reply ? (int)reply->integer : 0, reply_text(reply), ok ? 1 : 0);
    free_reply();
    return ok;
}

bool RedisConnection::Srem(const std::string &key, const std::string &member)
{
    return Srem(key, member, member_log_form(member));
}

// Removing a member that is not in the set is a success too, so a repeated removal does no harm.
bool RedisConnection::Srem(const std::string &key, const std::string &member, const std::string &member_log)
{
    redisReply *reply = command({"SREM", key, member});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    TOLM_LOG_INFO(m_log_tag, "REDIS_SREM| key=%s, member=%s, type=%d, msg=%s, bret:%d",
                  redis_key_log_form(key).c_str(), member_log.c_str(), reply ? reply->type : -1,
                  reply_text(reply), ok ? 1 : 0);
    free_reply();
    return ok;
}

// A missing key counts as an empty set: count is 0 and the result is true. After a failure count
// is 0 as well, so the return value is what tells the two apart.
bool RedisConnection::Scard(const std::string &key, unsigned int &count)
{
    redisReply *reply = command({"SCARD", key});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER && reply->integer >= 0;
    count = ok ? (unsigned int)reply->integer : 0;
    TOLM_LOG_INFO(m_log_tag, "REDIS_SCARD| key=%s, cnt=%u, bret:%d", redis_key_log_form(key).c_str(), count,
                  ok ? 1 : 0);
    free_reply();
    return ok;
}

// is_member is false after a failure too; check the return value before taking it as "not a
// member".
bool RedisConnection::Sismember(const std::string &key, const std::string &member, bool &is_member)
{
    redisReply *reply = command({"SISMEMBER", key, member});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    is_member = ok && reply->integer > 0;
    TOLM_LOG_INFO(m_log_tag, "REDIS_SISMEMBER| key:%s, ismember:%d, bret:%d,", redis_key_log_form(key).c_str(),
                  is_member ? 1 : 0, ok ? 1 : 0);
    free_reply();
    return ok;
}

// Deleting a missing key returns true and leaves just a warning in the log. A caller that must
// know whether it removed the key needs the overload with removed.
bool RedisConnection::Del(const std::string &key)
{
    redisReply *reply = command({"DEL", key});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    if (ok && reply->integer == 0)
        TOLM_LOG_WARN(m_log_tag, "key not exists, type:%d, str:%s", reply->type, redis_key_log_form(key).c_str());
    else if (ok && reply->integer == 1)
        TOLM_LOG_INFO(m_log_tag, "delete key success, type:%d, str:%s", reply->type,
                      redis_key_log_form(key).c_str());
    free_reply();
    return ok;
}

bool RedisConnection::Del(const std::string &key, long long &removed)
{
    // Cleared first, so that a failed command can never look like a removal.
    removed = 0;
    redisReply *reply = command({"DEL", key});
    bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
    if (ok) removed = reply->integer;
    free_reply();
    return ok;
}

// False stands for a missing key and for a failed command alike. After a lost reply HasConnected()
// is false, which tells that case apart.
bool RedisConnection::Exists(const std::string &key)
{
    redisReply *reply = command({"EXISTS", key});
    bool ok = false;
    if (reply && reply->type == REDIS_REPLY_INTEGER) {
        if (reply->integer == 1) {
            ok = true;
            TOLM_LOG_INFO(m_log_tag, "key exists, type:%d, str:%s", reply->type, redis_key_log_form(key).c_str());
        } else if (reply->integer == 0) {
            TOLM_LOG_WARN(m_log_tag, "key not exists, type:%d, str:%s", reply->type,
                          redis_key_log_form(key).c_str());
        }
    }
    free_reply();
    return ok;
}

// Results are added behind whatever values already holds, so callers that reuse a vector clear it
// first. For the fields a, b, c with b unset the added texts are the value of a, "NIL_FLAG" and
// the value of c: the placeholder keeps the results in step with the fields.
bool RedisConnection::Hmget(const std::string &key, const std::vector<std::string> &fields,
                            std::vector<std::string> &values)
{
    std::vector<std::string> argv;
    argv.reserve(fields.size() + 2);
    argv.push_back("HMGET");
    argv.push_back(key);
    for (const auto &f : fields)
        argv.push_back(f);
    redisReply *reply = command(argv);
    bool ok = reply && reply->type == REDIS_REPLY_ARRAY;
    if (ok) {
        for (size_t i = 0; i < reply->elements; ++i) {
            const redisReply *e = reply->element[i];
            if (e == nullptr)
                continue;
            if (e->type == REDIS_REPLY_STRING)
                values.emplace_back(e->str, e->len);
            else if (e->type == REDIS_REPLY_INTEGER)
                values.push_back(std::to_string(e->integer));
            else if (e->type == REDIS_REPLY_NIL)
                values.push_back(REDIS_NIL_FLAG);
        }
    }
    free_reply();
    return ok;
}

// KEYS walks the whole key space and holds up the Redis server meanwhile, so it does not suit
// frequent calls on a large database. Matches are added to keys, which is not cleared.
bool RedisConnection::Keys(const std::string &pattern, std::vector<std::string> &keys)
{
    redisReply *reply = command({"KEYS", pattern});
    bool ok = reply && reply->type == REDIS_REPLY_ARRAY;
    if (ok) {
        for (size_t i = 0; i < reply->elements; ++i) {
            const redisReply *e = reply->element[i];
            if (e && e->type == REDIS_REPLY_STRING)
                keys.emplace_back(e->str, e->len);
        }
    }
    free_reply();
    return ok;
}

// Since the list is cleared before the command runs, a failure leaves it empty, just as a missing
// key does; the return value separates the two. The order of the members is not defined by Redis.
bool RedisConnection::Smembers(const std::string &key, std::vector<std::string> &members)
{
    members.clear();
    redisReply *reply = command({"SMEMBERS", key});
    bool ok = reply && reply->type == REDIS_REPLY_ARRAY;
    if (ok) {
        for (size_t i = 0; i < reply->elements; ++i) {
            const redisReply *e = reply->element[i];
            if (e && (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS) && e->str)
                members.emplace_back(e->str, e->len);
        }
    }
    free_reply();
    return ok;
}

// ---------------------------------------------------------------------------
// RedisConnectPool

RedisConnectPool::RedisConnectPool() = default;

// Deletes idle connections alone; one still on loan is not in the list, and its borrower must not
// release it into a pool that is gone.
RedisConnectPool::~RedisConnectPool()
{
    close_pool();
}

// The language makes the first call initialise the static once, even when several threads arrive
// together.
RedisConnectPool *RedisConnectPool::instance()
{
    static RedisConnectPool pool;
    return &pool;
}

// Connections that are open already keep their command time-out; the new values reach those
// created later. Values of 0 or less leave the setting as it is.
void RedisConnectPool::set_timeouts(int connect_ms, int command_ms)
{
    TolmAutoLock lock(m_mutex);
    if (connect_ms > 0)
        m_connect_timeout_ms = connect_ms;
    if (command_ms > 0)
        m_command_timeout_ms = command_ms;
}

bool RedisConnectPool::is_initialised() const
{
    TolmAutoLock lock(m_mutex);
    return m_initialised;
}

int RedisConnectPool::get_idle_count() const
{
    TolmAutoLock lock(m_mutex);
    return m_idle_count;
}

// All or nothing: if one connect fails, those opened before it are deleted and the pool stays
// uninitialised, so init may be called again. With init_count 5 and max_count 3, the fourth
// create_connection refuses, opened stays 3 and the result is -1. With init_count 0 nothing is
// dialled and the call succeeds, so an unreachable server shows up at the first loan.
int RedisConnectPool::init(int log_tag, const std::string &host, uint16_t port, const std::string &password,
                           int db_index, int init_count, int max_count)
{
    {
        TolmAutoLock lock(m_mutex);
        if (m_initialised)
            return 0;
        m_log_tag = log_tag;
        m_host = host;
        m_port = port;
        m_password = password;
        m_db_index = db_index;
        m_init_count = init_count;
        m_max_count = max_count;
        m_idle_count = 0;
    }
    int opened = 0;
    for (int i = 0; i < init_count; ++i) {
        // The lock is taken anew for each connect because create_connection needs it held; it is
        // not held across the whole loop.
        TolmAutoLock lock(m_mutex);
        if (create_connection() == nullptr)
            break;
        ++opened;
    }
    TolmAutoLock lock(m_mutex);
    if (opened < init_count) {
        for (RedisConnection *c : m_idle_list)
            delete c;
        m_idle_list.clear();
        m_idle_count = 0;
        TOLM_LOG_ERROR(m_log_tag, "redis pool init failed, ip:%s port:%d db_index:%d", m_host.c_str(), (int)m_port,
                       m_db_index);
        return -1;
    }
    m_initialised = true;
    TOLM_LOG_INFO(m_log_tag, "redis pool init success, ip:%s port:%d db_index:%d", m_host.c_str(), (int)m_port,
                  m_db_index);
    return 0;
}

// The idle list owns the new connection; the returned pointer merely tells init that it worked and
// must not be released or deleted by the caller.
RedisConnection *RedisConnectPool::create_connection()
{
    if ((int)m_idle_list.size() >= m_max_count) {
        TOLM_LOG_INFO(m_log_tag, "create_connection! [pool_totalsize_ %d is equal or greater than pool_maxsize_ %d]",
                      m_idle_count, m_max_count);
        return nullptr;
    }
    auto *conn = new RedisConnection(0);
    conn->SetTimeouts(m_connect_timeout_ms, m_command_timeout_ms);
    if (!conn->RedisConnect(m_host, m_port, m_password, m_db_index)) {
        delete conn;
        return nullptr;
    }
    m_idle_list.push_back(conn);
    ++m_idle_count;
    return conn;
}

// Takes from the front while release adds at the back, so the idle connections are used in turn.
// The caller owns the result and must give it back through release, which RedisConnectionGuard
// does at the end of a scope.
RedisConnection *RedisConnectPool::get_connection()
{
    RedisConnection *conn = nullptr;
    bool open_new = false;
    std::string host, password;
    uint16_t port = 0;
    int db_index = 0, connect_ms = 0, command_ms = 0;
    {
        TolmAutoLock lock(m_mutex);
        if (!m_initialised)
            return nullptr;
        if (m_idle_list.empty()) {
            if (m_max_count > 0) {
                // Opened below, outside the lock: a slow connect must not
                // hold up threads that only return or take connections.
                open_new = true;
            } else {
                TOLM_LOG_INFO(m_log_tag,
                              "create_connection! [pool_totalsize_ %d is equal or greater than pool_maxsize_ %d]",
                              m_idle_count, m_max_count);
                TOLM_LOG_ERROR(m_log_tag, "get_connection NULL, idle_connection_list_.size():%d",
                               (int)m_idle_list.size());
                return nullptr;
            }
        } else {
            conn = m_idle_list.front();
            m_idle_list.pop_front();
            --m_idle_count;
        }
        // Copied under the lock because the dial below runs without it and must not read members
        // that another thread may be changing.
        host = m_host;
        port = m_port;
        password = m_password;
        db_index = m_db_index;
        connect_ms = m_connect_timeout_ms;
        command_ms = m_command_timeout_ms;
    }
    if (open_new) {
        conn = new RedisConnection(0);
        conn->SetTimeouts(connect_ms, command_ms);
    }
    // A link that the server closed while idle still counts as connected, so without this test the
    // next command would be lost on it.
    if (conn->ClosedByServer()) {
        TOLM_LOG_WARN(m_log_tag, "redis connection closed by the server, reconnecting, ip:%s port:%d", host.c_str(),
                      (int)port);
        conn->Disconnect();
    }
    // One path serves three cases: a new connection, one just dropped above, and one returned
    // after a failed command had freed its link.
    if (!conn->HasConnected()) {
        if (!conn->RedisConnect(host, port, password, db_index)) {
            TOLM_LOG_INFO(m_log_tag, "redis connnect error, ip:%s port:%d db_index:%d", host.c_str(), (int)port,
                          db_index);
            // The connection has left the idle list and the count already, so deleting it needs no
            // further bookkeeping.
            delete conn;
            return nullptr;
        }
    }
    return conn;
}

// A connection whose link was lost may be returned as well; it is kept like the others and dialled
// again at its next loan. With an idle limit of 2, a connection returned while 1 is idle is kept,
// and one returned while 2 are idle is deleted.
void RedisConnectPool::release(RedisConnection *conn)
{
    if (conn == nullptr)
        return;
    {
        TolmAutoLock lock(m_mutex);
        if (m_idle_limit <= 0 || m_idle_count < m_idle_limit) {
            m_idle_list.push_back(conn);
            ++m_idle_count;
            return;
        }
    }
    // Closed outside the lock: takes and returns of other threads go on.
    delete conn;
}

// Lowering the limit closes nothing at once: surplus idle connections stay until they are taken,
// and the limit acts when they come back. Negative counts become 0, which means no limit.
void RedisConnectPool::set_idle_limit(int count)
{
    TolmAutoLock lock(m_mutex);
    m_idle_limit = count > 0 ? count : 0;
}

// The initialised flag and the settings stay, so a later get_connection opens a new connection,
// and connections on loan can still be released into the emptied list.
void RedisConnectPool::close_pool()
{
    TolmAutoLock lock(m_mutex);
    for (RedisConnection *c : m_idle_list)
        delete c;
    m_idle_list.clear();
    m_idle_count = 0;
}

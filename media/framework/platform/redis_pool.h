// Connections to the one Redis server of the process and the pool that lends
// them.  The media servers keep shared short-lived state there: in playhub the
// descriptions of short play tokens and their once-only markers.
//
// Every call is synchronous.  Because the server thread also serves Redis
// (token checks of players that are being identified), a connection is opened
// with a connect time-out and every command runs under a command time-out, so
// a hung or unreachable Redis costs the caller at most about one time-out per
// call instead of stalling the thread indefinitely.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "redispool/redis_link.h"

struct redisReply;

// Time-outs of a connection, in milliseconds.  The connect time-out bounds
// the TCP connect; the command time-out bounds every command (AUTH and SELECT
// included) from writing it to reading its whole reply.
constexpr int REDIS_CONNECT_TIMEOUT_MS = 1000;
constexpr int REDIS_COMMAND_TIMEOUT_MS = 1000;

// The text that replaces a nil element in the result of Hmget.
constexpr const char *REDIS_NIL_FLAG = "NIL_FLAG";

// Log form of a Redis key: everything up to the last ':' as it is, the rest
// cut to its first 8 characters and "..." (keys may end in a bearer token).
std::string redis_key_log_form(const std::string &key);

// One hiredis connection with the few commands the services need.
//
// Threads: a connection belongs to one thread at a time, the one that
// borrowed it from the pool (or created it); nothing in it is locked.
class RedisConnection {
public:
    explicit RedisConnection(int log_tag = 0);
    virtual ~RedisConnection();
    RedisConnection(const RedisConnection &) = delete;
    RedisConnection &operator=(const RedisConnection &) = delete;

    // Connect, AUTH when a password is given, SELECT the database.  On any
    // failure the connection is left without context and false is returned.
    bool RedisConnect(const std::string &host, uint16_t port, const std::string &password, int db_index);
    bool SelectDB(int index);
    // True while a context is present (a failed command frees it).
    bool HasConnected() const { return m_link.Connected(); }
    // True when the server has closed this connection (it went away or
    // restarted while the connection sat idle) or sent something nobody
    // asked for; either way the connection cannot carry a command.  Looks
    // at the socket without waiting and without taking anything from it.
    bool ClosedByServer() const;
    void Disconnect();
    // Time-outs used by the next RedisConnect (and, for the command
    // time-out, by the current context).  Values of 0 or less keep the
    // defaults.
    void SetTimeouts(int connect_ms, int command_ms);

    // GET: true when the reply is a string, copied into value.  A missing
    // key and a failed command both give false; HasConnected() tells them
    // apart (a failed command frees the context).
    bool Get(const std::string &key, std::string &value);
    // SET key value EX seconds: true on the status reply "OK".  Any other
    // reply frees the context too, so the next loan reconnects.
    bool SetWithEx(const std::string &key, const std::string &value, int seconds);
    // SET key value EX seconds GET: sets unconditionally and reports the
    // value it replaced, atomically.  True when the command was applied;
    // had_old tells whether there was an old string value.
    bool SetWithExGet(const std::string &key, const std::string &value, int seconds, std::string &old_value,
                      bool &had_old);
    // SET key value NX EX seconds GET: sets only when the key is missing.
    // True when the command ran; had_old = the key existed (and was left as
    // it was), with its value in old_value.
    bool SetNxWithExGet(const std::string &key, const std::string &value, int seconds, std::string &old_value,
                        bool &had_old);
    bool Hset(const std::string &key, const std::string &field, const std::string &value);
    bool Hset(const std::string &key, const std::string &field, int value);
    bool SetExpire(const std::string &key, int seconds);
    bool Sadd(const std::string &key, const std::string &member);
    bool Srem(const std::string &key, const std::string &member);
    // The same, with the member shown in the log line as member_log (for a
    // member that holds a secret in a field of its own).
    bool Sadd(const std::string &key, const std::string &member, const std::string &member_log);
    bool Srem(const std::string &key, const std::string &member, const std::string &member_log);
    bool Scard(const std::string &key, unsigned int &count);
    bool Sismember(const std::string &key, const std::string &member, bool &is_member);
    bool Del(const std::string &key);
    // DEL that also tells how many keys it removed (0 or 1): deleting a key
    // is how a once-only marker is used up, and only the one caller that
    // got 1 may act on it.
    bool Del(const std::string &key, long long &removed);
    bool Exists(const std::string &key);
    // Appends one text per field: the string, an integer as decimal text, a
    // nil as REDIS_NIL_FLAG; other element types are skipped.
    bool Hmget(const std::string &key, const std::vector<std::string> &fields, std::vector<std::string> &values);
    bool Keys(const std::string &pattern, std::vector<std::string> &keys);
    // The out list is cleared first.
    bool Smembers(const std::string &key, std::vector<std::string> &members);

    int get_log_tag() const { return m_log_tag; }
    int get_db_index() const { return m_db_index; }

private:
    // Runs one command, each element of argv one argument.  Null when no
    // reply came (the context is then freed).  The reply is kept in
    // m_reply until free_reply.
    redisReply *command(const std::vector<std::string> &argv);
    void free_reply();
    bool set_get(const std::vector<std::string> &argv, std::string &old_value, bool &had_old);
    // Logs a command that got no reply, in the words of the link's failure.
    void log_lost(const char *name) const;

    int m_log_tag;
    qorv::redis::RedisLink m_link;
    redisReply *m_reply = nullptr;
    int m_db_index = 0;
    int m_connect_timeout_ms = REDIS_CONNECT_TIMEOUT_MS;
    int m_command_timeout_ms = REDIS_COMMAND_TIMEOUT_MS;
};

// The pool of connections to the configured Redis server.
//
// Threads: the process-wide pool (instance()) may be used from any thread;
// one mutex guards the idle list and count for the length of a take or a
// return, while connecting and commands run outside it.  Tests and tools may
// make pools of their own.
class RedisConnectPool {
public:
    RedisConnectPool();
    virtual ~RedisConnectPool();
    RedisConnectPool(const RedisConnectPool &) = delete;
    RedisConnectPool &operator=(const RedisConnectPool &) = delete;

    // The process-wide pool: created on first use, destroyed at exit.
    static RedisConnectPool *instance();

    // Opens init_count connections; 0, or -1 (pool left uninitialised) when
    // fewer could be opened.  A second call after success changes nothing.
    int init(int log_tag, const std::string &host, uint16_t port, const std::string &password, int db_index,
             int init_count, int max_count);
    // A connected connection that the caller owns until release, or null.
    // An idle connection that the server closed meanwhile (a Redis restart
    // closes them all) is opened again before it is handed out, so that a
    // command is never sent on it and lost.
    virtual RedisConnection *get_connection();
    // Gives a borrowed connection back (null is ignored).
    virtual void release(RedisConnection *conn);
    // Deletes every idle connection.
    void close_pool();

    bool is_initialised() const;
    int get_idle_count() const;
    // Time-outs given to the connections this pool opens from now on.
    void set_timeouts(int connect_ms, int command_ms);
    // At most this many idle connections are kept: a connection given back
    // while that many are idle is closed instead (0, the default: no limit,
    // every returned connection is kept).
    void set_idle_limit(int count);

protected:
    // Called with the mutex held: opens one connection into the idle list.
    RedisConnection *create_connection();

private:
    mutable TolmMutex m_mutex;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_password;
    int m_db_index = 0;
    int m_init_count = 0;
    int m_max_count = 0;
    int m_idle_count = 0;
    std::list<RedisConnection *> m_idle_list;
    int m_log_tag = 0;
    bool m_initialised = false;
    int m_connect_timeout_ms = REDIS_CONNECT_TIMEOUT_MS;
    int m_command_timeout_ms = REDIS_COMMAND_TIMEOUT_MS;
    int m_idle_limit = 0;
};

// Borrows a connection for the length of a scope and gives it back.
// Lives on the stack of the borrowing thread.
class RedisConnectionGuard {
public:
    explicit RedisConnectionGuard(RedisConnectPool *pool)
        : m_pool(pool), m_conn(pool ? pool->get_connection() : nullptr)
    {
    }
    ~RedisConnectionGuard()
    {
        if (m_pool && m_conn)
            m_pool->release(m_conn);
    }
    RedisConnectionGuard(const RedisConnectionGuard &) = delete;
    RedisConnectionGuard &operator=(const RedisConnectionGuard &) = delete;
    RedisConnection *get() const { return m_conn; }
    RedisConnection *operator->() const { return m_conn; }
    explicit operator bool() const { return m_conn != nullptr; }

private:
    RedisConnectPool *m_pool;
    RedisConnection *m_conn;
};

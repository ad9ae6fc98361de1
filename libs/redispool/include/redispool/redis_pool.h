// The Redis connection pool of the control services and of the gateway's
// Redis client (hiredis underneath).
//
// Connections are dialled over TCP to host:port with a connect time-out and
// a read/write time-out (5000 ms each by default) and authenticated with AUTH
// when a password is set.  A borrowed connection goes back to the pool when
// its RedisConn handle is destroyed, unless it broke (an I/O or protocol
// error), in which case it is closed.  The pool keeps at most 10 idle
// connections (giving back an eleventh closes the oldest idle one), closes
// idle connections older than 300 s, never limits the number of active
// connections (a caller never waits), and sends PING before lending a
// connection that has been idle for 60 s or more, dropping it when the PING
// fails.
//
//     std::shared_ptr<RedisPool> pool = ConnectRedis(host, port, password);
//     RedisConn c = pool->Get();
//     RedisReply r;
//     Error err = c.Do({"SET", key, value, "NX", "EX", "60"}, r);
//
// A reply of the error type is returned as an Error with the server's text;
// a nil reply is a reply (IsNil()), and the typed readers (String, Int)
// turn it into the error kErrNil.
//
// Threads: the pool may be used from any thread at once (it locks itself);
// a RedisConn belongs to the thread that borrowed it until it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qorv/error.h"

struct redisContext;
struct redisReply;

namespace qorv::redis {

// The text of the error that a nil reply becomes in the typed readers.
inline constexpr const char *kErrNil = "redis: nil returned";
bool IsErrNil(const Error &err);

// One reply, copied out of hiredis.
struct RedisReply {
    enum Type { kNone, kString, kStatus, kInteger, kNil, kArray, kError };
    Type type = kNone;
    std::string str;  // string, status or error text
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool IsNil() const { return type == kNil; }
    // The value as a string: string and status replies give their text,
    // integers their decimal form; nil gives kErrNil, other kinds an error.
    Error String(std::string &out) const;
    // The value as an integer: integer replies, and string replies holding
    // a decimal number; nil gives kErrNil.
    Error Int(long long &out) const;
};

// A hiredis reply copied into `out` (for code that reads replies itself).
void CopyReply(const redisReply *r, RedisReply &out);

struct RedisPoolOptions {
    std::string host;
    int port = 6379;
    std::string password;
    int connect_timeout_ms = 5000;
    int read_timeout_ms = 5000;
    int write_timeout_ms = 5000;
    size_t max_idle = 10;
    std::chrono::seconds idle_timeout{300};
    std::chrono::seconds test_on_borrow_after{60};
};

class RedisPool;

// One borrowed connection; gives itself back to its pool when destroyed.
// A handle whose dial failed carries that error (Err()) and fails every Do.
class RedisConn {
public:
    RedisConn() = default;
    ~RedisConn();
    RedisConn(RedisConn &&other) noexcept;
    RedisConn &operator=(RedisConn &&other) noexcept;
    RedisConn(const RedisConn &) = delete;
    RedisConn &operator=(const RedisConn &) = delete;

    // The error of getting this connection (dial, AUTH), or none.
    const Error &Err() const { return m_err; }
    // One command, each element one argument (binary safe).  Transport
    // failures break the connection (it is closed on release); an error
    // reply is returned as an Error with the server's text and leaves the
    // connection usable.
    Error Do(const std::vector<std::string> &argv, RedisReply &reply);
    Error Do(const std::vector<std::string> &argv);
    // Several commands in one round trip: all are written at once, then
    // their replies are read in order (`replies` gets one per command).
    // Returns the first failure: a transport failure (which breaks the
    // connection, as in Do) or the first error reply; the replies read
    // before it stay in `replies`.
    Error DoPipeline(const std::vector<std::vector<std::string>> &commands, std::vector<RedisReply> &replies);
    // Gives the connection back now (the handle becomes empty).
    void Close();
    // Holds a connection that no failure has broken (false for an empty
    // handle and for one whose dial failed).
    bool Usable() const;

private:
    friend class RedisPool;
    struct Conn;
    RedisConn(std::shared_ptr<RedisPool> pool, std::unique_ptr<Conn> conn, Error err);

    std::shared_ptr<RedisPool> m_pool;
    std::unique_ptr<Conn> m_conn;
    Error m_err;
};

class RedisPool : public std::enable_shared_from_this<RedisPool> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static std::shared_ptr<RedisPool> New(const RedisPoolOptions &options);
    ~RedisPool();
    RedisPool(const RedisPool &) = delete;
    RedisPool &operator=(const RedisPool &) = delete;

    // An idle connection (tested first when it rested long enough) or a new
    // one.  Never waits for another user.  Check Err() of the result.
    RedisConn Get();

    // Closes every idle connection; connections still borrowed are closed
    // when given back.  Get() afterwards fails.
    void Close();

    const RedisPoolOptions &options() const { return m_options; }
    // "host:port"
    std::string Address() const;
    size_t IdleCount() const;
    size_t ActiveCount() const;
    // Connections dialled so far, PINGs sent on borrow, connections closed.
    uint64_t DialCount() const;
    uint64_t BorrowTestCount() const;
    uint64_t ClosedCount() const;

    // Tests only: the clock the idle rules read.
    void SetClockForTest(Clock clock);

private:
    friend class RedisConn;
    explicit RedisPool(const RedisPoolOptions &options);
    std::chrono::steady_clock::time_point now() const;
    Error dial(std::unique_ptr<RedisConn::Conn> &out);
    void put(std::unique_ptr<RedisConn::Conn> conn);

    RedisPoolOptions m_options;
    mutable std::mutex m_mu;
    std::deque<std::unique_ptr<RedisConn::Conn>> m_idle;  // front: most recently used
    size_t m_active = 0;
    bool m_closed = false;
    uint64_t m_dials = 0;
    uint64_t m_tests = 0;
    uint64_t m_closes = 0;
    Clock m_clock;
};

// Builds a pool with the standard settings for host:port and password and
// borrows one connection at once as a probe; the probe's error, or none.
// `max_idle`: the idle connections kept (a service whose callers borrow more
// at once than the standard 10 keeps as many as borrow together, or every
// connection given back beyond them is closed and dialled again).
Error OpenRedisPool(const std::string &host, int64_t port, const std::string &password,
                    std::shared_ptr<RedisPool> &out, size_t max_idle = RedisPoolOptions{}.max_idle);

}  // namespace qorv::redis

#include "redispool/redis_pool.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace qorv::redis {

namespace {

timeval to_timeval(int ms)
{
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return tv;
}

void copy_reply(const redisReply *r, RedisReply &out)
{
    out = RedisReply{};
    switch (r->type) {
    case REDIS_REPLY_STRING:
        out.type = RedisReply::kString;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::kStatus;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::kError;
        out.str.assign(r->str, r->len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::kInteger;
        out.integer = r->integer;
        break;
    case REDIS_REPLY_NIL:
        out.type = RedisReply::kNil;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::kArray;
        out.elements.resize(r->elements);
        for (size_t i = 0; i < r->elements; ++i) {
            if (r->element[i])
                copy_reply(r->element[i], out.elements[i]);
            else
                out.elements[i].type = RedisReply::kNil;
        }
        break;
    default:
        out.type = RedisReply::kNone;
        break;
    }
}

}  // namespace

bool IsErrNil(const Error &err)
{
    return err.failed() && err.text() == kErrNil;
}

Error RedisReply::String(std::string &out) const
{
    switch (type) {
    case kString:
    case kStatus:
        out = str;
        return Error();
    case kInteger:
        out = std::to_string(integer);
        return Error();
    case kNil:
        return Error::New(kErrNil);
    case kError:
        return Error::New(str);
    default:
        return Error::New("redis: unexpected reply type for a string");
    }
}

Error RedisReply::Int(long long &out) const
{
    switch (type) {
    case kInteger:
        out = integer;
        return Error();
    case kString:
    case kStatus: {
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(str.c_str(), &end, 10);
        if (str.empty() || errno != 0 || end == nullptr || *end != '\0')
            return Errorf("redis: reply %s is not an integer", str.c_str());
        out = v;
        return Error();
    }
    case kNil:
        return Error::New(kErrNil);
    case kError:
        return Error::New(str);
    default:
        return Error::New("redis: unexpected reply type for an integer");
    }
}

// ---- connection ----

struct RedisConn::Conn {
    redisContext *ctx = nullptr;
    std::chrono::steady_clock::time_point last_used{};
    bool broken = false;

    ~Conn()
    {
        if (ctx)
            redisFree(ctx);
    }
};

RedisConn::RedisConn(std::shared_ptr<RedisPool> pool, std::unique_ptr<Conn> conn, Error err)
    : m_pool(std::move(pool)), m_conn(std::move(conn)), m_err(std::move(err))
{
}

RedisConn::~RedisConn()
{
    Close();
}

RedisConn::RedisConn(RedisConn &&other) noexcept
    : m_pool(std::move(other.m_pool)), m_conn(std::move(other.m_conn)), m_err(std::move(other.m_err))
{
}

RedisConn &RedisConn::operator=(RedisConn &&other) noexcept
{
    if (this != &other) {
        Close();
        m_pool = std::move(other.m_pool);
        m_conn = std::move(other.m_conn);
        m_err = std::move(other.m_err);
    }
    return *this;
}

void RedisConn::Close()
{
    if (m_conn && m_pool)
        m_pool->put(std::move(m_conn));
    m_conn.reset();
    m_pool.reset();
}

bool RedisConn::Usable() const
{
    return m_err.ok() && m_conn && m_conn->ctx && !m_conn->broken && !m_conn->ctx->err;
}

Error RedisConn::Do(const std::vector<std::string> &argv)
{
    RedisReply ignored;
    return Do(argv, ignored);
}

Error RedisConn::Do(const std::vector<std::string> &argv, RedisReply &reply)
{
    reply = RedisReply{};
    if (m_err.failed())
        return m_err;
    if (!m_conn || !m_conn->ctx || m_conn->broken)
        return Error::New("redis: connection closed");
    if (argv.empty())
        return Error::New("redis: empty command");
    std::vector<const char *> args;
    std::vector<size_t> lens;
    args.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    auto *r = static_cast<redisReply *>(redisCommandArgv(m_conn->ctx, (int)args.size(), args.data(), lens.data()));
    if (r == nullptr) {
        // The connection is in an unknown state now: never reuse it.
        m_conn->broken = true;
        std::string why = m_conn->ctx->errstr[0] ? m_conn->ctx->errstr : "connection lost";
        if (m_conn->ctx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
            why = "i/o timeout";
        return Errorf("redis %s: %s", m_pool ? m_pool->Address().c_str() : "", why.c_str());
    }
    copy_reply(r, reply);
    freeReplyObject(r);
    if (reply.type == RedisReply::kError)
        return Error::New(reply.str);
    return Error();
}

Error RedisConn::DoPipeline(const std::vector<std::vector<std::string>> &commands, std::vector<RedisReply> &replies)
{
    replies.clear();
    if (m_err.failed())
        return m_err;
    if (!m_conn || !m_conn->ctx || m_conn->broken)
        return Error::New("redis: connection closed");
    auto lost = [this]() {
        m_conn->broken = true;
        std::string why = m_conn->ctx->errstr[0] ? m_conn->ctx->errstr : "connection lost";
        if (m_conn->ctx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
            why = "i/o timeout";
        return Errorf("redis %s: %s", m_pool ? m_pool->Address().c_str() : "", why.c_str());
    };
    std::vector<const char *> args;
    std::vector<size_t> lens;
    for (const auto &argv : commands) {
        if (argv.empty())
            return Error::New("redis: empty command");
        args.clear();
        lens.clear();
        for (const auto &a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(m_conn->ctx, (int)args.size(), args.data(), lens.data()) != REDIS_OK)
            return lost();
    }
    Error first;
    for (size_t i = 0; i < commands.size(); ++i) {
        void *raw = nullptr;
        if (redisGetReply(m_conn->ctx, &raw) != REDIS_OK || raw == nullptr)
            return lost();
        auto *r = static_cast<redisReply *>(raw);
        replies.emplace_back();
        copy_reply(r, replies.back());
        freeReplyObject(r);
        if (replies.back().type == RedisReply::kError && first.ok())
            first = Error::New(replies.back().str);
    }
    return first;
}

// ---- pool ----

std::shared_ptr<RedisPool> RedisPool::New(const RedisPoolOptions &options)
{
    return std::shared_ptr<RedisPool>(new RedisPool(options));
}

RedisPool::RedisPool(const RedisPoolOptions &options) : m_options(options) {}

RedisPool::~RedisPool()
{
    Close();
}

std::string RedisPool::Address() const
{
    return m_options.host + ":" + std::to_string(m_options.port);
}

std::chrono::steady_clock::time_point RedisPool::now() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void RedisPool::SetClockForTest(Clock clock)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_clock = std::move(clock);
}

size_t RedisPool::IdleCount() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_idle.size();
}

size_t RedisPool::ActiveCount() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_active;
}

uint64_t RedisPool::DialCount() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_dials;
}

uint64_t RedisPool::BorrowTestCount() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_tests;
}

uint64_t RedisPool::ClosedCount() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_closes;
}

Error RedisPool::dial(std::unique_ptr<RedisConn::Conn> &out)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_dials++;
    }
    timeval ctv = to_timeval(m_options.connect_timeout_ms);
    redisContext *ctx = m_options.connect_timeout_ms > 0
                            ? redisConnectWithTimeout(m_options.host.c_str(), m_options.port, ctv)
                            : redisConnect(m_options.host.c_str(), m_options.port);
    if (ctx == nullptr)
        return Errorf("dial tcp %s: cannot allocate a connection", Address().c_str());
    if (ctx->err) {
        std::string why = ctx->errstr;
        redisFree(ctx);
        return Errorf("dial tcp %s: %s", Address().c_str(), why.c_str());
    }
    auto conn = std::make_unique<RedisConn::Conn>();
    conn->ctx = ctx;
    timeval rtv = to_timeval(m_options.read_timeout_ms);
    timeval wtv = to_timeval(m_options.write_timeout_ms);
    setsockopt(ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
    setsockopt(ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
    if (!m_options.password.empty()) {
        const char *argv[2] = {"AUTH", m_options.password.data()};
        size_t lens[2] = {4, m_options.password.size()};
        auto *r = static_cast<redisReply *>(redisCommandArgv(ctx, 2, argv, lens));
        if (r == nullptr) {
            std::string why = ctx->errstr[0] ? ctx->errstr : "connection lost";
            return Errorf("redis %s: AUTH: %s", Address().c_str(), why.c_str());
        }
        std::string err;
        if (r->type == REDIS_REPLY_ERROR)
            err.assign(r->str, r->len);
        freeReplyObject(r);
        if (!err.empty())
            return Error::New(err);
    }
    out = std::move(conn);
    return Error();
}

RedisConn RedisPool::Get()
{
    auto self = shared_from_this();
    for (;;) {
        std::unique_ptr<RedisConn::Conn> conn;
        std::vector<std::unique_ptr<RedisConn::Conn>> expired;
        std::chrono::steady_clock::time_point t;
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_closed)
                return RedisConn(self, nullptr, Error::New("redis: connection pool closed"));
            t = m_clock ? m_clock() : std::chrono::steady_clock::now();
            // The oldest idle connections sit at the back.
            while (!m_idle.empty() && t - m_idle.back()->last_used >= m_options.idle_timeout) {
                expired.push_back(std::move(m_idle.back()));
                m_idle.pop_back();
                m_closes++;
            }
            if (!m_idle.empty()) {
                conn = std::move(m_idle.front());
                m_idle.pop_front();
            }
        }
        expired.clear();
        if (!conn)
            break;
        if (t - conn->last_used < m_options.test_on_borrow_after) {
            std::lock_guard<std::mutex> g(m_mu);
            m_active++;
            return RedisConn(self, std::move(conn), Error());
        }
        // Rested long enough to be suspect: PING it first.
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_tests++;
        }
        auto *r = static_cast<redisReply *>(redisCommand(conn->ctx, "PING"));
        bool alive = r != nullptr && r->type != REDIS_REPLY_ERROR;
        if (r)
            freeReplyObject(r);
        if (alive) {
            std::lock_guard<std::mutex> g(m_mu);
            m_active++;
            return RedisConn(self, std::move(conn), Error());
        }
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_closes++;
        }
        conn.reset();
    }
    std::unique_ptr<RedisConn::Conn> fresh;
    Error err = dial(fresh);
    if (err.failed())
        return RedisConn(self, nullptr, err);
    std::lock_guard<std::mutex> g(m_mu);
    m_active++;
    return RedisConn(self, std::move(fresh), Error());
}

void RedisPool::put(std::unique_ptr<RedisConn::Conn> conn)
{
    std::vector<std::unique_ptr<RedisConn::Conn>> to_close;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_active > 0)
            m_active--;
        if (m_closed || conn->broken || conn->ctx == nullptr || conn->ctx->err) {
            to_close.push_back(std::move(conn));
            m_closes++;
        } else {
            conn->last_used = m_clock ? m_clock() : std::chrono::steady_clock::now();
            m_idle.push_front(std::move(conn));
            while (m_idle.size() > m_options.max_idle) {
                to_close.push_back(std::move(m_idle.back()));
                m_idle.pop_back();
                m_closes++;
            }
        }
    }
}

void RedisPool::Close()
{
    std::deque<std::unique_ptr<RedisConn::Conn>> idle;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_closed = true;
        idle.swap(m_idle);
        m_closes += idle.size();
    }
}

Error OpenRedisPool(const std::string &host, int64_t port, const std::string &password,
                    std::shared_ptr<RedisPool> &out, size_t max_idle)
{
    if (port < 0 || port > 65535)
        return Errorf("dial tcp %s:%lld: invalid port", host.c_str(), (long long)port);
    RedisPoolOptions o;
    o.host = host;
    o.port = (int)port;
    o.password = password;
    o.max_idle = max_idle;
    auto pool = RedisPool::New(o);
    {
        RedisConn probe = pool->Get();
        if (probe.Err().failed()) {
            out = pool;
            return probe.Err();
        }
    }
    out = pool;
    return Error();
}

}  // namespace qorv::redis

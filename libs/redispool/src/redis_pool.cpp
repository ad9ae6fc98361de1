/*
 * Lends Redis links to callers through RedisConn handles and takes them back. Get prefers the idle
 * connection used last, tests it if it rested long, and dials when none is left; the handle runs
 * commands and marks its connection broken on a transport failure. Closing or destroying the
 * handle passes the connection to put, which keeps it idle or closes it. One mutex guards the idle
 * list and the counters, and dialling, PING and the closing of sockets happen with it released.
 */
#include "redispool/redis_pool.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cstring>

#include "redispool/redis_link.h"

namespace qorv::redis {

// `r` must not be null. The copy owns all its data, so the hiredis reply may be freed right
// afterwards. `out` is reset first, so a reused object keeps nothing of an earlier reply.
void CopyReply(const redisReply *r, RedisReply &out)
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
        // Arrays are copied recursively to whatever depth they have. An error inside an array
        // stays an element of type kError; Do looks only at the outermost type and does not turn
        // it into an Error.
        for (size_t i = 0; i < r->elements; ++i) {
            if (r->element[i])
                CopyReply(r->element[i], out.elements[i]);
            else
                out.elements[i].type = RedisReply::kNil;
        }
        break;
    // Reply types without a counterpart here become kNone, which String and Int report as
    // unexpected.
    default:
        out.type = RedisReply::kNone;
        break;
    }
}

bool IsErrNil(const Error &err)
{
    // Recognised by its exact text, so a nil error wrapped in further words no longer matches.
    return err.failed() && err.text() == kErrNil;
}

// `out` is written only on success; on an error it keeps its former value.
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
        // strtoll signals overflow only through errno, and a success does not clear it, so an old
        // value would look like a failure.
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(str.c_str(), &end, 10);
        // "42" gives 42; "42x" stops at the x and fails; "99999999999999999999" fails through
        // errno. The empty string needs its own check, because there the end pointer already
        // stands on the closing NUL.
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
    RedisLink link;
    // Set by put and read by Get for idle connections only, so a newly dialled one needs no value
    // until it is first given back.
    std::chrono::steady_clock::time_point last_used{};
    // Once set it is not cleared; put then closes the connection instead of keeping it.
    bool broken = false;
};

namespace {

// Why the last command of a link failed, in this pool's words.
std::string failure_text(const RedisLink &link)
{
    // Asked first, because hiredis' own text for a time-out is merely the system's message for
    // EAGAIN.
    if (link.TimedOut())
        return "i/o timeout";
    return link.Error().empty() ? "connection lost" : link.Error();
}

}  // namespace

RedisConn::RedisConn(std::shared_ptr<RedisPool> pool, std::unique_ptr<Conn> conn, Error err)
    : m_pool(std::move(pool)), m_conn(std::move(conn)), m_err(std::move(err))
{
}

RedisConn::~RedisConn()
{
    Close();
}

// The moved-from handle is left without pool and connection, so its destructor gives nothing back.
RedisConn::RedisConn(RedisConn &&other) noexcept
    : m_pool(std::move(other.m_pool)), m_conn(std::move(other.m_conn)), m_err(std::move(other.m_err))
{
}

RedisConn &RedisConn::operator=(RedisConn &&other) noexcept
{
    if (this != &other) {
        // The held connection has to go through put before it is replaced; overwriting it would
        // close it without lowering the pool's active count.
        Close();
        m_pool = std::move(other.m_pool);
        m_conn = std::move(other.m_conn);
        m_err = std::move(other.m_err);
    }
    return *this;
}

void RedisConn::Close()
{
    // A handle from a failed dial has a pool but no connection. Get did not count it as active, so
    // put must not be called for it.
    if (m_conn && m_pool)
        m_pool->put(std::move(m_conn));
    m_conn.reset();
    // Released last: this may be the final reference to the pool, and put still needs it. A second
    // Close finds both pointers empty and does nothing.
    m_pool.reset();
}

bool RedisConn::Usable() const
{
    return m_err.ok() && m_conn && !m_conn->broken && !m_conn->link.Failed();
}

Error RedisConn::Do(const std::vector<std::string> &argv)
{
    RedisReply ignored;
    return Do(argv, ignored);
}

// After a transport failure `reply` is of type kNone. After an error reply it holds the server's
// text too, alongside the returned Error.
Error RedisConn::Do(const std::vector<std::string> &argv, RedisReply &reply)
{
    reply = RedisReply{};
    if (m_err.failed())
        return m_err;
    if (!m_conn || !m_conn->link.Connected() || m_conn->broken)
        return Error::New("redis: connection closed");
    if (argv.empty())
        return Error::New("redis: empty command");
    RedisLink::Reply r = m_conn->link.Command(argv);
    if (!r) {
        // The connection is in an unknown state now: never reuse it.
        m_conn->broken = true;
        return Errorf("redis %s: %s", m_pool ? m_pool->Address().c_str() : "", failure_text(m_conn->link).c_str());
    }
    CopyReply(r.get(), reply);
    if (reply.type == RedisReply::kError)
        return Error::New(reply.str);
    return Error();
}

Error RedisConn::DoPipeline(const std::vector<std::vector<std::string>> &commands, std::vector<RedisReply> &replies)
{
    replies.clear();
    if (m_err.failed())
        return m_err;
    if (!m_conn || !m_conn->link.Connected() || m_conn->broken)
        return Error::New("redis: connection closed");
    // Call it directly after the failing link call, since failure_text reads the outcome of the
    // link's last operation.
    auto lost = [this]() {
        m_conn->broken = true;
        return Errorf("redis %s: %s", m_pool ? m_pool->Address().c_str() : "", failure_text(m_conn->link).c_str());
    };
    for (const auto &argv : commands) {
        if (argv.empty())
            return Error::New("redis: empty command");
        if (!m_conn->link.Append(argv))
            return lost();
    }
    Error first;
    // Reading goes on past an error reply so that no reply stays behind for the next command. If
    // the second of three commands is refused, `replies` still gets three entries, the second of
    // type kError, and the second's text is returned.
    for (size_t i = 0; i < commands.size(); ++i) {
        RedisLink::Reply r = m_conn->link.GetReply();
        if (!r)
            return lost();
        replies.emplace_back();
        CopyReply(r.get(), replies.back());
        if (replies.back().type == RedisReply::kError && first.ok())
            first = Error::New(replies.back().str);
    }
    return first;
}

// ---- pool ----

std::shared_ptr<RedisPool> RedisPool::New(const RedisPoolOptions &options)
{
    // The constructor is private, which make_shared could not reach. Creating pools only here also
    // guarantees the shared ownership that shared_from_this in Get relies on.
    return std::shared_ptr<RedisPool>(new RedisPool(options));
}

RedisPool::RedisPool(const RedisPoolOptions &options) : m_options(options) {}

// Each lent handle holds a reference to the pool, so by now nothing is borrowed and only idle
// connections remain to be closed.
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

// `out` is set only on success; on the failure paths the local connection is destroyed, which
// closes its socket. Neither m_active nor m_closes is touched here.
Error RedisPool::dial(std::unique_ptr<RedisConn::Conn> &out)
{
    {
        // Counts attempts, failed ones included. The lock ends with this block, so a slow connect
        // does not hold up other threads.
        std::lock_guard<std::mutex> g(m_mu);
        m_dials++;
    }
    auto conn = std::make_unique<RedisConn::Conn>();
    if (!conn->link.Dial({.host = m_options.host,
                          .port = m_options.port,
                          .connect_timeout_ms = m_options.connect_timeout_ms,
                          .read_timeout_ms = m_options.read_timeout_ms,
                          .write_timeout_ms = m_options.write_timeout_ms})) {
        if (conn->link.Error().empty())
            return Errorf("dial tcp %s: cannot allocate a connection", Address().c_str());
        return Errorf("dial tcp %s: %s", Address().c_str(), conn->link.Error().c_str());
    }
    if (!m_options.password.empty()) {
        RedisLinkResult auth = conn->link.Auth(m_options.password);
        if (auth.kind == RedisLinkResult::kLost) {
            std::string why = auth.text.empty() ? "connection lost" : auth.text;
            return Errorf("redis %s: AUTH: %s", Address().c_str(), why.c_str());
        }
        if (auth.reply_type == REDIS_REPLY_ERROR && !auth.text.empty())
            return Error::New(auth.text);
    }
    out = std::move(conn);
    return Error();
}

// Each pass of the loop takes at most one idle connection. One that fails its PING is closed and
// the next is tried; with none left, the loop ends and a new one is dialled.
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
            // The clock is read in place because now() would lock m_mu again, which this thread
            // already holds.
            t = m_clock ? m_clock() : std::chrono::steady_clock::now();
            // The oldest idle connections sit at the back.
            while (!m_idle.empty() && t - m_idle.back()->last_used >= m_options.idle_timeout) {
                // put adds at the front, so age grows towards the back and the loop can stop at
                // the first connection young enough. With the default of 300 s, one that rested
                // exactly 300 s is closed.
                expired.push_back(std::move(m_idle.back()));
                m_idle.pop_back();
                m_closes++;
            }
            if (!m_idle.empty()) {
                // Lending the newest keeps a few connections busy and lets surplus ones age at the
                // back until they expire.
                conn = std::move(m_idle.front());
                m_idle.pop_front();
            }
        }
        // Closes the expired sockets after the lock is released.
        expired.clear();
        if (!conn)
            break;
        // With the default of 60 s, a connection idle for 59 s is lent untested and one idle for
        // 60 s gets a PING. It has already left m_idle, so no other thread can take it meanwhile.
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
        // May block for up to the read time-out, for each stale connection tried.
        RedisLink::Reply r = conn->link.Command({"PING"});
        bool alive = r && r->type != REDIS_REPLY_ERROR;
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
    // The handle carries the error and no connection, and m_active stays as it was.
    if (err.failed())
        return RedisConn(self, nullptr, err);
    std::lock_guard<std::mutex> g(m_mu);
    // Close may have run during the dial. The connection is lent all the same, and put closes it
    // when it comes back.
    m_active++;
    return RedisConn(self, std::move(fresh), Error());
}

void RedisPool::put(std::unique_ptr<RedisConn::Conn> conn)
{
    // Declared outside the locked block, so the connections in it are closed after the mutex is
    // released.
    std::vector<std::unique_ptr<RedisConn::Conn>> to_close;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_active > 0)
            m_active--;
        if (m_closed || conn->broken || conn->link.Failed()) {
            to_close.push_back(std::move(conn));
            m_closes++;
        } else {
            // Stamped under the same lock as the insertion, which keeps the list ordered by last
            // use, as the expiry loop in Get requires.
            conn->last_used = m_clock ? m_clock() : std::chrono::steady_clock::now();
            m_idle.push_front(std::move(conn));
            // With max_idle 10, the eleventh connection makes the size 11 and the one at the back
            // goes. With max_idle 0, the connection just given back is itself closed.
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
        // Set under the same lock that empties the list, so put cannot add an idle connection
        // afterwards. Calling Close again swaps in an empty list and counts nothing.
        m_closed = true;
        idle.swap(m_idle);
        m_closes += idle.size();
    }
}

Error OpenRedisPool(const std::string &host, int64_t port, const std::string &password,
                    std::shared_ptr<RedisPool> &out, size_t max_idle)
{
    // Checked before the narrowing to int below. On this path `out` is left untouched.
    if (port < 0 || port > 65535)
        return Errorf("dial tcp %s:%lld: invalid port", host.c_str(), (long long)port);
    RedisPoolOptions o;
    o.host = host;
    o.port = (int)port;
    o.password = password;
    o.max_idle = max_idle;
    auto pool = RedisPool::New(o);
    {
        // The probe goes back at the end of this block, before the function returns, so the first
        // Get of the caller can normally reuse it instead of dialling.
        RedisConn probe = pool->Get();
        if (probe.Err().failed()) {
            // The pool is handed out even though the probe failed, so the caller can keep it and
            // try Get again later.
            out = pool;
            return probe.Err();
        }
    }
    out = pool;
    return Error();
}

}  // namespace qorv::redis

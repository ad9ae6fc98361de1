/*
 * Wraps a single hiredis context that the link owns alone: it moves with the link and is freed by
 * it. Dial creates the context, and commands then go through Command, or through Append followed
 * by GetReply. Each of these clears the error text and time-out flag first and refills them
 * through note_failure when hiredis reports a failure. Auth and Select are built on Command and
 * turn its outcome into a RedisLinkResult, while ClosedByServer passes hiredis by and asks the
 * socket itself.
 */
#include "redispool/redis_link.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace qorv::redis {

namespace {

// 1500 ms becomes 1 s and 500000 us. Zero or a negative value gives an all-zero timeval, which the
// socket time-out options take as "wait without limit".
timeval to_timeval(int ms)
{
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return tv;
}

// The argument list as hiredis takes it: pointers and lengths, so that
// arguments may hold any bytes, NUL included.
struct ArgList {
    // Points into the caller's strings, so argv must outlive the list and stay unchanged while it
    // is used.
    std::vector<const char *> args;
    std::vector<size_t> lens;

    explicit ArgList(const std::vector<std::string> &argv)
    {
        args.reserve(argv.size());
        lens.reserve(argv.size());
        for (const auto &a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
    }
    int count() const { return (int)args.size(); }
};

}  // namespace

void RedisLink::ReplyFree::operator()(redisReply *reply) const
{
    if (reply)
        freeReplyObject(reply);
}

RedisLink::~RedisLink()
{
    Free();
}

RedisLink::RedisLink(RedisLink &&other) noexcept
    : m_ctx(other.m_ctx), m_error(std::move(other.m_error)), m_timed_out(other.m_timed_out)
{
    // Without this both links would free the same context.
    other.m_ctx = nullptr;
}

RedisLink &RedisLink::operator=(RedisLink &&other) noexcept
{
    if (this != &other) {
        // Must come before the pointer is overwritten, or the old connection would leak.
        Free();
        m_ctx = other.m_ctx;
        other.m_ctx = nullptr;
        m_error = std::move(other.m_error);
        m_timed_out = other.m_timed_out;
    }
    return *this;
}

void RedisLink::Free()
{
    if (m_ctx) {
        redisFree(m_ctx);
        m_ctx = nullptr;
    }
}

bool RedisLink::Failed() const
{
    // The context's err stays set once a call fails, a time-out included, so a reply arriving late
    // cannot be taken for the answer to a later command.
    return m_ctx == nullptr || m_ctx->err != 0;
}

bool RedisLink::Dial(const RedisLinkOptions &options)
{
    Free();
    m_error.clear();
    m_timed_out = false;
    redisContext *c = options.connect_timeout_ms > 0
                          ? redisConnectWithTimeout(options.host.c_str(), options.port,
                                                    to_timeval(options.connect_timeout_ms))
                          : redisConnect(options.host.c_str(), options.port);
    if (c == nullptr)
        return false;  // no memory for a context: Error() stays empty
    // hiredis reports a failed connect through a context that holds the text, so the text is
    // copied before the context is freed.
    if (c->err) {
        m_error = c->errstr;
        redisFree(c);
        return false;
    }
    m_ctx = c;
    SetTimeouts(options.read_timeout_ms, options.write_timeout_ms);
    if (options.keep_alive)
        redisEnableKeepAlive(m_ctx);
    return true;
}

void RedisLink::SetTimeouts(int read_ms, int write_ms)
{
    if (m_ctx == nullptr)
        return;
    timeval rtv = to_timeval(read_ms);
    timeval wtv = to_timeval(write_ms);
    setsockopt(m_ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
    setsockopt(m_ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
}

// Call it straight after the failing hiredis call, before anything else can change errno.
void RedisLink::note_failure()
{
    // errno still holds what the failed read or write saw.
    int saved = errno;
    m_error = m_ctx && m_ctx->errstr[0] ? m_ctx->errstr : "";
    // A blocking read whose SO_RCVTIMEO runs out fails with EAGAIN; a reset connection gives
    // another errno. For a protocol error errno means nothing, hence the check for REDIS_ERR_IO.
    m_timed_out = m_ctx && m_ctx->err == REDIS_ERR_IO && (saved == EAGAIN || saved == EWOULDBLOCK);
}

RedisLink::Reply RedisLink::Command(const std::vector<std::string> &argv)
{
    m_error.clear();
    m_timed_out = false;
    if (m_ctx == nullptr || argv.empty())
        return nullptr;
    ArgList list(argv);
    void *r = redisCommandArgv(m_ctx, list.count(), list.args.data(), list.lens.data());
    if (r == nullptr) {
        note_failure();
        return nullptr;
    }
    return Reply(static_cast<redisReply *>(r));
}

// Each successful Append needs one GetReply; a reply left unread would be taken as the answer to
// the next Command.
bool RedisLink::Append(const std::vector<std::string> &argv)
{
    m_error.clear();
    m_timed_out = false;
    if (m_ctx == nullptr || argv.empty())
        return false;
    ArgList list(argv);
    if (redisAppendCommandArgv(m_ctx, list.count(), list.args.data(), list.lens.data()) != REDIS_OK) {
        note_failure();
        return false;
    }
    return true;
}

RedisLink::Reply RedisLink::GetReply()
{
    m_error.clear();
    m_timed_out = false;
    if (m_ctx == nullptr)
        return nullptr;
    void *raw = nullptr;
    // Sends whatever Append has buffered, then blocks until one whole reply is parsed.
    if (redisGetReply(m_ctx, &raw) != REDIS_OK || raw == nullptr) {
        note_failure();
        if (raw)
            freeReplyObject(raw);
        return nullptr;
    }
    return Reply(static_cast<redisReply *>(raw));
}

// A null `expected` accepts whatever status text comes; otherwise the text must match, ignoring
// case. For SELECT, a status "OK" gives kOk, and an error reply gives kRefused with its text.
RedisLinkResult RedisLink::run_expecting_status(const std::vector<std::string> &argv, const char *expected)
{
    RedisLinkResult out;
    Reply r = Command(argv);
    if (!r) {
        out.kind = RedisLinkResult::kLost;
        out.text = m_error;
        out.timed_out = m_timed_out;
        return out;
    }
    out.reply_type = r->type;
    if ((r->type == REDIS_REPLY_ERROR || r->type == REDIS_REPLY_STATUS) && r->str)
        out.text.assign(r->str, r->len);
    bool good = r->type == REDIS_REPLY_STATUS && (expected == nullptr || (r->str && strcasecmp(r->str, expected) == 0));
    out.kind = good ? RedisLinkResult::kOk : RedisLinkResult::kRefused;
    return out;
}

RedisLinkResult RedisLink::Auth(const std::string &password)
{
    return run_expecting_status({"AUTH", password}, nullptr);
}

RedisLinkResult RedisLink::Select(int index)
{
    return run_expecting_status({"SELECT", std::to_string(index)}, "OK");
}

// Ask only while no reply is outstanding, since the bytes of an awaited reply would count as
// unasked for.
bool RedisLink::ClosedByServer() const
{
    if (m_ctx == nullptr || m_ctx->fd < 0)
        return false;
    pollfd p{};
    p.fd = m_ctx->fd;
    p.events = POLLIN;
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;  // nothing pending: the connection is as it was left
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
        return true;
    // Readable between commands: either the end of the stream or bytes no
    // command asked for.  Neither leaves the connection usable.
    char byte;
    ssize_t got = recv(m_ctx->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 is the end of the stream and 1 an unexpected byte, both true. A failure such as ECONNRESET
    // is true as well; EAGAIN only means that there was nothing to read after all.
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace qorv::redis

// One hiredis connection to a Redis server, without any pool rules: dial
// with a connect time-out, read/write time-outs, TCP keep-alive on request,
// AUTH, SELECT, binary-safe commands given as argument lists (one at a time
// or written ahead and read back in order), a look at the socket for a
// server that went away, and freeing.  Both Redis pools of the tree stand on
// it and keep their own rules and logs; this layer logs nothing and hands
// back the results and error texts.
//
// Threads: a link belongs to one thread at a time; nothing in it is locked.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

namespace qorv::redis {

struct RedisLinkOptions {
    std::string host;
    int port = 6379;
    // 0 or less: no time-out (the connect waits on the system's own).
    int connect_timeout_ms = 0;
    int read_timeout_ms = 0;
    int write_timeout_ms = 0;
    bool keep_alive = false;
};

// The outcome of a command the link runs itself (AUTH, SELECT).
struct RedisLinkResult {
    enum Kind {
        kOk,       // the expected reply
        kRefused,  // a reply, but not the expected one (an error reply, say)
        kLost,     // no reply: the transport failed or timed out
    };
    Kind kind = kOk;
    int reply_type = -1;  // the hiredis type of the reply, -1 without one
    std::string text;     // refused: the reply's error/status text; lost: the transport's
    bool timed_out = false;

    bool ok() const { return kind == kOk; }
};

class RedisLink {
public:
    struct ReplyFree {
        void operator()(redisReply *reply) const;
    };
    using Reply = std::unique_ptr<redisReply, ReplyFree>;

    RedisLink() = default;
    ~RedisLink();
    RedisLink(RedisLink &&other) noexcept;
    RedisLink &operator=(RedisLink &&other) noexcept;
    RedisLink(const RedisLink &) = delete;
    RedisLink &operator=(const RedisLink &) = delete;

    // Opens the TCP connection (freeing any previous one) and applies the
    // time-outs and keep-alive.  False with Error() set when it cannot.
    bool Dial(const RedisLinkOptions &options);
    // Frees the connection; the link is then not connected.
    void Free();
    // A connection is present (it may have failed since: see Failed()).
    bool Connected() const { return m_ctx != nullptr; }
    // The connection hit a transport or protocol error and cannot carry
    // another command.
    bool Failed() const;
    // Read/write time-outs of the current connection (0 or less: none).
    void SetTimeouts(int read_ms, int write_ms);

    // One command, each element one argument.  Null when no reply came
    // (not connected, an empty list, a transport failure or a time-out);
    // Error() and TimedOut() then tell why.  An error reply is a reply.
    Reply Command(const std::vector<std::string> &argv);
    // Writes a command into the output buffer without waiting (false on
    // failure, see Error()); GetReply then reads the replies in order.
    bool Append(const std::vector<std::string> &argv);
    Reply GetReply();

    // AUTH password: ok on a status reply, refused on an error reply.
    RedisLinkResult Auth(const std::string &password);
    // SELECT index: ok only on the status reply "OK".
    RedisLinkResult Select(int index);

    // True when the server has closed this connection (it went away or
    // restarted while the connection sat idle) or sent something nobody
    // asked for; either way the connection cannot carry a command.  Looks
    // at the socket without waiting and without taking anything from it.
    // False when not connected.
    bool ClosedByServer() const;

    // The text of the last failure (dial or command): hiredis' own, empty
    // when it gave none.
    const std::string &Error() const { return m_error; }
    // The last command failed because its time-out ran out.
    bool TimedOut() const { return m_timed_out; }

    redisContext *context() const { return m_ctx; }

private:
    RedisLinkResult run_expecting_status(const std::vector<std::string> &argv, const char *expected);
    void note_failure();

    redisContext *m_ctx = nullptr;
    std::string m_error;
    bool m_timed_out = false;
};

}  // namespace qorv::redis

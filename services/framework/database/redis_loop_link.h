// One non-blocking Redis connection driven by an event loop that is not
// its own (the HTTP server's), for callers on that loop that must never
// wait on Redis: a command is queued, the loop's turn writes every command
// queued since the last one in one write, and replies are read as the
// socket reports them, so that several rounds may be in flight at once.
//
// The loop drives the link as one of its clients: the events of the
// descriptors the link watches, a turn after each round of events (at least
// once a second: it writes, dials and checks the time-outs), and the end.
//
//     auto link = std::make_shared<RedisLoopLink>(RedisLoopLink::OptionsOf(pool->options(), 0));
//     server.AttachLoopClient(link);
//     link->Send({"GET", key}, [](const Error &err, RedisReply &r) { ... });
//
// Errors.  A command's completion gets the error reply's text, "redis conn
// nil" when no connection could be made (dial, AUTH, or the connect
// time-out), "i/o timeout" when no reply came within the read time-out, the
// transport's failure when the connection broke with it in flight, and
// "redis: link stopped" after Stop.  A broken connection fails everything
// in flight on it and is closed; the next turn with commands queued dials
// again, so a Redis that went away and came back serves the first turn
// after it returned.  A new connection is authenticated (when a password
// is set) and chooses its database before the commands queued behind it.
//
// Threads: the LoopClient calls on the loop's thread; Send from
// any thread (one off the loop is handed over through an eventfd the loop
// watches).  Completions run on the loop's thread (or on the caller's, for
// a command refused after Stop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/loop_client.h"
#include "database/redis_pool.h"
#include "utils/error.h"

struct redisReader;

namespace svc::database {

struct RedisLoopLinkOptions {
    std::string host;
    int port = 6379;
    std::string password;
    int database = -1;  // SELECTed on each new connection; -1: none
    int connect_timeout_ms = 5000;
    int read_timeout_ms = 5000;
};

class RedisLoopLink : public api::LoopClient {
public:
    using Done = std::function<void(const Error &err, RedisReply &reply)>;
    using Clock = std::chrono::steady_clock;

    // The address, password and time-outs of a pool, and `database`.
    static RedisLoopLinkOptions OptionsOf(const RedisPoolOptions &pool, int database);

    explicit RedisLoopLink(RedisLoopLinkOptions options);
    ~RedisLoopLink() override;
    RedisLoopLink(const RedisLoopLink &) = delete;
    RedisLoopLink &operator=(const RedisLoopLink &) = delete;

    // Queues one command (each element one argument); `done` runs once.
    void Send(std::vector<std::string> argv, Done done);

    void OnStart(api::LoopControl &loop) override;
    void OnEvents(int fd, uint32_t events) override;
    // Writes what is queued, dials when needed, checks the time-outs.
    bool OnTurn(Clock::time_point now) override;
    // Fails everything pending, closes the connection, stops watching.
    void OnStop() override;

    // Connections dialled and writes made so far.
    uint64_t Dials() const { return m_dials.load(std::memory_order_relaxed); }
    uint64_t Writes() const { return m_writes.load(std::memory_order_relaxed); }
    // Commands awaiting their replies as of the end of the loop's last
    // call into the link (each written unless the socket was full).
    size_t InFlight() const { return m_inflightCount.load(std::memory_order_relaxed); }

private:
    enum class Kind : uint8_t { kCommand, kAuth, kSelect };
    struct Pending {
        Kind kind;
        Done done;
    };
    enum class State : uint8_t { kDown, kConnecting, kUp };

    void append(const std::vector<std::string> &argv, Kind kind, Done done);
    bool dial(Clock::time_point now);
    // Writes what it can; false when the connection broke.
    bool writeOut();
    // Reads and completes what came; false when the connection broke or a
    // preamble command was refused (`why` tells).
    bool readIn(std::string &why);
    void watchSocket();
    // Closes the connection and fails everything in flight with `why`.
    void fail(const std::string &why);
    void takeInbox();

    RedisLoopLinkOptions m_options;
    api::LoopControl *m_loopControl = nullptr;
    std::thread::id m_loop;
    int m_wake = -1;  // eventfd: commands from other threads
    int m_fd = -1;
    uint32_t m_watched = 0;
    State m_state = State::kDown;
    redisReader *m_reader = nullptr;
    std::string m_out;      // bytes queued, from m_outAt on not yet written
    size_t m_outAt = 0;
    std::deque<Pending> m_inflight;  // written or queued, awaiting a reply, in order
    Clock::time_point m_connectBy{};
    Clock::time_point m_lastProgress{};  // a reply came, or the first command went out
    std::atomic<uint64_t> m_dials{0};
    std::atomic<uint64_t> m_writes{0};
    std::atomic<size_t> m_inflightCount{0};

    struct Posted {
        std::vector<std::string> argv;
        Done done;
    };
    std::mutex m_mu;
    std::vector<Posted> m_inbox;
    bool m_started = false;
    bool m_stopped = false;
};

}  // namespace svc::database

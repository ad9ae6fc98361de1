// One non-blocking Redis connection driven by an event loop that is not
// its own (the HTTP server's), for callers on that loop that must never
// wait on Redis: a command is queued, the loop's turn writes every command
// queued since the last one in one write, and replies are read as the
// socket reports them, so that several rounds may be in flight at once.
//
// The owner of the loop forwards three things to the link: the events of
// the descriptors it asked to have watched (OnEvents), a turn after each
// round of events (Turn, at least once a second: it writes, dials and
// checks the time-outs), and the end (Stop).
//
//     RedisLoopLink link(RedisLoopLink::OptionsOf(pool->options(), 0));
//     link.Start([&](int fd, uint32_t events) { loop.Watch(fd, events); });
//     link.Send({"GET", key}, [](const Error &err, RedisReply &r) { ... });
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
// Threads: Start, OnEvents, Turn and Stop on the loop's thread; Send from
// any thread (one off the loop is handed over through an eventfd the loop
// watches).  Completions run on the loop's thread (or on the caller's, for
// a command refused after Stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class RedisLoopLink {
public:
    using Done = std::function<void(const Error &err, RedisReply &reply)>;
    // How the link asks its loop to watch a descriptor (0: no longer).
    using Watch = std::function<void(int fd, uint32_t events)>;
    using Clock = std::chrono::steady_clock;

    // The address, password and time-outs of a pool, and `database`.
    static RedisLoopLinkOptions OptionsOf(const RedisPoolOptions &pool, int database);

    explicit RedisLoopLink(RedisLoopLinkOptions options);
    ~RedisLoopLink();
    RedisLoopLink(const RedisLoopLink &) = delete;
    RedisLoopLink &operator=(const RedisLoopLink &) = delete;

    void Start(Watch watch);
    // Queues one command (each element one argument); `done` runs once.
    void Send(std::vector<std::string> argv, Done done);
    void OnEvents(int fd, uint32_t events);
    // Writes what is queued, dials when needed, checks the time-outs; true
    // when it ran completions.
    bool Turn(Clock::time_point now);
    // Fails everything pending, closes the connection, stops watching.
    void Stop();

    // Connections dialled and writes made so far (loop thread).
    uint64_t Dials() const { return m_dials; }
    uint64_t Writes() const { return m_writes; }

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
    Watch m_watch;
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
    uint64_t m_dials = 0;
    uint64_t m_writes = 0;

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

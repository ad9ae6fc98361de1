// Commands of many callers sent to Redis together, for services that write
// one small record per event (a device's login, keepalive, logout) from many
// threads and should neither block a worker on each round trip nor pay a
// write and a read system call per command.
//
// A pipeline runs `writers` threads, each holding one connection of its pool.
// A caller queues a request (one or more commands sent back to back) under a
// key; the key's hash picks the writer, so every request of one key goes
// through the same queue and reaches Redis in the order it was queued.  A
// writer takes everything queued since its last round (up to `max_batch`
// commands), writes it in one go and reads the replies together, then runs
// each request's completion on its own thread.
//
//     RedisPipeline pipe(pool, {});
//     pipe.Send("QORV:dev1", {{"HMSET", "QORV:dev1", "f", "v"}},
//               [](const Error &err, std::vector<RedisReply> &) { if (err.failed()) log... });
//     RedisReply r;
//     Error err = pipe.Call("QORV:dev1", {"HGET", "QORV:dev1", "f"}, r);  // sees the HMSET
//
// Errors.  A request's completion gets the first error reply among its own
// commands, or the transport failure that cut the round before all of its
// replies were read, or "redis conn nil" when no connection could be had (the
// pool's dial failed).  Nothing is retried: a request that failed is reported
// once and dropped, as a single command that failed would be.  After a
// transport failure the writer gives its connection back (the pool closes a
// broken one) and borrows a new one for its next round, so a Redis that went
// away and came back is dialled again by the first round after it returned.
// A connection that rested for the pool's `test_on_borrow_after` is PINGed
// before its next round, as the pool checks any idle connection it lends.
//
// A writer holds at most `max_queued` commands: past it a request fails at
// once ("redis: pipeline queue full"), so a hung Redis costs refused writes,
// not the process's memory.
//
// Shutdown.  Stop() (and the destructor) refuses new requests, sends what is
// still queued and runs every completion before it returns; a request queued
// after Stop() fails at once with "redis: pipeline stopped", its completion
// run on the caller's thread.
//
// Threads: Send and Call may be called from any thread.  Completions run on
// a writer thread and must not block on the pipeline: Call from a
// completion returns an error instead of waiting for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace svc::database {

struct RedisPipelineOptions {
    // Writer threads, each with one connection; keys are spread over them.
    size_t writers = 1;
    // The most commands one round writes (the rest wait for the next round).
    size_t max_batch = 512;
    // The writers' thread name (at most 15 characters are kept).
    std::string thread_name = "redis-pipe";
    // Writers scheduled as batch work (SCHED_BATCH): a writer woken by a
    // caller does not preempt it, and runs when the callers on its core
    // wait or use up their slice, by which time they have queued more for
    // the same round.  Costs the callers of Call up to a slice of latency.
    bool batch_scheduling = false;
    // How long a writer woken from idle gathers before its round: callers
    // that only queue (Send) do not wake it again meanwhile, so a burst of
    // single writes leaves in one round instead of a wake-up and a round
    // trip each.  A waiting caller (Call), a full batch or Stop ends the
    // wait at once.  Zero: a round starts as soon as the writer runs.
    std::chrono::microseconds linger{0};
    // The most commands a writer holds queued: a Redis that hangs answers
    // nothing for a time-out per round while callers go on queueing, and
    // the queue must not grow with them.  A request past the bound fails at
    // once with "redis: pipeline queue full" (its completion run on the
    // caller's thread), as a call to an unreachable Redis fails.
    size_t max_queued = 100000;
    // Commands a writer runs once on each connection it borrows, before the
    // connection's first round: state that every request expects of its
    // connection (the database a SELECT chose) is set once per connection
    // instead of once per request.  When one fails, the round that needed
    // the connection fails with that error (each of its requests) and the
    // connection is given back; the next round borrows one and tries again.
    std::vector<std::vector<std::string>> on_connection;
};

class RedisPipeline {
public:
    // `err`: the request's outcome (see above); `replies`: one per command
    // whose reply was read, in order.
    using Done = std::function<void(const Error &err, std::vector<RedisReply> &replies)>;

    RedisPipeline(std::shared_ptr<RedisPool> pool, RedisPipelineOptions options);
    ~RedisPipeline();
    RedisPipeline(const RedisPipeline &) = delete;
    RedisPipeline &operator=(const RedisPipeline &) = delete;

    // Queues `commands` (sent back to back, nothing of another request
    // between them) after every request queued before under the same key.
    // `done` may be empty.
    void Send(std::string_view key, std::vector<std::vector<std::string>> commands, Done done);
    // Queues one command under `key` and waits for its reply: it sees every
    // write queued before under that key.
    Error Call(std::string_view key, std::vector<std::string> argv, RedisReply &reply);
    // Several commands back to back, waited for; the replies read.
    Error Call(std::string_view key, std::vector<std::vector<std::string>> commands, std::vector<RedisReply> &replies);

    // Sends what is queued, runs every completion, ends the writers.
    // Idempotent.
    void Stop();
    // Stop for a process about to end: the same, but waits at most `within`.
    // False when a writer is still busy then (a Redis that does not answer
    // holds a round for its read time-out, and every later round again): the
    // writers go on with what is left, and a later Stop() or the destructor
    // waits for them.  New requests are refused from the first call on.
    bool StopWithin(std::chrono::milliseconds within);

    // Rounds written and commands sent so far, over all writers (a round is
    // one write of its commands; its replies are read together).
    uint64_t Rounds() const { return m_rounds.load(std::memory_order_relaxed); }
    uint64_t Commands() const { return m_commands.load(std::memory_order_relaxed); }
    size_t Writers() const { return m_writers.size(); }

private:
    struct Request {
        std::vector<std::vector<std::string>> commands;
        Done done;
    };
    struct Writer {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Request> queue;
        size_t queued_commands = 0;
        bool waiting = false;    // asleep with nothing queued
        bool lingering = false;  // gathering before a round
        bool urgent = false;     // a caller waits for a request queued
        bool stopping = false;
        std::thread thread;
    };

    void enqueue(std::string_view key, std::vector<std::vector<std::string>> commands, Done done, bool urgent);
    void run(Writer &w);
    // Marks every writer stopping and wakes it (caller holds m_stop_mu).
    void tell_writers_to_stop();
    // Runs the options' on_connection commands on a newly borrowed
    // connection: their first error, or none.
    Error prepare(RedisConn &conn);
    void round(std::optional<RedisConn> &conn, std::chrono::steady_clock::time_point &last_used, std::vector<Request> &batch);
    Writer &writer_for(std::string_view key);

    std::shared_ptr<RedisPool> m_pool;
    RedisPipelineOptions m_options;
    std::vector<std::unique_ptr<Writer>> m_writers;
    std::mutex m_stop_mu;
    bool m_stopped = false;
    // Writers whose loop has ended (their queue sent), for StopWithin.
    std::mutex m_ended_mu;
    std::condition_variable m_ended_cv;
    size_t m_ended = 0;
    std::atomic<uint64_t> m_rounds{0};
    std::atomic<uint64_t> m_commands{0};
};

}  // namespace svc::database

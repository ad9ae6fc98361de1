/*
 * Gathers Redis commands from many threads and sends them in batches from a few writer threads. A
 * request enters through enqueue, waits in its writer's queue, is taken by that writer's run loop
 * and goes out in round, which shares the replies out and runs the completions. Call takes the
 * same path with a completion that wakes the blocked caller. A writer's mutex guards its queue and
 * flags but is not held during a round, so callers go on queueing while Redis is slow.
 */
#include "database/redis_pipeline.h"

#include <pthread.h>

#include <functional>
#include <optional>

#include "utils/thread_policy.h"

namespace svc::database {

namespace {

// The pipeline whose writer runs on this thread, if any: a completion that
// waited for a reply from its own writer would wait for ever.
thread_local const RedisPipeline *tl_writer_of = nullptr;

void finish(RedisPipeline::Done &done, const Error &err, std::vector<RedisReply> &replies)
{
    if (done)
        done(err, replies);
}

// Where a blocked Call and its completion meet. Both hold it through a shared_ptr, so the mutex
// and the condition variable outlive whichever side leaves first.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
    std::vector<RedisReply> replies;
};

}  // namespace

RedisPipeline::RedisPipeline(std::shared_ptr<RedisPool> pool, RedisPipelineOptions options)
    : m_pool(std::move(pool)), m_options(std::move(options))
{
    // writer_for takes the hash modulo the number of writers, so there has to be at least one.
    if (m_options.writers == 0)
        m_options.writers = 1;
    if (m_options.max_batch == 0)
        m_options.max_batch = 1;
    for (size_t i = 0; i < m_options.writers; ++i)
        m_writers.push_back(std::make_unique<Writer>());
    for (auto &w : m_writers) {
        Writer *p = w.get();
        w->thread = std::thread([this, p] { run(*p); });
    }
}

RedisPipeline::~RedisPipeline()
{
    Stop();
}

// The number of writers is fixed once the constructor returns, so a key maps to the same writer
// for the pipeline's life; the order kept per key rests on that. Different keys may share a
// writer.
RedisPipeline::Writer &RedisPipeline::writer_for(std::string_view key)
{
    return *m_writers[std::hash<std::string_view>{}(key) % m_writers.size()];
}

void RedisPipeline::Send(std::string_view key, std::vector<std::vector<std::string>> commands, Done done)
{
    enqueue(key, std::move(commands), std::move(done), false);
}

// A refused request has its completion run here, on the caller's thread, after w.mu is released,
// so the completion may itself queue to this writer. The commands and the completion are moved
// only when the request is accepted, which is why done can still be used below.
void RedisPipeline::enqueue(std::string_view key, std::vector<std::vector<std::string>> commands, Done done,
                            bool urgent)
{
    std::vector<RedisReply> none;
    // An empty command would be refused halfway through a round, after the
    // commands before it were buffered: refuse it here, alone.
    bool empty = commands.empty();
    for (const auto &c : commands)
        empty = empty || c.empty();
    if (empty) {
        finish(done, Error::New("redis: empty command"), none);
        return;
    }
    Writer &w = writer_for(key);
    bool wake = false, stopped = false, full = false;
    {
        std::lock_guard<std::mutex> g(w.mu);
        stopped = w.stopping;
        full = !stopped && w.queued_commands + commands.size() > m_options.max_queued;
        if (!stopped && !full) {
            w.queued_commands += commands.size();
            w.queue.push_back(Request{std::move(commands), std::move(done)});
            // A writer busy with a round takes the queue when it is done:
            // only a sleeping one costs a wake-up, and a gathering one only
            // for a caller that waits or a batch that is full.
            w.urgent = w.urgent || urgent;
            wake = w.waiting ||
                   (w.lingering && (urgent || w.queued_commands >= m_options.max_batch));
            w.waiting = false;
        }
    }
    if (stopped)
        finish(done, Error::New("redis: pipeline stopped"), none);
    else if (full)
        finish(done, Error::New("redis: pipeline queue full"), none);
    else if (wake)
        w.cv.notify_one();
}

// Blocks until the request's completion has run. A refused request completes inside enqueue on
// this thread; the lock is taken only afterwards, so that completion does not meet a mutex its own
// thread holds, and the wait then returns at once.
Error RedisPipeline::Call(std::string_view key, std::vector<std::vector<std::string>> commands,
                          std::vector<RedisReply> &replies)
{
    replies.clear();
    if (tl_writer_of == this)
        return Error::New("redis: a pipeline's completion cannot wait for the pipeline");
    auto w = std::make_shared<Waiter>();
    enqueue(key, std::move(commands), [w](const Error &err, std::vector<RedisReply> &got) {
        std::lock_guard<std::mutex> g(w->mu);
        w->err = err;
        w->replies = std::move(got);
        w->done = true;
        w->cv.notify_one();
    }, true);
    std::unique_lock<std::mutex> lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    replies = std::move(w->replies);
    return w->err;
}

Error RedisPipeline::Call(std::string_view key, std::vector<std::string> argv, RedisReply &reply)
{
    std::vector<std::vector<std::string>> one;
    one.push_back(std::move(argv));
    std::vector<RedisReply> replies;
    Error err = Call(key, std::move(one), replies);
    reply = replies.empty() ? RedisReply{} : std::move(replies.front());
    return err;
}

// m_stop_mu is held through the joins, so a second caller returns only when the writers have
// ended. After a StopWithin that ran out of time m_stopped is still false, so a later call does
// join.
void RedisPipeline::Stop()
{
    std::lock_guard<std::mutex> s(m_stop_mu);
    if (m_stopped)
        return;
    m_stopped = true;
    tell_writers_to_stop();
    for (auto &w : m_writers)
        if (w->thread.joinable())
            w->thread.join();
}

void RedisPipeline::tell_writers_to_stop()
{
    for (auto &w : m_writers) {
        {
            // Set under the writer's mutex, so the flag cannot change between the writer's test of
            // it and its wait, where the notify would be lost.
            std::lock_guard<std::mutex> g(w->mu);
            w->stopping = true;
        }
        w->cv.notify_one();
    }
}

bool RedisPipeline::StopWithin(std::chrono::milliseconds within)
{
    {
        std::lock_guard<std::mutex> s(m_stop_mu);
        if (m_stopped)
            return true;
        tell_writers_to_stop();
    }
    {
        std::unique_lock<std::mutex> g(m_ended_mu);
        if (!m_ended_cv.wait_for(g, within, [&] { return m_ended == m_writers.size(); }))
            return false;
    }
    Stop();
    return true;
}

void RedisPipeline::run(Writer &w)
{
    pthread_setname_np(pthread_self(), m_options.thread_name.substr(0, 15).c_str());
    if (m_options.batch_scheduling) utils::ScheduleAsBatchWork();
    tl_writer_of = this;
    std::optional<RedisConn> conn;
    std::chrono::steady_clock::time_point last_used{};
    std::vector<Request> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(w.mu);
            while (w.queue.empty() && !w.stopping) {
                w.waiting = true;
                w.cv.wait(lk);
            }
            w.waiting = false;
            // Stopping: the queue is drained first.
            if (w.queue.empty())
                break;
            if (m_options.linger.count() > 0 && !w.stopping && !w.urgent &&
                w.queued_commands < m_options.max_batch) {
                w.lingering = true;
                w.cv.wait_for(lk, m_options.linger, [&] {
                    return w.stopping || w.urgent || w.queued_commands >= m_options.max_batch;
                });
                w.lingering = false;
            }
            if (w.queued_commands <= m_options.max_batch) {
                batch.swap(w.queue);
                w.queued_commands = 0;
                w.urgent = false;
            } else {
                // At least one request is taken, even one larger than max_batch, or it would block
                // the queue for ever. With a limit of 512 and requests of 300, 200 and 100
                // commands, the first two go (500) and the third waits, as 600 would be too many.
                // urgent stays set, because the request a caller waits for may be among those
                // left.
                size_t n = 0, k = 0;
                while (k < w.queue.size() && (k == 0 || n + w.queue[k].commands.size() <= m_options.max_batch))
                    n += w.queue[k++].commands.size();
                batch.assign(std::make_move_iterator(w.queue.begin()), std::make_move_iterator(w.queue.begin() + k));
                w.queue.erase(w.queue.begin(), w.queue.begin() + k);
                w.queued_commands -= n;
            }
        }
        round(conn, last_used, batch);
        batch.clear();
    }
    {
        std::lock_guard<std::mutex> g(m_ended_mu);
        ++m_ended;
    }
    m_ended_cv.notify_all();
}

Error RedisPipeline::prepare(RedisConn &conn)
{
    if (m_options.on_connection.empty())
        return Error();
    std::vector<RedisReply> replies;
    Error err = conn.DoPipeline(m_options.on_connection, replies);
    for (const RedisReply &r : replies)
        if (err.ok() && r.type == RedisReply::kError)
            err = Error::New(r.str);
    if (err.ok() && replies.size() < m_options.on_connection.size())
        err = Error::New("redis: reply missing");
    return err;
}

// Runs on the writer's thread without its mutex. conn and last_used belong to run and carry over
// between rounds; an empty conn makes the next round borrow one. Whatever happens, each request of
// the batch is completed once.
void RedisPipeline::round(std::optional<RedisConn> &conn, std::chrono::steady_clock::time_point &last_used,
                          std::vector<Request> &batch)
{
    auto now = std::chrono::steady_clock::now();
    // A connection that rested as long as the pool's borrow check allows is
    // checked the same way before use (a Redis restarted meanwhile has
    // closed it): a failed PING costs a new connection, not the round.
    if (conn && now - last_used >= m_pool->options().test_on_borrow_after && conn->Do({"PING"}).failed())
        conn.reset();
    if (conn && !conn->Usable())
        conn.reset();
    if (!conn) {
        conn.emplace(m_pool->Get());
        Error err = conn->Err().failed() ? Error::New("redis conn nil") : prepare(*conn);
        if (err.failed()) {
            conn.reset();
            std::vector<RedisReply> none;
            for (auto &r : batch)
                finish(r.done, err, none);
            return;
        }
    }
    std::vector<std::vector<std::string>> flat;
    size_t total = 0;
    for (const auto &r : batch)
        total += r.commands.size();
    flat.reserve(total);
    // Only the inner vectors are moved out; each r.commands keeps its size, which the split of the
    // replies below relies on.
    for (auto &r : batch)
        for (auto &c : r.commands)
            flat.push_back(std::move(c));
    std::vector<RedisReply> replies;
    replies.reserve(total);
    Error err = conn->DoPipeline(flat, replies);
    last_used = std::chrono::steady_clock::now();
    m_rounds.fetch_add(1, std::memory_order_relaxed);
    m_commands.fetch_add(total, std::memory_order_relaxed);
    const bool cut = replies.size() < total;
    if (cut)
        conn.reset();  // broken: the pool closes it, the next round dials
    size_t at = 0;
    // Replies are dealt out in order, each request taking as many as it had commands. For requests
    // of two and three commands and four replies read, the first gets its two, the second gets two
    // and fails because 2 + 3 is more than 4. err is used only for such a short request, so one
    // request's error reply does not fail its neighbours.
    for (auto &r : batch) {
        const size_t n = r.commands.size();
        std::vector<RedisReply> own;
        Error outcome;
        for (size_t i = at; i < at + n && i < replies.size(); ++i) {
            if (replies[i].type == RedisReply::kError && outcome.ok())
                outcome = Error::New(replies[i].str);
            own.push_back(std::move(replies[i]));
        }
        // A round cut short is a failure even where the read itself said
        // nothing: the request's replies never came.
        if (at + n > replies.size())
            outcome = err.failed() ? err : Error::New("redis: reply missing");
        at += n;
        finish(r.done, outcome, own);
    }
}

}  // namespace svc::database

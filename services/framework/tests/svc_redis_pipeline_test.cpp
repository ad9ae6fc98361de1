// The Redis pipeline against a real redis-server: per-key order under many
// callers and writers, reads after queued writes, rounds that gather many
// commands, a server that goes away and comes back, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "database/redis_pipeline.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using namespace svc;
using namespace svc::database;
using qorv::test::RedisServer;
using namespace std::chrono_literals;

namespace {

// Completions counted; a test waits for a count, never for a time.
struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t ok = 0, failed = 0;
    std::string last_error;

    RedisPipeline::Done done()
    {
        return [this](const Error &err, std::vector<RedisReply> &) {
            std::lock_guard<std::mutex> g(mu);
            if (err.failed()) {
                failed++;
                last_error = err.text();
            } else {
                ok++;
            }
            cv.notify_all();
        };
    }
    bool wait_total(size_t n, std::chrono::seconds limit = 60s)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [&] { return ok + failed >= n; });
    }
    size_t total()
    {
        std::lock_guard<std::mutex> g(mu);
        return ok + failed;
    }
};

class RedisPipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new RedisServer("pipe-pass");
        started = server->start() == 0;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started) << "redis-server did not start";
        ASSERT_TRUE(server->command({"FLUSHALL"}).ok);
    }
    static std::shared_ptr<RedisPool> pool_of(const RedisServer &s)
    {
        RedisPoolOptions o;
        o.host = s.host();
        o.port = s.port();
        o.password = s.password();
        return RedisPool::New(o);
    }
    // `n` writes, each under its own key "<prefix><i>", counted by `t`.
    static void send_writes(RedisPipeline &pipe, const std::string &prefix, size_t n, Tally &t)
    {
        for (size_t i = 0; i < n; ++i) {
            std::string key = prefix + std::to_string(i);
            pipe.Send(key, {{"HSET", key, "n", std::to_string(i)}}, t.done());
        }
    }
    static RedisPipelineOptions writers(size_t n)
    {
        RedisPipelineOptions o;
        o.writers = n;
        return o;
    }

    static RedisServer *server;
    static bool started;
};

RedisServer *RedisPipelineTest::server = nullptr;
bool RedisPipelineTest::started = false;

TEST_F(RedisPipelineTest, EachKeysCommandsArriveInTheOrderQueued)
{
    // Many callers, many keys, several writers: each key's log must read
    // 0, 1, 2, ... and its last field must be the last step.
    RedisPipeline pipe(pool_of(*server), writers(4));
    const int threads = 8, keys_per_thread = 50, steps = 20;
    Tally t;
    std::atomic<size_t> sent{0};
    std::vector<std::thread> callers;
    for (int th = 0; th < threads; ++th)
        callers.emplace_back([&, th] {
            for (int step = 0; step < steps; ++step)
                for (int k = 0; k < keys_per_thread; ++k) {
                    std::string key = "order:" + std::to_string(th * keys_per_thread + k);
                    std::vector<std::string> push{"RPUSH", key + ":log", std::to_string(step)};
                    std::vector<std::string> mark{"HSET", key, "last", std::to_string(step)};
                    if (step % 3 == 0) {  // one request of two commands, back to back
                        pipe.Send(key, {push, mark}, t.done());
                        sent += 1;
                    } else {
                        pipe.Send(key, {push}, t.done());
                        pipe.Send(key, {mark}, t.done());
                        sent += 2;
                    }
                }
        });
    for (auto &c : callers) c.join();
    ASSERT_TRUE(t.wait_total(sent.load()));
    pipe.Stop();
    EXPECT_EQ(t.failed, 0u) << t.last_error;
    EXPECT_EQ(t.ok, sent.load());
    std::vector<std::string> expected;
    for (int step = 0; step < steps; ++step) expected.push_back(std::to_string(step));
    for (int key = 0; key < threads * keys_per_thread; ++key) {
        std::string k = "order:" + std::to_string(key);
        EXPECT_EQ(server->command({"LRANGE", k + ":log", "0", "-1"}).elements, expected) << k;
        EXPECT_EQ(server->command({"HGET", k, "last"}).str, std::to_string(steps - 1)) << k;
    }
}

TEST_F(RedisPipelineTest, ConnectionCommandsRunOnceOnEachBorrowedConnection)
{
    RedisPipelineOptions o = writers(1);
    o.on_connection = {{"SELECT", "2"}};
    RedisPipeline pipe(pool_of(*server), o);
    ASSERT_TRUE(server->command({"CONFIG", "RESETSTAT"}).ok);
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {  // each waited for: a round of its own
        RedisReply r;
        ASSERT_TRUE(pipe.Call("k", {"SET", "sel:" + std::to_string(i), "v"}, r).ok());
    }
    EXPECT_GE(pipe.Rounds(), static_cast<uint64_t>(kRounds));
    EXPECT_EQ(server->calls("select"), 1);
    // The writes went to the database chosen, not to 0.
    EXPECT_EQ(server->command({"DBSIZE"}).integer, 0);
    RedisReply n;
    ASSERT_TRUE(pipe.Call("k", {"DBSIZE"}, n).ok());
    EXPECT_EQ(n.integer, kRounds);

    // A connection the server closed: the round that finds it cut fails
    // (nothing is retried), and the next one runs on a new connection that
    // chose the database again.
    ASSERT_TRUE(server->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).ok);
    Error err;
    RedisReply r;
    for (int tries = 0; tries < 3; ++tries)
        if ((err = pipe.Call("k", {"SET", "after", "v"}, r)).ok()) break;
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(server->calls("select"), 2);
    EXPECT_EQ(server->command({"EXISTS", "after"}).integer, 0);
    ASSERT_TRUE(pipe.Call("k", {"EXISTS", "after"}, r).ok());
    EXPECT_EQ(r.integer, 1);
}

TEST_F(RedisPipelineTest, AFailedConnectionCommandFailsTheRoundsThatNeedIt)
{
    RedisPipelineOptions o = writers(1);
    o.on_connection = {{"SELECT", "999"}};  // no such database
    RedisPipeline pipe(pool_of(*server), o);
    Tally t;
    for (int i = 0; i < 3; ++i) {
        RedisReply r;
        Error err = pipe.Call("k", {"SET", "never", "v"}, r);
        ASSERT_TRUE(err.failed());
        EXPECT_NE(err.text().find("DB index"), std::string::npos) << err.text();
        pipe.Send("k", {{"SET", "never", "v"}}, t.done());
    }
    ASSERT_TRUE(t.wait_total(3));
    EXPECT_EQ(t.failed, 3u);
    EXPECT_EQ(server->command({"EXISTS", "never"}).integer, 0);
}

TEST_F(RedisPipelineTest, AReadSeesEveryWriteQueuedBeforeItUnderItsKey)
{
    RedisPipeline pipe(pool_of(*server), writers(3));
    for (int i = 0; i < 300; ++i) {
        std::string key = "raw:" + std::to_string(i % 37);
        pipe.Send(key, {{"SET", key, std::to_string(i)}}, nullptr);
        RedisReply r;
        ASSERT_TRUE(pipe.Call(key, {"GET", key}, r).ok());
        ASSERT_EQ(r.str, std::to_string(i)) << key;
    }
}

TEST_F(RedisPipelineTest, CommandsQueuedDuringARoundGoTogetherInTheNext)
{
    // The server held still: the first round waits for its replies while
    // the rest are queued, and they then leave in as few rounds as the
    // batch size allows.
    RedisPipelineOptions o = writers(1);
    o.max_batch = 256;
    RedisPipeline pipe(pool_of(*server), o);
    RedisReply warm;
    ASSERT_TRUE(pipe.Call("k", {"PING"}, warm).ok());  // connected before the server stops
    const uint64_t rounds_before = pipe.Rounds(), commands_before = pipe.Commands();
    ASSERT_TRUE(server->command({"CONFIG", "RESETSTAT"}).ok);
    Tally t;
    const size_t n = 500;
    server->suspend();
    send_writes(pipe, "batch:", n, t);
    server->resume();
    ASSERT_TRUE(t.wait_total(n));
    EXPECT_EQ(t.failed, 0u) << t.last_error;
    EXPECT_EQ(pipe.Commands() - commands_before, n);
    // One round taken before the rest were queued, then 500 / 256 rounds.
    EXPECT_LE(pipe.Rounds() - rounds_before, 1u + (n + o.max_batch - 1) / o.max_batch);
    // The server saw every command.
    auto stats = server->command({"INFO", "commandstats"});
    EXPECT_NE(stats.str.find("cmdstat_hset:calls=" + std::to_string(n) + ","), std::string::npos) << stats.str;
}

TEST_F(RedisPipelineTest, AHungServerRefusesRequestsPastTheQueuesBound)
{
    // The server held still: the writer is stuck in its first round (at
    // most max_batch commands taken), the queue fills to its bound, and
    // every request past it fails at once instead of growing the queue.
    RedisPipelineOptions o = writers(1);
    o.max_batch = 10;
    o.max_queued = 50;
    RedisPipeline pipe(pool_of(*server), o);
    RedisReply warm;
    ASSERT_TRUE(pipe.Call("k", {"PING"}, warm).ok());  // connected before the server stops
    Tally t;
    const size_t n = 200;
    server->suspend();
    send_writes(pipe, "bound:", n, t);
    size_t refused_at_once;
    std::string refusal;
    {
        std::lock_guard<std::mutex> g(t.mu);
        refused_at_once = t.failed;
        refusal = t.last_error;
    }
    server->resume();
    ASSERT_TRUE(t.wait_total(n));
    EXPECT_GE(refused_at_once, n - o.max_queued - o.max_batch);
    EXPECT_EQ(refusal, "redis: pipeline queue full");
    // What was taken in reached the server once it answered again.
    EXPECT_EQ(t.ok, n - refused_at_once);
    EXPECT_EQ(t.failed, refused_at_once);
    auto size = server->command({"DBSIZE"});
    EXPECT_EQ(size.integer, (long long)(n - refused_at_once)) << size.str;
}

TEST_F(RedisPipelineTest, AGatheringWriterSendsQueuedWritesWithTheFirstWaitedForRequest)
{
    // Writes that are only queued wait for the gathering to end (an hour
    // here); a caller that waits ends it, and everything goes in one round.
    RedisPipelineOptions o = writers(1);
    o.linger = std::chrono::hours(1);
    o.batch_scheduling = true;
    RedisPipeline pipe(pool_of(*server), o);
    Tally t;
    for (int i = 0; i < 100; ++i) {
        std::string key = "gather:" + std::to_string(i);
        pipe.Send(key, {{"SET", key, "1"}}, t.done());
    }
    EXPECT_EQ(pipe.Rounds(), 0u);
    RedisReply r;
    ASSERT_TRUE(pipe.Call("gather:99", {"GET", "gather:99"}, r).ok());
    EXPECT_EQ(r.str, "1");
    EXPECT_EQ(t.total(), 100u);  // completions run before the caller's
    EXPECT_EQ(pipe.Rounds(), 1u);
    EXPECT_EQ(pipe.Commands(), 101u);
    // A write queued now waits again; Stop ends the wait and sends it.
    pipe.Send("gather:last", {{"SET", "gather:last", "1"}}, t.done());
    pipe.Stop();
    EXPECT_EQ(t.total(), 101u);
    EXPECT_EQ(t.failed, 0u) << t.last_error;
    EXPECT_EQ(server->command({"GET", "gather:last"}).str, "1");
}

TEST_F(RedisPipelineTest, ErrorsBelongToTheirOwnRequest)
{
    RedisPipeline pipe(pool_of(*server), writers(1));
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> commands;
        const char *error;  // "" for none; otherwise the text's start
        size_t replies;
    };
    const std::vector<Case> cases = {
        {"no command", {}, "redis: empty command", 0},
        {"an empty command", {{"SET", "a", "1"}, {}}, "redis: empty command", 0},
        {"an error reply among others", {{"SET", "e", "1"}, {"HSET", "e", "f", "v"}, {"GET", "e"}}, "WRONGTYPE", 3},
        {"a good request after it", {{"SET", "g", "2"}, {"GET", "g"}}, "", 2},
    };
    for (const auto &c : cases) {
        std::vector<RedisReply> replies;
        Error err = pipe.Call("same", c.commands, replies);
        if (*c.error == 0) {
            EXPECT_TRUE(err.ok()) << c.name << ": " << err.c_str();
        } else {
            EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << c.name << ": " << err.c_str();
        }
        EXPECT_EQ(replies.size(), c.replies) << c.name;
    }
    // The empty command was refused alone: nothing of it reached the server.
    EXPECT_EQ(server->command({"EXISTS", "a"}).integer, 0);
    std::vector<RedisReply> replies;
    ASSERT_TRUE(pipe.Call("same", {{"GET", "e"}, {"GET", "g"}}, replies).ok());
    EXPECT_EQ(replies[0].str, "1");
    EXPECT_EQ(replies[1].str, "2");
}

TEST_F(RedisPipelineTest, ACompletionCannotWaitForItsOwnPipeline)
{
    RedisPipeline pipe(pool_of(*server), writers(1));
    std::promise<std::string> inner;
    pipe.Send("k", {{"PING"}}, [&](const Error &, std::vector<RedisReply> &) {
        RedisReply r;
        inner.set_value(pipe.Call("k", {"PING"}, r).text());
    });
    auto f = inner.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), "redis: a pipeline's completion cannot wait for the pipeline");
}

TEST_F(RedisPipelineTest, NoServerFailsEachRequestOnce)
{
    RedisPoolOptions o;
    o.host = "127.0.0.1";
    o.port = qorv::test::free_tcp_port();  // nobody listens
    RedisPipeline pipe(RedisPool::New(o), writers(2));
    Tally t;
    for (int i = 0; i < 20; ++i) pipe.Send("k" + std::to_string(i), {{"PING"}}, t.done());
    ASSERT_TRUE(t.wait_total(20));
    EXPECT_EQ(t.failed, 20u);
    EXPECT_EQ(t.last_error, "redis conn nil");
}

TEST_F(RedisPipelineTest, AServerThatWentAwayIsDialledAgainWhenItIsBack)
{
    RedisServer own("back-pass");
    ASSERT_EQ(own.start(), 0);
    auto pool = pool_of(own);
    RedisPipeline pipe(pool, writers(2));
    Tally t;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread stream([&] {
        for (size_t i = 0; !stop; ++i) {
            std::string key = "stream:" + std::to_string(i % 50);
            pipe.Send(key, {{"HSET", key, "i", std::to_string(i)}}, t.done());
            sent++;
            if (i % 50 == 49) {  // keep the queue short: wait for the last of each lap
                RedisReply r;
                pipe.Call(key, {"PING"}, r);
            }
        }
    });
    ASSERT_TRUE(t.wait_total(200));
    ASSERT_EQ(own.restart([&] {
        // While it is down every request fails, and the caller goes on.
        std::unique_lock<std::mutex> lk(t.mu);
        ASSERT_TRUE(t.cv.wait_for(lk, 60s, [&] { return t.failed > 0; }));
    }), 0);
    size_t ok_at_restart;
    {
        std::lock_guard<std::mutex> g(t.mu);
        ok_at_restart = t.ok;
    }
    {
        std::unique_lock<std::mutex> lk(t.mu);
        EXPECT_TRUE(t.cv.wait_for(lk, 60s, [&] { return t.ok >= ok_at_restart + 200; }));
    }
    stop = true;
    stream.join();
    pipe.Stop();
    EXPECT_EQ(t.total(), sent.load());  // every request reported once
    EXPECT_GT(t.failed, 0u);
    EXPECT_GE(pool->DialCount(), 3u);  // the writers' first connections, then at least one after the restart
    // Written after the restart, into the new (empty) server.
    EXPECT_EQ(own.command({"EXISTS", "stream:0"}).integer, 1);
}

TEST_F(RedisPipelineTest, StopSendsWhatIsQueuedAndRefusesTheRest)
{
    auto pipe = std::make_unique<RedisPipeline>(pool_of(*server), writers(2));
    Tally t;
    send_writes(*pipe, "drain:", 300, t);
    pipe->Stop();
    EXPECT_EQ(t.total(), 300u);  // every completion ran before Stop returned
    EXPECT_EQ(t.ok, 300u);
    EXPECT_EQ(server->command({"DBSIZE"}).integer, 300);
    Tally late;
    pipe->Send("drain:late", {{"SET", "drain:late", "1"}}, late.done());
    EXPECT_EQ(late.total(), 1u);  // on the caller's thread, at once
    EXPECT_EQ(late.last_error, "redis: pipeline stopped");
    RedisReply r;
    EXPECT_EQ(pipe->Call("drain:late", {"GET", "drain:late"}, r).text(), "redis: pipeline stopped");
    pipe.reset();
    EXPECT_EQ(server->command({"EXISTS", "drain:late"}).integer, 0);
}

TEST_F(RedisPipelineTest, StopWithinGivesUpOnAHungServerAndLosesNothingWhenItAnswersAgain)
{
    // A writer stuck in a round for a server that does not answer: the
    // bounded stop returns once its bound has passed, refusing new
    // requests, while the writer keeps what it holds; when the server
    // answers again everything queued before the stop is stored.
    RedisPipelineOptions o = writers(1);
    o.max_batch = 16;
    RedisPipeline pipe(pool_of(*server), o);
    RedisReply warm;
    ASSERT_TRUE(pipe.Call("k", {"PING"}, warm).ok());  // connected before the server stops
    Tally t;
    const size_t n = 100;
    server->suspend();
    send_writes(pipe, "exit:", n, t);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pipe.StopWithin(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    Tally late;
    pipe.Send("exit:late", {{"SET", "exit:late", "1"}}, late.done());
    EXPECT_EQ(late.total(), 1u);
    EXPECT_EQ(late.last_error, "redis: pipeline stopped");
    server->resume();
    EXPECT_TRUE(pipe.StopWithin(60000ms));
    EXPECT_EQ(t.total(), n);  // every completion ran before it returned
    EXPECT_EQ(t.ok, n) << t.last_error;
    EXPECT_EQ(server->command({"DBSIZE"}).integer, (long long)n);
    EXPECT_TRUE(pipe.StopWithin(0ms));  // stopped: nothing left to wait for
}

TEST_F(RedisPipelineTest, StopWithinOnAnAnsweringServerSendsEverythingQueued)
{
    RedisPipeline pipe(pool_of(*server), writers(3));
    Tally t;
    send_writes(pipe, "exit-ok:", 300, t);
    EXPECT_TRUE(pipe.StopWithin(60000ms));
    EXPECT_EQ(t.total(), 300u);
    EXPECT_EQ(t.ok, 300u) << t.last_error;
    EXPECT_EQ(server->command({"DBSIZE"}).integer, 300);
}

}  // namespace

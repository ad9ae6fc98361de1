// Redis commands sent from the HTTP server's own event loop: deferred
// routes whose handlers look a key up over the loop's one non-blocking
// connection to a real Redis (password set), beside routes that need no
// Redis.  A burst from many callers shares the connection; a Redis that
// restarts fails the lookups in flight and serves the next ones; a Redis
// that answers nothing holds only the lookups.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "database/redis_loop_link.h"
#include "tests/support/redis_server.h"

using namespace svc::api;
using svc::database::RedisLoopLink;
using svc::database::RedisReply;

namespace {

qorv::test::RedisServer *g_redis = nullptr;
HTTPServer *g_server = nullptr;
std::shared_ptr<RedisLoopLink> g_link;

class LinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_redis = new qorv::test::RedisServer("loop-pass");
        ASSERT_EQ(g_redis->start(), 0);
        svc::database::RedisPoolOptions pool;
        pool.host = g_redis->host();
        pool.port = g_redis->port();
        pool.password = g_redis->password();
        // Longer than any test holds a lookup: failures here come from
        // the connection, not from the read time-out.
        pool.read_timeout_ms = 120000;
        g_link = std::make_shared<RedisLoopLink>(RedisLoopLink::OptionsOf(pool, 0));
        ServerOptions o;
        o.threads = 2;
        g_server = new HTTPServer(o);
        g_server->AttachLoopClient(g_link);
        g_server->HandleDeferred("GET", "/get/{key}", [](const httplib::Request &, const PathVars &v, Reply reply) {
            g_link->Send({"GET", v.at("key")}, [reply](const svc::Error &err, RedisReply &r) mutable {
                if (err.failed()) reply.res().status = 503, reply.res().set_content(err.c_str(), "text/plain");
                else if (r.IsNil()) reply.res().status = 404;
                else reply.res().set_content(r.str, "text/plain");
                reply.Send();
            });
        });
        g_server->HandleDeferred("GET", "/now", [](const httplib::Request &, const PathVars &, Reply reply) {
            reply.res().set_content("now", "text/plain");
            reply.Send();
        });
        g_server->Handle("GET", "/pool", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
            w.set_content("pool", "text/plain");
        });
        // A lookup sent from a pool thread (as a TLS connection's deferred
        // request is answered), waited for there.
        g_server->Handle("GET", "/pool-get/{key}", [](const httplib::Request &, httplib::Response &w, const PathVars &v) {
            std::promise<std::string> got;
            g_link->Send({"GET", v.at("key")}, [&got](const svc::Error &err, RedisReply &r) {
                got.set_value(err.failed() ? "error " + err.text() : r.str);
            });
            w.set_content(got.get_future().get(), "text/plain");
        });
        ASSERT_TRUE(g_server->Start("127.0.0.1", 0).ok());
    }
    void TearDown() override
    {
        g_server->Stop();
        delete g_server;
        g_link.reset();
        delete g_redis;
    }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new LinkEnv);

std::unique_ptr<httplib::Client> client()
{
    auto c = std::make_unique<httplib::Client>("127.0.0.1", g_server->Port());
    c->set_read_timeout(120, 0);
    return c;
}

// Waits until `done` holds; the condition is the server's own progress.
template <typename F>
bool waitFor(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RedisLoopLink, ABurstOfLookupsIsAnsweredRightOverOneConnection)
{
    constexpr int kCallers = 48, kEach = 25;
    for (int i = 0; i < kCallers; ++i)
        for (int j = 0; j < kEach; ++j)
            ASSERT_TRUE(g_redis->set("b" + std::to_string(i) + "_" + std::to_string(j), "value " + std::to_string(i * 1000 + j)));
    ASSERT_EQ(client()->Get("/get/b0_0")->status, 200);  // the connection is up
    const uint64_t dials = g_link->Dials(), writes = g_link->Writes();
    const long long gets = g_redis->calls("get");
    std::atomic<int> right{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([i, &right] {
            auto c = client();
            for (int j = 0; j < kEach; ++j) {
                auto res = c->Get("/get/b" + std::to_string(i) + "_" + std::to_string(j));
                if (res && res->status == 200 && res->body == "value " + std::to_string(i * 1000 + j)) ++right;
            }
        });
    for (auto &t : callers) t.join();
    EXPECT_EQ(right.load(), kCallers * kEach);
    EXPECT_EQ(g_redis->calls("get") - gets, kCallers * kEach);
    EXPECT_EQ(g_link->Dials(), dials) << "every lookup went over the one kept connection";
    // A missing key is a reply, not a failure.
    EXPECT_EQ(client()->Get("/get/no-such-key")->status, 404);
    std::printf("lookups %d in %llu writes\n", kCallers * kEach,
                static_cast<unsigned long long>(g_link->Writes() - writes));
}

TEST(RedisLoopLink, LookupsFromOtherThreadsAreSentByTheLoop)
{
    ASSERT_TRUE(g_redis->set("p1", "from a pool thread"));
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&right] {
            auto res = client()->Get("/pool-get/p1");
            if (res && res->body == "from a pool thread") ++right;
        });
    for (auto &t : callers) t.join();
    EXPECT_EQ(right.load(), 8);
}

TEST(RedisLoopLink, LookupsInFlightFailWhenRedisGoesAwayAndLaterOnesWork)
{
    ASSERT_TRUE(g_redis->set("r1", "one"));
    ASSERT_EQ(client()->Get("/get/r1")->body, "one");
    const uint64_t dials = g_link->Dials();
    // Redis holds every command it reads: the lookups stay in flight.
    ASSERT_TRUE(g_redis->command({"CLIENT", "PAUSE", "600000", "ALL"}).ok);
    constexpr int kHeld = 4;
    std::atomic<int> failed{0}, answered{0};
    std::vector<std::thread> held;
    for (int i = 0; i < kHeld; ++i)
        held.emplace_back([&] {
            auto res = client()->Get("/get/r1");
            ++answered;
            if (res && res->status == 503 && !res->body.empty()) ++failed;
        });
    ASSERT_TRUE(waitFor([] { return g_link->InFlight() == kHeld; }));
    EXPECT_EQ(answered.load(), 0);
    ASSERT_EQ(g_redis->restart(), 0);
    for (auto &t : held) t.join();
    EXPECT_EQ(failed.load(), kHeld) << "each lookup in flight fails with the connection";
    ASSERT_TRUE(g_redis->set("r1", "again"));
    auto res = client()->Get("/get/r1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "again");
    EXPECT_EQ(g_link->Dials(), dials + 1);
}

TEST(RedisLoopLink, ASilentRedisHoldsOnlyTheLookups)
{
    ASSERT_TRUE(g_redis->set("s1", "slow"));
    ASSERT_EQ(client()->Get("/get/s1")->body, "slow");
    g_redis->suspend();
    std::atomic<bool> lookedUp{false};
    int status = 0;
    std::string body;
    std::thread lookup([&] {
        auto res = client()->Get("/get/s1");
        if (res) status = res->status, body = res->body;
        lookedUp = true;
    });
    ASSERT_TRUE(waitFor([] { return g_link->InFlight() == 1; }));
    // Routes that need no Redis are answered by the same loop meanwhile.
    auto now = client()->Get("/now");
    auto pool = client()->Get("/pool");
    EXPECT_FALSE(lookedUp.load());
    g_redis->resume();
    lookup.join();
    ASSERT_TRUE(now && pool);
    EXPECT_EQ(now->body, "now");
    EXPECT_EQ(pool->body, "pool");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "slow");
}

}  // namespace

/*
 * Exercises the Redis connection pool, its scoped guard and the command wrappers of a connection
 * against real server processes. A test initialises a pool, borrows a connection directly or
 * through a guard, runs commands and gives the connection back, then looks at the idle count, at
 * the captured log and at the stored data. Stored data is often read through the server helper, so
 * that a wrapper reporting success is not its own witness. One server is shared by the whole suite
 * and emptied before each test. Tests that need a stopped, password-protected or hung server start
 * one of their own.
 */
#include "platform/redis_pool.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/token_test_util.h"

using qorv::test::RedisServer;
using token_test::LogCapture;

namespace {

// The server process lives as long as the suite, while pools live inside single tests. A test that
// changes the shared server must leave it running and reachable for the next one, as the restart
// test does.
class RedisPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_redis = new RedisServer();
        ASSERT_EQ(s_redis->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_redis;
        s_redis = nullptr;
    }
    void SetUp() override
    {
        // Without a server there is nothing to test, and the next line would go through a null
        // pointer.
        ASSERT_NE(s_redis, nullptr);
        // Key names such as "k" recur across tests, and one test compares the complete key list,
        // so leftovers would change results.
        ASSERT_TRUE(s_redis->command({"FLUSHALL"}).ok);
    }
    // Note the order of the defaults: init(pool, 1, 2, 3) means one initial connection, a maximum
    // of two and database 3.
    static int init(RedisConnectPool &pool, int initial = 2, int maximum = 4, int db = 0)
    {
        return pool.init(11, s_redis->host(), (uint16_t)s_redis->port(), "", db, initial, maximum);
    }
    static RedisServer *s_redis;
};

RedisServer *RedisPoolTest::s_redis = nullptr;

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so an adjustment of the system time cannot distort a measured wait.
double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

TEST_F(RedisPoolTest, InitOpensTheInitialConnectionsOnce)
{
    RedisConnectPool pool;
    EXPECT_FALSE(pool.is_initialised());
    EXPECT_EQ(pool.get_connection(), nullptr);  // not initialised yet
    LogCapture log;
    ASSERT_EQ(init(pool), 0);
    EXPECT_TRUE(pool.is_initialised());
    EXPECT_EQ(pool.get_idle_count(), 2);
    EXPECT_TRUE(log.contains("redis pool init success, ip:127.0.0.1 port:" + std::to_string(s_redis->port()) +
                             " db_index:0"))
        << log.text();
    // A second init changes nothing, whatever it is given.
    EXPECT_EQ(pool.init(11, "127.0.0.1", 1, "", 0, 3, 3), 0);
    // Still 2: the ignored second call asked for three connections and named another port.
    EXPECT_EQ(pool.get_idle_count(), 2);
    // The loan shows that the pool still talks to the server of the first init.
    RedisConnection *c = pool.get_connection();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->SetWithEx("k", "v", 10));
    pool.release(c);
    pool.close_pool();
    EXPECT_EQ(pool.get_idle_count(), 0);
}

TEST_F(RedisPoolTest, InitFailsWhenRedisIsDown)
{
    // Starting and then stopping a server yields a port that was just usable and now refuses
    // connections.
    RedisServer down;
    ASSERT_EQ(down.start(), 0);
    int port = down.port();
    down.stop();
    RedisConnectPool pool;
    LogCapture log;
    EXPECT_EQ(pool.init(11, "127.0.0.1", (uint16_t)port, "", 0, 2, 4), -1);
    EXPECT_FALSE(pool.is_initialised());
    // A failed init leaves nothing behind: no idle connection, and no loan afterwards.
    EXPECT_EQ(pool.get_idle_count(), 0);
    EXPECT_EQ(pool.get_connection(), nullptr);
    EXPECT_TRUE(log.contains("redisConnectWithTimeout"));
    EXPECT_TRUE(log.contains("redis pool init failed, ip:127.0.0.1 port:" + std::to_string(port) + " db_index:0"));
}

TEST_F(RedisPoolTest, PasswordIsSentAndAWrongOneFailsInit)
{
    // Blanks and quotes would break the password apart if it were pasted into a command line, so
    // the right-password case also proves that it travels as one argument.
    const std::string password = "p@ss word \"quoted\"";
    RedisServer secured(password);
    ASSERT_EQ(secured.start(), 0);
    struct Case {
        const char *name;
        std::string password;
        int result;
    } cases[] = {
        {"right password", password, 0},
        {"wrong password", "wrong-password", -1},
        {"no password", "", -1},
    };
    for (const auto &c : cases) {
        RedisConnectPool pool;
        LogCapture log;
        EXPECT_EQ(pool.init(11, secured.host(), (uint16_t)secured.port(), c.password, 0, 2, 4), c.result) << c.name;
        if (c.result != 0) {
            // The failure shows up in the reply to the database selection; type 6 is the error
            // reply of hiredis.
            EXPECT_TRUE(log.contains("reis select index(0) reply error. type:6")) << c.name << log.text();
        }
        // An empty text is contained in any string, so only a non-empty password can be searched
        // for. The check keeps passwords out of the log, wrong ones included.
        if (!c.password.empty()) {
            EXPECT_FALSE(log.contains(c.password)) << c.name;
        }
    }
}

// The maximum of 4 limits neither the loans nor what is kept: five connections are out at once,
// three of them opened on demand beyond the initial two, and all five are idle after their return.
TEST_F(RedisPoolTest, BorrowsBeyondTheMaximumAndKeepsAllReturned)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool, 2, 4), 0);
    std::vector<RedisConnection *> lent;
    for (int i = 0; i < 5; ++i) {
        RedisConnection *c = pool.get_connection();
        ASSERT_NE(c, nullptr) << i;
        EXPECT_TRUE(c->HasConnected());
        // No connection may be lent twice while it is out, since two borrowers would mix their
        // replies.
        for (RedisConnection *other : lent)
            EXPECT_NE(other, c);
        lent.push_back(c);
    }
    EXPECT_EQ(pool.get_idle_count(), 0);
    for (RedisConnection *c : lent)
        pool.release(c);
    EXPECT_EQ(pool.get_idle_count(), 5);
    // Releasing null must not add an entry, or a later loan could hand out null.
    pool.release(nullptr);
    EXPECT_EQ(pool.get_idle_count(), 5);
}

// After a refused SetWithEx the connection object survives but its context does not. It goes back
// to the pool disconnected, and the next get_connection connects it again before lending it.
TEST_F(RedisPoolTest, RefusedSetDropsTheContextAndTheNextLoanReconnects)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool, 1, 4), 0);
    RedisConnection *c = pool.get_connection();
    ASSERT_NE(c, nullptr);
    {
        LogCapture log;
        // Redis refuses an expiry of 0 with an error reply, which makes this a failure without any
        // network trouble.
        EXPECT_FALSE(c->SetWithEx("k", "v", 0));
        EXPECT_TRUE(log.contains("redis set failed, type:6, str:ERR invalid expire time")) << log.text();
    }
    EXPECT_FALSE(c->HasConnected());
    pool.release(c);
    RedisConnection *again = pool.get_connection();
    ASSERT_EQ(again, c);  // the same object, connected again
    EXPECT_TRUE(again->HasConnected());
    EXPECT_TRUE(again->SetWithEx("k", "v", 30));
    pool.release(again);
    EXPECT_EQ(s_redis->get("k"), "v");
    long long ttl = s_redis->ttl("k");
    // A range, because whole seconds may have passed since the write: with an expiry of 30, any
    // value from 1 to 30 is right.
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 30);
}

// A Redis restart closes every pooled connection.  Each write after it goes
// out on a working connection and is stored; none is lost on a closed one.
TEST_F(RedisPoolTest, WritesAfterARedisRestartAreStored)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool, 2, 4), 0);
    ASSERT_EQ(pool.get_idle_count(), 2);
    ASSERT_EQ(s_redis->restart(), 0);
    LogCapture log;
    for (int i = 0; i < 4; ++i) {
        RedisConnectionGuard conn(&pool);
        ASSERT_TRUE(conn) << i;
        const std::string key = "after-restart-" + std::to_string(i);
        EXPECT_TRUE(conn->SetWithEx(key, "v" + std::to_string(i), 60)) << i << "\n" << log.text();
        EXPECT_EQ(s_redis->get(key), "v" + std::to_string(i)) << i;
    }
    // That is the hiredis error for a read that meets a closed socket. Its absence shows that the
    // dead connections were noticed before a command was sent on them, not after one had failed.
    EXPECT_FALSE(log.contains("Server closed the connection")) << log.text();
    EXPECT_TRUE(log.contains("redis connection closed by the server, reconnecting")) << log.text();
    // A connection the server still holds is handed out as it is.
    RedisConnection *c = pool.get_connection();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->ClosedByServer());
    pool.release(c);
}

// A single connection runs the whole sequence, so a reply that wrongly dropped it would fail the
// steps after it. The wrappers differ in what false means: Get and Exists return it for a missing
// key, whereas Del and Sismember return true once the reply is valid, and Sismember gives its
// answer through the out parameter.
TEST_F(RedisPoolTest, CommandWrappers)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool), 0);
    RedisConnectionGuard c(&pool);
    ASSERT_TRUE(c);

    std::string value = "stale";
    LogCapture log;
    EXPECT_FALSE(c->Get("missing", value));
    EXPECT_TRUE(c->HasConnected());  // a missing key is no failure
    EXPECT_TRUE(c->SetWithEx("s", "text", 60));
    EXPECT_TRUE(c->Get("s", value));
    EXPECT_EQ(value, "text");

    EXPECT_FALSE(c->Exists("missing"));
    EXPECT_TRUE(log.contains("key not exists, type:3, str:missing")) << log.text();
    EXPECT_TRUE(c->Exists("s"));
    EXPECT_TRUE(c->Del("s"));
    EXPECT_FALSE(c->Exists("s"));
    EXPECT_TRUE(c->Del("s"));  // 0 deleted is still an integer reply

    EXPECT_TRUE(c->Hset("h", "a", "1"));
    EXPECT_TRUE(c->Hset("h", "c", 3));
    EXPECT_TRUE(c->SetExpire("h", 100));
    // Hmget appends to the vector: the earlier entry stays in front. The absent field "b" gets
    // REDIS_NIL_FLAG instead of being left out, so results still line up with the requested
    // fields.
    std::vector<std::string> values = {"kept"};
    EXPECT_TRUE(c->Hmget("h", {"a", "b", "c"}, values));
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "1", REDIS_NIL_FLAG, "3"}));
    long long ttl = s_redis->ttl("h");
    EXPECT_GT(ttl, 90);

    EXPECT_TRUE(c->Sadd("set", "m1"));
    EXPECT_TRUE(c->Sadd("set", "m2"));
    EXPECT_TRUE(c->Sadd("set", "m2"));
    // Starts at a wrong value, so that the 2 below must have been written by the call. Adding "m2"
    // twice succeeds both times but counts once.
    unsigned int count = 99;
    EXPECT_TRUE(c->Scard("set", count));
    EXPECT_EQ(count, 2u);
    bool member = false;
    EXPECT_TRUE(c->Sismember("set", "m1", member));
    EXPECT_TRUE(member);
    EXPECT_TRUE(c->Sismember("set", "zz", member));
    EXPECT_FALSE(member);
    EXPECT_TRUE(c->Srem("set", "m1"));
    // Unlike Hmget, Smembers replaces what the vector held: "old" is gone afterwards.
    std::vector<std::string> members = {"old"};
    EXPECT_TRUE(c->Smembers("set", members));
    EXPECT_EQ(members, (std::vector<std::string>{"m2"}));
    EXPECT_TRUE(log.contains("REDIS_SADD| key=set, member=m1, type=3, integer=1, msg=, bret:1,")) << log.text();
    EXPECT_TRUE(log.contains("REDIS_SCARD| key=set, cnt=2, bret:1"));
    EXPECT_TRUE(log.contains("REDIS_SISMEMBER| key:set, ismember:1, bret:1,"));
    EXPECT_TRUE(log.contains("REDIS_SREM| key=set, member=m1, type=3, msg=, bret:1"));

    // Commands against a key of the wrong type fail without breaking the
    // connection.
    EXPECT_FALSE(c->Scard("h", count));
    // A failed Scard resets the count, so a caller that overlooks the result does not go on with
    // the earlier 2.
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(c->Get("h", value));
    EXPECT_TRUE(c->HasConnected());

    std::vector<std::string> keys;
    EXPECT_TRUE(c->Keys("*", keys));
    // KEYS returns names in no defined order. Only "h" and "set" remain, as "s" was deleted above.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"h", "set"}));
}

// Keys and values must reach Redis as counted bytes. Format specifiers, line breaks and whole
// commands inside them are plain data, and a zero byte does not end them.
TEST_F(RedisPoolTest, EveryArgumentStaysOneArgument)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool), 0);
    RedisConnectionGuard c(&pool);
    ASSERT_TRUE(c);
    ASSERT_TRUE(s_redis->set("victim", "alive"));
    const std::string key = "a key with blanks %s %d\r\nFLUSHALL\r\n";
    // The explicit length keeps the text behind the embedded zero: 15 characters up to the second
    // line break, the zero, "tail", and the literal's own terminator make 21.
    const std::string value = std::string("v\r\nDEL victim\r\n\0tail", 21);
    EXPECT_TRUE(c->SetWithEx(key, value, 60));
    std::string got;
    EXPECT_TRUE(c->Get(key, got));
    EXPECT_EQ(got, value);
    // Had the embedded DEL or FLUSHALL run as a command, this key would be gone.
    EXPECT_EQ(s_redis->get("victim"), "alive");
}

TEST_F(RedisPoolTest, SetWithGetReportsTheReplacedValueAtomically)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool), 0);
    RedisConnectionGuard c(&pool);
    ASSERT_TRUE(c);
    std::string old;
    // Starts as true, so the first call has to clear it for a key that did not exist.
    bool had_old = true;
    EXPECT_TRUE(c->SetWithExGet("k", "one", 60, old, had_old));
    EXPECT_FALSE(had_old);
    EXPECT_TRUE(c->SetWithExGet("k", "two", 60, old, had_old));
    EXPECT_TRUE(had_old);
    EXPECT_EQ(old, "one");
    EXPECT_EQ(s_redis->get("k"), "two");

    // NX: only a missing key is set; an existing one is reported and kept.
    EXPECT_TRUE(c->SetNxWithExGet("k", "three", 60, old, had_old));
    EXPECT_TRUE(had_old);
    EXPECT_EQ(old, "two");
    EXPECT_EQ(s_redis->get("k"), "two");
    EXPECT_TRUE(c->SetNxWithExGet("n", "new", 50, old, had_old));
    EXPECT_FALSE(had_old);
    EXPECT_EQ(s_redis->get("n"), "new");
    EXPECT_GT(s_redis->ttl("n"), 40);

    EXPECT_FALSE(c->SetNxWithExGet("z", "v", 0, old, had_old));  // refused expiry
    // Here a refused expiry leaves the connection usable, whereas SetWithEx drops its context
    // after the same refusal.
    EXPECT_TRUE(c->HasConnected());
    bool found = true;
    s_redis->get("z", &found);
    EXPECT_FALSE(found);
}

TEST_F(RedisPoolTest, SelectsTheConfiguredDatabase)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool, 1, 2, 3), 0);
    RedisConnection *c = pool.get_connection();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_db_index(), 3);
    EXPECT_TRUE(c->SetWithEx("in3", "x", 60));
    pool.release(c);
    bool found = true;
    s_redis->get("in3", &found);  // database 0
    EXPECT_FALSE(found);
    // A connection made outside the pool and pointed at database 3 confirms where the write went.
    RedisConnection other(0);
    ASSERT_TRUE(other.RedisConnect(s_redis->host(), (uint16_t)s_redis->port(), "", 3));
    std::string v;
    EXPECT_TRUE(other.Get("in3", v));
    EXPECT_EQ(v, "x");
}

// Covers a server that is reachable but silent, both in the middle of a command and while
// reconnecting. It uses its own server, because suspending the shared one would stall other tests.
TEST_F(RedisPoolTest, AHungRedisCostsAboutOneTimeoutPerCall)
{
    RedisServer hung;
    ASSERT_EQ(hung.start(), 0);
    RedisConnectPool pool;
    pool.set_timeouts(500, 500);
    ASSERT_EQ(pool.init(11, hung.host(), (uint16_t)hung.port(), "", 0, 1, 2), 0);
    RedisConnection *c = pool.get_connection();
    ASSERT_NE(c, nullptr);

    hung.suspend();  // accepts connections (kernel backlog) but never answers
    auto t0 = Clock::now();
    std::string v;
    EXPECT_FALSE(c->Get("k", v));
    // The limit is generous on purpose: it rules out a hang or a long chain of retries, not a slow
    // machine.
    EXPECT_LT(seconds_since(t0), 3.0);
    EXPECT_FALSE(c->HasConnected());
    pool.release(c);

    // Reconnecting: the TCP connect succeeds, SELECT times out.
    t0 = Clock::now();
    // A failed reconnect gives null, not a broken connection. The pool stays usable, as the loan
    // after resume() shows.
    EXPECT_EQ(pool.get_connection(), nullptr);
    EXPECT_LT(seconds_since(t0), 3.0);

    hung.resume();
    RedisConnection *back = pool.get_connection();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->SetWithEx("k", "v", 10));
    pool.release(back);
}

TEST_F(RedisPoolTest, KeysOfTokensAreMaskedInLogLines)
{
    struct Case {
        std::string key, form;
    } cases[] = {
        {"PAAS:URL:PLAYHUB:0123456789abcdef0123456789abcdef_1700000000_0123456789abcdef0123",
         "PAAS:URL:PLAYHUB:01234567..."},
        {"PAAS:PLAYHUB:10.1.2.3", "PAAS:PLAYHUB:10.1.2.3"},
        {"short", "short"},
        {"abcdefghij", "abcde..."},
        {"ns:", "ns:"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redis_key_log_form(c.key), c.form) << c.key;

    RedisConnectPool pool;
    ASSERT_EQ(init(pool), 0);
    RedisConnectionGuard c(&pool);
    ASSERT_TRUE(c);
    LogCapture log;
    std::string v;
    // The results of these calls do not matter; they are made for the log lines they write.
    c->Get(cases[0].key, v);
    c->Exists(cases[0].key);
    c->Del(cases[0].key);
    // Here the token is the member, not the key, so members have to be masked as well.
    c->Sadd("set", cases[0].key);
    std::string text = log.text();
    EXPECT_NE(text.find("PAAS:URL:PLAYHUB:01234567..."), std::string::npos) << text;
    EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos) << text;
}

TEST_F(RedisPoolTest, ManyThreadsBorrowAndReturn)
{
    RedisConnectPool pool;
    ASSERT_EQ(init(pool, 2, 4), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because every thread is joined before those variables
        // go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                RedisConnectionGuard c(&pool);
                std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::string v;
                // The guard is tested first, so a failed loan counts as a failure and is not
                // dereferenced. Each key, such as "t3-17", belongs to one thread and one round, so
                // reading back anything but "v" means replies were mixed up.
                if (!c || !c->SetWithEx(key, "v", 30) || !c->Get(key, v) || v != "v")
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    int idle = pool.get_idle_count();
    EXPECT_GE(idle, 2);
    // Each of the 8 threads holds at most one connection at a time, so 400 loans may leave no more
    // than those 8 plus the 2 initial ones. A higher count would mean connections are opened while
    // idle ones are available.
    EXPECT_LE(idle, 8 + 2);
}

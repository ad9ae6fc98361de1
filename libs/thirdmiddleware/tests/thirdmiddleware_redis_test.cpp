// The gateway's Redis client against a real redis-server: replies judged
// (error replies fail), reply time-outs, the lock and what its release
// reports, and no value in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <string>

#include "infra/Logging/Logger.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "thirdmiddleware/RedisClient.h"

using namespace Brakmont::ThirdMiddleware;
using qorv::test::read_file;

namespace {

// The server and the log are shared by the whole suite, while each test runs on a new fixture
// object with its own client. Stored keys would outlive a test, so SetUp() clears them.
class ThirdMiddlewareRedisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("tm-redis");
        Brakmont::Infra::setLogPath(dir->path().c_str(), "redis.log");
        redis = new qorv::test::RedisServer("pw-" + qorv::test::random_text(12));
        // A failed ASSERT here keeps the suite's tests from running against a server that is not
        // up.
        ASSERT_EQ(redis->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete redis;
        // The logger writes into the temporary directory, so it is reset before the directory
        // goes.
        Brakmont::Infra::CLogFile::instance()->reset();
        delete dir;
    }
    void SetUp() override
    {
        ASSERT_TRUE(c.connectRedis(redis->host(), static_cast<unsigned short>(redis->port()), redis->password()));
        ASSERT_TRUE(c.hasConnected());
        // FLUSHALL empties the databases, so a key left by an earlier test, such as a held lock,
        // can't change this one's result.
        redis->command({"FLUSHALL"});
    }
    static std::string logText()
    {
        // Without the flush, lines still buffered would be missing from the text, and a check that
        // a secret is absent could pass for that reason alone.
        Brakmont::Infra::CLogFile::instance()->flush();
        return read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    }

    CRedisClient c;
    static qorv::test::TempDir *dir;
    static qorv::test::RedisServer *redis;
};

qorv::test::TempDir *ThirdMiddlewareRedisTest::dir;
qorv::test::RedisServer *ThirdMiddlewareRedisTest::redis;

TEST_F(ThirdMiddlewareRedisTest, StringsHashesKeysAndExpiry)
{
    EXPECT_TRUE(c.selectDB(0));
    EXPECT_TRUE(c.sSet("dev:a b", "value with blanks"));
    // A marker value: after the hit it must be replaced, after the miss further down it must still
    // be there.
    std::string v = "untouched";
    EXPECT_TRUE(c.sGet("dev:a b", v));
    EXPECT_EQ(v, "value with blanks");
    v = "untouched";
    EXPECT_FALSE(c.sGet("dev:missing", v));
    EXPECT_EQ(v, "untouched");
    // Redis answers EXPIRE and DEL on a missing key with the integer 0, which is no error reply,
    // so both calls count as successes.
    EXPECT_TRUE(c.setExpire("dev:missing", 10));
    EXPECT_TRUE(c.sDel("dev:missing"));
    EXPECT_TRUE(c.setExpire("dev:a b", 100));
    EXPECT_GT(redis->ttl("dev:a b"), 0);

    // Blanks in the format separate the arguments, blanks in a substituted value don't: "cam one"
    // stays one value. 1LL << 40 needs more than 32 bits, so a truncated %lld would show.
    EXPECT_TRUE(c.hmSet("hash key", "%s %s status %d big %lld", "name", "cam one", 3, 1LL << 40));
    std::map<std::string, std::string> fields = {{"status", "old"}};
    EXPECT_TRUE(c.hmGet("hash key", fields));
    EXPECT_EQ(fields["name"], "cam one");
    EXPECT_EQ(fields["status"], "old");  // present before: kept
    EXPECT_EQ(fields["big"], std::to_string(1LL << 40));
    std::map<std::string, std::string> none;
    // A hash that doesn't exist reads as one without fields: success, and the map stays empty.
    EXPECT_TRUE(c.hmGet("no hash", none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(c.hmSet("hash key", "%s", "odd"));  // a field without a value
    // A conversion the client doesn't support fails the call.
    EXPECT_FALSE(c.hmSet("hash key", "%q %s", "x", "y"));

    std::list<std::string> keys;
    EXPECT_TRUE(c.getKeys("dev:*", keys));
    EXPECT_EQ(keys, std::list<std::string>{"dev:a b"});
    std::list<std::string> empty;
    EXPECT_TRUE(c.getKeys("nothing:*", empty));
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(c.hmDel("hash key"));
}

TEST_F(ThirdMiddlewareRedisTest, ErrorRepliesAreFailures)
{
    // Stored as a string, so that the hash commands below draw an error reply from Redis.
    redis->set("plain", "text");
    struct Case {
        const char *what;
        bool result;
    } cases[] = {
        {"HGETALL of a string (WRONGTYPE)", [&] {
             std::map<std::string, std::string> m;
             return c.hmGet("plain", m);
         }()},
        {"HMSET on a string", c.hmSet("plain", "%s %s", "f", "v")},
        {"SELECT out of range", c.selectDB(100000)},
    };
    // The calls already ran, in row order, while the array was initialised; the loop just judges
    // their results.
    for (const Case &k : cases) EXPECT_FALSE(k.result) << k.what;
    EXPECT_TRUE(c.hasConnected());  // an error reply leaves the connection usable
    std::string v;
    EXPECT_TRUE(c.sGet("plain", v));
    // A wrong password is refused at connect.
    CRedisClient other;
    EXPECT_FALSE(other.connectRedis(redis->host(), static_cast<unsigned short>(redis->port()), "wrong-password"));
    EXPECT_FALSE(other.hasConnected());
    EXPECT_EQ(logText().find("wrong-password"), std::string::npos);
    EXPECT_EQ(logText().find(redis->password()), std::string::npos);
}

TEST_F(ThirdMiddlewareRedisTest, ARedisThatStopsAnsweringTimesOut)
{
    CRedisClient slow;
    // Set before connecting, on a separate client, so the fixture's connection keeps its own
    // time-out.
    slow.setReplyTimeout(300);
    ASSERT_TRUE(slow.connectRedis(redis->host(), static_cast<unsigned short>(redis->port()), redis->password()));
    redis->suspend();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.sSet("k", "v"));
    auto took = std::chrono::steady_clock::now() - t0;
    // Resumed before the checks, because the reconnect below needs a server that answers.
    redis->resume();
    // A loose bound: it tells a time-out from a hang without depending on the machine's speed.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(slow.hasConnected());  // the owner reconnects
    // The server is running again, yet the call still fails: after a time-out the client stays
    // unusable until connectRedis() is called. On the old connection a late reply could be taken
    // for the answer to the next command.
    EXPECT_FALSE(slow.sSet("k", "v"));
    ASSERT_TRUE(slow.connectRedis(redis->host(), static_cast<unsigned short>(redis->port()), redis->password()));
    EXPECT_TRUE(slow.sSet("k", "v"));
    // Nothing listening: refused within the connect time-out.
    CRedisClient dead;
    EXPECT_FALSE(dead.connectRedis("127.0.0.1", static_cast<unsigned short>(qorv::test::free_tcp_port()), ""));
    EXPECT_FALSE(dead.hasConnected());
}

TEST_F(ThirdMiddlewareRedisTest, LockReleaseReportsWhatHappened)
{
    const std::string key = "PAAS:EXTGATE:LOCK:reg";
    EXPECT_TRUE(c.getDistributedLock(key, "holder-1", 30));
    EXPECT_FALSE(c.getDistributedLock(key, "holder-2", 30));  // taken
    // The rows build on each other and must stay in this order: the third releases the lock, which
    // is why the fourth finds it missing.
    struct Case {
        const char *what;
        std::string key, value;
        bool result;
        CRedisClient::LockRelease what2;
        // Whether the lock under the outer `key` still exists afterwards, even in the row that
        // passes an empty key.
        bool keyLeft;
    } cases[] = {
        {"another holder's value", key, "holder-2", false, CRedisClient::lockNotHeld, true},
        {"empty key", "", "holder-1", false, CRedisClient::lockMissing, true},
        {"own value", key, "holder-1", true, CRedisClient::lockReleased, false},
        {"already gone", key, "holder-1", false, CRedisClient::lockMissing, false},
    };
    for (const Case &k : cases) {
        // Starts as lockError, which no row expects, so a release that leaves the result unset is
        // noticed.
        CRedisClient::LockRelease what = CRedisClient::lockError;
        EXPECT_EQ(c.releaseDistributedLock(k.key, k.value, &what), k.result) << k.what;
        EXPECT_EQ(what, k.what2) << k.what;
        bool found = false;
        redis->get(key, &found);
        EXPECT_EQ(found, k.keyLeft) << k.what;
    }
    EXPECT_TRUE(c.getDistributedLock(key, "holder-2", 30));  // free again
    // A connection that is gone reports an error, not a release.
    CRedisClient gone;
    // Starts as the opposite of what is expected, so lockError must have been written by the call.
    CRedisClient::LockRelease what = CRedisClient::lockReleased;
    EXPECT_FALSE(gone.releaseDistributedLock(key, "holder-2", &what));
    EXPECT_EQ(what, CRedisClient::lockError);
    // Lock values are tokens: never logged.
    EXPECT_EQ(logText().find("holder-2"), std::string::npos);
}

}  // namespace

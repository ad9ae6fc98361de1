// The services' start-up form of the Redis pool against a real redis-server:
// a failing probe ends the process, a working one gives the pool.
#include <gtest/gtest.h>

#include "database/redis_pool.h"
#include "tests/support/redis_server.h"

using namespace svc::database;
using qorv::test::RedisServer;

namespace {

TEST(RedisConnectTest, ConnectRedisEndsTheProcessWhenTheProbeFails)
{
    RedisServer server;
    RedisServer secured("s3cret-pass");
    ASSERT_EQ(server.start(), 0);
    ASSERT_EQ(secured.start(), 0);
    // Forked without re-running the program: the servers started for this
    // test serve the child too.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(ConnectRedis(secured.host(), secured.port(), "wrong"), ::testing::ExitedWithCode(1),
                "ping redis failed, error: ");
    auto pool = ConnectRedis(server.host(), server.port(), "");
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->IdleCount(), 1u);  // the probe went back
}

}  // namespace

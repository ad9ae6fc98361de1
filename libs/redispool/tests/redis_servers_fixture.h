// The real redis-servers the tests of this library run against, one set per
// test program: an open one and one that wants a password.  Every test starts
// on an empty open server.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace qorv::redis::test_support {

class RedisServersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new qorv::test::RedisServer();
        secured = new qorv::test::RedisServer("s3cret-pass");
        started = server->start() == 0 && secured->start() == 0;
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete secured;
        server = secured = nullptr;
    }
    // A server that did not start fails every test (a failure in the suite
    // set-up alone would only show as skipped tests).
    void SetUp() override
    {
        ASSERT_TRUE(started) << "redis-server did not start";
        ASSERT_TRUE(server->command({"FLUSHALL"}).ok);
    }

    static inline qorv::test::RedisServer *server = nullptr;
    static inline qorv::test::RedisServer *secured = nullptr;
    static inline bool started = false;
};

}  // namespace qorv::redis::test_support

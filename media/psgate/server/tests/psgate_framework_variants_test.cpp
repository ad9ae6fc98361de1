// psgate's settings of shared framework utilities: its Redis pool keeps at
// most its pool size of idle connections (the other servers keep every one
// given back), and its logger changes files without a line on standard
// output (the other servers announce each change).
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "platform/redis_pool.h"
#include "psgate_framework_variants.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using qorv::test::RedisServer;
using qorv::test::TempDir;

namespace {

// Borrows n connections at once, then gives them all back; the idle count
// afterwards.
int idle_after_burst(RedisConnectPool &pool, int n)
{
    std::vector<RedisConnection *> held;
    for (int i = 0; i < n; i++) {
        RedisConnection *c = pool.get_connection();
        EXPECT_NE(c, nullptr) << i;
        if (c) held.push_back(c);
    }
    for (RedisConnection *c : held) pool.release(c);
    return pool.get_idle_count();
}

TEST(PsgateFrameworkVariants, RedisPoolKeepsAtMostItsSizeIdle)
{
    RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    struct Case {
        const char *name;
        bool psgate;
        int burst;
        int idle;
    } cases[] = {
        {"psgate, burst within the size", true, 3, 3},
        {"psgate, burst above the size", true, 7, PSGATE_REDIS_POOL_SIZE},
        {"other servers keep every one", false, 7, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RedisConnectPool pool;
        if (c.psgate) psgate_apply_framework_variants(nullptr, &pool);
        ASSERT_EQ(pool.init(0, redis.host(), redis.port(), redis.password(), 0, 2, PSGATE_REDIS_POOL_SIZE), 0);
        EXPECT_EQ(idle_after_burst(pool, c.burst), c.idle);
        // What stays idle is still usable.
        RedisConnectionGuard g(&pool);
        ASSERT_NE(g.get(), nullptr);
    }
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
}

TEST(PsgateFrameworkVariants, LoggerChangesFilesSilently)
{
    for (bool psgate : {true, false}) {
        SCOPED_TRACE(psgate ? "psgate" : "other servers");
        TempDir dir;
        TolmLoggerEx log;
        if (psgate) psgate_apply_framework_variants(&log, nullptr);
        log.set_log_path(dir.path().c_str());
        log.set_log_extra_name("tolm");
        log.set_log_mode(TOLM_LOG_MODE_FILE);
        log.set_log_level(TOLM_LOG_LEVEL_DEBUG);
        log.set_log_size(100);
        testing::internal::CaptureStdout();
        for (int i = 0; i < 6; i++) log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "line %d with padding text", i);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("change log file") != std::string::npos, !psgate) << out;
        // The files still rotate by size.
        EXPECT_GE(files_in(dir.path()).size(), 2u);
    }
}

}  // namespace

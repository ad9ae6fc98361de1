// The register centre over a real Redis: the registrations the real key
// agent writes for media servers (per-instance keys), the playback service's
// hash layout with its expiry by the Redis clock, and undecodable entries
// that must not hide the others.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "urlsmith/register_center/monitors.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using urlsmith::register_center::HostPtr;
using urlsmith::register_center::HostTable;
using urlsmith::register_center::redisClient;
using urlsmith::register_center::RegisterCenterWrapper;
using urlsmith::register_center::ServiceInstance;

// Written encrypted into the agent's configuration and used by registerThroughAgent to sign
// requests, so both sides share one key.
const std::string kInterfaceSecret = "registry-test-interface-secret";

// Redis, the agent and the connection pool are started once and shared by the tests of the suite
// through static members. SetUp wipes Redis before each test, so a test has to write every record
// it relies on.
class RegistryTest : public ::testing::Test {
protected:
    // The order matters: Redis comes first because its port goes into the agent's configuration,
    // and that configuration is complete before the agent starts.
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer("rc-pw");
        ASSERT_EQ(redis->start(), 0);
        agent = new qorv::test::KeldAgentProcess();
        agentPort = qorv::test::free_tcp_port();
        agent->set_configuration_center("local");
        agent->set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                std::to_string(agentPort) + "\nredis:\n  ip: 127.0.0.1\n  port: " +
                                std::to_string(redis->port()) + "\n  password: " + agent->encrypt_field("rc-pw") +
                                "\njwt:\n  secret: " + agent->encrypt_field(kInterfaceSecret) + "\n");
        ASSERT_EQ(agent->start(), 0) << agent->output();
        // start() waits for the agent's socket; its HTTP API opens a moment later.
        ASSERT_TRUE(qorv::test::wait_for(
            [] {
                httplib::Client c("127.0.0.1", agentPort);
                // Any HTTP response counts, whatever its status; the result is false only when the
                // request itself fails, for instance while the port is still closed.
                return static_cast<bool>(c.Get("/"));
            },
            20000))
            << agent->output();
        ASSERT_TRUE(svc::database::OpenRedisPool("127.0.0.1", redis->port(), "rc-pw", pool).ok());
    }
    static void TearDownTestSuite()
    {
        // Released in the reverse order of use: the pool and the agent are both clients of this
        // Redis, so the server goes last. Deleting a null pointer is harmless, which covers a
        // setup that stopped early.
        pool.reset();
        delete agent;
        delete redis;
    }
    void SetUp() override { redis->command({"FLUSHALL"}); }

    // What a media server sends the agent on start and on every heartbeat.
    static void registerThroughAgent(const std::string &service, const json &body)
    {
        std::string token;
        ASSERT_TRUE(svc::utils::JwtCreateToken(
                        kInterfaceSecret, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, token)
                        .ok());
        httplib::Client c("127.0.0.1", agentPort);
        httplib::Headers h = {{"Authorization", "Bearer " + token}};
        auto res = c.Post(("/v1/service/" + service + "/register").c_str(), h, body.dump(), "application/json");
        // A failed ASSERT returns from this helper only, not from the test that called it. The
        // test is marked failed but runs on, so later failures may merely follow from this one.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        ASSERT_EQ(json::parse(res->body).value("code", 0), 1000) << res->body;
    }
    // TIME answers with whole seconds and then microseconds; only the seconds are kept. Using the
    // server's clock keeps the test's ages in step with the expiry it checks.
    static int64_t redisNow()
    {
        auto r = redis->command({"TIME"});
        return std::stoll(r.elements.at(0));
    }
    static void hset(const std::string &hash, const std::string &field, const std::string &value)
    {
        redis->command({"HSET", hash, field, value});
    }
    // Builds one field value of the hash layout. The registration is serialised twice: value holds
    // JSON as a text, as in {"redis_timestamp":100,"value":"{\"addr\":\"x\"}"}, with the timestamp
    // in seconds.
    static std::string entry(const json &reg, int64_t ts)
    {
        return json{{"value", reg.dump()}, {"redis_timestamp", ts}}.dump();
    }

    // Raw pointers owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    // Tests use them but must not delete them.
    static qorv::test::RedisServer *redis;
    static qorv::test::KeldAgentProcess *agent;
    static int agentPort;
    static std::shared_ptr<svc::database::RedisPool> pool;
};
qorv::test::RedisServer *RegistryTest::redis = nullptr;
qorv::test::KeldAgentProcess *RegistryTest::agent = nullptr;
int RegistryTest::agentPort = 0;
std::shared_ptr<svc::database::RedisPool> RegistryTest::pool;

TEST_F(RegistryTest, MediaServersRegisteredThroughTheRealAgent)
{
    // Every value, ports and load included, is sent as a text, and the checks below expect numbers
    // after loading. tcp_port is set to 1 on purpose, so that a TCPPort of 0 shows the field was
    // ignored and not just absent.
    registerThroughAgent("playhub", {{"service_name", "playhub"}, {"service_ip", "10.7.0.1"}, {"idc_id", "idc-7"},
                                     {"addr", "203.0.113.1"}, {"lan_addr", "10.7.0.1"}, {"addr_type", "1"},
                                     {"local_http_ip", "10.7.0.1"}, {"local_http_port", "8080"}, {"node_type", "2"},
                                     {"operator", "ct"}, {"payload", "3.5"}, {"tcp_port", "1"},
                                     {"rtmp_tcp_port", "1935"}, {"rtsp_tcp_port", "554"}});
    // idc_id is left out and payload is not a number; both fallbacks are checked below.
    registerThroughAgent("psgate", {{"service_name", "psgate"}, {"service_ip", "10.7.0.2"}, {"addr", "203.0.113.2"},
                                    {"lan_addr", "10.7.0.2"}, {"local_http_ip", "10.7.0.2"},
                                    {"local_http_port", "7260"}, {"tcp_port", "7261"}, {"payload", "abc"}});
    registerThroughAgent("playhub", {{"service_name", "playhub"}, {"service_ip", "10.7.0.3"}, {"idc_id", "idc-7"},
                                     {"addr", "203.0.113.3"}, {"lan_addr", "10.7.0.3"}, {"rtmp_tcp_port", "1936"}});
    // A registration some other writer left with a number where a text goes.
    redis->set("PAAS:PLAYHUB:10.7.0.9", json{{"service_name", "playhub"}, {"payload", 1}}.dump());

    RegisterCenterWrapper rc;
    ASSERT_TRUE(rc.Init(true, pool).ok());
    // With an hour between periodic loads, the tables change when the test calls LoadAllNowForTest
    // and not in the middle of a check.
    rc.SetLoadPeriodForTest(std::chrono::hours(1));
    rc.StartLoadDUV("PLAYHUB");
    rc.StartLoadDUV("PSGATE");
    rc.LoadAllNowForTest();

    HostTable t;
    ASSERT_TRUE(rc.GetRegionDUVList("idc-7", "PLAYHUB", t).ok());
    ASSERT_EQ(t.size(), 2u) << "the undecodable registration is skipped, the others load";
    // This is a reference into t, so h must not be used once t is passed to GetRegionDUVList
    // again.
    const HostPtr &h = t.at("PAAS:PLAYHUB:10.7.0.1");
    EXPECT_EQ(h->Region, "idc-7");
    EXPECT_EQ(h->Addr, "203.0.113.1");
    EXPECT_EQ(h->LanAddr, "10.7.0.1");
    EXPECT_EQ(h->PLAYHUB.RTMPPort, 1935);
    EXPECT_EQ(h->PLAYHUB.RTSPPort, 554);
    EXPECT_EQ(h->TCPPort, 0) << "playhub records carry no main TCP port";
    EXPECT_EQ(h->HTTPAddr, "10.7.0.1");
    EXPECT_EQ(h->HTTPPort, 8080);
    EXPECT_EQ(h->NodeType, 2);
    EXPECT_EQ(h->AddrType, 1);
    EXPECT_DOUBLE_EQ(h->Payload, 3.5);
    EXPECT_EQ(h->Operator, "ct");

    ASSERT_TRUE(rc.GetRegionDUVList("", "PSGATE", t).ok()) << "no idc_id: the region CENTER";
    // t held two hosts before this call and one after it, so the table is replaced and not added
    // to.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->second->TCPPort, 7261);
    EXPECT_DOUBLE_EQ(t.begin()->second->Payload, 0) << "a load that is not a number counts as 0";

    HostPtr byIP;
    // Looks up one host by its address. The error text checked below shows the key this leads to:
    // the kind and the address joined as PAAS:PSGATE:10.7.0.8.
    ASSERT_TRUE(rc.GetDUV("10.7.0.2", "", "PSGATE", "T28181", byIP).ok());
    EXPECT_EQ(byIP->HTTPPort, 7260);
    EXPECT_EQ(rc.GetDUV("10.7.0.8", "", "PSGATE", "T28181", byIP).text(), "serviceKey: PAAS:PSGATE:10.7.0.8 not found");
    std::vector<std::string> regions;
    ASSERT_TRUE(rc.GetRegionList("PLAYHUB", regions).ok());
    EXPECT_EQ(regions, std::vector<std::string>{"idc-7"});
    EXPECT_EQ(rc.GetRegionList("DASH", regions).text(), "DASH service not found");

    // The agent's records live 15 s: once one is gone, the next load drops it.
    redis->command({"DEL", "PAAS:PLAYHUB:10.7.0.3"});
    rc.LoadAllNowForTest();
    ASSERT_TRUE(rc.GetRegionDUVList("idc-7", "PLAYHUB", t).ok());
    EXPECT_EQ(t.size(), 1u);
    rc.Stop();
}

// Drives redisClient directly, without the wrapper and its tables, to check which entries it
// returns, which it deletes from Redis and when it turns to the per-instance keys.
TEST_F(RegistryTest, HashLayoutExpiresByTheRedisClock)
{
    const std::string hash = "PAAS:SERVICE:VODSERVE";
    const json reg = {{"service_name", "VODSERVE"}, {"addr", "1.2.3.4"}, {"tolm_tcp_port", "9100"}};
    // Retried in the rare case that the Redis second changes mid-way.
    for (int attempt = 0; attempt < 5; ++attempt) {
        redis->command({"DEL", hash});
        const int64_t now = redisNow();
        // These two entries sit on either side of the limit: an age of 30 seconds is kept, 31 is
        // expired.
        hset(hash, "10.0.0.30", entry(reg, now - 30));
        hset(hash, "10.0.0.31", entry(reg, now - 31));
        // Two different kinds of bad entry: this one is not JSON at all, the next is valid JSON
        // whose value is a number instead of a text.
        hset(hash, "10.0.0.99", "{not json");
        hset(hash, "10.0.0.98", json{{"value", 5}, {"redis_timestamp", now}}.dump());
        // A per-instance key of the same kind is not read while the hash exists.
        redis->set("PAAS:VODSERVE:10.0.0.50", reg.dump());
        redisClient client(pool);
        ASSERT_TRUE(client.Init({}).ok());
        std::vector<ServiceInstance> out;
        ASSERT_TRUE(client.FindInstances("VODSERVE", out).ok()) << "one bad entry does not fail the load";
        // Checked before the results are judged. If the clock went from 100 to 101 during the
        // load, the entry stamped 70 would be 31 seconds old and rightly dropped, and the
        // assertions would fail for no real reason.
        if (redisNow() != now) continue;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ServiceKey, "10.0.0.30") << "exactly 30 s old is still alive";
        EXPECT_EQ(json::parse(out[0].Metadata)["tolm_tcp_port"], "9100");
        EXPECT_EQ(redis->command({"HEXISTS", hash, "10.0.0.31"}).integer, 0) << "31 s old is deleted";
        EXPECT_EQ(redis->command({"HEXISTS", hash, "10.0.0.99"}).integer, 1) << "the bad entry is left to its writer";

        // By address: an expired field is not returned even when it matches.
        hset(hash, "10.0.0.31", entry(reg, now - 31));
        ServiceInstance one;
        // The three results are collected first and asserted only after the clock check below, so
        // a change of second leads to a retry and not to a failure.
        const bool expiredFound = client.FindInstanceByIP("VODSERVE", "10.0.0.31", one).ok();
        const long long expiredLeft = redis->command({"HEXISTS", hash, "10.0.0.31"}).integer;
        const bool liveFound = client.FindInstanceByIP("VODSERVE", "10.0.0.30", one).ok();
        // The entry exactly 30 s old is alive only within the same second.
        if (redisNow() != now) continue;
        EXPECT_FALSE(expiredFound);
        EXPECT_EQ(expiredLeft, 0);
        ASSERT_TRUE(liveFound);
        EXPECT_EQ(one.ServiceKey, "10.0.0.30");
        EXPECT_EQ(client.FindInstanceByIP("VODSERVE", "10.0.0.77", one).text(), hash + " 10.0.0.77 not found");

        // Every live entry gone: the hash disappears and the keys are read.
        redis->command({"HDEL", hash, "10.0.0.99", "10.0.0.98"});
        // At 40 seconds the entry is well past the limit, and a moving clock only makes it older,
        // so no further clock check is needed.
        hset(hash, "10.0.0.30", entry(reg, now - 40));
        // This call still sees the hash, deletes its last field and returns nothing. Redis removes
        // a hash that has no fields left, so only the next call finds it gone and reads the
        // per-instance key.
        ASSERT_TRUE(client.FindInstances("VODSERVE", out).ok());
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(redis->command({"EXISTS", hash}).integer, 0);
        ASSERT_TRUE(client.FindInstances("VODSERVE", out).ok());
        ASSERT_EQ(out.size(), 1u);
        // In this layout ServiceKey is the whole Redis key, whereas entries from the hash carry
        // just the field name, such as 10.0.0.30.
        EXPECT_EQ(out[0].ServiceKey, "PAAS:VODSERVE:10.0.0.50");
        return;
    }
    // Reached only when all five attempts were cut short by a clock change, so the test cannot
    // pass without having checked anything.
    FAIL() << "the Redis clock moved on every attempt";
}

TEST_F(RegistryTest, ManyInstanceKeysAreAllFound)
{
    for (int i = 0; i < 300; ++i)
        redis->set("PAAS:DEVGATE:10.8.1." + std::to_string(i), json{{"addr", "x"}, {"tcp_port", "7000"}}.dump());
    // Shares the text PAAS:DEVGATE with the other keys but has no colon after it. A match on the
    // bare prefix would return 301 instances instead of 300.
    redis->set("PAAS:DEVGATEX:10.8.2.1", "{}");
    redisClient client(pool);
    // Takes out the pause in the key scan, so that walking several hundred keys does not slow the
    // test.
    client.SetScanPauseForTest(0);
    std::vector<ServiceInstance> out = client.loadInstancesOld("DEVGATE");
    EXPECT_EQ(out.size(), 300u) << "keys of another kind sharing the prefix are not matched";
}

}  // namespace

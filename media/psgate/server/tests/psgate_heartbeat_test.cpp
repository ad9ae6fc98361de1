// psgate's cluster heartbeat against the real KeldAgent (its HTTP API on a
// free port, its registry in a real Redis): every 6 s a heartbeat with the
// service record and a bearer JWT that the agent checks; the heartbeat
// alone makes the record, with its 15 s of life.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "psgate_cluster_manager.h"
#include "psgate_config.h"
#include "psgate_server.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using nlohmann::json;
using qorv::test::free_tcp_port;
using qorv::test::KeldAgentProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

bool wait_for(const std::function<bool()> &cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::string psgate_yaml(const KeldAgentProcess &agent, int agent_port, const std::string &secret_field,
                        const std::string &wan)
{
    return "configuration_center: local\n"
           "unix:\n  addr: " + agent.socket_path() + "\n"
           "jwt:\n  secret: " + secret_field + "\n"
           "psgate:\n  node_type: 2\n  net_type: 1\n  jwt_timeout: 60\n"
           "http:\n  addr: 127.0.0.1\n  port: 7260\n"
           "modules:\n  tolm:\n    wan_ip: " + wan + "\n    lan_ip: 10.0.0.8\n    listen: 7261\n"
           "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
           std::to_string(agent_port) + "\n  service_name: psgate\n  idc_id: idc-9\n  operator: ct\n";
}

}  // namespace

TEST(PsgateHeartbeat, TheAgentKeepsTheRecordFromHeartbeatsAlone)
{
    RedisServer redis("agent-redis-pw");
    ASSERT_EQ(redis.start(), 0);
    KeldAgentProcess agent;
    int agent_port = free_tcp_port();
    const std::string secret = "heartbeat-interface-secret-42";
    agent.set_configuration_center("local");
    agent.set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(agent_port) +
                           "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) +
                           "\n  password: " + agent.encrypt_field("agent-redis-pw") +
                           "\njwt:\n  secret: " + agent.encrypt_field(secret) + "\n");
    ASSERT_EQ(agent.start(), 0) << agent.output();

    TempDir dir;
    std::string path = dir.file("psgate.yaml");
    ASSERT_TRUE(write_file(path, psgate_yaml(agent, agent_port, agent.encrypt_field(secret), "10.20.30.40")));
    PsgateConfig config;
    ASSERT_EQ(config.load_config(path), 0);

    PsgateServer server(config);  // no workers: its load figure is 0
    PsgateClusterManager reporter(2, &server);
    ASSERT_EQ(reporter.start(), 0);
    EXPECT_EQ(reporter.start(), 0);  // once only
    // Plain HTTP to the agent on this host.
    EXPECT_EQ(reporter.report_url("heartbeat"),
              "http://127.0.0.1:" + std::to_string(agent_port) + "/v1/service/psgate/heartbeat");

    const std::string key = "PAAS:PSGATE:10.20.30.40";
    bool found = false;
    ASSERT_TRUE(wait_for([&] { return !redis.get(key, &found).empty() && found; }, 10000))
        << "status " << reporter.last_status() << "\n" << agent.output();
    EXPECT_EQ(reporter.last_status(), 200);
    json record = json::parse(redis.get(key, &found));
    const std::pair<const char *, const char *> expected[] = {
        {"service_name", "psgate"}, {"service_ip", "10.20.30.40"}, {"idc_id", "idc-9"},   {"local_http_ip", "127.0.0.1"},
        {"local_http_port", "7260"}, {"operator", "ct"},           {"payload", "0"},      {"addr", "10.20.30.40"},
        {"lan_addr", "10.0.0.8"},    {"addr_type", "1"},           {"tcp_port", "7261"}, {"node_type", "2"},
    };
    for (const auto &e : expected) EXPECT_EQ(record.value(e.first, std::string("<missing>")), e.second) << e.first;
    long long ttl = redis.ttl(key);
    EXPECT_GE(ttl, 10);
    EXPECT_LE(ttl, 15);

    // The next heartbeat follows about 6 s later and refreshes the record.
    int first = reporter.get_report_count();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return reporter.get_report_count() > first; }, 9000));
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(gap, 7500);
    EXPECT_GE(redis.ttl(key), 13);
    reporter.stop();
}

TEST(PsgateHeartbeat, ATokenUnderAnotherKeyIsRefused)
{
    RedisServer redis("agent-redis-pw");
    ASSERT_EQ(redis.start(), 0);
    KeldAgentProcess agent;
    int agent_port = free_tcp_port();
    agent.set_configuration_center("local");
    agent.set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(agent_port) +
                           "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) +
                           "\n  password: " + agent.encrypt_field("agent-redis-pw") +
                           "\njwt:\n  secret: " + agent.encrypt_field("the-agents-key") + "\n");
    ASSERT_EQ(agent.start(), 0) << agent.output();
    TempDir dir;
    std::string path = dir.file("psgate.yaml");
    ASSERT_TRUE(write_file(path, psgate_yaml(agent, agent_port, agent.encrypt_field("another-key"), "10.20.30.41")));
    PsgateConfig config;
    ASSERT_EQ(config.load_config(path), 0);
    PsgateServer server(config);
    PsgateClusterManager reporter(2, &server);
    ASSERT_EQ(reporter.start(), 0);
    // The agent answers the post (with its refusal code) but keeps nothing.
    ASSERT_TRUE(wait_for([&] { return reporter.get_report_count() > 0; }, 10000));
    bool found = true;
    redis.get("PAAS:PSGATE:10.20.30.41", &found);
    EXPECT_FALSE(found);
    reporter.stop();
}

TEST(PsgateHeartbeat, AnAgentElsewhereIsReachedOverHttps)
{
    TempDir dir;
    std::string path = dir.file("psgate.yaml");
    int port = free_tcp_port();
    ASSERT_TRUE(write_file(path, "configuration_center: local\nagent_api_service:\n  agent_service_ip: 127.0.0.2\n"
                                 "  agent_service_port: " + std::to_string(port) + "\n"));
    PsgateConfig config;
    ASSERT_EQ(config.load_config(path), 0);
    PsgateServer server(config);
    PsgateClusterManager reporter(2, &server);
    ASSERT_EQ(reporter.start(), 0);
    EXPECT_EQ(reporter.report_url("heartbeat"), "https://127.0.0.2:" + std::to_string(port) + "/v1/service/psgate/heartbeat");
    reporter.stop();
}

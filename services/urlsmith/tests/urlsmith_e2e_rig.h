// The local-mode rig of urlsmith's end-to-end tests: a real Redis, the real
// key agent (its API taking the registrations of the media server kinds a
// test names), the real playhub registered through the agent, and the real
// urlsmith reading the registrations, with the first-level protocol map a
// test gives.  One secret serves the interface and the stream keys, as
// local mode has it.  Each start step asserts; a caller checks
// HasFatalFailure() after it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(URLSMITH_BINARY) || !defined(PLAYHUB_BINARY)
#error "the programs urlsmith and playhub must be named"
#endif

namespace urlsmith_e2e {

inline const std::string kSecret = "e2e-local-mode-secret-0123456789";
inline const std::string kRedisPassword = "e2e-redis-pw";
inline const std::string kIdc = "idc-e2e";

inline std::string bearer()
{
    std::string t;
    svc::utils::JwtCreateToken(kSecret, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 120)}}, t);
    return "Bearer " + t;
}

struct Rig {
    qorv::test::RedisServer *redis = nullptr;
    qorv::test::KeldAgentProcess *agent = nullptr;
    qorv::test::TempDir *dir = nullptr;
    qorv::test::ChildProcess *playhub = nullptr;
    qorv::test::ChildProcess *urlsmith = nullptr;
    int agentPort = 0, httpPort = 0, rtmpPort = 0, rtspPort = 0, apiPort = 0;

    Rig() = default;
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
    ~Rig()
    {
        delete urlsmith;
        delete playhub;
        delete agent;
        delete redis;
        delete dir;
    }

    // `kinds` is the agent's media_server_kinds list, e.g.
    // "[playhub, psgate, devgate]".
    void start_redis_and_agent(const std::string &kinds)
    {
        redis = new qorv::test::RedisServer(kRedisPassword);
        ASSERT_EQ(redis->start(), 0);
        agent = new qorv::test::KeldAgentProcess();
        agentPort = qorv::test::free_tcp_port();
        agent->set_configuration_center("local");
        agent->set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                std::to_string(agentPort) + "\n  media_server_kinds: " + kinds +
                                "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) +
                                "\n  password: " + agent->encrypt_field(kRedisPassword) +
                                "\njwt:\n  secret: " + agent->encrypt_field(kSecret) + "\n");
        ASSERT_EQ(agent->start(), 0) << agent->output();
        dir = new qorv::test::TempDir();
    }

    // Waits until the agent wrote the registration `key` into Redis.
    // Up to 20 s: the registrant's output wakes the pump early, so the
    // bound is the clock's, not a count of pumps.
    bool wait_registration(const std::string &key, qorv::test::ChildProcess &registrant)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool found = false;
        for (;;) {
            redis->get(key, &found);
            if (found || std::chrono::steady_clock::now() >= end) return found;
            registrant.pump(50);
        }
    }

    void start_playhub()
    {
        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = agent->socket_path();
        o.stream_field = o.iface_field = agent->encrypt_field(kSecret);
        o.short_tokens = true;
        o.log_dir = dir->file("logs");
        o.hub_keys = "  service_name: playhub\n  idc_id: " + kIdc + "\n";
        o.sections = "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
                     std::to_string(agentPort) + "\n" + "redis_address:\n  ip: 127.0.0.1\n  port: " +
                     std::to_string(redis->port()) + "\n  passwd: \"" + agent->encrypt_field(kRedisPassword) + "\"\n";
        // Serving once it says so: its control API and the player listeners
        // are up.
        std::unique_ptr<qorv::test::ChildProcess> started;
        qorv::test::start_local_playhub(started, *dir, o);
        playhub = started.release();
        if (::testing::Test::HasFatalFailure()) return;
        httpPort = o.http_port;
        rtmpPort = o.rtmp_port;
        rtspPort = o.rtsp_port;
        // playhub's own registration through the agent.
        ASSERT_TRUE(wait_registration("PAAS:PLAYHUB:127.0.0.1", *playhub)) << playhub->out() << agent->output();
    }

    // `firstLevel` is the assign_first_level_protocols list.
    void start_urlsmith(const std::string &firstLevel)
    {
        apiPort = qorv::test::free_tcp_port();
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: " + dir->file("urlsmith-logs") + "}\n"
                        "keld_agent: {sock: " + agent->socket_path() + "}\n"
                        "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(apiPort) + "}\n"
                        "redis: {ip: 127.0.0.1, port: " + std::to_string(redis->port()) + ", password: '" +
                        agent->encrypt_field(kRedisPassword) + "'}\n"
                        "jwt: {secret: '" + agent->encrypt_field(kSecret) + "'}\n"
                        "url: {expire_seconds: 600, enable_short_token: true, enable_local_create_url: true}\n"
                        "assign_first_level_protocols: " + firstLevel + "\n"
                        "assign_second_level_protocols: [{protocol: RTMP, duv: PLAYHUB}, {protocol: RTSP, duv: PLAYHUB}]\n";
        ASSERT_TRUE(qorv::test::write_file(dir->file("urlsmith.yaml"), y));
        qorv::test::ReadySignal ready;
        qorv::test::ChildOptions o;
        o.cwd = dir->path();
        o.env.push_back(ready.env());
        urlsmith = new qorv::test::ChildProcess({URLSMITH_BINARY, "-c", dir->file("urlsmith.yaml")}, o);
        ASSERT_EQ(ready.wait(*urlsmith), qorv::test::StartWait::Ready) << urlsmith->out();
    }

    std::string urlsmith_log() const { return qorv::test::read_file(dir->file("urlsmith-logs/urlsmith.log")); }

    // A live URL of the device's channel 1 for a player of `protocol`.
    nlohmann::json live(const std::string &device, const std::string &protocol, const std::string &viewer,
                        const std::string &accessProtocol) const
    {
        nlohmann::json body = {{"device_id", device},        {"channel_id", 1},        {"access_protocol", accessProtocol},
                               {"protocol_type", protocol}, {"stream_uuid", viewer}, {"idc_id", kIdc}};
        httplib::Client c("127.0.0.1", apiPort);
        c.set_read_timeout(40, 0);
        auto res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", bearer()}}, body.dump(),
                          "application/json");
        EXPECT_TRUE(res);
        return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
    }
};

}  // namespace urlsmith_e2e

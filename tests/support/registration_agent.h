// The real key agent taking the media servers' registrations: its API on a
// free port, the registrations kept in a real Redis, and the wait for a
// server's registration record there.
//
//     RegistrationAgent reg{"redis-pass"};
//     ASSERT_EQ(reg.start("interface-key"), 0) << reg.agent.output();
//     ... the server's file names reg.agent.socket_path() and reg.api_port ...
//     nlohmann::json rec = reg.wait_record(server, "PAAS:DEVGATE:127.0.0.3", 30000);
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace qorv::test {

struct RegistrationAgent {
    RedisServer redis;
    KeldAgentProcess agent;
    int api_port = 0;

    explicit RegistrationAgent(const std::string &redis_password) : redis(redis_password) {}

    // Redis, then the agent serving its API under `interface_key`: 0, or -1.
    int start(const std::string &interface_key)
    {
        if (redis.start() != 0) return -1;
        api_port = free_tcp_port();
        agent.serve_api(api_port, redis.port(), redis.password(), interface_key);
        return agent.start();
    }

    // The record under `key` once it is in Redis, the server's output read
    // meanwhile; null when none came within `limit_ms`, and the record's
    // text as a string when it is no JSON object.
    nlohmann::json wait_record(ChildProcess &server, const std::string &key, int limit_ms)
    {
        bool found = wait_for(
            [&] {
                server.pump(0);
                bool in = false;
                redis.get(key, &in);
                return in;
            },
            limit_ms, 100);
        if (!found) return nullptr;
        const std::string text = redis.get(key);
        nlohmann::json rec = nlohmann::json::parse(text, nullptr, false);
        return rec.is_object() ? rec : nlohmann::json(text);
    }
};

}  // namespace qorv::test

// The peers an extgate program needs (key agent, Redis, RabbitMQ), its
// configuration file for them, and the interface bearer token its HTTP
// API checks.  A test program makes one Peers for all its cases.
//
// Threads: everything here is used by the test's own thread.
#pragma once

#include <httplib.h>
#include <json/json.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "platform/jwt_helper.h"
#include "service/gateway_utils.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace extgate_test {

inline const char kInterfaceSecret[] = "extgate-interface-secret";
inline const char kStreamSecret[] = "extgate-stream-secret";

struct Peers {
    qorv::test::KeldAgentProcess agent;
    qorv::test::RedisServer redis{"redis-pw"};
    qorv::test::RabbitMqServer mq;

    int start()
    {
        if (agent.start() != 0) return -1;
        if (redis.start() != 0) return -2;
        if (mq.start() != 0) return -3;
        return 0;
    }
};

// A local-mode configuration on free ports with the ONVIF driver on.
struct ProgramConfig {
    int api_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    bool onvif = true;

    std::string text(Peers &p) const
    {
        return "configuration_center: local\n"
               "log:\n  level: 2\n"
               "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
               std::to_string(api_port) + "\nunix:\n  addr: " + p.agent.socket_path() + "\nrabbitmq:\n  ip: " +
               p.mq.host() + "\n  port: " + std::to_string(p.mq.port()) + "\n  username: " + p.mq.user() +
               "\n  password: \"" + p.agent.encrypt_field(p.mq.password()) +
               "\"\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(p.redis.port()) + "\n  password: \"" +
               p.agent.encrypt_field(p.redis.password()) + "\"\n" + "jwt_interface:\n  cur_passwd: \"" +
               p.agent.encrypt_field(kInterfaceSecret) + "\"\njwt_stream:\n  cur_passwd: \"" +
               p.agent.encrypt_field(kStreamSecret) +
               "\"\nalertdesk:\n  addr: 127.0.0.1:1\nfleetreg:\n  addr: 127.0.0.1:1\n"
               "host:\n  net_card: lo\n  service_name: extgate\n"
               "tolm:\n  wan_addr: 127.0.0.1\n  listening_ip: 127.0.0.1\n  tolm_port: " +
               std::to_string(tolm_port) +
               "\naccess_protocol:\n  enable_quanlo_xdq: false\n  enable_onvif: " + (onvif ? "true" : "false") + "\n";
    }

    std::string write(const qorv::test::TempDir &dir, Peers &p) const
    {
        std::string path = dir.file("extgate.yaml");
        std::ofstream(path) << text(p);
        return path;
    }
};

inline std::string bearer()
{
    std::string claims = "{\"expire_time\":" + std::to_string((long long)time(nullptr) + 60) + "}";
    char *t = ::generate_jwt_token(0, claims.c_str(), kInterfaceSecret, (int)strlen(kInterfaceSecret));
    std::string s = t ? t : "";
    ::jwt_token_free(t);
    return "Bearer " + s;
}

// POSTs `body` with the bearer; a null value when nothing answered.
inline Json::Value post_json(httplib::Client &http, const std::string &path, const std::string &body)
{
    httplib::Headers h = {{"Authorization", bearer()}};
    auto r = http.Post(path, h, body, "application/json");
    if (!r) return Json::Value();
    return extgate::reader_string_to_json(r->body);
}

// Waits until the gateway's device hash says `status`.
inline bool wait_status(Peers &p, const std::string &device_id, const std::string &status, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        qorv::test::RedisTestReply r = p.redis.command({"HGET", "QORV:" + device_id, "device_status"});
        if (r.ok && r.str == status) return true;
        usleep(50 * 1000);
    }
    return false;
}

}  // namespace extgate_test

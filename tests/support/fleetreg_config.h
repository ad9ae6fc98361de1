// The registry program's file as the tests run it: local mode, its API on
// 127.0.0.1, its peers (MariaDB, Redis, RabbitMQ) on the test's own
// servers, every password and the interface key sealed by the key agent.
#pragma once

#include <string>
#include <utility>

#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"

namespace qorv::test {

struct FleetregFile {
    // `interface_key`: the bearer key of its API, in clear; `port`: its API's.
    FleetregFile(const KeldAgentProcess &agent_, const MariaDbServer &db_, const RedisServer &redis_,
                 const RabbitMqServer &mq_, std::string interface_key_, int port_, std::string log_dir_)
        : agent(&agent_),
          db(&db_),
          redis(&redis_),
          mq(&mq_),
          interface_key(std::move(interface_key_)),
          port(port_),
          log_dir(std::move(log_dir_))
    {
    }

    const KeldAgentProcess *agent;
    const MariaDbServer *db;
    const RedisServer *redis;
    const RabbitMqServer *mq;
    std::string interface_key;
    int port;
    std::string log_dir;
    int log_level = 1;
    std::string extra;  // further top-level sections, as YAML text
};

inline std::string fleetreg_yaml(const FleetregFile &f)
{
    const KeldAgentProcess &a = *f.agent;
    return "configuration_center: local\n"
           "log:\n  level: " + std::to_string(f.log_level) + "\n  path: " + f.log_dir + "\n"
           "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(f.port) + "\n"
           "keld_agent:\n  sock: " + a.socket_path() + "\n"
           "mysql:\n  username: " + f.db->user() + "\n  password: " + a.encrypt_field(f.db->password()) +
           "\n  ip: 127.0.0.1\n  port: " + std::to_string(f.db->port()) + "\n  dbname: " + f.db->database() + "\n"
           "redis:\n  password: " + a.encrypt_field(f.redis->password()) + "\n  ip: 127.0.0.1\n  port: " +
           std::to_string(f.redis->port()) + "\n"
           "rabbitmq:\n  username: " + f.mq->user() + "\n  password: " + a.encrypt_field(f.mq->password()) +
           "\n  ip: 127.0.0.1\n  port: " + std::to_string(f.mq->port()) + "\n"
           "jwt:\n  secret: " + a.encrypt_field(f.interface_key) + "\n" + f.extra;
}

}  // namespace qorv::test

// The gateway's real peers for one test program: a key agent (the real one
// or the fake, as the program needs), Redis, RabbitMQ and MariaDB, started
// once for the suite and stopped after its last case; and the
// configuration-centre namespaces the gateway reads, filled from one record.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_config_center.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace federator_test {

template <class Agent>
struct Peers {
    Agent agent;
    qorv::test::RedisServer redis{"redis-" + qorv::test::random_text(10)};
    qorv::test::RabbitMqServer mq;
    qorv::test::MariaDbServer db{"federator_test", "federator"};
};

// A suite whose cases share the peers (`peers`, started in order: the agent,
// Redis, RabbitMQ, MariaDB; stopped the other way round).
template <class Agent>
class PeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        peers = new Peers<Agent>();
        ASSERT_EQ(peers->agent.start(), 0);
        ASSERT_EQ(peers->redis.start(), 0);
        ASSERT_EQ(peers->mq.start(), 0);
        ASSERT_EQ(peers->db.start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete peers;
        peers = nullptr;
    }
    static inline Peers<Agent> *peers = nullptr;
};

// What the centre's namespaces hold; the secrets as the agent's encrypted
// fields ("": the key is left out).
struct CentreSettings {
    std::string db_name, db_user, db_password, db_addr, db_port;
    std::string redis_auth, redis_addr, redis_port;
    std::string mq_user, mq_password, mq_addr, mq_port;
    std::string key_current, key_old;
    std::string fleetreg;       // the registry's address
    std::string alertdesk;      // the alarm service's address (not served when empty)
    std::string sip_server_id;  // the lower platforms' SIP server id
};

// The gateway's seven namespaces (the names its configuration lists).
inline void serve_namespaces(qorv::test::FakeConfigCenter &centre, const CentreSettings &c)
{
    centre.set_namespace("mysql", {{"dbname", c.db_name}});
    centre.set_namespace("paas.mysql", {{"paas.mysql.user", c.db_user},
                                        {"paas.mysql.password", c.db_password},
                                        {"paas.mysql.addr", c.db_addr},
                                        {"paas.mysql.port", c.db_port}});
    centre.set_namespace("paas.redis", {{"paas.redis.auth", c.redis_auth},
                                        {"paas.redis.addr", c.redis_addr},
                                        {"paas.redis.port", c.redis_port}});
    qorv::test::FakeConfigCenter::Properties mq{{"global.rabbitmq.device.user", c.mq_user}};
    if (!c.mq_password.empty()) mq.emplace_back("global.rabbitmq.device.password", c.mq_password);
    mq.emplace_back("global.rabbitmq.device.addr", c.mq_addr);
    mq.emplace_back("global.rabbitmq.device.port", c.mq_port);
    centre.set_namespace("global.rabbitmq.device", mq);
    centre.set_namespace("global.jwt.interface", {{"global.jwt.interface.secret.current", c.key_current},
                                                  {"global.jwt.interface.secret.old", c.key_old}});
    qorv::test::FakeConfigCenter::Properties elb{{"global.elb.inside.fleetreg", c.fleetreg}};
    if (!c.alertdesk.empty()) elb.emplace_back("global.elb.inside.alertdesk", c.alertdesk);
    centre.set_namespace("global.elb.inside", elb);
    centre.set_namespace("global.device.access", {{"access.gb28181.down.platform.sip_server_id", c.sip_server_id}});
}

}  // namespace federator_test

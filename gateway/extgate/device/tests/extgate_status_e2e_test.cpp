// The device-status road of the extgate program, with real peers only: the
// program's health record makes the real fleetreg find the instance, a
// camera (the fake ONVIF camera) added to the registry is assigned to it,
// the program logs the camera in and announces it -- "device.status.login"
// on the real RabbitMQ and the device hash in the real Redis, with the
// gateway's own address -- and reports the camera's motion alarms to the
// real alertdesk, which publishes them.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <string>

#include "service/gateway_utils.h"
#include "service/peer_call.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

namespace {

const std::string kSecret = "extgate-e2e-interface-secret-00001";

TEST(ExtgateStatusE2e, CameraAssignedByTheRegistryIsAnnouncedAndRecorded)
{
    TempDir dir("extgate-status-e2e");
    KeldAgentProcess agent;
    ASSERT_EQ(agent.set_master_key("mk-e2e", "0123456789abcdef0123456789abcdef"), 0);
    ASSERT_EQ(agent.start(), 0) << agent.output();
    RedisServer redis("e2e-redis-pw");
    ASSERT_EQ(redis.start(), 0);
    RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    MariaDbServer db("extgate_e2e", "fleetreg");
    ASSERT_EQ(db.start(), 0);
    MariaDbServer alarmDb("alertdesk", "alertdesk");
    ASSERT_EQ(alarmDb.start(), 0);
    FakeOnvifOptions camOpt;
    camOpt.password = "cam-e2e-pw";
    FakeOnvifCamera cam(camOpt);
    ASSERT_TRUE(cam.ready()) << cam.error();

    AmqpTestClient reader;
    ASSERT_TRUE(reader.open(mq));
    ASSERT_TRUE(reader.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(reader.queue("e2e_status_q", "device.status.exchange", "device.status.#"));
    ASSERT_TRUE(reader.exchange("device.alarm.exchange", "topic"));
    ASSERT_TRUE(reader.queue("e2e_alarm_q", "device.alarm.exchange", "device.alarm.#"));

    const int registryPort = free_tcp_port();
    const int apiPort = free_tcp_port();
    const int tolmPort = free_tcp_port();
    const std::string redisField = agent.encrypt_field(redis.password());
    const std::string secretField = agent.encrypt_field(kSecret);

    // The alarm service.
    const int alarmPort = free_tcp_port();
    {
        YAML::Node y = YAML::LoadFile(source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
        y["log"]["path"] = dir.file("adlogs");
        y["keld_agent"]["sock"] = agent.socket_path();
        y["api_service"]["listening_ip"] = "127.0.0.1";
        y["api_service"]["listening_port"] = alarmPort;
        y["mysql"]["username"] = alarmDb.user();
        y["mysql"]["password"] = agent.encrypt_field(alarmDb.password());
        y["mysql"]["port"] = alarmDb.port();
        y["mysql"]["dbname"] = alarmDb.database();
        y["rabbitmq"]["username"] = mq.user();
        y["rabbitmq"]["password"] = agent.encrypt_field(mq.password());
        y["rabbitmq"]["port"] = mq.port();
        y["rabbitmq"]["tls"] = false;
        y["jwt"]["secret"] = secretField;
        YAML::Emitter out;
        out << y;
        ASSERT_TRUE(write_file(dir.file("alertdesk.yaml"), std::string(out.c_str()) + "\n"));
    }
    ChildProcess alertdesk({ALERTDESK_BINARY, "-c", dir.file("alertdesk.yaml"), "-v", "2", "-logtostderr"});
    ASSERT_TRUE(alertdesk.wait_output("API service started successfully", 60000)) << alertdesk.out();

    // The gateway.
    const std::string gw =
        "configuration_center: local\nlog:\n  level: 2\n"
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(apiPort) +
        "\nunix:\n  addr: " + agent.socket_path() +
        "\nrabbitmq:\n  ip: 127.0.0.1\n  port: " + std::to_string(mq.port()) + "\n  username: " + mq.user() +
        "\n  password: \"" + agent.encrypt_field(mq.password()) + "\"\n"
        "redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n  password: \"" + redisField + "\"\n"
        "jwt_interface:\n  cur_passwd: \"" + secretField + "\"\n"
        "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field("extgate-e2e-stream-secret") + "\"\n"
        "alertdesk:\n  addr: 127.0.0.1:" + std::to_string(alarmPort) + "\nfleetreg:\n  addr: 127.0.0.1:" + std::to_string(registryPort) + "\n"
        "host:\n  net_card: lo\n  service_name: extgate\n  jwt_timeout: 60\n"
        "tolm:\n  wan_addr: 127.0.0.1\n  listening_ip: 127.0.0.1\n  tolm_port: " + std::to_string(tolmPort) + "\n"
        "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " + std::to_string(free_tcp_port()) +
        "\naccess_protocol:\n  enable_quanlo_xdq: false\n  enable_onvif: true\n";
    ASSERT_TRUE(write_file(dir.file("extgate.yaml"), gw));
    ReadySignal ready;
    ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess extgate({EXTGATE_BINARY, "-c", dir.file("extgate.yaml")}, o);
    ASSERT_EQ(ready.wait(extgate), StartWait::Ready) << extgate.out();

    // Its health record, written by the ONVIF driver's registration.
    bool found = false;
    ASSERT_TRUE(wait_for([&] { return !redis.get("PAAS:GBSIGNAL:ONVIF:127.0.0.1", &found).empty() && found; }, 30000))
        << extgate.out();

    // The registry, whose first scan finds the instance.
    const std::string fr =
        "configuration_center: local\nlog:\n  level: 1\n  path: " + dir.path() + "/frlog\n"
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(registryPort) + "\n"
        "keld_agent:\n  sock: " + agent.socket_path() + "\n"
        "mysql:\n  username: " + db.user() + "\n  password: " + agent.encrypt_field(db.password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(db.port()) + "\n  dbname: " + db.database() + "\n"
        "redis:\n  password: " + redisField + "\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n"
        "rabbitmq:\n  username: " + mq.user() + "\n  password: " + agent.encrypt_field(mq.password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(mq.port()) + "\n"
        "jwt:\n  secret: " + secretField + "\naccess_ability:\n  third_device: true\n";
    ASSERT_TRUE(write_file(dir.file("fleetreg.yaml"), fr));
    ChildProcess registry({FLEETREG_BINARY, "-c", dir.file("fleetreg.yaml")});
    ASSERT_TRUE(registry.wait_output("LaunchTime:", 60000)) << registry.out();
    const size_t first = registry.out().find("LaunchTime:");
    ASSERT_TRUE(registry.wait_output("LaunchTime:", 60000, first + 1)) << registry.out();

    // The camera, added to the registry as device management adds it.
    extgate::PeerPost add;
    add.host = "127.0.0.1";
    add.port = registryPort;
    add.path = "/v1/paas/fleetreg/third_device/add/cam-e2e";
    add.body = "{\"username\":\"admin\",\"password\":\"cam-e2e-pw\",\"device_ip\":\"127.0.0.1\",\"device_port\":" +
               std::to_string(cam.port()) + ",\"access_protocol\":\"Onvif\"}";
    add.authorization = extgate::MakeInterfaceBearer(kSecret, "unitdesk", 60);
    Brakmont::Kirnet::HttpResponsePtr resp;
    int code = 0;
    // The registry serves before its first scan of the records has ended:
    // until then it knows no instance (1011) and the add is asked again.
    ASSERT_TRUE(wait_for(
        [&] {
            if (extgate::PostJson(add, resp) != 0) return false;
            code = extgate::reader_string_to_json(resp->body)["code"].asInt();
            return code != 1011;
        },
        30000))
        << registry.out();
    ASSERT_EQ(code, 1000) << resp->body << registry.out();

    // The login notice, then the device hash.
    Json::Value login;
    ASSERT_TRUE(wait_for(
        [&] {
            auto got = reader.get("e2e_status_q", std::chrono::milliseconds(200));
            if (!got || got->routing_key != "device.status.login") return false;
            login = extgate::reader_string_to_json(got->body);
            return true;
        },
        90000))
        << extgate.out();
    EXPECT_EQ(login["message_source"].asString(), "extgate");
    EXPECT_EQ(login["data"]["method"].asString(), "login");
    EXPECT_EQ(login["data"]["param"]["device_id"].asString(), "cam-e2e");
    ASSERT_TRUE(wait_for([&] { return redis.command({"HGET", "QORV:cam-e2e", "device_status"}).str == "1"; }, 10000));
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "das_ip"}).str, "127.0.0.1");
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "das_port"}).str, std::to_string(apiPort));
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "access_protocol"}).str, "Onvif");
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "das_support_tolm"}).str, "1");
    // The camera's motion, pulled from its pull point, reaches alertdesk,
    // which takes it and publishes it.
    auto alarm = reader.get("e2e_alarm_q", std::chrono::seconds(60));
    ASSERT_TRUE(alarm) << extgate.out() << alertdesk.out();
    Json::Value a = extgate::reader_string_to_json(alarm->body);
    EXPECT_EQ(a["data"]["device_id"].asString(), "cam-e2e") << alarm->body;
    EXPECT_EQ(a["data"]["alarm_uuid"].asString().rfind("cam-e2e_0_", 0), 0u) << alarm->body;
    EXPECT_EQ(extgate.out().find("report alarm failed"), std::string::npos) << extgate.out();

    // Redis stops answering for a while: the program goes on (a failed
    // reconnect used to be a FATAL line, which ends the process), and its
    // health record is written again once Redis answers.
    const size_t mark = extgate.out().size();
    redis.suspend();
    // Held until the reconnect, too, has failed, and the next tick came.
    const bool reconnectFailed = extgate.wait_output("connect redis server fail.", 60000, mark);
    const size_t mark2 = extgate.out().size();
    const bool nextTick = reconnectFailed && extgate.wait_output("redis report health failed", 60000, mark2);
    redis.resume();
    ASSERT_TRUE(reconnectFailed) << extgate.out().substr(mark);
    EXPECT_TRUE(nextTick) << extgate.out().substr(mark);
    EXPECT_TRUE(extgate.running());
    redis.command({"DEL", "PAAS:GBSIGNAL:ONVIF:127.0.0.1"});
    ASSERT_TRUE(wait_for([&] { return !redis.get("PAAS:GBSIGNAL:ONVIF:127.0.0.1", &found).empty() && found; }, 30000))
        << extgate.out().substr(mark);
    EXPECT_TRUE(extgate.running());

    // Redis comes back without its data (as after a restart without
    // persistence): the camera's hash is written again, still online.
    redis.command({"FLUSHALL"});
    redis.command({"CLIENT", "KILL", "TYPE", "normal"});
    ASSERT_TRUE(wait_for([&] { return redis.command({"HGET", "QORV:cam-e2e", "device_status"}).str == "1"; }, 30000))
        << extgate.out().substr(mark);
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "das_port"}).str, std::to_string(apiPort));

    // Redis restarts: a new, empty server on the same port, every
    // connection gone, refused while it is down.  A second camera is
    // removed from the gateway meanwhile.  Right after, the records are
    // right again: the online camera's hash back online with its address,
    // the removed camera offline, the health record back.
    auto inner = [&](const std::string &id, const std::string &body) {
        extgate::PeerPost p;
        p.host = "127.0.0.1";
        p.port = apiPort;
        p.path = "/v1/paas/inner/access_service/send_cmd/" + id;
        p.body = body;
        p.authorization = extgate::MakeInterfaceBearer(kSecret, "fleetreg", 60);
        Brakmont::Kirnet::HttpResponsePtr r;
        if (extgate::PostJson(p, r) != 0 || !r) return -1;
        Json::Value v = extgate::reader_string_to_json(r->body)["error"]["errorcode"];
        return v.isIntegral() ? v.asInt() : -1;
    };
    ASSERT_EQ(inner("cam-e2e-2", "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"Onvif\","
                                 "\"device_ip\":\"127.0.0.1\",\"device_port\":" +
                                     std::to_string(cam.port()) +
                                     ",\"username\":\"admin\",\"password\":\"cam-e2e-pw\"}}"),
              0);
    ASSERT_TRUE(wait_for([&] { return redis.command({"HGET", "QORV:cam-e2e-2", "device_status"}).str == "1"; }, 60000))
        << extgate.out().substr(mark);
    const size_t mark3 = extgate.out().size();
    ASSERT_EQ(redis.restart([&] {
        EXPECT_EQ(inner("cam-e2e-2", "{\"method\":\"del_device\",\"param\":{}}"), 0);
        // The gateway has tried to write the removal and found Redis gone.
        EXPECT_TRUE(extgate.wait_output("connect redis server fail.", 60000, mark3)) << extgate.out().substr(mark3);
    }),
              0);
    EXPECT_TRUE(wait_for(
        [&] {
            return redis.command({"HGET", "QORV:cam-e2e", "device_status"}).str == "1" &&
                   redis.command({"HGET", "QORV:cam-e2e-2", "device_status"}).str == "0" &&
                   !redis.get("PAAS:GBSIGNAL:ONVIF:127.0.0.1").empty();
        },
        30000))
        << "cam-e2e " << redis.command({"HGET", "QORV:cam-e2e", "device_status"}).str << ", cam-e2e-2 "
        << redis.command({"HGET", "QORV:cam-e2e-2", "device_status"}).str << extgate.out().substr(mark3);
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "das_port"}).str, std::to_string(apiPort));
    EXPECT_EQ(redis.command({"HGET", "QORV:cam-e2e", "access_protocol"}).str, "Onvif");
    EXPECT_TRUE(extgate.running());

    // No secret reaches the gateway's output.
    EXPECT_EQ(extgate.out().find("cam-e2e-pw"), std::string::npos);
    EXPECT_EQ(extgate.out().find(kSecret), std::string::npos);
}

}  // namespace

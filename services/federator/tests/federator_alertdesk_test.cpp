// The gateway's alarm client against the real alarm service: alertdesk
// (with a real MariaDB, RabbitMQ and key agent) accepts the report signed
// under the shared interface key and publishes it, and its refusals come
// back as failures naming both bodies.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "federator/config/config.h"
#include "federator/service/alertdeskclient/alertdesk_client.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSecret = "alarm-interface-key-" + qorv::test::random_text(12);

TEST(FederatorAlertdesk, ReportsReachTheRealAlarmService)
{
    qorv::test::TempDir dir("federator-alertdesk");
    qorv::test::KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0);
    qorv::test::MariaDbServer db("alertdesk", "alertdesk");
    ASSERT_EQ(db.start(), 0);
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
    const int port = qorv::test::free_tcp_port();
    y["log"]["path"] = dir.file("alertdesk-logs");
    y["log"]["level"] = 1;
    y["keld_agent"]["sock"] = agent.socket_path();
    y["api_service"]["listening_port"] = port;
    y["mysql"]["username"] = db.user();
    y["mysql"]["password"] = agent.encrypt_field(db.password());
    y["mysql"]["port"] = db.port();
    y["mysql"]["dbname"] = db.database();
    y["rabbitmq"]["username"] = mq.user();
    y["rabbitmq"]["password"] = agent.encrypt_field(mq.password());
    y["rabbitmq"]["port"] = mq.port();
    y["rabbitmq"]["tls"] = false;
    y["jwt"]["secret"] = agent.encrypt_field(kSecret);
    YAML::Emitter out;
    out << y;
    const std::string path = dir.file("alertdesk.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
    qorv::test::ChildOptions opt;
    opt.output = qorv::test::ChildOptions::Output::File;
    opt.output_file = dir.file("alertdesk.out");
    qorv::test::ChildProcess desk({ALERTDESK_BINARY, "-c", path, "-logtostderr"}, opt);
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return qorv::test::read_file(opt.output_file).find("API service started successfully") != std::string::npos; },
        60000))
        << qorv::test::read_file(opt.output_file);

    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(mq));
    ASSERT_TRUE(amqp.exchange("device.alarm.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("federator-alarms", "device.alarm.exchange", "#"));

    auto &c = federator::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll(kSecret, kSecret, kSecret);
    c.ConfigurationCenter = "local";
    c.PaasELBAddr = "127.0.0.1:" + std::to_string(port);

    federator::alertdeskclient::AlarmReportRequest a;
    a.param.device_id = "34020000001320000077";
    a.param.device_name = "Lobby";
    a.param.channel_type = "video_input";
    a.param.channel_id = 1;
    a.param.channel_name = "Door";
    a.param.alarm_type = "motion_detection";
    a.param.alarm_status = "pulse";
    a.param.alarm_time = "2024-01-05T08:03:00+08:00";
    a.param.alarm_uuid = "uuid-" + qorv::test::random_text(8);
    a.param.access_protocol = "GBCascadePlatform";
    auto &h = federator::alertdeskclient::GetAlertdeskHandler();
    svc::Error err = h.ReportAlarm(&a);
    ASSERT_TRUE(err.ok()) << err.text();
    auto got = amqp.get("federator-alarms", 20000ms);
    ASSERT_TRUE(got);
    json d = json::parse(got->body)["data"];
    EXPECT_EQ(d["device_id"], "34020000001320000077");
    EXPECT_EQ(d["alarm_uuid"], a.param.alarm_uuid);

    // Where the inner load balancer is not the alarm service (a local
    // set-up: paas_elb_addr is the registry's address), the alarm service's
    // own address takes the reports; without it they go to paas_elb_addr.
    c.PaasELBAddr = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    a.param.alarm_uuid = "uuid-" + qorv::test::random_text(8);
    EXPECT_TRUE(h.ReportAlarm(&a).failed());
    ASSERT_TRUE(federator::config::UnmarshalServiceConfig("alertdesk:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n", c)
                    .ok());
    EXPECT_EQ(c.Alertdesk.Addr, "127.0.0.1:" + std::to_string(port));
    a.param.alarm_uuid = "uuid-" + qorv::test::random_text(8);
    err = h.ReportAlarm(&a);
    ASSERT_TRUE(err.ok()) << err.text();
    got = amqp.get("federator-alarms", 20000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"]["alarm_uuid"], a.param.alarm_uuid);

    // The service refuses another method: a failure with both bodies.
    a.method = "alarm_reprt";
    err = h.ReportAlarm(&a);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text().rfind("ReportAlarm failed, url: http://127.0.0.1:", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("alarm_reprt"), std::string::npos);
    // A token under another key is not taken for a report.
    a.method = "alarm_report";
    c.JWTKeyInterface.SetAll("another-key", "another-key", "another-key");
    EXPECT_TRUE(h.ReportAlarm(&a).failed());
}

}  // namespace

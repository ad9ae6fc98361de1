// The gateway with the real device registry: fleetreg (real MariaDB, Redis,
// RabbitMQ and key agent) reads the gateway's service record from Redis and
// places a lower platform on it with the gateway's GB28181 server id; the
// gateway's registry client then reads the platform's settings and has its
// REGISTER digest checked; a resource upload asked of fleetreg reaches the
// platform through the gateway's inner route; the vendor platforms placed
// on the gateway's NvxPro record are listed with their logins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "federator/service/restful/api.h"
#include "federator/tests/test_driver.h"
#include "http_client/http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

namespace cfg = federator::config;
namespace driver = federator::driver;
using nlohmann::json;

// Runs the registry as a child process against real servers while this process plays the gateway,
// then drives traffic both ways. The test posts to the registry's HTTP routes, the gateway's
// client asks the registry for settings, digest checks and the platform list, and the registry
// calls back into the gateway's listener. Redis links the two: the gateway's service records must
// be there and must have been read by the registry before a platform can be placed. One secret,
// made afresh for each run, signs the requests on both sides.
const std::string kSecret = "fleetreg-interface-key-" + qorv::test::random_text(12);
const char *kGateway = "34020000002000000001";
const char *kPlatform = "34020000002000000201";
const std::string kPassword = "platform-pass-" + qorv::test::random_text(8);

TEST(FederatorFleetreg, RegistryPlacesAPlatformAndChecksItsDigest)
{
    qorv::test::TempDir dir("federator-fleetreg");
    qorv::test::KeldAgentProcess agent;
    ASSERT_EQ(agent.set_master_key("mk-fed", "0123456789abcdef0123456789abcdef"), 0);
    ASSERT_EQ(agent.start(), 0);
    qorv::test::MariaDbServer db("fleetreg_fed", "fleetreg");
    ASSERT_EQ(db.start(), 0);
    qorv::test::RedisServer redis("redis-pw-" + qorv::test::random_text(8));
    ASSERT_EQ(redis.start(), 0);
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);

    // The gateway in this process: its record in Redis and its inner route.
    const int apiPort = qorv::test::free_tcp_port();
    // Chosen before the registry runs, because the gateway's configuration and the registry's file
    // must both name the same port.
    const int fleetPort = qorv::test::free_tcp_port();
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.Reset();
    c.ConfigurationCenter = "local";
    c.Rabbitmq.UserName = mq.user();
    c.Rabbitmq.Password = mq.password();
    c.Rabbitmq.Host = "127.0.0.1";
    c.Rabbitmq.Port = mq.port();
    c.Redis.Host = "127.0.0.1";
    c.Redis.Port = redis.port();
    c.Redis.Password = redis.password();
    c.Mysql.UserName = db.user();
    c.Mysql.Password = db.password();
    c.Mysql.Host = db.host();
    c.Mysql.Port = db.port();
    c.Mysql.Name = db.database();
    c.Sip.GBID = kGateway;
    c.Sip.WanPort = 5061;
    c.Sip.APIListeningIP = "127.0.0.1";
    // This port goes into the service record, and the listener below is opened on the same one, so
    // the registry finds the inner route by reading Redis.
    c.Sip.APIListeningPort = apiPort;
    c.NvxPro.APIListeningIP = "127.0.0.1";
    c.NvxPro.APIListeningPort = qorv::test::free_tcp_port();
    c.LocalHost.LanIP = "127.0.0.1";
    c.LocalHost.WanIP = "127.0.0.1";
    c.ServiceParam.ReportFederatorInfoInterval = 300;
    c.Fleetreg.Addr = "127.0.0.1:" + std::to_string(fleetPort);
    // The same secret also goes into the registry's file, so each side can check the tokens that
    // the other one signs.
    c.JWTKeyInterface.SetAll(kSecret, kSecret, kSecret);
    c.JWTKeyInterface.Expire = 60;
    auto gb = std::make_shared<federator::test::TestDriver>();
    // Emptied first so that the test driver is the only one registered. The test keeps its own
    // pointer to it, to add a platform and read that platform's calls later.
    driver::ClearDriversForTest();
    driver::RegisterDriver(driver::kAccessGB28181, gb);
    ASSERT_TRUE(driver::Init().ok());
    ASSERT_TRUE(federator::restful::GetRestful()
                    .StartListener(federator::restful::RouteTable::kGB28181, "127.0.0.1", apiPort, false)
                    .ok());
    // One record is written for each access protocol, two in all, and both before the registry
    // starts; the wait for "Total:2" below counts on them.
    ASSERT_TRUE(driver::GetRedisClient()
                    ->ReportFEDERATORInfo(driver::ServiceRecordKey(driver::kAccessGB28181), 0, driver::kAccessGB28181)
                    .ok());
    // Kept because the platform list is asked for by this key further down.
    const std::string nvxKey = driver::ServiceRecordKey(driver::kAccessNvxPro);
    ASSERT_TRUE(driver::GetRedisClient()->ReportFEDERATORInfo(nvxKey, 0, driver::kAccessNvxPro).ok());

    // The registry.
    qorv::test::FleetregFile regfile(agent, db, redis, mq, kSecret, fleetPort, dir.path() + "/fleetreg-log");
    regfile.log_level = 0;
    std::string conf = qorv::test::fleetreg_yaml(regfile);
    const std::string path = dir.file("fleetreg.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, conf));
    qorv::test::ChildOptions opt;
    // Written to a file so that a failed wait below can show what the registry printed.
    opt.output = qorv::test::ChildOptions::Output::File;
    opt.output_file = dir.file("fleetreg.out");
    // Declared after the servers and the temporary directory, so it is destroyed before them and
    // the registry does not outlive what it uses.
    qorv::test::ChildProcess fleetreg({FLEETREG_BINARY, "-c", path}, opt);
    svc::config::JWTKeyConfig keys;
    keys.SetAll(kSecret, kSecret, kSecret);
    keys.Expire = 60;
    svc::http_client::HTTPClient client;
    client.keys = &keys;
    // The result of DoRequest is not looked at. When the call fails, reply is no object and an
    // empty one is returned, so value("code", 0) yields 0 and the caller sees a wrong code instead
    // of an exception.
    auto registry = [&](const std::string &route, const json &body) {
        json reply;
        client.DoRequest("POST", "http://127.0.0.1:" + std::to_string(fleetPort) + route, nullptr,
                         nlohmann::ordered_json::parse(body.dump()), &reply);
        return reply.is_object() ? reply : json::object();
    };
    // Polls for up to 60 seconds until the registry answers with code 1002. While nothing listens
    // yet, the code reads as 0 and the wait goes on.
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return registry("/v1/paas/fleetreg/device/get_device_info/none", json::object()).value("code", 0) == 1002; },
        60000))
        << qorv::test::read_file(opt.output_file) << qorv::test::read_file(dir.path() + "/fleetreg-log/fleetreg.log");
    const std::string fleetLog = dir.path() + "/fleetreg-log/fleetreg.log";
    // Answering HTTP is not enough: the registry must also have picked up both service records, or
    // there would be no gateway to place the platform on.
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return qorv::test::read_file(fleetLog).find("[ServiceMonitor]Start AccessServer Total:2") != std::string::npos; },
        60000))
        << qorv::test::read_file(fleetLog);

    // The registry places the platform on this gateway, read from its record.
    json added = registry(std::string("/v1/paas/fleetreg/cascaded_platform/add/") + kPlatform,
                          {{"sip_auth_password", kPassword},
                           {"platform_ip", "10.20.0.5"},
                           {"platform_port", 5060},
                           {"enable_auth", true},
                           {"stream_transport_mode", "TCP_PASSIVE"}});
    ASSERT_EQ(added.value("code", 0), 1000) << added.dump();
    // The request named no gateway. This id started as Sip.GBID, went into the Redis record and
    // was read from there by the registry.
    EXPECT_EQ(added["data"]["sip_server_id"], kGateway) << added.dump();

    auto &h = federator::fleetregclient::GetFleetregHandler();
    federator::fleetregclient::PlatformInfoRes info;
    svc::Error err = h.GetPlatformInfoFromFleetreg(kPlatform, info);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(info.stream_transport_mode, "TCP_PASSIVE");
    EXPECT_EQ(info.platform_ip, "10.20.0.5");
    EXPECT_EQ(info.platform_port, 5060);
    // An id that was never added. info still holds "TCP_PASSIVE" from the call before, and the
    // error shows that this old value is not taken for an answer.
    err = h.GetPlatformInfoFromFleetreg("34020000002000000299", info);
    EXPECT_EQ(err.text(), "transportMode empty");

    federator::fleetregclient::RegisterAuthRequest a;
    a.sip_server_ip = "127.0.0.1";
    a.sip_server_port = 5061;
    a.algorithm = "MD5";
    a.user_name = kPlatform;
    a.realm = "3402000000";
    a.uri = std::string("sip:") + kGateway + "@3402000000";
    a.nonce = qorv::test::random_text(16);
    a.access_protocol = driver::kAccessGB28181;
    // The request carries the digest but not the password, so the registry has to work the digest
    // out from the password stored when the platform was added.
    a.response = qorv::test::sip_digest_response("MD5", a.user_name, a.realm, kPassword, "REGISTER", a.uri, a.nonce);
    err = h.RegisterAuth(kPlatform, a);
    EXPECT_TRUE(err.ok()) << err.text();
    // Only the password differs from the accepted request, so the refusal can come from nothing
    // but the digest.
    a.response = qorv::test::sip_digest_response("MD5", a.user_name, a.realm, "forged", "REGISTER", a.uri, a.nonce);
    err = h.RegisterAuth(kPlatform, a);
    // Only the start of the text is compared, because the URL that follows contains a port that
    // changes from run to run.
    EXPECT_EQ(err.text().rfind("RegisterAuth failed, url: ", 0), 0u) << err.text();

    // A resource upload asked of the registry reaches the platform here.
    auto platform = gb->Add(kPlatform);
    json up = registry(std::string("/v1/paas/fleetreg/platform/update_resource/") + kPlatform,
                       {{"task_id", "task-7"}, {"access_protocol", driver::kAccessGB28181}});
    EXPECT_EQ(up.value("code", 0), 1000) << up.dump();
    // Comparing the whole list also proves that the upload arrived once and that no other call was
    // made on the platform.
    EXPECT_EQ(platform->Calls(), std::vector<std::string>{"UpdatePlatformResource(task-7)"});

    // The vendor platforms assigned to this gateway's NvxPro record, with
    // their login, as the NvxPro driver will read them.
    json third = registry("/v1/paas/fleetreg/third_device/add/nvx-1",
                          {{"access_protocol", driver::kAccessNvxPro},
                           {"username", "admin"},
                           {"password", "nvx-pass"},
                           {"device_ip", "10.30.0.9"},
                           {"device_port", 8443},
                           {"software_version", "v5"}});
    ASSERT_EQ(third.value("code", 0), 1000) << third.dump();
    federator::fleetregclient::getPlatformListResp list;
    err = h.GetPlatformList(nvxKey, list);
    ASSERT_TRUE(err.ok()) << err.text();
    // The platform added first was placed on the GB28181 record, so it must not appear under this
    // key. Asserted before the entry is read, since indexing an empty list is undefined.
    ASSERT_EQ(list.device_list.size(), 1u);
    EXPECT_EQ(list.device_list[0].device_id, "nvx-1");
    EXPECT_EQ(list.device_list[0].username, "admin");
    EXPECT_EQ(list.device_list[0].password, "nvx-pass");
    EXPECT_EQ(list.device_list[0].device_ip, "10.30.0.9");
    EXPECT_EQ(list.device_list[0].device_port, 8443);
    EXPECT_EQ(list.device_list[0].software_version, "v5");

    // The listener stops first, so that no request can come in and look for a driver that is
    // already gone.
    federator::restful::GetRestful().Stop();
    driver::ClearDriversForTest();
    // The services are held for the whole process, so they are dropped here before the servers
    // they talk to are destroyed on return.
    driver::SetServicesForTest(nullptr, nullptr, nullptr);
}

}  // namespace

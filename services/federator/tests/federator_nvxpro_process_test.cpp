// The gateway's vendor platform road as processes: the real `federator`
// (vendor driver switched on) and the real `fleetreg` (MariaDB, Redis,
// RabbitMQ, the key agent) with the fake NvxPro platform over HTTPS.  A
// platform added to the registry is handed to the gateway the registry
// found by its service record, logged in, kept alive, logged in again when
// the platform expires its session, announced on RabbitMQ; a resource
// login enters its 2,000 cameras (several pages, two domains, nested
// groups) into Redis and the gateway's table, so that they steer at once;
// a resource upload asked of the registry mirrors them into resource
// notices and Redis; camera and
// group events the platform posts to the callback the gateway registered
// become change notices, and an alarm the alarm service's report (reached,
// like the registry, through an nginx in front of both); removal at the registry logs it out and takes its
// cameras offline.  No platform password or session cookie reaches a log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "database/redis_pool.h"
#include "http_client/http_client.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_nvxpro.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "federator/tests/nvxpro_device_ids.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey = "nvx-interface-key-" + qorv::test::random_text(12);
const std::string kUser = "gateway";
const std::string kPassword = "Nvx-Pa55-" + qorv::test::random_text(10);
const char *kRecord = "PAAS:FEDERATOR:QUANLONVXPRO:127.0.0.1";
constexpr int kCameras = 2000;
constexpr int kPerPage = 500;

using federator::test::md5Hex;

std::string cameraCode(int i) { return "C" + std::to_string(i) + (i % 2 ? "#D1" : "#D2"); }

std::string allFilesIn(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) all += qorv::test::read_file(it->path().string());
    return all;
}

TEST(FederatorNvxProProcess, RegistryPlatformIsLoggedInMirroredAndRemoved)
{
    qorv::test::TempDir dir("federator-nvxpro");
    qorv::test::KeldAgentProcess agent;
    ASSERT_EQ(agent.set_master_key("mk-nvx", "0123456789abcdef0123456789abcdef"), 0);
    ASSERT_EQ(agent.start(), 0);
    qorv::test::MariaDbServer db("fleetreg_nvx", "fleetreg");
    ASSERT_EQ(db.start(), 0);
    qorv::test::RedisServer redis("redis-pw-" + qorv::test::random_text(8));
    ASSERT_EQ(redis.start(), 0);
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);

    // The platform: two domains, groups nested in the first, 2,000 cameras.
    qorv::test::FakeNvxPro fake(kUser, kPassword);
    ASSERT_EQ(fake.start(), 0);
    json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "north"}},
                                json{{"domainCode", "D2"}, {"domainName", "south"}}});
    std::map<std::string, json> groups{
        {"D1", json::array({json{{"groupCode", "G1"}, {"groupName", "hall"}, {"parentGroupCode", "0"}, {"domainCode", "D1"}},
                            json{{"groupCode", "G2"}, {"groupName", "gate"}, {"parentGroupCode", "G1"}, {"domainCode", "D1"}}})},
        {"D2", json::array({json{{"groupCode", "G3"}, {"groupName", "yard"}, {"parentGroupCode", "0"}, {"domainCode", "D2"}}})}};
    json cameras = json::array();
    for (int i = 1; i <= kCameras; ++i) {
        const bool d1 = i % 2;
        const std::string group = d1 ? (i % 3 ? "G1#D1" : "G2#D1") : "G3#D2";
        cameras.push_back({{"code", cameraCode(i)}, {"name", "cam " + std::to_string(i)}, {"deviceGroupCode", group},
                           {"parentCode", ""}, {"domainCode", d1 ? "D1" : "D2"}, {"type", 2}, {"status", 1},
                           {"deviceIP", "10.0.0.9"}});
    }
    fake.set_resources(domains, groups, cameras);
    // The platform's live URLs point at GStreamer's RTSP server.
    qorv::test::GstRtspServer gst({});
    ASSERT_TRUE(gst.ready()) << gst.error();
    fake.set_stream_url(gst.url("/h264"));

    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("nvxp-login", "device.status.exchange", "platform.status.login"));
    ASSERT_TRUE(amqp.queue("nvxp-logout", "device.status.exchange", "platform.status.logout"));
    ASSERT_TRUE(amqp.queue("nvxp-resource", "device.status.exchange", "platform.status.platform_resource_notice"));
    ASSERT_TRUE(amqp.queue("nvxp-devchg", "device.status.exchange", "platform.status.device_changed_notice"));
    ASSERT_TRUE(amqp.queue("nvxp-orgchg", "device.status.exchange", "platform.status.organization_changed_notice"));

    ASSERT_TRUE(amqp.exchange("device.alarm.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("nvxp-alarms", "device.alarm.exchange", "#"));

    // The alarm service, and the inner load balancer (nginx) through which
    // the gateway reaches it and the registry (one address in local mode).
    const int deskPort = qorv::test::free_tcp_port();
    YAML::Node dy = YAML::LoadFile(qorv::test::source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
    dy["log"]["path"] = dir.file("alertdesk-logs");
    dy["log"]["level"] = 1;
    dy["keld_agent"]["sock"] = agent.socket_path();
    dy["api_service"]["listening_port"] = deskPort;
    dy["mysql"]["username"] = db.user();
    dy["mysql"]["password"] = agent.encrypt_field(db.password());
    dy["mysql"]["port"] = db.port();
    dy["mysql"]["dbname"] = db.database();
    dy["rabbitmq"]["username"] = mq.user();
    dy["rabbitmq"]["password"] = agent.encrypt_field(mq.password());
    dy["rabbitmq"]["port"] = mq.port();
    dy["rabbitmq"]["tls"] = false;
    dy["jwt"]["secret"] = agent.encrypt_field(kKey);
    {
        YAML::Emitter out;
        out << dy;
        ASSERT_TRUE(qorv::test::write_file(dir.file("alertdesk.yaml"), std::string(out.c_str()) + "\n"));
    }
    qorv::test::ChildOptions dop;
    dop.output = qorv::test::ChildOptions::Output::File;
    dop.output_file = dir.file("alertdesk.out");
    qorv::test::ChildProcess desk({ALERTDESK_BINARY, "-c", dir.file("alertdesk.yaml"), "-logtostderr"}, dop);
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return qorv::test::read_file(dop.output_file).find("API service started successfully") != std::string::npos; },
        60000))
        << qorv::test::read_file(dop.output_file);

    const int fleetPort = qorv::test::free_tcp_port();
    const int elbPort = qorv::test::free_tcp_port();
    const std::string nginxConf =
        "daemon off; master_process off; worker_processes 1; pid " + dir.file("nginx.pid") + ";\n"
        "error_log " + dir.file("nginx-error.log") + " warn;\n"
        "events { worker_connections 256; }\n"
        "http { access_log off; client_body_temp_path " + dir.path() + "; proxy_temp_path " + dir.path() + ";\n"
        "  server { listen 127.0.0.1:" + std::to_string(elbPort) + ";\n"
        "    location /v1/paas/fleetreg/ { proxy_pass http://127.0.0.1:" + std::to_string(fleetPort) + "; }\n"
        "    location /v1/paas/alertdesk/ { proxy_pass http://127.0.0.1:" + std::to_string(deskPort) + "; } } }\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("nginx.conf"), nginxConf));
    qorv::test::ChildOptions nop;
    nop.output = qorv::test::ChildOptions::Output::File;
    nop.output_file = dir.file("nginx.out");
    qorv::test::ChildProcess elb({"/usr/sbin/nginx", "-p", dir.path(), "-c", dir.file("nginx.conf")}, nop);
    ASSERT_TRUE(qorv::test::wait_for([&] { return bool(httplib::Client("127.0.0.1", elbPort).Get("/")); }, 20000))
        << qorv::test::read_file(dir.file("nginx-error.log"));

    // The gateway, from its sample configuration.
    const int nvxPort = qorv::test::free_tcp_port();
    const int eventPort = qorv::test::free_tcp_port();
    YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/federator/conf/federator.yaml");
    y["log"]["path"] = dir.file("federator-logs");
    y["log"]["level"] = 0;
    y["keld_agent"]["sock"] = agent.socket_path();
    y["paas_elb_addr"] = "127.0.0.1:" + std::to_string(elbPort);
    y["fleetreg"]["addr"] = "127.0.0.1:" + std::to_string(elbPort);
    const int sipPort = qorv::test::free_udp_tcp_port();
    y["sip_config"]["lan_port"] = sipPort;
    y["sip_config"]["online_port"] = sipPort;
    y["sip_config"]["wan_port"] = qorv::test::free_udp_tcp_port();
    y["sip_config"]["api_listening_port"] = qorv::test::free_tcp_port();
    y["service_param"]["enable_nvxpro"] = true;
    y["service_param"]["enbale_gb28181"] = false;
    y["service_param"]["report_federator_info_interval"] = 1;
    y["service_param"]["check_platform_status_interval"] = 1;
    y["nvxpro"]["api_listening_port"] = nvxPort;
    y["nvxpro"]["event_listening_port"] = eventPort;
    y["nvxpro"]["user_keepalive_interval"] = 1;
    y["nvxpro"]["per_query_devices_num"] = kPerPage;
    y["nvxpro"]["ca_cert_file"] = fake.ca_file();
    y["rabbitmq"]["username"] = mq.user();
    y["rabbitmq"]["password"] = agent.encrypt_field(mq.password());
    y["rabbitmq"]["port"] = mq.port();
    y["redis"]["password"] = agent.encrypt_field(redis.password());
    y["redis"]["port"] = redis.port();
    y["mysql"]["username"] = db.user();
    y["mysql"]["password"] = agent.encrypt_field(db.password());
    y["mysql"]["ip"] = db.host();
    y["mysql"]["port"] = db.port();
    y["mysql"]["dbname"] = db.database();
    y["jwt"]["secret"] = agent.encrypt_field(kKey);
    {
        YAML::Emitter out;
        out << y;
        ASSERT_TRUE(qorv::test::write_file(dir.file("federator.yaml"), std::string(out.c_str()) + "\n"));
    }
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions fo;
    fo.env.push_back(ready.env());
    fo.output = qorv::test::ChildOptions::Output::File;
    fo.output_file = dir.file("federator.out");
    qorv::test::ChildProcess federator({FEDERATOR_BINARY, "-c", dir.file("federator.yaml")}, fo);
    ASSERT_EQ(ready.wait(federator), qorv::test::StartWait::Ready) << qorv::test::read_file(fo.output_file);

    // Its service record, which the registry finds it by.
    auto pool = svc::database::ConnectRedis("127.0.0.1", redis.port(), redis.password());
    auto redisDo = [&](const std::vector<std::string> &cmd) {
        svc::database::RedisReply r;
        EXPECT_TRUE(pool->Get().Do(cmd, r).ok());
        return r;
    };
    ASSERT_TRUE(qorv::test::wait_for([&] { return !redisDo({"GET", kRecord}).IsNil(); }, 30000));
    json record = json::parse(redisDo({"GET", kRecord}).str, nullptr, false);
    EXPECT_EQ(record["local_http_port"], std::to_string(nvxPort)) << record.dump();

    // The registry.
    qorv::test::FleetregFile regfile(agent, db, redis, mq, kKey, fleetPort, dir.file("fleetreg-logs"));
    regfile.log_level = 0;
    std::string conf = qorv::test::fleetreg_yaml(regfile);
    ASSERT_TRUE(qorv::test::write_file(dir.file("fleetreg.yaml"), conf));
    qorv::test::ChildOptions ro;
    ro.output = qorv::test::ChildOptions::Output::File;
    ro.output_file = dir.file("fleetreg.out");
    qorv::test::ChildProcess fleetreg({FLEETREG_BINARY, "-c", dir.file("fleetreg.yaml")}, ro);
    svc::config::JWTKeyConfig keys;
    keys.SetAll(kKey, kKey, kKey);
    keys.Expire = 60;
    svc::http_client::HTTPClient client;
    client.keys = &keys;
    auto registry = [&](const std::string &route, const json &body) {
        json reply;
        client.DoRequest("POST", "http://127.0.0.1:" + std::to_string(fleetPort) + route, nullptr,
                         nlohmann::ordered_json::parse(body.dump()), &reply);
        return reply.is_object() ? reply : json::object();
    };
    const std::string fleetLog = dir.file("fleetreg-logs") + "/fleetreg.log";
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return qorv::test::read_file(fleetLog).find("[ServiceMonitor]Start AccessServer Total:1") != std::string::npos; },
        60000))
        << qorv::test::read_file(ro.output_file) << qorv::test::read_file(fleetLog);

    // Added at the registry: stored there, handed to this gateway, logged in.
    json added = registry("/v1/paas/fleetreg/third_device/add/nvx-1",
                          {{"access_protocol", "QuanLoNvxPro"},
                           {"username", kUser},
                           {"password", kPassword},
                           {"device_ip", "127.0.0.1"},
                           {"device_port", fake.port()},
                           {"software_version", "NvxProV810"},
                           {"stream_transport_mode", "UDP"}});
    ASSERT_EQ(added.value("code", 0), 1000) << added.dump();
    std::string row;
    ASSERT_EQ(db.sql("SELECT device_id, platform_port, federator_third_key, password FROM fleetreg_third_platform", &row), 0);
    EXPECT_EQ(row.rfind("nvx-1\t" + std::to_string(fake.port()) + "\t" + kRecord + "\t", 0), 0u) << row;
    EXPECT_EQ(row.find(kPassword), std::string::npos) << "the registry keeps the password sealed";

    ASSERT_TRUE(fake.wait_requests("/loginInfo/login/v1.0", 1));
    auto got = amqp.get("nvxp-login", 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"],
              json::parse(R"({"method":"login","param":{"device_id":"nvx-1","device_name":"",)"
                          R"("access_protocol":"QuanLoNvxPro","ip":"127.0.0.1","port":")" +
                          std::to_string(fake.port()) + "\"}}"));
    // Kept alive with the session's cookie.
    ASSERT_TRUE(fake.wait_requests("/common/keepAlive", 2));
    // One session: a status check falling within the login (its pause is
    // as long as the check period here) started no second one.
    ASSERT_EQ(fake.issued_cookies().size(), 1u);
    const std::string firstCookie = fake.issued_cookies().at(0);
    for (const auto &q : fake.requests()) {
        if (q.path == "/common/keepAlive") {
            EXPECT_EQ(q.header("cookie"), firstCookie);
        }
    }
    // The login registered the gateway's callback and subscribed both domains.
    ASSERT_TRUE(qorv::test::wait_for([&] { return fake.count("/device/subscribealarm") >= 2; }, 30000));
    // Its address carries the platform's own token, which the platform
    // posts its events with.
    const std::string callbackBase =
        "http://127.0.0.1:" + std::to_string(eventPort) + "/paas/federator/incoming_event/callback";
    const std::string callback = fake.callback_url();
    ASSERT_EQ(callback.rfind(callbackBase + "?token=", 0), 0u) << callback;
    const std::string eventToken = callback.substr(callbackBase.size() + 7);
    EXPECT_EQ(eventToken.size(), 32u) << callback;
    EXPECT_EQ(eventToken.find_first_not_of("0123456789abcdef"), std::string::npos) << callback;
    EXPECT_GE(fake.count("/usercamera/subscription/v1.0"), 2u);

    // Orders to a camera through the gateway's send_cmd, as the device
    // service sends them.
    json claims;
    claims["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 600);
    claims["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    claims["qorvIss"] = "unitdesk";
    std::string jwt;
    ASSERT_TRUE(svc::utils::JwtCreateToken(kKey, claims, jwt).ok());
    httplib::Client gw("127.0.0.1", nvxPort);
    gw.set_read_timeout(60);
    auto cmdTo = [&](int camera, const std::string &method, const json &param) {
        auto r = gw.Post("/v1/paas/das/devices/send_cmd/nvx-1_" + md5Hex(cameraCode(camera)),
                         httplib::Headers{{"Authorization", "Bearer " + jwt}},
                         json{{"method", method}, {"request_id", "r-1"}, {"param", param}}.dump(), "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    auto statusOf = [&](int i) {
        return redisDo({"HGET", "QORV:nvx-1_" + md5Hex(cameraCode(i)), "device_status"}).str;
    };

    // The login itself entered every camera (the subscriptions above come
    // after it): each has its Redis record, and a PTZ order reaches the
    // platform before any resource upload was asked.
    for (int i = 1; i <= kCameras; ++i) ASSERT_EQ(statusOf(i), "1") << cameraCode(i);
    {
        json moved = cmdTo(kCameras, "ptz_move_start", {{"panLeft", 255}});
        ASSERT_EQ(moved["error"]["errorcode"], 0) << moved.dump();
        std::string ptz;
        for (const auto &q : fake.requests()) {
            if (q.path == "/device/ptzcontrol") ptz = q.body;
        }
        EXPECT_EQ(json::parse(ptz, nullptr, false).value("cameraCode", ""), cameraCode(kCameras)) << ptz;
    }

    // A resource upload asked of the registry mirrors every camera.
    const size_t pagesBefore = fake.count("/device/deviceList/v1.0");
    json up = registry("/v1/paas/fleetreg/platform/update_resource/nvx-1",
                       {{"task_id", "task-9"}, {"access_protocol", "QuanLoNvxPro"}});
    ASSERT_EQ(up.value("code", 0), 1000) << up.dump();
    std::set<std::string> orgs, devices;
    bool finished = false;
    while (!finished) {
        auto n = amqp.get("nvxp-resource", 60s);
        ASSERT_TRUE(n) << "notices so far: " << devices.size() << " devices, " << orgs.size() << " orgs";
        json d = json::parse(n->body)["data"];
        EXPECT_EQ(d["param"]["task_id"], "task-9");
        if (d["method"] == "org_resource_notice")
            for (const auto &o : d["param"]["orgs"]) orgs.insert(o["org_id"].get<std::string>());
        else if (d["method"] == "device_resource_notice")
            for (const auto &o : d["param"]["devices"]) devices.insert(o["device_id"].get<std::string>());
        else finished = d["method"] == "platform_resource_finish";
    }
    EXPECT_EQ(orgs, (std::set<std::string>{"nvx-1_D1", "nvx-1_D2", "nvx-1_G1", "nvx-1_G2", "nvx-1_G3"}));
    ASSERT_EQ(devices.size(), (size_t)kCameras);
    for (int i = 1; i <= kCameras; ++i) ASSERT_TRUE(devices.count("nvx-1_" + md5Hex(cameraCode(i)))) << i;
    // Four pages of 500 (the page after the total is not asked).
    EXPECT_EQ(fake.count("/device/deviceList/v1.0") - pagesBefore, (size_t)kCameras / kPerPage);
    // Redis is written after each camera's notice: the last one is there
    // once every one is.
    ASSERT_TRUE(qorv::test::wait_for([&] { return statusOf(kCameras) == "1"; }, 30000));
    for (int i = 1; i <= kCameras; ++i) ASSERT_EQ(statusOf(i), "1") << cameraCode(i);

    // Live view of a mirrored camera, asked of the gateway's send_cmd as
    // the device service asks it: the platform's URL plays, and the stop
    // hands it back to the platform.
    std::string liveToken;
    {
        auto cmd = [&](const std::string &method, const json &param) { return cmdTo(1, method, param); };
        json url = cmd("get_rtsp_addr", {{"session_id", "live-1"}, {"stream_id", 0}, {"play_mode", "live"}});
        ASSERT_EQ(url["error"]["errorcode"], 0) << url.dump();
        const std::string rtsp = url["result"]["rtsp_url"].get<std::string>();
        EXPECT_EQ(rtsp.rfind(gst.url("/h264") + "?Token=", 0), 0u) << rtsp;
        EXPECT_EQ(fake.open_streams(), 1u);
        liveToken = rtsp.substr(rtsp.rfind('=') + 1);
        int st = -1;
        const std::string probed = qorv::test::run_capture(
            {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json", rtsp}, &st);
        std::vector<qorv::test::ProbedStream> streams;
        ASSERT_EQ(st, 0) << probed;
        ASSERT_TRUE(qorv::test::parse_ffprobe_streams(probed, &streams)) << probed;
        const auto *video = qorv::test::find_probed_stream(streams, "video");
        ASSERT_NE(video, nullptr) << probed;
        EXPECT_EQ(video->codec, "h264");
        json stop = cmd("realtime_stop", {{"session_id", "live-1"}});
        EXPECT_EQ(stop["error"]["errorcode"], 0) << stop.dump();
        EXPECT_EQ(fake.open_streams(), 0u);
        // A talk opens the platform's intercom and its stop closes it once;
        // a PTZ move reaches the platform as its control request.
        fake.set_talk_port(6012);
        json talk = cmd("set_talk_addr", {{"session_id", "talk-1"}, {"server_ip", "127.0.0.1"}, {"server_port", 30004}});
        ASSERT_EQ(talk["error"]["errorcode"], 0) << talk.dump();
        EXPECT_EQ(talk["result"]["client_addr"], "127.0.0.1");
        EXPECT_EQ(talk["result"]["client_port"], 6012);
        EXPECT_EQ(fake.open_talks(), 1u);
        EXPECT_EQ(cmd("talk_stop", {{"session_id", "talk-1"}})["error"]["errorcode"], 0);
        EXPECT_EQ(fake.open_talks(), 0u);
        EXPECT_EQ(fake.count("/voice/intercom/stop/v1.0/1"), 1u);
        EXPECT_EQ(cmd("ptz_move_start", {{"panLeft", 255}})["error"]["errorcode"], 0);
        std::string ptz;
        for (const auto &q : fake.requests()) {
            if (q.path == "/device/ptzcontrol") ptz = q.body;
        }
        EXPECT_EQ(json::parse(ptz, nullptr, false),
                  json({{"cameraCode", cameraCode(1)}, {"controlCode", 4}, {"controlPara1", "2"}, {"controlPara2", "10"}}));
    }

    // The platform expires the session: the next keepalive logs in again
    // and the keepalives after it carry the new cookie.
    fake.expire_sessions();
    ASSERT_TRUE(fake.wait_requests("/loginInfo/login/v1.0", 2));
    ASSERT_TRUE(qorv::test::wait_for([&] { return fake.issued_cookies().size() >= 2; }, 20000));
    const std::string secondCookie = fake.issued_cookies().at(1);
    ASSERT_TRUE(qorv::test::wait_for(
        [&] {
            for (const auto &q : fake.requests())
                if (q.path == "/common/keepAlive" && q.header("cookie") == secondCookie) return true;
            return false;
        },
        20000));
    // The session's renewal inside the client is no new login of the
    // platform: nothing is announced for it.

    // Events the platform posts to the registered callback.
    ASSERT_TRUE(qorv::test::wait_for([&] { return !fake.callback_url().empty(); }, 20000));
    // A post from the platform's address without the token, or with a
    // wrong one, is refused: a forged delete of a mirrored camera changes
    // nothing and publishes nothing.
    auto cameraEvent = [](int oper, const std::string &domain, const std::string &code) {
        return json{{"eventType", "10310"},
                    {"eventData", "<Content><UserCameraInfoChange><NotifyType>2</NotifyType><OperType>" +
                                      std::to_string(oper) + "</OperType><DomainCode>" + domain +
                                      "</DomainCode><CameraBriefInfoAll><Code>" + code +
                                      "</Code><Name>n</Name><Type>2</Type><Status>1</Status></CameraBriefInfoAll>"
                                      "</UserCameraInfoChange></Content>"}}
            .dump();
    };
    auto forge = [&](const std::string &query, const std::string &body) {
        httplib::Client cli("127.0.0.1", eventPort);
        cli.set_interface("127.0.0.1");
        cli.set_read_timeout(20);
        auto r = cli.Post("/paas/federator/incoming_event/callback" + query, body, "application/json");
        return r ? r->status : -1;
    };
    std::string wrongToken = eventToken;
    wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(forge("", cameraEvent(2, "D1", cameraCode(1))), 403);
    EXPECT_EQ(forge("?token=" + wrongToken, cameraEvent(2, "D1", cameraCode(1))), 403);
    EXPECT_EQ(statusOf(1), "1");
    EXPECT_EQ(fake.post_event("10310",
                              "<Content><UserCameraInfoChange><NotifyType>2</NotifyType><OperType>1</OperType>"
                              "<DomainCode>D1</DomainCode><CameraBriefInfoAll><Code>NEW1</Code><Name>n</Name>"
                              "<Type>2</Type><Status>1</Status></CameraBriefInfoAll></UserCameraInfoChange></Content>"),
              200);
    EXPECT_EQ(fake.post_event("10310",
                              "<Content><UserCameraInfoChange><NotifyType>4</NotifyType><OperType>1</OperType>"
                              "<DomainCode>D2</DomainCode><DeviceGroup><GroupCode>G9</GroupCode><GroupName>g</GroupName>"
                              "<ParentGroupCode>G3</ParentGroupCode></DeviceGroup></UserCameraInfoChange></Content>"),
              200);
    got = amqp.get("nvxp-devchg", 30s);
    ASSERT_TRUE(got);
    json dev = json::parse(got->body)["data"];
    EXPECT_EQ(dev["method"], "device_add") << got->body;  // the forged delete came first, and sent nothing
    EXPECT_EQ(dev["param"]["platform_id"], "nvx-1");
    EXPECT_EQ(dev["param"]["devices"][0]["device_id"], "nvx-1_" + md5Hex("NEW1"));
    got = amqp.get("nvxp-orgchg", 30s);
    ASSERT_TRUE(got);
    json org = json::parse(got->body)["data"];
    EXPECT_EQ(org["method"], "org_add") << got->body;
    EXPECT_EQ(org["param"]["orgs"][0]["org_id"], "nvx-1_G9");
    EXPECT_EQ(org["param"]["orgs"][0]["parent_id"], "nvx-1_G3");
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return redisDo({"HGET", "QORV:nvx-1_" + md5Hex("NEW1"), "device_status"}).str == "1"; }, 20000));
    // An alarm of that camera becomes the alarm service's report.
    EXPECT_EQ(fake.post_event("10013",
                              "<Content><AlarmEventId>9</AlarmEventId><AlarmInCode>NEW1</AlarmInCode>"
                              "<DevDomainCode>D1</DevDomainCode><AlarmType>ALARM_TRIP_LINE</AlarmType>"
                              "<OccurTime>20240102030405</OccurTime></Content>"),
              200);
    got = amqp.get("nvxp-alarms", 30s);
    ASSERT_TRUE(got) << qorv::test::read_file(dop.output_file);
    json alarm = json::parse(got->body)["data"];
    EXPECT_EQ(alarm["device_id"], "nvx-1_" + md5Hex("NEW1")) << got->body;
    EXPECT_EQ(alarm["alarm_type"], "over_line_alarm") << got->body;

    // Removed at the registry: gone from its table, logged out here, the
    // cameras offline.
    const size_t logouts = fake.count("/users/logout");
    json del = registry("/v1/paas/fleetreg/device/delete", {{"devices", {"nvx-1"}}, {"access_protocol", "QuanLoNvxPro"}});
    ASSERT_EQ(del.value("code", 0), 1000) << del.dump();
    ASSERT_TRUE(fake.wait_requests("/users/logout", logouts + 1));
    got = amqp.get("nvxp-logout", 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"],
              json::parse(R"({"method":"logout","param":{"device_id":"nvx-1","device_name":"",)"
                          R"("access_protocol":"QuanLoNvxPro"}})"));
    auto online = [&] {
        int n = 0;
        for (int i = 1; i <= kCameras; ++i) n += statusOf(i) != "0";
        return n;
    };
    EXPECT_TRUE(qorv::test::wait_for([&] { return online() == 0; }, 30000)) << online() << " cameras still online";
    row.clear();
    ASSERT_EQ(db.sql("SELECT COUNT(*) FROM fleetreg_third_platform", &row), 0);
    EXPECT_EQ(row, "0\n");
    // No keepalive after the logout.
    const size_t keepalives = fake.count("/common/keepAlive");
    ASSERT_TRUE(qorv::test::wait_for([&] { return redisDo({"GET", kRecord}).str.find("\"payload_device\":\"0\"") !=
                                                  std::string::npos; },
                                     20000));
    EXPECT_EQ(fake.count("/common/keepAlive"), keepalives);

    federator.signal(SIGTERM);
    EXPECT_EQ(federator.wait_exit(30000), 0);
    const std::string logs = allFilesIn(dir.file("federator-logs")) + qorv::test::read_file(fo.output_file);
    EXPECT_NE(logs.find("nvx-1"), std::string::npos);  // the gateway did log the platform
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    ASSERT_FALSE(liveToken.empty());
    EXPECT_EQ(logs.find(eventToken), std::string::npos) << "the callback token was logged";
    EXPECT_EQ(logs.find(liveToken), std::string::npos) << "a URL's token was logged";
    for (const std::string &c : fake.issued_cookies())
        EXPECT_EQ(logs.find(c.substr(c.find('=') + 1)), std::string::npos) << "a session cookie was logged";
}

}  // namespace

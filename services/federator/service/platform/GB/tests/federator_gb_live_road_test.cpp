// Live view of a lower platform's camera with every program of ours real:
// the platform (sipp) registers at the real `federator` with a digest the
// real `fleetreg` checks (MariaDB, Redis, RabbitMQ, the key agent); a viewer
// (ffprobe) plays the camera over RTMP from `playhub`, which pulls it from
// `psgate`, which asks the stand-in unitdesk for the camera's media; the
// stand-in forwards the request to federator's send_cmd route, which
// INVITEs the camera through its platform with the GB28181 SDP towards
// psgate; the platform's scenario answers and starts the MPEG-PS camera
// simulator (tools/ps_camera) towards psgate's port with the offer's SSRC.
// When the viewer leaves psgate ends the media and federator sends BYE.
// The stack is the gateway road's (gb28181_road_stack.h) with federator in
// place of gbsignal; every wait is on a log, a file, Redis or an exit.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gbsignal/protocols/gb28181/tests/gb28181_road_stack.h"

namespace {

using nlohmann::json;
using namespace qorv::test;
using namespace gbroad;

const std::string kScenarios = QORV_GB_SCENARIOS;
const std::string kPlatform = "34020000002000000888";
const std::string kCamera = "34020000001320000088";
const std::string kPassword = "lower-road-" + random_text(8);

// Everything below `dir`, files concatenated.
std::string allFilesIn(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) all += read_file(it->path().string());
    return all;
}

struct FederatorRoad {
    Stack s;
    std::unique_ptr<ChildProcess> federator;
    std::unique_ptr<SippProcess> platform;
    int sipPort = 0;
    std::string failure;

    bool fail(const std::string &why)
    {
        failure = why;
        return false;
    }

    std::string said()
    {
        return "\n== federator\n" + allFilesIn(s.dir.file("federator-logs")).substr(0, 40000) +
               read_file(s.dir.file("federator.out")) + "\n== fleetreg\n" +
               (s.fleetLog ? s.fleetLog->text() : std::string()) + "\n== unitdesk\n" +
               (s.deskLog ? s.deskLog->text() : std::string()) + "\n== psgate\n" +
               (s.psLog ? s.psLog->text().substr(0, 20000) : std::string()) + "\n== playhub\n" +
               (s.hubLog ? s.hubLog->text().substr(0, 20000) : std::string()) +
               (platform ? "\n== platform\n" + platform->output() : std::string());
    }

    bool startFederator()
    {
        s.gbApiPort = free_tcp_port();
        sipPort = free_udp_tcp_port();
        YAML::Node y = YAML::LoadFile(source_dir() + "/services/federator/conf/federator.yaml");
        y["log"]["path"] = s.dir.file("federator-logs");
        y["log"]["level"] = 0;
        y["keld_agent"]["sock"] = s.agent.socket_path();
        y["paas_elb_addr"] = "127.0.0.1:" + std::to_string(s.fleetPort);
        y["fleetreg"]["addr"] = "127.0.0.1:" + std::to_string(s.fleetPort);
        y["sip_config"]["gbid"] = kGateway;
        y["sip_config"]["lan_port"] = sipPort;
        y["sip_config"]["online_port"] = sipPort;
        y["sip_config"]["wan_port"] = sipPort;
        y["sip_config"]["api_listening_port"] = s.gbApiPort;
        y["nvxpro"]["api_listening_port"] = free_tcp_port();
        y["nvxpro"]["event_listening_port"] = free_tcp_port();
        y["service_param"]["report_federator_info_interval"] = 1;
        y["rabbitmq"]["username"] = s.mq->user();
        y["rabbitmq"]["password"] = s.agent.encrypt_field(s.mq->password());
        y["rabbitmq"]["port"] = s.mq->port();
        y["redis"]["password"] = s.agent.encrypt_field(s.redis->password());
        y["redis"]["port"] = s.redis->port();
        y["mysql"]["username"] = s.db->user();
        y["mysql"]["password"] = s.agent.encrypt_field(s.db->password());
        y["mysql"]["ip"] = s.db->host();
        y["mysql"]["port"] = s.db->port();
        y["mysql"]["dbname"] = s.db->database();
        y["jwt"]["secret"] = s.agent.encrypt_field(kInterfaceKey);
        YAML::Emitter out;
        out << y;
        if (!write_file(s.dir.file("federator.yaml"), std::string(out.c_str()) + "\n")) return fail("federator.yaml");
        ReadySignal ready;
        ChildOptions fo = to_file(s.dir.file("federator.out"), s.dir.path());
        fo.env.push_back(ready.env());
        federator = std::make_unique<ChildProcess>(
            std::vector<std::string>{FEDERATOR_BINARY, "-c", s.dir.file("federator.yaml")}, fo);
        if (ready.wait(*federator, 60000) != StartWait::Ready)
            return fail("federator: " + read_file(s.dir.file("federator.out")));
        return true;
    }

    // The stand-in unitdesk: psgate's media methods for the platform's
    // cameras go to federator's route under "<platform>_<camera>", as the
    // device service addresses a lower platform's camera.
    bool startDesk()
    {
        std::ofstream(s.dir.file("interface.key")) << kInterfaceKey << "\n";
        json rules = json::array();
        for (const char *m : {"set_realtime_addr", "play_start", "keep_alive", "realtime_stop", "req_i_frame"})
            rules.push_back({{"method", m},
                             {"forward", "http://127.0.0.1:" + std::to_string(s.gbApiPort)},
                             {"gateway_device", kPlatform + "_{device_id}"},
                             {"key_file", s.dir.file("interface.key")}});
        std::ofstream(s.dir.file("rules.json")) << rules.dump(2);
        s.deskPort = free_tcp_port();
        s.desk = std::make_unique<ChildProcess>(
            std::vector<std::string>{UNITDESK_STANDIN_BINARY, "-port", std::to_string(s.deskPort), "-rules",
                                     s.dir.file("rules.json")},
            to_file(s.dir.file("unitdesk.out"), s.dir.path()));
        s.deskLog = std::make_unique<LogFile>(s.dir.file("unitdesk.out"));
        if (!s.deskLog->wait("unitdesk_standin: listening", 20000)) return fail("unitdesk: " + s.deskLog->text());
        return true;
    }

    bool start()
    {
        s.keys.SetAll(kInterfaceKey, kInterfaceKey, kInterfaceKey);
        s.keys.Expire.store(60);
        if (s.agent.set_master_key("mk-fedroad", "00112233445566778899aabbccddeeff") != 0 || s.agent.start() != 0)
            return fail("key agent: " + s.agent.output());
        s.redis = std::make_unique<RedisServer>("redis-pw-" + random_text(10));
        if (s.redis->start() != 0) return fail("redis");
        s.db = std::make_unique<MariaDbServer>("fed_road", "fleetreg");
        if (s.db->start() != 0) return fail("mariadb");
        s.mq = std::make_unique<RabbitMqServer>();
        if (s.mq->start() != 0) return fail("rabbitmq");
        if (!s.startFleetreg()) return fail(s.failure);
        if (!startFederator()) return false;
        // The stand-in forwards psgate's media methods to federator.
        if (!startDesk()) return false;
        if (!s.startPsgate() || !s.startPlayhub()) return fail(s.failure);
        return true;
    }

    ~FederatorRoad()
    {
        platform.reset();
        if (federator) federator->stop(5000);
    }
};

FederatorRoad *g_road = nullptr;

class FederatorLiveRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null && command -v ffprobe >/dev/null"), 0);
        setenv("TZ", "Asia/Shanghai", 1);
        g_road = new FederatorRoad();
        ASSERT_TRUE(g_road->start()) << g_road->failure << g_road->said();
        Stack &s = g_road->s;
        // The registry places the platform on the federator it has seen in
        // Redis (the gateway writes its record every second).
        ASSERT_TRUE(s.fleetLog->wait("[ServiceMonitor]Start AccessServer Total:1", 90000)) << g_road->said();
        json add = s.registry("/v1/paas/fleetreg/cascaded_platform/add/" + kPlatform,
                              {{"sip_auth_password", kPassword},
                               {"platform_ip", "127.0.0.1"},
                               {"platform_port", 5060},
                               {"enable_auth", true},
                               {"stream_transport_mode", "UDP"}});
        ASSERT_EQ(add.value("code", 0), 1000) << add.dump() << g_road->said();

        SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(g_road->sipPort);
        o.scenario = kScenarios + "/platform_register.xml";
        o.out_of_call = kScenarios + "/platform_play.xml";
        o.service = kGateway;
        o.keys = {{"dev", kPlatform}, {"chan", kCamera}, {"ps_camera", PS_CAMERA_TOOL_BINARY},
                  {"pidfile", s.dir.file("camera.pid")}};
        o.auth_user = kPlatform;
        o.auth_password = kPassword;
        o.timeout = "600s";
        o.trace = true;
        o.dir = s.dir.path();
        g_road->platform = std::make_unique<SippProcess>(o);
        ASSERT_TRUE(g_road->platform->started());
    }
    static void TearDownTestSuite()
    {
        delete g_road;
        g_road = nullptr;
    }
};

TEST_F(FederatorLiveRoad, FfprobePlaysTheCameraThroughPlayhubPsgateUnitdeskAndFederator)
{
    Stack &s = g_road->s;
    // Admitted with the registry's digest check: online in Redis.
    const std::string key = "QORV:" + kPlatform + "_" + kPlatform;
    ASSERT_TRUE(until([&] { return s.redis->command({"HGET", key, "device_status"}).str == "1"; }, 60000))
        << g_road->said();

    const std::string &device = kCamera;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/live/" + device +
                      "?token=" + road_token(s, device, "live");
    ChildOptions po;
    po.search_path = true;
    po.output = ChildOptions::Output::File;
    po.output_file = s.dir.file("probe.out");
    // Sixty seconds of the stream, every video frame decoded and counted.
    ChildProcess probe({"timeout", "150", "ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                        "-read_intervals", "%+60", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                        "-of", "json", url},
                       po);
    int rc = probe.wait_exit(180000);
    std::string out = read_file(s.dir.file("probe.out"));
    ASSERT_EQ(rc, 0) << out << g_road->said();
    size_t brace = out.find('{');
    ASSERT_NE(brace, std::string::npos) << out;
    json j = json::parse(out.substr(brace), nullptr, false);
    ASSERT_TRUE(j.is_object() && j["streams"].is_array() && !j["streams"].empty()) << out;
    const json &v = j["streams"][0];
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    // ps_camera sends 25 frames a second: most of a minute's worth arrived.
    int frames = std::stoi(v.value("nb_read_frames", std::string("0")));
    EXPECT_GT(frames, 1000) << out;
    // The road it took: psgate asked the stand-in, which forwarded to
    // federator, which invited the camera through its platform.
    EXPECT_NE(s.deskLog->text().find("forwarded set_realtime_addr for " + device + ": errorcode 0"), std::string::npos)
        << s.deskLog->text();
    EXPECT_NE(s.deskLog->text().find("forwarded play_start for " + device + ": errorcode 0"), std::string::npos);
    // When the viewer has gone psgate ends the camera's media and
    // federator ends the call with BYE.
    EXPECT_TRUE(s.deskLog->wait("forwarded realtime_stop for " + device + ": errorcode 0", 90000)) << g_road->said();
    EXPECT_TRUE(until([&] { return read_file(s.dir.file("camera.pid.bye")).find("bye") != std::string::npos; }, 30000))
        << g_road->said();
    // No platform password reached a log.
    const std::string fedSaid = allFilesIn(s.dir.file("federator-logs")) + read_file(s.dir.file("federator.out"));
    EXPECT_NE(fedSaid.find("register req"), std::string::npos) << fedSaid.substr(0, 4000);
    EXPECT_EQ(fedSaid.find(kPassword), std::string::npos);
    EXPECT_EQ(s.fleetLog->text().find(kPassword), std::string::npos);
}

}  // namespace

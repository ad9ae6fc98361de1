// Debian's sipp as a registered GB28181 camera taking the gateway's control
// requests through the send_cmd handlers: every PTZ operation's 8-byte
// PTZCmd (and the guard and drag-zoom bodies) compared byte for byte with
// what reached the camera, the preset list answered by the camera, reboot,
// rename and the names the gateway already knows; then the camera's alarm
// notices (NOTIFY and MESSAGE) mapped, thinned within the repeat window and
// posted to the real alertdesk, read back from the real RabbitMQ.  Waits
// are on the gateway's log lines, sipp's own log file, sipp's exit and the
// broker.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include "device_manager.h"
#include "gb_gateway_rig.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/service/restful/handlers.h"
#include "log/log.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;
namespace cfgns = gbsignal::config;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kGateway = gbtest::kGatewayId;
const char *kCamera = "34020000001320000001";
const char *kChan1 = "34020000001310000001";
const char *kChan2 = "34020000001310000002";
const std::string kPassword = "cam-pass-" + qorv::test::random_text(6);
const std::string kSecret = "control-interface-key-" + qorv::test::random_text(12);

qorv::test::FakeFleetreg *g_fleet;
qorv::test::KeldAgentProcess *g_agent;
qorv::test::MariaDbServer *g_db;
std::unique_ptr<qorv::test::ChildProcess> g_alertdesk;
std::unique_ptr<qorv::test::ChildProcess> g_camera;
int g_camPort, g_deskPort;
gbtest::GatewaySuite g_gw;
std::string g_sippLog;

class ControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(g_gw.start_peers("gb-control"));
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        qorv::test::FleetregDevice d;
        d.password = kPassword;
        d.stream_transport_mode = "UDP";
        d.channels = {{1, kChan1}, {2, kChan2}};
        g_fleet->add_device(kCamera, d);

        g_gw.sip_port = qorv::test::free_tcp_port();
        gbtest::GatewaySettings gs;
        gs.mq = g_gw.mq;
        gs.redis = g_gw.redis;
        gs.fleetreg = g_fleet->address();
        gs.interface_key = kSecret;
        gs.sip_port = g_gw.sip_port;
        gbtest::configure_gateway(gs).GBOptionParam.AlarmReportInterval = 10;
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.status_period = 200ms;
        o.media_period = 1000ms;
        o.catalog_idle = 3000ms;
        o.device_checker = false;
        o.sip.workers = 8;
        o.now = [] { return g_gw.now(); };
        g_gw.mgr = gbtest::start_driver(o, &g_gw.sip_port);
        ASSERT_TRUE(g_gw.mgr);

        // The camera registers and stays to answer; what it receives goes to
        // its log file.
        g_sippLog = g_gw.dir->file("camera.log");
        // A port another test took meanwhile makes sipp end at once: then
        // it starts again on another one.
        bool registered = false;
        for (int attempt = 0; attempt < 3 && !registered; ++attempt) {
            g_camPort = qorv::test::free_tcp_port();
            g_camera = sipp("camera_register_retry.xml", {"-oocsf", kScenarios + "/camera_control.xml", "-trace_logs",
                                                    "-log_file", g_sippLog});
            ASSERT_TRUE(g_camera->started());
            for (int i = 0; i < 60 && !registered && g_camera->running(); ++i)
                registered = g_gw.log->wait(std::string("dev:") + kCamera + " register success", 1s);
        }
        ASSERT_TRUE(registered);
        ASSERT_TRUE(g_gw.log->wait(std::string("dev:") + kCamera + " send login ok", 60s));
        ASSERT_TRUE(g_gw.log->wait(std::string("dev:") + kCamera + ",name:Gate Cam,vendor:ACME", 30s));
    }
    static void TearDownTestSuite()
    {
        g_camera.reset();
        g_gw.stop_gateway();
        g_alertdesk.reset();
        delete g_db;
        g_db = nullptr;
        delete g_agent;
        g_agent = nullptr;
        delete g_fleet;
        g_gw.stop_peers();
    }

    static void startAlertdesk()
    {
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("alertdesk", "alertdesk");
        ASSERT_EQ(g_db->start(), 0);
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
        g_deskPort = qorv::test::free_tcp_port();
        y["log"]["path"] = g_gw.dir->file("alertdesk-logs");
        y["log"]["level"] = 1;
        y["keld_agent"]["sock"] = g_agent->socket_path();
        y["api_service"]["listening_port"] = g_deskPort;
        y["mysql"]["username"] = g_db->user();
        y["mysql"]["password"] = g_agent->encrypt_field(g_db->password());
        y["mysql"]["port"] = g_db->port();
        y["mysql"]["dbname"] = g_db->database();
        y["rabbitmq"]["username"] = g_gw.mq->user();
        y["rabbitmq"]["password"] = g_agent->encrypt_field(g_gw.mq->password());
        y["rabbitmq"]["port"] = g_gw.mq->port();
        y["rabbitmq"]["tls"] = false;
        y["jwt"]["secret"] = g_agent->encrypt_field(kSecret);
        YAML::Emitter out;
        out << y;
        std::string path = g_gw.dir->file("alertdesk.yaml");
        ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        qorv::test::ChildOptions opt;
        opt.output = qorv::test::ChildOptions::Output::File;
        opt.output_file = g_gw.dir->file("alertdesk.out");
        g_alertdesk = std::make_unique<qorv::test::ChildProcess>(
            std::vector<std::string>{ALERTDESK_BINARY, "-c", path, "-logtostderr"}, opt);
        ASSERT_TRUE(qorv::test::wait_for(
            [&] {
                return qorv::test::read_file(opt.output_file).find("API service started successfully") !=
                       std::string::npos;
            },
            60000))
            << qorv::test::read_file(opt.output_file);
    }

    static std::unique_ptr<qorv::test::ChildProcess> sipp(const std::string &scenario,
                                                          const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(g_gw.sip_port), "-sf",
                                         kScenarios + "/" + scenario, "-i", "127.0.0.1", "-p",
                                         std::to_string(g_camPort), "-cp", std::to_string(qorv::test::free_tcp_port()),
                                         "-m", "1", "-nostdin", "-s", kGateway, "-key", "dev", kCamera, "-key",
                                         "service", kGateway, "-key", "chan1", kChan1, "-key", "chan2", kChan2, "-au",
                                         kCamera, "-ap", kPassword, "-timeout", "120s", "-timeout_error"};
        args.insert(args.end(), extra.begin(), extra.end());
        qorv::test::ChildOptions opt;
        opt.search_path = true;
        opt.output = qorv::test::ChildOptions::Output::Null;
        return std::make_unique<qorv::test::ChildProcess>(args, opt);
    }

    static json sendCmd(const std::string &method, const json &param, const std::string &requestId = "r-1")
    {
        json body = {{"method", method}, {"request_id", requestId}, {"param", param}};
        auto &m = gbsignal::restful::Methods().at(method);
        return json::parse(m.handler(g_gw.mgr->Driver(), kCamera, body.dump()).dump());
    }

    // Lines the camera logged, from line `from` on.
    static std::vector<std::string> cameraLines()
    {
        std::vector<std::string> out;
        std::ifstream in(g_sippLog);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The next "got <document>" line after `from` lines that holds `needle`.
    static std::string cameraGot(size_t from, const std::string &needle)
    {
        std::string found;
        qorv::test::wait_for(
            [&] {
                auto lines = cameraLines();
                for (size_t i = from; i < lines.size(); ++i)
                    if (lines[i].rfind("got ", 0) == 0 && lines[i].find(needle) != std::string::npos) {
                        found = lines[i].substr(4);
                        return true;
                    }
                return false;
            },
            20000);
        return found;
    }
    static std::string control(const std::string &sn, const std::string &target, const std::string &inner)
    {
        return "<Control><CmdType>DeviceControl</CmdType><SN>" + sn + "</SN><DeviceID>" + target + "</DeviceID>" +
               inner + "</Control>";
    }
};

// Keeps a UDP port of 127.0.0.1 bound while nobody else should have it.
class PortHold {
public:
    explicit PortHold(int port) : m_port(port) { take(); }
    ~PortHold() { release(); }
    void take()
    {
        if (m_fd >= 0) return;
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) release();
    }
    void release()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_port;
    int m_fd = -1;
};

// The SN of a document the camera got (digits only), or "".
std::string snOf(const std::string &doc)
{
    size_t b = doc.find("<SN>"), e = doc.find("</SN>");
    if (b == std::string::npos || e == std::string::npos || e <= b + 4) return "";
    std::string sn = doc.substr(b + 4, e - b - 4);
    return sn.find_first_not_of("0123456789") == std::string::npos ? sn : "";
}

TEST_F(ControlTest, EveryPtzOperationReachesTheCameraByteForByte)
{
    struct Case {
        const char *method;
        json param;
        const char *ptzCmd;  // expected PTZCmd, or nullptr with `inner`
        const char *inner;
    } cases[] = {
        {"ptz_move_start", {{"channelid", 1}, {"panLeft", 128}}, "A50F010280000037", nullptr},
        {"ptz_move_start", {{"channelid", 1}, {"panLeft", -128}, {"tiltUp", 64}}, "A50F01098040007E", nullptr},
        {"ptz_move_start", {{"channelid", 1}, {"tiltUp", -30}}, "A50F0104001E00D7", nullptr},
        {"ptz_move_start", {{"channelid", 1}, {"zoomIn", 5}}, "A50F011000005015", nullptr},
        {"ptz_move_start", {{"channelid", 1}, {"zoomIn", -3}}, "A50F012000003005", nullptr},
        {"ptz_move_start", {{"channelid", 1}, {"zoomIn", 20}}, "A50F01100000F0B5", nullptr},
        {"ptz_move_start", {{"channelid", 1}}, "A50F0100000000B5", nullptr},
        {"ptz_move_stop", {{"channelid", 1}, {"panLeft", 9}, {"tiltUp", 9}, {"zoomIn", 9}}, "A50F0100000000B5", nullptr},
        {"ptz_fi_start", {{"channelid", 1}, {"focusFar", 50}}, "A50F014132000028", nullptr},
        {"ptz_fi_start", {{"channelid", 1}, {"irisOpen", 30}}, "A50F0144001E0017", nullptr},
        {"ptz_fi_start", {{"channelid", 1}, {"focusFar", -1}, {"irisOpen", -1}}, "A50F014A01010001", nullptr},
        {"ptz_fi_stop", {{"channelid", 1}, {"focusFar", 7}}, "A50F0140000000F5", nullptr},
        {"ptz_preset_set", {{"channelid", 1}, {"presetno", 3}, {"name", "Gate"}}, "A50F018100030039", nullptr},
        {"ptz_preset_locate", {{"channelid", 1}, {"presetno", 3}}, "A50F01820003003A", nullptr},
        {"ptz_preset_delete", {{"channelid", 1}, {"presetno", 3}}, "A50F01830003003B", nullptr},
        {"ptz_guard_action", {{"channelid", 1}, {"bstart", true}, {"staySeconds", 30}, {"preset", 4}}, nullptr,
         "<HomePosition><Enabled>1</Enabled><ResetTime>30</ResetTime><PresetIndex>4</PresetIndex></HomePosition>"},
        {"ptz_guard_action", {{"channelid", 1}, {"bstart", false}, {"stayseconds", 30}, {"preset", 4}}, nullptr,
         "<HomePosition><Enabled>0</Enabled><ResetTime>30</ResetTime><PresetIndex>4</PresetIndex></HomePosition>"},
        {"ptz_guard_pause", {{"channelid", 1}, {"bstart", true}, {"stayseconds", 5}, {"preset", 2}}, nullptr,
         "<HomePosition><Enabled>0</Enabled><ResetTime>5</ResetTime><PresetIndex>2</PresetIndex></HomePosition>"},
        {"ptz_zoom_zone",
         {{"channelid", 1},
          {"cmd", 192},
          {"zoneinfo", {{"x", -2047}, {"y", 2047}, {"w", 4094}, {"h", 4094}, {"videoWidth", 1920}, {"videoHeight", 1080}}}},
         nullptr,
         "<DragZoomIn><Length>1080</Length><Width>1920</Width><MidPointX>0</MidPointX><MidPointY>0</MidPointY>"
         "<LengthX>1920</LengthX><LengthY>1080</LengthY></DragZoomIn>"},
        {"ptz_zoom_zone",
         {{"channelid", 1},
          {"cmd", 193},
          {"zoneinfo", {{"x", 0}, {"y", 0}, {"w", 1023}, {"h", -2047}, {"videoWidth", 1920}, {"videoHeight", 1080}}}},
         nullptr,
         "<DragZoomOut><Length>1080</Length><Width>1920</Width><MidPointX>960</MidPointX><MidPointY>540</MidPointY>"
         "<LengthX>479</LengthX><LengthY>540</LengthY></DragZoomOut>"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.param.dump());
        size_t from = cameraLines().size();
        json r = sendCmd(c.method, c.param, std::string("req-") + c.method);
        ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Success");
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["request_id"], std::string("req-") + c.method);
        std::string inner = c.ptzCmd ? std::string("<PTZCmd>") + c.ptzCmd + "</PTZCmd>" : c.inner;
        std::string got = cameraGot(from, inner);
        std::string sn = snOf(got);
        ASSERT_FALSE(sn.empty()) << got;
        EXPECT_EQ(got, control(sn, kChan1, inner));
    }
}

TEST_F(ControlTest, PtzRefusalsAndFailures)
{
    struct Case {
        const char *method;
        json param;
        const char *message;
    } cases[] = {
        {"ptz_move_start", {{"channelid", 9}}, "Channel not exist"},
        {"ptz_guard_set", {{"channelid", 1}}, "Unsupport method"},
        {"ptz_guard_get", {{"channelid", 1}}, "Unsupport method"},
        {"ptz_zoom_zone", {{"channelid", 1}, {"cmd", 0}, {"zoneinfo", {{"videoWidth", 1920}, {"videoHeight", 1080}}}},
         "Unknown PTZ type:0"},
        {"ptz_zoom_zone", {{"channelid", 1}, {"cmd", 192}}, "invalid video size:0x0"},
        {"ptz_preset_set", {{"channelid", 1}, {"presetno", 300}}, "invalid preset number:300"},
        {"ptz_patrols_get", {{"channelid", 1}}, "Unsupport method"},
        // The camera answers DeviceControl on channel 2 with 403.
        {"ptz_move_stop", {{"channelid", 2}}, "peer respond status:403"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.method);
        json r = sendCmd(c.method, c.param);
        EXPECT_EQ(r["error"]["errorcode"], -1) << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
        EXPECT_EQ(r["request_id"], "r-1");
    }
    // Patrols are answered without reaching the camera.
    size_t before = g_gw.log->mark();
    json r = sendCmd("ptz_patrol_create", {{"channelid", 1}, {"patrolid", 6}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["patrolid"], 6);
    EXPECT_FALSE(g_gw.log->wait("send MESSAGE,body:", 300ms, before));
    r = json::parse(gbsignal::restful::ptzPatrolControl(
                        g_gw.mgr->Driver(), kCamera,
                        json{{"method", "ptz_patrol_rename"}, {"param", {{"channelid", 1}}}}.dump())
                        .dump());
    EXPECT_EQ(r["error"]["message"], "This method isn't support");
}

TEST_F(ControlTest, PresetListComesFromTheCamera)
{
    size_t from = cameraLines().size();
    json r = sendCmd("ptz_presets_get", {{"channelid", 1}}, "presets-1");
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["request_id"], "presets-1");
    EXPECT_EQ(r["result"]["presetsList"],
              json::parse(R"([{"presetno":3,"name":"Gate"},{"presetno":7,"name":"Car park"}])"));
    std::string got = cameraGot(from, "PresetQuery");
    std::string sn = snOf(got);
    EXPECT_EQ(got, "<Query><CmdType>PresetQuery</CmdType><SN>" + sn + "</SN><DeviceID>" + kChan1 +
                       "</DeviceID></Query>");
    r = sendCmd("ptz_presets_get", {{"channelid", 7}});
    EXPECT_EQ(r["error"]["message"], "Channel not exist");
    EXPECT_TRUE(r["result"]["presetsList"].is_null());
}

TEST_F(ControlTest, RebootRenameAndKnownNames)
{
    // Reboot: the device itself, or the channel the request names.
    size_t from = cameraLines().size();
    json r = sendCmd("dev_reboot", {{"channelid", 0}}, "boot-0");
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["request_id"], "boot-0");
    std::string got = cameraGot(from, "TeleBoot");
    std::string sn = snOf(got);
    EXPECT_EQ(got, control(sn, kCamera, "<TeleBoot>Boot</TeleBoot>"));
    from = cameraLines().size();
    r = sendCmd("dev_reboot", {{"channelid", 1}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    got = cameraGot(from, "TeleBoot");
    sn = snOf(got);
    EXPECT_EQ(got, control(sn, kChan1, "<TeleBoot>Boot</TeleBoot>"));
    r = sendCmd("dev_reboot", {{"channelid", 5}});
    EXPECT_EQ(r["error"]["message"], "Channel not exist");

    // Names the gateway knows, answered without asking the camera.
    r = sendCmd("dev_get_info", json::object(), "info-1");
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["request_id"], "info-1");
    EXPECT_EQ(r["result"]["name"], "Gate Cam");
    r = sendCmd("chnosd_get_param", {{"channelid", 2}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["channelName"], "Yard");
    // The result's keys in their documented order.
    std::string raw = gbsignal::restful::channelOSDGetParam(
                          g_gw.mgr->Driver(), kCamera,
                          json{{"method", "chnosd_get_param"}, {"param", {{"channelid", 2}}}}.dump())
                          .dump();
    EXPECT_NE(raw.find(R"("result":{"bShowOSD":false,"timeFormat":"","position":"","timePos":"",)"
                       R"("channelName":"Yard","bOsdInvColEn":false,"bLargeOSD":false,"bEnableAlarmFlicker":false})"),
              std::string::npos)
        << raw;
    r = sendCmd("chnosd_get_param", {{"channelid", 4}});
    EXPECT_EQ(r["error"]["message"], "Channel not exist");
    EXPECT_EQ(r["result"]["channelName"], "");

    // Rename: the camera's OK, then the information is asked again.
    from = cameraLines().size();
    size_t mark = g_gw.log->mark();
    r = sendCmd("dev_set_info", {{"name", "Front <Gate>"}}, "rename-1");
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["request_id"], "rename-1");
    got = cameraGot(from, "DeviceConfig");
    sn = snOf(got);
    EXPECT_EQ(got, "<Control><CmdType>DeviceConfig</CmdType><SN>" + sn + "</SN><DeviceID>" + kCamera +
                  "</DeviceID><BasicParam><Name>Front &lt;Gate&gt;</Name></BasicParam></Control>");
    EXPECT_TRUE(g_gw.log->wait("ok,newname:Front <Gate>,query deviceinfo", 10s, mark));
    std::string query = cameraGot(from, "<CmdType>DeviceInfo</CmdType>");
    ASSERT_FALSE(query.empty());
    // The camera's answer to that query is taken (its name comes back).
    EXPECT_TRUE(g_gw.log->wait("[gbDeviceImpl]handleDeviceInfo tag:" + snOf(query) + ",dev:" + kCamera +
                                ",name:Gate Cam",
                            10s, mark));
    // A channel rename goes to the channel's own id; an empty name is passed on.
    from = cameraLines().size();
    r = sendCmd("chnosd_set_param", {{"channelid", 2}, {"attr", json::object()}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    got = cameraGot(from, "DeviceConfig");
    sn = snOf(got);
    EXPECT_EQ(got, "<Control><CmdType>DeviceConfig</CmdType><SN>" + sn + "</SN><DeviceID>" + kChan2 +
                  "</DeviceID><BasicParam><Name></Name></BasicParam></Control>");
    // A camera that does not take the name.
    r = sendCmd("dev_set_info", {{"name", "refuse-me"}});
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "peer respond ERROR");
}

// The answering camera is ended to report alarms from its port.
TEST_F(ControlTest, AlarmsAreMappedThinnedAndReportedToAlertdesk)
{
    startAlertdesk();
    {
        std::unique_lock lk(cfgns::GetConfig().lock);
        cfgns::GetConfig().ALERTDESKAddr = "127.0.0.1:" + std::to_string(g_deskPort);
    }
    // The alarm subscription went out at login and is renewed at two thirds
    // of its hour.
    auto subs = [] {
        int n = 0;
        for (auto &l : cameraLines())
            if (l.find("subscribe <Query><CmdType>Alarm</CmdType>") == 0 &&
                l.find("<StartAlarmPriority>1</StartAlarmPriority><EndAlarmPriority>4</EndAlarmPriority>"
                       "<AlarmMethod>0</AlarmMethod></Query>") != std::string::npos)
                ++n;
        return n;
    };
    ASSERT_TRUE(qorv::test::wait_for([&] { return subs() >= 1; }, 20000));
    size_t mark = g_gw.log->mark();
    g_gw.clock_offset += 2400;
    EXPECT_TRUE(g_gw.log->wait("[gbDeviceImpl]subscribeAlarm", 10s, mark));
    EXPECT_TRUE(qorv::test::wait_for([&] { return subs() >= 2; }, 20000));

    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_gw.mq));
    ASSERT_TRUE(amqp.exchange("device.alarm.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("gb-alarms", "device.alarm.exchange", "#"));

    // The camera stops answering; its alarms come from the same address,
    // which the test holds between two of them so that no other program's
    // socket takes it meanwhile.
    g_camera.reset();
    PortHold hold(g_camPort);
    auto alarm = [&hold](const std::string &kind, const std::string &root, const std::string &target, int method,
                         int type, int info, const std::string &time) {
        int rc = -1;
        // sipp ends with 254 when it cannot bind the port (nothing was sent).
        for (int attempt = 0; attempt < 5; ++attempt) {
            hold.release();
            auto p = sipp(kind == "NOTIFY" ? "camera_alarm_notify.xml" : "camera_alarm_message.xml",
                          {"-key", "root", root, "-key", "target", target, "-key", "amethod", std::to_string(method),
                           "-key", "atype", std::to_string(type), "-key", "ainfo", std::to_string(info), "-key",
                           "atime", time});
            rc = p->wait_exit(60000);
            hold.take();
            if (rc != 254) break;
        }
        EXPECT_EQ(rc, 0) << kind << " " << method << "/" << type;
    };
    auto nextReport = [&] {
        auto got = amqp.get("gb-alarms", 20000ms);
        return got ? json::parse(got->body)["data"] : json();
    };

    // Motion on channel 1, as a NOTIFY.
    mark = g_gw.log->mark();
    alarm("NOTIFY", "Notify", kChan1, 5, 2, 0, "2023-01-05T08:03:00");
    ASSERT_TRUE(g_gw.log->wait("report ok", 20s, mark));
    json a = nextReport();
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["device_id"], kCamera);
    EXPECT_EQ(a["device_name"], "Gate Cam");
    EXPECT_EQ(a["channel_type"], "video_input");
    EXPECT_EQ(a["channel_id"], 1);
    EXPECT_EQ(a["channel_name"], "Door");
    EXPECT_EQ(a["alarm_type"], "motion_detection");
    EXPECT_EQ(a["alarm_status"], "pulse");
    EXPECT_EQ(a["alarm_time"], "2023-01-05T08:03:00+08:00");
    EXPECT_EQ(a["alarm_uuid"].get<std::string>().rfind(std::string(kCamera) + "_1_1672905780_", 0), 0u) << a.dump();

    // The same 3 s later (window 10 s): not reported; 10 s after the first:
    // reported again.
    g_gw.clock_offset += 3;
    mark = g_gw.log->mark();
    alarm("NOTIFY", "Notify", kChan1, 5, 2, 0, "2023-01-05T08:03:03");
    EXPECT_TRUE(g_gw.log->wait("alarm:motion_detection repeated within 10s, not reported", 20s, mark));
    g_gw.clock_offset += 7;
    mark = g_gw.log->mark();
    alarm("MESSAGE", "Notify", kChan1, 5, 2, 0, "2023-01-05T08:03:10");
    ASSERT_TRUE(g_gw.log->wait("report ok", 20s, mark));
    a = nextReport();
    EXPECT_EQ(a["alarm_time"], "2023-01-05T08:03:10+08:00");

    // Video loss of the device itself, as a MESSAGE: no channel matches.
    mark = g_gw.log->mark();
    alarm("MESSAGE", "Notify", kCamera, 2, 1, 0, "2023-01-05T08:04:00+05:30");
    ASSERT_TRUE(g_gw.log->wait("report ok", 20s, mark));
    a = nextReport();
    EXPECT_EQ(a["channel_type"], "device");
    EXPECT_EQ(a["alarm_type"], "video_lost");
    EXPECT_EQ(a["channel_id"], 0);
    EXPECT_EQ(a["channel_name"], kCamera);
    EXPECT_EQ(a["alarm_time"], "2023-01-05T08:04:00+05:30");

    // Unknown kinds and unreadable notices are dropped.
    mark = g_gw.log->mark();
    alarm("NOTIFY", "Notify", kChan1, 7, 1, 10, "2023-01-05T08:05:00");
    EXPECT_TRUE(g_gw.log->wait("ignore the unknown type alarm", 20s, mark));
    mark = g_gw.log->mark();
    alarm("MESSAGE", "Response", kChan1, 5, 2, 0, "2023-01-05T08:05:00");
    EXPECT_TRUE(g_gw.log->wait("[gbDeviceImpl]handleAlarmNotify dev:" + std::string(kCamera) + ",unmarshal fail", 20s,
                            mark));

    // An alarm the alarm service does not get leaves the window as it was:
    // its repeat a second later is reported.
    {
        std::unique_lock lk(cfgns::GetConfig().lock);
        cfgns::GetConfig().ALERTDESKAddr = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    }
    mark = g_gw.log->mark();
    alarm("NOTIFY", "Notify", kChan2, 5, 6, 0, "2023-01-05T08:06:00");
    EXPECT_TRUE(g_gw.log->wait(",report fail:", 40s, mark));
    {
        std::unique_lock lk(cfgns::GetConfig().lock);
        cfgns::GetConfig().ALERTDESKAddr = "127.0.0.1:" + std::to_string(g_deskPort);
    }
    g_gw.clock_offset += 1;
    mark = g_gw.log->mark();
    alarm("NOTIFY", "Notify", kChan2, 5, 6, 0, "2023-01-05T08:06:01");
    ASSERT_TRUE(g_gw.log->wait("report ok", 20s, mark));
    a = nextReport();
    EXPECT_EQ(a["alarm_type"], "region_invasion_alarm");
    EXPECT_EQ(a["channel_id"], 2);
    EXPECT_EQ(a["channel_name"], "Yard");
    // Nothing else reached the broker.
    EXPECT_FALSE(amqp.get("gb-alarms", 500ms).has_value());
}

}  // namespace

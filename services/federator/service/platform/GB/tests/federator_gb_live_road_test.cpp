// A lower platform's camera watched and replayed with every program of
// ours real: the platform (sipp) registers at the real `federator` with a
// digest the real `fleetreg` checks (MariaDB, Redis, RabbitMQ, the key
// agent); a viewer asks the real `urlsmith` for a URL of the camera (its
// access protocol "GBCascadePlatform" mapped to psgate in urlsmith's
// configuration, as a site has it) and plays it from `playhub`, which pulls
// it from `psgate`, which asks the stand-in unitdesk for the camera's media;
// the stand-in forwards the request to federator's send_cmd route, which
// INVITEs the camera through its platform with the GB28181 SDP towards
// psgate; the platform's scenario answers and starts the MPEG-PS camera
// simulator (tools/ps_camera) towards psgate's port with the offer's SSRC.
// A replay by time asks the platform for the camera's recordings first and
// starts at the first one; the player's speed, pause and seek reach the
// platform as MANSRTSP in INFO.  The record list by time range goes the
// device service's way (the stand-in to federator's send_cmd).  When a
// viewer leaves psgate ends the media and federator sends BYE.
// The stack is the gateway road's (gb28181_road_stack.h) with federator in
// place of gbsignal and one key for interfaces and streams, as urlsmith's
// local mode has it; every wait is on a log, a file, Redis or an exit.
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gbsignal/protocols/gb28181/tests/gb28181_vod_road_rig.h"
#include "services/urlsmith/tests/urlsmith_e2e_rig.h"
#include "tests/support/rtsp_play_client.h"

namespace {

using nlohmann::json;
using namespace qorv::test;
using namespace gbroad;

const std::string kScenarios = QORV_GB_SCENARIOS;
const std::string kPlatform = "34020000002000000888";
const std::string kCamera = "34020000001320000088";
const std::string kPassword = "lower-road-" + random_text(8);
// The access protocol of a lower platform's cameras, which urlsmith maps
// to psgate.
const std::string kAccess = "GBCascadePlatform";
// A replay of 2024-01-05 10:00 to 11:00 (UTC: the road runs on a host
// whose zone is not the lower platforms' usual UTC+8, so a time read in a
// fixed zone anywhere on the way shows up as an 8-hour slip); the platform's
// recordings of it begin at 10:05 (scenario platform_play.xml).
const char *kStart = "20240105100000";
const char *kEnd = "20240105110000";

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
    // playhub and urlsmith as urlsmith's own end-to-end tests run them, on
    // the stack's Redis and key agent (handed back before it goes).
    urlsmith_e2e::Rig smith;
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
               (smith.playhub ? smith.playhub->out().substr(0, 20000) : std::string()) + "\n== urlsmith\n" +
               (smith.dir ? smith.urlsmith_log().substr(0, 20000) : std::string()) +
               (platform ? "\n== platform\n" + platform->output() : std::string());
    }

    // Every message the platform took and sent.
    std::string platformMessages() const { return sipp_messages(s.dir.path()); }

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
        y["jwt"]["secret"] = s.agent.encrypt_field(s.interfaceKey);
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

    // Redis, the key agent (with the API where the media servers register
    // for urlsmith), MariaDB, RabbitMQ, fleetreg, federator, the stand-in
    // unitdesk and psgate, registered.
    bool start()
    {
        s.interfaceKey = s.streamKey = urlsmith_e2e::kSecret;
        s.psgateIdc = urlsmith_e2e::kIdc;
        // The device service addresses a lower platform's camera at
        // federator as "<platform>_<camera>"; the media token and psgate's
        // stream name carry the camera's id alone.
        s.deskGatewayDevice = kPlatform + "_{device_id}";
        s.keys.SetAll(s.interfaceKey, s.interfaceKey, s.interfaceKey);
        s.keys.Expire.store(60);
        s.redis = std::make_unique<RedisServer>(urlsmith_e2e::kRedisPassword);
        if (s.redis->start() != 0) return fail("redis");
        s.agentApiPort = free_tcp_port();
        s.agent.set_configuration_center("local");
        s.agent.set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                 std::to_string(s.agentApiPort) + "\n  media_server_kinds: [playhub, psgate]" +
                                 "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(s.redis->port()) +
                                 "\n  password: " + s.agent.encrypt_field(urlsmith_e2e::kRedisPassword) +
                                 "\njwt:\n  secret: " + s.agent.encrypt_field(s.interfaceKey) + "\n");
        if (s.agent.set_master_key("mk-fedroad", "00112233445566778899aabbccddeeff") != 0 || s.agent.start() != 0)
            return fail("key agent: " + s.agent.output());
        smith.redis = s.redis.get();
        smith.agent = &s.agent;
        smith.agentPort = s.agentApiPort;
        smith.dir = new TempDir("fed-road-smith");
        s.db = std::make_unique<MariaDbServer>("fed_road", "fleetreg");
        if (s.db->start() != 0) return fail("mariadb");
        s.mq = std::make_unique<RabbitMqServer>();
        if (s.mq->start() != 0) return fail("rabbitmq");
        if (!s.startFleetreg()) return fail(s.failure);
        if (!startFederator()) return false;
        // The stand-in forwards psgate's media methods to federator.
        if (!s.startDesk() || !s.startPsgate()) return fail(s.failure);
        if (!smith.wait_registration("PAAS:PSGATE:127.0.0.1", *s.psgate))
            return fail("psgate's registration: " + s.psLog->text() + s.agent.output());
        return true;
    }

    ~FederatorRoad()
    {
        platform.reset();
        if (federator) federator->stop(5000);
        // The Redis and key agent are the stack's.
        smith.redis = nullptr;
        smith.agent = nullptr;
    }
};

FederatorRoad *g_road = nullptr;

// urlsmith's answer to `route` with the request `body`.
json askUrlsmith(const std::string &route, const json &body)
{
    httplib::Client c("127.0.0.1", g_road->smith.apiPort);
    c.set_read_timeout(40, 0);
    auto res = c.Post("/v1/paas/urlsmith/device/" + route, {{"Authorization", urlsmith_e2e::bearer()}}, body.dump(),
                      "application/json");
    EXPECT_TRUE(res) << route;
    return res ? json::parse(res->body, nullptr, false) : json();
}

class FederatorLiveRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null && command -v ffprobe >/dev/null"), 0);
        setenv("TZ", "UTC", 1);
        g_road = new FederatorRoad();
        ASSERT_TRUE(g_road->start()) << g_road->failure << g_road->said();
        g_road->smith.start_playhub();
        if (HasFatalFailure()) return;
        g_road->smith.start_urlsmith("[{protocol: " + kAccess + ", duv: PSGATE}]");
        if (HasFatalFailure()) return;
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
        o.extra = {"-trace_msg"};
        g_road->platform = std::make_unique<SippProcess>(o);
        ASSERT_TRUE(g_road->platform->started());
        // Admitted with the registry's digest check: online in Redis.
        const std::string key = "QORV:" + kPlatform + "_" + kPlatform;
        ASSERT_TRUE(until([&] { return s.redis->command({"HGET", key, "device_status"}).str == "1"; }, 60000))
            << g_road->said();
    }
    static void TearDownTestSuite()
    {
        delete g_road;
        g_road = nullptr;
    }
    void SetUp() override
    {
        if (!g_road || !g_road->platform) GTEST_SKIP() << "the road did not start";
    }
};

TEST_F(FederatorLiveRoad, FfprobePlaysUrlsmithsURLThroughPlayhubPsgateUnitdeskAndFederator)
{
    Stack &s = g_road->s;
    const std::string &device = kCamera;
    json r = g_road->smith.live(device, "rtmp", "viewer-live", kAccess);
    ASSERT_EQ(r.value("code", 0), 1000) << r << g_road->said();
    const std::string url = r["data"].value("url", "");
    // A URL on playhub, whose short token urlsmith announced to it.
    EXPECT_EQ(url.rfind("rtmp://127.0.0.1:" + std::to_string(g_road->smith.rtmpPort) + "/live/" + device + "?token=", 0),
              0u)
        << url;
    // Sixty seconds of the stream, every video frame decoded and counted.
    const VideoProbe p = probe_video(s, url, 60, 150);
    ASSERT_EQ(p.rc, 0) << p.out << g_road->said();
    ASSERT_TRUE(p.stream.is_object()) << p.out;
    EXPECT_EQ(p.stream.value("codec_name", ""), "h264");
    // ps_camera sends 25 frames a second: most of a minute's worth arrived.
    int frames = std::stoi(p.stream.value("nb_read_frames", std::string("0")));
    EXPECT_GT(frames, 1000) << p.out;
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

// The record list by time range, asked as the device service asks the
// gateway: federator sends the platform a RecordInfo query of the camera
// and answers the recordings it collected, in time order.
TEST_F(FederatorLiveRoad, RecordListByTimeRangeComesFromThePlatform)
{
    Stack &s = g_road->s;
    const size_t before = g_road->platformMessages().size();
    httplib::Client desk("127.0.0.1", s.deskPort);
    desk.set_read_timeout(40, 0);
    json ask = {{"method", "get_record_list"},
                {"request_id", "rec-road-1"},
                {"param", {{"channelid", 1}, {"starttime", kStart}, {"endtime", kEnd}, {"page", 1},
                           {"cntFilePerPage", 100}}}};
    auto res = desk.Post("/v1/paas/unitdesk/device/send_cmd?device_id=" + kCamera + "&access_protocol=gb28181",
                         ask.dump(), "application/json");
    ASSERT_TRUE(res) << g_road->said();
    ASSERT_EQ(res->status, 200) << res->body;
    json a = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(a.is_object()) << res->body;
    EXPECT_EQ(a["error"].value("errorcode", -1), 0) << res->body << g_road->said();
    const json &result = a["result"];
    EXPECT_EQ(result.value("totalFile", 0), 2) << res->body;
    ASSERT_TRUE(result["recordlist"].is_array() && result["recordlist"].size() == 2) << res->body;
    struct Want {
        const char *name, *start, *end, *type;
    } want[] = {{"rec-05", "20240105100500", "20240105102000", "alarm"},
                {"rec-30", "20240105103000", "20240105105000", "time"}};
    for (size_t i = 0; i < 2; ++i) {
        const json &f = result["recordlist"][i];
        EXPECT_EQ(f.value("filename", ""), want[i].name) << f;
        EXPECT_EQ(f.value("starttime", ""), want[i].start) << f;
        EXPECT_EQ(f.value("endtime", ""), want[i].end) << f;
        EXPECT_EQ(f.value("type", ""), want[i].type) << f;
        EXPECT_EQ(f.value("date", ""), "20240105") << f;
        EXPECT_EQ(f.value("channelid", 0), 1) << f;
    }
    // The query the platform took names the camera and the range.
    const std::string took = g_road->platformMessages().substr(before);
    EXPECT_NE(took.find("<CmdType>RecordInfo</CmdType>"), std::string::npos) << took;
    EXPECT_NE(took.find("<DeviceID>" + kCamera + "</DeviceID>"), std::string::npos) << took;
    EXPECT_NE(took.find("<StartTime>2024-01-05T10:00:00</StartTime>"), std::string::npos) << took;
    EXPECT_NE(took.find("<EndTime>2024-01-05T11:00:00</EndTime>"), std::string::npos) << took;
    EXPECT_NE(s.deskLog->text().find("forwarded get_record_list for " + kCamera + ": errorcode 0"), std::string::npos);
}

bool hasLine(const std::string &body, const std::string &line)
{
    for (const std::string &l : body_lines(body))
        if (l == line) return true;
    return false;
}

// Reads what the player receives while it waits for `pred` (looked at
// every 100 ms), so that playhub never has to hold the player back.
bool pumpUntil(RtspPlayClient &player, const std::function<bool()> &pred, int ms)
{
    auto next = std::chrono::steady_clock::now();
    bool seen = false;
    player.pump(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            seen = pred();
            return seen;
        },
        ms);
    return seen || pred();
}

// A replay by time from urlsmith's URL, over RTSP (the player protocol that
// carries a speed): the platform's camera is invited for its first
// recording in the range, and the player's speed, pause, resume and seek
// reach the platform as MANSRTSP in INFO of the replay's call.
TEST_F(FederatorLiveRoad, ReplayByTimeWithSpeedPauseAndSeekFromUrlsmithsURL)
{
    Stack &s = g_road->s;
    const std::string &cam = kCamera;
    const std::string ctl = s.dir.file("camera.pid.ctl");
    const size_t controlsBefore = read_file(ctl).size();
    const size_t infosBefore = mansrtsp_info_bodies(g_road->platformMessages()).size();
    const size_t messagesBefore = g_road->platformMessages().size();
    auto infos = [&] { return mansrtsp_info_bodies(g_road->platformMessages()); };
    json r = askUrlsmith("get_playback_streaming_by_time", {{"device_id", cam},
                                                            {"channel_id", 1},
                                                            {"access_protocol", kAccess},
                                                            {"protocol_type", "rtsp"},
                                                            {"stream_uuid", "viewer-replay"},
                                                            {"idc_id", urlsmith_e2e::kIdc},
                                                            {"start_time", kStart},
                                                            {"end_time", kEnd}});
    ASSERT_EQ(r.value("code", 0), 1000) << r << g_road->said();
    const std::string url = r["data"].value("url", "");
    EXPECT_EQ(url.rfind("rtsp://127.0.0.1:" + std::to_string(g_road->smith.rtspPort) + "/vod/" + cam + "?token=", 0), 0u)
        << url;

    auto owner = std::make_unique<RtspPlayClient>();
    RtspPlayClient &player = *owner;
    ASSERT_TRUE(player.open(url, 90000)) << player.error() << g_road->said();
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= 25; }, 60000))
        << player.error() << " frames " << player.video_frames() << g_road->said();
    EXPECT_NE(s.deskLog->text().find("forwarded set_playback_addr for " + cam + ": errorcode 0"), std::string::npos)
        << s.deskLog->text();
    // The replay's INVITE: a playback of the camera from its first
    // recording (10:05 UTC, 1704449100) to the range's end (11:00).
    const std::string took = g_road->platformMessages().substr(messagesBefore);
    const size_t invite = took.find("INVITE sip:" + cam + "@");
    ASSERT_NE(invite, std::string::npos) << took;
    const std::string offer = took.substr(invite, 2000);
    EXPECT_NE(offer.find("s=Playback"), std::string::npos) << offer;
    EXPECT_TRUE(hasLine(offer, "u=" + cam)) << offer;
    EXPECT_TRUE(hasLine(offer, "t=1704449100 1704452400")) << offer;
    EXPECT_EQ(infos().size(), infosBefore) << "the first PLAY changes nothing at the platform";

    // Speeds: the player's Scale becomes the MANSRTSP Scale; frames go on.
    size_t seen = infosBefore;
    struct Speed {
        const char *header, *sent;
    } speeds[] = {{"Scale: 2", "2"}, {"Scale: 0.5", "0.5"}, {"Scale: 1", "1"}};
    for (const Speed &k : speeds) {
        const size_t frames = player.video_frames();
        ASSERT_EQ(player.play(std::string(k.header) + "\r\n"), 200) << player.error();
        ASSERT_TRUE(pumpUntil(player, [&] { return infos().size() > seen; }, 30000)) << k.header << g_road->said();
        std::vector<std::string> got = infos();
        ASSERT_EQ(got.size(), seen + 1) << g_road->platformMessages();
        EXPECT_EQ(got[seen].rfind("PLAY RTSP/1.0", 0), 0u) << got[seen];
        EXPECT_TRUE(hasLine(got[seen], std::string("Scale: ") + k.sent)) << k.header << ": " << got[seen];
        seen = got.size();
        EXPECT_TRUE(player.pump([&] { return player.video_frames() >= frames + 10; }, 30000))
            << k.header << ": frames " << player.video_frames() << " after " << frames;
    }

    // Pause: PAUSE in an INFO, the camera stops, and no frame comes while
    // it holds (the player reading all along).
    ASSERT_EQ(player.pause(), 200) << player.error();
    ASSERT_TRUE(pumpUntil(player, [&] { return infos().size() > seen; }, 30000)) << g_road->said();
    ASSERT_TRUE(pumpUntil(
        player, [&] { return read_file(ctl).find("PAUSE", controlsBefore) != std::string::npos; }, 30000));
    {
        std::vector<std::string> got = infos();
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got[seen].rfind("PAUSE RTSP/1.0", 0), 0u) << got[seen];
        EXPECT_TRUE(hasLine(got[seen], "PauseTime: now")) << got[seen];
        seen = got.size();
    }
    // What was on its way when the camera stopped lands first: wait for a
    // second without a frame, then nothing may come for three more.
    for (int i = 0; i < 30; ++i) {
        const size_t n = player.video_frames();
        player.drain(1000);
        if (player.video_frames() == n) break;
    }
    const size_t held = player.video_frames();
    player.drain(3000);
    EXPECT_EQ(player.video_frames(), held) << "frames kept coming while paused";

    // PLAY resumes at the player's speed, and frames come again.
    ASSERT_EQ(player.play(), 200) << player.error();
    ASSERT_TRUE(pumpUntil(player, [&] { return infos().size() > seen; }, 30000)) << g_road->said();
    {
        std::vector<std::string> got = infos();
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got[seen].rfind("PLAY RTSP/1.0", 0), 0u) << got[seen];
        EXPECT_TRUE(hasLine(got[seen], "Scale: 1")) << got[seen];
        seen = got.size();
    }
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= held + 25; }, 60000))
        << "frames " << player.video_frames() << " after " << held << g_road->said();
    const int64_t beforeMs = player.video_ms(player.video_frames() - 1);
    ASSERT_LT(beforeMs, 40000) << "the replay got too far for the seek below to be told apart";

    // Seek one minute into the replay: PLAY with the Range, and the camera
    // replays from there.
    const size_t beforeSeek = player.video_frames();
    ASSERT_EQ(player.play("Range: npt=60-\r\n"), 200) << player.error();
    ASSERT_TRUE(pumpUntil(player, [&] { return infos().size() > seen; }, 30000)) << g_road->said();
    {
        std::vector<std::string> got = infos();
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got[seen].rfind("PLAY RTSP/1.0", 0), 0u) << got[seen];
        EXPECT_TRUE(hasLine(got[seen], "Range: npt=60-")) << got[seen];
        seen = got.size();
    }
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_skip for " + cam + ": errorcode 0", 30000)) << g_road->said();
    EXPECT_TRUE(player.pump(
        [&] {
            for (size_t i = beforeSeek; i < player.video_frames(); ++i)
                if (player.video_ms(i) >= beforeMs + 20000) return player.video_frames() >= i + 25;
            return false;
        },
        60000))
        << "frames " << player.video_frames() << " after " << beforeSeek << g_road->said();
    EXPECT_EQ(read_file(ctl).substr(controlsBefore), "PLAY\nPLAY\nPLAY\nPAUSE\nPLAY\nPLAY\n");
    EXPECT_FALSE(player.closed()) << player.error();

    // TEARDOWN and the player goes away: psgate stops the replay and
    // federator ends the platform's call with BYE.
    const size_t byes = read_file(s.dir.file("camera.pid.bye")).size();
    EXPECT_EQ(player.teardown(), 200) << player.error();
    owner.reset();
    EXPECT_TRUE(s.deskLog->wait("forwarded playback_stop for " + cam + ": errorcode 0", 90000)) << g_road->said();
    EXPECT_TRUE(until([&] { return read_file(s.dir.file("camera.pid.bye")).size() > byes; }, 30000))
        << g_road->said();
}

}  // namespace

// A vendor platform's camera on the whole media road, every program of ours
// real: the fake NvxPro platform (HTTPS) is added to the real `federator`
// as the registry adds it and its cameras mirrored; `urlsmith` maps the
// platform's access protocol to the real `bridgeline` and hands out the
// real `playhub`'s URLs; bridgeline asks the stand-in unitdesk for the
// camera's media, and the stand-in forwards the request to federator's
// send_cmd route, which asks the platform.  The platform's live URLs point
// at GStreamer's RTSP server, its playback URLs at a recording (the
// scripted RTSP server with clock ranges), and its intercom at a UDP
// receiver of the fake.  ffprobe plays the live and the playback URL from
// playhub; ffmpeg publishes talk audio to playhub, which reaches the
// platform as RTP over UDP, byte for byte.  When the viewer or talker
// leaves, the platform gets its URL or intercom back.  Every wait is on an
// answer, a log, a request at the fake or an exit.
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "media/bridgeline/tests/bridgeline_process.h"
#include "services/urlsmith/tests/urlsmith_e2e_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_nvxpro.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "federator/tests/nvxpro_device_ids.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(FEDERATOR_BINARY) || !defined(UNITDESK_STANDIN_BINARY)
#error "the programs federator and unitdesk_standin must be named"
#endif

namespace {

using nlohmann::json;
using namespace qorv::test;

const std::string kPlatform = "nvxroad";
const std::string kUser = "gateway";
const std::string kPassword = "Nvx-Road-" + random_text(10);
const std::string kProtocol = "QuanLoNvxPro";

using federator::test::md5Hex;

// The id the gateway gives a camera of the platform (its notices, its
// Redis record, its send_cmd path).
std::string deviceOf(const std::string &code) { return kPlatform + "_" + md5Hex(code); }

std::string allFilesIn(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) all += read_file(it->path().string());
    return all;
}

size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct Road {
    // Declared first, so removed last: the programs below write into it
    // until they are stopped.
    TempDir dir{"nvx-media-road"};
    urlsmith_e2e::Rig rig;
    std::unique_ptr<GstRtspServer> camera;
    std::unique_ptr<ScriptedRtspServer> recorder;
    std::unique_ptr<FakeNvxPro> fake;
    std::unique_ptr<MariaDbServer> db;
    std::unique_ptr<RabbitMqServer> mq;
    std::unique_ptr<ChildProcess> federator;
    std::unique_ptr<ChildProcess> desk;
    std::unique_ptr<bltest::BridgelineProcess> bridge;
    int nvxPort = 0;

    std::string deskOut() const { return read_file(dir.file("unitdesk.out")); }
    std::string federatorOut() const
    {
        return allFilesIn(dir.file("federator-logs")) + read_file(dir.file("federator.out"));
    }
    std::string said()
    {
        pump();
        std::string s = "\n== federator\n" + federatorOut().substr(0, 30000) + "\n== unitdesk\n" + deskOut() +
                        "\n== bridgeline\n" +
                        (bridge ? (bridge->log() + allFilesIn(bridge->dir.file("logs"))).substr(0, 40000) : std::string());
        if (rig.playhub) s += "\n== playhub\n" + rig.playhub->out().substr(0, 20000);
        if (recorder) s += "\n== recording\n" + recorder->output();
        if (fake) {
            s += "\n== the platform's failed TLS handshakes\n";
            for (const std::string &why : fake->handshake_failures()) s += why + "\n";
        }
        return s;
    }
    // playhub and urlsmith write to pipes: read them while waiting.
    void pump()
    {
        if (rig.playhub) rig.playhub->pump(0);
        if (rig.urlsmith) rig.urlsmith->pump(0);
    }
    bool waitUntil(const std::function<bool()> &cond, int ms)
    {
        return wait_for(
            [&] {
                pump();
                return cond();
            },
            ms, 50);
    }
    int runPumping(const std::string &cmd) { return run_command_while(cmd, [this] { pump(); }); }

    // The token of the last URL of `camera` handed back to the platform
    // (its release names it); "" when none was.
    std::string releasedToken(const std::string &camera)
    {
        std::string token;
        for (const auto &q : fake->requests()) {
            if (q.path != "/video/stopRtspurl/v1.0") continue;
            json b = json::parse(q.body, nullptr, false);
            if (b.is_object() && b["cameraCode"] == camera && b["token"].is_string()) token = b["token"];
        }
        return token;
    }

    // A request of federator's inner route, signed as the registry signs it.
    json inner(const std::string &method, const json &param)
    {
        std::string jwt;
        EXPECT_TRUE(svc::utils::JwtCreateToken(urlsmith_e2e::kSecret,
                                               {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, jwt)
                        .ok());
        httplib::Client c("127.0.0.1", nvxPort);
        c.set_read_timeout(60, 0);
        auto r = c.Post("/v1/paas/inner/access_service/send_cmd/" + kPlatform,
                        httplib::Headers{{"Authorization", "Bearer " + jwt}},
                        json{{"method", method}, {"request_id", "road-1"}, {"param", param}}.dump(), "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    // A device method of a camera, as the device service asks it.
    json sendCmd(const std::string &device, const std::string &method, const json &param)
    {
        std::string jwt;
        EXPECT_TRUE(svc::utils::JwtCreateToken(urlsmith_e2e::kSecret,
                                               {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, jwt)
                        .ok());
        httplib::Client c("127.0.0.1", nvxPort);
        c.set_read_timeout(60, 0);
        auto r = c.Post("/v1/paas/das/devices/send_cmd/" + device, httplib::Headers{{"Authorization", "Bearer " + jwt}},
                        json{{"method", method}, {"request_id", "road-2"}, {"param", param}}.dump(), "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    // A URL of urlsmith's `route` for the camera (its channel 1).
    std::string url(const std::string &route, const std::string &device, const std::string &viewer, json extra = json(),
                    const std::string &protocol = "rtmp")
    {
        json body = {{"device_id", device},        {"channel_id", 1},        {"access_protocol", kProtocol},
                     {"protocol_type", protocol}, {"stream_uuid", viewer}, {"idc_id", urlsmith_e2e::kIdc}};
        if (extra.is_object())
            for (auto &[k, v] : extra.items()) body[k] = v;
        httplib::Client c("127.0.0.1", rig.apiPort);
        c.set_read_timeout(40, 0);
        auto res = c.Post("/v1/paas/urlsmith/device/" + route, {{"Authorization", urlsmith_e2e::bearer()}}, body.dump(),
                          "application/json");
        if (!res) return "";
        json r = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(r.is_object() && r["code"] == 1000) << res->body << rig.urlsmith_log();
        if (!r.is_object() || r["code"] != 1000 || !r["data"].is_object() || !r["data"]["url"].is_string()) return "";
        return r["data"]["url"];
    }
    // The codec names ffprobe reads from `url`; "" when it could not play.
    std::string probe(const std::string &url, const std::string &name)
    {
        const std::string out = dir.file("probe-" + name + ".txt");
        std::string cmd = "timeout 60 ffprobe -v error ";
        if (url.rfind("rtsp:", 0) == 0) cmd += "-rtsp_transport tcp ";
        cmd += "-show_entries stream=codec_name -of csv=p=0 " + shell_quote(url) + " > " + shell_quote(out) + " 2>&1";
        if (runPumping(cmd) != 0) {
            ADD_FAILURE() << name << ": " << read_file(out);
            return "";
        }
        return read_file(out);
    }

    void start()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null"), 0)
            << "ffprobe and ffmpeg are needed";
        camera = std::make_unique<GstRtspServer>(GstRtspOptions{});
        ASSERT_TRUE(camera->ready()) << camera->error();
        H264Params hp;
        hp.duration_ms = 4000;
        const std::string h264 = make_h264_file(hp);
        ASSERT_FALSE(h264.empty());
        recorder = std::make_unique<ScriptedRtspServer>(h264, "", "");
        ASSERT_TRUE(recorder->ready()) << recorder->output();

        // The platform: one domain, three cameras.
        fake = std::make_unique<FakeNvxPro>(kUser, kPassword);
        ASSERT_EQ(fake->start(), 0);
        ASSERT_EQ(fake->listen_talk(), 0);
        json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "north"},
                                         {"domainIPInfo", {{"ipType", 0}, {"ip", "127.0.0.1"}}}}});
        json cameras = json::array();
        for (const char *code : {"LIVE1#D1", "REC1#D1", "CTRL1#D1", "TALK1#D1"})
            cameras.push_back({{"code", code}, {"name", code}, {"deviceGroupCode", "0#D1"}, {"domainCode", "D1"},
                               {"type", 2}, {"status", 1}});
        fake->set_resources(domains, {{"D1", json::array()}}, cameras);
        fake->set_stream_url(camera->url("/h264"));
        fake->set_playback_url(recorder->url("/play/nvxrec"));

        rig.start_redis_and_agent("[playhub, bridgeline]");
        if (::testing::Test::HasFatalFailure()) return;
        rig.start_playhub();
        if (::testing::Test::HasFatalFailure()) return;
        db = std::make_unique<MariaDbServer>("federator_road", "federator");
        ASSERT_EQ(db->start(), 0);
        mq = std::make_unique<RabbitMqServer>();
        ASSERT_EQ(mq->start(), 0);

        // The gateway, from its sample configuration, its vendor driver on;
        // the registry is not running (its restore is retried in the
        // background): the platform is added below as the registry adds it.
        nvxPort = free_tcp_port();
        YAML::Node y = YAML::LoadFile(source_dir() + "/services/federator/conf/federator.yaml");
        y["log"]["path"] = dir.file("federator-logs");
        y["log"]["level"] = 0;
        y["keld_agent"]["sock"] = rig.agent->socket_path();
        const int nobody = free_tcp_port();
        y["paas_elb_addr"] = "127.0.0.1:" + std::to_string(nobody);
        y["fleetreg"]["addr"] = "127.0.0.1:" + std::to_string(nobody);
        const int sipPort = free_udp_tcp_port();
        y["sip_config"]["lan_port"] = sipPort;
        y["sip_config"]["online_port"] = sipPort;
        y["sip_config"]["wan_port"] = free_udp_tcp_port();
        y["sip_config"]["api_listening_port"] = free_tcp_port();
        y["service_param"]["enable_nvxpro"] = true;
        y["service_param"]["enbale_gb28181"] = false;
        y["nvxpro"]["api_listening_port"] = nvxPort;
        y["nvxpro"]["event_listening_port"] = free_tcp_port();
        y["nvxpro"]["ca_cert_file"] = fake->ca_file();
        y["rabbitmq"]["username"] = mq->user();
        y["rabbitmq"]["password"] = rig.agent->encrypt_field(mq->password());
        y["rabbitmq"]["port"] = mq->port();
        y["redis"]["password"] = rig.agent->encrypt_field(urlsmith_e2e::kRedisPassword);
        y["redis"]["port"] = rig.redis->port();
        y["mysql"]["username"] = db->user();
        y["mysql"]["password"] = rig.agent->encrypt_field(db->password());
        y["mysql"]["ip"] = db->host();
        y["mysql"]["port"] = db->port();
        y["mysql"]["dbname"] = db->database();
        y["jwt"]["secret"] = rig.agent->encrypt_field(urlsmith_e2e::kSecret);
        {
            YAML::Emitter out;
            out << y;
            ASSERT_TRUE(write_file(dir.file("federator.yaml"), std::string(out.c_str()) + "\n"));
        }
        ReadySignal ready;
        ChildOptions fo;
        fo.env.push_back(ready.env());
        fo.output = ChildOptions::Output::File;
        fo.output_file = dir.file("federator.out");
        federator = std::make_unique<ChildProcess>(std::vector<std::string>{FEDERATOR_BINARY, "-c", dir.file("federator.yaml")}, fo);
        ASSERT_EQ(ready.wait(*federator, 60000), StartWait::Ready) << federatorOut();

        // Added and its resources uploaded, as the registry asks.
        json added = inner("add_platform", {{"platform_id", kPlatform},
                                            {"username", kUser},
                                            {"password", kPassword},
                                            {"platform_ip", "127.0.0.1"},
                                            {"platform_port", fake->port()},
                                            {"version", "NvxProV810"},
                                            {"access_protocol", kProtocol},
                                            {"stream_transport_mode", "TCP"}});
        ASSERT_EQ(added["error"]["errorcode"], 0) << added.dump();
        // Logged in: the login ends by subscribing to the domain's alarms.
        ASSERT_TRUE(fake->wait_requests("/device/subscribealarm", 1)) << federatorOut();
        json up = inner("get_resource", {{"platform_id", kPlatform}, {"task_id", "road-task"}, {"access_protocol", kProtocol}});
        ASSERT_EQ(up["error"]["errorcode"], 0) << up.dump();
        // Redis is written after each camera's notice: the last camera is
        // there once every one is.
        ASSERT_TRUE(wait_for(
            [&] {
                return rig.redis->command({"HGET", "QORV:" + deviceOf("TALK1#D1"), "device_status"}).str == "1";
            },
            30000))
            << federatorOut();

        // The stand-in unitdesk: bridgeline's media methods for the
        // platform's cameras go to federator's send_cmd route.
        ASSERT_TRUE(write_file(dir.file("interface.key"), urlsmith_e2e::kSecret + "\n"));
        json rules = json::array();
        for (const char *m : {"get_rtsp_addr", "keep_alive", "realtime_stop", "playback_stop", "set_talk_addr", "talk_stop"})
            rules.push_back({{"method", m},
                             {"forward", "http://127.0.0.1:" + std::to_string(nvxPort)},
                             {"protocol", kProtocol},
                             {"key_file", dir.file("interface.key")}});
        ASSERT_TRUE(write_file(dir.file("rules.json"), rules.dump(2)));
        const int deskPort = free_tcp_port();
        ChildOptions dopt;
        dopt.output = ChildOptions::Output::File;
        dopt.output_file = dir.file("unitdesk.out");
        desk = std::make_unique<ChildProcess>(
            std::vector<std::string>{UNITDESK_STANDIN_BINARY, "-port", std::to_string(deskPort), "-rules",
                                     dir.file("rules.json"), "-bearer-secret-file", dir.file("interface.key")},
            dopt);
        ASSERT_TRUE(wait_for([&] { return deskOut().find("unitdesk_standin: listening") != std::string::npos; }, 20000))
            << deskOut();

        // bridgeline registers through the agent; urlsmith reads the
        // registrations when it starts.
        bridge = std::make_unique<bltest::BridgelineProcess>();
        bridge->stream_secret = urlsmith_e2e::kSecret;
        bridge->interface_secret = urlsmith_e2e::kSecret;
        bridge->idc_id = urlsmith_e2e::kIdc;
        bridge->unitdesk_port = deskPort;
        bridge->agent_api_port = rig.agentPort;
        ASSERT_TRUE(bridge->start(*rig.agent)) << bridge->log();
        ASSERT_TRUE(rig.wait_registration("PAAS:BRIDGELINE:127.0.0.1", *bridge->proc)) << bridge->log();
        rig.start_urlsmith("[{protocol: " + kProtocol + ", duv: BRIDGELINE}]");
    }
};

Road *g_road = nullptr;

class FederatorNvxProMediaRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_road = new Road();
        g_road->start();
    }
    static void TearDownTestSuite()
    {
        delete g_road;
        g_road = nullptr;
    }
    void SetUp() override
    {
        if (!g_road || !g_road->rig.urlsmith) GTEST_SKIP() << "the road did not start";
    }
};

// Live view: playhub's RTMP and RTSP URLs play the platform's camera
// (H.264 and AAC from GStreamer's server), the URL having come from the
// platform through federator; when the viewers leave the URL goes back.
TEST_F(FederatorNvxProMediaRoad, LiveViewPlaysFromPlayhub)
{
    Road &r = *g_road;
    const std::string dev = deviceOf("LIVE1#D1");
    const size_t asked = r.fake->count("/video/rtspurl/v1.0");
    for (const std::string protocol : {"rtmp", "rtsp"}) {
        SCOPED_TRACE(protocol);
        const std::string url = r.url("get_live_streaming", dev, "viewer-live-" + protocol, json(), protocol);
        ASSERT_FALSE(url.empty());
        const int port = protocol == "rtmp" ? r.rig.rtmpPort : r.rig.rtspPort;
        EXPECT_EQ(url.rfind(protocol + "://127.0.0.1:" + std::to_string(port) + "/live/" + dev + "?token=", 0), 0u)
            << url;
        const std::string streams = r.probe(url, "live-" + protocol);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams << r.said();
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    }
    // The road it took: bridgeline asked the stand-in, the stand-in
    // federator, federator the platform for a live URL of that camera.
    EXPECT_NE(r.deskOut().find("forwarded get_rtsp_addr for " + dev + ": errorcode 0"), std::string::npos) << r.said();
    ASSERT_GT(r.fake->count("/video/rtspurl/v1.0"), asked);
    json req;
    for (const auto &q : r.fake->requests())
        if (q.path == "/video/rtspurl/v1.0") req = json::parse(q.body, nullptr, false);
    ASSERT_TRUE(req.is_object());
    EXPECT_EQ(req["cameraCode"], "LIVE1#D1");
    EXPECT_EQ(req["mediaURLParam"]["serviceType"], 1);
    EXPECT_EQ(req["mediaURLParam"]["protocolType"], 2) << "the platform's transport is TCP";
    // The viewer gone, bridgeline ends its pull and the URL is handed back.
    EXPECT_TRUE(r.waitUntil(
        [&] { return r.deskOut().find("forwarded realtime_stop for " + dev + ": errorcode 0") != std::string::npos; },
        90000))
        << r.said();
    EXPECT_EQ(r.fake->open_streams(), 0u);
    // The URL's token reached no line of the gateway's logs.
    const std::string token = r.releasedToken("LIVE1#D1");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(r.federatorOut().find(token), std::string::npos) << "a URL's token was logged";
}

// Playback by time: the platform's record list of the day, then playhub's
// playback URL of a span plays the platform's recording; the platform was
// asked for a playback URL of that span (its clock is UTC), the recording
// was played from its start, and the URL goes back when the viewer leaves.
TEST_F(FederatorNvxProMediaRoad, PlaybackByTimePlaysTheRecording)
{
    Road &r = *g_road;
    const std::string dev = deviceOf("REC1#D1");
    json records = json::array();
    records.push_back({{"recordFileName", "nvxrec"},
                       {"recordType", 0},
                       {"recordTime", {{"startTime", "20240102010000"}, {"endTime", "20240102020000"}}}});
    r.fake->set_records(records);
    // Asked in the server's time (UTC+8): 09:00 to 10:00 is the platform's
    // 01:00 to 02:00.
    json list = r.sendCmd(dev, "get_record_list", {{"starttime", "20240102000000"}, {"endtime", "20240102235959"}});
    ASSERT_EQ(list["error"]["errorcode"], 0) << list.dump();
    ASSERT_EQ(list["result"]["totalFile"], 1) << list.dump();
    EXPECT_EQ(list["result"]["recordlist"][0]["starttime"], "20240102090000") << list.dump();
    EXPECT_EQ(list["result"]["recordlist"][0]["endtime"], "20240102100000") << list.dump();

    const std::string url = r.url("get_playback_streaming_by_time", dev, "viewer-vod",
                                  {{"start_time", "20240102090000"}, {"end_time", "20240102100000"}});
    ASSERT_FALSE(url.empty());
    const std::string streams = r.probe(url, "vod");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams << r.said();
    json req;
    for (const auto &q : r.fake->requests())
        if (q.path == "/video/rtspurl/v1.0") {
            json b = json::parse(q.body, nullptr, false);
            if (b.is_object() && b["cameraCode"] == "REC1#D1") req = b;
        }
    ASSERT_TRUE(req.is_object()) << r.said();
    const int service = req["mediaURLParam"]["serviceType"].get<int>();
    EXPECT_TRUE(service == 4 || service == 8) << req.dump();
    EXPECT_EQ(req["mediaURLParam"]["timeSpan"]["startTime"], "20240102010000") << req.dump();
    EXPECT_EQ(req["mediaURLParam"]["timeSpan"]["endTime"], "20240102020000") << req.dump();
    // The recording was played, on the URL the platform handed out.
    EXPECT_NE(r.recorder->output().find("REQUEST PLAY " + r.recorder->url("/play/nvxrec")), std::string::npos)
        << r.said();
    EXPECT_TRUE(r.waitUntil(
        [&] { return r.deskOut().find("forwarded playback_stop for " + dev + ": errorcode 0") != std::string::npos; },
        90000))
        << r.said();
    EXPECT_EQ(r.fake->open_streams(), 0u);
    // The URL's token reached no line of the gateway's logs.
    const std::string token = r.releasedToken("REC1#D1");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(r.federatorOut().find(token), std::string::npos) << "a URL's token was logged";
}

// Talk: ffmpeg publishes G.711 A-law to playhub's talk URL; playhub talks
// to bridgeline over Tolm; bridgeline asks (through the stand-in and
// federator) for the platform's intercom and sends the audio there as RTP
// over UDP.  What the platform receives is the published audio, byte for
// byte; the talk's end closes the intercom once.
TEST_F(FederatorNvxProMediaRoad, TalkReachesThePlatformAsRtp)
{
    Road &r = *g_road;
    const std::string dev = deviceOf("TALK1#D1");
    const std::string tone = r.dir.file("tone.alaw");
    ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 3 -ac 1 -c:a pcm_alaw "
                          "-f alaw " + shell_quote(tone)),
              0);
    const std::string sent = read_file(tone);
    ASSERT_EQ(sent.size(), 24000u);
    const std::string url = r.url("get_intercom_streaming", dev, "viewer-talk");
    ASSERT_FALSE(url.empty());
    EXPECT_NE(url.find("/talk/" + dev + "?token="), std::string::npos) << url;
    const std::string err = r.dir.file("publish.err");
    EXPECT_EQ(r.runPumping("timeout 60 ffmpeg -nostdin -v error -re -f alaw -ar 8000 -ac 1 -i " + shell_quote(tone) +
                           " -c:a copy -f flv " + shell_quote(url) + " 2> " + shell_quote(err)),
              0)
        << read_file(err) << r.said();
    // The first pieces may go before the intercom is open, the last by the
    // close: most of the tone arrives, in order and whole.
    std::string got;
    auto payload = [&] {
        got.clear();
        for (const std::string &p : r.fake->talk_packets()) {
            if (p.size() < 12) continue;
            const size_t csrc = (size_t)(p[0] & 0x0f) * 4;
            if (p.size() < 12 + csrc) continue;
            got += p.substr(12 + csrc);
        }
        return got.size();
    };
    EXPECT_TRUE(r.waitUntil([&] { return payload() >= 16000; }, 20000)) << got.size() << " bytes" << r.said();
    const std::vector<std::string> packets = r.fake->talk_packets();
    ASSERT_FALSE(packets.empty());
    for (const std::string &p : packets) {
        ASSERT_GE(p.size(), 12u);
        EXPECT_EQ((unsigned char)p[0] >> 6, 2) << "RTP version 2";
        EXPECT_EQ(p[1] & 0x7f, 8) << "G.711 A-law";
    }
    ASSERT_FALSE(got.empty());
    EXPECT_NE(sent.find(got), std::string::npos) << "the platform's audio is a stretch of what was published";
    // The talk ended: bridgeline's stop reached the platform through the
    // gateway, which closed the intercom once.
    EXPECT_TRUE(r.waitUntil(
        [&] { return r.deskOut().find("forwarded talk_stop for " + dev + ": errorcode 0") != std::string::npos; },
        60000))
        << r.said();
    EXPECT_EQ(countOf(r.deskOut(), "forwarded talk_stop for " + dev), 1u);
    EXPECT_NE(r.deskOut().find("forwarded set_talk_addr for " + dev + ": errorcode 0"), std::string::npos);
    EXPECT_EQ(r.fake->open_talks(), 0u);
    EXPECT_EQ(r.fake->count("/voice/intercom/start/v1.0"), 1u);
    size_t stops = 0;
    for (const auto &q : r.fake->requests()) stops += q.path.rfind("/voice/intercom/stop/v1.0/", 0) == 0;
    EXPECT_EQ(stops, 1u);
}

// The camera controls as the device service sends them to the gateway's
// send_cmd route reach the platform as its requests, one step after the
// other on one camera: presets stored under the number the platform gives
// (and that number answered), located and deleted; a patrol created on the
// first preset, a point added, the dwell time set, a point dropped (every
// write-back keeping the patrol's name and its points' speeds), read,
// started and deleted; the guard position written as asked (switched on)
// and switched off keeping its preset and wait; a reboot.
TEST_F(FederatorNvxProMediaRoad, CameraControlsReachThePlatform)
{
    Road &r = *g_road;
    const std::string dev = deviceOf("CTRL1#D1");
    const std::string cam = "CTRL1#D1";
    // The body of the last request of `method` to `path` at the platform.
    auto lastTo = [&](const std::string &method, const std::string &path) {
        json body;
        for (const auto &q : r.fake->requests())
            if (q.method == method && q.path == path) body = json::parse(q.body, nullptr, false);
        return body;
    };
    auto point = [](int preset, int dwell, int speed) {
        return json{{"presetIndex", preset}, {"dwellTime", dwell}, {"speed", speed}};
    };
    std::string patrolName;
    struct Step {
        const char *method;
        json param;
        // What the platform must have received or hold after the step.
        std::function<void(const json &reply)> check;
    } steps[] = {
        {"ptz_preset_set", {{"presetno", 1}, {"name", "door"}},
         [&](const json &a) {
             EXPECT_EQ(a["result"]["presetno"], 1);
             EXPECT_EQ(lastTo("POST", "/ptz/presetposition/v1.0"), json({{"cameraCode", cam}, {"presetName", "door"}}));
         }},
        // Asked as 7, numbered 2 by the platform: 2 is answered.
        {"ptz_preset_set", {{"presetno", 7}, {"name", "yard"}},
         [&](const json &a) { EXPECT_EQ(a["result"]["presetno"], 2); }},
        {"ptz_presets_get", json::object(),
         [&](const json &a) {
             EXPECT_EQ(a["result"]["presetsList"],
                       json::parse(R"([{"presetno":1,"name":"door"},{"presetno":2,"name":"yard"}])"));
         }},
        {"ptz_preset_locate", {{"presetno", 2}},
         [&](const json &) {
             EXPECT_EQ(lastTo("POST", "/device/ptzcontrol"),
                       json({{"cameraCode", cam}, {"controlCode", 11}, {"controlPara1", "2"}, {"controlPara2", ""}}));
         }},
        {"ptz_patrol_create", {{"channelid", 1}},
         [&](const json &a) {
             EXPECT_EQ(a["result"]["patrolid"], 1);
             json sent = lastTo("POST", "/video/gruiseTrack/v1.0");
             ASSERT_TRUE(sent.is_object());
             patrolName = sent.value("name", "");
             EXPECT_FALSE(patrolName.empty());
             EXPECT_EQ(sent, json({{"domainCode", "D1"}, {"cameraCode", "CTRL1"}, {"name", patrolName},
                                   {"cruiseType", 1}, {"cruisePoints", json::array({point(1, 30, 10)})}}));
         }},
        {"ptz_patrol_add_node", {{"patrolid", 1}, {"presetno", 2}, {"staySeconds", 15}},
         [&](const json &) {
             EXPECT_EQ(lastTo("PUT", "/video/gruiseTrack/v1.0"),
                       json({{"domainCode", "D1"}, {"cameraCode", "CTRL1"}, {"cruiseNo", "1"}, {"name", patrolName},
                             {"cruiseType", 1}, {"cruisePoints", json::array({point(1, 30, 10), point(2, 15, 10)})}}));
         }},
        {"ptz_patrol_set_stay_seconds", {{"patrolid", 1}, {"staySeconds", 20}},
         [&](const json &) {
             EXPECT_EQ(r.fake->patrols(cam)[0]["cruisePoints"], json::array({point(1, 20, 10), point(2, 20, 10)}));
             EXPECT_EQ(r.fake->patrols(cam)[0]["name"], patrolName);
         }},
        {"ptz_patrols_get", {{"patrolid", -1}},
         [&](const json &a) {
             EXPECT_EQ(a["result"]["patrolsList"],
                       json::parse(R"([{"patrolid":1,"bStart":false,"speed":0,"preset":[)"
                                   R"({"presetno":1,"name":"","staySeconds":20},{"presetno":2,"name":"","staySeconds":20}]}])"));
         }},
        {"ptz_patrol_del_node", {{"patrolid", 1}, {"presetindex", 1}},
         [&](const json &) {
             EXPECT_EQ(r.fake->patrols(cam)[0]["cruisePoints"], json::array({point(2, 20, 10)}));
             EXPECT_EQ(r.fake->patrols(cam)[0]["name"], patrolName);
         }},
        {"ptz_patrol_locate", {{"patrolid", 1}},
         [&](const json &) {
             EXPECT_EQ(lastTo("POST", "/device/ptzcontrol"),
                       json({{"cameraCode", cam}, {"controlCode", 12}, {"controlPara1", "1"}, {"controlPara2", ""}}));
         }},
        {"ptz_patrol_stop", {{"patrolid", 1}},
         [&](const json &) {
             EXPECT_EQ(lastTo("POST", "/device/ptzcontrol"),
                       json({{"cameraCode", cam}, {"controlCode", 13}, {"controlPara1", ""}, {"controlPara2", ""}}));
         }},
        {"ptz_patrol_delete", {{"patrolid", 1}},
         [&](const json &) {
             EXPECT_EQ(lastTo("DELETE", "/video/gruiseTrack/v1.0"),
                       json({{"domainCode", "D1"}, {"cameraCode", "CTRL1"}, {"cruiseType", 1}, {"cruiseNo", "1"}}));
             EXPECT_EQ(r.fake->patrols(cam), json::array());
         }},
        // Written switched on, as asked.
        {"ptz_guard_set", {{"preset", 2}, {"stayseconds", 60}, {"bstart", true}},
         [&](const json &) {
             EXPECT_EQ(lastTo("POST", "/ptz/guardposition/v1.0"),
                       json({{"cameraCode", cam},
                             {"guardPosInfo", {{"presetIndex", 2}, {"enableGuardPosition", 1}, {"waitTime", 60}}}}));
         }},
        // Switched off: the stored preset and wait are kept.
        {"ptz_guard_action", {{"preset", 9}, {"stayseconds", 5}, {"bstart", false}},
         [&](const json &) {
             EXPECT_EQ(r.fake->guard(cam), json({{"presetIndex", 2}, {"enableGuardPosition", 0}, {"waitTime", 60}}));
         }},
        {"ptz_guard_get", json::object(),
         [&](const json &a) { EXPECT_EQ(a["result"], json({{"preset", 2}, {"stayseconds", 60}, {"bstart", false}})); }},
        {"ptz_preset_delete", {{"presetno", 1}},
         [&](const json &) {
             EXPECT_EQ(r.fake->count("/ptz/presetposition/CTRL1/D1/1/v1.0"), 1u);
             EXPECT_EQ(r.fake->presets(cam), json::parse(R"([{"presetIndex":2,"presetName":"yard"}])"));
         }},
        {"dev_reboot", json::object(),
         [&](const json &) {
             EXPECT_EQ(lastTo("POST", "/device/deviceReboot/v1.0"), json({{"deviceCode", cam}, {"rebootType", 0}}));
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.method);
        json reply = r.sendCmd(dev, step.method, step.param);
        ASSERT_TRUE(reply.is_object()) << r.federatorOut().substr(0, 20000);
        EXPECT_EQ(reply["error"]["errorcode"], 0) << reply.dump();
        step.check(reply);
        if (HasFatalFailure()) return;
    }
}

// Neither the platform's password nor its session cookies reached
// federator's logs (the URLs' tokens are checked where they are released).
TEST_F(FederatorNvxProMediaRoad, NoSecretReachesTheGatewaysLogs)
{
    Road &r = *g_road;
    const std::string logs = r.federatorOut();
    EXPECT_NE(logs.find(kPlatform), std::string::npos);
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    for (const std::string &c : r.fake->issued_cookies())
        EXPECT_EQ(logs.find(c.substr(c.find('=') + 1)), std::string::npos) << "a session cookie was logged";
}

}  // namespace

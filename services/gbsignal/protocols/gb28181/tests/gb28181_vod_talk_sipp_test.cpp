// Debian's sipp as GB28181 cameras with recordings and loudspeakers against
// the real driver and the send_cmd handlers: record queries answered over
// several MESSAGEs (and a forged answer dropped), the month's record
// calendar, replay set up with the recorded range and controlled with
// MANSRTSP in INFO (the camera checks every request byte for byte), the
// camera's end-of-file notice inside and outside the call, download, and
// talk in both flows (voice broadcast with the camera's own INVITE, and our
// own audio INVITE), with a camera that never calls back and one that
// offers port 0.  Every wait is on a log line of the gateway or on sipp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "device_manager.h"
#include "gb_gateway_rig.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/restful/api.h"
#include "record_query.h"
#include "log/log.h"
#include "tests/support/sipp_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kGateway = gbtest::kGatewayId;
const std::string kPassword = "cam-pass-" + qorv::test::random_text(6);
// 2024-01-05 10:00 and 11:00 in Asia/Shanghai, as the offer's t= line.
const char *kVodStart = "20240105100000";
const char *kVodEnd = "20240105110000";
const uint64_t kVodStartUnix = 1704420000;

struct Camera {
    std::string id, chan1, chan2, vendor, audioport, silentre = "NEVER", zerore = "NEVER";
};
// Standard-flow maker with recordings; other maker (direct talk); a
// standard-flow camera that never calls back; one that offers port 0.
Camera g_vod{"34020000001320000011", "34020000001310000111", "34020000001310000112", "Hikvision", "41000"};
Camera g_direct{"34020000001320000012", "34020000001310000121", "34020000001310000122", "ACME", "41002"};
Camera g_silent{"34020000001320000013", "34020000001310000131", "34020000001310000132", "Hikvision", "41004",
                "Broadcast"};
Camera g_zero{"34020000001320000014", "34020000001310000141", "34020000001310000142", "Hikvision", "41006", "NEVER",
              "Broadcast"};

gbtest::GatewaySuite g_gw;
qorv::test::FakeFleetreg *g_fleet;
std::vector<std::unique_ptr<qorv::test::SippProcess>> g_cams;
std::atomic<int> g_reqId{0};

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The camera's answers with its patterns filled in (sipp has no keys in
// patterns).
std::string answers_for(const Camera &c)
{
    std::string text = qorv::test::read_file(kScenarios + "/camera_vod_answers.xml");
    replace_all(text, "@CHAN2@", c.chan2);
    replace_all(text, "@SILENT@", c.silentre);
    replace_all(text, "@ZERO@", c.zerore);
    replace_all(text, "@VODT@", "t=" + std::to_string(kVodStartUnix) + " " + std::to_string(kVodStartUnix + 3600));
    std::string path = g_gw.dir->file("answers-" + c.id + ".xml");
    EXPECT_TRUE(qorv::test::write_file(path, text));
    return path;
}

// One camera: the registering scenario with the answers beside it, in a
// folder of its own (sipp's traces land there), started again on another
// port when its port was taken before sipp could hold it.
std::unique_ptr<qorv::test::SippProcess> sipp(const Camera &c)
{
    std::string dir = g_gw.dir->file(c.id);
    mkdir(dir.c_str(), 0700);
    for (int attempt = 0;; ++attempt) {
        qorv::test::SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(g_gw.sip_port);
        o.scenario = kScenarios + "/camera_register.xml";
        o.out_of_call = answers_for(c);
        o.service = kGateway;
        o.auth_user = c.id;
        o.auth_password = kPassword;
        o.keys = {{"dev", c.id},          {"service", kGateway}, {"chan1", c.chan1},
                  {"chan2", c.chan2},     {"vendor", c.vendor},  {"audioport", c.audioport}};
        o.timeout = "300s";
        o.trace = true;
        o.dir = dir;
        o.extra = {"-trace_msg"};
        auto p = std::make_unique<qorv::test::SippProcess>(o);
        if (p->wait_listening(10000) || attempt == 2) return p;
        p->stop();
    }
}

class GbVodTalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(g_gw.start_peers("gbvod"));
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        for (const Camera *c : {&g_vod, &g_direct, &g_silent, &g_zero}) {
            qorv::test::FleetregDevice d;
            d.password = kPassword;
            d.stream_transport_mode = "UDP";
            d.channels = {{1, c->chan1}, {2, c->chan2}};
            g_fleet->add_device(c->id, d);
        }
        g_gw.sip_port = qorv::test::free_udp_tcp_port();
        gbtest::GatewaySettings gs;
        gs.mq = g_gw.mq;
        gs.redis = g_gw.redis;
        gs.fleetreg = g_fleet->address();
        gs.interface_key = "k";
        gs.sip_port = g_gw.sip_port;
        gs.request_timeout_s = 4;  // a partial record answer and a silent camera wait this long
        gbtest::configure_gateway(gs);
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.status_period = 500ms;
        o.media_period = 500ms;
        o.catalog_idle = 3000ms;
        o.sip.workers = 8;
        g_gw.mgr = gbtest::start_driver(o, &g_gw.sip_port, qorv::test::free_udp_tcp_port);
        ASSERT_TRUE(g_gw.mgr);
        for (const Camera *cam : {&g_vod, &g_direct, &g_silent, &g_zero}) {
            g_cams.push_back(sipp(*cam));
            ASSERT_TRUE(g_cams.back()->running()) << g_cams.back()->output();
        }
        int i = 0;
        for (const Camera *cam : {&g_vod, &g_direct, &g_silent, &g_zero}) {
            const auto &p = g_cams[i++];
            ASSERT_TRUE(g_gw.log->wait("dev:" + cam->id + " send login ok", 60s)) << cam->id << p->output();
            ASSERT_TRUE(g_gw.log->wait("dev:" + cam->id + ",name:Vod Cam,vendor:" + cam->vendor, 60s))
                << cam->id << p->output();
        }
    }
    static void TearDownTestSuite()
    {
        g_gw.stop_gateway();
        g_cams.clear();
        delete g_fleet;
        g_gw.stop_peers(getenv("GBVOD_KEEP") != nullptr);
    }
    // One send_cmd call as the API dispatches it; the reply must carry the
    // request's id.
    static json cmd(const Camera &cam, const std::string &method, const json &param)
    {
        std::string id = "req-" + std::to_string(++g_reqId);
        json body = {{"method", method}, {"request_id", id}, {"param", param}};
        auto &m = gbsignal::restful::Methods().at(method);
        json r = json::parse(m.handler(g_gw.mgr->Driver(), cam.id, body.dump()).dump());
        EXPECT_EQ(r["request_id"], id) << method;
        EXPECT_EQ(r["method"], method);
        return r;
    }
    static json cmdFor(const std::string &device, const std::string &method, const json &param)
    {
        Camera other = g_vod;
        other.id = device;
        return cmd(other, method, param);
    }
};

std::vector<std::string> names(const json &list)
{
    std::vector<std::string> n;
    for (auto &i : list) n.push_back(i["filename"]);
    return n;
}

TEST_F(GbVodTalkTest, RecordListIsGatheredSortedAndTakenOnlyFromTheDeviceAsked)
{
    size_t before = g_gw.log->mark();
    json r = cmd(g_vod, "get_record_list", {{"starttime", "20240101000000"}, {"endtime", "20240201000000"},
                                            {"channelid", 1}, {"page", 3}, {"cntFilePerPage", 2}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["error"]["message"], "Success");
    const json &res = r["result"];
    // The whole list is one page, whatever the request named.
    EXPECT_EQ(res["totalPage"], 1);
    EXPECT_EQ(res["totalFile"], 5);
    EXPECT_EQ(res["cntFilePerPage"], 5);
    EXPECT_EQ(names(res["recordlist"]),
              (std::vector<std::string>{"rec-03", "rec-05b", "rec-05", "rec-20", "rec-31"}));
    const json &first = res["recordlist"][0];
    EXPECT_EQ(first["date"], "20240103");
    EXPECT_EQ(first["fullpath"], "");
    EXPECT_EQ(first["type"], "alarm");
    EXPECT_EQ(first["channelid"], 1);
    EXPECT_EQ(first["starttime"], "20240103103000");
    EXPECT_EQ(first["endtime"], "20240103110000");
    // Unpadded device times, and a blank for the "T" keeping its time of day.
    EXPECT_EQ(res["recordlist"][1]["starttime"], "20240105080300");
    EXPECT_EQ(res["recordlist"][2]["starttime"], "20240105233000");
    EXPECT_EQ(res["recordlist"][2]["endtime"], "20240106003000");
    // The part sent from the channel's id was taken (all 5 came); the
    // forged answer with the right SN from another id was dropped.
    EXPECT_TRUE(g_gw.log->wait("not the device asked, ignored", 5s, before));
    EXPECT_TRUE(g_gw.log->wait("received finished", 5s, before));

    // 2 of 4 announced, then silence: what came, after the request time-out.
    before = g_gw.log->mark();
    r = cmd(g_vod, "get_record_list", {{"starttime", "20240101000000"}, {"endtime", "20240201000000"},
                                       {"channelid", 2}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(names(r["result"]["recordlist"]), (std::vector<std::string>{"yard-a", "yard-b"}));
    EXPECT_TRUE(g_gw.log->wait("received:2 timeout", 5s, before));

    // No recording.
    r = cmd(g_vod, "get_record_list", {{"starttime", "20230101000000"}, {"endtime", "20230102000000"},
                                       {"channelid", 1}});
    EXPECT_EQ(r["error"]["errorcode"], -2);
    EXPECT_EQ(r["error"]["message"], "Record no exist");
    EXPECT_TRUE(r["result"]["recordlist"].is_null());
    EXPECT_EQ(r["result"]["totalPage"], 0);

    r = cmd(g_vod, "get_record_list", {{"starttime", "20240101000000"}, {"endtime", "20240201000000"},
                                       {"channelid", 9}});
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "Channel not exist");
    r = cmdFor("34020000001320000077", "get_record_list", {{"channelid", 1}});
    EXPECT_EQ(r["error"]["message"], "Device not exist");
    // A late answer to a finished query finds nothing to complete.
    EXPECT_EQ(gb28181::RecordSessions().Size(), 0u);
}

TEST_F(GbVodTalkTest, RecordCalendarMarksTheDaysThatHoldRecordings)
{
    json r = cmd(g_vod, "get_record_date_list",
                 {{"channel_id", 1}, {"start_time", "20240101000000"}, {"end_time", "20240201000000"}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    const json &days = r["result"]["date_list"];
    ASSERT_EQ(days.size(), 31u) << r.dump();
    std::vector<int> marked;
    for (size_t i = 0; i < days.size(); ++i)
        if (days[i] == 1) marked.push_back(static_cast<int>(i) + 1);
    // The 3rd, the 5th (two recordings), the 6th (one running past
    // midnight), the 20th and the 31st.
    EXPECT_EQ(marked, (std::vector<int>{3, 5, 6, 20, 31}));

    struct Case {
        const char *start, *end;
        json expect;
    } cases[] = {
        {"20230101000000", "20230103000000", json::array({0, 0})},     // two days, nothing recorded
        {"20230101000000", "20230103000001", json::array({0, 0, 0})},  // a second more: a third day
        {"20230103000000", "20230102120000", json::array({0})},        // end before start by less than a day
        {"20230103000000", "20230102000000", nullptr},                 // by a whole day
        {"2023-01-01", "20230102000000", nullptr},                     // a time that does not read
    };
    for (auto &c : cases) {
        r = cmd(g_vod, "get_record_date_list", {{"channel_id", 1}, {"start_time", c.start}, {"end_time", c.end}});
        EXPECT_EQ(r["error"]["errorcode"], 0) << c.start << " " << c.end;
        EXPECT_EQ(r["result"]["date_list"], c.expect) << c.start << " " << c.end;
    }
    // Days of a device that is not here cannot be known.
    r = cmdFor("34020000001320000077", "get_record_date_list",
               {{"start_time", "20240101000000"}, {"end_time", "20240102000000"}});
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "Device not exist");
}

json vodParam(const std::string &session, int channel, int port)
{
    return {{"session_id", session}, {"channel_index", channel}, {"play_mode", "playback"},
            {"inner_server_ip", "127.0.0.1"}, {"server_ip", "127.0.0.1"}, {"server_port", port},
            {"start_time", kVodStart}, {"end_time", kVodEnd}};
}

TEST_F(GbVodTalkTest, ReplayIsPausedMovedSpedUpAndEndsWithTheFile)
{
    // A record query from the replay's start, whose first recording starts
    // before it: the replay's start is where the recordings are taken from.
    json r = cmd(g_vod, "get_record_list", {{"starttime", kVodStart}, {"endtime", kVodEnd}, {"channelid", 1}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    r = cmd(g_vod, "set_playback_addr", vodParam("pb-1", 1, 30010));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["start_time"], kVodStart);
    EXPECT_EQ(r["result"]["trans_proto"], "udp");
    EXPECT_EQ(r["result"]["ssrc"], "1200000088");
    EXPECT_EQ(r["result"]["das_ip"], "127.0.0.1");
    ASSERT_EQ(cmd(g_vod, "play_start", {{"session_id", "pb-1"}})["error"]["errorcode"], 0);

    auto ctrl = [&](const std::string &method, const std::string &pos, const std::string &speed) {
        return cmd(g_vod, method,
                   {{"session_id", "pb-1"}, {"channel_index", 1}, {"start_pos", pos}, {"speed", speed},
                    {"start_time", kVodStart}, {"end_time", kVodEnd}});
    };
    // The camera echoes the request line and header of every request of the
    // exact MANSRTSP form (CR LF included) into its answer.
    struct Case {
        const char *method;
        std::string pos, speed;
        const char *echo;
    } cases[] = {
        {"playback_pause", "", "", "PAUSE RTSP/1.0|PauseTime: now"},
        {"playback_cache_pause", "", "", "PAUSE RTSP/1.0|PauseTime: now"},
        {"playback_skip", std::to_string(kVodStartUnix + 120), "", "PLAY RTSP/1.0|Range: npt=120-"},
        {"playback_skip", "not-a-number", "", "PLAY RTSP/1.0|Range: npt=0-"},  // from position 0
        {"playback_speed", "", "1/4", "PLAY RTSP/1.0|Scale: 0.25"},
        {"playback_cache_speed", "", "1/2", "PLAY RTSP/1.0|Scale: 0.5"},
        {"playback_speed", "", "3", "PLAY RTSP/1.0|Scale: 1"},
        {"playback_speed", "", "16", "PLAY RTSP/1.0|Scale: 16"},
        {"playback_speed", "", "", "PLAY RTSP/1.0|Scale: 1"},
        {"playback_speed", "", "1/16", "PLAY RTSP/1.0|Scale: 0.0625"},
    };
    for (auto &c : cases) {
        size_t mark = g_gw.log->mark();
        r = ctrl(c.method, c.pos, c.speed);
        EXPECT_EQ(r["error"]["errorcode"], 0) << c.method << " " << c.pos << c.speed << " " << r.dump();
        EXPECT_EQ(r["error"]["message"], "Success");
        EXPECT_TRUE(g_gw.log->wait(std::string("X-Echo: ") + c.echo + " ", 5s, mark)) << c.echo;
    }
    // The camera's own refusal is passed on with its status and reason.
    r = ctrl("playback_skip", std::to_string(kVodStartUnix + 3600), "");
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "peer respond rtsp-status:457,InvalidRange");
    // The keepalive of a replay answers the start the record query found,
    // not the caller's.
    r = cmd(g_vod, "keep_alive", {{"session_id", "pb-1"}, {"start_time", "caller's"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["start_time"], kVodStart);

    // At the fastest speed the file runs out: the camera says so inside the
    // call and the gateway ends it.
    size_t before = g_gw.log->mark();
    r = ctrl("playback_speed", "", "8");
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    ASSERT_TRUE(g_gw.log->wait("sess:pb-1,end of file,send BYE", 10s, before));
    r = ctrl("playback_pause", "", "");
    EXPECT_EQ(r["error"]["message"], "Session not exist");

    // A body that is not JSON: -1 without a text.
    auto &m = gbsignal::restful::Methods().at("playback_pause");
    json bad = json::parse(m.handler(g_gw.mgr->Driver(), g_vod.id, "{not json").dump());
    EXPECT_EQ(bad["error"]["errorcode"], -1);
    EXPECT_EQ(bad["error"]["message"], "");
}

TEST_F(GbVodTalkTest, ReplayStopRefusedByTheCameraKeepsTheSession)
{
    json r = cmd(g_vod, "set_playback_addr", vodParam("pb-2", 2, 30012));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    ASSERT_EQ(cmd(g_vod, "play_start", {{"session_id", "pb-2"}})["error"]["errorcode"], 0);
    r = cmd(g_vod, "playback_stop", {{"session_id", "pb-2"}, {"channel_index", 2}});
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "peer respond status:481");
    // Still held (its keepalives decide) until the device's calls are all
    // closed.
    EXPECT_EQ(cmd(g_vod, "keep_alive", {{"session_id", "pb-2"}})["error"]["errorcode"], 0);
    size_t before = g_gw.log->mark();
    EXPECT_EQ(cmd(g_vod, "stop_connect", json::object())["error"]["errorcode"], 0);
    ASSERT_TRUE(g_gw.log->wait("media sessions:1", 10s, before));
    r = cmd(g_vod, "playback_stop", {{"session_id", "pb-2"}, {"channel_index", 2}});
    EXPECT_EQ(r["error"]["message"], "Session not exist");
}

TEST_F(GbVodTalkTest, DownloadEndsByStopOrByTheCamerasEndOfFile)
{
    json r = cmd(g_vod, "set_download_addr", vodParam("dl-1", 1, 30014));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["start_time"], kVodStart);
    ASSERT_EQ(cmd(g_vod, "play_start", {{"session_id", "dl-1"}})["error"]["errorcode"], 0);
    r = cmd(g_vod, "download_stop", {{"session_id", "dl-1"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    r = cmd(g_vod, "download_stop", {{"session_id", "dl-1"}});
    EXPECT_EQ(r["error"]["message"], "Session not exist");

    // Channel 2's camera reports the end outside the call, right after the ACK.
    size_t before = g_gw.log->mark();
    r = cmd(g_vod, "set_download_addr", vodParam("dl-2", 2, 30016));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    ASSERT_EQ(cmd(g_vod, "play_start", {{"session_id", "dl-2"}})["error"]["errorcode"], 0);
    ASSERT_TRUE(g_gw.log->wait("sess:dl-2,end of file,send BYE", 10s, before));
    r = cmd(g_vod, "download_stop", {{"session_id", "dl-2"}});
    EXPECT_EQ(r["error"]["message"], "Session not exist");

    // A range that is not 14 digits is refused before anything is sent.
    json p = vodParam("dl-3", 1, 30018);
    p["start_time"] = "2024-01-05";
    r = cmd(g_vod, "set_download_addr", p);
    EXPECT_EQ(r["error"]["errorcode"], -1);
}

TEST_F(GbVodTalkTest, SessionsWhoseKeepalivesLapseAreEndedEachTime)
{
    // A one-second media time-out; the check runs every half second.  The
    // second session of the same device lapses as the first did: a device
    // whose sessions have all ended is still checked once it has another.
    auto set_timeout = [](int64_t s) {
        std::unique_lock lk(gbsignal::config::GetConfig().lock);
        gbsignal::config::GetConfig().GBOptionParam.MediaSessionTimeout = s;
    };
    set_timeout(1);
    // Put back whatever ends the test: the other cases keep the default.
    struct Restore {
        void (*set)(int64_t);
        ~Restore() { set(0); }
    } restore{set_timeout};
    for (const char *id : {"lapse-1", "lapse-2"}) {
        size_t before = g_gw.log->mark();
        json r = cmd(g_vod, "set_download_addr", vodParam(id, 1, 30020));
        ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
        ASSERT_EQ(cmd(g_vod, "play_start", {{"session_id", id}})["error"]["errorcode"], 0);
        // Nobody stops it: the lapse sends its BYE.
        ASSERT_TRUE(g_gw.log->wait("send BYE ok", 20s, before)) << id;
        auto byes = g_gw.log->matching("send BYE ok", before);
        ASSERT_EQ(byes.size(), 1u) << id;
        EXPECT_NE(byes[0].find(std::string("sess:") + id + ",did:"), std::string::npos) << byes[0];
        r = cmd(g_vod, "download_stop", {{"session_id", id}});
        EXPECT_EQ(r["error"]["message"], "Session not exist") << id;
    }
}

json talkParam(const std::string &session, int channel, int port)
{
    return {{"session_id", session}, {"channel_index", channel}, {"inner_server_ip", "127.0.0.1"},
            {"server_ip", "127.0.0.1"}, {"server_port", port}};
}

TEST_F(GbVodTalkTest, BroadcastTalkAnswersTheCamerasOwnInvite)
{
    json r = cmd(g_vod, "set_talk_addr", talkParam("tk-1", 1, 42000));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    const json &res = r["result"];
    EXPECT_EQ(res["das_ip"], "127.0.0.1");
    EXPECT_EQ(res["client_addr"], "127.0.0.1");
    EXPECT_EQ(res["client_port"], 41000);
    EXPECT_EQ(res["trans_proto"], "tcp");
    EXPECT_EQ(res["setup_type"], "active");
    EXPECT_EQ(res["flow_direction"], "recvonly");
    EXPECT_EQ(res["ssrc"], "0");
    EXPECT_EQ(res["audio_codec"], "PCMA");
    EXPECT_EQ(res["rtp_payload"], 8);
    std::vector<std::string> keys;
    for (auto &[k, v] : res.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"das_ip", "das_port", "das_idc_id", "client_addr", "client_port",
                                              "trans_proto", "setup_type", "flow_direction", "ssrc", "audio_codec",
                                              "rtp_payload"}));

    // One talk per channel.
    r = cmd(g_vod, "set_talk_addr", talkParam("tk-2", 1, 42002));
    EXPECT_EQ(r["error"]["errorcode"], 1);
    EXPECT_EQ(r["error"]["message"], "Device already talk");

    // Our answer (checked by the camera) is acknowledged by it.
    size_t before = g_gw.log->mark();
    r = cmd(g_vod, "talk_start", {{"session_id", "tk-1"}, {"channel_index", 1}});
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_TRUE(g_gw.log->wait("dev:" + g_vod.id + ",did:", 10s, before));
    EXPECT_TRUE(g_gw.log->wait("received ACK", 10s, before));
    r = cmd(g_vod, "talk_stop", {{"session_id", "tk-1"}, {"channel_index", 1}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    r = cmd(g_vod, "talk_stop", {{"session_id", "tk-1"}});
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "Session not exist");

    // A channel the device does not have, a device that is not here.
    r = cmd(g_vod, "set_talk_addr", talkParam("tk-3", 7, 42004));
    EXPECT_EQ(r["error"]["errorcode"], 4);
    EXPECT_EQ(r["error"]["message"], "Device request error");
    r = cmdFor("34020000001320000077", "set_talk_addr", talkParam("tk-4", 1, 42006));
    EXPECT_EQ(r["error"]["errorcode"], -1);
    EXPECT_EQ(r["error"]["message"], "Device not exist");
}

TEST_F(GbVodTalkTest, DirectTalkSendsOurAudioOffer)
{
    json r = cmd(g_direct, "set_talk_addr", talkParam("tk-d", 1, 40000));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["client_port"], 41002);
    EXPECT_EQ(r["result"]["trans_proto"], "udp");
    EXPECT_EQ(r["result"]["setup_type"], "");
    EXPECT_EQ(r["result"]["flow_direction"], "sendrecv");
    EXPECT_EQ(r["result"]["ssrc"], "0");
    EXPECT_EQ(r["result"]["audio_codec"], "PCMA");
    r = cmd(g_direct, "set_talk_addr", talkParam("tk-d2", 1, 40002));
    EXPECT_EQ(r["error"]["errorcode"], 1);
    ASSERT_EQ(cmd(g_direct, "talk_start", {{"session_id", "tk-d"}})["error"]["errorcode"], 0);
    r = cmd(g_direct, "talk_stop", {{"session_id", "tk-d"}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(GbVodTalkTest, DirectTalkAnswerWithoutAUsableAudioLineIsEndedByBye)
{
    qorv::test::SippProcess &camera = *g_cams[1];  // g_direct
    // The camera picks its answer by the port of our offer.
    struct Case {
        int port;
        const char *why;
    } cases[] = {
        {40100, "sdp: no audio media line"},                  // video only
        {40102, "peer offered audio port 0"},                 // audio on port 0
        {40104, "sdp: audio address \"0.0.0.0\" not usable"},  // audio at the any-address
    };
    for (const Case &c : cases) {
        size_t before = g_gw.log->mark();
        size_t byes = count_of(camera.output(), "talk ended by BYE");
        json r = cmd(g_direct, "set_talk_addr", talkParam("tk-u" + std::to_string(c.port), 1, c.port));
        EXPECT_EQ(r["error"]["errorcode"], 4) << c.port << " " << r.dump();
        EXPECT_EQ(r["error"]["message"], "Device request error") << c.port;
        EXPECT_TRUE(g_gw.log->wait(std::string("answer unusable for talk:") + c.why + ",send BYE", 10s, before))
            << c.port;
        // The camera's accepted call was acknowledged and ended.
        EXPECT_TRUE(qorv::test::wait_for([&] { return count_of(camera.output(), "talk ended by BYE") > byes; },
                                         10000))
            << c.port << camera.output();
        // No session was kept for it.
        r = cmd(g_direct, "talk_start", {{"session_id", "tk-u" + std::to_string(c.port)}});
        EXPECT_EQ(r["error"]["message"], "Session not exist") << c.port;
    }
    // The channel is still free, and an answer whose audio follows its
    // video section gives the audio's port, not the video's.
    json r = cmd(g_direct, "set_talk_addr", talkParam("tk-mixed", 1, 40106));
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["result"]["client_port"], 41002);
    EXPECT_EQ(r["result"]["client_addr"], "127.0.0.1");
    EXPECT_EQ(r["result"]["audio_codec"], "PCMA");
    EXPECT_EQ(r["result"]["rtp_payload"], 8);
    EXPECT_EQ(r["result"]["flow_direction"], "sendrecv");
    ASSERT_EQ(cmd(g_direct, "talk_start", {{"session_id", "tk-mixed"}})["error"]["errorcode"], 0);
    size_t byes = count_of(camera.output(), "talk ended by BYE");
    EXPECT_EQ(cmd(g_direct, "talk_stop", {{"session_id", "tk-mixed"}})["error"]["errorcode"], 0);
    EXPECT_TRUE(qorv::test::wait_for([&] { return count_of(camera.output(), "talk ended by BYE") > byes; }, 10000))
        << camera.output();
}

TEST_F(GbVodTalkTest, TalkThatTimesOutOrOffersPortZeroLeavesTheChannelFree)
{
    // The camera answers the Broadcast and never calls back: after the
    // configured wait the channel is free again at once.
    for (int round = 0; round < 2; ++round) {
        size_t before = g_gw.log->mark();
        json r = cmd(g_silent, "set_talk_addr", talkParam("tk-s" + std::to_string(round), 1, 42010));
        EXPECT_EQ(r["error"]["errorcode"], 4) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Device request error");
        EXPECT_TRUE(g_gw.log->wait("wait for INVITE or Broadcast 4 seconds timeout", 10s, before));
    }
    // A callback offering port 0 is declined; the channel stays free.
    for (int round = 0; round < 2; ++round) {
        size_t before = g_gw.log->mark();
        json r = cmd(g_zero, "set_talk_addr", talkParam("tk-z" + std::to_string(round), 1, 42012));
        EXPECT_EQ(r["error"]["errorcode"], 4) << r.dump();
        EXPECT_TRUE(g_gw.log->wait("peer offered audio port 0", 10s, before));
    }
}

}  // namespace

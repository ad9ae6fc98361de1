// The gateway's HTTP API over real HTTP: the send_cmd routes of both access
// protocols with their method table, routed by the path's platform and
// device id to the test driver; the bearer check under the current and the
// previous interface key; the inner platform-management methods; and the
// authentication of the vendor event route.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/tests/test_driver.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using federator::restful::RouteTable;
using federator::test::TestDriver;
using federator::test::TestPlatform;
// Ordered, so that comparisons also check the order of the keys.
using json = nlohmann::ordered_json;
namespace driver = federator::driver;

const std::string kKeyNew = "interface-key-new";
const std::string kKeyOld = "interface-key-old";

std::shared_ptr<TestDriver> g_gb, g_nvx;
int g_gbPort = 0, g_nvxPort = 0, g_eventPort = 0;

std::string bearer(const std::string &key, int64_t expIn = 60)
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + expIn);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "unitdesk";
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, c, t).ok());
    return "Bearer " + t;
}

class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto &c = federator::config::GetConfig();
        c.JWTKeyInterface.SetAll(kKeyNew, kKeyNew, kKeyOld);
        g_gb = std::make_shared<TestDriver>();
        g_nvx = std::make_shared<TestDriver>();
        federator::driver::RegisterDriver(federator::driver::kAccessGB28181, g_gb);
        federator::driver::RegisterDriver(federator::driver::kAccessNvxPro, g_nvx);
        auto &api = federator::restful::GetRestful();
        ASSERT_TRUE(api.StartListener(RouteTable::kGB28181, "127.0.0.1", 0, false).ok());
        ASSERT_TRUE(api.StartListener(RouteTable::kNvxPro, "127.0.0.1", 0, false).ok());
        ASSERT_TRUE(api.StartListener(RouteTable::kEvent, "127.0.0.1", 0, false).ok());
        g_gbPort = api.Port(RouteTable::kGB28181);
        g_nvxPort = api.Port(RouteTable::kNvxPro);
        g_eventPort = api.Port(RouteTable::kEvent);
    }
    static void TearDownTestSuite()
    {
        federator::restful::GetRestful().Stop();
        federator::driver::ClearDriversForTest();
    }

    // A device method on the GB28181 listener; the reply's JSON.
    static json send(const std::string &pathID, const json &body, const std::string &auth = bearer(kKeyNew),
                     int port = g_gbPort)
    {
        httplib::Client cli("127.0.0.1", port);
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        auto r = cli.Post("/v1/paas/das/devices/send_cmd/" + pathID, h, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return json();
        EXPECT_EQ(r->status, 200);
        return json::parse(r->body, nullptr, false);
    }
    static std::string inner(const json &body, const std::string &auth = bearer(kKeyNew))
    {
        httplib::Client cli("127.0.0.1", g_gbPort);
        httplib::Headers h{{"Authorization", auth}};
        auto r = cli.Post("/v1/paas/inner/access_service/send_cmd/x", h, body.dump(), "application/json");
        EXPECT_TRUE(r);
        return r ? r->body : "";
    }
    static json req(const std::string &method, const json &param = json::object())
    {
        return json{{"method", method}, {"request_id", "r-1"}, {"param", param}};
    }
    static json error(int64_t code, const std::string &msg) { return json{{"errorcode", code}, {"message", msg}}; }

    void SetUp() override
    {
        p1 = g_gb->Add("P1", "lan");
        p2 = g_gb->Add("P2", "wan");
        n1 = g_nvx->Add("N1");
    }
    void TearDown() override
    {
        for (const char *id : {"P1", "P2", "P9"}) g_gb->DeletePlatform(0, id);
        for (const char *id : {"N1", "N9"}) g_nvx->DeletePlatform(0, id);
    }
    std::shared_ptr<TestPlatform> p1, p2, n1;
};

// A seek's offset is its position (Unix seconds) less the session's start,
// which the caller writes as a wall-clock time of the server's own zone,
// whichever zone that is.
TEST_F(ApiTest, PlaybackSkipReadsTheStartInTheServersZone)
{
    const char *before = getenv("TZ");
    const std::string kept = before ? before : "";
    const int64_t start = 1704067200;  // 2024-01-01 00:00 UTC
    struct Zone {
        const char *zone, *startThere;
    } zones[] = {{"UTC", "20240101000000"},
                 {"Asia/Shanghai", "20240101080000"},
                 {"America/New_York", "20231231190000"},
                 {"Asia/Kolkata", "20240101053000"},
                 {"Pacific/Chatham", "20240101134500"}};  // +13:45 in its summer
    for (const auto &[zone, startThere] : zones) {
        setenv("TZ", zone, 1);
        tzset();
        p1->ClearCalls();
        json r = send("P1_D1", req("playback_skip", {{"session_id", "S1"},
                                                    {"start_time", startThere},
                                                    {"start_pos", std::to_string(start + 30)}}));
        EXPECT_EQ(r["error"]["errorcode"], 0) << zone << " " << r;
        EXPECT_EQ(p1->Calls(), std::vector<std::string>{"PlaybackSkip(S1,30)"}) << zone;
    }
    if (before) setenv("TZ", kept.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Each method reaches the one driver operation it names, with the ids of the
// path and the values of its body.
TEST_F(ApiTest, DeviceMethodsReachTheirOperationWithThePathsIds)
{
    const json media{{"session_id", "S1"},       {"channel_index", 2},        {"stream_id", 1},
                     {"inner_server_ip", "10.0.0.5"}, {"server_ip", "203.0.113.5"}, {"server_port", 30000},
                     {"play_mode", "vod"},        {"start_time", "20240101080000"}, {"end_time", "20240101090000"}};
    struct Case {
        std::string method;
        json param;
        std::string call;
    };
    const std::vector<Case> cases = {
        {"set_realtime_addr", media, "SetRealtimeAddr(P1,D1,S1,10.0.0.5:30000)"},
        {"play_start", media, "PlayStart(S1)"},
        {"req_i_frame", media, "ReqIFrame(D1)"},
        {"realtime_stop", media, "RealtimeStop(S1)"},
        {"keep_alive", media, "Keepalive(S1)"},
        {"set_talk_addr", media, "SetTalkAddr(P1,D1,S1,10.0.0.5:30000,talk)"},
        {"talk_start", media, "TalkStart(S1)"},
        {"talk_stop", media, "TalkStop(S1)"},
        {"set_playback_addr", media, "SetPlaybackAddr(P1,D1,S1,10.0.0.5:30000,vod,20240101080000,20240101090000)"},
        {"set_download_addr", json{{"session_id", "S2"}, {"play_mode", "down"}, {"inner_server_ip", "10.0.0.6"}},
         "SetPlaybackAddr(P1,D1,S2,10.0.0.6:0,down,,)"},
        {"get_rtsp_addr", media, "GetRtspAddr(D1,S1,vod,1)"},
        {"playback_stop", media, "PlaybackStop(S1)"},
        {"download_stop", media, "PlaybackStop(S1)"},
        {"playback_pause", media, "PlaybackPause(S1)"},
        {"playback_speed", json{{"session_id", "S1"}, {"speed", "1/4"}}, "PlaybackSpeed(S1,1/4)"},
        {"ptz_move_start", json{{"panLeft", -3}, {"tiltUp", 2}, {"zoomIn", 0}},
         "PTZControl(D1,type=0,pan=-3,tilt=2,zoom=0,focus=0,iris=0,preset=0,name=,speed=0,zone=0/0/0/0/0/0,zoomcmd=0,patrol=0)"},
        {"ptz_move_start", json::object(),
         "PTZControl(D1,type=0,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=0,name=,speed=0,zone=0/0/0/0/0/0,zoomcmd=0,patrol=0)"},
        {"ptz_fi_start", json{{"focusFar", 1}, {"irisOpen", -1}},
         "PTZControl(D1,type=2,pan=0,tilt=0,zoom=0,focus=1,iris=-1,preset=0,name=,speed=0,zone=0/0/0/0/0/0,zoomcmd=0,patrol=0)"},
        {"ptz_zoom_zone",
         json{{"cmd", 192}, {"zoneinfo", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}, {"videoWidth", 1920}, {"videoHeight", 1080}}}},
         "PTZControl(D1,type=4,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=0,name=,speed=0,zone=1/2/3/4/1920/1080,zoomcmd=18,patrol=0)"},
        {"ptz_zoom_zone", json{{"cmd", 0}},
         "PTZControl(D1,type=4,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=0,name=,speed=0,zone=0/0/0/0/0/0,zoomcmd=19,patrol=0)"},
        {"ptz_preset_set", json{{"presetno", 5}, {"name", "gate"}},
         "PTZControl(D1,type=5,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=5,name=gate,speed=0,zone=0/0/0/0/0/0,zoomcmd=0,patrol=0)"},
        {"ptz_preset_locate", json{{"presetno", 5}, {"movespeed", 40}},
         "PTZControl(D1,type=7,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=5,name=,speed=40,zone=0/0/0/0/0/0,zoomcmd=0,patrol=0)"},
        {"ptz_patrol_locate", json{{"patrolid", 3}, {"speed", 9}},
         "PTZControl(D1,type=19,pan=0,tilt=0,zoom=0,focus=0,iris=0,preset=0,name=,speed=0,zone=0/0/0/0/0/0,zoomcmd=0,patrol=3)"},
        {"ptz_guard_set", json{{"preset", 2}, {"stayseconds", 30}, {"bstart", true}}, "HomePositionSave(D1,30,2,1)"},
        {"ptz_guard_action", json{{"preset", 2}, {"stayseconds", 30}, {"bstart", false}}, "HomePosition(D1,30,2,0)"},
        {"ptz_patrol_add_node", json{{"patrolid", 1}, {"presetno", 4}, {"staySeconds", 15}},
         "AddPresetToPatrol(D1,1,4,15)"},
        {"ptz_patrol_del_node", json{{"patrolid", 1}, {"presetindex", 4}}, "DelPresetToPatrol(D1,1,4)"},
        {"ptz_patrol_set_stay_seconds", json{{"patrolid", 1}, {"staySeconds", 20}}, "SetPatrolStaySeconds(D1,1,20)"},
        {"dev_reboot", json{{"channelid", 1}}, "RebootDevice(D1)"},
        {"record_start", json::object(), "SetDeviceRecord(D1,Record)"},
        {"record_stop", json::object(), "SetDeviceRecord(D1,StopRecord)"},
        {"guard_set", json::object(), "SetDeviceGuard(D1,SetGuard)"},
        {"guard_reset", json::object(), "SetDeviceGuard(D1,ResetGuard)"},
        {"alarm_reset", json::object(), "SetDeviceAlarm(D1,ResetAlarm)"},
        {"device_config", json{{"name", "cam"}, {"expire", 3600}, {"heartbeat_interval", 60}, {"heartbeat_count", 3}},
         "SetDeviceConfig(D1,BasicParam,cam,3600,60,3)"},
        {"event_subscribe", json{{"subscribe", true}}, "SubscribeDeviceEvent(D1,3600)"},
        {"event_subscribe", json::object(), "SubscribeDeviceEvent(D1,0)"},
        {"catalog_subscribe", json{{"subscribe", true}}, "SubscribeDeviceCatalog(P1,3600)"},
    };
    for (const Case &c : cases) {
        p1->ClearCalls();
        json r = send("P1_D1", req(c.method, c.param));
        EXPECT_EQ(r["method"], c.method) << c.method;
        EXPECT_EQ(r["request_id"], "r-1") << c.method;
        EXPECT_EQ(r["error"]["errorcode"], 0) << c.method << " " << r.dump();
        EXPECT_EQ(p1->Calls(), std::vector<std::string>{c.call}) << c.method;
    }
    EXPECT_TRUE(p2->Calls().empty());
}

TEST_F(ApiTest, RepliesCarryTheDriversResultsInTheirFixedShape)
{
    json r = send("P1_D1", req("set_realtime_addr", {{"session_id", "S"}}));
    EXPECT_EQ(r.dump(), R"({"method":"set_realtime_addr","request_id":"r-1","error":{"errorcode":0,"message":"success"},)"
                        R"("result":{"trans_proto":"tcp","ssrc":"0100000001"}})");
    // A platform that is not on the LAN is given the public address.
    send("P2_D1", req("set_realtime_addr", {{"inner_server_ip", "10.0.0.5"}, {"server_ip", "203.0.113.5"}}));
    EXPECT_EQ(p2->Calls(), std::vector<std::string>{"SetRealtimeAddr(P2,D1,,203.0.113.5:0)"});

    r = send("P1_D1", req("keep_alive", {{"session_id", "S"}}));
    EXPECT_EQ(r["Result"], json({{"start_time", ""}}));
    r = send("P1_D1", req("set_talk_addr", {{"session_id", "S"}}));
    EXPECT_EQ(r["result"], json({{"client_addr", "10.1.1.1"}, {"client_port", 6000}, {"trans_proto", "udp"},
                                 {"setup_type", ""}, {"flow_direction", ""}, {"ssrc", "0100000002"},
                                 {"audio_codec", "PCMA"}, {"rtp_payload", 8}}));
    r = send("P1_D1", req("set_playback_addr", {{"session_id", "S"}, {"start_time", "20240101000000"}}));
    EXPECT_EQ(r["Result"], json({{"trans_proto", "udp"}, {"start_time", "20240101000000"}, {"ssrc", "1100000001"}}));
    r = send("P1_D1", req("get_rtsp_addr", {{"play_mode", "live"}}));
    EXPECT_EQ(r["result"], json({{"rtsp_url", "rtsp://platform/D1"}, {"play_mode", "live"}, {"rtsp_transport", "tcp"}}));

    r = send("P1_D1", req("config_download"));
    ASSERT_TRUE(r["result"]["data"].is_string());
    EXPECT_EQ(json::parse(r["result"]["data"].get<std::string>()),
              json::parse(R"({"DeviceID":"D1","ConfigType":"BasicParam","Basic":{"Name":"cam \"one\"",)"
                          R"("Expiration":"3600","HeartBeatInterval":60,"HeartBeatCount":3}})"));
    r = send("P1_D1", req("dev_get_hwinfo"));
    EXPECT_EQ(r["result"], json({{"ovqID", "D1"}, {"firmware", "fw-2.1"}}));

    r = send("P1_D1", req("ptz_presets_get"));
    EXPECT_EQ(r["result"], json::parse(R"({"presetsList":[{"presetno":1,"name":"gate"},{"presetno":4,"name":"yard"}]})"));
    r = send("P1_D1", req("ptz_guard_get"));
    EXPECT_EQ(r["result"], json({{"preset", 3}, {"stayseconds", 30}, {"bstart", true}}));
    r = send("P1_D1", req("ptz_patrols_get", {{"patrolid", 1}}));
    EXPECT_EQ(r["error"], error(0, ""));
    EXPECT_EQ(r["result"], json::parse(R"({"patrolsList":[{"patrolid":1,"bStart":true,"speed":0,)"
                                       R"("preset":[{"presetno":2,"name":"door","staySeconds":10}]},)"
                                       R"({"patrolid":2,"bStart":false,"speed":0,"preset":null}]})"));
    // The number the preset is kept under is answered (here the asked one).
    r = send("P1_D1", req("ptz_preset_set", {{"presetno", 6}, {"name", "gate"}}));
    EXPECT_EQ(r["error"], error(0, "success"));
    EXPECT_EQ(r["result"], json({{"presetno", 6}}));
    r = send("P1_D1", req("ptz_patrol_create", {{"channelid", 2}}));
    EXPECT_EQ(r["result"], json({{"patrolid", 7}}));
    EXPECT_EQ(r["error"], error(0, ""));

    // The two fixed answers need neither a platform nor a driver call.
    r = send("P404_D1", req("ptz_ability_get"));
    EXPECT_EQ(r.dump(), R"({"method":"ptz_ability_get","request_id":"","error":{"errorcode":0,"message":""},)"
                        R"("result":{"max_preset":255,"max_patrol":255,"max_trail":255,"max_task":255}})");
    r = send("P404_D1", req("ptz_move_stat_get"));
    EXPECT_EQ(r["result"], json({{"movespeed", 100}}));
    EXPECT_EQ(r["error"], error(0, "success"));
}

TEST_F(ApiTest, FailuresAreAnsweredWithTheMethodsCodes)
{
    struct Case {
        std::string pathID, method;
        json param;
        json error;
    };
    const std::vector<Case> cases = {
        {"P404_D1", "set_realtime_addr", json::object(), error(1006, "platform not exist")},
        {"P404_D1", "get_record_list", json::object(), error(1006, "platform not exist")},
        {"P404_D1", "ptz_move_stop", json::object(), error(1006, "platform not exist")},
        {"P404_D1", "dev_reboot", json::object(), error(1051, "device not support")},
        {"P404_D1", "device_info", json::object(), error(1051, "device not support")},
        {"P1_D1", "no_such_method", json::object(), error(1003, "unsupport method")},
        {"P1_D_1", "play_start", json::object(), error(1000, "invalid param")},
        {"P1D1", "play_start", json::object(), error(1000, "invalid param")},
        {"P%0D%0AX_D1", "play_start", json::object(), error(1000, "invalid param")},
        {"P1_D1%0D%0AVia:%20x", "play_start", json::object(), error(1000, "invalid param")},
        {"P1_" + std::string(80, '1'), "play_start", json::object(), error(1000, "invalid param")},
    };
    for (const Case &c : cases) {
        json r = send(c.pathID, req(c.method, c.param));
        EXPECT_EQ(r["error"], c.error) << c.pathID << " " << c.method;
        EXPECT_EQ(r["method"], c.method) << c.pathID;
    }
    EXPECT_TRUE(p1->Calls().empty());

    // A path id that ends in its only "_" reaches the handler with no device.
    json r = send("P1_", req("req_i_frame"));
    EXPECT_EQ(r["error"]["errorcode"], 0);
    EXPECT_EQ(p1->Calls(), std::vector<std::string>{"ReqIFrame()"});

    // Driver failures: the talk and playback methods carry the driver's text,
    // the live, PTZ and information methods the table's.
    p1->Fail("TalkStop", "session not exist");
    p1->Fail("Keepalive", "session not exist");
    p1->Fail("PTZControl", "not support");
    p1->Fail("GetGuardInfo", "no guard");
    p1->Fail("GetDeviceStatus", "request timeout");
    EXPECT_EQ(send("P1_D1", req("talk_stop"))["error"], error(1051, "session not exist"));
    json k = send("P1_D1", req("keep_alive"));
    EXPECT_EQ(k["error"], error(1051, "device not support"));
    EXPECT_EQ(k["Result"], json({{"start_time", ""}}));
    EXPECT_EQ(send("P1_D1", req("ptz_patrol_stop"))["error"], error(1051, "device not support"));
    EXPECT_EQ(send("P1_D1", req("ptz_guard_get"))["error"], error(1200, "guard not exist"));
    json st = send("P1_D1", req("device_status"));
    EXPECT_EQ(st["error"], error(1051, "device not support"));
    EXPECT_EQ(st["result"], json({{"data", ""}}));
    // A seek position that is no number never reaches the driver.
    p1->ClearCalls();
    json sk = send("P1_D1", req("playback_skip", {{"start_pos", "12x"}, {"start_time", "20240101080000"}}));
    EXPECT_EQ(sk["error"]["errorcode"], 1051);
    EXPECT_NE(sk["error"]["message"].get<std::string>().find("12x"), std::string::npos);
    EXPECT_TRUE(p1->Calls().empty());

    // A body of the wrong shape: 1000 with an empty head.
    json bad = send("P1_D1", json{{"method", "play_start"}, {"request_id", "r"}, {"param", {{"session_id", 5}}}});
    EXPECT_EQ(bad["error"], error(1000, "invalid param"));
    EXPECT_EQ(bad["method"], "");
    EXPECT_EQ(bad["request_id"], "");
    // Letter case of keys does not matter.
    p1->ClearCalls();
    send("P1_D1", json{{"METHOD", "play_start"}, {"Request_ID", "r"}, {"Param", {{"Session_Id", "S9"}}}});
    EXPECT_EQ(p1->Calls(), std::vector<std::string>{"PlayStart(S9)"});
}

TEST_F(ApiTest, RecordListQueriesDayWindowsDropsDuplicatesAndSorts)
{
    driver::RecordFile a{"a.mp4", "20240101100000", "20240101110000", "normal", 0};
    driver::RecordFile b{"b.mp4", "20240101080000", "20240101090000", "alarm", 0};
    driver::RecordFile c{"c.mp4", "20240102080000", "20240102090000", "normal", 0};
    p1->SetRecords("20240101000000", {a, b});
    p1->SetRecords("20240102000000", {c, a});  // a again: dropped
    json r = send("P1_D1", req("get_record_list", {{"starttime", "20240101000000"}, {"endtime", "20240103120000"},
                                                   {"channelid", 4}, {"page", 3}, {"cntFilePerPage", 1}}));
    EXPECT_EQ(p1->Calls(), (std::vector<std::string>{"GetRecordList(D1,20240101000000,20240102000000)",
                                                     "GetRecordList(D1,20240102000000,20240103000000)",
                                                     "GetRecordList(D1,20240103000000,20240103120000)"}));
    EXPECT_EQ(r["error"], error(0, "success"));
    EXPECT_EQ(r["result"]["totalPage"], 1);
    EXPECT_EQ(r["result"]["totalFile"], 3);
    EXPECT_EQ(r["result"]["cntFilePerPage"], 3);
    ASSERT_EQ(r["result"]["recordlist"].size(), 3u);
    EXPECT_EQ(r["result"]["recordlist"][0].dump(),
              R"({"date":"20240101","filename":"b.mp4","fullpath":"","type":"alarm","channelid":4,)"
              R"("starttime":"20240101080000","endtime":"20240101090000"})");
    EXPECT_EQ(r["result"]["recordlist"][1]["filename"], "a.mp4");
    EXPECT_EQ(r["result"]["recordlist"][2]["filename"], "c.mp4");

    // Exactly one day is one window; zero seconds none, answered 1012.
    p1->ClearCalls();
    send("P1_D1", req("get_record_list", {{"starttime", "20240105000000"}, {"endtime", "20240106000000"}}));
    EXPECT_EQ(p1->Calls().size(), 1u);
    p1->ClearCalls();
    r = send("P1_D1", req("get_record_list", {{"starttime", "20240105000000"}, {"endtime", "20240105000000"}}));
    EXPECT_TRUE(p1->Calls().empty());
    EXPECT_EQ(r["error"], error(1012, "record not exist"));
    // A time that does not read, or a range of years, asks the platform nothing.
    for (json param : {json{{"starttime", "2024-01-01"}, {"endtime", "20240105000000"}},
                       json{{"starttime", "20000101000000"}, {"endtime", "20240105000000"}}}) {
        r = send("P1_D1", req("get_record_list", param));
        EXPECT_EQ(r["error"], error(1000, "invalid param")) << param.dump();
    }
    EXPECT_TRUE(p1->Calls().empty());
}

TEST_F(ApiTest, BearerTokenMustVerifyUnderTheCurrentOrThePreviousKey)
{
    EXPECT_EQ(send("P1_D1", req("play_start"), bearer(kKeyOld))["error"]["errorcode"], 0);
    for (const std::string &auth : {std::string(), bearer("some-other-key"), bearer(kKeyNew, -10), std::string("Bearer x.y.z")}) {
        json r = send("P1_D1", req("play_start"), auth);
        EXPECT_EQ(r.dump(), R"({"method":"","error":{"errorcode":1000,"message":"invalid param"}})") << auth;
    }
    EXPECT_EQ(p1->Calls(), std::vector<std::string>{"PlayStart()"});
    std::string r = inner(req("add_platform", {{"platform_id", "P9"}, {"access_protocol", "GBCascadePlatform"}}),
                          bearer("some-other-key"));
    EXPECT_EQ(r, R"({"method":"","error":{"errorcode":1000,"message":"invalid param"}})");
    EXPECT_EQ(g_gb->Get("P9"), nullptr);
}

TEST_F(ApiTest, EachListenerServesItsOwnAccessProtocol)
{
    // The NvxPro listener finds N1 under the NvxPro driver, not P1.
    EXPECT_EQ(send("N1_D1", req("play_start"), bearer(kKeyNew), g_nvxPort)["error"]["errorcode"], 0);
    EXPECT_EQ(n1->Calls(), std::vector<std::string>{"PlayStart()"});
    EXPECT_EQ(send("P1_D1", req("play_start"), bearer(kKeyNew), g_nvxPort)["error"]["errorcode"], 1006);
    EXPECT_EQ(send("N1_D1", req("play_start"))["error"]["errorcode"], 1006);
    EXPECT_TRUE(p1->Calls().empty());
}

TEST_F(ApiTest, InnerMethodsManagePlatforms)
{
    const json add{{"platform_id", "P9"}, {"username", "u"}, {"password", "secret-pw"}, {"platform_ip", "10.2.2.2"},
                   {"platform_port", 5060}, {"version", "v1"}, {"access_protocol", "GBCascadePlatform"}};
    EXPECT_EQ(inner(req("add_platform", add)), R"({"method":"add_platform","error":{"errorcode":0,"message":"success"}})");
    ASSERT_NE(g_gb->Get("P9"), nullptr);
    EXPECT_EQ(g_gb->Get("P9")->Info.Read().PlatformIP, "10.2.2.2");
    EXPECT_EQ(inner(req("add_platform", add)),
              R"({"method":"add_platform","error":{"errorcode":1005,"message":"platform already exist"}})");
    json hostile = add;
    hostile["platform_id"] = "P\r\n9";
    EXPECT_EQ(json::parse(inner(req("add_platform", hostile)))["error"]["errorcode"], 1000);
    json unknown = add;
    unknown["access_protocol"] = "T28181";
    EXPECT_EQ(json::parse(inner(req("add_platform", unknown)))["error"]["errorcode"], 1051);

    // update_platform: a new transport mode keeps the platform; a changed
    // password drops it; an unknown protocol answers null.
    EXPECT_EQ(json::parse(inner(req("update_platform", {{"access_protocol", "GBCascadePlatform"},
                                                        {"platform_id", "P9"}, {"stream_transport_mode", "TCP"}})))["error"]["errorcode"],
              0);
    EXPECT_EQ(g_gb->Get("P9")->Calls(), std::vector<std::string>{"SetStreamTransportMode(TCP)"});
    EXPECT_EQ(inner(req("update_platform", {{"access_protocol", "other"}})), "null");
    EXPECT_EQ(json::parse(inner(req("update_gb_cascaded_platform_info",
                                    {{"platform_id", "P9"}, {"password_changed", true}})))["error"]["errorcode"],
              0);
    EXPECT_EQ(g_gb->Get("P9"), nullptr);
    EXPECT_EQ(json::parse(inner(req("update_gb_cascaded_platform_info", {{"platform_id", "P9"}})))["error"],
              error(1006, "platform not exist"));

    // NvxPro: only the given fields change.
    n1->Info.PlatformIP = "10.3.3.3";
    n1->Info.Username = "old";
    EXPECT_EQ(json::parse(inner(req("update_platform", {{"access_protocol", "QuanLoNvxPro"}, {"platform_id", "N1"},
                                                        {"platform_port", 8443}})))["error"]["errorcode"],
              0);
    driver::PlatformFields f = n1->Info.Read();
    EXPECT_EQ(f.PlatformPort, 8443);
    EXPECT_EQ(f.PlatformIP, "10.3.3.3");
    EXPECT_EQ(f.Username, "old");

    EXPECT_EQ(json::parse(inner(req("get_resource", {{"platform_id", "P1"}, {"task_id", "T-1"},
                                                     {"access_protocol", "GBCascadePlatform"}})))["error"]["errorcode"],
              0);
    EXPECT_EQ(p1->Calls(), std::vector<std::string>{"UpdatePlatformResource(T-1)"});
    EXPECT_EQ(json::parse(inner(req("del_platform", {{"platform_id", "P404"}, {"access_protocol", "GBCascadePlatform"}})))["error"],
              error(1051, "platform not exist"));
    EXPECT_EQ(json::parse(inner(req("update_gb28181_service_config", {{"server_id", "34020000002000000009"}})))["error"]["errorcode"],
              0);
    EXPECT_EQ(g_gb->ServerID(), "34020000002000000009");
    EXPECT_EQ(json::parse(inner(req("update_gb28181_service_config", {{"server_id", "3402<sip:x>"}})))["error"]["errorcode"],
              1000);
    EXPECT_EQ(inner(req("no_such")), R"({"method":"","error":{"errorcode":1003,"message":"unsupport method"}})");
}

TEST_F(ApiTest, EventRouteTakesPostsOnlyWithTheirPlatformsTokenFromItsAddress)
{
    httplib::Client cli("127.0.0.1", g_eventPort);
    cli.set_interface("127.0.0.1");
    const std::string route = "/paas/federator/incoming_event/callback";
    const std::string body = R"({"eventType":"10013","eventData":"<Alarm/>"})";
    g_nvx->AllowPoster("N1", "127.0.0.1", "tok-n1");
    g_nvx->AllowPoster("N9", "127.0.0.9", "tok-n9");
    // Refused, nothing reaching the driver: no token, a token of no
    // platform, the token twice or in the old header, another address's
    // platform's token.
    for (const std::string &query :
         {std::string(), std::string("?token=wrong"), std::string("?token="), std::string("?token=tok-n1&token=tok-n1"),
          std::string("?token=tok-n9")}) {
        SCOPED_TRACE(query);
        auto r = cli.Post(route + query, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    auto r = cli.Post(route, httplib::Headers{{"X-Federator-Event-Token", "tok-n1"}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(g_nvx->Events().empty());
    // The platform's token from its address: handed over as its event.
    r = cli.Post(route + "?token=tok-n1", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(g_nvx->Events(), std::vector<std::string>{"N1 " + body});
    r = cli.Post(route + "?token=tok-n1", "[1,2]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(g_nvx->Events().size(), 1u);  // not an object: dropped
    // The send_cmd routes are not on the event listener.
    r = cli.Post("/v1/paas/das/devices/send_cmd/P1_D1", req("play_start").dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST(MethodTable, HoldsTheFiftyTwoNames)
{
    EXPECT_EQ(federator::restful::DeviceMethods().size(), 52u);
    EXPECT_EQ(federator::restful::InnerMethods().size(), 6u);
}

}  // namespace

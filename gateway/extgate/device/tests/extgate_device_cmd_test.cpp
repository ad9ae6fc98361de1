// The device command table and its handlers: which methods exist, what a
// request must hold, what reaches the device and what the reply says.
#include <gtest/gtest.h>

#include <json/value.h>

#include "device/device_cmd_handler.h"
#include "device/device_cmd_json.h"
#include "fake_device_fixture.h"
#include "service/gateway_utils.h"

using namespace extgate;
using namespace extgate::test;

namespace {

// Calls a handler straight from a table built for each test, with no device manager between, so
// the returned number and the reply text are the handler's own. The device comes from the base
// fixture; its recorded arguments and call count show what got through.
struct ExtgateDeviceCmd : FakeDeviceFixture {
    int run(const std::string &method, const std::string &request, std::string &reply)
    {
        auto h = table.getCmdHandler(method);
        EXPECT_TRUE(h) << method;
        // EXPECT_TRUE records the failure but does not leave the function, so an empty handler
        // must not be called below. -100 is a value no test here expects as an answer.
        if (!h) return -100;
        return h("dev-1", device, request, reply);
    }
    // The expected return value defaults to 0 even for commands the device fails: the return value
    // says whether the request was taken, the parsed reply says how the device fared. A refused
    // request leaves no reply to parse and goes through run instead.
    Json::Value runJson(const std::string &method, const std::string &request, int expect = 0)
    {
        std::string reply;
        EXPECT_EQ(run(method, request, reply), expect) << method << " " << request;
        return reader_string_to_json(reply);
    }

    DeviceCmdHandler table;
};

}  // namespace

TEST_F(ExtgateDeviceCmd, TheTableHoldsExactlyTheMethodNames)
{
    const char *names[] = {"set_realtime_addr", "realtime_stop", "play_start", "req_i_frame", "set_talk_addr",
                           "talk_start", "talk_stop", "get_talk_url", "ptz_ability_get_basic", "ptz_ability_get",
                           "ptz_move_stat_get", "ptz_move_start", "ptz_move_stop", "ptz_fi_start", "ptz_fi_stop",
                           "ptz_presets_get", "ptz_preset_set", "ptz_preset_delete", "ptz_preset_locate",
                           "ptz_position_call", "ptz_position_get", "ptz_focus_param_get", "ptz_zoom_zone",
                           "dev_get_hwinfo", "keep_alive", "dev_reboot"};
    // The count and the lookups work together: 26 different names found in a table of 26 leaves no
    // room for a method missing from this list. Adding a method means changing both.
    EXPECT_EQ(table.methodCount(), 26u);
    for (const char *n : names) EXPECT_TRUE(table.getCmdHandler(n)) << n;
    // Near misses of real names: another spelling, upper case, a trailing blank, a singular for a
    // plural. They must stay unknown, so the lookup may neither trim, fold case nor match a
    // prefix.
    for (const char *n : {"ptz_move_state_get", "PTZ_MOVE_STAT_GET", "ptz_move_stat_get ", "ptz_preset_get",
                          "ptz_preset_del", "set_playback_addr", "playback_stop", ""})
        EXPECT_FALSE(table.getCmdHandler(n)) << n;
}

// Every handler with required members: the full request runs; without any
// one of them (or as text that is not JSON, or with "param" missing) the
// handler answers its value, leaves the reply alone and never calls the
// device.
TEST_F(ExtgateDeviceCmd, MissingRequiredMembersRefuseTheCommand)
{
    // One row is a complete "param" with the members that may not be absent; value is what the
    // handler returns when it refuses. That number is 1 for some methods and 2 for others, so it
    // is kept per row.
    struct Case {
        const char *method;
        const char *param;
        std::vector<const char *> required;
        int value;
    };
    // Four methods of the table have no row: play_start, req_i_frame and dev_get_hwinfo take a
    // request without "param", and keep_alive has its own test. realtime_stop does not list
    // session_id, because leaving it out is not a refusal at this stage but a failed stop later.
    const Case cases[] = {
        {"ptz_ability_get_basic", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_ability_get", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_move_stat_get", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_move_start", R"({"channelid":1,"panLeft":1,"tiltUp":0,"zoomIn":-1})",
         {"channelid", "panLeft", "tiltUp", "zoomIn"}, 1},
        {"ptz_move_stop", R"({"channelid":1})", {"channelid"}, 1},
        {"ptz_fi_start", R"({"channelid":1,"focusFar":1,"irisOpen":1})", {"channelid", "focusFar", "irisOpen"}, 1},
        {"ptz_fi_stop", R"({"channelid":1})", {"channelid"}, 1},
        {"ptz_presets_get", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_preset_set", R"({"channelid":1,"presetno":3,"name":"gate"})", {"channelid", "presetno", "name"}, 2},
        {"ptz_preset_delete", R"({"channelid":1,"presetno":3})", {"channelid", "presetno"}, 2},
        {"ptz_preset_locate", R"({"channelid":1,"presetno":3,"movespeed":5})",
         {"channelid", "presetno", "movespeed"}, 2},
        {"ptz_position_call", R"({"channelid":1,"p":1,"t":2,"z":3})", {"channelid", "p", "t", "z"}, 2},
        {"ptz_position_get", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_focus_param_get", R"({"channelid":1})", {"channelid"}, 2},
        {"ptz_zoom_zone", R"({"zoneinfo":{}})", {"zoneinfo"}, 2},
        {"dev_reboot", R"({"channelid":1})", {"channelid"}, 1},
        {"set_realtime_addr", R"({"session_id":"s","channel_index":1,"stream_id":0})",
         {"session_id", "channel_index", "stream_id"}, 1},
        {"realtime_stop", R"({"channel_index":1,"stream_id":0})", {"channel_index", "stream_id"}, 1},
        {"set_talk_addr", R"({"session_id":"s","channel_index":1})", {"session_id", "channel_index"}, 1},
        {"talk_start", R"({"session_id":"s","channel_index":1})", {"session_id", "channel_index"}, 1},
        {"talk_stop", R"({"session_id":"s","channel_index":1})", {"session_id", "channel_index"}, 1},
        {"get_talk_url", R"({"session_id":"s","channel_index":1})", {"session_id", "channel_index"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Json::Value param = reader_string_to_json(c.param);
        // A typing error in a row would give a "param" that is not an object, which the handlers
        // refuse too, and the checks below would then pass for the wrong reason. The assertion
        // stops the test first.
        ASSERT_TRUE(param.isObject());
        auto requestWith = [&](const Json::Value &p) {
            Json::Value doc(Json::objectValue);
            doc["method"] = c.method;
            doc["param"] = p;
            return writer_json_to_string(doc);
        };
        for (const char *member : c.required) {
            // Each required member is tried twice, once removed and once present as null, and both
            // must count as missing. ptz_preset_locate with its three members thus makes six
            // requests.
            for (bool asNull : {false, true}) {
                // A null "zoneinfo" stands for all zone values 0.
                if (asNull && std::string(member) == "zoneinfo") continue;
                // Works on a copy, so exactly one member is wrong in each request and the refusal
                // can be put down to it.
                Json::Value p = param;
                if (asNull)
                    p[member] = Json::Value();
                else
                    p.removeMember(member);
                // Starting from a marker instead of an empty string also catches a handler that
                // clears the reply before it refuses.
                std::string reply = "untouched";
                // The count is compared with its value just before the call, since the rows share
                // one device: a row that wrongly reaches it does not make the later rows fail as
                // well.
                int before = device->calls;
                EXPECT_EQ(run(c.method, requestWith(p), reply), c.value) << member;
                EXPECT_EQ(reply, "untouched") << member;
                EXPECT_EQ(device->calls, before) << member;
            }
        }
        // Four ways to have no usable "param": text that does not parse, an object without it, a
        // null one, and an array as the root. JsonCpp throws when an array is asked for a member
        // by name, so the root's type has to be checked before the lookup.
        for (const std::string &bad : {std::string("not json {"), std::string(R"({"method":"x"})"),
                                       std::string(R"({"param":null})"), std::string("[1,2]")}) {
            std::string reply = "untouched";
            EXPECT_EQ(run(c.method, bad, reply), c.value) << bad;
            EXPECT_EQ(reply, "untouched");
        }
        // A null device refuses too.
        std::string reply = "untouched";
        // run passes the fixture's device, so the handler is fetched and called directly here. The
        // request is complete, which leaves the null device as the only ground for refusal.
        auto h = table.getCmdHandler(c.method);
        EXPECT_EQ(h("dev-1", nullptr, requestWith(param), reply), c.value);
        EXPECT_EQ(reply, "untouched");
    }
}

TEST_F(ExtgateDeviceCmd, IntegersAndTextsAreReadByTheOneRule)
{
    struct Case {
        const char *json;
        bool ok;
        int32_t value;
    };
    // Booleans count as 1 and 0 and fractions are cut toward zero, so -3.9 gives -3 and not -4.
    // 2147483647 is the largest int32_t; one more is refused instead of wrapping, as is 1e20. A
    // quoted "5" is not converted.
    const Case ints[] = {{"7", true, 7},          {"-7", true, -7},         {"true", true, 1},
                         {"false", true, 0},      {"3.9", true, 3},         {"-3.9", true, -3},
                         {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"\"5\"", false, 0},
                         {"{}", false, 0},        {"[]", false, 0},         {"1e20", false, 0}};
    for (const Case &c : ints) {
        // Wrapping the value in an array gives the document a container as its root, so the case
        // does not depend on how the parser treats a bare value. v is a copy because the parsed
        // array ends with this statement.
        Json::Value v = reader_string_to_json(std::string("[") + c.json + "]")[0];
        int32_t out = 0;
        EXPECT_EQ(devcmd::readInt(v, out), c.ok) << c.json;
        // The output is compared only after success; what readInt leaves in it on refusal is not
        // fixed here.
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.json;
        }
    }
    std::string s;
    EXPECT_TRUE(devcmd::readText(Json::Value("abc"), s));
    EXPECT_EQ(s, "abc");
    // Numbers and booleans are accepted as text in their JSON spelling, unlike readInt, which
    // takes no text for a number. An object has no such form and is refused.
    EXPECT_TRUE(devcmd::readText(Json::Value(12), s));
    EXPECT_EQ(s, "12");
    EXPECT_TRUE(devcmd::readText(Json::Value(true), s));
    EXPECT_EQ(s, "true");
    EXPECT_FALSE(devcmd::readText(Json::Value(Json::objectValue), s));

    // A text where an integer belongs refuses the command.
    std::string reply;
    EXPECT_EQ(run("ptz_move_stop", R"({"param":{"channelid":"1"}})", reply), 1);
    EXPECT_EQ(device->calls, 0);
    // A boolean and a fraction are taken.
    EXPECT_EQ(run("ptz_move_start", R"({"param":{"channelid":true,"panLeft":-2.7,"tiltUp":0,"zoomIn":3}})", reply), 0);
    // The conversion rule seen through a whole command: true arrives as 1, -2.7 as -2 and 3
    // unchanged in the structure the device receives.
    EXPECT_EQ(device->moveStart.channelid, 1);
    EXPECT_EQ(device->moveStart.panLeft, -2);
    EXPECT_EQ(device->moveStart.zoomIn, 3);
}

TEST_F(ExtgateDeviceCmd, OutcomesOfTheDeviceResults)
{
    // result is what the fake device returns; the other three are what the reply must say. The
    // message is expected twice, under "error" and as "msg".
    struct Case {
        const char *method;
        const char *param;
        int result;
        int errorcode;
        int code;
        const char *message;
    };
    // The same device result may read differently per method. Result 6 gives code 1051 for
    // ptz_fi_start and 1002 for ptz_preset_locate and dev_reboot, but the general 1001 for
    // ptz_move_stop and ptz_preset_delete. Results 7 and 10 have texts of their own in
    // ptz_preset_delete. A shared mapping of results would break these rows.
    const Case cases[] = {
        {"ptz_move_stop", R"({"channelid":1})", 0, 0, 0, "success"},
        {"ptz_move_stop", R"({"channelid":1})", -1, -32603, 1001, "ptz_move_stop failed"},
        {"ptz_move_stop", R"({"channelid":1})", 6, -32603, 1001, "ptz_move_stop failed"},
        {"ptz_fi_start", R"({"channelid":1,"focusFar":1,"irisOpen":0})", 6, -32012, 1051, "设备不支持"},
        {"ptz_fi_start", R"({"channelid":1,"focusFar":1,"irisOpen":0})", 1, -32603, 1001, "ptz_fi_start failed"},
        {"ptz_preset_locate", R"({"channelid":1,"presetno":2,"movespeed":3})", 6, -32603, 1002, "设备不支持"},
        {"ptz_preset_locate", R"({"channelid":1,"presetno":2,"movespeed":3})", -1, -32603, 1001,
         "ptz_preset_locate failed"},
        {"ptz_preset_delete", R"({"channelid":1,"presetno":2})", 7, -32604, 1002,
         "预置位被设置成启用的看守位，不能删除"},
        {"ptz_preset_delete", R"({"channelid":1,"presetno":2})", 10, -32605, 1003,
         "预置点已经在巡航中使用，请先修改巡航配置"},
        {"ptz_preset_delete", R"({"channelid":1,"presetno":2})", 6, -32603, 1001, "ptz_preset_delete failed"},
        {"ptz_preset_set", R"({"channelid":1,"presetno":2,"name":"n"})", 1, -32603, 1001, "设置失败"},
        {"dev_reboot", R"({"channelid":1})", 6, -32603, 1002, "设备不支持"},
        {"dev_reboot", R"({"channelid":1})", -1, -32603, 1001, "reboot failed"},
        {"dev_reboot", R"({"channelid":1})", 0, 0, 0, "success"},
        {"ptz_zoom_zone", R"({"zoneinfo":{}})", 2, -32603, 1001, "ptz_zoom_zone failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.result));
        device->result = c.result;
        // The row's "param" is spliced in as text, giving for example
        // {"user":{"id":"u1"},"param":{"channelid":1}}. runJson expects 0 here also for the
        // failing results.
        Json::Value r = runJson(c.method, std::string(R"({"user":{"id":"u1"},"param":)") + c.param + "}");
        EXPECT_EQ(r["method"].asString(), c.method);
        EXPECT_EQ(r["error"]["errorcode"].asInt(), c.errorcode);
        EXPECT_EQ(r["error"]["message"].asString(), c.message);
        EXPECT_EQ(r["code"].asInt(), c.code);
        EXPECT_EQ(r["msg"].asString(), c.message);
        EXPECT_EQ(r["user"]["id"].asString(), "u1");
        // These methods only act, so even their success carries no "result".
        EXPECT_FALSE(r.isMember("result"));
    }
}

TEST_F(ExtgateDeviceCmd, ReplyIsOneLineAndCarriesTheUserAsGiven)
{
    std::string reply;
    ASSERT_EQ(run("ptz_move_stop", R"({"param":{"channelid":1}})", reply), 0);
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    // Catches a writer that puts a blank after the colon. None of the values in this reply
    // contains that pair of characters, so a match could only come from the formatting.
    EXPECT_EQ(reply.find(": "), std::string::npos);
    Json::Value r = reader_string_to_json(reply);
    // Must come before the next line: asking a non-const Json::Value for an absent member by name
    // adds it as null, after which isMember would be true in any case.
    EXPECT_TRUE(r.isMember("user"));
    EXPECT_TRUE(r["user"].isNull());
    r = runJson("ptz_move_stop", R"({"user":[1,"a"],"param":{"channelid":1}})");
    EXPECT_EQ(r["user"], reader_string_to_json(R"([1,"a"])"));
}

TEST_F(ExtgateDeviceCmd, ReadingMethodsAnswerTheirResult)
{
    // Presets: none gives no "result"; three come in the device's order.
    Json::Value r = runJson("ptz_presets_get", R"({"param":{"channelid":1}})");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_FALSE(r.isMember("result"));
    device->presets = {{5, "gate", 9}, {1, "door", 0}, {3, "yard", 0}};
    r = runJson("ptz_presets_get", R"({"param":{"channelid":1}})");
    // Refers into r, so it may be used only until r is assigned the next reply.
    const Json::Value &list = r["result"]["presetsList"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["presetno"].asInt(), 5);
    EXPECT_EQ(list[0]["name"].asString(), "gate");
    // Each preset is given three values, such as {5, "gate", 9}, but only the number and the name
    // may show in the reply.
    EXPECT_EQ(list[0].getMemberNames().size(), 2u);
    EXPECT_EQ(list[2]["name"].asString(), "yard");

    // A driver that fills nothing of the abilities: the requested channel
    // and every flag false.
    r = runJson("ptz_ability_get_basic", R"({"param":{"channelid":4}})");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(r["result"]["deviceid"].asString(), "dev-1");
    EXPECT_EQ(r["result"]["ability"]["channelId"].asInt(), 4);
    for (const char *f : {"bPan", "bTile", "bZoom", "bIris", "bFocus", "bPreset", "bRemovePreset", "bTour",
                          "bRemoveTour", "bPattern", "bMoveDirectly"}) {
        // The type is checked first because JsonCpp turns an absent (null) member into false, so
        // the value alone could not tell a missing flag from one that is off.
        ASSERT_TRUE(r["result"]["ability"][f].isBool()) << f;
        EXPECT_FALSE(r["result"]["ability"][f].asBool()) << f;
    }
    r = runJson("ptz_ability_get", R"({"param":{"channelid":2}})");
    // Here the channel sits directly under "result", while ptz_ability_get_basic puts it one level
    // deeper, under "ability".
    EXPECT_EQ(r["result"]["channelId"].asInt(), 2);
    EXPECT_EQ(r["result"]["max_preset"].asInt(), 0);

    r = runJson("ptz_position_get", R"({"param":{"channelid":1}})");
    EXPECT_EQ(r["result"]["p"].asInt(), 11);
    EXPECT_EQ(r["result"]["t"].asInt(), 22);
    EXPECT_EQ(r["result"]["z"].asInt(), 33);

    // What the base device cannot do is a failure, not an empty success.
    r = runJson("ptz_focus_param_get", R"({"param":{"channelid":1}})");
    EXPECT_EQ(r["code"].asInt(), 1001);
    EXPECT_FALSE(r.isMember("result"));
}

TEST_F(ExtgateDeviceCmd, ZoomZoneTakesTheZoneOrZeros)
{
    // A leftover value, so that the zeros below must have been written by the command and not
    // simply have been there.
    device->zoom.x = 99;
    Json::Value r = runJson("ptz_zoom_zone", R"({"param":{"zoneinfo":{}}})");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(device->zoom.x, 0);
    // A missing channelid becomes 0 in this method instead of refusing the command; only
    // "zoneinfo" is required.
    EXPECT_EQ(device->zoom.channelid, 0);
    r = runJson("ptz_zoom_zone",
                R"({"param":{"channelid":2,"cmd":1,"zoneinfo":{"x":1,"y":2,"w":3,"h":4,"videoWidth":640,"videoHeight":null}}})");
    EXPECT_EQ(device->zoom.channelid, 2);
    EXPECT_EQ(device->zoom.cmd, 1);
    EXPECT_EQ(device->zoom.h, 4);
    EXPECT_EQ(device->zoom.videoWidth, 640);
    // A null inside the zone counts as 0 for that member alone; its neighbours keep their given
    // values.
    EXPECT_EQ(device->zoom.videoHeight, 0);
    runJson("ptz_zoom_zone", R"({"param":{"zoneinfo":null}})");
    // The call before left x at 1, so 0 shows that a null zone overwrites the old values.
    EXPECT_EQ(device->zoom.x, 0);
}

TEST_F(ExtgateDeviceCmd, HardwareInformationNeedsNoParam)
{
    Json::Value r = runJson("dev_get_hwinfo", "not json");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_TRUE(r["user"].isNull());
    // Counted before the lookups by name, since those would add an absent member. It also vouches
    // for members that are present but empty, because the text of a null reads as "" as well.
    EXPECT_EQ(r["result"].getMemberNames().size(), 8u);
    EXPECT_EQ(r["result"]["sn"].asString(), "dev-1");
    EXPECT_EQ(r["result"]["firmware"].asString(), "V5.1");
    EXPECT_EQ(r["result"]["ovqID"].asString(), "");
    device->result = -1;
    r = runJson("dev_get_hwinfo", "{}");
    EXPECT_EQ(r["msg"].asString(), "dev_get_hwinfo failed");
    EXPECT_FALSE(r.isMember("result"));
}

TEST_F(ExtgateDeviceCmd, KeepAliveAnswersItsOwnShape)
{
    const std::string full =
        R"({"request_id":17,"param":{"session_id":"s1","device_id":"dev-9","channel_index":1,"stream_id":0,"start_time":"20240101000000","end_time":"20240101010000"}})";
    Json::Value r = runJson("keep_alive", full);
    EXPECT_EQ(r["method"].asString(), "keep_alive");
    // The request carries the number 17 and the reply must carry the text "17". asString would
    // convert a number too, so the type needs its own check.
    ASSERT_TRUE(r["request_id"].isString());
    EXPECT_EQ(r["request_id"].asString(), "17");
    EXPECT_EQ(r["result"]["start_time"].asString(), "20240101000000");
    EXPECT_EQ(r["error"]["errorcode"].asInt(), 0);
    // Unlike the other replies, this one reports its outcome only under "error".
    EXPECT_FALSE(r.isMember("code"));
    EXPECT_EQ(device->keepAlive.device_id, "dev-9");  // from the request, not the command
    EXPECT_EQ(device->keepAlive.session_id, "s1");

    for (const char *member : {"session_id", "device_id", "channel_index", "stream_id", "start_time", "end_time"}) {
        // Parsed afresh on each round, so only one of the six members is absent at a time.
        Json::Value doc = reader_string_to_json(full);
        doc["param"].removeMember(member);
        std::string reply = "untouched";
        EXPECT_EQ(run("keep_alive", writer_json_to_string(doc), reply), 1) << member;
        EXPECT_EQ(reply, "untouched");
    }
    std::string reply = "untouched";
    EXPECT_EQ(run("keep_alive", "not json", reply), 1);
    EXPECT_EQ(run("keep_alive", R"({"param":{}})", reply), 1);
    EXPECT_EQ(reply, "untouched");
}

TEST_F(ExtgateDeviceCmd, PlayStartAndKeyFrameRequestDoNothing)
{
    std::string reply = "untouched";
    // The request is not even parsed: unreadable or empty text still answers 0, with no reply
    // written.
    EXPECT_EQ(run("play_start", "not json", reply), 0);
    EXPECT_EQ(run("req_i_frame", "", reply), 0);
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(device->calls, 0);
}

TEST_F(ExtgateDeviceCmd, LiveOpenTakesTheServerAddressOnlyWithItsPort)
{
    std::string reply;
    ASSERT_EQ(run("set_realtime_addr",
                  R"({"param":{"session_id":"s1","channel_index":2,"stream_id":1,"server_ip":"10.0.0.1"}})", reply),
              0);
    ASSERT_TRUE(g_lastEndpoint);
    // An address without a port is dropped, not stored half complete, and the endpoint is opened
    // with an empty server address. An absent transport becomes 0.
    EXPECT_EQ(g_lastEndpoint->GetParameters().serverIp, "");
    EXPECT_EQ(g_lastEndpoint->GetParameters().transport, 0);
    EXPECT_EQ(g_lastEndpoint->GetParameters().deviceId, "dev-1");
    EXPECT_EQ(g_lastEndpoint->GetParameters().streamID, 1);
    ASSERT_EQ(run("set_realtime_addr",
                  R"({"param":{"session_id":"s2","channel_index":2,"stream_id":0,"server_ip":"10.0.0.1","server_port":9000,"transport":1}})",
                  reply),
              0);
    EXPECT_EQ(g_lastEndpoint->GetParameters().serverIp, "10.0.0.1");
    EXPECT_EQ(g_lastEndpoint->GetParameters().serverPort, 9000);
    EXPECT_EQ(g_lastEndpoint->GetParameters().transport, 1);
    // Two sessions on the same device channel each hold a media channel of their own; the second
    // does not replace the first.
    EXPECT_EQ(device->mediaChannelCount(), 2u);
}

// The media server takes a non-zero answer for a failed command: a live or
// talk channel that did not open, or a stop of a session that has none,
// is reported so.
TEST_F(ExtgateDeviceCmd, MediaMethodsReportAFailedDeviceOperation)
{
    const std::string open = R"({"param":{"session_id":"s1","channel_index":1,"stream_id":0}})";
    // Makes the fake endpoint's open fail. The setting is global, so it has to be put back to 0
    // before the next open.
    g_nextOpenResult = 4;
    std::string reply;
    EXPECT_NE(run("set_realtime_addr", open, reply), 0);
    EXPECT_FALSE(reply.empty());
    g_nextOpenResult = 0;
    reply.clear();
    // The same session as in the failed attempt: it may open now only if that attempt left no
    // channel behind under its name.
    EXPECT_EQ(run("set_realtime_addr", open, reply), 0);
    EXPECT_TRUE(reply.empty());
    EXPECT_NE(run("set_realtime_addr", open, reply), 0);  // the session has its channel already
    reply.clear();
    // Without session_id the request passes the member check but matches no channel, although s1
    // is open at this moment. The stop must not fall back to whichever session uses the channel.
    EXPECT_NE(run("realtime_stop", R"({"param":{"channel_index":1,"stream_id":0}})", reply), 0);
    EXPECT_EQ(run("realtime_stop", R"({"param":{"session_id":"s1","channel_index":1,"stream_id":0}})", reply), 0);
    EXPECT_NE(run("talk_start", R"({"param":{"session_id":"s1","channel_index":1}})", reply), 0);
}

TEST_F(ExtgateDeviceCmd, TalkMethodsAndTheTalkUrl)
{
    std::string reply = "x";
    // An unknown session is not an error here: the answer is 0 and the reply is emptied, which the
    // "x" put there beforehand makes visible.
    EXPECT_EQ(run("get_talk_url", R"({"param":{"session_id":"none","channel_index":1}})", reply), 0);
    EXPECT_EQ(reply, "");
    ASSERT_EQ(run("set_realtime_addr", R"({"param":{"session_id":"live1","channel_index":1,"stream_id":0}})", reply), 0);
    EXPECT_EQ(run("get_talk_url", R"({"param":{"session_id":"live1","channel_index":1}})", reply), 0);
    EXPECT_EQ(reply, "rtsp");
    reply.clear();
    ASSERT_EQ(run("set_talk_addr", R"({"param":{"session_id":"t1","channel_index":1}})", reply), 0);
    // Kept in a variable because g_lastEndpoint moves on with each later open, while t1's endpoint
    // is still checked further down.
    auto talkEp = g_lastEndpoint;
    EXPECT_EQ(talkEp->talkUrl, "");
    EXPECT_EQ(talkEp->talkStream, 0);
    ASSERT_EQ(run("set_talk_addr", R"({"param":{"session_id":"t2","channel_index":1,"stream_id":1,"talk_url":"rtsp://cam/b"}})", reply), 0);
    EXPECT_EQ(g_lastEndpoint->talkUrl, "rtsp://cam/b");
    EXPECT_EQ(g_lastEndpoint->talkStream, 1);
    ASSERT_EQ(run("talk_stop", R"({"param":{"session_id":"t2","channel_index":1}})", reply), 0);
    // "t1b" begins with "t1": opening and stopping it must leave t1 alone, so sessions are matched
    // by their whole name. The refused second open of t1 then proves that it survived.
    ASSERT_EQ(run("set_talk_addr", R"({"param":{"session_id":"t1b","channel_index":1}})", reply), 0);
    ASSERT_EQ(run("talk_stop", R"({"param":{"session_id":"t1b","channel_index":1}})", reply), 0);
    ASSERT_EQ(run("set_talk_addr", R"({"param":{"session_id":"t1","channel_index":1}})", reply), 1);  // t1 is open
    reply.clear();
    EXPECT_EQ(run("talk_start", R"({"param":{"session_id":"t1","channel_index":1}})", reply), 0);
    EXPECT_EQ(talkEp->talkStarts, 1);

    std::string pcm(160, 'a');
    auto data = reinterpret_cast<const uint8_t *>(pcm.data());
    EXPECT_EQ(DeviceCmdHandler::handleSendTalkAudioFrame("dev-1", "t1", device, data, 160, 5), 0);
    EXPECT_EQ(talkEp->voice, pcm);
    // No bytes, a null buffer, a null device and a session that has a channel but only for live
    // video are each refused with 1.
    EXPECT_EQ(DeviceCmdHandler::handleSendTalkAudioFrame("dev-1", "t1", device, data, 0, 5), 1);
    EXPECT_EQ(DeviceCmdHandler::handleSendTalkAudioFrame("dev-1", "t1", device, nullptr, 4, 5), 1);
    EXPECT_EQ(DeviceCmdHandler::handleSendTalkAudioFrame("dev-1", "t1", nullptr, data, 4, 5), 1);
    EXPECT_EQ(DeviceCmdHandler::handleSendTalkAudioFrame("dev-1", "live1", device, data, 4, 5), 1);
    // Still the 160 bytes of the first frame, so none of the refused frames reached the endpoint.
    EXPECT_EQ(talkEp->voice.size(), 160u);

    EXPECT_EQ(run("talk_stop", R"({"param":{"session_id":"t1","channel_index":1}})", reply), 0);
    // Four channels were opened and t2, t1b and t1 stopped, which leaves live1: ending talk does
    // not close the live channel.
    EXPECT_EQ(device->mediaChannelCount(), 1u);
}

TEST_F(ExtgateDeviceCmd, RequestsAreLoggedWithoutTheirSecrets)
{
    // The hidden values sit at two depths, so members nested inside other objects have to be
    // searched as well.
    std::string line = devcmd::loggable(
        R"({"param":{"session_id":"s1","password":"p@ss","talk_url":"rtsp://u:pw@cam/","inner":{"url_token":"tok"}}})");
    EXPECT_EQ(line.find("p@ss"), std::string::npos);
    EXPECT_EQ(line.find("u:pw"), std::string::npos);
    // The closing quote belongs to the search: plain "tok" would also be found in the member name
    // url_token, which may stay in the line.
    EXPECT_EQ(line.find("tok\""), std::string::npos);
    EXPECT_NE(line.find("s1"), std::string::npos);
    // Text that does not parse cannot be searched for members, so only its length is logged:
    // "password=abc" has 12 bytes.
    EXPECT_EQ(devcmd::loggable("password=abc"), "<12 bytes, not JSON>");
}

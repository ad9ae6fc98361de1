// The send_cmd API over real HTTP: bearer checks, route rules, body checks
// and the live-view and administration methods against a fake driver.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/restful/api.h"
#include "log/log.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
namespace cfgns = gbsignal::config;

// Drives the command API through real HTTP requests and compares whole JSON replies with what the
// fake device recorded. One server is started for the suite, while each test gets a new driver and
// device, so sessions and calls do not carry over. Most tests go through call(), which signs the
// request and checks the common reply format; post() is used where the raw response, the bearer or
// an unreadable body matters. The reply has two forms: the dispatcher refuses with a bare code and
// msg, whereas a method answers with an error object and possibly a result.
const std::string kCurrent = "current-interface-key-0123456789";
// Configured beside the current key; tokens signed with it must still be accepted.
const std::string kOld = "old-interface-key-abcdefghijkl";
// A 20-digit id. The route tests drop its last digit to get one that is refused.
const std::string kDev = "34020000001320000001";

// Signs a token whose expiry claim is passed as JSON, so a test can also give it the wrong type or
// a text that is no time.
std::string token(const std::string &key, const json &exp)
{
    json claims;
    claims["qorvExp"] = exp;
    claims["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    claims["qorvIss"] = "unitdesk";
    std::string t;
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, claims, t).ok());
    return t;
}
// Expires 60 s after the call. As the default argument of post() it is evaluated anew for each
// request, so a long run does not end up with an expired token.
std::string good(const std::string &key = kCurrent) { return token(key, svc::utils::FormatRFC3339Local(time(nullptr) + 60)); }

// Holds the server set-up, the request helpers and the fake device that the tests script and
// inspect.
class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cfgns::ServiceConfig &c = cfgns::GetConfig();
        // Clears the shared configuration first, so that values left by other code in the process
        // do not affect these tests.
        c.Reset();
        // This address, the IDC id and the port 8060 are what set_realtime_addr must report later.
        // 8060 is just a configured value here; the test server listens elsewhere.
        c.NetworkInfo.LanAddr = "10.1.2.3";
        c.NetworkInfo.IdcId = "idc-7";
        c.APIService.ListeningPort = 8060;
        c.JWTKeyInterface.SetAll(kCurrent, kCurrent, kOld);
        // Port 0 lets the system choose a free port, which the helpers read back through Port().
        ASSERT_TRUE(gbsignal::restful::GetRestful().StartOn("127.0.0.1", 0, false).ok());
    }
    // Runs before each test and replaces the installed drivers, which also undoes the empty
    // registry that one test installs.
    void SetUp() override
    {
        driver = std::make_shared<gbtest::FakeDriver>();
        dev = driver->add(kDev);
        gbsignal::framework::InstallDrivers({{"T28181", driver}});
    }
    static httplib::Result post(const std::string &path, const std::string &body, const std::string &bearer = good())
    {
        httplib::Client cli("127.0.0.1", gbsignal::restful::GetRestful().Port());
        httplib::Headers h;
        // An empty bearer leaves the header out altogether, which is how the case without a token
        // is made.
        if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
        return cli.Post(path, h, body, "application/json");
    }
    // Sends a signed request and returns the parsed reply, checking the content type and the
    // closing newline on the way.
    static json call(const std::string &path, const json &body, int *status = nullptr)
    {
        auto r = post(path, body.dump());
        EXPECT_TRUE(r);
        // Without a response the null JSON makes the caller's comparisons fail instead of
        // dereferencing an empty result.
        if (!r) return json();
        if (status) *status = r->status;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json;charset=UTF-8");
        EXPECT_FALSE(r->body.empty());
        EXPECT_EQ(r->body.back(), '\n');
        // With exceptions turned off, a body that is not JSON gives a discarded value, which
        // matches none of the expected replies.
        return json::parse(r->body, nullptr, false);
    }
    // The route for device methods; the one below it also takes administration methods such as
    // del_device.
    static std::string devRoute(const std::string &id = kDev) { return "/v1/paas/das/devices/send_cmd/" + id; }
    static std::string innerRoute(const std::string &id = kDev) { return "/v1/paas/inner/access_service/send_cmd/" + id; }

    std::shared_ptr<gbtest::FakeDriver> driver;
    // The device added in SetUp, not necessarily the one the driver now holds: a later add() under
    // the same id replaces it there but not here.
    std::shared_ptr<gbtest::FakeDevice> dev;
};

// Builds a full live-view request. The port is JSON rather than a number so that a test can send
// it as a text.
json realtime(const std::string &sess, json port = 30000)
{
    return {{"method", "set_realtime_addr"},
            {"request_id", "r-1"},
            {"param",
             {{"device_id", kDev}, {"session_id", sess}, {"channel_index", 1}, {"stream_id", 1}, {"play_mode", "vod"},
              {"inner_server_ip", "10.0.0.9"}, {"server_ip", "1.2.3.4"}, {"server_port", port}}}};
}

// Refused tokens are answered with HTTP 200 and code 1006, so the status alone does not tell
// acceptance from refusal.
TEST_F(ApiTest, BearerTokensAreCheckedUnderCurrentThenOldKey)
{
    struct Case {
        const char *name;
        std::string bearer;
        bool accepted;
    };
    // The expiry cases cover a past time, a number in place of a text, and a text that is not a
    // time; each is signed with a valid key, so the expiry is the sole reason for refusal.
    const Case cases[] = {
        {"current key", good(kCurrent), true},
        {"old key", good(kOld), true},
        {"foreign key", good("some-other-key-not-configured"), false},
        {"expired", token(kCurrent, svc::utils::FormatRFC3339Local(time(nullptr) - 5)), false},
        {"qorvExp a number", token(kCurrent, time(nullptr) + 60), false},
        {"qorvExp not RFC 3339", token(kCurrent, "tomorrow"), false},
        {"no token", "", false},
        {"garbage", "abc.def.ghi", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own session id, because the fake device refuses one it already holds
        // and the second accepted case would then fail.
        auto r = post(devRoute(), realtime("s-bearer-" + std::string(c.name)).dump(), c.bearer);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        json j = json::parse(r->body);
        if (c.accepted) {
            EXPECT_EQ(j["error"]["errorcode"], 0) << r->body;
        } else {
            EXPECT_EQ(j, json({{"code", 1006}, {"msg", "Token overdue"}}));
        }
    }
    // Only accepted requests reached the device.
    EXPECT_EQ(dev->calls().size(), 2u);
}

// Checks which ids and methods each route lets through. The cases run in order against one driver,
// whose list of deletions is compared at the end.
TEST_F(ApiTest, RouteRulesForDeviceIdsAndInnerMethods)
{
    struct Case {
        const char *name;
        std::string path;
        json body;
        int code;  // dispatcher code, 0: handled by the method
    };
    json del = {{"method", "del_device"}, {"param", {{"access_protocol", "T28181"}, {"device_id", kDev}}}};
    json delOther = {{"method", "del_device"}, {"param", {{"device_id", "34020000001320000099"}}}};
    json stop = {{"method", "stop_connect"}, {"request_id", "x"}, {"param", {{"device_id", kDev}}}};
    json stopOther = {{"method", "stop_connect"}, {"request_id", "x"}, {"param", {{"device_id", "34020000001320000099"}}}};
    json stopNoId = {{"method", "stop_connect"}, {"request_id", "x"}};
    json onvif = {{"method", "stop_connect"}, {"param", {{"device_id", kDev}, {"access_protocol", "ONVIF"}}}};
    json unknown = {{"method", "no_such_method"}, {"param", {{"device_id", kDev}}}};
    // One digit short, with a query text appended, to show that ids from the body are checked as
    // well as those from the path.
    json delGhost = {{"method", "del_device"}, {"param", {{"device_id", "3402000000132000000?x=1"}}}};
    json stopGhost = {{"method", "stop_connect"}, {"request_id", "x"}, {"param", {{"device_id", "cam-1"}}}};
    // Expected codes: 1005 for an id that is malformed or differs between path and body, 1010 for
    // a method the route does not offer, 1011 for a protocol with no driver.
    const Case cases[] = {
        {"device route: id not a GB28181 id", devRoute("3402000000132000000"), stopNoId, 1005},
        {"device route: id with CRLF", devRoute("34020000001320000001%0d%0aforged"), stopNoId, 1005},
        {"inner route: body id not a GB28181 id", "/v1/paas/das/send_cmd", delGhost, 1005},
        {"inner route: path and body id not GB28181 ids", innerRoute("cam-1"), stopGhost, 1005},
        {"admin method on the device route", devRoute(), del, 1010},
        {"admin method on the inner route", innerRoute(), del, 0},
        {"admin method on the inner route without path id", "/v1/paas/das/send_cmd", del, 0},
        {"inner route: body names another device", innerRoute(), delOther, 1005},
        {"device route: body names another device", devRoute(), stopOther, 1005},
        {"device route: body without device id", devRoute(), stopNoId, 0},
        {"device method on the inner route", innerRoute(), stop, 0},
        {"unknown access protocol", innerRoute(), onvif, 1011},
        {"unknown method", devRoute(), unknown, 1010},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted del_device removes the device, so it is put back before each case; otherwise
        // the next one would find none.
        driver->add(kDev);
        int status = 0;
        json j = call(c.path, c.body, &status);
        EXPECT_EQ(status, 200);
        if (c.code) {
            EXPECT_EQ(j["code"], c.code) << j.dump();
            // A refusal has code and msg and nothing else.
            EXPECT_EQ(j.size(), 2u);
        } else {
            EXPECT_EQ(j["error"]["errorcode"], 0) << j.dump();
        }
    }
    // The refused del_device never reached the driver; the two accepted did.
    EXPECT_EQ(driver->deleted, std::vector<std::string>({kDev, kDev}));
}

// Covers bodies refused before any method runs, first by content and then by size.
TEST_F(ApiTest, BodiesThatCannotBeReadAreRefused)
{
    struct Case {
        const char *name;
        std::string body;
        int status;
    };
    // The last body is all blanks and so not JSON either; getting 413 rather than 422 shows that
    // the size is checked first.
    const Case cases[] = {
        {"empty", "", 422},
        {"not JSON", "{\"method\":", 422},
        {"a list", "[1,2]", 422},
        {"method not a text", R"({"method":5})", 422},
        {"param not an object", R"({"method":"stop_connect","param":"x"})", 422},
        {"too large", std::string(gbsignal::restful::kMaxBodyBytes + 16, ' '), 413},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(devRoute(), c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 422) {
            EXPECT_EQ(json::parse(r->body), json({{"code", 1005}, {"msg", "Request parameters formatting error"}}));
        }
    }
    // The device recorded nothing, so no refused body got as far as an operation.
    EXPECT_TRUE(dev->calls().empty());
    httplib::Client cli("127.0.0.1", gbsignal::restful::GetRestful().Port());
    // Sent without a token on a valid path; the 405 shows that the wrong HTTP method is answered
    // as such and not as a token error.
    auto g = cli.Get(devRoute());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 405);
}

// With no driver installed, even a well-formed request gets the dispatcher's refusal instead of a
// method reply.
TEST_F(ApiTest, EmptyRegistryAnswersNotFoundDeviceDriver)
{
    gbsignal::framework::InstallDrivers({});
    json j = call(devRoute(), realtime("s1"));
    EXPECT_EQ(j, json({{"code", 1011}, {"msg", "Not found device driver"}}));
}

// Follows one request both ways: the fields that reach the device and the reply made from the
// configuration and the device's answer.
TEST_F(ApiTest, SetRealtimeAddrInvitesLiveAndAnswersThisGateway)
{
    json j = call(devRoute(), realtime("sess-1"));
    EXPECT_EQ(j["method"], "set_realtime_addr");
    EXPECT_EQ(j["request_id"], "r-1");
    EXPECT_EQ(j["error"], json({{"errorcode", 0}, {"message", "Success"}}));
    // The first three values come from the configuration set for the suite, the last two from the
    // fake device's transport and ssrc.
    EXPECT_EQ(j["result"], json({{"das_ip", "10.1.2.3"}, {"das_port", 8060}, {"das_idc_id", "idc-7"},
                                 {"trans_proto", "TCP"}, {"ssrc", "0100000001"}}));
    auto calls = dev->calls();
    // ASSERT stops the test here if nothing was recorded, since the next line reads the first
    // element.
    ASSERT_EQ(calls.size(), 1u);
    const auto &m = calls[0].media;
    EXPECT_EQ(m.PlayMode, svc::PlayMode::live);  // "vod" in the request: still live view
    EXPECT_EQ(m.ChannelID, 1);
    EXPECT_EQ(m.StreamID, 1);
    EXPECT_EQ(m.DUVAddr.InnerIP, "10.0.0.9");
    EXPECT_EQ(m.DUVAddr.IP, "1.2.3.4");
    EXPECT_EQ(m.DUVAddr.Port, 30000);
    // A Call starts with tag 0, so a larger value proves that the handler passed one.
    EXPECT_GT(calls[0].tag, 0u);

    // The same session again: the device's error is the message.
    j = call(devRoute(), realtime("sess-1"));
    EXPECT_EQ(j["error"], json({{"errorcode", -1}, {"message", "Session already exist"}}));
    // After a failure the result is back to its empty shape, without this gateway's port.
    EXPECT_EQ(j["result"]["das_port"], 0);
}

// Goes through failures at successive stages: reading the body, the limit on nesting, finding the
// device, and the device's own answer.
TEST_F(ApiTest, SetRealtimeAddrFailures)
{
    // A port given as a text makes the body unreadable.
    json j = call(devRoute(), realtime("s2", "30000"));
    // The request did carry a method and an id, but nothing of an unreadable body is echoed.
    EXPECT_EQ(j["method"], "");
    EXPECT_EQ(j["request_id"], "");
    EXPECT_EQ(j["error"], json({{"errorcode", -1}, {"message", "Parse request body failed"}}));
    EXPECT_EQ(j["result"], json({{"das_ip", ""}, {"das_port", 0}, {"das_idc_id", ""}, {"trans_proto", ""}, {"ssrc", ""}}));
    // A hostile depth inside a member: refused before it is parsed, as an
    // unreadable body, and no device is asked.
    size_t callsBefore = dev->calls().size();
    // The brackets are balanced, so the text is well-formed JSON and the refusal is due to its
    // depth, not its syntax.
    auto r = post(devRoute(), "{\"method\":\"set_realtime_addr\",\"param\":{\"session_id\":" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body), json({{"code", 1005}, {"msg", "Request parameters formatting error"}}));
    EXPECT_EQ(dev->calls().size(), callsBefore);
    // A device this gateway does not hold.
    json body = realtime("s3");
    // The id is changed in the body and in the path; if they differed, the route check would
    // answer 1005 before any lookup.
    body["param"]["device_id"] = "34020000001320000055";
    j = call(devRoute("34020000001320000055"), body);
    EXPECT_EQ(j["error"], json({{"errorcode", -1}, {"message", "Device not exist"}}));
    // A failing INVITE.
    dev->fail["SetRealtimeAddr"] = "peer respond status:486";
    // A new session id makes sure that the scripted error is what fails the request, not a
    // repeated session.
    j = call(devRoute(), realtime("s4"));
    EXPECT_EQ(j["error"], json({{"errorcode", -1}, {"message", "peer respond status:486"}}));
}

// Checks that each session method calls its own device operation with the session id from the
// request, and that the device's error text becomes the message.
TEST_F(ApiTest, SessionMethodsReachTheDevice)
{
    // The session is planted directly in the fake device, so no set-up request is needed and the
    // count of calls starts at zero.
    dev->sessions = {"live-1"};
    auto body = [](const char *method, const char *sess) {
        return json{{"method", method}, {"request_id", "q"}, {"param", {{"session_id", sess}, {"channel_index", 1}}}};
    };
    struct Case {
        const char *method;
        const char *session;
        const char *op;
        int errorcode;
        const char *message;
    };
    // The rows with an unknown session also name an operation, because the fake device records a
    // call before it looks for the session.
    const Case cases[] = {
        {"play_start", "live-1", "PlayStart", 0, "Success"},
        {"req_i_frame", "live-1", "ReqIFrame", 0, "Success"},
        {"play_start", "nope", "PlayStart", -1, "Session not exist"},
        {"realtime_stop", "nope", "RealtimeStop", -1, "Session not exist"},
        {"realtime_stop", "live-1", "RealtimeStop", 0, "Success"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.session);
        json j = call(devRoute(), body(c.method, c.session));
        EXPECT_EQ(j["method"], c.method);
        EXPECT_EQ(j["request_id"], "q");
        EXPECT_EQ(j["error"], json({{"errorcode", c.errorcode}, {"message", c.message}}));
        // These methods have no result, and the member must be absent rather than null.
        EXPECT_FALSE(j.contains("result"));
        auto calls = dev->calls();
        // Exactly one more call per case, so a method that reached the device twice, or not at
        // all, fails here.
        ASSERT_EQ(calls.size(), ++n);
        EXPECT_EQ(calls.back().op, c.op);
        EXPECT_EQ(calls.back().session, c.session);
    }
    // Sent without param: the device is taken from the path alone.
    json j = call(devRoute(), json{{"method", "stop_connect"}, {"request_id", "z"}});
    EXPECT_EQ(j["error"]["errorcode"], 0);
    EXPECT_EQ(dev->calls().back().op, "MediaAllClose");
}

// The fake device has no recordStart here, so the start time in the reply is the caller's own; the
// replaced case is checked in the batch test below.
TEST_F(ApiTest, KeepAliveEchoesOrReplacesTheStartTime)
{
    dev->sessions = {"live-1"};
    json body = {{"method", "keep_alive"},
                 {"request_id", "k"},
                 {"param", {{"session_id", "live-1"}, {"start_time", "20240102030405"}, {"end_time", "x"}}}};
    json j = call(devRoute(), body);
    EXPECT_EQ(j["error"]["errorcode"], 0);
    EXPECT_EQ(j["result"], json({{"start_time", "20240102030405"}}));
    body["param"]["session_id"] = "gone";
    j = call(devRoute(), body);
    EXPECT_EQ(j["error"], json({{"errorcode", -1}, {"message", "Session not exist"}}));
    // A failed keep-alive does not echo the start time that was sent.
    EXPECT_EQ(j["result"], json({{"start_time", ""}}));
}

// One request carries sessions of several devices. Sessions that are gone show in their own
// status, and the request as a whole still succeeds.
TEST_F(ApiTest, BatchKeepAliveReportsEachSession)
{
    dev->sessions = {"pb-1"};
    // Must replace the 20240101000000 that the third entry sends as its start time.
    dev->recordStart = "20240102000000";
    // The entries cover three outcomes in order: a device that is not held, a held device without
    // that session, and a session that is alive.
    json body = {{"method", "media_keep_alive"},
                 {"request_id", "b"},
                 {"param",
                  {{"das_ip", "x"},
                   {"das_port", "8060"},
                   {"session_list",
                    {{{"session_id", "a"}, {"play_mode", "playback"}, {"device_id", "34020000001320000077"}, {"channel_index", 1}},
                     {{"session_id", "live-9"}, {"play_mode", "live"}, {"device_id", kDev}, {"channel_index", 1}},
                     {{"session_id", "pb-1"}, {"play_mode", "playback"}, {"device_id", kDev}, {"channel_index", 2},
                      {"vod", {{"start_time", "20240101000000"}, {"end_time", "20240103000000"}}}}}}}}};
    json j = call(devRoute(), body);
    EXPECT_EQ(j["error"], json({{"errorcode", 0}, {"message", "Success"}}));
    const json &l = j["result"]["session_list"];
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0]["session_status"], "CLOSED");
    EXPECT_EQ(l[1]["session_status"], "CLOSED");
    EXPECT_EQ(l[2]["session_status"], "OK");
    EXPECT_EQ(l[2]["start_time"], "20240102000000");
    // Entries reported CLOSED have no start time, and the vod part of the request is not sent
    // back.
    EXPECT_FALSE(l[0].contains("start_time"));
    EXPECT_FALSE(l[2].contains("vod"));
    // das_port as a number makes the body unreadable; an empty list gives null.
    body["param"]["das_port"] = 8060;
    // das_port has to be a text here, the reverse of server_port in set_realtime_addr, which has
    // to be a number.
    EXPECT_EQ(call(devRoute(), body)["error"]["message"], "Parse request body failed");
    body["param"]["das_port"] = "8060";
    body["param"]["session_list"] = json::array();
    j = call(devRoute(), body);
    EXPECT_EQ(j["error"]["errorcode"], 0);
    EXPECT_TRUE(j["result"]["session_list"].is_null());
}

// Walks through update_device, add_gb_channel and del_device on the inner route, where failures
// have codes of their own instead of -1.
TEST_F(ApiTest, InnerAdministrationMethods)
{
    // update_device with only enable_auth: the transport mode stays absent.
    json upd = {{"method", "update_device"},
                {"param", {{"device_id", kDev}, {"enable_auth", false}, {"password", "hunter2-secret"}}}};
    std::vector<std::string> lines;
    // The observer writes to a local vector, so it must be removed before the test returns.
    int obs = svc::log::AddObserver([&](int, const std::string &m) { lines.push_back(m); });
    json j = call(innerRoute(), upd);
    // This reply has no request_id and writes success in lower case, unlike the device methods;
    // comparing the whole object pins both.
    EXPECT_EQ(j, json({{"method", "update_device"}, {"error", {{"errorcode", 0}, {"message", "success"}}}}));
    auto calls = dev->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].config.Type, gbsignal::framework::kUpdateSettings);
    // The value false and an absent member mean different things here, so presence is asserted
    // before the value is read.
    ASSERT_TRUE(calls[0].config.EnableAuth.has_value());
    EXPECT_FALSE(*calls[0].config.EnableAuth);
    EXPECT_FALSE(calls[0].config.StreamTransportMode.has_value());

    // An unreadable update (port as a text) logs the body with the password masked.
    upd["param"]["device_port"] = "5060";
    j = call(innerRoute(), upd);
    // As with the device methods, nothing from an unreadable body is echoed, not even the method
    // name.
    EXPECT_EQ(j, json({{"method", ""}, {"error", {{"errorcode", 1000}, {"message", "Invalid param"}}}}));
    // A device not held here.
    upd["param"].erase("device_port");
    upd["param"]["device_id"] = "34020000001320000042";
    j = call(innerRoute("34020000001320000042"), upd);
    EXPECT_EQ(j["error"], json({{"errorcode", 1008}, {"message", "Device not exist"}}));
    svc::log::RemoveObserver(obs);
    // Covers the lines logged during all three updates: the accepted one, the unreadable one and
    // the one for an unknown device.
    for (const auto &l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;

    json add = {{"method", "add_gb_channel"},
                {"param", {{"device_id", kDev}, {"channels", {{{"channel_index", 1}, {"channel_id", "34020000001310000001"}}}}}}};
    j = call(innerRoute(), add);
    EXPECT_EQ(j["error"]["errorcode"], 0);
    // The values are those the fake device filled in per channel. This JSON type compares objects
    // without regard to member order.
    EXPECT_EQ(j["result"]["channels"],
              json::parse(R"([{"channel_index":1,"channel_id":"34020000001310000001","status":0,"result":1,"msg":"Success"}])"));
    add["param"]["channels"] = json::array();
    add["param"]["device_id"] = "34020000001320000042";
    j = call(innerRoute("34020000001320000042"), add);
    // The device named here is not held, yet the request succeeds: an empty channel list is
    // answered without needing one.
    EXPECT_EQ(j["error"]["errorcode"], 0);
    EXPECT_TRUE(j["result"]["channels"].is_null());

    json del = {{"method", "del_device"}, {"param", {{"device_id", "34020000001320000042"}}}};
    j = call(innerRoute("34020000001320000042"), del);
    // The driver's own text about a missing device is not passed on; the caller sees a general
    // error.
    EXPECT_EQ(j["error"], json({{"errorcode", 1014}, {"message", "Inner error"}}));
}

// What a caller puts into the method name or the path cannot write a line
// of its own into the log: control characters come out escaped.
TEST_F(ApiTest, CallerTextCannotForgeLogLines)
{
    // Requests are logged on server threads, so the observer locks before it adds a line.
    std::mutex mu;
    std::vector<std::string> lines;
    int id = svc::log::AddObserver([&](int, const std::string &line) {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(line);
    });
    const std::string forged = "2026-01-01 00:00:00.000 [INFO] forged line";
    // The line break goes in raw through the method name. Both routes refuse the unknown method,
    // and each refusal has to log it escaped.
    json bad = {{"method", "no_such\r\n" + forged}, {"param", {{"device_id", kDev}}}};
    EXPECT_EQ(call(devRoute(), bad)["code"], 1010);
    EXPECT_EQ(call(innerRoute(), bad)["code"], 1010);
    // The percent codes decode to the same line break and text, this time inside the device id,
    // which is then refused as malformed.
    EXPECT_EQ(call(devRoute("34020000001320000001%0d%0a2026-01-01%2000:00:00.000%20[INFO]%20forged%20line"),
                   {{"method", "stop_connect"}})["code"],
              1005);
    // Removed before the lines are read, so that none are added while they are being checked.
    svc::log::RemoveObserver(id);
    std::lock_guard<std::mutex> g(mu);
    size_t escaped = 0;
    for (const std::string &l : lines) {
        // A raw break in a captured line would mean that the caller's text could begin a log line
        // of its own.
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
        // Looks for the break spelled out as backslash letters directly before the text, as the
        // escaped form must show it.
        if (l.find("\\r\\n" + forged) != std::string::npos) ++escaped;
    }
    // One line for each of the three requests, which shows that the text was logged in escaped
    // form and not just dropped.
    EXPECT_EQ(escaped, 3u);
}

}  // namespace

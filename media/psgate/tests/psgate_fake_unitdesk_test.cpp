// The unitdesk stand-in answers the way the transports read it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/jwt_helper.h"
#include "tests/support/fake_unitdesk.h"

using qorv::test::FakeUnitdesk;
using qorv::test::UnitdeskAnswer;
using qorv::test::UnitdeskRequest;
using json = nlohmann::json;

namespace {

// Opens a new client for each request. The result is false when no HTTP response arrived, so
// callers assert it before using r->; an error status such as 503 still counts as a response. An
// empty auth sends no Authorization header at all.
httplib::Result post(FakeUnitdesk &u, const std::string &device, const std::string &body,
                     const std::string &auth = "")
{
    httplib::Client c(u.host(), u.port());
    httplib::Headers h;
    if (!auth.empty())
        h.emplace("Authorization", auth);
    return c.Post(("/v1/paas/unitdesk/device/send_cmd?device_id=" + device + "&access_protocol=gb28181").c_str(), h,
                  body, "application/json");
}

std::string cmd(const std::string &method, const json &param)
{
    return json{{"method", method}, {"request_id", "1700000000000"}, {"param", param}}.dump();
}

}  // namespace

TEST(PsgateFakeUnitdesk, AnswersAddressMethodsWithMediaFields)
{
    FakeUnitdesk u;
    ASSERT_EQ(u.start(), 0);
    u.set_media("tcp", 123456789);
    struct Case {
        const char *method;
        // True where the answer must carry start_time; the request below includes the field in
        // just those cases.
        bool echoes_start;
    } cases[] = {{"set_realtime_addr", false}, {"set_playback_addr", true}, {"set_download_addr", true}};
    for (const Case &c : cases) {
        json p = {{"session_id", "s1"}, {"server_port", 30000}};
        if (c.echoes_start)
            p["start_time"] = "20260101100000";
        auto r = post(u, "dev1", cmd(c.method, p));
        ASSERT_TRUE(r) << c.method;
        EXPECT_EQ(r->status, 200);
        json a = json::parse(r->body);
        EXPECT_EQ(a["method"], c.method);
        EXPECT_EQ(a["error"]["errorcode"], 0);
        EXPECT_EQ(a["result"]["trans_proto"], "tcp");
        // The SSRC is set as a number but must come back as a decimal string.
        EXPECT_EQ(a["result"]["ssrc"], "123456789");
        EXPECT_EQ(a["result"].contains("start_time"), c.echoes_start) << c.method;
    }
    auto reqs = u.requests("set_realtime_addr");
    // Has to stop the test on failure, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].device_id, "dev1");
    EXPECT_EQ(reqs[0].access_protocol, "gb28181");
    EXPECT_EQ(reqs[0].param["server_port"], 30000);
    // The log keeps the order of arrival across methods, which here is the order of cases.
    EXPECT_EQ(u.methods(), (std::vector<std::string>{"set_realtime_addr", "set_playback_addr", "set_download_addr"}));
}

TEST(PsgateFakeUnitdesk, TalkAnswerScriptsAndCallbacks)
{
    FakeUnitdesk u;
    ASSERT_EQ(u.start(), 0);
    qorv::test::UnitdeskTalkAnswer t;
    t.client_port = 40000;
    t.trans_proto = "tcp";
    t.setup_type = "active";
    u.set_talk(t);
    // Atomic because the callback runs on a server thread while the test thread reads the values.
    std::atomic<int> started{0};
    std::atomic<int> port_seen{0};
    u.on("play_start", [&](const UnitdeskRequest &) {
        // Looks up the earlier address request, so set_realtime_addr has to be posted before
        // play_start; without a server_port the value would be 0.
        port_seen = u.last("set_realtime_addr").param.value("server_port", 0);
        started++;
    });
    // Two kinds of failure: this one puts an error code in the JSON body, the next one changes the
    // HTTP status itself.
    u.fail("realtime_stop", 1001, "device offline");
    u.fail_status("keep_alive", 503);

    auto r = post(u, "d", cmd("set_talk_addr", json::object()));
    ASSERT_TRUE(r);
    json a = json::parse(r->body);
    EXPECT_EQ(a["result"]["client_port"], 40000);
    EXPECT_EQ(a["result"]["setup_type"], "active");
    EXPECT_EQ(a["result"]["trans_proto"], "tcp");
    // The test does not set this field on t, so the value checked is a default.
    EXPECT_EQ(a["result"]["flow_direction"], "recvonly");

    ASSERT_TRUE(post(u, "d", cmd("set_realtime_addr", {{"server_port", 31000}})));
    ASSERT_TRUE(post(u, "d", cmd("play_start", json::object())));
    // Read straight after the post without waiting, so the callback must have finished before the
    // answer goes out.
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(port_seen.load(), 31000);

    r = post(u, "d", cmd("realtime_stop", json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["error"]["errorcode"], 1001);
    r = post(u, "d", cmd("keep_alive", json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // Removes the 503 set above, so the same request succeeds again.
    u.clear_script("keep_alive");
    r = post(u, "d", cmd("keep_alive", json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The request answered with 503 counts too, which makes two. The check for a third has to run
    // out its wait, hence the short 50.
    EXPECT_TRUE(u.wait_for("keep_alive", 2, 1000));
    EXPECT_FALSE(u.wait_for("keep_alive", 3, 50));

    // raw_body replaces the JSON answer, so a caller's handling of an unreadable reply can be
    // tested; the body is compared as text, not parsed.
    u.script("req_i_frame", [](const UnitdeskRequest &) {
        UnitdeskAnswer x;
        x.raw_body = "not json";
        return x;
    });
    r = post(u, "d", cmd("req_i_frame", json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "not json");
}

TEST(PsgateFakeUnitdesk, BadBodiesAndBearerCheck)
{
    FakeUnitdesk u;
    ASSERT_EQ(u.start(), 0);
    auto r = post(u, "d", "{truncated");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // A body that does not parse is refused with 400 but still logged.
    EXPECT_EQ(u.requests().size(), 1u);

    const std::string secret = "unitdesk-test-secret";
    // Bearer checking starts here; the post above had no header and got 400, not 401.
    u.set_bearer_secret(secret);
    r = post(u, "d", cmd("play_start", json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = post(u, "d", cmd("play_start", json::object()), "Bearer not.a.jwt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    // The expiry is in Unix seconds, 60 s ahead, so the token is still valid when posted.
    std::string claims = json{{"expire_time", (long long)time(nullptr) + 60}}.dump();
    char *tok = generate_jwt_token(0, claims.c_str(), secret.data(), (int)secret.size());
    ASSERT_NE(tok, nullptr);
    // The token is copied into the string before its C buffer is released.
    std::string good = std::string("Bearer ") + tok;
    jwt_token_free(tok);
    r = post(u, "d", cmd("play_start", json::object()), good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Counts the missing header and the malformed token; neither the 400 nor the accepted request
    // adds to it.
    EXPECT_EQ(u.rejected_auth(), 2);
}

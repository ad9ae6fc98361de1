// The stream manager's HTTP tasks against the test support's unitdesk: the
// answer (good, late, garbage, refused locally) always comes back to the
// source that asked; bearers verify; query values are escaped.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bl_test_util.h"
#include "media_session/stream_manager.h"
#include "tests/support/fake_unitdesk.h"

using namespace Brakmont;
using qorv::test::FakeUnitdesk;
using qorv::test::UnitdeskAnswer;
using qorv::test::UnitdeskRequest;

namespace {

const std::string kSecret = "interface-secret-for-tests";

struct Fixture {
    FakeUnitdesk unitdesk;
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    std::unique_ptr<MediaStreamManger> streams;
    std::unique_ptr<bltest::TestFeed> feed;
    std::shared_ptr<bltest::FakeSource> source;

    explicit Fixture(const std::string &host = "127.0.0.1", std::string secret = kSecret)
    {
        EXPECT_EQ(unitdesk.start(), 0);
        unitdesk.set_bearer_secret(kSecret);
        StreamManagerSettings ss;
        ss.interface_secret = [secret] { return secret; };
        ss.paas_host = host;
        ss.paas_port = unitdesk.port();
        ss.asyntask_num = 2;
        streams = std::make_unique<MediaStreamManger>(1000, ss);
        EXPECT_EQ(streams->MediaStreamMangerInit(), 0);
        // The stream's source, as its hub registers it.
        feed = std::make_unique<bltest::TestFeed>("dev&1_000_00", streams.get());
        source = std::make_shared<bltest::FakeSource>(10000, *feed, log);
        streams->RegisterResponder("dev&1_000_00", source);
    }
    ~Fixture()
    {
        streams.reset();
        source.reset();
    }

    void ask(const std::string &method, const char *route = UNITDESK_DEVICE_SEND_CMD, unsigned timeout = 5)
    {
        std::string body = "{\"method\":\"" + method + "\",\"request_id\":\"1\",\"param\":{}}";
        streams->SendMessageToPASS(7, "dev&1", "dev&1_000_00", "bridgeline-rtsp", method, route, body, {},
                                   {{"device_id", "dev&1"}}, true, timeout);
    }
    std::string answer(size_t i = 0)
    {
        std::lock_guard<std::mutex> g(log->mutex);
        return i < log->answers.size() ? log->answers[i] : "";
    }
};

}  // namespace

TEST(BridgelineUnitdesk, AnswerReachesTheSourceWithVerifiedBearer)
{
    Fixture fx;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = "rtsp://127.0.0.1:8554/cam";
    fx.unitdesk.set_source(src);
    fx.ask("get_rtsp_addr");
    ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 1; }, 5000));
    EXPECT_EQ(fx.answer().rfind("get_rtsp_addr 200 ", 0), 0u) << fx.answer();
    EXPECT_NE(fx.answer().find("rtsp://127.0.0.1:8554/cam"), std::string::npos);
    UnitdeskRequest r = fx.unitdesk.last("get_rtsp_addr");
    EXPECT_EQ(r.device_id, "dev&1");
    EXPECT_EQ(fx.unitdesk.rejected_auth(), 0);
}

TEST(BridgelineUnitdesk, GetUrlUsesTheVideoSourceRoute)
{
    Fixture fx;
    qorv::test::UnitdeskSourceAnswer src;
    src.source_url = "rtmp://127.0.0.1/live/a";
    fx.unitdesk.set_source(src);
    fx.ask("get_url", UNITDESK_VIDEO_SOURCE_QUERY);
    ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 1; }, 5000));
    EXPECT_NE(fx.answer().find("\"code\":1000"), std::string::npos) << fx.answer();
    EXPECT_NE(fx.answer().find("rtmp://127.0.0.1/live/a"), std::string::npos);
}

// A late answer, garbage and a refusal all reach the source, which decides.
TEST(BridgelineUnitdesk, LateAndGarbageAnswersStillReachTheSource)
{
    Fixture fx;
    fx.unitdesk.script("keep_alive", [](const UnitdeskRequest &) {
        UnitdeskAnswer a;
        a.delay_ms = 2500;
        return a;
    });
    fx.unitdesk.script("realtime_stop", [](const UnitdeskRequest &) {
        UnitdeskAnswer a;
        a.raw_body = "\x01not json at all";
        return a;
    });
    fx.unitdesk.fail_status("playback_stop", 503);
    fx.ask("keep_alive", UNITDESK_DEVICE_SEND_CMD, 1);
    fx.ask("realtime_stop");
    fx.ask("playback_stop");
    ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 3; }, 8000));
    std::vector<std::string> got;
    for (size_t i = 0; i < 3; ++i) got.push_back(fx.answer(i));
    auto has = [&](const std::string &prefix) {
        for (auto &g : got)
            if (g.rfind(prefix, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("realtime_stop 200 \x01not json"));
    EXPECT_TRUE(has("playback_stop 503"));
    // The late one timed out at the client: no status of the peer.
    bool late_ok = false;
    for (auto &g : got)
        if (g.rfind("keep_alive ", 0) == 0) late_ok = g.rfind("keep_alive 200", 0) != 0;
    EXPECT_TRUE(late_ok);
}

TEST(BridgelineUnitdesk, NoSecretOrNoTlsToARemoteHostSendsNothing)
{
    {
        Fixture fx("127.0.0.1", "");
        fx.ask("keep_alive");
        ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 1; }, 5000));
        EXPECT_EQ(fx.answer(), "keep_alive 100 local jwt password is null!");
        EXPECT_EQ(fx.unitdesk.count("keep_alive"), 0);
    }
    {
        Fixture fx("192.0.2.1");
        fx.ask("keep_alive");
        ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 1; }, 5000));
        EXPECT_EQ(fx.answer().rfind("keep_alive 100 local bearer needs tls", 0), 0u) << fx.answer();
    }
}

TEST(BridgelineUnitdesk, AnswerForAGoneStreamIsDropped)
{
    Fixture fx;
    fx.streams->SendMessageToPASS(9, "x", "no-such-stream", "ua", "keep_alive", UNITDESK_DEVICE_SEND_CMD, "{}", {}, {},
                                  true, 5);
    fx.ask("keep_alive");
    ASSERT_TRUE(fx.log->wait([&] { return fx.log->answers.size() == 1; }, 5000));
    EXPECT_EQ(fx.answer().rfind("keep_alive 200", 0), 0u);
}

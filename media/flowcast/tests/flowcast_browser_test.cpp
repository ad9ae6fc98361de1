// A viewer's browser on flowcast: Debian's chromium, headless, plays the
// HTTP-FLV and the websocket-FLV URL of a live stream with mpegts.js on a
// page of another origin, with no CORS setting at all (a player fetching
// without credentials may read every answer), and the video element's
// decoded frame count and current time go on rising for 30 s.
// The stream comes from a test Tolm transport pacing a real H.264 clip with
// AAC audio at about real time.
#include "flowcast_e2e_rig.h"

#include "tests/support/browser_player.h"

using namespace flowcast_e2e;

namespace {

FlowcastRig *rig = nullptr;

class FlowcastBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!browser_player_missing().empty()) return;
        rig = new FlowcastRig();
        rig->cors_origins.clear();
        rig->ok = rig->start();
    }
    static void TearDownTestSuite()
    {
        if (rig != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            fprintf(stderr, "---- flowcast output ----\n%s\n", rig->tail().c_str());
        delete rig;
        rig = nullptr;
    }
    void SetUp() override
    {
        const std::string missing = browser_player_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(rig != nullptr && rig->ok) << (rig ? rig->output() : "");
    }
    void TearDown() override
    {
        if (rig == nullptr || !rig->ok) return;
        const std::string out = rig->output();
        for (const std::string &t : tokens) EXPECT_EQ(out.find(t), std::string::npos) << "token in the log";
    }
    std::vector<std::string> tokens;
};

struct Case {
    const char *what;
    const char *protocol;
    BrowserStream kind;
    const char *device;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class FlowcastBrowserPlays : public FlowcastBrowser, public ::testing::WithParamInterface<Case> {};

TEST_P(FlowcastBrowserPlays, FramesAndCurrentTimeAdvanceFor30Seconds)
{
    const Case &c = GetParam();
    auto up = upstream(false, 60000, false, 22);
    std::string url = register_url(*rig, tokens, c.device, c.protocol, "127.0.0.1:" + std::to_string(up->port()));
    ASSERT_FALSE(url.empty()) << rig->tail();
    if (c.kind == BrowserStream::WsFlv) {
        ASSERT_EQ(url.rfind("ws://127.0.0.1:" + std::to_string(rig->wss_port) + "/live/", 0), 0u) << url;
    } else {
        ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(rig->fcast_port) + "/live/", 0), 0u) << url;
    }

    BrowserPlayOptions o;
    o.kind = c.kind;
    o.url = url;
    o.seconds = 30;
    o.first_frame_timeout_s = 30;
    o.origin = kPlayerOrigin;
    BrowserPlayResult r = browser_play(o);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error << "\n" << r.output << "\n" << rig->tail();
    EXPECT_GE(r.first_frame_ms, 0);
    EXPECT_EQ(browser_playback_stall(r, 30), "") << c.what << "\n" << r.output;
    // The player library saw no error of its own.
    EXPECT_TRUE(r.player_errors.empty()) << c.what << ": " << r.player_errors.front();
    // A 25 frames/s clip: about 25 frames decoded for each second watched.
    const BrowserSample &a = r.samples.front(), &b = r.samples.back();
    EXPECT_GE(b.frames - a.frames, static_cast<long>(0.8 * 25 * (b.t - a.t))) << r.output;
    printf("%s: first frame after %ld ms, %ld frames and %.1f s of media in %.1f s\n", c.what, r.first_frame_ms,
           b.frames - a.frames, b.current_time - a.current_time, b.t - a.t);
}

INSTANTIATE_TEST_SUITE_P(Players, FlowcastBrowserPlays,
                         ::testing::Values(Case{"HTTP-FLV", "HTTP_FLV", BrowserStream::Flv, "FCBRW01"},
                                           Case{"websocket-FLV", "WS_FLV", BrowserStream::WsFlv, "FCBRW02"}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.kind == BrowserStream::Flv ? "HttpFlv" : "WsFlv");
                         });

}  // namespace

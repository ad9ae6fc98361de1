// A stream source paced by frame times must never run ahead of them, however
// late its pacer gets the CPU: a source that sends seconds of media at once
// and then falls silent makes every player of a live stream purge its queue
// at the same key frame.  The Tolm test server's frame budget is what the
// benchmark's upstream paces with; these tests hold it to that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"

using namespace qorv::test;

namespace {

std::vector<MediaFrame> some_frames()
{
    const std::vector<MediaFrame> &v = h264_frames();
    const std::vector<MediaFrame> &a = aac_frames();
    std::vector<MediaFrame> video(v.begin(), v.begin() + std::min<size_t>(30, v.size()));
    std::vector<MediaFrame> audio(a.begin(), a.begin() + std::min<size_t>(20, a.size()));
    return interleave(video, audio);
}

// Sleeps like a pacer that did not get the CPU for a while.
void late_pacer(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(StreamPacedSource, BudgetBoundsTheFramesSentWhileThePacerIsLate)
{
    struct Case {
        const char *name;
        bool coalesce;  // the first frames go out with the handshake answer
    };
    const std::vector<Case> cases = {{"separate writes", false}, {"coalesced with the answer", true}};
    const std::vector<MediaFrame> frames = some_frames();
    ASSERT_EQ(frames.size(), 50u);
    for (const Case &c : cases) {
        TolmTestServerOptions opt;
        opt.frames = frames;
        opt.coalesce_after_answer = c.coalesce;
        opt.frame_interval_ms = 0;  // back to back whenever allowed
        TolmTestServer server(opt);
        server.set_frame_budget(0);
        ASSERT_EQ(server.start(), 0) << c.name;
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0) << c.name;
        ASSERT_EQ(client.handshake("live", "DEV1", "t"), 0) << c.name;

        // Nothing is due yet: nothing goes out, however long we wait.
        late_pacer(150);
        EXPECT_EQ(server.frames_sent(), 0u) << c.name;
        EXPECT_TRUE(client.frames().empty()) << c.name;

        // Releases of a few frames each, with the pacer late after each: the
        // server sends exactly what was released and then waits.
        for (size_t budget : {size_t(1), size_t(7), size_t(8), size_t(20)}) {
            server.set_frame_budget(budget);
            ASSERT_TRUE(client.wait_until([&]() { return client.frames().size() >= budget; }, 5000))
                << c.name << " budget " << budget;
            late_pacer(100);
            EXPECT_EQ(server.frames_sent(), budget) << c.name;
            EXPECT_EQ(client.frames().size(), budget) << c.name;
        }

        // The rest, in order and unchanged.
        server.set_frame_budget(frames.size() + 100);
        ASSERT_TRUE(client.wait_until([&]() { return client.frames().size() >= frames.size(); }, 5000)) << c.name;
        std::vector<TolmTestFrame> got = client.frames();
        ASSERT_EQ(got.size(), frames.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(got[i].timestamp, frames[i].timestamp_ms) << c.name << " " << i;
            EXPECT_EQ(got[i].data, frames[i].data) << c.name << " " << i;
        }
    }
}

TEST(StreamPacedSource, PauseStillHoldsFramesWithinTheBudget)
{
    TolmTestServerOptions opt;
    opt.frames = some_frames();
    opt.coalesce_after_answer = false;
    TolmTestServer server(opt);
    server.pause_frames(true);
    ASSERT_EQ(server.start(), 0);
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    ASSERT_EQ(client.handshake("live", "DEV1", "t"), 0);
    server.set_frame_budget(10);
    late_pacer(100);
    EXPECT_EQ(server.frames_sent(), 0u);
    server.pause_frames(false);
    ASSERT_TRUE(client.wait_until([&]() { return client.frames().size() >= 10; }, 5000));
    late_pacer(100);
    EXPECT_EQ(server.frames_sent(), 10u);
}

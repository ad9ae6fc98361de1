// One live stream, several RTMP players over real sockets, some of which stop
// reading: the worker must keep draining the device side in real time and
// the players that do read must get every frame without waiting for the
// stuck ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtmp_player_test_util.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

// The test stream's H.264 with a filler unit in every access unit, so that
// the stream carries about 1 MB/s and a player that stops reading fills its
// socket within a second or two.
std::vector<MediaFrame> heavy_video()
{
    std::vector<MediaFrame> out = h264_frames();
    for (MediaFrame &f : out) {
        const uint8_t sc[] = {0, 0, 0, 1, 0x0C};
        f.data.insert(f.data.end(), sc, sc + sizeof(sc));
        f.data.insert(f.data.end(), 40000, 0xFF);
        f.data.push_back(0x80);
    }
    return out;
}

bool is_video_frame(const RtmpMsg &m) { return m.type == 9 && m.payload.size() > 1 && m.payload[1] == 1; }

}  // namespace

TEST(PlayhubFanoutE2E, StuckPlayersNeitherStallTheDeviceSideNorHoldBackTheOthers)
{
    FakeKeyAgent agent;
    TempDir dir{"qorv-fanout-e2e"};
    ASSERT_EQ(agent.start(), 0);
    ASSERT_TRUE(load_test_config(agent, dir, 1, "warn"));

    const std::vector<MediaFrame> video = heavy_video();
    ASSERT_GE(video.size(), 90u);
    TolmTestServerOptions opt;
    opt.frames = video;
    opt.frame_interval_ms = 40;  // real time at 25 fps
    auto transport = std::make_unique<TolmTestServer>(opt);
    transport->pause_frames(true);  // nothing flows until every player is in
    ASSERT_EQ(transport->start(), 0);

    TestRtmpServer server;
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    ServerLoop loop(server);

    TokenClaims claims;
    claims.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
    auto open = [&](RtmpTestClient &c, bool stuck) {
        ASSERT_TRUE(c.connect(port));
        if (stuck) c.set_rcvbuf(4096);
        ASSERT_TRUE(c.handshake_simple());
        ASSERT_TRUE(c.connect_app("live", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
        ASSERT_TRUE(c.create_stream());
        ASSERT_TRUE(c.play("DEVRTMP?token=" + mint_token(claims)));
        ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
    };
    constexpr int kStuck = 6, kReading = 6;
    std::vector<std::unique_ptr<RtmpTestClient>> stuck, reading;
    for (int i = 0; i < kStuck + kReading; ++i) {
        auto c = std::make_unique<RtmpTestClient>();
        open(*c, i % 2 == 0);
        if (HasFatalFailure()) return;
        (i % 2 == 0 ? stuck : reading).push_back(std::move(c));
    }
    ASSERT_TRUE(transport->wait_connected(5000));
    // Every player has joined the stream on its worker before the first frame.
    WorkerTasks tasks(server, "DEVRTMP_1_01");
    ASSERT_TRUE(wait_for(
        [&]() {
            size_t joined = 0;
            tasks.run([&](TolmWorker *w) { joined = w->find("live", "DEVRTMP_1_01")->get_rtmp_count(); });
            return joined == (size_t)(kStuck + kReading);
        },
        5000));

    // The readers read on their own thread for as long as the stream lasts.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<size_t>> frames(reading.size());
    std::thread reader([&]() {
        while (!stop.load()) {
            for (size_t i = 0; i < reading.size(); ++i) {
                RtmpMsg m;
                while (reading[i]->read_message(&m, 10)) {
                    if (is_video_frame(m)) ++frames[i];
                    reading[i]->received.clear();
                }
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    transport->pause_frames(false);

    // The device side is read as fast as it sends, stuck players or not.
    const int media_ms = (int)video.size() * opt.frame_interval_ms;
    bool all_sent = transport->wait_all_frames_sent(media_ms + 4000);
    const auto sent_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // What is still in flight reaches the readers.
    wait_for(
        [&]() {
            for (size_t i = 0; i < reading.size(); ++i) {
                if (frames[i] < video.size()) return false;
            }
            return true;
        },
        4000);
    stop.store(true);
    reader.join();

    // The stuck players really were stuck: frames wait in their queues.
    size_t stuck_waiting = 0;
    tasks.run([&](TolmWorker *) {
        for (size_t i = 0; i < server.conn_count(); i += 2) {
            auto probe = server.probe(i);
            if (probe && !probe->destroyed.load() && server.conn(i)->get_send_queue_size() > 0) ++stuck_waiting;
        }
    });

    EXPECT_TRUE(all_sent);
    EXPECT_LT(sent_ms, media_ms + 4000);
    for (size_t i = 0; i < reading.size(); ++i) {
        // They joined before the first frame, which is a key frame: all of it.
        EXPECT_EQ(frames[i], video.size()) << "reader " << i;
    }
    EXPECT_GT(stuck_waiting, 0u);
    for (auto &c : stuck) c->close();
    for (auto &c : reading) c->close();
}

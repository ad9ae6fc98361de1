// bridgeline's Tolm server end to end on loopback: the test's Tolm client
// against the real listener, the framework's server and workers,
// bridgeline's sessions and stream hubs, with a media source the test
// drives; and a stream hub's lifetime on a worker the test drives by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_bridge.h"
#include "bl_test_util.h"
#include "bridge_server.h"
#include "bridge_session.h"
#include "bridge_source.h"
#include "bridge_worker.h"
#include "media_session/stream_manager.h"
#include "net/epoll_engine.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/support/redis_server.h"
#include "tests/support/tolm_test_client.h"

using namespace Brakmont;
using bltest::FakeSource;
using bltest::play_token;
using qorv::test::TolmTestClient;

namespace {

const std::string &kCur = bltest::kStreamSecret;
const std::string kOld = "stream-secret-old";
const char *kRtsp = "VIDEO_SOURCE:RTSP";

// Keeps the sources a factory made, in the order it made them.
struct MadeSources {
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    std::vector<std::weak_ptr<FakeSource>> made;

    SourceFactory factory()
    {
        return [this](int id, const SessionInfo &, SourceFeed &st) {
            auto src = std::make_shared<FakeSource>(id, st, log);
            std::lock_guard<std::mutex> g(log->mutex);
            made.push_back(src);
            return src;
        };
    }
    std::shared_ptr<FakeSource> source(size_t i = 0)
    {
        std::lock_guard<std::mutex> g(log->mutex);
        return i < made.size() ? made[i].lock() : nullptr;
    }
};

// The rig with sources the test drives (noted in `log`), no unitdesk, the
// old stream secret admitted too, and short tokens in `redis` when given.
struct Bridge : MadeSources, bltest::Bridge {
    explicit Bridge(RedisConnectPool *redis = nullptr) : bltest::Bridge(options(*this, redis)) {}
    int created()
    {
        std::lock_guard<std::mutex> g(log->mutex);
        return log->created;
    }

private:
    static bltest::BridgeOptions options(MadeSources &m, RedisConnectPool *redis)
    {
        bltest::BridgeOptions o;
        o.sources = m.factory();
        o.unitdesk = false;
        o.old_stream_secret = kOld;
        o.short_tokens = redis;
        return o;
    }
};

bool has_frame(const TolmTestClient &c, const std::string &bytes)
{
    for (const auto &f : c.frames())
        if (std::string(f.data.begin(), f.data.end()) == bytes) return true;
    return false;
}

// A session answers its client's ping once it runs on its stream's worker,
// where it joined the stream first.
void wait_joined(TolmTestClient &c)
{
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(c.send_message(ping), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 3000));
}

}  // namespace

// Which tokens a handshake admits: the answer (0), no answer and a close
// (-2 and the peer gone), by token and asked mode.
TEST(BridgelineSession, HandshakeAdmitsOnlyTokensThatGrantTheAskedMode)
{
    Bridge b;
    struct Case {
        const char *name;
        std::string token;
        const char *mode;
        bool admitted;
    } cases[] = {
        {"valid live", play_token(kCur, "dev1", "live", kRtsp), "live", true},
        {"valid under the old secret", play_token(kOld, "dev1", "live", kRtsp), "live", true},
        {"expired", play_token(kCur, "dev1", "live", kRtsp, -10), "live", false},
        {"wrong secret", play_token("other", "dev1", "live", kRtsp), "live", false},
        {"other device", play_token(kCur, "dev2", "live", kRtsp), "live", false},
        {"no mode admits live", play_token(kCur, "dev1", "", kRtsp), "live", true},
        {"no mode refuses vod", play_token(kCur, "dev1", "", "QuanLoNvxPro"), "vod", false},
        {"no mode refuses talk", play_token(kCur, "dev1", "", "QuanLoNvxPro"), "talk", false},
        {"live token refuses vod", play_token(kCur, "dev1", "live", "QuanLoNvxPro"), "vod", false},
        {"vod token admits vod", play_token(kCur, "dev1", "vod", "QuanLoNvxPro"), "vod", true},
        {"rtmp access", play_token(kCur, "dev1", "live", "VIDEO_SOURCE:RTMP"), "live", true},
        {"onvif live", play_token(kCur, "dev1", "live", "Onvif"), "live", true},
        {"onvif talk", play_token(kCur, "dev1", "talk", "Onvif"), "talk", true},
        {"hik ehome is not served", play_token(kCur, "dev1", "live", "HikEhome"), "live", false},
        {"unknown access mode", play_token(kCur, "dev1", "live", "Whatever"), "live", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", b.port), 0);
        int r = client.handshake(c.mode, "dev1", c.token, 1, c.admitted ? 3000 : 600);
        EXPECT_EQ(r, c.admitted ? 0 : -2);
    }
}

TEST(BridgelineSession, RefusedTokenClosesTheConnection)
{
    Bridge b;
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", b.port), 0);
    EXPECT_EQ(client.handshake("live", "dev1", play_token(kCur, "dev1", "live", kRtsp, -10), 1, 500), -2);
    EXPECT_TRUE(client.wait_until([&] { return client.peer_closed(); }, 3000));
}

TEST(BridgelineSession, HeartbeatIsAnswered)
{
    Bridge b;
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(client.handshake("live", "dev1", play_token(kCur, "dev1", "live", kRtsp)), 0);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(client.send_message(ping), 0);
    ASSERT_TRUE(client.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 3000));
}

// One stream for many viewers: one source, every viewer gets its frames
// from the first key frame on; a viewer leaving does not end the stream.
TEST(BridgelineSession, OneSourceFansOutToEverySession)
{
    Bridge b;
    std::vector<std::unique_ptr<TolmTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TolmTestClient>());
        ASSERT_EQ(clients.back()->connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(clients.back()->handshake("live", "cam7", play_token(kCur, "cam7", "live", kRtsp)), 0);
        // The sessions join on their stream's worker: wait for each.
        wait_joined(*clients.back());
    }
    EXPECT_EQ(b.created(), 1);
    auto src = b.source();
    ASSERT_TRUE(src);
    src->Emit(FRAME_TYPE_P, "before-key", 1);
    src->Emit(FRAME_TYPE_I, "key-1", 2);
    src->Emit(FRAME_TYPE_P, "p-1", 3);
    for (auto &c : clients) {
        ASSERT_TRUE(c->wait_until([&] { return has_frame(*c, "p-1"); }, 3000));
        EXPECT_TRUE(has_frame(*c, "key-1"));
        EXPECT_FALSE(has_frame(*c, "before-key"));
    }
    clients[0]->close();
    src->Emit(FRAME_TYPE_P, "p-2", 4);
    for (size_t i = 1; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->wait_until([&] { return has_frame(*clients[i], "p-2"); }, 3000));
    EXPECT_EQ(b.log->notified, 0);
}

// A served stream's frames ride on its worker's passes: the source's thread
// posts each one without waking the worker (which passes before its next
// send pass anyway), and every frame still reaches the viewer, in order.
TEST(BridgelineSession, FramesOfAServedStreamCostTheWorkerNoWakeUp)
{
    Bridge b;
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("live", "cam9", play_token(kCur, "cam9", "live", kRtsp)), 0);
    wait_joined(c);
    auto src = b.source();
    ASSERT_TRUE(src);
    // Whichever worker took the stream: the others get nothing to wake for.
    auto wakeups_now = [&] {
        uint64_t n = 0;
        for (TolmWorker *w : b.server->get_workers())
            if (w->get_engine()) n += w->get_engine()->get_wakeups();
        return n;
    };
    src->Emit(FRAME_TYPE_I, "wake-key", 1);
    ASSERT_TRUE(c.wait_until([&] { return has_frame(c, "wake-key"); }, 3000));
    // Each frame after the one before has reached the viewer: every post
    // finds the inbox taken, which is when a post would wake the worker.
    const uint64_t wakeups = wakeups_now();
    for (int i = 0; i < 20; i++) {
        const std::string bytes = "wake-p-" + std::to_string(i);
        src->Emit(FRAME_TYPE_P, bytes, 2 + (uint64_t)i);
        ASSERT_TRUE(c.wait_until([&] { return has_frame(c, bytes); }, 3000)) << bytes;
    }
    EXPECT_EQ(wakeups_now(), wakeups);
    size_t next = 0;
    for (const auto &f : c.frames()) {
        const std::string got(f.data.begin(), f.data.end());
        if (got.rfind("wake-p-", 0) != 0) continue;
        EXPECT_EQ(got, "wake-p-" + std::to_string(next));
        next++;
    }
    EXPECT_EQ(next, 20u);
}

// The live stream ends the reserve time after its last viewer left, and its
// source goes the release delay after that; a viewer that comes meanwhile
// starts the key's next stream.  The hub on a worker whose clock and passes
// the test drives.
TEST(BridgelineSession, LiveStreamEndsAfterItsLastSessionLeft)
{
    MadeSources m;
    BridgeWorker w(7, BridgeSource::create, m.factory(), nullptr);
    uint64_t clock = 1000000;
    w.set_current_ms(clock);
    auto *hub = dynamic_cast<BridgeSource *>(w.find("live", "cam8_001_00"));
    ASSERT_TRUE(hub);
    EXPECT_EQ(w.find_hub("cam8_001_00"), hub);
    SessionInfo info;
    info.SetPlayMode("live");
    info.streamKey = "cam8_001_00";
    auto viewer = std::make_unique<BridgeTolmSession>(-1, 10000, nullptr);
    ASSERT_TRUE(hub->join(viewer.get(), info));
    EXPECT_EQ(w.streams_in_service(), 1u);
    hub->leave(viewer.get());
    // Within the reserve the stream stays.
    clock += BridgeSource::kLiveReserveMs - 1000;
    w.set_current_ms(clock);
    w.run_check_pass();
    EXPECT_EQ(w.streams_in_service(), 1u);
    EXPECT_EQ(m.log->notified, 0);
    clock += 2000;
    w.set_current_ms(clock);
    w.run_check_pass();
    EXPECT_EQ(m.log->notified, 1);
    EXPECT_EQ(w.streams_in_service(), 0u);
    EXPECT_FALSE(hub->is_device_online());
    EXPECT_EQ(m.log->destroyed, 0);
    // A viewer within the release delay: a new source beside the old one.
    auto next = std::make_unique<BridgeTolmSession>(-1, 10002, nullptr);
    ASSERT_TRUE(hub->join(next.get(), info));
    EXPECT_EQ(m.log->created, 2);
    EXPECT_EQ(w.streams_in_service(), 1u);
    clock += MediaSource::kDelayReleaseMs + 1;
    w.set_current_ms(clock);
    w.run_check_pass();
    EXPECT_EQ(m.log->destroyed, 1);
    EXPECT_EQ(w.streams_in_service(), 1u);
    hub->leave(next.get());
}

// A viewer's own frames never come back to it (nor go to the source).
TEST(BridgelineSession, ClientFramesAreNotSentBack)
{
    Bridge b;
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("live", "cam9", play_token(kCur, "cam9", "live", kRtsp)), 0);
    wait_joined(c);
    ASSERT_EQ(b.created(), 1);
    b.source()->Emit(FRAME_TYPE_I, "key-a", 1);
    ASSERT_TRUE(c.wait_until([&] { return has_frame(c, "key-a"); }, 3000));
    TolmFrameData own;
    own.set_encoder_info(bltest::encode_info());
    const std::string mine = "client-own-frame";
    own.set_frame_info(FRAME_TYPE_I, reinterpret_cast<const unsigned char *>(mine.data()), (uint32_t)mine.size(), 0, 5);
    ASSERT_EQ(c.send_message(own), 0);
    // The ping is answered after the frame was handled: then the frame has
    // had its chance to come back.
    TolmMessageHeartBeatPing ping;
    ASSERT_EQ(c.send_message(ping), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 3000));
    b.source()->Emit(FRAME_TYPE_P, "p-b", 2);
    ASSERT_TRUE(c.wait_until([&] { return has_frame(c, "p-b"); }, 3000));
    EXPECT_FALSE(has_frame(c, mine));
    EXPECT_TRUE(b.log->talk.empty());
}

// A playback session's commands reach the source: speed (once per change),
// and a seek with its absolute position of 17 digits divided to seconds'
// 14 digits.
TEST(BridgelineSession, PlaybackCommandsReachTheSource)
{
    Bridge b;
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("vod", "nvr1", play_token(kCur, "nvr1", "vod", "QuanLoNvxPro", 600, "link-1")), 0);
    wait_joined(c);
    ASSERT_TRUE(b.log->wait([&] { return b.log->created == 1 && b.log->started.size() == 1; }, 3000));
    EXPECT_EQ(b.log->started[0].streamKey, "nvr1_001_00_link-1");
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("2", 1);
    ASSERT_EQ(c.send_message(speed), 0);
    ASSERT_EQ(c.send_message(speed), 0);
    TolmMessagePayloadPlaybackStartTimeReq seek;
    seek.set_playback_start_pos(5000);
    seek.set_playback_start_date_pos(20240305081505123ULL);
    ASSERT_EQ(c.send_message(seek), 0);
    ASSERT_TRUE(b.log->wait([&] { return !b.log->seeks.empty(); }, 3000));
    EXPECT_EQ(b.log->speeds, std::vector<std::string>{"2"});
    EXPECT_EQ(b.log->seeks[0].first, 5u);
    EXPECT_EQ(b.log->seeks[0].second, 20240305081505ULL);
}

// Talk audio without time stamps reaches the source in 20 ms pieces.
TEST(BridgelineSession, TalkAudioReachesTheSourceInPieces)
{
    Bridge b;
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("talk", "cam3", play_token(kCur, "cam3", "talk", "QuanLoNvxLite", 600, "talk-1")), 0);
    wait_joined(c);
    ASSERT_EQ(b.created(), 1);
    std::string audio(400, 'a');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = (char)('a' + i % 26);
    TolmFrameData f;
    f.set_encoder_info(bltest::encode_info());
    f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(audio.data()), (uint32_t)audio.size(), 0, 0);
    ASSERT_EQ(c.send_message(f), 0);
    ASSERT_TRUE(b.log->wait([&] { return b.log->talk.size() == 2; }, 3000));
    std::lock_guard<std::mutex> g(b.log->mutex);
    EXPECT_EQ(std::string(b.log->talk[0].begin(), b.log->talk[0].end()), audio.substr(0, 160));
    EXPECT_EQ(std::string(b.log->talk[1].begin(), b.log->talk[1].end()), audio.substr(160, 160));
    EXPECT_EQ(b.log->talk_ts, (std::vector<uint64_t>{0, 20}));
}

// A source that ends stops its stream at once, even with a viewer.
TEST(BridgelineSession, EndedSourceStopsTheStream)
{
    Bridge b;
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("live", "cam4", play_token(kCur, "cam4", "live", kRtsp)), 0);
    wait_joined(c);
    ASSERT_EQ(b.created(), 1);
    // Running (its Start has run) before it ends.
    ASSERT_TRUE(c.wait_until([&] { return b.source() && b.source()->GetSourceStatus() == SOURCE_STATE_RUNNING; }, 3000));
    b.source()->End();
    ASSERT_TRUE(b.log->wait([&] { return b.log->notified == 1; }, 3000));
    EXPECT_EQ(b.server->stream_count(), 0u);
    // A new viewer gets a new stream.
    TolmTestClient d;
    ASSERT_EQ(d.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(d.handshake("live", "cam4", play_token(kCur, "cam4", "live", kRtsp)), 0);
    ASSERT_TRUE(b.log->wait([&] { return b.log->created == 2; }, 3000));
}

// A short token the inner API adds after the handshake: the session waits
// without an answer, and is answered and bound on its own thread once the
// token arrives.
TEST(BridgelineSession, WaitingSessionIsAnsweredWhenItsTokenArrives)
{
    qorv::test::RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    RedisConnectPool pool;
    ASSERT_EQ(pool.init(0, redis.host(), (uint16_t)redis.port(), redis.password(), 0, 2, 4), 0);
    Bridge b(&pool);
    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, kCur, 600), 0);
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    EXPECT_EQ(c.handshake("live", "cam5", token, 1, 500), -2);
    EXPECT_FALSE(c.peer_closed());
    std::string desc = "{\"device_id\":\"cam5\",\"channel_id\":1,\"stream_type\":0,\"access_mode\":\"" +
                       std::string(kRtsp) + "\",\"link_key\":\"lk5\",\"url_token\":\"" + token + "\"}";
    ASSERT_TRUE(b.server->add_url_token(desc, kCur));
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, 1, 3000));
    ASSERT_TRUE(b.log->wait([&] { return b.log->created == 1 && b.log->started.size() == 1; }, 3000));
    EXPECT_EQ(b.log->started[0].sessionId, "lk5");
}

TEST(BridgelineServer, StartRefusesBadParameters)
{
    uint16_t port = bltest::free_port();
    auto start = [](TolmConfig &config, std::vector<std::string> addrs, std::vector<uint16_t> ports) {
        BridgeServerSettings s;
        s.addrs = std::move(addrs);
        s.ports = std::move(ports);
        auto server = std::make_unique<BridgeMediaServer>(config, std::move(s));
        int r = server->start();
        return std::make_pair(r, std::move(server));
    };
    {
        TolmConfig config;
        EXPECT_EQ(start(config, {"127.0.0.1", "127.0.0.1"}, {port}).first, -1);
        EXPECT_EQ(start(config, {}, {}).first, -1);
    }
    {
        // The second listener cannot bind the port the first holds.
        TolmConfig config;
        auto r = start(config, {"127.0.0.1", "127.0.0.1"}, {port, port});
        EXPECT_EQ(r.first, -1);
        int fd = qorv::test::tolm_test_connect("127.0.0.1", port, 1000);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    {
        // A port another socket holds cannot be listened on.
        TolmConfig config;
        uint16_t held = 0;
        int fd = qorv::test::tolm_test_listen(&held);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(start(config, {"127.0.0.1"}, {held}).first, -1);
        ::close(fd);
    }
}

// Every configured (address, port) pair is listened on.
TEST(BridgelineServer, EveryListenerAccepts)
{
    TolmConfig config;
    BridgeServerSettings s;
    const uint16_t a = bltest::free_port(), b = bltest::free_port();
    s.addrs = {"127.0.0.1", "127.0.0.1"};
    s.ports = {a, b};
    BridgeMediaServer server(config, std::move(s));
    ASSERT_EQ(server.start(), 0);
    for (uint16_t p : {a, b}) {
        SCOPED_TRACE(p);
        int fd = qorv::test::tolm_test_connect("127.0.0.1", p, 1000);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
}

// extgate's media server end to end: the session manager on a real Redis,
// a device layer that answers the device commands and feeds real H.264 and
// AAC frames (made by ffmpeg) from its own thread as a camera driver does,
// and the system's Tolm test client as the player-facing media server.
// One server serves every case (they share its Redis and its table of
// device sessions, so the program runs whole); each case uses devices of
// its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ext_feed.h"
#include "ext_session.h"
#include "ext_test_devices.h"
#include "ext_token_store.h"
#include "media_session_manager.h"
#include "platform/stream_token.h"
#include "playtoken/jwt.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tools/ps_camera/ps_camera.h"
#include "tolm/tolm_message.h"

using qorv::test::RedisServer;
using qorv::test::TolmTestClient;
using qorv::test::TolmTestFrame;
using qorv::test::TolmTestMessage;

namespace {

using exttest::Command;
using exttest::FakeDevices;

const std::string kSecret = "extmedia-stream-secret-0123456789abcdef";
const std::string kOldSecret = "extmedia-stream-secret-before-rotation";

std::string media_jwt(const std::string &secret, const std::string &device, int channel, int stream_type,
                      const std::string &mode, const std::string &link_key, long long ttl_s = 600)
{
    nlohmann::json claims = {{"device_id", device},
                             {"channel_id", channel},
                             {"stream_type", stream_type},
                             {"expire_time", (long long)time(nullptr) + ttl_s}};
    if (!mode.empty()) claims["play_mode"] = mode;
    if (!link_key.empty()) claims["link_key"] = link_key;
    std::string out;
    playtoken::jwt_sign_hs256(secret, claims, out);
    return out;
}

// Polls a condition that no event of the test announces (what another
// thread writes into Redis).
bool poll_until(const std::function<bool()> &pred, int timeout_ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string short_token(const std::string &secret = kSecret, int64_t life_s = 600)
{
    std::string t;
    StreamToken::GenerateToken(t, secret, life_s);
    return t;
}

std::string url_body(const std::string &device, int channel, int stream_type, const std::string &token, bool once,
                     int expire_s = 60)
{
    nlohmann::json j;
    j["device_id"] = device;
    j["channel_id"] = channel;
    j["stream_type"] = stream_type;
    j["url_token"] = token;
    j["url_once"] = once;
    j["url_expire_seconds"] = expire_s;
    return j.dump();
}

class ExtMediaServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Token expiry must hold on the UTC clock whatever the host's zone.
        qorv::test::use_shanghai_time();
        redis = new RedisServer();
        ASSERT_EQ(redis->start(), 0);
        devices = new FakeDevices();
        manager = new extmedia::MediaSessionManager(devices);
        devices->set_sink(manager);
        manager->set_stream_secrets(kSecret, kOldSecret);
        extmedia::ExtMediaSettings s;
        s.listen_addr = "127.0.0.1";
        s.listen_port = 0;
        s.workers = 4;
        s.redis_host = redis->host();
        s.redis_port = (uint16_t)redis->port();
        ASSERT_EQ(manager->start(s), 0);
        ASSERT_NE(manager->tolm_port(), 0);
    }
    static void TearDownTestSuite()
    {
        devices->stop_all();
        delete manager;
        manager = nullptr;
        delete devices;
        devices = nullptr;
        delete redis;
        redis = nullptr;
    }

    // A connected client; its handshake result (0, -1, or -2 for none).
    std::unique_ptr<TolmTestClient> connect_client()
    {
        auto c = std::make_unique<TolmTestClient>();
        EXPECT_EQ(c->connect("127.0.0.1", manager->tolm_port()), 0);
        return c;
    }
    static size_t frames_of(const TolmTestClient &c, uint32_t type)
    {
        size_t n = 0;
        for (const auto &f : c.frames()) n += f.frame_type == type;
        return n;
    }

    static RedisServer *redis;
    static FakeDevices *devices;
    static extmedia::MediaSessionManager *manager;
};

RedisServer *ExtMediaServerTest::redis = nullptr;
FakeDevices *ExtMediaServerTest::devices = nullptr;
extmedia::MediaSessionManager *ExtMediaServerTest::manager = nullptr;

// A live pull with a media JWT: the device is asked for the stream once
// ("set_realtime_addr" then "play_start" with the client's session), and
// the client receives the device's own frames from a key frame on.
TEST_F(ExtMediaServerTest, LiveJwtPullsTheDeviceFrames)
{
    const std::string dev = "CAMLIVE1";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "link-a")), 0);
    ASSERT_TRUE(c->wait_until([&] { return c->frames().size() >= 30; }, 10000));
    auto frames = c->frames();
    EXPECT_EQ(frames.front().frame_type, (uint32_t)FRAME_TYPE_I);
    // The first key frame is the device's first access unit, byte for byte.
    const auto &media = FakeDevices::media();
    ASSERT_EQ(frames.front().data, media.front().data);
    EXPECT_GT(frames_of(*c, FRAME_TYPE_A), 0u);
    EXPECT_GT(frames_of(*c, FRAME_TYPE_P), 0u);
    auto cmds = devices->commands(dev);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].method, "set_realtime_addr");
    EXPECT_EQ(cmds[1].method, "play_start");
    const auto &p = cmds[0].request["param"];
    EXPECT_EQ(p.value("session_id", ""), "link-a");
    EXPECT_EQ(p.value("channel_index", -1), 1);
    EXPECT_EQ(p.value("stream_id", -1), 0);
    EXPECT_EQ(p.value("play_mode", ""), "live");
    // request_id: Unix milliseconds, "-", the session id.
    std::string rid = cmds[0].request.value("request_id", "");
    ASSERT_NE(rid.find("-link-a"), std::string::npos);
    EXPECT_NEAR((double)std::stoull(rid.substr(0, rid.find('-'))), (double)time(nullptr) * 1000.0, 60000.0);
    EXPECT_EQ(manager->stream_of("link-a"), dev + "_1_00");
    // A ping is answered with a pong of 30 s.
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(c->send_message(ping), 0);
    ASSERT_TRUE(c->wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 5000));
    for (const auto &m : c->messages()) {
        if (m.type == TOLM_MESSAGE_TYPE_HEARTBEAT_PONG) {
            EXPECT_EQ(nlohmann::json::parse(m.payload()).value("timeout", 0), 30);
        }
    }
    c->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
}

// A device frame of kind 7 reaches the player as extgate's frame type 253,
// its bytes whole, among the stream's other frames.
TEST_F(ExtMediaServerTest, DeviceFrameOfKindSevenPlaysAsType253)
{
    const std::string dev = "CAMKIND7";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "link-k7")), 0);
    ASSERT_TRUE(c->wait_until([&] { return frames_of(*c, FRAME_TYPE_I) > 0; }, 10000));
    std::vector<uint8_t> ext(100);
    for (size_t i = 0; i < ext.size(); ++i) ext[i] = (uint8_t)(0xa0 + i);
    ASSERT_EQ(manager->SendMediaData("live", "link-k7", extgate::MEDIA_DATA_ES_FRAME, 7, ext.data(),
                                     (int32_t)ext.size(), 4242, nullptr),
              0);
    ASSERT_TRUE(c->wait_until([&] { return frames_of(*c, 253) > 0; }, 10000));
    for (const auto &f : c->frames()) {
        if (f.frame_type != 253) continue;
        EXPECT_EQ(f.data, ext);
        break;
    }
    c->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
}

// Two players of one channel share the device's stream: the second only
// asks for a key frame, and one stop with the first session's id follows
// when the last of them leaves.
TEST_F(ExtMediaServerTest, SecondPlayerSharesThePullAndTheLastStopsIt)
{
    const std::string dev = "CAMSHARE";
    auto a = connect_client();
    ASSERT_EQ(a->handshake("live", dev, media_jwt(kSecret, dev, 2, 0, "live", "share-a")), 0);
    ASSERT_TRUE(a->wait_until([&] { return !a->frames().empty(); }, 10000));
    auto b = connect_client();
    ASSERT_EQ(b->handshake("live", dev, media_jwt(kSecret, dev, 2, 0, "live", "share-b")), 0);
    ASSERT_TRUE(b->wait_until([&] { return b->frames().size() >= 5; }, 10000));
    EXPECT_EQ(b->frames().front().frame_type, (uint32_t)FRAME_TYPE_I);
    EXPECT_EQ(devices->count(dev, "set_realtime_addr"), 1u);
    EXPECT_EQ(devices->count(dev, "req_i_frame"), 1u);
    a->close();
    // b still gets frames after a left; nothing was stopped.
    size_t before = b->frames().size();
    ASSERT_TRUE(b->wait_until([&] { return b->frames().size() >= before + 10; }, 10000));
    EXPECT_EQ(devices->count(dev, "realtime_stop"), 0u);
    b->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    auto cmds = devices->commands(dev);
    EXPECT_EQ(cmds.back().request["param"].value("session_id", ""), "share-a");
    EXPECT_EQ(devices->count(dev, "realtime_stop"), 1u);
    // The device session is forgotten right after its stop.
    EXPECT_TRUE(b->wait_until([&] { return manager->stream_of("share-a").empty(); }, 5000));
}

// Tokens the server refuses: another device's, an expired one (UTC clock),
// a wrong signature, a mode the token does not grant, text that is neither
// a JWT nor a short token; a token of the previous secret is accepted.
TEST_F(ExtMediaServerTest, HandshakeTokenRules)
{
    const std::string dev = "CAMTOKEN";
    struct Case {
        const char *name;
        std::string mode;
        std::string token;
        int expect;
    } cases[] = {
        {"other device", "live", media_jwt(kSecret, "OTHERCAM", 1, 0, "live", "t1"), -1},
        {"expired", "live", media_jwt(kSecret, dev, 1, 0, "live", "t2", -30), -1},
        {"wrong secret", "live", media_jwt("not-the-secret-at-all-0123456789", dev, 1, 0, "live", "t3"), -1},
        {"talk asked, live granted", "talk", media_jwt(kSecret, dev, 1, 0, "live", "t4"), -1},
        {"not a token", "live", "plain-text-without-dots", -1},
        {"playback granted", "vod", media_jwt(kSecret, dev, 1, 0, "vod", "t5"), -1},
        {"download granted", "down", media_jwt(kSecret, dev, 1, 0, "down", "t6"), -1},
        {"previous secret", "live", media_jwt(kOldSecret, dev, 1, 0, "live", "t7"), 0},
    };
    for (const auto &k : cases) {
        auto c = connect_client();
        EXPECT_EQ(c->handshake(k.mode, dev, k.token), k.expect) << k.name;
        c->close();
    }
    // Only the admitted session asked the device.
    ASSERT_TRUE(devices->wait_command(dev, "set_realtime_addr", 1, 5000));
    EXPECT_EQ(devices->commands(dev)[0].request["param"].value("session_id", ""), "t7");
}

// A short token posted through the issuer: stored in Redis under extgate's
// own prefix with its route's play mode, admitted once; the second use of a
// once-only token is refused.
TEST_F(ExtMediaServerTest, OnceOnlyShortTokenIsAdmittedOnce)
{
    const std::string dev = "CAMONCE";
    const std::string tok = short_token();
    extgate::PlayUrlGrant g;
    ASSERT_TRUE(manager->AddUrlToken(url_body(dev, 3, 0, tok, true), kSecret, "live", g));
    EXPECT_EQ(g.token, tok);
    EXPECT_EQ(g.device_id, dev);
    // The store writes Redis on its own thread, right after the add.
    bool found = false;
    std::string stored;
    ASSERT_TRUE(poll_until([&] {
        stored = redis->get(std::string(extmedia::EXT_TOKEN_REDIS_PREFIX) + tok, &found);
        return found;
    }));
    EXPECT_EQ(nlohmann::json::parse(stored).value("play_mode", ""), "live");
    // The same description again is a token already known.
    extgate::PlayUrlGrant g2;
    EXPECT_FALSE(manager->AddUrlToken(url_body(dev, 3, 0, tok, true), kSecret, "live", g2));

    auto a = connect_client();
    ASSERT_EQ(a->handshake("live", dev, tok), 0);
    auto b = connect_client();
    EXPECT_EQ(b->handshake("live", dev, tok), -1);
    ASSERT_TRUE(a->wait_until([&] { return !a->frames().empty(); }, 10000));
    a->close();
    b->close();
}

// Once-only tokens are admitted once even when many players race with the
// same token at the same moment.
TEST_F(ExtMediaServerTest, OnceOnlyShortTokenRaceAdmitsOne)
{
    const std::string dev = "CAMRACE";
    const std::string tok = short_token();
    extgate::PlayUrlGrant g;
    ASSERT_TRUE(manager->AddUrlToken(url_body(dev, 1, 0, tok, true), kSecret, "live", g));
    constexpr int N = 8;
    std::vector<std::unique_ptr<TolmTestClient>> clients;
    for (int i = 0; i < N; i++) clients.push_back(connect_client());
    std::vector<std::thread> th;
    std::vector<int> results(N, -3);
    for (int i = 0; i < N; i++) th.emplace_back([&, i] { results[i] = clients[i]->handshake("live", dev, tok); });
    for (auto &t : th) t.join();
    int admitted = 0;
    for (int r : results) admitted += r == 0;
    EXPECT_EQ(admitted, 1);
    for (auto &c : clients) c->close();
}

// A player that presents its short token before the play-URL request that
// describes it gets no answer; the request then admits it, and it plays.
TEST_F(ExtMediaServerTest, LateShortTokenCompletesTheWaitingPlayer)
{
    const std::string dev = "CAMLATE";
    const std::string tok = short_token();
    qorv::test::LogCapture log;
    auto c = connect_client();
    std::atomic<int> result{-100};
    std::thread t([&] { result = c->handshake("live", dev, tok, 1, 8000); });
    // The server has the handshake and waits (no answer while Redis has no
    // description).
    const std::string waiting = "handshake waits for its token, device:" + dev;
    ASSERT_TRUE(c->wait_until([&] { return log.count(waiting) > 0; }, 5000));
    EXPECT_EQ(c->count(TOLM_MESSAGE_TYPE_HANDSHAKE_RES), 0u);
    extgate::PlayUrlGrant g;
    ASSERT_TRUE(manager->AddUrlToken(url_body(dev, 1, 0, tok, false), kSecret, "live", g));
    t.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_TRUE(c->wait_until([&] { return !c->frames().empty(); }, 10000));
    c->close();
}

// Playback and download URLs are refused with a reason: the device layer
// has no playback, so such a URL could never play.
TEST_F(ExtMediaServerTest, PlaybackAndDownloadUrlsAreRefused)
{
    for (const char *mode : {"vod", "down"}) {
        extgate::PlayUrlGrant g;
        EXPECT_FALSE(manager->AddUrlToken(url_body("CAMVOD", 1, 0, short_token(), false), kSecret, mode, g)) << mode;
        EXPECT_NE(g.refusal.find("not served"), std::string::npos) << mode;
    }
    // A bad body is refused without a reason of its own.
    extgate::PlayUrlGrant g;
    EXPECT_FALSE(manager->AddUrlToken("not json", kSecret, "live", g));
}

// The device refuses "play_start": the session closes and, as it was the
// stream's only client, the device stream is stopped and forgotten.
TEST_F(ExtMediaServerTest, RefusedPlayStartClosesAndStops)
{
    const std::string dev = "CAMREFUSE";
    devices->fail("play_start", dev);
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "refused-1")), 0);
    ASSERT_TRUE(c->wait_until([&] { return c->peer_closed(); }, 5000));
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    EXPECT_EQ(devices->methods(dev), (std::vector<std::string>{"set_realtime_addr", "play_start", "realtime_stop"}));
    EXPECT_TRUE(c->wait_until([&] { return manager->stream_of("refused-1").empty(); }, 5000));
}

// Driver stream events reach every client as notices; a failed open with a
// detail becomes 0x030F carrying it.
TEST_F(ExtMediaServerTest, StreamEventsBecomeNotices)
{
    const std::string dev = "CAMEVENT";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "event-1")), 0);
    ASSERT_TRUE(devices->wait_command(dev, "play_start", 1, 5000));
    EXPECT_EQ(manager->MediaTransFormEvent("live", "event-1", extgate::STREAM_EVENT_OPEN_FAILED + 7), 0);
    ASSERT_TRUE(c->wait_for(0x030F, 1, 5000));
    for (const auto &m : c->messages()) {
        if (m.type != 0x030F) continue;
        EXPECT_EQ(nlohmann::json::parse(m.payload()).value("event", -1), 7);
    }
    // Data for a session nobody asked for is refused.
    uint8_t b[4] = {0, 0, 0, 1};
    EXPECT_EQ(manager->SendMediaData("live", "nobody", extgate::MEDIA_DATA_ES_FRAME, 1, b, 4, 0, nullptr), -1);
    c->close();
}

// A device whose stream is lost and being tried again: its player is not
// told "no data" (which would end its stream) past the data time-out, plays
// again from a key frame when the stream comes back, and is ended with the
// device-offline notice when the device gives the stream up.
TEST_F(ExtMediaServerTest, LostStreamHoldsThePlayerUntilTheDeviceGivesUp)
{
    const std::string dev = "CAMLOST1", sid = "lost-1";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", sid)), 0);
    ASSERT_TRUE(c->wait_until([&] { return c->frames().size() >= 10; }, 10000));
    devices->pause_stream(sid);
    ASSERT_EQ(manager->MediaTransFormEvent("live", sid, extgate::STREAM_EVENT_STREAM_LOST), 0);
    // Past the data time-out (10 s) with no frame.
    EXPECT_FALSE(c->wait_for(0x030E, 1, extmedia::EXT_DATA_TIMEOUT_MS + 3000));
    const size_t before = c->frames().size();
    devices->resume_stream(sid, dev);
    ASSERT_TRUE(c->wait_until([&] { return c->frames().size() >= before + 10; }, 10000));
    {
        auto frames = c->frames();
        size_t i = before;
        while (i < frames.size() && frames[i].frame_type == FRAME_TYPE_A) ++i;
        ASSERT_LT(i, frames.size());
        EXPECT_EQ(frames[i].frame_type, (uint32_t)FRAME_TYPE_I);
    }
    devices->pause_stream(sid);
    ASSERT_EQ(manager->MediaTransFormEvent("live", sid, extgate::STREAM_EVENT_STREAM_LOST), 0);
    ASSERT_EQ(manager->MediaTransFormEvent(
                  "live", sid, extgate::STREAM_EVENT_OPEN_FAILED | extgate::STREAM_DETAIL_DEVICE_OFFLINE),
              0);
    ASSERT_TRUE(c->wait_for(0x030F, 1, 5000));
    for (const auto &m : c->messages()) {
        EXPECT_NE(m.type, 0x030E);
        if (m.type == 0x030F) {
            EXPECT_EQ(nlohmann::json::parse(m.payload()).value("event", -1), 5);
        }
    }
    c->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
}

// A change of stream type (message 0x0211) moves the client to the other
// stream and asks the device for it when nobody has it yet; the old stream
// is stopped.  The same change as the platform's 0x0212 is an unknown type
// to this gateway: nothing changes.
TEST_F(ExtMediaServerTest, StreamTypeChangeRequestsTheNewStream)
{
    const std::string dev = "CAMTYPE";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "type-1")), 0);
    ASSERT_TRUE(c->wait_until([&] { return !c->frames().empty(); }, 10000));
    TolmMessagePayloadLiveStreamTypeChange ch;
    ch.set_stream_type(1);
    ASSERT_EQ(ch.get_msg_type(), 0x0212);
    ASSERT_EQ(c->send_message(ch), 0);
    // Messages are handled in order: once the ping after it is answered,
    // the 0x0212 has been read.
    TolmMessageHeartBeatPing ping;
    ASSERT_EQ(c->send_message(ping), 0);
    ASSERT_TRUE(c->wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 5000));
    EXPECT_EQ(manager->stream_of("type-1"), dev + "_1_00");
    size_t addr_requests = 0;
    for (const auto &k : devices->commands(dev)) addr_requests += k.method == "set_realtime_addr";
    EXPECT_EQ(addr_requests, 1u);
    EXPECT_FALSE(c->peer_closed());

    ch.set_msg_type(0x0211);
    ASSERT_EQ(c->send_message(ch), 0);
    ASSERT_TRUE(devices->wait_command(dev, "set_realtime_addr", 2, 5000));
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    auto cmds = devices->commands(dev);
    nlohmann::json last_addr;
    for (const auto &k : cmds)
        if (k.method == "set_realtime_addr") last_addr = k.request["param"];
    EXPECT_EQ(last_addr.value("stream_id", -1), 1);
    EXPECT_EQ(manager->stream_of("type-1"), dev + "_1_01");
    size_t before = c->frames().size();
    ASSERT_TRUE(c->wait_until([&] { return c->frames().size() >= before + 5; }, 10000));
    c->close();
}

// Talk over a running live stream: the talk URL comes through the live
// stream's device session, the device's talk-ready and audio parameters
// reach the talk client, and its audio without timestamps reaches the
// device in 160-byte blocks; talk stop is answered and stops the talk.
TEST_F(ExtMediaServerTest, TalkOverTheLiveStream)
{
    const std::string dev = "CAMTALK";
    auto live = connect_client();
    ASSERT_EQ(live->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "talk-live")), 0);
    ASSERT_TRUE(devices->wait_command(dev, "play_start", 1, 5000));

    auto talk = connect_client();
    ASSERT_EQ(talk->handshake("talk", dev, media_jwt(kSecret, dev, 1, 0, "talk", "talk-1")), 0);
    ASSERT_TRUE(devices->wait_command(dev, "set_talk_addr", 1, 5000));
    for (const auto &k : devices->commands(dev)) {
        if (k.method == "get_talk_url") {
            EXPECT_EQ(k.request["param"].value("session_id", ""), "talk-live");
        }
        if (k.method == "set_talk_addr") {
            EXPECT_EQ(k.request["param"].value("session_id", ""), "talk-1");
            EXPECT_EQ(k.request["param"].value("talk_url", ""), "rtsp://camera.test/talk");
        }
    }
    EXPECT_EQ(manager->MediaTransFormEvent("talk", "talk-1", extgate::STREAM_EVENT_TALK_READY), 0);
    extgate::TOLMMediaMetaData md;
    md.audio_codec = 3;  // AAC
    md.audio_sample_rate = 16000;
    EXPECT_EQ(manager->SendMetaData("talk", "talk-1", md, 0), 0);
    ASSERT_TRUE(talk->wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 5000));
    ASSERT_TRUE(talk->wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
    EXPECT_EQ(live->count(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY), 0u);
    // The device's own audio comes back to the talk client, packed with the
    // talk parameters (AAC, 16 kHz), not a stream description's defaults.
    const std::vector<uint8_t> device_audio(320, 0xd5);
    EXPECT_EQ(manager->SendMediaData("talk", "talk-1", extgate::MEDIA_DATA_ES_FRAME, 0, device_audio.data(),
                                     (int32_t)device_audio.size(), 640, nullptr),
              0);
    ASSERT_TRUE(talk->wait_until([&] { return !talk->frames().empty(); }, 5000));
    EXPECT_EQ(talk->frames().front().frame_type, (uint32_t)FRAME_TYPE_A);
    EXPECT_EQ(talk->frames().front().data, device_audio);
    for (const auto &m : talk->messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) continue;
        TolmFrameData fd;
        ASSERT_TRUE(fd.decoder((const char *)m.bytes.data(), (int)m.bytes.size()));
        EXPECT_EQ(fd.get_encoder_info().AudioInfo.codecType, (uint32_t)ZUQ_AUDIO_CODEC_AAC);
        EXPECT_EQ(fd.get_encoder_info().AudioInfo.sampleRate, 4u);
        break;
    }

    TolmMessage start(TOLM_MESSAGE_TYPE_CMD_TALK_START);
    ASSERT_EQ(talk->send_message(start), 0);
    ASSERT_TRUE(devices->wait_command(dev, "talk_start", 1, 5000));
    // Two frames of 100 bytes without timestamp: one block of 160 with
    // timestamp 0 (40 bytes wait for more); then one stamped frame as it is.
    std::vector<uint8_t> audio(100);
    for (int i = 0; i < 2; i++) {
        for (size_t k = 0; k < audio.size(); k++) audio[k] = (uint8_t)(i * 100 + k);
        qorv::test::MediaFrame f;
        f.kind = qorv::test::MediaKind::G711A;
        f.data = audio;
        f.timestamp_ms = 0;
        qorv::test::ZuqStreamInfo info;
        info.audio_codec = 1;
        ASSERT_EQ(talk->send_bytes(qorv::test::make_tolm_frame_message(f, info)), 0);
    }
    qorv::test::MediaFrame stamped;
    stamped.kind = qorv::test::MediaKind::G711A;
    stamped.data = std::vector<uint8_t>(33, 7);
    stamped.timestamp_ms = 5000;
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    ASSERT_EQ(talk->send_bytes(qorv::test::make_tolm_frame_message(stamped, info)), 0);
    ASSERT_TRUE(devices->wait_talk(2, 5000));
    auto got = devices->talk();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].session, "talk-1");
    ASSERT_EQ(got[0].data.size(), 160u);
    EXPECT_EQ(got[0].timestamp, 0u);
    for (size_t k = 0; k < 160; k++) {
        EXPECT_EQ(got[0].data[k], (uint8_t)k) << k;
    }
    EXPECT_EQ(got[1].data.size(), 33u);
    EXPECT_EQ(got[1].timestamp, 5000u);

    TolmMessage stop(TOLM_MESSAGE_TYPE_CMD_TALK_STOP);
    ASSERT_EQ(talk->send_message(stop), 0);
    ASSERT_TRUE(talk->wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES, 1, 5000));
    ASSERT_TRUE(devices->wait_command(dev, "talk_stop", 1, 5000));
    talk->close();
    live->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    // A talk stream is stopped with talk_stop only, once.
    EXPECT_EQ(devices->count(dev, "talk_stop"), 1u);
    EXPECT_EQ(devices->count(dev, "playback_stop"), 0u);
}

// Talk without a live stream of the channel is refused at its start.
// Talk audio declared in the other G.711 law than the talk parameters named
// (a player sends its default law until it has read them) never reaches the
// device; audio in the device's law, or where either side is no G.711 law,
// does.  Each row: a live stream, a talk session with its parameters, one
// frame in the declared codec and then one in the device's own.
TEST_F(ExtMediaServerTest, TalkAudioInTheOtherLawIsDropped)
{
    struct Case {
        const char *dev;
        int device_codec;    // the talk parameters' codec (3: AAC)
        int declared_codec;  // the Zuq codec of the client's first frame
        bool first_passes;
    };
    const Case cases[] = {
        {"LAWMU", 2, 1, false}, {"LAWA", 1, 2, false}, {"LAWSAME", 2, 2, true}, {"LAWAAC", 3, 1, true},
        {"LAWDECLAAC", 2, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dev);
        const std::string dev = c.dev;
        auto live = connect_client();
        ASSERT_EQ(live->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", dev + "-live")), 0);
        ASSERT_TRUE(devices->wait_command(dev, "play_start", 1, 5000));
        auto talk = connect_client();
        ASSERT_EQ(talk->handshake("talk", dev, media_jwt(kSecret, dev, 1, 0, "talk", dev + "-talk")), 0);
        ASSERT_TRUE(devices->wait_command(dev, "set_talk_addr", 1, 5000));
        EXPECT_EQ(manager->MediaTransFormEvent("talk", dev + "-talk", extgate::STREAM_EVENT_TALK_READY), 0);
        extgate::TOLMMediaMetaData md;
        md.audio_codec = c.device_codec;
        md.audio_sample_rate = 8000;
        EXPECT_EQ(manager->SendMetaData("talk", dev + "-talk", md, 0), 0);
        ASSERT_TRUE(talk->wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
        const size_t before = devices->talk().size();
        auto send = [&](int codec, uint8_t fill, uint64_t ts) {
            qorv::test::MediaFrame f;
            f.kind = qorv::test::MediaKind::G711A;
            f.data = std::vector<uint8_t>(160, fill);
            f.timestamp_ms = ts;
            qorv::test::ZuqStreamInfo info;
            info.audio_codec = codec;
            return talk->send_bytes(qorv::test::make_tolm_frame_message(f, info));
        };
        ASSERT_EQ(send(c.declared_codec, 0x11, 1000), 0);
        const int own = c.device_codec == 3 ? 4 : c.device_codec;  // AAC is 4 in a Zuq frame
        ASSERT_EQ(send(own, 0x22, 1020), 0);
        const size_t want = before + (c.first_passes ? 2 : 1);
        ASSERT_TRUE(devices->wait_talk(want, 5000));
        auto got = devices->talk();
        ASSERT_EQ(got.size(), want);
        EXPECT_EQ(got.back().data, std::vector<uint8_t>(160, 0x22));
        if (c.first_passes) {
            EXPECT_EQ(got[want - 2].data, std::vector<uint8_t>(160, 0x11));
        }
        talk->close();
        live->close();
        ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    }
}

TEST_F(ExtMediaServerTest, TalkWithoutLiveStreamCloses)
{
    const std::string dev = "CAMNOLIVE";
    auto talk = connect_client();
    ASSERT_EQ(talk->handshake("talk", dev, media_jwt(kSecret, dev, 1, 0, "talk", "lonely-talk")), 0);
    ASSERT_TRUE(talk->wait_until([&] { return talk->peer_closed(); }, 5000));
    EXPECT_EQ(devices->count(dev, "get_talk_url"), 0u);
}

// A device that hands over its stream as a program stream, in RTP packets
// or as bare bytes: the shared demuxer reorders and demultiplexes it, reads
// the picture size from the key frame's SPS and the players get the
// device's access units, from a key frame on, with its audio.
TEST_F(ExtMediaServerTest, ProgramStreamDevicesPlay)
{
    for (const std::string dev : {"RTPPSCAM", "BAREPSCAM"}) {
        auto c = connect_client();
        ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "ps-" + dev)), 0) << dev;
        ASSERT_TRUE(c->wait_until([&] { return frames_of(*c, FRAME_TYPE_P) >= 20 && frames_of(*c, FRAME_TYPE_A) > 0; },
                                  10000))
            << dev;
        auto frames = c->frames();
        ASSERT_EQ(frames.front().frame_type, (uint32_t)FRAME_TYPE_I) << dev;
        EXPECT_EQ(frames.front().data, FakeDevices::media().front().data) << dev;
        // Every video frame is one of the device's access units, whole.
        std::vector<std::vector<uint8_t>> video;
        for (const auto &f : FakeDevices::media())
            if (f.kind == qorv::test::MediaKind::H264) video.push_back(f.data);
        size_t i = 0;
        for (const auto &f : frames) {
            if (f.frame_type == FRAME_TYPE_A) continue;
            ASSERT_LT(i, video.size());
            EXPECT_EQ(f.data, video[i]) << dev << " frame " << i;
            i++;
        }
        bool sized = false;
        for (const auto &m : c->messages()) {
            if (m.type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) continue;
            TolmFrameData fd;
            ASSERT_TRUE(fd.decoder((const char *)m.bytes.data(), (int)m.bytes.size()));
            if (fd.get_frame_type() != FRAME_TYPE_I) continue;
            EXPECT_EQ(fd.get_encoder_info().VideoInfo.width, 320) << dev;
            EXPECT_EQ(fd.get_encoder_info().VideoInfo.height, 240) << dev;
            sized = true;
            break;
        }
        EXPECT_TRUE(sized) << dev;
        c->close();
        ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000)) << dev;
    }
}

// A recorder that opens many channels at once from one address: all its
// connections are open (and unidentified) at the same time, then each sends
// its handshake; every one is admitted, none is closed for having too many
// in flight.
TEST_F(ExtMediaServerTest, ManyHandshakesFromOneAddressAtOnce)
{
    constexpr int N = 120;
    std::vector<int> fds(N, -1);
    for (int i = 0; i < N; i++) fds[i] = qorv::test::tolm_test_connect("127.0.0.1", manager->tolm_port(), 5000);
    std::vector<int> results(N, -3);
    std::vector<std::thread> th;
    for (int i = 0; i < N; i++) {
        th.emplace_back([&, i] {
            if (fds[i] < 0) return;
            const std::string dev = "CAMMANY" + std::to_string(i);
            std::string tok = media_jwt(kSecret, dev, 1, 0, "live", "many-" + dev);
            TolmMessagePayloadHandshakeReq req;
            req.set_paly_mode("live", 4);
            req.set_stream_name(dev.c_str(), (int)dev.size());
            req.set_jwt_token(tok.c_str(), (int)tok.size());
            req.set_role(1);
            std::vector<uint8_t> bytes;
            std::atomic<bool> never{false};
            if (qorv::test::tolm_test_encode(req, &bytes) != 0 ||
                qorv::test::tolm_test_write_all(fds[i], bytes.data(), bytes.size(), never) != 0)
                return;
            timeval tv{10, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            uint8_t head[6];
            if (recv(fds[i], head, sizeof(head), MSG_WAITALL) != (ssize_t)sizeof(head) || head[1] != 2) return;
            uint32_t plen = (uint32_t)head[2] << 24 | (uint32_t)head[3] << 16 | (uint32_t)head[4] << 8 | head[5];
            std::string payload(plen, '\0');
            if (plen > 4096 || recv(fds[i], &payload[0], plen, MSG_WAITALL) != (ssize_t)plen) return;
            results[i] = nlohmann::json::parse(payload, nullptr, false).value("result", -2);
        });
    }
    for (auto &t : th) t.join();
    int admitted = 0;
    for (int r : results) admitted += r == 0;
    EXPECT_EQ(admitted, N);
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

// The sent-byte counter the registration reads grows while players pull.
// A frame a driver's thread hands to its stream's feed: an H.264 picture
// whose bytes after the start code carry a tag and a sequence number.
std::vector<uint8_t> tagged_frame(char tag, uint32_t seq, bool key)
{
    std::vector<uint8_t> f = {0, 0, 0, 1, (uint8_t)(key ? 0x65 : 0x41), (uint8_t)tag};
    for (int i = 3; i >= 0; i--) f.push_back((uint8_t)(seq >> (8 * i)));
    f.resize(600, 0x5a);
    return f;
}

// The tagged frames a player got, as their sequence numbers in arrival order.
std::vector<uint32_t> tagged_seqs(const TolmTestClient &c, char tag)
{
    std::vector<uint32_t> out;
    for (const auto &f : c.frames()) {
        if (f.data.size() < 10 || f.data[5] != (uint8_t)tag) continue;
        out.push_back((uint32_t)f.data[6] << 24 | (uint32_t)f.data[7] << 16 | (uint32_t)f.data[8] << 8 | f.data[9]);
    }
    return out;
}

// The feed a driver's channel opens once: frames its thread hands over reach
// the player in the order given, byte for byte.  When the stream ends (its
// last player left) the feed refuses what the driver still delivers while
// the stream is torn down, and a stream made again under the same session
// id gets none of it.
TEST_F(ExtMediaServerTest, AFeedsFramesReachThePlayerInOrderAndNoneAfterItsStreamEnded)
{
    const std::string dev = "CAMFEED1", sid = "feed-1";
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", sid)), 0);
    ASSERT_TRUE(devices->wait_command(dev, "play_start", 1, 5000));
    // The test's thread is the driver from here on.
    devices->pause_stream(sid);
    std::shared_ptr<extgate::MediaStreamFeed> feed = manager->OpenFeed("live", sid);
    ASSERT_TRUE(feed);
    constexpr uint32_t kFrames = 60;
    std::thread driver([&] {
        extgate::TOLMMediaMetaData md;
        md.audio_codec = 0;
        md.width = 640;
        md.height = 360;
        feed->Metadata(md, 0);
        for (uint32_t i = 0; i < kFrames; i++) {
            const std::vector<uint8_t> f = tagged_frame('A', i, i % 25 == 0);
            EXPECT_EQ(feed->Frame(extgate::MEDIA_DATA_ES_FRAME, i % 25 == 0 ? 1 : 2, f.data(), (int32_t)f.size(),
                                  40 * i, nullptr),
                      0);
            // A camera's pace, so that no queue policy of the player's drops one.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    driver.join();
    ASSERT_TRUE(c->wait_until([&] { return tagged_seqs(*c, 'A').size() >= kFrames; }, 10000));
    const std::vector<uint32_t> seqs = tagged_seqs(*c, 'A');
    ASSERT_EQ(seqs.size(), (size_t)kFrames);
    for (uint32_t i = 0; i < kFrames; i++) EXPECT_EQ(seqs[i], i);
    size_t k = 0;
    for (const auto &f : c->frames()) {
        if (f.data.size() < 10 || f.data[5] != 'A') continue;
        EXPECT_EQ(f.data, tagged_frame('A', seqs[k], seqs[k] % 25 == 0));
        EXPECT_EQ(f.frame_type, seqs[k] % 25 == 0 ? (uint32_t)FRAME_TYPE_I : (uint32_t)FRAME_TYPE_P);
        k++;
    }

    // A late driver keeps delivering while the player leaves and the stream
    // is torn down on its worker.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0}, refused{0};
    std::thread late([&] {
        for (uint32_t seq = 0; !stop; seq++) {
            const std::vector<uint8_t> f = tagged_frame('Z', seq, seq % 25 == 0);
            if (feed->Frame(extgate::MEDIA_DATA_ES_FRAME, seq % 25 == 0 ? 1 : 2, f.data(), (int32_t)f.size(), seq,
                            nullptr) == 0)
                taken++;
            else
                refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    c->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 1, 5000));
    auto *ext = dynamic_cast<extmedia::ExtFeed *>(feed.get());
    ASSERT_NE(ext, nullptr);
    ASSERT_TRUE(poll_until([&] { return ext->closed(); }));
    // The late driver's next call after the close is refused: the one it
    // may have had under way has ended.
    const uint64_t refused_at_close = refused.load();
    ASSERT_TRUE(poll_until([&] { return refused.load() > refused_at_close; }));
    const uint64_t taken_at_end = taken.load();

    // The stream again, under the same session id, while the old feed is
    // still fed.
    auto again = connect_client();
    ASSERT_EQ(again->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", sid)), 0);
    ASSERT_TRUE(devices->wait_command(dev, "play_start", 2, 5000));
    ASSERT_TRUE(again->wait_until([&] { return again->frames().size() >= 20; }, 10000));
    stop = true;
    late.join();
    EXPECT_EQ(taken.load(), taken_at_end);
    EXPECT_TRUE(tagged_seqs(*again, 'Z').empty());
    again->close();
    ASSERT_TRUE(devices->wait_command(dev, "realtime_stop", 2, 5000));
}

TEST_F(ExtMediaServerTest, SentBytesGrow)
{
    const std::string dev = "CAMBYTES";
    uint64_t before = manager->GetAllSendBytes();
    auto c = connect_client();
    ASSERT_EQ(c->handshake("live", dev, media_jwt(kSecret, dev, 1, 0, "live", "bytes-1")), 0);
    ASSERT_TRUE(c->wait_until([&] { return c->frames().size() >= 10; }, 10000));
    EXPECT_GT(manager->GetAllSendBytes(), before);
    c->close();
}

}  // namespace

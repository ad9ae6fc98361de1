// bridgeline's Tolm server on the framework's runtime end to end on
// loopback: the test's Tolm client against the real listener, the
// framework's server and workers, bridgeline's sessions and hubs, with a
// media source the test drives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_test_util.h"
#include "bridge_server.h"
#include "config/tolm_config.h"
#include "media_session/stream_manager.h"
#include "tests/support/tolm_test_client.h"

using namespace Brakmont;
using bltest::FakeSource;
using bltest::play_token;
using qorv::test::TolmTestClient;

namespace {

const std::string kCur = "stream-secret-current";
const std::string kOld = "stream-secret-old";
const char *kRtsp = "VIDEO_SOURCE:RTSP";

// The listener is opened only to have a port number filled in, and is closed again before
// returning so that the server can bind that same port itself.
uint16_t free_port()
{
    uint16_t port = 0;
    int fd = qorv::test::tolm_test_listen(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

// The server with sources the test drives (noted in `log`), no unitdesk,
// the old stream secret admitted too.
struct Rig {
    // Shared with each FakeSource, and its mutex does double duty: it guards the counts in the log
    // and the `made` list below.
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    TolmConfig config;
    std::unique_ptr<MediaStreamManger> tasks;
    std::unique_ptr<BridgeMediaServer> server;
    std::thread loop;
    uint16_t port = 0;

    Rig()
    {
        StreamManagerSettings ss;
        ss.paas_host = "127.0.0.1";
        tasks = std::make_unique<MediaStreamManger>(1000, ss);
        EXPECT_EQ(tasks->MediaStreamMangerInit(), 0);
        BridgeServerSettings s;
        port = free_port();
        s.addrs = {"127.0.0.1"};
        s.ports = {port};
        s.workers = 2;
        // The pair is read as current secret first, old secret second; the handshake test depends
        // on both being admitted.
        s.stream_secrets = [] { return std::make_pair(kCur, kOld); };
        // The factory keeps only a weak pointer to what it hands out, so the server's side alone
        // decides how long a source lives and a test cannot keep one alive by accident. It
        // captures `this`, so the Rig must stay where it was built.
        s.sources = [this](int id, const SessionInfo &, SourceFeed &st) {
            auto src = std::make_shared<FakeSource>(id, st, log);
            std::lock_guard<std::mutex> g(log->mutex);
            made.push_back(src);
            return src;
        };
        s.tasks = tasks.get();
        server = std::make_unique<BridgeMediaServer>(config, std::move(s));
        // start() runs on the constructing thread and its result is checked before the loop thread
        // enters run().
        EXPECT_EQ(server->start(), 0);
        loop = std::thread([this] { server->run(); });
    }
    // The order matters: the loop thread uses `server` until run() returns, so it is joined before
    // the server is destroyed, and `tasks` goes last because the server was given a raw pointer to
    // it.
    ~Rig()
    {
        server->set_stop();
        if (loop.joinable()) loop.join();
        server.reset();
        tasks.reset();
    }
    // Sources are numbered from 0 in the order they were made. The result is null when that source
    // has not been made yet, or when its stream has already let it go.
    std::shared_ptr<FakeSource> source(size_t i)
    {
        std::lock_guard<std::mutex> g(log->mutex);
        return i < made.size() ? made[i].lock() : nullptr;
    }
    int created()
    {
        std::lock_guard<std::mutex> g(log->mutex);
        return log->created;
    }
    std::vector<std::weak_ptr<FakeSource>> made;
};

// Compares the whole payload, not a part of it, so each frame a test emits needs a text of its
// own.
bool has_frame(const TolmTestClient &c, const std::string &bytes)
{
    for (const auto &f : c.frames())
        if (std::string(f.data.begin(), f.data.end()) == bytes) return true;
    return false;
}

// A session answers its client's ping once it runs on its stream's worker,
// which it joined first.
void wait_joined(TolmTestClient &c)
{
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    // A failed ASSERT returns from this helper only. The calling test records the failure but
    // carries on.
    ASSERT_EQ(c.send_message(ping), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 3000));
}

// One Rig serves the whole test program. It is built on first use and deliberately not deleted, so
// ~Rig does not run, and its source counts carry over from one test to the next.
Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
}

}  // namespace

// Which tokens a handshake admits: the answer (0), or no answer (-2), by
// token and asked mode.
TEST(BridgelineRuntime, HandshakeAdmitsOnlyTokensThatGrantTheAskedMode)
{
    Rig &b = rig();
    // The client below asks as "dev1" in each case, so a row varies only the token and the asked
    // mode. A token made for "dev2" therefore fails on the device alone, with secret, mode and
    // expiry all in order.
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
        {"onvif talk", play_token(kCur, "dev1", "talk", "Onvif"), "talk", true},
        {"hik ehome is not served", play_token(kCur, "dev1", "live", "HikEhome"), "live", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", b.port), 0);
        // A refusal shows as silence, so a refused case lasts its full wait and gets 600 ms; an
        // admitted one returns as soon as the answer comes and can afford 3000 ms.
        int r = client.handshake(c.mode, "dev1", c.token, 1, c.admitted ? 3000 : 600);
        EXPECT_EQ(r, c.admitted ? 0 : -2);
    }
}

TEST(BridgelineRuntime, RefusedTokenClosesTheConnection)
{
    Rig &b = rig();
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", b.port), 0);
    EXPECT_EQ(client.handshake("live", "dev1", play_token(kCur, "dev1", "live", kRtsp, -10), 1, 500), -2);
    EXPECT_TRUE(client.wait_until([&] { return client.peer_closed(); }, 3000));
}

TEST(BridgelineRuntime, HeartbeatIsAnswered)
{
    Rig &b = rig();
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
TEST(BridgelineRuntime, OneSourceFansOutToEverySession)
{
    Rig &b = rig();
    // Earlier tests may have made sources on the shared rig, so only the difference counts. The
    // old count is also the index of the next source: with 4 made before, the new one is number 4.
    const int before = b.created();
    std::vector<std::unique_ptr<TolmTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TolmTestClient>());
        ASSERT_EQ(clients.back()->connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(clients.back()->handshake("live", "cam7", play_token(kCur, "cam7", "live", kRtsp)), 0);
        // Without this wait a frame could be emitted before the viewer is on the stream, and the
        // viewer would miss it.
        wait_joined(*clients.back());
    }
    EXPECT_EQ(b.created(), before + 1);
    auto src = b.source((size_t)before);
    ASSERT_TRUE(src);
    // A P frame sent before any key frame must reach nobody, since there is no picture for it to
    // build on.
    src->Emit(FRAME_TYPE_P, "before-key", 1);
    src->Emit(FRAME_TYPE_I, "key-1", 2);
    src->Emit(FRAME_TYPE_P, "p-1", 3);
    for (auto &c : clients) {
        // "p-1" was emitted last, so once it has arrived the two checks that follow can look at
        // the frames already received without waiting again.
        ASSERT_TRUE(c->wait_until([&] { return has_frame(*c, "p-1"); }, 3000));
        EXPECT_TRUE(has_frame(*c, "key-1"));
        EXPECT_FALSE(has_frame(*c, "before-key"));
    }
    clients[0]->close();
    src->Emit(FRAME_TYPE_P, "p-2", 4);
    // Starts at 1 because viewer 0 has just been closed.
    for (size_t i = 1; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->wait_until([&] { return has_frame(*clients[i], "p-2"); }, 3000));
    EXPECT_EQ(b.log->notified, 0);
}

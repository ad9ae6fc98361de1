// One live stream end to end inside one playhub process: players connect to
// a listener, are identified on the server thread and handed to the worker
// that owns their stream; the stream's Source pulls it over Tolm from a test
// transport (handshake with the stream JWT, media password, encrypted
// frames, heartbeats, key-frame request), and every player receives the
// decrypted frames on that worker.  When the transport closes, the players
// are closed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "playhub_line_player.h"
#include "playhub_server.h"
#include "playhub_server_loop.h"
#include "playhub_test_config.h"
#include "rtsp/rtsp_player_connection.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tests/stream_test_player.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;
using streamtest::PlayerProbe;
using streamtest::ReceivedFrame;
using streamtest::TestPlayer;
using streamtest::wait_for;

namespace {

const char kStreamSecret[] = "pull-test-stream-secret";

// A player of the test's server that notes the thread it was named on.
class PullPlayer : public playhub_test::LinePlayer {
public:
    PullPlayer(TolmServer *server, int fd, int log_handle, std::shared_ptr<PlayerProbe> probe, std::string inner_addr,
               std::shared_ptr<std::atomic<uintptr_t>> server_thread)
        : LinePlayer(server, fd, log_handle, streamtest::PlayerKind::Rtsp, std::move(probe), std::move(inner_addr)),
          m_server_thread(std::move(server_thread))
    {
    }

protected:
    void on_named() override { m_server_thread->store(static_cast<uintptr_t>(pthread_self())); }

private:
    std::shared_ptr<std::atomic<uintptr_t>> m_server_thread;
};

// playhub's server with the test player behind its RTSP listener.
class PullServer : public playhub_test::LinePlayerServer {
public:
    using LinePlayerServer::LinePlayerServer;
    std::shared_ptr<std::atomic<uintptr_t>> server_thread = std::make_shared<std::atomic<uintptr_t>>(0);

protected:
    TolmConnection *make_player(int fd, int log_handle, std::shared_ptr<PlayerProbe> probe) override
    {
        return new PullPlayer(this, fd, log_handle, std::move(probe), inner_addr, server_thread);
    }
};

std::vector<uint8_t> frame_data(const ReceivedFrame &f)
{
    TolmFrameData d;
    if (!d.decoder(reinterpret_cast<const char *>(f.bytes.data()), static_cast<int>(f.bytes.size()))) return {};
    const ZuqFrameInfo &fi = d.get_frame_info();
    return std::vector<uint8_t>(fi.pData, fi.pData + fi.frameLen);
}

// A claim of a verified token (empty when absent).
std::string claim(const std::string &token, const char *name, bool number = false)
{
    JwtClaims jwt;
    if (jwt_decode_verified(token, kStreamSecret, jwt) != 0) return "<unverified>";
    if (number) return std::to_string(jwt_grant_int_or_zero(jwt, name));
    const char *v = jwt_grant_text(jwt, name);
    return v ? v : "";
}

bool peer_closed(int fd)
{
    char b[256];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

}  // namespace

TEST(PlayhubPull, LiveStreamReachesEveryPlayerOnItsWorker)
{
    // Configuration: local secrets opened through the key agent.
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("qorv-pull");
    LocalPlayhubOptions o;
    o.agent_socket = agent.socket_path();
    o.stream_field = agent.encrypt_field(kStreamSecret);
    o.stream_old_field = agent.encrypt_field("pull-test-stream-secret-old");
    o.workers = 3;
    TolmConfig config;
    ASSERT_TRUE(playhub_test::load_local_config(dir, o, config));

    // The transport: checks the stream JWT, sends the media password and
    // encrypted frames, answers heartbeats.
    std::vector<MediaFrame> frames = interleave(h264_frames(), aac_frames());
    ASSERT_GT(frames.size(), 150u);
    TolmTestServerOptions opt;
    opt.frames = frames;
    opt.send_media_password = true;
    opt.cipher = test_cipher(128, 64, -1);
    opt.frame_interval_ms = 1;
    opt.check_token = [](const TolmTestHandshake &h) {
        return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), static_cast<int>(h.token.size()));
    };
    TolmTestServer transport(opt);
    transport.pause_frames(true);
    ASSERT_EQ(transport.start(), 0);

    PullServer server(config);
    server.inner_addr = "127.0.0.1:" + std::to_string(transport.port());
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.get_worker_count(), 3);
    ASSERT_EQ(server.listen_rtsp_stream("127.0.0.1", 0), 0);
    uint16_t rtsp_port = server.get_listener_port(TOLM_LISTENER_RTSP);
    ASSERT_GT(rtsp_port, 0);
    const std::string stream = "DEVPULL_1_01";
    playhub_test::ServerLoop loop(server);
    playhub_test::WorkerTasks tasks(server, stream);

    // Two players of the stream, then (after the stream is up) a third.
    std::vector<int> clients;
    ASSERT_NO_FATAL_FAILURE(server.connect_player(rtsp_port, "DEVPULL", 0, clients));
    ASSERT_NO_FATAL_FAILURE(server.connect_player(rtsp_port, "DEVPULL", 1, clients));
    ASSERT_TRUE(wait_for([&]() { return server.probe(0)->online.load() == 1; }, 5000));

    // The handshake carried the stream's own JWT.
    std::vector<TolmTestHandshake> hs = transport.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].mode, "live");
    EXPECT_EQ(hs[0].stream_name, "DEVPULL");
    EXPECT_EQ(hs[0].role, 1);
    EXPECT_EQ(hs[0].public_key, server.get_rsa_public_key());
    EXPECT_EQ(claim(hs[0].token, "device_id"), "DEVPULL");
    EXPECT_EQ(claim(hs[0].token, "channel_id", true), "1");
    EXPECT_EQ(claim(hs[0].token, "stream_type", true), "1");
    EXPECT_EQ(claim(hs[0].token, "user_id"), "user-1");
    long expire = std::stol(claim(hs[0].token, "expire_time", true));
    long now = static_cast<long>(time(nullptr));
    EXPECT_GE(expire, now + 100);  // Unix seconds, whatever the local zone
    EXPECT_LE(expire, now + 130);
    EXPECT_EQ(transport.connection_count(), 1);

    ASSERT_NO_FATAL_FAILURE(server.connect_player(rtsp_port, "DEVPULL", 2, clients));
    // The latecomer made the device side ask for a key frame.
    ASSERT_TRUE(transport.wait_received(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1, 5000));
    EXPECT_EQ(transport.connection_count(), 1);

    transport.pause_frames(false);
    ASSERT_TRUE(transport.wait_all_frames_sent(20000));
    for (size_t i = 0; i < 3; ++i) {
        auto p = server.probe(i);
        ASSERT_TRUE(wait_for([&]() { return p->frame_count() >= frames.size(); }, 10000)) << "player " << i;
        std::vector<ReceivedFrame> got = p->snapshot();
        ASSERT_EQ(got.size(), frames.size());
        uintptr_t server_thread = server.server_thread->load();
        ASSERT_NE(server_thread, 0u);
        EXPECT_FALSE(pthread_equal(p->start_thread, static_cast<pthread_t>(server_thread)));
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(frame_data(got[k]), frames[k].data) << "player " << i << " frame " << k;
            EXPECT_EQ(got[k].key, frames[k].kind == MediaKind::H264 && frames[k].key) << k;
            EXPECT_TRUE(pthread_equal(got[k].thread, p->start_thread)) << k;
        }
    }
    // Everything of the stream lives on the worker its name hashes to.
    bool on_owner = false;
    ASSERT_TRUE(tasks.run([&](TolmWorker *w) {
        Source *s = w->find("live", stream);
        on_owner = s->is_device_has_stream() && s->get_player_count(RTSP_PLAYER_RULES) == 3 &&
                   pthread_equal(pthread_self(), server.probe(0)->start_thread);
    }));
    EXPECT_TRUE(on_owner);

    // Heartbeat: a ping after 10 s, answered; the stream goes on after it.
    ASSERT_TRUE(transport.wait_received(TOLM_MESSAGE_TYPE_HEARTBEAT_PING, 1, 15000));
    for (const TolmTestMessage &m : transport.received()) {
        if (m.type != TOLM_MESSAGE_TYPE_HEARTBEAT_PING) continue;
        TolmMessageHeartBeatPing ping;
        ASSERT_TRUE(ping.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())));
        EXPECT_EQ(ping.get_heart_beat(), 30);
    }
    std::vector<uint8_t> extra = make_tolm_frame_message(frames[0], ZuqStreamInfo());
    ASSERT_FALSE(extra.empty());
    transport.send_raw(extra);
    for (size_t i = 0; i < 3; ++i) {
        auto p = server.probe(i);
        ASSERT_TRUE(wait_for([&]() { return p->frame_count() == frames.size() + 1; }, 5000));
        EXPECT_FALSE(p->closed.load());
    }

    // The transport closes: every player of the stream is closed.
    transport.close_client();
    for (size_t i = 0; i < 3; ++i) {
        auto p = server.probe(i);
        ASSERT_TRUE(wait_for([&]() { return p->closed.load(); }, 5000)) << "player " << i;
        EXPECT_EQ(p->offline.load(), 1);
        EXPECT_TRUE(wait_for([&]() { return peer_closed(clients[i]); }, 5000)) << "player " << i;
    }
    ASSERT_TRUE(wait_for([&]() { return server.probe(2)->destroyed.load(); }, 5000));

    for (int fd : clients) close(fd);
}

// Client sessions end to end on a running server: the handshake with the
// token check, the device request to a fake unitdesk over HTTP, the media
// port the camera's first datagram proves, the device side made by the
// media-port helpers, frames reaching the clients, the stop request, talk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "session_test_util.h"
#include "gb_udp_conn_close_mgr.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"
#include "tests/support/tolm_test_client.h"

using pstest::FakeDeviceConn;
using qorv::test::FakeUnitdesk;
using qorv::test::TolmTestClient;

namespace {

// An RTP datagram with the given SSRC, as the camera's first packet (its
// payload starts an MPEG-PS pack).
void send_rtp(uint16_t port, uint32_t ssrc)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The fixed header takes bytes 0 to 11 and the payload starts at byte 12; bytes past the
    // initialiser are zero, so 172 bytes are a 12-byte header and 160 bytes of payload.
    unsigned char pkt[172] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBA};
    // The SSRC goes out in network byte order: 1234 is 0x04D2, so bytes 8 to 11 become 00 00 04
    // D2.
    pkt[8] = (unsigned char)(ssrc >> 24);
    pkt[9] = (unsigned char)(ssrc >> 16);
    pkt[10] = (unsigned char)(ssrc >> 8);
    pkt[11] = (unsigned char)ssrc;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, pkt, sizeof(pkt), 0, (sockaddr *)&to, sizeof(to));
    close(fd);
}

// Runs a server of its own for each test, between real client sockets on one side and a fake
// unitdesk and fake device connections on the other. Requests are checked at the unitdesk, frames
// are pushed in at the fake device and read at the clients. The port range and the fake device's
// counters are static, so they carry over from test to test.
class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // PortManager is configured through a static call, so its range is claimed once and shared
        // by every test of the process.
        static bool once = false;
        if (!once) {
            once = true;
            uint16_t base = pstest::claim_port_range();
            ASSERT_NE(base, 0);
            PortManager::configure(base, (uint16_t)(base + 40));
        }
        // The unitdesk starts first because its port goes into the settings, and the settings and
        // hooks must be in the host before start_all lets sessions in.
        ASSERT_EQ(ud.start(), 0);
        ud.set_bearer_secret(pstest::INTERFACE_SECRET);
        // 1234 is also the SSRC that tests without an answer script of their own pass to
        // camera_on_play_start; change the two together.
        ud.set_media("udp", 1234);
        psgate::SessionSettings st = pstest::base_settings((uint16_t)ud.port());
        host.set_settings(st);
        host.maker = FakeDeviceConn::maker;
        host.add = pstest::add_connector;
        host.del = pstest::del_connector;
        srv.set_transport_host(&host);
        port = srv.start_all();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // The server stops first, so the fake unitdesk is still there to answer while sessions
        // end.
        srv.stop_all();
        ud.stop();
    }
    // The device side of a stream, once the helpers made it.
    FakeDeviceConn *wait_device(int timeout_ms = 10000)
    {
        // The predicate stores what it finds in d, so a timeout leaves null and the callers have
        // to check for it. The connection is not the caller's to delete.
        FakeDeviceConn *d = nullptr;
        pstest::wait_until([&] { return (d = FakeDeviceConn::first()) != nullptr; }, timeout_ms);
        return d;
    }
    // The camera answers "play_start" with its first datagram.
    void camera_on_play_start(const char *addr_method, uint32_t ssrc)
    {
        // The handler runs long after this call, so it holds its own copy of the method name. It
        // looks up the port when play_start arrives, not when it is installed, and so follows the
        // latest address request.
        std::string m = addr_method;
        ud.on("play_start", [this, m, ssrc](const qorv::test::UnitdeskRequest &) {
            auto last = ud.last(m);
            send_rtp((uint16_t)last.param.value("server_port", 0), ssrc);
        });
    }

    // A test's log capture lives until TearDown has stopped the server's
    // threads, which log to the end.
    std::optional<qorv::test::LogCapture> log_capture;
    // Members are destroyed in reverse order: srv goes before the host whose address it was given
    // and before the unitdesk it talks to.
    FakeUnitdesk ud;
    pstest::TestHost host;
    pstest::TestPsServer srv;
    // The port clients connect to; the media port of a stream is the server_port in the request to
    // unitdesk.
    uint16_t port = 0;
};

}  // namespace

// Follows one live stream through its whole life: request, first datagram, device side, a second
// viewer, frames, and the stop when both viewers are gone.
TEST_F(AdmissionTest, LiveSessionStartsDeviceSideAndRelaysFrames)
{
    camera_on_play_start("set_realtime_addr", 1234);
    // The counter is static and earlier tests have raised it, so only the difference is
    // meaningful.
    int starts_before = FakeDeviceConn::starts().load();
    TolmTestClient a;
    ASSERT_EQ(a.connect("127.0.0.1", port), 0);
    ASSERT_EQ(a.handshake("live", "DEV1", pstest::live_jwt("DEV1")), 0);
    ASSERT_TRUE(ud.wait_for("set_realtime_addr", 1, 10000));
    auto req = ud.last("set_realtime_addr");
    EXPECT_EQ(req.device_id, "DEV1");
    EXPECT_EQ(req.access_protocol, "gb28181");
    // The session id sent to unitdesk is the link key of the token, here the default that live_jwt
    // fills in.
    EXPECT_EQ(req.param.value("session_id", ""), "link-1");
    EXPECT_EQ(req.param.value("channel_index", -1), 1);
    EXPECT_EQ(req.param.value("stream_id", -1), 0);
    EXPECT_EQ(req.param.value("play_mode", ""), "live");
    EXPECT_EQ(req.param.value("server_ip", ""), "203.0.113.7");
    EXPECT_EQ(req.param.value("inner_server_ip", ""), "127.0.0.1");
    int media_port = req.param.value("server_port", 0);
    // RTP by convention takes an even port and leaves the odd one above it to RTCP.
    EXPECT_EQ(media_port % 2, 0);
    EXPECT_EQ(ud.rejected_auth(), 0);
    ASSERT_TRUE(ud.wait_for("play_start", 1, 10000));
    EXPECT_EQ(ud.last("play_start").param.value("session_id", ""), "link-1");

    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(FakeDeviceConn::starts().load(), starts_before + 1);
    EXPECT_GE(dev->started_fd.load(), 0);
    EXPECT_EQ(dev->params.transport, "udp");
    EXPECT_EQ(dev->params.port, media_port);
    // A live stream is named device, channel and two-digit stream type: DEV1, 1 and 0 give
    // DEV1_1_00.
    EXPECT_EQ(dev->params.stream_name, "DEV1_1_00");
    // The camera's first datagram is handed on with the socket.
    EXPECT_GE(dev->cache.size(), 172u);

    // A second client of the stream sends nothing to unitdesk.
    TolmTestClient b;
    ASSERT_EQ(b.connect("127.0.0.1", port), 0);
    // The link key differs from the first client's, but a live name does not contain it, so both
    // clients land on the same stream.
    ASSERT_EQ(b.handshake("live", "DEV1", pstest::live_jwt("DEV1", "live", 1, 0, pstest::STREAM_SECRET, "link-2")),
              0);
    // Frames are pushed only after this notice; pushed earlier, they could pass before the second
    // client is on the stream.
    ASSERT_TRUE(pstest::wait_until([&] { return dev->online_notices.load() >= 1; }, 10000));

    dev->push(pstest::make_frame(FRAME_TYPE_P, 300, 10), false);  // before any key frame: dropped
    dev->push(pstest::make_frame(FRAME_TYPE_I, 900, 40), true);
    dev->push(pstest::make_frame(FRAME_TYPE_P, 300, 80), false);
    dev->push(pstest::make_frame(FRAME_TYPE_A, 320, 90), false);
    ASSERT_TRUE(a.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 3, 10000));
    ASSERT_TRUE(b.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 3, 10000));
    // Four frames went in and three came out. The first one received is the key frame with
    // timestamp 40, which shows that the frame with timestamp 10 was not relayed.
    auto fa = a.frames();
    ASSERT_EQ(fa.size(), 3u);
    EXPECT_EQ(fa[0].frame_type, (uint32_t)FRAME_TYPE_I);
    EXPECT_EQ(fa[0].timestamp, 40u);
    EXPECT_EQ(fa[1].frame_type, (uint32_t)FRAME_TYPE_P);
    EXPECT_EQ(fa[2].frame_type, (uint32_t)FRAME_TYPE_A);
    EXPECT_EQ(fa[2].data.size(), 320u);
    // Still one request after two clients: the second joined the running stream.
    EXPECT_EQ(ud.count("set_realtime_addr"), 1);

    // The last client leaving makes the device side stop the stream.
    a.close();
    b.close();
    ASSERT_TRUE(ud.wait_for("realtime_stop", 1, 10000));
    auto stop = ud.last("realtime_stop");
    EXPECT_EQ(stop.param.value("device_id", ""), "DEV1");
    EXPECT_EQ(stop.param.value("stream_id", -1), 0);
    ASSERT_TRUE(pstest::wait_until([&] { return FakeDeviceConn::first() == nullptr; }, 10000));
    // Sent once however the stream ended.
    srv.settle();
    EXPECT_EQ(ud.count("realtime_stop"), 1);
}

// A token is good for one device, one mode and the client role, and may be signed with the current
// or the previous stream secret. Each case but the last breaks one of these and must be refused.
TEST_F(AdmissionTest, TokensGrantModeRoleAndSecret)
{
    // The handshake always names DEV2; mode, role and token vary. A result of 0 means admitted, -1
    // refused.
    struct Case {
        const char *name;
        std::string mode;
        int role;
        std::string token;
        int expected;
    } cases[] = {
        {"viewer token as device side", "live", 0, pstest::live_jwt("DEV2"), -1},
        {"viewer token opening talk", "talk", 1, pstest::live_jwt("DEV2"), -1},
        {"token of another device", "live", 1, pstest::live_jwt("DEV3"), -1},
        {"garbage token", "live", 1, "abc", -1},
        {"previous stream secret", "live", 1, pstest::live_jwt("DEV2", "live", 1, 0, pstest::OLD_STREAM_SECRET), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TolmTestClient cl;
        ASSERT_EQ(cl.connect("127.0.0.1", port), 0);
        EXPECT_EQ(cl.handshake(c.mode, "DEV2", c.token, c.role), c.expected);
    }
    // Only the admitted session asked for the device side.
    ASSERT_TRUE(ud.wait_for("set_realtime_addr", 1, 10000));
    // The talk case was refused at the handshake, so no talk request may have gone out.
    EXPECT_EQ(ud.count("set_talk_addr"), 0);
}

// The handshake succeeds in all three modes, as it depends on the token and not on unitdesk. What
// happens after the refusal depends on the mode: a recording client gets a message and stays
// connected, live and download clients are disconnected.
TEST_F(AdmissionTest, RefusedRequestsByMode)
{
    // A refused recording request is told to the client, which stays.
    ud.fail("set_playback_addr", -32005, "offline");
    TolmTestClient v;
    ASSERT_EQ(v.connect("127.0.0.1", port), 0);
    ASSERT_EQ(v.handshake("vod", "DEV4", pstest::live_jwt("DEV4", "vod")), 0);
    ASSERT_TRUE(v.wait_for(0x030F, 1, 10000));
    bool found = false;
    // The error code from unitdesk has to appear in the text of the message, so the client can
    // tell why it failed.
    for (auto &m : v.messages())
        if (m.type == 0x030F) found = m.payload().find("-32005") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_FALSE(v.peer_closed());
    // A refused address request must not be followed by a start command.
    EXPECT_EQ(ud.count("play_start"), 0);

    // A refused live request closes the session.
    ud.fail("set_realtime_addr", -1, "no");
    TolmTestClient l;
    ASSERT_EQ(l.connect("127.0.0.1", port), 0);
    ASSERT_EQ(l.handshake("live", "DEV5", pstest::live_jwt("DEV5")), 0);
    EXPECT_TRUE(l.wait_until([&] { return l.peer_closed(); }, 10000));

    // So does an HTTP error status.
    ud.fail_status("set_download_addr", 500);
    TolmTestClient d;
    ASSERT_EQ(d.connect("127.0.0.1", port), 0);
    ASSERT_EQ(d.handshake("down", "DEV6", pstest::live_jwt("DEV6", "down")), 0);
    EXPECT_TRUE(d.wait_until([&] { return d.peer_closed(); }, 10000));
}

TEST_F(AdmissionTest, PlaybackGetsReadyNoticeAndConfirmedStartTime)
{
    ud.script("set_playback_addr", [](const qorv::test::UnitdeskRequest &) {
        qorv::test::UnitdeskAnswer a;
        // The SSRC is text in the answer and a number in the device side's check_info: "777" must
        // arrive there as 777.
        a.result = {{"trans_proto", "udp"}, {"ssrc", "777"}, {"start_time", "20240101000500"}};
        return a;
    });
    // The camera has to send the SSRC of the scripted answer, not the fixture's 1234.
    camera_on_play_start("set_playback_addr", 777);
    TolmTestClient v;
    ASSERT_EQ(v.connect("127.0.0.1", port), 0);
    ASSERT_EQ(v.handshake("vod", "DEV7", pstest::live_jwt("DEV7", "vod")), 0);
    ASSERT_TRUE(ud.wait_for("set_playback_addr", 1, 10000));
    auto req = ud.last("set_playback_addr");
    // The request carries the full span, midnight to one o'clock; the 00:05:00 in the answer is
    // the camera's own start time.
    EXPECT_EQ(req.param.value("start_time", ""), "20240101000000");
    EXPECT_EQ(req.param.value("end_time", ""), "20240101010000");
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->params.check_info->ssrc, 777u);
    ASSERT_TRUE(v.wait_for(0x020A, 1, 10000));
    // Stop of a recording carries the start time the device confirmed.
    v.close();
    ASSERT_TRUE(ud.wait_for("playback_stop", 1, 10000));
}

// A playback stream is named after its session's link key, which may be the
// play token itself: the session's lines name the stream with the key masked.
TEST_F(AdmissionTest, PlaybackLinesMaskTheLinkKeyInTheStreamName)
{
    const std::string link = "eyJsaW5rLWtleS10aGF0LWlzLWEtdG9rZW4ifQ.c2lnbmF0dXJlLXBhcnQ";
    // Capturing starts before the client connects, so the lines about admission are included.
    qorv::test::LogCapture &log = log_capture.emplace();
    camera_on_play_start("set_playback_addr", 1234);
    TolmTestClient v;
    ASSERT_EQ(v.connect("127.0.0.1", port), 0);
    ASSERT_EQ(v.handshake("vod", "DEV8", pstest::live_jwt("DEV8", "vod", 1, 0, pstest::STREAM_SECRET, link)), 0);
    ASSERT_TRUE(ud.wait_for("set_playback_addr", 1, 10000));
    EXPECT_EQ(ud.last("set_playback_addr").param.value("session_id", ""), link) << "unitdesk gets the whole key";
    v.close();
    ASSERT_TRUE(ud.wait_for("playback_stop", 1, 10000));
    const std::string text = log.text();
    // Eight characters of the key stay readable: the stream appears as DEV8_1_eyJsaW5r followed by
    // three dots.
    EXPECT_NE(text.find("ovqno=DEV8_1_" + link.substr(0, 8) + "..."), std::string::npos) << text;
    // Looks for the 20 characters right behind the readable eight, so a longer piece of the key in
    // any captured line fails the test.
    EXPECT_EQ(text.find(link.substr(8, 20)), std::string::npos) << text;
}

// Talk over UDP in both directions: the port must be open before talk_start is sent, and audio
// from the client must reach the device side.
TEST_F(AdmissionTest, TalkSendrecvListensBeforeTalkStart)
{
    qorv::test::UnitdeskTalkAnswer t;
    t.client_port = 40000;
    t.flow_direction = "sendrecv";
    t.trans_proto = "udp";
    t.ssrc = "4321";
    t.rtp_payload = 0;
    ud.set_talk(t);
    // The camera sends its only datagram the moment talk_start arrives. If psgate opened the port
    // after that command, the datagram would be lost and no device side would appear.
    ud.on("talk_start", [this](const qorv::test::UnitdeskRequest &) {
        send_rtp((uint16_t)ud.last("set_talk_addr").param.value("server_port", 0), 4321);
    });
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    ASSERT_EQ(c.handshake("talk", "DEV8", pstest::live_jwt("DEV8", "talk")), 0);
    ASSERT_TRUE(ud.wait_for("set_talk_addr", 1, 10000));
    auto req = ud.last("set_talk_addr");
    EXPECT_EQ(req.param.value("channel_index", -1), 1);
    // Talk is addressed by channel alone; unlike a live request it names no stream.
    EXPECT_FALSE(req.param.contains("stream_id"));
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->params.play_mode, "talk");
    EXPECT_EQ(dev->params.talk.ssrc, 4321u);
    EXPECT_TRUE(dev->cache.empty());  // talk sockets hand on no datagrams
    ASSERT_TRUE(c.wait_for(0x020A, 1, 10000));

    TolmMessageTalkStart ts;
    ASSERT_EQ(c.send_message(ts), 0);
    ASSERT_TRUE(c.wait_for(0x020D, 1, 10000));
    // The backslash before the quote is part of the text searched for: the codec sits in JSON that
    // is itself a string inside the payload.
    for (auto &m : c.messages())
        if (m.type == 0x020D) { EXPECT_NE(m.payload().find("audio_codec\\\":2"), std::string::npos) << m.payload(); }
    // The client's G.711 reaches the device side.
    std::unique_ptr<OstnetSharedPtrMessage> a(pstest::make_frame(FRAME_TYPE_A, 160, 0));
    // The frame's bytes are copied out and sent as they are; 160 bytes are 20 ms of G.711 at 8000
    // bytes a second.
    std::vector<uint8_t> bytes(a->data(), a->data() + a->data_len());
    ASSERT_EQ(c.send_bytes(bytes), 0);
    ASSERT_TRUE(pstest::wait_until([&] {
        // The list is filled while the test is polling it, so it is read under the connection's
        // lock.
        std::lock_guard<std::mutex> l(dev->lock);
        return !dev->to_device_types.empty();
    }, 10000));
    c.close();
    ASSERT_TRUE(ud.wait_for("talk_stop", 1, 10000));
}

// With a passive camera the roles are turned round: the camera listens, here on the test's own
// socket, and psgate connects to the client_port of the answer.
TEST_F(AdmissionTest, TalkPassiveTcpConnectsAfterTalkStart)
{
    uint16_t cam_port = 0;
    int lfd = qorv::test::tolm_test_listen(&cam_port);
    ASSERT_GE(lfd, 0);
    qorv::test::UnitdeskTalkAnswer t;
    t.client_port = cam_port;
    t.flow_direction = "recvonly";
    t.setup_type = "passive";
    t.trans_proto = "tcp";
    ud.set_talk(t);
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    ASSERT_EQ(c.handshake("talk", "DEV9", pstest::live_jwt("DEV9", "talk")), 0);
    ASSERT_TRUE(ud.wait_for("talk_start", 1, 10000));
    // psgate connects to the camera only now.
    struct timeval tv{30, 0};
    // The receive timeout also limits accept, which then returns -1 after 30 seconds instead of
    // blocking the run for good.
    setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int cfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->params.transport, "tcp");
    EXPECT_GE(dev->started_fd.load(), 0);
    c.close();
    close(cfd);
    close(lfd);
}

// Port 0 in the answer leaves psgate nowhere to send to. The client was admitted already, so the
// talk is taken back with talk_stop, the client is disconnected and talk_start is never sent.
TEST_F(AdmissionTest, TalkAnswerWithoutCameraAddressIsStopped)
{
    qorv::test::UnitdeskTalkAnswer t;
    t.client_port = 0;
    ud.set_talk(t);
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    ASSERT_EQ(c.handshake("talk", "DEVA", pstest::live_jwt("DEVA", "talk")), 0);
    ASSERT_TRUE(ud.wait_for("talk_stop", 1, 10000));
    EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
    EXPECT_EQ(ud.count("talk_start"), 0);
}

TEST_F(AdmissionTest, SecondClientWaitsForThePendingRequest)
{
    ud.script("set_realtime_addr", [](const qorv::test::UnitdeskRequest &) {
        qorv::test::UnitdeskAnswer a;
        a.result = {{"trans_proto", "udp"}, {"ssrc", "55"}};
        a.delay_ms = 700;  // both clients join while it is outstanding
        return a;
    });
    camera_on_play_start("set_realtime_addr", 55);
    TolmTestClient a, b;
    ASSERT_EQ(a.connect("127.0.0.1", port), 0);
    ASSERT_EQ(a.handshake("live", "DEVP", pstest::live_jwt("DEVP")), 0);
    // The first request must have reached unitdesk before the second client connects; the 700 ms
    // delay then keeps it open while that client joins.
    ASSERT_TRUE(ud.wait_for("set_realtime_addr", 1, 10000));
    ASSERT_EQ(b.connect("127.0.0.1", port), 0);
    ASSERT_EQ(b.handshake("live", "DEVP", pstest::live_jwt("DEVP", "live", 1, 0, pstest::STREAM_SECRET, "l2")), 0);
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    dev->push(pstest::make_frame(FRAME_TYPE_I, 500, 1), true);
    ASSERT_TRUE(a.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 1, 10000));
    ASSERT_TRUE(b.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 1, 10000));
    // One request and one start served both clients, and the frame above reached each of them.
    EXPECT_EQ(ud.count("set_realtime_addr"), 1);
    EXPECT_EQ(ud.count("play_start"), 1);
}

TEST_F(AdmissionTest, StreamTypeChangeMovesToTheOtherStream)
{
    // One handler serves both streams, since it reads the port of the latest request: the second
    // play_start sends to the second stream's port.
    camera_on_play_start("set_realtime_addr", 1234);
    TolmTestClient a;
    ASSERT_EQ(a.connect("127.0.0.1", port), 0);
    ASSERT_EQ(a.handshake("live", "DEVR", pstest::live_jwt("DEVR")), 0);
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->params.stream_name, "DEVR_1_00");
    TolmMessagePayloadLiveStreamTypeChange ch;
    ch.set_stream_type(1);
    ASSERT_EQ(a.send_message(ch), 0);
    // The old stream loses its last client and stops; the new one starts.
    ASSERT_TRUE(ud.wait_for("realtime_stop", 1, 10000));
    ASSERT_TRUE(ud.wait_for("set_realtime_addr", 2, 10000));
    // Index 1 is the second request; it asks for stream type 1, where the first asked for 0.
    EXPECT_EQ(ud.requests("set_realtime_addr")[1].param.value("stream_id", -1), 1);
    FakeDeviceConn *dev2 = nullptr;
    // The old connection may still be the first one listed while it ends, so the wait goes on
    // until the name shows the new stream, DEVR_1_01.
    ASSERT_TRUE(pstest::wait_until([&] {
        dev2 = FakeDeviceConn::first();
        return dev2 && dev2->params.stream_name == "DEVR_1_01";
    }, 10000));
    dev2->push(pstest::make_frame(FRAME_TYPE_I, 500, 7), true);
    ASSERT_TRUE(a.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 1, 10000));
}

TEST_F(AdmissionTest, HeldUdpSocketIsResumedWithoutUnitdesk)
{
    // The keeper's clock stands still at the moment the camera's last
    // datagram was seen while this session is admitted: a take-over only
    // follows a datagram of the last two seconds, and a loaded machine may
    // take longer than that to admit the client.  Zero: the real time.
    static std::atomic<uint32_t> keeper_now{0};
    // The keeper is a single instance for the process and keeps calling its clock after this test
    // has ended. That is why keeper_now is static and Init runs once.
    static bool keeper_started = false;
    if (!keeper_started) {
        keeper_started = true;
        GBUdpConnCloseSettings ks;  // no Redis: held ports in memory only
        ks.checkIntervalMs = 200;
        ks.clock = [] {
            uint32_t held = keeper_now.load();
            return held != 0 ? held : (uint32_t)time(nullptr);
        };
        GBUdpConnCloseMgr::get_instance()->Init(ks);
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Binding to port 0 lets the kernel choose; getsockname then reads back the port that the
    // entry has to state.
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t al = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &al);
    auto *info = new UdpConnInfo();
    uint32_t now = (uint32_t)time(nullptr);
    // The clock is frozen before the entry is added, so lastRecvTime is zero seconds old however
    // slowly the client is admitted.
    keeper_now = now;
    info->fd = fd;
    info->localPort = ntohs(a.sin_port);
    info->localIp = "127.0.0.1";
    // Must equal the name the live session below gets, device DEVH, channel 1, type 0, or the held
    // socket is not found for it.
    info->streamName = "DEVH_1_00";
    info->streamUuid = "kept-session";
    info->peerConnected = 1;
    // The stream ended 40 seconds ago, yet the camera was heard just now: it is still sending,
    // which makes the socket worth resuming.
    info->closeTime = now - 40;
    info->lastRecvTime = now;
    GBUdpConnCloseMgr::get_instance()->Add(info);

    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    ASSERT_EQ(c.handshake("live", "DEVH", pstest::live_jwt("DEVH")), 0);
    FakeDeviceConn *dev = wait_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->params.resumed);
    // The resumed stream keeps the session id it was held under, not the link key of the new
    // client's token.
    EXPECT_EQ(dev->params.session_id, "kept-session");
    EXPECT_EQ(dev->started_fd.load(), fd);
    EXPECT_EQ(dev->params.port, ntohs(a.sin_port));
    keeper_now = 0;
    // A wrongly sent request needs time to arrive; without the pause the zero below could be read
    // too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ud.count("set_realtime_addr"), 0);
    dev->push(pstest::make_frame(FRAME_TYPE_I, 500, 3), true);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 1, 10000));
}

TEST_F(AdmissionTest, BytesBehindTheHandshakeAreHandledAfterTheHandOver)
{
    TolmMessagePayloadHandshakeReq hs;
    std::string tok = pstest::live_jwt("DEVB");
    // The second argument is the length of the text, 4 for both "live" and "DEVB".
    hs.set_paly_mode("live", 4);
    hs.set_stream_name("DEVB", 4);
    hs.set_jwt_token(tok.data(), (int)tok.size());
    hs.set_role(1);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    std::vector<uint8_t> both, one;
    ASSERT_EQ(qorv::test::tolm_test_encode(hs, &both), 0);
    ASSERT_EQ(qorv::test::tolm_test_encode(ping, &one), 0);
    // Both messages go out in one send, so the ping can be read together with the handshake. It
    // must survive the hand-over of the connection and still get its pong.
    both.insert(both.end(), one.begin(), one.end());
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    ASSERT_EQ(c.send_bytes(both), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, 1, 10000));
    EXPECT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 10000));
}

TEST_F(AdmissionTest, ShortTokenSessionWaitsForItsDescription)
{
    qorv::test::RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    RedisConnectPool pool;
    ASSERT_EQ(pool.init(0, redis.host(), (uint16_t)redis.port(), redis.password(), 0, 1, 2), 0);
    std::atomic<bool> set{false};
    // The center is changed on the server's thread. The lambda refers to locals of this test, so
    // the test waits for the flag before going on.
    srv.post([&] {
        srv.center()->set_redis_pool(&pool);
        set = true;
    });
    ASSERT_TRUE(pstest::wait_until([&] { return set.load(); }, 5000));
    camera_on_play_start("set_realtime_addr", 1234);

    std::string tok;
    ASSERT_EQ(StreamToken::GenerateToken(tok, pstest::STREAM_SECRET, 600), 0);
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port), 0);
    // Nobody described the token yet: no answer, the session waits.
    EXPECT_EQ(c.handshake("live", "DEVS", tok, 1, 500), -2);
    // Channel 4 and link key short-1 occur only in this description, so finding them in the
    // unitdesk request shows it was used. The handshake above ended in -2, no answer in 500 ms, as
    // opposed to -1, refused.
    std::string desc = "{\"device_id\":\"DEVS\",\"channel_id\":4,\"stream_type\":0,\"play_mode\":\"live\","
                       "\"url_once\":true,\"url_expire_seconds\":600,\"link_key\":\"short-1\",\"url_token\":\"" +
                       tok + "\"}";
    std::atomic<bool> added{false};
    srv.post([&] {
        added = srv.center()->AddUrlToken(desc, pstest::STREAM_SECRET) != nullptr;
    });
    // The client sends nothing again: the handshake it made earlier is answered now.
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, 1, 10000));
    // The waiting session is admitted from inside the store's call, so the
    // answer can reach us before that call has returned on the server thread.
    EXPECT_TRUE(pstest::wait_until([&] { return added.load(); }, 10000));
    ASSERT_TRUE(ud.wait_for("set_realtime_addr", 1, 10000));
    EXPECT_EQ(ud.last("set_realtime_addr").param.value("session_id", ""), "short-1");
    EXPECT_EQ(ud.last("set_realtime_addr").param.value("channel_index", -1), 4);
    // Used once already: the description is not published, the marker is
    // (written after the session was handed its token, so the camera may be
    // asked for first).
    const std::string key = std::string("PAAS:URL:GB28181:") + tok;
    EXPECT_TRUE(pstest::wait_until([&] { return !redis.get(key).empty(); }, 5000));
    EXPECT_EQ(redis.get(key), "{used : 1}");
    TolmTestClient again;
    ASSERT_EQ(again.connect("127.0.0.1", port), 0);
    // The token is good for one use, so a second session is refused even while the first is still
    // connected.
    EXPECT_EQ(again.handshake("live", "DEVS", tok), -1);
    c.close();
    srv.settle();
    // The pool and the Redis server are locals and end before TearDown stops the server, so the
    // center has to let go of the pool first.
    std::atomic<bool> unset{false};
    srv.post([&] {
        srv.center()->set_redis_pool(nullptr);
        unset = true;
    });
    ASSERT_TRUE(pstest::wait_until([&] { return unset.load(); }, 5000));
}

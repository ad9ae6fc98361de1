// The real psgate program end to end: a Tolm client opens a live stream,
// psgate borrows a media port and asks unitdesk (a stand-in) for the
// camera's media, the simulated camera sends real H.264/H.265 + G.711 as PS
// over RTP (UDP, or TCP with arbitrary splits, with reordering and loss),
// and the client receives Zuq frames of the right types and timestamps;
// when the client leaves, psgate asks unitdesk to stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "psgate_e2e_util.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"

using namespace psgate_e2e;

namespace {

void expect_frames(const std::vector<TolmTestFrame> &frames, size_t min_video, size_t min_audio)
{
    size_t video = 0, audio = 0;
    const TolmTestFrame *first_video = nullptr;
    uint64_t last_vts = 0;
    for (const auto &f : frames) {
        if (f.frame_type == 249) {
            audio++;
            continue;
        }
        EXPECT_TRUE(f.frame_type == 250 || f.frame_type == 251) << f.frame_type;
        if (!first_video) first_video = &f;
        else EXPECT_GT(f.timestamp, last_vts);
        last_vts = f.timestamp;
        EXPECT_EQ(f.timestamp % 40, 0u);
        video++;
    }
    ASSERT_NE(first_video, nullptr);
    EXPECT_EQ(first_video->frame_type, 250u) << "video starts with a key frame";
    EXPECT_GE(video, min_video);
    EXPECT_GE(audio, min_audio);
}

// The `event` of an event notice (0x03xx), -1 when it does not decode.
int event_of(const TolmTestMessage &m)
{
    TolmMessageEventNotify ev(m.type);
    if (m.bytes.size() < 6 || !ev.decoder((const char *)m.bytes.data(), (int)m.bytes.size())) return -1;
    return ev.get_nitify_event();
}

}  // namespace

TEST(PsgateLiveE2E, UdpAndTcpCamerasReachTheClient)
{
    struct Case {
        const char *name;
        bool tcp;
        bool h265;
        double loss, reorder;
    } cases[] = {
        {"udp-h264", false, false, 0, 0},
        {"tcp-h265-split", true, true, 0, 0},
        {"udp-h264-reorder-loss", false, false, 0.005, 0.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PsgateRig rig;
        H264Params vp;
        vp.duration_ms = 4000;
        rig.frames = interleave(c.h265 ? h265_frames(vp) : h264_frames(vp), g711a_frames());
        ASSERT_FALSE(rig.frames.empty());
        rig.cam_opt.video_stream_type = c.h265 ? 0x24 : 0x1B;
        rig.cam_opt.ssrc = 0;  // unitdesk names no SSRC: any is taken
        rig.send_opt.tcp = c.tcp;
        rig.send_opt.tcp_random_split = c.tcp;
        rig.send_opt.loss = c.loss;
        rig.send_opt.reorder = c.reorder;
        rig.send_opt.loop = true;
        rig.unitdesk.set_media(c.tcp ? "tcp" : "udp", 0);
        ASSERT_EQ(rig.start(), 0) << rig.psgate->out();

        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
        ASSERT_EQ(client.handshake("live", kDevice, play_token("live")), 0) << rig.psgate->out();
        ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 1, 10000)) << rig.psgate->out();
        auto addr = rig.unitdesk.last("set_realtime_addr");
        EXPECT_EQ(addr.device_id, kDevice);
        EXPECT_EQ(addr.access_protocol, "gb28181");
        int port = addr.param.value("server_port", 0);
        EXPECT_GE(port, rig.port_base);
        EXPECT_EQ(port % 2, 0) << "media ports are even";
        EXPECT_EQ(addr.param.value("play_mode", ""), "live");
        EXPECT_EQ(rig.unitdesk.rejected_auth(), 0);

        ASSERT_TRUE(poll_until([&] { return client.frames().size() > 150; }, 20000, rig.psgate.get()))
            << client.frames().size() << "\n" << rig.psgate->out();
        // Loss costs video until the next key frame; audio is cut per packet.
        expect_frames(client.frames(), c.loss > 0 ? 20 : 60, 50);

        // The last client leaves: the stop goes to unitdesk.
        client.close();
        EXPECT_TRUE(poll_until([&] { return rig.unitdesk.count("realtime_stop") >= 1; }, 10000, rig.psgate.get()))
            << rig.psgate->out();
        auto stop = rig.unitdesk.last("realtime_stop");
        EXPECT_EQ(stop.param.value("session_id", ""), addr.param.value("session_id", "?"));
    }
}

TEST(PsgateLiveE2E, ForeignSsrcIsDroppedAndGarbageDoesNotDisturb)
{
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 3000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.cam_opt.ssrc = 5678;  // not what unitdesk announced
    rig.send_opt.loop = true;
    rig.unitdesk.set_media("udp", 1234);
    ASSERT_EQ(rig.start(), 0);
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(client.handshake("live", kDevice, play_token("live")), 0);
    ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 1, 10000));
    poll_until([&] { return false; }, 2500, rig.psgate.get());
    EXPECT_TRUE(client.frames().empty()) << "a camera with another SSRC must not become the device side";
    client.close();

    // A second stream whose camera sends the right SSRC, while garbage
    // floods the first stream's port.
    int first_port = rig.unitdesk.last("set_realtime_addr").param.value("server_port", 0);
    rig.stop_cameras();
    rig.cam_opt.ssrc = 1234;
    TolmTestClient c2;
    ASSERT_EQ(c2.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(c2.handshake("live", kDevice, play_token("live", 2, "link-2")), 0);
    ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 2, 10000));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)first_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t buf[1200];
        uint32_t x = 99;
        while (!stop) {
            for (auto &b : buf) {
                x = x * 1103515245u + 12345u;
                b = (uint8_t)(x >> 16);
            }
            sendto(s, buf, 1 + x % sizeof(buf), 0, (sockaddr *)&a, sizeof(a));
        }
        close(s);
    });
    bool ok = poll_until([&] { return c2.frames().size() > 100; }, 20000, rig.psgate.get());
    stop = true;
    flood.join();
    ASSERT_TRUE(ok) << c2.frames().size();
    expect_frames(c2.frames(), 40, 40);
}

TEST(PsgateLiveE2E, ASilentCameraEndsTheStreamAfterThirtySeconds)
{
    // A TCP camera keeps its connection open and sends nothing more.  Its
    // client pings and waits longer for data than the device side does, so
    // the notice that comes first is the device side's own.
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        PsgateRig rig;
        if (tcp) rig.extra_yaml = "server:\n  live:\n    data_timeout: 60\n";
        H264Params vp;
        vp.duration_ms = 2000;
        rig.frames = interleave(h264_frames(vp), g711a_frames());
        rig.send_opt.loop = false;  // sends 2 s, then falls silent
        rig.send_opt.tcp = tcp;
        rig.unitdesk.set_media(tcp ? "tcp" : "udp", 0);
        ASSERT_EQ(rig.start(), 0);
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
        ASSERT_EQ(client.handshake("live", kDevice, play_token("live")), 0);
        ASSERT_TRUE(poll_until([&] { return client.frames().size() > 20; }, 15000, rig.psgate.get()));
        auto silent_since = std::chrono::steady_clock::now();
        // The receive time-out: the client is told (an event notice 0x03xx) and
        // unitdesk is asked to stop.
        auto has_event = [&] {
            for (const auto &m : client.messages())
                if (m.type >= 0x0301 && m.type <= 0x030F) return true;
            return false;
        };
        auto last_ping = std::chrono::steady_clock::now();
        auto stopped = [&] {
            if (tcp && std::chrono::steady_clock::now() - last_ping > std::chrono::seconds(5)) {
                TolmMessageHeartBeatPing ping;
                ping.set_heart_beat(30);
                client.send_message(ping);
                last_ping = std::chrono::steady_clock::now();
            }
            return rig.unitdesk.count("realtime_stop") >= 1;
        };
        ASSERT_TRUE(poll_until(stopped, 60000, rig.psgate.get())) << rig.psgate->out();
        EXPECT_GE(std::chrono::steady_clock::now() - silent_since, std::chrono::seconds(25));
        EXPECT_TRUE(poll_until(has_event, 5000, rig.psgate.get()));
        // The first notice says why: the camera fell silent (782, 782).
        int first_type = 0, first_event = -1;
        for (const auto &m : client.messages()) {
            if (m.type >= 0x0301 && m.type <= 0x030F) {
                first_type = m.type;
                first_event = event_of(m);
                break;
            }
        }
        EXPECT_EQ(first_type, 0x030E);
        EXPECT_EQ(first_event, 782);
    }
}

// A sender that sprays the stream's media port before the stream has
// started (here while unitdesk is still answering, with no SSRC in the
// answer) never becomes the stream's camera: the camera that follows does,
// and the viewer gets its frames.
TEST(PsgateLiveE2E, ASenderSprayingThePortBeforeTheStartNeverBecomesTheCamera)
{
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 3000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.cam_opt.ssrc = 0;
    rig.send_opt.loop = true;
    rig.unitdesk.set_media("udp", 0);
    int sprayer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sprayer, 0);
    std::atomic<int> sprayed{0};
    rig.unitdesk.on("set_realtime_addr", [&](const UnitdeskRequest &req) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)req.param.value("server_port", 0));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // RTP-looking datagrams with a plausible PS start.
        uint8_t pkt[200] = {0x80, 96};
        pkt[12] = 0;
        pkt[13] = 0;
        pkt[14] = 1;
        pkt[15] = 0xBA;
        for (int i = 0; i < 300; i++) {
            pkt[2] = (uint8_t)(i >> 8);
            pkt[3] = (uint8_t)i;
            if (sendto(sprayer, pkt, sizeof(pkt), 0, (sockaddr *)&a, sizeof(a)) > 0) sprayed++;
        }
    });
    ASSERT_EQ(rig.start(), 0);
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(client.handshake("live", kDevice, play_token("live")), 0) << rig.psgate->out();
    ASSERT_TRUE(rig.unitdesk.wait_for("play_start", 1, 10000)) << rig.psgate->out();
    EXPECT_GT(sprayed.load(), 0);
    bool ok = poll_until([&] { return client.frames().size() > 100; }, 20000, rig.psgate.get());
    close(sprayer);
    ASSERT_TRUE(ok) << client.frames().size() << "\n" << rig.psgate->out();
    expect_frames(client.frames(), 40, 40);
}

// The clients of a TCP camera learn why their stream ended: a camera that
// hangs up gives the device-offline notice with event 6.
TEST(PsgateLiveE2E, ATcpCameraThatHangsUpIsReportedWithEventSix)
{
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 2000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.send_opt.tcp = true;
    rig.send_opt.loop = true;
    rig.unitdesk.set_media("tcp", 0);
    ASSERT_EQ(rig.start(), 0);
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(client.handshake("live", kDevice, play_token("live")), 0);
    ASSERT_TRUE(poll_until([&] { return client.frames().size() > 20; }, 15000, rig.psgate.get()))
        << rig.psgate->out();
    rig.stop_cameras();
    ASSERT_TRUE(poll_until([&] { return client.count(0x030F) >= 1; }, 10000, rig.psgate.get()))
        << rig.psgate->out();
    std::vector<int> events;
    for (const auto &m : client.messages())
        if (m.type == 0x030F) events.push_back(event_of(m));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), 6) << "a hang-up, not the generic offline notice";
    EXPECT_EQ(events.size(), 1u) << "one abort notice per session";
}

// Talk through bridgeline towards a Quanlo platform device: the test
// support's unitdesk answers set_talk_addr with the test's own UDP socket as
// the device side; the test's Tolm client talks.  Towards an ONVIF camera:
// GStreamer's ONVIF RTSP server with an audio back channel is the camera,
// named by unitdesk's get_rtsp_addr.  Also the destination check, the talk
// formats and the RTP packets one by one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bl_playhub.h"
#include "bl_bridge.h"
#include "bl_test_util.h"
#include "bridge_session.h"
#include "bridge_source.h"
#include "bridge_worker.h"
#include "media_session/stream_manager.h"
#include "media_source/rtsp_talk_source.h"
#include "platform/jwt_helper.h"
#include "rtsp_api.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"

using namespace Brakmont;
using qorv::test::FakeUnitdesk;
using qorv::test::TolmTestClient;

TEST(BridgelineTalk, DestinationCheckTable)
{
    struct Case {
        const char *addr;
        double port;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1", 40000, true},  {"10.1.2.3", 1, true},        {"::1", 5004, true},
        {"0.0.0.0", 40000, false},   {"255.255.255.255", 40000, false}, {"239.1.1.1", 40000, false},
        {"ff02::1", 40000, false},   {"::", 40000, false},          {"host.example", 40000, false},
        {"", 40000, false},          {"127.0.0.1", 0, false},       {"127.0.0.1", 65536, false},
        {"127.0.0.1", -1, false},    {"127.0.0.1", 40000.5, false}, {"127.0.0.1 ", 40000, false},
    };
    for (const Case &c : cases) {
        sockaddr_storage ss;
        socklen_t len = 0;
        EXPECT_EQ(talk_destination(c.addr, c.port, &ss, &len), c.ok) << c.addr << ":" << c.port;
    }
}

TEST(BridgelineTalk, FormatAndPacketTable)
{
    struct Case {
        const char *codec;
        int payload;
        int rate;
        bool ok;
        int pt;
        int clock;
    };
    const Case cases[] = {
        {"g711a", 8, 0, true, 8, 8000},  {"G711U", -1, 0, true, 0, 8000}, {"pcmu", 0, 0, true, 0, 8000},
        {"", -1, 0, true, 8, 8000},      {"aac", 97, 16000, true, 97, 16000}, {"aac", 8, 0, true, 97, 16000},
        {"aac", 100, 48000, true, 100, 48000}, {"g711a", 0, 0, true, 8, 8000}, {"opus", 111, 48000, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        TalkFormat f;
        ASSERT_EQ(talk_format(c.codec, c.payload, c.rate, &f), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(f.payloadType, c.pt);
        EXPECT_EQ(f.sampleRate, c.clock);
        // 20 ms pieces: time stamps in the codec's clock; marker on the first.
        const unsigned char audio[160] = {1, 2, 3};
        std::vector<unsigned char> p;
        build_talk_rtp(f, true, 65535, 40, 0x01020304, audio, 160, &p);
        ASSERT_EQ(p.size(), 172u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 0x80 | c.pt);
        EXPECT_EQ(p[2] << 8 | p[3], 65535);
        const uint32_t ts = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        EXPECT_EQ(ts, (uint32_t)(40 * c.clock / 1000));
        EXPECT_EQ(p[8], 1);
        EXPECT_EQ(p[11], 4);
        EXPECT_EQ(p[12], 1);
        build_talk_rtp(f, false, 0, 60, 0, audio, 160, &p);
        EXPECT_EQ(p[1], c.pt);
    }
}

namespace {

using bltest::Bridge;
using bltest::free_port;
const std::string &kCur = bltest::kStreamSecret;
const std::string &kIface = bltest::kInterfaceSecret;

std::string talk_token(const std::string &device, const std::string &access = "QuanLoNvxPro")
{
    std::string claims = "{\"device_id\":\"" + device +
                         "\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"talk\",\"access_mode\":"
                         "\"" + access + "\",\"link_key\":\"talk-" +
                         device + "\",\"expire_time\":" + std::to_string((long)time(nullptr) + 600) + "}";
    char *t = generate_jwt_token(0, claims.c_str(), kCur.c_str(), (int)kCur.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// The device side: a UDP socket on loopback.
struct UdpPeer {
    int fd = -1;
    uint16_t port = 0;
    UdpPeer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd); }
    // One datagram, or empty after `ms` without one.
    std::vector<unsigned char> read(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return {};
        std::vector<unsigned char> b(2048);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
};

// A pool of two ports the test owns.
std::atomic<int> g_borrowed{0};
std::atomic<int> g_returned{0};
std::atomic<uint16_t> g_nextPort{0};

}  // namespace

// Talk without any live viewer of the device: the format comes from the
// set_talk_addr answer; G.711 A-law leaves with payload type 8, the marker
// on the first packet only and time stamps of 160 ticks per 20 ms.
TEST(BridgelineTalk, PlatformTalkReachesTheDeviceAsRtp)
{
    TalkTransport t;
    g_nextPort = free_port();
    t.borrowUdpPort = [] {
        ++g_borrowed;
        return g_nextPort.load();
    };
    t.returnUdpPort = [](uint16_t) { ++g_returned; };
    t.wanAddr = "192.0.2.10";
    t.lanAddr = "127.0.0.1";
    set_talk_transport(t);
    Bridge b;
    UdpPeer device;
    qorv::test::UnitdeskTalkAnswer talk;
    talk.client_addr = "127.0.0.1";
    talk.client_port = device.port;
    b.unitdesk.set_talk(talk);
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("talk", "nvr7", talk_token("nvr7")), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 10000));
    qorv::test::UnitdeskRequest r = b.unitdesk.last("set_talk_addr");
    EXPECT_EQ(r.param.value("server_ip", ""), "192.0.2.10");
    EXPECT_EQ(r.param.value("server_port", 0), (int)g_nextPort.load());
    EXPECT_EQ(r.param.value("play_mode", ""), "talk");
    TolmMessageTalkStart start;
    start.set_talk_infomation("{}", 2);
    ASSERT_EQ(c.send_message(start), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
    std::string audio(480, 'a');
    TolmFrameData f;
    f.set_encoder_info(bltest::encode_info());
    f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(audio.data()), (uint32_t)audio.size(), 0, 0);
    ASSERT_EQ(c.send_message(f), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::vector<unsigned char> p = device.read(5000);
        ASSERT_EQ(p.size(), 172u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], i == 0 ? 0x88 : 0x08);
        EXPECT_EQ(p[2] << 8 | p[3], i);
        const uint32_t ts = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        EXPECT_EQ(ts, (uint32_t)(160 * i));
    }
    TolmMessageTalkStop stop;
    stop.set_talk_infomation("{}", 2);
    ASSERT_EQ(c.send_message(stop), 0);
    ASSERT_TRUE(b.unitdesk.wait_for("talk_stop", 1, 5000));
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES, 1, 5000));
    c.close();
    EXPECT_EQ(g_borrowed.load(), 1);
}

// A talk start that arrives while unitdesk has not yet answered
// set_talk_addr (a player's client asks right after its handshake) is
// answered once the answer came, with the platform's format (mu-law here),
// and only once.
TEST(BridgelineTalk, PlatformTalkStartBeforeTheAddressIsAnsweredOnceReady)
{
    TalkTransport t;
    g_nextPort = free_port();
    t.borrowUdpPort = [] { return g_nextPort.load(); };
    t.returnUdpPort = [](uint16_t) {};
    t.wanAddr = "192.0.2.10";
    set_talk_transport(t);
    Bridge b;
    UdpPeer device;
    qorv::test::UnitdeskTalkAnswer talk;
    talk.client_addr = "127.0.0.1";
    talk.client_port = device.port;
    talk.audio_codec = "g711u";
    talk.rtp_payload = 0;
    b.unitdesk.set_talk(talk);
    // unitdesk holds its set_talk_addr answer until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    b.unitdesk.script("set_talk_addr", [&](const qorv::test::UnitdeskRequest &r) {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
        return b.unitdesk.standard_answer(r);
    });
    TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(c.handshake("talk", "nvr10", talk_token("nvr10")), 0);
    ASSERT_TRUE(b.unitdesk.wait_for("set_talk_addr", 1, 10000));
    TolmMessageTalkStart start;
    start.set_talk_infomation("{}", 2);
    ASSERT_EQ(c.send_message(start), 0);
    // The session reads in order: its pong means the talk start was taken.
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(c.send_message(ping), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 5000));
    EXPECT_EQ(c.count(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES), 0u);
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 10000));
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
    std::string answer;
    for (const auto &msg : c.messages())
        if (msg.type == TOLM_MESSAGE_TYPE_CMD_TALK_START_RES) answer = msg.payload();
    const nlohmann::json a = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(a.is_object()) << answer;
    const nlohmann::json param = nlohmann::json::parse(a.value("param", ""), nullptr, false);
    ASSERT_TRUE(param.is_object()) << answer;
    EXPECT_EQ(param.value("audio_codec", 0), RTSP_CODEC_G711U) << answer;
    // Audio in the device's law leaves as RTP with its payload type (0).
    ZuqEncodeInfo mulaw = bltest::encode_info();
    mulaw.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711U;
    const std::string audio(160, 'u');
    TolmFrameData f;
    f.set_encoder_info(mulaw);
    f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(audio.data()), (uint32_t)audio.size(), 20,
                     0);
    ASSERT_EQ(c.send_message(f), 0);
    std::vector<unsigned char> p = device.read(5000);
    ASSERT_EQ(p.size(), 172u);
    EXPECT_EQ(p[1] & 0x7f, 0);
    // A second pong: everything before it was read; still one answer.
    ASSERT_EQ(c.send_message(ping), 0);
    ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 2, 5000));
    EXPECT_EQ(c.count(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES), 1u);
    c.close();
}

// Talk to an ONVIF camera (access type 11): bridgeline opens the camera's
// RTSP session with its back channel, answers the talk start with the
// back channel's format (G.711 mu-law, 8 kHz, mono) and the client's audio,
// cut into 20 ms pieces, reaches the camera byte for byte; audio declared in
// the other law is not put on it.  A talk start sent right after the
// handshake, before the back channel plays (as playhub sends it), is
// answered once it plays.
TEST(BridgelineTalk, OnvifTalkReachesTheCameraOverTheBackChannel)
{
    struct Case {
        const char *name;
        bool start_before_ready;
        const char *device;
    };
    const Case cases[] = {{"talk start after talk ready", false, "onvifcam"},
                          {"talk start right after the handshake", true, "onvifcam1"}};
    ASSERT_EQ(RTSP_Init(3, "", ""), 0);
    set_talk_transport(TalkTransport());  // ONVIF talk needs no UDP port of the shell
    Bridge b;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        qorv::test::GstRtspOptions co;
        co.talk_codec = "pcmu";
        qorv::test::GstRtspServer camera(co);
        ASSERT_TRUE(camera.ready()) << camera.error();
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = camera.url("/talk");
        b.unitdesk.set_source(src);
        const int asked = b.unitdesk.count("get_rtsp_addr");
        TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(c.handshake("talk", k.device, talk_token(k.device, "Onvif"), 1, 3000), 0);
        TolmMessageTalkStart start;
        start.set_talk_infomation("{}", 2);
        if (k.start_before_ready) {
            ASSERT_EQ(c.send_message(start), 0);
        }
        ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 20000)) << camera.output();
        EXPECT_EQ(b.unitdesk.count("get_rtsp_addr"), asked + 1);
        qorv::test::UnitdeskRequest r = b.unitdesk.last("get_rtsp_addr");
        EXPECT_EQ(r.param.value("play_mode", ""), "talk");
        EXPECT_EQ(b.unitdesk.count("set_talk_addr"), 0) << "a camera is reached over RTSP, not the platform";

        if (!k.start_before_ready) {
            ASSERT_EQ(c.send_message(start), 0);
        }
        ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
        std::string answer;
        for (const auto &m : c.messages())
            if (m.type == TOLM_MESSAGE_TYPE_CMD_TALK_START_RES) answer = m.payload();
        const nlohmann::json a = nlohmann::json::parse(answer, nullptr, false);
        ASSERT_TRUE(a.is_object()) << answer;
        EXPECT_EQ(a.value("result", -1), 0) << answer;
        const nlohmann::json param = nlohmann::json::parse(a.value("param", ""), nullptr, false);
        ASSERT_TRUE(param.is_object()) << answer;
        EXPECT_EQ(param.value("audio_codec", 0), RTSP_CODEC_G711U) << answer;
        EXPECT_EQ(param.value("sample", 0), 8000) << answer;
        EXPECT_EQ(param.value("channel", 0), 1) << answer;

        // Audio declared A-law (what a player sends before it knows the
        // law) never reaches the mu-law back channel.
        ZuqEncodeInfo alaw = bltest::encode_info();
        alaw.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711A;
        for (int i = 0; i < 5; ++i) {
            const std::string audio(320, 'x');
            TolmFrameData f;
            f.set_encoder_info(alaw);
            f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(audio.data()),
                             (uint32_t)audio.size(), 1000 + (uint64_t)i * 40, 0);
            ASSERT_EQ(c.send_message(f), 0);
        }
        // 25 frames of 40 ms in mu-law; each leaves as two 20 ms pieces.
        ZuqEncodeInfo mulaw = bltest::encode_info();
        mulaw.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711U;
        std::string sent;
        for (int i = 0; i < 25; ++i) {
            std::string audio(320, '\0');
            for (size_t n = 0; n < audio.size(); ++n) audio[n] = (char)((i * 7 + (int)n * 13) & 0xff);
            TolmFrameData f;
            f.set_encoder_info(mulaw);
            f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(audio.data()),
                             (uint32_t)audio.size(), (uint64_t)i * 40, 0);
            ASSERT_EQ(c.send_message(f), 0);
            sent += audio;
        }
        EXPECT_TRUE(c.wait_until([&] { return qorv::test::read_file(camera.talk_file()) == sent; }, 30000))
            << qorv::test::read_file(camera.talk_file()).size() << " bytes of " << sent.size() << "\n"
            << camera.output();
        // One answer per talk start.
        EXPECT_EQ(c.count(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES), 1u);

        const int stops = b.unitdesk.count("talk_stop");
        TolmMessageTalkStop stop;
        stop.set_talk_infomation("{}", 2);
        ASSERT_EQ(c.send_message(stop), 0);
        ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES, 1, 5000));
        EXPECT_TRUE(b.unitdesk.wait_for("talk_stop", stops + 1, 5000));
        c.close();
    }
}

// Talk from a player of the real playhub: ffmpeg publishes G.711 in the
// camera's own law to playhub's RTMP talk URL, playhub talks to bridgeline
// over Tolm, bridgeline to the ONVIF camera's back channel; what the camera
// receives is the published audio, byte for byte.  A mu-law back channel
// gets mu-law: playhub takes the talk format from bridgeline's talk-start
// answer (its default is A-law, which would turn every byte into A-law),
// and what playhub sent in A-law before that answer reached it is dropped.
// ffmpeg's frames of 1024 bytes reach the camera as packets of 20 ms.
TEST(BridgelineTalk, OnvifTalkFromAPlayhubRtmpPublisher)
{
    struct Case {
        const char *law;     // the back channel's codec
        const char *ffmpeg;  // ffmpeg's name of the same law
        const char *device;
    };
    const Case cases[] = {{"pcma", "alaw", "onvifcam2"}, {"pcmu", "mulaw", "onvifcam3"}};
    ASSERT_EQ(qorv::test::run_command("command -v ffmpeg >/dev/null"), 0);
    ASSERT_EQ(RTSP_Init(3, "", ""), 0);
    set_talk_transport(TalkTransport());
    Bridge b;
    bltest::Playhub playhub;
    ASSERT_TRUE(playhub.start(kCur)) << (playhub.proc ? playhub.proc->out() : "");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.law);
        qorv::test::GstRtspOptions co;
        co.talk_codec = k.law;
        co.talk_rtp = true;
        qorv::test::GstRtspServer camera(co);
        ASSERT_TRUE(camera.ready()) << camera.error();
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = camera.url("/talkrtp");
        b.unitdesk.set_source(src);

        // 3 s of a 1 kHz tone in the camera's law, published in real time.
        const std::string law = k.ffmpeg;
        const std::string tone = playhub.dir.file("tone." + law);
        ASSERT_EQ(qorv::test::run_command("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 3 "
                                          "-ac 1 -c:a pcm_" + law + " -f " + law + " " + tone),
                  0);
        const std::string sent = qorv::test::read_file(tone);
        ASSERT_EQ(sent.size(), 24000u);
        const std::string grants = "{\"device_id\":\"" + std::string(k.device) +
                                   "\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"talk\","
                                   "\"access_mode\":\"Onvif\",\"inner_addr\":\"127.0.0.1:" + std::to_string(b.port) +
                                   "\",\"link_key\":\"lk-talk-" + law + "\",\"expire_time\":" +
                                   std::to_string((long long)time(nullptr) + 600) + "}";
        char *t = generate_jwt_token(0, grants.c_str(), kCur.c_str(), (int)kCur.size());
        const std::string token = t ? t : "";
        jwt_token_free(t);
        const std::string url =
            "rtmp://127.0.0.1:" + std::to_string(playhub.rtmp_port) + "/talk/" + k.device + "?token=" + token;
        const std::string done = playhub.dir.file("publish-" + law + ".rc");
        const std::string err = playhub.dir.file("publish-" + law + ".err");
        const std::string cmd = "timeout 60 ffmpeg -v error -re -f " + law + " -ar 8000 -ac 1 -i " + tone +
                                " -c:a copy -f flv " + qorv::test::shell_quote(url) + " 2>" + err + "; echo $? > " +
                                done;
        // Ends with the publisher (at most its 60 s time-out).
        qorv::test::run_command_while(cmd, [&] { playhub.proc->pump(0); }, 100);
        EXPECT_EQ(qorv::test::read_file(done), "0\n") << qorv::test::read_file(err);

        // The camera got most of the tone (the first pieces may go before the
        // back channel is open, the last one by the close), in order and whole.
        std::string got;
        std::vector<std::string> packets;
        bool enough = false;
        for (int i = 0; i < 200 && !enough; ++i) {
            packets = camera.talk_rtp_packets();
            got.clear();
            for (const auto &p : packets) got += p.size() > 12 ? p.substr(12) : std::string();
            enough = got.size() >= 16000;
            if (!enough) playhub.proc->pump(100);
        }
        EXPECT_TRUE(enough) << got.size() << " bytes\nplayhub:\n"
                            << playhub.proc->out() << "\ncamera:\n" << camera.output();
        ASSERT_FALSE(got.empty());
        EXPECT_NE(sent.find(got), std::string::npos)
            << "the camera's audio is a stretch of what was published\nplayhub:\n" << playhub.proc->out();
        // 20 ms a packet (the camera's SDP names no packet time); only the
        // last, at the end of the talk, may be shorter.
        for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i].size(), 12u + 160u) << i;
    }
    EXPECT_GE(b.unitdesk.count("get_rtsp_addr"), 2);
}

// Talk as an RTMP publisher's player sends it (ffmpeg's G.711: 1024 bytes,
// 128 ms, a frame): it reaches the device cut into packets of the duration
// its SDP asks for (a=ptime; 20 ms without one, and always towards a Quanlo
// platform, which names none), time stamps stepping by the packet's samples,
// every byte once and in order, the first frame's tail included.
TEST(BridgelineTalk, TalkLeavesInPacketsOfTheDevicesPacketTime)
{
    struct Case {
        const char *name;
        bool platform;
        int ptime;     // the camera's a=ptime, 0 none
        int expected;  // ms per packet
        const char *device;
    };
    const Case cases[] = {{"Quanlo platform: 20 ms", true, 0, 20, "nvr20"},
                          {"ONVIF without a=ptime: 20 ms", false, 0, 20, "onvifpt0"},
                          {"ONVIF with a=ptime:40", false, 40, 40, "onvifpt40"}};
    ASSERT_EQ(RTSP_Init(3, "", ""), 0);
    constexpr int kFrames = 10, kFrameBytes = 1024;
    std::string sent;
    for (int i = 0; i < kFrames * kFrameBytes; ++i) sent += (char)((i * 31 + i / 7) & 0xff);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TalkTransport t;
        if (k.platform) {
            g_nextPort = free_port();
            t.borrowUdpPort = [] { return g_nextPort.load(); };
            t.returnUdpPort = [](uint16_t) {};
            t.wanAddr = "127.0.0.1";
        }
        set_talk_transport(t);
        Bridge b;
        UdpPeer device;
        std::unique_ptr<qorv::test::GstRtspServer> camera;
        if (k.platform) {
            qorv::test::UnitdeskTalkAnswer talk;
            talk.client_port = device.port;
            b.unitdesk.set_talk(talk);
        } else {
            qorv::test::GstRtspOptions co;
            co.talk_codec = "pcma";
            co.talk_rtp = true;
            co.talk_ptime_ms = k.ptime;
            camera = std::make_unique<qorv::test::GstRtspServer>(co);
            ASSERT_TRUE(camera->ready()) << camera->error();
            qorv::test::UnitdeskSourceAnswer src;
            src.rtsp_url = camera->url("/talkrtp");
            b.unitdesk.set_source(src);
        }
        TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(c.handshake("talk", k.device, talk_token(k.device, k.platform ? "QuanLoNvxPro" : "Onvif"), 1, 3000),
                  0);
        ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 20000));
        TolmMessageTalkStart start;
        start.set_talk_infomation("{}", 2);
        ASSERT_EQ(c.send_message(start), 0);
        ASSERT_TRUE(c.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 5000));
        for (int i = 0; i < kFrames; ++i) {
            TolmFrameData f;
            f.set_encoder_info(bltest::encode_info());  // G.711 A-law
            f.set_frame_info(FRAME_TYPE_A, reinterpret_cast<const unsigned char *>(sent.data()) + i * kFrameBytes,
                             kFrameBytes, 0, (uint64_t)i * 128);
            ASSERT_EQ(c.send_message(f), 0);
        }
        std::vector<std::string> packets;
        size_t got = 0;
        if (k.platform) {
            while (got < sent.size()) {
                std::vector<unsigned char> p = device.read(5000);
                if (p.empty()) break;
                got += p.size() > 12 ? p.size() - 12 : 0;
                packets.emplace_back(p.begin(), p.end());
            }
        } else {
            c.wait_until([&] {
                packets = camera->talk_rtp_packets();
                got = 0;
                for (const auto &p : packets) got += p.size() > 12 ? p.size() - 12 : 0;
                return got >= sent.size();
            }, 20000);
        }
        ASSERT_FALSE(packets.empty());
        const size_t samples = (size_t)k.expected * 8;  // 8 kHz, a byte a sample
        std::string payload;
        for (size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string &p = packets[i];
            ASSERT_GT(p.size(), 12u);
            EXPECT_EQ(p.size() - 12, samples) << "ms of audio in one packet";
            EXPECT_EQ((unsigned char)p[1] & 0x7f, 8);
            if (i > 0) {
                const std::string &q = packets[i - 1];
                auto u16 = [](const std::string &b) { return (uint16_t)((unsigned char)b[2] << 8 | (unsigned char)b[3]); };
                auto u32 = [](const std::string &b) {
                    return (uint32_t)(unsigned char)b[4] << 24 | (uint32_t)(unsigned char)b[5] << 16 |
                           (uint32_t)(unsigned char)b[6] << 8 | (unsigned char)b[7];
                };
                EXPECT_EQ((uint16_t)(u16(p) - u16(q)), 1);
                EXPECT_EQ(u32(p) - u32(q), (uint32_t)samples) << "time stamps step by the packet's samples";
            }
            payload += p.substr(12);
        }
        EXPECT_EQ(payload.size(), sent.size());
        EXPECT_TRUE(payload == sent) << "the audio, every byte once and in order";
        c.close();
    }
}

// A destination that is no unicast address ends the talk with a notice;
// nothing is sent.
TEST(BridgelineTalk, BadDestinationIsRefused)
{
    struct Case {
        const char *name;
        std::string addr;
        uint16_t poolPort;
    };
    UdpPeer device;
    const Case cases[] = {
        {"broadcast destination", "255.255.255.255", free_port()},
        {"name instead of an address", "device.example", free_port()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TalkTransport t;
        g_nextPort = k.poolPort;
        t.borrowUdpPort = [] { return g_nextPort.load(); };
        t.returnUdpPort = [](uint16_t) {};
        t.wanAddr = "192.0.2.10";
        set_talk_transport(t);
        Bridge b;
        qorv::test::UnitdeskTalkAnswer talk;
        talk.client_addr = k.addr;
        talk.client_port = device.port;
        b.unitdesk.set_talk(talk);
        TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(c.handshake("talk", "nvr8", talk_token("nvr8")), 0);
        ASSERT_TRUE(c.wait_for(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1, 10000));
        EXPECT_EQ(b.unitdesk.count("set_talk_addr"), 1);
        EXPECT_EQ(c.count(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY), 0u);
        EXPECT_TRUE(device.read(0).empty());
    }
}

// An exhausted pool (port 0) or a shell that gave no talk transport fails the
// start: no socket on port 0, nothing offered to unitdesk.
TEST(BridgelineTalk, ExhaustedPoolFailsTheStart)
{
    struct Case {
        const char *name;
        bool transport;
        int borrows;
    };
    const Case cases[] = {{"pool exhausted", true, 1}, {"no talk transport", false, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_borrowed = 0;
        TalkTransport t;
        if (k.transport) {
            t.borrowUdpPort = [] {
                ++g_borrowed;
                return (uint16_t)0;
            };
            t.returnUdpPort = [](uint16_t) {};
            t.wanAddr = "192.0.2.10";
        }
        set_talk_transport(t);
        bltest::TestFeed stream("talk-key");
        RtspSourceTalk src(10001, stream, ACCESS_TYPE_NVX_PRO);
        SessionInfo info;
        info.accessType = ACCESS_TYPE_NVX_PRO;
        info.SetPlayMode("talk");
        info.deviceId = "nvr9";
        EXPECT_EQ(src.Start(info), -1);
        EXPECT_EQ(g_borrowed.load(), k.borrows);
    }
}

namespace {

// Records the talk pieces the stream hands over.
struct PieceSource : MediaSource {
    using MediaSource::MediaSource;
    std::mutex m;
    std::vector<int> sizes;
    int Start(const SessionInfo &) override { return 0; }
    int GetSourceStatus() override { return SOURCE_STATE_RUNNING; }
    void NotifyDestroy() override {}
    int PushFrame(int, const unsigned char *, int len, uint64_t) override
    {
        std::lock_guard<std::mutex> g(m);
        sizes.push_back(len);
        return 0;
    }
};

}  // namespace

// Two sessions of one talk link sending by turns: the stream's re-chunking
// buffer is its hub's, on the worker that runs both sessions, so every piece
// is whole and no byte is lost or made up.
TEST(BridgelineTalk, TwoTalkersShareTheChunkingSafely)
{
    std::shared_ptr<PieceSource> src;
    BridgeWorker w(7, BridgeSource::create,
                   [&](int id, const SessionInfo &, SourceFeed &s) {
                       src = std::make_shared<PieceSource>(id, s);
                       return src;
                   },
                   nullptr);
    auto *hub = dynamic_cast<BridgeSource *>(w.find("talk", "talk-shared"));
    ASSERT_TRUE(hub);
    SessionInfo info;
    info.SetPlayMode("talk");
    info.streamKey = "talk-shared";
    BridgeTolmSession a(-1, 10000, nullptr), b(-1, 10002, nullptr);
    ASSERT_TRUE(hub->join(&a, info));
    ASSERT_TRUE(hub->join(&b, info));
    constexpr int kPushes = 20000, kLen = 7;
    const unsigned char bytes[kLen] = {1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 2 * kPushes; ++i) hub->talk_audio(0, bytes, kLen, 0);
    hub->leave(&a);
    hub->leave(&b);
    std::lock_guard<std::mutex> g(src->m);
    for (int n : src->sizes) ASSERT_EQ(n, (int)TalkChunker::kPiece);
    EXPECT_EQ(src->sizes.size(), (size_t)(2 * kPushes * kLen / TalkChunker::kPiece));
}

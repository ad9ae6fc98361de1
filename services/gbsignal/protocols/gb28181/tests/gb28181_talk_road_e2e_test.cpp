// Talk on the GB28181 road with every program of ours real: a talking
// client opens a talk with psgate over Tolm (as playhub does for a speaker
// publishing on its talk URL); psgate asks the stand-in unitdesk for the
// camera's talk address, which hands the request to gbsignal; gbsignal
// sends the camera (sipp) a voice Broadcast, the camera calls back with its
// own audio offer (RTP over TCP, the camera connecting) and gbsignal
// answers it with psgate's port; the camera's media side (a socket of this
// test) connects there and takes the talk audio as RTP in 2-byte length
// frames.  When the talk stops, psgate ends it at unitdesk and gbsignal
// ends the camera's call.  The same with the speaker (Debian's ffmpeg)
// publishing a 1 kHz tone on playhub's talk URL.  Every wait is on a
// program's log, its exit or the socket.
#include <poll.h>

#include <cstdlib>

#include "gb28181_road_stack.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"

namespace {

using namespace gbroad;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kCamera = "34020000001320000021";
const char *kChan1 = "34020000001310000211";
const char *kChan2 = "34020000001310000212";
const std::string kPassword = "talk-pass-" + random_text(8);

// The camera's loudspeaker: its media side connects to the port our answer
// named and reads RTP packets, each after its 2-byte length.
struct CameraAudio {
    int fd = -1;
    std::vector<uint8_t> buffered;
    ~CameraAudio()
    {
        if (fd >= 0) close(fd);
    }
    bool connect_to(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    // The next RTP packet, empty when none came within `ms`.
    std::vector<uint8_t> next(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (buffered.size() >= 2) {
                size_t n = (size_t(buffered[0]) << 8) | buffered[1];
                if (buffered.size() >= 2 + n) {
                    std::vector<uint8_t> out(buffered.begin() + 2, buffered.begin() + 2 + static_cast<long>(n));
                    buffered.erase(buffered.begin(), buffered.begin() + 2 + static_cast<long>(n));
                    return out;
                }
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return {};
            uint8_t buf[65536];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return {};
            buffered.insert(buffered.end(), buf, buf + got);
        }
    }
};

// The port of our answer, as the camera logged it; 0 before it did.
int answered_talk_port(const std::string &camera_output)
{
    const std::string key = "talk answer port ";
    size_t p = camera_output.rfind(key);
    if (p == std::string::npos) return 0;
    return atoi(camera_output.c_str() + p + key.size());
}

struct RtpPacket {
    int version = 0, payload_type = -1;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
};

// The fixed header, CSRCs and extension skipped; false for anything else.
bool parse_rtp(const std::vector<uint8_t> &d, RtpPacket &p)
{
    if (d.size() < 12) return false;
    p.version = d[0] >> 6;
    size_t off = 12 + 4 * (d[0] & 0x0F);
    if (d[0] & 0x10) {
        if (d.size() < off + 4) return false;
        off += 4 + 4 * ((d[off + 2] << 8) | d[off + 3]);
    }
    if (d.size() < off) return false;
    size_t end = d.size();
    if (d[0] & 0x20) {
        if (d.back() == 0 || d.back() > end - off) return false;
        end -= d.back();
    }
    p.payload_type = d[1] & 0x7F;
    p.seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
    p.ssrc = (uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11];
    p.payload.assign(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(end));
    return true;
}

Stack *g_stack = nullptr;
std::unique_ptr<SippProcess> g_camera;

class TalkRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null && command -v ffmpeg >/dev/null"), 0);
        setenv("TZ", "Asia/Shanghai", 1);
        g_stack = new Stack();
        ASSERT_TRUE(g_stack->start()) << g_stack->failure;
        Stack &s = *g_stack;
        ASSERT_TRUE(s.fleetLog->wait("[ServiceMonitor]Start AccessServer Total:1", 90000)) << s.said();
        json add = s.add_camera(kCamera, kPassword, kChan1, kChan2);
        ASSERT_EQ(add.value("code", 0), 1000) << add.dump() << s.said();

        g_camera = std::make_unique<SippProcess>(
            road_camera(s, kScenarios, "camera_talk_road.xml", kCamera, kPassword, kChan1, kChan2));
        ASSERT_TRUE(g_camera->started());
        ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok", 90000))
            << g_camera->output() << s.said();
    }
    static void TearDownTestSuite()
    {
        g_camera.reset();
        delete g_stack;
        g_stack = nullptr;
    }
};

TEST_F(TalkRoad, ClientAudioReachesTheCamerasAudioPortThroughTheBroadcastCall)
{
    Stack &s = *g_stack;
    size_t gbFrom = s.gbLog->mark();
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", static_cast<uint16_t>(s.psTolm)), 0);
    ASSERT_EQ(client.handshake("talk", kCamera, road_token(s, kCamera, "talk")), 0) << s.said();
    // The gateway has answered the camera's call with psgate's port; the
    // camera's media side connects there.
    int port = 0;
    ASSERT_TRUE(until([&] { return (port = answered_talk_port(g_camera->output())) > 0; }, 60000))
        << g_camera->output() << s.said();
    CameraAudio camera;
    ASSERT_TRUE(camera.connect_to(port)) << port << s.said();
    // psgate answers the client's talk start (header only) once the
    // camera's media side is there.
    ASSERT_TRUE(client.wait_until(
        [&] {
            client.send_bytes({0x02, 0x0C, 0, 0, 0, 0});
            return client.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 300);
        },
        30000))
        << g_camera->output() << s.said();
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded set_talk_addr for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded talk_start for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();

    ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    info.channels = 1;
    const std::vector<MediaFrame> &audio = g711a_frames();
    ASSERT_GE(audio.size(), 50u);
    // Sent at the audio's own pace, 40 ms a block, read as it arrives.
    std::vector<RtpPacket> packets;
    auto take = [&](int ms) {
        std::vector<uint8_t> d = camera.next(ms);
        if (d.empty()) return false;
        RtpPacket p;
        EXPECT_TRUE(parse_rtp(d, p)) << d.size();
        packets.push_back(std::move(p));
        return true;
    };
    for (size_t i = 0; i < 50; ++i) {
        ASSERT_EQ(client.send_bytes(make_tolm_frame_message(audio[i], info)), 0);
        auto until_next = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        while (std::chrono::steady_clock::now() < until_next &&
               take(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         until_next - std::chrono::steady_clock::now())
                                         .count()) +
                    1)) {
        }
    }
    while (packets.size() < 40 && take(5000)) {
    }
    ASSERT_GE(packets.size(), 40u) << s.said();
    // One RTP stream in the payload type the camera offered (8): the
    // client's A-law blocks as they stand, numbered in order.
    size_t same = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const RtpPacket &p = packets[i];
        EXPECT_EQ(p.version, 2);
        EXPECT_EQ(p.payload_type, 8);
        EXPECT_EQ(p.ssrc, packets[0].ssrc);
        if (i > 0) {
            EXPECT_EQ(p.seq, static_cast<uint16_t>(packets[i - 1].seq + 1));
        }
        for (size_t f = 0; f < 50; ++f)
            if (p.payload == audio[f].data) {
                ++same;
                break;
            }
    }
    EXPECT_GE(same + 1, packets.size());

    // The client's talk stop ends the talk at unitdesk, and the gateway
    // ends the camera's call.
    ASSERT_EQ(client.send_bytes({0x02, 0x0E, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(s.deskLog->wait(std::string("forwarded talk_stop for ") + kCamera + ": errorcode 0", 30000))
        << s.said();
    EXPECT_TRUE(s.gbLog->wait("send BYE over and delete session", 30000, gbFrom)) << s.said();
}

// A speaker publishing to playhub: playhub's pull towards psgate carries a
// token that grants the talk (psgate takes a talk on no other).  The same
// camera answers this Broadcast as it answered the other test's.
TEST_F(TalkRoad, PublishedToneReachesTheCamerasAudioPortAsRtp)
{
    Stack &s = *g_stack;
    // Only this talk's answer counts, not an earlier test's (the camera's
    // output may still be catching up with that one).
    auto answers = [](const std::string &out) {
        size_t n = 0;
        for (size_t p = out.find("talk answer port "); p != std::string::npos; p = out.find("talk answer port ", p + 1))
            ++n;
        return n;
    };
    const size_t answersBefore = answers(g_camera->output());
    std::string url = "rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/talk/" + kCamera +
                      "?token=" + road_token(s, kCamera, "talk");
    ChildOptions fo;
    fo.search_path = true;
    fo.output = ChildOptions::Output::File;
    fo.output_file = s.dir.file("speaker.out");
    // Long enough for the whole road to come up; stopped once the camera
    // has heard enough.
    auto speaker = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "sine=frequency=1000:sample_rate=8000", "-t", "90", "-c:a", "pcm_alaw", "-ac", "1",
                                 "-f", "flv", url},
        fo);
    ASSERT_TRUE(speaker->started());

    int port = 0;
    ASSERT_TRUE(until(
        [&] {
            const std::string out = g_camera->output();
            return answers(out) > answersBefore && (port = answered_talk_port(out)) > 0;
        },
        60000))
        << read_file(s.dir.file("speaker.out")) << g_camera->output() << s.said();
    CameraAudio camera;
    ASSERT_TRUE(camera.connect_to(port)) << port << s.said();

    // Two seconds of audio in RTP packets of one stream.
    std::vector<RtpPacket> packets;
    std::vector<uint8_t> samples;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (samples.size() < 16000 && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint8_t> d = camera.next(500);
        if (d.empty()) {
            if (!speaker->running()) break;
            continue;
        }
        RtpPacket p;
        ASSERT_TRUE(parse_rtp(d, p)) << d.size();
        samples.insert(samples.end(), p.payload.begin(), p.payload.end());
        packets.push_back(std::move(p));
    }
    speaker->stop(3000);
    ASSERT_GE(samples.size(), 16000u) << read_file(s.dir.file("speaker.out")) << g_camera->output() << s.said();

    // The road it took: the stand-in forwarded psgate's requests to the
    // gateway, which broadcast to the camera and answered its call.
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded set_talk_addr for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded talk_start for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();

    // One RTP stream in the payload type the camera offered (8, A-law as
    // it stands), numbered in order.
    for (const RtpPacket &p : packets) {
        EXPECT_EQ(p.version, 2);
        EXPECT_EQ(p.payload_type, 8);
        EXPECT_EQ(p.ssrc, packets[0].ssrc);
    }
    size_t in_order = 0;
    for (size_t i = 1; i < packets.size(); ++i)
        if (static_cast<uint16_t>(packets[i].seq - packets[i - 1].seq) == 1) ++in_order;
    EXPECT_GE(in_order + 1, packets.size() * 9 / 10);

    // The tone itself: an A-law byte's top bit is its sign, so a 1 kHz
    // tone at 8 kHz changes sign about 2000 times a second.  ffmpeg's sine
    // peaks at an eighth of full scale, so most of its bytes sit in segment
    // 4 and up (bits 4-6 after the 0x55 mask, 256 and more of the 4096
    // steps), where silence (segment 0) never goes.
    int crossings = 0, loud = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if ((samples[i] & 0x80) != (samples[i - 1] & 0x80)) ++crossings;
        if ((((samples[i] ^ 0x55) & 0x70) >> 4) >= 4) ++loud;
    }
    double per_second = crossings * 8000.0 / static_cast<double>(samples.size());
    EXPECT_NEAR(per_second, 2000.0, 200.0);
    EXPECT_GT(loud, static_cast<int>(samples.size() / 4));

    // The speaker has gone: psgate ends the talk and the gateway the
    // camera's call.
    EXPECT_TRUE(s.deskLog->wait(std::string("forwarded talk_stop for ") + kCamera + ": errorcode 0", 60000))
        << s.said();
}

}  // namespace

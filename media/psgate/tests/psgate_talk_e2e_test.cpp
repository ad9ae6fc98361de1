// Talk with the real psgate: a Tolm client in mode "talk" makes psgate ask
// unitdesk (a stand-in) for the camera's talk address, gets the talk start
// answer (0x020D), and the G.711 frames it sends leave psgate as PS over RTP
// towards the camera's UDP port with the payload type and SSRC unitdesk
// named; the client's talk stop reaches unitdesk as "talk_stop".
#include "psgate_e2e_util.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"

#include <poll.h>

#include <algorithm>

using namespace psgate_e2e;

namespace {

// Stands in for the camera's UDP talk socket on loopback. It owns the descriptor and closes it on
// destruction, so a copy would close the same descriptor twice. Nothing in the constructor is
// checked: a failed bind shows up later as missing packets.
struct CameraTalkPort {
    int fd = -1;
    int port = 0;
    CameraTalkPort()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        // The bind asked for port 0, so the kernel picked a free one; getsockname reads it back
        // for the address unitdesk hands out.
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
    }
    ~CameraTalkPort() { close(fd); }
    // Drains what has arrived without waiting, one vector per datagram. The socket is
    // non-blocking, so recv returns -1 once the queue is empty and the loop ends; an empty
    // datagram would end it too.
    std::vector<std::vector<uint8_t>> read_all()
    {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
};

}  // namespace

TEST(PsgateTalkE2E, ClientAudioLeavesAsRtpTowardsTheCamera)
{
    // A static audio payload type carries the G.711 bytes as they are; a
    // dynamic one carries them packed as MPEG-PS.
    struct Case {
        const char *name;
        int pt;
        // Chooses which check runs at the end: PS pack headers, or the raw audio bytes.
        bool ps;
    } cases[] = {{"pcma-8", 8, false}, {"ps-96", 96, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps the request counts apart; otherwise the first case's
        // "talk_stop" would already satisfy the wait in the second.
        PsgateRig rig;
        CameraTalkPort cam;
        UnitdeskTalkAnswer talk;
        talk.client_addr = "127.0.0.1";
        talk.client_port = cam.port;
        talk.trans_proto = "udp";
        talk.setup_type = "passive";
        talk.flow_direction = "recvonly";
        talk.ssrc = "123456";
        talk.rtp_payload = c.pt;
        // Must be set before the client's handshake, which is what leads psgate to ask for the
        // talk address.
        rig.unitdesk.set_talk(talk);
        ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");

        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
        ASSERT_EQ(client.handshake("talk", kDevice, play_token("talk")), 0) << rig.psgate->out();
        ASSERT_TRUE(rig.unitdesk.wait_for("talk_start", 1, 10000)) << rig.psgate->out();
        auto addr = rig.unitdesk.last("set_talk_addr");
        EXPECT_EQ(addr.device_id, kDevice);
        EXPECT_GT(addr.param.value("server_port", 0), 0);

        // Once the device side is up, the client's talk start (0x020C, header
        // only) is answered with 0x020D.
        bool answered = poll_until(
            [&] {
                // Sent again on every round, because a talk start that arrives before the device
                // side is up may go unanswered. Each round waits up to 300 ms for the reply.
                client.send_bytes({0x02, 0x0C, 0, 0, 0, 0});
                return client.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 300);
            },
            10000, rig.psgate.get());
        ASSERT_TRUE(answered) << rig.psgate->out();

        ZuqStreamInfo info;
        info.audio_codec = 1;
        info.sample_rate = 8000;
        info.channels = 1;
        const auto &audio = g711a_frames();
        ASSERT_FALSE(audio.empty());
        std::vector<std::vector<uint8_t>> got;
        for (size_t i = 0; i < 50 && i < audio.size(); i++) {
            ASSERT_EQ(client.send_bytes(make_tolm_frame_message(audio[i], info)), 0);
            // Keeps real-time pace: 320 bytes at 8000 one-byte samples per second last 40 ms, so
            // 50 frames take about 2 seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            rig.psgate->pump(0);
            for (auto &d : cam.read_all()) got.push_back(std::move(d));
        }
        // The result is ignored on purpose: the size assertion below decides. Asking for 40
        // packets out of up to 50 frames leaves room for audio that never came out.
        poll_until(
            [&] {
                for (auto &d : cam.read_all()) got.push_back(std::move(d));
                return got.size() >= 40;
            },
            5000, rig.psgate.get());
        ASSERT_GE(got.size(), 40u) << rig.psgate->out();
        size_t packs = 0, raw = 0;
        uint16_t prev_seq = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const auto &d = got[i];
            // Has to stop the test, since the fixed 12-byte RTP header is indexed right below.
            ASSERT_GE(d.size(), 12u);
            EXPECT_EQ(d[0] >> 6, 2) << "RTP version 2";
            // The mask removes the marker bit, which shares this byte with the payload type.
            EXPECT_EQ(d[1] & 0x7F, c.pt) << "payload type from unitdesk";
            // Big-endian: 123456 is 0x0001E240, so bytes 8 to 11 are 00 01 E2 40.
            uint32_t ssrc = ((uint32_t)d[8] << 24) | ((uint32_t)d[9] << 16) | ((uint32_t)d[10] << 8) | d[11];
            EXPECT_EQ(ssrc, 123456u);
            uint16_t seq = (uint16_t)((d[2] << 8) | d[3]);
            // The cast makes the number wrap, so 0 is accepted after 65535. A lost or reordered
            // datagram fails here.
            if (i > 0) { EXPECT_EQ(seq, (uint16_t)(prev_seq + 1)); }
            prev_seq = seq;
            // The pack start code 00 00 01 BA counts only directly after the RTP header, so a
            // packet that continues a pack is not counted.
            if (d.size() >= 16 && d[12] == 0 && d[13] == 0 && d[14] == 1 && d[15] == 0xBA) packs++;
            // The client's A-law bytes, 40 ms per packet.
            for (const auto &f : audio) {
                // Compares with every source frame rather than the one at the same index, as
                // leading frames may be missing. The break counts a packet once even if several
                // frames hold equal bytes.
                if (d.size() == 12 + f.data.size() && std::equal(f.data.begin(), f.data.end(), d.begin() + 12)) {
                    raw++;
                    break;
                }
            }
        }
        if (c.ps) {
            EXPECT_GE(packs, 1u) << "PS packs towards the camera";
        } else {
            EXPECT_EQ(packs, 0u);
            // Allows one packet that matches no source frame.
            EXPECT_GE(raw, got.size() - 1) << "the client's audio bytes as they are";
        }

        // The client's talk stop reaches unitdesk.
        ASSERT_EQ(client.send_bytes({0x02, 0x0E, 0, 0, 0, 0}), 0);
        EXPECT_TRUE(poll_until([&] { return rig.unitdesk.count("talk_stop") >= 1; }, 10000, rig.psgate.get()));
    }
}

TEST(PsgateTalkE2E, TcpTalkToAListeningCameraIsFramed)
{
    // "passive" over TCP: the camera listens, psgate connects out from its
    // media port after "talk_start"; audio leaves with the 2-byte lengths.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t l = sizeof(a);
    getsockname(ls, (sockaddr *)&a, &l);
    // Listening before psgate starts lets its connect succeed even before the test reaches accept.
    ASSERT_EQ(listen(ls, 2), 0);

    PsgateRig rig;
    UnitdeskTalkAnswer talk;
    talk.client_addr = "127.0.0.1";
    talk.client_port = ntohs(a.sin_port);
    talk.trans_proto = "tcp";
    talk.setup_type = "passive";
    talk.flow_direction = "recvonly";
    talk.ssrc = "777";
    talk.rtp_payload = 8;
    rig.unitdesk.set_talk(talk);
    ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", (uint16_t)rig.tolm_port), 0);
    ASSERT_EQ(client.handshake("talk", kDevice, play_token("talk")), 0);
    ASSERT_TRUE(rig.unitdesk.wait_for("talk_start", 1, 10000));

    int cam = -1;
    ASSERT_TRUE(poll_until(
        [&] {
            pollfd p{ls, POLLIN, 0};
            // The zero timeout keeps accept from blocking, so poll_until can go on checking its
            // deadline.
            if (poll(&p, 1, 0) > 0) cam = accept(ls, nullptr, nullptr);
            return cam >= 0;
        },
        10000, rig.psgate.get()))
        << rig.psgate->out();
    // Closes only the listener; the accepted connection stays open.
    close(ls);
    ASSERT_TRUE(poll_until(
        [&] {
            client.send_bytes({0x02, 0x0C, 0, 0, 0, 0});
            return client.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 300);
        },
        10000, rig.psgate.get()));
    ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    const auto &audio = g711a_frames();
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < 25 && i < audio.size(); i++) {
        ASSERT_EQ(client.send_bytes(make_tolm_frame_message(audio[i], info)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rig.psgate->pump(0);
        uint8_t buf[65536];
        ssize_t n;
        while ((n = recv(cam, buf, sizeof(buf), MSG_DONTWAIT)) > 0) stream.insert(stream.end(), buf, buf + n);
    }
    poll_until(
        [&] {
            uint8_t buf[65536];
            ssize_t n;
            while ((n = recv(cam, buf, sizeof(buf), MSG_DONTWAIT)) > 0) stream.insert(stream.end(), buf, buf + n);
            // Twenty records of 2 length bytes, 12 header bytes and 320 audio bytes: 6680 bytes.
            return stream.size() >= 20 * (2 + 12 + 320);
        },
        5000, rig.psgate.get());
    // Walk the framing: every record is one RTP packet of the talk stream.
    size_t off = 0, packets = 0;
    while (off + 2 <= stream.size()) {
        // The big-endian length leaves out its own two bytes: 01 4C means 332, so the next record
        // starts 334 bytes on.
        size_t n = ((size_t)stream[off] << 8) | stream[off + 1];
        // A record cut off at the end of the stream is left uncounted, not treated as an error.
        // This check also keeps the reads below inside the buffer.
        if (off + 2 + n > stream.size()) break;
        const uint8_t *p = stream.data() + off + 2;
        ASSERT_GE(n, 12u);
        EXPECT_EQ(p[0] >> 6, 2);
        EXPECT_EQ(p[1] & 0x7F, 8);
        EXPECT_EQ(((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11], 777u);
        packets++;
        off += 2 + n;
    }
    EXPECT_GE(packets, 20u) << stream.size() << "\n" << rig.psgate->out();
    close(cam);
}

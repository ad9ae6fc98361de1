// The gateway's payload registry and SDP port reader over the shared RTP
// and SDP code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gw_rtsp_adapters.h"

using namespace Brakmont;

namespace {

// Checks the gateway's choice of packer and unpacker, its port list of an SDP media, the time its
// receive queues wait for a lost packet, and the packets that come out of the chosen packers. The
// first three tests run tables of cases; outputs start from known values, so one that must stay
// untouched can be recognised. The last test passes the registry to the encoder factory and
// collects the packets in a Sent through plain callbacks. It also changes the RTP packet size,
// which belongs to no object, and sets it again at its end.
TEST(GwlibRtspAdaptersTest, PayloadRegistry)
{
    struct Case {
        int payload;
        const char *name;
        int result;
        const rtp_payload_encode_t *encoder;
        const rtp_payload_decode_t *decoder;
    } cases[] = {
        {96, "H264", 0, rtp_h264_encode(), rtp_h264_decode()},
        {96, "h264", 0, rtp_h264_encode(), rtp_h264_decode()},
        {98, "HEVC", 0, rtp_h265_encode(), rtp_h265_decode()},
        {96, "MP2P", 0, rtp_ts_encode(), nullptr},
        {96, "MP1S", 0, rtp_ts_encode(), rtp_ts_decode()},
        {107, "vnd.onvif.metadata", 0, rtp_common_encode(), rtp_common_decode()},
        {97, "G726-32", 0, rtp_common_encode(), rtp_common_decode()},
        {97, "MPEG4-GENERIC", 0, rtp_mpeg4_generic_encode(), rtp_mpeg4_generic_decode()},
        {97, "VP8", -1, nullptr, nullptr},  // not a gateway format
        {0, nullptr, 0, rtp_common_encode(), rtp_common_decode()},
        {9, nullptr, 0, rtp_common_encode(), rtp_common_decode()},
        {18, nullptr, 0, rtp_common_encode(), rtp_common_decode()},
        {14, nullptr, 0, rtp_mpeg1or2es_encode(), rtp_mpeg1or2es_decode()},
        {33, nullptr, 0, rtp_ts_encode(), rtp_ts_decode()},
        {26, nullptr, -1, nullptr, nullptr},
        {34, "mpeg4-generic", -1, nullptr, nullptr},
        {5, nullptr, -1, nullptr, nullptr},
        {5, "mpeg4-generic", 0, rtp_mpeg4_generic_encode(), rtp_mpeg4_generic_decode()},
        {96, nullptr, -1, nullptr, nullptr},
        {128, "H264", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        rtp_payload_delegate_t d{};
        std::string what = std::to_string(c.payload) + "/" + (c.name ? c.name : "(none)");
        EXPECT_EQ(gw::rtp_payload_find(c.payload, c.name, &d), c.result) << what;
        EXPECT_EQ(d.encoder, c.encoder) << what;
        EXPECT_EQ(d.decoder, c.decoder) << what;
    }
    EXPECT_EQ(gw::rtp_payload_find(96, "H264", nullptr), -1);
}

TEST(GwlibRtspAdaptersTest, MediaPortsAsAnArray)
{
    // The first media has the count "/2", so it covers ports 5000 and 5001; the second has no
    // count and yields one port.
    const char *text =
        "v=0\r\no=- 0 0 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\n"
        "m=video 5000/2 RTP/AVP 96\r\nm=audio 6000 RTP/AVP 0\r\n";
    sdp_t *sdp = sdp_parse(text);
    ASSERT_NE(sdp, nullptr);
    struct Case {
        int media, capacity, result;
        int first, second;
    } cases[] = {
        {0, 8, 2, 5000, 5001},
        {0, 1, 1, 5000, -7},
        {1, 8, 1, 6000, -7},
        {2, 8, -1, -7, -7},  // no such media
        {0, 0, -1, -7, -7},  // nowhere to write
    };
    for (const Case &c : cases) {
        // -7 can't be a port, so it marks the entries that were not written. With capacity 1 the
        // count of 2 is cut to 1 and ports[1] must still be -7.
        int ports[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        EXPECT_EQ(gw::sdp_media_port(sdp, c.media, ports, c.capacity), c.result) << c.media << "/" << c.capacity;
        EXPECT_EQ(ports[0], c.first);
        EXPECT_EQ(ports[1], c.second);
    }
    EXPECT_EQ(gw::sdp_media_port(sdp, 0, nullptr, 8), -1);
    sdp_destroy(sdp);
}

TEST(GwlibRtspAdaptersTest, MediaServerQueueWaitsItsOwnThreshold)
{
    // A gap is given up once the newest queued packet is the threshold later
    // in media time (90 kHz: 300 ms = 27000 ticks; 100 ms = 9000).
    struct Case {
        int threshold;
        // Packets are 900 ticks apart, which is 10 ms. After the gap packet 6 is the oldest one
        // waiting: packet 35 is 29 x 900 = 26100 ticks later and holds, 36 is exactly 27000 later
        // and releases. For 100 ms, 15 is 8100 ticks later and 16 is 9000.
        uint16_t lastHolding, firstReleasing;
    } cases[] = {
        {gw::kGatewayMediaQueueWaitMs, 35, 36},
        {gw::kRtspClientQueueWaitMs, 15, 16},
    };
    for (const Case &c : cases) {
        // Owns every packet. The queue's free callback does nothing, so packets read out, and
        // those still queued at the end, are each deleted once from this list.
        std::vector<rtp_packet_t *> all;
        auto make = [&](uint16_t seq) {
            auto *p = new rtp_packet_t;
            memset(p, 0, sizeof *p);
            p->rtp.v = 2;
            p->rtp.seq = seq;
            p->rtp.timestamp = seq * 900u;
            all.push_back(p);
            return p;
        };
        rtp_queue_policy_t policy = gw::rtp_queue_policy(c.threshold);
        rtp_queue_t *q = rtp_queue_create_with(&policy, 90000, [](void *, rtp_packet_t *) {}, nullptr);
        ASSERT_NE(q, nullptr);
        // Four packets in sequence get the queue going, and reading them out makes 5 the next one
        // expected.
        for (uint16_t s = 1; s <= 4; ++s) ASSERT_EQ(rtp_queue_write(q, make(s)), 1);
        for (uint16_t s = 1; s <= 4; ++s) {
            rtp_packet_t *p = rtp_queue_read(q);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->rtp.seq, s);
        }
        // 5 is lost.
        ASSERT_EQ(rtp_queue_write(q, make(6)), 1);
        ASSERT_EQ(rtp_queue_write(q, make(c.lastHolding)), 1);
        // Null means the queue is still waiting for 5, although two later packets are there.
        EXPECT_EQ(rtp_queue_read(q), nullptr) << c.threshold;
        ASSERT_EQ(rtp_queue_write(q, make(c.firstReleasing)), 1);
        rtp_packet_t *p = rtp_queue_read(q);
        ASSERT_NE(p, nullptr) << c.threshold;
        // Reading goes on with 6, so only the lost packet is skipped.
        EXPECT_EQ(p->rtp.seq, 6) << c.threshold;
        // The queue goes before the packets, as it may still hold pointers to some of them.
        rtp_queue_destroy(q);
        for (rtp_packet_t *x : all) delete x;
    }
}

// Packets a packer made through the gateway's registry sends.
struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    // The callbacks are C function pointers and can't capture anything, so the returned handler
    // doesn't know its Sent. The caller must pass the object's address along as the parameter, and
    // it must outlive the encoder.
    rtp_payload_t handler()
    {
        rtp_payload_t h{};
        h.alloc = [](void *, int bytes) -> void * { return new uint8_t[(size_t)bytes]; };
        h.free = [](void *, void *p) { delete[] static_cast<uint8_t *>(p); };
        h.packet = [](void *param, const void *packet, int bytes, uint32_t, int) {
            auto *self = static_cast<Sent *>(param);
            const uint8_t *b = static_cast<const uint8_t *>(packet);
            // The bytes are copied, because the buffer belongs to the packer, which gets it from
            // alloc and gives it back through free.
            self->packets.emplace_back(b, b + bytes);
            return 0;
        };
        return h;
    }
};

TEST(GwlibRtspAdaptersTest, PackersChosenByTheRegistry)
{
    rtp_packet_setsize(1400);
    // An H.264 slice of 3000 bytes: three FU-A packets of 1386, 1386 and 227
    // unit bytes, start bit on the first, end bit and marker on the last.
    {
        Sent sent;
        rtp_payload_t h = sent.handler();
        rtp_payload_delegate_t *enc = rtp_payload_encode_create_with(gw::rtp_payload_find, 96, "H264", 1, 7, &h, &sent);
        ASSERT_NE(enc, nullptr);
        std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65};
        // A four-byte start code and a unit of 3000 bytes. FU-A doesn't send the unit's first byte
        // as data but rebuilds it from its own two header bytes, which leaves 2999 = 1386 + 1386 +
        // 227.
        frame.resize(4 + 3000, 0xAB);
        ASSERT_EQ(rtp_payload_encode_input(enc, frame.data(), (int)frame.size(), 3000), 0);
        ASSERT_EQ(sent.packets.size(), 3u);
        const size_t units[] = {1386, 1386, 227};
        for (size_t i = 0; i < 3; ++i) {
            const std::vector<uint8_t> &p = sent.packets[i];
            // 12 bytes of RTP header and 2 of FU-A header. A full packet is 12 + 2 + 1386 = 1400,
            // the size set above.
            EXPECT_EQ(p.size(), 12 + 2 + units[i]) << i;
            EXPECT_EQ(p[12] & 0x1F, 28) << i;  // FU-A
            // In the second FU-A byte 0x80 is the start bit and 0x40 the end bit.
            EXPECT_EQ((p[13] & 0x80) != 0, i == 0) << i;
            EXPECT_EQ((p[13] & 0x40) != 0, i == 2) << i;
            EXPECT_EQ((p[1] & 0x80) != 0, i == 2) << i;  // marker
        }
        rtp_payload_encode_destroy(enc);
    }
    // MPEG-TS over RTP: whole 188-byte TS packets, 7 of them in 1400 bytes.
    {
        Sent sent;
        rtp_payload_t h = sent.handler();
        rtp_payload_delegate_t *enc = rtp_payload_encode_create_with(gw::rtp_payload_find, 33, nullptr, 1, 7, &h, &sent);
        ASSERT_NE(enc, nullptr);
        std::vector<uint8_t> ts(188 * 10, 0x47);
        rtp_payload_encode_input(enc, ts.data(), (int)ts.size(), 0);
        ASSERT_FALSE(sent.packets.empty());
        // Seven TS packets make 12 + 1316 = 1328 bytes; an eighth would make 1516 and exceed 1400.
        EXPECT_EQ(sent.packets[0].size(), 12u + 7 * 188);
        rtp_payload_encode_destroy(enc);
    }
    // Otherwise a test run later in this process would pack with 1400.
    rtp_packet_setsize(1434);
}

}  // namespace

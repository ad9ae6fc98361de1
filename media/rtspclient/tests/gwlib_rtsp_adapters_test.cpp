// The gateway's payload registry and SDP port reader over the shared RTP
// and SDP code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gw_rtsp_adapters.h"
#include "rtp/payload/rtp-ps-unpack.h"
#include "rtp/rtp-packet.h"

using namespace Brakmont;

namespace {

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
        {96, "MP2P", 0, rtp_ts_encode(), rtp_ps_decode()},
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
        uint16_t lastHolding, firstReleasing;
    } cases[] = {
        {gw::kGatewayMediaQueueWaitMs, 35, 36},
        {gw::kRtspClientQueueWaitMs, 15, 16},
    };
    for (const Case &c : cases) {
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
        for (uint16_t s = 1; s <= 4; ++s) ASSERT_EQ(rtp_queue_write(q, make(s)), 1);
        for (uint16_t s = 1; s <= 4; ++s) {
            rtp_packet_t *p = rtp_queue_read(q);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->rtp.seq, s);
        }
        // 5 is lost.
        ASSERT_EQ(rtp_queue_write(q, make(6)), 1);
        ASSERT_EQ(rtp_queue_write(q, make(c.lastHolding)), 1);
        EXPECT_EQ(rtp_queue_read(q), nullptr) << c.threshold;
        ASSERT_EQ(rtp_queue_write(q, make(c.firstReleasing)), 1);
        rtp_packet_t *p = rtp_queue_read(q);
        ASSERT_NE(p, nullptr) << c.threshold;
        EXPECT_EQ(p->rtp.seq, 6) << c.threshold;
        rtp_queue_destroy(q);
        for (rtp_packet_t *x : all) delete x;
    }
}

// Packets a packer made through the gateway's registry sends.
struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    rtp_payload_t handler()
    {
        rtp_payload_t h{};
        h.alloc = [](void *, int bytes) -> void * { return new uint8_t[(size_t)bytes]; };
        h.free = [](void *, void *p) { delete[] static_cast<uint8_t *>(p); };
        h.packet = [](void *param, const void *packet, int bytes, uint32_t, int) {
            auto *self = static_cast<Sent *>(param);
            const uint8_t *b = static_cast<const uint8_t *>(packet);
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
        frame.resize(4 + 3000, 0xAB);
        ASSERT_EQ(rtp_payload_encode_input(enc, frame.data(), (int)frame.size(), 3000), 0);
        ASSERT_EQ(sent.packets.size(), 3u);
        const size_t units[] = {1386, 1386, 227};
        for (size_t i = 0; i < 3; ++i) {
            const std::vector<uint8_t> &p = sent.packets[i];
            EXPECT_EQ(p.size(), 12 + 2 + units[i]) << i;
            EXPECT_EQ(p[12] & 0x1F, 28) << i;  // FU-A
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
        EXPECT_EQ(sent.packets[0].size(), 12u + 7 * 188);
        rtp_payload_encode_destroy(enc);
    }
    rtp_packet_setsize(1434);
}

// A PS pack of `bytes` bytes: pack header start code, then a filler that
// tells the packs apart.
std::vector<uint8_t> psPack(int bytes, uint8_t tag)
{
    std::vector<uint8_t> p((size_t)bytes, tag);
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBA;
    return p;
}

struct Delivered {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint32_t> times;
    rtp_payload_t handler()
    {
        rtp_payload_t h{};
        h.packet = [](void *param, const void *data, int bytes, uint32_t timestamp, int) -> int {
            auto *self = (Delivered *)param;
            self->units.emplace_back((const uint8_t *)data, (const uint8_t *)data + bytes);
            self->times.push_back(timestamp);
            return 0;
        };
        return h;
    }
};

// The registry's MP2P unpacker (the one psgate's cameras go through) hands
// on whole PS packs: a pack cut over packets comes out once, whole; a pack
// that lost a packet never comes out in part; after a loss it starts again
// at the next pack header.
TEST(GwlibRtspAdaptersTest, Mp2pUnpackerDeliversWholePacks)
{
    struct Case {
        const char *name;
        std::vector<int> packs;  // bytes of each pack, timestamps 3600 apart
        int chunk;               // payload bytes per RTP packet
        bool marker;             // marker on each pack's last packet
        std::vector<int> lost;   // indexes of RTP packets not delivered
        std::vector<int> whole;  // packs expected out, in order
    } cases[] = {
        {"one pack per packet", {300, 200, 500}, 1000, true, {}, {0, 1, 2}},
        {"a pack split over packets", {2500, 900, 3100}, 1000, true, {}, {0, 1, 2}},
        {"no markers: a new timestamp ends the pack", {2500, 900, 3100}, 1000, false, {}, {0, 1}},
        {"middle packet of a pack lost", {2500, 2500, 2500}, 1000, true, {4}, {0, 2}},
        {"last packet of a pack lost", {2500, 2500, 2500}, 1000, true, {5}, {0, 2}},
        {"first packet of a pack lost", {2500, 2500, 2500}, 1000, true, {3}, {0, 2}},
        {"joined mid-pack: waits for a pack header", {2500, 2500, 2500}, 1000, true, {0}, {1, 2}},
        {"a whole pack lost", {800, 800, 800, 800}, 1000, true, {1}, {0, 2, 3}},
    };
    for (const Case &c : cases) {
        rtp_payload_delegate_t codec{};
        ASSERT_EQ(gw::rtp_payload_find(96, "MP2P", &codec), 0);
        Delivered out;
        rtp_payload_t h = out.handler();
        rtp_payload_delegate_t *dec = rtp_payload_decode_create_with(gw::rtp_payload_find, 96, "MP2P", &h, &out);
        ASSERT_NE(dec, nullptr) << c.name;

        std::vector<std::vector<uint8_t>> packs;
        int index = 0;
        uint16_t seq = 65530;  // across the sequence wrap
        for (size_t k = 0; k < c.packs.size(); ++k) {
            packs.push_back(psPack(c.packs[k], (uint8_t)(0x10 + k)));
            const std::vector<uint8_t> &pack = packs.back();
            for (int off = 0; off < (int)pack.size(); off += c.chunk, ++index, ++seq) {
                int n = std::min(c.chunk, (int)pack.size() - off);
                rtp_packet_t pkt{};
                pkt.rtp.v = 2;
                pkt.rtp.pt = 96;
                pkt.rtp.seq = seq;
                pkt.rtp.ssrc = 0x1234;
                pkt.rtp.timestamp = (uint32_t)(1000 + 3600 * k);
                pkt.rtp.m = (c.marker && off + n == (int)pack.size()) ? 1 : 0;
                pkt.payload = pack.data() + off;
                pkt.payloadlen = n;
                if (std::find(c.lost.begin(), c.lost.end(), index) != c.lost.end()) continue;
                std::vector<uint8_t> wire(12 + (size_t)n);
                ASSERT_EQ(rtp_packet_serialize(&pkt, wire.data(), (int)wire.size()), (int)wire.size());
                EXPECT_GE(rtp_payload_decode_input(dec, wire.data(), (int)wire.size()), 0) << c.name;
            }
        }
        ASSERT_EQ(out.units.size(), c.whole.size()) << c.name;
        for (size_t i = 0; i < c.whole.size(); ++i) {
            EXPECT_TRUE(out.units[i] == packs[(size_t)c.whole[i]]) << c.name << ": unit " << i;
            EXPECT_EQ(out.times[i], (uint32_t)(1000 + 3600 * c.whole[i])) << c.name << ": unit " << i;
        }
        rtp_payload_decode_destroy(dec);
    }
}

}  // namespace

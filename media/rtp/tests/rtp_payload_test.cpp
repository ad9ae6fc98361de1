// RTP payload packers and unpackers: the registry, the packet layouts of
// every format, loss handling and hostile packets.  Real-media round trips
// and the ffmpeg cross-checks are in rtp_media_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One call of the packet callback. The bytes are a copy, so they stay readable after the packer
// has released its buffer.
struct Out {
    Bytes data;
    uint32_t timestamp;
    int flags;
};

// A handler that records every packet or frame; alloc can be made to fail
// from the n-th call on.
struct Sink {
    std::vector<Out> out;
    // Counts successful allocations only; a refused call leaves it unchanged, so once the limit is
    // reached later calls fail too.
    int allocs = 0;
    // Number of allocations that succeed before the failures begin: 0 fails the first call, 1 lets
    // one packet through, and a negative value turns the failures off.
    int fail_from = -1;
    // Goes up in alloc and down in release, so zero after a run means that as many buffers were
    // given back as were handed out.
    int outstanding = 0;

    static void *alloc(void *param, int bytes)
    {
        auto *s = (Sink *)param;
        if (s->fail_from >= 0 && s->allocs >= s->fail_from) return nullptr;
        s->allocs++;
        s->outstanding++;
        return malloc((size_t)bytes);
    }
    static void release(void *param, void *packet)
    {
        ((Sink *)param)->outstanding--;
        free(packet);
    }
    // Copies the data before returning, because the caller may release or reuse its buffer
    // afterwards. The 0 tells the caller that the packet was accepted.
    static int packet(void *param, const void *data, int bytes, uint32_t timestamp, int flags)
    {
        auto *s = (Sink *)param;
        s->out.push_back({Bytes((const uint8_t *)data, (const uint8_t *)data + bytes), timestamp, flags});
        return 0;
    }
    // The initializer is positional, so the callbacks must stay in the order alloc, release,
    // packet. Members left out are zero, which leaves max_frame at 0, the value that selects the
    // default cap.
    rtp_payload_t handler() { return rtp_payload_t{alloc, release, packet}; }
};

// The pointers in pkt lead into the bytes given to parse and are valid only as long as those
// bytes; payload is an own copy that can be kept.
struct Parsed {
    rtp_packet_t pkt;
    Bytes payload;
};

// Uses EXPECT because ASSERT contains a plain return and cannot be used in a function that returns
// a value. The caller keeps the input alive if it wants to follow the pointers in pkt.
Parsed parse(const Bytes &b)
{
    Parsed p;
    EXPECT_EQ(0, rtp_packet_deserialize(&p.pkt, b.data(), (int)b.size()));
    p.payload.assign((const uint8_t *)p.pkt.payload, (const uint8_t *)p.pkt.payload + p.pkt.payloadlen);
    return p;
}

// Builds a unit whose first byte is a chosen header and whose other bytes follow from the seed:
// filled(4, 0x68, 2) gives 0x68, 10, 17, 24. Values that wrap to zero become 0x55, as at index 36
// with seed 3 (3 + 252 + 1 = 256), so no start code can appear after the first byte. Different
// seeds make mixed-up units visible. n must be at least 1, since b[0] is written unconditionally.
Bytes filled(size_t n, uint8_t first, uint8_t seed)
{
    Bytes b(n);
    b[0] = first;
    for (size_t i = 1; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + 1);  // never 00 00 01 patterns in a row
    for (size_t i = 1; i < n; i++)
        if (b[i] == 0) b[i] = 0x55;
    return b;
}

// Joins the parts in the order given, without separators; start codes have to be passed as parts
// of their own.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Start codes come in a four-byte and a three-byte form, and the tests mix both in one frame so
// that a packer has to recognise either.
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};

// An RTP packet with the given header fields and payload.
Bytes rtp(int pt, uint16_t seq, uint32_t ts, int marker, const Bytes &payload)
{
    // Without CSRCs, extension or padding the header is exactly 12 bytes, so the buffer fits the
    // packet with nothing to spare.
    Bytes b(12 + payload.size());
    rtp_packet_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.rtp.v = 2;
    pkt.rtp.pt = (uint32_t)pt;
    pkt.rtp.seq = seq;
    pkt.rtp.timestamp = ts;
    pkt.rtp.m = (uint32_t)marker;
    pkt.rtp.ssrc = 0x1234;
    pkt.payload = payload.data();
    pkt.payloadlen = (int)payload.size();
    EXPECT_EQ((int)b.size(), rtp_packet_serialize(&pkt, b.data(), (int)b.size()));
    return b;
}

// A packer made through the operation table with a chosen packet size.
struct Packer {
    const rtp_payload_encode_t *ops;
    void *p;
    // The Sink pointer is handed over as the callback parameter and used by later input calls, so
    // the Sink must outlive the packer. Declaring it first in a test ensures this, as locals are
    // destroyed in reverse order.
    Packer(const rtp_payload_encode_t *o, int size, int pt, uint16_t seq, Sink *sink) : ops(o)
    {
        rtp_payload_t h = sink->handler();
        p = ops->create(size, (uint8_t)pt, seq, 0xABCD, &h, sink);
    }
    ~Packer()
    {
        // create returns null for settings it refuses, and some tests build such a packer on
        // purpose, so there may be nothing to destroy.
        if (p) ops->destroy(p);
    }
    int input(const Bytes &b, uint32_t ts) { return ops->input(p, b.data(), (int)b.size(), ts); }
};

// Counterpart of Packer for the receiving side, with the same rule that the Sink is declared
// first. A max_frame of 0 leaves the reassembly cap at its default.
struct Unpacker {
    const rtp_payload_decode_t *ops;
    void *p;
    Unpacker(const rtp_payload_decode_t *o, Sink *sink, int max_frame = 0) : ops(o)
    {
        rtp_payload_t h = sink->handler();
        h.max_frame = max_frame;
        p = ops->create(&h, sink);
    }
    ~Unpacker()
    {
        if (p) ops->destroy(p);
    }
    // Passes one whole RTP packet, header included. In these tests 1 means the packet was taken,
    // even if no frame came out yet, 0 that it was dropped without an error, and a negative value
    // that it was refused.
    int input(const Bytes &b) { return ops->input(p, b.data(), (int)b.size()); }
};

// ---- registry ----

TEST(RtpPayloadRegistry, FindsFormatsByTypeAndName)
{
    struct Case {
        int pt;
        const char *name;
        const rtp_payload_encode_t *enc;
        const rtp_payload_decode_t *dec;
    };
    // Names match regardless of case, and "hevc" is a second name for H265. A static number such
    // as 8 is resolved by the number alone, while a dynamic one such as 96 needs a name. Formats
    // without a packet layout of their own share the common pair.
    const Case found[] = {
        {96, "H264", rtp_h264_encode(), rtp_h264_decode()},
        {97, "h264", rtp_h264_encode(), rtp_h264_decode()},
        {98, "H265", rtp_h265_encode(), rtp_h265_decode()},
        {98, "hevc", rtp_h265_encode(), rtp_h265_decode()},
        {96, "MP4V-ES", rtp_mp4v_es_encode(), rtp_mp4v_es_decode()},
        {96, "mp4a-latm", rtp_mp4a_latm_encode(), rtp_mp4a_latm_decode()},
        {100, "MPEG4-GENERIC", rtp_mpeg4_generic_encode(), rtp_mpeg4_generic_decode()},
        {96, "VP8", rtp_vp8_encode(), rtp_vp8_decode()},
        {96, "vp9", rtp_vp9_encode(), rtp_vp9_decode()},
        {96, "MP2P", rtp_ts_encode(), rtp_ts_decode()},
        {96, "MP1S", rtp_ts_encode(), rtp_ts_decode()},
        {96, "opus", rtp_common_encode(), rtp_common_decode()},
        {96, "G726-16", rtp_common_encode(), rtp_common_decode()},
        {96, "G726-24", rtp_common_encode(), rtp_common_decode()},
        {96, "G726-32", rtp_common_encode(), rtp_common_decode()},
        {96, "G726-40", rtp_common_encode(), rtp_common_decode()},
        {96, "G7221", rtp_common_encode(), rtp_common_decode()},
        {8, nullptr, rtp_common_encode(), rtp_common_decode()},
        {8, "G711A", rtp_common_encode(), rtp_common_decode()},  // static types ignore the name
        {0, "G711U", rtp_common_encode(), rtp_common_decode()},
        {9, nullptr, rtp_common_encode(), rtp_common_decode()},
        {18, nullptr, rtp_common_encode(), rtp_common_decode()},
        {14, nullptr, rtp_mpeg1or2es_encode(), rtp_mpeg1or2es_decode()},
        {32, nullptr, rtp_mpeg1or2es_encode(), rtp_mpeg1or2es_decode()},
        {33, nullptr, rtp_ts_encode(), rtp_ts_decode()},
        {96, nullptr, nullptr, nullptr},  // dynamic type without name: no static entry
    };
    for (const Case &c : found) {
        rtp_payload_delegate_t d;
        memset(&d, 0, sizeof(d));
        int r = rtp_payload_find(c.pt, c.name, &d);
        // A null encoder in the table marks a row whose lookup must fail.
        if (c.enc == nullptr) {
            EXPECT_EQ(-1, r) << c.pt;
            continue;
        }
        ASSERT_EQ(0, r) << c.pt << " " << (c.name ? c.name : "-");
        EXPECT_EQ(c.enc, d.encoder) << c.pt << " " << (c.name ? c.name : "-");
        EXPECT_EQ(c.dec, d.decoder) << c.pt << " " << (c.name ? c.name : "-");
    }
    const struct {
        int pt;
        const char *name;
    } missing[] = {{96, "PCMA"}, {96, "H263"}, {128, "H264"}, {-1, "H264"}, {1, nullptr}, {26, nullptr}, {34, nullptr}};
    // "PCMA" is known by its number 8 but not as a name for a dynamic type. 128 and -1 are out of
    // range even with a good name. 26 and 34 have entries in the static profile table, yet no
    // packer, so a profile entry alone is not enough here.
    for (auto &c : missing) {
        rtp_payload_delegate_t d;
        EXPECT_EQ(-1, rtp_payload_find(c.pt, c.name, &d)) << c.pt;
    }
}

TEST(RtpPayloadRegistry, PacketSizeHasAFloor)
{
    // The size is shared by the whole process, so the old value is kept and put back at the end;
    // the next test counts on 1434. The checks are EXPECT and not ASSERT so that a failure still
    // reaches the restoring call.
    int old = rtp_packet_getsize();
    EXPECT_EQ(1434, old);
    rtp_packet_setsize(100);
    // A request of 100 is raised to the floor of 564, while 1200 lies above it and is taken as
    // given.
    EXPECT_EQ(564, rtp_packet_getsize());
    rtp_packet_setsize(1200);
    EXPECT_EQ(1200, rtp_packet_getsize());
    rtp_packet_setsize(old);
}

TEST(RtpPayloadRegistry, EncodeCreateUsesProcessPacketSizeAndLow16BitsOfSeq)
{
    Sink sink;
    rtp_payload_t h = sink.handler();
    rtp_payload_delegate_t *enc = rtp_payload_encode_create(8, "PCMA", 0x12345, 77, &h, &sink);
    ASSERT_NE(nullptr, enc);
    uint16_t seq = 0;
    uint32_t ts = 1;
    rtp_payload_encode_getinfo(enc, &seq, &ts);
    // 0x12345 does not fit the 16-bit sequence field, so the top digit is cut off. getinfo reports
    // the number the next packet will get.
    EXPECT_EQ(0x2345, seq);
    Bytes frame(3000, 0xD5);
    ASSERT_EQ(0, rtp_payload_encode_input(enc, frame.data(), (int)frame.size(), 1600));
    // 1434 - 12 = 1422 payload bytes per packet.
    ASSERT_EQ(3u, sink.out.size());
    EXPECT_EQ(1434u, sink.out[0].data.size());
    EXPECT_EQ(1434u, sink.out[1].data.size());
    // Two full packets carry 2844 bytes, so the last one has 156 bytes of payload and is 168 long.
    EXPECT_EQ(12u + 3000 - 2 * 1422, sink.out[2].data.size());
    rtp_payload_encode_getinfo(enc, &seq, &ts);
    // Three packets went out, so the next number is 0x2345 + 3. The timestamp is that of the last
    // input and no longer the initial one.
    EXPECT_EQ(0x2348, seq);
    EXPECT_EQ(1600u, ts);
    EXPECT_EQ(0, sink.outstanding);
    rtp_payload_encode_destroy(enc);

    EXPECT_EQ(nullptr, rtp_payload_encode_create(96, "PCMA", 0, 0, &h, &sink));
    EXPECT_EQ(nullptr, rtp_payload_decode_create(96, "PCMA", &h, &sink));
    // Type 33 is found without a name, as the registry test shows, so it is the null handler that
    // is refused here.
    EXPECT_EQ(nullptr, rtp_payload_encode_create(33, nullptr, 0, 0, nullptr, nullptr));
}

// ---- H.264 ----

TEST(RtpH264, SpsPpsIdrAreThreeSingleNalPackets)
{
    Sink sink;
    rtp_payload_t h = sink.handler();
    rtp_payload_delegate_t *enc = rtp_payload_encode_create(97, "H264", 100, 5, &h, &sink);
    ASSERT_NE(nullptr, enc);
    Bytes sps = filled(12, 0x67, 1), pps = filled(4, 0x68, 2), idr = filled(800, 0x65, 3);
    // The last unit has the short start code, so both forms must be found in one frame.
    Bytes frame = cat({kSc4, sps, kSc4, pps, kSc3, idr});
    ASSERT_EQ(0, rtp_payload_encode_input(enc, frame.data(), (int)frame.size(), 9000));
    ASSERT_EQ(3u, sink.out.size());
    const Bytes *units[] = {&sps, &pps, &idr};
    // The three units are one access unit, and only its last packet carries the marker bit.
    const uint32_t markers[] = {0, 0, 1};
    for (int i = 0; i < 3; i++) {
        Parsed p = parse(sink.out[i].data);
        EXPECT_EQ(100u + i, p.pkt.rtp.seq);
        EXPECT_EQ(markers[i], p.pkt.rtp.m) << i;
        EXPECT_EQ(97u, p.pkt.rtp.pt);
        EXPECT_EQ(9000u, p.pkt.rtp.timestamp);
        EXPECT_EQ(5u, p.pkt.rtp.ssrc);
        // The payload is the bare NAL unit: the start code is not sent, and a unit that fits gets
        // no extra header.
        EXPECT_EQ(*units[i], p.payload) << i;
        EXPECT_EQ(9000u, sink.out[i].timestamp);
        EXPECT_EQ(0, sink.out[i].flags);
    }
    rtp_payload_encode_destroy(enc);
}

TEST(RtpH264, Idr3000BytesIsThreeFuAFragments)
{
    Sink sink;
    Packer pk(rtp_h264_encode(), 1434, 97, 7, &sink);
    ASSERT_NE(nullptr, pk.p);
    Bytes idr = filled(3000, 0x65, 9);
    ASSERT_EQ(0, pk.input(cat({kSc4, idr}), 1));
    ASSERT_EQ(3u, sink.out.size());
    // A packet of 1434 leaves 1420 bytes after the RTP header (12) and the two FU bytes. The unit
    // has 2999 bytes behind its NAL header, which is 1420 + 1420 + 159.
    const size_t sizes[] = {1420, 1420, 159};
    // The low five bits repeat the NAL type 5; 0x80 marks the first fragment and 0x40 the last, so
    // the middle one is plain 0x05.
    const uint8_t fuheaders[] = {0x85, 0x05, 0x45};
    size_t off = 1;  // the NAL header is not sent
    for (int i = 0; i < 3; i++) {
        Parsed p = parse(sink.out[i].data);
        ASSERT_EQ(sizes[i] + 2, p.payload.size()) << i;
        EXPECT_EQ(0x7C, p.payload[0]) << i;  // F/NRI of 0x65 (0x60) | 28
        EXPECT_EQ(fuheaders[i], p.payload[1]) << i;
        EXPECT_EQ(i == 2 ? 1u : 0u, p.pkt.rtp.m) << i;
        EXPECT_EQ(0, memcmp(idr.data() + off, p.payload.data() + 2, sizes[i])) << i;
        off += sizes[i];
        EXPECT_LE(sink.out[i].data.size(), 1434u);
    }
    // Starting from 1, the offset reaches 3000 only if the fragments cover the unit without a hole
    // or an overlap.
    EXPECT_EQ(idr.size(), off);
}

TEST(RtpH264, TrailingZerosNeverReachAPacket)
{
    Sink sink;
    Packer pk(rtp_h264_encode(), 1434, 97, 0, &sink);
    Bytes sps = filled(10, 0x67, 4), pps = filled(5, 0x68, 5);
    // Zeros may stand between a unit and the next start code, or at the end of the stream. They
    // belong to no NAL unit, so three zeros before a start code and two at the very end must both
    // be cut off.
    Bytes frame = cat({kSc4, sps, Bytes{0, 0, 0}, kSc4, pps, Bytes{0, 0}});
    ASSERT_EQ(0, pk.input(frame, 0));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(sps, parse(sink.out[0].data).payload);
    EXPECT_EQ(pps, parse(sink.out[1].data).payload);
}

TEST(RtpH264, AllocFailureEndsTheFrameAndIsReported)
{
    Sink sink;
    // The first fragment gets its buffer and the second does not, so the failure falls in the
    // middle of a unit that needs three packets.
    sink.fail_from = 1;
    Packer pk(rtp_h264_encode(), 1434, 97, 0, &sink);
    Bytes idr = filled(3000, 0x65, 1);
    EXPECT_EQ(-12, pk.input(cat({kSc4, idr}), 0));
    EXPECT_EQ(1u, sink.out.size());  // the packet already sent stays sent
    uint16_t seq = 0;
    pk.ops->get_info(pk.p, &seq, nullptr);
    // The sequence number moves only for the packet that was sent. Had the failed one used a
    // number too, a receiver would see a loss that did not happen on the network.
    EXPECT_EQ(1, seq);
    EXPECT_EQ(0, sink.outstanding);
}

TEST(RtpH264, UnpackSingleStapAndFuA)
{
    Sink sink;
    Unpacker up(rtp_h264_decode(), &sink);
    ASSERT_NE(nullptr, up.p);
    Bytes sps = filled(9, 0x67, 1), pps = filled(4, 0x68, 2), sei = filled(20, 0x06, 3), idr = filled(50, 0x65, 4);
    Bytes stap = {0x78};  // NRI 3, type 24
    for (const Bytes *u : {&sps, &pps}) {
        // Each unit in the aggregate is preceded by its size as a 16-bit big-endian number, so a
        // size of 9 is written 00 09.
        stap.push_back((uint8_t)(u->size() >> 8));
        stap.push_back((uint8_t)u->size());
        stap.insert(stap.end(), u->begin(), u->end());
    }
    EXPECT_EQ(1, up.input(rtp(97, 10, 3000, 0, stap)));
    EXPECT_EQ(1, up.input(rtp(97, 11, 3000, 0, sei)));
    // FU-A of the IDR in three pieces
    Bytes f1 = cat({Bytes{0x7C, 0x85}, Bytes(idr.begin() + 1, idr.begin() + 20)});
    // The three fragments cover bytes 1 to 19, 20 to 39 and 40 to 49 of the unit. Byte 0, the NAL
    // header, is left out because the receiver rebuilds it from the two FU bytes.
    Bytes f2 = cat({Bytes{0x7C, 0x05}, Bytes(idr.begin() + 20, idr.begin() + 40)});
    Bytes f3 = cat({Bytes{0x7C, 0x45}, Bytes(idr.begin() + 40, idr.end())});
    EXPECT_EQ(1, up.input(rtp(97, 12, 3000, 0, f1)));
    EXPECT_EQ(1, up.input(rtp(97, 13, 3000, 0, f2)));
    EXPECT_EQ(1, up.input(rtp(97, 14, 3000, 1, f3)));
    // Five packets give four units: two from the aggregate, one single NAL unit and one put
    // together from three fragments. The first two fragments return 1 although nothing is
    // delivered yet.
    ASSERT_EQ(4u, sink.out.size());
    EXPECT_EQ(sps, sink.out[0].data);
    EXPECT_EQ(pps, sink.out[1].data);
    EXPECT_EQ(sei, sink.out[2].data);
    Bytes idr_back = idr;
    idr_back[0] = 0x65;  // (0x7C & 0xE0) | 5
    EXPECT_EQ(idr_back, sink.out[3].data);
    for (auto &o : sink.out) {
        EXPECT_EQ(3000u, o.timestamp);
        EXPECT_EQ(0, o.flags);
    }
}

TEST(RtpH264, StapBAndMtapCarryDonAndTimestampOffsets)
{
    Sink sink;
    Unpacker up(rtp_h264_decode(), &sink);
    Bytes a = filled(5, 0x41, 1), b = filled(7, 0x41, 2);
    // STAP-B: header, DON (2), then units
    Bytes stapb = {0x19, 0x00, 0x05, 0x00, 0x05};
    stapb.insert(stapb.end(), a.begin(), a.end());
    // 0x19 is type 25. The decoding order number 5 is followed by a size of 5; a unit from this
    // packet type takes the timestamp of the RTP header.
    EXPECT_EQ(1, up.input(rtp(97, 1, 100, 0, stapb)));
    // MTAP16: header, DONB (2), units of size, DOND, 16-bit TS offset, NAL
    Bytes mtap16 = {0x1A, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x10};
    mtap16.insert(mtap16.end(), a.begin(), a.end());
    // The second unit has size 7, order difference 1 and offset 0x0100. The size counts the NAL
    // unit alone, without the order and offset bytes in front of it.
    mtap16.insert(mtap16.end(), {0x00, 0x07, 0x01, 0x01, 0x00});
    mtap16.insert(mtap16.end(), b.begin(), b.end());
    EXPECT_EQ(1, up.input(rtp(97, 2, 1000, 0, mtap16)));
    // MTAP24 with a 24-bit offset
    Bytes mtap24 = {0x1B, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00};
    mtap24.insert(mtap24.end(), b.begin(), b.end());
    EXPECT_EQ(1, up.input(rtp(97, 3, 5000, 0, mtap24)));
    ASSERT_EQ(4u, sink.out.size());
    EXPECT_EQ(a, sink.out[0].data);
    EXPECT_EQ(100u, sink.out[0].timestamp);
    EXPECT_EQ(a, sink.out[1].data);
    // An MTAP offset is added to the RTP timestamp unit by unit, so two units of one packet come
    // out with different times, here 1016 and 1256.
    EXPECT_EQ(1000u + 0x10, sink.out[1].timestamp);
    EXPECT_EQ(b, sink.out[2].data);
    EXPECT_EQ(1000u + 0x100, sink.out[2].timestamp);
    EXPECT_EQ(b, sink.out[3].data);
    // The offset bytes 01 00 00 are 65536 and give 70536; reading only 16 of the 24 bits would
    // lose it entirely.
    EXPECT_EQ(5000u + 0x10000, sink.out[3].timestamp);
}

TEST(RtpH264, GapDuringFuADropsTheUnitAndFlagsTheNext)
{
    Sink sink;
    Unpacker up(rtp_h264_decode(), &sink);
    Bytes idr = filled(60, 0x65, 4), p = filled(30, 0x41, 5);
    EXPECT_EQ(1, up.input(rtp(97, 100, 0, 0, cat({Bytes{0x7C, 0x85}, Bytes(idr.begin() + 1, idr.begin() + 20)}))));
    // seq 101 lost
    EXPECT_EQ(-22, up.input(rtp(97, 102, 0, 1, cat({Bytes{0x7C, 0x45}, Bytes(idr.begin() + 40, idr.end())}))));
    // The end fragment arrived, but with 101 missing the unit has a hole, so the part already
    // collected is thrown away and nothing is delivered.
    EXPECT_TRUE(sink.out.empty());
    EXPECT_EQ(1, up.input(rtp(97, 103, 3600, 1, p)));
    ASSERT_EQ(1u, sink.out.size());
    EXPECT_EQ(p, sink.out[0].data);
    // The loss is reported on the next unit that is delivered, since the damaged one does not come
    // out. The flag is used up by this, and the unit after it is back to 0.
    EXPECT_EQ(RTP_PAYLOAD_FLAG_PACKET_LOST, sink.out[0].flags & RTP_PAYLOAD_FLAG_PACKET_LOST);
    EXPECT_EQ(1, up.input(rtp(97, 104, 7200, 1, p)));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(0, sink.out[1].flags);
}

TEST(RtpH264, SequenceWrapIsNotALoss)
{
    Sink sink;
    Unpacker up(rtp_h264_decode(), &sink);
    Bytes p = filled(10, 0x41, 1);
    // The sequence number has 16 bits, so 0 is the successor of 65535. A plain comparison of the
    // two numbers would take this for a gap and set the lost flag.
    EXPECT_EQ(1, up.input(rtp(97, 65535, 0, 1, p)));
    EXPECT_EQ(1, up.input(rtp(97, 0, 1, 1, p)));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(0, sink.out[0].flags);
    EXPECT_EQ(0, sink.out[1].flags);
}

TEST(RtpH264, InvalidPacketsAreRefused)
{
    struct Case {
        const char *name;
        Bytes payload;
    };
    // The low five bits of the first byte choose the layout: 0x18 is type 24, 0x19 is 25, 0x1A is
    // 26, 0x7C is 28 and 0x7D is 29. Aggregates and fragments must not contain another aggregate
    // or fragment, hence the refused inner types 24 and 28 (0x9C is the start bit plus 28). In
    // "stap size past end" the size says 9 while 3 bytes follow.
    const Case cases[] = {
        {"nal type 0", {0x00, 1, 2, 3}},
        {"nal type 31", {0x1F, 1, 2, 3}},
        {"stap size past end", {0x18, 0x00, 0x09, 0x67, 1, 2}},
        {"stap zero size", {0x18, 0x00, 0x00, 0x00, 0x01, 0x67}},
        {"stap unit of type 24", {0x18, 0x00, 0x02, 0x18, 0x01}},
        {"stap-b too short", {0x19, 0x00}},
        {"fu-a too short", {0x7C}},
        {"fu-a start of type 28", {0x7C, 0x9C, 1, 2}},
        {"fu-a start of type 0", {0x7C, 0x80, 1, 2}},
        {"fu-a without a start", {0x7C, 0x05, 1, 2}},
        {"fu-b too short", {0x7D, 0x85, 0x00}},
        {"mtap16 unit past end", {0x1A, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x01, 0x41}},
        {"empty payload", {}},
    };
    for (const Case &c : cases) {
        Sink sink;
        // A new unpacker for each case keeps fragments and sequence numbers of one bad packet from
        // influencing the next result.
        Unpacker up(rtp_h264_decode(), &sink);
        EXPECT_EQ(-22, up.input(rtp(97, 1, 0, 0, c.payload))) << c.name;
        EXPECT_TRUE(sink.out.empty()) << c.name;
    }
    Sink sink;
    Unpacker up(rtp_h264_decode(), &sink);
    // Two bytes are less than an RTP header, so this fails in packet parsing, before any H.264
    // rule applies, with the same error value.
    Bytes junk = {0x80, 0x60};
    EXPECT_EQ(-22, up.input(junk));
}

// ---- H.265 ----

TEST(RtpH265, Idr3000BytesIsThreeFragments)
{
    Sink sink;
    Packer pk(rtp_h265_encode(), 1434, 98, 0, &sink);
    Bytes idr = filled(3000, 0x26, 3);  // type 19 (IDR_W_RADL)
    // The second header byte holds the low layer id bits and the temporal id plus one. filled
    // would leave an arbitrary value there, and 0x01 means layer 0, temporal id 0.
    idr[1] = 0x01;
    ASSERT_EQ(0, pk.input(cat({kSc4, idr}), 90));
    ASSERT_EQ(3u, sink.out.size());
    // Here 15 bytes are used up, 12 of RTP header, 2 of payload header and 1 of FU header, which
    // leaves 1419. Without its two header bytes the unit has 2998 bytes, or 1419 + 1419 + 160.
    const size_t sizes[] = {1419, 1419, 160};
    // The type fills the low six bits, 0x13 for 19, with 0x80 for the start and 0x40 for the end.
    const uint8_t fuheaders[] = {0x93, 0x13, 0x53};
    size_t off = 2;
    for (int i = 0; i < 3; i++) {
        Parsed p = parse(sink.out[i].data);
        ASSERT_EQ(sizes[i] + 3, p.payload.size()) << i;
        // 0x62 is type 49, the fragmentation unit, shifted left by one. The real type travels in
        // the FU header and is put back when the unit is assembled.
        EXPECT_EQ(0x62, p.payload[0]);
        EXPECT_EQ(0x01, p.payload[1]);
        EXPECT_EQ(fuheaders[i], p.payload[2]) << i;
        EXPECT_EQ(i == 2 ? 1u : 0u, p.pkt.rtp.m);
        EXPECT_EQ(0, memcmp(idr.data() + off, p.payload.data() + 3, sizes[i]));
        off += sizes[i];
    }
    EXPECT_EQ(idr.size(), off);

    Sink back;
    Unpacker up(rtp_h265_decode(), &back);
    for (auto &o : sink.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    // All 3000 bytes must match, including the two header bytes that were not sent as data but
    // rebuilt.
    EXPECT_EQ(idr, back.out[0].data);
}

TEST(RtpH265, SingleNalMarkerOnlyForVcl)
{
    Sink sink;
    Packer pk(rtp_h265_encode(), 1434, 98, 0, &sink);
    Bytes vps = filled(20, 0x40, 1), sps = filled(30, 0x42, 2), pps = filled(6, 0x44, 3), slice = filled(100, 0x02, 4);
    // All four units need a valid second header byte, layer 0 and temporal id 0, in place of the
    // filler.
    vps[1] = sps[1] = pps[1] = slice[1] = 0x01;
    ASSERT_EQ(0, pk.input(cat({kSc4, vps, kSc4, sps, kSc4, pps, kSc3, slice}), 0));
    ASSERT_EQ(4u, sink.out.size());
    EXPECT_EQ(0u, parse(sink.out[0].data).pkt.rtp.m);
    EXPECT_EQ(0u, parse(sink.out[1].data).pkt.rtp.m);
    EXPECT_EQ(0u, parse(sink.out[2].data).pkt.rtp.m);
    // The slice is the last unit of the input, and that position decides: in
    // MarkerOnlyOnTheAccessUnitsLastPacket an SEI unit in last place gets the marker. The
    // parameter sets before it have none.
    EXPECT_EQ(1u, parse(sink.out[3].data).pkt.rtp.m);
    EXPECT_EQ(slice, parse(sink.out[3].data).payload);
}

TEST(RtpH265, FragmentsKeepTheTemporalId)
{
    Sink sink;
    // At 600 bytes a fragment holds 585, so the 1998 bytes after the header need four packets.
    Packer pk(rtp_h265_encode(), 600, 98, 0, &sink);
    Bytes unit = filled(2000, 0x02, 5);  // TRAIL_R
    unit[1] = 0x03;                      // temporal id 2
    ASSERT_EQ(0, pk.input(cat({kSc4, unit}), 0));
    Sink back;
    Unpacker up(rtp_h265_decode(), &back);
    for (auto &o : sink.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    // The temporal id sits in the second header byte, which each fragment has to carry along. If
    // the packer wrote a fixed 0x01 there, the unit would come back with 0x01 in place of 0x03.
    EXPECT_EQ(unit, back.out[0].data);
}

TEST(RtpH265, UnpackAggregationPacket)
{
    Sink sink;
    Unpacker up(rtp_h265_decode(), &sink);
    Bytes vps = filled(10, 0x40, 1), sps = filled(12, 0x42, 2);
    vps[1] = sps[1] = 0x01;
    // 0x60 is type 48, the aggregation packet, shifted left by one.
    Bytes ap = {0x60, 0x01};
    for (const Bytes *u : {&vps, &sps}) {
        // The size field has 16 bits; its upper byte can be a constant 0 because both units are
        // shorter than 256 bytes.
        ap.push_back(0);
        ap.push_back((uint8_t)u->size());
        ap.insert(ap.end(), u->begin(), u->end());
    }
    EXPECT_EQ(1, up.input(rtp(98, 1, 10, 0, ap)));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(vps, sink.out[0].data);
    EXPECT_EQ(sps, sink.out[1].data);
}

TEST(RtpH265, InvalidPacketsAreRefused)
{
    struct Case {
        const char *name;
        Bytes payload;
        int result;
    };
    // The second byte 0x00 has a temporal id field of 0, which the standard forbids because the
    // field holds the id plus one; 0x09 is layer 1 with a valid temporal field. 0x64 is type 50
    // and refused, while 0x66 is type 51, which is skipped with 0 and no error. No row delivers a
    // unit.
    const Case cases[] = {
        {"too short", {0x02, 0x01}, -22},
        {"temporal id 0", {0x02, 0x00, 0x10}, -22},
        {"layer id 1", {0x02, 0x09, 0x10}, -22},
        {"ap size past end", {0x60, 0x01, 0x00, 0x09, 0x40, 0x01}, -22},
        {"ap unit of type 48", {0x60, 0x01, 0x00, 0x02, 0x60, 0x01}, -22},
        {"fu without start", {0x62, 0x01, 0x13, 1, 2}, -22},
        {"paci", {0x64, 0x01, 0x00, 0x00}, -22},
        {"type 51 ignored", {0x66, 0x01, 0x00}, 0},
    };
    for (const Case &c : cases) {
        Sink sink;
        Unpacker up(rtp_h265_decode(), &sink);
        EXPECT_EQ(c.result, up.input(rtp(98, 1, 0, 0, c.payload))) << c.name;
        EXPECT_TRUE(sink.out.empty()) << c.name;
    }
}

// ---- frame collector (through MP4V-ES) ----

TEST(RtpPayloadHelper, GapDropsTheFrameInProgressAndFlagsTheNextFrame)
{
    Sink sink;
    Unpacker up(rtp_mp4v_es_decode(), &sink);
    Bytes a = {1, 2, 3}, b = {4, 5}, c = {6, 7, 8, 9};
    // The first packet has no marker and is only collected. The marker on the second closes the
    // frame, and the two payloads are delivered as one.
    EXPECT_EQ(1, up.input(rtp(96, 1, 100, 0, a)));
    EXPECT_EQ(1, up.input(rtp(96, 2, 100, 1, b)));
    ASSERT_EQ(1u, sink.out.size());
    EXPECT_EQ(cat({a, b}), sink.out[0].data);
    EXPECT_EQ(100u, sink.out[0].timestamp);
    EXPECT_EQ(0, sink.out[0].flags);
    // frame 200: first packet lost -> the rest of it is dropped
    EXPECT_EQ(0, up.input(rtp(96, 4, 200, 1, b)));
    // The marker on packet 4 closed the damaged frame, so packet 5 with its new timestamp starts
    // one that is complete again.
    EXPECT_EQ(1, up.input(rtp(96, 5, 300, 0, c)));
    EXPECT_EQ(1, up.input(rtp(96, 6, 300, 1, a)));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(cat({c, a}), sink.out[1].data);
    EXPECT_EQ(300u, sink.out[1].timestamp);
    // The frame itself is whole; the flag tells the receiver that something before it is missing.
    // The next frame has 0 again.
    EXPECT_EQ(RTP_PAYLOAD_FLAG_PACKET_LOST, sink.out[1].flags);
    EXPECT_EQ(1, up.input(rtp(96, 7, 400, 1, a)));
    ASSERT_EQ(3u, sink.out.size());
    EXPECT_EQ(0, sink.out[2].flags);
}

TEST(RtpPayloadHelper, NewTimestampDeliversAFrameWithoutMarker)
{
    Sink sink;
    Unpacker up(rtp_mpeg1or2es_decode(), &sink);
    // MPEG audio: 4-byte header then data; frames end at timestamp changes
    EXPECT_EQ(1, up.input(rtp(14, 1, 10, 0, {0, 0, 0, 0, 0xFF, 0xFB})));
    EXPECT_EQ(1, up.input(rtp(14, 2, 10, 0, {0, 0, 0, 2, 0x90, 0x00})));
    // Neither packet has the marker, so the unpacker cannot know yet that the frame is complete.
    EXPECT_TRUE(sink.out.empty());
    EXPECT_EQ(1, up.input(rtp(14, 3, 20, 0, {0, 0, 0, 0, 0xFF, 0xFB})));
    ASSERT_EQ(1u, sink.out.size());
    // The 4-byte header is taken off each packet; in the second its last two bytes give the offset
    // 2, the amount already sent. The packet with timestamp 20 only triggers the delivery, so the
    // frame keeps its own timestamp 10.
    EXPECT_EQ((Bytes{0xFF, 0xFB, 0x90, 0x00}), sink.out[0].data);
    EXPECT_EQ(10u, sink.out[0].timestamp);
}

// ---- other formats ----

TEST(RtpMpeg4Generic, AdtsFrameOfTwoHundredBytes)
{
    Sink sink;
    Packer pk(rtp_mpeg4_generic_encode(), 1434, 100, 0, &sink);
    Bytes raw = filled(200, 0x21, 7);
    // The ADTS frame length counts the 7 header bytes: 0x19 gives 25 * 8 = 200 and the top three
    // bits of 0xFF add 7, which makes 207 for 200 bytes of data.
    Bytes adts = {0xFF, 0xF1, 0x60, 0x40, 0x19, 0xFF, 0xFC};
    ASSERT_EQ(0, pk.input(cat({adts, raw}), 1024));
    ASSERT_EQ(1u, sink.out.size());
    Parsed p = parse(sink.out[0].data);
    ASSERT_EQ(204u, p.payload.size());
    // 00 10 says that 16 bits of access unit headers follow. The header holds a 13-bit size and 3
    // index bits, so 200 becomes 200 * 8 = 0x0640.
    EXPECT_EQ((Bytes{0x00, 0x10, 0x06, 0x40}), Bytes(p.payload.begin(), p.payload.begin() + 4));
    EXPECT_EQ(raw, Bytes(p.payload.begin() + 4, p.payload.end()));
    EXPECT_EQ(1u, p.pkt.rtp.m);

    Sink back;
    Unpacker up(rtp_mpeg4_generic_decode(), &back);
    EXPECT_EQ(1, up.input(sink.out[0].data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(raw, back.out[0].data);
}

TEST(RtpMpeg4Generic, AdtsWithCrcDropsTheCrcToo)
{
    Sink sink;
    Packer pk(rtp_mpeg4_generic_encode(), 1434, 100, 0, &sink);
    Bytes raw = filled(50, 0x21, 1);
    // 0xF0 in place of 0xF1 announces a 2-byte CRC, so the header is 9 bytes long. The length is
    // 0x07 * 8 + 3 = 59, which is 9 + 50. If only 7 bytes were cut off, the CRC would be sent as
    // audio.
    Bytes adts = {0xFF, 0xF0, 0x60, 0x40, 0x07, 0x7F, 0xFC, 0xAB, 0xCD};  // protection_absent 0
    ASSERT_EQ(0, pk.input(cat({adts, raw}), 0));
    Parsed p = parse(sink.out.at(0).data);
    EXPECT_EQ(raw, Bytes(p.payload.begin() + 4, p.payload.end()));
}

TEST(RtpMpeg4Generic, FragmentedAccessUnitRoundTrips)
{
    Sink sink;
    Packer pk(rtp_mpeg4_generic_encode(), 100, 100, 0, &sink);
    // This input does not begin with the ADTS sync bits, so it is taken as a raw access unit and
    // nothing is cut off in front.
    Bytes raw = filled(500, 0x21, 3);
    ASSERT_EQ(0, pk.input(raw, 2048));
    // 100 - 12 - 4 leaves 84 bytes, so five full packets carry 420 and the sixth the remaining 80.
    ASSERT_EQ(6u, sink.out.size());  // 84 payload bytes per packet
    Sink back;
    Unpacker up(rtp_mpeg4_generic_decode(), &back);
    for (auto &o : sink.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(raw, back.out[0].data);
    EXPECT_EQ(2048u, back.out[0].timestamp);
}

TEST(RtpMpeg4Generic, SeveralAccessUnitsInOnePacket)
{
    Sink sink;
    Unpacker up(rtp_mpeg4_generic_decode(), &sink);
    Bytes a = filled(3, 0x21, 1), b = filled(5, 0x21, 2);
    // 0x0020 is 32 bits, two headers of 16 bits each. 0x0018 is size 3 and 0x0028 is size 5, both
    // shifted left by three; the data of both units follows after the last header.
    Bytes payload = {0x00, 0x20, 0x00, 0x18, 0x00, 0x28};
    payload.insert(payload.end(), a.begin(), a.end());
    payload.insert(payload.end(), b.begin(), b.end());
    EXPECT_EQ(1, up.input(rtp(100, 1, 0, 1, payload)));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(a, sink.out[0].data);
    EXPECT_EQ(b, sink.out[1].data);

    struct Case {
        const char *name;
        Bytes payload;
    };
    // The headers length must not be 0, must be a multiple of 16 bits (0x18 is 24) and must fit
    // the packet (0x40 asks for 8 bytes where 4 follow). In the last row the second unit claims
    // 0x50 / 8 = 10 bytes, but one byte is left after the first.
    const Case bad[] = {
        {"short", {0x00, 0x10, 0x00}},
        {"headers length 0", {0x00, 0x00, 0x00, 0x00}},
        {"odd header bytes", {0x00, 0x18, 0x00, 0x08, 0x00, 1}},
        {"headers past end", {0x00, 0x40, 0x00, 0x08, 0x00, 0x08}},
        {"second au past end", {0x00, 0x20, 0x00, 0x08, 0x00, 0x50, 1, 2}},
    };
    for (const Case &c : bad) {
        Sink s;
        Unpacker u(rtp_mpeg4_generic_decode(), &s);
        EXPECT_EQ(-22, u.input(rtp(100, 1, 0, 1, c.payload))) << c.name;
    }
}

TEST(RtpMp4aLatm, SixHundredBytesInOnePacket)
{
    Sink sink;
    Packer pk(rtp_mp4a_latm_encode(), 1434, 96, 0, &sink);
    Bytes frame = filled(600, 0x21, 3);
    ASSERT_EQ(0, pk.input(frame, 0));
    ASSERT_EQ(1u, sink.out.size());
    Parsed p = parse(sink.out[0].data);
    // The length is written as a run of bytes that are added up, and a byte below 255 ends it: 255
    // + 255 + 90 = 600.
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0x5A}), Bytes(p.payload.begin(), p.payload.begin() + 3));
    EXPECT_EQ(frame, Bytes(p.payload.begin() + 3, p.payload.end()));
    EXPECT_EQ(1u, p.pkt.rtp.m);
    EXPECT_EQ(-22, pk.input(frame, 0));  // same timestamp as the previous frame
    // The timestamp 1 is new, so this refusal comes from the size of 102000 bytes and not from the
    // repeated timestamp of the line before.
    EXPECT_EQ(-22, pk.input(Bytes(102000, 1), 1));

    Sink back;
    Unpacker up(rtp_mp4a_latm_decode(), &back);
    EXPECT_EQ(1, up.input(sink.out[0].data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(frame, back.out[0].data);
}

TEST(RtpMp4aLatm, LongFrameSpansPacketsAndRoundTrips)
{
    Sink sink;
    Packer pk(rtp_mp4a_latm_encode(), 600, 96, 0, &sink);
    Bytes frame = filled(2000, 0x21, 9);
    ASSERT_EQ(0, pk.input(frame, 0));
    // 2000 is 7 * 255 + 215, so 8 length bytes go in front and 2008 bytes are sent. With 588 per
    // packet that takes four, of which only the first begins with the length.
    ASSERT_EQ(4u, sink.out.size());
    Sink back;
    Unpacker up(rtp_mp4a_latm_decode(), &back);
    for (auto &o : sink.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(frame, back.out[0].data);
}

TEST(RtpMp4aLatm, AdtsLengthMustMatch)
{
    Sink sink;
    Packer pk(rtp_mp4a_latm_encode(), 1434, 96, 0, &sink);
    Bytes raw = filled(100, 0x21, 1);
    // The ADTS length counts its own 7 bytes plus the 100 of data.
    int len = 107;
    // The 13 length bits are spread over three bytes: 107 >> 11 is 0, 107 >> 3 is 13, and the low
    // bits 3 go to the top of the next byte as 0x60, beside the fixed 0x1F.
    Bytes adts = {0xFF, 0xF1, 0x60, (uint8_t)(0x40 | ((len >> 11) & 3)), (uint8_t)(len >> 3),
                  (uint8_t)(((len & 7) << 5) | 0x1F), 0xFC};
    ASSERT_EQ(0, pk.input(cat({adts, raw}), 1));
    Bytes sent = parse(sink.out.at(0).data).payload;
    // A length of 100 needs a single length byte, so the data starts at index 1, without the ADTS
    // header.
    EXPECT_EQ(raw, Bytes(sent.begin() + 1, sent.end()));
    // The header still says 107 while 106 bytes are passed. The timestamp is new, so the mismatch
    // alone causes the refusal.
    Bytes shorter = cat({adts, Bytes(raw.begin(), raw.end() - 1)});
    EXPECT_EQ(-22, pk.input(shorter, 2));
}

TEST(RtpTs, WholeTransportPacketsForType33)
{
    Sink sink;
    Packer pk(rtp_ts_encode(), 1434, 33, 0, &sink);
    ASSERT_NE(nullptr, pk.p);
    // 1422 bytes hold seven whole transport packets of 188, or 1316 bytes, and the other three go
    // in a second RTP packet. Filling the first up to 1422 would split a transport packet.
    Bytes ts(188 * 10, 0x47);
    ASSERT_EQ(0, pk.input(ts, 0));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(12u + 1316, sink.out[0].data.size());
    EXPECT_EQ(12u + 188 * 3, sink.out[1].data.size());
    // Unlike the video packers, this one leaves the marker clear on the last packet of an input.
    EXPECT_EQ(0u, parse(sink.out[1].data).pkt.rtp.m);

    Sink s2;
    // 100 - 12 leaves 88 bytes, less than 188, so create refuses the size at once and does not
    // wait for the first input.
    Packer tiny(rtp_ts_encode(), 100, 33, 0, &s2);
    EXPECT_EQ(nullptr, tiny.p);  // not even one transport packet fits
}

TEST(RtpTs, MarkerStartsAFrameOverWithLossFlag)
{
    Sink sink;
    Unpacker up(rtp_ts_decode(), &sink);
    Bytes a(188, 0x47), b(188, 0x48);
    EXPECT_EQ(1, up.input(rtp(33, 1, 10, 0, a)));
    EXPECT_EQ(1, up.input(rtp(33, 2, 10, 0, a)));
    EXPECT_EQ(1, up.input(rtp(33, 3, 10, 1, b)));  // discards what was collected
    EXPECT_EQ(1, up.input(rtp(33, 4, 20, 0, a)));
    ASSERT_EQ(1u, sink.out.size());
    // The packet with timestamp 20 ends the frame of timestamp 10. Only the data from the marker
    // on is left of it, and the flag reports the two packets that were discarded.
    EXPECT_EQ(b, sink.out[0].data);
    EXPECT_EQ(RTP_PAYLOAD_FLAG_PACKET_LOST, sink.out[0].flags);
}

TEST(RtpVp9, OnePacketFrameHasDescriptor0C)
{
    Sink sink;
    Packer pk(rtp_vp9_encode(), 1434, 96, 0, &sink);
    Bytes frame = filled(500, 0x82, 1);
    ASSERT_EQ(0, pk.input(frame, 0));
    ASSERT_EQ(1u, sink.out.size());
    Parsed p = parse(sink.out[0].data);
    // The descriptor is a single byte: 0x08 marks the beginning of the frame and 0x04 its end, and
    // a frame in one packet has both.
    EXPECT_EQ(0x0C, p.payload[0]);
    EXPECT_EQ(1u, p.pkt.rtp.m);

    Sink s3;
    // 212 - 12 - 1 leaves 199 bytes, so 500 is sent as 199 + 199 + 102. The first packet has only
    // the beginning bit, the middle none and the last only the end bit.
    Packer pk3(rtp_vp9_encode(), 212, 96, 0, &s3);
    ASSERT_EQ(0, pk3.input(frame, 0));
    ASSERT_EQ(3u, s3.out.size());  // 199 bytes each
    EXPECT_EQ(0x08, parse(s3.out[0].data).payload[0]);
    EXPECT_EQ(0x00, parse(s3.out[1].data).payload[0]);
    EXPECT_EQ(0x04, parse(s3.out[2].data).payload[0]);
    Sink back;
    Unpacker up(rtp_vp9_decode(), &back);
    for (auto &o : s3.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(frame, back.out[0].data);
}

TEST(RtpVp9, SkipsDescriptorFieldsOfOtherSenders)
{
    Sink sink;
    Unpacker up(rtp_vp9_decode(), &sink);
    // I (15-bit picture id), L (non-flexible: 2 bytes), B, V with Y (1 layer)
    // and G (1 group with 1 reference).
    Bytes p1 = {0xAA, 0x80, 0x01, 0x00, 0x00, 0x18, 0x01, 0x40, 0x00, 0xF0, 0x01, 0x04, 0x01, 0x11, 0x22};
    // 0xA4 has I, L and the end bit, so the descriptor is 5 bytes and one byte of data follows. In
    // p1 the 13 descriptor bytes end just before 0x11: after 0x18 come two sizes of two bytes, the
    // group count, and a group byte 0x04 that announces one reference byte. A wrong count would
    // leave descriptor bytes in the frame.
    Bytes p2 = {0xA4, 0x80, 0x01, 0x00, 0x00, 0x33};
    EXPECT_EQ(1, up.input(rtp(96, 1, 0, 0, p1)));
    EXPECT_EQ(1, up.input(rtp(96, 2, 0, 1, p2)));
    ASSERT_EQ(1u, sink.out.size());
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33}), sink.out[0].data);
    Sink s2;
    Unpacker up2(rtp_vp9_decode(), &s2);
    EXPECT_EQ(-22, up2.input(rtp(96, 1, 0, 1, {0x82, 0x10})));  // scalability structure runs out
}

TEST(RtpVp8, RoundTripAndExtendedDescriptor)
{
    Sink sink;
    // As with VP9, 199 bytes of each packet are data, so 450 is sent as 199 + 199 + 52. Only the
    // first descriptor has the start bit 0x10; the end of the frame is shown by the marker.
    Packer pk(rtp_vp8_encode(), 212, 96, 0, &sink);
    Bytes frame = filled(450, 0x10, 4);
    ASSERT_EQ(0, pk.input(frame, 0));
    ASSERT_EQ(3u, sink.out.size());
    EXPECT_EQ(0x10, parse(sink.out[0].data).payload[0]);
    EXPECT_EQ(0x00, parse(sink.out[1].data).payload[0]);
    EXPECT_EQ(1u, parse(sink.out[2].data).pkt.rtp.m);
    Sink back;
    Unpacker up(rtp_vp8_decode(), &back);
    for (auto &o : sink.out) EXPECT_EQ(1, up.input(o.data));
    ASSERT_EQ(1u, back.out.size());
    EXPECT_EQ(frame, back.out[0].data);

    Sink s2;
    Unpacker up2(rtp_vp8_decode(), &s2);
    // X, I (15-bit id), L, T: 1 + 1 + 2 + 1 + 1 descriptor bytes
    EXPECT_EQ(1, up2.input(rtp(96, 1, 0, 1, {0x90, 0xE0, 0x81, 0x02, 0x03, 0x04, 0xAB})));
    ASSERT_EQ(1u, s2.out.size());
    // The descriptor takes 6 bytes in all, because the top bit of 0x81 extends the picture id to a
    // second byte. Just the last byte is frame data.
    EXPECT_EQ((Bytes{0xAB}), s2.out[0].data);
    // The top bit of 0x81 promises a second picture id byte, but the packet ends there.
    EXPECT_EQ(-22, up2.input(rtp(96, 2, 1, 1, {0x90, 0x80, 0x81})));
}

TEST(RtpMp4vEs, SameTimestampIsRefusedButTheFirstFrameMayHaveZero)
{
    Sink sink;
    Packer pk(rtp_mp4v_es_encode(), 1434, 96, 0, &sink);
    Bytes frame = filled(3000, 0x00, 1);
    // A packer that compared with a stored 0 would refuse this first frame, so having no previous
    // frame must be kept apart from having one at time 0.
    EXPECT_EQ(0, pk.input(frame, 0));
    EXPECT_EQ(3u, sink.out.size());
    EXPECT_EQ(-22, pk.input(frame, 0));
    // The refused frame sent nothing: the count is still the 3 packets of the first, with 1422,
    // 1422 and 156 bytes.
    EXPECT_EQ(3u, sink.out.size());
    EXPECT_EQ(1u, parse(sink.out[2].data).pkt.rtp.m);
    EXPECT_EQ(0u, parse(sink.out[1].data).pkt.rtp.m);
}

TEST(RtpMpeg2Video, SequenceGopAndPictureInOnePacket)
{
    Sink sink;
    Packer pk(rtp_mpeg1or2es_encode(), 1434, 32, 0, &sink);
    ASSERT_NE(nullptr, pk.p);
    Bytes seqh = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    Bytes gop = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};
    // picture: temporal reference 5, type I (1)
    Bytes pic = {0, 0, 1, 0x00, 0x01, 0x4F, 0xFF, 0xF8, 0x00};
    Bytes slice = cat({Bytes{0, 0, 1, 0x01}, filled(100, 0x12, 3)});
    ASSERT_EQ(0, pk.input(cat({seqh, gop, pic, slice}), 0));
    ASSERT_EQ(1u, sink.out.size());
    Parsed p = parse(sink.out[0].data);
    EXPECT_EQ(1u, p.pkt.rtp.m);
    EXPECT_EQ(0x00, p.payload[0]);
    // The temporal reference is the ten bits after the picture start code: 0x01 and the top two
    // bits of 0x4F give 5. The next three bits, 001, are the picture type.
    EXPECT_EQ(0x05, p.payload[1]);
    EXPECT_EQ(0x20 | 0x10 | 0x08 | 0x01, p.payload[2]);
    EXPECT_EQ(0x00, p.payload[3]);

    Sink back;
    Unpacker up(rtp_mpeg1or2es_decode(), &back);
    EXPECT_EQ(1, up.input(sink.out[0].data));
    ASSERT_EQ(1u, back.out.size());
    // Sequence header, GOP and picture header travel as ordinary data after the 4-byte payload
    // header, so the frame comes back with its start codes in place.
    EXPECT_EQ(cat({seqh, gop, pic, slice}), back.out[0].data);
}

TEST(RtpMpeg2Video, LargeFrameIsCutAtStartCodesAndFragmented)
{
    Sink sink;
    Packer pk(rtp_mpeg1or2es_encode(), 200, 32, 0, &sink);
    // B picture: TR 3, type 3, forward full-pel 1 f-code 2, backward full-pel 0 f-code 3
    Bytes pic = {0, 0, 1, 0x00, 0x00, 0xDF, 0xFF, 0xFD, 0x18};
    Bytes s1 = cat({Bytes{0, 0, 1, 0x01}, filled(60, 0x12, 3)});
    Bytes s2 = cat({Bytes{0, 0, 1, 0x02}, filled(60, 0x12, 4)});
    Bytes s3 = cat({Bytes{0, 0, 1, 0x03}, filled(400, 0x12, 5)});
    Bytes frame = cat({pic, s1, s2, s3});
    ASSERT_EQ(0, pk.input(frame, 0));
    // step 1: picture + s1 + s2 (137 <= 184); step 2: s3 (404) in 3 pieces
    ASSERT_EQ(4u, sink.out.size());
    // Collects the data without the 4-byte payload headers, to show that the cuts lost, repeated
    // and reordered nothing.
    Bytes joined;
    for (size_t i = 0; i < sink.out.size(); i++) {
        Parsed p = parse(sink.out[i].data);
        EXPECT_LE(sink.out[i].data.size(), 200u);
        EXPECT_EQ(0x00, p.payload[0]);
        EXPECT_EQ(0x03, p.payload[1]) << i;
        EXPECT_EQ(3, p.payload[2] & 0x07) << i;
        // The motion byte is derived from the picture header and repeated in each packet: backward
        // f-code 3 in the upper half (0x30), the forward full-pel bit 0x08 and forward f-code 2. A
        // receiver can therefore use a packet even if the one with the picture header was lost.
        EXPECT_EQ(0x30 | 0x08 | 0x02, p.payload[3]) << i;
        EXPECT_EQ(i == 3 ? 1u : 0u, p.pkt.rtp.m) << i;
        joined.insert(joined.end(), p.payload.begin() + 4, p.payload.end());
    }
    // The first packet holds two whole slices and has both bits. The third slice, 404 bytes, is
    // sent as 184 + 184 + 36, so its begin bit and end bit are in different packets and the middle
    // one has neither.
    EXPECT_EQ(0x18, parse(sink.out[0].data).payload[2] & 0x18);  // B and E
    EXPECT_EQ(0x10, parse(sink.out[1].data).payload[2] & 0x18);  // B
    EXPECT_EQ(0x00, parse(sink.out[2].data).payload[2] & 0x18);
    EXPECT_EQ(0x08, parse(sink.out[3].data).payload[2] & 0x18);  // E
    EXPECT_EQ(frame, joined);
}

TEST(RtpMpegAudio, MarkerOnlyOnTheVeryFirstPacketAndOffsets)
{
    Sink sink;
    Packer pk(rtp_mpeg1or2es_encode(), 112, 14, 0, &sink);
    Bytes frame = filled(250, 0xFF, 2);
    ASSERT_EQ(0, pk.input(frame, 0));
    ASSERT_EQ(0, pk.input(frame, 1152));
    // 112 - 12 - 4 leaves 96 bytes, so each frame of 250 is sent as 96 + 96 + 58.
    ASSERT_EQ(6u, sink.out.size());  // 96 payload bytes each
    const int offsets[] = {0, 96, 192};
    for (size_t i = 0; i < sink.out.size(); i++) {
        Parsed p = parse(sink.out[i].data);
        // Packet 3 starts the second frame and still has no marker: for audio the bit marks the
        // start of the stream and not a frame boundary.
        EXPECT_EQ(i == 0 ? 1u : 0u, p.pkt.rtp.m) << i;
        // The last two bytes of the payload header are the big-endian position of the data in its
        // frame, which starts again at 0 for the second frame.
        EXPECT_EQ(offsets[i % 3], (p.payload[2] << 8) | p.payload[3]) << i;
    }
    Sink s2;
    // This packer serves audio as 14 and video as 32 and chooses the layout by the number, so a
    // dynamic type such as 96 gives null.
    Packer bad(rtp_mpeg1or2es_encode(), 1434, 96, 0, &s2);
    EXPECT_EQ(nullptr, bad.p);
}

TEST(RtpCommon, EveryPacketIsAFrame)
{
    Sink sink;
    Unpacker up(rtp_common_decode(), &sink);
    Bytes a(160, 0xD5);
    EXPECT_EQ(1, up.input(rtp(8, 1, 0, 0, a)));
    // The sequence number jumps from 1 to 5, yet the packet is delivered, since no frame depends
    // on its neighbours here. An empty payload is refused and adds no entry to the sink.
    EXPECT_EQ(1, up.input(rtp(8, 5, 160, 0, a)));
    EXPECT_EQ(-22, up.input(rtp(8, 6, 320, 0, {})));
    ASSERT_EQ(2u, sink.out.size());
    EXPECT_EQ(160u, sink.out[1].timestamp);
}

TEST(RtpPackers, AllocFailureIsANegativeResult)
{
    // The MPEG-1/2 packer is not in the list because it cannot be created with type 96; H.264 has
    // an allocation test of its own.
    const rtp_payload_encode_t *tables[] = {rtp_common_encode(), rtp_ts_encode(),      rtp_mp4v_es_encode(),
                                            rtp_vp8_encode(),    rtp_vp9_encode(),     rtp_mpeg4_generic_encode(),
                                            rtp_mp4a_latm_encode(), rtp_h265_encode()};
    for (const rtp_payload_encode_t *t : tables) {
        Sink sink;
        sink.fail_from = 0;
        Packer pk(t, 1434, 96, 0, &sink);
        ASSERT_NE(nullptr, pk.p);
        Bytes frame = cat({kSc4, filled(100, 0x02, 1)});
        // Index 5 is the second byte of the unit, after the 4-byte start code and 0x02. With 0x01
        // the input is a valid H.265 unit, and the other packers in the table take the same bytes
        // as plain data.
        frame[5] = 0x01;
        EXPECT_EQ(-12, pk.input(frame, 1));
        // The very first allocation fails, so the packet callback must not have run at all.
        EXPECT_TRUE(sink.out.empty());
    }
}

}  // namespace

// A packer's input is one access unit: only its last packet carries the
// marker bit, however many slices (or fragments) the picture has, so that a
// receiver that ends pictures on the marker gets every slice in one frame.
TEST(RtpVideoPackers, MarkerOnlyOnTheAccessUnitsLastPacket)
{
    Bytes h264_sps = filled(12, 0x67, 1), h264_pps = filled(4, 0x68, 2);
    Bytes h264_idr_a = filled(300, 0x65, 3), h264_idr_b = filled(3000, 0x65, 4), h264_p = filled(200, 0x41, 5);
    h264_idr_b[1] = 0x20;  // first_mb_in_slice not 0: a second slice of the picture
    Bytes h265_slice_a = filled(300, 0x02, 6), h265_slice_b = filled(3000, 0x02, 7), h265_sei = filled(9, 0x4E, 8);
    h265_slice_a[1] = h265_slice_b[1] = h265_sei[1] = 0x01;
    h265_slice_b[2] = 0x00;  // first_slice_segment_in_pic_flag 0
    const struct {
        const char *name;
        int pt;
        const char *encoding;
        Bytes frame;
        // Expected packets: in the first row two parameter sets, one single slice and three
        // fragments make 6; in the third one single slice and three fragments make 4. In the last
        // row the SEI unit comes after the slice and takes the marker.
        size_t packets;
    } cases[] = {
        {"H.264 key picture of two slices, the second fragmented", 97, "H264",
         cat({kSc4, h264_sps, kSc4, h264_pps, kSc4, h264_idr_a, kSc3, h264_idr_b}), 6},
        {"H.264 three slices in single packets", 97, "H264", cat({kSc4, h264_p, kSc4, h264_p, kSc3, h264_p}), 3},
        {"H.265 two slice segments, the second fragmented", 98, "H265",
         cat({kSc4, h265_slice_a, kSc4, h265_slice_b}), 4},
        {"H.265 picture with a suffix SEI last", 98, "H265", cat({kSc4, h265_slice_a, kSc4, h265_sei}), 2},
    };
    for (const auto &c : cases) {
        Sink sink;
        rtp_payload_t h = sink.handler();
        rtp_payload_delegate_t *enc = rtp_payload_encode_create(c.pt, c.encoding, 1, 5, &h, &sink);
        ASSERT_NE(nullptr, enc) << c.name;
        ASSERT_EQ(0, rtp_payload_encode_input(enc, c.frame.data(), (int)c.frame.size(), 3600)) << c.name;
        // Destroyed before the packet count is asserted, because a failing ASSERT leaves the test
        // at once and would leak the packer.
        rtp_payload_encode_destroy(enc);
        ASSERT_EQ(c.packets, sink.out.size()) << c.name;
        for (size_t i = 0; i < sink.out.size(); i++)
            EXPECT_EQ(i + 1 == sink.out.size() ? 1u : 0u, parse(sink.out[i].data).pkt.rtp.m) << c.name << ", packet " << i;
    }
}

// The reassembly cap is data handed to each unpacker: a unit above it is
// dropped as lost, one below it is delivered, for the NAL unpackers and the
// framed (TS) one alike; two unpackers keep their own caps.
TEST(RtpUnpackers, ReassemblyCapIsASetting)
{
    const struct {
        const char *name;
        // Functions and not tables are stored; each is called when a packer or unpacker is built.
        const rtp_payload_encode_t *(*encoder)();
        const rtp_payload_decode_t *(*decoder)();
        int pt;
        uint8_t first;
    } formats[] = {
        {"H.264 FU-A", rtp_h264_encode, rtp_h264_decode, 97, 0x65},
        {"H.265 FU", rtp_h265_encode, rtp_h265_decode, 98, 0x26},
        {"MPEG-2 TS", rtp_ts_encode, rtp_ts_decode, 33, 0x47},
    };
    // The first two rows keep the cap and change the unit, the last keeps the larger unit and
    // raises the cap. So it is the relation of the two that decides, and neither size alone.
    const struct {
        int cap;
        size_t unit;
        bool delivered;
    } sizes[] = {{64 * 1024, 100 * 1024, false}, {64 * 1024, 60 * 1024, true}, {256 * 1024, 100 * 1024, true}};
    for (const auto &f : formats) {
        for (const auto &s : sizes) {
            Sink packets;
            Packer pk(f.encoder(), 1434, f.pt, 1, &packets);
            Bytes unit = filled(s.unit, f.first, 5);
            if (f.pt == 98) unit[1] = 0x01;
            // Transport stream data has no start codes, so it is passed bare, while the NAL
            // packers need one to find the unit.
            ASSERT_EQ(0, pk.input(f.pt == 33 ? unit : cat({kSc4, unit}), 1000));
            // The TS unpacker ends a frame on the next timestamp.
            ASSERT_EQ(0, pk.input(f.pt == 33 ? filled(188, 0x47, 1) : cat({kSc4, filled(10, 0x41, 1)}), 4600));
            Sink back, uncapped;
            Unpacker up(f.decoder(), &back, s.cap);
            // Fed the same packets without a cap of its own. It must deliver the unit in all rows,
            // which shows both that the packets are good and that the cap of the first unpacker
            // does not leak into this one.
            Unpacker other(f.decoder(), &uncapped);
            for (auto &o : packets.out) {
                // The results are not checked, as only the frames that come out count here.
                up.input(o.data);
                other.input(o.data);
            }
            bool found = false;
            // Searches all frames by size, because the short second unit may come out as well; it
            // is far below s.unit and cannot be mistaken for the big one.
            for (const auto &b : back.out) found = found || b.data.size() >= s.unit;
            EXPECT_EQ(s.delivered, found) << f.name << ", cap " << s.cap << ", unit " << s.unit;
            bool found_uncapped = false;
            for (const auto &b : uncapped.out) found_uncapped = found_uncapped || b.data.size() >= s.unit;
            EXPECT_TRUE(found_uncapped) << f.name << ", default cap, unit " << s.unit;
        }
    }
    rtp_payload_t h{};
    // A zeroed handler has max_frame 0, which stands for the default of 16 MiB.
    EXPECT_EQ(16 * 1024 * 1024, rtp_payload_max_frame(&h));
    h.max_frame = 10;
    // A cap below 64 KiB is raised to that floor, so 10 does not make the unpacker useless; 300
    // KiB lies above it and is kept.
    EXPECT_EQ(64 * 1024, rtp_payload_max_frame(&h));
    h.max_frame = 300 * 1024;
    EXPECT_EQ(300 * 1024, rtp_payload_max_frame(&h));
}

// RTP packers and unpackers on real media made by ffmpeg: H.264 (single NAL
// units, STAP-A, FU-A), H.265 (single NAL units, FU), AAC (mpeg4-generic and
// MP4A-LATM) and G.711 round-trip byte for byte; ffmpeg's own RTP packetiser,
// received on a UDP socket, is depacketised by ours into the source's NAL
// units, AAC access units and G.711 samples, and its RTCP sender reports are
// read back by our RTCP session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_time.h"
#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qorv::test::MediaFrame;

// In packer output, data is a whole RTP packet with its header, which is why the mode counters
// below look at byte 12. In unpacker output, it is the bare payload unit.
struct Unit {
    Bytes data;
    uint32_t timestamp;
    int flags;
};

// Records packets (packer side) or units (unpacker side).
struct Sink {
    std::vector<Unit> out;
    // The library obtains and returns its buffers through this pair, so the two must stay matched
    // as malloc and free. Neither uses the param pointer.
    static void *alloc(void *, int bytes) { return malloc((size_t)bytes); }
    static void release(void *, void *p) { free(p); }
    // Static because the handler table holds plain function pointers; the Sink arrives through
    // param, so every create call must pass the address of the same Sink as its last argument. The
    // bytes are copied into out, so a recorded unit does not depend on the caller's buffer.
    static int packet(void *param, const void *data, int bytes, uint32_t ts, int flags)
    {
        ((Sink *)param)->out.push_back({Bytes((const uint8_t *)data, (const uint8_t *)data + bytes), ts, flags});
        return 0;
    }
    // The initializer is positional: allocate, free, packet, in the order rtp_payload_t declares
    // them.
    rtp_payload_t handler() { return rtp_payload_t{alloc, release, packet}; }
};

// A NAL unit never ends in a zero byte, so zeros at the end belong to padding or to the next start
// code. An input of zeros only gives an empty result.
Bytes strip_trailing_zeros(const uint8_t *p, size_t n)
{
    while (n > 0 && p[n - 1] == 0) n--;
    return Bytes(p, p + n);
}

// NAL units of an Annex-B buffer (3- and 4-byte start codes), without start
// codes and trailing zeros.
std::vector<Bytes> annexb_units(const Bytes &es)
{
    // Scans for 00 00 01 and cuts at each match. For 00 00 00 01 67 42 00 00 01 68 the matches are
    // at 1 and 6, and the units are {67 42} and {68}. A 4-byte start code matches at its second
    // zero, so its first zero lands at the end of the unit before it and is stripped there.
    std::vector<Bytes> units;
    // npos means that no start code has been seen yet, so bytes ahead of the first one are dropped
    // instead of becoming a unit.
    size_t i = 0, start = std::string::npos;
    auto flush = [&](size_t end) {
        if (start != std::string::npos && end > start) {
            Bytes u = strip_trailing_zeros(es.data() + start, end - start);
            if (!u.empty()) units.push_back(u);
        }
    };
    // Written as an addition because size() is unsigned: es.size() - 3 would wrap to a huge bound
    // for a buffer shorter than three bytes.
    while (i + 3 <= es.size()) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            flush(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    // The last unit has no start code after it, so the end of the buffer closes it.
    flush(es.size());
    return units;
}

// The type is in the low five bits of the one-byte header. The unit must not be empty, which
// annexb_units ensures by dropping empty ones.
int h264_type(const Bytes &u) { return u[0] & 0x1F; }
// H.265 has a two-byte header with the type in bits 1 to 6 of the first byte: 0x40 gives 32, a
// VPS, and 0x46 gives 35, an access unit delimiter.
int h265_type(const Bytes &u) { return (u[0] >> 1) & 0x3F; }

// H.265 access units: a new one starts at a VPS, SPS, PPS, AUD or prefix SEI,
// or at a slice with first_slice_segment_in_pic_flag, once the current unit
// already holds a slice.
std::vector<Bytes> h265_access_units(const Bytes &es)
{
    std::vector<Bytes> aus;
    Bytes cur;
    bool has_vcl = false;
    for (const Bytes &u : annexb_units(es)) {
        int type = h265_type(u);
        // Types 0 to 31 are the slice data types; parameter sets, delimiters and SEI come after
        // them.
        bool vcl = type < 32;
        // 32 to 35 are VPS, SPS, PPS and AUD, and 39 is the prefix SEI. Byte 2 is the first after
        // the two-byte header, and its top bit is first_slice_segment_in_pic_flag, so further
        // slices of the same picture do not count as a start.
        bool starts = (type >= 32 && type <= 35) || type == 39 || (vcl && u.size() > 2 && (u[2] & 0x80));
        // Requiring a slice first keeps the leading units with their picture: VPS, SPS, PPS,
        // slice, slice of the next picture gives two access units, the first with four units.
        // Without has_vcl each parameter set would become an access unit of its own.
        if (starts && has_vcl) {
            aus.push_back(cur);
            cur.clear();
            has_vcl = false;
        }
        // Each unit gets a 4-byte start code whatever the source had, so compare the units and not
        // the raw bytes with the source.
        cur.insert(cur.end(), {0, 0, 0, 1});
        cur.insert(cur.end(), u.begin(), u.end());
        has_vcl = has_vcl || vcl;
    }
    if (!cur.empty()) aus.push_back(cur);
    return aus;
}

// Packs every frame with the table's packer at the given packet size and
// returns the packets; the payload type's low 7 bits are kept.
std::vector<Unit> pack_all(const rtp_payload_encode_t *enc, int size, int pt, const std::vector<Bytes> &frames,
                           uint32_t ts_step)
{
    Sink sink;
    rtp_payload_t h = sink.handler();
    // The first sequence number is 1000, which the H.264 round trip checks packet by packet. The
    // size limit covers the RTP header too. The handler and the sink are locals, so the packer has
    // to be destroyed before this function returns.
    void *packer = enc->create(size, (uint8_t)pt, 1000, 0x5151, &h, &sink);
    EXPECT_NE(nullptr, packer);
    // The EXPECT above records the failure and this returns by hand, since the ASSERT macros work
    // only in functions that return void.
    if (packer == nullptr) return {};
    uint32_t ts = 0;
    for (const Bytes &f : frames) {
        EXPECT_EQ(0, enc->input(packer, f.data(), (int)f.size(), ts));
        // All packets of a frame share one timestamp and the next frame gets a new one;
        // group_by_timestamp relies on this to find the frames again. A step of 3600 is 25 frames
        // per second on a 90 kHz clock, and 1024 is one AAC frame on a clock that counts samples.
        ts += ts_step;
    }
    enc->destroy(packer);
    return sink.out;
}

// Feeds the packets in order to one new unpacker and counts in failures the inputs that did not
// return 1. If no unpacker can be created, failures is left as the caller set it.
std::vector<Unit> unpack_all(const rtp_payload_decode_t *dec, const std::vector<Unit> &packets, int *failures)
{
    Sink sink;
    rtp_payload_t h = sink.handler();
    void *unpacker = dec->create(&h, &sink);
    EXPECT_NE(nullptr, unpacker);
    if (unpacker == nullptr) return {};
    *failures = 0;
    for (const Unit &p : packets)
        if (dec->input(unpacker, p.data.data(), (int)p.data.size()) != 1) ++*failures;
    dec->destroy(unpacker);
    return sink.out;
}

std::vector<Bytes> frame_bytes(const std::vector<MediaFrame> &frames)
{
    std::vector<Bytes> out;
    for (const MediaFrame &f : frames) out.push_back(f.data);
    return out;
}

// Groups units by timestamp, each group as its list of units.
std::vector<std::vector<Bytes>> group_by_timestamp(const std::vector<Unit> &units)
{
    // Compares each unit only with the one before it, so a group is a run of equal timestamps: 0,
    // 0, 3600 gives groups of two and one. A timestamp that comes back after another would open a
    // new group.
    std::vector<std::vector<Bytes>> groups;
    for (size_t i = 0; i < units.size(); i++) {
        if (i == 0 || units[i].timestamp != units[i - 1].timestamp) groups.emplace_back();
        groups.back().push_back(units[i].data);
    }
    return groups;
}

// Counts packets by payload structure, so that a test can show that its media and packet size
// really exercised a mode. Types outside the known ranges are not counted.
struct PacketKinds {
    int single = 0, aggregate = 0, fragment = 0;
};

PacketKinds h264_kinds(const std::vector<Unit> &packets)
{
    PacketKinds k;
    for (const Unit &p : packets) {
        // Byte 12 is the first payload byte only while the RTP header has no CSRC list and no
        // extension. Types 1 to 23 are single NAL units, 24 is STAP-A and 28 is FU-A; the type of
        // a fragmented unit itself is in the byte after.
        int t = p.data[12] & 0x1F;
        if (t >= 1 && t <= 23) k.single++;
        if (t == 24) k.aggregate++;
        if (t == 28) k.fragment++;
    }
    return k;
}

PacketKinds h265_kinds(const std::vector<Unit> &packets)
{
    PacketKinds k;
    for (const Unit &p : packets) {
        // The same byte read as an H.265 payload header: 48 is an aggregation packet and 49 a
        // fragmentation unit, so a first byte of 0x62 counts as a fragment.
        int t = (p.data[12] >> 1) & 0x3F;
        if (t < 48) k.single++;
        if (t == 48) k.aggregate++;
        if (t == 49) k.fragment++;
    }
    return k;
}

// ---------------------------------------------------------------- H.264

class RtpH264Media : public ::testing::Test {
protected:
    void SetUp() override
    {
        frames = &qorv::test::h264_frames();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use frames
        // without checking it.
        ASSERT_FALSE(frames->empty()) << "ffmpeg could not make the H.264 test media";
    }
    const std::vector<MediaFrame> *frames = nullptr;
};

TEST_F(RtpH264Media, RoundTripAtPacketSizesThatForceEachMode)
{
    struct Case {
        int size;
        bool expect_single;
        bool expect_fu;
    };
    // 1434: small units single, key frames fragmented; 160: nearly all
    // fragmented; 2048 (the largest the RTSP side asks for) with more single.
    const Case cases[] = {{1434, true, true}, {160, true, true}, {2048, true, true}};
    std::vector<Bytes> input = frame_bytes(*frames);
    for (const Case &c : cases) {
        std::vector<Unit> packets = pack_all(rtp_h264_encode(), c.size, 97, input, 3600);
        PacketKinds kinds = h264_kinds(packets);
        if (c.expect_single) {
            EXPECT_GT(kinds.single, 0) << c.size;
        }
        if (c.expect_fu) {
            EXPECT_GT(kinds.fragment, 0) << c.size;
        }
        for (size_t i = 0; i < packets.size(); i++) {
            ASSERT_LE(packets[i].data.size(), (size_t)c.size);
            rtp_packet_t pkt;
            ASSERT_EQ(0, rtp_packet_deserialize(&pkt, packets[i].data.data(), (int)packets[i].data.size()));
            // The cast lets the expected number wrap at 65536 as the 16-bit header field does.
            EXPECT_EQ((uint16_t)(1000 + i), pkt.rtp.seq);
        }
        int failures = 0;
        std::vector<Unit> units = unpack_all(rtp_h264_decode(), packets, &failures);
        EXPECT_EQ(0, failures) << c.size;
        auto groups = group_by_timestamp(units);
        ASSERT_EQ(frames->size(), groups.size()) << c.size;
        // Comparing unit lists per frame also catches a unit that is intact but was delivered
        // under a neighbouring frame's timestamp.
        for (size_t f = 0; f < frames->size(); f++)
            ASSERT_EQ(annexb_units((*frames)[f].data), groups[f]) << "frame " << f << " size " << c.size;
        // Units carry their frame's RTP timestamp, in frame order.
        uint32_t frame_index = 0;
        for (size_t i = 0; i < units.size(); i++) {
            // Counts the timestamp changes and so recovers the frame number: units stamped 0, 0,
            // 3600 belong to frames 0, 0 and 1, and the third must carry 1 * 3600.
            if (i > 0 && units[i].timestamp != units[i - 1].timestamp) frame_index++;
            EXPECT_EQ(frame_index * 3600, units[i].timestamp);
        }
        // Nothing was dropped, so no unit may carry a flag, the packet-lost flag included.
        for (const Unit &u : units) EXPECT_EQ(0, u.flags);
    }
}

TEST_F(RtpH264Media, StapAOfRealParameterSetsUnpacksToTheSameUnits)
{
    // What an aggregating sender does: every key frame's SPS, PPS and SEI in
    // one STAP-A, the rest as single NAL units or FU-A.
    Sink sink;
    rtp_payload_t h = sink.handler();
    void *packer = rtp_h264_encode()->create(1434, 96, 0, 1, &h, &sink);
    std::vector<Unit> packets;
    uint16_t seq = 0;
    uint32_t ts = 0;
    int staps = 0;
    for (const MediaFrame &f : *frames) {
        std::vector<Bytes> units = annexb_units(f.data);
        // 0x78 is the STAP-A header byte: the highest NRI value, 3, in bits 5 and 6, and type 24
        // in the low five bits.
        Bytes stap = {0x78};
        Bytes rest;
        for (const Bytes &u : units) {
            int t = h264_type(u);
            // SPS, PPS and SEI go into the aggregate. Everything else, an access unit delimiter
            // included, goes to rest in its old order.
            if (t == 7 || t == 8 || t == 6) {
                // Each unit inside a STAP-A follows its length as a 16-bit big-endian number. A
                // 300-byte unit is preceded by 01 2C.
                stap.push_back((uint8_t)(u.size() >> 8));
                stap.push_back((uint8_t)u.size());
                stap.insert(stap.end(), u.begin(), u.end());
            } else {
                rest.insert(rest.end(), {0, 0, 0, 1});
                rest.insert(rest.end(), u.begin(), u.end());
            }
        }
        // The vector starts with its header byte, so a size above one means that at least one unit
        // was added. Frames without parameter sets or SEI get no STAP-A.
        if (stap.size() > 1) {
            Bytes b(12 + stap.size());
            rtp_packet_t pkt;
            // Clearing the struct leaves padding, extension and CSRC count at zero, so the header
            // takes exactly the 12 bytes that b allows for it.
            memset(&pkt, 0, sizeof(pkt));
            pkt.rtp.v = 2;
            pkt.rtp.pt = 96;
            pkt.rtp.seq = seq++;
            pkt.rtp.timestamp = ts;
            pkt.payload = stap.data();
            pkt.payloadlen = (int)stap.size();
            ASSERT_EQ((int)b.size(), rtp_packet_serialize(&pkt, b.data(), (int)b.size()));
            packets.push_back({b, ts, 0});
            staps++;
        }
        // The rest through our packer, renumbered to follow the STAP-A.
        sink.out.clear();
        // The same ts as the STAP-A, so that the unpacked units of both fall into one timestamp
        // group.
        ASSERT_EQ(0, rtp_h264_encode()->input(packer, rest.data(), (int)rest.size(), ts));
        for (Unit &u : sink.out) {
            // Bytes 2 and 3 of the RTP header are the sequence number. The packer knows nothing of
            // the STAP-A packets put in between, so its own numbers would show gaps or repeats to
            // the unpacker. With one STAP-A as 0, the packets after it become 1, 2 and so on.
            u.data[2] = (uint8_t)(seq >> 8);
            u.data[3] = (uint8_t)seq;
            seq++;
            packets.push_back(u);
        }
        ts += 3600;
    }
    rtp_h264_encode()->destroy(packer);
    ASSERT_GT(staps, 0);

    int failures = 0;
    std::vector<Unit> units = unpack_all(rtp_h264_decode(), packets, &failures);
    EXPECT_EQ(0, failures);
    auto groups = group_by_timestamp(units);
    ASSERT_EQ(frames->size(), groups.size());
    for (size_t f = 0; f < frames->size(); f++) {
        // The aggregate is sent ahead of the rest, so the expected order is not the source order:
        // delimiter, SPS, PPS, slice comes back as SPS, PPS, delimiter, slice. Within each of the
        // two lists the source order holds.
        std::vector<Bytes> expect, others;
        for (const Bytes &u : annexb_units((*frames)[f].data)) {
            int t = h264_type(u);
            (t == 7 || t == 8 || t == 6 ? expect : others).push_back(u);
        }
        expect.insert(expect.end(), others.begin(), others.end());
        EXPECT_EQ(expect, groups[f]) << "frame " << f;
    }
}

TEST_F(RtpH264Media, LostPacketsDropOnlyTheBrokenUnits)
{
    std::vector<Unit> packets = pack_all(rtp_h264_encode(), 400, 97, frame_bytes(*frames), 3600);
    // Drop every 37th packet.
    std::vector<Unit> kept;
    // Drops packets 5, 42, 79 and so on. The first packet is kept, and the losses are far enough
    // apart that each is a gap of its own.
    for (size_t i = 0; i < packets.size(); i++)
        if (i % 37 != 5) kept.push_back(packets[i]);
    int failures = 0;
    std::vector<Unit> units = unpack_all(rtp_h264_decode(), kept, &failures);
    EXPECT_GT(failures, 0);
    // Every unit delivered is a real unit of its frame, and the first one
    // after each loss says so.
    std::map<uint32_t, std::vector<Bytes>> source;
    // Keyed by the timestamps that pack_all gives out, frame number times 3600.
    for (size_t f = 0; f < frames->size(); f++) source[(uint32_t)(f * 3600)] = annexb_units((*frames)[f].data);
    int flagged = 0;
    for (const Unit &u : units) {
        // A timestamp that no frame had creates an empty list here, and the search below then
        // fails, so an invented timestamp is caught as well as a damaged unit.
        const auto &cands = source[u.timestamp];
        EXPECT_NE(cands.end(), std::find(cands.begin(), cands.end(), u.data));
        if (u.flags & RTP_PAYLOAD_FLAG_PACKET_LOST) flagged++;
    }
    EXPECT_GT(flagged, 0);
    // Each dropped packet makes one gap, and a gap may mark at most one unit, so there cannot be
    // more flagged units than dropped packets.
    EXPECT_LE(flagged, (int)(packets.size() - kept.size()));
}

// ---------------------------------------------------------------- H.265

class RtpH265Media : public ::testing::Test {
protected:
    // Encodes once for the whole suite: two seconds at 25 frames per second, about 50 pictures. On
    // failure es stays empty, and SetUp then fails each test with a message.
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("rtp_h265");
        path = dir->file("x.hevc");
        std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=640x360:rate=25 "
                          "-t 2 -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 -f hevc '" +
                          path + "' </dev/null";
        if (qorv::test::run_command(cmd) == 0) {
            std::string s = qorv::test::read_file(path);
            es.assign(s.begin(), s.end());
        }
    }
    static void TearDownTestSuite()
    {
        // Deleted only after the last test of the suite, because some tests hand the file at path
        // to ffmpeg again.
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(es.empty()) << "ffmpeg could not make the H.265 test media"; }

    static qorv::test::TempDir *dir;
    static std::string path;
    static Bytes es;
};

qorv::test::TempDir *RtpH265Media::dir = nullptr;
std::string RtpH265Media::path;
Bytes RtpH265Media::es;

TEST_F(RtpH265Media, RoundTripSingleAndFragmentationUnits)
{
    // The packer gives one timestamp to each input call, so the stream has to be cut into access
    // units before packing.
    std::vector<Bytes> aus = h265_access_units(es);
    ASSERT_GE(aus.size(), 40u);
    for (int size : {1434, 300}) {
        std::vector<Unit> packets = pack_all(rtp_h265_encode(), size, 98, aus, 3600);
        PacketKinds kinds = h265_kinds(packets);
        EXPECT_GT(kinds.single, 0) << size;
        EXPECT_GT(kinds.fragment, 0) << size;
        for (const Unit &p : packets) ASSERT_LE(p.data.size(), (size_t)size);
        int failures = 0;
        std::vector<Unit> units = unpack_all(rtp_h265_decode(), packets, &failures);
        EXPECT_EQ(0, failures);
        auto groups = group_by_timestamp(units);
        ASSERT_EQ(aus.size(), groups.size()) << size;
        for (size_t f = 0; f < aus.size(); f++) ASSERT_EQ(annexb_units(aus[f]), groups[f]) << "au " << f;
    }
}

// ---------------------------------------------------------------- audio

TEST(RtpAudioMedia, AacMpeg4GenericRoundTrip)
{
    const auto &frames = qorv::test::aac_frames();
    ASSERT_FALSE(frames.empty());
    // With 100 bytes per packet at most 88 remain after the RTP header, so a longer access unit
    // has to be split and joined again. The unit count checked below shows that fragments were not
    // delivered one by one.
    for (int size : {1434, 100}) {
        std::vector<Unit> packets = pack_all(rtp_mpeg4_generic_encode(), size, 100, frame_bytes(frames), 1024);
        int failures = 0;
        std::vector<Unit> units = unpack_all(rtp_mpeg4_generic_decode(), packets, &failures);
        EXPECT_EQ(0, failures);
        ASSERT_EQ(frames.size(), units.size()) << size;
        for (size_t i = 0; i < frames.size(); i++) {
            qorv::test::AdtsHeader adts;
            ASSERT_TRUE(qorv::test::parse_adts_header(frames[i].data.data(), frames[i].data.size(), &adts));
            // The packer is given ADTS frames, but the unpacker delivers the bare access unit, so
            // the source is compared without its ADTS header.
            Bytes raw(frames[i].data.begin() + adts.header_length, frames[i].data.end());
            ASSERT_EQ(raw, units[i].data) << "frame " << i << " size " << size;
            EXPECT_EQ(i * 1024, units[i].timestamp);
        }
    }
}

TEST(RtpAudioMedia, AacLatmRoundTrip)
{
    const auto &frames = qorv::test::aac_frames();
    ASSERT_FALSE(frames.empty());
    // A limit of 80 leaves at most 68 bytes after the RTP header, so longer frames spread over
    // several packets.
    std::vector<Unit> packets = pack_all(rtp_mp4a_latm_encode(), 80, 96, frame_bytes(frames), 1024);
    int failures = 0;
    std::vector<Unit> units = unpack_all(rtp_mp4a_latm_decode(), packets, &failures);
    EXPECT_EQ(0, failures);
    // The collector delivers the last frame only when a later timestamp comes.
    ASSERT_EQ(frames.size(), units.size());
    for (size_t i = 0; i < frames.size(); i++) {
        qorv::test::AdtsHeader adts;
        ASSERT_TRUE(qorv::test::parse_adts_header(frames[i].data.data(), frames[i].data.size(), &adts));
        EXPECT_EQ(Bytes(frames[i].data.begin() + adts.header_length, frames[i].data.end()), units[i].data) << i;
    }
}

TEST(RtpAudioMedia, G711RoundTrip)
{
    qorv::test::G711Params small;
    qorv::test::G711Params large;
    large.block_ms = 400;  // 3200 bytes: several packets per block
    for (const qorv::test::G711Params &p : {small, large}) {
        const auto &frames = qorv::test::g711a_frames(p);
        ASSERT_FALSE(frames.empty());
        Sink sink;
        rtp_payload_t h = sink.handler();
        rtp_payload_delegate_t *enc = rtp_payload_encode_create(8, "G711A", 7, 9, &h, &sink);
        rtp_payload_delegate_t *dec_handle = nullptr;
        ASSERT_NE(nullptr, enc);
        Bytes all, back;
        uint32_t ts = 0;
        for (const MediaFrame &f : frames) {
            all.insert(all.end(), f.data.begin(), f.data.end());
            ASSERT_EQ(0, rtp_payload_encode_input(enc, f.data.data(), (int)f.data.size(), ts));
            // G.711 has one byte per sample, so the byte count is also the step of the sample
            // clock.
            ts += (uint32_t)f.data.size();
        }
        rtp_payload_encode_destroy(enc);
        Sink out;
        rtp_payload_t h2 = out.handler();
        // No encoding name is given: 8 is the static payload type of G.711 A-law, so the number
        // alone has to select the decoder.
        dec_handle = rtp_payload_decode_create(8, nullptr, &h2, &out);
        ASSERT_NE(nullptr, dec_handle);
        for (const Unit &u : sink.out) {
            ASSERT_LE(u.data.size(), 1434u);
            EXPECT_EQ(1, rtp_payload_decode_input(dec_handle, u.data.data(), (int)u.data.size()));
        }
        rtp_payload_decode_destroy(dec_handle);
        // Only the default blocks are compared one to one. A 3200-byte block needs several packets
        // and comes back in pieces, so for that case just the joined bytes below are compared.
        if (p.block_ms == small.block_ms) {
            ASSERT_EQ(frames.size(), out.out.size());
            for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].data, out.out[i].data) << i;
        }
        for (const Unit &u : out.out) back.insert(back.end(), u.data.begin(), u.data.end());
        EXPECT_EQ(all, back);
    }
}

// ---------------------------------------------------------------- ffmpeg as the packetiser

// An RTP socket on 127.0.0.1 and its RTCP companion on the next port.
struct UdpPair {
    // -1 marks a socket that is not open. The destructor closes what open() stored, so the ports
    // are held exactly as long as the object lives.
    int rtp = -1, rtcp = -1, port = 0;
    ~UdpPair()
    {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
    }
    static int bind_udp(int port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return -1;
        int big = 16 * 1024 * 1024;
        // The large buffer takes in bursts from ffmpeg, since the tests accept no gap in the
        // sequence numbers. SO_RCVBUFFORCE may exceed the system limit but needs a privilege;
        // without it the plain option asks for as much as the limit allows.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    bool open()
    {
        for (int attempt = 0; attempt < 50; attempt++) {
            // Port 0 lets the kernel pick a free port, which getsockname then reads back.
            int fd = bind_udp(0);
            if (fd < 0) return false;
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            getsockname(fd, (sockaddr *)&a, &len);
            int p = ntohs(a.sin_port);
            // RTP takes an even port and RTCP the odd one above it. An odd pick, or an even one
            // whose neighbour is in use, is closed below and another is tried.
            if (p % 2 == 0 && p < 65535) {
                int fd2 = bind_udp(p + 1);
                if (fd2 >= 0) {
                    rtp = fd;
                    rtcp = fd2;
                    port = p;
                    return true;
                }
            }
            close(fd);
        }
        return false;
    }
};

struct Received {
    std::vector<Bytes> rtp, rtcp;
    int exit_code = -1;
};

// Runs ffmpeg's RTP muxer on `input_args` towards the pair and collects what
// arrives until ffmpeg has ended and the sockets are quiet.
Received run_ffmpeg_rtp(const std::string &input_args)
{
    Received r;
    UdpPair pair;
    if (!pair.open()) {
        ADD_FAILURE() << "no UDP port pair";
        return r;
    }
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin " + input_args + " -f rtp rtp://127.0.0.1:" +
                      std::to_string(pair.port) + " >/dev/null </dev/null";
    std::atomic<bool> done{false};
    // ffmpeg runs in its own thread so that this one can empty the sockets meanwhile. The exit
    // code is stored before done is set.
    std::thread t([&] {
        r.exit_code = qorv::test::run_command(cmd);
        done = true;
    });
    // Zero means that the sockets are not known to be quiet. Every arrival resets it, so the
    // 300000 ticks of silence are counted anew after the last packet and only once ffmpeg has
    // ended.
    uint64_t quiet_since = 0;
    uint64_t deadline = TolmTime::tick_count() + 60ULL * 1000000ULL;
    std::vector<uint8_t> buf(65536);
    while (TolmTime::tick_count() < deadline) {
        // The order matters: index 0 is RTP and index 1 is RTCP, and the loop below sorts the
        // datagrams by that index.
        pollfd fds[2] = {{pair.rtp, POLLIN, 0}, {pair.rtcp, POLLIN, 0}};
        int n = poll(fds, 2, 50);
        if (n > 0) {
            quiet_since = 0;
            for (int i = 0; i < 2; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                // One recv returns one datagram, which is one packet, and the buffer is larger
                // than a UDP payload can be, so nothing is cut off.
                ssize_t got = recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (got > 0) (i == 0 ? r.rtp : r.rtcp).emplace_back(buf.begin(), buf.begin() + got);
            }
            continue;
        }
        if (done) {
            if (quiet_since == 0) quiet_since = TolmTime::tick_count();
            if (TolmTime::tick_count() - quiet_since > 300000) break;
        }
    }
    // The thread uses r and cmd by reference, so it must have ended before they are returned or
    // destroyed.
    t.join();
    return r;
}

std::vector<Unit> depacketise(const char *name, int pt, const std::vector<Bytes> &packets, int *failures,
                              int *gaps)
{
    Sink sink;
    rtp_payload_t h = sink.handler();
    rtp_payload_delegate_t *dec = rtp_payload_decode_create(pt, name, &h, &sink);
    EXPECT_NE(nullptr, dec);
    if (dec == nullptr) return {};
    *failures = 0;
    *gaps = 0;
    // -1 means no packet yet, so the first one, whatever its number, is not taken for a gap.
    int last = -1;
    for (const Bytes &p : packets) {
        rtp_packet_t pkt;
        if (rtp_packet_deserialize(&pkt, p.data(), (int)p.size()) == 0) {
            // The cast makes 65535 followed by 0 count as consecutive. A jump from 5 to 9 adds
            // one: this counts the breaks, not the packets missing in them.
            if (last >= 0 && (uint16_t)(last + 1) != pkt.rtp.seq) ++*gaps;
            last = (int)pkt.rtp.seq;
        }
        if (rtp_payload_decode_input(dec, p.data(), (int)p.size()) != 1) ++*failures;
    }
    rtp_payload_decode_destroy(dec);
    return sink.out;
}

// ffmpeg's sender reports and our report about ffmpeg's stream.
void check_rtcp_from_ffmpeg(const Received &r, int frequency)
{
    ASSERT_FALSE(r.rtp.empty());
    ASSERT_FALSE(r.rtcp.empty()) << "ffmpeg sent no RTCP";
    rtp_packet_t first;
    ASSERT_EQ(0, rtp_packet_deserialize(&first, r.rtp[0].data(), (int)r.rtp[0].size()));
    rtp_context *ctx = rtp_create(nullptr, nullptr, 0x600DCAFE, frequency, 1 << 20);
    ASSERT_NE(nullptr, ctx);
    uint64_t ntp_before = ntp64_now();
    // The sender report goes in before any RTP packet, so the member found next can only have come
    // from RTCP.
    ASSERT_EQ(0, rtp_onreceived_rtcp(ctx, r.rtcp[0].data(), (int)r.rtcp[0].size()));
    rtp_member *m = rtp_member_list_find(ctx->senders, first.rtp.ssrc);
    ASSERT_NE(nullptr, m) << "the SR's sender is not the RTP stream's";
    EXPECT_EQ(first.rtp.ssrc, m->rtcp_sr.ssrc);
    // ffmpeg stamps the report with the wall clock: within a minute of ours.
    int64_t secs = (int64_t)m->rtcp_sr.ntpmsw - (int64_t)(ntp_before >> 32);
    EXPECT_LT(std::llabs(secs), 60) << "SR NTP time " << m->rtcp_sr.ntpmsw;
    // The same one-minute limit checked through the library's own conversion from NTP to its
    // millisecond clock.
    EXPECT_LE(std::llabs((int64_t)ntp2clock(((uint64_t)m->rtcp_sr.ntpmsw << 32) | m->rtcp_sr.ntplsw) -
                         (int64_t)rtpclock()),
              60000);

    // The report block needs both inputs: sequence numbers and loss come from these packets, the
    // last-SR field from the report fed in above.
    for (const Bytes &p : r.rtp) rtp_onreceived(ctx, p.data(), (int)p.size());
    uint8_t report[512];
    int n = rtp_rtcp_report(ctx, report, sizeof(report));
    // 8 bytes of header and sender SSRC plus one 24-byte report block make 32.
    ASSERT_GE(n, 32);
    EXPECT_EQ(RTCP_RR, report[1]);
    ASSERT_EQ(0x81, report[0]);  // one report block
    rtp_packet_t last;
    ASSERT_EQ(0, rtp_packet_deserialize(&last, r.rtp.back().data(), (int)r.rtp.back().size()));
    // Report blocks start after the 4-byte RTCP header and our own SSRC.
    const uint8_t *rb = report + 8;
    EXPECT_EQ(first.rtp.ssrc, (uint32_t)((rb[0] << 24) | (rb[1] << 16) | (rb[2] << 8) | rb[3]));
    EXPECT_EQ(0, rb[4]);                                         // fraction lost
    EXPECT_EQ(0u, (uint32_t)((rb[5] << 16) | (rb[6] << 8) | rb[7]));  // cumulative lost
    // Bytes 8 to 11 hold the extended highest sequence number. Only the low 16 bits are compared,
    // so a wrap counted in bytes 8 and 9 does not disturb the check.
    EXPECT_EQ(last.rtp.seq, (uint32_t)((rb[10] << 8) | rb[11]));
    // This field repeats the middle 32 bits of the NTP time in the last sender report; zero would
    // mean that none had been received.
    EXPECT_NE(0u, (uint32_t)((rb[16] << 24) | (rb[17] << 16) | (rb[18] << 8) | rb[19]));  // LSR of ffmpeg's SR
    rtp_destroy(ctx);
}

TEST(RtpFfmpegCrossCheck, H264PacketisedByFfmpeg)
{
    std::string file = qorv::test::make_h264_file();
    ASSERT_FALSE(file.empty());
    Received r = run_ffmpeg_rtp("-i '" + file + "' -c copy");
    ASSERT_EQ(0, r.exit_code);
    int failures = 0, gaps = 0;
    std::vector<Unit> units = depacketise("H264", 96, r.rtp, &failures, &gaps);
    // Checked before the contents, so that packets lost on the way are not mistaken for an
    // unpacker error.
    ASSERT_EQ(0, gaps) << "packets were lost on loopback";
    EXPECT_EQ(0, failures);

    std::string s = qorv::test::read_file(file);
    std::vector<Bytes> source = annexb_units(Bytes(s.begin(), s.end()));
    std::vector<Bytes> got;
    for (const Unit &u : units) got.push_back(u.data);
    ASSERT_EQ(source.size(), got.size());
    for (size_t i = 0; i < source.size(); i++) ASSERT_EQ(source[i], got[i]) << "unit " << i;

    // ffmpeg used every mode our unpacker takes.
    std::vector<Unit> packets;
    // The timestamp and flags are fillers, since h264_kinds reads only the packet bytes.
    for (const Bytes &p : r.rtp) packets.push_back({p, 0, 0});
    PacketKinds kinds = h264_kinds(packets);
    EXPECT_GT(kinds.single, 0);
    EXPECT_GT(kinds.aggregate, 0);
    EXPECT_GT(kinds.fragment, 0);

    // One timestamp per access unit.
    auto frames = qorv::test::split_h264_access_units(Bytes(s.begin(), s.end()), 25,
                                                      qorv::test::H264CutOptions{true, false});
    EXPECT_EQ(frames.size(), group_by_timestamp(units).size());
    check_rtcp_from_ffmpeg(r, 90000);
}

TEST_F(RtpH265Media, PacketisedByFfmpeg)
{
    Received r = run_ffmpeg_rtp("-i '" + path + "' -c copy");
    ASSERT_EQ(0, r.exit_code);
    int failures = 0, gaps = 0;
    std::vector<Unit> units = depacketise("H265", 96, r.rtp, &failures, &gaps);
    ASSERT_EQ(0, gaps);
    EXPECT_EQ(0, failures);
    std::vector<Bytes> source = annexb_units(es);
    // ffmpeg's H.265 packetiser keeps the leading zero of a following 4-byte
    // start code at the end of a unit; a trailing zero is no part of a NAL
    // unit, so the comparison drops it.
    std::vector<Bytes> got;
    for (const Unit &u : units) got.push_back(strip_trailing_zeros(u.data.data(), u.data.size()));
    ASSERT_EQ(source.size(), got.size());
    for (size_t i = 0; i < source.size(); i++) {
        // The sizes are compared first so that a difference in length gives a short message and
        // not two byte dumps.
        ASSERT_EQ(source[i].size(), got[i].size()) << "unit " << i;
        ASSERT_EQ(source[i], got[i]) << "unit " << i;
    }
    std::vector<Unit> packets;
    for (const Bytes &p : r.rtp) packets.push_back({p, 0, 0});
    PacketKinds kinds = h265_kinds(packets);
    EXPECT_GT(kinds.aggregate, 0);
    EXPECT_GT(kinds.fragment, 0);
    // (ffmpeg gives raw H.265 input no timestamps, so the access units are
    // not told apart by timestamp here.)
    check_rtcp_from_ffmpeg(r, 90000);
}

TEST(RtpFfmpegCrossCheck, AacPacketisedByFfmpeg)
{
    std::string adts_file = qorv::test::make_aac_file();
    ASSERT_FALSE(adts_file.empty());
    qorv::test::TempDir dir("rtp_aac");
    // ffmpeg's RTP muxer wants the AAC configuration up front: an MP4 file has it.
    std::string m4a = dir.file("x.m4a");
    ASSERT_EQ(0, qorv::test::run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + adts_file +
                                         "' -c copy '" + m4a + "' </dev/null"));
    Received r = run_ffmpeg_rtp("-i '" + m4a + "' -c copy");
    ASSERT_EQ(0, r.exit_code);
    int failures = 0, gaps = 0;
    std::vector<Unit> units = depacketise("MPEG4-GENERIC", 97, r.rtp, &failures, &gaps);
    ASSERT_EQ(0, gaps);
    EXPECT_EQ(0, failures);
    std::string s = qorv::test::read_file(adts_file);
    std::vector<MediaFrame> frames = qorv::test::split_adts_frames(Bytes(s.begin(), s.end()));
    ASSERT_FALSE(frames.empty());
    // ffmpeg aggregates up to five access units per packet and does not send
    // the last, unfinished aggregate: the frames sent are a prefix.
    ASSERT_LE(units.size(), frames.size());
    ASSERT_GE(units.size() + 8, frames.size());
    for (size_t i = 0; i < units.size(); i++) {
        qorv::test::AdtsHeader adts;
        ASSERT_TRUE(qorv::test::parse_adts_header(frames[i].data.data(), frames[i].data.size(), &adts));
        ASSERT_EQ(Bytes(frames[i].data.begin() + adts.header_length, frames[i].data.end()), units[i].data) << i;
    }
    int aggregated = 0;
    // Bytes 12 and 13 give the length of the AU headers in bits, with 16 bits per access unit
    // here. More than 16 therefore means at least two units in the packet; five would give 80.
    for (const Bytes &p : r.rtp)
        if (p.size() > 14 && ((p[12] << 8) | p[13]) > 16) aggregated++;
    EXPECT_GT(aggregated, 0);
    check_rtcp_from_ffmpeg(r, 16000);
}

TEST(RtpFfmpegCrossCheck, G711PacketisedByFfmpeg)
{
    std::string file = qorv::test::make_g711a_file();
    ASSERT_FALSE(file.empty());
    // A raw A-law file has no header, so format, rate and channel count must be given ahead of the
    // input.
    Received r = run_ffmpeg_rtp("-f alaw -ar 8000 -ac 1 -i '" + file + "' -c copy");
    ASSERT_EQ(0, r.exit_code);
    int failures = 0, gaps = 0;
    std::vector<Unit> units = depacketise(nullptr, 8, r.rtp, &failures, &gaps);
    ASSERT_EQ(0, gaps);
    EXPECT_EQ(0, failures);
    Bytes got;
    // A sender may start at any timestamp, so the first unit sets the base and only the steps are
    // checked: after a 160-byte unit the next must be 160 higher.
    uint32_t expect_ts = units.empty() ? 0 : units[0].timestamp;
    for (const Unit &u : units) {
        EXPECT_EQ(expect_ts, u.timestamp);
        expect_ts += (uint32_t)u.data.size();  // 8000 Hz, one byte per sample
        got.insert(got.end(), u.data.begin(), u.data.end());
    }
    std::string s = qorv::test::read_file(file);
    EXPECT_EQ(Bytes(s.begin(), s.end()), got);
    check_rtcp_from_ffmpeg(r, 8000);
}

// ---------------------------------------------------------------- ffmpeg as the depacketiser

// Is a UDP socket bound to this port on this host (ffmpeg ready to receive)?
bool udp_port_bound(int port)
{
    char want[16];
    // The kernel tables show ports as four uppercase hex digits, so 5004 is searched as ":138C ".
    // The trailing space ties the match to the end of the address field.
    snprintf(want, sizeof(want), ":%04X ", port);
    // Both tables are read because ffmpeg may open an IPv6 socket, which is listed only in the
    // second.
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream f(table);
        std::string line;
        while (std::getline(f, line)) {
            // "  sl  local_address rem_address ..." : the local address is the second field
            std::istringstream in(line);
            std::string sl, local;
            in >> sl >> local;
            // Reading with >> removed the blank after the field, so it is put back for the pattern
            // to match.
            if ((local + " ").find(want) != std::string::npos) return true;
        }
    }
    return false;
}

// The md5 column of an ffmpeg framemd5 listing: one line per decoded frame.
std::vector<std::string> frame_md5s(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last column. The blank after the comma stays in the string, which does
        // no harm as both lists compared come from this function.
        size_t comma = line.rfind(',');
        if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
    }
    return out;
}

// Sends our packets to an ffmpeg that reads them through an SDP file and
// decodes them; returns its framemd5 listing.
std::string decode_with_ffmpeg(const qorv::test::TempDir &dir, const std::string &sdp_media,
                               const std::vector<Unit> &packets, size_t frames)
{
    std::string frame_count = std::to_string(frames);
    int port = 0;
    {
        // A free even port and the one after it (ffmpeg takes both), released
        // again for ffmpeg to bind.
        UdpPair pair;
        if (!pair.open()) {
            ADD_FAILURE() << "no free UDP port pair";
            return "";
        }
        port = pair.port;
    }
    // The media line promises payload type 96, so the callers must pack with 96 and use it in the
    // attributes they pass in sdp_media.
    std::string sdp = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                      std::to_string(port) + " RTP/AVP 96\n" + sdp_media;
    std::string sdp_path = dir.file("in.sdp"), md5_path = dir.file("out.md5"), log_path = dir.file("ffmpeg.log");
    qorv::test::write_file(sdp_path, sdp);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        // The child's messages go to a file whose text is shown if nothing could be decoded.
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) dup2(log, 2);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "info", "-nostdin", "-protocol_whitelist",
               "file,udp,rtp", "-threads", "1", "-reorder_queue_size", "0", "-analyzeduration", "400000", "-probesize", "32768", "-i", sdp_path.c_str(), "-fps_mode", "passthrough",
               "-frames:v", frame_count.c_str(), "-f", "framemd5", "-y",
               md5_path.c_str(), (char *)nullptr);
        // Reached only if ffmpeg could not be started. _exit ends the child without running the
        // exit handlers or flushing the output buffers it copied from the test process.
        _exit(127);
    }
    if (pid < 0) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!udp_port_bound(port) && std::chrono::steady_clock::now() < deadline) usleep(20000);
    EXPECT_TRUE(udp_port_bound(port)) << "ffmpeg did not open its RTP port";
    // A bound port shows only that the socket exists, so ffmpeg gets a little longer before the
    // first packet.
    usleep(200000);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const Unit &p : packets) {
        sendto(fd, p.data.data(), p.data.size(), 0, (sockaddr *)&to, sizeof(to));
        usleep(300);  // spread out so that ffmpeg's socket never overflows
    }
    close(fd);
    // ffmpeg ends by itself after the last frame; should the decoder hold
    // that one back, an interrupt makes it flush and end.
    int status = 0;
    bool ended = false;
    // Each round waits up to 15 seconds, 150 polls of 100 ms. The first waits without a signal and
    // the next two each begin with an interrupt.
    for (int round = 0; round < 3 && !ended; round++) {
        if (round > 0) kill(pid, SIGINT);
        for (int i = 0; i < 150 && !ended; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
            } else {
                usleep(100000);
            }
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // A blocking wait is fine after SIGKILL, and it is needed so that no zombie process is
        // left behind.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "ffmpeg did not end on SIGINT";
    }
    std::string md5 = qorv::test::read_file(md5_path);
    if (frame_md5s(md5).empty()) ADD_FAILURE() << "ffmpeg decoded nothing:\n" << qorv::test::read_file(log_path);
    return md5;
}

// Walks ref and moves on in got only on a match. For ref A B C and got A C it reports index 1 and
// still matches C. A foreign picture in got stops the matching there, so all reference pictures
// from that point on are listed.
void expect_same_pictures(const std::vector<std::string> &ref, const std::vector<std::string> &got)
{
    EXPECT_EQ(ref.size(), got.size());
    std::vector<size_t> missing;
    size_t j = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        if (j < got.size() && got[j] == ref[i]) {
            j++;
        } else {
            missing.push_back(i);
        }
    }
    std::string list;
    for (size_t m : missing) list += std::to_string(m) + " ";
    // The second condition catches extra pictures at the end of got, which leave nothing missing
    // from ref.
    EXPECT_TRUE(missing.empty() && j == got.size()) << "pictures not matched in order: " << list << "(got "
                                                    << got.size() << " of " << ref.size() << ")";
}

// Lets ffmpeg decode the source file directly, so that both listings come from the same decoder
// and can differ only through the RTP path. If the command fails, the callers notice it by the
// empty listing.
std::string reference_md5(const std::string &input_args)
{
    qorv::test::TempDir dir("rtp_ref");
    std::string out = dir.file("ref.md5");
    qorv::test::run_command("ffmpeg -hide_banner -loglevel error -nostdin " + input_args + " -fps_mode passthrough -threads 1 -f framemd5 -y '" +
                            out + "' </dev/null");
    return qorv::test::read_file(out);
}

TEST(RtpFfmpegDecodes, OurH264PacketsDecodeToTheSourcePictures)
{
    const auto &frames = qorv::test::h264_frames();
    ASSERT_FALSE(frames.empty());
    // Units small enough to force FU-A for the larger slices.
    // An access unit delimiter after the last frame lets ffmpeg's parser
    // finish that frame.
    std::vector<Bytes> input = frame_bytes(frames);
    // Type 9 in the low bits of 0x09 is the access unit delimiter. It yields no picture, so the
    // frame count passed to ffmpeg stays frames.size().
    input.push_back({0, 0, 0, 1, 0x09, 0xF0});
    std::vector<Unit> packets = pack_all(rtp_h264_encode(), 600, 96, input, 3600);
    qorv::test::TempDir dir("rtp_dec264");
    std::string got =
        decode_with_ffmpeg(dir, "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n", packets, frames.size());
    std::string ref = reference_md5("-i '" + qorv::test::make_h264_file() + "'");
    std::vector<std::string> g = frame_md5s(got), r = frame_md5s(ref);
    ASSERT_FALSE(r.empty());
    expect_same_pictures(r, g);
}

TEST_F(RtpH265Media, OurPacketsDecodeToTheSourcePictures)
{
    std::vector<Bytes> aus = h265_access_units(es);
    std::vector<Bytes> input = aus;
    input.push_back({0, 0, 0, 1, 0x46, 0x01, 0x50});  // access unit delimiter
    std::vector<Unit> packets = pack_all(rtp_h265_encode(), 900, 96, input, 3600);
    qorv::test::TempDir d("rtp_dec265");
    // Passes aus.size() and not input.size(), because ffmpeg stops after that many pictures and
    // the added delimiter is not one.
    std::string got = decode_with_ffmpeg(d, "a=rtpmap:96 H265/90000\n", packets, aus.size());
    std::string ref = reference_md5("-i '" + path + "'");
    std::vector<std::string> g = frame_md5s(got), r = frame_md5s(ref);
    ASSERT_FALSE(r.empty());
    expect_same_pictures(r, g);
}

}  // namespace

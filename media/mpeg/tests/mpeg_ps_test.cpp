// MPEG-PS library: records, the muxer against ffmpeg's PS demuxer, and the
// demuxer against PS written by ffmpeg and by the test camera.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "mpeg/mpeg-ps.h"
#include "mpeg/mpeg-util.h"
#include "ps_test_util.h"
#include "tools/ps_camera/ps_camera.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace psgate_test;
using qorv::test::MediaFrame;
using qorv::test::MediaKind;

namespace {

// Muxes sample frames into a program stream through callbacks that append to memory, then checks
// the bytes three ways: by walking their layout, by letting ffprobe and ffmpeg read them, and by
// demuxing them again. The demuxer is also given streams from ffmpeg, from the simulated camera
// and built by hand, some of them broken. It keeps no unread input, so its caller hands the rest
// in again. It is not flushed here, so the last video frame of a round trip stays inside it and
// the counts are one short.
struct MuxOut {
    // The one pack buffer, which every allocation reuses, so a pointer from mux_alloc holds until
    // the next call.
    std::vector<uint8_t> buf;
    std::vector<uint8_t> all;
    std::vector<size_t> pack_sizes;
};

// Resizing may move the storage, so the muxer can have one pack in hand at a time. The vector
// keeps ownership, which is why mux_free does nothing.
void *mux_alloc(void *param, size_t bytes)
{
    auto *o = static_cast<MuxOut *>(param);
    o->buf.resize(bytes);
    return o->buf.data();
}
void mux_free(void *, void *) {}
int mux_write(void *param, int, void *packet, size_t bytes)
{
    auto *o = static_cast<MuxOut *>(param);
    const auto *p = static_cast<const uint8_t *>(packet);
    // The bytes are copied out because the next allocation overwrites the buffer they sit in.
    o->all.insert(o->all.end(), p, p + bytes);
    o->pack_sizes.push_back(bytes);
    return 0;
}

// The entries are matched by position: alloc, free, write. The `param` they receive is the MuxOut
// given to ps_muxer_create.
const ps_muxer_func_t kMuxFunc = {mux_alloc, mux_free, mux_write};

// Feeds `ps` in chunks the way a receiver does: unconsumed bytes are kept
// and handed in again in front of the next chunk.
std::vector<Frame> demux_chunked(const std::vector<uint8_t> &ps, std::mt19937 *rng, size_t max_chunk)
{
    std::vector<Frame> frames;
    ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
    std::vector<uint8_t> pending;
    size_t off = 0;
    while (off < ps.size()) {
        // Without a generator the chunk size is fixed. With one it runs from 1 to max_chunk, so it
        // is not 0 and the loop moves on.
        size_t n = rng ? 1 + (*rng)() % max_chunk : max_chunk;
        if (n > ps.size() - off) n = ps.size() - off;
        pending.insert(pending.end(), ps.begin() + (long)off, ps.begin() + (long)(off + n));
        off += n;
        // The result is the count of bytes used up, and a negative value is an error. 0 is normal
        // and means that more data is needed.
        int r = ps_demuxer_input(d, pending.data(), pending.size());
        EXPECT_GE(r, 0);
        if (r < 0) break;
        if ((size_t)r >= pending.size()) pending.clear();
        else pending.erase(pending.begin(), pending.begin() + r);
    }
    // Destroying does not deliver the frame still being gathered. `frames` is the callback's
    // target, so it has to outlive the demuxer.
    ps_demuxer_destroy(d);
    return frames;
}

// Muxes the frames in the order given and returns the whole stream. An `atype` of 0 means no audio
// stream, and then `frames` must hold video alone, since `a` is -1.
std::vector<uint8_t> mux_frames(const std::vector<MediaFrame> &frames, int vtype, int atype)
{
    MuxOut out;
    ps_muxer_t *m = ps_muxer_create(&kMuxFunc, &out);
    EXPECT_NE(m, nullptr);
    int v = ps_muxer_add_stream(m, vtype, nullptr, 0);
    int a = atype ? ps_muxer_add_stream(m, atype, nullptr, 0) : -1;
    // The first video stream gets id 0xE0, which the tests below use to tell video from audio.
    EXPECT_EQ(v, 0xE0);
    for (const auto &f : frames) {
        bool video = f.kind == MediaKind::H264 || f.kind == MediaKind::H265;
        // Milliseconds become 90 kHz ticks, moved up by one second: 40 ms gives 3600 + 90000 =
        // 93600. Tests that compare time stamps repeat this sum.
        int64_t ts = (int64_t)f.timestamp_ms * 90 + 90000;
        EXPECT_EQ(0, ps_muxer_input(m, video ? v : a, f.key ? MPEG_FLAG_IDR_FRAME : 0, ts, ts, f.data.data(),
                                    f.data.size()));
    }
    ps_muxer_destroy(m);
    return out.all;
}

}  // namespace

TEST(MpegPs, Crc32OfCheckString)
{
    const char *s = "123456789";
    uint32_t c = mpeg_crc32(0xFFFFFFFF, (const uint8_t *)s, 9);
    // The library's value is byte-swapped, so its low byte goes first. The helper's value is not
    // swapped, so the tables built by hand below store its high byte first.
    uint8_t stored[4] = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
    const uint8_t want[4] = {0x03, 0x76, 0xE6, 0xE7};
    EXPECT_EQ(0, memcmp(stored, want, 4));
    EXPECT_EQ(0x0376E6E7u, qorv::test::crc32_mpeg2((const uint8_t *)s, 9));
}

TEST(MpegPs, Finders)
{
    // The start code proper begins at offset 2. The delimiter finder backs over both zeros before
    // it and gives 0, while the NAL finder backs over one and gives 1.
    const uint8_t aud[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    EXPECT_EQ(0, find_h264_access_unit_delimiter(aud, sizeof(aud)));
    EXPECT_EQ(1, h264_find_nalu(aud, sizeof(aud)));
    // Two zeros at the very end are not a start code until a 01 follows.
    const uint8_t none[] = {0x01, 0x02, 0x03, 0x00, 0x00};
    EXPECT_EQ(-1, h264_find_nalu(none, sizeof(none)));
    struct Case {
        std::vector<uint8_t> data;
        bool h264_key;
        bool h265_key;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88}, true, false},
        {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}, false, false},
        {{0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF}, false, true},   // VPS, IDR_W_RADL
        {{0, 0, 0, 1, 0x02, 0x01, 0xD0}, false, false},                      // TRAIL_R
        {{0x11, 0x22}, false, false},
    };
    // Both finders run on each buffer because the codecs read the type from different bits. 0x26
    // is type 19 in H.265 (0x26 >> 1), an IDR slice, but type 6 in H.264 (0x26 & 0x1F), which is
    // not a slice.
    for (const auto &c : cases) {
        EXPECT_EQ(c.h264_key, find_h264_keyframe(c.data.data(), c.data.size()));
        EXPECT_EQ(c.h265_key, find_h265_keyframe(c.data.data(), c.data.size()));
    }
    // 0x46 >> 1 is 35, the H.265 access unit delimiter.
    const uint8_t h265aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    EXPECT_EQ(0, find_h265_access_unit_delimiter(h265aud, sizeof(h265aud)));
    EXPECT_TRUE(mpeg_stream_type_video(0x24));
    EXPECT_TRUE(mpeg_stream_type_audio(0x90));
    EXPECT_FALSE(mpeg_stream_type_audio(0x1B));
}

TEST(MpegPs, PesHeaderRoundTrip)
{
    // The length is 9 fixed bytes plus 5 for each time stamp written. A DTS equal to the PTS, or
    // absent, is left out, so the cases give 14, 19, 14 and 9. The first value is the largest that
    // fits in 33 bits.
    struct Case {
        int64_t pts, dts;
        int len;
    } cases[] = {{0x1FFFFFFFFLL, 0x1FFFFFFFFLL, 14}, {900000, 896400, 19}, {123456, PTS_NO_VALUE, 14},
                 {PTS_NO_VALUE, PTS_NO_VALUE, 9}};
    for (const auto &c : cases) {
        pes_t w{};
        w.sid = 0xE0;
        w.pts = c.pts;
        w.dts = c.dts;
        w.data_alignment_indicator = 1;
        uint8_t buf[32] = {};
        ASSERT_EQ(c.len, pes_write_header(&w, buf, sizeof(buf)));
        // The writer leaves the length as a placeholder, so the test fills it in for a 10-byte
        // payload. The field counts from byte 6 on: a 14-byte header gives 14 - 6 + 10 = 18.
        buf[4] = 0;
        buf[5] = (uint8_t)(c.len - 6 + 10);
        pes_t r{};
        // A marker value that shows whether the reader touched the time stamps.
        r.pts = r.dts = 777;
        ASSERT_EQ(c.len, pes_read_header(&r, buf, c.len));
        // `len` comes back as the payload size alone, with the header bytes taken off, although
        // the payload itself is not in the buffer.
        EXPECT_EQ(10u, r.len);
        EXPECT_EQ(1u, r.data_alignment_indicator);
        if (c.pts == PTS_NO_VALUE) {
            EXPECT_EQ(777, r.pts);  // kept from the previous PES
        } else {
            EXPECT_EQ(c.pts, r.pts);
            // With a PTS alone the reader sets the DTS to the same value, so 123456 comes back in
            // both.
            EXPECT_EQ(c.dts == PTS_NO_VALUE ? c.pts : c.dts, r.dts);
        }
    }
    // One byte less than the smallest header, so nothing can be written.
    uint8_t tiny[8];
    pes_t w{};
    EXPECT_EQ(0, pes_write_header(&w, tiny, sizeof(tiny)));
}

TEST(MpegPs, LargeFrameIsTwoPes)
{
    MuxOut out;
    ps_muxer_t *m = ps_muxer_create(&kMuxFunc, &out);
    int v = ps_muxer_add_stream(m, PSI_STREAM_H264, nullptr, 0);
    // The filler holds no zeros, so the five bytes copied in below are the frame's one start code
    // and NAL header.
    std::vector<uint8_t> frame(100000, 0x55);
    const uint8_t head[] = {0, 0, 0, 1, 0x65};
    memcpy(frame.data(), head, sizeof(head));
    ASSERT_EQ(0, ps_muxer_input(m, v, MPEG_FLAG_IDR_FRAME, 900000, 900000, frame.data(), frame.size()));
    // No stream was added under this id, so the call is refused and writes no pack that would
    // upset the walk below.
    EXPECT_EQ(-1, ps_muxer_input(m, 0xC5, 0, 0, 0, frame.data(), 10));
    ps_muxer_destroy(m);
    // Find the PES packets behind pack header, system header and PSM.
    const auto &b = out.all;
    std::vector<size_t> pes;
    // Steps from structure to structure by their stated sizes. A wrong length anywhere lands off a
    // 00 00 01 prefix and fails the assertion.
    for (size_t i = 0; i + 4 <= b.size();) {
        ASSERT_TRUE(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) << i;
        // A pack header has no length field. It takes 14 bytes plus the stuffing counted in the
        // low three bits of its last fixed byte.
        if (b[i + 3] == 0xBA) {
            i += 14 + (b[i + 13] & 7);
            continue;
        }
        // The other structures carry a 16-bit length that counts the bytes after it, hence the 6
        // added for prefix, id and length.
        size_t len = ((size_t)b[i + 4] << 8) | b[i + 5];
        if (b[i + 3] == 0xE0) pes.push_back(i);
        i += 6 + len;
    }
    ASSERT_EQ(2u, pes.size());
    // The first PES is filled to the limit of the length field, 0xFFFF, which makes it 65535 + 6 =
    // 65541 bytes long.
    EXPECT_EQ(0xFF, b[pes[0] + 4]);
    EXPECT_EQ(0xFF, b[pes[0] + 5]);
    // 0x80 is the fixed MPEG-2 marker and 0x04 is data_alignment_indicator.
    EXPECT_EQ(0x84, b[pes[0] + 6]);
    // AUD, then the frame.
    const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xE0};
    EXPECT_EQ(0, memcmp(&b[pes[0] + 14], aud, sizeof(aud)));
    size_t second = ((size_t)b[pes[1] + 4] << 8) | b[pes[1] + 5];
    // Equal time stamps give 14-byte headers, and the first PES also holds the 6-byte delimiter.
    // That leaves 65521 frame bytes there and 34479 in the second, together 100000.
    size_t payload1 = 65541 - 14 - 6, payload2 = second + 6 - 14;
    EXPECT_EQ(frame.size(), payload1 + payload2);
}

TEST(MpegPs, OurMuxerReadByFfmpegAndUs)
{
    const auto &video = qorv::test::h264_frames();
    const auto &audio = qorv::test::g711a_frames();
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    auto frames = qorv::test::interleave(video, audio);
    std::vector<uint8_t> ps = mux_frames(frames, PSI_STREAM_H264, PSI_STREAM_AUDIO_G711A);

    qorv::test::TempDir dir("psmux");
    std::string path = dir.file("x.ps");
    ASSERT_TRUE(qorv::test::write_file(path, std::string(ps.begin(), ps.end())));
    std::string probe = capture("ffprobe -v error -show_streams '" + path + "' 2>&1");
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_type=video")) << probe;
    EXPECT_NE(std::string::npos, probe.find("width=320")) << probe;
    // The shell appends the exit status to the output, so one string shows both the messages and
    // whether decoding succeeded.
    std::string dec = capture("ffmpeg -v error -i '" + path + "' -map 0:v -f null - 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, dec.find("rc=0")) << dec;
    // The missing first letter makes this match both "Error" and "error".
    EXPECT_EQ(std::string::npos, dec.find("rror")) << dec;

    // The first pass hands the stream over in one call. The second cuts it into random chunks of
    // up to 3000 bytes, and the fixed seed makes a failure repeatable.
    for (int pass = 0; pass < 2; pass++) {
        std::mt19937 rng(1234 + pass);
        auto got = demux_chunked(ps, pass ? &rng : nullptr, pass ? 3000 : ps.size());
        std::vector<Frame> v, a;
        for (auto &f : got) (f.stream == 0xE0 ? v : a).push_back(f);
        // The last access unit waits for the next delimiter.
        ASSERT_EQ(video.size() - 1, v.size());
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(PSI_STREAM_H264, v[i].codecid);
            EXPECT_EQ((int64_t)video[i].timestamp_ms * 90 + 90000, v[i].pts);
            // NAL units are compared, not raw bytes, because the muxer can put a delimiter in
            // front of the frame.
            EXPECT_EQ(nal_payloads(video[i].data), nal_payloads(v[i].data)) << i;
            EXPECT_EQ(video[i].key, (v[i].flags & MPEG_FLAG_IDR_FRAME) != 0);
        }
        // No audio frame is held back: an audio PES is delivered as soon as it is complete.
        ASSERT_EQ(audio.size(), a.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(PSI_STREAM_AUDIO_G711A, a[i].codecid);
            EXPECT_EQ(audio[i].data, a[i].data);
            EXPECT_EQ((int64_t)audio[i].timestamp_ms * 90 + 90000, a[i].pts);
        }
    }
}

// Video-only PS written by ffmpeg: MPEG-2 ("vob") and MPEG-1 ("mpeg") packs.
TEST(MpegPs, FfmpegProgramStreamsDemuxed)
{
    std::string h264 = qorv::test::make_h264_file();
    ASSERT_FALSE(h264.empty());
    std::vector<uint8_t> src = bytes_of(qorv::test::read_file(h264));
    auto want = nal_payloads(src);
    for (const char *fmt : {"vob", "mpeg"}) {
        qorv::test::TempDir dir("psff");
        std::string out = dir.file(std::string("x.") + fmt);
        // Stream copy leaves the NAL units as they were, so the input file can serve as the
        // expected result. Standard input is closed off so that ffmpeg can't wait on a terminal.
        int rc = qorv::test::run_command("ffmpeg -v error -nostdin -y -f h264 -i '" + h264 + "' -c copy -f " + fmt +
                                         " '" + out + "' </dev/null");
        ASSERT_EQ(0, rc) << fmt;
        std::vector<uint8_t> ps = bytes_of(qorv::test::read_file(out));
        ASSERT_GT(ps.size(), 1000u);
        if (std::string(fmt) == "mpeg") {
            // Confirms that this round really covers the MPEG-1 form. The mask keeps the 0010
            // prefix and the marker bit and drops the three clock bits between them.
            EXPECT_EQ(0x21, ps[4] & 0xF1);  // MPEG-1 pack header
        }
        std::mt19937 rng(99);
        auto got = demux_chunked(ps, &rng, 5000);
        std::vector<std::vector<uint8_t>> nals;
        for (const auto &f : got) {
            EXPECT_EQ(0xE0, f.stream & 0xF0);
            EXPECT_EQ(PSI_STREAM_H264, f.codecid);
            auto n = nal_payloads(f.data);
            // The units are joined into one list, so the test does not depend on how they were
            // grouped into frames.
            nals.insert(nals.end(), n.begin(), n.end());
        }
        // Everything but the last access unit, which waits for the next one.
        ASSERT_GT(nals.size(), want.size() / 2) << fmt;
        // This must hold before the loop below, which indexes `want` by the position in `nals`.
        ASSERT_LE(nals.size(), want.size());
        // Up to four units may be missing at the end, the room left for the one access unit that
        // is held back.
        EXPECT_GE(nals.size() + 4, want.size()) << fmt;
        for (size_t i = 0; i < nals.size(); i++) ASSERT_EQ(want[i], nals[i]) << fmt << " nal " << i;
    }
}

TEST(MpegPs, CameraPacksSplitAnywhere)
{
    const auto &video = qorv::test::h264_frames();
    const auto &audio = qorv::test::g711a_frames();
    auto frames = qorv::test::interleave(video, audio);
    qorv::test::PsCamera cam;
    std::vector<uint8_t> ps;
    for (const auto &f : frames) {
        auto p = cam.ps_pack(f);
        ps.insert(ps.end(), p.begin(), p.end());
    }
    std::mt19937 rng(7);
    // Chunks of 1 to 700 bytes can cut through headers as well as payloads.
    auto got = demux_chunked(ps, &rng, 700);
    std::vector<Frame> v, a;
    for (auto &f : got) (f.stream == 0xE0 ? v : a).push_back(f);
    // Unbounded-style video frames end when the next frame's DTS arrives.
    ASSERT_EQ(video.size() - 1, v.size());
    for (size_t i = 0; i < v.size(); i++) {
        // The frames must come back byte for byte, start codes included. The times carry no
        // one-second offset, unlike those from mux_frames.
        EXPECT_EQ(video[i].data, v[i].data) << i;
        EXPECT_EQ((int64_t)video[i].timestamp_ms * 90, v[i].pts);
    }
    ASSERT_EQ(audio.size(), a.size());
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(audio[i].data, a[i].data);
}

TEST(MpegPs, NoStartCodeKeepsTail)
{
    std::vector<Frame> frames;
    ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
    std::vector<uint8_t> junk(100, 0x11);
    // Six bytes are left over because a structure could begin in them and be completed by the next
    // chunk. With just six bytes of input, nothing is used up.
    EXPECT_EQ(94, ps_demuxer_input(d, junk.data(), junk.size()));
    EXPECT_EQ(0, ps_demuxer_input(d, junk.data(), 6));
    // An incomplete PES is not consumed.
    const uint8_t part[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x40, 0x80, 0x80, 0x05, 0x21, 0, 1, 0, 1, 0x00};
    // The length 0x40 promises 6 + 64 = 70 bytes and 15 are there, so the caller must keep them
    // and come back with more.
    EXPECT_EQ(0, ps_demuxer_input(d, part, sizeof(part)));
    EXPECT_EQ(-22, ps_demuxer_input(d, nullptr, 5));
    EXPECT_TRUE(frames.empty());
    ps_demuxer_destroy(d);
}

TEST(MpegPs, StreamTypesWithoutAndWithPsm)
{
    std::vector<Frame> frames;
    ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
    // Builds a PES with a PTS alone. The length covers three flag bytes, five time stamp bytes and
    // the payload, so four payload bytes give 12 and a packet of 18.
    auto pes = [](uint8_t sid, int64_t pts, std::vector<uint8_t> payload) {
        std::vector<uint8_t> o = {0, 0, 1, sid, 0, 0, 0x80, 0x80, 5};
        size_t len = 3 + 5 + payload.size();
        o[4] = (uint8_t)(len >> 8);
        o[5] = (uint8_t)len;
        uint8_t ts[5];
        mpeg_write_timestamp(ts, 2, pts);
        o.insert(o.end(), ts, ts + 5);
        o.insert(o.end(), payload.begin(), payload.end());
        return o;
    };
    // No map has been seen yet, and an audio id is then reported as AAC.
    auto a1 = pes(0xC0, 900, {1, 2, 3, 4});
    ASSERT_EQ((int)a1.size(), ps_demuxer_input(d, a1.data(), a1.size()));
    auto v1 = pes(0xE0, 900, {0, 0, 0, 1, 0x65, 0x88});
    // The later time stamp ends the picture in v1. This one stays in the demuxer, so two frames
    // are out after it: the audio and v1.
    auto v2 = pes(0xE0, 4500, {0, 0, 0, 1, 0x41, 0x9A});
    std::vector<uint8_t> both = v1;
    both.insert(both.end(), v2.begin(), v2.end());
    ASSERT_EQ((int)both.size(), ps_demuxer_input(d, both.data(), both.size()));
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(PSI_STREAM_AAC, frames[0].codecid);
    EXPECT_EQ(PSI_STREAM_H264, frames[1].codecid);

    // A PSM naming 0xC0 as G.711 A-law.
    std::vector<uint8_t> psm = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 4, 0x90, 0xC0, 0, 0};
    // The CRC is not appended yet, so its 4 bytes are added and the 6 up to the length field are
    // taken off: 16 + 4 - 6 = 14. It has to be set before the CRC is computed.
    psm[5] = (uint8_t)(psm.size() + 4 - 6);
    uint32_t crc = qorv::test::crc32_mpeg2(psm.data(), psm.size());
    psm.insert(psm.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
    ASSERT_EQ((int)psm.size(), ps_demuxer_input(d, psm.data(), psm.size()));
    auto a2 = pes(0xC0, 1800, {5, 6});
    ps_demuxer_input(d, a2.data(), a2.size());
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(PSI_STREAM_AUDIO_G711A, frames[2].codecid);
    int ids[16];
    // The map changed the type of 0xC0 in place and left 0xE0 known, so there are still two
    // streams. With room for none, the count is 0.
    EXPECT_EQ(2, ps_demuxer_get_stream_info(d, ids, 16));
    EXPECT_EQ(0, ps_demuxer_get_stream_info(d, ids, 0));
    ps_demuxer_destroy(d);
}

TEST(MpegPs, PsmEsInfoOfOneByteRejected)
{
    psm_t psm{};
    // The entry claims one byte of descriptors, but a descriptor needs two, a tag and a length.
    // The whole map is refused.
    std::vector<uint8_t> b = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 5, 0x1B, 0xE0, 0, 1, 0x0A};
    b[5] = (uint8_t)(b.size() + 4 - 6);
    // Both maps in this test end in the same zero CRC, so the descriptor length is what sets them
    // apart.
    b.insert(b.end(), {0, 0, 0, 0});
    EXPECT_EQ(0, psm_read(&psm, b.data(), b.size()));
    // With a whole descriptor it is taken.
    std::vector<uint8_t> g = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 6, 0x1B, 0xE0, 0, 2, 0x0A, 0x00};
    g[5] = (uint8_t)(g.size() + 4 - 6);
    g.insert(g.end(), {0, 0, 0, 0});
    psm_t ok{};
    EXPECT_EQ((int)g.size(), psm_read(&ok, g.data(), g.size()));
    ASSERT_EQ(1, ok.stream_count);
    EXPECT_EQ(0x1B, ok.streams[0].codecid);
}

TEST(MpegPs, H265PackReadByFfmpeg)
{
    const auto &video = qorv::test::h265_frames();
    ASSERT_GT(video.size(), 50u);
    std::vector<uint8_t> ps = mux_frames(video, PSI_STREAM_H265, 0);
    qorv::test::TempDir dir("ps265");
    std::string path = dir.file("x.ps");
    ASSERT_TRUE(qorv::test::write_file(path, std::string(ps.begin(), ps.end())));
    std::string probe = capture("ffprobe -v error -show_streams '" + path + "' 2>&1");
    EXPECT_NE(std::string::npos, probe.find("codec_name=hevc")) << probe;
    EXPECT_NE(std::string::npos, probe.find("width=320")) << probe;
    std::string dec = capture("ffmpeg -v error -i '" + path + "' -f null - 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, dec.find("rc=0")) << dec;
    EXPECT_EQ(std::string::npos, dec.find("rror")) << dec;
    // Ours: one frame per access unit (the H.265 delimiter we wrote).
    auto got = demux_chunked(ps, nullptr, ps.size());
    ASSERT_EQ(video.size() - 1, got.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(PSI_STREAM_H265, got[i].codecid);
        // Raw bytes are compared here, so a byte added to or lost from a frame would show.
        EXPECT_EQ(video[i].data, std::vector<uint8_t>(got[i].data.begin(), got[i].data.end())) << i;
    }
}

// Broken packs from a hostile sender: what the demultiplexer keeps stays
// bounded and it recovers at the next good structure.
TEST(MpegPs, BrokenPacksStayBounded)
{
    // `length_delta` makes the length field claim more than the packet holds.
    auto pes = [](uint8_t sid, int64_t pts, const std::vector<uint8_t> &payload, int length_delta = 0) {
        std::vector<uint8_t> o = {0, 0, 1, sid, 0, 0, 0x80, 0x80, 5};
        size_t len = 3 + 5 + payload.size() + (size_t)length_delta;
        o[4] = (uint8_t)(len >> 8);
        o[5] = (uint8_t)len;
        uint8_t ts[5];
        mpeg_write_timestamp(ts, 2, pts);
        o.insert(o.end(), ts, ts + 5);
        o.insert(o.end(), payload.begin(), payload.end());
        return o;
    };
    // Makes a map with valid length and CRC. The ids wrap after sixteen entries, so entries 17 to
    // 20 name 0xE0 to 0xE3 again.
    auto psm_of = [](int entries) {
        std::vector<uint8_t> map;
        for (int i = 0; i < entries; i++) map.insert(map.end(), {0x1B, (uint8_t)(0xE0 + (i & 0x0F)), 0, 0});
        std::vector<uint8_t> psm = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, (uint8_t)(map.size() >> 8), (uint8_t)map.size()};
        psm.insert(psm.end(), map.begin(), map.end());
        size_t len = psm.size() + 4 - 6;
        psm[4] = (uint8_t)(len >> 8);
        psm[5] = (uint8_t)len;
        uint32_t crc = qorv::test::crc32_mpeg2(psm.data(), psm.size());
        psm.insert(psm.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
        return psm;
    };
    {
        SCOPED_TRACE("a PSM of 20 entries gives 16 streams");
        std::vector<Frame> frames;
        ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
        auto psm = psm_of(20);
        EXPECT_EQ((int)psm.size(), ps_demuxer_input(d, psm.data(), psm.size()));
        int ids[32];
        EXPECT_EQ(PS_MAX_STREAMS, ps_demuxer_get_stream_info(d, ids, 32));
        ps_demuxer_destroy(d);
    }
    {
        SCOPED_TRACE("a cut pack header and a PES claiming more than there is wait; good data after them is read");
        std::vector<Frame> frames;
        ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
        // Thirteen bytes, one short of the smallest MPEG-2 pack header.
        const uint8_t cut_pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3};
        EXPECT_EQ(0, ps_demuxer_input(d, cut_pack, sizeof(cut_pack)));
        // The length field says 4012, so 4018 bytes are expected and 18 are given. The rest is not
        // handed in again below, so the next call starts afresh.
        auto liar = pes(0xC0, 900, {1, 2, 3, 4}, 4000);
        EXPECT_EQ(0, ps_demuxer_input(d, liar.data(), liar.size()));
        EXPECT_TRUE(frames.empty());
        // Garbage, then two whole audio PES: the first is delivered once the
        // second (another time) begins.
        std::vector<uint8_t> more(50, 0x11);
        auto a1 = pes(0xC0, 900, {1, 2, 3, 4}), a2 = pes(0xC0, 1800, {5, 6, 7, 8});
        more.insert(more.end(), a1.begin(), a1.end());
        more.insert(more.end(), a2.begin(), a2.end());
        ps_demuxer_input(d, more.data(), more.size());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(PSI_STREAM_AAC, frames[0].codecid);
        ps_demuxer_destroy(d);
    }
    {
        SCOPED_TRACE("one video picture that never ends is cut at the frame cap");
        std::vector<Frame> frames;
        ps_demuxer_t *d = ps_demuxer_create(collect, &frames);
        // With 14 bytes of header this still fits one PES, whose length field is 60008.
        std::vector<uint8_t> body(60000, 0x11);
        body[0] = 0, body[1] = 0, body[2] = 0, body[3] = 1, body[4] = 0x65, body[5] = 0x88;
        auto first = pes(0xE0, 900, body);
        EXPECT_EQ((int)first.size(), ps_demuxer_input(d, first.data(), first.size()));
        std::vector<uint8_t> tail(60000, 0x11);
        auto next = pes(0xE0, 900, tail);
        // The same time stamp and a payload without start codes make each packet a continuation of
        // the picture. 209 rounds add about 12.5 million bytes.
        for (int i = 0; i < 12 * 1024 * 1024 / 60000; i++) ps_demuxer_input(d, next.data(), next.size());
        // The picture is over: a new one begins.
        auto end = pes(0xE0, 4500, {0, 0, 0, 1, 0x65, 0x88, 0x22});
        ps_demuxer_input(d, end.data(), end.size());
        for (const auto &f : frames) EXPECT_LE(f.data.size(), (size_t)MPEG_PES_MAX_FRAME);
        ps_demuxer_destroy(d);
    }
}

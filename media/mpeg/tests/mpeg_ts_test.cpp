// MPEG-TS library: our multiplexer read by ffprobe/ffmpeg, ffmpeg's TS read
// by our demultiplexer, and the table and packet layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "mpeg/mpeg-ts.h"
#include "mpeg/mpeg-util.h"
#include "ps_test_util.h"
#include "tools/ps_camera/ps_camera.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace psgate_test;
using qorv::test::MediaKind;

namespace {

// Collects the multiplexer's packets in memory and checks their fields, tables and CRCs, then has
// ffprobe, ffmpeg and the demultiplexer read the stream. The multiplexer builds one packet at a
// time in `buf`, and the write callback copies it into `packets` before the buffer is used again.
// The demultiplexer takes one whole packet per call and holds the last video frame until it is
// flushed, so the round trips flush before they count frames.
struct TsOut {
    uint8_t buf[TS_PACKET_SIZE];
    std::vector<std::vector<uint8_t>> packets;
};
// The size is ignored: the buffer holds exactly one transport packet and belongs to the TsOut, so
// ts_free has nothing to release.
void *ts_alloc(void *p, size_t) { return static_cast<TsOut *>(p)->buf; }
void ts_free(void *, void *) {}
int ts_write(void *p, const void *pkt, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(pkt);
    static_cast<TsOut *>(p)->packets.emplace_back(b, b + n);
    return 0;
}
const mpeg_ts_func_t kFunc = {ts_alloc, ts_free, ts_write};

// The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x01 give 0x101, with the
// unit start flag masked off.
int pid_of(const std::vector<uint8_t> &p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// `ts` must start on a packet boundary, and a partial packet at the end is left out. With `flush`
// the frame still being gathered is delivered too.
std::vector<Frame> demux_ts(const std::vector<uint8_t> &ts, bool flush)
{
    std::vector<Frame> frames;
    ts_demuxer_t *d = ts_demuxer_create(collect, &frames);
    for (size_t i = 0; i + TS_PACKET_SIZE <= ts.size(); i += TS_PACKET_SIZE)
        EXPECT_EQ(0, ts_demuxer_input(d, ts.data() + i, TS_PACKET_SIZE));
    if (flush) ts_demuxer_flush(d);
    ts_demuxer_destroy(d);
    return frames;
}

}  // namespace

TEST(MpegTs, PcrWrite)
{
    uint8_t b[6];
    // Two seconds of the 27 MHz clock. The base counts in units of 300, so 54000000 / 300 = 180000
    // with an extension of 0.
    ASSERT_EQ(6, pcr_write(b, 27000000LL * 2));
    // The 33-bit base fills four bytes and the top bit of the fifth. The extension takes that
    // byte's lowest bit and the sixth byte.
    uint64_t base = ((uint64_t)b[0] << 25) | ((uint64_t)b[1] << 17) | ((uint64_t)b[2] << 9) | ((uint64_t)b[3] << 1) |
                    (b[4] >> 7);
    int ext = ((b[4] & 1) << 8) | b[5];
    EXPECT_EQ(180000u, base);
    EXPECT_EQ(0, ext);
    // The six reserved bits between base and extension are written as ones.
    EXPECT_EQ(0x7E, b[4] & 0x7E);
}

TEST(MpegTs, FirstVideoFrameHasPatPmtAndPcr)
{
    TsOut out;
    mpeg_ts_t *m = mpeg_ts_create(&kFunc, &out);
    int v = mpeg_ts_add_stream(m, PSI_STREAM_H264, nullptr, 0);
    int a = mpeg_ts_add_stream(m, PSI_STREAM_AAC, nullptr, 0);
    EXPECT_EQ(0x101, v);
    EXPECT_EQ(0x102, a);
    // A PID that was not handed out by mpeg_ts_add_stream is refused with -2.
    EXPECT_EQ(-2, mpeg_ts_write(m, 0x333, 0, 0, 0, "x", 1));
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    ASSERT_EQ(0, mpeg_ts_write(m, v, MPEG_FLAG_IDR_FRAME, 90000, 90000, f.data(), f.size()));
    // The tables go out ahead of the key frame, so a reader can start here. The 7-byte frame
    // itself fits in one packet.
    ASSERT_EQ(3u, out.packets.size());
    EXPECT_EQ(0, pid_of(out.packets[0]));
    EXPECT_EQ(0x100, pid_of(out.packets[1]));
    const auto &p = out.packets[2];
    EXPECT_EQ(0x101, pid_of(p));
    EXPECT_EQ(0x40, p[1] & 0x40);     // payload_unit_start_indicator
    EXPECT_EQ(0x30, p[3] & 0x30);     // adaptation field and payload
    // 0x40 is random_access_indicator and 0x10 is the PCR flag.
    EXPECT_EQ(0x50, p[5] & 0x50);     // PCR and random access
    // The PAT's CRC checks out.
    const uint8_t *pat = out.packets[0].data() + 5;
    size_t len = ((pat[1] & 0x0F) << 8) | pat[2];
    // The length counts from byte 3, so len + 3 covers the section with its CRC. Running the CRC
    // over its own stored value leaves 0.
    EXPECT_EQ(0u, qorv::test::crc32_mpeg2(pat, len + 3));

    // A 100-byte audio frame, PTS only, not the PCR stream: one packet with
    // stuffing in front of the PES header.
    out.packets.clear();
    std::vector<uint8_t> aac(100, 0x21);
    // The tables are not repeated for this frame, which is why one packet is expected below.
    ASSERT_EQ(0, mpeg_ts_write(m, a, 0, 93600, PTS_NO_VALUE, aac.data(), aac.size()));
    ASSERT_EQ(1u, out.packets.size());
    const auto &q = out.packets[0];
    EXPECT_EQ(0x40, q[1] & 0x40);
    EXPECT_EQ(0x30, q[3] & 0x30);
    // The adaptation field takes up the slack: 188 - 5 - 14 bytes of PES header - 100 of payload =
    // 69.
    size_t af = q[4];
    // The flags byte is 0: no PCR and no random access mark, so the rest of the field is stuffing.
    EXPECT_EQ(0x00, q[5]);
    for (size_t i = 6; i < 5 + af; i++) ASSERT_EQ(0xFF, q[i]);
    const uint8_t *pes = q.data() + 5 + af;
    EXPECT_EQ(0, memcmp(pes, "\x00\x00\x01\xC0", 4));
    // The payload ends exactly at the packet's end, because the stuffing sits in front of it.
    EXPECT_EQ(0, memcmp(q.data() + TS_PACKET_SIZE - 100, aac.data(), 100));
    mpeg_ts_destroy(m);
}

TEST(MpegTs, PatKeepsFourPrograms)
{
    pat_t pat{};
    // No 5-bit version number can equal this, so the table counts as not read yet.
    pat.ver = 0xFFFFFFFF;
    std::vector<uint8_t> s = {0x00, 0xB0, 0, 0x00, 0x01, 0xC1, 0, 0};
    // Program i is given PID 0x100 + i. The top three bits of 0xE1 are reserved and are not part
    // of the PID.
    for (int i = 1; i <= 5; i++) s.insert(s.end(), {0, (uint8_t)i, (uint8_t)(0xE1), (uint8_t)i});
    // The length counts what follows its own field, CRC included: 28 + 4 - 3 = 29.
    s[2] = (uint8_t)(s.size() + 4 - 3);
    uint32_t crc = qorv::test::crc32_mpeg2(s.data(), s.size());
    s.insert(s.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
    // The fifth program is dropped without an error, so a full table does not fail the read.
    EXPECT_EQ(0, pat_read(&pat, s.data(), s.size()));
    ASSERT_EQ(4, pat.pmt_count);
    EXPECT_EQ(0x101u, pat.pmts[0].pid);
    EXPECT_NE(nullptr, pat_find(&pat, 4));
    EXPECT_EQ(nullptr, pat_find(&pat, 5));
    // Our writer's sections carry a correct CRC (the CRC over all is 0).
    uint8_t w[64];
    int n = pat_write(&pat, w);
    // Four bytes per program, plus 8 of header and 4 of CRC, make 28.
    EXPECT_EQ(4 * 4 + 12, n);
    EXPECT_EQ(0u, qorv::test::crc32_mpeg2(w, (size_t)n));
}

TEST(MpegTs, OurMuxerReadByFfmpegAndUs)
{
    const auto &video = qorv::test::h264_frames();
    const auto &audio = qorv::test::aac_frames();
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    TsOut out;
    mpeg_ts_t *m = mpeg_ts_create(&kFunc, &out);
    int v = mpeg_ts_add_stream(m, PSI_STREAM_H264, nullptr, 0);
    int a = mpeg_ts_add_stream(m, PSI_STREAM_AAC, nullptr, 0);
    for (const auto &f : qorv::test::interleave(video, audio)) {
        // Milliseconds to 90 kHz ticks plus 1.4 seconds: 40 ms gives 3600 + 126000 = 129600. The
        // check after demuxing uses the same sum.
        int64_t ts = (int64_t)f.timestamp_ms * 90 + 126000;
        bool isv = f.kind == MediaKind::H264;
        ASSERT_EQ(0, mpeg_ts_write(m, isv ? v : a, f.key ? MPEG_FLAG_IDR_FRAME : 0, ts, ts, f.data.data(),
                                   f.data.size()));
    }
    mpeg_ts_destroy(m);
    std::vector<uint8_t> ts;
    for (const auto &p : out.packets) {
        ASSERT_EQ((size_t)TS_PACKET_SIZE, p.size());
        ASSERT_EQ(0x47, p[0]);
        ts.insert(ts.end(), p.begin(), p.end());
    }
    qorv::test::TempDir dir("tsmux");
    std::string path = dir.file("x.ts");
    ASSERT_TRUE(qorv::test::write_file(path, std::string(ts.begin(), ts.end())));
    std::string probe = capture("ffprobe -v error -show_streams '" + path + "' 2>&1");
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
    EXPECT_NE(std::string::npos, probe.find("width=320")) << probe;
    // With -xerror ffmpeg stops at an error and exits with a failure, so the rc test catches it as
    // well.
    std::string dec = capture("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, dec.find("rc=0")) << dec;
    EXPECT_EQ(std::string::npos, dec.find("rror")) << dec;

    // And back through our demultiplexer.
    auto got = demux_ts(ts, true);
    std::vector<Frame> gv, ga;
    for (auto &f : got) (f.codecid == PSI_STREAM_H264 ? gv : ga).push_back(f);
    ASSERT_EQ(video.size(), gv.size());
    for (size_t i = 0; i < gv.size(); i++) {
        EXPECT_EQ(nal_payloads(video[i].data), nal_payloads(gv[i].data)) << i;
        EXPECT_EQ((int64_t)video[i].timestamp_ms * 90 + 126000, gv[i].pts);
    }
    // Audio PES carry their length: each frame is complete at once.
    ASSERT_EQ(audio.size(), ga.size());
    for (size_t i = 0; i < ga.size(); i++) EXPECT_EQ(audio[i].data, ga[i].data) << i;
}

TEST(MpegTs, FfmpegTransportStreamRead)
{
    std::string h264 = qorv::test::make_h264_file();
    ASSERT_FALSE(h264.empty());
    auto want = nal_payloads(bytes_of(qorv::test::read_file(h264)));
    qorv::test::TempDir dir("tsff");
    std::string out = dir.file("x.ts");
    // The two metadata values end up in the stream's service description, where they are read back
    // below.
    ASSERT_EQ(0, qorv::test::run_command("ffmpeg -v error -nostdin -y -f h264 -i '" + h264 +
                                         "' -c copy -f mpegts -metadata service_provider=Qorv "
                                         "-metadata service_name=CamOne '" + out + "' </dev/null"));
    auto ts = bytes_of(qorv::test::read_file(out));
    ASSERT_EQ(0u, ts.size() % TS_PACKET_SIZE);

    std::vector<Frame> frames;
    // The demuxer is driven directly and not through demux_ts, because the service names must be
    // read before it is destroyed.
    ts_demuxer_t *d = ts_demuxer_create(collect, &frames);
    for (size_t i = 0; i < ts.size(); i += TS_PACKET_SIZE) ASSERT_EQ(0, ts_demuxer_input(d, ts.data() + i, TS_PACKET_SIZE));
    ts_demuxer_flush(d);
    char provider[64], name[64];
    ASSERT_EQ(0, ts_demuxer_getservice(d, 1, provider, sizeof(provider), name, sizeof(name)));
    EXPECT_STREQ("Qorv", provider);
    EXPECT_STREQ("CamOne", name);
    // The stream has no program 9, so there is no service to report.
    EXPECT_EQ(-1, ts_demuxer_getservice(d, 9, provider, sizeof(provider), name, sizeof(name)));
    ts_demuxer_destroy(d);

    std::vector<std::vector<uint8_t>> nals;
    for (const auto &f : frames) {
        EXPECT_EQ(PSI_STREAM_H264, f.codecid);
        auto n = nal_payloads(f.data);
        nals.insert(nals.end(), n.begin(), n.end());
    }
    // The flush leaves nothing behind, so the unit counts must be equal, and `want` can be indexed
    // safely in the loop.
    ASSERT_EQ(want.size(), nals.size());
    for (size_t i = 0; i < nals.size(); i++) ASSERT_EQ(want[i], nals[i]) << i;
}

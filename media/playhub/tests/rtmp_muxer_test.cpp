// The RTMP muxer and playhub's Source: Tolm frames in, RTMP chunk messages
// out.  Hand-made frames check the bytes the muxer writes; streams of real
// H.264, AAC and G.711 made by ffmpeg are muxed, reassembled by an
// independent de-chunker into an FLV file and checked by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/tolm_config.h"
#include "muxer_test_util.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "playhub_line_player.h"
#include "playhub_server.h"
#include "playhub_server_loop.h"
#include "playhub_test_config.h"
#include "playhub_source.h"
#include "rtmp/rtmp_media_muxer.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "stream/decoded_frame.h"
#include "stream/source.h"
#include "tests/stream_test_player.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tests/support/socket_wait.h"

using namespace qorv::test;
using muxtest::Dechunker;
using muxtest::RtmpMsg;

namespace {

using Bytes = std::vector<uint8_t>;

struct AudioDesc {
    uint32_t codec = 1;
    uint32_t channels = 1;
    uint32_t rate_index = 2;
    uint32_t bit_width = 2;
};

struct VideoDesc {
    uint32_t codec = 1;
    uint32_t fps_num = 25;
    uint32_t fps_den = 1;
    uint16_t width = 320;
    uint16_t height = 240;
};

// A Tolm frame message (0x0102) of one Zuq frame.
Bytes tolm_frame(uint32_t type, const Bytes &data, uint64_t ts, const AudioDesc &a = AudioDesc(),
                 const VideoDesc &v = VideoDesc())
{
    ZuqEncodeInfo ei;
    memset(&ei, 0, sizeof(ei));
    ei.VideoInfo.codecType = v.codec;
    ei.VideoInfo.frameRateNum = v.fps_num;
    ei.VideoInfo.frameRateDen = v.fps_den;
    ei.VideoInfo.width = v.width;
    ei.VideoInfo.height = v.height;
    ei.AudioInfo.codecType = a.codec;
    ei.AudioInfo.channelNum = a.channels;
    ei.AudioInfo.sampleRate = a.rate_index;
    ei.AudioInfo.bitWidth = a.bit_width;
    TolmFrameData m;
    m.set_encoder_info(ei);
    m.set_frame_info(type, data.data(), (uint32_t)data.size(), 0, ts);
    char *buf = nullptr;
    int len = 0;
    if (!m.encoder(buf, len)) {
        delete[] buf;
        return {};
    }
    Bytes out(buf, buf + len);
    delete[] buf;
    return out;
}

std::unique_ptr<OstnetSharedPtrMessage> shared_of(const Bytes &b)
{
    char *buf = new char[b.size() + 1];
    if (!b.empty()) memcpy(buf, b.data(), b.size());
    auto m = std::make_unique<OstnetSharedPtrMessage>();
    m->create(buf, (int)b.size());
    m->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return m;
}

struct MuxResult {
    int ret = 0;
    int count = 0;
    std::vector<Bytes> chunks;
};

MuxResult mux(RtmpMediaMuxer &m, const Bytes &tolm, bool key, int start_count = 0)
{
    auto in = shared_of(tolm);
    OstnetSharedPtrMessage out[RTMP_MUXER_MAX_MESSAGES];
    MuxResult r;
    r.count = start_count;
    r.ret = m.tolm_to_rtmp_msg(*in, out, r.count, key);
    if (r.ret == 0) {
        for (int i = 0; i < r.count; ++i) {
            r.chunks.emplace_back(reinterpret_cast<uint8_t *>(out[i].data()),
                                  reinterpret_cast<uint8_t *>(out[i].data()) + out[i].data_len());
        }
    }
    return r;
}

std::vector<RtmpMsg> dechunk(const std::vector<Bytes> &chunks)
{
    Dechunker d(RTMP_OUT_CHUNK_SIZE);
    for (const auto &c : chunks) EXPECT_TRUE(d.feed(c.data(), c.size()));
    EXPECT_TRUE(d.idle());
    return d.messages;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SC4 = {0, 0, 0, 1};
const Bytes SC3 = {0, 0, 1};
const Bytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xAB, 0xCD};
const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21, 0x42, 0x11, 0x99};

Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// Sets the muxer clock so that it reads `ms` until it is set again (however
// long the machine takes between two steps of a test).
void set_clock(RtmpMediaMuxer &m, uint32_t ms) { m.get_clock().hold_at(ms); }

// ------------------------------------------------------------- audio bytes

TEST(RtmpMuxerAudio, HeaderByteAndStoredParameters)
{
    struct Case {
        int codec, index, bw, ch;
        int byte;
        int format, rate, bits, channels;  // stored afterwards (rate/bits/channels: -1 unchanged)
    } cases[] = {
        {4, 9, 2, 2, 0xAF, 10, 44100, 2, 2},
        {1, 2, 2, 1, 0x76, 7, 8000, 2, 1},
        {2, 2, 2, 1, 0x86, 8, 8000, 2, 1},
        {3, 4, 2, 1, 0x3A, 3, 16000, 2, 1},  // linear PCM in its own FLV format
        {1, 1, 1, 1, 0x70, 7, 4000, 1, 1},
        {1, 3, 3, 2, 0x77, 7, 11025, 3, 2},
        {4, 10, 4, 2, 0xAF, 10, 48000, 4, 2},
        {4, 7, 2, 1, 0xAA, 10, 24000, 2, 1},
        {9, 8, 2, 1, 0x7E, 7, 32000, 2, 1},     // unknown codec: A-law
        {1, 0, 0, 3, 0x76, 7, -1, -1, -1},      // unknown index, width, channels: defaults, nothing stored
        {1, 11, 16, 0, 0x76, 7, -1, -1, -1},
    };
    for (const auto &c : cases) {
        RtmpMediaMuxer m(nullptr, 1);
        // Known values first, so "unchanged" can be seen.
        m.get_audio_flv_header(1, 6, 3, 2);
        RtmpMuxerMediaInfo before;
        m.get_media_info(&before);
        EXPECT_EQ(m.get_audio_flv_header(c.codec, c.index, c.bw, c.ch), c.byte)
            << c.codec << "/" << c.index << "/" << c.bw << "/" << c.ch;
        RtmpMuxerMediaInfo after;
        m.get_media_info(&after);
        EXPECT_EQ(after.audio_sound_format, c.format);
        EXPECT_EQ(after.audio_sample_rate, c.rate < 0 ? before.audio_sample_rate : c.rate);
        EXPECT_EQ(after.audio_bit_width, c.bits < 0 ? before.audio_bit_width : c.bits);
        EXPECT_EQ(after.audio_channels, c.channels < 0 ? before.audio_channels : c.channels);
    }
}

TEST(RtmpMuxerAudio, FrameParameters)
{
    struct Case {
        uint32_t index, bw, ch;
        int rate, bits, channels;
    } cases[] = {
        {1, 1, 1, 4000, 1, 1},   {2, 2, 2, 8000, 2, 2},   {3, 3, 1, 11025, 3, 1}, {4, 4, 2, 16000, 4, 2},
        {5, 0, 0, 20000, 2, 1},  {6, 5, 3, 22050, 2, 1},  {7, 2, 1, 24000, 2, 1}, {8, 2, 1, 32000, 2, 1},
        {9, 2, 1, 44100, 2, 1},  {10, 2, 1, 48000, 2, 1}, {0, 2, 1, 8000, 2, 1},  {11, 2, 1, 8000, 2, 1},
        {128, 16, 1, 8000, 2, 1},
    };
    RtmpMediaMuxer m(nullptr, 1);
    for (const auto &c : cases) {
        AudioDesc a;
        a.rate_index = c.index;
        a.bit_width = c.bw;
        a.channels = c.ch;
        Bytes msg = tolm_frame(FRAME_TYPE_A, Bytes(10, 0xD5), 0, a);
        TolmFrameData f;
        ASSERT_TRUE(f.decoder(reinterpret_cast<const char *>(msg.data()), (int)msg.size()));
        EXPECT_EQ(m.get_audio_sample_rate(f), c.rate) << c.index;
        EXPECT_EQ(m.get_audio_bit_width(f), c.bits) << c.bw;
        EXPECT_EQ(m.get_audio_channels(f), c.channels) << c.ch;
    }
}

// ------------------------------------------------------------- video

TEST(RtmpMuxerVideo, KeyFrameGivesSequenceHeaderAndOneVideoMessage)
{
    RtmpMediaMuxer m(nullptr, 1);
    EXPECT_EQ(m.get_cache_sps_pps(), nullptr);
    set_clock(m, 1000);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 5), true);
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.count, 1);

    std::vector<RtmpMsg> msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 1u);
    const RtmpMsg &v = msgs[0];
    EXPECT_EQ(v.type, 9);
    EXPECT_EQ(v.csid, 6);
    EXPECT_EQ(v.stream_id, 1u);
    EXPECT_NEAR((double)v.timestamp, 1000.0, 50.0);
    EXPECT_EQ(v.body, cat({{0x17, 0x01, 0x00, 0x00, 0x00}, be32((uint32_t)IDR.size()), IDR}));
    EXPECT_EQ(r.chunks[0].size(), 12u + v.body.size());

    std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
    ASSERT_NE(hdr, nullptr);
    Bytes hb(reinterpret_cast<uint8_t *>(hdr->data()), reinterpret_cast<uint8_t *>(hdr->data()) + hdr->data_len());
    Dechunker d(RTMP_OUT_CHUNK_SIZE);
    ASSERT_TRUE(d.feed(hb.data(), hb.size()));
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].type, 9);
    EXPECT_EQ(d.messages[0].timestamp, v.timestamp);  // the sequence header takes the key frame's time
    Bytes expected = cat({{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, (uint8_t)SPS.size()},
                          SPS,
                          {0x01, 0x00, (uint8_t)PPS.size()},
                          PPS});
    EXPECT_EQ(d.messages[0].body, expected);
    // The exact chunk bytes: format 0 on chunk stream 6, length, type 9,
    // stream id 1 little-endian.
    ASSERT_GE(hb.size(), 12u);
    EXPECT_EQ(hb[0], 0x06);
    EXPECT_EQ(hb[4], 0);
    EXPECT_EQ(hb[5], 0);
    EXPECT_EQ(hb[6], (uint8_t)expected.size());
    EXPECT_EQ(hb[7], 9);
    EXPECT_EQ(Bytes(hb.begin() + 8, hb.begin() + 12), Bytes({1, 0, 0, 0}));

    RtmpMuxerMediaInfo info;
    m.get_media_info(&info);
    EXPECT_EQ(info.video_codec_id, 7);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.frame_rate, 25);
}

TEST(RtmpMuxerVideo, EveryNalUnitBehindThreeOrFourByteStartCodesGetsItsLength)
{
    const Bytes sei = {0x06, 0x05, 0x11, 0x22, 0x80};
    const Bytes slice1 = {0x65, 0x88, 0x80, 0x10, 0x33};
    const Bytes slice2 = {0x65, 0x88, 0x40, 0x20, 0x44, 0x55};
    const Bytes p1 = {0x41, 0x9A, 0x11};
    const Bytes p2 = {0x41, 0x9A, 0x22, 0x33};
    struct Case {
        const char *name;
        bool key;
        Bytes frame;
        std::vector<Bytes> nals;
    } cases[] = {
        {"x264 layout: SPS, PPS behind 4 bytes, SEI and IDR behind 3", true,
         cat({SC4, SPS, SC4, PPS, SC3, sei, SC3, slice1}), {sei, slice1}},
        {"two slices, mixed start codes", true, cat({SC4, SPS, SC3, PPS, SC3, slice1, SC4, slice2}), {slice1, slice2}},
        {"trailing zero bytes are not part of a unit", true,
         cat({SC4, SPS, {0, 0}, SC4, PPS, {0}, SC4, slice1, {0, 0}}), {slice1}},
        {"access unit delimiter first", true, cat({SC4, {0x09, 0xF0}, SC4, SPS, SC4, PPS, SC3, slice1}),
         {{0x09, 0xF0}, slice1}},
        {"P frame of one slice", false, cat({SC4, p1}), {p1}},
        {"P frame of two slices behind 3-byte codes", false, cat({SC3, p1, SC3, p2}), {p1, p2}},
    };
    for (const auto &c : cases) {
        RtmpMediaMuxer m(nullptr, 1);
        if (!c.key) {
            ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
        }
        MuxResult r = mux(m, tolm_frame(c.key ? FRAME_TYPE_I : FRAME_TYPE_P, c.frame, 40), c.key);
        ASSERT_EQ(r.ret, 0) << c.name;
        std::vector<RtmpMsg> msgs = dechunk(r.chunks);
        ASSERT_GE(msgs.size(), 1u) << c.name;
        Bytes expected = {(uint8_t)(c.key ? 0x17 : 0x27), 0x01, 0, 0, 0};
        for (const auto &n : c.nals) expected = cat({expected, be32((uint32_t)n.size()), n});
        EXPECT_EQ(msgs[0].body, expected) << c.name;
        if (c.key) {
            std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
            ASSERT_NE(hdr, nullptr) << c.name;
            Dechunker d(RTMP_OUT_CHUNK_SIZE);
            ASSERT_TRUE(d.feed(reinterpret_cast<uint8_t *>(hdr->data()), (size_t)hdr->data_len()));
            ASSERT_EQ(d.messages.size(), 1u);
            const Bytes &b = d.messages[0].body;
            ASSERT_EQ(b.size(), 16u + SPS.size() + PPS.size()) << c.name;
            EXPECT_EQ(Bytes(b.begin() + 13, b.begin() + 13 + (long)SPS.size()), SPS) << c.name;
            EXPECT_EQ(Bytes(b.end() - (long)PPS.size(), b.end()), PPS) << c.name;
        }
    }
}

TEST(RtmpMuxerVideo, RefusedFrames)
{
    RtmpMediaMuxer m(nullptr, 1);
    // Nothing before the first key frame.
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false).ret, -1);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_A, Bytes(320, 0xD5), 0), false).ret, -1);
    // A key frame of another codec resets the count.
    VideoDesc h265;
    h265.codec = 2;
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, {0x40, 0x01}, SC4, {0x42, 0x01}, SC4, {0x26, 0x01}}), 0,
                                    AudioDesc(), h265),
                      true, 5);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.count, 0);
    // Key frames that cannot be cut.
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SPS, SC4, PPS, SC4, IDR}), 0), true).ret, -1);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS}), 0), true).ret, -1);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS}), 0), true).ret, -1);
    // Still waiting for the first key frame: the refused ones did not open
    // the gate.
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false).ret, -1);
    EXPECT_EQ(m.get_cache_sps_pps(), nullptr);

    // Not a frame message, or not a message at all.
    TolmMessagePayloadPlaybackFileDuration dur;
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(dur.encoder(buf, len));
    Bytes other(buf, buf + len);
    delete[] buf;
    EXPECT_EQ(mux(m, other, false).ret, -1);
    EXPECT_EQ(mux(m, Bytes{0x01}, false).ret, -1);
    Bytes broken = tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0);
    broken[6] = 'x';  // the Zuq magic
    EXPECT_EQ(mux(m, broken, true).ret, -1);

    // After a good key frame a P frame without a start code is refused too.
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, Bytes{0x41, 0x9A, 0x11}, 0), false).ret, -1);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false).ret, 0);
}

// Every frame before the first key frame of a normal stream waits for it:
// that is said at debug level only, once per frame.
TEST(RtmpMuxerVideo, WaitingForTheFirstKeyFrameIsNoError)
{
    qorv::test::LogCapture log;
    for (int level : {TOLM_LOG_LEVEL_INFO, TOLM_LOG_LEVEL_DEBUG}) {
        log.set_log_level(level);
        log.clear();
        RtmpMediaMuxer m(nullptr, 1);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false).ret, -1);
        EXPECT_EQ(log.count("tolm_to_rtmp_msg waiting for I-frame!"), level == TOLM_LOG_LEVEL_DEBUG ? 3u : 0u)
            << "level " << level;
    }
}

TEST(RtmpMuxerVideo, KeyFrameWithoutPpsKeepsThePreviousHeader)
{
    RtmpMediaMuxer m(nullptr, 1);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
    std::unique_ptr<OstnetSharedPtrMessage> first(m.get_cache_sps_pps());
    ASSERT_NE(first, nullptr);
    Bytes before(first->data(), first->data() + first->data_len());
    // SPS and slice only: the frame is sent, the cached header stays.
    const Bytes sps2 = {0x67, 0x64, 0x00, 0x28, 0x11};
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, sps2, SC4, IDR}), 40), true);
    ASSERT_EQ(r.ret, 0);
    std::unique_ptr<OstnetSharedPtrMessage> second(m.get_cache_sps_pps());
    ASSERT_NE(second, nullptr);
    Bytes after(second->data(), second->data() + second->data_len());
    // Same body (the timestamp in the chunk header may differ).
    EXPECT_EQ(Bytes(before.begin() + 12, before.end()), Bytes(after.begin() + 12, after.end()));
}

TEST(RtmpMuxerVideo, LargeFrameIsCutIntoChunks)
{
    RtmpMediaMuxer m(nullptr, 1);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
    Bytes nal(150000, 0x11);
    nal[0] = 0x41;
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, nal}), 40), false);
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.chunks[0].size(), 12u + 60000u);
    EXPECT_EQ(r.chunks[1].size(), 1u + 60000u);
    EXPECT_EQ(r.chunks[2].size(), 1u + 30009u);
    EXPECT_EQ(r.chunks[1][0], 0xC6);
    EXPECT_EQ(r.chunks[2][0], 0xC6);
    std::vector<RtmpMsg> msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body.size(), 150009u);
    EXPECT_EQ(msgs[0].body, cat({{0x27, 0x01, 0, 0, 0}, be32(150000), nal}));
}

TEST(RtmpMuxerVideo, ExtendedTimestampOnEveryChunk)
{
    RtmpMediaMuxer m(nullptr, 1);
    set_clock(m, 0x1000000 + 5);
    Bytes nal(70000, 0x22);
    nal[0] = 0x65;
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, nal}), 0), true);
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.count, 2);
    ASSERT_EQ(r.chunks[0].size(), 16u + 60000u);
    EXPECT_EQ(Bytes(r.chunks[0].begin() + 1, r.chunks[0].begin() + 4), Bytes({0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(r.chunks[1].size(), 5u + (70000u + 9u - 60000u));
    EXPECT_EQ(r.chunks[1][0], 0xC6);
    std::vector<RtmpMsg> msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_GE(msgs[0].timestamp, 0x1000000u);
    EXPECT_LT(msgs[0].timestamp, 0x1000000u + 1000u);
    EXPECT_EQ(Bytes(r.chunks[0].begin() + 12, r.chunks[0].begin() + 16), be32(msgs[0].timestamp));
    EXPECT_EQ(Bytes(r.chunks[1].begin() + 1, r.chunks[1].begin() + 5), be32(msgs[0].timestamp));
    // Timestamps do not go back: the clock set back does not leave the
    // extended range.
    set_clock(m, 1000);
    MuxResult later = mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false);
    ASSERT_EQ(later.ret, 0);
    EXPECT_EQ(later.chunks[0].size(), 16u + 5u + 4u + IDR.size());
    EXPECT_EQ(dechunk(later.chunks)[0].timestamp, msgs[0].timestamp + 1);
    // Below the limit: no extended field.
    RtmpMediaMuxer fresh(nullptr, 1);
    ASSERT_EQ(mux(fresh, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
    set_clock(fresh, 0xFFFFFF - 1000);
    MuxResult small = mux(fresh, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false);
    ASSERT_EQ(small.ret, 0);
    EXPECT_EQ(small.chunks[0].size(), 12u + 5u + 4u + IDR.size());
}

TEST(RtmpMuxerVideo, AtMostSeventyMessagesPerFrame)
{
    // 70 chunks exactly: body = 70 * 60000 bytes.
    for (int extra : {0, 1}) {
        RtmpMediaMuxer m(nullptr, 1);
        ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
        Bytes nal((size_t)70 * 60000 - 9 + extra, 0x33);
        nal[0] = 0x41;
        MuxResult r = mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, nal}), 40), false);
        if (extra == 0) {
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.count, 70);
            EXPECT_EQ(r.chunks.back().size(), 1u + 60000u);
        } else {
            EXPECT_EQ(r.ret, -1);
            EXPECT_EQ(r.count, 0);
        }
    }
    // The count the caller passes counts against the limit.
    RtmpMediaMuxer m(nullptr, 1);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0), true).ret, 0);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 40), false, 70);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.count, 0);
}

// ------------------------------------------------------------- silence

TEST(RtmpMuxerSilence, StreamWithoutAudioGetsSilentALaw)
{
    RtmpMediaMuxer m(nullptr, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const Bytes p = cat({SC4, {0x41, 0x9A, 0x11}});
    uint32_t now = 1000;
    auto at = [&](uint32_t ms) { set_clock(m, ms); };

    at(now);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.count, 1);  // first key frame: no silence yet
    for (int i = 0; i < 3; ++i) {
        at(now += 40);
        r = mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.count, 1);
    }
    // From the second key frame on, every frame is followed by silence.
    for (int i = 0; i < 6; ++i) {
        at(now += 40);
        bool k = i == 0;
        r = mux(m, tolm_frame(k ? FRAME_TYPE_I : FRAME_TYPE_P, k ? key : p, 0), k);
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(r.count, 2) << i;
        std::vector<RtmpMsg> msgs = dechunk(r.chunks);
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].type, 9);
        EXPECT_EQ(msgs[1].type, 8);
        EXPECT_EQ(msgs[1].csid, 7);
        ASSERT_EQ(msgs[1].body.size(), 321u);
        EXPECT_EQ(msgs[1].body[0], 0x76);
        EXPECT_EQ(0, memcmp(msgs[1].body.data() + 1, RtmpMediaMuxer::silence_table(), 320));
        for (size_t b = 1; b < msgs[1].body.size(); ++b) {
            ASSERT_TRUE(msgs[1].body[b] == 0xD5 || msgs[1].body[b] == 0x55);
        }
        EXPECT_NEAR((double)msgs[1].timestamp, (double)msgs[0].timestamp, 20.0);
    }
    RtmpMuxerMediaInfo info;
    m.get_media_info(&info);
    EXPECT_EQ(info.audio_sound_format, 7);
    EXPECT_EQ(info.audio_sample_rate, 8000);
    EXPECT_EQ(info.audio_channels, 1);
}

TEST(RtmpMuxerSilence, RealAudioStopsSilenceUntilItGoesQuiet)
{
    RtmpMediaMuxer m(nullptr, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const Bytes p = cat({SC4, {0x41, 0x9A, 0x11}});
    uint32_t now = 500;
    auto at = [&](uint32_t ms) { set_clock(m, ms); };
    at(now);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).ret, 0);
    at(now += 40);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).count, 2);  // silence from the 2nd key frame

    // Real A-law audio: no silence any more.
    at(now += 10);
    MuxResult a = mux(m, tolm_frame(FRAME_TYPE_A, Bytes(320, 0x12), 0), false);
    ASSERT_EQ(a.ret, 0);
    ASSERT_EQ(a.count, 1);
    std::vector<RtmpMsg> am = dechunk(a.chunks);
    EXPECT_EQ(am[0].body, cat({{0x76}, Bytes(320, 0x12)}));
    EXPECT_FALSE(m.is_silent_mode());
    for (int i = 0; i < 5; ++i) {
        at(now += 40);
        EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false).count, 1);
    }
    // The audio stops; a key frame more than 1000 ms after the last audio
    // turns silence on again, and from then on silence follows the frames no
    // more often than the real audio's frame duration (40 ms).
    at(now += 1500);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false).count, 1);
    at(now += 40);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).count, 2);
    EXPECT_TRUE(m.is_silent_mode());
    at(now += 10);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false).count, 1);  // 10 ms after the last silence
    at(now += 40);
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false).count, 2);
}

TEST(RtmpMuxerSilence, AacThatStopsIsNotFilledWithALaw)
{
    RtmpMediaMuxer m(nullptr, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    AudioDesc aac;
    aac.codec = 4;
    uint32_t now = 500;
    set_clock(m, now);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0, aac), true).ret, 0);
    set_clock(m, now += 10);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_A, Bytes{0x21, 0x10, 0x05}, 0, aac), false).ret, 0);
    for (int i = 0; i < 4; ++i) {
        set_clock(m, now += 1500);
        EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0, aac), true).count, 1) << i;
    }
    EXPECT_FALSE(m.is_silent_mode());
}

TEST(RtmpMuxerSilence, ResetStartsTimingAgainAndClearKeepsTheGate)
{
    RtmpMediaMuxer m(nullptr, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).ret, 0);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).ret, 0);
    EXPECT_EQ(m.get_key_frames_since_reset(), 2u);
    m.set_vod_file_duration(65432);

    set_clock(m, 90000);
    m.reset_clock();
    EXPECT_EQ(m.get_key_frames_since_reset(), 0u);
    EXPECT_TRUE(m.is_silent_mode());
    EXPECT_LT(m.get_clock().GetTimestamp(false), 1000u);
    std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
    EXPECT_NE(hdr, nullptr);  // a reset keeps the header

    m.rtmp_media_muxer_clear();
    EXPECT_EQ(m.get_cache_sps_pps(), nullptr);
    RtmpMuxerMediaInfo info;
    m.get_media_info(&info);
    EXPECT_EQ(info.vod_file_duration, 0);
    EXPECT_EQ(info.video_codec_id, 7);  // parameters stay
    EXPECT_EQ(info.width, 320);
    // The gate stays open: a P frame after a reconnect goes out at once.
    EXPECT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), 0), false).ret, 0);
}

// ------------------------------------------------------------- AAC

// An ADTS header for AAC LC of a frequency index and channels.
// An AAC LC frame.
Bytes adts(int freq_index, int channels, const Bytes &raw) { return make_adts_frame(1, freq_index, channels, raw); }

TEST(RtmpMuxerAac, AdtsFramesBecomeRawAacBehindTheirSequenceHeader)
{
    RtmpMediaMuxer m(nullptr, 1);
    AudioDesc aac;
    aac.codec = 4;
    aac.rate_index = 4;
    aac.channels = 1;
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0, aac), true).ret, 0);

    const Bytes raw1 = {0x21, 0x10, 0x05, 0x77};
    const Bytes raw2 = {0x21, 0x10, 0x05, 0x88, 0x99};
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_A, adts(8, 1, raw1), 0, aac), false);  // 16000 Hz mono
    ASSERT_EQ(r.ret, 0);
    std::vector<RtmpMsg> msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 2u);
    // AudioSpecificConfig of AAC LC, 16000 Hz (index 8), mono: 0x14 0x08.
    EXPECT_EQ(msgs[0].body, Bytes({0xAA, 0x00, 0x14, 0x08}));
    EXPECT_EQ(msgs[1].body, cat({{0xAA, 0x01}, raw1}));
    EXPECT_EQ(msgs[0].type, 8);

    // The same configuration again: no new sequence header.  Two ADTS frames
    // in one Zuq frame give two tags.
    r = mux(m, tolm_frame(FRAME_TYPE_A, cat({adts(8, 1, raw2), adts(8, 1, raw1)}), 0, aac), false);
    ASSERT_EQ(r.ret, 0);
    msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].body, cat({{0xAA, 0x01}, raw2}));
    EXPECT_EQ(msgs[1].body, cat({{0xAA, 0x01}, raw1}));
    EXPECT_GE(msgs[1].timestamp, msgs[0].timestamp + 60);  // one AAC frame later (64 ms)

    // The cached headers carry the AVC and the AAC sequence headers.
    std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
    ASSERT_NE(hdr, nullptr);
    Dechunker d(RTMP_OUT_CHUNK_SIZE);
    ASSERT_TRUE(d.feed(reinterpret_cast<uint8_t *>(hdr->data()), (size_t)hdr->data_len()));
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[0].type, 9);
    EXPECT_EQ(d.messages[1].type, 8);
    EXPECT_EQ(d.messages[1].body, Bytes({0xAA, 0x00, 0x14, 0x08}));

    RtmpMuxerMediaInfo info;
    m.get_media_info(&info);
    EXPECT_EQ(info.audio_sound_format, 10);
    EXPECT_EQ(info.audio_sample_rate, 16000);
    EXPECT_EQ(info.audio_channels, 1);

    // A new configuration (44100 Hz stereo) is announced before its frame.
    r = mux(m, tolm_frame(FRAME_TYPE_A, adts(4, 2, raw1), 0, aac), false);
    msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].body, Bytes({0xAF, 0x00, 0x12, 0x10}));

    // Garbage behind a good ADTS frame is dropped; the frame goes out.
    r = mux(m, tolm_frame(FRAME_TYPE_A, cat({adts(4, 2, raw1), {0x01, 0x02, 0x03}}), 0, aac), false);
    ASSERT_EQ(r.ret, 0);
    msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body, cat({{0xAF, 0x01}, raw1}));
}

TEST(RtmpMuxerAac, RawAacWithoutAdtsIsDescribedByTheFrame)
{
    RtmpMediaMuxer m(nullptr, 1);
    AudioDesc aac;
    aac.codec = 4;
    aac.rate_index = 9;  // 44100
    aac.channels = 2;
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0, aac), true).ret, 0);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_A, Bytes{0x21, 0x1A, 0x2B}, 0, aac), false);
    ASSERT_EQ(r.ret, 0);
    std::vector<RtmpMsg> msgs = dechunk(r.chunks);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].body, Bytes({0xAF, 0x00, 0x12, 0x10}));
    EXPECT_EQ(msgs[1].body, Bytes({0xAF, 0x01, 0x21, 0x1A, 0x2B}));
}

// ------------------------------------------------------------- timing

// A recording and a download go out with their frames' own times from the
// first frame, whatever the muxer clock reads when they arrive (here it
// stands still, as for frames that come in a burst).
TEST(RtmpMuxerTiming, RecordingAndDownloadKeepTheFramesOwnTimeline)
{
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const uint64_t base = 1700000000000ull;
    for (const char *mode : {"down", "vod"}) {
        Source recording(mode, "DEV_0_1", nullptr);
        RtmpMediaMuxer m(&recording, 1);
        set_clock(m, 777);
        struct Step {
            uint32_t type;
            uint64_t ts;
            uint32_t expected;
            bool seek_before = false;
        } steps[] = {
            {FRAME_TYPE_I, base, 0}, {FRAME_TYPE_P, base + 40, 40}, {FRAME_TYPE_A, base + 50, 50},
            {FRAME_TYPE_P, base + 80, 80}, {FRAME_TYPE_I, base + 1000, 1000},
            // Stamped before the first frame: at 0 rather than a wrap, and
            // then just past the track's last timestamp, which only rises.
            {FRAME_TYPE_A, base - 20, 51},
            {FRAME_TYPE_P, base + 1000, 1001},
            // A seek ahead, then back: the times tell the position.
            {FRAME_TYPE_I, base + 20000, 20000, true}, {FRAME_TYPE_P, base + 20040, 20040},
            {FRAME_TYPE_A, base + 20050, 20050},
            {FRAME_TYPE_I, base + 4000, 4000, true}, {FRAME_TYPE_A, base + 4010, 4010},
            {FRAME_TYPE_P, base + 4040, 4040},
        };
        for (const auto &s : steps) {
            if (s.seek_before) m.seeked();
            Bytes data = s.type == FRAME_TYPE_I ? key : s.type == FRAME_TYPE_P ? cat({SC4, IDR}) : Bytes(320, 0x12);
            MuxResult r = mux(m, tolm_frame(s.type, data, s.ts), s.type == FRAME_TYPE_I);
            ASSERT_EQ(r.ret, 0);
            std::vector<RtmpMsg> msgs = dechunk(r.chunks);
            ASSERT_GE(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].timestamp, s.expected) << mode << " " << (int64_t)(s.ts - base);
        }
    }
    // A live stream starts at the muxer clock, then follows the frames.
    Source live("live", "DEV_0_2", nullptr);
    RtmpMediaMuxer l(&live, 1);
    set_clock(l, 5000);
    MuxResult r = mux(l, tolm_frame(FRAME_TYPE_I, key, base), true);
    ASSERT_EQ(r.ret, 0);
    const uint32_t first = dechunk(r.chunks)[0].timestamp;
    EXPECT_NEAR((double)first, 5000.0, 100.0);
    set_clock(l, 9000);
    r = mux(l, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), base + 40), false);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, first + 40);
}

// A seek asked of a side that answers it holds the muxing (the frames
// between the seek and its answer are of the position left) until every
// seek asked is answered, or until one has waited
// RTMP_MUXER_SEEK_ANSWER_WAIT_MS; an answer nobody waits for changes
// nothing.  The timeline the positions count on starts at the first frame.
TEST(RtmpMuxerTiming, SeekAnswersHoldTheOldPositionsFrames)
{
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const uint64_t base = 1700000000000ull;
    Source recording("vod", "DEV_0_9", nullptr);
    RtmpMediaMuxer m(&recording, 1);
    set_clock(m, 1000);
    uint64_t origin = 0;
    EXPECT_FALSE(m.media_origin(&origin));
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, base), true).ret, 0);
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), base + 6000), false).ret, 0);
    ASSERT_TRUE(m.media_origin(&origin));
    EXPECT_EQ(origin, base);

    EXPECT_FALSE(m.awaits_seek_answer());
    m.seek_answered();  // nobody waits for it
    EXPECT_FALSE(m.awaits_seek_answer());
    // Two seeks, two answers.
    m.seek_asked();
    m.seek_asked();
    EXPECT_TRUE(m.awaits_seek_answer());
    m.seek_answered();
    EXPECT_TRUE(m.awaits_seek_answer());
    m.seek_answered();
    EXPECT_FALSE(m.awaits_seek_answer());
    // The new position's frames lie before the last one sent: their own
    // times, not just past it.
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, key, base + 2000), true);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, 2000u);

    // A seek nobody answers holds the frames for the wait, then no longer;
    // its late answer changes nothing.
    m.seek_asked();
    set_clock(m, 1000 + RTMP_MUXER_SEEK_ANSWER_WAIT_MS - 1);
    EXPECT_TRUE(m.awaits_seek_answer());
    set_clock(m, 1000 + RTMP_MUXER_SEEK_ANSWER_WAIT_MS);
    EXPECT_FALSE(m.awaits_seek_answer());
    m.seek_answered();
    m.seek_asked();
    EXPECT_TRUE(m.awaits_seek_answer());
    // A new device side starts without seeks.
    m.reset_clock();
    EXPECT_FALSE(m.awaits_seek_answer());
}

// A transport hands a live stream on in 45 ms batches: frames of a clean
// 40 ms clock arrive in pairs 1 ms apart with gaps between.  They leave at
// their own 40 ms steps on both tracks, not at the steps of their arrival.
TEST(RtmpMuxerTiming, LiveFramesDeliveredInBatchesKeepTheirOwnClock)
{
    Source live("live", "DEV_0_3", nullptr);
    RtmpMediaMuxer m(&live, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const uint64_t base = 86400000ull * 3 + 123;  // a device clock far from 0
    uint32_t last_video = 0, last_audio = 0;
    int videos = 0, audios = 0;
    for (int i = 0; i < 100; ++i) {
        const uint64_t own = (uint64_t)i * 40;
        // Delivered at the first batch boundary at or after its own time,
        // the second of a pair a millisecond later.
        uint32_t arrival = (uint32_t)((own + 44) / 45 * 45);
        set_clock(m, 1000 + arrival);
        bool k = i % 25 == 0;
        MuxResult r = mux(m, tolm_frame(k ? FRAME_TYPE_I : FRAME_TYPE_P, k ? key : cat({SC4, IDR}), base + own), k);
        ASSERT_EQ(r.ret, 0) << i;
        set_clock(m, 1000 + arrival + 1);
        MuxResult a = mux(m, tolm_frame(FRAME_TYPE_A, Bytes(320, 0xD5), base + own), false);
        ASSERT_EQ(a.ret, 0) << i;
        for (const RtmpMsg &msg : dechunk(r.chunks)) {
            if (msg.type != 9) continue;
            if (videos++ > 0) {
                EXPECT_EQ(msg.timestamp - last_video, 40u) << "video frame " << i;
            }
            last_video = msg.timestamp;
        }
        for (const RtmpMsg &msg : dechunk(a.chunks)) {
            ASSERT_EQ(msg.type, 8);
            if (audios++ > 0) {
                EXPECT_EQ(msg.timestamp - last_audio, 40u) << "audio frame " << i;
            }
            EXPECT_EQ(msg.timestamp, last_video) << "audio and video of one instant " << i;
            last_audio = msg.timestamp;
        }
    }
    EXPECT_EQ(videos, 100);
    EXPECT_EQ(audios, 100);
}

// The device's clock starting again (or wrapping) does not send the live
// timestamps back: they go on from the last one by the time that passed.
TEST(RtmpMuxerTiming, LiveFrameClockJumpsAreBridged)
{
    Source live("live", "DEV_0_4", nullptr);
    RtmpMediaMuxer m(&live, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const Bytes p = cat({SC4, IDR});
    set_clock(m, 100);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, key, 500000), true);
    ASSERT_EQ(r.ret, 0);
    const uint32_t t0 = dechunk(r.chunks)[0].timestamp;
    set_clock(m, 140);
    r = mux(m, tolm_frame(FRAME_TYPE_P, p, 500040), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, t0 + 40);
    // Back to 0 (the device restarted its clock), 40 ms later here.
    set_clock(m, 180);
    r = mux(m, tolm_frame(FRAME_TYPE_P, p, 0), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, t0 + 80);
    set_clock(m, 220);
    r = mux(m, tolm_frame(FRAME_TYPE_P, p, 40), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, t0 + 120);
    // An hour ahead, 40 ms later here.
    set_clock(m, 260);
    r = mux(m, tolm_frame(FRAME_TYPE_P, p, 3600040), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, t0 + 160);
    // Small disorder is not a jump: the track still only rises.
    set_clock(m, 300);
    r = mux(m, tolm_frame(FRAME_TYPE_P, p, 3600000), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, t0 + 161);
}

// Frames whose own clock stands still (all stamped alike) go out by their
// arrival once it has stood still for a while, and by their clock again
// when it moves.
TEST(RtmpMuxerTiming, LiveFramesWithoutAClockGoOutByTheirArrival)
{
    Source live("live", "DEV_0_5", nullptr);
    RtmpMediaMuxer m(&live, 1);
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const Bytes p = cat({SC4, IDR});
    uint32_t last = 0;
    for (int i = 0; i < 60; ++i) {
        set_clock(m, 1000 + (uint32_t)i * 40);
        MuxResult r = mux(m, tolm_frame(i == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, i == 0 ? key : p, 7777), i == 0);
        ASSERT_EQ(r.ret, 0);
        uint32_t t = dechunk(r.chunks)[0].timestamp;
        // Past the first second the steps are the arrival's again.
        if (i > 30) {
            EXPECT_EQ(t - last, 40u) << i;
        }
        last = t;
    }
    set_clock(m, 1000 + 60 * 40);
    MuxResult r = mux(m, tolm_frame(FRAME_TYPE_P, p, 7777 + 40), false);
    EXPECT_EQ(dechunk(r.chunks)[0].timestamp, last + 40);
}

// Recordings come stamped in Unix milliseconds (far above 32 bits), and so
// may a device's live frames: that is no error, as their RTMP timestamps
// are counted from the muxer's clock or from the first frame.  Only a
// download whose own timeline runs past 32 bits since its first frame
// cannot be written, which is logged (and the frame still muxed).
TEST(RtmpMuxerTiming, OnlyATimelinePast32BitsIsAnError)
{
    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const uint64_t unixMs = 1709596800000ull;
    struct Case {
        const char *mode;  // nullptr: a muxer without a source
        uint64_t first, second;
        size_t errors;
    } cases[] = {
        {"vod", unixMs, unixMs + 40, 0},
        {"live", unixMs, unixMs + 40, 0},
        {"down", unixMs, unixMs + 40, 0},
        {nullptr, 0x1FFFFFFFFull, 0x1FFFFFFFFull + 40, 0},
        {"down", unixMs, unixMs + 0x100000000ull, 1},
    };
    qorv::test::LogCapture log;
    int n = 0;
    for (const Case &c : cases) {
        log.clear();
        std::unique_ptr<Source> src;
        if (c.mode) src = std::make_unique<Source>(c.mode, "DEV_0_" + std::to_string(10 + n++), nullptr);
        RtmpMediaMuxer m(src.get(), 1);
        MuxResult r = mux(m, tolm_frame(FRAME_TYPE_I, key, c.first), true);
        ASSERT_EQ(r.ret, 0) << (c.mode ? c.mode : "none");
        EXPECT_EQ(r.count, 1);
        r = mux(m, tolm_frame(FRAME_TYPE_P, cat({SC4, IDR}), c.second), false);
        ASSERT_EQ(r.ret, 0);
        r = mux(m, tolm_frame(FRAME_TYPE_A, Bytes(320, 0xD5), c.second), false);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(log.count("pack rtmp video, but tm more than uint32"), c.errors * 2)
            << (c.mode ? c.mode : "none") << " " << c.second;
    }
}

TEST(RtmpMuxerTiming, ClockWrapsModulo32Bits)
{
    TolmClock c;
    EXPECT_EQ(c.GetTimestamp(true), 0u);
    // The real clock: a stalled machine may only make the readings later.
    c.set_base(TolmClock::now_ms() + 100000);  // base "in the future": wraps
    uint32_t t = c.GetTimestamp(false);
    EXPECT_GE(t, 0xFFFFFFFFu - 100000u + 1u);
    c.set_base(TolmClock::now_ms() - 250);
    t = c.GetTimestamp(false);
    EXPECT_GE(t, 250u);
    EXPECT_LT(t, 250u + 60000u);
    // Held: the same reading whatever time passes; released: real again.
    c.hold_at(1234);
    EXPECT_EQ(c.GetTimestamp(false), 1234u);
    EXPECT_EQ(c.GetTimestamp(true), 0u);
    EXPECT_EQ(c.GetTimestamp(false), 0u);
    c.release();
    c.set_base(TolmClock::now_ms() - 250);
    EXPECT_GE(c.GetTimestamp(false), 250u);
}

// ------------------------------------------------------------- Source

// An RTMP player that keeps the chunk bytes it is given, in order.
class FakeRtmpPlayer : public TolmPlayerConnection, public RtmpFrameSink {
public:
    FakeRtmpPlayer(TolmServer *server, Source *source)
        : TolmPlayerConnection(qorv::test::lone_socket(), 3001, CONN_RTMP, server, true)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    void join()
    {
        m_source->add_player(this);
        m_joined = true;
    }
    void leave()
    {
        if (m_joined) m_source->del_player(this);
        m_joined = false;
    }
    ~FakeRtmpPlayer() override { leave(); }
    const PlayerRules &player_rules() const override { return RTMP_PLAYER_RULES; }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        leave();
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool key) override
    {
        calls.push_back({count, key});
        for (int i = 0; i < count; ++i) {
            // Kept as copies, as a real player queues them.
            kept.emplace_back(msgs[i].copy());
            bytes.insert(bytes.end(), msgs[i].data(), msgs[i].data() + msgs[i].data_len());
        }
        return 0;
    }
    std::vector<std::pair<int, bool>> calls;
    std::vector<std::unique_ptr<OstnetSharedPtrMessage>> kept;
    std::vector<uint8_t> bytes;
    bool m_joined = false;
};

class FakeDevice : public TolmConnection {
public:
    FakeDevice(TolmServer *server, Source *source) : TolmConnection(qorv::test::lone_socket(), 2001, CONN_TOLM, server, false)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
};

void send_frame(Source &s, const Bytes &tolm, bool key)
{
    auto msg = shared_of(tolm);
    s.send_to_all_client(msg.get(), key);
}

TEST(PlayhubSourceMux, FramesAreMuxedOnceAndSharedFromEachPlayersFirstKeyFrame)
{
    TolmConfig config;
    TolmServer server{config};
    PlayhubSource source("live", "DEV_0_1", nullptr);
    FakeDevice dev(&server, &source);
    ASSERT_EQ(source.add_device_conn(&dev), 0);
    FakeRtmpPlayer a(&server, &source);
    FakeRtmpPlayer b(&server, &source);
    a.join();

    const Bytes key = cat({SC4, SPS, SC4, PPS, SC4, IDR});
    const Bytes p = cat({SC4, {0x41, 0x9A, 0x11}});
    send_frame(source, tolm_frame(FRAME_TYPE_P, p, 0), false);  // before any key frame: refused by the muxer
    EXPECT_TRUE(a.calls.empty());
    send_frame(source, tolm_frame(FRAME_TYPE_I, key, 0), true);
    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[0], std::make_pair(1, true));  // the sequence header first
    EXPECT_EQ(a.calls[1], std::make_pair(1, true));

    b.join();
    send_frame(source, tolm_frame(FRAME_TYPE_P, p, 0), false);
    EXPECT_EQ(a.calls.size(), 3u);
    EXPECT_TRUE(b.calls.empty());  // b waits for its first key frame
    send_frame(source, tolm_frame(FRAME_TYPE_I, key, 0), true);
    ASSERT_EQ(b.calls.size(), 2u);
    EXPECT_EQ(a.calls.size(), 5u);
    // Both hold the same payloads: muxed once.
    ASSERT_GE(a.kept.size(), 2u);
    ASSERT_EQ(b.kept.size(), 3u);  // header, key frame, silence
    EXPECT_EQ(a.kept[a.kept.size() - 2]->data(), b.kept[1]->data());
    EXPECT_EQ(source.get_muxed_frames(), 3u);

    // A leaving player is forgotten; a new one at the same socket number
    // waits for its key frame again.
    b.leave();
    send_frame(source, tolm_frame(FRAME_TYPE_P, p, 0), false);
    b.calls.clear();
    b.join();
    send_frame(source, tolm_frame(FRAME_TYPE_P, p, 0), false);
    EXPECT_TRUE(b.calls.empty());

    // What onMetaData is made of.
    std::optional<RtmpMediaDescription> media = rtmp_media_description(source);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->video_codec, 7);
    EXPECT_EQ(media->width, 320);
    EXPECT_EQ(media->height, 240);
    EXPECT_EQ(media->frame_rate, 25);
    EXPECT_EQ(media->audio_codec, 7);  // silent A-law
    EXPECT_EQ(media->sample_rate, 8000);
    EXPECT_EQ(media->channels, 1);
    EXPECT_EQ(media->bit_width, 16);  // bits
    EXPECT_EQ(media->file_duration, 0);

    // The recording duration reaches the muxer; the device leaving clears
    // it and the cached header.
    TolmMessagePayloadPlaybackFileDuration dur;
    dur.set_playback_file_duration(65432);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(dur.encoder(buf, len));
    auto dmsg = std::make_unique<OstnetSharedPtrMessage>();
    dmsg->create(buf, len);
    dmsg->set_data_type(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION);
    source.send_to_all_client(dmsg.get(), false);
    media = rtmp_media_description(source);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->file_duration, 65432);
    a.leave();
    b.leave();
    source.del_device_conn(&dev);
    EXPECT_EQ(source.get_muxer()->get_cache_sps_pps(), nullptr);
    media = rtmp_media_description(source);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->file_duration, 0);
}

// A hub that is not playhub's (the framework's own Source packages for no
// RTMP player) has no media description for an RTMP player's onMetaData;
// playhub's hub describes its stream even before the first frame.
TEST(PlayhubSourceMux, AHubWithoutAnRtmpPackagerHasNoMediaDescription)
{
    Source plain("live", "DEV_0_3", nullptr);
    EXPECT_FALSE(rtmp_media_description(plain).has_value());
    PlayhubSource hub("live", "DEV_0_4", nullptr);
    const std::optional<RtmpMediaDescription> media = rtmp_media_description(hub);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->video_codec, 0);
    EXPECT_EQ(media->file_duration, 0);
    EXPECT_EQ(hub.find_packager<RtmpPackager>(), &hub.get_rtmp_packager());
}

TEST(PlayhubSourceMux, PlayhubServerHandsItsSourceToItsWorkers)
{
    TolmConfig own;
    PlayhubServer server(own);
    TolmWorker worker(3100, false, server.get_source_creator());
    Source *s = worker.find("live", "DEV_0_9");
    ASSERT_NE(dynamic_cast<PlayhubSource *>(s), nullptr);
    EXPECT_NE(static_cast<PlayhubSource *>(s)->get_muxer(), nullptr);
    // A server built with the framework's maker: its workers make the
    // framework's hub.
    TolmConfig config;
    TolmServer plain(config, framework_source_creator());
    TolmWorker other(3101, false, plain.get_source_creator());
    Source *f = other.find("live", "DEV_0_9");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dynamic_cast<PlayhubSource *>(f), nullptr);
}

// A High-profile key frame (AUD and SEI first, a second SPS and PPS
// behind): the sequence header is the plain record of the first SPS and the
// first PPS, byte for byte, with no High-profile extension behind the PPS
// (what FLV players have always been sent).
TEST(RtmpMuxerVideo, HighProfileSequenceHeaderIsThePlainRecordOfTheFirstSets)
{
    const Bytes high = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
    const Bytes high1 = {0x67, 0x64, 0x00, 0x28, 0xA6, 0xD9, 0x40};  // id 1
    const Bytes pps0 = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    const Bytes pps1 = {0x68, 0x53, 0xE3, 0xCB};
    RtmpMediaMuxer m(nullptr, 1);
    const Bytes key =
        cat({SC4, {0x09, 0xF0}, SC4, {0x06, 0x05, 0x01, 0xAA, 0x80}, SC4, high, SC3, pps0, SC4, high1, SC4, pps1,
             SC3, IDR});
    ASSERT_EQ(mux(m, tolm_frame(FRAME_TYPE_I, key, 0), true).ret, 0);
    std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
    ASSERT_NE(hdr, nullptr);
    Dechunker d(RTMP_OUT_CHUNK_SIZE);
    ASSERT_TRUE(d.feed(reinterpret_cast<uint8_t *>(hdr->data()), (size_t)hdr->data_len()));
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].body, cat({{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00,
                                        (uint8_t)high.size()},
                                       high,
                                       {0x01, 0x00, (uint8_t)pps0.size()},
                                       pps0}));
}

// ------------------------------------------------------------- real media

// Muxes a stream through a PlayhubSource to players that join at the given
// frame indexes, with the muxer clock following the frames' times; returns
// each player's FLV file.
std::vector<std::string> mux_stream(const std::vector<MediaFrame> &frames, const ZuqStreamInfo &info,
                                    const std::vector<size_t> &join_at, const TempDir &dir, const std::string &name)
{
    TolmConfig config;
    TolmServer server{config};
    PlayhubSource source("live", "DEV_" + name, nullptr);
    FakeDevice dev(&server, &source);
    source.add_device_conn(&dev);
    std::vector<std::unique_ptr<FakeRtmpPlayer>> players;
    for (size_t i = 0; i < join_at.size(); ++i) players.push_back(std::make_unique<FakeRtmpPlayer>(&server, &source));
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t i = 0; i < join_at.size(); ++i) {
            if (join_at[i] == f) players[i]->join();
        }
        set_clock(*source.get_muxer(), (uint32_t)frames[f].timestamp_ms + 100);
        Bytes msg = make_tolm_frame_message(frames[f], info);
        EXPECT_FALSE(msg.empty());
        send_frame(source, msg, frames[f].kind == MediaKind::H264 && frames[f].key);
    }
    std::vector<std::string> files;
    for (size_t i = 0; i < players.size(); ++i) {
        Dechunker d(RTMP_OUT_CHUNK_SIZE);
        EXPECT_TRUE(d.feed(players[i]->bytes.data(), players[i]->bytes.size()));
        EXPECT_TRUE(d.idle());
        std::string path = dir.file(name + "_" + std::to_string(i) + ".flv");
        EXPECT_TRUE(write_file(path, muxtest::flv_file(d.messages)));
        files.push_back(path);
        players[i]->leave();
    }
    source.del_device_conn(&dev);
    return files;
}

size_t count_video(const std::vector<MediaFrame> &frames, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i) n += frames[i].kind == MediaKind::H264;
    return n;
}

// Index of the first key frame at or after `from`.
size_t next_key(const std::vector<MediaFrame> &frames, size_t from)
{
    for (size_t i = from; i < frames.size(); ++i) {
        if (frames[i].kind == MediaKind::H264 && frames[i].key) return i;
    }
    return frames.size();
}

TEST(RtmpMuxerRealMedia, H264AndG711PlayInFfmpeg)
{
    TempDir dir("muxer");
    H264Params vp;
    vp.duration_ms = 3000;
    G711Params ap;
    ap.duration_ms = 3000;
    const auto &video = h264_frames(vp);
    const auto &audio = g711a_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    std::vector<MediaFrame> frames = interleave(video, audio);
    ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 2;  // index of 8000 Hz
    const size_t late = frames.size() / 3;
    std::vector<std::string> files = mux_stream(frames, info, {0, late}, dir, "g711");
    ASSERT_EQ(files.size(), 2u);

    for (size_t i = 0; i < files.size(); ++i) {
        auto v = muxtest::probe_stream(files[i], "v:0", dir);
        EXPECT_EQ(v["codec_name"], "h264") << v["stderr"];
        EXPECT_EQ(v["width"], "320");
        EXPECT_EQ(v["height"], "240");
        size_t first = next_key(frames, i == 0 ? 0 : late);
        EXPECT_EQ(v["nb_read_frames"], std::to_string(count_video(frames, first)));
        auto a = muxtest::probe_stream(files[i], "a:0", dir);
        EXPECT_EQ(a["codec_name"], "pcm_alaw") << a["stderr"];
        EXPECT_EQ(a["sample_rate"], "8000");
        EXPECT_EQ(a["channels"], "1");
        EXPECT_EQ(muxtest::decode_errors(files[i], dir), "") << files[i];
    }
}

TEST(RtmpMuxerRealMedia, H264AndAacPlayInFfmpeg)
{
    TempDir dir("muxer");
    H264Params vp;
    vp.duration_ms = 3000;
    AacParams ap;
    ap.duration_ms = 3000;
    ap.sample_rate = 16000;
    ap.channels = 1;
    const auto &video = h264_frames(vp);
    const auto &audio = aac_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    std::vector<MediaFrame> frames = interleave(video, audio);
    ZuqStreamInfo info;
    info.audio_codec = 4;
    info.sample_rate = 4;  // index of 16000 Hz
    const size_t late = frames.size() / 2;
    std::vector<std::string> files = mux_stream(frames, info, {0, late}, dir, "aac");
    for (const auto &f : files) {
        auto v = muxtest::probe_stream(f, "v:0", dir);
        EXPECT_EQ(v["codec_name"], "h264") << v["stderr"];
        EXPECT_EQ(v["width"], "320");
        EXPECT_EQ(v["height"], "240");
        auto a = muxtest::probe_stream(f, "a:0", dir);
        EXPECT_EQ(a["codec_name"], "aac") << a["stderr"];
        EXPECT_EQ(a["sample_rate"], "16000");
        EXPECT_EQ(a["channels"], "1");
        EXPECT_EQ(muxtest::decode_errors(f, dir), "") << f;
    }
    // Each player got every audio frame from its first key frame on.
    for (size_t i = 0; i < files.size(); ++i) {
        size_t first = next_key(frames, i == 0 ? 0 : late);
        size_t expected = 0;
        for (size_t k = first; k < frames.size(); ++k) expected += frames[k].kind == MediaKind::AAC;
        auto a = muxtest::probe_stream(files[i], "a:0", dir);
        EXPECT_EQ(a["nb_read_frames"], std::to_string(expected)) << i;
    }
}

TEST(RtmpMuxerRealMedia, StreamWithoutAudioGetsSilentALawInFfmpeg)
{
    TempDir dir("muxer");
    H264Params vp;
    vp.duration_ms = 3000;
    const auto &video = h264_frames(vp);
    ASSERT_FALSE(video.empty());
    ZuqStreamInfo info;
    std::vector<std::string> files = mux_stream(video, info, {0}, dir, "silent");
    auto a = muxtest::probe_stream(files[0], "a:0", dir);
    EXPECT_EQ(a["codec_name"], "pcm_alaw") << a["stderr"];
    EXPECT_EQ(a["sample_rate"], "8000");
    // One silent frame behind every frame from the second key frame on.
    size_t second = next_key(video, next_key(video, 0) + 1);
    EXPECT_EQ(a["nb_read_frames"], std::to_string(video.size() - second));
    EXPECT_EQ(muxtest::decode_errors(files[0], dir), "");
}

TEST(RtmpMuxerRealMedia, SeveralSlicesAndFourByteStartCodesDecode)
{
    TempDir dir("muxer");
    // libx264 with four slices per picture and its SEI in the first key
    // frame, 640x360.
    std::string es = dir.file("slices.h264");
    ASSERT_EQ(run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 "
                          "-pix_fmt yuv420p -bf 0 -g 25 -x264-params slices=4 -f h264 " +
                          es),
              0);
    std::string raw = read_file(es);
    ASSERT_FALSE(raw.empty());
    for (bool four : {false, true}) {
        H264CutOptions opt;
        opt.four_byte_start_codes = four;
        std::vector<MediaFrame> frames = split_h264_access_units(Bytes(raw.begin(), raw.end()), 25, opt);
        ASSERT_GT(frames.size(), 40u);
        // Several slices in a frame.
        EXPECT_GE(h264_nal_units(frames[1].data.data(), frames[1].data.size()).size(), 4u);
        ZuqStreamInfo info;
        info.width = 640;
        info.height = 360;
        std::vector<std::string> files = mux_stream(frames, info, {0}, dir, four ? "sc4" : "sc3");
        auto v = muxtest::probe_stream(files[0], "v:0", dir);
        EXPECT_EQ(v["codec_name"], "h264") << v["stderr"];
        EXPECT_EQ(v["width"], "640");
        EXPECT_EQ(v["height"], "360");
        EXPECT_EQ(v["nb_read_frames"], std::to_string(frames.size()));
        EXPECT_EQ(muxtest::decode_errors(files[0], dir), "");
        // Each video tag holds as many NAL units as the access unit, less
        // the parameter sets of key frames.
        std::vector<muxtest::FlvTag> tags = muxtest::read_flv(read_file(files[0]));
        size_t vi = 0;
        for (const auto &t : tags) {
            if (t.type != 9 || t.body.size() < 2 || t.body[1] != 1) continue;
            ASSERT_LT(vi, frames.size());
            size_t expected = 0;
            for (const auto &n : h264_nal_units(frames[vi].data.data(), frames[vi].data.size())) {
                if (!(frames[vi].key && (n.type == 7 || n.type == 8))) ++expected;
            }
            size_t got = 0;
            size_t pos = 5;
            while (pos + 4 <= t.body.size()) {
                uint32_t l = (uint32_t)t.body[pos] << 24 | (uint32_t)t.body[pos + 1] << 16 |
                             (uint32_t)t.body[pos + 2] << 8 | t.body[pos + 3];
                pos += 4 + l;
                ++got;
            }
            EXPECT_EQ(pos, t.body.size());
            EXPECT_EQ(got, expected) << "frame " << vi;
            ++vi;
        }
        EXPECT_EQ(vi, frames.size());
    }
}

TEST(RtmpMuxerRealMedia, TheRtmpStacksChunkReaderReadsTheMuxersChunks)
{
    H264Params vp;
    vp.duration_ms = 1000;
    const auto &video = h264_frames(vp);
    ASSERT_FALSE(video.empty());
    RtmpMediaMuxer m(nullptr, 1);
    vrx::VrxChunkReader reader;
    reader.set_in_chunk_size(RTMP_OUT_CHUNK_SIZE);
    ZuqStreamInfo info;
    size_t messages = 0;
    size_t expected = 0;
    for (const auto &f : video) {
        MuxResult r = mux(m, make_tolm_frame_message(f, info), f.key);
        ASSERT_EQ(r.ret, 0);
        Dechunker mine(RTMP_OUT_CHUNK_SIZE);
        std::string all;
        for (const auto &c : r.chunks) {
            ASSERT_TRUE(mine.feed(c.data(), c.size()));
            all.append(reinterpret_cast<const char *>(c.data()), c.size());
        }
        expected += mine.messages.size();
        int pos = 0;
        while (pos < (int)all.size()) {
            int used = 0;
            vrx::VrxCommonMessage *msg = nullptr;
            ASSERT_EQ(reader.read_message(all.data() + pos, (int)all.size() - pos, &used, &msg), 0);
            ASSERT_GT(used, 0);
            pos += used;
            if (msg != nullptr) {
                ASSERT_LT(messages - (expected - mine.messages.size()), mine.messages.size());
                const RtmpMsg &want = mine.messages[messages - (expected - mine.messages.size())];
                EXPECT_EQ((int)msg->header.message_type, want.type);
                EXPECT_EQ((uint32_t)msg->header.timestamp, want.timestamp);
                EXPECT_EQ(Bytes(msg->payload, msg->payload + msg->size), want.body);
                delete msg;
                ++messages;
            }
        }
    }
    EXPECT_EQ(messages, expected);
}


// ------------------------------------------------------------- the pipeline

// What an RTMP player of the pipeline test was given, in order.
struct RtmpCapture {
    std::mutex mu;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uintptr_t>> frames;  // the payload addresses of each call
    std::atomic<int> calls{0};
};

// An RTMP player on playhub's worker: names its stream with a first line
// "PLAY <device id>" (as a play command would), joins the stream's Source as
// an RTMP player and keeps the chunk bytes of every muxed frame.
class PipelinePlayer : public playhub_test::LinePlayer, public RtmpFrameSink {
public:
    PipelinePlayer(TolmServer *server, int fd, int log_handle, std::shared_ptr<streamtest::PlayerProbe> probe,
                   std::shared_ptr<RtmpCapture> capture, std::string inner_addr)
        : LinePlayer(server, fd, log_handle, streamtest::PlayerKind::Rtmp, std::move(probe), std::move(inner_addr)),
          m_capture(std::move(capture))
    {
    }
    using TestPlayer::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool) override
    {
        std::lock_guard<std::mutex> l(m_capture->mu);
        std::vector<uintptr_t> addrs;
        for (int i = 0; i < count; ++i) {
            m_capture->bytes.insert(m_capture->bytes.end(), msgs[i].data(), msgs[i].data() + msgs[i].data_len());
            addrs.push_back(reinterpret_cast<uintptr_t>(msgs[i].data()));
        }
        m_capture->frames.push_back(addrs);
        m_capture->calls.fetch_add(1);
        return 0;
    }

private:
    std::shared_ptr<RtmpCapture> m_capture;
};

class PipelineServer : public playhub_test::LinePlayerServer {
public:
    using LinePlayerServer::LinePlayerServer;
    std::shared_ptr<RtmpCapture> capture(size_t i)
    {
        std::lock_guard<std::mutex> l(mu);
        return i < captures.size() ? captures[i] : nullptr;
    }

protected:
    TolmConnection *make_player(int fd, int log_handle, std::shared_ptr<streamtest::PlayerProbe> probe) override
    {
        auto capture = std::make_shared<RtmpCapture>();
        {
            std::lock_guard<std::mutex> l(mu);
            captures.push_back(capture);
        }
        return new PipelinePlayer(this, fd, log_handle, std::move(probe), std::move(capture), inner_addr);
    }

private:
    std::vector<std::shared_ptr<RtmpCapture>> captures;
};

TEST(RtmpMuxerPipeline, PulledStreamIsMuxedOnceForEveryRtmpPlayer)
{
    FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("muxpipe");
    const char secret[] = "mux-pipeline-stream-secret";
    qorv::test::LocalPlayhubOptions o;
    o.agent_socket = agent.socket_path();
    o.stream_field = agent.encrypt_field(secret);
    o.stream_old_field = agent.encrypt_field("old-secret");
    o.log_level = "warn";
    TolmConfig config;
    ASSERT_TRUE(playhub_test::load_local_config(dir, o, config));

    // Real H.264 and AAC from the transport, encrypted as devices do.
    std::vector<MediaFrame> frames = interleave(h264_frames(), aac_frames());
    ASSERT_GT(frames.size(), 150u);
    TolmTestServerOptions opt;
    opt.frames = frames;
    opt.send_media_password = true;
    opt.cipher = test_cipher(128, 64, -1);
    opt.frame_interval_ms = 10;
    TolmTestServer transport(opt);
    transport.pause_frames(true);
    ASSERT_EQ(transport.start(), 0);

    PipelineServer server(config);
    server.inner_addr = "127.0.0.1:" + std::to_string(transport.port());
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.listen_rtsp_stream("127.0.0.1", 0), 0);
    uint16_t port = server.get_listener_port(TOLM_LISTENER_RTSP);
    const std::string stream = "DEVMUX_1_01";
    playhub_test::ServerLoop loop(server);
    playhub_test::WorkerTasks tasks(server, stream);

    std::vector<int> clients;
    ASSERT_NO_FATAL_FAILURE(server.connect_player(port, "DEVMUX", 0, clients));
    ASSERT_NO_FATAL_FAILURE(server.connect_player(port, "DEVMUX", 1, clients));
    ASSERT_TRUE(streamtest::wait_for([&]() { return server.probe(0)->online.load() == 1; }, 5000));
    transport.pause_frames(false);
    // A third player joins while the stream runs.
    ASSERT_TRUE(streamtest::wait_for([&]() { return transport.frames_sent() >= frames.size() / 4; }, 10000));
    ASSERT_NO_FATAL_FAILURE(server.connect_player(port, "DEVMUX", 2, clients));
    ASSERT_TRUE(transport.wait_all_frames_sent(20000));
    ASSERT_TRUE(streamtest::wait_for([&]() {
        auto c = server.capture(0);
        std::lock_guard<std::mutex> l(c->mu);
        return c->frames.size() >= frames.size();
    }, 10000));

    // The stream's Source is playhub's, on the stream's worker, and it muxed
    // each frame once.
    uint64_t muxed = 0;
    ASSERT_TRUE(tasks.run([&](TolmWorker *w) {
        auto *s = dynamic_cast<PlayhubSource *>(w->find("live", stream));
        if (s != nullptr) muxed = s->get_muxed_frames();
    }));
    EXPECT_EQ(muxed, frames.size());

    // The two first players were given the same messages for every frame.
    {
        auto a = server.capture(0);
        auto b = server.capture(1);
        std::lock_guard<std::mutex> la(a->mu);
        std::lock_guard<std::mutex> lb(b->mu);
        EXPECT_EQ(a->frames, b->frames);
        EXPECT_EQ(a->bytes, b->bytes);
    }
    for (size_t i = 0; i < 3; ++i) {
        auto c = server.capture(i);
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> l(c->mu);
            bytes = c->bytes;
        }
        Dechunker d(RTMP_OUT_CHUNK_SIZE);
        ASSERT_TRUE(d.feed(bytes.data(), bytes.size())) << i;
        std::string path = dir.file("player" + std::to_string(i) + ".flv");
        ASSERT_TRUE(write_file(path, muxtest::flv_file(d.messages)));
        auto v = muxtest::probe_stream(path, "v:0", dir);
        EXPECT_EQ(v["codec_name"], "h264") << v["stderr"];
        EXPECT_EQ(v["width"], "320");
        EXPECT_EQ(v["height"], "240");
        auto a = muxtest::probe_stream(path, "a:0", dir);
        EXPECT_EQ(a["codec_name"], "aac") << a["stderr"];
        EXPECT_EQ(a["sample_rate"], "16000");
        EXPECT_EQ(muxtest::decode_errors(path, dir), "") << "player " << i;
        if (i < 2) {
            EXPECT_EQ(v["nb_read_frames"], std::to_string(count_video(frames, 0)));
        }
    }

    transport.close_client();
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(streamtest::wait_for([&]() { return server.probe(i)->closed.load(); }, 5000)) << i;
    }
    for (int fd : clients) close(fd);
}

}  // namespace

// A frame the device side decoded is muxed from that decoding: its message
// is not decoded a second time (here its header is spoilt after the
// decoding, so a second decoding would refuse it).
TEST(PlayhubSourceMux, AFrameTheDeviceSideDecodedIsNotDecodedAgain)
{
    TolmConfig config;
    TolmServer server{config};
    PlayhubSource source("live", "DEV_0_2", nullptr);
    FakeDevice dev(&server, &source);
    ASSERT_EQ(source.add_device_conn(&dev), 0);
    FakeRtmpPlayer a(&server, &source);
    a.join();

    const Bytes bytes = tolm_frame(FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), 0);
    const char *wire = reinterpret_cast<const char *>(bytes.data());
    TolmFrameData decoded;
    ASSERT_TRUE(decoded.decoder(wire, static_cast<int>(bytes.size())));
    char *copy = new char[bytes.size()];
    memcpy(copy, bytes.data(), bytes.size());
    DecodedFrame frame(copy, static_cast<int>(bytes.size()), wire, decoded, true);
    ASSERT_TRUE(frame.ok());
    // The decoding points into the frame's own bytes.
    const ptrdiff_t at = reinterpret_cast<const char *>(decoded.get_frame_info().pData) - wire;
    EXPECT_EQ(reinterpret_cast<const char *>(frame.frame().get_frame_info().pData), copy + at);
    copy[0] = static_cast<char>(~copy[0]);
    copy[1] = static_cast<char>(~copy[1]);

    source.send_frame(frame);
    EXPECT_EQ(source.get_muxed_frames(), 1u);
    ASSERT_EQ(a.calls.size(), 2u);  // the sequence header, the key frame
    // Outside of its hand-out the message has no decoding: the same spoilt
    // bytes are refused.
    EXPECT_EQ(source.decoded_of(&frame.message()), nullptr);
    source.send_to_all_client(&frame.message(), true);
    EXPECT_EQ(source.get_muxed_frames(), 1u);
    a.leave();
    source.del_device_conn(&dev);
}

// ------------------------------------------------------------- golden bytes

// The exact chunk bytes of a table of frames, each step's messages as one
// hex line: what RTMP players have been reading from us.
TEST(RtmpMuxerGolden, ChunkBytesOfATableOfFrames)
{
    RtmpMediaMuxer m(nullptr, 1);
    AudioDesc alaw;
    AudioDesc ulaw;
    ulaw.codec = 2;
    ulaw.rate_index = 4;
    AudioDesc pcm;
    pcm.codec = 3;
    pcm.channels = 2;
    pcm.bit_width = 1;
    AudioDesc aac;
    aac.codec = 4;
    aac.rate_index = 9;
    aac.channels = 2;
    struct Step {
        uint32_t clock;
        uint32_t type;
        Bytes data;
        bool key;
        AudioDesc audio;
    };
    const std::vector<Step> steps = {
        {1000, FRAME_TYPE_I, cat({SC4, SPS, SC4, PPS, SC4, IDR}), true, alaw},
        {1040, FRAME_TYPE_P, cat({SC3, {0x41, 0x9A, 0x11}, SC4, {0x41, 0x9B}}), false, alaw},
        {1050, FRAME_TYPE_A, Bytes(16, 0xD5), false, alaw},
        {1060, FRAME_TYPE_A, Bytes(8, 0xFF), false, ulaw},
        {1070, FRAME_TYPE_A, Bytes(6, 0x01), false, pcm},
        {1080, FRAME_TYPE_A, cat({adts(8, 1, {0x21, 0x10, 0x05}), adts(8, 1, {0x21, 0x11})}), false, aac},
        {1090, FRAME_TYPE_A, Bytes{0x21, 0x1A, 0x2B}, false, aac},
        {1120, FRAME_TYPE_I, cat({SC4, {0x09, 0x10}, SC4, SPS, SC4, PPS, SC4, IDR}), true, aac},
    };
    std::string got;
    for (const Step &s : steps) {
        set_clock(m, s.clock);
        MuxResult r = mux(m, tolm_frame(s.type, s.data, s.clock, s.audio), s.key);
        ASSERT_EQ(r.ret, 0) << s.clock;
        for (const Bytes &c : r.chunks) got += hex_bytes(c.data(), c.size());
        got += "\n";
    }
    OstnetSharedPtrMessage out[RTMP_MUXER_MAX_MESSAGES];
    int count = 0;
    ASSERT_EQ(m.insert_silent_audio_frame(RtmpMediaMuxer::silence_table(), 4, out, count), 0);
    got += hex_bytes(reinterpret_cast<uint8_t *>(out[0].data()), (size_t)out[0].data_len());
    got += "\n";
    std::unique_ptr<OstnetSharedPtrMessage> hdr(m.get_cache_sps_pps());
    ASSERT_NE(hdr, nullptr);
    got += hex_bytes(reinterpret_cast<uint8_t *>(hdr->data()), (size_t)hdr->data_len());
    got += "\n";
    EXPECT_EQ(got, "060003e8000010090100000017010000000000000765888421421199\n"
         "060004100000120901000000270100000000000003419a1100000002419b\n"
         "0700041a000011080100000076d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5\n"
         "0700042400000908010000008affffffffffffffff\n"
         "0700042e000007080100000035010101010101\n"
         "070004380000040801000000a8001408070004380000050801000000aa01211005070004780000040801000000aa012111\n"
         "070004790000040801000000af001210070004790000050801000000af01211a2b\n"
         "06000460000016090100000017010000000000000209100000000765888421421199\n"
         "0700047a000005080100000076d555d555\n"
         "0600046000001a090100000017000000000142c01effe100066742c01eabcd01000468ce3c80070004600000040801000000af001210\n");
}

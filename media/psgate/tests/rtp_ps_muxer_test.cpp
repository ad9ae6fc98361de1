// Talk muxer: client frames to RTP towards the camera, plain (static payload
// type) or as PS (dynamic), over UDP or with the TCP length prefix; and the
// PS form read back by the RTP-PS demuxer.
#include <gtest/gtest.h>

#include "mpeg/mpeg-ps.h"
#include "mpeg/tests/ps_test_util.h"
#include "rtp_ps_demuxer.h"
#include "rtp_ps_muxer.h"
#include "tests/support/test_media.h"
#include "tolm/tolm_message.h"

using qorv::test::MediaFrame;
using qorv::test::MediaKind;

namespace {

// Keeps a copy of each packet the muxer emits, so the tests can read the bytes after the callback
// has returned.
class Sink : public RtpPsMuxerHandler {
public:
    void on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool flag) override
    {
        EXPECT_FALSE(flag);
        const auto *p = (const uint8_t *)msg.data();
        packets.emplace_back(p, p + msg.data_len());
    }
    std::vector<std::vector<uint8_t>> packets;
};

// Builds the message a client would send for one media frame. The caller owns the returned
// pointer, and the tests hold it in a unique_ptr. The size check is an EXPECT because ASSERT needs
// a function that returns void.
OstnetSharedPtrMessage *frame_msg(const MediaFrame &f, int audio_codec)
{
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = audio_codec;
    info.sample_rate = 8000;
    auto m = qorv::test::make_tolm_frame_message(f, info);
    EXPECT_GT(m.size(), 6u);
    // A whole Tolm message, header included, as a client's frame arrives.
    char *b = new char[m.size()];
    memcpy(b, m.data(), m.size());
    auto *msg = new OstnetSharedPtrMessage();
    msg->create(b, (int)m.size());
    msg->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return msg;
}

// Reads the RTP timestamp, big-endian in header bytes 4 to 7; `off` skips a TCP length prefix.
// Bytes 00 00 01 40 give 320. The casts keep a top byte of 0x80 or more from being shifted into
// the sign bit of an int.
uint32_t ts_of(const std::vector<uint8_t> &p, size_t off = 0)
{
    return ((uint32_t)p[off + 4] << 24) | ((uint32_t)p[off + 5] << 16) | ((uint32_t)p[off + 6] << 8) | p[off + 7];
}

// Receiving side of the round trip: records the payload of each frame the demuxer relays, which in
// talk mode must be none.
class Frames : public RtpPsDemuxerHandler {
public:
    void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool, int type, uint64_t ts) override
    {
        TolmFrameData f;
        ASSERT_TRUE(f.decoder(msg.data(), msg.data_len()));
        got.emplace_back(f.get_frame_info().pData, f.get_frame_info().pData + f.get_frame_info().frameLen);
        types.push_back(type);
    }
    void on_bye_callback() override {}
    std::vector<std::vector<uint8_t>> got;
    std::vector<int> types;
};

}  // namespace

TEST(RtpPsMuxer, RejectsOtherMessages)
{
    Sink s;
    RtpPsMuxer m(1000, &s);
    ASSERT_EQ(0, m.rtp_ps_muxer_init(8, "MP2P", "udp", 0x1234));
    std::unique_ptr<OstnetSharedPtrMessage> msg(frame_msg(qorv::test::g711a_frames()[0], 1));
    // The frame itself is valid; only the data type passed beside it is wrong, so this refusal
    // rests on the type alone.
    EXPECT_EQ(-1, m.tolm_frame_input(*msg, TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD));
    OstnetSharedPtrMessage junk;
    char *b = new char[4]{1, 2, 3, 4};
    junk.create(b, 4);
    // Here the type is right and the four bytes are no frame message, so the content has to be
    // refused as well.
    EXPECT_EQ(-1, m.tolm_frame_input(junk, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME));
    EXPECT_TRUE(s.packets.empty());
    RtpPsMuxer bad(1000, &s);
    // Payload type 96 is accepted with "MP2P" in the tests below, so it is the encoding name that
    // makes init fail.
    EXPECT_EQ(-1, bad.rtp_ps_muxer_init(96, "H264", "udp", 1));
}

TEST(RtpPsMuxer, StaticPayloadIsPlainRtp)
{
    const auto &g711 = qorv::test::g711a_frames();
    ASSERT_GE(g711.size(), 3u);
    // 320 bytes of G.711 are 40 ms: 8000 samples a second, one byte each. The sizes and timestamp
    // steps below build on this.
    ASSERT_EQ(320u, g711[0].data.size());
    for (const char *transport : {"udp", "tcp"}) {
        Sink s;
        RtpPsMuxer m(1000, &s);
        ASSERT_EQ(0, m.rtp_ps_muxer_init(8, "MP2P", transport, 0xA1B2C3D4));
        for (int i = 0; i < 3; i++) {
            std::unique_ptr<OstnetSharedPtrMessage> msg(frame_msg(g711[i], 1));
            ASSERT_EQ(0, m.tolm_frame_input(*msg, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME));
        }
        ASSERT_EQ(3u, s.packets.size());
        bool tcp = std::string(transport) == "tcp";
        size_t off = tcp ? 2 : 0;
        for (size_t i = 0; i < 3; i++) {
            const auto &p = s.packets[i];
            // A 12-byte RTP header and 320 bytes of audio make 332; over TCP the two-byte prefix
            // makes it 334.
            ASSERT_EQ(332u + off, p.size());
            // The big-endian prefix counts the RTP packet without itself: 0x01 0x4C is 332.
            if (tcp) { EXPECT_EQ(332, (p[0] << 8) | p[1]); }
            // 0x80 is RTP version 2 with no padding, no extension and no CSRC entries, so the
            // payload starts right after 12 bytes.
            EXPECT_EQ(0x80, p[off]);
            EXPECT_EQ(8, p[off + 1]);  // marker clear, payload type 8
            EXPECT_EQ(0xA1B2C3D4u, ((uint32_t)p[off + 8] << 24) | ((uint32_t)p[off + 9] << 16) |
                                       ((uint32_t)p[off + 10] << 8) | p[off + 11]);
            EXPECT_EQ(0, memcmp(p.data() + off + 12, g711[i].data.data(), 320));
            if (i > 0) {
                // The RTP clock counts samples, so one block advances it by 320. The unsigned
                // subtraction stays right when the timestamp wraps.
                EXPECT_EQ(320u, ts_of(p, off) - ts_of(s.packets[i - 1], off));
                uint16_t s0 = (uint16_t)((s.packets[i - 1][off + 2] << 8) | s.packets[i - 1][off + 3]);
                uint16_t s1 = (uint16_t)((p[off + 2] << 8) | p[off + 3]);
                // The cast back to 16 bits lets the sequence number go from 65535 to 0.
                EXPECT_EQ((uint16_t)(s0 + 1), s1);
            }
        }
    }
}

TEST(RtpPsMuxer, DynamicPayloadIsPsAndDemuxesBack)
{
    const auto &g711 = qorv::test::g711a_frames();
    Sink s;
    RtpPsMuxer m(1000, &s);
    ASSERT_EQ(0, m.rtp_ps_muxer_init(96, "MP2P", "udp", 0));
    // Init was given SSRC 0, and the muxer must still end up with a nonzero one.
    EXPECT_NE(0u, m.ssrc());
    for (size_t i = 0; i < 20; i++) {
        std::unique_ptr<OstnetSharedPtrMessage> msg(frame_msg(g711[i], 1));
        ASSERT_EQ(0, m.tolm_frame_input(*msg, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME));
    }
    ASSERT_EQ(20u, s.packets.size());  // one pack per frame, one packet per pack
    for (const auto &p : s.packets) {
        EXPECT_EQ(0x80 | 96, p[1]);  // marker set
        // The payload opens with the PS pack start code, so a receiver can begin parsing at any of
        // these packets.
        EXPECT_EQ(0, memcmp(p.data() + 12, "\x00\x00\x01\xBA", 4));
    }
    // The packs carry the frames unchanged.
    std::vector<psgate_test::Frame> frames;
    ps_demuxer_t *ps = ps_demuxer_create(psgate_test::collect, &frames);
    // Only the RTP header is cut off. No reassembly is needed, because each packet was shown above
    // to hold one whole pack.
    for (const auto &p : s.packets) ps_demuxer_input(ps, p.data() + 12, p.size() - 12);
    ps_demuxer_destroy(ps);
    ASSERT_EQ(20u, frames.size());
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(PSI_STREAM_AUDIO_G711A, frames[i].codecid);
        EXPECT_EQ(g711[i].data, frames[i].data);
        // PS timestamps run at 90 kHz: a 40 ms block is 40 * 90 = 3600 ticks, unlike the 320 of
        // plain RTP.
        if (i > 0) { EXPECT_EQ(40 * 90, frames[i].pts - frames[i - 1].pts); }
    }
    // A talk connection's return-path demuxer learns payload type and audio
    // length from such a stream.
    Frames f;
    RtpPsDemuxer d(1000, &f);
    // Init names payload type 8 while the packets carry 96, so the 96 read back below can only
    // have been learned from the stream.
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(8, "G7221"));
    d.set_stream_mode(PlayMode::talk);
    for (const auto &p : s.packets) ASSERT_GE(d.rtp_demuxer_input(p.data(), (int)p.size()), 0);
    EXPECT_EQ(96, d.rtp_pt());
    // The learned length is that of the audio alone, 320 bytes, without the PS headers around it.
    EXPECT_EQ(320, d.audio_rtp_len());
    EXPECT_TRUE(f.got.empty());  // talk audio is not relayed back
}

TEST(RtpPsMuxer, AacStreamTypeKept)
{
    const auto &aac = qorv::test::aac_frames();
    ASSERT_FALSE(aac.empty());
    Sink s;
    RtpPsMuxer m(1000, &s);
    ASSERT_EQ(0, m.rtp_ps_muxer_init(96, "MP2P", "udp", 7));
    for (size_t i = 0; i < 3; i++) {
        std::unique_ptr<OstnetSharedPtrMessage> msg(frame_msg(aac[i], 4));
        ASSERT_EQ(0, m.tolm_frame_input(*msg, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME));
    }
    ASSERT_FALSE(s.packets.empty());
    // Every pack's PSM names stream 0xC0 as AAC (0x0F).
    std::vector<psgate_test::Frame> frames;
    ps_demuxer_t *d = ps_demuxer_create(psgate_test::collect, &frames);
    for (const auto &p : s.packets) ps_demuxer_input(d, p.data() + 12, p.size() - 12);
    int ids[4];
    // Ask before the demuxer is destroyed. The return value is the number of streams found, here
    // one, and `ids` receives their codec ids.
    ASSERT_EQ(1, ps_demuxer_get_stream_info(d, ids, 4));
    EXPECT_EQ(0x0F, ids[0]);
    ps_demuxer_destroy(d);
    ASSERT_EQ(3u, frames.size());
    // The frames must come back byte for byte, so packing into PS may neither strip nor rewrite
    // any part of them.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(aac[i].data, frames[i].data);
}

// RTP-PS demuxer: the stream description of AAC audio (ffmpeg-made ADTS)
// carried in PS from the test camera: the Zuq sample-rate code and the
// channel count come from each frame's ADTS header.
#include <gtest/gtest.h>

#include <vector>

#include "rtp_ps_demuxer.h"
#include "tests/support/test_media.h"
#include "tolm/tolm_message.h"
#include "tools/ps_camera/ps_camera.h"

using qorv::test::MediaFrame;

namespace {

// One decoded audio frame's stream description, kept as plain numbers so that it outlives the
// message it was read from.
struct Audio {
    uint32_t sample_rate_code;
    uint32_t channels;
    uint32_t codec;
};

class AudioCollector : public RtpPsDemuxerHandler {
public:
    void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool, int frame_type, uint64_t) override
    {
        // 249 marks audio; video passes through the same callback and is skipped here.
        if (frame_type != 249) return;
        TolmFrameData f;
        // A failed ASSERT leaves only this callback: the test is marked as failed, but the feeding
        // loop in the test body goes on.
        ASSERT_TRUE(f.decoder(msg.data(), msg.data_len()));
        const ZuqEncodeInfo &e = f.get_encoder_info();
        audio.push_back({e.AudioInfo.sampleRate, e.AudioInfo.channelNum, e.AudioInfo.codecType});
    }
    void on_bye_callback() override {}
    std::vector<Audio> audio;
};

TEST(RtpPsDemuxerAac, SampleRateCodeAndChannelsComeFromTheAdtsHeader)
{
    const struct {
        int rate;
        int channels;
        uint32_t code;  // the Zuq code of the rate (2 for a rate without one)
    } cases[] = {
        {16000, 1, 4}, {44100, 2, 9}, {48000, 2, 10}, {22050, 1, 6}, {8000, 1, 2},
    };
    for (const auto &c : cases) {
        qorv::test::AacParams ap;
        ap.sample_rate = c.rate;
        ap.channels = c.channels;
        ap.duration_ms = 2000;
        const auto &aac = qorv::test::aac_frames(ap);
        ASSERT_FALSE(aac.empty()) << c.rate;
        qorv::test::H264Params vp;
        vp.duration_ms = 2000;
        // Video is mixed in because the demuxer drops audio until a key frame has set up the
        // stream description; AAC alone would leave nothing to check.
        const auto frames = qorv::test::interleave(qorv::test::h264_frames(vp), aac);

        qorv::test::PsCameraOptions o;
        o.audio_stream_type = 0x0F;
        qorv::test::PsCamera cam(o);
        // Declared before the demuxer, which keeps a pointer to it: locals are destroyed in
        // reverse order, so the handler outlives its user.
        AudioCollector h;
        RtpPsDemuxer d(1000, &h);
        ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
        d.set_stream_mode(PlayMode::live);
        for (const MediaFrame &f : frames)
            for (const auto &p : cam.rtp_packets(f)) ASSERT_GE(d.rtp_demuxer_input(p.data(), (int)p.size()), 0);

        // Without this check an empty result would pass, as the loop below would compare nothing.
        ASSERT_FALSE(h.audio.empty()) << c.rate;
        for (const Audio &a : h.audio) {
            EXPECT_EQ(a.codec, 4u) << c.rate;
            EXPECT_EQ(a.sample_rate_code, c.code) << c.rate;
            EXPECT_EQ(a.channels, (uint32_t)c.channels) << c.rate;
        }
    }
}

}  // namespace

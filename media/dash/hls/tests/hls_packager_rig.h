// The rig of the live packagers' tests (HLS over MPEG-TS and over fMP4):
// real frames made by ffmpeg, fed at their times to a packager that keeps
// every segment it finishes, G.711 turned into AAC on the way as dash turns
// it, the packager's playlist read back, and the check that ffprobe reads a
// written segment cleanly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "hls/hls_m3u8.h"
#include "hls/tests/hls_test_util.h"
#include "tests/support/test_media.h"
#include "transcode/g711_acc_transcoder_manager.h"

namespace dash_test {

using Bytes = std::vector<uint8_t>;

// The shared test media, `seconds` long (made once per length).
inline const std::vector<qorv::test::MediaFrame> &h264(int seconds)
{
    qorv::test::H264Params p;
    p.duration_ms = seconds * 1000;
    return qorv::test::h264_frames(p);
}

inline const std::vector<qorv::test::MediaFrame> &h265(int seconds)
{
    qorv::test::H264Params p;
    p.duration_ms = seconds * 1000;
    return qorv::test::h265_frames(p);
}

// AAC at 16000 Hz, mono.
inline const std::vector<qorv::test::MediaFrame> &aac(int seconds)
{
    qorv::test::AacParams p;
    p.duration_ms = seconds * 1000;
    return qorv::test::aac_frames(p);
}

inline const std::vector<qorv::test::MediaFrame> &g711a(int seconds)
{
    qorv::test::G711Params p;
    p.duration_ms = seconds * 1000;
    return qorv::test::g711a_frames(p);
}

// A packager under test.  The concrete run makes the packager (its segment
// callback calling keep()) and speaks its interface; the tests feed frames
// through feed() and read what the run kept.
class PackagerRun {
public:
    // The packager's input codes for H.264, H.265 and AAC (ADTS) frames.
    struct Codes {
        int h264, h265, aac;
    };

    virtual ~PackagerRun() = default;

    // One frame at its time plus `offset` (pts = dts), marked as a codec
    // change when `changed`: the packager's answer.
    int feed(const qorv::test::MediaFrame &f, int64_t offset = 0, bool changed = false)
    {
        const int64_t t = (int64_t)f.timestamp_ms + offset;
        const int code = f.kind == qorv::test::MediaKind::H264   ? m_codes.h264
                         : f.kind == qorv::test::MediaKind::H265 ? m_codes.h265
                                                                 : m_codes.aac;
        return input(code, f.data.data(), (int)f.data.size(), t, f.key, changed);
    }
    // ADTS bytes as one AAC input at `t`.
    int feed_aac(const Bytes &adts, int64_t t)
    {
        return input(m_codes.aac, adts.data(), (int)adts.size(), t, false, false);
    }

    // The packager's playlist text (bare URIs without a hook) and its parse.
    virtual std::string playlist_text(const HlsM3u8::UriHook &hook = nullptr) = 0;
    ParsedPlaylist playlist() { return parse_playlist(playlist_text()); }
    // The recording ends: the segment in progress is finished.
    virtual void finish() = 0;
    // What the packager holds under `name` (empty when nothing).
    virtual Bytes get(const std::string &name) = 0;

    std::vector<std::string> completed;     // finished segments, in order
    std::map<std::string, Bytes> segments;  // their bytes, taken when finished

protected:
    PackagerRun(const char *segment_type, Codes codes) : m_type(segment_type), m_codes(codes) {}

    virtual int input(int code, const uint8_t *data, int size, int64_t t, bool key, bool changed) = 0;

    // The packager's segment callback: the segment is of the run's type and
    // can be fetched at once.
    void keep(const char *type, const std::string &name)
    {
        EXPECT_STREQ(type, m_type) << name;
        completed.push_back(name);
        Bytes b = get(name);
        EXPECT_FALSE(b.empty()) << name;
        segments[name] = std::move(b);
    }

private:
    const char *m_type;
    Codes m_codes;
};

// Feeds `video` and `g711` in time order, the G.711 turned into 44100 Hz AAC
// the way dash does it: all AAC frames of one transcoder call in one input,
// each behind its ADTS header, at the time of the call's first one.  Counts
// the AAC inputs in `audio_inputs`.  Call under ASSERT_NO_FATAL_FAILURE.
inline void feed_g711_as_aac(PackagerRun &run, const std::vector<qorv::test::MediaFrame> &video,
                             const std::vector<qorv::test::MediaFrame> &g711, int transcoder_id, int *audio_inputs)
{
    *audio_inputs = 0;
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(g711.empty());
    G711AccTranscoderManager transcoder(transcoder_id);
    ASSERT_EQ(transcoder.init_transcode(TRANSCODE_AUDIO_G711A, 8000, 1, 16, TRANSCODE_AUDIO_AAC, 16000, 44100, 1), 0);
    for (const qorv::test::MediaFrame &f : qorv::test::interleave(video, g711)) {
        if (f.kind != qorv::test::MediaKind::G711A) {
            EXPECT_EQ(run.feed(f), 0) << f.timestamp_ms;
            continue;
        }
        unsigned char out[4096];
        std::list<int> sizes;
        std::list<long> stamps;
        ASSERT_EQ(transcoder.audio_aac_transcode(const_cast<unsigned char *>(f.data.data()), (int)f.data.size(),
                                                 (long)f.timestamp_ms, out, sizeof(out), sizes, stamps),
                  0);
        if (sizes.empty()) continue;
        uint8_t asc[64];
        int asc_len = sizeof(asc);
        ASSERT_EQ(transcoder.get_acc_extradata(asc, asc_len), 0);
        mpeg4_aac_t cfg{};
        ASSERT_EQ(mpeg4_aac_audio_specific_config_load(asc, (size_t)asc_len, &cfg), 0);
        EXPECT_EQ(cfg.sampling_frequency, 44100u);
        Bytes adts;
        int at = 0;
        for (int size : sizes) {
            uint8_t h[7];
            ASSERT_EQ(mpeg4_aac_adts_save(&cfg, (size_t)size, h, sizeof(h)), 7);
            adts.insert(adts.end(), h, h + 7);
            adts.insert(adts.end(), out + at, out + at + size);
            at += size;
        }
        EXPECT_EQ(run.feed_aac(adts, stamps.front()), 0) << stamps.front();
        ++*audio_inputs;
    }
}

// ffprobe reads the file without complaint and lists `streams_must_have`
// (e.g. "codec_name=h264") among its streams.
inline void expect_clean_file(const std::string &path, const std::string &streams_must_have)
{
    int status = -1;
    const std::string errors = ffprobe_errors(path, &status);
    EXPECT_EQ(status, 0) << path;
    EXPECT_EQ(errors, "") << path;
    EXPECT_NE(ffprobe_streams(path).find(streams_must_have), std::string::npos) << path;
}

}  // namespace dash_test

// Live HLS over fragmented MP4: the stream's fMP4 packager.
//
// `HlsFmp4Manager` takes the stream's video access units (H.264 or H.265,
// Annex B, parameter sets left in the key frames as devices send them) and
// AAC frames (with their ADTS headers, one or several back to back), keeps
// the initialisation segment(s) and the last finished media segments in
// memory and maintains the stream's fMP4 playlist (`HlsM3u8`, version 7).
//
// The decoder configuration comes from the parameter-set NAL units found by
// their start codes in the key frames (whatever delimiters or SEI stand in
// front of them); the audio track declares the codec, rate and channels of
// the stream's own AAC (from its ADTS header), and a stream without audio
// gets no audio track.  The tracks are fixed when the first media segment is
// finished; audio that appears later, a codec change, new parameter sets or
// another audio format make a new initialisation segment under a new name
// ("%s-init.mp4", then "%s-init-1.mp4", ...), announced with a new EXT-X-MAP
// behind EXT-X-DISCONTINUITY.
//
// Segments ("%s-%d.m4s") start at a video key frame once the segment in
// progress has lasted the fragment duration; each holds one fragment per
// group of pictures.  The completion callback gets ("m4s", name) for every
// finished media segment; `announced_name()` is the segment in progress.
//
// Thread ownership: the worker thread that owns the stream; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fmp4/hls_fmp4_media.h"
#include "hls/hls_m3u8.h"

class OstnetSharedPtrMessage;
struct mpeg4_avc_t;
struct mpeg4_hevc_t;

class HlsFmp4Manager : public HlsFmp4Media::HlsFmp4SegmentCallback {
public:
    using CompleteCallback = std::function<void(const char *type, const std::string &name)>;

    static constexpr int kKeptSegments = 20;

    // Input kinds of hls_fmp4_manager_input_media.
    enum Kind {
        kH264 = 7,            // one H.264 access unit, Annex B
        kH265 = 12,           // one H.265 access unit, Annex B
        kAac = 160,           // AAC frame(s) with ADTS headers
        kH264Params = 512,    // H.264 SPS and PPS, Annex B (optional)
        kH265Params = 513,    // H.265 VPS, SPS and PPS, Annex B (optional)
        kAdtsHeader = 256,    // accepted and ignored: the format comes from the frames
    };

    HlsFmp4Manager(int log_id, int fragment_ms, int window_ms, const std::string &stream_name,
                   CompleteCallback on_complete, int kept_segments = kKeptSegments);
    ~HlsFmp4Manager() override;
    HlsFmp4Manager(const HlsFmp4Manager &) = delete;
    HlsFmp4Manager &operator=(const HlsFmp4Manager &) = delete;

    // Picture values for the video sample entry; a frame rate of 0 (no
    // video information) is fine.  Makes the segmenter.  0.
    int hls_fmp4_manager_init(int width, int height, int frame_rate);
    bool initialised() const { return m_initialised; }
    void set_hls_fmp4_media_info(int width, int height, int frame_rate);

    // One input (kinds above); pts and dts in ms; `key` marks a video key
    // frame; `codec_changed` a key frame whose codec or picture differs from
    // before.  Video before the first key frame with usable parameter sets,
    // and audio before the first video, is refused (negative).  0 or
    // negative.
    int hls_fmp4_manager_input_media(int kind, const uint8_t *data, int size, int64_t pts, int64_t dts, bool key,
                                     bool codec_changed);

    // A recording has ended: the segment in progress is finished and listed,
    // and the playlist ends with EXT-X-ENDLIST.  0 or negative.
    int hls_fmp4_finish();

    std::string get_m3u8(const HlsM3u8::UriHook &uri_hook) const;
    // A new message (owned by the caller) sharing the bytes of the
    // initialisation segment or kept media segment of that name, or null.
    OstnetSharedPtrMessage *get_fmp4(const std::string &name) const;
    // Name of the newest initialisation segment; empty before the first.
    const std::string &init_segment_name() const { return m_init_name; }
    const std::string &announced_name() const { return m_announced_name; }
    const HlsM3u8 &playlist() const { return m_m3u8; }

    // HlsFmp4Media::HlsFmp4SegmentCallback.
    int on_hls_fmp4_segment(const uint8_t *bytes, size_t size, int64_t pts, int64_t dts, int64_t duration,
                            const std::string &name, int64_t sequence) override;

private:
    struct hls_fmp4_t {
        std::string name;
        std::string init_name;  // media segments: the initialisation segment they need
        std::unique_ptr<OstnetSharedPtrMessage> msg;
    };

    int input_video(int codec, const uint8_t *data, int size, int64_t pts, int64_t dts, bool key,
                    bool codec_changed, bool params_only);
    int input_audio(const uint8_t *data, int size, int64_t pts, int64_t dts);
    void drop_unused_inits();

    int m_log_id;
    bool m_initialised = false;
    bool m_discontinuity_pending = false;
    std::string m_stream_name;
    int m_width = 0;
    int m_height = 0;
    int m_frame_rate = 0;
    int m_fragment_ms;
    int m_kept_segments;
    std::unique_ptr<HlsFmp4Media> m_media;
    HlsM3u8 m_m3u8;
    std::list<hls_fmp4_t> m_segments;
    std::list<hls_fmp4_t> m_inits;
    std::string m_init_name;
    std::string m_announced_name;
    // Reused for every video frame: the length-prefixed sample and the
    // parameter sets of the access unit being converted.
    std::vector<uint8_t> m_conversion;
    std::unique_ptr<mpeg4_avc_t> m_avc;
    std::unique_ptr<mpeg4_hevc_t> m_hevc;
    int64_t m_last_notified = -1;
    int64_t m_last_start = 0;
    int64_t m_last_end = 0;
    CompleteCallback m_on_complete;
};

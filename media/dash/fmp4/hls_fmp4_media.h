// The fMP4 segmenter behind the fMP4 packager: one fragmented-MP4 writer
// over a memory buffer, with a video track and, when the stream has audio,
// an AAC track.  It rebases timestamps, cuts media segments at video key
// frames and makes the initialisation segment once the tracks are known.
//
// Thread ownership: the worker thread that owns the stream; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hls/hls_cut_plan.h"

struct fmp4_writer_t;

class HlsFmp4Media {
public:
    // The playlist's target duration the cut rule keeps (s; 0 until the
    // first segment ends).
    int target_s() const { return m_plan.target_s(); }
    // Receives the initialisation segment (sequence -1) and every media
    // segment (sequence = the number in its name).  Times in ms; a media
    // segment's duration runs from its first dts to the dts of the frame
    // that ended it.
    class HlsFmp4SegmentCallback {
    public:
        virtual ~HlsFmp4SegmentCallback() = default;
        virtual int on_hls_fmp4_segment(const uint8_t *bytes, size_t size, int64_t pts, int64_t dts,
                                        int64_t duration, const std::string &name, int64_t sequence) = 0;
    };

    static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
    static constexpr size_t kByteLimit = 104857600;  // 100 MiB per segment

    // Object type indications of the tracks.
    static constexpr uint8_t kObjectH264 = 0x21;
    static constexpr uint8_t kObjectH265 = 0x23;
    static constexpr uint8_t kObjectAac = 0x40;

    HlsFmp4Media(int log_id, HlsFmp4SegmentCallback *callback, const std::string &name, int fragment_ms);
    ~HlsFmp4Media();
    HlsFmp4Media(const HlsFmp4Media &) = delete;
    HlsFmp4Media &operator=(const HlsFmp4Media &) = delete;

    // The video configuration for the next key frame: object 0x21 or 0x23
    // and its decoder configuration record.  When it differs from the
    // writer's, the next key frame ends the segment, and a new writer and a
    // new initialisation segment follow.
    void set_video_config(uint8_t object, const uint8_t *record, size_t size, int width, int height);
    // The stream's AAC: AudioSpecificConfig, channels, sample rate.  A
    // change takes effect at the next key frame like a video change.
    void set_audio_config(const uint8_t *asc, size_t size, int channels, int sample_rate);

    // One video access unit, length-prefixed NAL units (4-byte lengths).
    // Refused (-1) until a video configuration exists and the first key
    // frame came.  0 or negative.
    int input_video(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts, bool key);
    // One raw AAC frame (no ADTS header).  Refused (-1) before the first
    // video key frame or while no audio configuration exists.  0 or negative.
    int input_audio(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts);
    // Ends the segment in progress (and makes the initialisation segment
    // first when it is still due).  0 or the writer's error.
    int flush();

    // Number the next media segment will carry.
    int64_t segment_counter() const { return m_segment_counter; }

    // Memory-buffer operations given to the writer.
    static int mov_buffer_read(void *param, void *data, uint64_t bytes);
    static int mov_buffer_write(void *param, const void *data, uint64_t bytes);
    static int mov_buffer_seek(void *param, int64_t offset);
    static int64_t mov_buffer_tell(void *param);

private:
    struct TrackConfig {
        uint8_t object = 0;
        std::vector<uint8_t> record;
        int width = 0;
        int height = 0;
        int channels = 0;
        int sample_rate = 0;
        bool operator==(const TrackConfig &o) const
        {
            return object == o.object && record == o.record && width == o.width && height == o.height &&
                   channels == o.channels && sample_rate == o.sample_rate;
        }
        bool operator!=(const TrackConfig &o) const { return !(*this == o); }
    };

    int make_writer();
    void destroy_writer();
    int emit_init();
    int save_segment(int64_t end_dts);
    int64_t rebase_video(int64_t dts);
    int64_t rebase_audio(int64_t dts);

    int m_log_id;
    HlsFmp4SegmentCallback *m_callback;
    std::string m_name;
    int64_t m_fragment_ms;
    HlsCutPlan m_plan;  // where segments end (after m_fragment_ms)

    TrackConfig m_video_next;  // as last set
    TrackConfig m_audio_next;
    TrackConfig m_video_cur;   // the writer's
    TrackConfig m_audio_cur;   // object 0: the writer has no audio track

    fmp4_writer_t *m_writer = nullptr;
    int m_video_track = -1;
    int m_audio_track = -1;
    bool m_init_done = false;  // the writer's initialisation segment went out
    int m_init_generation = -1;
    int64_t m_segment_counter = 0;

    // Time bases (ms) and the segment in progress.
    int64_t m_video_base = kUnset;
    int64_t m_audio_base = kUnset;
    int64_t m_video_base_time = 0;
    int64_t m_last_video_dts = 0;
    int64_t m_pts = kUnset;
    int64_t m_dts = kUnset;
    int64_t m_dts_last = kUnset;
    int64_t m_raw_bytes = 0;

    // The writer's output buffer (fragments of the segment in progress); let
    // go once the segment is handed on, so that no stream keeps a segment's
    // worth of spare room between its cuts.
    std::vector<uint8_t> m_buffer;
    uint64_t m_last_segment = 0;  // size of the last segment: room asked for at once
    uint64_t m_bytes = 0;
    uint64_t m_offset = 0;
};

// The MPEG-TS segmenter behind the TS packager: rebases timestamps, decides
// where segments are cut and runs the shared MPEG-TS multiplexer into one
// growing packet buffer per segment.
//
// Two muxers are made (H.264 and H.265 video, each with the same AAC audio
// program), and the active one follows the stream's video codec.  Times are
// milliseconds; the muxer gets them at 90 kHz.
//
// Thread ownership: the worker thread that owns the stream; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "hls/hls_cut_plan.h"

struct mpeg_ts_t;

class HlsMedia {
public:
    // Receives each finished segment (all times in ms).  0 = accepted.
    class HlsMediaHandle {
    public:
        virtual ~HlsMediaHandle() = default;
        virtual int hls_media_handler(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts,
                                      int64_t duration) = 0;
    };

    static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
    static constexpr size_t kByteLimit = 104857600;  // a segment is cut once it reaches this
    // The segment buffer grows by a quarter (at least this, 1024 packets) and
    // is kept for the next segment: about one segment's size, not far more.
    static constexpr size_t kGrowStep = 192512;

    HlsMedia(HlsMediaHandle *handle, int log_id);
    ~HlsMedia();
    HlsMedia(const HlsMedia &) = delete;
    HlsMedia &operator=(const HlsMedia &) = delete;

    // fragment_ms > 0, video stream type 27 or 36.  0 or -1.
    int hls_media_init(int fragment_ms, int video_stream_type);
    // Adds the AAC program (stream type 15) to both muxers once.  0.
    int hls_media_init_audio(int audio_stream_type);
    // One frame (stream type 27, 36 or 15).  `flags` 0x8000 marks a video
    // key frame.  A call without data ends the segment in progress.  0, or
    // the muxer's error, or the handle's.
    int hls_media_input(int stream_type, const uint8_t *data, size_t bytes, int64_t pts, int64_t dts, int flags);
    // Switches to the muxer of that video codec (27 or 36); its next packet
    // starts with the program tables.  0.
    int hls_media_codec_changed(int video_stream_type);
    int hls_media_destroy();

    // The playlist's target duration the cut rule keeps (s; 0 until the
    // first segment ends).
    int target_s() const { return m_plan.target_s(); }
    // Start dts of the segment in progress, or kUnset.
    int64_t segment_start_dts() const { return m_bytes > 0 ? m_dts : kUnset; }
    bool segment_open() const { return m_bytes > 0; }

    // Muxer packet callbacks.
    static void *hls_ts_alloc(void *param, size_t bytes);
    static void hls_ts_free(void *param, void *packet);
    static int hls_ts_write(void *param, const void *packet, size_t bytes);

private:
    int cut(int64_t end);
    // Where the segment in progress ends when no next segment adjoins it:
    // its latest frame's end.
    int64_t segment_end() const;

    HlsMediaHandle *m_handle;
    int m_id;
    mpeg_ts_t *m_cur_ts = nullptr;
    mpeg_ts_t *m_h264_ts = nullptr;
    mpeg_ts_t *m_h265_ts = nullptr;
    uint8_t *m_ptr = nullptr;
    size_t m_bytes = 0;
    size_t m_capacity = 0;
    int64_t m_duration = 0;
    HlsCutPlan m_plan{1000};
    int64_t m_dts_last = kUnset;
    // Where the latest frame of the segment in progress ends (audio that
    // the transcoder hands over late must not shorten it); a frame lasts
    // the last interval between frames of its kind.
    int64_t m_seg_end = kUnset;
    int64_t m_video_step = 0, m_audio_step = 0;
    bool m_have_video_dts = false, m_have_audio_dts = false;
    int64_t m_last_video_dts = 0, m_last_audio_dts = 0;
    int64_t m_dts = kUnset;
    int64_t m_pts = kUnset;
    int64_t m_audio_base_dts = kUnset;
    int64_t m_video_base_dts = kUnset;
    int64_t m_video_base_time = 0;
    int m_h264_video_pid = -1;
    int m_h265_video_pid = -1;
    int m_h264_audio_pid = -1;
    int m_h265_audio_pid = -1;
    int m_video_pid = -1;
    int m_audio_pid = -1;
    bool m_video_missing = false;
    bool m_alloc_failed = false;
};

// Live HLS over MPEG-TS: the stream's TS packager.
//
// `HlsManager` takes the stream's video frames (H.264 or H.265 access units
// in Annex B form) and AAC frames (with their ADTS headers, one or several
// back to back), cuts them into MPEG-TS segments with the shared MPEG-TS
// multiplexer (one muxer per video codec, so that a codec change starts
// with fresh program tables), keeps the last finished segments in memory and
// maintains the stream's TS playlist (`HlsM3u8`, version 3).
//
// A segment starts at a video key frame once the segment in progress has
// lasted the fragment duration (audio-only stretches are cut every fragment
// duration).  A finished segment is listed with its real duration; the
// segment after a codec change or a gap in time longer than one fragment is
// listed behind EXT-X-DISCONTINUITY.  When a segment is finished the
// completion callback is called with ("ts", name); the name of the segment
// being produced is `announced_name()`, so that a request for it can wait
// for that callback.
//
// Thread ownership: the worker thread that owns the stream; no locks.
// Segments leave as reference-counted messages, so a connection may still
// send a segment after the packager dropped it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "hls/hls_m3u8.h"
#include "hls/hls_media.h"

class OstnetSharedPtrMessage;

class HlsManager : public HlsMedia::HlsMediaHandle {
public:
    // Called once per finished segment with (type "ts", segment name).
    using CompleteCallback = std::function<void(const char *type, const std::string &name)>;

    // Segments kept in memory (and the playlist's cap).
    static constexpr int kKeptSegments = 20;

    // fragment_ms > 0 (hls_fragment_size x 1000), window_ms >= 0
    // (hls_window_size x 1000).  `stream_name` prefixes every segment name
    // ("%s-%d.ts").  `kept_segments` > 0.
    HlsManager(int log_id, int fragment_ms, int window_ms, const std::string &stream_name,
               CompleteCallback on_complete, int kept_segments = kKeptSegments);
    ~HlsManager() override;
    HlsManager(const HlsManager &) = delete;
    HlsManager &operator=(const HlsManager &) = delete;

    // Makes the segmenter for the stream's first video codec: stream type 27
    // (H.264) or 36 (H.265).  Nothing when initialised already.  0 or -1
    // (unsupported codec, muxer not made).
    int hls_manager_int(int video_stream_type);
    bool initialised() const { return m_initialised; }

    // One frame: stream type 27/36 (video; `key` marks a key frame,
    // `codec_changed` a frame whose codec or picture differs from before,
    // which ends the segment in progress and switches muxers) or 15 (AAC with
    // ADTS headers; `key` and `codec_changed` unused).  Other types are
    // ignored.  pts and dts in milliseconds.  0, or the muxer's error.
    int hls_input_media(int stream_type, const uint8_t *data, int size, int64_t pts, int64_t dts, bool key,
                        bool codec_changed);

    // A recording has ended: the segment in progress is finished and listed,
    // and the playlist ends with EXT-X-ENDLIST.  0.
    int hls_finish();

    // The playlist rendered for one viewer; empty when rendering fails.
    std::string get_m3u8(const HlsM3u8::UriHook &uri_hook) const;
    // A new message sharing the bytes of the kept segment of that name
    // (owned by the caller), or null.
    OstnetSharedPtrMessage *get_ts(const std::string &name) const;
    // The name the segment in progress will have; empty before the first
    // frame reached the segmenter.
    const std::string &announced_name() const { return m_announced_name; }

    const HlsM3u8 &playlist() const { return m_m3u8; }
    int segment_count() const { return m_segment_counter; }

    // HlsMedia::HlsMediaHandle: a finished segment.
    int hls_media_handler(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts, int64_t duration) override;

private:
    struct hls_ts_t {
        std::string name;
        std::unique_ptr<OstnetSharedPtrMessage> msg;
    };

    int m_log_id;
    bool m_initialised = false;
    bool m_discontinuity_pending = false;
    std::unique_ptr<HlsMedia> m_media;
    HlsM3u8 m_m3u8;
    int64_t m_last_start = 0;
    int64_t m_last_end = 0;
    int m_fragment_ms;
    int m_video_type = 0;  // stream type of the active video muxer
    int m_segment_counter = 0;
    int m_kept_segments;
    std::string m_stream_name;
    std::string m_announced_name;
    std::list<hls_ts_t> m_segments;
    int m_last_notified = -1;
    CompleteCallback m_on_complete;
};

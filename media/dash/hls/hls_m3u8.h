// The sliding window of one live stream's HLS media playlist, kept in memory
// and rendered as playlist text per viewer.
//
// Each stream has two: one owned by the MPEG-TS packager (version 3) and one
// by the fMP4 packager (version 7, with EXT-X-MAP lines).  Only finished
// segments are listed, each with its real duration; a segment that follows a
// codec change or a gap in time carries EXT-X-DISCONTINUITY, and the number
// of such tags that have left the window is written as
// EXT-X-DISCONTINUITY-SEQUENCE, so that players keep their timelines aligned
// across reloads.  The window is never shortened below three target
// durations of listed segments (players stall on shorter live windows).
// The target duration is fixed when the first segment is listed (RFC 8216
// 6.2.1: it must not change): the segmenter's choice, or the first
// segment's duration rounded up when it is longer or there is no choice;
// the segmenter keeps later segments within it.
//
// Segment URIs are made by the caller at render time through a hook: the
// front end signs a segment token for the viewer (bound to the stream) with
// the expiry that each entry fixed when it was added.
//
// Thread ownership: the worker thread that owns the stream; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

struct HlsSegment {
    int64_t pts = 0;          // ms, start of the segment on the stream's time line
    int64_t duration = 0;     // ms, the real duration of the segment
    int discontinuity = 0;    // non-zero: EXT-X-DISCONTINUITY before the entry
    std::string name;         // file name as listed ("D1_2_01-7.ts")
    int64_t token_expire = 0; // UTC seconds (TolmTime::to_utc_second), add time + 180
    std::string map_uri;      // fMP4: the initialisation segment this entry needs
};

class HlsM3u8 {
public:
    // Makes the URI of a listed file for one viewer: `name` is a segment or
    // initialisation segment name, `token_expire` the expiry (UTC seconds)
    // its token must carry.  The result is written into the playlist as it
    // stands (e.g. name + "?token=" + token, or the bare name).
    using UriHook = std::function<std::string(const std::string &name, int64_t token_expire)>;

    // Seconds a segment URI stays valid after its entry was added.
    static constexpr int64_t kTokenLifetime = 180;
    // Size of the render buffer; a playlist that would not fit fails.
    static constexpr size_t kTextCapacity = 524288;

    // fragment_ms > 0; window_ms = 0 means an unbounded window.  The window
    // keeps ceil(window / fragment) entries, or more while fewer would hold
    // under three target durations, and never more than `max_entries`
    // (the number of segments the packager keeps; 0 = no cap).
    HlsM3u8(int fragment_ms, int window_ms, int log_id, bool fmp4, int max_entries = 20);

    // Appends a finished segment; the oldest entries leave by the window
    // rule.  `discontinuity` marks the first segment after a codec change
    // or a gap.  Nothing changes once the playlist has ended.  Returns 0.
    int hls_m3u8_add(const std::string &name, int64_t pts, int64_t duration, int discontinuity);
    // The target duration (s) the segmenter keeps its segments within;
    // taken only before the first segment is listed (0: none chosen).
    void hls_m3u8_set_target_duration(int seconds);
    // fMP4: the initialisation segment for the entries added from now on.
    // A new name (codec change) is written as a new EXT-X-MAP line before
    // the first entry that needs it.  Returns 0.
    int hls_m3u8_set_x_map(const std::string &uri);
    // Marks the playlist finished (a recording that has ended): renders
    // EXT-X-ENDLIST after the last entry, and no entry leaves any more.
    void hls_m3u8_set_end_list();

    // Renders the playlist for one viewer into `out`.  0, or -1 when the
    // text would not fit kTextCapacity (`out` untouched then).
    int hls_m3u8_playlist(const UriHook &uri_hook, std::string &out) const;

    int64_t media_sequence() const { return m_media_sequence; }
    int64_t discontinuity_sequence() const { return m_discontinuity_sequence; }
    // Whole seconds, fixed by the first segment listed (0 before).
    int64_t target_duration() const { return m_target_s; }
    int max_entry_count() const { return m_max_entry_count; }
    const std::deque<HlsSegment> &entries() const { return m_entries; }
    bool ended() const { return m_end_list; }
    // Names the playlist's present state: a new value, unique in the process,
    // after every change; renders with the same hook are the same text while
    // it stays.
    uint64_t stamp() const { return m_stamp; }

private:
    void changed();
    // Whether the oldest entry may leave: the window holds more than its
    // count and the rest still spans three target durations.
    bool can_drop_oldest() const;

    int m_log_id;
    int m_max_entry_count;   // from window / fragment; 0 = unbounded
    int m_max_entries;       // hard cap, 0 = none
    int m_version;           // 3 TS, 7 fMP4
    bool m_fmp4;
    bool m_end_list = false;
    int64_t m_media_sequence = 0;
    int64_t m_discontinuity_sequence = 0;
    int64_t m_target_s = 0;          // fixed at the first entry
    int64_t m_chosen_target_s = 0;   // the segmenter's choice
    bool m_target_fixed = false;
    int64_t m_window_duration = 0;   // ms, sum of the listed durations
    std::string m_map_uri;           // for entries added next
    std::deque<HlsSegment> m_entries;
    uint64_t m_stamp = 0;
};

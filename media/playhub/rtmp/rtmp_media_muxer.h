// The RTMP muxer of one stream: turns the device's Tolm frame messages into
// finished RTMP chunk bytes, once per stream, for every RTMP player.
//
// For each frame the muxer decodes the Zuq frame, builds the FLV video or
// audio tag body, gives it an RTMP message header of its own timing and cuts
// it into chunks of at most RTMP_OUT_CHUNK_SIZE payload bytes, each chunk in
// its own shared message of the caller's array (at most
// RTMP_MUXER_MAX_MESSAGES per frame).  The same messages are then queued,
// unchanged and shared, to every player of the stream.
//
// Video: H.264 only.  NAL units are found behind 3-byte and 4-byte Annex-B
// start codes (encoders mix both); every NAL unit of a frame (SEI, several
// slices) becomes one length-prefixed NAL unit of the one AVC video tag.  The
// SPS and PPS of a key frame go into the AVC sequence header, which the muxer
// caches and the players get ahead of every key frame.
//
// Audio: each audio frame becomes one FLV audio tag in its own sound format
// (G.711 A-law 7, G.711 mu-law 8, linear PCM 3, AAC 10).  AAC arrives as ADTS
// frames; the tag carries the raw AAC behind the AACPacketType byte and an AAC
// sequence header (AudioSpecificConfig) goes ahead of the first frame of each
// configuration and into the cached sequence headers.  While the stream
// carries no audio the muxer inserts silent 8 kHz G.711 A-law frames, so
// that players which wait for audio start at once.
//
// Timing: a live stream's RTMP timestamps follow the frames' own clock,
// rebased so that the first frame after the device side was set goes out at
// the muxer clock's reading; frames handed on in batches (a transport that
// forwards every 45 ms) keep their own spacing instead of the spacing of
// their arrival.  When the frame clock jumps (more than
// RTMP_MUXER_LIVE_BACK_JUMP_MS back or RTMP_MUXER_LIVE_FORWARD_JUMP_MS ahead)
// the timestamps go on from the last one by the time that passed here; when
// it stands still for RTMP_MUXER_LIVE_STILL_CLOCK_MS while frames keep coming
// (a device that stamps nothing) they go out by their arrival.  A
// recording ("vod") and a download ("down", sent as fast as the device side
// can) use the frames' own timestamps relative to the first frame after the
// reset, so that the pictures keep the spacing they were recorded with
// however the playback service paces them, a saved file keeps its timing,
// and after a seek the timestamps tell the position in the recording: one
// timeline, zero at the first frame of the play, for the timestamps and for
// the positions a player seeks to (media_origin).  When the device side
// answers seeks (the playback service), the frames between a seek and its
// answer are of the old position and are dropped (seek_asked,
// seek_answered), so that none of them stamps the track's last time ahead
// of the new position.
// On each track (video, audio) the timestamps rise strictly: frames that
// arrive within the same millisecond go out a millisecond apart.
//
// Thread ownership: a muxer belongs to its Source and is used only by the
// worker thread that owns that stream; it takes no lock.  Its output messages
// are reference-counted handles that several player queues hold at once; their
// bytes never change after creation.
#pragma once

#include <cstdint>
#include <vector>

#include "rtmp/rtmp_protocol_stack.h"

class Source;
class OstnetSharedPtrMessage;
class TolmFrameData;

// Size of the caller's output array: the most messages one frame may need.
constexpr int RTMP_MUXER_MAX_MESSAGES = 70;
// Payload bytes per outgoing chunk, the one chunk size of playhub's RTMP
// side: the muxer cuts every frame to it and each player connection announces
// it (Set Chunk Size) before the first frame, so the two cannot disagree.
// bench/run.sh reads the value from this line.
constexpr int RTMP_OUT_CHUNK_SIZE = 60000;
// Timestamp at and above which chunks carry the 4-byte extended timestamp.
constexpr uint32_t RTMP_MUXER_EXTENDED_TIMESTAMP = 0xFFFFFF;
// Jumps of a live stream's frame clock that are taken for a new clock rather
// than for frames out of order.
constexpr int64_t RTMP_MUXER_LIVE_BACK_JUMP_MS = 5000;
constexpr int64_t RTMP_MUXER_LIVE_FORWARD_JUMP_MS = 10000;
// Frames that keep arriving this long while their own clock does not move
// go out by their arrival instead.
constexpr uint32_t RTMP_MUXER_LIVE_STILL_CLOCK_MS = 1000;
// A seek the device side has not answered this long is taken as done (a
// side that does not answer): its frames are muxed again.
constexpr uint32_t RTMP_MUXER_SEEK_ANSWER_WAIT_MS = 5000;
// Size of the silent audio frame: 40 ms of 8 kHz G.711 A-law.
constexpr int RTMP_MUXER_SILENCE_SIZE = 320;

// The muxer's millisecond clock: a base and the monotonic clock read as
// milliseconds truncated to 32 bits (the wall clock would make timestamps
// jump whenever the system time is stepped).
// Thread ownership: part of its muxer.
class TolmClock {
public:
    TolmClock();
    // With reset: now becomes the base and 0 is returned.  Without: the
    // milliseconds since the base, modulo 2^32.
    uint32_t GetTimestamp(bool reset);
    // The clock's reading in milliseconds (32 bits, wraps).
    static uint32_t now_ms();
    uint32_t get_base() const { return m_base; }
    void set_base(uint32_t base) { m_base = base; }
    // Tests: from now on the clock reads `ms` since its base, whatever time
    // passes, until release(); a stalled test machine then changes nothing.
    void hold_at(uint32_t ms)
    {
        m_held = true;
        m_held_reading = m_base + ms;
    }
    void release() { m_held = false; }

private:
    uint32_t reading() const { return m_held ? m_held_reading : now_ms(); }

    uint32_t m_base = 0;
    bool m_held = false;
    uint32_t m_held_reading = 0;
};

// The stream's media parameters as the muxer last saw them (onMetaData).
struct RtmpMuxerMediaInfo {
    int video_codec_id = 0;   // 7 (FLV AVC) once a key frame was accepted
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int audio_sound_format = 0;  // FLV SoundFormat of the last audio tag
    int audio_sample_rate = 0;   // Hz
    int audio_channels = 0;      // 1 or 2
    int audio_bit_width = 0;     // bit-width index 1 to 4
    int vod_file_duration = 0;   // ms, 0 when unknown
};

class RtmpMediaMuxer {
public:
    RtmpMediaMuxer(Source *source, int log_handle);
    virtual ~RtmpMediaMuxer();
    RtmpMediaMuxer(const RtmpMediaMuxer &) = delete;
    RtmpMediaMuxer &operator=(const RtmpMediaMuxer &) = delete;

    // Muxes one Tolm frame message (type 0x0102) into the caller's array of
    // RTMP_MUXER_MAX_MESSAGES empty shared messages, from index `count` on,
    // advancing `count`.  `is_key_frame` is the device side's key-frame
    // decision (a type-250 frame that starts with its parameter sets).
    // 0 when the frame was muxed, -1 otherwise (the caller sends nothing).
    virtual int tolm_to_rtmp_msg(OstnetSharedPtrMessage &msg, OstnetSharedPtrMessage *out, int &count,
                                 bool is_key_frame);
    // The same for a frame already decoded (the device side's decoding,
    // Source::decoded_of).
    int mux_decoded(const TolmFrameData &frame, OstnetSharedPtrMessage *out, int &count, bool is_key_frame);
    // A new handle on the cached sequence headers (the AVC one, followed by
    // the AAC one when the stream has AAC audio), or null while no AVC
    // sequence header is cached.  The caller deletes the handle.
    virtual OstnetSharedPtrMessage *get_cache_sps_pps();

    // The device side was set: timing and silent-audio state start again.
    void reset_clock();
    // The player moved to another position of the recording: the next
    // frames may be stamped before the last ones sent.
    void seeked();
    // A seek was asked of a device side that answers it: until the answer
    // the frames are of the old position (awaits_seek_answer).
    void seek_asked();
    // The device side answered a seek; once every seek asked is answered
    // the frames are muxed again, from the new position.
    void seek_answered();
    // True while the frames that come are of a position the player left
    // (they are not to be muxed); a seek unanswered for
    // RTMP_MUXER_SEEK_ANSWER_WAIT_MS no longer holds them.
    bool awaits_seek_answer();
    // The frame time that a recording's or download's timestamps count
    // from (the first frame after the reset), in the frames' own
    // milliseconds; false before the first frame.  A player's seek position
    // on the same timeline is this time plus the position.
    bool media_origin(uint64_t *ms) const;
    // The device side went away: the cached headers and the recording
    // duration go; the media parameters and the key-frame gate stay.
    void rtmp_media_muxer_clear();
    void set_vod_file_duration(int duration_ms);

    // The FLV audio tag header byte for a Zuq audio codec, sample-rate
    // index, bit-width index and channel count; also stores the audio
    // parameters it describes.
    int get_audio_flv_header(int audio_codec, int sample_rate_index, int bit_width_index, int channels);
    // The frame's sample-rate index as Hz (8000 for an unknown index).
    int get_audio_sample_rate(const TolmFrameData &frame);
    // The frame's bit-width index when it is 1 to 4, else 2.
    int get_audio_bit_width(const TolmFrameData &frame);
    // 2 for a stereo frame, else 1.
    int get_audio_channels(const TolmFrameData &frame);
    // Appends one silent A-law audio message (data of `len` bytes) at the
    // last audio time.  0, or -1 when the array is full.
    int insert_silent_audio_frame(const unsigned char *data, unsigned int len, OstnetSharedPtrMessage *out,
                                  int &count);
    // Builds and caches the AVC sequence header from the SPS and PPS of a
    // whole key frame.  0, or -1 (the previous cache stays).
    int pack_rtmp_media_header(unsigned char *frame, int len);
    // Writes the format-0 chunk header of a message (12 bytes, 16 with the
    // extended timestamp) and returns its size.
    int generate_chunk_header(unsigned char *out, vrx::VrxMessageHeader *header);

    // ---- what the players read ----
    void get_media_info(RtmpMuxerMediaInfo *info) const;
    TolmClock &get_clock() { return m_clock; }
    bool is_silent_mode() const { return m_silent_mode; }
    uint32_t get_key_frames_since_reset() const { return m_key_frames_since_reset; }
    // The silence table (RTMP_MUXER_SILENCE_SIZE bytes).
    static const unsigned char *silence_table();

private:
    struct Nal {
        const unsigned char *data;
        int len;
        int type;
    };
    // A body written in spans: a small head, then runs of bytes.
    struct Span {
        const unsigned char *data;
        int len;
    };

    int mux_video(const TolmFrameData &frame, bool is_key_frame, OstnetSharedPtrMessage *out, int &count);
    int mux_audio(const TolmFrameData &frame, OstnetSharedPtrMessage *out, int &count);
    // Cuts a message of the spans into chunks appended to out.
    int emit_message(vrx::VrxMessageHeader &header, const std::vector<Span> &spans, OstnetSharedPtrMessage *out,
                     int &count);
    // The timestamp of a frame: for a recording or a download the frame's
    // own time since the first frame after the reset, else the muxer clock.
    uint32_t media_time(uint64_t frame_timestamp);
    // A live frame's time: its own clock, rebased (see the class comment).
    uint32_t live_time(uint64_t frame_timestamp);
    bool is_recording() const;
    bool is_live() const;
    // The timestamp a message of a track goes out with: `t`, or just past
    // the track's last one.
    uint32_t next_timestamp(uint32_t t, bool video);
    void rebuild_cached_header();
    void append_seq_message(std::vector<unsigned char> &buf, uint8_t type, const std::vector<unsigned char> &body,
                            uint32_t timestamp);
    int make_aac_sequence_header(OstnetSharedPtrMessage *out, int &count, uint32_t timestamp);

    Source *m_source;
    int m_log_handle;
    OstnetSharedPtrMessage *m_cached_header = nullptr;  // owned
    uint32_t m_video_codec_id = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int32_t m_frame_rate = 0;
    int32_t m_audio_sound_format = 0;
    int32_t m_audio_sample_rate = 0;
    int32_t m_audio_channels = 0;
    int32_t m_audio_bit_width = 0;
    uint64_t m_last_key_frame_time = 0;
    uint64_t m_first_key_frame_device_time = 0;
    bool m_first_key_frame_seen = false;
    uint32_t m_vod_file_duration = 0;
    TolmClock m_clock;
    uint32_t m_last_video_time = 0;
    uint32_t m_last_audio_time = 0;
    double m_audio_frame_duration = 0;
    uint32_t m_key_frames_since_reset = 0;
    bool m_silent_mode = true;

    // The frame timeline of a recording or a download.
    bool m_media_base_set = false;
    uint64_t m_media_base = 0;

    // Seeks asked and not answered yet, and when the last one was asked.
    uint32_t m_seeks_unanswered = 0;
    uint32_t m_seek_asked_at = 0;

    // The frame timeline of a live stream: RTMP time = frame time + offset.
    bool m_live_base_set = false;
    int64_t m_live_offset = 0;
    int64_t m_live_last_in = 0;        // the last frame's own time
    uint32_t m_live_last_arrival = 0;  // muxer-clock time it arrived
    int64_t m_live_high_in = 0;        // the latest own time seen
    uint32_t m_live_high_arrival = 0;  // muxer-clock time it arrived

    // The last timestamp sent on each track (they only rise).
    bool m_video_sent = false;
    bool m_audio_sent = false;
    uint32_t m_last_video_sent = 0;
    uint32_t m_last_audio_sent = 0;

    // The body of the AVC sequence header (empty: none cached), and the
    // AudioSpecificConfig of the stream's AAC audio (empty: none yet).
    std::vector<unsigned char> m_avc_header_body;
    std::vector<unsigned char> m_aac_config;

    // Scratch reused from frame to frame.
    std::vector<Nal> m_nals;
    std::vector<unsigned char> m_prefixes;
    std::vector<Span> m_spans;
};

// The demuxer of what an RTMP client publishes, shared by every server that
// takes RTMP publishers (playhub's talk publishers, devgate's pushing
// devices): the onMetaData numbers into a ZuqEncodeInfo, the H.264 sequence
// header and NAL units (every NAL unit of a message makes one frame, an
// access unit; a NAL unit that runs past the end of its message is
// collected from the messages after it), the private H.265 framing of the
// maker's devices (Annex B behind two bytes, a frame spread over several
// messages) and the common checks of AAC tags.
//
// What differs between the servers is handed in when a demuxer is built:
// the numbers and texts in PublishDemuxPolicy, and the virtual hooks below
// (where video frames go, how the metadata's audio numbers are read, the log
// lines whose wording carries other values).  What a server does with audio
// (talk transcoding, ADTS framing) stays in its subclass.
//
// Everything it buffers is bounded: a NAL unit being collected may not exceed
// the policy's limit, an H.265 frame with its parameter sets not the H.265
// frame limit; input that would overrun them is refused with an error line
// and never copied.
//
// Thread ownership: one demuxer per publishing connection, used only by the
// thread that owns that connection; it takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"
#include "tolm/zuq_frame.h"

namespace flv {

// Zuq frame type of a video frame that is neither key nor inter frame.
constexpr uint32_t kZuqFrameOther = 253;

struct PublishDemuxPolicy {
    // Whole video frames go to on_video_frame; otherwise video is parsed,
    // checked and dropped.
    bool emit_video_frames = true;

    // ---- H.264 ----
    // Result of a demux whose NAL unit continues in the next message, and
    // the level its information line is logged at.
    int need_more_code = 1;
    int need_more_log_level = TOLM_LOG_LEVEL_DEBUG;
    // Longest NAL unit taken.  With limit_every_nalu the length of every unit
    // is checked before the unit is used; without it only a unit that is to
    // be collected is, after the need-more line.
    int64_t max_avc_nalu_size = 4 * 1024 * 1024;
    bool limit_every_nalu = true;
    const char *nalu_too_long_text = " decode video avc NALU of %lld bytes exceeds %d, drop it. ret=%d";
    // Bytes behind a completed NAL unit are logged as "%2x, " per byte
    // (true) or as two hexadecimal digits per byte.
    bool left_dump_separated = false;
    // The sequence header is kept before its record is parsed (also when the
    // parse fails) rather than only once the whole record is good.
    bool keep_avc_record_before_parse = true;
    const char *pps_length_zero_text = " decode video avc sequenc header pps data failed. ret=%d";
    // Largest 00 00 00 01 SPS 00 00 00 01 PPS prefix (0: any).
    int avc_prefix_limit = 0;
    // Collected-length values in the collection warning count the prefix
    // area in front of the unit.
    bool collected_counts_prefix = false;

    // ---- picture size from an SPS (no metadata seen) ----
    bool log_parsed_picture_size = false;
    // H.264: width and height are taken (0 when the SPS does not parse).
    bool avc_size_even_if_unparsed = false;
    // H.265: nothing is taken from an SPS that does not parse.
    bool hevc_info_only_if_parsed = false;
    // The frame rate (not only the encode info's) becomes 25.
    bool sps_sets_frame_rate = true;

    // ---- H.265 ----
    // Parameter sets plus the collected frame may not exceed this.
    int hevc_frame_limit = 1048576;
    // Parameter sets of this size or more are refused (0: no limit).
    int hevc_parameter_set_limit = 0;
    const char *hevc_parameter_sets_refused_text = "hevc parameter sets of %d bytes refused";
    // Parameter sets are kept even when no SPS is found in them.
    bool hevc_keep_parameter_sets_without_sps = true;
    int hevc_sps_error_log_level = TOLM_LOG_LEVEL_ERROR;
    // The first H.265 tag sets the encode info's video codec.
    bool hevc_codec_sets_encode_info = true;
    const char *hevc_no_start_code_text = "hevc frame data without start code, drop it. len:%d";

    // ---- metadata ----
    int null_metadata_result = 0;
    // Duration and frame rate are kept as whole numbers.
    bool metadata_truncates_rates = false;
    // A new picture format drops the SPS and PPS too.
    bool metadata_drops_parameter_sets = false;
};

class PublishDemuxer {
public:
    PublishDemuxer(const PublishDemuxPolicy &policy, int log_handle);
    virtual ~PublishDemuxer();
    PublishDemuxer(const PublishDemuxer &) = delete;
    PublishDemuxer &operator=(const PublishDemuxer &) = delete;

    // The numbers of the "onMetaData" object: 0, or the policy's result when
    // there was no object.
    int demux_metadata(const std::optional<FlvMetadata> &metadata);
    // One message body and its timestamp in ms: 0 (done or ignored), -1 (-2
    // for H.265 frame data before any parameter sets), or the policy's
    // need-more code.  The body may be changed in place when frames are
    // handed on.
    int demux_avc(char *data, int size, int64_t timestamp);
    int demux_hevc(char *data, int size, int64_t timestamp);

    // Sample rate in Hz to the Zuq sample-rate index (2 for an unknown rate).
    static int sample_rate_index(int hz);

protected:
    // A whole video frame (Annex B) of Zuq type 250, 251 or 253.  Called
    // only with the policy's emit_video_frames.
    virtual int on_video_frame(uint32_t frame_type, const uint8_t *data, int len, int64_t timestamp);
    // The metadata's audio sample rate and sample size, read into the
    // subclass's fields; then the sample-rate and bit-width codes set from
    // them (after the audio codec and channels).
    virtual void read_metadata_audio(const FlvMetadata &md);
    virtual void apply_metadata_audio();
    // Log lines of a metadata message: a new picture format (before it is
    // stored) and the video information (after).
    virtual void log_picture_change(int new_width, int new_height);
    virtual void log_video_info(int new_width, int new_height);
    // Log lines of an H.265 frame refused for its size: a continuation that
    // would overrun the frame, a first message too long.
    virtual void log_hevc_overflow(int collected, int more);
    virtual void log_hevc_frame_too_long(int len);

    // The common checks of an AAC tag (its packet type, and for a sequence
    // header the first two bytes and the object type; for a raw frame a
    // configuration seen before), each failure logged: 0 or -1.
    struct AacTag {
        int packet_type = -1;
        uint8_t *body = nullptr;
        int body_size = 0;
        AacConfigHead head;
    };
    int read_aac_tag(char *data, int size, bool have_config, AacTag *out);

    void drop_collected();
    // The frame-rate numerator of a rate: 100 × fps, wrapped to 32 bits as
    // the encode info holds it, 0 for a rate that is not a number.
    static uint32_t frame_rate_num(double fps);

    PublishDemuxPolicy m_policy;
    int m_log_handle;

    double m_duration = 0;
    int m_width = 0;
    int m_height = 0;
    double m_frame_rate = 0;
    int m_video_codec_id = 0;
    int m_video_data_rate = 0;
    int m_audio_codec_id = 0;
    int m_audio_data_rate = 0;
    int m_aac_channels = 1;
    uint8_t m_avc_profile = 0;
    uint8_t m_avc_level = 0;
    uint8_t m_nalu_length_size_minus_one = 0;
    std::string m_sps;
    std::string m_pps;
    // The AVCDecoderConfigurationRecord (H.264) or the Annex B parameter
    // sets (H.265).
    std::string m_video_sh;
    // 00 00 00 01 SPS 00 00 00 01 PPS.
    std::string m_avc_prefix;
    ZuqEncodeInfo m_info{};
    bool m_metadata_seen = false;

    // The NAL unit (H.264) or frame (H.265) being collected: a prefix area
    // (the H.264 prefix or the H.265 parameter sets fit in front), then the
    // data; m_frame_len is an H.264 unit's full size once complete.
    std::vector<unsigned char> m_frame_buf;
    int m_frame_len = 0;
    int m_collected = 0;
    int m_collect_codec = 0;  // 7 or 13: whose unit the buffer holds
    int m_prefix_area = 0;
    // Frames dropped while the connection goes on (too long, an info frame,
    // a unit that would overrun its buffer): once per interval each for this
    // publisher, with the count left out.
    TolmLogLimiter m_hevc_drop_log, m_info_frame_log, m_overrun_log;

private:
    int avc_tag(char *data, int size, int64_t timestamp);
    int avc_sequence_header(const uint8_t *record, int size);
    int avc_nalus(char *data, int size, int64_t timestamp);
    int avc_continue(char *data, int size, int64_t timestamp);
    int flush_hevc_frame();
    void rebuild_avc_prefix();
    // Keeps SEI units (with their start codes) for the next picture.
    void hold_sei(const unsigned char *units, size_t size);

    // The access unit of one message being put together.
    std::vector<unsigned char> m_key_buf;
    // An H.264 unit being collected: the room for the parameter sets at the
    // front of the buffer, and where the frame starts (0 for a key frame,
    // behind that room otherwise).
    int m_reserved_prefix = 0;
    int m_emit_from = 0;
    // Whether the units in front of the one being collected hold a picture.
    bool m_collect_has_picture = false;
    // SEI read before any picture of its access unit, start codes included.
    std::vector<unsigned char> m_held_sei;
    uint32_t m_cur_frame_type = kZuqFrameOther;
    int64_t m_frame_timestamp = 0;
    int64_t m_avc_collect_timestamp = 0;
};

}  // namespace flv

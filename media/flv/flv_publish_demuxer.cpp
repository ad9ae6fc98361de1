/*
 * Turns the bodies of RTMP video messages into Annex-B frames for the on_video_frame hook, and
 * metadata numbers into m_info. A sequence header or parameter-set message must come first: it
 * fills m_video_sh, and frame data is refused while that is empty. An H.264 frame leaves within
 * the call unless a unit runs past its message, when m_frame_buf collects the rest; an H.265 frame
 * leaves once a later message starts a new unit. Both codecs share m_frame_buf: m_collected above
 * zero marks an open collection, m_collect_codec its owner. AAC tags are checked and split for the
 * subclass.
 */
#include "flv/flv_publish_demuxer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/nal_parse.h"

namespace flv {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kStartCodeSize = 4;
// Bytes behind a completed NAL unit that make it into the log line.
constexpr int kLeftDumpMax = 64;

// Shows at most kLeftDumpMax bytes, however many are left. Byte 0x0a becomes " a, " when separated
// (padded with a space, not a zero) and "0a" otherwise.
std::string left_dump(const char *data, int size, bool separated)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    const int n = size < kLeftDumpMax ? size : kLeftDumpMax;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = (uint8_t)data[i];
        if (separated) {
            char tmp[16];
            snprintf(tmp, sizeof(tmp), "%2x, ", b);
            s += tmp;
        } else {
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 15]);
        }
    }
    return s;
}

}  // namespace

PublishDemuxer::PublishDemuxer(const PublishDemuxPolicy &policy, int log_handle)
    : m_policy(policy), m_log_handle(log_handle)
{
    m_avc_prefix.reserve(512);
}

PublishDemuxer::~PublishDemuxer() = default;

// An unknown rate shares index 2 with 8000 Hz, so the result does not tell the two apart.
int PublishDemuxer::sample_rate_index(int hz)
{
    switch (hz) {
    case 4000: return 1;
    case 8000: return 2;
    case 11025: return 3;
    case 16000: return 4;
    case 20000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    default: return 2;
    }
}

// 12.5 fps gives 1250, to be read over the denominator 100. A negative rate wraps: -1 gives -100,
// stored as 4294967196.
uint32_t PublishDemuxer::frame_rate_num(double fps)
{
    const double v = 100 * fps;
    // NaN compares false with both limits below and would reach the integer conversion, which is
    // undefined for it; infinities are caught by the clamps.
    if (std::isnan(v)) return 0;
    // A publisher's number is not trusted to fit: clamp before converting,
    // then keep the low 32 bits as the field does.
    if (v >= 9.0e18) return (uint32_t)(int64_t)9000000000000000000LL;
    if (v <= -9.0e18) return (uint32_t)(int64_t)-9000000000000000000LL;
    return (uint32_t)(int64_t)v;
}

// The default hook discards the frame and reports success; demux_avc and avc_continue can pass an
// override's result on to their caller.
int PublishDemuxer::on_video_frame(uint32_t, const uint8_t *, int, int64_t) { return 0; }
void PublishDemuxer::read_metadata_audio(const FlvMetadata &) {}
void PublishDemuxer::apply_metadata_audio() {}
void PublishDemuxer::log_picture_change(int, int) {}
void PublishDemuxer::log_video_info(int, int) {}

// Uses the same limiter as log_hevc_frame_too_long, so both kinds of refusal count against one
// interval.
void PublishDemuxer::log_hevc_overflow(int collected, int more)
{
    TOLM_LOG_LIMITED_BY(m_hevc_drop_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                        "hevc frame over %d bytes, drop it. collected:%d, more:%d", m_policy.hevc_frame_limit,
                        collected, more);
}

void PublishDemuxer::log_hevc_frame_too_long(int len)
{
    TOLM_LOG_LIMITED_BY(m_hevc_drop_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                        "hevc frame over %d bytes, drop it. len:%d", m_policy.hevc_frame_limit, len);
}

void PublishDemuxer::hold_sei(const unsigned char *units, size_t size)
{
    // A publisher that sends nothing but SEI does not make the demuxer grow
    // without bound: what no picture took within one unit's limit is dropped.
    if (m_held_sei.size() + size > (size_t)m_policy.max_avc_nalu_size) {
        // Both the units held so far and the new ones go: with a limit of 4194304, 4194300 held
        // bytes plus 10 new ones leave nothing held.
        m_held_sei.clear();
        return;
    }
    m_held_sei.insert(m_held_sei.end(), units, units + size);
}

void PublishDemuxer::drop_collected()
{
    // Zero here is what "nothing is being collected" means to demux_avc and demux_hevc. The buffer
    // keeps its size for reuse, and the prefix fields stay stale until the next collection sets
    // them.
    m_collected = 0;
    m_frame_len = 0;
}

// ---- metadata ----

int PublishDemuxer::demux_metadata(const std::optional<FlvMetadata> &metadata)
{
    // Returning before m_metadata_seen is set means the picture size is still taken from the SPS
    // later.
    if (!metadata) return m_policy.null_metadata_result;
    m_metadata_seen = true;
    // A publisher's numbers are not trusted to fit an int: metadata_int
    // clamps them.
    const FlvMetadata &md = *metadata;
    auto rate = [&](double v) { return m_policy.metadata_truncates_rates ? (double)metadata_int(v) : v; };
    if (md.duration) m_duration = rate(*md.duration);
    // A missing width, height or codec id counts as 0, while a missing duration, rate or audio
    // codec keeps its earlier value. Metadata without a width after one with 1280 is therefore a
    // change of picture format.
    const int width = md.width ? metadata_int(*md.width) : 0;
    const int height = md.height ? metadata_int(*md.height) : 0;
    if (md.framerate) m_frame_rate = rate(*md.framerate);
    const int video_codec_id = md.videocodecid ? metadata_int(*md.videocodecid) : 0;
    // The record holds kbit/s and the field bit/s: 2500 becomes 2500000. The product is formed as
    // a double, so metadata_int sees the scaled value.
    if (md.videodatarate) m_video_data_rate = metadata_int(*md.videodatarate * 1000);
    if (md.audiocodecid) m_audio_codec_id = metadata_int(*md.audiocodecid);
    if (md.audiodatarate) m_audio_data_rate = metadata_int(*md.audiodatarate * 1000);
    read_metadata_audio(md);

    m_info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    if (video_codec_id != m_video_codec_id || width != m_width || height != m_height) {
        // Another picture format: the next sequence header must follow.
        m_video_sh.clear();
        // With m_video_sh empty, avc_nalus is not reached and H.265 frames are refused until new
        // parameter sets arrive. The prefix is rebuilt only by avc_sequence_header, so it has to
        // go together with the record it came from.
        m_avc_prefix.clear();
        m_held_sei.clear();
        if (m_policy.metadata_drops_parameter_sets) {
            m_sps.clear();
            m_pps.clear();
        }
        log_picture_change(width, height);
        m_video_codec_id = video_codec_id;
        m_width = width;
        m_height = height;
    }
    // For other codec ids neither line applies and codecType keeps its earlier value.
    if (m_video_codec_id == kVideoCodecAvc) m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    if (m_video_codec_id == kVideoCodecHevcPrivate) m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
    m_info.VideoInfo.frameRateDen = 100;
    m_info.VideoInfo.frameRateNum = frame_rate_num(m_frame_rate);
    m_info.VideoInfo.width = (uint16_t)m_width;
    m_info.VideoInfo.height = (uint16_t)m_height;
    log_video_info(width, height);

    switch (m_audio_codec_id) {
    case kSoundFormatAdpcm: m_info.AudioInfo.codecType = 3; break;
    case kSoundFormatG711A: m_info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711A; break;
    case kSoundFormatG711U: m_info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711U; break;
    case kSoundFormatAac: m_info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_AAC; break;
    default: break;
    }
    // Runs after read_metadata_audio, so a channel count stored by that hook counts here; anything
    // but 2 becomes one channel.
    m_info.AudioInfo.channelNum = m_aac_channels == 2 ? 2 : 1;
    apply_metadata_audio();
    // Metadata ends any open collection, also when the picture format is unchanged: the bytes held
    // are discarded, not handed on.
    drop_collected();
    TOLM_LOG_INFO(m_log_handle,
                  "AudioInfo.codecType:%d, AudioInfo.sampleRate:%d, AudioInfo.bitWidth:%d, AudioInfo.channelNum:%d",
                  (int)m_info.AudioInfo.codecType, (int)m_info.AudioInfo.sampleRate, (int)m_info.AudioInfo.bitWidth,
                  (int)m_info.AudioInfo.channelNum);
    return 0;
}

// ---- AAC ----

int PublishDemuxer::read_aac_tag(char *data, int size, bool have_config, AacTag *out)
{
    AacPacket packet;
    if (!read_aac_packet((const uint8_t *)data, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "decode audio aac_packet_type failed. ret=%d", -1);
        return -1;
    }
    out->packet_type = packet.packet_type;
    // Points into the caller's message, so it is usable only as long as that message is. It is
    // taken from data because the subclass gets a writable pointer.
    out->body = (uint8_t *)data + kAacTagHeaderSize;
    out->body_size = packet.body_size;
    if (packet.packet_type == kAacSequenceHeader) {
        if (!read_aac_config_head(packet.body, packet.body_size, &out->head)) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed. ret=%d", -1);
            return -1;
        }
        const int object_type = out->head.object_type;
        // In MPEG-4 audio 0 is the null object and 31 an escape that announces an extended type in
        // further bits, so neither names a usable object type by itself.
        if (object_type == 0 || object_type == 31) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed, adts object=%d invalid. ret=%d",
                           object_type, -1);
            return -1;
        }
    } else if (packet.packet_type == kAacRaw && !have_config) {
        // Only raw frames need an earlier configuration. Other packet types pass with 0, so the
        // caller has to look at packet_type before using the body.
        TOLM_LOG_ERROR(m_log_handle, "decode audio aac failed, sequence header not found. ret=%d", -1);
        return -1;
    }
    return 0;
}

// ---- H.264 ----

void PublishDemuxer::rebuild_avc_prefix()
{
    // Call this after m_sps and m_pps have both been replaced; avc_nalus puts the result in front
    // of key frames without looking at the two strings again.
    m_avc_prefix.clear();
    m_avc_prefix.append((const char *)kStartCode, kStartCodeSize);
    m_avc_prefix.append(m_sps);
    m_avc_prefix.append((const char *)kStartCode, kStartCodeSize);
    m_avc_prefix.append(m_pps);
}

int PublishDemuxer::demux_avc(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    // What was being collected belonged to the other codec.
    if (m_collected > 0 && m_collect_codec != kVideoCodecAvc) drop_collected();
    // While a unit is open the message is plain payload with no tag header, so its first byte must
    // not be read as one.
    if (m_collected > 0) return avc_continue(data, size, timestamp);
    return avc_tag(data, size, timestamp);
}

int PublishDemuxer::avc_continue(char *data, int size, int64_t timestamp)
{
    // Position of the next byte. Example: prefix area 37 and a unit of 5000 bytes with 3000
    // present give m_frame_len 5041, m_collected 3004 and have 3041. A message of 1500 brings have
    // to 4541; one of 800 then supplies the 500 needed and leaves 300 as a new tag.
    const int have = m_prefix_area + m_collected;
    if (have >= m_frame_len || m_frame_len > (int)m_frame_buf.size()) {
        // Cannot happen while the sizes below hold; never write past the
        // buffer should it all the same.
        TOLM_LOG_LIMITED_BY(m_overrun_log, TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                            "video_avc_demux error, m_video_cur_buffer_len:%d, avc_extra_annexb_size:%d, "
                            "m_video_buffer_len:%d",
                            m_policy.collected_counts_prefix ? have : m_collected, m_prefix_area, m_frame_len);
        drop_collected();
        return -1;
    }
    // Strictly less: a message that brings exactly the missing bytes completes the unit now
    // instead of waiting for another. The sum is 64-bit so that it cannot overflow.
    if ((int64_t)have + size < m_frame_len) {
        memcpy(m_frame_buf.data() + have, data, (size_t)size);
        m_collected += size;
        return 0;
    }
    const int need = m_frame_len - have;
    memcpy(m_frame_buf.data() + have, data, (size_t)need);
    m_collected += need;
    int ret = 0;
    // First byte of the collected unit itself, behind any whole units of its message. It exists
    // because units of length 0 are never collected.
    const unsigned char *nal = m_frame_buf.data() + m_prefix_area + kStartCodeSize;
    // The units of the message in front of this one make the frame too.  An
    // SEI with no picture before it is not a frame of its own: it waits for
    // the picture it describes.
    if (m_policy.emit_video_frames) {
        if (nal[0] == 0x06 && !m_collect_has_picture) {
            // The room for the parameter sets is left out, since avc_nalus adds the prefix itself
            // when it builds the next key frame.
            hold_sei(m_frame_buf.data() + m_reserved_prefix, (size_t)(m_frame_len - m_reserved_prefix));
        } else {
            // m_emit_from is 0 for a key frame, so the parameter sets go out too, and skips the
            // unfilled room otherwise. Frame type and timestamp are those of the message that
            // began the unit; continuations do not change them.
            ret = on_video_frame(m_cur_frame_type, m_frame_buf.data() + m_emit_from, m_frame_len - m_emit_from,
                                 m_avc_collect_timestamp);
        }
    }
    // Must come after the hook, which reads m_frame_buf, and before avc_tag below, which may open
    // a new collection that this would wipe out.
    drop_collected();
    const int left = size - need;
    if (left > 0) {
        TOLM_LOG_INFO(m_log_handle, "h264 left data(%d,%llu):%s", left, (unsigned long long)timestamp,
                      left_dump(data + need, left, m_policy.left_dump_separated).c_str());
        // The remaining bytes are treated as a tag of their own, with this message's timestamp. A
        // non-zero result from them, the need-more code included, wins over the hook's result for
        // the completed frame.
        const int r = avc_tag(data + need, left, timestamp);
        if (r != 0) return r;
    }
    return ret;
}

int PublishDemuxer::avc_tag(char *data, int size, int64_t timestamp)
{
    if (size < 1) {
        TOLM_LOG_ERROR(m_log_handle, "decode video frame_type failed. ret=%d", -1);
        return -1;
    }
    const VideoTagHeader head = read_video_tag_header((uint8_t)data[0]);
    // Leaves before m_cur_frame_type and the codec fields are touched.
    if (head.frame_type == kFrameTypeInfo) {
        TOLM_LOG_LIMITED_BY(m_info_frame_log, TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                            "igone the info frame, ret=%d", 0);
        return 0;
    }
    m_cur_frame_type = head.frame_type == kFrameTypeKey     ? (uint32_t)FRAME_TYPE_I
                       : head.frame_type == kFrameTypeInter ? (uint32_t)FRAME_TYPE_P
                                                            : kZuqFrameOther;
    if (head.codec_id != kVideoCodecAvc) {
        TOLM_LOG_ERROR(m_log_handle, " only support video h.264/avc codec. actual=%d, ret=%d", head.codec_id, -1);
        return -1;
    }
    // The tag's own codec id overrides what metadata announced, and later metadata is compared
    // with it.
    if (m_video_codec_id != kVideoCodecAvc) {
        m_video_codec_id = kVideoCodecAvc;
        m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    }
    AvcPacket packet;
    if (!read_avc_packet((const uint8_t *)data, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, " decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    if (packet.packet_type == kAvcSequenceHeader) {
        if (m_policy.keep_avc_record_before_parse) {
            // m_video_sh doubles as the mark that a sequence header was seen, which the NAL-unit
            // branch below tests.
            m_video_sh.assign((const char *)packet.body, (size_t)packet.body_size);
        }
        return avc_sequence_header(packet.body, packet.body_size);
    }
    if (packet.packet_type == kAvcNalu) {
        if (m_video_sh.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -1);
            return -1;
        }
        return avc_nalus(data, size, timestamp);
    }
    // Other packet types, such as the end-of-sequence tag, are ignored without an error.
    return 0;
}

// Apart from m_video_sh under keep_avc_record_before_parse, no field changes until the whole
// record has parsed and passed the length limit, so a refused record leaves the earlier parameter
// sets in use.
int PublishDemuxer::avc_sequence_header(const uint8_t *record, int size)
{
    AvcDecoderConfig config;
    switch (parse_avc_decoder_config(record, size, &config)) {
    case AvcConfigStatus::kOk:
        break;
    case AvcConfigStatus::kShort:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kSpsCount:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kSpsLengthMissing:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps size failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kSpsLengthZero:
        TOLM_LOG_ERROR(m_log_handle,
                       " decode video avc sequenc header sps size failed. ret=%d, sequenceParameterSetLength:%d", -1,
                       0);
        return -1;
    case AvcConfigStatus::kSpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps data failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kPpsCount:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kPpsLengthMissing:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps size failed. ret=%d", -1);
        return -1;
    case AvcConfigStatus::kPpsLengthZero:
        TOLM_LOG_ERROR(m_log_handle, m_policy.pps_length_zero_text, -1);
        return -1;
    case AvcConfigStatus::kPpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps data failed. ret=%d", -1);
        return -1;
    }
    // Counts both start codes, so it is the exact size rebuild_avc_prefix will produce: an SPS of
    // 25 bytes and a PPS of 4 make 2 * 4 + 25 + 4 = 37.
    if (m_policy.avc_prefix_limit > 0 &&
        2 * kStartCodeSize + config.sps_size + config.pps_size > m_policy.avc_prefix_limit) {
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header failed, sps %d + pps %d too long. ret=%d",
                       config.sps_size, config.pps_size, -1);
        return -1;
    }
    // The whole record is good.
    if (!m_policy.keep_avc_record_before_parse) m_video_sh.assign((const char *)record, (size_t)size);
    m_avc_profile = config.profile;
    m_avc_level = config.level;
    // Kept in the record's own form and raised by one again in avc_nalus: 4-byte lengths are
    // stored as 3.
    m_nalu_length_size_minus_one = (uint8_t)(config.nalu_length_size - 1);
    m_sps.assign((const char *)config.sps, (size_t)config.sps_size);
    m_pps.assign((const char *)config.pps, (size_t)config.pps_size);
    // Metadata takes precedence over the SPS. The parser is given the SPS without its NAL header
    // byte, hence the need for more than one byte.
    if (!m_metadata_seen && m_sps.size() > 1) {
        uint16_t w = 0;
        uint16_t h = 0;
        const bool parsed = h264_parse_sps((const uint8_t *)m_sps.data() + 1, (int)m_sps.size() - 1, &w, &h) == 0;
        if (m_policy.log_parsed_picture_size) {
            TOLM_LOG_INFO(m_log_handle, "havc find sps, parse width:%d, height:%d", (int)w, (int)h);
        }
        if (parsed || m_policy.avc_size_even_if_unparsed) {
            m_width = w;
            m_height = h;
            m_info.VideoInfo.width = w;
            m_info.VideoInfo.height = h;
        }
        if (m_policy.sps_sets_frame_rate) m_frame_rate = 25;
        // 2500 over 100 is a fixed 25 frames per second; the rate is not read from the SPS.
        m_info.VideoInfo.frameRateNum = 2500;
        m_info.VideoInfo.frameRateDen = 100;
        m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    }
    rebuild_avc_prefix();
    return 0;
}

// Builds the frame in m_key_buf as prefix (key frames), held SEI, then each unit behind a start
// code. With a 37-byte prefix, a key message holding units that begin 0x67, 0x68 and 0x65, the
// last of 1000 bytes, gives 37 + 4 + 1000 = 1041 bytes.
int PublishDemuxer::avc_nalus(char *data, int size, int64_t timestamp)
{
    const uint8_t *body = (const uint8_t *)data + kAvcTagHeaderSize;
    AvcNaluReader reader(body, size - kAvcTagHeaderSize, m_nalu_length_size_minus_one + 1);
    // A message is one access unit: a picture coded as several slices is
    // several NAL units, and a decoder needs them together, so every unit
    // of the message goes into one frame (a key frame behind the parameter
    // sets).
    const bool key = m_cur_frame_type == FRAME_TYPE_I;
    size_t au_len = 0;
    bool any_unit = false;
    // au_len, not the vector's size, is the fill level: the buffer only grows and may hold older
    // bytes behind it. Since resize can move the storage, p must not point into m_key_buf.
    auto append = [&](const void *p, size_t n) {
        if (n == 0) return;
        if (m_key_buf.size() < au_len + n) m_key_buf.resize(au_len + n);
        memcpy(m_key_buf.data() + au_len, p, n);
        au_len += n;
    };
    if (m_policy.emit_video_frames && key) append(m_avc_prefix.data(), m_avc_prefix.size());
    // Where the units of the access unit start: behind the parameter sets,
    // SEI held from an earlier message first.
    const size_t units_from = au_len;
    if (m_policy.emit_video_frames) {
        append(m_held_sei.data(), m_held_sei.size());
        // The bytes now live in m_key_buf. If this message has no picture either, flush hands them
        // back to hold_sei along with the new SEI.
        m_held_sei.clear();
    }
    // The whole units read so far leave as one frame; SEI read with no
    // picture waits for the next one.
    auto flush = [&]() {
        if (!any_unit) {
            if (au_len > units_from) hold_sei(m_key_buf.data() + units_from, au_len - units_from);
            au_len = units_from;
            return 0;
        }
        any_unit = false;
        // The frame lies in m_key_buf, which the next message overwrites, so the hook has to copy
        // whatever it wants to keep.
        return on_video_frame(m_cur_frame_type, m_key_buf.data(), (int)au_len, timestamp);
    };
    for (;;) {
        AvcNaluReader::Nalu unit;
        const AvcNaluReader::Result r = reader.next(&unit);
        // Only this exit returns the hook's result. The error exits below still send the whole
        // units read before the bad one, but return -1 whatever the hook says.
        if (r == AvcNaluReader::kEnd) return flush();
        if (r == AvcNaluReader::kLengthShort) {
            TOLM_LOG_ERROR(m_log_handle, " decode video avc NALU size failed. ret=%d", -1);
            (void)flush();
            return -1;
        }
        if (r == AvcNaluReader::kLengthNegative) {
            TOLM_LOG_ERROR(m_log_handle, "maybe stream is AnnexB format. ret=%d", -1);
            (void)flush();
            return -1;
        }
        const int64_t len = unit.size;
        // An empty unit has no header byte, and nal[0] is read further down.
        if (len == 0) continue;
        if (m_policy.limit_every_nalu && len > m_policy.max_avc_nalu_size) {
            TOLM_LOG_ERROR(m_log_handle, m_policy.nalu_too_long_text, (long long)len, (int)m_policy.max_avc_nalu_size,
                           -1);
            (void)flush();
            return -1;
        }
        const unsigned char *nal = unit.data;
        if (r == AvcNaluReader::kUnit) {
            // Without emit_video_frames a whole unit is done once its length has passed; nothing
            // is copied.
            const uint8_t first = nal[0];
            // The parameter sets are in the prefix of every key frame already.
            if (!m_policy.emit_video_frames || first == 0x67 || first == 0x68) continue;
            append(kStartCode, kStartCodeSize);
            append(nal, (size_t)len);
            // Captions and user data ride in SEI: they go with the picture.
            if (first != 0x06) any_unit = true;
            continue;
        }
        // The unit continues in the next message(s).
        TOLM_LOG(m_policy.need_more_log_level, m_log_handle,
                 " decode video avc NALU data failed, need more data. ret=%d", m_policy.need_more_code);
        if (!m_policy.limit_every_nalu && len > m_policy.max_avc_nalu_size) {
            // The length is the publisher's word: it does not choose what is
            // reserved for it.
            TOLM_LOG_ERROR(m_log_handle, m_policy.nalu_too_long_text, (long long)len, (int)m_policy.max_avc_nalu_size,
                           -1);
            (void)flush();
            return -1;
        }
        // The buffer holds the prefix area (the parameter sets of a key
        // frame, the room for them otherwise), the whole units of this
        // message, then the unit being collected.
        const int available = unit.available;
        // Example for a key frame: a 37-byte prefix and one whole unit of 1000 bytes before the
        // open one give before = 1004 and m_prefix_area = 1041; with 5000 bytes announced
        // m_frame_len is 1041 + 4 + 5000 = 6045.
        m_reserved_prefix = (int)m_avc_prefix.size();
        m_emit_from = key ? 0 : m_reserved_prefix;
        const size_t before = au_len - units_from;
        m_collect_has_picture = any_unit;
        m_prefix_area = m_reserved_prefix + (int)before;
        m_frame_len = m_prefix_area + kStartCodeSize + (int)len;
        // Grows only, and H.265 uses the same buffer, so m_frame_len and not the buffer's size
        // tells where the unit ends.
        if ((int)m_frame_buf.size() < m_frame_len) m_frame_buf.resize((size_t)m_frame_len);
        if (key && m_reserved_prefix > 0) memcpy(m_frame_buf.data(), m_avc_prefix.data(), (size_t)m_reserved_prefix);
        if (before > 0) {
            // The source skips the prefix in m_key_buf, which is there only for key frames; the
            // target is behind the reserved room in both cases.
            memcpy(m_frame_buf.data() + m_reserved_prefix, m_key_buf.data() + (key ? m_avc_prefix.size() : 0),
                   before);
        }
        memcpy(m_frame_buf.data() + m_prefix_area, kStartCode, kStartCodeSize);
        if (available > 0) memcpy(m_frame_buf.data() + m_prefix_area + kStartCodeSize, nal, (size_t)available);
        // Counting the start code keeps m_collected above zero even when the message ended right
        // after the length field; otherwise the next message would not be taken as a continuation.
        m_collected = available + kStartCodeSize;
        m_collect_codec = kVideoCodecAvc;
        m_avc_collect_timestamp = timestamp;
        // Whole units of this message are not flushed here: they sit in the prefix area and leave
        // together with the collected unit.
        return m_policy.need_more_code;
    }
}

// ---- H.265 ----

int PublishDemuxer::flush_hevc_frame()
{
    // Uses the frame type and timestamp of the collected frame, so it has to run before demux_hevc
    // stores those of the next message.
    if (m_collected <= 0) return 0;
    int ret = 0;
    if (m_policy.emit_video_frames) {
        const int sh = (int)m_video_sh.size();
        unsigned char *start = m_frame_buf.data() + m_prefix_area;
        // The size test keeps start - sh from falling before the buffer. Only key frames get the
        // parameter sets; for others the room in front stays unused.
        if (m_cur_frame_type == FRAME_TYPE_I && sh > 0 && sh <= m_prefix_area) {
            // The parameter sets go right in front of the collected data.
            unsigned char *front = start - sh;
            memcpy(front, m_video_sh.data(), (size_t)sh);
            ret = on_video_frame(m_cur_frame_type, front, sh + m_collected, m_frame_timestamp);
        } else {
            ret = on_video_frame(m_cur_frame_type, start, m_collected, m_frame_timestamp);
        }
    }
    drop_collected();
    return ret;
}

int PublishDemuxer::demux_hevc(char *data, int size, int64_t timestamp)
{
    // H.265 messages announce no frame length, so the end of a frame shows only when a later
    // message starts a new unit. Output thus lags behind input, and the last frame stays in the
    // buffer until another message comes.
    if (data == nullptr || size <= 0) return 0;
    const uint8_t *p = (const uint8_t *)data;
    if (m_collected > 0 && m_collect_codec != kVideoCodecHevcPrivate) drop_collected();
    if (m_collected > 0) {
        // A message of its own that carries a later slice segment of the
        // same picture still belongs to the collected frame: a decoder
        // needs the whole picture in one access unit.
        const bool same_picture = hevc_message_starts_unit(p, size) && size >= kHevcTagHeaderSize + 7 &&
                                  p[1] != kHevcParameterSets && timestamp == m_frame_timestamp &&
                                  ((p[6] >> 1) & 0x3F) < 32 && (p[8] & 0x80) == 0;
        // For same_picture, p[6] is the first NAL header byte: 0x02 gives type 1, a slice, while
        // 0x40 gives 32, a parameter set. The top bit of p[8] is set on the first slice segment of
        // a picture, so a clear bit means a later one. The size test covers p[8].
        if (hevc_message_starts_unit(p, size) && !same_picture) {
            // A new unit: the collected frame is complete.
            (void)flush_hevc_frame();
        } else {
            // A later slice arrives with its own tag header, which must not land in the frame; a
            // plain continuation has none and is copied whole.
            const int skip = same_picture ? kHevcTagHeaderSize : 0;
            const int more = size - skip;
            // With the default limit of 1048576, a prefix of 80, 1048000 bytes collected and 600
            // more make 1048680, so the whole frame is dropped rather than cut short.
            if ((int64_t)m_prefix_area + m_collected + more > (int64_t)m_policy.hevc_frame_limit ||
                (int64_t)m_prefix_area + m_collected + more > (int64_t)m_frame_buf.size()) {
                log_hevc_overflow(m_collected, more);
                drop_collected();
                return -1;
            }
            memcpy(m_frame_buf.data() + m_prefix_area + m_collected, data + skip, (size_t)more);
            m_collected += more;
            return 0;
        }
    }
    const int codec_id = read_video_tag_header(p[0]).codec_id;
    if (codec_id != kVideoCodecHevcPrivate) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  only support video h.265/hevc codec. actual=%d, ret=%d",
                       codec_id, -1);
        return -1;
    }
    if (m_video_codec_id != kVideoCodecHevcPrivate) {
        m_video_codec_id = kVideoCodecHevcPrivate;
        if (m_policy.hevc_codec_sets_encode_info) m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
    }
    HevcPacket packet;
    if (!read_hevc_packet(p, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    const int packet_type = packet.packet_type;
    // Other packet types are ignored, but one that starts a unit has already flushed the collected
    // frame above.
    if (packet_type != kHevcParameterSets && packet_type != kHevcInterFrame && packet_type != kHevcKeyFrame) {
        return 0;
    }
    m_cur_frame_type = packet_type == kHevcInterFrame ? FRAME_TYPE_P : FRAME_TYPE_I;
    m_frame_timestamp = timestamp;
    const char *body = (const char *)packet.body;
    const int body_size = packet.body_size;
    if (packet_type == kHevcParameterSets) {
        if (m_policy.hevc_parameter_set_limit > 0 && body_size >= m_policy.hevc_parameter_set_limit) {
            TOLM_LOG_ERROR(m_log_handle, m_policy.hevc_parameter_sets_refused_text, body_size);
            return -1;
        }
        if (m_policy.hevc_keep_parameter_sets_without_sps) m_video_sh.assign(body, (size_t)body_size);
        // The SPS is needed only for the picture size, so once metadata has been seen the
        // parameter sets are stored without looking for one.
        if (!m_metadata_seen) {
            const uint8_t *sps = nullptr;
            int sps_size = 0;
            if (!find_hevc_sps((const uint8_t *)body, body_size, &sps, &sps_size)) {
                TOLM_LOG(m_policy.hevc_sps_error_log_level, m_log_handle, "hevc find sps error");
                return -1;
            }
            int16_t w = 0;
            int16_t h = 0;
            const bool parsed = h265_parse_sps(sps, sps_size, &w, &h) == 0;
            if (parsed) {
                if (m_policy.log_parsed_picture_size) {
                    TOLM_LOG_INFO(m_log_handle, "hevc find sps, parse width:%d, height:%d", (int)w, (int)h);
                }
                m_width = w;
                m_height = h;
                m_info.VideoInfo.width = (uint16_t)w;
                m_info.VideoInfo.height = (uint16_t)h;
            }
            if (parsed || !m_policy.hevc_info_only_if_parsed) {
                if (m_policy.sps_sets_frame_rate) m_frame_rate = 25;
                m_info.VideoInfo.frameRateNum = 2500;
                m_info.VideoInfo.frameRateDen = 100;
                m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
            }
        }
        // Reached only when an SPS was found or none was needed, so under this policy a failed
        // search leaves the earlier parameter sets in place.
        if (!m_policy.hevc_keep_parameter_sets_without_sps) m_video_sh.assign(body, (size_t)body_size);
        return 0;
    }
    if (m_video_sh.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -2);
        return -2;
    }
    // The body goes out as Annex B just as it came, so it must already begin with a start code.
    if (!starts_with_start_code((const uint8_t *)body, body_size)) {
        TOLM_LOG_ERROR(m_log_handle, m_policy.hevc_no_start_code_text, body_size);
        return -1;
    }
    const int prefix = (int)m_video_sh.size();
    if ((int64_t)prefix + body_size > (int64_t)m_policy.hevc_frame_limit) {
        log_hevc_frame_too_long(body_size);
        return -1;
    }
    // Leaves room for exactly the current parameter sets; flush_hevc_frame fills it if the frame
    // turns out to need them.
    m_prefix_area = prefix;
    // Sized to the whole limit at once, because the continuation path compares with the buffer's
    // size and never enlarges it.
    if (m_frame_buf.size() < (size_t)m_policy.hevc_frame_limit) m_frame_buf.resize((size_t)m_policy.hevc_frame_limit);
    memcpy(m_frame_buf.data() + m_prefix_area, body, (size_t)body_size);
    m_collected = body_size;
    m_collect_codec = kVideoCodecHevcPrivate;
    return 0;
}

}  // namespace flv

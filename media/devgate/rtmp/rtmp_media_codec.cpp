/*
 * Turns the bodies of a device's RTMP messages into encoded Tolm frames and hands them to the
 * sink. Video and metadata go to the shared demuxer in the base class, steered by policy(), and
 * come back through the overrides; audio is read here. Both ways end in send_frame, which stamps a
 * frame with the current m_info, so what is known of the stream must be in m_info before the frame
 * is sent. An AAC sequence header sends nothing itself: it fills the configuration fields that
 * decide whether later raw frames get an ADTS header.
 */
#include "rtmp_media_codec.h"

#include <cstring>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"
#include "rtmp/rtmp_metadata.h"
#include "tolm/tolm_message.h"

namespace devgate {

namespace {

constexpr int kTolmFrameType = 0x0102;

// A format not listed keeps the current code, so an odd tag does not wipe what was already known.
uint32_t audio_codec_code(int sound_format, uint32_t current)
{
    switch (sound_format) {
    case 7: return ZUQ_AUDIO_CODEC_G711A;
    case 8: return ZUQ_AUDIO_CODEC_G711U;
    case 1: return 3;  // ADPCM
    case 10: return ZUQ_AUDIO_CODEC_AAC;
    default: return current;
    }
}

}  // namespace

// Static and returned by value because the constructor calls it to build the base class, before
// the members of this class exist. Texts with placeholders are printf formats, which must keep
// matching the arguments the demuxer passes.
flv::PublishDemuxPolicy RtmpMediaCodec::policy()
{
    flv::PublishDemuxPolicy p;
    p.emit_video_frames = true;
    p.need_more_code = RTMP_CODEC_NEED_MORE;
    p.need_more_log_level = TOLM_LOG_LEVEL_DEBUG;
    p.max_avc_nalu_size = kMaxAvcNaluSize;
    p.limit_every_nalu = true;
    p.nalu_too_long_text = " decode video avc NALU of %lld bytes exceeds %d, drop it. ret=%d";
    p.left_dump_separated = false;
    p.keep_avc_record_before_parse = true;
    p.pps_length_zero_text = " decode video avc sequenc header pps data failed. ret=%d";
    p.avc_prefix_limit = kAvcPrefixCapacity;
    p.collected_counts_prefix = false;
    p.log_parsed_picture_size = false;
    p.avc_size_even_if_unparsed = false;
    p.hevc_info_only_if_parsed = false;
    p.sps_sets_frame_rate = true;
    // 1048576 bytes for a whole frame, which leaves 524288 for the parameter sets below.
    p.hevc_frame_limit = kHevcFrameBufferSize;
    // Half the frame buffer: the frame behind them needs room too.
    p.hevc_parameter_set_limit = kHevcFrameBufferSize / 2;
    p.hevc_parameter_sets_refused_text = "hevc parameter sets of %d bytes refused";
    p.hevc_keep_parameter_sets_without_sps = true;
    p.hevc_sps_error_log_level = TOLM_LOG_LEVEL_ERROR;
    p.hevc_codec_sets_encode_info = true;
    p.hevc_no_start_code_text = "hevc frame data without start code, drop it. len:%d";
    p.null_metadata_result = 0;
    p.metadata_truncates_rates = false;
    p.metadata_drops_parameter_sets = false;
    return p;
}

RtmpMediaCodec::RtmpMediaCodec(RtmpMediaSink *sink, int log_handle)
    : flv::PublishDemuxer(policy(), log_handle), m_sink(sink)
{
}

RtmpMediaCodec::~RtmpMediaCodec() = default;

// Wraps one frame and passes it on. Nothing to send, or no sink, counts as success, and a frame
// that cannot be encoded is dropped with 0 too, so one bad frame is not reported as a failure of
// the stream. Any other result is the sink's.
int RtmpMediaCodec::send_frame(uint32_t frame_type, const unsigned char *data, int len, int64_t timestamp)
{
    if (data == nullptr || len <= 0 || m_sink == nullptr) return 0;
    TolmFrameData frame;
    frame.set_encoder_info(m_info);
    // The cast to unsigned would make a negative timestamp huge, so -5 is sent as 0.
    frame.set_frame_info(frame_type, data, (uint32_t)len, 0, (uint64_t)(timestamp < 0 ? 0 : timestamp));
    char *buf = nullptr;
    int blen = 0;
    if (!frame.encoder(buf, blen)) {
        delete[] buf;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "frame encoder error, len:%d, ignore this frame and continue.", len);
        return 0;
    }
    return m_sink->send_to_client(buf, blen, frame_type == FRAME_TYPE_I, kTolmFrameType);
}

int RtmpMediaCodec::on_video_frame(uint32_t frame_type, const uint8_t *data, int len, int64_t timestamp)
{
    return send_frame(frame_type, data, len, timestamp);
}

// ---- metadata ----

int RtmpMediaCodec::metadata_demux(vrx::VrxAmf0Object *metadata)
{
    return demux_metadata(vrx::read_flv_metadata(metadata));
}

void RtmpMediaCodec::read_metadata_audio(const flv::FlvMetadata &md)
{
    // Only values present in the metadata overwrite the fields; the others keep what they had.
    if (md.audiosamplerate) m_audio_sample_rate = flv::metadata_int(*md.audiosamplerate * 1000);
    if (md.audiosamplesize) m_aac_sample_rate = flv::metadata_int(*md.audiosamplesize * 1000);
}

void RtmpMediaCodec::log_picture_change(int new_width, int new_height)
{
    TOLM_LOG_INFO(m_log_handle, "tmp_width:%d, width:%d, tmp_height:%d, height:%d, frame_rate;%lf", new_width, m_width,
                  new_height, m_height, m_frame_rate);
}

void RtmpMediaCodec::log_video_info(int new_width, int new_height)
{
    TOLM_LOG_INFO(m_log_handle,
                  "video_codec_id:%d, frameRateDen:%d, frameRateNum:%d, width:%d, tmp_width:%d, height:%d, "
                  "tmp_height:%d, frame_rate:%lf",
                  (int)m_info.VideoInfo.codecType, (int)m_info.VideoInfo.frameRateDen,
                  (int)m_info.VideoInfo.frameRateNum, m_width, new_width, m_height, new_height, m_frame_rate);
}

void RtmpMediaCodec::apply_metadata_audio()
{
    // The devices' players look the rate code up by the sample size field.
    m_info.AudioInfo.sampleRate = (uint32_t)sample_rate_index(m_aac_sample_rate);
    switch (m_audio_sample_rate) {
    case 3: m_info.AudioInfo.bitWidth = 3; break;
    case 4: m_info.AudioInfo.bitWidth = 4; break;
    case 1: m_info.AudioInfo.bitWidth = 1; break;
    default: m_info.AudioInfo.bitWidth = 2; break;
    }
    // An AAC stream's own configuration outranks the metadata's numbers.
    if (m_info.AudioInfo.codecType == ZUQ_AUDIO_CODEC_AAC) apply_aac_config();
}

// ---- audio ----

int RtmpMediaCodec::read_audio_tag_head(uint8_t b0)
{
    // Example: 0xAF is format 10 (AAC), 16 bit and stereo, so channelNum and bitWidth both become
    // 2 and 10 is returned.
    const flv::AudioTagHeader head = flv::read_audio_tag_header(b0);
    m_audio_codec_id = head.sound_format;
    m_info.AudioInfo.channelNum = head.stereo ? 2 : 1;
    m_info.AudioInfo.bitWidth = head.sample_16bit ? 2 : 1;
    return head.sound_format;
}

// A sequence header is stored and read, a raw packet leaves as a frame, and other packet types are
// ignored with 0. A repeated sequence header replaces the stored configuration as a whole, so the
// frames after it follow the new one.
int RtmpMediaCodec::audio_aac_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    int sound_format = read_audio_tag_head((uint8_t)data[0]);
    m_info.AudioInfo.codecType = audio_codec_code(sound_format, m_info.AudioInfo.codecType);
    if (sound_format != flv::kSoundFormatAac) {
        TOLM_LOG_ERROR(m_log_handle, "only support audio aac codec. actual=%d, ret=%d", sound_format, -1);
        return -1;
    }
    AacTag packet;
    if (read_aac_tag(data, size, !m_aac_config.empty(), &packet) != 0) return -1;
    const char *body = (const char *)packet.body;
    int body_size = packet.body_size;
    if (packet.packet_type == flv::kAacSequenceHeader) {
        const flv::AacConfigHead &head = packet.head;
        uint8_t c0 = packet.body[0];
        uint8_t c1 = packet.body[1];
        int object_type = head.object_type;
        // Has to be stored before parse_aac_config, which reads m_aac_config and not the packet.
        m_aac_config.assign(body, (size_t)body_size);
        m_aac_sample_rate = head.frequency_index;
        m_aac_channels = head.channel_config;
        m_aac_profile = (uint8_t)(object_type - 1);
        // A device may repeat its sequence header: both lines are limited.
        if (!parse_aac_config()) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 10000,
                             "aac sequence header %02x%02x not understood, frames are sent raw", c0, c1);
        }
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 10000,
                         "aac config %02x%02x: %d Hz, channel configuration %d, adts:%d", c0, c1, m_aac_rate_hz,
                         m_aac_channel_config, m_aac_adts ? 1 : 0);
        // Does nothing when parsing failed, since the rate is then 0; the channel count stays as
        // the tag header gave it.
        apply_aac_config();
        return 0;
    }
    // read_audio_tag_head has just overwritten the channel count for this tag, so the
    // configuration is applied again for each raw frame and not only when it arrives.
    if (packet.packet_type == flv::kAacRaw) {
        // The tag header's channel bit is not the stream's (see above).
        apply_aac_config();
        return send_aac_frame(body, body_size, timestamp);
    }
    return 0;
}

// Clears the derived fields first, so a configuration that cannot be read leaves rate 0 and no
// ADTS instead of the previous one's values. Example: the bytes 0x12 0x10 hold object type 2,
// frequency index 4 and channel configuration 2, which gives 44100 Hz, ADTS profile 1 and
// m_aac_adts true.
bool RtmpMediaCodec::parse_aac_config()
{
    m_aac_rate_hz = 0;
    m_aac_freq_index = 0;
    m_aac_channel_config = 0;
    m_adts_profile = 0;
    m_aac_adts = false;
    // With explicit SBR (and PS) the core's object type and rate are what
    // ADTS names: decoders find SBR in an ADTS stream by themselves.
    flv::AacConfig config;
    if (!flv::parse_aac_config((const uint8_t *)m_aac_config.data(), (int)m_aac_config.size(), &config)) {
        return false;
    }
    const int object_type = config.object_type;
    const int index = config.frequency_index;
    const int channels = config.channel_config;
    m_aac_rate_hz = config.sample_rate;
    m_aac_freq_index = index;
    m_aac_channel_config = channels;
    // ADTS can say object types 1 to 4, the indexed rates and channel
    // configurations 1 to 7; anything else stays raw.
    if (object_type >= 1 && object_type <= 4 && index < 13 && channels >= 1 && channels <= 7) {
        m_adts_profile = (int)object_type - 1;
        m_aac_adts = true;
    }
    // True means the configuration was read, not that it has an ADTS form. With channel
    // configuration 0, for example, the rate is still used but frames go out raw.
    return true;
}

// Configurations from 2 up are all announced as 2 channels, a 5.1 stream (configuration 6)
// included. Configuration 0 names no count and leaves the one from the tag header.
void RtmpMediaCodec::apply_aac_config()
{
    if (m_aac_config.empty() || m_aac_rate_hz <= 0) return;
    m_info.AudioInfo.sampleRate = (uint32_t)sample_rate_index(m_aac_rate_hz);
    if (m_aac_channel_config == 1) {
        m_info.AudioInfo.channelNum = 1;
    } else if (m_aac_channel_config >= 2) {
        m_info.AudioInfo.channelNum = 2;
    }
}

// Puts a 7-byte ADTS header in front of the raw frame, so 200 bytes of AAC leave as 207. A frame
// that cannot have the header is sent unchanged instead of being dropped.
int RtmpMediaCodec::send_aac_frame(const char *raw, int len, int64_t timestamp)
{
    constexpr int kAdtsHeader = 7;
    constexpr int kAdtsMaxFrame = 0x1FFF;  // 13-bit frame length
    // The length field counts the header too: a raw frame of 8184 bytes makes 8191 and still fits,
    // one of 8185 goes out raw.
    if (!m_aac_adts || len <= 0 || len + kAdtsHeader > kAdtsMaxFrame) {
        return send_frame(FRAME_TYPE_A, (const unsigned char *)raw, len, timestamp);
    }
    const int frame_len = len + kAdtsHeader;
    // A member, so that its memory is reused; the content lasts only until the next AAC frame.
    m_aac_frame.resize((size_t)frame_len);
    unsigned char *h = m_aac_frame.data();
    // No CRC, buffer fullness 0x7FF (variable rate), one raw data block.
    mpeg4_aac_t aac{};
    // The library wants the object type and the field holds one less: a stored 1 becomes 2 (AAC
    // LC) again.
    aac.profile = (uint8_t)(m_adts_profile + 1);
    aac.sampling_frequency_index = (uint8_t)m_aac_freq_index;
    aac.channel_configuration = (uint8_t)m_aac_channel_config;
    if (mpeg4_aac_adts_save(&aac, (size_t)len, h, kAdtsHeader) != kAdtsHeader) {
        return send_frame(FRAME_TYPE_A, (const unsigned char *)raw, len, timestamp);
    }
    memcpy(h + kAdtsHeader, raw, (size_t)len);
    return send_frame(FRAME_TYPE_A, m_aac_frame.data(), frame_len, timestamp);
}

// Sends what follows the one-byte tag header as one frame, undecoded. A tag with nothing behind
// that byte ends as 0 in send_frame. AAC is refused because its packet type byte would go out as
// sound.
int RtmpMediaCodec::audio_pcm_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    int sound_format = read_audio_tag_head((uint8_t)data[0]);
    if (sound_format != flv::kSoundFormatAac) m_info.AudioInfo.codecType = audio_codec_code(sound_format, m_info.AudioInfo.codecType);
    // Without metadata a fixed rate code is announced; the rate bits of the tag header are not
    // consulted.
    if (!m_metadata_seen) m_info.AudioInfo.sampleRate = 2;
    if (sound_format == flv::kSoundFormatAac) {
        TOLM_LOG_ERROR(m_log_handle, "this method  support audio not aac codec. actual=%d, ret=%d", sound_format, -1);
        return -1;
    }
    return send_frame(FRAME_TYPE_A, (const unsigned char *)data + 1, size - 1, timestamp);
}

// ---- video ----

int RtmpMediaCodec::video_avc_demux(char *data, int size, int64_t timestamp)
{
    // After RTMP_CODEC_NEED_MORE the following video messages must be passed in the order they
    // arrive, as they hold the rest of the NAL unit.
    return demux_avc(data, size, timestamp);
}

int RtmpMediaCodec::video_hevc_demux(char *data, int size, int64_t timestamp)
{
    return demux_hevc(data, size, timestamp);
}

}  // namespace devgate

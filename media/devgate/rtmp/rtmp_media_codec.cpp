#include "rtmp_media_codec.h"

#include <algorithm>
#include <cstring>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "codec/nal_parse.h"
#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"
#include "tolm/tolm_message.h"

namespace devgate {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kTolmFrameType = 0x0102;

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

// The Zuq sample-rate code of a rate in Hz (2, 8000 Hz, for a rate it has no
// code for).
uint32_t zuq_rate_code(int hz)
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

std::string hex_text(const char *data, int size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    int n = std::min(size, 64);
    s.reserve((size_t)n * 2);
    for (int i = 0; i < n; ++i) {
        uint8_t b = (uint8_t)data[i];
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

}  // namespace

RtmpMediaCodec::RtmpMediaCodec(RtmpMediaSink *sink, int log_handle) : m_sink(sink), m_log_handle(log_handle)
{
    m_avc_prefix.reserve(kAvcPrefixCapacity);
}

RtmpMediaCodec::~RtmpMediaCodec() = default;

int RtmpMediaCodec::send_frame(uint32_t frame_type, const unsigned char *data, int len, int64_t timestamp)
{
    if (data == nullptr || len <= 0 || m_sink == nullptr) return 0;
    TolmFrameData frame;
    frame.set_encoder_info(m_info);
    frame.set_frame_info(frame_type, data, (uint32_t)len, 0, (uint64_t)(timestamp < 0 ? 0 : timestamp));
    char *buf = nullptr;
    int blen = 0;
    if (!frame.encoder(buf, blen)) {
        delete[] buf;
        TOLM_LOG_ERROR(m_log_handle, "frame encoder error, len:%d, ignore this frame and continue.", len);
        return 0;
    }
    return m_sink->send_to_client(buf, blen, frame_type == FRAME_TYPE_I, kTolmFrameType);
}

void RtmpMediaCodec::drop_collected()
{
    m_collected = 0;
    m_frame_len = 0;
}

// ---- metadata ----

int RtmpMediaCodec::metadata_demux(vrx::VrxAmf0Object *metadata)
{
    if (metadata == nullptr) return 0;
    m_metadata_seen = true;
    // A device's numbers are not trusted to fit an int: flv::metadata_int
    // clamps them.
    const flv::FlvMetadata md = flv::read_flv_metadata(metadata);
    if (md.duration) m_duration = *md.duration;
    int width = md.width ? flv::metadata_int(*md.width) : 0;
    int height = md.height ? flv::metadata_int(*md.height) : 0;
    if (md.framerate) m_frame_rate = *md.framerate;
    int video_codec_id = md.videocodecid ? flv::metadata_int(*md.videocodecid) : 0;
    if (md.videodatarate) m_video_data_rate = flv::metadata_int(*md.videodatarate * 1000);
    if (md.audiocodecid) m_audio_codec_id = flv::metadata_int(*md.audiocodecid);
    if (md.audiodatarate) m_audio_data_rate = flv::metadata_int(*md.audiodatarate * 1000);
    if (md.audiosamplerate) m_audio_sample_rate = flv::metadata_int(*md.audiosamplerate * 1000);
    if (md.audiosamplesize) m_aac_sample_rate = flv::metadata_int(*md.audiosamplesize * 1000);

    m_info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    if (video_codec_id != m_video_codec_id || width != m_width || height != m_height) {
        m_video_sh.clear();
        m_avc_prefix.clear();
        TOLM_LOG_INFO(m_log_handle, "tmp_width:%d, width:%d, tmp_height:%d, height:%d, frame_rate;%lf", width, m_width,
                      height, m_height, m_frame_rate);
        m_video_codec_id = video_codec_id;
        m_width = width;
        m_height = height;
    }
    if (m_video_codec_id == 7) m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    if (m_video_codec_id == 13) m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
    m_info.VideoInfo.frameRateDen = 100;
    m_info.VideoInfo.frameRateNum = (uint32_t)(100 * m_frame_rate);
    m_info.VideoInfo.width = (uint16_t)m_width;
    m_info.VideoInfo.height = (uint16_t)m_height;
    TOLM_LOG_INFO(m_log_handle,
                  "video_codec_id:%d, frameRateDen:%d, frameRateNum:%d, width:%d, tmp_width:%d, height:%d, "
                  "tmp_height:%d, frame_rate:%lf",
                  (int)m_info.VideoInfo.codecType, (int)m_info.VideoInfo.frameRateDen,
                  (int)m_info.VideoInfo.frameRateNum, m_width, width, m_height, height, m_frame_rate);

    m_info.AudioInfo.codecType = audio_codec_code(m_audio_codec_id, m_info.AudioInfo.codecType);
    // The devices' players look the rate code up by the sample size field.
    switch (m_aac_sample_rate) {
    case 4000: m_info.AudioInfo.sampleRate = 1; break;
    case 11025: m_info.AudioInfo.sampleRate = 3; break;
    case 16000: m_info.AudioInfo.sampleRate = 4; break;
    case 20000: m_info.AudioInfo.sampleRate = 5; break;
    case 22050: m_info.AudioInfo.sampleRate = 6; break;
    case 24000: m_info.AudioInfo.sampleRate = 7; break;
    case 32000: m_info.AudioInfo.sampleRate = 8; break;
    case 44100: m_info.AudioInfo.sampleRate = 9; break;
    case 48000: m_info.AudioInfo.sampleRate = 10; break;
    default: m_info.AudioInfo.sampleRate = 2; break;
    }
    m_info.AudioInfo.channelNum = m_aac_channels == 2 ? 2 : 1;
    switch (m_audio_sample_rate) {
    case 3: m_info.AudioInfo.bitWidth = 3; break;
    case 4: m_info.AudioInfo.bitWidth = 4; break;
    case 1: m_info.AudioInfo.bitWidth = 1; break;
    default: m_info.AudioInfo.bitWidth = 2; break;
    }
    // An AAC stream's own configuration outranks the metadata's numbers.
    if (m_info.AudioInfo.codecType == ZUQ_AUDIO_CODEC_AAC) apply_aac_config();
    drop_collected();
    TOLM_LOG_INFO(m_log_handle,
                  "AudioInfo.codecType:%d, AudioInfo.sampleRate:%d, AudioInfo.bitWidth:%d, AudioInfo.channelNum:%d",
                  (int)m_info.AudioInfo.codecType, (int)m_info.AudioInfo.sampleRate, (int)m_info.AudioInfo.bitWidth,
                  (int)m_info.AudioInfo.channelNum);
    return 0;
}

// ---- audio ----

int RtmpMediaCodec::read_audio_tag_head(uint8_t b0)
{
    const flv::AudioTagHeader head = flv::read_audio_tag_header(b0);
    m_audio_codec_id = head.sound_format;
    m_info.AudioInfo.channelNum = head.stereo ? 2 : 1;
    m_info.AudioInfo.bitWidth = head.sample_16bit ? 2 : 1;
    return head.sound_format;
}

int RtmpMediaCodec::audio_aac_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    int sound_format = read_audio_tag_head((uint8_t)data[0]);
    m_info.AudioInfo.codecType = audio_codec_code(sound_format, m_info.AudioInfo.codecType);
    if (sound_format != flv::kSoundFormatAac) {
        TOLM_LOG_ERROR(m_log_handle, "only support audio aac codec. actual=%d, ret=%d", sound_format, -1);
        return -1;
    }
    flv::AacPacket packet;
    if (!flv::read_aac_packet((const uint8_t *)data, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "decode audio aac_packet_type failed. ret=%d", -1);
        return -1;
    }
    const char *body = data + flv::kAacTagHeaderSize;
    int body_size = packet.body_size;
    if (packet.packet_type == flv::kAacSequenceHeader) {
        flv::AacConfigHead head;
        if (!flv::read_aac_config_head(packet.body, packet.body_size, &head)) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed. ret=%d", -1);
            return -1;
        }
        uint8_t c0 = packet.body[0];
        uint8_t c1 = packet.body[1];
        int object_type = head.object_type;
        if (object_type == 0 || object_type == 31) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed, adts object=%d invalid. ret=%d",
                           object_type, -1);
            return -1;
        }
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
        apply_aac_config();
        return 0;
    }
    if (packet.packet_type == flv::kAacRaw) {
        if (m_aac_config.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode audio aac failed, sequence header not found. ret=%d", -1);
            return -1;
        }
        // The tag header's channel bit is not the stream's (see above).
        apply_aac_config();
        return send_aac_frame(body, body_size, timestamp);
    }
    return 0;
}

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
    return true;
}

void RtmpMediaCodec::apply_aac_config()
{
    if (m_aac_config.empty() || m_aac_rate_hz <= 0) return;
    m_info.AudioInfo.sampleRate = zuq_rate_code(m_aac_rate_hz);
    if (m_aac_channel_config == 1) {
        m_info.AudioInfo.channelNum = 1;
    } else if (m_aac_channel_config >= 2) {
        m_info.AudioInfo.channelNum = 2;
    }
}

int RtmpMediaCodec::send_aac_frame(const char *raw, int len, int64_t timestamp)
{
    constexpr int kAdtsHeader = 7;
    constexpr int kAdtsMaxFrame = 0x1FFF;  // 13-bit frame length
    if (!m_aac_adts || len <= 0 || len + kAdtsHeader > kAdtsMaxFrame) {
        return send_frame(FRAME_TYPE_A, (const unsigned char *)raw, len, timestamp);
    }
    const int frame_len = len + kAdtsHeader;
    m_aac_frame.resize((size_t)frame_len);
    unsigned char *h = m_aac_frame.data();
    // No CRC, buffer fullness 0x7FF (variable rate), one raw data block.
    mpeg4_aac_t aac{};
    aac.profile = (uint8_t)(m_adts_profile + 1);
    aac.sampling_frequency_index = (uint8_t)m_aac_freq_index;
    aac.channel_configuration = (uint8_t)m_aac_channel_config;
    if (mpeg4_aac_adts_save(&aac, (size_t)len, h, kAdtsHeader) != kAdtsHeader) {
        return send_frame(FRAME_TYPE_A, (const unsigned char *)raw, len, timestamp);
    }
    memcpy(h + kAdtsHeader, raw, (size_t)len);
    return send_frame(FRAME_TYPE_A, m_aac_frame.data(), frame_len, timestamp);
}

int RtmpMediaCodec::audio_pcm_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    int sound_format = read_audio_tag_head((uint8_t)data[0]);
    if (sound_format != flv::kSoundFormatAac) m_info.AudioInfo.codecType = audio_codec_code(sound_format, m_info.AudioInfo.codecType);
    if (!m_metadata_seen) m_info.AudioInfo.sampleRate = 2;
    if (sound_format == flv::kSoundFormatAac) {
        TOLM_LOG_ERROR(m_log_handle, "this method  support audio not aac codec. actual=%d, ret=%d", sound_format, -1);
        return -1;
    }
    return send_frame(FRAME_TYPE_A, (const unsigned char *)data + 1, size - 1, timestamp);
}

// ---- H.264 ----

void RtmpMediaCodec::rebuild_avc_prefix()
{
    m_avc_prefix.clear();
    m_avc_prefix.append((const char *)kStartCode, 4);
    m_avc_prefix.append(m_sps);
    m_avc_prefix.append((const char *)kStartCode, 4);
    m_avc_prefix.append(m_pps);
}

int RtmpMediaCodec::video_avc_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    if (m_collected > 0 && m_collect_codec != 7) drop_collected();
    if (m_collected > 0) return avc_continue(data, size, timestamp);
    return avc_tag(data, size, timestamp);
}

int RtmpMediaCodec::avc_continue(char *data, int size, int64_t timestamp)
{
    int have = m_prefix_area + m_collected;
    if (have >= m_frame_len) {
        // Cannot happen while the sizes below hold; never write past the
        // buffer should it all the same.
        TOLM_LOG_WARN(m_log_handle, "video_avc_demux error, m_video_cur_buffer_len:%d, avc_extra_annexb_size:%d, "
                                    "m_video_buffer_len:%d",
                      m_collected, m_prefix_area, m_frame_len);
        drop_collected();
        return -1;
    }
    if ((int64_t)have + size < m_frame_len) {
        memcpy(m_frame_buf.data() + have, data, (size_t)size);
        m_collected += size;
        return 0;
    }
    int need = m_frame_len - have;
    memcpy(m_frame_buf.data() + have, data, (size_t)need);
    m_collected += need;
    const unsigned char *nal = m_frame_buf.data() + m_prefix_area + 4;
    int ret = 0;
    if (nal[0] != 0x06) {
        if (m_cur_frame_type == FRAME_TYPE_I) {
            ret = send_frame(m_cur_frame_type, m_frame_buf.data(), m_frame_len, m_avc_collect_timestamp);
        } else {
            ret = send_frame(m_cur_frame_type, m_frame_buf.data() + m_prefix_area, m_frame_len - m_prefix_area,
                             m_avc_collect_timestamp);
        }
    }
    drop_collected();
    int left = size - need;
    if (left > 0) {
        TOLM_LOG_INFO(m_log_handle, "h264 left data(%d,%llu):%s", left, (unsigned long long)timestamp,
                      hex_text(data + need, left).c_str());
        int r = avc_tag(data + need, left, timestamp);
        if (r != 0) return r;
    }
    return ret;
}

int RtmpMediaCodec::avc_tag(char *data, int size, int64_t timestamp)
{
    if (size < 1) {
        TOLM_LOG_ERROR(m_log_handle, "decode video frame_type failed. ret=%d", -1);
        return -1;
    }
    const flv::VideoTagHeader head = flv::read_video_tag_header((uint8_t)data[0]);
    const int frame_type = head.frame_type;
    const int codec_id = head.codec_id;
    if (frame_type == flv::kFrameTypeInfo) {
        TOLM_LOG_WARN(m_log_handle, "igone the info frame, ret=%d", 0);
        return 0;
    }
    m_cur_frame_type = frame_type == flv::kFrameTypeKey     ? (uint32_t)FRAME_TYPE_I
                       : frame_type == flv::kFrameTypeInter ? (uint32_t)FRAME_TYPE_P
                                                            : RTMP_ZUQ_FRAME_OTHER;
    if (codec_id != flv::kVideoCodecAvc) {
        TOLM_LOG_ERROR(m_log_handle, " only support video h.264/avc codec. actual=%d, ret=%d", codec_id, -1);
        return -1;
    }
    if (m_video_codec_id != 7) {
        m_video_codec_id = 7;
        m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    }
    flv::AvcPacket packet;
    if (!flv::read_avc_packet((const uint8_t *)data, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, " decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    if (packet.packet_type == flv::kAvcSequenceHeader) {
        m_video_sh.assign((const char *)packet.body, (size_t)packet.body_size);
        return avc_sequence_header((const char *)packet.body, packet.body_size);
    }
    if (packet.packet_type == flv::kAvcNalu) {
        if (m_video_sh.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -1);
            return -1;
        }
        return avc_nalus(data, size, timestamp);
    }
    return 0;
}

int RtmpMediaCodec::avc_sequence_header(const char *data, int size)
{
    flv::AvcDecoderConfig config;
    switch (flv::parse_avc_decoder_config((const uint8_t *)data, size, &config)) {
    case flv::AvcConfigStatus::kOk:
        break;
    case flv::AvcConfigStatus::kShort:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kSpsCount:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kSpsLengthMissing:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps size failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kSpsLengthZero:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps size failed. ret=%d, sequenceParameterSetLength:%d",
                       -1, 0);
        return -1;
    case flv::AvcConfigStatus::kSpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps data failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsCount:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsLengthMissing:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps size failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsLengthZero:
    case flv::AvcConfigStatus::kPpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps data failed. ret=%d", -1);
        return -1;
    }
    // The prefix must fit its fixed buffer.
    if (8 + config.sps_size + config.pps_size > kAvcPrefixCapacity) {
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header failed, sps %d + pps %d too long. ret=%d",
                       config.sps_size, config.pps_size, -1);
        return -1;
    }
    m_avc_profile = config.profile;
    m_avc_level = config.level;
    m_nalu_length_size_minus_one = (uint8_t)(config.nalu_length_size - 1);
    m_sps.assign((const char *)config.sps, (size_t)config.sps_size);
    m_pps.assign((const char *)config.pps, (size_t)config.pps_size);
    if (!m_metadata_seen && m_sps.size() > 1) {
        uint16_t w = 0, h = 0;
        if (h264_parse_sps((const uint8_t *)m_sps.data() + 1, (int)m_sps.size() - 1, &w, &h) == 0) {
            m_width = w;
            m_height = h;
            m_info.VideoInfo.width = w;
            m_info.VideoInfo.height = h;
        }
        m_frame_rate = 25;
        m_info.VideoInfo.frameRateNum = 2500;
        m_info.VideoInfo.frameRateDen = 100;
        m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    }
    rebuild_avc_prefix();
    return 0;
}

int RtmpMediaCodec::avc_nalus(char *data, int size, int64_t timestamp)
{
    const uint8_t *body = (const uint8_t *)data + flv::kAvcTagHeaderSize;
    flv::AvcNaluReader reader(body, size - flv::kAvcTagHeaderSize, m_nalu_length_size_minus_one + 1);
    for (;;) {
        flv::AvcNaluReader::Nalu unit;
        const flv::AvcNaluReader::Result r = reader.next(&unit);
        if (r == flv::AvcNaluReader::kEnd) return 0;
        if (r == flv::AvcNaluReader::kLengthShort) {
            TOLM_LOG_ERROR(m_log_handle, " decode video avc NALU size failed. ret=%d", -1);
            return -1;
        }
        if (r == flv::AvcNaluReader::kLengthNegative) {
            TOLM_LOG_ERROR(m_log_handle, "maybe stream is AnnexB format. ret=%d", -1);
            return -1;
        }
        const int64_t len = unit.size;
        if (len == 0) continue;
        if (len > kMaxAvcNaluSize) {
            TOLM_LOG_ERROR(m_log_handle, " decode video avc NALU of %lld bytes exceeds %d, drop it. ret=%d",
                           (long long)len, kMaxAvcNaluSize, -1);
            return -1;
        }
        const int available = unit.available;
        // The unit lies in the caller's (writable) message.
        unsigned char *nal = (unsigned char *)data + (unit.data - (const uint8_t *)data);
        if (r == flv::AvcNaluReader::kUnit) {
            uint8_t first = nal[0];
            if (first != 0x06 && first != 0x67 && first != 0x68) {
                int ret = 0;
                if (m_cur_frame_type == FRAME_TYPE_I) {
                    size_t total = m_avc_prefix.size() + 4 + (size_t)len;
                    if (m_key_buf.size() < total) m_key_buf.resize(total);
                    memcpy(m_key_buf.data(), m_avc_prefix.data(), m_avc_prefix.size());
                    memcpy(m_key_buf.data() + m_avc_prefix.size(), kStartCode, 4);
                    memcpy(m_key_buf.data() + m_avc_prefix.size() + 4, nal, (size_t)len);
                    ret = send_frame(m_cur_frame_type, m_key_buf.data(), (int)total, timestamp);
                } else {
                    // The four bytes in front of the unit are already read.
                    memcpy(nal - 4, kStartCode, 4);
                    ret = send_frame(m_cur_frame_type, nal - 4, (int)len + 4, timestamp);
                }
                if (ret != 0) return ret;
            }
            continue;
        }
        // The unit continues in the next message(s).
        TOLM_LOG_DEBUG(m_log_handle, " decode video avc NALU data failed, need more data. ret=%d", 1);
        m_prefix_area = (int)m_avc_prefix.size();
        m_frame_len = m_prefix_area + 4 + (int)len;
        if ((int)m_frame_buf.size() < m_frame_len) m_frame_buf.resize((size_t)m_frame_len);
        if (m_cur_frame_type == FRAME_TYPE_I && m_prefix_area > 0) {
            memcpy(m_frame_buf.data(), m_avc_prefix.data(), (size_t)m_prefix_area);
        }
        memcpy(m_frame_buf.data() + m_prefix_area, kStartCode, 4);
        if (available > 0) memcpy(m_frame_buf.data() + m_prefix_area + 4, nal, (size_t)available);
        m_collected = available + 4;
        m_collect_codec = 7;
        m_avc_collect_timestamp = timestamp;
        return RTMP_CODEC_NEED_MORE;
    }
}

// ---- H.265 ----

int RtmpMediaCodec::flush_hevc_frame()
{
    if (m_collected <= 0) return 0;
    int ret = 0;
    int sh = (int)m_video_sh.size();
    unsigned char *start = m_frame_buf.data() + m_prefix_area;
    if (m_cur_frame_type == FRAME_TYPE_I && sh > 0 && sh <= m_prefix_area) {
        // The parameter sets go right in front of the collected data.
        unsigned char *front = start - sh;
        memcpy(front, m_video_sh.data(), (size_t)sh);
        ret = send_frame(m_cur_frame_type, front, sh + m_collected, m_frame_timestamp);
    } else {
        ret = send_frame(m_cur_frame_type, start, m_collected, m_frame_timestamp);
    }
    drop_collected();
    return ret;
}

int RtmpMediaCodec::video_hevc_demux(char *data, int size, int64_t timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const uint8_t *p = (const uint8_t *)data;
    if (m_collected > 0 && m_collect_codec != 13) drop_collected();
    if (m_collected > 0) {
        bool new_unit = flv::hevc_message_starts_unit(p, size);
        if (new_unit) {
            (void)flush_hevc_frame();
        } else {
            if ((int64_t)m_prefix_area + m_collected + size > (int64_t)m_frame_buf.size()) {
                TOLM_LOG_ERROR(m_log_handle, "hevc frame over %d bytes, drop it. collected:%d, more:%d",
                               kHevcFrameBufferSize, m_collected, size);
                drop_collected();
                return -1;
            }
            memcpy(m_frame_buf.data() + m_prefix_area + m_collected, data, (size_t)size);
            m_collected += size;
            return 0;
        }
    }
    int codec_id = flv::read_video_tag_header(p[0]).codec_id;
    if (codec_id != flv::kVideoCodecHevcPrivate) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  only support video h.265/hevc codec. actual=%d, ret=%d",
                       codec_id, -1);
        return -1;
    }
    if (m_video_codec_id != 13) {
        m_video_codec_id = 13;
        m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
    }
    flv::HevcPacket packet;
    if (!flv::read_hevc_packet(p, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    const int packet_type = packet.packet_type;
    if (packet_type != flv::kHevcParameterSets && packet_type != flv::kHevcInterFrame &&
        packet_type != flv::kHevcKeyFrame) {
        return 0;
    }
    m_cur_frame_type = packet_type == flv::kHevcInterFrame ? FRAME_TYPE_P : FRAME_TYPE_I;
    m_frame_timestamp = timestamp;
    const char *body = (const char *)packet.body;
    int body_size = packet.body_size;
    if (packet_type == flv::kHevcParameterSets) {
        if (body_size >= kHevcFrameBufferSize / 2) {
            TOLM_LOG_ERROR(m_log_handle, "hevc parameter sets of %d bytes refused", body_size);
            return -1;
        }
        m_video_sh.assign(body, (size_t)body_size);
        if (!m_metadata_seen) {
            const uint8_t *sps = nullptr;
            int sps_size = 0;
            if (!flv::find_hevc_sps((const uint8_t *)body, body_size, &sps, &sps_size)) {
                TOLM_LOG_ERROR(m_log_handle, "hevc find sps error");
                return -1;
            }
            int16_t w = 0, h = 0;
            if (h265_parse_sps(sps, sps_size, &w, &h) == 0) {
                m_width = w;
                m_height = h;
                m_info.VideoInfo.width = (uint16_t)w;
                m_info.VideoInfo.height = (uint16_t)h;
            }
            m_frame_rate = 25;
            m_info.VideoInfo.frameRateNum = 2500;
            m_info.VideoInfo.frameRateDen = 100;
            m_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
        }
        return 0;
    }
    if (m_video_sh.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -2);
        return -2;
    }
    if (!flv::starts_with_start_code((const uint8_t *)body, body_size)) {
        TOLM_LOG_ERROR(m_log_handle, "hevc frame data without start code, drop it. len:%d", body_size);
        return -1;
    }
    m_prefix_area = (int)m_video_sh.size();
    if ((int64_t)m_prefix_area + body_size > kHevcFrameBufferSize) {
        TOLM_LOG_ERROR(m_log_handle, "hevc frame over %d bytes, drop it. len:%d", kHevcFrameBufferSize, body_size);
        return -1;
    }
    if (m_frame_buf.size() < (size_t)kHevcFrameBufferSize) m_frame_buf.resize((size_t)kHevcFrameBufferSize);
    memcpy(m_frame_buf.data() + m_prefix_area, body, (size_t)body_size);
    m_collected = body_size;
    m_collect_codec = 13;
    return 0;
}

}  // namespace devgate

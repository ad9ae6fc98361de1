#include "rtmp_payload_demuxer.h"

#include <cstring>
#include <list>
#include <string>

#include "base/tolm_log.h"
#include "codec/nal_parse.h"
#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"
#include "securec.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"

namespace {

// Sample rates of the Zuq sample-rate index 1 to 10.
const int kIndexRates[11] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};

constexpr int AVC_START_CODE_SIZE = 4;
const unsigned char kStartCode[4] = {0, 0, 0, 1};
// Bytes of a continuation printed in the information line about it.
constexpr int LEFT_DUMP_MAX = 64;

int index_rate(uint32_t index)
{
    if (index >= 1 && index <= 10) return kIndexRates[index];
    return 8000;
}

int clamp_int(double v) { return flv::metadata_int(v); }

}  // namespace

RtmpMediaCodec::RtmpMediaCodec(RtmpTalkSink *conn, int log_handle) : m_conn(conn), m_log_handle(log_handle)
{
    memset_s(&m_pub_info, sizeof(m_pub_info), 0, sizeof(m_pub_info));
    memset_s(&m_talk_info, sizeof(m_talk_info), 0, sizeof(m_talk_info));
    refresh_talk_info();
    m_talk_out.resize(RTMP_DEMUX_TALK_BUFFER_SIZE);
}

RtmpMediaCodec::~RtmpMediaCodec()
{
    delete m_transcoder;
    m_transcoder = nullptr;
    delete[] m_video_buffer;
    m_video_buffer = nullptr;
}

int RtmpMediaCodec::get_sample_rate_index(int sample_rate)
{
    for (int i = 1; i <= 10; ++i) {
        if (kIndexRates[i] == sample_rate) return i;
    }
    return 2;
}

RtmpMediaCodec::AudioState RtmpMediaCodec::audio_state() const
{
    return AudioState{(int)m_pub_info.AudioInfo.channelNum, m_pub_info.AudioInfo.codecType,
                      m_pub_info.AudioInfo.sampleRate};
}

void RtmpMediaCodec::refresh_talk_info()
{
    m_talk_info.infoType |= ZUQ_INFO_AUDIO;
    m_talk_info.AudioInfo.codecType = (uint32_t)m_talk_codec;
    m_talk_info.AudioInfo.channelNum = (uint32_t)m_talk_channels;
    m_talk_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_talk_sample_rate);
    m_talk_info.AudioInfo.bitWidth = (uint32_t)(m_talk_bit_width / 8);
}

int RtmpMediaCodec::set_talk_info(int audio_codec, int sample_rate, int channels, int)
{
    const int codec = audio_codec > 0 ? audio_codec : m_talk_codec;
    const int rate = sample_rate > 0 ? sample_rate : m_talk_sample_rate;
    const int ch = channels > 0 ? channels : m_talk_channels;
    if (codec != m_talk_codec || rate != m_talk_sample_rate || ch != m_talk_channels) {
        // Made again, for the new target, at the next audio tag.
        delete m_transcoder;
        m_transcoder = nullptr;
    }
    m_talk_codec = codec;
    m_talk_sample_rate = rate;
    m_talk_channels = ch;
    m_talk_bit_rate = rate * 8;
    refresh_talk_info();
    return 0;
}

void RtmpMediaCodec::read_audio_header(uint8_t b, bool aac)
{
    const flv::AudioTagHeader head = flv::read_audio_tag_header(b);
    const int format = head.sound_format;
    m_sound_format = format;
    m_pub_info.AudioInfo.channelNum = head.stereo ? 2 : 1;
    m_pub_info.AudioInfo.bitWidth = head.sample_16bit ? 2 : 1;
    if ((uint32_t)format != m_pub_info.AudioInfo.codecType) {
        if (format == flv::kSoundFormatG711A) {
            m_pub_info.AudioInfo.codecType = 1;
        } else if (format == flv::kSoundFormatG711U) {
            m_pub_info.AudioInfo.codecType = 2;
        } else if (format == flv::kSoundFormatAac) {
            m_pub_info.AudioInfo.codecType = 4;
        } else if (!aac || format == flv::kSoundFormatAdpcm) {
            m_pub_info.AudioInfo.codecType = 3;
        }
    }
    if (aac) {
        static const uint32_t kRateIndex[4] = {1, 3, 6, 9};
        m_pub_info.AudioInfo.sampleRate = kRateIndex[head.sound_rate];
    } else if (!m_metadata_seen) {
        m_pub_info.AudioInfo.sampleRate = 2;
    }
}

void RtmpMediaCodec::ensure_transcoder(const AudioState &before, int src_sample_rate, bool force)
{
    const AudioState now = audio_state();
    if (m_transcoder != nullptr && !force && now.channels == before.channels && now.codec == before.codec &&
        now.rate_index == before.rate_index) {
        return;
    }
    delete m_transcoder;
    m_transcoder = new G711AccTranscoderManager(m_log_handle);
    const bool aac = m_pub_info.AudioInfo.codecType == ZUQ_AUDIO_CODEC_AAC;
    const int src_channels = aac ? m_aac_channels : (int)m_pub_info.AudioInfo.channelNum;
    m_transcoder->init_transcode((int)m_pub_info.AudioInfo.codecType, src_sample_rate, src_channels,
                                 (int)m_pub_info.AudioInfo.bitWidth * 8, m_talk_codec, m_talk_bit_rate,
                                 m_talk_sample_rate, m_talk_channels);
    refresh_talk_info();
}

int RtmpMediaCodec::transcode_and_send(unsigned char *data, int size, unsigned long timestamp)
{
    if (m_transcoder == nullptr) return -1;
    std::list<int> sizes;
    std::list<long> stamps;
    int ret = m_transcoder->audio_aac_transcode(data, size, (long)timestamp, m_talk_out.data(),
                                                (int)m_talk_out.size(), sizes, stamps);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "m_audio_transcode audio aac failed. ret=%d", ret);
        return ret;
    }
    int off = 0;
    auto ts = stamps.begin();
    for (int sz : sizes) {
        long stamp = ts != stamps.end() ? *ts : (long)timestamp;
        if (ts != stamps.end()) ++ts;
        if (sz <= 0 || off + sz > (int)m_talk_out.size()) break;
        TolmFrameData frame;
        frame.set_encoder_info(m_talk_info);
        frame.set_frame_info(FRAME_TYPE_A, m_talk_out.data() + off, (uint32_t)sz, 0,
                             stamp < 0 ? 0 : (uint64_t)stamp);
        char *buf = nullptr;
        int len = 0;
        if (frame.encoder(buf, len) && m_conn != nullptr) {
            m_conn->send_to_dev(buf, len, 0, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        }
        delete[] buf;
        off += sz;
    }
    return ret;
}

// ------------------------------------------------------------------ audio

int RtmpMediaCodec::audio_aac_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const uint8_t *tag = reinterpret_cast<const uint8_t *>(data);
    const AudioState before = audio_state();
    read_audio_header(tag[0], true);
    flv::AacPacket packet;
    if (!flv::read_aac_packet(tag, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "decode audio aac_packet_type failed. ret=%d", -1);
        return -1;
    }
    // The transcoder takes its input as writable bytes: the body, in place.
    unsigned char *rest = reinterpret_cast<unsigned char *>(data + flv::kAacTagHeaderSize);
    const int rest_len = packet.body_size;

    if (packet.packet_type == flv::kAacSequenceHeader) {
        flv::AacConfigHead head;
        if (!flv::read_aac_config_head(packet.body, packet.body_size, &head)) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed. ret=%d", -1);
            return -1;
        }
        const int object_type = head.object_type;
        const int freq_index = head.frequency_index;
        const int channel_config = head.channel_config;
        if (object_type == 0 || object_type == 31) {
            TOLM_LOG_ERROR(m_log_handle, " decode audio aac sequence header failed, adts object=%d invalid. ret=%d",
                           object_type, -1);
            return -1;
        }
        if (freq_index > 12 || channel_config == 0) {
            // An explicit frequency or a channel layout of its own is not
            // something a talk publisher sends.
            TOLM_LOG_ERROR(m_log_handle,
                           " decode audio aac sequence header failed, frequency index %d, channels %d. ret=%d",
                           freq_index, channel_config, -1);
            return -1;
        }
        const bool config_changed =
            m_aac_config.size() != (size_t)rest_len || memcmp(m_aac_config.data(), rest, (size_t)rest_len) != 0;
        m_aac_config.assign(rest, rest + rest_len);
        m_aac_object = object_type - 1;
        m_sample_rate = flv::aac_sample_rate(freq_index);
        m_aac_channels = channel_config;
        m_pub_info.AudioInfo.channelNum = (uint32_t)channel_config;
        m_pub_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_sample_rate);
        ensure_transcoder(before, m_sample_rate, config_changed);
        TOLM_LOG_INFO(m_log_handle, "set_acc_extradata aac_extra_size:%d, aac_extra_data:%x,%x", rest_len, rest[0],
                      rest[1]);
        m_transcoder->set_acc_extradata(m_aac_config.data(), (int)m_aac_config.size());
        return 0;
    }
    if (packet.packet_type == flv::kAacRaw) {
        if (m_aac_config.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode audio aac failed, sequence header not found. ret=%d", -1);
            return -1;
        }
        if (m_transcoder == nullptr) {
            // Dropped when the talk target changed: made again for it.
            ensure_transcoder(before, m_sample_rate, true);
            m_transcoder->set_acc_extradata(m_aac_config.data(), (int)m_aac_config.size());
        }
        if (rest_len <= 0) return 0;
        return transcode_and_send(rest, rest_len, timestamp);
    }
    return 0;
}

int RtmpMediaCodec::audio_pcm_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const AudioState before = audio_state();
    read_audio_header((uint8_t)data[0], false);
    ensure_transcoder(before, index_rate(m_pub_info.AudioInfo.sampleRate), false);
    const int rest_len = size - 1;
    if (rest_len <= 0) return 0;
    return transcode_and_send(reinterpret_cast<unsigned char *>(data + 1), rest_len, timestamp);
}

// ------------------------------------------------------------------ metadata

int RtmpMediaCodec::metadata_demux(vrx::VrxAmf0Object *metadata)
{
    if (metadata == nullptr) return -1;
    m_metadata_seen = true;
    const flv::FlvMetadata md = flv::read_flv_metadata(metadata);
    if (md.duration) m_duration = clamp_int(*md.duration);
    int width = md.width ? clamp_int(*md.width) : 0;
    int height = md.height ? clamp_int(*md.height) : 0;
    if (md.framerate) m_frame_rate = clamp_int(*md.framerate);
    int video_codec = md.videocodecid ? clamp_int(*md.videocodecid) : 0;
    if (md.videodatarate) m_video_data_rate = clamp_int(*md.videodatarate * 1000);
    if (md.audiocodecid) m_audio_codec_id = clamp_int(*md.audiocodecid);
    if (md.audiodatarate) m_audio_data_rate = clamp_int(*md.audiodatarate * 1000);
    // The sample rate in Hz (a value below 1000 taken as kHz), the sample
    // size in bits.
    if (md.audiosamplerate) {
        const double v = *md.audiosamplerate;
        m_sample_rate = clamp_int(v < 1000 ? v * 1000 : v);
    }
    if (md.audiosamplesize) m_sample_size = clamp_int(*md.audiosamplesize);

    m_pub_info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    if (video_codec != m_video_codec_id || width != m_width || height != m_height) {
        m_video_seq.clear();
        m_sps.clear();
        m_pps.clear();
        m_avc_annexb.clear();
        m_video_codec_id = video_codec;
        m_width = width;
        m_height = height;
    }
    if (m_video_codec_id == 7) m_pub_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    if (m_video_codec_id == 13) m_pub_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
    m_pub_info.VideoInfo.frameRateDen = 100;
    m_pub_info.VideoInfo.frameRateNum = (uint32_t)(m_frame_rate * 100);
    m_pub_info.VideoInfo.width = (uint16_t)m_width;
    m_pub_info.VideoInfo.height = (uint16_t)m_height;
    TOLM_LOG_INFO(m_log_handle, "video_codec_id:%d, frameRateDen:%d, frameRateNum:%d, width:%d, height:%d",
                  m_video_codec_id, (int)m_pub_info.VideoInfo.frameRateDen, (int)m_pub_info.VideoInfo.frameRateNum,
                  m_width, m_height);

    if (m_audio_codec_id == 1) m_pub_info.AudioInfo.codecType = 3;
    if (m_audio_codec_id == 7) m_pub_info.AudioInfo.codecType = 1;
    if (m_audio_codec_id == 8) m_pub_info.AudioInfo.codecType = 2;
    if (m_audio_codec_id == 10) m_pub_info.AudioInfo.codecType = 4;
    m_pub_info.AudioInfo.channelNum = m_aac_channels == 2 ? 2 : 1;
    m_pub_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_sample_rate);
    switch (m_sample_size) {
    case 1:
    case 8:
        m_pub_info.AudioInfo.bitWidth = 1;
        break;
    case 3:
    case 24:
        m_pub_info.AudioInfo.bitWidth = 3;
        break;
    case 4:
    case 32:
        m_pub_info.AudioInfo.bitWidth = 4;
        break;
    default:
        m_pub_info.AudioInfo.bitWidth = 2;
        break;
    }

    m_video_cur_buffer_len = 0;
    m_video_nal_total = 0;
    m_video_pending_codec = 0;
    TOLM_LOG_INFO(m_log_handle,
                  "AudioInfo.codecType:%d, AudioInfo.sampleRate:%d, AudioInfo.bitWidth:%d, AudioInfo.channelNum:%d",
                  (int)m_pub_info.AudioInfo.codecType, (int)m_pub_info.AudioInfo.sampleRate,
                  (int)m_pub_info.AudioInfo.bitWidth, (int)m_pub_info.AudioInfo.channelNum);
    return 0;
}

// ------------------------------------------------------------------ H.264

int RtmpMediaCodec::video_avc_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    if (m_video_cur_buffer_len > 0) {
        if (m_video_pending_codec == 7) return avc_continue(data, size, timestamp);
        // What was pending belonged to the other codec.
        m_video_cur_buffer_len = 0;
        m_video_nal_total = 0;
    }
    const uint8_t *tag = reinterpret_cast<const uint8_t *>(data);
    const flv::VideoTagHeader head = flv::read_video_tag_header(tag[0]);
    if (head.frame_type == flv::kFrameTypeInfo) {
        TOLM_LOG_WARN(m_log_handle, "igone the info frame, ret=%d", 0);
        return 0;
    }
    const uint32_t zuq_type = head.frame_type == flv::kFrameTypeKey     ? FRAME_TYPE_I
                              : head.frame_type == flv::kFrameTypeInter ? FRAME_TYPE_P
                                                                        : 253;
    if (head.codec_id != flv::kVideoCodecAvc) {
        TOLM_LOG_ERROR(m_log_handle, " only support video h.264/avc codec. actual=%d, ret=%d", head.codec_id, -1);
        return -1;
    }
    if (m_video_codec_id != 7) {
        m_video_codec_id = 7;
        m_pub_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    }
    flv::AvcPacket packet;
    if (!flv::read_avc_packet(tag, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, " decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    m_video_frame_type = zuq_type;
    m_video_timestamp = timestamp;

    if (packet.packet_type == flv::kAvcSequenceHeader) return avc_sequence_header(packet.body, packet.body_size);
    if (packet.packet_type == flv::kAvcNalu) {
        if (m_video_seq.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -1);
            return -1;
        }
        return avc_nalus(packet.body, packet.body_size, timestamp);
    }
    return 0;
}

int RtmpMediaCodec::avc_sequence_header(const uint8_t *raw, int raw_len)
{
    flv::AvcDecoderConfig config;
    const flv::AvcConfigStatus status = flv::parse_avc_decoder_config(raw, raw_len, &config);
    switch (status) {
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
        TOLM_LOG_ERROR(m_log_handle,
                       " decode video avc sequenc header sps size failed. ret=%d, sequenceParameterSetLength:%d", -1,
                       0);
        return -1;
    case flv::AvcConfigStatus::kSpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header sps data failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsCount:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsLengthMissing:
    case flv::AvcConfigStatus::kPpsLengthZero:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps size failed. ret=%d", -1);
        return -1;
    case flv::AvcConfigStatus::kPpsData:
        TOLM_LOG_ERROR(m_log_handle, " decode video avc sequenc header pps data failed. ret=%d", -1);
        return -1;
    }

    // The whole record is good: keep it.
    if (!m_metadata_seen && config.sps_size > 1) {
        uint16_t w = 0;
        uint16_t h = 0;
        h264_parse_sps(config.sps + 1, config.sps_size - 1, &w, &h);
        TOLM_LOG_INFO(m_log_handle, "havc find sps, parse width:%d, height:%d", (int)w, (int)h);
        m_pub_info.VideoInfo.frameRateNum = 2500;
        m_pub_info.VideoInfo.frameRateDen = 100;
        m_pub_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
        m_pub_info.VideoInfo.width = w;
        m_pub_info.VideoInfo.height = h;
        m_width = w;
        m_height = h;
    }
    m_video_seq.assign(raw, raw + raw_len);
    m_nal_length_size_minus_one = config.nalu_length_size - 1;
    m_avc_profile = config.profile;
    m_avc_level = config.level;
    m_sps.assign(config.sps, config.sps + config.sps_size);
    m_pps.assign(config.pps, config.pps + config.pps_size);
    m_avc_annexb.clear();
    m_avc_annexb.insert(m_avc_annexb.end(), kStartCode, kStartCode + 4);
    m_avc_annexb.insert(m_avc_annexb.end(), m_sps.begin(), m_sps.end());
    m_avc_annexb.insert(m_avc_annexb.end(), kStartCode, kStartCode + 4);
    m_avc_annexb.insert(m_avc_annexb.end(), m_pps.begin(), m_pps.end());
    return 0;
}

int RtmpMediaCodec::avc_nalus(const uint8_t *body, int body_size, unsigned long timestamp)
{
    flv::AvcNaluReader reader(body, body_size, m_nal_length_size_minus_one + 1);
    for (;;) {
        flv::AvcNaluReader::Nalu nal;
        switch (reader.next(&nal)) {
        case flv::AvcNaluReader::kEnd:
            return 0;
        case flv::AvcNaluReader::kUnit:
            continue;  // a complete NAL unit: consumed
        case flv::AvcNaluReader::kLengthShort:
            TOLM_LOG_ERROR(m_log_handle, " decode video avc NALU size failed. ret=%d", -1);
            return -1;
        case flv::AvcNaluReader::kLengthNegative:
            TOLM_LOG_ERROR(m_log_handle, "maybe stream is AnnexB format. ret=%d", -1);
            return -1;
        case flv::AvcNaluReader::kPartial:
            break;
        }

        TOLM_LOG_ERROR(m_log_handle, " decode video avc NALU data failed, need more data. ret=%d",
                       RTMP_DEMUX_NEED_MORE_DATA);
        if (nal.size > RTMP_DEMUX_MAX_NAL_SIZE) {
            // The length is the client's word: it does not choose what is
            // reserved for it.
            TOLM_LOG_ERROR(m_log_handle, "video_avc_demux NALU size %lld above %d, ret=%d", (long long)nal.size,
                           RTMP_DEMUX_MAX_NAL_SIZE, -1);
            return -1;
        }
        const int remain = nal.available;
        const int64_t need = (int64_t)m_avc_annexb.size() + AVC_START_CODE_SIZE + nal.size;
        if (m_video_buffer == nullptr || m_video_buffer_len < need) {
            delete[] m_video_buffer;
            m_video_buffer = new char[(size_t)need];
            m_video_buffer_len = (int)need;
        }
        int pos = 0;
        const size_t cap = (size_t)m_video_buffer_len;
        memcpy_s(m_video_buffer, cap, m_avc_annexb.data(), m_avc_annexb.size());
        pos += (int)m_avc_annexb.size();
        memcpy_s(m_video_buffer + pos, cap - (size_t)pos, kStartCode, AVC_START_CODE_SIZE);
        pos += AVC_START_CODE_SIZE;
        if (remain > 0) memcpy_s(m_video_buffer + pos, cap - (size_t)pos, nal.data, (size_t)remain);
        pos += remain;
        m_video_cur_buffer_len = pos;
        m_video_nal_total = (int)need;
        m_video_pending_codec = 7;
        m_video_timestamp = timestamp;
        return RTMP_DEMUX_NEED_MORE_DATA;
    }
}

int RtmpMediaCodec::avc_continue(char *data, int size, unsigned long timestamp)
{
    if (m_video_buffer == nullptr || m_video_cur_buffer_len >= m_video_buffer_len ||
        m_video_nal_total > m_video_buffer_len) {
        TOLM_LOG_WARN(m_log_handle, "video_avc_demux error, m_video_cur_buffer_len:%d, avc_extra_annexb_size:%d, "
                      "m_video_buffer_len:%d",
                      m_video_cur_buffer_len, (int)m_avc_annexb.size(), m_video_buffer_len);
        m_video_cur_buffer_len = 0;
        m_video_nal_total = 0;
        return -1;
    }
    const int need = m_video_nal_total - m_video_cur_buffer_len;
    const int take = need < size ? need : size;
    memcpy_s(m_video_buffer + m_video_cur_buffer_len, (size_t)(m_video_buffer_len - m_video_cur_buffer_len), data,
             (size_t)take);
    m_video_cur_buffer_len += take;
    if (take < need) return 0;

    // The NAL unit is complete: consumed.
    m_video_cur_buffer_len = 0;
    m_video_nal_total = 0;
    const int left = size - take;
    if (left <= 0) return 0;
    std::string dump;
    char tmp[16];
    for (int i = 0; i < left && i < LEFT_DUMP_MAX; ++i) {
        snprintf_s(tmp, sizeof(tmp), sizeof(tmp) - 1, "%2x, ", (unsigned char)data[take + i]);
        dump += tmp;
    }
    TOLM_LOG_INFO(m_log_handle, "h264 left data(%d,%llu):%s", left, (unsigned long long)timestamp, dump.c_str());
    return video_avc_demux(data + take, left, timestamp);
}

// ------------------------------------------------------------------ H.265

int RtmpMediaCodec::video_hevc_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(data);
    if (m_video_cur_buffer_len > 0) {
        if (m_video_pending_codec != 13) {
            m_video_cur_buffer_len = 0;
            m_video_nal_total = 0;
        } else if (flv::hevc_message_starts_unit(u, size)) {
            // A new frame: the pending one is complete and consumed.
            m_video_cur_buffer_len = 0;
        } else {
            if ((int64_t)m_video_cur_buffer_len + (int64_t)m_video_seq.size() + size > RTMP_DEMUX_HEVC_BUFFER_SIZE - 1) {
                TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux frame too long, pending:%d, tag:%d",
                               m_video_cur_buffer_len, size);
                m_video_cur_buffer_len = 0;
                return -1;
            }
            memcpy_s(m_video_buffer + m_video_cur_buffer_len, (size_t)(m_video_buffer_len - m_video_cur_buffer_len),
                     data, (size_t)size);
            m_video_cur_buffer_len += size;
            return 0;
        }
    }
    const flv::VideoTagHeader head = flv::read_video_tag_header(u[0]);
    if (head.codec_id != flv::kVideoCodecHevcPrivate) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  only support video h.265/hevc codec. actual=%d, ret=%d",
                       head.codec_id, -1);
        return -1;
    }
    m_video_codec_id = 13;
    flv::HevcPacket packet;
    if (!flv::read_hevc_packet(u, size, &packet)) {
        TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux  decode video avc_packet_type failed. ret=%d", -1);
        return -1;
    }
    const int kind = packet.packet_type;
    if (kind == flv::kHevcParameterSets || kind == flv::kHevcKeyFrame) m_video_frame_type = FRAME_TYPE_I;
    if (kind == flv::kHevcInterFrame) m_video_frame_type = FRAME_TYPE_P;
    m_video_timestamp = timestamp;

    const unsigned char *payload = packet.body;
    const int payload_len = packet.body_size;
    if (kind == flv::kHevcParameterSets) {
        if (!m_metadata_seen) {
            const unsigned char *sps = nullptr;
            int sps_len = 0;
            if (!flv::find_hevc_sps(payload, payload_len, &sps, &sps_len)) {
                TOLM_LOG_INFO(m_log_handle, "hevc find sps error");
                return -1;
            }
            int16_t w = 0;
            int16_t h = 0;
            if (h265_parse_sps(sps, sps_len, &w, &h) == 0) {
                TOLM_LOG_INFO(m_log_handle, "hevc find sps, parse width:%d, height:%d", (int)w, (int)h);
                m_pub_info.VideoInfo.frameRateNum = 2500;
                m_pub_info.VideoInfo.frameRateDen = 100;
                m_pub_info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H265;
                m_pub_info.VideoInfo.width = (uint16_t)w;
                m_pub_info.VideoInfo.height = (uint16_t)h;
                m_width = w;
                m_height = h;
            }
        }
        m_video_seq.assign(payload, payload + payload_len);
        return 0;
    }
    if (kind == flv::kHevcInterFrame || kind == flv::kHevcKeyFrame) {
        if (m_video_seq.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "decode video avc failed, sequence header not found. ret=%d", -2);
            return -2;
        }
        if (!flv::starts_with_start_code(payload, payload_len)) {
            TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux frame without start code, len:%d", payload_len);
            return -1;
        }
        if ((int64_t)payload_len + (int64_t)m_video_seq.size() >= RTMP_DEMUX_HEVC_BUFFER_SIZE) {
            TOLM_LOG_ERROR(m_log_handle, "video_hevc_demux frame too long, len:%d", payload_len);
            return -1;
        }
        if (m_video_buffer == nullptr || m_video_buffer_len < RTMP_DEMUX_HEVC_BUFFER_SIZE) {
            delete[] m_video_buffer;
            m_video_buffer = new char[RTMP_DEMUX_HEVC_BUFFER_SIZE];
            m_video_buffer_len = RTMP_DEMUX_HEVC_BUFFER_SIZE;
        }
        memcpy_s(m_video_buffer, (size_t)m_video_buffer_len, payload, (size_t)payload_len);
        m_video_cur_buffer_len = payload_len;
        m_video_pending_codec = 13;
        return 0;
    }
    return 0;
}

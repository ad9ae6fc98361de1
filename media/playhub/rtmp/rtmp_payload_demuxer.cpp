/*
 * Turns the audio an RTMP publisher sends into talk frames for the device, and passes video and
 * metadata to the flv::PublishDemuxer base, steered by policy(). An audio tag's first byte updates
 * m_info, ensure_transcoder makes a new G711AccTranscoderManager when the source format differs
 * from before, and transcode_and_send wraps the output in Zuq frames for the RtmpTalkSink. The
 * talk target comes from set_talk_info, which drops the transcoder on a change so that the next
 * audio tag builds one for the new target. AAC also needs its sequence header, which is stored and
 * given to every new transcoder.
 */
#include "rtmp_payload_demuxer.h"

#include <cstring>
#include <list>
#include <string>

#include "base/tolm_log.h"
#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"
#include "rtmp/rtmp_metadata.h"
#include "securec.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"

namespace {

// Sample rates of the Zuq sample-rate index 1 to 10.
const int kIndexRates[11] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};

// Index 0 and anything above 10 give 8000 Hz, so the 0 at the head of the table is never returned
// as a rate.
int index_rate(uint32_t index)
{
    if (index >= 1 && index <= 10) return kIndexRates[index];
    return 8000;
}

}  // namespace

// Evaluated as an argument of the base constructor, before any member of this class exists, so it
// must not read object state.
flv::PublishDemuxPolicy RtmpMediaCodec::policy()
{
    flv::PublishDemuxPolicy p;
    // Published video is parsed and checked; only talk audio goes on.
    p.emit_video_frames = false;
    p.need_more_code = RTMP_DEMUX_NEED_MORE_DATA;
    p.need_more_log_level = TOLM_LOG_LEVEL_ERROR;
    p.max_avc_nalu_size = RTMP_DEMUX_MAX_NAL_SIZE;
    p.limit_every_nalu = false;
    p.nalu_too_long_text = "video_avc_demux NALU size %lld above %d, ret=%d";
    p.left_dump_separated = true;
    p.keep_avc_record_before_parse = false;
    p.pps_length_zero_text = " decode video avc sequenc header pps size failed. ret=%d";
    p.avc_prefix_limit = 0;
    p.collected_counts_prefix = true;
    p.log_parsed_picture_size = true;
    p.avc_size_even_if_unparsed = true;
    p.hevc_info_only_if_parsed = true;
    p.sps_sets_frame_rate = false;
    // The frame and its parameter sets stay below the buffer's capacity.
    p.hevc_frame_limit = RTMP_DEMUX_HEVC_BUFFER_SIZE - 1;
    p.hevc_parameter_set_limit = 0;
    p.hevc_keep_parameter_sets_without_sps = false;
    p.hevc_sps_error_log_level = TOLM_LOG_LEVEL_INFO;
    p.hevc_codec_sets_encode_info = false;
    p.hevc_no_start_code_text = "video_hevc_demux frame without start code, len:%d";
    p.null_metadata_result = -1;
    p.metadata_truncates_rates = true;
    p.metadata_drops_parameter_sets = true;
    return p;
}

RtmpMediaCodec::RtmpMediaCodec(RtmpTalkSink *conn, int log_handle)
    : flv::PublishDemuxer(policy(), log_handle), m_conn(conn)
{
    // Zeroed before the first refresh_talk_info, which ORs its flag into infoType and would
    // otherwise keep stray bits.
    memset_s(&m_talk_info, sizeof(m_talk_info), 0, sizeof(m_talk_info));
    refresh_talk_info();
    // Sized once here; its size is the capacity given to the transcoder and the bound checked when
    // the output is cut into frames.
    m_talk_out.resize(RTMP_DEMUX_TALK_BUFFER_SIZE);
}

// Frees the transcoder alone; m_conn is not owned and has to stay valid for as long as audio is
// fed in.
RtmpMediaCodec::~RtmpMediaCodec()
{
    delete m_transcoder;
    m_transcoder = nullptr;
}

int RtmpMediaCodec::get_sample_rate_index(int sample_rate) { return sample_rate_index(sample_rate); }

int RtmpMediaCodec::get_pending_video_bytes() const
{
    // An H.264 unit is counted with the prefix area in front of it.
    if (m_collected > 0 && m_collect_codec == flv::kVideoCodecAvc) return m_prefix_area + m_collected;
    return m_collected;
}

// A snapshot of the source format for ensure_transcoder to compare against. The rate is the Zuq
// index, not Hz.
RtmpMediaCodec::AudioState RtmpMediaCodec::audio_state() const
{
    return AudioState{(int)m_info.AudioInfo.channelNum, m_info.AudioInfo.codecType, m_info.AudioInfo.sampleRate};
}

// Rebuilds the description that goes out with each talk frame, so it has to run after any change
// of the target. Units change on the way: the rate in Hz becomes an index and the width in bits
// becomes bytes, 16 giving 2.
void RtmpMediaCodec::refresh_talk_info()
{
    m_talk_info.infoType |= ZUQ_INFO_AUDIO;
    m_talk_info.AudioInfo.codecType = (uint32_t)m_talk_codec;
    m_talk_info.AudioInfo.channelNum = (uint32_t)m_talk_channels;
    m_talk_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_talk_sample_rate);
    m_talk_info.AudioInfo.bitWidth = (uint32_t)(m_talk_bit_width / 8);
}

// A value of zero or less keeps the current setting, and the fourth argument is ignored.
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
    // Eight bits per sample, as G.711 has: 8000 Hz gives 64000 bit/s.
    m_talk_bit_rate = rate * 8;
    refresh_talk_info();
    return 0;
}

// Translates the tag's first byte into Zuq terms. For example 0xAF is format 10, rate code 3, 16
// bit, stereo: codecType 4, sampleRate index 9 (44100 Hz), bitWidth 2 (bytes) and channelNum 2.
void RtmpMediaCodec::read_audio_header(uint8_t b, bool aac)
{
    const flv::AudioTagHeader head = flv::read_audio_tag_header(b);
    const int format = head.sound_format;
    m_sound_format = format;
    m_info.AudioInfo.channelNum = head.stereo ? 2 : 1;
    m_info.AudioInfo.bitWidth = head.sample_16bit ? 2 : 1;
    if ((uint32_t)format != m_info.AudioInfo.codecType) {
        if (format == flv::kSoundFormatG711A) {
            m_info.AudioInfo.codecType = 1;
        } else if (format == flv::kSoundFormatG711U) {
            m_info.AudioInfo.codecType = 2;
        } else if (format == flv::kSoundFormatAac) {
            m_info.AudioInfo.codecType = 4;
        } else if (!aac || format == flv::kSoundFormatAdpcm) {
            m_info.AudioInfo.codecType = 3;
        }
    }
    if (aac) {
        static const uint32_t kRateIndex[4] = {1, 3, 6, 9};
        m_info.AudioInfo.sampleRate = kRateIndex[head.sound_rate];
    } else if (!m_metadata_seen) {
        // Index 2 is 8000 Hz, a rate the tag's two rate bits cannot express. Once metadata has
        // been seen, the rate it set is left in place.
        m_info.AudioInfo.sampleRate = 2;
    }
}

// `before` must be taken ahead of read_audio_header, or a format change would go unnoticed.
// `force` covers what the three compared fields do not show, such as other AAC config bytes. A new
// transcoder knows no AAC config, so the AAC callers hand it over right afterwards.
void RtmpMediaCodec::ensure_transcoder(const AudioState &before, int src_sample_rate, bool force)
{
    const AudioState now = audio_state();
    if (m_transcoder != nullptr && !force && now.channels == before.channels && now.codec == before.codec &&
        now.rate_index == before.rate_index) {
        return;
    }
    delete m_transcoder;
    m_transcoder = new G711AccTranscoderManager(m_log_handle);
    const bool aac = m_info.AudioInfo.codecType == ZUQ_AUDIO_CODEC_AAC;
    // For AAC the count comes from the sequence header, because read_audio_header overwrites
    // channelNum with the stereo bit on every tag.
    const int src_channels = aac ? m_aac_channels : (int)m_info.AudioInfo.channelNum;
    m_transcoder->init_transcode((int)m_info.AudioInfo.codecType, src_sample_rate, src_channels,
                                 (int)m_info.AudioInfo.bitWidth * 8, m_talk_codec, m_talk_bit_rate,
                                 m_talk_sample_rate, m_talk_channels);
    refresh_talk_info();
}

// One input may yield several output frames, packed back to back in m_talk_out with their lengths
// in `sizes`: lengths 160 and 160 start at offsets 0 and 160. A negative transcoder result is
// returned unchanged.
int RtmpMediaCodec::transcode_and_send(unsigned char *data, int size, unsigned long timestamp)
{
    if (m_transcoder == nullptr) return -1;
    std::list<int> sizes;
    std::list<long> stamps;
    int ret = m_transcoder->audio_aac_transcode(data, size, (long)timestamp, m_talk_out.data(),
                                                (int)m_talk_out.size(), sizes, stamps);
    if (ret < 0) {
        TOLM_LOG_LIMITED_BY(m_talk_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "m_audio_transcode audio aac failed. ret=%d", ret);
        return ret;
    }
    int off = 0;
    auto ts = stamps.begin();
    for (int sz : sizes) {
        // With fewer stamps than frames, the remaining frames take the input tag's timestamp.
        long stamp = ts != stamps.end() ? *ts : (long)timestamp;
        if (ts != stamps.end()) ++ts;
        // A bad length ends the loop, since the start of every later frame depends on it.
        if (sz <= 0 || off + sz > (int)m_talk_out.size()) break;
        TolmFrameData frame;
        frame.set_encoder_info(m_talk_info);
        // A negative stamp is sent as 0; cast to unsigned it would become a huge time.
        frame.set_frame_info(FRAME_TYPE_A, m_talk_out.data() + off, (uint32_t)sz, 0,
                             stamp < 0 ? 0 : (uint64_t)stamp);
        char *buf = nullptr;
        int len = 0;
        if (frame.encoder(buf, len) && m_conn != nullptr) {
            m_conn->send_to_dev(buf, len, 0, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        }
        // The encoded buffer is released here whether or not it was sent, so the sink cannot hold
        // on to the pointer after send_to_dev returns.
        delete[] buf;
        off += sz;
    }
    return ret;
}

// ------------------------------------------------------------------ audio

int RtmpMediaCodec::audio_aac_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const AudioState before = audio_state();
    read_audio_header((uint8_t)data[0], true);
    AacTag packet;
    if (read_aac_tag(data, size, !m_aac_config.empty(), &packet) != 0) return -1;
    // The transcoder takes its input as writable bytes: the body, in place.
    unsigned char *rest = packet.body;
    const int rest_len = packet.body_size;

    if (packet.packet_type == flv::kAacSequenceHeader) {
        const int object_type = packet.head.object_type;
        const int freq_index = packet.head.frequency_index;
        const int channel_config = packet.head.channel_config;
        if (freq_index > 12 || channel_config == 0) {
            // An explicit frequency or a channel layout of its own is not
            // something a talk publisher sends.
            TOLM_LOG_LIMITED_BY(m_talk_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                " decode audio aac sequence header failed, frequency index %d, channels %d. ret=%d",
                                freq_index, channel_config, -1);
            return -1;
        }
        // Compared before the assign below overwrites the old config. The size test comes first,
        // so memcmp never reads past the stored bytes. An identical header sent again does not
        // force a new transcoder by itself.
        const bool config_changed =
            m_aac_config.size() != (size_t)rest_len || memcmp(m_aac_config.data(), rest, (size_t)rest_len) != 0;
        m_aac_config.assign(rest, rest + rest_len);
        // One below the MPEG-4 object type, as in an ADTS profile: AAC-LC is 2 and is kept as 1.
        m_aac_object = object_type - 1;
        // Config bytes 12 10 (hex), for example, hold object type 2, frequency index 4 and channel
        // configuration 2, which is 44100 Hz stereo.
        m_sample_rate = flv::aac_sample_rate(freq_index);
        m_aac_channels = channel_config;
        // Replaces the tag's stereo bit, which in FLV does not describe the real channel count of
        // AAC.
        m_info.AudioInfo.channelNum = (uint32_t)channel_config;
        m_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_sample_rate);
        ensure_transcoder(before, m_sample_rate, config_changed);
        TOLM_LOG_INFO(m_log_handle, "set_acc_extradata aac_extra_size:%d, aac_extra_data:%x,%x", rest_len, rest[0],
                      rest[1]);
        m_transcoder->set_acc_extradata(m_aac_config.data(), (int)m_aac_config.size());
        return 0;
    }
    if (packet.packet_type == flv::kAacRaw) {
        if (m_transcoder == nullptr) {
            // Dropped when the talk target changed: made again for it.
            ensure_transcoder(before, m_sample_rate, true);
            // Publishers commonly send the sequence header just once, so the stored copy has to
            // stand in for it here.
            m_transcoder->set_acc_extradata(m_aac_config.data(), (int)m_aac_config.size());
        }
        if (rest_len <= 0) return 0;
        return transcode_and_send(rest, rest_len, timestamp);
    }
    return 0;
}

// G.711 tags have no sequence header: one header byte, then samples. Any tag with data can
// therefore create the transcoder.
int RtmpMediaCodec::audio_pcm_demux(char *data, int size, unsigned long timestamp)
{
    if (data == nullptr || size <= 0) return 0;
    const AudioState before = audio_state();
    read_audio_header((uint8_t)data[0], false);
    ensure_transcoder(before, index_rate(m_info.AudioInfo.sampleRate), false);
    const int rest_len = size - 1;
    if (rest_len <= 0) return 0;
    return transcode_and_send(reinterpret_cast<unsigned char *>(data + 1), rest_len, timestamp);
}

// ------------------------------------------------------------------ metadata

int RtmpMediaCodec::metadata_demux(vrx::VrxAmf0Object *metadata)
{
    return demux_metadata(vrx::read_flv_metadata(metadata));
}

void RtmpMediaCodec::read_metadata_audio(const flv::FlvMetadata &md)
{
    // The sample rate in Hz (a value below 1000 taken as kHz), the sample
    // size in bits.
    if (md.audiosamplerate) {
        // 44.1 becomes 44100, while 8000 is taken as it is.
        const double v = *md.audiosamplerate;
        m_sample_rate = flv::metadata_int(v < 1000 ? v * 1000 : v);
    }
    if (md.audiosamplesize) m_sample_size = flv::metadata_int(*md.audiosamplesize);
}

void RtmpMediaCodec::log_video_info(int, int)
{
    TOLM_LOG_INFO(m_log_handle, "video_codec_id:%d, frameRateDen:%d, frameRateNum:%d, width:%d, height:%d",
                  m_video_codec_id, (int)m_info.VideoInfo.frameRateDen, (int)m_info.VideoInfo.frameRateNum, m_width,
                  m_height);
}

// Sizes are accepted in bytes or bits, so 3 and 24 both give 3 bytes; 2, 16 and unknown sizes give
// 2. The width lasts until the next audio tag, whose header byte sets it again, whereas the rate
// stays in force for non-AAC tags.
void RtmpMediaCodec::apply_metadata_audio()
{
    m_info.AudioInfo.sampleRate = (uint32_t)get_sample_rate_index(m_sample_rate);
    switch (m_sample_size) {
    case 1:
    case 8:
        m_info.AudioInfo.bitWidth = 1;
        break;
    case 3:
    case 24:
        m_info.AudioInfo.bitWidth = 3;
        break;
    case 4:
    case 32:
        m_info.AudioInfo.bitWidth = 4;
        break;
    default:
        m_info.AudioInfo.bitWidth = 2;
        break;
    }
}

// ------------------------------------------------------------------ video

void RtmpMediaCodec::log_hevc_overflow(int collected, int more)
{
    TOLM_LOG_LIMITED_BY(m_hevc_drop_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                        "video_hevc_demux frame too long, pending:%d, tag:%d", collected, more);
}

// Shares its rate limiter with log_hevc_overflow, so both kinds of dropped frame count against the
// same log allowance.
void RtmpMediaCodec::log_hevc_frame_too_long(int len)
{
    TOLM_LOG_LIMITED_BY(m_hevc_drop_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                        "video_hevc_demux frame too long, len:%d", len);
}

int RtmpMediaCodec::video_avc_demux(char *data, int size, unsigned long timestamp)
{
    return demux_avc(data, size, (int64_t)timestamp);
}

int RtmpMediaCodec::video_hevc_demux(char *data, int size, unsigned long timestamp)
{
    return demux_hevc(data, size, (int64_t)timestamp);
}

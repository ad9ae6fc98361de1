#include "rtmp_media_muxer.h"

#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "flv/flv_tag_writer.h"
#include "flv/flv_tags.h"
#include "securec.h"
#include "stream/source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

namespace {

constexpr int H264_NAL_SPS = 7;
constexpr int H264_NAL_PPS = 8;

// Largest key-frame prefix written into the warning about a frame without a
// start code.
constexpr int HEX_DUMP_MAX = 1024;

// Sample rates of the Zuq sample-rate index 1 to 10.
const int kIndexRates[11] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};
// FLV SoundRate bits of the same indexes.
const int kIndexSoundRate[11] = {1, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3};

struct SilenceTable {
    unsigned char bytes[RTMP_MUXER_SILENCE_SIZE];
    SilenceTable()
    {
        // The two smallest A-law amplitudes, alternating: silence.
        for (int i = 0; i < RTMP_MUXER_SILENCE_SIZE; ++i) bytes[i] = (i % 2 == 0) ? 0xD5 : 0x55;
    }
};
const SilenceTable kSilence;

void put_be24(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 16);
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)v;
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Length of the Annex-B start code at the start of the data: 4, 3, or 0
// when the data does not begin with one.
int leading_start_code(const unsigned char *d, int len)
{
    if (len >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
    if (len >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
    return 0;
}

// Offset of the next 00 00 01 at or after `from`, or len.
int find_start_code(const unsigned char *d, int len, int from)
{
    int j = from;
    while (j + 2 < len) {
        if (d[j + 2] > 1) {
            j += 3;
        } else if (d[j + 2] == 1 && d[j + 1] == 0 && d[j] == 0) {
            return j;
        } else {
            ++j;
        }
    }
    return len;
}

// "len=N\n" and the bytes as "%x, ", sixteen to a line.
std::string hex_dump(const unsigned char *d, int len)
{
    int n = len < HEX_DUMP_MAX ? len : HEX_DUMP_MAX;
    std::string out;
    char tmp[32];
    snprintf_s(tmp, sizeof(tmp), sizeof(tmp) - 1, "len=%d\n", n);
    out += tmp;
    for (int i = 0; i < n; ++i) {
        snprintf_s(tmp, sizeof(tmp), sizeof(tmp) - 1, "%x, ", d[i]);
        out += tmp;
        if ((i + 1) % 16 == 0) out += "\n";
    }
    return out;
}

// One ADTS header at d; false when it is not one (or not of layer 0) or the
// frame it announces is not all there.  Channel configuration 0 is taken
// as written.
bool parse_adts(const unsigned char *d, int len, mpeg4_adts_header_t *a)
{
    if (len < 7 || mpeg4_aac_adts_header_load(d, (size_t)len, a) < 0 || a->layer != 0) return false;
    if (a->sampling_frequency_index > 12) return false;
    if (a->frame_length < a->header_length || a->frame_length > len) return false;
    return true;
}

int mpeg4_index_of(int rate)
{
    const int index = rate > 0 ? mpeg4_aac_audio_frequency_from((uint32_t)rate) : -1;
    return index >= 0 ? index : 11;  // 8000
}

// The 2-byte AudioSpecificConfig of an object type, frequency index and
// channel configuration.
std::vector<unsigned char> audio_specific_config(int object_type, int freq_index, int channel_config)
{
    mpeg4_aac_t aac{};
    aac.profile = (uint8_t)object_type;
    aac.sampling_frequency_index = (uint8_t)freq_index;
    aac.channel_configuration = (uint8_t)channel_config;
    std::vector<unsigned char> config(2);
    if (mpeg4_aac_audio_specific_config_save(&aac, config.data(), config.size()) != 2) config.clear();
    return config;
}

// The first SPS and the first PPS of an access unit, stored in the record.
struct FirstSets {
    mpeg4_avc_t *avc;
    bool sps = false;
    bool pps = false;
    bool failed = false;
};

int keep_first_sets(void *param, const uint8_t *nalu, size_t bytes)
{
    auto *f = (FirstSets *)param;
    const int type = nalu[0] & 0x1F;
    bool &seen = type == H264_NAL_SPS ? f->sps : f->pps;
    if ((type == H264_NAL_SPS || type == H264_NAL_PPS) && !seen) {
        seen = true;
        if (h264_update_avc(f->avc, nalu, bytes) != type) f->failed = true;
    }
    return f->failed || (f->sps && f->pps) ? 1 : 0;
}

int zuq_index_of(int rate)
{
    for (int i = 1; i <= 10; ++i) {
        if (kIndexRates[i] == rate) return i;
    }
    return 2;
}

}  // namespace

// ------------------------------------------------------------------ clock

TolmClock::TolmClock() { m_base = now_ms(); }

uint32_t TolmClock::now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

uint32_t TolmClock::GetTimestamp(bool reset)
{
    uint32_t now = reading();
    if (reset) {
        m_base = now;
        return 0;
    }
    return now - m_base;
}

// ------------------------------------------------------------------ muxer

RtmpMediaMuxer::RtmpMediaMuxer(Source *source, int log_handle) : m_source(source), m_log_handle(log_handle)
{
    m_clock.GetTimestamp(true);
    m_nals.reserve(16);
    m_spans.reserve(40);
}

RtmpMediaMuxer::~RtmpMediaMuxer()
{
    delete m_cached_header;
    m_cached_header = nullptr;
}

const unsigned char *RtmpMediaMuxer::silence_table() { return kSilence.bytes; }

void RtmpMediaMuxer::reset_clock()
{
    m_last_video_time = 0;
    m_last_audio_time = 0;
    m_key_frames_since_reset = 0;
    m_silent_mode = true;
    m_media_base_set = false;
    m_media_base = 0;
    m_live_base_set = false;
    m_video_sent = false;
    m_audio_sent = false;
    m_seeks_unanswered = 0;
    m_clock.GetTimestamp(true);
}

void RtmpMediaMuxer::rtmp_media_muxer_clear()
{
    delete m_cached_header;
    m_cached_header = nullptr;
    m_avc_header_body.clear();
    m_aac_config.clear();
    m_last_key_frame_time = 0;
    m_first_key_frame_device_time = 0;
    m_first_key_frame_seen = false;
    m_vod_file_duration = 0;
}

void RtmpMediaMuxer::set_vod_file_duration(int duration_ms)
{
    m_vod_file_duration = duration_ms > 0 ? (uint32_t)duration_ms : 0;
}

void RtmpMediaMuxer::get_media_info(RtmpMuxerMediaInfo *info) const
{
    if (info == nullptr) return;
    info->video_codec_id = (int)m_video_codec_id;
    info->width = (int)m_width;
    info->height = (int)m_height;
    info->frame_rate = m_frame_rate;
    info->audio_sound_format = m_audio_sound_format;
    info->audio_sample_rate = m_audio_sample_rate;
    info->audio_channels = m_audio_channels;
    info->audio_bit_width = m_audio_bit_width;
    info->vod_file_duration = (int)m_vod_file_duration;
}

OstnetSharedPtrMessage *RtmpMediaMuxer::get_cache_sps_pps()
{
    if (m_cached_header == nullptr) return nullptr;
    return m_cached_header->copy();
}

uint32_t RtmpMediaMuxer::next_timestamp(uint32_t t, bool video)
{
    bool &sent = video ? m_video_sent : m_audio_sent;
    uint32_t &last = video ? m_last_video_sent : m_last_audio_sent;
    // Frames that arrive together (a burst after a network stall, a
    // download) would share a millisecond; players and recorders want
    // every track's timestamps to rise.
    if (sent && (int32_t)(t - last) <= 0) t = last + 1;
    sent = true;
    last = t;
    return t;
}

bool RtmpMediaMuxer::is_recording() const
{
    return m_source != nullptr && play_mode_is_recording(m_source->play_mode());
}

void RtmpMediaMuxer::seeked()
{
    // The frames of the new position may lie before the last ones sent (a
    // seek back): their times count from the same first frame, and only
    // the rise within a track is checked again from here on.
    m_video_sent = false;
    m_audio_sent = false;
}

void RtmpMediaMuxer::seek_asked()
{
    ++m_seeks_unanswered;
    m_seek_asked_at = m_clock.GetTimestamp(false);
}

void RtmpMediaMuxer::seek_answered()
{
    // An answer nobody waits for (a seek already given up on) changes nothing.
    if (m_seeks_unanswered == 0) return;
    if (--m_seeks_unanswered > 0) return;
    // Everything from here on is of the new position, whose times may lie
    // before those of the frames dropped or sent before the seek.
    seeked();
}

bool RtmpMediaMuxer::awaits_seek_answer()
{
    if (m_seeks_unanswered == 0) return false;
    if (m_clock.GetTimestamp(false) - m_seek_asked_at < RTMP_MUXER_SEEK_ANSWER_WAIT_MS) return true;
    TOLM_LOG_WARN(m_log_handle, "no answer to %u seek(s) in %u ms, frames are muxed again", m_seeks_unanswered,
                  RTMP_MUXER_SEEK_ANSWER_WAIT_MS);
    m_seeks_unanswered = 0;
    seeked();
    return false;
}

bool RtmpMediaMuxer::media_origin(uint64_t *ms) const
{
    if (!m_media_base_set || ms == nullptr) return false;
    *ms = m_media_base;
    return true;
}

bool RtmpMediaMuxer::is_live() const { return m_source != nullptr && m_source->play_mode() == PlayMode::live; }

uint32_t RtmpMediaMuxer::media_time(uint64_t frame_timestamp)
{
    if (is_live()) return live_time(frame_timestamp);
    if (!is_recording()) return m_clock.GetTimestamp(false);
    uint64_t ts = frame_timestamp & 0x00FFFFFFFFFFFFFFull;
    if (!m_media_base_set) {
        m_media_base_set = true;
        m_media_base = ts;
    }
    // A frame stamped before the first one (audio a little ahead of the
    // first key frame) starts at 0 rather than wrapping.
    if (ts < m_media_base) return 0;
    // A recording or a download goes out with its frames' own times,
    // counted from its first frame: the player sees the pictures as far
    // apart as they were recorded, however the playback service paces or
    // bunches them, and after a seek the times stand for the position in
    // the recording (players drop frames stamped before the position they
    // asked for).  Only this count has to fit 32 bits, never a frame's
    // absolute time (a recording's frames carry Unix milliseconds).
    const uint64_t rel = ts - m_media_base;
    if (rel > 0xFFFFFFFEull) {
        TOLM_LOG_ERROR(m_log_handle, "pack rtmp video, but tm more than uint32, %lld", (long long)rel);
    }
    return (uint32_t)rel;
}

uint32_t RtmpMediaMuxer::live_time(uint64_t frame_timestamp)
{
    const int64_t ts = (int64_t)(frame_timestamp & 0x00FFFFFFFFFFFFFFull);
    const uint32_t now = m_clock.GetTimestamp(false);
    if (!m_live_base_set) {
        // The first frame goes out at the muxer clock's reading (time since
        // the device side came), the next ones by their own clock.
        m_live_base_set = true;
        m_live_offset = (int64_t)now - ts;
        m_live_high_in = ts;
        m_live_high_arrival = now;
    } else {
        const int64_t step = ts - m_live_last_in;
        const int64_t last_out = m_live_last_in + m_live_offset;
        const int64_t gap = (int64_t)(uint32_t)(now - m_live_last_arrival);
        if (step < -RTMP_MUXER_LIVE_BACK_JUMP_MS || step > RTMP_MUXER_LIVE_FORWARD_JUMP_MS) {
            // The device's clock jumped (a restart, a wrap): go on from the
            // last frame's time by the time that passed here meanwhile.
            m_live_offset = last_out + (gap > 0 ? gap : 1) - ts;
            m_live_high_in = ts;
            m_live_high_arrival = now;
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 10000,
                             "live frame clock jumped by %lld ms, timestamps go on from %lld",
                             (long long)step, (long long)(ts + m_live_offset));
        } else if (ts > m_live_high_in) {
            m_live_high_in = ts;
            m_live_high_arrival = now;
        } else if ((uint32_t)(now - m_live_high_arrival) > RTMP_MUXER_LIVE_STILL_CLOCK_MS) {
            // Frames keep coming but their clock stands still (a device that
            // stamps nothing): they go out by their arrival until it moves.
            m_live_offset = last_out + gap - ts;
        }
    }
    m_live_last_in = ts;
    m_live_last_arrival = now;
    const int64_t out = ts + m_live_offset;
    return out > 0 ? (uint32_t)out : 0;
}

int RtmpMediaMuxer::get_audio_flv_header(int audio_codec, int sample_rate_index, int bit_width_index, int channels)
{
    int sound_format;
    switch (audio_codec) {
    case 2:
        sound_format = flv::kSoundFormatG711U;
        break;
    case 3:
        // 16-bit linear PCM, little-endian.
        sound_format = flv::kSoundFormatPcmLe;
        break;
    case 4:
        sound_format = flv::kSoundFormatAac;
        break;
    default:
        sound_format = flv::kSoundFormatG711A;
        break;
    }
    m_audio_sound_format = sound_format;

    int sound_rate = 1;
    if (sample_rate_index >= 1 && sample_rate_index <= 10) {
        m_audio_sample_rate = kIndexRates[sample_rate_index];
        sound_rate = kIndexSoundRate[sample_rate_index];
    }

    bool sample_16bit = true;
    if (bit_width_index >= 1 && bit_width_index <= 4) {
        m_audio_bit_width = bit_width_index;
        sample_16bit = bit_width_index != 1;
    }

    bool stereo = false;
    if (channels == 2) {
        m_audio_channels = 2;
        stereo = true;
    } else if (channels == 1) {
        m_audio_channels = 1;
    }
    return flv::audio_tag_header_byte({sound_format, sound_rate, sample_16bit, stereo});
}

int RtmpMediaMuxer::get_audio_sample_rate(const TolmFrameData &frame)
{
    uint32_t index = frame.get_encoder_info().AudioInfo.sampleRate;
    if (index >= 1 && index <= 10) return kIndexRates[index];
    return 8000;
}

int RtmpMediaMuxer::get_audio_bit_width(const TolmFrameData &frame)
{
    uint32_t bw = frame.get_encoder_info().AudioInfo.bitWidth;
    if (bw >= 1 && bw <= 4) return (int)bw;
    return 2;
}

int RtmpMediaMuxer::get_audio_channels(const TolmFrameData &frame)
{
    return frame.get_encoder_info().AudioInfo.channelNum == 2 ? 2 : 1;
}

int RtmpMediaMuxer::generate_chunk_header(unsigned char *out, vrx::VrxMessageHeader *header)
{
    uint32_t ts = (uint32_t)header->timestamp;
    bool extended = ts >= RTMP_MUXER_EXTENDED_TIMESTAMP;
    out[0] = (unsigned char)(header->perfer_cid & 0x3F);
    put_be24(out + 1, extended ? RTMP_MUXER_EXTENDED_TIMESTAMP : ts);
    put_be24(out + 4, (uint32_t)header->payload_length);
    out[7] = header->message_type;
    uint32_t sid = (uint32_t)header->stream_id;
    out[8] = (unsigned char)sid;
    out[9] = (unsigned char)(sid >> 8);
    out[10] = (unsigned char)(sid >> 16);
    out[11] = (unsigned char)(sid >> 24);
    if (!extended) return 12;
    put_be32(out + 12, ts);
    return 16;
}

int RtmpMediaMuxer::emit_message(vrx::VrxMessageHeader &header, const std::vector<Span> &spans,
                                 OstnetSharedPtrMessage *out, int &count)
{
    const int body = header.payload_length;
    const int chunks = body <= 0 ? 1 : (body + RTMP_OUT_CHUNK_SIZE - 1) / RTMP_OUT_CHUNK_SIZE;
    if (count < 0 || count + chunks > RTMP_MUXER_MAX_MESSAGES) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "pack media data, more than %d, len=%d",
                         RTMP_MUXER_MAX_MESSAGES, body);
        count = 0;
        return -1;
    }
    const uint32_t ts = (uint32_t)header.timestamp;
    const bool extended = ts >= RTMP_MUXER_EXTENDED_TIMESTAMP;

    size_t span = 0;
    int span_off = 0;
    int written = 0;
    for (int c = 0; c < chunks; ++c) {
        int n = body - written;
        if (n > RTMP_OUT_CHUNK_SIZE) n = RTMP_OUT_CHUNK_SIZE;
        if (n < 0) n = 0;
        int hs = c == 0 ? (extended ? 16 : 12) : (extended ? 5 : 1);
        char *buf = new char[hs + n];
        unsigned char *ubuf = reinterpret_cast<unsigned char *>(buf);
        if (c == 0) {
            generate_chunk_header(ubuf, &header);
        } else {
            ubuf[0] = (unsigned char)((header.perfer_cid & 0x3F) | 0xC0);
            if (extended) put_be32(ubuf + 1, ts);
        }
        // Gather the next n body bytes from the spans.
        int filled = 0;
        while (filled < n && span < spans.size()) {
            int avail = spans[span].len - span_off;
            int take = avail < n - filled ? avail : n - filled;
            if (take > 0) {
                memcpy_s(ubuf + hs + filled, (size_t)(n - filled), spans[span].data + span_off, (size_t)take);
                filled += take;
                span_off += take;
            }
            if (span_off >= spans[span].len) {
                ++span;
                span_off = 0;
            }
        }
        if (filled < n) memset_s(ubuf + hs + filled, (size_t)(n - filled), 0, (size_t)(n - filled));
        if (out[count].create(buf, hs + n) != 0) {
            delete[] buf;
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "pack media data, output message %d already used", count);
            count = 0;
            return -1;
        }
        out[count].set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        ++count;
        written += n;
    }
    return 0;
}

int RtmpMediaMuxer::tolm_to_rtmp_msg(OstnetSharedPtrMessage &msg, OstnetSharedPtrMessage *out, int &count,
                                     bool is_key_frame)
{
    const char *data = msg.data();
    const int len = msg.data_len();
    TolmMessageHeader header;
    if (data == nullptr || out == nullptr || !TolmMessage::decode_header(data, len, &header)) {
        TOLM_LOG_INFO(m_log_handle, "rtmp decoder tolm message failed.");
        return -1;
    }
    if (header.nMsgType != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        TOLM_LOG_INFO(m_log_handle, "rtmp recv tolm msg(type:%d), ignore.", (int)header.nMsgType);
        return -1;
    }
    TolmFrameData frame;
    if (!frame.decoder(data, len)) {
        TOLM_LOG_ERROR(m_log_handle, "frame decloder error, ret:%d", -1);
        return -1;
    }
    return mux_decoded(frame, out, count, is_key_frame);
}

int RtmpMediaMuxer::mux_decoded(const TolmFrameData &frame, OstnetSharedPtrMessage *out, int &count,
                                bool is_key_frame)
{
    if (out == nullptr) return -1;
    if (is_key_frame) {
        uint32_t codec = frame.get_encoder_info().VideoInfo.codecType;
        if (codec != ZUQ_VIDEO_CODEC_H264) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "tolm_to_rtmp_msg codec not support, codec:%u", codec);
            count = 0;
            return -1;
        }
    } else if (m_video_codec_id == 0) {
        // Every frame before the first key frame of a normal stream lands
        // here, so this is no error.
        TOLM_LOG_DEBUG(m_log_handle, "tolm_to_rtmp_msg waiting for I-frame!");
        return -1;
    }

    int ret;
    if (!is_key_frame && frame.get_frame_type() == FRAME_TYPE_A) {
        ret = mux_audio(frame, out, count);
    } else {
        ret = mux_video(frame, is_key_frame, out, count);
    }
    if (ret != 0) return ret;

    // Silence while the stream carries no audio: one silent frame behind a
    // muxed frame, from the second key frame on, no more often than the
    // last real audio frame lasted.
    if (m_silent_mode && m_key_frames_since_reset > 1) {
        uint32_t now = media_time(frame.get_frame_info().timestamp);
        uint32_t since = now - m_last_audio_time;
        if ((double)since >= m_audio_frame_duration && count < RTMP_MUXER_MAX_MESSAGES) {
            m_last_audio_time = now;
            insert_silent_audio_frame(kSilence.bytes, RTMP_MUXER_SILENCE_SIZE, out, count);
        }
    }
    return 0;
}

int RtmpMediaMuxer::mux_video(const TolmFrameData &frame, bool is_key_frame, OstnetSharedPtrMessage *out, int &count)
{
    const ZuqFrameInfo &fi = frame.get_frame_info();
    const unsigned char *d = fi.pData;
    const int len = (int)fi.frameLen;

    // The NAL units behind 3- and 4-byte start codes.  A NAL unit ends
    // where the next start code begins; the zero bytes in front of a
    // start code are not part of the unit before it.
    m_nals.clear();
    int sc = d != nullptr ? leading_start_code(d, len) : 0;
    if (sc == 0) {
        if (is_key_frame) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "tolm_to_rtmp_msg, find 1 failed");
        } else {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "tolm_to_rtmp_msg, unknown media data start code, len=%d", len);
        }
        return -1;
    }
    int pos = sc;
    while (pos < len) {
        int next = find_start_code(d, len, pos);
        int end = next;
        while (end > pos && d[end - 1] == 0) --end;
        if (end > pos) m_nals.push_back(Nal{d + pos, end - pos, d[pos] & 0x1F});
        pos = next + 3;
    }

    if (is_key_frame) {
        if (m_nals.size() < 2) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "tolm_to_rtmp_msg, find 1 failed");
            return -1;
        }
        size_t pictures = 0;
        for (const Nal &n : m_nals) {
            if (n.type != H264_NAL_SPS && n.type != H264_NAL_PPS) ++pictures;
        }
        if (pictures == 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "v, find 2 failed");
            return -1;
        }

        const ZuqVideoInfo &vi = frame.get_encoder_info().VideoInfo;
        m_video_codec_id = 7;
        if (vi.frameRateDen != 0) m_frame_rate = (int32_t)(vi.frameRateNum / vi.frameRateDen);
        m_width = vi.width;
        m_height = vi.height;
        if (!m_first_key_frame_seen) {
            m_first_key_frame_seen = true;
            m_first_key_frame_device_time = fi.timestamp & 0x00FFFFFFFFFFFFFFull;
            TOLM_LOG_INFO(m_log_handle, "recv first iframe bytes: %u, fps:%d", fi.frameLen, m_frame_rate);
        }
        // An AAC stream keeps the rate of its own configuration.
        if (m_aac_config.empty()) m_audio_sample_rate = get_audio_sample_rate(frame);

        uint32_t t = media_time(fi.timestamp);
        ++m_key_frames_since_reset;
        if (m_last_video_time == 0) {
            m_last_video_time = t;
            m_last_audio_time = t;
        }
        if (m_key_frames_since_reset == 2 && m_silent_mode) {
            m_last_audio_time = m_last_video_time;
        } else if (!m_silent_mode && m_audio_sound_format == flv::kSoundFormatG711A &&
                   (int32_t)(m_last_video_time - m_last_audio_time) > 1000) {
            // Real A-law audio stopped: fill in silence again.  Silence of
            // another codec than the stream's would switch the player's
            // audio decoder in the middle of the track, so other audio is
            // left to its gaps.
            m_silent_mode = true;
            m_last_audio_time = m_last_video_time;
        }
        m_last_key_frame_time = next_timestamp(t, true);
        // A key frame whose parameter sets cannot be cut keeps the previous
        // header; the frame itself goes out all the same.
        pack_rtmp_media_header(const_cast<unsigned char *>(d), len);
    } else {
        if (m_nals.empty()) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "tolm_to_rtmp_msg, frame without NAL unit, len=%d", len);
            return -1;
        }
    }

    uint32_t t = (uint32_t)m_last_key_frame_time;
    if (!is_key_frame) {
        t = media_time(fi.timestamp);
        m_last_video_time = t;
        t = next_timestamp(t, true);
    }

    // Body: frame type and codec, AVC NALU packet, composition time 0, then
    // every NAL unit behind its 4-byte length.  The parameter sets of a key
    // frame travel in the sequence header instead.
    unsigned char head[flv::kAvcTagHeaderSize];
    flv::write_video_tag_header(head, is_key_frame ? flv::kFrameTypeKey : flv::kFrameTypeInter, flv::kVideoCodecAvc,
                                flv::kAvcNalu, 0);
    m_prefixes.assign(m_nals.size() * 4, 0);
    m_spans.clear();
    m_spans.push_back(Span{head, flv::kAvcTagHeaderSize});
    int64_t body = flv::kAvcTagHeaderSize;
    for (size_t i = 0; i < m_nals.size(); ++i) {
        const Nal &n = m_nals[i];
        if (is_key_frame && (n.type == H264_NAL_SPS || n.type == H264_NAL_PPS)) continue;
        put_be32(&m_prefixes[i * 4], (uint32_t)n.len);
        m_spans.push_back(Span{&m_prefixes[i * 4], 4});
        m_spans.push_back(Span{n.data, n.len});
        body += 4 + n.len;
    }
    if (body > 0xFFFFFF) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "pack media data, more than %d, len=%lld", RTMP_MUXER_MAX_MESSAGES, (long long)body);
        count = 0;
        return -1;
    }
    vrx::VrxMessageHeader h;
    h.initialize_video((int)body, t, 1);
    return emit_message(h, m_spans, out, count);
}

int RtmpMediaMuxer::make_aac_sequence_header(OstnetSharedPtrMessage *out, int &count, uint32_t timestamp)
{
    unsigned char head[flv::kAacTagHeaderSize];
    flv::write_aac_tag_header(head,
                              (unsigned char)get_audio_flv_header(4, zuq_index_of(m_audio_sample_rate),
                                                                  m_audio_bit_width, m_audio_channels),
                              flv::kAacSequenceHeader);
    m_spans.clear();
    m_spans.push_back(Span{head, flv::kAacTagHeaderSize});
    m_spans.push_back(Span{m_aac_config.data(), (int)m_aac_config.size()});
    vrx::VrxMessageHeader h;
    h.initialize_audio(flv::kAacTagHeaderSize + (int)m_aac_config.size(), timestamp, 1);
    return emit_message(h, m_spans, out, count);
}

int RtmpMediaMuxer::mux_audio(const TolmFrameData &frame, OstnetSharedPtrMessage *out, int &count)
{
    const ZuqFrameInfo &fi = frame.get_frame_info();
    const ZuqAudioInfo &ai = frame.get_encoder_info().AudioInfo;
    const unsigned char *d = fi.pData;
    const int len = (int)fi.frameLen;
    if (d == nullptr || len <= 0) return -1;

    const uint32_t t = media_time(fi.timestamp);
    m_last_audio_time = t;
    m_silent_mode = false;

    const int codec = (int)ai.codecType;
    const int rate_index = (int)ai.sampleRate;
    const int bit_width = (int)ai.bitWidth;
    const int channels = (int)ai.channelNum;

    if (codec != (int)ZUQ_AUDIO_CODEC_AAC) {
        unsigned char head[1];
        head[0] = (unsigned char)get_audio_flv_header(codec, rate_index, bit_width, channels);
        int rate = m_audio_sample_rate > 0 ? m_audio_sample_rate : 8000;
        m_audio_frame_duration = 320.0 * 1000.0 / rate;
        m_spans.clear();
        m_spans.push_back(Span{head, 1});
        m_spans.push_back(Span{d, len});
        vrx::VrxMessageHeader h;
        h.initialize_audio(len + 1, next_timestamp(t, false), 1);
        return emit_message(h, m_spans, out, count);
    }

    // AAC: the tag carries raw AAC; ADTS headers are taken off and their
    // configuration becomes the AAC sequence header.  A frame may hold
    // several ADTS frames, each of which becomes its own tag.
    int pos = 0;
    int frames = 0;
    while (pos < len) {
        const unsigned char *raw = d + pos;
        int raw_len = len - pos;
        std::vector<unsigned char> config;
        int rate;
        int ch;
        mpeg4_adts_header_t a;
        if (parse_adts(d + pos, len - pos, &a)) {
            raw = d + pos + a.header_length;
            raw_len = a.frame_length - a.header_length;
            pos += a.frame_length;
            rate = flv::aac_sample_rate(a.sampling_frequency_index);
            ch = a.channel_configuration;
            config = audio_specific_config(a.profile + 1, a.sampling_frequency_index, a.channel_configuration);
        } else if (frames == 0) {
            // Raw AAC without ADTS: AAC LC as the frame's audio information
            // describes it.
            pos = len;
            rate = get_audio_sample_rate(frame);
            ch = get_audio_channels(frame);
            config = audio_specific_config(2, mpeg4_index_of(rate), ch & 0x0F);
        } else {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "aac frame with %d bytes of garbage behind its adts frames", len - pos);
            break;
        }
        if (raw_len <= 0) continue;

        m_audio_sample_rate = rate;
        m_audio_channels = ch == 2 ? 2 : 1;
        const uint32_t ts = next_timestamp(t + (uint32_t)(frames * 1024.0 * 1000.0 / rate), false);
        if (config != m_aac_config) {
            // A new configuration: the players get it before the frame, and
            // later players with the cached headers.
            m_aac_config = config;
            rebuild_cached_header();
            if (make_aac_sequence_header(out, count, ts) != 0) return -1;
        }
        unsigned char head[flv::kAacTagHeaderSize];
        flv::write_aac_tag_header(
            head, (unsigned char)get_audio_flv_header(4, zuq_index_of(rate), bit_width, m_audio_channels), flv::kAacRaw);
        m_audio_sample_rate = rate;
        m_audio_frame_duration = 1024.0 * 1000.0 / rate;
        m_spans.clear();
        m_spans.push_back(Span{head, flv::kAacTagHeaderSize});
        m_spans.push_back(Span{raw, raw_len});
        vrx::VrxMessageHeader h;
        h.initialize_audio(raw_len + flv::kAacTagHeaderSize, ts, 1);
        if (emit_message(h, m_spans, out, count) != 0) return -1;
        ++frames;
    }
    return frames > 0 ? 0 : -1;
}

int RtmpMediaMuxer::insert_silent_audio_frame(const unsigned char *data, unsigned int len,
                                              OstnetSharedPtrMessage *out, int &count)
{
    if (data == nullptr || out == nullptr || count < 0 || count >= RTMP_MUXER_MAX_MESSAGES) return -1;
    if (len > (unsigned int)RTMP_OUT_CHUNK_SIZE - 1) len = RTMP_OUT_CHUNK_SIZE - 1;
    unsigned char head[1];
    head[0] = (unsigned char)get_audio_flv_header(1, 2, 2, 1);
    m_spans.clear();
    m_spans.push_back(Span{head, 1});
    m_spans.push_back(Span{data, (int)len});
    vrx::VrxMessageHeader h;
    h.initialize_audio((int)len + 1, next_timestamp(m_last_audio_time, false), 1);
    return emit_message(h, m_spans, out, count);
}

void RtmpMediaMuxer::append_seq_message(std::vector<unsigned char> &buf, uint8_t type,
                                        const std::vector<unsigned char> &body, uint32_t timestamp)
{
    vrx::VrxMessageHeader h;
    if (type == vrx::RTMP_MSG_VideoMessage) {
        h.initialize_video((int)body.size(), timestamp, 1);
    } else {
        h.initialize_audio((int)body.size(), timestamp, 1);
    }
    unsigned char hdr[16];
    int hs = generate_chunk_header(hdr, &h);
    buf.insert(buf.end(), hdr, hdr + hs);
    buf.insert(buf.end(), body.begin(), body.end());
}

void RtmpMediaMuxer::rebuild_cached_header()
{
    if (m_avc_header_body.empty()) return;
    const uint32_t ts = (uint32_t)m_last_key_frame_time;
    std::vector<unsigned char> bytes;
    append_seq_message(bytes, vrx::RTMP_MSG_VideoMessage, m_avc_header_body, ts);
    if (!m_aac_config.empty()) {
        std::vector<unsigned char> aac(flv::kAacTagHeaderSize + m_aac_config.size());
        // The header byte is worked out without disturbing the stream's
        // audio parameters.
        int saved_format = m_audio_sound_format;
        int saved_rate = m_audio_sample_rate;
        int saved_ch = m_audio_channels;
        int saved_bw = m_audio_bit_width;
        const unsigned char header_byte = (unsigned char)get_audio_flv_header(
            4, zuq_index_of(m_audio_sample_rate), m_audio_bit_width, m_audio_channels);
        m_audio_sound_format = saved_format;
        m_audio_sample_rate = saved_rate;
        m_audio_channels = saved_ch;
        m_audio_bit_width = saved_bw;
        flv::write_aac_tag_header(aac.data(), header_byte, flv::kAacSequenceHeader);
        memcpy_s(aac.data() + flv::kAacTagHeaderSize, m_aac_config.size(), m_aac_config.data(), m_aac_config.size());
        append_seq_message(bytes, vrx::RTMP_MSG_AudioMessage, aac, ts);
    }
    char *buf = new char[bytes.size()];
    memcpy_s(buf, bytes.size(), bytes.data(), bytes.size());
    OstnetSharedPtrMessage *m = new OstnetSharedPtrMessage();
    if (m->create(buf, (int)bytes.size()) != 0) {
        delete[] buf;
        delete m;
        return;
    }
    m->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    delete m_cached_header;
    m_cached_header = m;
}

int RtmpMediaMuxer::pack_rtmp_media_header(unsigned char *frame, int len)
{
    if (frame == nullptr || len <= 0) return -1;
    int sc = leading_start_code(frame, len);
    if (sc == 0) {
        std::string dump = hex_dump(frame, len);
        TOLM_LOG_WARN(m_log_handle, "pack rtmp media header failed, unknown media data start code, %s",
                      dump.c_str());
        return -1;
    }
    // The first SPS and the first PPS of the frame, wherever they stand
    // (devices put delimiters or SEI in front), become the record.
    auto avc = std::make_unique<mpeg4_avc_t>();
    FirstSets sets{avc.get()};
    mpeg4_annexb_walk(frame, (size_t)len, keep_first_sets, &sets);
    if (sets.failed || !sets.sps || !sets.pps) return -1;
    // The 5-byte video tag header and the record (11 bytes besides the two
    // sets), which must fit one chunk.
    const size_t body = 16 + (size_t)avc->sps[0].bytes + avc->pps[0].bytes;
    if (body > (size_t)RTMP_OUT_CHUNK_SIZE) return -1;
    std::vector<unsigned char> b(body);
    const int written = flv::write_avc_sequence_header(avc.get(), flv::AvcRecordForm::kBase, b.data(), b.size());
    if (written < 0) return -1;
    b.resize((size_t)written);

    m_avc_header_body.swap(b);
    rebuild_cached_header();
    return 0;
}

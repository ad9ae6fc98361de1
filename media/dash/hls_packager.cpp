/*
 * Cuts one stream's frames into MPEG-TS and fMP4 segments at the same time. package() hands each
 * frame to send_frame_to_fragment(), which sets its time, updates the stored codec information and
 * routes it to ts_packaging() and fmp4_packaging(), with transcode_audio() in between for audio
 * that is not AAC. Each packaging method has its own key-frame gate and creates its segmenter when
 * the first frame passes. Both read codec, picture size or frame rate from m_info, so that must be
 * up to date before they are called.
 */
#include "hls_packager.h"

#include <list>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "dash_config.h"
#include "dash_source.h"
#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "securec.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"

namespace {

// Transcoder output: AAC-LC, mono, at this rate and bit rate.
constexpr int DASH_AAC_RATE = 44100;
constexpr int DASH_AAC_BIT_RATE = 16000;
constexpr int DASH_G711_RATE = 8000;

// A rate's position here is its ADTS sampling frequency index, so the order must not change: 44100
// is index 4, 8000 is index 11.
const int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int adts_rate_index(int rate)
{
    for (int i = 0; i < 13; ++i)
        if (kAdtsRates[i] == rate) return i;
    return -1;
}

// The device's audio rate: the encode information carries either the rate
// in Hz or an ADTS rate index.
int device_audio_rate(uint32_t value)
{
    // An index and a rate in Hz cannot be confused, since the table has 13 entries: 8 gives 16000,
    // and 16000 stays 16000.
    if (value < 13) return kAdtsRates[value];
    return (int)value;
}

}  // namespace

bool dash_write_adts_header(uint8_t out[7], int sample_rate, int channels, int payload)
{
    int idx = adts_rate_index(sample_rate);
    int full = payload + 7;
    // The length field has 13 bits and counts the header too, so the longest payload is 8191 - 7 =
    // 8184 bytes.
    if (idx < 0 || channels < 1 || channels > 7 || payload < 0 || full > 0x1FFF) return false;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    // For 44100 Hz mono this is 0x40 | 0x10 = 0x50; the channel count's top bit goes here and its
    // lower two into the next byte.
    out[2] = (uint8_t)((1 << 6) | (idx << 2) | ((channels >> 2) & 1));  // profile LC (object type 2 - 1)
    out[3] = (uint8_t)(((channels & 3) << 6) | ((full >> 11) & 3));
    // The total length is spread over bytes 3 to 5. A payload of 200 gives 207: the top two bits
    // are 0, this byte is 25 and the remaining three bits are 7.
    out[4] = (uint8_t)((full >> 3) & 0xFF);
    // The low five bits here and the high six of the next byte are the buffer fullness, all ones
    // for variable bit rate; the final two zero bits mean one AAC block in the frame.
    out[5] = (uint8_t)(((full & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}

bool dash_is_adts(const uint8_t *data, int size)
{
    // The mask skips the MPEG version bit and the CRC bit, so 0xF0, 0xF1, 0xF8 and 0xF9 all match,
    // while the layer bits must be zero: an MP3 header's 0xFB fails.
    return data != nullptr && size >= 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

HlsPackager::HlsPackager(DashSource &hub) : m_hub(hub), m_log_handle(hub.get_log_handle()) {}

// Defined here because the unique_ptr members need the complete segmenter and transcoder types,
// which the header only declares.
HlsPackager::~HlsPackager() = default;

int HlsPackager::package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame)
{
    // The frame the device side is handing out comes decoded.
    if (decoded != nullptr) return send_frame_to_fragment(decoded->get_frame_info(), decoded->get_encoder_info(), is_key_frame);
    TolmFrameData frame;
    if (!frame.decoder(msg.data(), msg.data_len())) return -1;
    return send_frame_to_fragment(frame.get_frame_info(), frame.get_encoder_info(), is_key_frame);
}

void HlsPackager::end_of_upstream(bool keep_segments)
{
    // The next non-zero timestamp of a recording becomes its new origin.
    m_has_first_ts = false;
    m_transcoder.reset();
    m_transcoder_codec = 0;
    // Kept segmenters also keep their gates as they are, so an open one takes further frames
    // without a new key frame.
    if (keep_segments) return;
    m_hls_manager.reset();
    m_hls_fmp4_manager.reset();
    // The next segmenters are new, so they must wait for a key frame again.
    m_ts_wait_key = true;
    m_fmp4_wait_key = true;
}

void HlsPackager::finish()
{
    // Either segmenter can be absent, for instance when no key frame ever came.
    if (m_hls_manager) m_hls_manager->hls_finish();
    if (m_hls_fmp4_manager) m_hls_fmp4_manager->hls_fmp4_finish();
}

int HlsPackager::send_frame_to_fragment(const ZuqFrameInfo &frame, const ZuqEncodeInfo &info, bool key)
{
    if (m_hub.is_finished()) return 0;  // a finished recording takes nothing more
    if (frame.pData == nullptr || frame.frameLen == 0 || frame.frameLen > (uint32_t)MAX_FRAME_LEN) return -1;
    uint64_t ts = frame.timestamp;
    if (m_hub.play_mode() != PlayMode::live) {
        // A recording starts at 0 on its own time line.
        if (!m_has_first_ts && ts != 0) {
            m_first_ts = ts;
            m_has_first_ts = true;
        }
        // With an origin of 5000, a frame at 5040 gets 40; one at 4990 gets 0 instead of wrapping
        // round as an unsigned value.
        ts = ts >= m_first_ts ? ts - m_first_ts : 0;
    }
    const int64_t pts = (int64_t)ts;
    TolmConnection *device = m_hub.get_device_conn();
    if (m_hub.play_mode() == PlayMode::live && frame.frameType != FRAME_TYPE_A) {
        // A live stream whose key frames stay away is asked for one every
        // DASH_KEY_FRAME_WATCH_MS of stream time: segments start only there.
        if (key || frame.frameType == FRAME_TYPE_I) {
            m_last_key_ts = ts;
        } else if ((int32_t)(ts - m_last_key_ts) > DASH_KEY_FRAME_WATCH_MS && device != nullptr) {
            TOLM_LOG_INFO(m_log_handle, "cmd_send_live_req_i_frame|m_stream_name:%s, m_req_iframe_count:%d",
                          m_hub.get_stream_name().c_str(), m_key_requests + 1);
            device->notify_device_client_online();
            // Moving the mark spaces the requests: the next one needs another full interval, not
            // just the next frame.
            m_last_key_ts = ts;
            ++m_key_requests;
        }
    }
    const uint8_t *data = frame.pData;
    const int size = (int)frame.frameLen;

    bool changed = false;
    if (frame.frameType == FRAME_TYPE_I && (info.infoType & ZUQ_INFO_VIDEO) != 0) {
        // An infoType of 0 means no video information has been stored yet. The first key frame
        // then fills m_info but is not reported as a change, since there is nothing to change
        // from.
        bool differs = m_info.infoType == 0 || info.VideoInfo.codecType != m_info.VideoInfo.codecType ||
                       info.VideoInfo.width != m_info.VideoInfo.width ||
                       info.VideoInfo.height != m_info.VideoInfo.height;
        if (differs) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "send_frame_to_fragment video codec info changed:%d", (int)m_info.VideoInfo.codecType);
            changed = m_info.infoType != 0;
            // The assignment below replaces the whole structure, so the known audio settings are
            // saved first and put back when the new information describes video only.
            uint32_t audio_codec = m_info.AudioInfo.codecType;
            ZuqAudioInfo audio = m_info.AudioInfo;
            m_info = info;
            if ((info.infoType & ZUQ_INFO_AUDIO) == 0 && audio_codec != 0) m_info.AudioInfo = audio;
        }
    }
    // Only AudioInfo is updated, not infoType, so audio that arrives before any video does not
    // make the first picture look like a codec change.
    if (frame.frameType == FRAME_TYPE_A && (info.infoType & ZUQ_INFO_AUDIO) != 0) m_info.AudioInfo = info.AudioInfo;
    m_h265 = m_info.VideoInfo.codecType == ZUQ_VIDEO_CODEC_H265;
    // MPEG-TS stream types: 36 is H.265, 27 is H.264, and the 15 used below is AAC in ADTS.
    const int video_type = m_h265 ? 36 : 27;

    if (frame.frameType == FRAME_TYPE_A) {
        // The frame's own codec comes first; the stored one serves frames that carry no audio
        // information.
        uint32_t codec = (info.infoType & ZUQ_INFO_AUDIO) != 0 ? info.AudioInfo.codecType : m_info.AudioInfo.codecType;
        if (codec == ZUQ_AUDIO_CODEC_AAC) {
            if (dash_is_adts(data, size)) {
                // The results are not looked at: a segmenter that refuses audio neither fails the
                // frame nor keeps it from the other one.
                ts_packaging(15, data, size, pts, key, false);
                fmp4_packaging(HlsFmp4Manager::kAac, data, size, pts, false, false);
                return 0;
            }
            // Raw AAC: the device's own rate and channels go into an ADTS
            // header of its own.
            std::vector<uint8_t> adts((size_t)size + 7);
            int rate = device_audio_rate(m_info.AudioInfo.sampleRate);
            int ch = m_info.AudioInfo.channelNum > 0 ? (int)m_info.AudioInfo.channelNum : 1;
            if (!dash_write_adts_header(adts.data(), rate, ch, size)) return -1;
            memcpy_s(adts.data() + 7, (size_t)size, data, (size_t)size);
            ts_packaging(15, adts.data(), (int)adts.size(), pts, false, false);
            fmp4_packaging(HlsFmp4Manager::kAac, adts.data(), (int)adts.size(), pts, false, false);
            return 0;
        }
        return transcode_audio(frame, codec, pts);
    }

    // A failure here ends the call, so the fMP4 segmenter does not get this frame.
    int ret = ts_packaging(video_type, data, size, pts, key, changed);
    if (ret != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "send_frame_to_hls error, ret:%d", ret);
        return ret;
    }
    ret = fmp4_packaging(m_h265 ? HlsFmp4Manager::kH265 : HlsFmp4Manager::kH264, data, size, pts, key, changed);
    if (ret != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "send_frame_to_hls_fmp4 error, ret:%d",
                         ret);
        return ret;
    }
    return 0;
}

int HlsPackager::transcode_audio(const ZuqFrameInfo &frame, uint32_t codec, int64_t pts)
{
    if (codec < 1 || codec > 3) return -1;  // nothing the transcoder knows
    // One open gate is enough to go on; the packaging method whose gate is still closed drops the
    // audio itself.
    if (m_ts_wait_key && m_fmp4_wait_key) return 0;  // before the first key frame: not needed
    // A transcoder is set up for one input codec, so another codec needs a new one.
    if (!m_transcoder || m_transcoder_codec != codec) {
        m_transcoder = std::make_unique<G711AccTranscoderManager>(m_log_handle);
        m_transcoder->init_transcode((int)codec, DASH_G711_RATE, 1, 16, ZUQ_AUDIO_CODEC_AAC, DASH_AAC_BIT_RATE,
                                     DASH_AAC_RATE, 1);
        m_transcoder_codec = codec;
    }
    std::vector<uint8_t> raw(DASH_AAC_OUT_CAPACITY);
    std::list<int> sizes;
    std::list<long> stamps;
    int ret = m_transcoder->audio_aac_transcode(frame.pData, (int)frame.frameLen, (long)pts, raw.data(),
                                                (int)raw.size(), sizes, stamps);
    if (ret != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "audio_aac_transcode or find_video_extradata error, frameType: %d, codecType: %d, ret: %d",
                         (int)frame.frameType, (int)codec, ret);
        return -1;
    }
    // The transcoder can accept input without completing an AAC frame, which is not an error.
    if (sizes.empty()) return 0;
    // Every AAC frame with its ADTS header: one piece for TS, frame by frame
    // for fMP4.
    std::vector<uint8_t> all;
    all.reserve(raw.size() + sizes.size() * 7);
    int off = 0;
    auto st = stamps.begin();
    // The raw buffer holds the AAC frames back to back and sizes cuts them apart. With sizes 200
    // and 180, the second is read at offset 200 and stored at 207 behind its header, and the whole
    // piece is 394 bytes.
    for (int sz : sizes) {
        long stamp = st != stamps.end() ? *st++ : (long)pts;
        // Stopping here keeps the frames already collected, which still go to the TS segmenter
        // below.
        if (sz <= 0 || off + sz > (int)raw.size()) break;
        uint8_t hdr[7];
        if (!dash_write_adts_header(hdr, DASH_AAC_RATE, 1, sz)) break;
        size_t at = all.size();
        all.insert(all.end(), hdr, hdr + 7);
        all.insert(all.end(), raw.data() + off, raw.data() + off + sz);
        // The pointer is taken after both inserts, since an insert may move the buffer.
        aac_encoder_callback(all.data() + at, sz + 7, stamp);
        off += sz;
    }
    if (all.empty()) return 0;
    ret = ts_packaging(15, all.data(), (int)all.size(), pts, false, false);
    if (ret != 0)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "send_frame_to_hls error, ret:%d", ret);
    return ret;
}

int HlsPackager::aac_encoder_callback(const uint8_t *data, int size, int64_t timestamp)
{
    return fmp4_packaging(HlsFmp4Manager::kAac, data, size, timestamp, false, false);
}

int HlsPackager::ts_packaging(int stream_type, const uint8_t *data, int size, int64_t pts, bool key, bool changed)
{
    if (key) m_ts_wait_key = false;
    if (m_ts_wait_key) return 0;
    const DashConfig *cfg = &m_hub.dash_config();
    if (!m_hls_manager) {
        int frag = cfg->get_hls_fragment_size() * 1000;
        int window = cfg->get_hls_window_size() * 1000;
        // A recording's window spans all kept segments instead of the configured live window;
        // sizes are turned from seconds into milliseconds.
        if (m_hub.play_mode() != PlayMode::live) window = frag * DASH_KEPT_SEGMENTS;
        DashSource &hub = m_hub;
        // The callback captures the hub and not this object; the hub outlives the packager.
        m_hls_manager = std::make_unique<HlsManager>(
            m_log_handle, frag, window, m_hub.get_stream_name(),
            [&hub](const char *type, const std::string &name) { hub.notify_http_live_ts_package_complete(type, name); },
            DASH_KEPT_SEGMENTS);
    }
    if (!m_hls_manager->initialised()) {
        if (m_hls_manager->hls_manager_int(m_h265 ? 36 : 27) != 0) {
            // After a failed start the gate closes and the segmenter is dropped, so the next key
            // frame tries again from scratch.
            m_ts_wait_key = true;
            m_hls_manager.reset();
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "send_frame_to_hls codecType:%d", (int)m_info.VideoInfo.codecType);
    }
    // The one timestamp serves as both pts and dts.
    if (m_hls_manager->hls_input_media(stream_type, data, size, pts, pts, key, changed) != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "hls_input_media error, avcodec: %d",
                         stream_type);
        return -1;
    }
    return 0;
}

int HlsPackager::fmp4_packaging(int kind, const uint8_t *data, int size, int64_t pts, bool key, bool changed)
{
    if (key) m_fmp4_wait_key = false;
    if (m_fmp4_wait_key) return 0;
    const DashConfig *cfg = &m_hub.dash_config();
    if (!m_hls_fmp4_manager) {
        int frag = cfg->get_hls_fragment_size() * 1000;
        int window = cfg->get_hls_window_size() * 1000;
        if (m_hub.play_mode() != PlayMode::live) window = frag * DASH_KEPT_SEGMENTS;
        DashSource &hub = m_hub;
        m_hls_fmp4_manager = std::make_unique<HlsFmp4Manager>(
            m_log_handle, frag, window, m_hub.get_stream_name(),
            [&hub](const char *type, const std::string &name) { hub.notify_http_live_fmp4_package_complete(type, name); },
            DASH_KEPT_SEGMENTS);
        TOLM_LOG_INFO(m_log_handle, "HlsFmp4Manager new success, m_hls_fmp4_manager: %p", (void *)m_hls_fmp4_manager.get());
    }
    // A frame rate without a denominator is unknown (0), never a division.
    uint32_t den = m_info.VideoInfo.frameRateDen;
    // Whole frames per second, rounded down: 30000/1001 gives 29.
    int rate = den != 0 ? (int)(m_info.VideoInfo.frameRateNum / den) : 0;
    if (!m_hls_fmp4_manager->initialised()) {
        TOLM_LOG_INFO(m_log_handle, "hls_fmp4_manager_init");
        if (m_hls_fmp4_manager->hls_fmp4_manager_init(m_info.VideoInfo.width, m_info.VideoInfo.height, rate) != 0) {
            m_fmp4_wait_key = true;
            m_hls_fmp4_manager.reset();
            TOLM_LOG_INFO(m_log_handle, "hls_fmp4_manager_init error");
            return -1;
        }
    }
    // The hub and the segmenter learn of the new format before the frame goes in, because this key
    // frame is the first one in that format.
    if (changed) {
        m_hub.notify_codec_change();
        m_hls_fmp4_manager->set_hls_fmp4_media_info(m_info.VideoInfo.width, m_info.VideoInfo.height, rate);
    }
    int ret = m_hls_fmp4_manager->hls_fmp4_manager_input_media(kind, data, size, pts, pts, key, changed);
    if (ret != 0) {
        // Audio before the first video is refused by design: not an error.
        if (kind != HlsFmp4Manager::kAac)
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "send_frame_to_hls_fmp4 error, avcodec: %d", kind);
        // Refused audio counts as success, while refused video reaches the caller as -1.
        return kind == HlsFmp4Manager::kAac ? 0 : -1;
    }
    return 0;
}

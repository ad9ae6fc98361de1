/*
 * Turns a stream's Annex B video and ADTS audio into stored fMP4 segments and a playlist. Input is
 * converted here and handed to HlsFmp4Media, which calls back into on_hls_fmp4_segment, within the
 * same input call, when a segment is complete. That callback copies the bytes, lists the segment
 * and tells the completion callback. The two directions share m_discontinuity_pending and
 * m_announced_name, so the order in which they are set around the segmenter call matters.
 * hls_fmp4_manager_init must come before input, and hls_fmp4_finish ends input for good.
 */
#include "fmp4/hls_fmp4_manager.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_hevc.h"
#include "codec/nal_parse.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

namespace {

// Upper bound in bytes for the conversion buffer. With the margin added in input_video, a frame of
// 78643152 bytes needs exactly this much and passes; one byte more is refused.
constexpr size_t kConversionLimit = 104857600;
// In milliseconds, tens of thousands of years either way. Sums and differences of values inside
// it, such as pts + duration, stay far from the int64_t range.
constexpr int64_t kTimestampLimit = 1LL << 50;

// Copies the bytes into an array of its own and wraps it in a message the caller owns. Once create
// succeeds the array is left to the message; on failure both are freed here and null is returned.
// Empty input still allocates one byte.
OstnetSharedPtrMessage *make_message(const uint8_t *data, size_t bytes)
{
    auto *copy = new (std::nothrow) char[bytes > 0 ? bytes : 1];
    if (copy == nullptr) return nullptr;
    if (bytes > 0) memcpy_s(copy, bytes, data, bytes);
    auto *msg = new (std::nothrow) OstnetSharedPtrMessage();
    if (msg == nullptr || msg->create(copy, (int)bytes) != 0) {
        delete[] copy;
        delete msg;
        return nullptr;
    }
    return msg;
}

// Picture size from the first SPS of a record; false when unreadable.
bool avc_picture(const mpeg4_avc_t &avc, int *width, int *height)
{
    // The parse below skips the one-byte H.264 NAL header, so at least one byte must follow it.
    if (avc.nb_sps == 0 || avc.sps[0].bytes < 2) return false;
    uint16_t w = 0, h = 0;
    // Width and height are written only after a successful parse, so on failure the caller keeps
    // the values it passed in.
    if (h264_parse_sps(avc.sps[0].data + 1, avc.sps[0].bytes - 1, &w, &h) != 0 || w == 0 || h == 0) return false;
    *width = w;
    *height = h;
    return true;
}

// As avc_picture, for H.265: the first SPS decides, and if it can't be read later ones are not
// tried. The outputs are then left untouched.
bool hevc_picture(const mpeg4_hevc_t &hevc, int *width, int *height)
{
    for (int i = 0; i < hevc.numOfNalus; ++i) {
        // NAL unit type 33 is the H.265 SPS.
        if (hevc.nalu[i].type != 33) continue;
        int16_t w = 0, h = 0;
        if (h265_parse_sps(hevc.nalu[i].data, hevc.nalu[i].bytes, &w, &h) != 0 || w <= 0 || h <= 0) return false;
        *width = w;
        *height = h;
        return true;
    }
    return false;
}

}  // namespace

HlsFmp4Manager::HlsFmp4Manager(int log_id, int fragment_ms, int window_ms, const std::string &stream_name,
                               CompleteCallback on_complete, int kept_segments)
    : m_log_id(log_id),
      m_stream_name(stream_name),
      m_fragment_ms(fragment_ms > 0 ? fragment_ms : 1000),
      m_kept_segments(kept_segments > 0 ? kept_segments : kKeptSegments),
      m_m3u8(fragment_ms, window_ms, log_id, true, kept_segments > 0 ? kept_segments : kKeptSegments),
      m_on_complete(std::move(on_complete))
{
}

// Defined here because the header only forward-declares the message and codec types, and
// unique_ptr needs them complete to delete them.
HlsFmp4Manager::~HlsFmp4Manager() = default;

int HlsFmp4Manager::hls_fmp4_manager_init(int width, int height, int frame_rate)
{
    set_hls_fmp4_media_info(width, height, frame_rate);
    // A repeated call keeps the existing segmenter with its numbering and tracks; just the picture
    // values are renewed.
    if (!m_media) m_media = std::make_unique<HlsFmp4Media>(m_log_id, this, m_stream_name, m_fragment_ms);
    m_initialised = true;
    TOLM_LOG_INFO(m_log_id, "hls_fmp4_manager_init success. m_hls_fmp4:%p", (void *)m_media.get());
    return 0;
}

// Negative values become 0. input_video starts from this width and height and replaces them when
// the SPS can be read.
void HlsFmp4Manager::set_hls_fmp4_media_info(int width, int height, int frame_rate)
{
    m_width = width > 0 ? width : 0;
    m_height = height > 0 ? height : 0;
    m_frame_rate = frame_rate > 0 ? frame_rate : 0;
}

int HlsFmp4Manager::hls_fmp4_manager_input_media(int kind, const uint8_t *data, int size, int64_t pts, int64_t dts,
                                                 bool key, bool codec_changed)
{
    // Once hls_fmp4_finish has ended the playlist, input of whatever kind is refused, since
    // nothing may be listed behind the end.
    if (!m_initialised || m_m3u8.ended()) return -1;
    if (data == nullptr || size <= 0) return -1;
    // Upstream clocks are milliseconds; values this far out are garbage.
    if (pts < -kTimestampLimit || pts > kTimestampLimit || dts < -kTimestampLimit || dts > kTimestampLimit)
        return -1;
    switch (kind) {
    case kH264: return input_video(1, data, size, pts, dts, key, codec_changed, false);
    case kH265: return input_video(2, data, size, pts, dts, key, codec_changed, false);
    // Parameter blocks are run through the same conversion, but only to renew the decoder
    // configuration; no sample reaches the segmenter.
    case kH264Params: return input_video(1, data, size, pts, dts, false, codec_changed, true);
    case kH265Params: return input_video(2, data, size, pts, dts, false, codec_changed, true);
    case kAac: return input_audio(data, size, pts, dts);
    case kAdtsHeader: return 0;
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS,
                         "hls_fmp4_manager_input_media unknown kind:%d", kind);
        return -1;
    }
}

// Converts one access unit to length-prefixed units, which also collects its parameter sets in
// m_avc or m_hevc. A configuration record made from them goes to the segmenter before the frame
// does, because the segmenter compares configurations when the key frame arrives and would
// otherwise put the frame under the old one.
int HlsFmp4Manager::input_video(int codec, const uint8_t *data, int size, int64_t pts, int64_t dts, bool key,
                                bool codec_changed, bool params_only)
{
    // Annex B with 3-byte start codes grows by a byte per unit.
    const size_t need = (size_t)size + (size_t)size / 3 + 64;
    // A 3000-byte frame asks for 3000 + 1000 + 64 = 4064 bytes. A third is enough because a unit
    // with a 3-byte start code is at least 4 bytes long.
    if (need > kConversionLimit) return -1;
    // One conversion buffer, grown to the largest frame seen and reused.
    if (m_conversion.size() < need) m_conversion.resize(need);
    std::vector<uint8_t> &out = m_conversion;
    uint8_t record[4096];
    int record_size = 0;
    int width = m_width;
    int height = m_height;
    int converted = 0;
    if (codec == 1) {
        if (!m_avc) m_avc = std::make_unique<mpeg4_avc_t>();
        mpeg4_avc_t *avc = m_avc.get();
        converted = mpeg4_annexbtomp4(avc, data, (size_t)size, out.data(), out.size());
        if (avc->nb_sps > 0 && avc->nb_pps > 0) {
            record_size = mpeg4_avc_decoder_configuration_record_save(avc, record, sizeof(record));
            if (record_size <= 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS,
                                 "mpeg4_avc_decoder_configuration_record_save error, ret:%d", record_size);
                // Zero skips set_video_config below: the frame is still passed on, under the
                // configuration set earlier.
                record_size = 0;
            }
            avc_picture(*avc, &width, &height);
        }
    } else {
        if (!m_hevc) m_hevc = std::make_unique<mpeg4_hevc_t>();
        mpeg4_hevc_t *hevc = m_hevc.get();
        converted = hevc_annexbtomp4(hevc, data, (size_t)size, out.data(), out.size());
        if (mpeg4_hevc_has_parameter_sets(hevc)) {
            record_size = mpeg4_hevc_decoder_configuration_record_save(hevc, record, sizeof(record));
            if (record_size <= 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS,
                                 "mpeg4_hevc_decoder_configuration_record_save error, ret:%d", record_size);
                record_size = 0;
            }
            hevc_picture(*hevc, &width, &height);
        }
    }
    if (record_size > 0) {
        m_media->set_video_config(codec == 1 ? HlsFmp4Media::kObjectH264 : HlsFmp4Media::kObjectH265, record,
                                  (size_t)record_size, width, height);
    }
    if (params_only) {
        if (codec_changed) m_discontinuity_pending = true;
        // For a parameter block the result tells whether a usable record came out of it, whatever
        // the conversion returned.
        return record_size > 0 ? 0 : -1;
    }
    if (converted <= 0) {
        // A parameter-set block alone converts to nothing for H.265; it
        // still served its purpose.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS, "%s error, ret:%d",
                         codec == 1 ? "mpeg4_annexbtomp4" : "hevc_annexbtomp4", converted);
        return -1;
    }
    // Names the very first segment while it is still being filled: counter 0 of stream "cam" gives
    // "cam-0.m4s". Later names are set by on_hls_fmp4_segment, so this must use the same pattern
    // as the segmenter.
    if (m_announced_name.empty()) {
        char name[600];
        snprintf(name, sizeof(name), "%s-%" PRId64 ".m4s", m_stream_name.c_str(), m_media->segment_counter());
        m_announced_name = name;
    }
    // A key frame may finish the previous segment inside this call, and on_hls_fmp4_segment then
    // reads and clears m_discontinuity_pending before control returns here.
    const int r = m_media->input_video(out.data(), (size_t)converted, pts, dts, key);
    // The segment this frame ended went out above; the change belongs to
    // the one it starts.
    if (codec_changed) m_discontinuity_pending = true;
    return r;
}

// Walks the ADTS frames standing back to back in the input and passes them on one by one without
// their headers. A malformed frame ends the walk with -1; the frames before it have already been
// handed over.
int HlsFmp4Manager::input_audio(const uint8_t *data, int size, int64_t pts, int64_t dts)
{
    int pos = 0;
    int index = 0;
    int result = 0;
    while (pos < size) {
        const int frame = mpeg4_aac_adts_frame_length(data + pos, (size_t)(size - pos));
        mpeg4_aac_t aac{};
        const int header = mpeg4_aac_adts_load(data + pos, (size_t)(size - pos), &aac);
        // The frame must have a full header, some payload and an end inside the input. This also
        // guarantees that pos advances, so the loop ends.
        if (frame <= 0 || header < 7 || frame <= header || frame > size - pos) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS, "mpeg4_aac_adts_load error, ret:%d",
                             header);
            return -1;
        }
        uint8_t asc[80];
        const int asc_size = mpeg4_aac_audio_specific_config_save(&aac, asc, sizeof(asc));
        // A sampling frequency of 0 has to be caught here because the time step below divides by
        // it.
        if (asc_size < 2 || aac.sampling_frequency == 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS,
                             "mpeg4_aac_audio_specific_config_save error, ret:%d", asc_size);
            return -1;
        }
        // Set for each frame, so a change of format in mid-stream is noticed; the segmenter then
        // refuses the new audio until a key frame rebuilds the tracks.
        m_media->set_audio_config(asc, (size_t)asc_size, aac.channels, (int)aac.sampling_frequency);
        // The raw frame behind the header (and behind the CRC of a
        // protected header).
        const int raw_at = aac.npce > 0 ? 7 : header;
        // An AAC frame is 1024 samples. Computing from the index keeps rounding errors from adding
        // up: at 48000 Hz the frames start at 0, 21, 42 and 64 ms, where adding 21 each time would
        // give 63 for the last.
        const int64_t step = (int64_t)index * 1024 * 1000 / (int64_t)aac.sampling_frequency;
        const int r = m_media->input_audio(data + pos + raw_at, (size_t)(frame - raw_at), pts + step, dts + step);
        // A refused frame does not stop the ones behind it; the last failure is what the caller
        // gets.
        if (r != 0) result = r;
        pos += frame;
        ++index;
    }
    return result;
}

// Called by HlsFmp4Media for a finished segment. A negative sequence marks an initialisation
// segment, which is stored and set as the playlist's map but not listed or reported as a media
// segment.
int HlsFmp4Manager::on_hls_fmp4_segment(const uint8_t *bytes, size_t size, int64_t pts, int64_t dts,
                                        int64_t duration, const std::string &name, int64_t sequence)
{
    TOLM_LOG_DEBUG(m_log_id, "on_hls_fmp4_segment| bytes:%d, pts:%" PRId64 ", dts:%" PRId64 ", duration:%" PRId64
                   ", name:%s, discontinue:%d,",
                   (int)size, pts, dts, duration, name.c_str(), (int)m_discontinuity_pending);
    // The copy is needed because the segmenter reuses or frees its buffer as soon as this returns.
    // If it fails, nothing has changed yet: a pending discontinuity waits for the next segment.
    OstnetSharedPtrMessage *msg = make_message(bytes, size);
    if (msg == nullptr) return -12;
    if (sequence < 0) {
        // A new initialisation segment: the segments after it need it, and
        // the first of them follows a discontinuity unless it is the first.
        if (!m_init_name.empty()) m_discontinuity_pending = true;
        m_inits.push_back(hls_fmp4_t{name, name, std::unique_ptr<OstnetSharedPtrMessage>(msg)});
        // Must be set before drop_unused_inits: no media segment refers to the new entry yet, and
        // the name alone keeps it from being erased.
        m_init_name = name;
        m_m3u8.hls_m3u8_set_x_map(name);
        drop_unused_inits();
        return 0;
    }
    bool discontinuity = m_discontinuity_pending;
    // The mark belongs to one segment, so it is cleared as it is taken.
    m_discontinuity_pending = false;
    // Also a discontinuity if the times leave a gap or jump back by more than a fragment. With
    // 1000 ms fragments and a last segment from 4000 to 6000, a start at 7001 is marked and 7000
    // is not; a 2000 ms segment starting at 999 is marked and one at 1000 is not.
    if (!m_segments.empty() && (pts > m_last_end + m_fragment_ms || pts + duration + m_fragment_ms < m_last_start))
        discontinuity = true;
    m_last_start = pts;
    m_last_end = pts + duration;
    m_segments.push_back(hls_fmp4_t{name, m_init_name, std::unique_ptr<OstnetSharedPtrMessage>(msg)});
    while ((int)m_segments.size() > m_kept_segments) m_segments.pop_front();
    // Trimming the list may have removed the last segment that needed an older initialisation
    // segment.
    drop_unused_inits();
    // Fixed by the first segment listed: the segmenter's cut rule keeps it.
    if (m_media) m_m3u8.hls_m3u8_set_target_duration(m_media->target_s());
    m_m3u8.hls_m3u8_add(name, pts, duration, discontinuity ? 1 : 0);
    char next[600];
    snprintf(next, sizeof(next), "%s-%" PRId64 ".m4s", m_stream_name.c_str(), sequence + 1);
    m_announced_name = next;
    // Holds the sequence reported last plus one, so a sequence is reported once at most. The
    // callback comes last, when the segment can already be fetched, the playlist lists it and the
    // next name is announced.
    if (m_last_notified < sequence + 1) {
        m_last_notified = sequence + 1;
        if (m_on_complete) m_on_complete("m4s", name);
    }
    return 0;
}

// Erases initialisation segments that are neither the newest nor named by a kept media segment.
// Players still fetching older listed segments need the matching one.
void HlsFmp4Manager::drop_unused_inits()
{
    for (auto it = m_inits.begin(); it != m_inits.end();) {
        bool used = it->name == m_init_name;
        for (const hls_fmp4_t &s : m_segments) used = used || s.init_name == it->name;
        it = used ? std::next(it) : m_inits.erase(it);
    }
}

int HlsFmp4Manager::hls_fmp4_finish()
{
    if (!m_initialised || m_m3u8.ended()) return 0;
    // The flush has to come before the end mark, as it adds the last segment through
    // on_hls_fmp4_segment. That also announces a next name, which is cleared below since no such
    // segment will follow. A flush error is returned, but the playlist ends all the same.
    const int r = m_media ? m_media->flush() : 0;
    m_m3u8.hls_m3u8_set_end_list();
    m_announced_name.clear();
    return r;
}

std::string HlsFmp4Manager::get_m3u8(const HlsM3u8::UriHook &uri_hook) const
{
    std::string text;
    // A playlist that can't be produced gives an empty string.
    if (m_m3u8.hls_m3u8_playlist(uri_hook, text) != 0) return std::string();
    return text;
}

OstnetSharedPtrMessage *HlsFmp4Manager::get_fmp4(const std::string &name) const
{
    // The two lists can't clash, as their names end in .mp4 and .m4s. A media segment already
    // trimmed from the list gives null.
    for (const hls_fmp4_t &s : m_inits)
        if (s.name == name) return s.msg->copy();
    for (const hls_fmp4_t &s : m_segments)
        if (s.name == name) return s.msg->copy();
    return nullptr;
}

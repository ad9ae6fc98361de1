/*
 * Connects the segmenter to the playlist and to the segments held in memory. Frames enter through
 * hls_input_media and go on to HlsMedia, which calls back into hls_media_handler, within the same
 * call, when a segment is complete. The handler stores the bytes, lists the name and then notifies
 * the completion callback. The segment counter ties these together: it makes both the stored names
 * and the announced one. hls_manager_int must succeed before frames are accepted.
 */
#include "hls/hls_manager.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

namespace {

constexpr int kStreamAac = 15;
constexpr int kStreamH264 = 27;
constexpr int kStreamH265 = 36;
constexpr int64_t kTimestampLimit = 1LL << 50;

// Copies the bytes into a new message that the caller owns, or returns null with everything
// released. Zero bytes still allocate one, so the message has a real array.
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

}  // namespace

HlsManager::HlsManager(int log_id, int fragment_ms, int window_ms, const std::string &stream_name,
                       CompleteCallback on_complete, int kept_segments)
    : m_log_id(log_id),
      m_m3u8(fragment_ms, window_ms, log_id, false, kept_segments > 0 ? kept_segments : kKeptSegments),
      m_fragment_ms(fragment_ms > 0 ? fragment_ms : 1000),
      m_kept_segments(kept_segments > 0 ? kept_segments : kKeptSegments),
      m_stream_name(stream_name),
      m_on_complete(std::move(on_complete))
{
}

HlsManager::~HlsManager() = default;

int HlsManager::hls_manager_int(int video_stream_type)
{
    if (m_initialised) return 0;
    auto media = std::make_unique<HlsMedia>(this, m_log_id);
    const int r = media->hls_media_init(m_fragment_ms, video_stream_type);
    if (r != 0) return r;
    // Taken over only after a successful init, so a failed call leaves the manager uninitialised
    // and may be repeated.
    m_media = std::move(media);
    m_video_type = video_stream_type;
    m_last_start = m_last_end = 0;
    m_segment_counter = 0;
    m_initialised = true;
    return 0;
}

int HlsManager::hls_input_media(int stream_type, const uint8_t *data, int size, int64_t pts, int64_t dts, bool key,
                                bool codec_changed)
{
    // Empty input is ignored with 0, but before initialisation every frame gets -1.
    if (!m_initialised || data == nullptr || size <= 0) return m_initialised ? 0 : -1;
    if (m_m3u8.ended()) return 0;
    // Upstream clocks are milliseconds; values this far out are garbage and
    // would overflow the 90 kHz and 27 MHz arithmetic of the muxer.
    if (pts < -kTimestampLimit || pts > kTimestampLimit || dts < -kTimestampLimit || dts > kTimestampLimit)
        return -1;
    if (stream_type == kStreamH264 || stream_type == kStreamH265) {
        // Another video codec is a change even when the caller did not say so.
        if (stream_type != m_video_type) codec_changed = true;
        m_video_type = stream_type;
        if (codec_changed) {
            // The flush has to come first. It runs hls_media_handler, which consumes
            // m_discontinuity_pending; set any earlier, the flag would mark the last segment of
            // the old codec instead of the first of the new one. The flush also empties the buffer
            // before the muxer is switched.
            const int r = m_media->hls_media_input(stream_type, nullptr, 0, pts, dts, 0);
            if (r != 0) return r;
            m_discontinuity_pending = true;
            m_media->hls_media_codec_changed(stream_type);
        }
        // With no segment open, this frame starts one, and the counter already holds the number
        // the handler will give it.
        if (m_announced_name.empty() || !m_media->segment_open()) {
            char name[600];
            snprintf(name, sizeof(name), "%s-%d.ts", m_stream_name.c_str(), m_segment_counter);
            m_announced_name = name;
        }
        return m_media->hls_media_input(stream_type, data, (size_t)size, pts, dts, key ? 0x8000 : 0);
    }
    if (stream_type == kStreamAac) {
        // Only whole ADTS frames reach the muxer.
        if (mpeg4_aac_adts_frame_length(data, (size_t)size) < 7) return -1;
        m_media->hls_media_init_audio(kStreamAac);
        return m_media->hls_media_input(kStreamAac, data, (size_t)size, pts, dts, 0);
    }
    return 0;
}

int HlsManager::hls_media_handler(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts, int64_t duration)
{
    (void)dts;
    // Besides a pending codec change, a time jump of more than a fragment marks the segment. With
    // 2000 ms fragments and the last segment at 10000 to 12000, a start at 14001 is a gap, and so
    // is a segment from 5000 to 7000, since 7000 + 2000 is below 10000.
    bool discontinuity = m_discontinuity_pending;
    if (m_segment_counter > 0 &&
        (pts > m_last_end + m_fragment_ms || pts + duration + m_fragment_ms < m_last_start))
        discontinuity = true;
    m_discontinuity_pending = false;
    m_last_start = pts;
    m_last_end = pts + duration;

    // The number is used up even when the copy below fails, so no name is given out twice.
    const int n = m_segment_counter++;
    char name[600];
    snprintf(name, sizeof(name), "%s-%d.ts", m_stream_name.c_str(), n);
    OstnetSharedPtrMessage *msg = make_message(data, bytes);
    if (msg == nullptr) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS, "hls_media_handler no memory, bytes:%d",
                         (int)bytes);
        return -12;
    }
    m_segments.push_back(hls_ts_t{name, std::unique_ptr<OstnetSharedPtrMessage>(msg)});
    while ((int)m_segments.size() > m_kept_segments) m_segments.pop_front();
    // Fixed by the first segment listed: the segmenter's cut rule keeps it.
    if (m_media) m_m3u8.hls_m3u8_set_target_duration(m_media->target_s());
    m_m3u8.hls_m3u8_add(name, pts, duration, discontinuity ? 1 : 0);

    char next[600];
    snprintf(next, sizeof(next), "%s-%d.ts", m_stream_name.c_str(), n + 1);
    m_announced_name = next;
    // Notified last, when the segment is stored and listed, so a request waiting for this name can
    // fetch it from within the callback.
    if (m_last_notified < n + 1) {
        m_last_notified = n + 1;
        if (m_on_complete) m_on_complete("ts", name);
    }
    return 0;
}

int HlsManager::hls_finish()
{
    if (!m_initialised || m_m3u8.ended()) return 0;
    // Null data means flush, whatever the stream type, so H.264 serves for both codecs. It must
    // precede the end mark, because an ended playlist ignores additions and the last segment would
    // not be listed.
    m_media->hls_media_input(kStreamH264, nullptr, 0, 0, 0, 0);
    m_m3u8.hls_m3u8_set_end_list();
    m_announced_name.clear();
    return 0;
}

std::string HlsManager::get_m3u8(const HlsM3u8::UriHook &uri_hook) const
{
    std::string text;
    if (m_m3u8.hls_m3u8_playlist(uri_hook, text) != 0) return std::string();
    return text;
}

OstnetSharedPtrMessage *HlsManager::get_ts(const std::string &name) const
{
    // The message handed out is a copy() that the caller must release; the kept one stays in the
    // list.
    for (const hls_ts_t &s : m_segments)
        if (s.name == name) return s.msg->copy();
    return nullptr;
}

#include "vrx_publish_stream.h"

#include <cstring>

#include "flv/flv_amf.h"
#include "flv/flv_muxer.h"
#include "flv/flv_tag_writer.h"
#include "vrx_logger.h"

namespace vrx {

namespace {

constexpr int kMetadataRoom = 4096;
constexpr int64_t kKeepAliveMs = 5000;

uint8_t *named(uint8_t *p, const uint8_t *end, const char *name, double value)
{
    return flv::AMFWriteNamedDouble(p, end, name, strlen(name), value);
}

uint8_t *named(uint8_t *p, const uint8_t *end, const char *name, const char *value)
{
    return flv::AMFWriteNamedString(p, end, name, strlen(name), value, strlen(value));
}

// 3 for 00 00 01, 4 for 00 00 00 01, 0 otherwise or with fewer than four
// bytes left.
int start_code_at(const uint8_t *d, int left)
{
    if (left < 4 || d[0] != 0 || d[1] != 0) return 0;
    if (d[2] == 1) return 3;
    return d[2] == 0 && d[3] == 1 ? 4 : 0;
}

struct UnitCount {
    int sps = 0;
    int pps = 0;
};

// The parameter sets of an Annex-B access unit; a start code with nothing
// behind it counts as no unit.
UnitCount count_units(const uint8_t *d, int len)
{
    UnitCount c;
    for (int i = 0; i < len;) {
        const int sc = start_code_at(d + i, len - i);
        if (sc == 0) {
            ++i;
            continue;
        }
        i += sc;
        if (i >= len) break;
        const int type = d[i] & 0x1F;
        if (type == 7) ++c.sps;
        if (type == 8) ++c.pps;
        if (type == 1 || type == 5) break;  // a slice runs to the end
    }
    return c;
}

}  // namespace

std::string vrx_encode_metadata(const VRX_METADATA &md)
{
    std::string out(kMetadataRoom, '\0');
    uint8_t *begin = (uint8_t *)out.data();
    const uint8_t *end = begin + out.size();
    // The data frame is named for the server to keep and hand to each
    // player: a relay such as nginx takes the first name as that wrapper
    // and passes on what follows, so without it its players get a nameless
    // object they refuse.
    uint8_t *p = flv::AMFWriteString(begin, end, "@setDataFrame", 13);
    p = flv::AMFWriteString(p, end, "onMetaData", 10);
    p = flv::AMFWriteObject(p, end);
    p = named(p, end, "copyright", "brakmont");
    p = named(p, end, "publisherver", VRX_GetVersion());
    if (md.publisherInfo != nullptr) p = named(p, end, "publisherinfo", md.publisherInfo);
    if (md.duration != 0) p = named(p, end, "duration", md.duration / 1000.0);
    p = named(p, end, "width", (double)md.width);
    p = named(p, end, "height", (double)md.height);
    p = named(p, end, "framerate", md.frameRateDen != 0 ? (double)md.frameRateNum / md.frameRateDen : 0.0);
    p = named(p, end, "videocodecid", 7.0);
    if (md.audioType == VRX_DATATYPE_G711A || md.audioType == VRX_DATATYPE_G711U) {
        p = named(p, end, "audiosamplerate", (double)md.sampleRate);
        p = named(p, end, "audiosamplesize", (double)(md.bitsPerSample / 8));
        p = named(p, end, "stereo", 0.0);
        p = named(p, end, "audiocodecid", md.audioType == VRX_DATATYPE_G711A ? 7.0 : 8.0);
        p = named(p, end, "audiochannels", (double)md.channels);
    } else if (md.audioType == VRX_DATATYPE_AAC) {
        p = named(p, end, "audiosamplerate", (double)md.sampleRate);
        p = named(p, end, "audiosamplesize", (double)md.bitsPerSample);
        p = named(p, end, "audiocodecid", 10.0);
        p = named(p, end, "audiochannels", (double)md.channels);
    }
    p = flv::AMFWriteObjectEnd(p, end);
    // The body must leave room for the five bytes of a queued block.
    if (p == nullptr || p - begin > kMetadataRoom - 5) return {};
    out.resize((size_t)(p - begin));
    return out;
}

PublishStream::PublishStream(const RtmpUrl &url, void *user, int queue_max, const PlayerTimeouts &timeouts)
    : StreamBase(url, user, true, timeouts), m_queue_max(queue_max > 0 ? (size_t)queue_max : 0),
      m_muxer(flv_muxer_create(&PublishStream::muxed, this))
{
}

PublishStream::~PublishStream()
{
    flv_muxer_destroy(m_muxer);
}

size_t PublishStream::queued_bytes() const
{
    std::lock_guard<std::mutex> lock(m_queue_lock);
    return m_queue_bytes;
}

bool PublishStream::has_queued() const
{
    std::lock_guard<std::mutex> lock(m_queue_lock);
    return !m_queue.empty() && m_video_enabled.load();
}

bool PublishStream::push(uint8_t type, uint32_t timestamp, const void *body, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_queue_lock);
        if (m_queue_bytes + size > m_queue_max) return false;
        m_queue.push_back(Block{type, timestamp, std::string((const char *)body, size)});
        m_queue_bytes += size;
    }
    wake();
    return true;
}

int PublishStream::write_frame(int data_type, const void *data, int length, int timestamp)
{
    const int base = StreamBase::write_frame(data_type, data, length, timestamp);
    if (base <= 0 || data_type == VRX_DATATYPE_CUSTOM) return base;
    if (data == nullptr || length <= 0) return data_type == VRX_DATATYPE_METADATA ? -1 : length;
    std::lock_guard<std::mutex> lock(m_write_lock);
    int r = length;
    switch (data_type) {
    case VRX_DATATYPE_METADATA: r = write_metadata(data, length); break;
    case VRX_DATATYPE_H264_I:
    case VRX_DATATYPE_H264_P: r = write_video((const uint8_t *)data, length, (uint32_t)timestamp); break;
    case VRX_DATATYPE_G711A:
    case VRX_DATATYPE_G711U:
    case VRX_DATATYPE_AAC:
    case VRX_DATATYPE_AAC_CONFIG: r = write_audio(data_type, (const uint8_t *)data, length, (uint32_t)timestamp); break;
    default: return length;
    }
    if (r == 0) m_wait_key.store(true);
    return r;
}

int PublishStream::write_metadata(const void *data, int length)
{
    if (length < (int)sizeof(VRX_METADATA)) return -1;
    VRX_METADATA md;
    memcpy(&md, data, sizeof(md));
    const std::string body = vrx_encode_metadata(md);
    if (body.empty()) return -1;
    if (!push(RTMP_MSG_AMF0DataMessage, 0, body.data(), body.size())) return -1;
    std::lock_guard<std::mutex> lock(m_queue_lock);
    m_metadata = body;
    return length;
}

int PublishStream::muxed(void *param, int type, int format, const void *data, size_t bytes, uint32_t timestamp)
{
    auto *self = static_cast<PublishStream *>(param);
    if (type != FLV_TYPE_VIDEO) return 0;
    if (format == FLV_VIDEO_AVCC) {
        // The same parameter sets again: the player has them already.
        if (self->m_sequence_header.size() == bytes && memcmp(self->m_sequence_header.data(), data, bytes) == 0)
            return 0;
        if (!self->push(RTMP_MSG_VideoMessage, timestamp, data, bytes)) {
            self->m_mux_failed = true;
            return 1;
        }
        self->m_sequence_header.assign((const char *)data, bytes);
        return 0;
    }
    // The frame carries its slices (and whatever else the access unit
    // holds) but not the parameter sets, which went in the sequence header.
    const uint8_t *d = static_cast<const uint8_t *>(data);
    std::string body((const char *)d, bytes < 5 ? bytes : 5);
    for (size_t pos = 5; pos + 4 <= bytes;) {
        const size_t n = ((size_t)d[pos] << 24) | ((size_t)d[pos + 1] << 16) | ((size_t)d[pos + 2] << 8) | d[pos + 3];
        if (n == 0 || n > bytes - pos - 4) break;
        const int type = d[pos + 4] & 0x1F;
        if (type != 7 && type != 8) body.append((const char *)d + pos, n + 4);
        pos += 4 + n;
    }
    if (body.size() <= 5) return 0;
    if (!self->push(RTMP_MSG_VideoMessage, timestamp, body.data(), body.size())) {
        self->m_mux_failed = true;
        return 1;
    }
    return 0;
}

int PublishStream::write_video(const uint8_t *data, int length, uint32_t timestamp)
{
    if (start_code_at(data, length) == 0) return -1;
    const UnitCount units = count_units(data, length);
    const bool parameter_sets = units.sps > 0 && units.pps > 0;
    if (parameter_sets) {
        if (!m_video_enabled.load()) {
            // Video is off: a key frame empties the queue, and the player
            // that comes back finds the metadata first.
            m_sequence_header.clear();
            std::lock_guard<std::mutex> lock(m_queue_lock);
            m_queue.clear();
            m_queue_bytes = 0;
            if (!m_metadata.empty()) {
                if (m_metadata.size() > m_queue_max) return -1;
                m_queue.push_back(Block{RTMP_MSG_AMF0DataMessage, 0, m_metadata});
                m_queue_bytes = m_metadata.size();
            }
            return length;
        }
        // The muxer writes the sequence header again before this frame; it
        // is queued only when it changed.
        flv_muxer_reset(m_muxer);
    } else if (m_wait_key.load() || !m_video_enabled.load()) {
        return length;  // undecodable without the parameter sets
    }
    m_mux_failed = false;
    const int r = flv_muxer_avc(m_muxer, data, (size_t)length, timestamp, timestamp);
    if (r != 0 || m_mux_failed) return 0;
    if (parameter_sets) m_wait_key.store(false);
    return length;
}

int PublishStream::write_audio(int data_type, const uint8_t *data, int length, uint32_t timestamp)
{
    // The AudioSpecificConfig is what decodes the frames after it: never
    // dropped.
    if (m_wait_key.load() && data_type != VRX_DATATYPE_AAC_CONFIG) return length;
    uint8_t head[flv::kAacTagHeaderSize];
    size_t head_size = 1;
    switch (data_type) {
    case VRX_DATATYPE_G711A:  // 16-bit mono, the rate bits left 0
        head[0] = flv::audio_tag_header_byte({flv::kSoundFormatG711A, 0, true, false});
        break;
    case VRX_DATATYPE_G711U:
        head[0] = flv::audio_tag_header_byte({flv::kSoundFormatG711U, 0, true, false});
        break;
    case VRX_DATATYPE_AAC:
        flv::write_aac_tag_header(head, flv::kAacTagHeaderByte, flv::kAacRaw);
        head_size = flv::kAacTagHeaderSize;
        break;
    case VRX_DATATYPE_AAC_CONFIG:
        flv::write_aac_tag_header(head, flv::kAacTagHeaderByte, flv::kAacSequenceHeader);
        head_size = flv::kAacTagHeaderSize;
        break;
    default: return length;
    }
    std::string body((const char *)head, head_size);
    body.append((const char *)data, (size_t)length);
    return push(RTMP_MSG_AudioMessage, timestamp, body.data(), body.size()) ? length : 0;
}

void PublishStream::on_session_event(const RtmpClientEvent &e)
{
    if (e.kind == RtmpClientEventKind::EnableVideo) {
        const bool enable = e.detail != 0;
        m_video_enabled.store(enable);
        if (!enable) m_wait_key.store(true);
        m_keep_alive_at = vrx_now_ms() + kKeepAliveMs;
        VRX_LOG_INFO("Recved EnableVideo req, handle=%x, enable=%s", (unsigned)(uintptr_t)handle(),
                      enable ? "true" : "false");
        event(enable ? VRX_EVENTTYPE_VIDEOENABLED : VRX_EVENTTYPE_VIDEODISABLED, "");
    } else if (e.kind == RtmpClientEventKind::InsertKeyframe) {
        VRX_LOG_INFO("Recved InsertKeyframe req, handle=%x", (unsigned)(uintptr_t)handle());
        event(VRX_EVENTTYPE_INSKEYFRAME, nullptr);
    }
}

int64_t PublishStream::next_timer_ms(int64_t now_ms) const
{
    if (m_video_enabled.load()) return -1;
    return m_keep_alive_at > now_ms ? m_keep_alive_at - now_ms : 0;
}

bool PublishStream::pump(RtmpClientSession &session, int64_t now_ms, size_t room)
{
    if (!m_video_enabled.load()) {
        // Nothing queued goes out while video is off; the keep-alive keeps
        // the connection in use.
        if (now_ms >= m_keep_alive_at) {
            m_keep_alive_at = now_ms + kKeepAliveMs;
            if (session.send_keep_alive() != 0) return false;
        }
        return true;
    }
    size_t given = 0;
    while (given < room) {
        Block b;
        {
            std::lock_guard<std::mutex> lock(m_queue_lock);
            if (m_queue.empty()) break;
            b = std::move(m_queue.front());
            m_queue.pop_front();
            m_queue_bytes -= b.body.size();
        }
        given += b.body.size();
        if (session.send_message(b.type, (const uint8_t *)b.body.data(), (int)b.body.size(), b.timestamp) != 0)
            return false;
    }
    return true;
}

}  // namespace vrx

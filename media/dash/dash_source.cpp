#include "dash_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "dash_config.h"
#include "dash_worker.h"
#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "hls_player_connection.h"
#include "net/tolm_worker.h"
#include "securec.h"
#include "stream/tolm_connection_zuq.h"
#include "token_ipcheck.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"

namespace {

// Transcoder output: AAC-LC, mono, at this rate and bit rate.
constexpr int DASH_AAC_RATE = 44100;
constexpr int DASH_AAC_BIT_RATE = 16000;
constexpr int DASH_G711_RATE = 8000;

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
    if (value < 13) return kAdtsRates[value];
    return (int)value;
}

}  // namespace

bool dash_write_adts_header(uint8_t out[7], int sample_rate, int channels, int payload)
{
    int idx = adts_rate_index(sample_rate);
    int full = payload + 7;
    if (idx < 0 || channels < 1 || channels > 7 || payload < 0 || full > 0x1FFF) return false;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = (uint8_t)((1 << 6) | (idx << 2) | ((channels >> 2) & 1));  // profile LC (object type 2 - 1)
    out[3] = (uint8_t)(((channels & 3) << 6) | ((full >> 11) & 3));
    out[4] = (uint8_t)((full >> 3) & 0xFF);
    out[5] = (uint8_t)(((full & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}

bool dash_is_adts(const uint8_t *data, int size)
{
    return data != nullptr && size >= 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

Source *create_dash_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
{
    return new DashSource(play_mode, stream_name, worker);
}

DashSource::DashSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : Source(play_mode, stream_name, worker)
{
}

DashSource::~DashSource()
{
    if (DashWorker *w = dynamic_cast<DashWorker *>(get_worker())) w->forget_source(this);
}

size_t DashSource::get_client_count() const { return m_players.size() + Source::get_client_count(); }

bool DashSource::is_idle() const { return Source::is_idle() && m_players.empty(); }

bool DashSource::has_media() const
{
    if (m_device != nullptr) return true;
    return m_finished && (m_hls_manager != nullptr || m_hls_fmp4_manager != nullptr);
}

void DashSource::add_hls_file_http_conn(HlsPlayerConnection *conn)
{
    if (conn == nullptr) abort();
    m_players.emplace(conn->get_conn_id(), conn);  // a player already present keeps its entry
}

void DashSource::del_hls_file_http_conn(HlsPlayerConnection *conn)
{
    if (conn == nullptr) abort();
    auto it = m_players.find(conn->get_conn_id());
    if (it == m_players.end() || it->second != conn) return;
    m_players.erase(it);
    fetch_end(conn);
    if (conn->m_held_queued) {
        conn->m_held_queued = false;
        --m_held_count;
    }
    TOLM_LOG_INFO(m_log_handle, "del_hls_file_http_conn fd: %d, this: %p", conn->get_fd(), (void *)conn);
}

uint64_t dash_pace_clock_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DashSource::is_current(const HlsPlayerConnection *conn, uint64_t id) const
{
    auto it = m_players.find(id);
    return it != m_players.end() && it->second == conn;
}

void DashSource::fetch_begin(HlsPlayerConnection *conn)
{
    if (conn == nullptr || conn->m_fetching || !is_current(conn, conn->get_conn_id())) return;
    conn->m_fetching = true;
    m_fetches.push_back(FetchEntry{dash_pace_clock_ms(), conn, conn->get_conn_id(), ++conn->m_pace_gen});
    ++m_fetching;
}

void DashSource::fetch_end(HlsPlayerConnection *conn)
{
    if (conn == nullptr || !conn->m_fetching) return;
    conn->m_fetching = false;
    ++conn->m_pace_gen;  // its entry no longer counts
    --m_fetching;
}

void DashSource::expire_fetches(uint64_t now_ms)
{
    while (!m_fetches.empty()) {
        const FetchEntry &f = m_fetches.front();
        const bool live = is_current(f.conn, f.id) && f.conn->m_fetching && f.conn->m_pace_gen == f.gen;
        if (live && now_ms - f.since_ms < DASH_FETCH_HOLD_MS) break;
        if (live) fetch_end(f.conn);  // held too long: no longer counted
        m_fetches.pop_front();
    }
}

bool DashSource::release_held_playlists()
{
    if (m_releasing) return m_held_count > 0;
    m_releasing = true;
    expire_fetches(dash_pace_clock_ms());
    while (!m_held.empty() && m_fetching < DASH_FETCHES_IN_FLIGHT) {
        HeldEntry h = m_held.front();
        m_held.pop_front();
        // A player that left (or whose descriptor now belongs to another
        // connection) has no entry of its own any more.
        if (!is_current(h.conn, h.id) || !h.conn->m_held_queued) continue;
        h.conn->m_held_queued = false;
        --m_held_count;
        h.conn->release_held_playlist();
    }
    if (m_held_count == 0) m_held.clear();
    m_releasing = false;
    return m_held_count > 0;
}

void DashSource::wake_players(bool fmp4_players, const char *type, const std::string &name)
{
    std::vector<HlsPlayerConnection *> players;
    for (auto &kv : m_players)
        if ((m_h265 && kv.second->is_ios_client()) == fmp4_players) players.push_back(kv.second);
    // Waiting segment requests first: their answers do not wait behind the
    // playlists.
    std::vector<HlsPlayerConnection *> held;
    for (HlsPlayerConnection *p : players) {
        if (!is_current(p, p->get_conn_id())) continue;
        if (p->is_held_playlist()) {
            held.push_back(p);
            continue;
        }
        p->notify_segment_complete(type, name);
    }
    // The longest waiting first: the wait of each for its playlist stays
    // about one segment's time, however long the turns take.
    std::stable_sort(held.begin(), held.end(), [](const HlsPlayerConnection *a, const HlsPlayerConnection *b) {
        return a->m_held_since_ms < b->m_held_since_ms;
    });
    for (HlsPlayerConnection *p : held) {
        if (!is_current(p, p->get_conn_id()) || p->m_held_queued) continue;
        p->m_held_queued = true;
        ++m_held_count;
        m_held.push_back(HeldEntry{p, p->get_conn_id()});
    }
    if (release_held_playlists())
        if (DashWorker *w = dynamic_cast<DashWorker *>(get_worker())) w->want_release(this);
}

std::shared_ptr<const DashMappedSegment> DashMappedSegment::make(const char *bytes, size_t size)
{
    if (!bytes || size == 0) return nullptr;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t mapped = (size + page - 1) / page * page;
    int fd = memfd_create("dash-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        void *p = done == size && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0
                      ? mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        if (p != MAP_FAILED) return std::shared_ptr<const DashMappedSegment>(new DashMappedSegment((char *)p, size, mapped, fd));
        ::close(fd);
    }
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    memcpy(p, bytes, size);
    // Never written again.
    mprotect(p, mapped, PROT_READ);
    return std::shared_ptr<const DashMappedSegment>(new DashMappedSegment((char *)p, size, mapped, -1));
}

DashMappedSegment::~DashMappedSegment()
{
    munmap(m_data, m_mapped);
    if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<const DashMappedSegment> DashSource::get_mapped_segment(const std::string &name, bool fmp4)
{
    auto it = m_mapped.find(name);
    if (it != m_mapped.end()) return it->second;
    OstnetSharedPtrMessage *msg = fmp4 ? get_hls_fmp4(name) : get_hls_ts(name);
    if (!msg) return nullptr;
    std::shared_ptr<const DashMappedSegment> seg = DashMappedSegment::make(msg->data(), (size_t)msg->data_len());
    delete msg;
    if (!seg) return nullptr;
    // Once per segment: the copies of segments the packagers no longer keep
    // go, and the oldest beyond the limit (players still sending one hold
    // their own reference).
    for (auto m = m_mapped_order.begin(); m != m_mapped_order.end();) {
        OstnetSharedPtrMessage *kept = get_hls_ts(*m);
        if (!kept) kept = get_hls_fmp4(*m);
        if (kept && m_mapped.size() < DASH_MAPPED_LIMIT) {
            delete kept;
            ++m;
            continue;
        }
        delete kept;
        m_mapped.erase(*m);
        m = m_mapped_order.erase(m);
    }
    m_mapped.emplace(name, seg);
    m_mapped_order.push_back(name);
    return seg;
}

void DashSource::delete_packagers()
{
    m_mapped.clear();
    m_mapped_order.clear();
    m_hls_manager.reset();
    m_hls_fmp4_manager.reset();
    m_transcoder.reset();
    m_transcoder_codec = 0;
    m_ts_wait_key = true;
    m_fmp4_wait_key = true;
}

int DashSource::del_device_conn(TolmConnection *conn)
{
    if (conn == nullptr) abort();
    TOLM_LOG_INFO(m_log_handle, "del_device_conn conn: %p, m_device: %p", (void *)conn, (void *)m_device);
    if (conn != m_device) return 0;
    m_device = nullptr;
    dec_connecting();
    m_vod_started = false;
    m_has_first_ts = false;
    if (m_play_mode == "vod" && (m_hls_manager || m_hls_fmp4_manager)) {
        // The recording is over: what was packaged stays served, finished.
        finish_recording();
        m_transcoder.reset();
        m_transcoder_codec = 0;
        return 0;
    }
    delete_packagers();
    m_finished = false;
    // Players are told in the order they joined; each closes and leaves the map.
    std::vector<HlsPlayerConnection *> players;
    for (auto &kv : m_players) players.push_back(kv.second);
    for (HlsPlayerConnection *p : players) {
        auto it = m_players.find(p->get_conn_id());
        if (it == m_players.end() || it->second != p) continue;
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify hls httpd");
        p->notify_client_device_offline();
    }
    return 0;
}

void DashSource::finish_recording()
{
    if (m_finished) return;
    m_finished = true;
    TOLM_LOG_INFO(m_log_handle, "recording finished, stream:%s", stream_name_log_form().c_str());
    if (m_hls_manager) m_hls_manager->hls_finish();
    if (m_hls_fmp4_manager) m_hls_fmp4_manager->hls_fmp4_finish();
    // Playlist requests still waiting get the finished playlist now.
    notify_http_live_ts_package_complete("ts", std::string());
    notify_http_live_fmp4_package_complete("m4s", std::string());
}

int DashSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (msg == nullptr) return -1;
    const int type = msg->get_data_type();
    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        // The frame the device side is handing out comes decoded.
        if (const TolmFrameData *decoded = decoded_of(msg))
            return send_frame_to_fragment(decoded->get_frame_info(), decoded->get_encoder_info(), is_key_frame);
        TolmFrameData frame;
        if (!frame.decoder(msg->data(), msg->data_len())) return -1;
        return send_frame_to_fragment(frame.get_frame_info(), frame.get_encoder_info(), is_key_frame);
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY) {
        // The playback service is ready: the transfer starts with the first
        // notice (the transport waits for this answer before it sends).
        if (m_device != nullptr && !m_vod_started && m_play_mode != "live") {
            m_vod_started = true;
            m_device->set_vod_start();
        }
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) {
        if (m_play_mode != "live") finish_recording();
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION) {
        TolmMessagePayloadPlaybackFileDuration d;
        if (d.decoder(msg->data(), msg->data_len()))
            TOLM_LOG_INFO(m_log_handle, "file duration:%d", d.get_playback_file_duration());
        return 0;
    }
    return 0;
}

int DashSource::send_frame_to_fragment(const ZuqFrameInfo &frame, const ZuqEncodeInfo &info, bool key)
{
    if (m_finished) return 0;  // a finished recording takes nothing more
    if (frame.pData == nullptr || frame.frameLen == 0 || frame.frameLen > (uint32_t)MAX_FRAME_LEN) return -1;
    uint64_t ts = frame.timestamp;
    if (m_play_mode != "live") {
        // A recording starts at 0 on its own time line.
        if (!m_has_first_ts && ts != 0) {
            m_first_ts = ts;
            m_has_first_ts = true;
        }
        ts = ts >= m_first_ts ? ts - m_first_ts : 0;
    }
    const int64_t pts = (int64_t)ts;
    if (m_play_mode == "live" && frame.frameType != FRAME_TYPE_A) {
        // A live stream whose key frames stay away is asked for one every
        // DASH_KEY_FRAME_WATCH_MS of stream time: segments start only there.
        if (key || frame.frameType == FRAME_TYPE_I) {
            m_last_key_ts = ts;
        } else if ((int32_t)(ts - m_last_key_ts) > DASH_KEY_FRAME_WATCH_MS && m_device != nullptr) {
            TOLM_LOG_INFO(m_log_handle, "cmd_send_live_req_i_frame|m_stream_name:%s, m_req_iframe_count:%d",
                          m_stream_name.c_str(), m_key_requests + 1);
            m_device->notify_device_client_online();
            m_last_key_ts = ts;
            ++m_key_requests;
        }
    }
    const uint8_t *data = frame.pData;
    const int size = (int)frame.frameLen;

    bool changed = false;
    if (frame.frameType == FRAME_TYPE_I && (info.infoType & ZUQ_INFO_VIDEO) != 0) {
        bool differs = m_info.infoType == 0 || info.VideoInfo.codecType != m_info.VideoInfo.codecType ||
                       info.VideoInfo.width != m_info.VideoInfo.width ||
                       info.VideoInfo.height != m_info.VideoInfo.height;
        if (differs) {
            TOLM_LOG_WARN(m_log_handle, "send_frame_to_fragment video codec info changed:%d",
                          (int)m_info.VideoInfo.codecType);
            changed = m_info.infoType != 0;
            uint32_t audio_codec = m_info.AudioInfo.codecType;
            ZuqAudioInfo audio = m_info.AudioInfo;
            m_info = info;
            if ((info.infoType & ZUQ_INFO_AUDIO) == 0 && audio_codec != 0) m_info.AudioInfo = audio;
        }
    }
    if (frame.frameType == FRAME_TYPE_A && (info.infoType & ZUQ_INFO_AUDIO) != 0) m_info.AudioInfo = info.AudioInfo;
    m_h265 = m_info.VideoInfo.codecType == ZUQ_VIDEO_CODEC_H265;
    const int video_type = m_h265 ? 36 : 27;

    if (frame.frameType == FRAME_TYPE_A) {
        uint32_t codec = (info.infoType & ZUQ_INFO_AUDIO) != 0 ? info.AudioInfo.codecType : m_info.AudioInfo.codecType;
        if (codec == ZUQ_AUDIO_CODEC_AAC) {
            if (dash_is_adts(data, size)) {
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

    int ret = ts_packaging(video_type, data, size, pts, key, changed);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send_frame_to_hls error, ret:%d", ret);
        return ret;
    }
    ret = fmp4_packaging(m_h265 ? HlsFmp4Manager::kH265 : HlsFmp4Manager::kH264, data, size, pts, key, changed);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send_frame_to_hls_fmp4 error, ret:%d", ret);
        return ret;
    }
    return 0;
}

int DashSource::transcode_audio(const ZuqFrameInfo &frame, uint32_t codec, int64_t pts)
{
    if (codec < 1 || codec > 3) return -1;  // nothing the transcoder knows
    if (m_ts_wait_key && m_fmp4_wait_key) return 0;  // before the first key frame: not needed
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
        TOLM_LOG_ERROR(m_log_handle, "audio_aac_transcode or find_video_extradata error, frameType: %d, codecType: %d, ret: %d",
                       (int)frame.frameType, (int)codec, ret);
        return -1;
    }
    if (sizes.empty()) return 0;
    // Every AAC frame with its ADTS header: one piece for TS, frame by frame
    // for fMP4.
    std::vector<uint8_t> all;
    all.reserve(raw.size() + sizes.size() * 7);
    int off = 0;
    auto st = stamps.begin();
    for (int sz : sizes) {
        long stamp = st != stamps.end() ? *st++ : (long)pts;
        if (sz <= 0 || off + sz > (int)raw.size()) break;
        uint8_t hdr[7];
        if (!dash_write_adts_header(hdr, DASH_AAC_RATE, 1, sz)) break;
        size_t at = all.size();
        all.insert(all.end(), hdr, hdr + 7);
        all.insert(all.end(), raw.data() + off, raw.data() + off + sz);
        aac_encoder_callback(all.data() + at, sz + 7, stamp);
        off += sz;
    }
    if (all.empty()) return 0;
    ret = ts_packaging(15, all.data(), (int)all.size(), pts, false, false);
    if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "send_frame_to_hls error, ret:%d", ret);
    return ret;
}

int DashSource::aac_encoder_callback(const uint8_t *data, int size, int64_t timestamp)
{
    return fmp4_packaging(HlsFmp4Manager::kAac, data, size, timestamp, false, false);
}

int DashSource::ts_packaging(int stream_type, const uint8_t *data, int size, int64_t pts, bool key, bool changed)
{
    if (key) m_ts_wait_key = false;
    if (m_ts_wait_key) return 0;
    DashConfig *cfg = get_dash_config();
    if (!m_hls_manager) {
        int frag = cfg->get_hls_fragment_size() * 1000;
        int window = cfg->get_hls_window_size() * 1000;
        if (m_play_mode != "live") window = frag * DASH_KEPT_SEGMENTS;
        m_hls_manager = std::make_unique<HlsManager>(
            m_log_handle, frag, window, m_stream_name,
            [this](const char *type, const std::string &name) { notify_http_live_ts_package_complete(type, name); },
            DASH_KEPT_SEGMENTS);
    }
    if (!m_hls_manager->initialised()) {
        if (m_hls_manager->hls_manager_int(m_h265 ? 36 : 27) != 0) {
            m_ts_wait_key = true;
            m_hls_manager.reset();
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "send_frame_to_hls codecType:%d", (int)m_info.VideoInfo.codecType);
    }
    if (m_hls_manager->hls_input_media(stream_type, data, size, pts, pts, key, changed) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "hls_input_media error, avcodec: %d", stream_type);
        return -1;
    }
    return 0;
}

int DashSource::fmp4_packaging(int kind, const uint8_t *data, int size, int64_t pts, bool key, bool changed)
{
    if (key) m_fmp4_wait_key = false;
    if (m_fmp4_wait_key) return 0;
    DashConfig *cfg = get_dash_config();
    if (!m_hls_fmp4_manager) {
        int frag = cfg->get_hls_fragment_size() * 1000;
        int window = cfg->get_hls_window_size() * 1000;
        if (m_play_mode != "live") window = frag * DASH_KEPT_SEGMENTS;
        m_hls_fmp4_manager = std::make_unique<HlsFmp4Manager>(
            m_log_handle, frag, window, m_stream_name,
            [this](const char *type, const std::string &name) { notify_http_live_fmp4_package_complete(type, name); },
            DASH_KEPT_SEGMENTS);
        TOLM_LOG_INFO(m_log_handle, "HlsFmp4Manager new success, m_hls_fmp4_manager: %p", (void *)m_hls_fmp4_manager.get());
    }
    // A frame rate without a denominator is unknown (0), never a division.
    uint32_t den = m_info.VideoInfo.frameRateDen;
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
    if (changed) {
        notify_codec_change();
        m_hls_fmp4_manager->set_hls_fmp4_media_info(m_info.VideoInfo.width, m_info.VideoInfo.height, rate);
    }
    int ret = m_hls_fmp4_manager->hls_fmp4_manager_input_media(kind, data, size, pts, pts, key, changed);
    if (ret != 0) {
        // Audio before the first video is refused by design: not an error.
        if (kind != HlsFmp4Manager::kAac)
            TOLM_LOG_ERROR(m_log_handle, "send_frame_to_hls_fmp4 error, avcodec: %d", kind);
        return kind == HlsFmp4Manager::kAac ? 0 : -1;
    }
    return 0;
}

void DashSource::notify_codec_change()
{
    std::vector<HlsPlayerConnection *> players;
    for (auto &kv : m_players) players.push_back(kv.second);
    for (HlsPlayerConnection *p : players) {
        auto it = m_players.find(p->get_conn_id());
        if (it == m_players.end() || it->second != p) continue;
        if (p->is_ios_client()) p->notify_http_live_stream_codec_change();
    }
}

void DashSource::notify_http_live_ts_package_complete(const char *type, const std::string &name)
{
    wake_players(false, type, name);
}

void DashSource::notify_http_live_fmp4_package_complete(const char *type, const std::string &name)
{
    wake_players(true, type, name);
}

std::string DashSource::render(bool fmp4, const std::string &tenant_id, const std::string &user_id)
{
    std::string secret = get_config()->get_jwt_stream_current_passwd();
    const std::string stream = m_stream_name;
    const int log = m_log_handle;
    // Every reload of every viewer lists the same few segments: a segment's
    // token for one viewer is signed once (its expiry is the segment's) and
    // kept while the secret stays; only a digest of the secret is kept.
    const uint64_t digest = dash_text_digest(secret);
    const HlsM3u8 *playlist = nullptr;
    if (fmp4 && m_hls_fmp4_manager) playlist = &m_hls_fmp4_manager->playlist();
    if (!fmp4 && m_hls_manager) playlist = &m_hls_manager->playlist();
    std::string viewer = tenant_id;
    viewer.push_back('\0');
    viewer += user_id;
    auto &rendered = m_rendered[fmp4 ? 1 : 0];
    if (playlist) {
        auto it = rendered.find(viewer);
        if (it != rendered.end() && it->second.stamp == playlist->stamp() && it->second.secret == digest) {
            tolm_wipe(secret);
            return it->second.text;
        }
    }
    if (digest != m_token_cache_secret || m_token_cache.size() >= DASH_TOKEN_CACHE_LIMIT) {
        m_token_cache.clear();
        m_token_cache_secret = digest;
    }
    HlsM3u8::UriHook hook = [&](const std::string &name, int64_t expire) {
        std::string key = name;
        key.push_back('\0');
        key += std::to_string(expire);
        key.push_back('\0');
        key += tenant_id;
        key.push_back('\0');
        key += user_id;
        auto it = m_token_cache.find(key);
        if (it != m_token_cache.end()) return it->second;
        std::string token = generate_ts_token(log, secret, tenant_id, user_id, stream, expire);
        std::string uri = token.empty() ? name : name + "?token=" + token;
        if (!token.empty()) m_token_cache.emplace(std::move(key), uri);
        return uri;
    };
    std::string out;
    if (fmp4) {
        if (m_hls_fmp4_manager) out = m_hls_fmp4_manager->get_m3u8(hook);
    } else if (m_hls_manager) {
        out = m_hls_manager->get_m3u8(hook);
    }
    tolm_wipe(secret);
    if (playlist && !out.empty()) {
        if (rendered.size() >= DASH_RENDERED_LIMIT) rendered.clear();
        RenderedPlaylist &r = rendered[viewer];
        r.stamp = playlist->stamp();
        r.secret = digest;
        r.text = out;
    }
    return out;
}

std::string DashSource::get_hls_m3u8(const std::string &tenant_id, const std::string &user_id)
{
    if (!has_media() || !m_hls_manager) {
        TOLM_LOG_ERROR(m_log_handle, "get_hls_m3u8 error, m_device: %p, m_hls_manager: %p", (void *)m_device,
                       (void *)m_hls_manager.get());
        return std::string();
    }
    return render(false, tenant_id, user_id);
}

std::string DashSource::get_hls_fmp4_m3u8(const std::string &tenant_id, const std::string &user_id)
{
    if (!has_media() || !m_hls_fmp4_manager) {
        TOLM_LOG_ERROR(m_log_handle, "get_hls_m3u8 error, m_device: %p, m_hls_fmp4_manager: %p", (void *)m_device,
                       (void *)m_hls_fmp4_manager.get());
        return std::string();
    }
    return render(true, tenant_id, user_id);
}

OstnetSharedPtrMessage *DashSource::get_hls_ts(const std::string &name)
{
    if (!has_media() || !m_hls_manager) return nullptr;
    return m_hls_manager->get_ts(name);
}

OstnetSharedPtrMessage *DashSource::get_hls_fmp4(const std::string &name)
{
    if (!has_media() || !m_hls_fmp4_manager) return nullptr;
    return m_hls_fmp4_manager->get_fmp4(name);
}

bool DashSource::is_need_to_wait_seg(const std::string &name) const
{
    if (m_device == nullptr || m_finished || name.empty()) return false;
    if (m_hls_manager && m_hls_manager->announced_name() == name) return true;
    if (m_hls_fmp4_manager && m_hls_fmp4_manager->announced_name() == name) return true;
    return false;
}

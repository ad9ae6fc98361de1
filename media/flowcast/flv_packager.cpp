#include "flv_packager.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "flowcast_worker.h"
#include "flv_packet.h"
#include "flv_player_conn.h"
#include "net/tolm_connection.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"
#include "websocket/websocket_packet.h"

namespace {

// The Zuq audio block's sample-rate code of 44.1 kHz.
constexpr uint32_t ZUQ_SAMPLE_RATE_44100 = 9;
constexpr int ZUQ_AUDIO_AAC = 4;
// Bit rate of the AAC the hub makes.
constexpr int FLOWCAST_AAC_BIT_RATE = 16000;

OstnetSharedPtrMessage *wrap(char *bytes, size_t size)
{
    OstnetSharedPtrMessage *msg = new (std::nothrow) OstnetSharedPtrMessage();
    if (msg == nullptr || msg->create(bytes, static_cast<int>(size)) != 0) {
        delete msg;
        delete[] bytes;
        return nullptr;
    }
    msg->set_data_type(FLOWCAST_MSG_PLAYER_DATA);
    return msg;
}

}  // namespace

FlvPackager::FlvPackager(Source &source, TolmMutex &lock, FlowcastWorker *batcher)
    : m_source(source), m_lock(lock), m_log_handle(source.get_log_handle()), m_batcher(batcher)
{
    memset(&m_encode_info, 0, sizeof(m_encode_info));
}

FlvPackager::~FlvPackager()
{
    // The hub dropped the packaging state before (device_gone); the runs
    // were handed out then, whatever a miscount left is freed here.
    delete m_flv_packet;
    m_flv_packet = nullptr;
    for (PlayerList *list : {&m_http_players, &m_ws_players}) {
        for (PlayerList::Run &r : list->runs) delete r.msg;
        list->runs.clear();
    }
}

uint64_t FlvPackager::now_ms() const
{
    TolmWorker *worker = m_source.get_worker();
    return worker != nullptr ? worker->get_current_ms() : 0;
}

// ---- players ----

void FlvPackager::add_player(PlayerList &list, FlvPlayerConn *conn)
{
    for (FlvPlayerConn *c : list.conns)
        if (c == conn) return;
    list.conns.push_back(conn);
}

void FlvPackager::remove_player(PlayerList &list, FlvPlayerConn *conn)
{
    auto it = std::find(list.conns.begin(), list.conns.end(), conn);
    if (it == list.conns.end()) return;
    if (list.walking > 0) {
        *it = nullptr;
        ++list.holes;
    } else {
        list.conns.erase(it);
    }
}

template <class Fn>
void FlvPackager::for_each_player(PlayerList &list, Fn fn)
{
    ++list.walking;
    const size_t n = list.conns.size();
    for (size_t i = 0; i < n; ++i) {
        FlvPlayerConn *c = list.conns[i];
        if (c != nullptr) fn(c, i);
    }
    if (--list.walking == 0 && list.holes > 0) {
        list.conns.erase(std::remove(list.conns.begin(), list.conns.end(), nullptr), list.conns.end());
        list.holes = 0;
    }
}

int FlvPackager::add_flv_conn(FlvPlayerConn *conn)
{
    if (conn == nullptr) return -1;
    TolmAutoLock guard(m_lock);
    PlayerList &list = conn->is_ws_conn() ? m_ws_players : m_http_players;
    for (FlvPlayerConn *c : list.conns)
        if (c == conn) return 0;
    // It takes the runs closed from now on.
    conn->run_cursor() = list.next_seq;
    add_player(list, conn);
    return 0;
}

int FlvPackager::del_flv_conn(FlvPlayerConn *conn)
{
    if (conn == nullptr) return -1;
    TolmAutoLock guard(m_lock);
    PlayerList &list = conn->is_ws_conn() ? m_ws_players : m_http_players;
    if (std::find(list.conns.begin(), list.conns.end(), conn) == list.conns.end()) return 0;
    // The runs it has not taken no longer wait for it.
    for (PlayerList::Run &r : list.runs)
        if (r.seq >= conn->run_cursor() && r.takers > 0) --r.takers;
    conn->run_cursor() = list.next_seq;
    remove_player(list, conn);
    drop_taken(list);
    return 0;
}

// ---- device side ----

void FlvPackager::notify_players_offline()
{
    TolmAutoLock guard(m_lock);
    for_each_player(m_http_players, [this](FlvPlayerConn *c, size_t) {
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify httpd");
        c->notify_client_device_offline();
    });
    for_each_player(m_ws_players, [this](FlvPlayerConn *c, size_t) {
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify ws");
        c->notify_client_device_offline();
    });
}

void FlvPackager::notify_players_online()
{
    TolmAutoLock guard(m_lock);
    for_each_player(m_http_players, [](FlvPlayerConn *c, size_t) { c->notify_client_device_online(); });
    for_each_player(m_ws_players, [](FlvPlayerConn *c, size_t) { c->notify_client_device_online(); });
}

void FlvPackager::notify_players_event(const std::string &text)
{
    TolmAutoLock guard(m_lock);
    flush_pending();
    for_each_player(m_ws_players, [&text](FlvPlayerConn *c, size_t) { c->notify_client_event(text); });
}

void FlvPackager::notify_players_vod_over()
{
    TolmAutoLock guard(m_lock);
    TOLM_LOG_INFO(m_log_handle, "notify_to_all_client_vod_over steam:%s", m_source.stream_name_log_form().c_str());
    flush_pending();
    OstnetSharedPtrMessage *end = m_flv_packet != nullptr ? m_flv_packet->get_flv_chunked_end() : nullptr;
    OstnetSharedPtrMessage *chunk = end != nullptr && !m_http_players.empty() ? pack_http_chunk_data(end) : nullptr;
    OstnetSharedPtrMessage *frame = end != nullptr && !m_ws_players.empty() ? pack_ws_data(end) : nullptr;
    // A player that leaves on the first call is not called again: the walk
    // skips the hole it leaves.
    for_each_player(m_http_players, [this, chunk](FlvPlayerConn *c, size_t i) {
        if (chunk != nullptr) c->on_media(chunk, false);
        if (m_http_players.conns[i] == c) c->on_media(nullptr, false);
    });
    for_each_player(m_ws_players, [this, frame](FlvPlayerConn *c, size_t i) {
        if (frame != nullptr) c->on_media(frame, false);
        if (m_ws_players.conns[i] == c) c->notify_client_vod_over();
    });
    delete chunk;
    delete frame;
    delete end;
}

void FlvPackager::set_vod_file_duration(int duration)
{
    // The playback service announces whole seconds.
    m_duration = duration > 0 ? static_cast<double>(duration) : 0.0;
    if (m_flv_packet != nullptr) m_flv_packet->flv_pack_script(m_duration);
}

int FlvPackager::package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame)
{
    TolmFrameData frame;
    if (decoded != nullptr) frame = *decoded;
    else if (!frame.decoder(msg.data(), msg.data_len())) return -1;
    return send_frame_to_client(frame, is_key_frame);
}

// ---- frames ----

int FlvPackager::send_frame_to_client(TolmFrameData &frame, bool key)
{
    const ZuqFrameInfo &fi = frame.get_frame_info();
    const bool video = fi.frameType == FRAME_TYPE_I || fi.frameType == FRAME_TYPE_P || fi.frameType == FRAME_TYPE_OTHER;
    key = key && fi.frameType == FRAME_TYPE_I;
    bool changed = false;
    if (key) {
        const ZuqEncodeInfo &in = frame.get_encoder_info();
        if (m_encode_info.infoType == 0 || in.VideoInfo.codecType != m_encode_info.VideoInfo.codecType ||
            in.VideoInfo.width != m_encode_info.VideoInfo.width || in.VideoInfo.height != m_encode_info.VideoInfo.height) {
            changed = m_encode_info.infoType != 0;
            m_encode_info = in;
            TOLM_LOG_INFO(m_log_handle, "encoder_info.infoType:%u", m_encode_info.infoType);
        }
        // The stream always declares audio: silence stands in for none.
        m_encode_info.infoType |= ZUQ_INFO_AUDIO;
    }
    if (m_flv_packet == nullptr && key) {
        m_flv_packet = new (std::nothrow) FlvPacket(m_log_handle, &FlvPackager::flv_tag_callback, this);
        if (m_flv_packet == nullptr) return -1;
        m_flv_packet->set_reset_handler(&FlvPackager::flv_reset_callback);
        TOLM_LOG_WARN(m_log_handle, "Source send_frame_to_client m_flv_packet:%p, m_encode_info.VideoInfo.codecType:%u",
                      static_cast<void *>(m_flv_packet), m_encode_info.VideoInfo.codecType);
        m_flv_packet->set_encoder_info(m_encode_info);
        m_flv_packet->flv_pack_script(m_duration);
        if (m_video_base_flag) {
            m_video_base_flag = false;
            m_video_base = fi.timestamp;
            m_video_last_timestamp = fi.timestamp;
            m_video_cur_timestamp = fi.timestamp;
        }
    } else if (m_flv_packet != nullptr && changed) {
        reset_encoder_info();
    }
    if (m_flv_packet == nullptr) return 0;
    if (fi.frameType == FRAME_TYPE_A) return handle_audio(frame);
    if (video) return handle_video(frame, key);
    return 0;
}

void FlvPackager::reset_encoder_info()
{
    TOLM_LOG_INFO(m_log_handle, "reset_encoder_info enter");
    if (m_flv_packet == nullptr) return;
    m_flv_packet->reset_encoder_info(m_encode_info);
    m_flv_packet->flv_pack_script(m_duration);
}

uint32_t FlvPackager::video_pts(uint64_t t, bool key)
{
    if (t < m_video_last_timestamp || t > m_video_last_timestamp + FLOWCAST_VIDEO_JUMP_MS) {
        // Across a jump the stream goes on by one frame step, so that the
        // players' clock neither jumps nor repeats a timestamp.
        uint64_t step = m_video_pts_interval > 0 ? m_video_pts_interval : 40;
        TOLM_LOG_WARN(m_log_handle,
                      "VIDEO ABORT m_video_last_timestamp:%llu, cur_timestamp:%llu, m_video_cur_timestamp:%llu, "
                      "m_video_pts_interval:%llu",
                      (unsigned long long)m_video_last_timestamp, (unsigned long long)t,
                      (unsigned long long)m_video_cur_timestamp, (unsigned long long)step);
        m_video_cur_timestamp += step;
    } else {
        uint64_t d = t - m_video_last_timestamp;
        if (d > 0) m_video_pts_interval = d;
        m_video_cur_timestamp += d;
    }
    uint64_t pts = m_video_cur_timestamp - m_video_base;
    if (key) m_last_key_pts = pts;
    m_video_last_timestamp = t;
    return static_cast<uint32_t>(pts);
}

int64_t FlvPackager::audio_pts_of(uint64_t t) const
{
    // The audio clock is the device's, moved onto the video timeline.
    return static_cast<int64_t>(t) + (static_cast<int64_t>(m_video_cur_timestamp) - static_cast<int64_t>(m_video_last_timestamp)) -
           static_cast<int64_t>(m_video_base);
}

int FlvPackager::handle_video(TolmFrameData &frame, bool key)
{
    const ZuqFrameInfo &fi = frame.get_frame_info();
    uint32_t codec = m_encode_info.VideoInfo.codecType;
    if (codec != ZUQ_VIDEO_CODEC_H264 && codec != ZUQ_VIDEO_CODEC_H265) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "unkown video codec, frameType:%u, codecType:%u, ret:%d", fi.frameType, codec, -1);
        return -1;
    }
    uint32_t t = video_pts(fi.timestamp, key);
    fill_silence(t);
    uint32_t type = key ? FRAME_TYPE_I : FRAME_TYPE_P;
    if (codec == ZUQ_VIDEO_CODEC_H264) return m_flv_packet->flv_pack_avc(type, fi.pData, fi.frameLen, t, t);
    return m_flv_packet->flv_pack_hevc(type, fi.pData, fi.frameLen, t, t);
}

void FlvPackager::fill_silence(int64_t until)
{
    const uint64_t now = now_ms();
    if (m_device_audio && now <= m_last_audio_arrival + FLOWCAST_AUDIO_GAP_MS) {
        m_silence_running = false;
        return;
    }
    if (!m_silence_running || until - (m_silence_start + static_cast<int64_t>(m_silence_samples * 1000 / FLV_AAC_SAMPLE_RATE)) > 1000) {
        // A new silence goes on from the last audio tag (or from the start
        // of the stream); after a jump of the timeline it starts again just
        // before the video.
        m_silence_running = true;
        m_silence_start = m_last_audio_pts >= 0 ? m_last_audio_pts : 0;
        if (until - m_silence_start > 1000) m_silence_start = until > 23 ? until - 23 : 0;
        m_silence_samples = 0;
    }
    for (;;) {
        int64_t next = m_silence_start +
                       static_cast<int64_t>((m_silence_samples + FLV_AAC_FRAME_SAMPLES) * 1000 / FLV_AAC_SAMPLE_RATE);
        if (next >= until) break;
        m_silence_samples += FLV_AAC_FRAME_SAMPLES;
        if (next <= m_last_audio_pts) continue;
        m_last_audio_pts = next;
        OstnetSharedPtrMessage *tag = m_flv_packet->flv_pack_blank_aac(static_cast<uint32_t>(next));
        if (tag == nullptr) return;
        tag->set_data_type(FLOWCAST_MSG_PLAYER_DATA);
        on_message(tag, false);
    }
}

void FlvPackager::note_device_audio()
{
    m_last_audio_arrival = now_ms();
    m_device_audio = true;
    m_silence_running = false;
}

int FlvPackager::pack_audio_frame(const uint8_t *adts, size_t size, int64_t pts)
{
    const int64_t own = pts;
    if (pts < 0) pts = 0;
    // A frame at or behind the last audio tag (device audio that lags the
    // silence sent before it came, or a clock step back) would repeat or
    // reverse the audio time, which players' demuxers refuse; it covers
    // time the players already have, so it is left out.
    if (m_last_audio_pts >= 0 && pts <= m_last_audio_pts) {
        // Left out, it still tells that the device's audio has come when it
        // is no more than a gap behind: the transcoder hands out each frame
        // a few frames after its input (and a device's audio may trail its
        // video a little), so silence filled at every video frame would
        // stay just ahead of every frame of it and the players would get
        // silence for good.  The silence stops here; the next frames pass
        // once they are past it.  Audio further behind is a gap, as late
        // audio is (a clock of its own, far from the video's).
        if (own + static_cast<int64_t>(FLOWCAST_AUDIO_GAP_MS) >= m_last_audio_pts) note_device_audio();
        return 0;
    }
    m_last_audio_pts = pts;
    m_real_audio = true;
    note_device_audio();
    return m_flv_packet->flv_pack_aac(adts, size, static_cast<uint32_t>(pts), static_cast<uint32_t>(pts));
}

int FlvPackager::handle_audio(TolmFrameData &frame)
{
    const ZuqFrameInfo &fi = frame.get_frame_info();
    const ZuqAudioInfo &ai = frame.get_encoder_info().AudioInfo;
    const int codec = static_cast<int>(ai.codecType);
    const uint8_t *data = fi.pData;
    size_t len = fi.frameLen;
    if (data == nullptr || len == 0) return 0;

    std::vector<uint8_t> config;
    const uint8_t *in = data;
    size_t in_len = len;
    if (codec == ZUQ_AUDIO_AAC) {
        mpeg4_aac_t aac{};
        int header = mpeg4_aac_adts_load(data, len, &aac);
        if (header <= 0 || static_cast<size_t>(header) >= len) {
            // AAC without its ADTS header cannot be told apart from noise.
            TOLM_LOG_DEBUG(m_log_handle, "aac frame without adts header dropped, len:%zu", len);
            return 0;
        }
        if (aac.profile == 2 && aac.channel_configuration == 1 && aac.sampling_frequency_index == 4) {
            m_audio_sample_rate = FLV_AAC_SAMPLE_RATE;
            m_audio_channels = 1;
            if (ai.sampleRate == ZUQ_SAMPLE_RATE_44100) return pack_audio_frame(data, len, audio_pts_of(fi.timestamp));
        } else {
            if (aac.sampling_frequency_index <= 12)
                m_audio_sample_rate = (int)mpeg4_aac_audio_frequency_to(aac.sampling_frequency_index);
            m_audio_channels = aac.channel_configuration > 2 || aac.channel_configuration == 0 ? 1 : aac.channel_configuration;
        }
        uint8_t asc[2 + sizeof(aac.pce)];
        int asc_len = mpeg4_aac_audio_specific_config_save(&aac, asc, sizeof(asc));
        if (asc_len > 0) config.assign(asc, asc + asc_len);
        in = data + header;
        in_len = len - static_cast<size_t>(header);
    }
    if (!m_transcoder || codec != m_transcoder_codec || m_audio_sample_rate != m_transcoder_rate ||
        m_audio_channels != m_transcoder_channels) {
        m_transcoder.reset(new (std::nothrow) G711AccTranscoderManager(m_log_handle));
        if (!m_transcoder) return -1;
        m_transcoder->init_transcode(codec, m_audio_sample_rate, m_audio_channels, 16, ZUQ_AUDIO_AAC, FLOWCAST_AAC_BIT_RATE,
                                     FLV_AAC_SAMPLE_RATE, 1);
        if (!config.empty()) m_transcoder->set_acc_extradata(config.data(), static_cast<int>(config.size()));
        m_transcoder_codec = codec;
        m_transcoder_rate = m_audio_sample_rate;
        m_transcoder_channels = m_audio_channels;
    }
    unsigned char out[FLOWCAST_AAC_OUT_SIZE];
    std::list<int> sizes;
    std::list<long> stamps;
    int ret = m_transcoder->audio_aac_transcode(const_cast<unsigned char *>(in), static_cast<int>(in_len),
                                                static_cast<long>(fi.timestamp), out, sizeof(out), sizes, stamps);
    if (ret != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "audio_aac_transcode, frameType:%u, codecType:%d, ret:%d", fi.frameType, codec, ret);
        m_transcoder.reset();
        return -1;
    }
    mpeg4_aac_t lc{};
    lc.profile = 2;  // AAC LC
    lc.sampling_frequency_index = 4;
    lc.sampling_frequency = FLV_AAC_SAMPLE_RATE;
    lc.channel_configuration = 1;
    size_t pos = 0;
    auto ts = stamps.begin();
    for (int size : sizes) {
        if (size <= 0 || pos + static_cast<size_t>(size) > sizeof(out)) break;
        std::vector<uint8_t> adts(7 + static_cast<size_t>(size));
        if (mpeg4_aac_adts_save(&lc, static_cast<size_t>(size), adts.data(), 7) != 7) break;
        memcpy(adts.data() + 7, out + pos, static_cast<size_t>(size));
        long stamp = ts != stamps.end() ? *ts : static_cast<long>(fi.timestamp);
        if (ts != stamps.end()) ++ts;
        pack_audio_frame(adts.data(), adts.size(), audio_pts_of(static_cast<uint64_t>(stamp)));
        pos += static_cast<size_t>(size);
    }
    return 0;
}

void FlvPackager::destroy()
{
    // What the stream made before it ended still goes out first.
    flush_pending();
    m_transcoder.reset();
    m_transcoder_codec = 0;
    m_video_base_flag = true;
    m_video_base = 0;
    m_video_last_timestamp = 0;
    m_video_cur_timestamp = 0;
    m_last_key_pts = 0;
    m_video_pts_interval = 0;
    m_last_audio_pts = -1;
    m_last_audio_arrival = 0;
    m_real_audio = false;
    m_device_audio = false;
    m_silence_running = false;
    m_silence_samples = 0;
    TOLM_LOG_WARN(m_log_handle, "Source destroy m_flv_packet:%p", static_cast<void *>(m_flv_packet));
    delete m_flv_packet;
    m_flv_packet = nullptr;
    memset(&m_encode_info, 0, sizeof(m_encode_info));
}

// ---- fan-out ----

int FlvPackager::flv_tag_callback(OstnetSharedPtrMessage *tag, bool key, void *user)
{
    return static_cast<FlvPackager *>(user)->on_message(tag, key);
}

void FlvPackager::flv_reset_callback(void *user)
{
    static_cast<FlvPackager *>(user)->reset_encoder_info();
}

OstnetSharedPtrMessage *FlvPackager::pack_http_chunk_data(OstnetSharedPtrMessage *tag)
{
    if (tag == nullptr) return nullptr;
    char head[16];
    int n = snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(tag->data_len()));
    size_t total = static_cast<size_t>(n) + static_cast<size_t>(tag->data_len()) + 2;
    char *buf = new (std::nothrow) char[total];
    if (buf == nullptr) return nullptr;
    memcpy(buf, head, static_cast<size_t>(n));
    memcpy(buf + n, tag->data(), static_cast<size_t>(tag->data_len()));
    memcpy(buf + total - 2, "\r\n", 2);
    return wrap(buf, total);
}

OstnetSharedPtrMessage *FlvPackager::pack_ws_data(OstnetSharedPtrMessage *tag)
{
    if (tag == nullptr) return nullptr;
    WebSocketHeader h;
    h.m_type = WebSocketHeader::BINARY;
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (!WebSocketPacket::encode(h, reinterpret_cast<unsigned char *>(tag->data()), static_cast<size_t>(tag->data_len()),
                                 &out, &out_len))
        return nullptr;
    return wrap(reinterpret_cast<char *>(out), out_len);
}

OstnetSharedPtrMessage *FlvPackager::pack_flv_data(const FlvPlayerConn *conn, OstnetSharedPtrMessage *tag)
{
    if (conn == nullptr) return nullptr;
    if (conn->is_http_conn()) return pack_http_chunk_data(tag);
    if (conn->is_ws_conn()) return pack_ws_data(tag);
    return nullptr;
}

bool FlvPackager::append_http_chunk(std::string &out, OstnetSharedPtrMessage *tag)
{
    char head[16];
    int n = snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(tag->data_len()));
    if (n <= 0) return false;
    out.append(head, static_cast<size_t>(n));
    out.append(tag->data(), static_cast<size_t>(tag->data_len()));
    out.append("\r\n", 2);
    return true;
}

bool FlvPackager::append_ws_frame(std::string &out, OstnetSharedPtrMessage *tag)
{
    WebSocketHeader h;
    h.m_type = WebSocketHeader::BINARY;
    unsigned char *frame = nullptr;
    size_t frame_len = 0;
    if (!WebSocketPacket::encode(h, reinterpret_cast<unsigned char *>(tag->data()), static_cast<size_t>(tag->data_len()),
                                 &frame, &frame_len))
        return false;
    out.append(reinterpret_cast<const char *>(frame), frame_len);
    delete[] frame;
    return true;
}

int FlvPackager::on_message(OstnetSharedPtrMessage *tag, bool key)
{
    TolmAutoLock guard(m_lock);
    if (tag == nullptr) return 0;
    // A key frame begins a run of its own: a player waiting for one starts
    // with the run, and what came before goes to the others first.
    if (key) flush_pending();
    if (!m_http_players.empty()) {
        if (m_http_players.pending.empty()) m_http_players.pending_key = key;
        append_http_chunk(m_http_players.pending, tag);
    }
    if (!m_ws_players.empty()) {
        if (m_ws_players.pending.empty()) m_ws_players.pending_key = key;
        append_ws_frame(m_ws_players.pending, tag);
    }
    delete tag;
    if (m_batcher == nullptr) flush_pending();
    return 0;
}

void FlvPackager::close_run(PlayerList &list)
{
    if (list.pending.empty()) return;
    if (list.empty()) {
        list.pending.clear();
        list.pending_key = false;
        return;
    }
    const size_t size = list.pending.size();
    const bool key = list.pending_key;
    char *bytes = new (std::nothrow) char[size];
    if (bytes != nullptr) memcpy(bytes, list.pending.data(), size);
    // Emptied before the players see it: a player may make the hub flush
    // again (the walk below is not re-entered with the same bytes).
    list.pending.clear();
    list.pending_key = false;
    if (bytes == nullptr) return;
    TolmFileRef file = write_run(list, bytes, size);
    OstnetSharedPtrMessage *run = wrap(bytes, size);
    if (run == nullptr) return;
    PlayerList::Run r;
    r.seq = list.next_seq++;
    r.msg = run;
    r.file = std::move(file);
    r.key = key;
    r.takers = list.count();
    list.runs.push_back(std::move(r));
    // A player that is never served must not make the stream's memory grow.
    if (list.runs.size() > FLOWCAST_MAX_WAITING_RUNS) {
        for_each_player(list, [this, &list](FlvPlayerConn *c, size_t) { hand_runs(list, c); });
    }
}

void FlvPackager::flush_list(PlayerList &list)
{
    close_run(list);
    for_each_player(list, [this, &list](FlvPlayerConn *c, size_t) { hand_runs(list, c); });
    drop_taken(list);
}

void FlvPackager::hand_runs(PlayerList &list, FlvPlayerConn *conn)
{
    ++list.handing;
    // By index: a player that leaves meanwhile only counts runs down.
    for (size_t i = 0; i < list.runs.size(); ++i) {
        PlayerList::Run &r = list.runs[i];
        if (r.seq < conn->run_cursor()) continue;
        conn->run_cursor() = r.seq + 1;
        if (r.takers > 0) --r.takers;
        OstnetSharedPtrMessage *msg = r.msg;
        const TolmFileRef *range = r.file ? &r.file : nullptr;
        // One that leaves meanwhile has its cursor past every run.
        conn->on_media(msg, r.key, range);
    }
    --list.handing;
    drop_taken(list);
}

void FlvPackager::drop_taken(PlayerList &list)
{
    if (list.handing > 0) return;
    while (!list.runs.empty() && list.runs.front().takers == 0) {
        delete list.runs.front().msg;
        list.runs.pop_front();
    }
}

void FlvPackager::close_pending()
{
    TolmAutoLock guard(m_lock);
    close_run(m_http_players);
    close_run(m_ws_players);
}

void FlvPackager::take_runs(FlvPlayerConn *conn)
{
    if (conn == nullptr) return;
    PlayerList &list = conn->is_ws_conn() ? m_ws_players : m_http_players;
    // Most turns find nothing new: they take no lock (the lists are only
    // ever touched on this worker's thread; the lock is for call-backs that
    // re-enter the hub).
    if (list.runs.empty() || list.runs.back().seq < conn->run_cursor()) return;
    TolmAutoLock guard(m_lock);
    hand_runs(list, conn);
}

TolmFileRef FlvPackager::write_run(PlayerList &list, const char *bytes, size_t size)
{
    // Only where runs are gathered for a pass (flowcast's own worker): a hub
    // that hands out every piece at once queues one entry per piece anyway.
    if (m_batcher == nullptr || list.file_failed || size == 0) return TolmFileRef();
    if (list.file == nullptr) {
        list.file = TolmSendFile::create("flowcast stream");
        if (list.file == nullptr) {
            list.file_failed = true;
            TOLM_LOG_WARN(m_log_handle, "no send file for stream:%s, pieces are sent from memory",
                          m_source.get_stream_name().c_str());
            return TolmFileRef();
        }
    }
    struct iovec iov;
    iov.iov_base = const_cast<char *>(bytes);
    iov.iov_len = size;
    const int64_t base = list.file->append(&iov, 1);
    if (base < 0) {
        // Players already queued from the file keep their ranges; from now
        // on this kind goes from memory.
        list.file_failed = true;
        list.file.reset();
        TOLM_LOG_WARN(m_log_handle, "send file write failed for stream:%s, pieces are sent from memory",
                      m_source.get_stream_name().c_str());
        return TolmFileRef();
    }
    return TolmFileRef(list.file, static_cast<uint64_t>(base), size);
}

void FlvPackager::flush_pending()
{
    TolmAutoLock guard(m_lock);
    flush_list(m_http_players);
    flush_list(m_ws_players);
}

OstnetSharedPtrMessage *FlvPackager::get_flv_header(const FlvPlayerConn *conn)
{
    if (m_flv_packet == nullptr || conn == nullptr) return nullptr;
    TOLM_LOG_INFO(m_log_handle, "get_flv_header m_flv_packet:%p", static_cast<void *>(m_flv_packet));
    OstnetSharedPtrMessage *raw = m_flv_packet->get_flv_header();
    OstnetSharedPtrMessage *framed = pack_flv_data(conn, raw);
    delete raw;
    return framed;
}

OstnetSharedPtrMessage *FlvPackager::get_flv_blank_aac_header(uint32_t timestamp, const FlvPlayerConn *conn)
{
    if (m_flv_packet == nullptr || conn == nullptr || m_real_audio) return nullptr;
    OstnetSharedPtrMessage *raw = m_flv_packet->flv_pack_blank_aac_header(timestamp);
    OstnetSharedPtrMessage *framed = pack_flv_data(conn, raw);
    delete raw;
    return framed;
}

#include "playhub_source.h"

#include <vector>

#include "base/tolm_log.h"
#include "tolm/ostnet_message.h"

Source *create_playhub_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
{
    return new PlayhubSource(play_mode, stream_name, worker);
}

PlayhubSource::PlayhubSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : Source(play_mode, stream_name, worker), m_muxer(new RtmpMediaMuxer(this, m_log_handle))
{
}

PlayhubSource::~PlayhubSource()
{
    delete m_muxer;
    m_muxer = nullptr;
}

void PlayhubSource::reset_muxer_clock() { m_muxer->reset_clock(); }

void PlayhubSource::clear_muxer()
{
    m_muxer->rtmp_media_muxer_clear();
    // The next device side starts a new stream: every player waits for its
    // key frame and sequence headers again.
    for (const auto &kv : m_rtmp_players) kv.second->set_stream_started(false);
}

void PlayhubSource::set_vod_file_duration(int duration) { m_muxer->set_vod_file_duration(duration); }

int PlayhubSource::get_device_media_rtmp_info(int *video_codec, int *width, int *height, int *frame_rate,
                                              int *audio_codec, int *sample_rate, int *channels, int *bit_width,
                                              int *file_duration)
{
    RtmpMuxerMediaInfo info;
    m_muxer->get_media_info(&info);
    if (video_codec) *video_codec = info.video_codec_id;
    if (width) *width = info.width;
    if (height) *height = info.height;
    if (frame_rate) *frame_rate = info.frame_rate;
    if (audio_codec) *audio_codec = info.audio_sound_format;
    if (sample_rate) *sample_rate = info.audio_sample_rate;
    if (channels) *channels = info.audio_channels;
    // onMetaData's "audiosamplesize" is in bits; the muxer keeps the index.
    if (bit_width) *bit_width = info.audio_bit_width * 8;
    if (file_duration) *file_duration = info.vod_file_duration;
    return 0;
}

int PlayhubSource::mux_rtmp_frame(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (msg == nullptr) return -1;
    TolmAutoLock guard(m_lock);
    OstnetSharedPtrMessage out[RTMP_MUXER_MAX_MESSAGES];
    int count = 0;
    if (m_muxer->tolm_to_rtmp_msg(*msg, out, count, is_key_frame) != 0 || count <= 0) return -1;
    ++m_muxed_frames;

    // The players as they are now, in the map's order.  Call-backs may make
    // players leave; a player leaves its map before its socket is released
    // and is deleted only in the worker's send pass, so the ones in this
    // copy stay valid for the whole call.  Every look-up below is by key: a
    // walk of the map per player made each frame cost the square of the
    // number of players.
    std::vector<TolmPlayerConnection *> players;
    players.reserve(m_rtmp_players.size());
    for (const auto &kv : m_rtmp_players) players.push_back(kv.second);

    OstnetSharedPtrMessage *header = is_key_frame ? m_muxer->get_cache_sps_pps() : nullptr;
    for (TolmPlayerConnection *p : players) {
        // A player may leave while an earlier one is served.
        auto at = m_rtmp_players.find(p->get_fd());
        if (at == m_rtmp_players.end() || at->second != p) continue;
        if (!p->is_stream_started()) {
            if (!is_key_frame || header == nullptr) continue;
            p->set_stream_started(true);
        }
        if (header != nullptr) p->on_message(header, 1, true);
        p->on_message(out, count, is_key_frame);
    }
    delete header;
    return 0;
}

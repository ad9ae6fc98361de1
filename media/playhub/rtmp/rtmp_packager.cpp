#include "rtmp/rtmp_packager.h"

#include <sys/uio.h>

#include <algorithm>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_player_connection.h"
#include "stream/source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

RtmpPackager::RtmpPackager(Source &source)
    : m_source(source), m_log_handle(source.get_log_handle()), m_muxer(new RtmpMediaMuxer(&source, m_log_handle))
{
}

RtmpPackager::~RtmpPackager() = default;

bool RtmpPackager::wanted() const { return m_source.get_player_count(RTMP_PLAYER_RULES) > 0; }

void RtmpPackager::device_appeared()
{
    flush_pending();
    m_muxer->reset_clock();
}

void RtmpPackager::device_gone()
{
    flush_pending();
    m_muxer->rtmp_media_muxer_clear();
    for (const auto &kv : m_source.get_players())
        if (kv.second.rules == &RTMP_PLAYER_RULES) kv.second.conn->set_stream_started(false);
}

void RtmpPackager::set_vod_file_duration(int duration) { m_muxer->set_vod_file_duration(duration); }

void RtmpPackager::seek_answered() { m_muxer->seek_answered(); }

RtmpMediaDescription RtmpPackager::get_media_description() const
{
    RtmpMuxerMediaInfo info;
    m_muxer->get_media_info(&info);
    RtmpMediaDescription d;
    d.video_codec = info.video_codec_id;
    d.width = info.width;
    d.height = info.height;
    d.frame_rate = info.frame_rate;
    d.audio_codec = info.audio_sound_format;
    d.sample_rate = info.audio_sample_rate;
    d.channels = info.audio_channels;
    // onMetaData's "audiosamplesize" is in bits; the muxer keeps the index.
    d.bit_width = info.audio_bit_width * 8;
    d.file_duration = info.vod_file_duration;
    return d;
}

std::optional<RtmpMediaDescription> rtmp_media_description(const Source &hub)
{
    const RtmpPackager *rtmp = hub.find_packager<RtmpPackager>();
    if (rtmp == nullptr) return std::nullopt;
    return rtmp->get_media_description();
}

RtmpPackager::Taker RtmpPackager::taker_of(TolmPlayerConnection *player)
{
    Taker t;
    t.player = player;
    t.rtmp = dynamic_cast<RtmpPlayerConnection *>(player);
    t.sink = t.rtmp != nullptr ? static_cast<RtmpFrameSink *>(t.rtmp) : dynamic_cast<RtmpFrameSink *>(player);
    return t;
}

void RtmpPackager::deliver(const Taker &to, OstnetSharedPtrMessage *msgs, int count, bool is_key_frame,
                            OstnetSharedPtrMessage *header, const PlayhubFrameFile *file)
{
    if (!to.player->is_stream_started()) {
        if (!is_key_frame || header == nullptr) return;
        to.player->set_stream_started(true);
    }
    if (to.rtmp != nullptr && file != nullptr) {
        if (header != nullptr) to.rtmp->on_frame(header, 1, true, &file->frame, &file->header_offset);
        to.rtmp->on_frame(msgs, count, is_key_frame, &file->frame, file->offsets.data());
        return;
    }
    if (to.sink == nullptr) return;
    if (header != nullptr) to.sink->on_message(header, 1, true);
    to.sink->on_message(msgs, count, is_key_frame);
}

std::unique_ptr<PlayhubFrameFile> RtmpPackager::write_to_file(OstnetSharedPtrMessage *msgs, int count,
                                                                OstnetSharedPtrMessage *header)
{
    if (m_file_failed || count <= 0 || count > RTMP_MUXER_MAX_MESSAGES) return nullptr;
    if (m_file == nullptr) {
        m_file = TolmSendFile::create("playhub stream");
        if (m_file == nullptr) {
            m_file_failed = true;
            TOLM_LOG_WARN(m_log_handle, "no send file for stream:%s, frames are sent from memory",
                          m_source.get_stream_name().c_str());
            return nullptr;
        }
    }
    std::unique_ptr<PlayhubFrameFile> f(new (std::nothrow) PlayhubFrameFile);
    if (f == nullptr) return nullptr;
    struct iovec iov[RTMP_MUXER_MAX_MESSAGES + 1];
    int n = 0;
    uint64_t at = 0;
    if (header != nullptr) {
        f->header_offset = at;
        iov[n].iov_base = header->data();
        iov[n].iov_len = (size_t)(header->data_len() > 0 ? header->data_len() : 0);
        at += iov[n].iov_len;
        n++;
    }
    f->offsets.resize((size_t)count);
    for (int i = 0; i < count; ++i) {
        f->offsets[(size_t)i] = at;
        iov[n].iov_base = msgs[i].data();
        iov[n].iov_len = (size_t)(msgs[i].data_len() > 0 ? msgs[i].data_len() : 0);
        at += iov[n].iov_len;
        n++;
    }
    const int64_t base = m_file->append(iov, n);
    if (base < 0) {
        // Players already queued from the file keep their ranges; from now
        // on the stream goes from memory.
        m_file_failed = true;
        m_file.reset();
        TOLM_LOG_WARN(m_log_handle, "send file write failed for stream:%s, frames are sent from memory",
                      m_source.get_stream_name().c_str());
        return nullptr;
    }
    f->header_offset += (uint64_t)base;
    for (uint64_t &o : f->offsets) o += (uint64_t)base;
    f->frame = TolmFileRef(m_file, (uint64_t)base, at);
    return f;
}

int RtmpPackager::package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame)
{
    // A frame of the position a player seeked away from goes nowhere.
    if (m_muxer->awaits_seek_answer()) return 0;
    std::unique_ptr<OstnetSharedPtrMessage[]> out(new (std::nothrow) OstnetSharedPtrMessage[RTMP_MUXER_MAX_MESSAGES]);
    if (out == nullptr) return -1;
    int count = 0;
    // A frame the device side decoded is muxed from its decoding.
    const int muxed = decoded != nullptr ? m_muxer->mux_decoded(*decoded, out.get(), count, is_key_frame)
                                         : m_muxer->tolm_to_rtmp_msg(msg, out.get(), count, is_key_frame);
    if (muxed != 0 || count <= 0) return -1;
    ++m_muxed_frames;
    std::unique_ptr<OstnetSharedPtrMessage> header(is_key_frame ? m_muxer->get_cache_sps_pps() : nullptr);
    const uint64_t seq = m_next_seq++;
    // Nobody to send it to: not written anywhere.
    std::unique_ptr<PlayhubFrameFile> file;
    const size_t rtmp_players = m_source.get_player_count(RTMP_PLAYER_RULES);
    if (rtmp_players > 0) file = write_to_file(out.get(), count, header.get());

    if (rtmp_players > m_batched_players) {
        // The players that are handed every frame at once, as they are now,
        // in the map's order.  Call-backs may make players leave; a player
        // leaves its map before its socket is released and is deleted only
        // in the worker's send pass, so the ones in this copy stay valid for
        // the whole call.  Every look-up below is by key: a walk of the map
        // per player made each frame cost the square of the number of
        // players.
        std::vector<Taker> players;
        players.reserve(rtmp_players - m_batched_players);
        for (const auto &kv : m_source.get_players()) {
            if (kv.second.rules != &RTMP_PLAYER_RULES) continue;
            Taker t = taker_of(kv.second.conn);
            if (t.rtmp == nullptr || !t.rtmp->takes_frames_in_send_pass()) players.push_back(t);
        }
        for (const Taker &t : players) {
            // A player may leave while an earlier one is served.
            if (!m_source.has_player(t.player)) continue;
            deliver(t, out.get(), count, is_key_frame, header.get(), file.get());
        }
    }
    if (m_batched_players > 0) {
        if (m_pending.size() >= PLAYHUB_MAX_PENDING_FRAMES) flush_pending();
        PendingFrame f;
        f.seq = seq;
        f.msgs = std::move(out);
        f.count = count;
        f.key = is_key_frame;
        f.header = std::move(header);
        f.takers = m_batched_players;
        f.file = std::move(file);
        m_pending.push_back(std::move(f));
        if (is_key_frame && !m_waiting.empty() && m_pending.back().header != nullptr) start_waiting_players();
    }
    return 0;
}

void RtmpPackager::start_waiting_players()
{
    // A write may close a player, which then leaves this list (and the
    // pending frames' counts) before it is gone; the copy stays valid for
    // the walk, each one is looked up before it is served.
    const std::vector<RtmpPlayerConnection *> players = m_waiting;
    for (RtmpPlayerConnection *p : players) {
        if (std::find(m_waiting.begin(), m_waiting.end(), p) == m_waiting.end()) continue;
        // Started meanwhile (frames handed out to everybody): its pass serves it.
        if (p->is_stream_started()) continue;
        p->take_pending_frames();
        if (p->is_stream_started()) p->write_queued_now();
    }
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](RtmpPlayerConnection *p) { return p->is_stream_started(); }),
                    m_waiting.end());
}

uint64_t RtmpPackager::join_batched(RtmpPlayerConnection *player)
{
    ++m_batched_players;
    if (player != nullptr && !player->is_stream_started()) m_waiting.push_back(player);
    return m_next_seq;
}

void RtmpPackager::leave_batched(RtmpPlayerConnection *player, uint64_t cursor)
{
    auto w = std::find(m_waiting.begin(), m_waiting.end(), player);
    if (w != m_waiting.end()) m_waiting.erase(w);
    if (m_batched_players > 0) --m_batched_players;
    for (PendingFrame &f : m_pending) {
        if (f.seq >= cursor && f.takers > 0) --f.takers;
    }
    drop_taken();
}

uint64_t RtmpPackager::hand_pending(RtmpPlayerConnection *player, uint64_t cursor)
{
    if (player == nullptr) return cursor;
    // Frames are numbered without gaps, so the player's first one is found
    // by its number; on_message never makes a player leave or the queue of
    // frames change, but the bounds are checked on every step all the same.
    for (size_t i = 0; i < m_pending.size(); ++i) {
        PendingFrame &f = m_pending[i];
        if (f.seq < cursor) {
            i += (size_t)(cursor - f.seq) - 1;
            continue;
        }
        if (f.takers > 0) --f.takers;
        deliver(Taker{player, player, player}, f.msgs.get(), f.count, f.key, f.header.get(), f.file.get());
    }
    drop_taken();
    return m_next_seq;
}

uint64_t RtmpPackager::pass_over_pending(uint64_t cursor)
{
    for (PendingFrame &f : m_pending) {
        if (f.seq >= cursor && f.takers > 0) --f.takers;
    }
    drop_taken();
    return m_next_seq;
}

void RtmpPackager::flush_pending()
{
    if (m_pending.empty()) return;
    std::vector<RtmpPlayerConnection *> players;
    for (const auto &kv : m_source.get_players()) {
        if (kv.second.rules != &RTMP_PLAYER_RULES) continue;
        RtmpPlayerConnection *r = dynamic_cast<RtmpPlayerConnection *>(kv.second.conn);
        if (r != nullptr && r->takes_frames_in_send_pass()) players.push_back(r);
    }
    for (RtmpPlayerConnection *r : players) {
        if (!m_source.has_player(r)) continue;
        r->take_pending_frames();
    }
    // Every frame has been taken by every player still joined.
    m_pending.clear();
}

void RtmpPackager::drop_taken()
{
    while (!m_pending.empty() && m_pending.front().takers == 0) m_pending.pop_front();
}

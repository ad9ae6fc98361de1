// RtmpPlayerConnection, streaming: joining the stream on the worker, the
// device side, frames to the player with onMetaData and the queue rules,
// recording flow control, published (talk) media towards the device, the
// time-outs and closing.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/tolm_log.h"
#include "flv/flv_tags.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "playhub_worker.h"
#include "rtmp/rtmp_packager.h"
#include "rtmp_player_connection.h"
#include "rtsp/rtsp_player_connection.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

using namespace vrx;

namespace {

[[noreturn]] void programming_error(int log_handle, const char *what)
{
    TOLM_LOG_ERROR(log_handle, "rtmp player programming error: %s", what);
    fprintf(stderr, "rtmp player programming error: %s\n", what);
    abort();
}

}  // namespace

// ---- joining the stream ----

int RtmpPlayerConnection::start(TolmWorker *worker)
{
    if (m_worker != nullptr) programming_error(m_log_handle, "start of a connection that has a worker");
    m_worker = worker;
    if (worker == nullptr) return -1;
    worker->add_conn(this);
    if (m_fd < 0) {
        TOLM_LOG_WARN(m_log_handle, "rtmpPlayer fd exception, return. fd: %d", m_fd);
        return 0;
    }
    if (m_role != TOLM_ROLE_CLIENT) programming_error(m_log_handle, "m_role");
    if (!m_token_accepted) {
        // Also reached by a connection whose token arrived later (the
        // server applied the claims): the same rule as at once.
        TOLM_LOG_ERROR(m_log_handle, "rtmp start refused, token does not allow play mode:%s, device id:%s",
                       mask_token_url(m_identity.play_mode).c_str(), m_identity.device_id.c_str());
        conn_close();
        return 0;
    }
    m_last_device_online = get_current_ms();
    m_last_data = m_last_device_online;
    m_source = worker->find(m_identity.play_mode, m_identity.stream_name);
    if (m_source == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp start, no source for stream:%s", m_identity.stream_name.c_str());
        conn_close();
        return 0;
    }
    m_source->add_player(this);
    // On playhub's own worker the player takes its frames in the send pass.
    if (dynamic_cast<PlayhubWorker *>(worker) != nullptr) {
        m_batch_source = m_source->find_packager<RtmpPackager>();
        if (m_batch_source != nullptr) m_frame_cursor = m_batch_source->join_batched(this);
    }
    TOLM_LOG_INFO(m_log_handle, "rtmp start, stfd_:%d, stream:%s", m_fd, m_identity.stream_name.c_str());
    TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, streamid:%s, play_mode:%s",
                  m_source->is_device_has_stream() ? 1 : 0, m_identity.stream_name.c_str(),
                  mask_token_url(m_identity.play_mode).c_str());

    if (m_source->is_device_has_stream()) {
        m_source->notify_device_client_online();
        return 0;
    }
    if (m_identity.conn_duv_type == CONN_DUV_VODSERVE) {
        if (!m_identity.file.empty()) {
            if (semd_cmd_get_vod_url_by_file() != 0) {
                TOLM_LOG_ERROR(m_log_handle, "notify rtmp player , semd_cmd_get_vod_url_by_file error, send bye.");
                conn_close();
            }
        } else if (semd_cmd_get_vod_url_by_time() != 0) {
            TOLM_LOG_ERROR(m_log_handle, "notify rtmp player , semd_cmd_get_vod_url_by_time error, send bye.");
            conn_close();
        }
        return 0;
    }
    if (generate_pull_url("") != 0) {
        TOLM_LOG_WARN(m_log_handle, "notify rtmp player , get_duv_server error, send bye.");
        conn_close();
        return 0;
    }
    if (connect_to_device() < 0) {
        TOLM_LOG_WARN(m_log_handle, "notify rtmp player , connect_to_device error, send bye.");
        conn_close();
    }
    return 0;
}

int RtmpPlayerConnection::connect_to_device()
{
    if (m_source == nullptr || m_worker == nullptr) return -1;
    if (m_source->open_upstream(upstream_request_of(*this, SubscriberKind::Rtmp)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "connect to device failed, stream:%s", m_identity.stream_name.c_str());
        return -1;
    }
    return 0;
}

// ---- frames to the player ----

int RtmpPlayerConnection::send_metadata()
{
    if (m_source == nullptr) return -1;
    const std::optional<RtmpMediaDescription> media = rtmp_media_description(*m_source);
    if (!media) return -1;
    const int duration = media->file_duration;
    VrxOnMetaDataPacket pkt;
    pkt.metadata->set("width", VrxAmf0Any::number(media->width));
    pkt.metadata->set("height", VrxAmf0Any::number(media->height));
    pkt.metadata->set("framerate", VrxAmf0Any::number(media->frame_rate));
    pkt.metadata->set("videocodecid", VrxAmf0Any::number(media->video_codec));
    pkt.metadata->set("audiosamplerate", VrxAmf0Any::number(media->sample_rate));
    pkt.metadata->set("audiosamplesize", VrxAmf0Any::number(media->bit_width));
    pkt.metadata->set("audiocodecid", VrxAmf0Any::number(media->audio_codec));
    pkt.metadata->set("audiochannels", VrxAmf0Any::number(media->channels));
    if (media->channels == 1) pkt.metadata->set("stereo", VrxAmf0Any::number(0));
    if (m_identity.mode == PlayMode::vod && duration > 0) {
        m_vod_file_duration = duration;
        TOLM_LOG_INFO(m_log_handle, "playback file duration:%d", duration);
        pkt.metadata->set("duration", VrxAmf0Any::number((double)duration / 1000.0));
    }
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send VrxOnMetaDataPacket OnMetadata response failed. ret=%d", ret);
        return ret;
    }
    m_metadata_sent = true;
    return 0;
}

void RtmpPlayerConnection::purge_queued_frames(bool is_key_frame, int first_type, size_t n)
{
    TOLM_LOG_WARN(m_log_handle, "rtmp store too much frames, here need clean,bi_frame:%d, msg type:%d, m_messages size:%d",
                  is_key_frame ? 1 : 0, first_type, (int)n);
    // The rest of a frame that is being written stays (a player must never
    // get half a chunk); the commands and answers in between are not walked.
    drop_queued_frames();
}

void RtmpPlayerConnection::restart_at_seek(bool answered)
{
    // Frames of the old position that wait here must not follow the seek's
    // answer: the player starts again at the key frame of the new position,
    // whose times may lie before the last ones sent.
    drop_queued_frames();
    set_stream_started(false);
    if (m_batch_source != nullptr) m_frame_cursor = m_batch_source->pass_over_pending(m_frame_cursor);
    if (m_source == nullptr) return;
    RtmpPackager *rtmp = m_source->find_packager<RtmpPackager>();
    if (rtmp == nullptr) return;
    // Frames of the old position still on their way would set the tracks'
    // last times ahead of the new position again: those the device side
    // sends before its answer are dropped.
    if (answered) rtmp->get_muxer()->seek_asked();
    else rtmp->get_muxer()->seeked();
}

int RtmpPlayerConnection::seek_device_side(int64_t pos_ms)
{
    if (m_source == nullptr) return -1;
    RtmpPackager *rtmp = m_source->find_packager<RtmpPackager>();
    // The playback service answers its seeks; a device's own recording
    // may not.
    const bool answered = m_identity.conn_duv_type == CONN_DUV_VODSERVE;
    restart_at_seek(answered);
    int r;
    if (answered && m_identity.file.empty() && m_identity.mode == PlayMode::vod) {
        // A recording by time: the position is on the timeline of the
        // timestamps the player was sent, zero at the play's first frame
        // (the key frame at or before the period's start), so the time
        // asked for is that frame's plus the position (the playback
        // service's own positions count from the start of the recording,
        // which may begin long before the period); before any frame came,
        // the period's start stands for it.
        uint64_t origin = 0;
        if (rtmp == nullptr || !rtmp->get_muxer()->media_origin(&origin)) {
            rtsp_header_range_t start{};
            start.type = RTSP_RANGE_NPT;
            start.from_value = RTSP_RANGE_TIME_NORMAL;
            start.from = 0;
            origin = cal_range_sec(m_log_handle, m_identity.start_time, start);
        }
        r = m_source->notify_device_vod_time_skip(origin + (uint64_t)pos_ms);
    } else {
        // A file or a download: the position counts from the file's first
        // frame, which is the play's first frame; a device's own recording
        // counts it from where its play started.
        r = m_source->notify_device_vod_file_skip((int)std::min<int64_t>(pos_ms, 2147483647));
    }
    // Not asked: no answer comes for it.
    if (r != 0 && answered && rtmp != nullptr) rtmp->get_muxer()->seek_answered();
    return r;
}

bool RtmpPlayerConnection::is_media_message(const OstnetSharedPtrMessage &msg) const
{
    return msg.get_data_type() == RTMP_TAG_FRAME_PART;
}

int RtmpPlayerConnection::queue_frame(OstnetSharedPtrMessage *msgs, int count, const TolmFileRef *frame,
                                      const uint64_t *offsets)
{
    const bool from_file = frame != nullptr && *frame && offsets != nullptr;
    if (from_file) {
        // Messages that adjoin in the stream's file join the run at the end
        // of the queue: one entry (and one sendfile) for all the frames of a
        // pass instead of one copy of every message.
        const std::shared_ptr<TolmSendFile> &file = frame->shared_file();
        for (int i = 0; i < count; ++i) {
            if (add_send_file_part(msgs[i], i, count, RTMP_TAG_FRAME_PART, file, offsets[i]) != 0) return -1;
        }
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        OstnetSharedPtrMessage *copy = msgs[i].copy();
        if (copy == nullptr) continue;
        copy->set_part(i, count);
        copy->set_data_type(RTMP_TAG_FRAME_PART);
        if (add_send_data(copy) != 0) return -1;  // over the cap: closed at the next send pass
    }
    return 0;
}

int RtmpPlayerConnection::on_message(OstnetSharedPtrMessage *msgs, int count, bool is_key_frame)
{
    return on_frame(msgs, count, is_key_frame, nullptr, nullptr);
}

int RtmpPlayerConnection::on_frame(OstnetSharedPtrMessage *msgs, int count, bool is_key_frame,
                                   const TolmFileRef *frame, const uint64_t *offsets)
{
    if (m_session->status() != RTMP_CONN_STREAMING || msgs == nullptr || count <= 0) return 0;
    m_last_data = get_current_ms();
    if (!m_metadata_sent && is_key_frame) {
        // Without it the player cannot set up its decoders: the frame waits
        // for the next key frame.
        if (send_metadata() != 0) return 0;
    }
    size_t n = get_send_queue_size();
    if (m_identity.mode == PlayMode::live) {
        if (is_key_frame) {
            if (n >= RTMP_LIVE_PURGE_AT_KEY_FRAME) purge_queued_frames(true, msgs[0].get_data_type(), n);
            m_wait_key_frame = false;
        } else {
            if (n > RTMP_LIVE_PURGE_AT_FRAME) {
                purge_queued_frames(false, msgs[0].get_data_type(), n);
                m_wait_key_frame = true;
                return 0;
            }
            if (m_wait_key_frame) return 0;
        }
    } else if (is_recording_mode()) {
        // Recordings and downloads are paced at the device instead of
        // being dropped: nothing of them may be lost.
        if (n > RTMP_VOD_PAUSE_QUEUE) {
            TOLM_LOG_WARN(m_log_handle,
                          "rtmp vod store too much frames, here need clean,bi_frame:%d, msg type:%d, m_messages size:%d",
                          is_key_frame ? 1 : 0, msgs[0].get_data_type(), (int)n);
            // (count, char): GCC 12 warns (-Wrestrict) of a copy that
            // cannot overlap when a one-letter literal is assigned.
            m_current_speed.assign(1, '0');
            if (m_source != nullptr) m_source->notify_device_vod_speed("0");
        }
    }
    return queue_frame(msgs, count, frame, offsets);
}

void RtmpPlayerConnection::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    // Before its hand-over (server thread) the connection must not be
    // touched once the base returns: it may belong to a worker by then.
    const bool on_worker = m_worker != nullptr;
    TolmPlayerConnection::on_event_poll(events, handler);
    // Live frames wait for the send pass (one write per player per pass);
    // a recording or download is sent as fast as the player reads, and the
    // pass's period would cap it at a socket buffer per pass.
    if (!on_worker || (events & TOLM_EPOLL_WRITE) == 0 || !is_recording_mode()) return;
    int batches = 0;
    while (m_fd >= 0 && is_writable() && (is_sending() || get_send_queue_size() > 0) &&
           batches < TOLM_MAX_SEND_BATCHES) {
        do_real_send();
        ++batches;
    }
}

int RtmpPlayerConnection::sent_vod_over()
{
    VrxUserControlPacket pkt;
    pkt.event_type = SrcPCUCStreamEOF;
    pkt.event_data = m_res->stream_id;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send VrxUserControlPacket SrcPCUCStreamEOF response failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_INFO(m_log_handle, "Sent_vod_over success. File is over.");
    return 0;
}

bool RtmpPlayerConnection::check_and_enable_vod_down_talk_readable()
{
    if (!is_recording_mode() || m_source == nullptr) return true;
    if (get_send_queue_size() <= RTMP_VOD_RESUME_QUEUE && m_source->is_device_has_stream() &&
        m_current_speed != m_requested_speed) {
        m_source->notify_device_vod_speed(m_requested_speed);
        m_current_speed = m_requested_speed;
    }
    return true;
}

// ---- published media (talk) ----

int RtmpPlayerConnection::demux_media(uint8_t type, char *payload, int size, int64_t timestamp)
{
    int ret = 0;
    unsigned long ts = (unsigned long)timestamp;
    if (type == RTMP_MSG_VideoMessage) {
        if (VrxFlvCodec::video_is_h264(payload, size)) {
            ret = m_codec->video_avc_demux(payload, size, ts);
            if (ret < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "avc video demux error,ret:%d",
                                 ret);
        } else if (VrxFlvCodec::video_is_h265(payload, size)) {
            ret = m_codec->video_hevc_demux(payload, size, ts);
            if (ret < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "hevc video demux error,ret:%d",
                                 ret);
        }
        return ret < 0 ? ret : 0;
    }
    if (type == RTMP_MSG_AudioMessage) {
        if (VrxFlvCodec::audio_is_aac(payload, size)) {
            ret = m_codec->audio_aac_demux(payload, size, ts);
            if (ret < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "aac audio demux error,ret:%d",
                                 ret);
        } else {
            ret = m_codec->audio_pcm_demux(payload, size, ts);
            if (ret < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "pcm audio demux error,ret:%d",
                                 ret);
        }
        return ret < 0 ? ret : 0;
    }
    return 0;
}

int RtmpPlayerConnection::process_publish_message(VrxCommonMessage *msg)
{
    VrxMessageHeader &h = msg->header;
    if (!h.is_audio() && !h.is_video() && !h.is_aggregate()) return 0;
    if (m_identity.mode != PlayMode::talk) {
        // Only a talk session sends media towards the device.
        TOLM_LOG_DEBUG(m_log_handle, "ignore published media in play mode %s, type:%d",
                       mask_token_url(m_identity.play_mode).c_str(), h.message_type);
        return 0;
    }
    if (h.is_aggregate()) {
        TOLM_LOG_INFO(m_log_handle, "process_aggregate_message start.");
        int ret = process_aggregate_message(msg);
        if (ret != 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "source process aggregate message failed. ret=%d", ret);
            return ret;
        }
        TOLM_LOG_INFO(m_log_handle, "process_aggregate_message end.");
        return 0;
    }
    return demux_media(h.message_type, msg->payload, msg->size, h.timestamp);
}

int RtmpPlayerConnection::process_aggregate_message(VrxCommonMessage *msg)
{
    // Every embedded tag is checked before any is demuxed: nothing of a
    // malformed aggregate reaches the device.
    std::vector<flv::FlvTag> tags;
    flv::FlvAggregateReader reader(reinterpret_cast<const uint8_t *>(msg->payload), msg->size);
    for (;;) {
        flv::FlvTag tag;
        const flv::FlvAggregateReader::Result r = reader.next(&tag);
        if (r == flv::FlvAggregateReader::kEnd) break;
        if (r != flv::FlvAggregateReader::kTag) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "%s. ret=%d",
                             flv::FlvAggregateReader::describe(r), -1);
            return -1;
        }
        if (tag.size > 0) tags.push_back(tag);
    }
    for (const flv::FlvTag &t : tags) {
        int ret = demux_media(t.type, msg->payload + t.offset, t.size, t.timestamp);
        if (ret != 0) return ret;
    }
    return 0;
}

int RtmpPlayerConnection::send_to_dev(char *data, int len, int flag, int tag)
{
    (void)flag;
    if (m_source == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "send_to_dev error, m_source==NULL, so far not start! thread id:%lu",
                       (unsigned long)pthread_self());
        return -1;
    }
    if (data == nullptr || len <= 0) return -1;
    char *bytes = new (std::nothrow) char[len];
    if (bytes == nullptr) return -1;
    memcpy_s(bytes, (size_t)len, data, (size_t)len);
    OstnetSharedPtrMessage msg;
    if (msg.create(bytes, len) != 0) {
        delete[] bytes;
        return -1;
    }
    msg.set_data_type(tag);
    // The device side keeps its own handle on the bytes.
    return m_source->send_to_device(&msg, tag, nullptr);
}

int RtmpPlayerConnection::notify_client_talk_format(const DeviceTalkFormat &format)
{
    if (m_identity.mode == PlayMode::talk) {
        TOLM_LOG_INFO(m_log_handle, "device talk audio, codec:%d, sample rate:%d, channels:%d, bit width:%d",
                      format.codec, format.sample_rate, format.channels, format.bit_width);
        m_codec->set_talk_info(format.codec, format.sample_rate, format.channels, format.bit_width);
    }
    return 0;
}

// ---- time-outs, device state, closing ----

bool RtmpPlayerConnection::check_timeout()
{
    if (m_worker == nullptr || m_source == nullptr) return false;
    if (m_role != TOLM_ROLE_CLIENT) programming_error(m_log_handle, "m_role");
    uint64_t now = get_current_ms();
    int type = 0;
    if (m_source->is_device_has_stream()) {
        m_last_device_online = now;
    } else if (now > m_last_device_online && now - m_last_device_online > m_device_timeout) {
        m_last_device_online = now;
        type = RTMP_TIMEOUT_NO_DEVICE;
    }
    if (m_identity.mode != PlayMode::talk) {
        if (is_recording_mode() && m_current_speed == "0") m_last_data = now;
        if (now > m_last_data && now - m_last_data > m_data_timeout) {
            m_last_data = now;
            type = RTMP_TIMEOUT_NO_DATA;
        }
    }
    if (m_session->status() == RTMP_CONN_DEVICE_OFFLINE) type = RTMP_TIMEOUT_DEVICE_GONE;
    if (type != 0) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp checktimeout(type:%d), close conn.", type);
        conn_close();
        return true;
    }
    check_and_enable_vod_down_talk_readable();
    // Keep the base's idle rule from firing in the direction that carries
    // nothing: a talker only sends, a player only receives.
    if (m_identity.mode == PlayMode::talk)
        m_last_send_ms = m_last_recv_ms;
    else m_last_recv_ms = m_last_send_ms;
    return false;
}

int RtmpPlayerConnection::notify_client_device_offline()
{
    TOLM_LOG_INFO(m_log_handle, "notify rtmp player , device is offline, send bye.");
    m_session->set_status(RTMP_CONN_DEVICE_OFFLINE);
    return 0;
}

int RtmpPlayerConnection::notify_client_device_online() { return 0; }

void RtmpPlayerConnection::conn_close()
{
    if (m_source != nullptr) {
        TOLM_LOG_INFO(m_log_handle, "m_source:%p, m_role:%d, fd:%d, this:%p", (void *)m_source, m_role, m_fd,
                      (void *)this);
    }
    // The Source finds players by socket: leave before it is closed.
    leave_source();
    clear_fd();
}

void RtmpPlayerConnection::leave_source()
{
    if (m_source == nullptr) return;
    Source *source = m_source;
    m_source = nullptr;
    if (m_batch_source != nullptr) {
        RtmpPackager *batch = m_batch_source;
        m_batch_source = nullptr;
        batch->leave_batched(this, m_frame_cursor);
    }
    source->del_player(this);
}

void RtmpPlayerConnection::take_pending_frames()
{
    if (m_batch_source == nullptr || m_source == nullptr || m_fd < 0) return;
    m_frame_cursor = m_batch_source->hand_pending(this, m_frame_cursor);
}

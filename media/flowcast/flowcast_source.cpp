/*
 * Joins a stream's hub to its FLV packager, which holds the players, while the device side reaches
 * them through the overrides here. Frames take the base class's route to the packagers; the known
 * control messages are acted on here. A hub given a FlowcastWorker enters that worker's list when
 * made and leaves it when destroyed, since the send pass calls hubs by raw pointer.
 */
#include "flowcast_source.h"

#include <cstdio>
#include <memory>

#include "base/tolm_log.h"
#include "flowcast_worker.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

Source *create_flowcast_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
{
    return new FlowcastSource(play_mode, stream_name, worker);
}

// With another kind of worker the cast yields null, and the packager then flushes after each tag
// instead of gathering.
FlowcastSource::FlowcastSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : Source(play_mode, stream_name, worker),
      m_batcher(dynamic_cast<FlowcastWorker *>(worker)),
      m_flv(static_cast<FlvPackager &>(add_packager(std::make_unique<FlvPackager>(*this, m_lock, m_batcher))))
{
    if (m_batcher != nullptr) m_batcher->add_source(this);
}

FlowcastSource::~FlowcastSource()
{
    if (m_batcher != nullptr) m_batcher->remove_source(this);
    detach_worker();
    m_flv.device_gone();
    TOLM_LOG_INFO(m_log_handle, "Source destruction success:%p", static_cast<void *>(this));
}

size_t FlowcastSource::get_client_count() const { return Source::get_client_count() + m_flv.get_player_count(); }

bool FlowcastSource::is_idle() const
{
    bool idle = Source::is_idle() && m_flv.get_player_count() == 0;
    if (idle) TOLM_LOG_DEBUG(m_log_handle, "should destroy source:%p", static_cast<const void *>(this));
    return idle;
}

int FlowcastSource::del_device_conn(TolmConnection *conn)
{
    TolmAutoLock guard(m_lock);
    TOLM_LOG_INFO(m_log_handle, "del_device_conn stream_name:%s conn:%p, m_device:%p", stream_name_log_form().c_str(),
                  static_cast<void *>(conn), static_cast<void *>(m_device));
    // The close of a connection that is no longer m_device must not end the current one's stream.
    if (conn == nullptr || conn != m_device) return 0;
    m_device = nullptr;
    dec_connecting();
    // Runs before the offline calls, because those make HTTP players ask to be closed.
    for (auto &p : m_packagers) p->device_gone();
    m_flv.notify_players_offline();
    return 0;
}

int FlowcastSource::notify_client_device_online()
{
    TolmAutoLock guard(m_lock);
    // Goes before the online calls: an HTTP player still without its head drops these older
    // pieces, so they cannot follow the new head.
    m_flv.flush_pending();
    Source::notify_client_device_online();
    m_flv.notify_players_online();
    return 0;
}

void FlowcastSource::notify_client_event(int type, int value)
{
    // Two ints of up to 11 characters plus 24 of fixed text need 47 bytes with the terminator.
    char text[64];
    snprintf(text, sizeof(text), "event_type:%d event_value:%d", type, value);
    m_flv.notify_players_event(text);
}

int FlowcastSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (msg == nullptr) return -1;
    const int type = msg->get_data_type();
    // Frames go to the hub's packagers (each once, with their decoding).
    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) return Source::send_to_all_client(msg, is_key_frame);
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION) {
        TolmMessagePayloadPlaybackFileDuration d;
        if (!d.decoder(msg->data(), msg->data_len())) return -1;
        for (auto &p : m_packagers) p->set_vod_file_duration(d.get_playback_file_duration());
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) {
        notify_to_all_client_vod_over();
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY) {
        start_vod_transfer();
        return 0;
    }
    return 0;
}

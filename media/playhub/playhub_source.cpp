/*
 * Builds a stream's hub and keeps its output in order: any message that is not a frame first
 * pushes out the frames still waiting in the RTMP packager.
 */
#include "playhub_source.h"

#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

Source *create_playhub_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
{
    return new PlayhubSource(play_mode, stream_name, worker);
}

PlayhubSource::PlayhubSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : Source(play_mode, stream_name, worker),
      m_rtmp(static_cast<RtmpPackager &>(add_packager(std::make_unique<RtmpPackager>(*this))))
{
}

PlayhubSource::~PlayhubSource() = default;

void PlayhubSource::flush_pending()
{
    // Checked before locking, so an idle call takes no lock.
    if (m_rtmp.get_pending_frames() == 0) return;
    TolmAutoLock guard(m_lock);
    m_rtmp.flush_pending();
}

int PlayhubSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (msg != nullptr && msg->get_data_type() != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) flush_pending();
    return Source::send_to_all_client(msg, is_key_frame);
}

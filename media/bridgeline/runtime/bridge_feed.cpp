/*
 * Wraps what a source reports in entries tagged with the hub's id and passes them to the worker.
 * Frames, answers and events share one path: a first look at the gate, the building of the entry,
 * then post(), whose own look at the gate decides. Those the worker takes are counted in m_posted;
 * the no-drop request and the trace text are not.
 */
#include "bridge_feed.h"

#include <memory>
#include <utility>

#include "bridge_worker.h"
#include "base/tolm_log.h"
#include "media_session/bridge_messages.h"
#include "media_session/stream_manager.h"
#include "tolm/tolm_shared_message.h"

namespace Brakmont {

BridgeFeed::BridgeFeed(BridgeWorker *worker, std::string stream_key, uint64_t hub_id, MediaStreamManger *tasks)
    : m_worker(worker), m_stream_key(std::move(stream_key)), m_hub_id(hub_id), m_tasks(tasks)
{
}

// Precondition: m_worker is not null. The callers test it first, because both branches here use it
// unchecked.
bool BridgeFeed::post(BridgeEntry &&e)
{
    // On the worker's own thread nothing can close the gate meanwhile (the
    // hub closes it there, outside any delivery).
    if (m_worker->on_own_thread()) return !m_gate.closed() && m_worker->deliver_now(e);
    // The pass lives until the function returns, so a detach() that starts meanwhile waits until
    // the worker has taken or refused the entry.
    TransportFeedGate::Pass pass(m_gate);
    return pass.open() && m_worker->post(std::move(e));
}

qorv::rtsplib::RtspHost *BridgeFeed::DeviceHost() { return m_worker ? &m_worker->rtsp_host() : nullptr; }

int BridgeFeed::post_message(TolmMessage &msg)
{
    // Saves the encoding when the stream is already stopped. The gate may still close after this
    // line, which post() then notices.
    if (m_gate.closed() || !m_worker) return -1;
    BridgeEntry e;
    e.kind = BridgeEntry::MESSAGE;
    e.feed_id = m_hub_id;
    e.msg.reset(tolm_make_shared_message(msg));
    if (!e.msg) return -1;
    if (!post(std::move(e))) return -1;
    m_posted.fetch_add(1);
    return 0;
}

int BridgeFeed::OnCmdDeviceReadyFromSource()
{
    std::unique_ptr<TolmMessage> msg = source_device_ready_message();
    if (msg) post_message(*msg);
    TOLM_LOG_INFO(0, "linkid:[%s] Sent device_ready", stream_key_log_form(m_stream_key).c_str());
    return 0;
}

int BridgeFeed::OnCmdTalkStopRespFromSource()
{
    std::unique_ptr<TolmMessage> msg = source_talk_stop_answer();
    if (msg) post_message(*msg);
    TOLM_LOG_INFO(0, "linkid:[%s] Sent talk_stop_response", stream_key_log_form(m_stream_key).c_str());
    return 0;
}

// Returns 0 even when the message was not posted, like the other OnCmd answers built this way;
// OnEventFromSource passes the outcome on.
int BridgeFeed::OnCmdPlayProgressFromSource(int duration, int curTime, uint64_t curDateTime)
{
    std::unique_ptr<TolmMessage> msg = source_progress_message(duration, curTime, curDateTime);
    if (msg) post_message(*msg);
    return 0;
}

int BridgeFeed::OnCmdPlayOverFromSource(int duration)
{
    std::unique_ptr<TolmMessage> msg = source_play_over_message(duration);
    if (msg) post_message(*msg);
    TOLM_LOG_INFO(0, "linkid:[%s] Sent play over", stream_key_log_form(m_stream_key).c_str());
    return 0;
}

int BridgeFeed::OnCmdTalkStartRespFromSource(int sampleRate, int channels, int codec)
{
    std::unique_ptr<TolmMessage> msg = source_talk_start_answer(0, sampleRate, channels, codec);
    // Stored before the post: on the worker's own thread the answer is delivered inside
    // post_message, and whoever receives it must already find the new codec in talk_codec().
    m_talk_codec.store((uint32_t)codec);
    if (msg) post_message(*msg);
    TOLM_LOG_INFO(0, "linkid:[%s] Sent talk_metadata", stream_key_log_form(m_stream_key).c_str());
    return 0;
}

int BridgeFeed::OnEventFromSource(int msgType, int event)
{
    std::unique_ptr<TolmMessage> msg = source_event_message(msgType, event);
    return msg ? post_message(*msg) : -1;
}

int BridgeFeed::OnCmdNoDropFramesFromSource()
{
    if (m_gate.closed() || !m_worker) return -1;
    BridgeEntry e;
    e.kind = BridgeEntry::NO_DROP;
    e.feed_id = m_hub_id;
    return post(std::move(e)) ? 0 : -1;
}

int BridgeFeed::OnFrameFromSource(const StreamFramePtr &frame)
{
    if (!frame || m_gate.closed() || !m_worker) return 0;
    BridgeEntry e;
    e.kind = BridgeEntry::FRAME;
    e.feed_id = m_hub_id;
    e.key_frame = frame->isKeyFrame();
    // The frame already holds its encoding in the shared form: every
    // session's queue refers to those bytes.
    e.frame = frame;
    // A refused key frame leaves here with m_first_key_pending untouched, so the next key frame
    // that gets through still takes it.
    if (!post(std::move(e))) return 0;
    m_posted.fetch_add(1);
    if (frame->isKeyFrame()) {
        bool pending = true;
        // The exchange lets one key frame take the flag and return 1; later ones return 0 until
        // client_joined sets it again. Two joins before a key frame give a single 1.
        if (m_first_key_pending.compare_exchange_strong(pending, false)) return 1;
    }
    return 0;
}

void BridgeFeed::SendTraceInfo(const std::string &text)
{
    if (m_gate.closed() || !m_worker) return;
    BridgeEntry e;
    e.kind = BridgeEntry::TRACE;
    e.feed_id = m_hub_id;
    e.text = text;
    post(std::move(e));
}

int BridgeFeed::SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                               const std::string &userAgent, const std::string &method, const std::string &uri,
                               const std::string &body, const std::map<std::string, std::string> &headers,
                               const std::map<std::string, std::string> &query, bool needCallback,
                               unsigned int timeout)
{
    // The gate is not asked here, so a source can still send requests after detach().
    if (m_tasks == nullptr) return -1;
    return m_tasks->SendMessageToPASS(id, deviceId, streamKey, userAgent, method, uri, body, headers, query,
                                      needCallback, timeout);
}

}  // namespace Brakmont

#include "bridge_worker.h"

#include <utility>

#include "base/tolm_log.h"
#include "bridge_source.h"

namespace Brakmont {

BridgeWorker::BridgeWorker(int log_handle, SourceCreator source_creator, SourceFactory sources,
                           MediaStreamManger *tasks, const TolmWorkerPolicy &policy)
    : ::TolmWorker(log_handle, false, std::move(source_creator), policy),
      m_sources(sources ? std::move(sources) : SourceFactory(make_default_source)),
      m_tasks(tasks)
{
}

BridgeWorker::~BridgeWorker()
{
    // The sources post from their own threads until they are ended: the hubs
    // end them while this worker's inbox still stands.
    stop();
    destroy_conns();
    destroy_sources();
    m_inbox.clear();
    m_taken.clear();
}

bool BridgeWorker::post(BridgeEntry &&entry)
{
    const bool frame = entry.kind == BridgeEntry::FRAME;
    const uint64_t bytes = frame && entry.frame ? (uint64_t)entry.frame->data_len() : 0;
    const TransportInboxPush r = m_inbox.push(std::move(entry), frame, bytes);
    if (!r.queued) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, get_log_handle(), 5000,
                         "[%d]source inbox full (%zu entries, %llu bytes), dropped:%llu", get_log_handle(), r.entries,
                         (unsigned long long)r.frame_bytes, (unsigned long long)m_inbox.dropped());
        return false;
    }
    // While the worker serves sessions it passes before its next send pass,
    // which is when what it queues for them leaves: the source's thread
    // wakes it only when it sleeps longer (no session yet, or none left).
    if (r.wake) wake_unless_passing_soon();
    return true;
}

void BridgeWorker::count_in_service(int delta)
{
    const size_t n = m_in_service.fetch_add((size_t)(ptrdiff_t)delta) + (size_t)(ptrdiff_t)delta;
    m_inbox.set_streams(n);
}

void BridgeWorker::dispatch_inbox()
{
    m_inbox.take(m_taken);
    for (BridgeEntry &e : m_taken) {
        // A hub made again under the key has an id of its own and does not
        // take its predecessor's.
        auto it = m_hubs_by_id.find(e.hub_id);
        if (it != m_hubs_by_id.end()) it->second->on_feed(e);
    }
    // Emptied here, on the worker's thread: the frames' last references go.
    m_taken.clear();
}

void BridgeWorker::on_loop_pass(uint64_t now)
{
    (void)now;
    if (m_inbox.pending()) dispatch_inbox();
}

void BridgeWorker::on_check_pass()
{
    const uint64_t now = get_current_ms();
    for_each_source([now](::Source *s) {
        if (auto *hub = dynamic_cast<BridgeSource *>(s)) hub->check(now);
    });
}

BridgeSource *BridgeWorker::find_hub(const std::string &stream_key) const
{
    return dynamic_cast<BridgeSource *>(find_existing(stream_key));
}

}  // namespace Brakmont

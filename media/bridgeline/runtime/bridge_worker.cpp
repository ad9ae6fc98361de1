#include "bridge_worker.h"

#include <utility>

#include "base/tolm_log.h"
#include "bridge_source.h"
#include "net/epoll_engine.h"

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
}

bool BridgeWorker::post(BridgeEntry &&entry)
{
    const bool frame = entry.kind == BridgeEntry::FRAME;
    const uint64_t bytes = frame && entry.msg ? (uint64_t)entry.msg->payload_size() : 0;
    const TransportInboxPush r = m_inbox.push(std::move(entry), frame, bytes);
    if (!r.queued) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, get_log_handle(), 5000,
                         "[%d]source inbox full (%zu entries, %llu bytes), dropped:%llu", get_log_handle(), r.entries,
                         (unsigned long long)r.frame_bytes, (unsigned long long)m_inbox.dropped());
        return false;
    }
    if (r.wake)
        if (EpollEngine *e = get_engine()) e->wakeup();
    return true;
}

void BridgeWorker::dispatch_inbox()
{
    for (BridgeEntry &e : m_inbox.take()) {
        BridgeSource *hub = find_hub(e.stream_key);
        // A hub made again under the key does not take its predecessor's.
        if (!hub || hub->hub_id() != e.hub_id) continue;
        hub->on_feed(e);
    }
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

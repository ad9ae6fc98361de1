#include "bridge_worker.h"

#include <utility>

#include "base/tolm_log.h"
#include "bridge_source.h"

namespace Brakmont {

namespace {
// The worker whose loop runs on this thread (set by its first pass, before
// any client of its host can exist).
thread_local const BridgeWorker *t_own_worker = nullptr;
}  // namespace

BridgeWorker::BridgeWorker(int log_handle, SourceCreator source_creator, SourceFactory sources,
                           MediaStreamManger *tasks, const TolmWorkerPolicy &policy)
    : ::TransportFeedWorker<BridgeEntry, BridgeSource>(
          log_handle, std::move(source_creator),
          {BRIDGE_INBOX_MAX_ENTRIES, BRIDGE_INBOX_MAX_FRAMES, BRIDGE_INBOX_MAX_BYTES, BRIDGE_INBOX_STREAM_FRAMES,
           BRIDGE_INBOX_STREAM_BYTES},
          "source", policy),
      m_sources(sources ? std::move(sources) : SourceFactory(make_default_source)),
      m_tasks(tasks)
{
}

BridgeWorker::~BridgeWorker()
{
    // The sources post from their own threads until they are ended: the hubs
    // end them while this worker's inbox still stands.  The RTSP clients on
    // this worker end with its thread and sockets, before their sources go.
    stop();
    destroy_conns();
    m_rtsp.end();
    destroy_sources();
    clear_inbox();
}

bool BridgeWorker::on_own_thread() const { return t_own_worker == this; }

bool BridgeWorker::deliver_now(BridgeEntry &entry)
{
    deliver(entry);
    return true;
}

void BridgeWorker::on_loop_pass(uint64_t now)
{
    t_own_worker = this;
    ::TransportFeedWorker<BridgeEntry, BridgeSource>::on_loop_pass(now);
    m_rtsp.run_pass(now);
}

bool BridgeWorker::has_pending_work() const
{
    return ::TransportFeedWorker<BridgeEntry, BridgeSource>::has_pending_work() || m_rtsp.pending();
}

void BridgeWorker::count_in_service(int delta)
{
    const size_t n = m_in_service.fetch_add((size_t)(ptrdiff_t)delta) + (size_t)(ptrdiff_t)delta;
    set_inbox_streams(n);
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

#include "ext_worker.h"

#include <utility>

#include "base/tolm_log.h"
#include "net/socket_utils.h"
#include "ext_source.h"
#include "net/epoll_engine.h"

namespace extmedia {

ExtWorker::ExtWorker(int log_handle, SourceCreator source_creator, ExtSessionHost *host)
    : ::TolmWorker(log_handle, false, std::move(source_creator)), m_host(host)
{
}

ExtWorker::~ExtWorker()
{
    // The hubs go with the base; nothing of the inbox is handed out any more.
    m_inbox.clear();
}

bool ExtWorker::post(DeviceEntry &&entry)
{
    const bool frame = entry.kind == DeviceEntry::MEDIA;
    const uint64_t bytes = entry.data.size();
    const TransportInboxPush r = m_inbox.push(std::move(entry), frame, bytes);
    if (!r.queued) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, get_log_handle(), 5000,
                         "[%d]device inbox full (%zu entries, %llu bytes), dropped:%llu", get_log_handle(), r.entries,
                         (unsigned long long)r.frame_bytes, (unsigned long long)m_inbox.dropped());
        return false;
    }
    if (r.wake) {
        m_wakeups_sent.fetch_add(1);
        if (EpollEngine *e = get_engine()) e->wakeup();
    }
    return true;
}

void ExtWorker::dispatch_inbox()
{
    for (DeviceEntry &e : m_inbox.take()) {
        ExtSource *s = find_source(e.stream_key);
        if (!s) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, get_log_handle(), 5000, "[%d]stream name:%s cannot find source.",
                             get_log_handle(), e.stream_key.c_str());
            continue;
        }
        s->on_device_entry(e);
    }
}

void ExtWorker::on_loop_pass(uint64_t now)
{
    (void)now;
    if (m_inbox.pending()) dispatch_inbox();
}

ExtSource *ExtWorker::find_source(const std::string &stream_key) const
{
    return dynamic_cast<ExtSource *>(find_existing(stream_key));
}

}  // namespace extmedia

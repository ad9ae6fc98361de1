#include "catalog_queue.h"

namespace federator::gb {

CatalogQueue::CatalogQueue(Limits limits) : m_limits(limits)
{
    // One pool task per platform with work at most, whatever its queue
    // holds: the pool's own bound is never what refuses.
    m_pool.Configure(m_limits.workers, 0);
    m_pool.RunInBackground(true);
    m_pool.Name("fed-catalog");
}

bool CatalogQueue::Queue(const std::string &platformID, std::function<void()> work, size_t bytes)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_stopped) return false;
        auto it = m_inboxes.find(platformID);
        const size_t entries = it == m_inboxes.end() ? 0 : it->second.entries.size();
        const size_t held = it == m_inboxes.end() ? 0 : it->second.bytes;
        if (entries >= m_limits.perPlatformEntries || held + bytes > m_limits.perPlatformBytes ||
            m_bytes + bytes > m_limits.totalBytes)
            return false;
        Inbox &in = m_inboxes[platformID];
        first = in.entries.empty();
        in.entries.push_back(Entry{std::move(work), bytes});
        in.bytes += bytes;
        m_bytes += bytes;
        ++m_entries;
    }
    if (first) m_pool.Run([this, platformID] { serve(platformID); });
    return true;
}

void CatalogQueue::serve(const std::string &platformID)
{
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_inboxes.find(platformID);
        if (it == m_inboxes.end() || it->second.entries.empty()) return;
        if (!m_stopped) work = std::move(it->second.entries.front().work);
    }
    if (work) work();
    work = nullptr;  // what it holds goes before it is counted out
    bool more = false;
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_inboxes.find(platformID);
        Inbox &in = it->second;
        const size_t bytes = in.entries.front().bytes;
        in.entries.pop_front();
        in.bytes -= bytes;
        m_bytes -= bytes;
        --m_entries;
        if (m_stopped) {
            for (auto &e : in.entries) m_bytes -= e.bytes;
            m_entries -= in.entries.size();
            in.entries.clear();
        }
        more = !in.entries.empty();
        if (!more) m_inboxes.erase(it);
        if (m_entries == 0) m_idle.notify_all();
    }
    // Behind every other platform's turn already waiting.
    if (more) m_pool.Run([this, platformID] { serve(platformID); });
}

size_t CatalogQueue::Queued()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_entries;
}

bool CatalogQueue::WaitIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(m_mu);
    return m_idle.wait_for(g, limit, [this] { return m_entries == 0; });
}

void CatalogQueue::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopped = true;
    }
    // The turns already given run (each dropping its platform's entries);
    // none is given after.
    m_pool.JoinAll();
}

}  // namespace federator::gb

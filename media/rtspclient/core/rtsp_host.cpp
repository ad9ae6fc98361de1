/*
 * Moves work from other threads onto one worker's thread and follows the clients placed there
 * until the worker ends. Tasks queue under a mutex and wake the engine; a loop pass takes the
 * whole batch, runs it unlocked, then checks the clients still connecting. The client lists hold
 * weak references, so being listed keeps no client alive. Ending shuts the queue first, then
 * abandons the clients that still exist.
 */
#include "core/rtsp_host.h"

#include <utility>

#include "core/rtsp_client.h"
#include "net/epoll_engine.h"
#include "net/tolm_worker.h"

namespace qorv::rtsplib {

bool RtspHost::Tasks::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return false;
    m_queue.push_back(std::move(task));
    m_pending = true;
    // Under the lock: end() marks the queue ended under it before the
    // worker's engine can go.
    if (EpollEngine *e = m_worker.get_engine()) e->wakeup();
    return true;
}

RtspHost::RtspHost(TolmWorker &worker) : m_worker(worker), m_tasks(new Tasks(worker)) {}

RtspHost::~RtspHost() { end(); }

void RtspHost::adopt(const std::shared_ptr<RtspClient> &client)
{
    std::lock_guard<std::mutex> lock(m_clients_mutex);
    if (m_clients.size() >= m_prune_at) {
        std::vector<std::weak_ptr<RtspClient>> keep;
        keep.reserve(m_clients.size());
        for (auto &w : m_clients)
            if (!w.expired()) keep.push_back(std::move(w));
        m_clients.swap(keep);
        // Doubling spreads the cost of pruning over many adds: if 10 of 64 entries are alive, the
        // next prune waits until the list holds 84.
        m_prune_at = m_clients.size() * 2 + 64;
    }
    m_clients.push_back(client);
}

void RtspHost::watch_connect(const std::shared_ptr<RtspClient> &client)
{
    m_connecting.push_back(client);
    m_connecting_count.store((int)m_connecting.size(), std::memory_order_relaxed);
}

int RtspHost::load() const
{
    return m_worker.get_conn_count() + m_connecting_count.load(std::memory_order_relaxed);
}

bool RtspHost::pending() const
{
    if (!m_connecting.empty()) return true;
    std::lock_guard<std::mutex> lock(m_tasks->m_mutex);
    return m_tasks->m_pending;
}

void RtspHost::run_pass(uint64_t now)
{
    {
        std::lock_guard<std::mutex> lock(m_tasks->m_mutex);
        if (m_tasks->m_pending) {
            // m_taken is empty here, so the swap gives its spare capacity to the queue; a task
            // posted while this batch runs waits for the next pass.
            m_taken.swap(m_tasks->m_queue);
            m_tasks->m_pending = false;
        }
    }
    for (auto &t : m_taken) t();
    m_taken.clear();
    if (!m_connecting.empty()) {
        std::vector<std::weak_ptr<RtspClient>> keep;
        for (auto &w : m_connecting) {
            std::shared_ptr<RtspClient> c = w.lock();
            // A client that is gone, or whose check returns false, drops out of the list and so
            // out of load().
            if (c && c->check_connect(now)) keep.push_back(std::move(w));
        }
        m_connecting.swap(keep);
        m_connecting_count.store((int)m_connecting.size(), std::memory_order_relaxed);
    }
}

void RtspHost::end()
{
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_tasks->m_mutex);
        if (m_tasks->m_ended) return;
        m_tasks->m_ended = true;
        // Swapped out, not cleared here, so that whatever the tasks captured is destroyed after
        // the lock is released.
        dropped.swap(m_tasks->m_queue);
        m_tasks->m_pending = false;
    }
    std::vector<std::weak_ptr<RtspClient>> clients;
    {
        std::lock_guard<std::mutex> lock(m_clients_mutex);
        clients.swap(m_clients);
    }
    // The worker's thread is gone: what was its alone is this thread's now.
    for (auto &w : clients)
        if (std::shared_ptr<RtspClient> c = w.lock()) c->abandon();
    m_connecting.clear();
    m_connecting_count.store(0, std::memory_order_relaxed);
    // Tasks hold clients only; the last reference may delete one here.
    dropped.clear();
}

}  // namespace qorv::rtsplib

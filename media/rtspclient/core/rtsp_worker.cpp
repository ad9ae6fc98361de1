#include "core/rtsp_worker.h"

#include <pthread.h>

#include "core/rtsp_client.h"
#include "net/epoll_engine.h"

namespace qorv::rtsplib {

RtspWorker::RtspWorker(int log_handle, const std::string &thread_name, const TolmWorkerPolicy &policy)
    : TolmWorker(log_handle, false, nullptr, policy), m_thread_name(thread_name)
{
}

RtspWorker::~RtspWorker()
{
    // The thread is gone once the base stopped it; tasks still queued hold
    // clients only.
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.clear();
}

void RtspWorker::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_has_tasks = true;
    }
    if (get_engine()) get_engine()->wakeup();
}

void RtspWorker::watch_connect(const std::shared_ptr<RtspClient> &client)
{
    m_connecting.push_back(client);
    m_connecting_count.store((int)m_connecting.size(), std::memory_order_relaxed);
}

bool RtspWorker::has_pending_work() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_has_tasks || !m_connecting.empty();
}

void RtspWorker::on_loop_pass(uint64_t now)
{
    if (!m_named) {
        // Linux keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), m_thread_name.substr(0, 15).c_str());
        m_named = true;
    }
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tasks.swap(m_tasks);
        m_has_tasks = false;
    }
    for (auto &t : tasks) t();
    if (!m_connecting.empty()) {
        std::vector<std::weak_ptr<RtspClient>> keep;
        for (auto &w : m_connecting) {
            std::shared_ptr<RtspClient> c = w.lock();
            if (c && c->check_connect(now)) keep.push_back(std::move(w));
        }
        m_connecting.swap(keep);
        m_connecting_count.store((int)m_connecting.size(), std::memory_order_relaxed);
    }
}

}  // namespace qorv::rtsplib

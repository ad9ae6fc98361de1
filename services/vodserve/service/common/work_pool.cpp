#include "service/common/work_pool.h"

#include <algorithm>
#include <thread>

namespace vodserve::common {

WorkPool::WorkPool(int maxThreads) : m_max(std::max(1, maxThreads)) {}

void WorkPool::Post(std::function<void()> job)
{
    std::lock_guard<std::mutex> l(m_mu);
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_threads < m_max) {
        ++m_threads;
        std::thread([this] { run(); }).detach();
    } else {
        m_cv.notify_one();
    }
}

int WorkPool::Threads() const
{
    std::lock_guard<std::mutex> l(m_mu);
    return m_threads;
}

void WorkPool::run()
{
    std::unique_lock<std::mutex> l(m_mu);
    while (true) {
        ++m_idle;
        m_cv.wait(l, [this] { return !m_jobs.empty(); });
        --m_idle;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        l.unlock();
        job();
        job = nullptr;
        l.lock();
    }
}

WorkPool &ReadPool()
{
    static WorkPool *p = new WorkPool(kReadPoolThreads);
    return *p;
}

WorkPool &ControlPool()
{
    static WorkPool *p = new WorkPool(kControlPoolThreads);
    return *p;
}

WorkPool &HandshakePool()
{
    static WorkPool *p = new WorkPool(kHandshakePoolThreads);
    return *p;
}

WorkPool &ReportPool()
{
    static WorkPool *p = new WorkPool(kReportPoolThreads);
    return *p;
}

}  // namespace vodserve::common

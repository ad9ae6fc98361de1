#include "tasks.h"

namespace gb28181 {

bool TaskGroup::Run(std::function<void()> fn)
{
    std::list<Task> finished;
    {
        std::lock_guard lk(m_mtx);
        if (m_closed) return false;
        reap_locked(finished);
        m_tasks.emplace_back();
        auto it = std::prev(m_tasks.end());
        it->thread = std::thread([this, it, fn = std::move(fn)] {
            fn();
            std::lock_guard lk2(m_mtx);
            it->done = true;
        });
    }
    for (auto &t : finished) t.thread.join();
    return true;
}

bool TaskGroup::RunBounded(size_t limit, std::function<void()> fn)
{
    if (Running() >= limit) return false;
    return Run(std::move(fn));
}

void TaskGroup::reap_locked(std::list<Task> &finished)
{
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), m_tasks, it);
        it = next;
    }
}

void TaskGroup::JoinAll()
{
    std::list<Task> all;
    {
        std::lock_guard lk(m_mtx);
        m_closed = true;
        all.splice(all.end(), m_tasks);
    }
    for (auto &t : all)
        if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::Running()
{
    std::lock_guard lk(m_mtx);
    size_t n = 0;
    for (auto &t : m_tasks)
        if (!t.done) ++n;
    return n;
}

PeriodicTimer::PeriodicTimer(std::chrono::milliseconds period, std::function<void()> fn)
    : m_period(period), m_fn(std::move(fn))
{
    m_thread = std::thread([this] {
        std::unique_lock lk(m_mtx);
        while (!m_stop) {
            if (m_cv.wait_for(lk, m_period, [this] { return m_stop; })) break;
            lk.unlock();
            m_fn();
            lk.lock();
        }
    });
}

void PeriodicTimer::Stop()
{
    {
        std::lock_guard lk(m_mtx);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace gb28181

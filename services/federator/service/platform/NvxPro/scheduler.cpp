#include "scheduler.h"

namespace federator::nvxpro {

ThreadScheduler::ThreadScheduler() : m_thread([this] { loop(); }) {}

ThreadScheduler::~ThreadScheduler()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

Scheduler::TimerID ThreadScheduler::add(int seconds, int period, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(m_mu);
    TimerID id = m_next++;
    m_timers[id] = Timer{std::chrono::steady_clock::now() + std::chrono::seconds(seconds), period, std::move(fn)};
    m_cv.notify_all();
    return id;
}

Scheduler::TimerID ThreadScheduler::Every(int seconds, std::function<void()> fn) { return add(seconds, seconds, std::move(fn)); }
Scheduler::TimerID ThreadScheduler::After(int seconds, std::function<void()> fn) { return add(seconds, 0, std::move(fn)); }

void ThreadScheduler::Cancel(TimerID id)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_timers.erase(id);
}

void ThreadScheduler::Run(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void ThreadScheduler::Sleep(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void ThreadScheduler::loop()
{
    std::unique_lock<std::mutex> g(m_mu);
    while (!m_stop) {
        if (m_timers.empty()) {
            m_cv.wait(g);
            continue;
        }
        auto first = m_timers.begin();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
            if (it->second.due < first->second.due) first = it;
        if (std::chrono::steady_clock::now() < first->second.due) {
            m_cv.wait_until(g, first->second.due);
            continue;
        }
        TimerID id = first->first;
        std::function<void()> fn = first->second.fn;
        if (first->second.period > 0) first->second.due += std::chrono::seconds(first->second.period);
        else m_timers.erase(first);
        // The action runs without the lock: it may arm or cancel timers,
        // its own included; a cancel during the action holds because the
        // re-armed entry is gone from the table.
        g.unlock();
        fn();
        g.lock();
        (void)id;
    }
}

}  // namespace federator::nvxpro

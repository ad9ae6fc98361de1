/*
 * One thread scans a map of timers for the earliest due time, sleeps until then and hands the
 * action to a detached thread. Callers only edit the map under m_mu and wake the loop through
 * m_cv. Shutdown sets a flag, then joins the loop, which first waits for running actions.
 */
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
    // The loop may be asleep until a later due time, or with none at all, so it must rescan.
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
        auto first = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
            if (first == m_timers.end() || it->second.due < first->second.due) first = it;
        if (first == m_timers.end()) {
            m_cv.wait(g);
            continue;
        }
        if (std::chrono::steady_clock::now() < first->second.due) {
            // A copy: the entry may be cancelled while this waits.
            const auto due = first->second.due;
            m_cv.wait_until(g, due);
            continue;
        }
        const TimerID id = first->first;
        Timer &t = first->second;
        // Counts from the old due time, not from now, so late wake-ups don't add up: due at 100
        // with period 20, started at 103, next at 120. Moving it before the running check also
        // keeps a skipped run from staying due.
        if (t.period > 0) t.due += std::chrono::seconds(t.period);
        if (t.running) continue;  // the last run has not ended: skip this one
        std::function<void()> fn = t.fn;
        if (t.period > 0) t.running = true;
        else m_timers.erase(first);
        ++m_running;
        // The action runs without the lock: it may arm or cancel timers,
        // its own included; a cancel holds because the entry is gone.
        std::thread([this, id, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> lg(m_mu);
            auto it = m_timers.find(id);
            if (it != m_timers.end()) it->second.running = false;
            --m_running;
            // Notified under the lock, so loop() cannot return and let the destructor finish while
            // m_cv is in use.
            m_cv.notify_all();
        }).detach();
    }
    m_cv.wait(g, [this] { return m_running == 0; });
}

}  // namespace federator::nvxpro

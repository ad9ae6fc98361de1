// A scheduler for the vendor driver's tests: time moves only when the test
// says so, and new tasks wait until the test runs them.
//
// Threads: the test's thread drives it; the code under test may add and
// cancel timers and tasks from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "scheduler.h"

namespace federator::nvxpro::test {

class ManualScheduler : public Scheduler {
public:
    TimerID Every(int seconds, std::function<void()> fn) override { return add(seconds, seconds, std::move(fn)); }
    TimerID After(int seconds, std::function<void()> fn) override { return add(seconds, 0, std::move(fn)); }
    void Cancel(TimerID id) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_timers.erase(id);
    }
    void Run(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_tasks.push_back(std::move(fn));
    }
    void Sleep(int seconds) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_slept += seconds;
    }
    // Runs the waiting tasks (and those they start).
    void RunTasks()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> g(m_mu);
                if (m_tasks.empty()) return;
                fn = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            fn();
        }
    }
    // Moves the clock on, firing each timer that falls due in order, with
    // the tasks they start run after each one.
    void Advance(int seconds)
    {
        const int64_t end = m_now + seconds;
        RunTasks();
        for (;;) {
            TimerID id = 0;
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> g(m_mu);
                auto first = m_timers.end();
                for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                    if (it->second.due <= end && (first == m_timers.end() || it->second.due < first->second.due))
                        first = it;
                if (first == m_timers.end()) break;
                id = first->first;
                m_now = first->second.due;
                fn = first->second.fn;
                if (first->second.period > 0) first->second.due += first->second.period;
                else m_timers.erase(first);
            }
            fn();
            RunTasks();
            (void)id;
        }
        m_now = end;
    }
    size_t Timers()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_timers.size();
    }

private:
    struct Timer {
        int64_t due = 0;
        int period = 0;
        std::function<void()> fn;
    };
    TimerID add(int seconds, int period, std::function<void()> fn)
    {
        std::lock_guard<std::mutex> g(m_mu);
        TimerID id = m_next++;
        m_timers[id] = Timer{m_now + seconds, period, std::move(fn)};
        return id;
    }
    std::mutex m_mu;
    int64_t m_now = 0;
    TimerID m_next = 1;
    std::map<TimerID, Timer> m_timers;
    std::deque<std::function<void()>> m_tasks;
    int m_slept = 0;
};

}  // namespace federator::nvxpro::test

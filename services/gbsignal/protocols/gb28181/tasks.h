// Small threading helpers of the GB28181 layer: a group of one-off tasks
// that are all joined before their owner goes away, and a periodic timer
// whose next run starts one period after the previous run finished (runs
// never overlap).
//
// Threads: TaskGroup::Run and PeriodicTimer::Stop may be called from any
// thread; each timer runs its function on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace gb28181 {

class TaskGroup {
public:
    ~TaskGroup() { JoinAll(); }
    // False (the task is not run) once JoinAll has begun.
    bool Run(std::function<void()> fn);
    // As Run, but also false when `limit` tasks are running already (work a
    // peer can cause is bounded; the caller then does it itself or drops it).
    bool RunBounded(size_t limit, std::function<void()> fn);
    void JoinAll();
    size_t Running();

private:
    struct Task {
        std::thread thread;
        bool done = false;
    };
    void reap_locked(std::list<Task> &finished);
    std::mutex m_mtx;
    std::list<Task> m_tasks;
    bool m_closed = false;
};

class PeriodicTimer {
public:
    PeriodicTimer(std::chrono::milliseconds period, std::function<void()> fn);
    ~PeriodicTimer() { Stop(); }
    void Stop();

private:
    std::chrono::milliseconds m_period;
    std::function<void()> m_fn;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace gb28181

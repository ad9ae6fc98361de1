// The task pool of the GB28181 gateways: a fixed pool of workers for one-off
// tasks with a bounded queue, all finished before their owner goes away.
// (Periodic work uses the control services' timer, utils/periodic_timer.h.)
//
// A registration, a notification or a device going away each give the pool
// a task; the pool never grows past its workers, so a flood of devices costs
// queue slots, not threads.  Work a peer can cause asks TryRun (or Full
// first) and is refused when the queue is full; work that must happen once
// admitted (ending a device's calls) uses Run, which queues past the bound.
//
// Threads: every method may be called from any thread, tasks included
// (JoinAll from a task would wait for itself and is not allowed).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gb28181 {

class TaskGroup {
public:
    static constexpr size_t kDefaultWorkers = 32;
    static constexpr size_t kDefaultCapacity = 4096;

    TaskGroup() = default;
    ~TaskGroup() { JoinAll(); }
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;

    // Pool size and queue bound (0 keeps the default); takes effect only
    // before the first task, when the workers are started.
    void Configure(size_t workers, size_t capacity);
    // Workers at the lowest priority (nice 19, theirs alone): work that may
    // lag behind the answers peers wait for takes only what the process's
    // other threads leave of the core, yet is never starved outright.  As
    // Configure, before the first task.
    void RunInBackground(bool on);
    // The workers' thread name (at most 15 bytes kept; as Configure, before
    // the first task), so that top -H and /proc tell the pools apart.
    void Name(const char *name);
    // Queued even when the queue is full; false once JoinAll has begun.
    bool Run(std::function<void()> fn);
    // As Run, but ahead of every task waiting: the end of work already
    // begun goes before work not yet begun.
    bool RunNext(std::function<void()> fn);
    // False when JoinAll has begun or `Capacity()` tasks are waiting.
    bool TryRun(std::function<void()> fn);
    // As TryRun, but also false when `limit` tasks are waiting or running.
    bool RunBounded(size_t limit, std::function<void()> fn);
    // True when TryRun would refuse now.
    bool Full();
    // Refuses new tasks, runs what is queued and joins the workers.
    void JoinAll();
    // Tasks waiting or running.
    size_t Running();
    size_t Capacity();
    size_t Workers();

private:
    bool push_locked(std::function<void()> fn, bool front = false);
    void worker();
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_workers = kDefaultWorkers;
    size_t m_capacity = kDefaultCapacity;
    size_t m_busy = 0;
    bool m_background = false;
    bool m_closed = false;
    char m_name[16] = {};
};

}  // namespace gb28181

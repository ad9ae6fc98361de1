/*
 * Runs queued closures on a set of threads that the first task starts and JoinAll ends. The
 * submitting methods differ only in when they refuse and at which end of the queue the task goes;
 * they share push_locked and then wake one worker. One mutex guards the queue, the busy count, the
 * settings and the closed flag. Settings must be made before the first task, since they are
 * ignored once threads exist.
 */
#include "gateway/tasks.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace gb28181 {

void TaskGroup::Configure(size_t workers, size_t capacity)
{
    std::lock_guard lk(m_mtx);
    if (!m_threads.empty()) return;
    if (workers > 0) m_workers = workers;
    if (capacity > 0) m_capacity = capacity;
}

void TaskGroup::RunInBackground(bool on)
{
    std::lock_guard lk(m_mtx);
    if (m_threads.empty()) m_background = on;
}

void TaskGroup::Name(const char *name)
{
    std::lock_guard lk(m_mtx);
    if (m_threads.empty()) snprintf(m_name, sizeof m_name, "%s", name);
}

// The caller holds m_mtx and has already seen m_closed unset. Threads started here block on that
// mutex until the caller lets go, so they find the task queued.
bool TaskGroup::push_locked(std::function<void()> fn, bool front)
{
    if (m_threads.empty()) {
        m_threads.reserve(m_workers);
        for (size_t i = 0; i < m_workers; ++i)
            m_threads.emplace_back([this, background = m_background, named = m_name[0] != 0] {
                if (named) pthread_setname_np(pthread_self(), m_name);
                // The lowest priority (nice 19), for this thread alone
                // (Linux threads have their own); where it cannot be had the
                // worker runs as any other.
                if (background) setpriority(PRIO_PROCESS, (id_t)gettid(), 19);
                worker();
            });
    }
    if (front)
        m_queue.push_front(std::move(fn));
    else
        m_queue.push_back(std::move(fn));
    return true;
}

bool TaskGroup::Run(std::function<void()> fn)
{
    {
        std::lock_guard lk(m_mtx);
        if (m_closed) return false;
        push_locked(std::move(fn));
    }
    m_cv.notify_one();
    return true;
}

bool TaskGroup::RunNext(std::function<void()> fn)
{
    {
        std::lock_guard lk(m_mtx);
        if (m_closed) return false;
        push_locked(std::move(fn), true);
    }
    m_cv.notify_one();
    return true;
}

bool TaskGroup::TryRun(std::function<void()> fn)
{
    {
        std::lock_guard lk(m_mtx);
        if (m_closed || m_queue.size() >= m_capacity) return false;
        push_locked(std::move(fn));
    }
    m_cv.notify_one();
    return true;
}

bool TaskGroup::RunBounded(size_t limit, std::function<void()> fn)
{
    {
        std::lock_guard lk(m_mtx);
        // With a limit of 3, two tasks waiting and one running give 2 + 1 >= 3, so another is
        // refused although the queue has room.
        if (m_closed || m_queue.size() >= m_capacity || m_queue.size() + m_busy >= limit) return false;
        push_locked(std::move(fn));
    }
    m_cv.notify_one();
    return true;
}

bool TaskGroup::Full()
{
    std::lock_guard lk(m_mtx);
    return m_closed || m_queue.size() >= m_capacity;
}

void TaskGroup::worker()
{
    std::unique_lock lk(m_mtx);
    for (;;) {
        m_cv.wait(lk, [this] { return m_closed || !m_queue.empty(); });
        if (m_queue.empty()) return;  // closed and drained
        std::function<void()> fn = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
        // The task runs without the lock, so that other workers can take tasks and the task itself
        // may submit more.
        lk.unlock();
        fn();
        fn = nullptr;  // what the task holds goes before the next one
        lk.lock();
        --m_busy;
    }
}

void TaskGroup::JoinAll()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(m_mtx);
        m_closed = true;
        // Taken out under the lock but joined outside it, because a worker needs the mutex to
        // drain the queue and leave.
        threads.swap(m_threads);
    }
    m_cv.notify_all();
    for (auto &t : threads)
        if (t.joinable()) t.join();
}

size_t TaskGroup::Running()
{
    std::lock_guard lk(m_mtx);
    return m_queue.size() + m_busy;
}

size_t TaskGroup::Capacity()
{
    std::lock_guard lk(m_mtx);
    return m_capacity;
}

size_t TaskGroup::Workers()
{
    std::lock_guard lk(m_mtx);
    return m_workers;
}

}  // namespace gb28181

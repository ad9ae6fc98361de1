#include "device/device_work_queue.h"

#include <pthread.h>

#include "device/device_log.h"

namespace extgate {

DeviceWorkQueue::DeviceWorkQueue(const DeviceWorkLimits &limits) : m_limits(limits)
{
    if (m_limits.per_device == 0) m_limits.per_device = 1;
    if (m_limits.total == 0) m_limits.total = 1;
    try {
        for (unsigned i = 0; i < m_limits.workers; ++i) {
            m_threads.emplace_back([this] { work(); });
            pthread_setname_np(m_threads.back().native_handle(), "DeviceWork");
        }
    } catch (...) {
        stop();  // the workers made so far
        throw;
    }
}

DeviceWorkQueue::~DeviceWorkQueue() { stop(); }

bool DeviceWorkQueue::submit(const std::string &device_id, Job job)
{
    if (!job) return false;
    if (m_limits.workers == 0) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_stopped) return false;
        }
        job();
        return true;
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_stopped || m_waiting >= m_limits.total) return false;
        Lane &lane = m_lanes[device_id];
        if (lane.jobs.size() >= m_limits.per_device) return false;
        lane.jobs.push_back(std::move(job));
        ++m_waiting;
        // A device a worker runs now is taken up again when that job ends.
        if (lane.jobs.size() == 1 && !lane.running) m_ready.push_back(device_id);
    }
    m_cv.notify_one();
    return true;
}

void DeviceWorkQueue::work()
{
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        m_cv.wait(g, [this] { return m_stopped || !m_ready.empty(); });
        if (m_stopped) return;
        std::string id = std::move(m_ready.front());
        m_ready.pop_front();
        Lane &lane = m_lanes[id];
        Job job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lane.running = true;
        --m_waiting;
        g.unlock();
        try {
            job();
        } catch (const std::exception &e) {
            DEV_LOG_ERROR << "device work failed: " << e.what();
        } catch (...) {
            DEV_LOG_ERROR << "device work failed";
        }
        job = nullptr;  // what the job holds goes before the next one starts
        g.lock();
        Lane &after = m_lanes[id];
        after.running = false;
        if (!after.jobs.empty()) {
            m_ready.push_back(id);
            m_cv.notify_one();
        } else {
            m_lanes.erase(id);
        }
    }
}

void DeviceWorkQueue::stop()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_stopped && m_threads.empty()) return;
        m_stopped = true;
    }
    m_cv.notify_all();
    for (auto &t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto &l : m_lanes)
            for (auto &j : l.second.jobs) dropped.push_back(std::move(j));
        m_lanes.clear();
        m_ready.clear();
        m_waiting = 0;
    }
    // Dropped outside the lock: what a job holds may end with it.
}

size_t DeviceWorkQueue::waiting()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_waiting;
}

}  // namespace extgate

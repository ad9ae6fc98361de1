// The device layer's workers: jobs queued per device, run by a bounded pool.
//
// A camera that does not answer holds the thread that talks to it for its
// whole time-out.  So the talk to devices (the HTTP API's commands, the
// manager's logins, probes and releases) runs here: the jobs of one device
// run one at a time in the order they were queued, the jobs of different
// devices side by side on up to `workers` threads.  A frozen camera thus
// holds one worker and its own queue, never the next camera's command.
//
// Both queues are bounded: a device with `per_device` jobs waiting, or a
// pool with `total` jobs waiting, refuses the next one (submit answers
// false and the job is not run); the caller answers the refusal.
//
// With `workers` 0 a job runs at once on the submitting thread (tests that
// drive the manager's scans themselves).
//
// Threads: submit and the counters from any thread, a job included (a job
// may queue a further job of its own device; it runs after the current
// one).  stop() is the owner's: it waits for the jobs under way and drops
// the ones still waiting (their results are never given); submit answers
// false afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace extgate {

struct DeviceWorkLimits {
    unsigned workers = 16;
    size_t per_device = 32;
    size_t total = 4096;
};

class DeviceWorkQueue {
public:
    using Job = std::function<void()>;

    // Throws std::system_error when a worker cannot be started.
    explicit DeviceWorkQueue(const DeviceWorkLimits &limits = DeviceWorkLimits());
    ~DeviceWorkQueue();  // stop()
    DeviceWorkQueue(const DeviceWorkQueue &) = delete;
    DeviceWorkQueue &operator=(const DeviceWorkQueue &) = delete;

    // Queues `job` behind the device's earlier jobs; false when a queue is
    // full or the pool stopped.
    bool submit(const std::string &device_id, Job job);
    void stop();

    size_t waiting();  // jobs queued, not yet started

private:
    struct Lane {
        std::deque<Job> jobs;
        bool running = false;  // a worker runs one of its jobs now
    };
    void work();

    DeviceWorkLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Lane> m_lanes;
    std::deque<std::string> m_ready;  // devices with jobs and no worker, in turn
    size_t m_waiting = 0;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

}  // namespace extgate

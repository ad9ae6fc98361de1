// The expired-directory collector: every ten minutes (between the end of one
// pass and the start of the next) it removes the day directories under the
// "restricted" root whose day lies before today, with all they hold.  Files
// of the other resource types are never collected.
//
// Threads: one task of its own; it takes no lock.  Start and Stop on the
// main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/error.h"

namespace diskdepot::collector {

inline constexpr int kPeriodSeconds = 600;

// One pass over `root` at local time `now`: nothing during the hour from
// 00:00; otherwise every directory named by a date before today is removed,
// in name order, up to today's own directory (the pass ends there).
svc::Error CheckAndDeleteExpiredDirs(const std::string &root, time_t now);

class Collector {
public:
    ~Collector() { Stop(); }
    // Makes sure the root exists (an error when it cannot be made), then runs
    // the first pass at once and one every period after.
    svc::Error Start(const std::string &root, std::function<time_t()> clock = nullptr,
                     int periodSeconds = kPeriodSeconds);
    void Stop();
    // Passes finished so far (tests wait on it).
    unsigned long Passes() const { return m_passes.load(); }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<unsigned long> m_passes{0};
};

}  // namespace diskdepot::collector

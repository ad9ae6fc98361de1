// The clock of the framework's timed tasks (the Redis lock's renewals and
// give-up, the configuration centre's retries): the steady clock by
// default, or a clock a test moves by hand.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace svc::utils {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point Now() const = 0;
    // Waits on `cv` (its mutex held through `g`) until `pred` holds or this
    // clock reaches `deadline`; the value of `pred` at the end.  Whoever
    // changes what `pred` reads notifies `cv`, as for a plain wait.
    virtual bool WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &g, time_point deadline,
                           const std::function<bool()> &pred) = 0;
    bool WaitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &g, std::chrono::milliseconds d,
                 const std::function<bool()> &pred)
    {
        return WaitUntil(cv, g, Now() + d, pred);
    }
};

// std::chrono::steady_clock.
class SteadyClock : public Clock {
public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &g, time_point deadline,
                   const std::function<bool()> &pred) override
    {
        return cv.wait_until(g, deadline, pred);
    }
};

inline std::shared_ptr<Clock> SteadyClockInstance()
{
    static std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
    return c;
}

// A clock that stands still until Advance moves it.  A wait on it sees a
// move within a few milliseconds (it looks again every few ms of real
// time, so that it need not know the waiters); a notification of the
// waiter's own condition wakes it at once.
class ManualClock : public Clock {
public:
    time_point Now() const override { return time_point(std::chrono::nanoseconds(m_ns.load())); }
    void Advance(std::chrono::milliseconds d) { m_ns.fetch_add(std::chrono::nanoseconds(d).count()); }
    bool WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &g, time_point deadline,
                   const std::function<bool()> &pred) override
    {
        while (!pred()) {
            if (Now() >= deadline) return pred();
            cv.wait_for(g, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // Starts far from zero, like a machine that has been up a while.
    std::atomic<long long> m_ns{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace svc::utils

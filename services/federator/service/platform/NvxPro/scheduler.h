// Where the vendor driver's background work runs: periodic timers (the
// keepalive of each platform, the status check, the service report),
// one-shot delays (the retry of the platform restore), new tasks (each
// login) and the short pause of the login sequence.  The process uses
// ThreadScheduler; tests drive a manual one with an injected clock.
//
// Threads: every operation may be called from any task, also from within
// a timer's own action.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace federator::nvxpro {

class Scheduler {
public:
    using TimerID = uint64_t;
    virtual ~Scheduler() = default;
    // Runs `fn` every `seconds`, the first time one period from now.
    virtual TimerID Every(int seconds, std::function<void()> fn) = 0;
    // Runs `fn` once, `seconds` from now.
    virtual TimerID After(int seconds, std::function<void()> fn) = 0;
    // After Cancel the timer's action does not start again, also when the
    // action itself calls it.  An unknown id is ignored.
    virtual void Cancel(TimerID id) = 0;
    // Runs `fn` in a task of its own.
    virtual void Run(std::function<void()> fn) = 0;
    virtual void Sleep(int seconds) = 0;
};

// One timer thread; each timer action and each new task runs in a thread
// of its own, so that one slow platform does not hold up the others'
// keepalives.  A periodic action still running when it falls due again is
// skipped for that period (no two runs of one timer overlap).  The
// destructor stops the timers and waits for running actions; tasks started
// with Run run to their end.
class ThreadScheduler : public Scheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    TimerID Every(int seconds, std::function<void()> fn) override;
    TimerID After(int seconds, std::function<void()> fn) override;
    void Cancel(TimerID id) override;
    void Run(std::function<void()> fn) override;
    void Sleep(int seconds) override;

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        int period = 0;  // 0: one-shot
        std::function<void()> fn;
        bool running = false;
    };
    TimerID add(int seconds, int period, std::function<void()> fn);
    void loop();

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::map<TimerID, Timer> m_timers;
    TimerID m_next = 1;
    bool m_stop = false;
    int m_running = 0;  // timer actions under way
    std::thread m_thread;
};

}  // namespace federator::nvxpro

// Periodic timers on one process-wide timer thread ("timer").
//
// CTimer::start(function, interval) runs the function one interval after
// start and then one interval after each run returned, until stop() or the
// timer's destruction.  All timers share CTimerManager's thread, so one
// slow function delays every other timer.
//
// start: 0 started; -1 already started; -2 empty function; -3 an interval
// of 0 (a timer that would spin the thread is refused).
//
// Once stop() (or the destructor) has returned, the function does not run
// again: a run under way on another thread is waited for.  A function may
// stop or destroy its own timer (then nothing waits and the timer thread
// does not touch the timer afterwards).  A function that throws is caught
// and logged; its timer keeps running.
//
// Threads: start, stop, isStarted and the destructor from any thread.
#pragma once

#include <functional>

namespace Brakmont {
namespace Kirnet {

struct TimerImpl;

class CTimer {
public:
    typedef std::function<void()> TimerProc;

    CTimer();
    virtual ~CTimer();
    CTimer(const CTimer &) = delete;
    CTimer &operator=(const CTimer &) = delete;

    int start(const TimerProc &proc, unsigned int intervalMs);
    int stop();
    bool isStarted();

private:
    TimerImpl *m_impl;
};

class CTimerManager {
public:
    static CTimerManager *instance();
    // Runs that ended in an exception, for diagnostics and tests.
    unsigned long failedRuns();

    struct Impl;
    Impl *impl() { return m_impl; }

private:
    CTimerManager();
    ~CTimerManager();
    Impl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont

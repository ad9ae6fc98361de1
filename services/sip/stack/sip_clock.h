// The time source of the SIP stack's timers: the steady clock in service,
// a hand-driven clock in tests so that no test sleeps for a timer.
//
// Threads: NowMs may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sip::stack {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() = 0;
};

class SteadyClock : public Clock {
public:
    int64_t NowMs() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static SteadyClock &Instance()
    {
        static SteadyClock c;
        return c;
    }
};

// Moves only when told to.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t start = 1000000) : m_now(start) {}
    int64_t NowMs() override { return m_now.load(); }
    void Advance(int64_t ms) { m_now += ms; }

private:
    std::atomic<int64_t> m_now;
};

}  // namespace sip::stack

// Count-and-summarise limit for one log statement that a peer can repeat at
// will: a frame dropped or refused, a packet that does not parse, a call to a
// service that is down.  The first occurrence is written; for an interval
// after a written line the occurrences are only counted; the first one after
// the interval is written again with the number left out since the previous
// line.  A caller that sees an end (the connection closes) or has a timer of
// its own may take the count left over and write it in a last line.
//
//   static qorv::LogLimiter limit;            // one per statement
//   int64_t left_out = limit.Admit();
//   if (left_out >= 0) log("frame dropped" + qorv::LeftOutSuffix(left_out));
//
// The limiter holds no logger: it tells the caller whether to write and what
// count to add, so every logger family writes its own lines through it.  The
// count goes behind the statement's own text as " (N like it not logged)"
// (QORV_LOG_LEFT_OUT_FMT for printf formats), nothing when N is 0.
//
// The clock is a monotonic reading in milliseconds (steady clock unless one
// is given; tests give their own).  A reading that goes back behind the last
// written line (a clock that was set back) opens the limit again rather than
// silencing the statement until the clock catches up.
//
// Threads: every member may be called from any number of threads at once.
// The path taken while the limit is closed is one atomic load, one clock
// reading and one atomic increment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qorv {

// printf form of the suffix: takes one long long.
#define QORV_LOG_LEFT_OUT_FMT " (%lld like it not logged)"

// The suffix for `left_out` occurrences left out: "" for 0 or less.
inline std::string LeftOutSuffix(long long left_out)
{
    if (left_out <= 0) return std::string();
    return " (" + std::to_string(left_out) + " like it not logged)";
}

class LogLimiter {
public:
    using Clock = int64_t (*)();

    static constexpr int64_t kDefaultIntervalMs = 10000;

    static int64_t SteadyMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // `interval_ms`: the quiet time after a written line (0 or less writes
    // every occurrence).  `clock`: null for the steady clock.
    explicit LogLimiter(int64_t interval_ms = kDefaultIntervalMs, Clock clock = nullptr)
        : m_interval_ms(interval_ms), m_clock(clock ? clock : &SteadyMs)
    {
    }
    LogLimiter(const LogLimiter &) = delete;
    LogLimiter &operator=(const LogLimiter &) = delete;

    // One occurrence.  -1: leave it out (it is counted).  Otherwise write
    // the line now; the result is the number left out since the previous
    // written line (0 for none), which this call clears.
    int64_t Admit() { return Admit(m_clock(), m_interval_ms); }
    int64_t Admit(int64_t now_ms) { return Admit(now_ms, m_interval_ms); }
    int64_t Admit(int64_t now_ms, int64_t interval_ms)
    {
        int64_t last = m_last_ms.load(std::memory_order_relaxed);
        bool open = last == kNever || now_ms - last >= interval_ms || now_ms < last;
        // One thread wins the moment; the others count themselves left out.
        if (!open || !m_last_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
            m_left_out.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        return (int64_t)m_left_out.exchange(0, std::memory_order_relaxed);
    }

    // Occurrences that are never written by themselves but belong to this
    // statement's count (they show in the next line's number).
    void Count(uint64_t n = 1) { m_left_out.fetch_add(n, std::memory_order_relaxed); }

    // The occurrences left out and not reported yet, cleared: for a last
    // line at an end or on the caller's own timer.  The limit stays as it is.
    uint64_t TakeLeftOut() { return m_left_out.exchange(0, std::memory_order_relaxed); }
    uint64_t LeftOut() const { return m_left_out.load(std::memory_order_relaxed); }

    // Back to the start: the next occurrence is written, with nothing left
    // out before it (for a limiter that serves one connection after another).
    void Reset()
    {
        m_left_out.store(0, std::memory_order_relaxed);
        m_last_ms.store(kNever, std::memory_order_relaxed);
    }

    int64_t IntervalMs() const { return m_interval_ms; }
    int64_t Now() const { return m_clock(); }

private:
    static constexpr int64_t kNever = INT64_MIN;

    const int64_t m_interval_ms;
    const Clock m_clock;
    std::atomic<int64_t> m_last_ms{kNever};
    std::atomic<uint64_t> m_left_out{0};
};

// The same contract for a statement that may be written a few times per
// interval (a burst of wrong passwords from many devices, each worth a
// line, up to a bound): at most `burst` lines in each interval of
// `interval_s` whole seconds (intervals aligned on the clock's seconds); the
// others are counted, and the next line written carries their number.
//
// Threads: any; one mutex guards the counts.
class BurstLogLimiter {
public:
    explicit BurstLogLimiter(uint32_t burst, int64_t interval_s = 1)
        : m_burst(burst), m_interval(interval_s > 0 ? interval_s : 1)
    {
    }
    BurstLogLimiter(const BurstLogLimiter &) = delete;
    BurstLogLimiter &operator=(const BurstLogLimiter &) = delete;

    // -1: leave it out (counted); otherwise write it, with the number left
    // out since the previous written line.
    int64_t Admit() { return AdmitAt(LogLimiter::SteadyMs() / 1000); }
    // The same at a given second (of any monotonic count).
    int64_t AdmitAt(int64_t second)
    {
        // Floor division: the intervals of negative seconds line up too.
        const int64_t slot = second / m_interval - (second % m_interval < 0 ? 1 : 0);
        std::lock_guard<std::mutex> g(m_mtx);
        if (slot != m_slot) {
            m_slot = slot;
            m_used = 0;
        }
        if (m_used >= m_burst) {
            ++m_left_out;
            return -1;
        }
        ++m_used;
        const int64_t left_out = (int64_t)m_left_out;
        m_left_out = 0;
        return left_out;
    }

private:
    std::mutex m_mtx;
    const uint32_t m_burst;
    const int64_t m_interval;
    int64_t m_slot = INT64_MIN;
    uint32_t m_used = 0;
    uint64_t m_left_out = 0;
};

}  // namespace qorv

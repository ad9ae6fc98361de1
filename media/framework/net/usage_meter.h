// The data-usage periods of one connection: what it sent since its last
// report, closed once the report interval has passed (or at once when the
// connection ends) and handed to its server's connection host
// (ConnectionHost::report_usage).  The connection counts the bytes it
// sends; the meter only remembers how far the last report went.
//
// Thread: the connection's owning thread (its worker).
#pragma once

#include <cstdint>

// Wall-clock milliseconds: the clock of usage periods and token claims.
uint64_t connection_wall_ms();

// One period of a connection's data usage.
struct UsagePeriod {
    unsigned long long payload = 0;   // bytes sent in the period
    unsigned long long interval = 0;  // its length in seconds
    uint64_t start_ms = 0;            // wall clock
    uint64_t end_ms = 0;
};

class UsageMeter {
public:
    // Counts nothing.
    UsageMeter() = default;
    // counts: whether the connection's usage is reported at all (players
    // and the HTTP API, not the device side); interval_ms: between reports;
    // clock_ms / wall_ms: the owning thread's clock and the wall clock at
    // the start of the first period.
    UsageMeter(bool counts, int interval_ms, uint64_t clock_ms, uint64_t wall_ms)
        : m_counts(counts), m_interval_ms(interval_ms > 0 ? (uint64_t)interval_ms : 0), m_last_report_ms(clock_ms),
          m_period_start_ms(wall_ms)
    {
    }

    bool counts() const { return m_counts; }
    // Closes the period when it is due at `clock_ms` (or at once with
    // final_report): true, with `out` filled in (ended now on the wall
    // clock), when `sent_bytes` (the connection's total) grew in it; a due
    // period in which nothing was sent is not reported and runs on.
    bool close_period(uint64_t sent_bytes, uint64_t clock_ms, bool final_report, UsagePeriod &out);

private:
    bool m_counts = false;
    uint64_t m_interval_ms = 0;
    uint64_t m_reported_bytes = 0;
    uint64_t m_last_report_ms = 0;
    uint64_t m_period_start_ms = 0;
};

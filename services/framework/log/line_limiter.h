// A bound on log lines that outsiders can cause at will (bad bodies,
// unknown callers, wrong passwords): at most `burst` lines per interval of
// `interval_s` seconds; the lines held back are counted and the count is
// handed to the next line let through, which reports it.  One summary
// instead of a line per event, however fast the events come.
//
// Threads: any; one mutex guards the counters.
#pragma once

#include <cstdint>
#include <mutex>

namespace svc::log {

class LineLimiter {
public:
    explicit LineLimiter(uint32_t burst, int64_t interval_s = 1)
        : m_burst(burst), m_interval(interval_s > 0 ? interval_s : 1)
    {
    }
    // True when the line may be written now; `held` is then the number of
    // lines held back since the last one written (0 most of the time).
    bool Allow(uint64_t *held);
    // The same at a given second (of any monotonic count).
    bool Allow(uint64_t *held, int64_t second);
    // Allow, reporting the lines held back first as the WARN line
    // "<tag> <n> <what> held back".
    bool Admit(const char *tag, const char *what);

private:
    std::mutex m_mtx;
    const uint32_t m_burst;
    const int64_t m_interval;
    int64_t m_slot = INT64_MIN;
    uint32_t m_used = 0;
    uint64_t m_held = 0;
};

}  // namespace svc::log

// A bound on log lines that outsiders can cause at will (bad bodies,
// unknown callers, wrong passwords): at most `burst` lines per interval of
// `interval_s` seconds; the lines held back are counted and the count is
// handed to the next line let through, which reports it.  One summary
// instead of a line per event, however fast the events come.  The counting
// is the shared limit library's (qorv::BurstLogLimiter); this face adds the
// services' "held back" line.
//
// Threads: any.
#pragma once

#include <cstdint>

#include "loglimit/log_limiter.h"

namespace svc::log {

class LineLimiter {
public:
    explicit LineLimiter(uint32_t burst, int64_t interval_s = 1) : m_limit(burst, interval_s) {}
    // True when the line may be written now; `held` is then the number of
    // lines held back since the last one written (0 most of the time).
    bool Allow(uint64_t *held) { return take(m_limit.Admit(), held); }
    // The same at a given second (of any monotonic count).
    bool Allow(uint64_t *held, int64_t second) { return take(m_limit.AdmitAt(second), held); }
    // Allow, reporting the lines held back first as the WARN line
    // "<tag> <n> <what> held back".
    bool Admit(const char *tag, const char *what);

private:
    static bool take(int64_t verdict, uint64_t *held)
    {
        if (verdict < 0) return false;
        *held = static_cast<uint64_t>(verdict);
        return true;
    }
    qorv::BurstLogLimiter m_limit;
};

}  // namespace svc::log

#include "log/line_limiter.h"

#include <chrono>

#include "log/log.h"

namespace svc::log {

bool LineLimiter::Allow(uint64_t *held)
{
    return Allow(held, std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

bool LineLimiter::Allow(uint64_t *held, int64_t second)
{
    // Floor division: the slots of negative seconds line up too.
    int64_t slot = second / m_interval - (second % m_interval < 0 ? 1 : 0);
    std::lock_guard<std::mutex> g(m_mtx);
    if (slot != m_slot) {
        m_slot = slot;
        m_used = 0;
    }
    if (m_used >= m_burst) {
        ++m_held;
        return false;
    }
    ++m_used;
    *held = m_held;
    m_held = 0;
    return true;
}

bool LineLimiter::Admit(const char *tag, const char *what)
{
    uint64_t held = 0;
    if (!Allow(&held)) return false;
    if (held > 0) Warnf("%s %llu %s held back", tag, static_cast<unsigned long long>(held), what);
    return true;
}

}  // namespace svc::log

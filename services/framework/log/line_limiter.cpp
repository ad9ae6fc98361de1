#include "log/line_limiter.h"

#include "log/log.h"

namespace svc::log {

bool LineLimiter::Admit(const char *tag, const char *what)
{
    uint64_t held = 0;
    if (!Allow(&held)) return false;
    if (held > 0) Warnf("%s %llu %s held back", tag, static_cast<unsigned long long>(held), what);
    return true;
}

}  // namespace svc::log

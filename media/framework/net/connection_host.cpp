/*
 * Converts wall-clock milliseconds to RFC 3339 text, or empty when formatting fails.
 */
#include "net/connection_host.h"

#include <ctime>

#include "base/tolm_time.h"

std::string connection_rfc3339_of_ms(uint64_t ms)
{
    TolmTime t(ms * 1000ull);
    const char *s = t.to_rfc3339();
    return s ? std::string(s) : std::string();
}

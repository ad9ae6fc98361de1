#include "net/connection_host.h"

#include <ctime>

#include "base/tolm_time.h"

uint64_t connection_wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

std::string connection_rfc3339_of_ms(uint64_t ms)
{
    TolmTime t(ms * 1000ull);
    const char *s = t.to_rfc3339();
    return s ? std::string(s) : std::string();
}

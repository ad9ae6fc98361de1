#include "net/usage_meter.h"

#include <ctime>

uint64_t connection_wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

bool UsageMeter::close_period(uint64_t sent_bytes, uint64_t clock_ms, bool final_report, UsagePeriod &out)
{
    if (!final_report && clock_ms < m_last_report_ms + m_interval_ms) return false;
    m_last_report_ms = clock_ms;
    if (sent_bytes <= m_reported_bytes) return false;
    out.payload = (unsigned long long)(sent_bytes - m_reported_bytes);
    m_reported_bytes = sent_bytes;
    out.start_ms = m_period_start_ms;
    out.end_ms = connection_wall_ms();
    out.interval = out.end_ms > out.start_ms ? (unsigned long long)((out.end_ms - out.start_ms) / 1000) : 0;
    m_period_start_ms = out.end_ms;
    return true;
}

/*
 * Sleeps, pauses on the console, polls a watched value through its own sleep helper, and reads the
 * monotonic clock.
 */
#include "core/ovf_util.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <unistd.h>

void mw_sleep(int ms)
{
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}

int common_pause()
{
    printf("press any key to continue\n");
    fflush(stdout);
    return getchar();
}

int mw_wait_ms(unsigned timeout_ms, const volatile int *value, int expected)
{
    if (!value) return -1;
    time_t start = time(nullptr);
    for (;;) {
        if (*value == expected) return 0;
        mw_sleep(10);
        // The value is read again at the deadline, so a change during the last sleep still counts.
        if (time(nullptr) >= start + static_cast<time_t>(timeout_ms / 1000)) return *value == expected ? 0 : -1;
    }
}

uint64_t Ovf_Comm_GetUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

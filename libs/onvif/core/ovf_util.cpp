#include "core/ovf_util.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <unistd.h>

char *mw_ascii2space(char *dst, const char *src, int size)
{
    if (!dst || size <= 0) return dst;
    int n = 0;
    for (const char *p = src; p && *p && n + 1 < size; ++p) {
        if (*p == '%' && isxdigit(static_cast<unsigned char>(p[1])) && isxdigit(static_cast<unsigned char>(p[2]))) {
            auto hex = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10); };
            dst[n++] = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
            p += 2;
        } else {
            dst[n++] = *p;
        }
    }
    dst[n] = '\0';
    return dst;
}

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
        if (time(nullptr) >= start + static_cast<time_t>(timeout_ms / 1000)) return *value == expected ? 0 : -1;
    }
}

uint64_t Ovf_Comm_GetUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

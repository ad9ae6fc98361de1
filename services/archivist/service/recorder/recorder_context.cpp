#include "service/recorder/recorder_context.h"

#include <cstdio>
#include <ctime>

namespace archivist::recorder {

storage::PackagerConfig RecorderContext::PackagerBase() const
{
    storage::PackagerConfig c;
    c.storageClient = storageClient;
    c.db = db;
    c.archivistIP = settings.lanAddr;
    c.progressUpdates = settings.vosqProvider == storage::kProviderLocal;
    c.updater = updater;
    c.startRetryMin = timing.storeRetryMin;
    c.startRetryMax = timing.storeRetryMax;
    if (clock) c.clock = clock;
    if (masterKeys) c.masterKeys = masterKeys;
    return c;
}

namespace {

std::string format(std::chrono::system_clock::time_point tp, const char *fmt)
{
    time_t t = std::chrono::system_clock::to_time_t(tp);
    if (tp < std::chrono::system_clock::from_time_t(t)) t--;  // floor for instants before a whole second
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), fmt, &tmv);
    return buf;
}

bool fromParts(int y, int mo, int d, int h, int mi, int s, int64_t &out)
{
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return false;
    struct tm tmv = {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    if (t == (time_t)-1 && !(y == 1969 || y == 1970)) return false;
    out = (int64_t)t;
    return true;
}

bool allDigits(const std::string &s, size_t from, size_t n)
{
    for (size_t i = from; i < from + n; i++)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

std::string LocalDateTime(std::chrono::system_clock::time_point tp) { return format(tp, "%Y-%m-%d %H:%M:%S"); }
std::string LocalFourteen(std::chrono::system_clock::time_point tp) { return format(tp, "%Y%m%d%H%M%S"); }

bool ParseLocalDateTime(const std::string &text, int64_t &unixSeconds)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return false;
    if (!allDigits(text, 0, 4) || !allDigits(text, 5, 2) || !allDigits(text, 8, 2) || !allDigits(text, 11, 2) ||
        !allDigits(text, 14, 2) || !allDigits(text, 17, 2))
        return false;
    return fromParts(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)), std::stoi(text.substr(8, 2)),
                     std::stoi(text.substr(11, 2)), std::stoi(text.substr(14, 2)), std::stoi(text.substr(17, 2)),
                     unixSeconds);
}

bool ParseFourteen(const std::string &text, int64_t &unixSeconds)
{
    if (text.size() != 14 || !allDigits(text, 0, 14)) return false;
    return fromParts(std::stoi(text.substr(0, 4)), std::stoi(text.substr(4, 2)), std::stoi(text.substr(6, 2)),
                     std::stoi(text.substr(8, 2)), std::stoi(text.substr(10, 2)), std::stoi(text.substr(12, 2)),
                     unixSeconds);
}

}  // namespace archivist::recorder

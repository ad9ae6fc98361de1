/*
 * Builds and rewrites the driver's URL and clock-range strings with functions that share no state.
 * The two stream-URL rewrites cut the whole URL at each '&', change or drop whole parts and join
 * the rest, so the first part still carries scheme, host and path.
 */
#include "onvif_urls.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace extgate::onvif {

namespace {

std::vector<std::string> splitParts(const std::string &url)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= url.size()) {
        size_t amp = url.find('&', from);
        if (amp == std::string::npos) amp = url.size();
        // Skips empty parts, so "a&&b" gives "a" and "b".
        if (amp > from) parts.push_back(url.substr(from, amp - from));
        from = amp + 1;
    }
    return parts;
}

bool isOnvifProto(const std::string &part) { return strcasecmp(part.c_str(), "proto=Onvif") == 0; }

std::string joinParts(const std::vector<std::string> &parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '&';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string deviceServiceUrl(const std::string &ip, unsigned int port)
{
    if (ip.empty()) return "";
    // The unsigned char matters: isalnum is undefined for negative values. Colons and brackets let
    // IPv6 literals through.
    for (unsigned char c : ip)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return "";
    std::string url = "http://" + ip;
    if (port != 0) url += ":" + std::to_string(port);
    url += "/onvif/device_service";
    // Measured on the finished URL: with ":8080" the fixed text takes 33 characters, leaving 66
    // for the host.
    return url.size() <= kDeviceServiceUrlMax ? url : "";
}

std::string nextSubStreamUrl(const std::string &url)
{
    std::vector<std::string> parts = splitParts(url);
    bool onvif = false;
    for (const auto &p : parts) onvif = onvif || isOnvifProto(p);
    if (!onvif) return "";
    for (auto &p : parts) {
        if (p.rfind("subtype=", 0) != 0) continue;
        const std::string digits = p.substr(8);
        long n = 0;
        // At most eight digits, so stol cannot throw and n + 1 fits a 32-bit long; longer numbers
        // also count as 0 and become "subtype=1".
        bool ok = !digits.empty() && digits.size() < 9;
        for (char c : digits) ok = ok && std::isdigit((unsigned char)c);
        if (ok) n = std::stol(digits);
        // A part that is not a number counts as 0, as a camera would read it.
        p = "subtype=" + std::to_string(n + 1);
    }
    return joinParts(parts);
}

std::string talkUrlOf(const std::string &url)
{
    std::vector<std::string> parts = splitParts(url);
    std::vector<std::string> kept;
    bool onvif = false;
    for (const auto &p : parts) {
        if (isOnvifProto(p)) onvif = true;
        else kept.push_back(p);
    }
    // Returning url itself keeps its empty parts, which joining would lose.
    return onvif ? joinParts(kept) : url;
}

std::string clockRangeOf(uint64_t unix_seconds)
{
    if (unix_seconds == 0) return "";
    time_t t = (time_t)unix_seconds;
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[40];
    // tm counts years from 1900 and months from 0; 86400 gives "19700102T000000Z-", the trailing
    // '-' leaving the range open-ended.
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ-", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace extgate::onvif

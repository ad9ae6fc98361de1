/*
 * Holds helpers for the gateway: allocator settings, random strings, conversion between time
 * layouts, log-ready request bodies, a limiter for log lines and the device checker's lock. A time
 * conversion reads the text into a Civil, checks it against the calendar and prints it in the
 * other layout, without shifting between time zones. A body for the log is measured for nesting
 * before it is parsed, then has its secret fields masked and is written out again. The lock's
 * value takes its random part from the same generator that other callers use.
 */
#include "gbsignal/utils/utils.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/crypto.h"
#include "utils/time_format.h"

namespace gbsignal::utils {

// The settings apply to the whole process, and to allocations made after the call.
void TuneAllocator()
{
    // Fixed values also stop the threshold's own drift with the sizes
    // freed.  Free memory above 32 MiB at an arena's top is still returned.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // Asks the system for 4 MiB more than needed whenever the heap grows, so a run of small
    // allocations causes fewer system calls.
    mallopt(M_TOP_PAD, 4 << 20);
    // A request of 4 MiB or more that no free block can serve gets its own mapping, which goes
    // back to the system as soon as it is freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}


namespace {
// 61 characters: the digit 0 is left out. GetRandString derives its rejection limit from the size,
// so the set can change without touching the code there.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fields that a layout lacks stay 0, so a plain date converted to a date with time gets 00:00:00.
struct Civil {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int frac = 0;  // microseconds
};

// Reads exactly n decimal digits at pos, with no sign or blank allowed, and sets `out` only on
// success. The callers ask for 2 or 4 digits, far from overflowing an int.
bool digits(const std::string &t, size_t pos, size_t n, int &out)
{
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
}

bool lit(const std::string &t, size_t pos, const char *s)
{
    size_t n = strlen(s);
    return pos + n <= t.size() && t.compare(pos, n, s) == 0;
}

// The month is checked before it indexes the table. February is stored as 29 and loses a day
// outside leap years: 2023-02-29 is compared with 28 and refused, 2024-02-29 passes. A leap second
// (60) is refused.
bool valid(const Civil &c)
{
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (c.mo < 1 || c.mo > 12 || c.d < 1 || c.h > 23 || c.mi > 59 || c.s > 59) return false;
    bool leap = (c.y % 4 == 0 && c.y % 100 != 0) || c.y % 400 == 0;
    int md = mdays[c.mo - 1] - (c.mo == 2 && !leap ? 1 : 0);
    return c.d <= md;
}

// Reads the whole text in the layout.
bool read(const std::string &t, int layout, Civil &c, std::string &why)
{
    size_t p = 0;
    // Both lambdas advance the shared position `p` past what they read, so the calls below must
    // run in text order; && guarantees that and stops at the first mismatch.
    auto date = [&](bool sep) {
        if (!digits(t, p, 4, c.y)) return false;
        p += 4;
        if (sep && !lit(t, p++, "-")) return false;
        if (!digits(t, p, 2, c.mo)) return false;
        p += 2;
        if (sep && !lit(t, p++, "-")) return false;
        if (!digits(t, p, 2, c.d)) return false;
        p += 2;
        return true;
    };
    auto clock = [&](bool sep) {
        if (!digits(t, p, 2, c.h)) return false;
        p += 2;
        if (sep && !lit(t, p++, ":")) return false;
        if (!digits(t, p, 2, c.mi)) return false;
        p += 2;
        if (sep && !lit(t, p++, ":")) return false;
        if (!digits(t, p, 2, c.s)) return false;
        p += 2;
        return true;
    };
    bool ok = false;
    switch (layout) {
    case kDate: ok = date(true); break;
    case kDateCompact: ok = date(false); break;
    case kDateTime: ok = date(true) && lit(t, p++, " ") && clock(true); break;
    case kDateTimeCompact: ok = date(false) && clock(false); break;
    case kISO: ok = date(true) && lit(t, p++, "T") && clock(true); break;
    case kISOShanghai:
        // The offset has to be present literally. It is matched but not applied, so the clock
        // digits are kept as they stand.
        ok = date(true) && lit(t, p++, "T") && clock(true) && lit(t, p, "+08:00");
        p += 6;
        break;
    case kDateTimeMilli:
    case kDateTimeMicro:
        ok = date(true) && lit(t, p++, " ") && clock(true);
        // The fraction is optional, and both layouts read it alike. Up to nine digits are consumed
        // but only six kept: ".5" becomes 500000 and ".1234567" becomes 123456. A tenth digit is
        // left unread and fails the end check below, and a dot without digits fails too.
        if (ok && p < t.size() && t[p] == '.') {
            size_t start = ++p;
            int v = 0, n = 0;
            while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p])) && n < 9) {
                if (n < 6) v = v * 10 + (t[p] - '0');
                ++p;
                ++n;
            }
            if (p == start) ok = false;
            for (int k = std::min(n, 6); k < 6; ++k) v *= 10;
            c.frac = v;
        }
        break;
    default: why = "unknown layout"; return false;
    }
    // Text left over after the layout is an error, not ignored.
    if (!ok || p != t.size()) {
        why = "cannot parse";
        return false;
    }
    if (!valid(c)) {
        why = "value out of range";
        return false;
    }
    return true;
}

std::string write(const Civil &c, int layout)
{
    char b[64];
    switch (layout) {
    case kDate: snprintf(b, sizeof b, "%04d-%02d-%02d", c.y, c.mo, c.d); break;
    case kDateCompact: snprintf(b, sizeof b, "%04d%02d%02d", c.y, c.mo, c.d); break;
    case kDateTime: snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.y, c.mo, c.d, c.h, c.mi, c.s); break;
    case kDateTimeCompact: snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", c.y, c.mo, c.d, c.h, c.mi, c.s); break;
    case kISO: snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", c.y, c.mo, c.d, c.h, c.mi, c.s); break;
    case kISOShanghai:
        snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", c.y, c.mo, c.d, c.h, c.mi, c.s);
        break;
    default: {
        snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.y, c.mo, c.d, c.h, c.mi, c.s);
        std::string out = b;
        int digits_n = layout == kDateTimeMilli ? 3 : 6;
        // Milliseconds are cut, not rounded: 999 microseconds give 0, and then no dot is written
        // at all. Otherwise leading zeros are kept and trailing ones dropped, so 50000
        // microseconds become "050" and end as ".05".
        int v = layout == kDateTimeMilli ? c.frac / 1000 : c.frac;
        if (v == 0) return out;
        char f[8];
        snprintf(f, sizeof f, "%0*d", digits_n, v);
        std::string fs = f;
        while (!fs.empty() && fs.back() == '0') fs.pop_back();
        return out + "." + fs;
    }
    }
    return b;
}

// Compares the whole name without regard to case: "Password" matches, a longer name that merely
// contains "password" does not.
bool secret_name(const std::string &name)
{
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
    static const char *names[] = {"password", "passwd", "key_passwd", "secret", "response", "nonce", "token"};
    for (const char *s : names)
        if (n == s) return true;
    return false;
}

void mask(nlohmann::json &j)
{
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // The whole value is replaced, even an object or array, so nothing below it is
            // visited. A null stays null, which lets the log show that the field was empty.
            if (secret_name(it.key()) && !it.value().is_null())
                it.value() = "***";
            else
                mask(it.value());
        }
    } else if (j.is_array()) {
        for (auto &e : j) mask(e);
    }
}
}  // namespace

std::string GetRandString(size_t n)
{
    std::string out;
    out.reserve(n);
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - 256 % kAlphabet.size();
    // The limit is 256 - 256 % 61 = 244, so bytes 244 to 255 are dropped and each character is hit
    // by exactly four byte values. A batch of 2n + 8 bytes is normally enough, and the loop draws
    // another if not. For n = 0 the result is empty.
    while (out.size() < n) {
        std::string bytes;
        if (svc::utils::GenRandStringBytes(n * 2 + 8, bytes).failed()) {
            svc::log::Fatal("[GetRandString] the system's random source failed");
        }
        for (unsigned char b : bytes) {
            if (b >= limit) continue;
            out.push_back(kAlphabet[b % kAlphabet.size()]);
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string ConvertTimeFormat(uint64_t tag, const std::string &text, int from, int to)
{
    Civil c;
    std::string why;
    // Checked here because write() treats every layout it does not list as the microsecond one. An
    // unknown `from` is refused by read(). Either failure is logged, with layouts counted from 1,
    // and returns an empty string.
    if (to < 0 || to > 7) why = "unknown layout";
    if (why.empty() && read(text, from, c, why)) return write(c, to);
    svc::log::Errorf("%s tag:%llu,convert[%s] to type[%d->%d] fail:%s", "[ConvertTimeFormat]",
                     (unsigned long long)tag, text.c_str(), from + 1, to + 1, why.c_str());
    return "";
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
size_t nesting(const std::string &t)
{
    size_t depth = 0, max = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The text need not be valid JSON. A closing bracket with nothing open is ignored, as
            // the unsigned depth would wrap below zero. For [{"a":"]"}] the result is 2.
            max = std::max(max, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return max;
}

std::string LoggableBody(const std::string &body)
{
    // Masking and writing walk the document recursively: a hostile depth
    // is described, not walked.
    if (nesting(body) > 64) return svc::Sprintf("<%zu bytes, nested too deep>", body.size());
    // The last argument turns exceptions off, so bad input yields a discarded value, which the
    // next line tests.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return svc::Sprintf("<%zu bytes, not JSON>", body.size());
    mask(j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool MayLogUnauthenticated(const char *tag)
{
    // Created on the first call and kept for the life of the process, so all callers share its
    // state.
    static LogLimiter limiter(20);
    return limiter.Admit(tag, "lines about unauthenticated requests");
}

std::unique_ptr<svc::utils::RedisDistributedLockWrapper> NewDeviceCheckerLock(
    std::shared_ptr<svc::database::RedisPool> pool, const std::string &lanAddr)
{
    // Keep the order when changing these: the renewal pause (5 s) is shorter than the time to give
    // up (8 s), which is shorter than the expiry (10 s).
    svc::utils::RedisLockTiming t;
    t.expiry = std::chrono::milliseconds(10000);
    t.renew_pause = std::chrono::milliseconds(5000);
    t.give_up_after = std::chrono::milliseconds(8000);
    // The random suffix tells apart two processes on one address, or one process before and after
    // a restart.
    return svc::utils::NewRedisDistributedLock(std::move(pool), kDeviceCheckerLockKey,
                                               lanAddr + ":" + GetRandString(8), t);
}

}  // namespace gbsignal::utils

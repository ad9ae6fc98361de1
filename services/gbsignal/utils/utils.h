// Small helpers of the gateway: random texts, the service's time layouts, a
// periodic timer, and the form in which request bodies may reach a log line.
//
// Threads: the functions share no state (GetRandString draws from the
// system's cryptographic source).  A Timer runs its function on its own
// thread, one run at a time; Stop may be called from any other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <thread>

#include "database/redis_pool.h"
#include "log/line_limiter.h"
#include "log/log.h"
#include "utils/periodic_timer.h"
#include "utils/redis_lock.h"

namespace gbsignal::utils {

// n characters of "abcdefghijklmnopqrstuvwxyz123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
// (no "0"), uniformly from the system's cryptographic random source, so
// that a nonce made from it cannot be predicted.
std::string GetRandString(size_t n);

// The heap settings of the gateway process, set once at start before any
// other thread runs: memory freed by its many threads stays for reuse
// instead of being handed back to the kernel and faulted in again moments
// later (every device set-up allocates and frees messages, converters and
// buffers on a dozen threads).
void TuneAllocator();

enum TimeFormatType : int {
    kDate = 0,              // 2006-01-02
    kDateCompact = 1,       // 20060102
    kDateTime = 2,          // 2006-01-02 15:04:05
    kDateTimeCompact = 3,   // 20060102150405
    kISO = 4,               // 2006-01-02T15:04:05
    kISOShanghai = 5,       // 2006-01-02T15:04:05+08:00
    kDateTimeMilli = 6,     // 2006-01-02 15:04:05.999 (trailing zeros dropped)
    kDateTimeMicro = 7,     // 2006-01-02 15:04:05.999999
};

// The text rewritten from layout `from` to layout `to` with the same clock
// fields (no zone shift), or "" (logged with the tag) when it does not read.
std::string ConvertTimeFormat(uint64_t tag, const std::string &text, int from, int to);

// A request body as it may be logged: JSON with the values of secret
// members ("password", "passwd", "key_passwd", "secret", "response",
// "nonce", "token", any case, at any depth) replaced by "***"; text that is
// not JSON only by its length, since it may hold anything.
std::string LoggableBody(const std::string &body);

// A field from outside (an id, a method name, a body) as it may stand in a
// log line, by the rule every logger shares (svc::log::LogField).
using svc::log::kLogFieldLimit;
using svc::log::LogField;
// How much of a body from outside a log line shows.
inline constexpr size_t kLoggedBodyPrefix = 128;

// Lines about what anyone may send unauthenticated (bad bodies, requests
// from unknown devices) at most `burst` per second; the lines held back are
// counted and reported with the next line let through.
using LogLimiter = svc::log::LineLimiter;

// The process's limit on lines about unauthenticated input (bad bodies,
// requests from unknown devices or with ids that are not GB28181 ids): 20 a
// second.  True when such a line may be written now; lines held back before
// are first reported as a count under `tag`.
bool MayLogUnauthenticated(const char *tag);

// The lock that elects the one instance running the Redis device checker:
// "PAAS:GBSIGNAL:INNER:DEVICE_CHECKER_LOCK", valued with this instance's
// LAN address and a per-run suffix (so a restarted instance never mistakes
// its predecessor's key for its own), expiring 10 s after the last renewal,
// renewed every 5 s.  The holder learns of a loss from CheckLockSuccess
// (and Lost(), once a renewal failed for 8 s, before the key can expire).
inline constexpr const char *kDeviceCheckerLockKey = "PAAS:GBSIGNAL:INNER:DEVICE_CHECKER_LOCK";
std::unique_ptr<svc::utils::RedisDistributedLockWrapper> NewDeviceCheckerLock(
    std::shared_ptr<svc::database::RedisPool> pool, const std::string &lanAddr);

// The periodic timer of the control services.
using svc::utils::Timer;

}  // namespace gbsignal::utils

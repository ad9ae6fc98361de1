// The registrar's bound on password guessing: failed digests are counted
// per registering id and per source address, and after a few of them
// further attempts of that id or from that address wait, the wait doubling
// with every further failure up to a cap.  An attempt that has to wait is
// answered at once (come back later) without asking the registry, so a
// flood of guesses costs the registry nothing and the guesser one answer
// per try.
//
// The address an id last registered from with the right password is its
// home: guesses for the id from elsewhere, or from other addresses'
// floods, never make the device wait there.  Failures from the home itself
// are counted for the home alone, so the right password from the device's
// own address waits at most the back-off of its own failures.  Counts of
// keys without a failure for `forget_ms` are forgotten; a success clears
// the id's and its home's counts (not the address's: a guesser with one
// device of his own cannot clear his address by registering it).
//
// The tables are bounded (the least recently touched key is forgotten
// first), so a flood of ids or spoofed addresses cannot grow them.
//
// Threads: any; one mutex guards the tables.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "stack/sip_clock.h"

namespace sip::digest {

// How long a registering device is told to wait (Retry-After, seconds)
// when the registry could not judge its digest (unreachable, or failing
// itself), and the seconds of a wait the guard imposes, rounded up.
inline constexpr int64_t kRegistryUnavailableRetryAfter = 10;
inline int64_t RetryAfterSeconds(int64_t wait_ms) { return wait_ms <= 0 ? 1 : (wait_ms + 999) / 1000; }

struct GuessGuardOptions {
    uint32_t free_failures = 5;  // failures of a key before it waits
    int64_t base_ms = 1000;      // the first wait; doubled per further failure
    int64_t cap_ms = 300000;     // the longest wait
    int64_t forget_ms = 900000;  // a key's failures forgotten after this long without one
    size_t max_keys = 100000;    // per table (ids, addresses, homes)
};

class GuessGuard {
public:
    explicit GuessGuard(GuessGuardOptions options = {}, stack::Clock &clock = stack::SteadyClock::Instance());

    // 0 when an attempt of `id` from `source` (the address, without port)
    // may be judged now; else the milliseconds it has to wait.
    int64_t Wait(const std::string &id, const std::string &source);
    // A digest the registry refused.  The count of failures of the key that
    // now waits longest is returned through `failures` (for the log line).
    void Failed(const std::string &id, const std::string &source, uint32_t *failures = nullptr);
    // The registry accepted the digest: `source` becomes the id's home.
    void Succeeded(const std::string &id, const std::string &source);
    // Keys in the tables now (ids, addresses).
    size_t IdsForTest();
    size_t SourcesForTest();

private:
    struct Count {
        uint32_t failures = 0;
        int64_t last = 0;  // ms of the last failure
    };
    struct Entry {
        Count count;        // the key's own failures
        std::string home;   // ids only: the home address ("" none yet)
        Count home_count;   // ids only: failures from the home
    };
    // One bounded table, least recently touched key first.
    class Table {
    public:
        explicit Table(size_t max) : m_max(max > 0 ? max : 1) {}
        Entry *Find(const std::string &key);
        // Found or made (forgetting the least recently touched key when
        // full), and made the most recently touched.
        Entry &Touch(const std::string &key);
        size_t Size() const { return m_map.size(); }

    private:
        size_t m_max;
        std::list<std::string> m_order;
        std::unordered_map<std::string, std::pair<Entry, std::list<std::string>::iterator>> m_map;
    };
    int64_t waitOf(const Count &c, int64_t now) const;
    void fail(Count &c, int64_t now) const;

    GuessGuardOptions m_opt;
    stack::Clock &m_clock;
    std::mutex m_mtx;
    Table m_ids, m_sources;
};

}  // namespace sip::digest

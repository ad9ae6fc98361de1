// Nonces of the digest challenges that a registrar sends (401 to a
// REGISTER).  Each nonce comes from the system's CSPRNG, is remembered with
// the time it was issued, and is accepted once within its lifetime: a
// REGISTER captured on the way cannot be sent again, and a nonce we never
// issued is refused.  The store is bounded: when full, the oldest nonce is
// forgotten first.
//
// Threads: any; one mutex guards the table.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "stack/sip_clock.h"

namespace sip::digest {

class NonceStore {
public:
    NonceStore(int64_t lifetime_ms = 60000, size_t max_entries = 200000,
               stack::Clock &clock = stack::SteadyClock::Instance());

    // A fresh nonce (32 lower-case hex digits), remembered now.
    std::string Issue();
    // True exactly once for a nonce issued here and still within its
    // lifetime; the nonce is forgotten either way.
    bool Consume(const std::string &nonce);
    size_t Size();

private:
    void expire_locked(int64_t now);

    int64_t m_lifetime;
    size_t m_max;
    stack::Clock &m_clock;
    std::mutex m_mtx;
    std::unordered_map<std::string, int64_t> m_issued;
    std::deque<std::pair<int64_t, std::string>> m_order;
};

}  // namespace sip::digest

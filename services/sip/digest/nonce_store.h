// Nonces of the digest challenges that a registrar sends (401 to a
// REGISTER).  Each nonce comes from the system's CSPRNG, is remembered with
// the time it was issued and the device id it was issued to, and is
// accepted once within its lifetime and only for that id: a REGISTER
// captured on the way cannot be sent again, a nonce we never issued is
// refused, and a challenge answered under another device's id does not
// count.  An answer with quality of protection carries a nonce count
// instead: such a nonce may answer several requests within its lifetime,
// each with a higher count than the last one taken, so that a captured
// answer (its count already seen) is still refused.  The store is bounded:
// when full, the oldest nonce is forgotten first.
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

    // A fresh nonce (16 letters and digits 1 to 9) for the device id,
    // remembered now.
    std::string Issue(const std::string &device_id);
    // True exactly once for a nonce issued here to this device id and still
    // within its lifetime; the nonce is then forgotten, as it is when it has
    // lapsed.  A nonce presented under another id is refused and kept for
    // the id it was issued to.
    //
    // With a nonce count (`nc`, the 8 hexadecimal digits of an answer with
    // qop) the nonce is kept instead and true is given for each count higher
    // than every count taken before for it; a count that is not 8
    // hexadecimal digits, or not higher, is refused.  A nonce once taken
    // without a count is gone for counted answers too.
    bool Consume(const std::string &nonce, const std::string &device_id, const std::string &nc = "");
    size_t Size();

private:
    void expire_locked(int64_t now);

    int64_t m_lifetime;
    size_t m_max;
    stack::Clock &m_clock;
    std::mutex m_mtx;
    struct Issued {
        int64_t at;
        std::string device_id;
        uint32_t last_nc = 0;  // the highest nonce count taken (0: none yet)
    };
    std::unordered_map<std::string, Issued> m_issued;
    std::deque<std::pair<int64_t, std::string>> m_order;
};

}  // namespace sip::digest

// Nonces of the digest challenges that a registrar sends (401 to a
// REGISTER).  Each nonce comes from the system's CSPRNG, is remembered with
// the time it was issued and the device id it was issued to, and is
// accepted once within its lifetime and only for that id: a REGISTER
// captured on the way cannot be sent again, a nonce we never issued is
// refused, and a challenge answered under another device's id does not
// count.  An answer with quality of protection carries a nonce count
// instead: such a nonce may answer several requests within its lifetime,
// each with a higher count than the last one taken, so that a captured
// answer (its count already seen) is still refused.
//
// The store is bounded: at most `max_entries` nonces wait at once, each in
// a fixed record (kBytesPerNonce with its index; a device id longer than
// kInlineIdBytes takes its own bytes besides), so the bound is one of
// memory.  Nonces wait in the order they were issued; an answered one
// leaves at once, the oldest lapse first, and when the store is full the
// oldest one waiting is forgotten to make room.  Once none waits, the room
// a flood of challenges took is given back.
//
// Threads: any; one mutex guards the table.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stack/sip_clock.h"

namespace sip::digest {

class NonceStore {
public:
    static constexpr size_t kNonceLength = 16;
    static constexpr size_t kInlineIdBytes = 27;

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
    // Nonces forgotten before their time because the store was full.
    uint64_t Evicted();

private:
    using Key = std::array<char, kNonceLength>;
    struct KeyHash {
        size_t operator()(const Key &k) const noexcept
        {
            return std::hash<std::string_view>()(std::string_view(k.data(), k.size()));
        }
    };
    static constexpr uint32_t kNone = UINT32_MAX;
    // Records kept allocated while none waits (more are given back).
    static constexpr size_t kKeptRoom = 1024;
    // One waiting nonce; records are linked oldest to newest.
    struct Record {
        Key nonce;
        int64_t at;
        uint32_t last_nc;  // the highest nonce count taken (0: none yet)
        uint32_t prev, next;
        uint8_t id_len;  // above kInlineIdBytes: the id is in m_longIds
        char id[kInlineIdBytes];
    };

public:
    // One waiting nonce's bytes: its record and its index entry (node,
    // allocation and bucket), on a 64-bit build.
    static constexpr size_t kBytesPerNonce = sizeof(Record) + 64;

private:
    void expire_locked(int64_t now);
    void forget_locked(uint32_t slot);
    bool same_id(const Record &r, uint32_t slot, const std::string &device_id) const;

    int64_t m_lifetime;
    size_t m_max;
    stack::Clock &m_clock;
    std::mutex m_mtx;
    std::vector<Record> m_records;  // grows up to m_max
    uint32_t m_free = kNone;        // records not in use, linked by `next`
    uint32_t m_oldest = kNone, m_newest = kNone;
    std::unordered_map<Key, uint32_t, KeyHash> m_index;
    std::unordered_map<uint32_t, std::string> m_longIds;  // by record
    uint64_t m_evicted = 0;
};

}  // namespace sip::digest

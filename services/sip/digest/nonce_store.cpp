/*
 * Hands out nonces and judges their return. Waiting nonces are records in one vector, linked from
 * oldest to newest by slot number, and m_index leads from a nonce to its slot. Issue first clears
 * lapsed records, then fills a free or new slot; Consume either frees the slot or raises its
 * count. The helpers expect m_mtx to be held.
 */
#include "digest/nonce_store.h"

#include "stack/sip_message.h"

#include <algorithm>
#include <cstring>

namespace sip::digest {

NonceStore::NonceStore(int64_t lifetime_ms, size_t max_entries, stack::Clock &clock)
    : m_lifetime(lifetime_ms > 0 ? lifetime_ms : 60000),
      m_max(std::min<size_t>(max_entries > 0 ? max_entries : 1, kNone - 1)), m_clock(clock)
{
    // 16 nonce + 8 time + 4 count + 8 links + 1 length + 27 id bytes = 64; a change to a field has
    // to keep this sum.
    static_assert(sizeof(Record) == 64, "a waiting nonce is one cache line");
}

void NonceStore::forget_locked(uint32_t slot)
{
    Record &r = m_records[slot];
    m_index.erase(r.nonce);
    if (r.id_len > kInlineIdBytes) m_longIds.erase(slot);
    if (r.prev != kNone)
        m_records[r.prev].next = r.next;
    else
        m_oldest = r.next;
    if (r.next != kNone)
        m_records[r.next].prev = r.prev;
    else
        m_newest = r.prev;
    r.prev = kNone;
    // From here `next` links the free list, so the neighbours must have been joined before.
    r.next = m_free;
    m_free = slot;
}

void NonceStore::expire_locked(int64_t now)
{
    // Oldest first: lapsed nonces, and the oldest one waiting while the
    // store is full.
    while (m_oldest != kNone) {
        const Record &r = m_records[m_oldest];
        // A nonce exactly m_lifetime old still counts as valid. The strict size test leaves room
        // for the one that Issue is about to add.
        if (now - r.at <= m_lifetime && m_index.size() < m_max) break;
        if (now - r.at <= m_lifetime) ++m_evicted;
        forget_locked(m_oldest);
    }
    // Nothing waits: the room a flood of challenges took goes back (a
    // vector and a hash table keep their size by themselves).
    if (m_oldest == kNone && m_records.capacity() > kKeptRoom) {
        std::vector<Record>().swap(m_records);
        decltype(m_index)().swap(m_index);
        decltype(m_longIds)().swap(m_longIds);
        // The free list named slots of the vector just dropped; following it would read past the
        // new, empty one.
        m_free = kNone;
        m_newest = kNone;
    }
}

bool NonceStore::same_id(const Record &r, uint32_t slot, const std::string &device_id) const
{
    if (r.id_len > kInlineIdBytes) {
        auto it = m_longIds.find(slot);
        return it != m_longIds.end() && it->second == device_id;
    }
    return device_id.size() == r.id_len && std::memcmp(device_id.data(), r.id, r.id_len) == 0;
}

std::string NonceStore::Issue(const std::string &device_id)
{
    std::string n = stack::RandomAlnum(kNonceLength);
    Key key;
    std::memcpy(key.data(), n.data(), kNonceLength);
    std::lock_guard<std::mutex> g(m_mtx);
    int64_t now = m_clock.NowMs();
    expire_locked(now);
    auto old = m_index.find(key);
    // Without this the emplace below would keep the old index entry, and the new record could not
    // be found.
    if (old != m_index.end()) forget_locked(old->second);  // drawn twice: the newer one stands
    uint32_t slot;
    if (m_free != kNone) {
        slot = m_free;
        m_free = m_records[slot].next;
    } else {
        slot = (uint32_t)m_records.size();
        m_records.emplace_back();
    }
    // The reference is taken only now because emplace_back may move the records.
    Record &r = m_records[slot];
    r.nonce = key;
    r.at = now;
    // A reused slot still holds the count of its former nonce, which would refuse the new one's
    // first answers.
    r.last_nc = 0;
    r.prev = m_newest;
    r.next = kNone;
    if (device_id.size() <= kInlineIdBytes) {
        r.id_len = (uint8_t)device_id.size();
        std::memcpy(r.id, device_id.data(), device_id.size());
    } else {
        r.id_len = kInlineIdBytes + 1;
        m_longIds[slot] = device_id;
    }
    if (m_newest != kNone)
        m_records[m_newest].next = slot;
    else
        m_oldest = slot;
    m_newest = slot;
    m_index.emplace(key, slot);
    return n;
}

namespace {

// The value of a nonce count: exactly 8 hexadecimal digits (RFC 2617
// 3.2.2), never 0.  False for anything else.
bool nonceCount(const std::string &nc, uint32_t &out)
{
    if (nc.size() != 8) return false;
    uint32_t v = 0;
    for (char c : nc) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Eight digits of 4 bits fill the 32 bits exactly, so nothing overflows: "0000001a" gives
        // 26.
        v = v << 4 | (uint32_t)d;
    }
    out = v;
    return v != 0;
}

}  // namespace

bool NonceStore::Consume(const std::string &nonce, const std::string &device_id, const std::string &nc)
{
    uint32_t count = 0;
    if (!nc.empty() && !nonceCount(nc, count)) return false;
    // The length has to be right before kNonceLength bytes are copied.
    if (nonce.size() != kNonceLength) return false;
    Key key;
    std::memcpy(key.data(), nonce.data(), kNonceLength);
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_index.find(key);
    if (it == m_index.end()) return false;
    const uint32_t slot = it->second;
    Record &r = m_records[slot];
    bool fresh = m_clock.NowMs() - r.at <= m_lifetime;
    if (fresh && !same_id(r, slot, device_id)) return false;
    // A lapsed nonce is removed whichever id presents it; an uncounted answer within the lifetime
    // uses the nonce up.
    if (!fresh || nc.empty()) {
        forget_locked(slot);
        return fresh;
    }
    // A counted answer: the nonce stays for the next, higher count.
    if (count <= r.last_nc) return false;
    // Gaps are allowed: after 1 and 3 a 4 is taken, but a late 2 is refused.
    r.last_nc = count;
    return true;
}

size_t NonceStore::Size()
{
    // Lapsed nonces are included until Issue or Consume removes them.
    std::lock_guard<std::mutex> g(m_mtx);
    return m_index.size();
}

uint64_t NonceStore::Evicted()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_evicted;
}

}  // namespace sip::digest

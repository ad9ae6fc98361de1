// CRC-32 (IEEE 802.3, the zlib/PNG polynomial) and the consistent-hash ring
// that places a key on one of a set of members.
//
// Each member owns `replicas` points on the ring, at the CRC-32 of the
// point's index written in decimal (0 .. replicas-1) followed by the
// member's name.  A key belongs to the member of the first point whose hash
// is strictly greater than the key's CRC-32, wrapping past the largest point
// to the smallest.  Two points with one hash: the member added later keeps
// it.  Removing a member moves only the keys that fell to its points.
//
// Threads: Crc32 is a plain function; a ring belongs to the thread that
// builds and reads it (the policies build one per request).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace urlsmith::selector {

uint32_t Crc32(std::string_view data);
// The CRC-32 of `a` followed by `b`, without joining them.
uint32_t Crc32(std::string_view a, std::string_view b);

// The `replicas` points of `member` on the ring (the CRC-32 of the point's
// number in decimal followed by the member), remembered per thread: the
// members are the same few servers call after call.  Valid until the next
// call on this thread.
const uint32_t *RingPoints(const std::string &member, int replicas);

// The member that `key` falls to on the ring of `members` (added in their
// order, `replicas` points each), as ConsistentRing gives it, without
// building the ring's table: the points are computed and compared on the
// fly.  nullptr when there are no members.
template <class It, class Name>
const std::string *ConsistentPick(It begin, It end, Name name, const std::string &key, int replicas);

class ConsistentRing {
public:
    explicit ConsistentRing(int replicas = 20) : m_replicas(replicas) {}
    void Add(const std::string &member);
    void Remove(const std::string &member);
    // "empty circle" without members.
    svc::Error Get(const std::string &key, std::string &member) const;
    size_t Points() const { return m_points.size(); }

private:
    int m_replicas;
    std::map<uint32_t, std::string> m_points;
};

template <class It, class Name>
const std::string *ConsistentPick(It begin, It end, Name name, const std::string &key, int replicas)
{
    const uint32_t k = Crc32(key);
    const std::string *above = nullptr, *lowest = nullptr;
    uint32_t aboveHash = 0, lowestHash = 0;
    for (It it = begin; it != end; ++it) {
        const std::string &member = name(*it);
        const uint32_t *points = RingPoints(member, replicas);
        for (int i = 0; i < replicas; ++i) {
            const uint32_t h = points[i];
            // Equal hashes: the later member keeps the point, as in the ring.
            if (h > k && (!above || h <= aboveHash)) above = &member, aboveHash = h;
            if (!lowest || h <= lowestHash) lowest = &member, lowestHash = h;
        }
    }
    return above ? above : lowest;
}

}  // namespace urlsmith::selector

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

}  // namespace urlsmith::selector

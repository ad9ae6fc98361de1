/*
 * Hashes members and keys with CRC-32 and finds the member a key belongs to. Add, Remove and Get
 * work on a sorted map of points, while RingPoints hands out one member's points for a lookup that
 * needs no map. Both ways must hash the same text, index first and then member, or they would
 * place keys differently.
 */
#include "urlsmith/selector/consistent_ring.h"

#include <zlib.h>

#include <unordered_map>
#include <vector>

namespace urlsmith::selector {

uint32_t Crc32(std::string_view data) { return Crc32(data, std::string_view()); }

uint32_t Crc32(std::string_view a, std::string_view b)
{
    // zlib's CRC-32 is this polynomial, several bytes a step.
    // (A null buffer would restart the sum: empty parts are skipped.)
    uLong c = crc32(0L, Z_NULL, 0);
    if (!a.empty()) c = crc32_z(c, reinterpret_cast<const Bytef *>(a.data()), a.size());
    if (!b.empty()) c = crc32_z(c, reinterpret_cast<const Bytef *>(b.data()), b.size());
    return static_cast<uint32_t>(c);
}

const uint32_t *RingPoints(const std::string &member, int replicas)
{
    struct Points {
        int replicas = 0;
        std::vector<uint32_t> at;
    };
    thread_local std::unordered_map<std::string, Points> known;
    auto it = known.find(member);
    // A changed replica count misses here and recomputes the member's entry in place.
    if (it != known.end() && it->second.replicas == replicas) return it->second.at.data();
    // Servers come and go over the process's life: start again rather than
    // grow without bound.
    if (it == known.end() && known.size() >= 4096) known.clear();
    Points &p = known[member];
    p.replicas = replicas;
    p.at.resize(replicas > 0 ? static_cast<size_t>(replicas) : 0);
    for (int i = 0; i < replicas; ++i) p.at[static_cast<size_t>(i)] = Crc32(std::to_string(i), member);
    return p.at.data();
}

void ConsistentRing::Add(const std::string &member)
{
    for (int i = 0; i < m_replicas; ++i) m_points[Crc32(std::to_string(i) + member)] = member;
}

void ConsistentRing::Remove(const std::string &member)
{
    for (int i = 0; i < m_replicas; ++i) {
        auto it = m_points.find(Crc32(std::to_string(i) + member));
        // The owner is compared because a member added later may have taken this point over.
        if (it != m_points.end() && it->second == member) m_points.erase(it);
    }
}

svc::Error ConsistentRing::Get(const std::string &key, std::string &member) const
{
    if (m_points.empty()) return svc::Error::New("empty circle");
    // With points 10, 20 and 30, a key hashing to 20 goes to 30, and one hashing to 35 wraps to
    // 10.
    auto it = m_points.upper_bound(Crc32(key));
    if (it == m_points.end()) it = m_points.begin();
    member = it->second;
    return svc::Error();
}

}  // namespace urlsmith::selector

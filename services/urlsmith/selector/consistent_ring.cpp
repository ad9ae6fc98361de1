#include "urlsmith/selector/consistent_ring.h"

#include <array>

namespace urlsmith::selector {

namespace {

std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace

uint32_t Crc32(std::string_view data)
{
    static const std::array<uint32_t, 256> table = makeTable();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void ConsistentRing::Add(const std::string &member)
{
    for (int i = 0; i < m_replicas; ++i) m_points[Crc32(std::to_string(i) + member)] = member;
}

void ConsistentRing::Remove(const std::string &member)
{
    for (int i = 0; i < m_replicas; ++i) {
        auto it = m_points.find(Crc32(std::to_string(i) + member));
        if (it != m_points.end() && it->second == member) m_points.erase(it);
    }
}

svc::Error ConsistentRing::Get(const std::string &key, std::string &member) const
{
    if (m_points.empty()) return svc::Error::New("empty circle");
    auto it = m_points.upper_bound(Crc32(key));
    if (it == m_points.end()) it = m_points.begin();
    member = it->second;
    return svc::Error();
}

}  // namespace urlsmith::selector

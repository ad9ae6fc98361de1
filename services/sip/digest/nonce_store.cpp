#include "digest/nonce_store.h"

#include "stack/sip_message.h"

namespace sip::digest {

NonceStore::NonceStore(int64_t lifetime_ms, size_t max_entries, stack::Clock &clock)
    : m_lifetime(lifetime_ms > 0 ? lifetime_ms : 60000), m_max(max_entries > 0 ? max_entries : 1), m_clock(clock)
{
}

void NonceStore::expire_locked(int64_t now)
{
    // Oldest first: lapsed nonces, and the oldest ones while the table is full.
    // Records of nonces consumed earlier are skipped on the way.
    while (!m_order.empty()) {
        const auto &front = m_order.front();
        if (now - front.first <= m_lifetime && m_issued.size() < m_max) break;
        auto it = m_issued.find(front.second);
        if (it != m_issued.end() && it->second.at == front.first) m_issued.erase(it);
        m_order.pop_front();
    }
}

std::string NonceStore::Issue(const std::string &device_id)
{
    std::string n = stack::RandomAlnum(16);
    std::lock_guard<std::mutex> g(m_mtx);
    int64_t now = m_clock.NowMs();
    expire_locked(now);
    m_issued[n] = Issued{now, device_id};
    m_order.emplace_back(now, n);
    return n;
}

bool NonceStore::Consume(const std::string &nonce, const std::string &device_id)
{
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_issued.find(nonce);
    if (it == m_issued.end()) return false;
    bool fresh = m_clock.NowMs() - it->second.at <= m_lifetime;
    if (fresh && it->second.device_id != device_id) return false;
    m_issued.erase(it);
    return fresh;
}

size_t NonceStore::Size()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_issued.size();
}

}  // namespace sip::digest

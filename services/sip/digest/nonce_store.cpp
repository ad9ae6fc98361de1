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
    std::lock_guard<std::mutex> g(m_mtx);
    auto it = m_issued.find(nonce);
    if (it == m_issued.end()) return false;
    bool fresh = m_clock.NowMs() - it->second.at <= m_lifetime;
    if (fresh && it->second.device_id != device_id) return false;
    if (!fresh || nc.empty()) {
        m_issued.erase(it);
        return fresh;
    }
    // A counted answer: the nonce stays for the next, higher count.
    if (count <= it->second.last_nc) return false;
    it->second.last_nc = count;
    return true;
}

size_t NonceStore::Size()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_issued.size();
}

}  // namespace sip::digest

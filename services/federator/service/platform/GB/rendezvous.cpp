/*
 * Expect enters a slot and hands out a shared ticket; Push fills the slot and wakes Wait, which
 * removes it. One mutex guards the map and the slots' ready and value. A ticket never passed to
 * Wait or Cancel keeps its place in the table.
 */
#include "rendezvous.h"

namespace federator::gb {

svc::Error Rendezvous::Expect(const std::string &platform, uint64_t sn, Ticket &out)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto key = std::make_pair(platform, sn);
    if (m_slots.count(key)) return svc::Error::New("id already exist");
    if (m_slots.size() >= m_capacity) return svc::Error::New("too many waiters");
    auto s = std::make_shared<Slot>();
    s->key = key;
    m_slots.emplace(key, s);
    out = s;
    return svc::Error();
}

svc::Error Rendezvous::Wait(const Ticket &t, std::chrono::milliseconds limit, std::string &answer)
{
    std::unique_lock<std::mutex> g(m_mu);
    // If the answer was pushed before this call, ready is already set and the wait ends at once.
    bool got = t->cv.wait_for(g, limit, [&] { return t->ready; });
    auto it = m_slots.find(t->key);
    // After a Cancel the key may belong to a newer slot, which must stay.
    if (it != m_slots.end() && it->second == t) m_slots.erase(it);
    if (!got) return svc::Error::New("wait timeout");
    answer = std::move(t->value);
    return svc::Error();
}

void Rendezvous::Cancel(const Ticket &t)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_slots.find(t->key);
    if (it != m_slots.end() && it->second == t) m_slots.erase(it);
}

svc::Error Rendezvous::Push(const std::string &platform, uint64_t sn, std::string answer)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_slots.find(std::make_pair(platform, sn));
    // An answered slot stays in the map until its waiter removes it, so ready catches a duplicate.
    if (it == m_slots.end() || it->second->ready) return svc::Error::New("id not exist");
    it->second->value = std::move(answer);
    it->second->ready = true;
    it->second->cv.notify_all();
    return svc::Error();
}

size_t Rendezvous::Size() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_slots.size();
}

Rendezvous &Queries()
{
    // Built on the first call, with the default capacity of 4096.
    static Rendezvous r;
    return r;
}

}  // namespace federator::gb

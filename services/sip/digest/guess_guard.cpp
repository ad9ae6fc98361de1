/*
 * Keeps failure counts per id and per source and turns them into a waiting time. A caller asks
 * Wait before judging a digest and reports the outcome with Failed or Succeeded, which change the
 * counts the next Wait reads. These public methods take m_mtx themselves; the tables and the
 * private helpers rely on it being held.
 */
#include "digest/guess_guard.h"

#include <algorithm>

namespace sip::digest {

GuessGuard::Entry *GuessGuard::Table::Find(const std::string &key)
{
    auto it = m_map.find(key);
    return it == m_map.end() ? nullptr : &it->second.first;
}

// The list holds the keys by last touch and each map slot keeps its key's list position, so splice
// can move a key to the back without invalidating that position.
GuessGuard::Entry &GuessGuard::Table::Touch(const std::string &key)
{
    auto it = m_map.find(key);
    if (it != m_map.end()) {
        m_order.splice(m_order.end(), m_order, it->second.second);
        return it->second.first;
    }
    if (m_map.size() >= m_max) {
        // The map entry goes first, because the key to erase is read from the list's front.
        m_map.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(key);
    auto &slot = m_map[key];
    slot.second = std::prev(m_order.end());
    return slot.first;
}

GuessGuard::GuessGuard(GuessGuardOptions options, stack::Clock &clock)
    : m_opt(options), m_clock(clock), m_ids(options.max_keys), m_sources(options.max_keys)
{
    // A base of 0 would stay 0 however often it is doubled.
    if (m_opt.base_ms < 1) m_opt.base_ms = 1;
    if (m_opt.cap_ms < m_opt.base_ms) m_opt.cap_ms = m_opt.base_ms;
}

int64_t GuessGuard::waitOf(const Count &c, int64_t now) const
{
    if (c.failures < m_opt.free_failures || now - c.last >= m_opt.forget_ms) return 0;
    // base, 2 base, 4 base ... for the failures past the free ones.
    uint32_t doublings = c.failures - m_opt.free_failures;
    // With the defaults the 5th failure waits 1000 ms, the 6th 2000 and the 8th 8000; the 14th
    // reaches 512000 and is cut to 300000.
    int64_t wait = m_opt.base_ms;
    while (doublings-- > 0 && wait < m_opt.cap_ms) wait *= 2;
    wait = std::min(wait, m_opt.cap_ms);
    return std::max<int64_t>(0, c.last + wait - now);
}

void GuessGuard::fail(Count &c, int64_t now) const
{
    if (now - c.last >= m_opt.forget_ms) c.failures = 0;
    if (c.failures < UINT32_MAX) ++c.failures;
    c.last = now;
}

int64_t GuessGuard::Wait(const std::string &id, const std::string &source)
{
    std::lock_guard<std::mutex> g(m_mtx);
    const int64_t now = m_clock.NowMs();
    // Find, not Touch: asking neither makes an entry nor saves a key from being forgotten.
    const Entry *e = m_ids.Find(id);
    if (e && !e->home.empty() && e->home == source) return waitOf(e->home_count, now);
    int64_t w = e ? waitOf(e->count, now) : 0;
    if (const Entry *s = m_sources.Find(source)) w = std::max(w, waitOf(s->count, now));
    return w;
}

void GuessGuard::Failed(const std::string &id, const std::string &source, uint32_t *failures)
{
    std::lock_guard<std::mutex> g(m_mtx);
    const int64_t now = m_clock.NowMs();
    Entry &e = m_ids.Touch(id);
    if (!e.home.empty() && e.home == source) {
        fail(e.home_count, now);
        if (failures) *failures = e.home_count.failures;
        return;
    }
    fail(e.count, now);
    Entry &s = m_sources.Touch(source);
    fail(s.count, now);
    if (failures) *failures = std::max(e.count.failures, s.count.failures);
}

void GuessGuard::Succeeded(const std::string &id, const std::string &source)
{
    std::lock_guard<std::mutex> g(m_mtx);
    // An accepted id takes a place in the table too, since its home has to be remembered.
    Entry &e = m_ids.Touch(id);
    e.count = Count{};
    if (e.home != source) e.home = source;
    e.home_count = Count{};
}

size_t GuessGuard::IdsForTest()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_ids.Size();
}

size_t GuessGuard::SourcesForTest()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_sources.Size();
}

}  // namespace sip::digest

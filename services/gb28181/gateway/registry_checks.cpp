#include "gateway/registry_checks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace gb28181::gateway {

RegistryChecks::RegistryChecks(sip::digest::NonceStore &nonces, sip::digest::GuessGuard &guard,
                               RegistryCheckBounds bounds, const char *name)
    : m_nonces(nonces), m_guard(guard), m_bounds{std::max<size_t>(1, bounds.in_flight),
                                                  std::max<size_t>(1, bounds.per_source)}
{
    // Continuations only: the queue never holds more than the checks
    // admitted.
    m_pool.Configure(std::max<size_t>(1, bounds.threads), m_bounds.in_flight);
    m_pool.Name(name);
}

bool RegistryChecks::take(const std::string &source)
{
    std::lock_guard lk(m_mtx);
    if (m_stopped || m_inFlight >= m_bounds.in_flight) return false;
    auto it = m_perSource.find(source);
    if (it != m_perSource.end() && it->second >= m_bounds.per_source) return false;
    if (it == m_perSource.end()) it = m_perSource.emplace(source, 0).first;
    ++it->second;
    ++m_inFlight;
    return true;
}

void RegistryChecks::release(const std::string &source)
{
    std::lock_guard lk(m_mtx);
    --m_inFlight;
    auto it = m_perSource.find(source);
    if (it != m_perSource.end() && --it->second == 0) m_perSource.erase(it);
    if (m_inFlight == 0) m_idle.notify_all();
}

void RegistryChecks::judged(const std::string &id, const std::string &source, RegistryVerdict v, Then &then)
{
    uint32_t failures = 0;
    if (v == RegistryVerdict::Refused) m_guard.Failed(id, source, &failures);
    if (v == RegistryVerdict::Accepted) m_guard.Succeeded(id, source);
    auto next = [this, source, v, failures, then = std::move(then)] {
        then(v, failures);
        release(source);
    };
    // The pool stays open until every check in flight is done (Stop waits
    // for them first), and its queue holds every check admitted.
    m_pool.Run(std::move(next));
}

RegistryChecks::Admission RegistryChecks::Submit(const std::string &id, const std::string &source,
                                                 const sip::AuthParam &auth, Ask ask, Then then)
{
    Admission a;
    if (int64_t wait = m_guard.Wait(id, source); wait > 0) {
        a.step = Step::Wait;
        a.wait_ms = wait;
        a.retry_after_s = sip::digest::RetryAfterSeconds(wait);
        return a;
    }
    // The place is taken before the nonce is spent: a REGISTER told to
    // come back keeps its nonce for its next try.
    if (!take(source)) {
        a.step = Step::Busy;
        a.retry_after_s = kBusyRetryAfter;
        return a;
    }
    // A nonce of ours for this id, fresh and used once (with qop: each
    // nonce count once, rising): a captured REGISTER cannot be replayed,
    // and nothing else reaches the registry.
    const bool counted = !auth.Qop.empty();
    if ((counted && auth.Nc.empty()) || !m_nonces.Consume(auth.Nonce, id, counted ? auth.Nc : std::string())) {
        release(source);
        a.step = Step::Stale;
        return a;
    }
    // The verdict is taken once; a client that handed it twice would free
    // a place twice.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto verdict = [this, id, source, once, then = std::move(then)](RegistryVerdict v) mutable {
        if (once->exchange(true)) return;
        judged(id, source, v, then);
    };
    ask(std::move(verdict));
    a.step = Step::Checking;
    return a;
}

void RegistryChecks::Stop()
{
    {
        std::lock_guard lk(m_mtx);
        m_stopped = true;
    }
    {
        std::unique_lock lk(m_mtx);
        m_idle.wait(lk, [this] { return m_inFlight == 0; });
    }
    m_pool.JoinAll();
}

size_t RegistryChecks::InFlight()
{
    std::lock_guard lk(m_mtx);
    return m_inFlight;
}

}  // namespace gb28181::gateway

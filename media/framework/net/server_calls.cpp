/*
 * Passes work to the loop thread through a locked queue: call queues it and waits, run_pending
 * runs it, cancel empties the queue. The flags done and ran, guarded by the same mutex, tell the
 * caller which of these happened.
 */
#include "net/server_calls.h"

#include <chrono>
#include <utility>

ServerCalls::Outcome ServerCalls::call(std::function<void()> work, const std::function<void()> &wake, int wait_ms)
{
    auto c = std::make_shared<Call>();
    c->work = std::move(work);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_cancelled) return Outcome::refused;
        m_calls.push_back(c);
    }
    if (wake) wake();
    std::unique_lock<std::mutex> l(m_mutex);
    if (!m_cond.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return c->done; })) return Outcome::timed_out;
    return c->ran ? Outcome::done : Outcome::refused;
}

void ServerCalls::run_pending()
{
    std::deque<std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Taken out in one swap so that the work runs without the lock and other threads can go on
        // queueing.
        calls.swap(m_calls);
    }
    if (calls.empty()) return;
    for (auto &c : calls) {
        c->work();
        // The caller reads what the work wrote once it sees it done (under
        // the lock): the work's writes come before.
        std::lock_guard<std::mutex> l(m_mutex);
        c->ran = true;
        c->done = true;
    }
    m_cond.notify_all();
}

void ServerCalls::cancel()
{
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_cancelled = true;
        // done without ran makes the waiting call return refused.
        for (auto &c : m_calls) c->done = true;
        m_calls.clear();
    }
    m_cond.notify_all();
}

bool ServerCalls::cancelled() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_cancelled;
}

/*
 * Runs the clients' event-pull work one call at a time on a single thread. answer() puts work
 * straight into the ready queue, while pullAt() files it by due time; run() moves what has come
 * due into the ready queue and calls the client with the lock released. Work that a client turns
 * down goes back to the timed map.
 */
#include "onvif_pull_pump.h"

#include <pthread.h>

#include <chrono>

namespace extgate::onvif {

OnvifPullPump &OnvifPullPump::instance()
{
    // Never destroyed: device objects held by other process-wide objects
    // (the device manager) detach from it during exit, in whatever order
    // the statics go.
    static OnvifPullPump *pump = new OnvifPullPump();
    return *pump;
}

uint64_t OnvifPullPump::nowMs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OnvifPullPump::OnvifPullPump()
{
    m_thread = std::thread([this]() { run(); });
}

OnvifPullPump::~OnvifPullPump()
{
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

uint64_t OnvifPullPump::attach(PullPumpClient *client)
{
    std::lock_guard<std::mutex> l(m_lock);
    // Tickets count up from 1, so 0 in m_running can mean that no call is under way.
    const uint64_t t = m_nextTicket++;
    m_clients[t] = client;
    return t;
}

void OnvifPullPump::detach(uint64_t ticket)
{
    std::unique_lock<std::mutex> l(m_lock);
    // Goes first: once the ticket is out of the map, a call still running cannot have its work
    // filed again at its end.
    m_clients.erase(ticket);
    for (auto it = m_ready.begin(); it != m_ready.end();) it = it->ticket == ticket ? m_ready.erase(it) : it + 1;
    for (auto it = m_later.begin(); it != m_later.end();)
        it = it->second.ticket == ticket ? m_later.erase(it) : std::next(it);
    // The pump thread itself never detaches, so this cannot wait on itself.
    m_idle.wait(l, [&]() { return m_running != ticket; });
}

void OnvifPullPump::answer(uint64_t ticket, uint64_t tag, std::string reply)
{
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_clients.count(ticket)) return;
        m_ready.push_back({ticket, tag, true, std::move(reply)});
    }
    m_cv.notify_all();
}

void OnvifPullPump::pullAt(uint64_t ticket, uint64_t tag, uint64_t due_ms)
{
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_clients.count(ticket)) return;
        m_later.emplace(due_ms, Work{ticket, tag, false, {}});
    }
    m_cv.notify_all();
}

void OnvifPullPump::run()
{
    pthread_setname_np(pthread_self(), "OnvifPull");
    std::unique_lock<std::mutex> l(m_lock);
    while (!m_stop) {
        const uint64_t now = nowMs();
        while (!m_later.empty() && m_later.begin()->first <= now) {
            m_ready.push_back(std::move(m_later.begin()->second));
            m_later.erase(m_later.begin());
        }
        if (m_ready.empty()) {
            // Due entries have just been moved out, so the first key is above now and the
            // subtraction cannot wrap: due 5300 at 5000 waits 300 ms. An early wake only repeats
            // the loop's checks.
            if (m_later.empty()) m_cv.wait(l);
            else m_cv.wait_for(l, std::chrono::milliseconds(m_later.begin()->first - now));
            continue;
        }
        Work w = std::move(m_ready.front());
        m_ready.pop_front();
        auto it = m_clients.find(w.ticket);
        if (it == m_clients.end()) continue;
        PullPumpClient *c = it->second;
        // Set before the lock is released, so a detach() that gets in during the call sees it and
        // waits.
        m_running = w.ticket;
        l.unlock();
        const bool done = w.is_answer ? c->pumpHandleAnswer(w.tag, w.reply) : c->pumpSendPull(w.tag);
        l.lock();
        m_running = 0;
        m_idle.notify_all();
        // The reply was only lent to the client, so the retry still carries it.
        if (!done && m_clients.count(w.ticket)) m_later.emplace(nowMs() + kBusyRetryMs, std::move(w));
    }
}

}  // namespace extgate::onvif

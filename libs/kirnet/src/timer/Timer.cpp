// The timer thread keeps every started timer in one queue ordered by its
// next due time.  A run copies the timer's function out of the queue under
// the manager's lock and calls it without the lock; stop() takes the timer
// out of the queue and, when a run of it is under way on the timer thread,
// waits for that run to end, so a stopped or destroyed timer is never run
// or touched again.
#include "kirnet/timer/Timer.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Kirnet {

typedef std::chrono::steady_clock Clock;

struct TimerImpl {
    bool started = false;
    std::chrono::milliseconds interval{3000};
    CTimer::TimerProc proc;
    std::multimap<Clock::time_point, TimerImpl *>::iterator pos;
};

struct CTimerManager::Impl {
    std::mutex lock;
    std::condition_variable wake;     // the queue changed, or exit
    std::condition_variable runDone;  // a run ended
    std::multimap<Clock::time_point, TimerImpl *> queue;
    TimerImpl *running = nullptr;     // the timer whose function runs now
    bool runningStopped = false;      // it was stopped during that run
    bool exiting = false;
    unsigned long failed = 0;
    std::thread thread;

    void arm(TimerImpl *t, Clock::time_point now) { t->pos = queue.emplace(now + t->interval, t); }
    void loop();
};

void CTimerManager::Impl::loop()
{
    pthread_setname_np(pthread_self(), "timer");
    std::unique_lock<std::mutex> g(lock);
    while (!exiting) {
        if (queue.empty()) {
            wake.wait(g);
            continue;
        }
        auto first = queue.begin();
        // A copy: the entry may leave the queue while the thread waits.
        Clock::time_point due = first->first;
        if (due > Clock::now()) {
            wake.wait_until(g, due);
            continue;
        }
        TimerImpl *t = first->second;
        queue.erase(first);
        t->pos = queue.end();
        CTimer::TimerProc proc = t->proc;
        running = t;
        runningStopped = false;
        g.unlock();
        try {
            proc();
        } catch (const std::exception &e) {
            INFRA_LOG_ERROR << "timer function threw: " << e.what();
            std::lock_guard<std::mutex> l(lock);
            ++failed;
        } catch (...) {
            INFRA_LOG_ERROR << "timer function threw";
            std::lock_guard<std::mutex> l(lock);
            ++failed;
        }
        g.lock();
        if (!runningStopped && t->started) arm(t, Clock::now());
        running = nullptr;
        runDone.notify_all();
    }
}

CTimerManager::CTimerManager() : m_impl(new Impl)
{
    // Timer functions use OpenSSL (HTTPS requests, signatures), which keeps
    // state per thread and frees a thread's state when the thread ends, but
    // only while OpenSSL is still set up.  Its exit clean-up is an exit
    // handler registered when it is first set up, and exit handlers run in
    // the reverse order of their registration: set up here, before this
    // static manager's own destructor is registered, OpenSSL cleans up only
    // after that destructor has joined the timer thread.  Set up later (first
    // use from a timer function), it would clean up first and the thread's
    // state would be lost.  The call must ask for something (here the error
    // texts, which the HTTPS code loads anyway): asked for nothing, OpenSSL
    // returns at once without setting itself up.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    m_impl->thread = std::thread([this] { m_impl->loop(); });
}

CTimerManager::~CTimerManager()
{
    {
        std::lock_guard<std::mutex> g(m_impl->lock);
        m_impl->exiting = true;
    }
    m_impl->wake.notify_all();
    // The process may end from a timer's own function (exit() in a fatal
    // path): the static manager is then destroyed on the timer thread,
    // which cannot wait for itself.  It is let go; the process is ending.
    if (m_impl->thread.joinable()) {
        if (m_impl->thread.get_id() == std::this_thread::get_id()) {
            m_impl->thread.detach();
            return;
        }
        m_impl->thread.join();
    }
    delete m_impl;
}

CTimerManager *CTimerManager::instance()
{
    static CTimerManager manager;
    return &manager;
}

unsigned long CTimerManager::failedRuns()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->failed;
}

CTimer::CTimer() : m_impl(new TimerImpl)
{
    CTimerManager::Impl *m = CTimerManager::instance()->impl();
    m_impl->pos = m->queue.end();
    INFRA_LOG_DEBUG << "this:" << static_cast<const void *>(this);
}

CTimer::~CTimer()
{
    stop();
    INFRA_LOG_DEBUG << "this:" << static_cast<const void *>(this);
    delete m_impl;
}

int CTimer::start(const TimerProc &proc, unsigned int intervalMs)
{
    if (!proc) return -2;
    if (intervalMs == 0) {
        INFRA_LOG_ERROR << "timer interval 0 refused. this:" << static_cast<const void *>(this);
        return -3;
    }
    CTimerManager::Impl *m = CTimerManager::instance()->impl();
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (m_impl->started) {
            INFRA_LOG_WARN << "timer already start. this:" << static_cast<const void *>(this);
            return -1;
        }
        m_impl->proc = proc;
        m_impl->interval = std::chrono::milliseconds(intervalMs);
        m_impl->started = true;
        m->arm(m_impl, Clock::now());
    }
    m->wake.notify_all();
    return 0;
}

int CTimer::stop()
{
    CTimerManager::Impl *m = CTimerManager::instance()->impl();
    std::unique_lock<std::mutex> g(m->lock);
    if (m_impl->started) {
        if (m_impl->pos != m->queue.end()) {
            m->queue.erase(m_impl->pos);
            m_impl->pos = m->queue.end();
        }
        m_impl->started = false;
    }
    if (m->running == m_impl) {
        m->runningStopped = true;
        // From its own function nothing waits: the timer thread no longer
        // touches this timer once the function returns.
        if (std::this_thread::get_id() != m->thread.get_id())
            m->runDone.wait(g, [&] { return m->running != m_impl; });
    }
    return 0;
}

bool CTimer::isStarted()
{
    CTimerManager::Impl *m = CTimerManager::instance()->impl();
    std::lock_guard<std::mutex> g(m->lock);
    return m_impl->started;
}

}  // namespace Kirnet
}  // namespace Brakmont

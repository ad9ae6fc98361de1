/*
 * Start launches a loop that sleeps on the condition variable between runs, and Stop ends that
 * sleep through m_stop.
 */
#include "utils/periodic_timer.h"

namespace svc::utils {

Timer::Timer(std::chrono::milliseconds d, std::function<void()> f) : m_d(d), m_f(std::move(f)) {}

Timer::~Timer() { Stop(); }

void Timer::Start()
{
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lk(m_mu);
        for (;;) {
            if (m_cv.wait_for(lk, m_d, [this] { return m_stop; })) return;
            // Unlocked while m_f runs, so m_f itself can call Stop, which locks m_mu.
            lk.unlock();
            m_f();
            lk.lock();
        }
    });
}

void Timer::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace svc::utils

/*
 * Wraps POSIX threads as a recursive mutex, a joinable thread and a wake-up flag that one thread
 * sets and another waits for. A thread started with create() is joined by release(), after which
 * the object can start another.
 */
#include "base/tolm_thread.h"

#include <errno.h>
#include <time.h>

TolmMutex::TolmMutex()
{
    pthread_mutexattr_init(&m_attr);
    // A thread may lock again what it already holds, with one unlock per lock;
    // TolmLogger::set_log_filename() depends on this.
    pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &m_attr);
}

TolmMutex::~TolmMutex()
{
    pthread_mutex_destroy(&m_mutex);
    pthread_mutexattr_destroy(&m_attr);
}

void TolmMutex::lock() { pthread_mutex_lock(&m_mutex); }
void TolmMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

TolmThread::~TolmThread() = default;

bool TolmThread::create(TolmThreadRoutine routine, void *arg)
{
    // A second start would lose the handle of the first thread.
    if (m_started || routine == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, TOLM_THREAD_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int rc = pthread_create(&m_thread, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    m_started = (rc == 0);
    return m_started;
}

// Blocks until the routine returns; without a started thread it does nothing.
bool TolmThread::release()
{
    if (m_started) {
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
    return true;
}

void TolmThread::thread_sleep(unsigned ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // An interrupted sleep stores the remaining time in ts, so the loop sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void TolmThread::detach_self() { pthread_detach(pthread_self()); }

TolmWakeup::TolmWakeup()
{
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Time-outs follow the monotonic clock, not wall-clock steps.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

TolmWakeup::~TolmWakeup()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

// Returns true if notified, false on time-out. The flag outlives notify(), so a call made before
// the wait is not lost, and several merge into one.
bool TolmWakeup::wait_ms(unsigned ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)(ms / 1000);
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    // Carries into seconds: 900 ms plus 200 ms becomes one second and 100000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m_mutex);
    // The deadline is absolute, so spurious wake-ups do not lengthen the wait.
    while (!m_signalled) {
        if (pthread_cond_timedwait(&m_cond, &m_mutex, &until) == ETIMEDOUT) break;
    }
    bool woken = m_signalled;
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return woken;
}

void TolmWakeup::notify()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

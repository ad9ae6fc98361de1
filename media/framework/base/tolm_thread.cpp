#include "base/tolm_thread.h"

#include <time.h>

TolmMutex::TolmMutex()
{
    pthread_mutexattr_init(&m_attr);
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
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void TolmThread::detach_self() { pthread_detach(pthread_self()); }

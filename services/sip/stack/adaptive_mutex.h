// A mutex whose waiter spins a little before it sleeps.  The stack's lock
// is held for a few microseconds at a time by readers and workers on
// several cores; a waiter put to sleep costs two context switches and a
// wake-up across cores (on a virtual machine an interrupt to another
// virtual core), much more than the wait itself.  glibc's adaptive kind
// spins a bounded, self-tuning number of turns and then sleeps like a
// plain mutex, so a long hold costs no more than before.  A process that
// may run on one core only gets a plain mutex: there the holder cannot
// run while its waiter spins.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace sip::stack {

class AdaptiveMutex {
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        cpu_set_t cores;
        const bool several = sched_getaffinity(0, sizeof(cores), &cores) != 0 || CPU_COUNT(&cores) > 1;
        pthread_mutexattr_settype(&a, several ? PTHREAD_MUTEX_ADAPTIVE_NP : PTHREAD_MUTEX_NORMAL);
        pthread_mutex_init(&m_m, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&m_m); }
    AdaptiveMutex(const AdaptiveMutex &) = delete;
    AdaptiveMutex &operator=(const AdaptiveMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_m); }
    bool try_lock() { return pthread_mutex_trylock(&m_m) == 0; }
    void unlock() { pthread_mutex_unlock(&m_m); }

private:
    pthread_mutex_t m_m;
};

}  // namespace sip::stack

/*
 * Wraps a POSIX mutex and an unnamed counting semaphore, each in a heap record its object owns. A
 * mutex that cannot be created or destroyed ends the process, while locking and unlocking report
 * failure through their result.
 */
#include "infra/Mutex.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

namespace Brakmont {
namespace Infra {

// A failing mutex initialisation leaves nothing safe to run on.
#define INFRA_CHECK(cond)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                        \
        }                                                                   \
    } while (0)

struct CMutexImpl {
    pthread_mutex_t mutex;
};

CMutex::CMutex() : m_impl(new CMutexImpl)
{
    // Default attributes give no recursive locking, so a thread that holds the mutex must not
    // enter() again.
    int ret = pthread_mutex_init(&m_impl->mutex, nullptr);
    INFRA_CHECK(ret == 0);
}

CMutex::~CMutex()
{
    // The mutex must be unlocked by now.
    int ret = pthread_mutex_destroy(&m_impl->mutex);
    INFRA_CHECK(ret == 0);
    delete m_impl;
}

bool CMutex::enter() { return pthread_mutex_lock(&m_impl->mutex) == 0; }

bool CMutex::leave() { return pthread_mutex_unlock(&m_impl->mutex) == 0; }

struct CSemaphoreImpl {
    sem_t sem;
};

CSemaphore::CSemaphore(int initial) : m_impl(new CSemaphoreImpl)
{
    // A negative count starts at 0, and the middle argument keeps the semaphore within this
    // process.
    sem_init(&m_impl->sem, 0, initial < 0 ? 0 : static_cast<unsigned>(initial));
}

CSemaphore::~CSemaphore()
{
    sem_destroy(&m_impl->sem);
    delete m_impl;
}

void CSemaphore::wait() { sem_wait(&m_impl->sem); }

// The count remembers a signal sent while nobody waits, so the next wait() passes at once.
void CSemaphore::signal() { sem_post(&m_impl->sem); }

}  // namespace Infra
}  // namespace Brakmont

/*
 * Wraps a pthread read-write lock, which admits several readers or a single writer. Failure to
 * create or destroy the lock aborts the process, while a failed lock or unlock is logged by
 * report() and returned as false, so callers need to check the result before relying on the lock.
 */
#include "infra/RWMutex.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

struct CRWMutexImpl {
    pthread_rwlock_t rwlock;
};

// Unlike assert, this evaluates its condition in NDEBUG builds as well, which matters because the
// init and destroy calls sit inside the condition.
#define RW_CHECK(cond)                                                      \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                        \
        }                                                                   \
    } while (0)

CRWMutex::CRWMutex() : m_impl(new CRWMutexImpl) { RW_CHECK(0 == pthread_rwlock_init(&m_impl->rwlock, NULL)); }

CRWMutex::~CRWMutex()
{
    RW_CHECK(0 == pthread_rwlock_destroy(&m_impl->rwlock));
    delete m_impl;
}

// The log line carries the lock operation's name as its function name.
static bool report(int ret, const void *self, const char *op, const char *what)
{
    if (ret == 0) return true;
    char buf[128];
    // The pthread calls return the error code and do not set errno. The returned pointer is
    // printed because this strerror_r may leave buf unused.
    CLogger(__FILE__, __LINE__, LOG_WARN, op).stream() << "this:" << self << what << strerror_r(ret, buf, sizeof buf);
    return false;
}

bool CRWMutex::RLock() { return report(pthread_rwlock_rdlock(&m_impl->rwlock), this, "RLock", " entry read lock fail, err:"); }
bool CRWMutex::RUnlock() { return report(pthread_rwlock_unlock(&m_impl->rwlock), this, "RUnlock", "leave read lock fail, err:"); }
bool CRWMutex::Lock() { return report(pthread_rwlock_wrlock(&m_impl->rwlock), this, "Lock", "entry write lock fail, err:"); }
// Makes the same pthread call as RUnlock; the two differ in the logged text.
bool CRWMutex::Unlock() { return report(pthread_rwlock_unlock(&m_impl->rwlock), this, "Unlock", "leave write lock fail, err:"); }

}  // namespace Infra
}  // namespace Brakmont

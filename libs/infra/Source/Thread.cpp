/*
 * Wraps a pthread whose body is asked to end through a flag and is not interrupted. start() raises
 * the flag and creates the thread, threadEntry records the owning CThread in thread-specific
 * storage and runs the body, and stop() lowers the flag and joins. The body therefore has to poll
 * looping() and return. CThreadManager holds the storage key that lets currentThread() recognise
 * its own thread.
 */
#include "infra/Thread.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

static_assert(sizeof(pthread_key_t) == sizeof(unsigned int), "pthread_key_t is held as unsigned int");

struct CThreadImpl {
    std::string name;
    // In KiB; 0 leaves the default stack size.
    uint32_t stackSize = 0;
    CThread *owner = nullptr;
    CThread::ThreadProc body = nullptr;
    void *arg = nullptr;
    // Atomic because the stopping thread writes it while the body reads it. A body that returns by
    // itself does not clear it, so stop() still joins afterwards.
    std::atomic<bool> running{false};
    pthread_t handle{};
};

static void *threadEntry(void *p)
{
    CThreadImpl *impl = static_cast<CThreadImpl *>(p);
    // Recorded before the body runs, so that stop() called from inside the body can recognise its
    // own thread.
    CThreadManager::instance()->setCurrentThread(impl->owner);
    // The kernel keeps 15 characters of a thread name.
    std::string shortName = impl->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
    impl->body(impl->arg);
    return nullptr;
}

CThread::CThread(const char *name, uint32_t stackSizeKiB) : m_impl(new CThreadImpl)
{
    m_impl->name = name ? name : "ThreadDefaultName";
    m_impl->stackSize = stackSizeKiB;
    m_impl->owner = this;
    INFRA_LOG_DEBUG << "Thread Create This:" << static_cast<const void *>(this);
}

// Neither stops nor joins. The thread must have finished with m_impl before this, since
// threadEntry and looping() read it.
CThread::~CThread()
{
    delete m_impl;
    INFRA_LOG_DEBUG << "Thread Destroy This:" << static_cast<const void *>(this);
}

bool CThread::start(ThreadProc body, void *arg)
{
    if (m_impl->running.load()) {
        INFRA_LOG_ERROR << "CThread already start, please check app code exist error!";
        return false;
    }
    CThreadManager::instance();
    // Flag, body and argument must be set before pthread_create: the new thread may run at once,
    // and a body that finds looping() false would leave immediately.
    m_impl->running.store(true);
    m_impl->body = body;
    m_impl->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_impl->stackSize != 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(m_impl->stackSize) * 1024);
    int ret = pthread_create(&m_impl->handle, &attr, threadEntry, m_impl);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        m_impl->running.store(false);
        char buf[128];
        const char *text = strerror_r(ret, buf, sizeof buf);
        INFRA_LOG_ERROR << "CreateThread failed, error:" << ret << " tips:" << text;
        return false;
    }
    INFRA_LOG_DEBUG << "Thread Start:" << static_cast<const void *>(this);
    return true;
}

void CThread::stop()
{
    INFRA_LOG_DEBUG << "Thread Stop:" << static_cast<const void *>(this);
    if (!m_impl->running.load()) {
        INFRA_LOG_WARN << "Thread is Not Start or Already Stop!";
        return;
    }
    // Lowered before the join; otherwise a body that loops on looping() would not return and the
    // join would wait forever.
    m_impl->running.store(false);
    // A thread cannot join itself, so here the flag is lowered and the body ends once it returns
    // to its loop check.
    if (currentThread()) {
        INFRA_LOG_WARN << "Thread Called Stop on it's Self Thread Body, YOU NEED CALL DETACH BEFORE STOP!";
        return;
    }
    pthread_join(m_impl->handle, nullptr);
    INFRA_LOG_DEBUG << "Thread Stop Over:" << static_cast<const void *>(this);
}

void CThread::detach()
{
    INFRA_LOG_DEBUG << "Thread Detach:" << static_cast<const void *>(this);
    pthread_detach(m_impl->handle);
}

bool CThread::looping() const { return m_impl->running.load(); }

bool CThread::currentThread() const { return CThreadManager::instance()->getCurrentThread() == this; }

bool CThread::sleep(unsigned int ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // tv_nsec must stay below one second: 1500 ms gives 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal can cut the sleep short; the remaining time is not made up.
    if (nanosleep(&ts, nullptr) != 0) {
        INFRA_LOG_ERROR << "nanosleep() returning early";
        return false;
    }
    return true;
}

// This is the kernel's thread id, which differs from the pthread_t handle.
int CThread::getCurrentThreadID() { return static_cast<int>(syscall(SYS_gettid)); }

CThreadManager::CThreadManager() : m_key(0)
{
    pthread_key_t key;
    // No destructor is registered because the stored CThread pointer is not owned by the thread.
    pthread_key_create(&key, nullptr);
    m_key = key;
}

CThreadManager *CThreadManager::instance()
{
    // Not destroyed at exit, so threads still running then can keep using it.
    static CThreadManager *manager = new CThreadManager;
    return manager;
}

void CThreadManager::setCurrentThread(CThread *thread) { pthread_setspecific(m_key, thread); }

// Null on threads that were not started through CThread, such as the main thread.
CThread *CThreadManager::getCurrentThread() { return static_cast<CThread *>(pthread_getspecific(m_key)); }

}  // namespace Infra
}  // namespace Brakmont

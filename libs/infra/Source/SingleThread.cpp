/*
 * Runs jobs over and over on worker threads. A CSingleThread calls its jobs in turn, sleeps 10 ms
 * and starts again, until a job returns -1 or throws and is dropped. CThreadPool owns an array of
 * such workers and gives a new job to the one with the fewest. It must be started before run()
 * accepts work.
 */
#include "infra/SingleThread.h"

#include <atomic>
#include <exception>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

CSingleThread::CSingleThread() : m_thread("SingleThread")
{
    if (!m_thread.start(&CSingleThread::threadProc, this)) INFRA_LOG_ERROR << "start SingleThread failed";
}

CSingleThread::~CSingleThread() { stop(); }

void CSingleThread::attach(const Job &job)
{
    CGuard guard(m_mutex);
    m_jobs.push_back(job);
}

int CSingleThread::getJobsNum()
{
    CGuard guard(m_mutex);
    return static_cast<int>(m_jobs.size());
}

void CSingleThread::stop()
{
    // CThread::stop() warns when nothing runs. The check keeps the destructor quiet after an
    // explicit stop().
    if (m_thread.looping()) m_thread.stop();
}

void CSingleThread::runPass()
{
    // Held for the whole pass, so attach() and getJobsNum() from other threads wait until the
    // current jobs have returned.
    CGuard guard(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        int result = 0;
        bool failed = false;
        // An exception leaving the thread body would end the process.
        try {
            result = (*it)();
        } catch (const std::exception &e) {
            INFRA_LOG_ERROR << "job threw, dropped: " << e.what();
            failed = true;
        } catch (...) {
            INFRA_LOG_ERROR << "job threw, dropped";
            failed = true;
        }
        // erase() returns the following element, so the iterator advances by itself only for a job
        // that stays.
        if (failed || result == -1) it = m_jobs.erase(it);
        else ++it;
    }
}

void CSingleThread::threadProc(void *arg)
{
    CSingleThread *self = static_cast<CSingleThread *>(arg);
    while (self->m_thread.looping()) {
        self->runPass();
        CThread::sleep(10);
    }
}

CMutex CThreadPool::s_lock;

CThreadPool *CThreadPool::instance()
{
    static std::atomic<CThreadPool *> s_pool{nullptr};
    CThreadPool *pool = s_pool.load(std::memory_order_acquire);
    if (!pool) {
        CGuard guard(s_lock);
        // Another thread may have created the pool while this one waited for the lock. The release
        // store paired with the acquire load above ensures that whoever sees the pointer also sees
        // a constructed pool.
        pool = s_pool.load(std::memory_order_relaxed);
        if (!pool) {
            pool = new CThreadPool;
            s_pool.store(pool, std::memory_order_release);
        }
    }
    return pool;
}

CThreadPool::CThreadPool() = default;

CThreadPool::~CThreadPool() { stop(); }

int CThreadPool::start(int threadNum)
{
    if (m_threadNum != 0) {
        INFRA_LOG_ERROR << "ThreadPool Already start";
        return -1;
    }
    if (threadNum <= 0) {
        INFRA_LOG_ERROR << "Invalid Param!";
        return -1;
    }
    // The element constructors start the threads, so the workers are already looping when this
    // returns.
    m_threads = new CSingleThread[threadNum];
    m_threadNum = threadNum;
    INFRA_LOG_INFO << "ThreadPool Create, ThreadNum:" << threadNum;
    return 0;
}

void CThreadPool::run(const CSingleThread::Job &job)
{
    if (m_threadNum == 0) {
        INFRA_LOG_ERROR << "Invalid Run Task, Because ThreadNum == 0";
        return;
    }
    int best = 0;
    int bestCount = m_threads[0].getJobsNum();
    for (int i = 1; i < m_threadNum; ++i) {
        int n = m_threads[i].getJobsNum();
        // The strict comparison keeps the first worker on a tie: counts 3, 1, 1 select index 1.
        if (n < bestCount) {
            best = i;
            bestCount = n;
        }
    }
    m_threads[best].attach(job);
}

int CThreadPool::jobsOf(int index)
{
    if (index < 0 || index >= m_threadNum) return -1;
    return m_threads[index].getJobsNum();
}

void CThreadPool::stop()
{
    for (int i = 0; i < m_threadNum; ++i) m_threads[i].stop();
    delete[] m_threads;
    m_threads = nullptr;
    // A zero count marks the pool as stopped: run() refuses jobs, jobsOf() returns -1 and start()
    // is allowed again.
    m_threadNum = 0;
    INFRA_LOG_WARN << "stop thread pool";
}

}  // namespace Infra
}  // namespace Brakmont

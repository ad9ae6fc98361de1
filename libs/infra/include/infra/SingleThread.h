// One worker thread ("SingleThread") that keeps calling its attached jobs
// about every 10 ms until each reports that it is done (-1), and the
// process-wide pool of such workers that hands every new job to the
// least-loaded one.
//
// A job is a short polling step.  One that throws is caught, logged and
// dropped (it is not called again); the other jobs of the worker go on.
//
// Threads: attach and getJobsNum from any thread (they wait for a pass
// under way); a job must not call attach, getJobsNum or stop of its own
// worker.  CThreadPool::start and stop are the owner's, while no run is
// under way; run may be called from any thread.
#pragma once

#include <functional>
#include <list>

#include "infra/Mutex.h"
#include "infra/Thread.h"

namespace Brakmont {
namespace Infra {

class CSingleThread {
public:
    typedef std::function<int()> Job;

    CSingleThread();
    virtual ~CSingleThread();
    CSingleThread(const CSingleThread &) = delete;
    CSingleThread &operator=(const CSingleThread &) = delete;

    void attach(const Job &job);
    int getJobsNum();
    void stop();

private:
    static void threadProc(void *arg);
    void runPass();

    CThread m_thread;
    std::list<Job> m_jobs;
    CMutex m_mutex;
};

class CThreadPool {
public:
    static CThreadPool *instance();

    CThreadPool();
    ~CThreadPool();
    CThreadPool(const CThreadPool &) = delete;
    CThreadPool &operator=(const CThreadPool &) = delete;

    // 0; -1 when already started or threadNum is not positive.
    int start(int threadNum);
    // Attaches the job to the worker with the fewest jobs (ties: the lower
    // index); dropped with a log line when the pool is not started.
    void run(const CSingleThread::Job &job);
    void stop();
    int threadNum() const { return m_threadNum; }
    // The job count of one worker (tests and diagnostics); -1 for a bad
    // index.
    int jobsOf(int index);

private:
    static CMutex s_lock;
    int m_threadNum = 0;
    CSingleThread *m_threads = nullptr;
};

}  // namespace Infra
}  // namespace Brakmont

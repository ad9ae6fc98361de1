// Mutex with a scoped guard and a counting semaphore over POSIX threads.
#pragma once

namespace Brakmont {
namespace Infra {

struct CMutexImpl;
struct CSemaphoreImpl;

// Not recursive: entering it twice from one thread deadlocks.
class CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex &) = delete;
    CMutex &operator=(const CMutex &) = delete;
    bool enter();
    bool leave();

private:
    CMutexImpl *m_impl;
};

class CGuard {
public:
    explicit CGuard(CMutex &mutex) : m_mutex(mutex) { m_mutex.enter(); }
    ~CGuard() { m_mutex.leave(); }
    CGuard(const CGuard &) = delete;
    CGuard &operator=(const CGuard &) = delete;

private:
    CMutex &m_mutex;
};

class CSemaphore {
public:
    explicit CSemaphore(int initial = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore &) = delete;
    CSemaphore &operator=(const CSemaphore &) = delete;
    // Blocks until the count is positive and takes one; an interrupted wait
    // returns without having taken a unit.
    void wait();
    void signal();

private:
    CSemaphoreImpl *m_impl;
};

}  // namespace Infra
}  // namespace Brakmont

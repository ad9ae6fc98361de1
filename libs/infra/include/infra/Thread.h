// A named thread object running one body function, and the registry that
// tells each OS thread which thread object it runs.
#pragma once

#include <cstdint>

namespace Brakmont {
namespace Infra {

struct CThreadImpl;

class CThread {
public:
    typedef void (*ThreadProc)(void *arg);

    // stackSizeKiB 0 keeps the system default stack.
    explicit CThread(const char *name = "ThreadDefaultName", uint32_t stackSizeKiB = 0);
    ~CThread();
    CThread(const CThread &) = delete;
    CThread &operator=(const CThread &) = delete;

    // False when already started (until stop) or when the OS thread could
    // not be created.
    bool start(ThreadProc body, void *arg);
    // Clears the running flag and joins the body; from the body itself it
    // only clears the flag (detach first).
    void stop();
    void detach();
    bool looping() const;
    // True when called from the thread running this object's body.
    bool currentThread() const;

    static bool sleep(unsigned int ms);
    static int getCurrentThreadID();

private:
    CThreadImpl *m_impl;
};

class CThreadManager {
public:
    static CThreadManager *instance();
    void setCurrentThread(CThread *thread);
    CThread *getCurrentThread();

private:
    CThreadManager();
    unsigned int m_key;
};

}  // namespace Infra
}  // namespace Brakmont

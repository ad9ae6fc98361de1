// The event-loop framework over libevent: a fixed set of worker threads
// ("FrameworkWorker"), each running its own event base; a socket owner
// (CNetHandler) registers descriptors for read (2), write (4) and
// time-out (8) notification and receives its callbacks on the worker that
// holds the descriptor, always the worker at descriptor % started workers.
//
// Results: 0 success, -1 failure, -2 null argument.  Nothing throws.
// libevent's pthreads support is switched on before the first event base
// is made, so registration, removal and stop from other threads are safe
// and wake a loop that waits in the kernel.
#pragma once

#include <functional>
#include <memory>

struct event_base;
struct event;
struct event_config;

namespace Brakmont {
namespace Kirnet {

enum { NET_EVENT_READ = 2, NET_EVENT_WRITE = 4, NET_EVENT_TIMEOUT = 8 };

// Switches on libevent's thread support once per process; every event
// base of this library is made after it.
void useEventThreads();

// A new libevent base (thread support on), or null after an ERROR line when
// the process lacks the descriptors a base needs: libevent itself would end
// the process when it cannot make a base's signal pipe.  Every base of this
// library is made here.
struct event_base *newEventBase(struct event_config *cfg = nullptr);

class CNetEventBase {
public:
    typedef void (*EventCallback)(int sockfd, short what, void *arg);

    CNetEventBase();
    ~CNetEventBase();
    CNetEventBase(const CNetEventBase &) = delete;
    CNetEventBase &operator=(const CNetEventBase &) = delete;

    // 0, or -1 when no base could be made (newEventBase).
    int init();
    // Runs the loop on the calling thread.  0 when it was broken or
    // exited; -1 on failure or when no event was left.  keepWhenEmpty
    // keeps the loop running with no event registered.
    int dispatch(bool keepWhenEmpty = false);
    int loopExit();
    struct event *addEvent(int flags, int sockfd, EventCallback callback, void *arg, int timeoutMs);
    int deleteEvent(struct event *pendingEvent);
    struct event_base *getEventBase() const { return m_base; }

private:
    struct event_base *m_base;
};

class CNetFramework;
struct NetHandlerImpl;

class CNetHandler {
public:
    typedef std::function<void(int)> Callback;

    explicit CNetHandler(CNetFramework *framework = nullptr);
    virtual ~CNetHandler();
    CNetHandler(const CNetHandler &) = delete;
    CNetHandler &operator=(const CNetHandler &) = delete;

    int registerSock(int flags, int sockfd, int timeoutMs);
    int unregisterSock(int sockfd);
    int close();
    void setOnReadCallback(const Callback &cb);
    void setOnWriteCallback(const Callback &cb);
    void setOnTimeoutCallback(const Callback &cb);

    NetHandlerImpl *impl() const { return m_impl; }

private:
    NetHandlerImpl *m_impl;
};

class CFrameworkWorker;
struct NetFrameworkImpl;

class CNetFramework {
public:
    CNetFramework();
    ~CNetFramework();
    CNetFramework(const CNetFramework &) = delete;
    CNetFramework &operator=(const CNetFramework &) = delete;

    static CNetFramework *instance();

    int start(int threadNum, int stackSizeKiB);
    // Stops and joins every worker.
    int stop();
    int bindNetHandler(CNetHandler *netHandler);
    int unbindNetHandler(CNetHandler *netHandler);
    int registerSock(CNetHandler *netHandler, int flags, int sockfd, int timeoutMs, void *arg);
    int unregisterSock(CNetHandler *netHandler, int sockfd);
    // Workers that started and run now.
    int workerCount() const;

private:
    std::shared_ptr<CFrameworkWorker> workerFor(int sockfd) const;
    NetFrameworkImpl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont

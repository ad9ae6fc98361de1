/*
 * Spreads socket events over a pool of threads, each running its own libevent loop, and hands them
 * to per-handler callbacks. A CNetHandler binds itself to a CNetFramework, whose registerSock
 * picks a worker from the descriptor number; that worker adds a persistent event to its loop. When
 * the event fires, the worker's thread goes through onNetHandlerEventCallback to the handler's
 * read, write or timeout function. The framework lock guards the workers and each handler's
 * descriptors, and is taken before a worker's own lock wherever both are held. Workers must be
 * started before a socket can be registered.
 */
#include "kirnet/NetFramework.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "infra/Logging/Logger.h"
#include "infra/RWMutex.h"
#include "infra/Thread.h"

namespace Brakmont {
namespace Kirnet {

using Infra::CRWMutex;
using Infra::CThread;

void useEventThreads()
{
    // libevent gives a base its locks only when thread support is on as the base is made, so this
    // has to come before the first base; call_once lets concurrent first callers wait for it.
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

struct event_base *newEventBase(struct event_config *cfg)
{
    useEventThreads();
    // A base takes an epoll descriptor, a socket pair for signals and an
    // event descriptor for wake-ups.  Without them libevent does not fail
    // the call but ends the process (on whatever thread asked, a timer's
    // or a request's), so the descriptors are made sure of first: taken
    // and given back under a lock that every base of the process passes.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    // The -1 marks let the closing loop skip what was never opened: if the first pair fails, the
    // second is not tried and all four entries stay -1.
    int probe[4] = {-1, -1, -1, -1};
    // Two pairs make four descriptors, the number a base takes: one for epoll, two for signals,
    // one for wake-ups.
    bool room = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe) == 0 &&
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe + 2) == 0;
    // Saved before the closes below, which may overwrite errno.
    int e = errno;
    for (int fd : probe)
        if (fd >= 0) ::close(fd);
    if (!room) {
        char buf[128];
        INFRA_LOG_ERROR << "event_base_new failed: no descriptors for an event loop: " << strerror_r(e, buf, sizeof buf);
        return nullptr;
    }
    return cfg ? event_base_new_with_config(cfg) : event_base_new();
}

// ---- CNetEventBase ----

CNetEventBase::CNetEventBase() : m_base(nullptr) {}

CNetEventBase::~CNetEventBase()
{
    if (m_base) event_base_free(m_base);
}

int CNetEventBase::init()
{
    // A second init keeps the existing base, because events already made belong to it.
    if (m_base) return 0;
    m_base = newEventBase();
    if (!m_base) {
        INFRA_LOG_ERROR << "event_base_new failed";
        return -1;
    }
    return 0;
}

// Blocks the calling thread until the loop ends. With keepWhenEmpty false, a loop that has no
// events returns at once and gives -1; with true it waits for events until it is broken.
int CNetEventBase::dispatch(bool keepWhenEmpty)
{
    if (!m_base) return -1;
    int r = event_base_loop(m_base, keepWhenEmpty ? EVLOOP_NO_EXIT_ON_EMPTY : 0);
    if (r == -1) {
        INFRA_LOG_ERROR << "event_base_dispatch failed.";
        return -1;
    }
    if (r == 1) {
        INFRA_LOG_INFO << "no event in this event_base and normal exit!";
        return -1;
    }
    // Reached when the loop has ended on request, as after loopExit, not when it begins to run.
    INFRA_LOG_DEBUG << "start success.";
    return 0;
}

int CNetEventBase::loopExit()
{
    if (m_base) event_base_loopbreak(m_base);
    return 0;
}

// Returns an event that is already pending, so its callback may run on the loop thread before this
// call returns. The caller owns the event and gives it back through deleteEvent.
struct event *CNetEventBase::addEvent(int flags, int sockfd, EventCallback callback, void *arg, int timeoutMs)
{
    // A persistent event stays pending after it fires, and its time-out, if it has one, starts
    // anew each time.
    short what = EV_PERSIST;
    if (flags & NET_EVENT_READ) what |= EV_READ;
    if (flags & NET_EVENT_WRITE) what |= EV_WRITE;
    // libevent ignores EV_TIMEOUT when an event is made; only a timeoutMs above 0 arms a time-out.
    if (flags & NET_EVENT_TIMEOUT) what |= EV_TIMEOUT;
    struct event *ev = event_new(m_base, sockfd, what, callback, arg);
    if (!ev) {
        INFRA_LOG_ERROR << "event_new fail, this:" << static_cast<const void *>(this);
        return nullptr;
    }
    struct timeval tv;
    struct timeval *ptv = nullptr;
    // 1500 ms becomes 1 s and 500000 us. With 0 or less ptv stays null and the event waits without
    // limit.
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        ptv = &tv;
    }
    if (event_add(ev, ptv) != 0) {
        event_free(ev);
        INFRA_LOG_ERROR << "event_add fail, this:" << static_cast<const void *>(this);
        return nullptr;
    }
    INFRA_LOG_DEBUG << "evbase:" << static_cast<const void *>(m_base) << " sockfd:" << sockfd
                    << " add event:" << static_cast<const void *>(ev) << " flag:" << what;
    return ev;
}

int CNetEventBase::deleteEvent(struct event *pendingEvent)
{
    if (!pendingEvent) {
        INFRA_LOG_WARN << "param[pendingEvent] is nil, this:" << static_cast<const void *>(this);
        return -2;
    }
    // With thread support, freeing from another thread waits for a
    // callback of this event that runs right now.
    event_free(pendingEvent);
    INFRA_LOG_DEBUG << "evbase:" << static_cast<const void *>(m_base) << " del event:"
                    << static_cast<const void *>(pendingEvent);
    return 0;
}

// ---- CNetHandler ----

struct NetHandlerImpl {
    CNetFramework *framework = nullptr;
    // Called on the worker's thread. The setters replace them without a lock, so set them before
    // registering a socket.
    CNetHandler::Callback onRead, onWrite, onTimeout;
    void handleRead(int fd) { onRead(fd); }
    void handleWrite(int fd) { onWrite(fd); }
    void handleTimeout(int fd) { onTimeout(fd); }
};

// Stands in until a callback is set, since calling an empty std::function throws. It does not read
// from the socket, so data left there makes the event fire again.
static void defaultEventHandler(int sockfd)
{
    INFRA_LOG_WARN << "default event handler in NetHandler, sockfd:" << sockfd;
}

CNetHandler::CNetHandler(CNetFramework *framework) : m_impl(new NetHandlerImpl)
{
    m_impl->onRead = defaultEventHandler;
    m_impl->onWrite = defaultEventHandler;
    m_impl->onTimeout = defaultEventHandler;
    if (framework) {
        framework->bindNetHandler(this);
        m_impl->framework = framework;
    }
}

CNetHandler::~CNetHandler()
{
    // Comes before the delete because registered events carry m_impl as their argument and would
    // otherwise call into freed memory.
    close();
    delete m_impl;
}

int CNetHandler::registerSock(int flags, int sockfd, int timeoutMs)
{
    if (!m_impl->framework) return -1;
    return m_impl->framework->registerSock(this, flags, sockfd, timeoutMs, m_impl);
}

int CNetHandler::unregisterSock(int sockfd)
{
    if (!m_impl->framework) return -1;
    return m_impl->framework->unregisterSock(this, sockfd);
}

// Drops the handler's registrations but leaves the sockets themselves open. After a failure the
// framework pointer is kept, so close can be tried again; once closed, a further call returns 0.
int CNetHandler::close()
{
    if (!m_impl->framework) return 0;
    if (m_impl->framework->unbindNetHandler(this) != 0) return -1;
    m_impl->framework = nullptr;
    return 0;
}

void CNetHandler::setOnReadCallback(const Callback &cb) { m_impl->onRead = cb; }
void CNetHandler::setOnWriteCallback(const Callback &cb) { m_impl->onWrite = cb; }
void CNetHandler::setOnTimeoutCallback(const Callback &cb) { m_impl->onTimeout = cb; }

static void onNetHandlerEventCallback(int sockfd, short what, void *arg)
{
    if (!arg) {
        INFRA_LOG_WARN << "param [arg] is nil";
        return;
    }
    NetHandlerImpl *h = static_cast<NetHandlerImpl *>(arg);
    // One callback per firing: when both EV_READ and EV_WRITE are set, only the read callback
    // runs. Whatever is neither counts as a time-out.
    if (what & EV_READ) h->handleRead(sockfd);
    else if (what & EV_WRITE) h->handleWrite(sockfd);
    else h->handleTimeout(sockfd);
}

// ---- CFrameworkWorker ----

class CFrameworkWorker {
public:
    // A negative size is passed as 0, because converting -1 to uint32_t would give 4294967295.
    explicit CFrameworkWorker(int stackSizeKiB)
        : m_count(0), m_thread("FrameworkWorker", stackSizeKiB < 0 ? 0 : static_cast<uint32_t>(stackSizeKiB)) {}
    ~CFrameworkWorker() { stop(); }

    // If a later step fails, m_running stays false and the destructor's stop frees the wake event
    // without touching the thread.
    int start()
    {
        if (m_base.init() != 0) return -1;
        // Stop wakes the loop through this event: a break asked for before
        // the loop runs would be forgotten when it starts, an activated
        // event is not.
        m_wake = event_new(m_base.getEventBase(), -1, 0, onWake, this);
        if (!m_wake) {
            INFRA_LOG_ERROR << "add init event failed";
            return -1;
        }
        if (!m_thread.start(threadProc, this)) {
            INFRA_LOG_ERROR << "start thread fail, this:" << static_cast<const void *>(this);
            return -1;
        }
        m_running = true;
        INFRA_LOG_INFO << "start Kirnet FrameworkWorker success, this:" << static_cast<const void *>(this);
        return 0;
    }

    // The order matters: socket events go first, then the loop is woken and the thread stopped,
    // and the wake event is freed last because the loop uses it. A repeated call finds nothing
    // left to do.
    void stop()
    {
        m_lock.Lock();
        for (auto &e : m_table) m_base.deleteEvent(e.second);
        m_table.clear();
        m_count = 0;
        m_lock.Unlock();
        if (m_running) {
            // The wake event has no descriptor and is never added, so only this activation runs
            // onWake, which breaks the loop from its own thread.
            event_active(m_wake, EV_READ, 0);
            m_thread.stop();
            m_running = false;
        }
        if (m_wake) {
            event_free(m_wake);
            m_wake = nullptr;
        }
    }

    // Takes sockfd before flags, the reverse of CNetFramework::registerSock; both are int, so the
    // compiler will not notice a swap.
    int registerSock(CNetHandler *netHandler, int sockfd, int flags, int timeoutMs, void *arg)
    {
        if (!netHandler) {
            INFRA_LOG_WARN << "param[netHandler] is nil, this:" << static_cast<const void *>(this);
            return -2;
        }
        m_lock.Lock();
        // One event per descriptor: to wait for both reading and writing, pass both flags in a
        // single registration.
        if (m_table.count(sockfd)) {
            m_lock.Unlock();
            INFRA_LOG_WARN << "sockfd:" << sockfd << " already exist";
            return -1;
        }
        INFRA_LOG_DEBUG << "netHandler:" << static_cast<const void *>(netHandler) << " register sockfd:" << sockfd;
        struct event *ev = m_base.addEvent(flags, sockfd, onNetHandlerEventCallback, arg, timeoutMs);
        if (!ev) {
            m_lock.Unlock();
            INFRA_LOG_ERROR << "sockfd:" << sockfd << " addEvent failed";
            return -1;
        }
        m_table[sockfd] = ev;
        ++m_count;
        m_lock.Unlock();
        return 0;
    }

    // An unknown descriptor gives 0, so unregistering twice is no error.
    int unregisterSock(int sockfd)
    {
        m_lock.Lock();
        auto it = m_table.find(sockfd);
        if (it == m_table.end()) {
            m_lock.Unlock();
            INFRA_LOG_WARN << "sockfd:" << sockfd << " not exist, this:" << static_cast<const void *>(this);
            return 0;
        }
        if (m_base.deleteEvent(it->second) != 0) {
            m_lock.Unlock();
            INFRA_LOG_ERROR << "sockfd:" << sockfd << " deleteEvent failed";
            return -1;
        }
        m_table.erase(it);
        --m_count;
        m_lock.Unlock();
        INFRA_LOG_DEBUG << "unregister sockfd:" << sockfd;
        return 0;
    }

private:
    static void onWake(int, short, void *arg) { static_cast<CFrameworkWorker *>(arg)->m_base.loopExit(); }

    static void threadProc(void *arg)
    {
        CFrameworkWorker *self = static_cast<CFrameworkWorker *>(arg);
        // Runs with no socket registered too, until stop breaks it.
        self->m_base.dispatch(true);
        INFRA_LOG_WARN << "Leave FrameworkWorker thread, this:" << arg;
    }

    int m_count;
    CRWMutex m_lock;
    CThread m_thread;
    CNetEventBase m_base;
    // Owns the events, keyed by descriptor; m_count follows its size under m_lock.
    std::map<int, struct event *> m_table;
    bool m_running = false;
    struct event *m_wake = nullptr;
};

// ---- CNetFramework ----

struct NetFrameworkImpl {
    // The number last asked for, not the number running; workerFor goes by the size of workers.
    int threadNum = 0;
    std::vector<std::shared_ptr<CFrameworkWorker>> workers;
    // Bound handlers, not owned, each with the descriptors it has registered.
    std::map<CNetHandler *, std::vector<int>> handlers;
    mutable CRWMutex lock;
};

CNetFramework::CNetFramework() : m_impl(new NetFrameworkImpl)
{
    if (!m_impl) abort();
}

// Dropping the workers stops them. Handlers hold a plain pointer to the framework, so they must be
// closed before it goes.
CNetFramework::~CNetFramework() { delete m_impl; }

CNetFramework *CNetFramework::instance()
{
    static CNetFramework framework;
    return &framework;
}

// Workers that fail to start are skipped and the result is still 0; workerCount tells how many
// run. A further call adds to the existing workers.
int CNetFramework::start(int threadNum, int stackSizeKiB)
{
    if (threadNum < 1) {
        INFRA_LOG_WARN << "param[threadNum] invalid:" << threadNum;
        return -1;
    }
    std::vector<std::shared_ptr<CFrameworkWorker>> started;
    for (int i = 0; i < threadNum; ++i) {
        auto worker = std::make_shared<CFrameworkWorker>(stackSizeKiB);
        if (worker->start() != 0) {
            INFRA_LOG_WARN << "worker start fail";
            continue;
        }
        started.push_back(worker);
    }
    m_impl->lock.Lock();
    m_impl->threadNum = threadNum;
    for (auto &w : started) m_impl->workers.push_back(w);
    m_impl->lock.Unlock();
    INFRA_LOG_INFO << "start workers finished";
    return 0;
}

int CNetFramework::stop()
{
    m_impl->lock.Lock();
    std::vector<std::shared_ptr<CFrameworkWorker>> workers;
    // Workers are taken out under the lock but stopped after its release, since stopping may wait
    // for a running callback that itself wants the framework lock. Handlers stay bound with empty
    // lists and can register again after a new start.
    workers.swap(m_impl->workers);
    for (auto &h : m_impl->handlers) h.second.clear();
    m_impl->lock.Unlock();
    for (auto &w : workers) w->stop();
    return 0;
}

int CNetFramework::workerCount() const
{
    m_impl->lock.RLock();
    int n = static_cast<int>(m_impl->workers.size());
    m_impl->lock.RUnlock();
    return n;
}

// Only started workers are counted, so a descriptor never names a worker
// that does not exist.  Called with the framework lock held.
std::shared_ptr<CFrameworkWorker> CNetFramework::workerFor(int sockfd) const
{
    if (m_impl->workers.empty() || sockfd < 0) return nullptr;
    // The choice depends on the worker count, so registering and unregistering must see the same
    // one: descriptor 7 goes to index 1 of 3 workers, but to index 3 of 4.
    return m_impl->workers[static_cast<size_t>(sockfd) % m_impl->workers.size()];
}

int CNetFramework::bindNetHandler(CNetHandler *netHandler)
{
    if (!netHandler) return -2;
    m_impl->lock.Lock();
    if (m_impl->handlers.count(netHandler)) {
        m_impl->lock.Unlock();
        INFRA_LOG_WARN << "netHandler:" << static_cast<const void *>(netHandler) << " already exist";
        return -1;
    }
    // The bare index expression inserts the handler with an empty descriptor list.
    m_impl->handlers[netHandler];
    m_impl->lock.Unlock();
    return 0;
}

int CNetFramework::unbindNetHandler(CNetHandler *netHandler)
{
    m_impl->lock.Lock();
    auto it = m_impl->handlers.find(netHandler);
    if (it == m_impl->handlers.end()) {
        m_impl->lock.Unlock();
        INFRA_LOG_WARN << "netHandler:" << static_cast<const void *>(netHandler) << " not exist";
        return -1;
    }
    // A failure part way leaves the handler bound with its whole list; a retry passes over
    // descriptors already removed, as the worker answers 0 for them.
    for (int fd : it->second) {
        auto worker = workerFor(fd);
        if (worker && worker->unregisterSock(fd) != 0) {
            m_impl->lock.Unlock();
            INFRA_LOG_ERROR << "netHandler:" << static_cast<const void *>(netHandler) << " unregisterSock:" << fd
                            << " failed";
            return -1;
        }
    }
    m_impl->handlers.erase(it);
    m_impl->lock.Unlock();
    return 0;
}

int CNetFramework::registerSock(CNetHandler *netHandler, int flags, int sockfd, int timeoutMs, void *arg)
{
    if (!netHandler) {
        INFRA_LOG_WARN << "param [netHandler] is nil";
        return -2;
    }
    m_impl->lock.Lock();
    auto it = m_impl->handlers.find(netHandler);
    if (it == m_impl->handlers.end()) {
        m_impl->lock.Unlock();
        INFRA_LOG_WARN << "netHandler:" << static_cast<const void *>(netHandler) << " not exist";
        return -1;
    }
    auto worker = workerFor(sockfd);
    if (!worker) {
        m_impl->lock.Unlock();
        INFRA_LOG_WARN << "no running worker for sockfd:" << sockfd;
        return -1;
    }
    // The framework lock is held across this call, so stop cannot take the workers away between
    // the choice and the entry in the handler's list.
    int r = worker->registerSock(netHandler, sockfd, flags, timeoutMs, arg);
    if (r == 0) it->second.push_back(sockfd);
    m_impl->lock.Unlock();
    return r;
}

int CNetFramework::unregisterSock(CNetHandler *netHandler, int sockfd)
{
    m_impl->lock.RLock();
    // The shared pointer keeps the worker alive after the lock is released. The removal runs
    // without the framework lock because it may wait for a callback that needs it.
    auto worker = workerFor(sockfd);
    m_impl->lock.RUnlock();
    if (worker) {
        int r = worker->unregisterSock(sockfd);
        if (r != 0) return r;
    }
    m_impl->lock.Lock();
    auto it = m_impl->handlers.find(netHandler);
    if (it != m_impl->handlers.end()) {
        auto &fds = it->second;
        // erase returns the element after the removed one, so the loop steps forward only when
        // nothing was erased.
        for (auto f = fds.begin(); f != fds.end();) f = (*f == sockfd) ? fds.erase(f) : f + 1;
    }
    m_impl->lock.Unlock();
    return 0;
}

}  // namespace Kirnet
}  // namespace Brakmont

#include "kirnet/EventBase.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Kirnet {

void useEventThreads()
{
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
    int probe[4] = {-1, -1, -1, -1};
    bool room = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe) == 0 &&
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe + 2) == 0;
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


CNetEventBase::CNetEventBase() : m_base(nullptr) {}

CNetEventBase::~CNetEventBase()
{
    if (m_base) event_base_free(m_base);
}

int CNetEventBase::init()
{
    if (m_base) return 0;
    m_base = newEventBase();
    if (!m_base) {
        INFRA_LOG_ERROR << "event_base_new failed";
        return -1;
    }
    return 0;
}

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
    INFRA_LOG_DEBUG << "start success.";
    return 0;
}

int CNetEventBase::loopExit()
{
    if (m_base) event_base_loopbreak(m_base);
    return 0;
}

struct event *CNetEventBase::addEvent(int flags, int sockfd, EventCallback callback, void *arg, int timeoutMs)
{
    short what = EV_PERSIST;
    if (flags & NET_EVENT_READ) what |= EV_READ;
    if (flags & NET_EVENT_WRITE) what |= EV_WRITE;
    if (flags & NET_EVENT_TIMEOUT) what |= EV_TIMEOUT;
    struct event *ev = event_new(m_base, sockfd, what, callback, arg);
    if (!ev) {
        INFRA_LOG_ERROR << "event_new fail, this:" << static_cast<const void *>(this);
        return nullptr;
    }
    struct timeval tv;
    struct timeval *ptv = nullptr;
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

}  // namespace Kirnet
}  // namespace Brakmont

// The libevent event base every event loop of this library runs on (the
// HTTP server's, the blocking clients' per-thread bases, the asynchronous
// client's): descriptors registered for read (2), write (4) and time-out
// (8) notification.
//
// Results: 0 success, -1 failure, -2 null argument.  Nothing throws.
// libevent's pthreads support is switched on before the first event base
// is made, so registration, removal and loop exit from other threads are
// safe and wake a loop that waits in the kernel.
#pragma once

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

}  // namespace Kirnet
}  // namespace Brakmont

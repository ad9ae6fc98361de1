/*
 * Wraps one epoll descriptor and its event array: a registration stores the handler's pointer in
 * the kernel, and a wait hands it back with a ready mask. The registration calls differ just in
 * operation and event mask and share ctl(), which asks the handler for its descriptor. Creation
 * comes first, then optionally enable_wakeup(), whose eventfd is registered like any other handler
 * so that a write from another thread ends a wait.
 */
#include "net/epoll_engine.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "base/tolm_log.h"
#include "securec.h"

namespace {
constexpr int kMinCapacity = 10240;
}

EpollEngine::~EpollEngine() { epoll_egine_destroy(); }

// A repeated call destroys the old instance first, so its registrations and wake-up descriptor are
// gone and enable_wakeup() has to run anew. The members are set once both descriptor and array
// exist; a failure leaves the engine empty.
int EpollEngine::epoll_engine_create(int size)
{
    if (m_epoll_fd >= 0) epoll_egine_destroy();
    int capacity = size < kMinCapacity ? kMinCapacity : size;
    int fd = epoll_create(capacity);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "epoll create of size %d failed: %d", capacity, errno);
        return TOLM_EPOLL_ERR_CTL;
    }
    struct epoll_event *events = new (std::nothrow) epoll_event[capacity];
    if (events == nullptr) {
        if (close(fd) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "close Create e %d failed, ignored: %d", fd, errno);
        }
        return TOLM_EPOLL_ERR_CTL;
    }
    memset_s(events, sizeof(epoll_event) * (size_t)capacity, 0, sizeof(epoll_event) * (size_t)capacity);
    m_epoll_fd = fd;
    m_events = events;
    m_capacity = capacity;
    return 0;
}

int EpollEngine::ctl(int op, IEpollHandler *handler, uint32_t events, const char *no_fd_text,
                     const char *fail_text)
{
    // A null handler is treated like one without a descriptor. no_fd_text must format two ints,
    // fail_text three, the last being errno.
    int fd = handler != nullptr ? handler->get_conn_fd() : -1;
    if (fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, no_fd_text, m_epoll_fd, fd);
        return TOLM_EPOLL_ERR_NO_FD;
    }
    struct epoll_event ev;
    memset_s(&ev, sizeof(ev), 0, sizeof(ev));
    ev.events = events;
    ev.data.ptr = handler;
    if (epoll_ctl(m_epoll_fd, op, fd, &ev) != 0) {
        TOLM_LOG_ERROR(m_log_handle, fail_text, m_epoll_fd, fd, errno);
        return TOLM_EPOLL_ERR_CTL;
    }
    return 0;
}

int EpollEngine::epoll_add_conn(IEpollHandler *handler)
{
    return ctl(EPOLL_CTL_ADD, handler, EPOLLIN | EPOLLOUT | EPOLLET, "epoll add conn ep %d failed, ignored: %d",
               "epoll ctl on AddConn e %d fd %d failed: %d");
}

int EpollEngine::epoll_monitor_read(IEpollHandler *handler)
{
    return ctl(EPOLL_CTL_MOD, handler, EPOLLIN | EPOLLET, "epoll monitor read ep %d failed, ignored: %d",
               "epoll ctl on monitor read e %d fd %d failed: %d");
}

int EpollEngine::epoll_monitor_write(IEpollHandler *handler)
{
    return ctl(EPOLL_CTL_MOD, handler, EPOLLIN | EPOLLOUT, "epoll monitor write ep %d failed, ignored: %d",
               "epoll ctl on monitor write e %d fd %d failed: %d");
}

int EpollEngine::epoll_unmonitor_write(IEpollHandler *handler)
{
    return ctl(EPOLL_CTL_MOD, handler, EPOLLIN, "epoll unmonitor write ep %d failed, ignored: %d",
               "epoll ctl on unmonitor write e %d fd %d failed: %d");
}

int EpollEngine::epoll_del_conn(IEpollHandler *handler)
{
    return ctl(EPOLL_CTL_DEL, handler, 0, "epoll del conn ep %d failed, ignored: %d",
               "epoll ctl on del conn ep %d fd %d failed: %d");
}

// Hang-up counts as readable so that the handler's next read meets the end of the connection. Bits
// combine: EPOLLIN with EPOLLOUT gives 0x0000ffff, EPOLLERR with EPOLLHUP gives 0x00ff00ff.
uint32_t EpollEngine::ready_mask(uint32_t kernel_events)
{
    uint32_t mask = 0;
    if (kernel_events & (EPOLLIN | EPOLLHUP)) mask |= TOLM_EPOLL_READ;
    if (kernel_events & EPOLLOUT) mask |= TOLM_EPOLL_WRITE;
    if (kernel_events & EPOLLERR) mask |= TOLM_EPOLL_ERROR;
    return mask;
}

int EpollEngine::epoll_wait_with_timeout(int timeout)
{
    if (m_epoll_fd < 0 || m_events == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "nsd < 0 , epoll wait on e %d with %d events  timeout %d failed: %d", m_epoll_fd,
                       m_capacity, timeout, EBADF);
        return -1;
    }
    int n = epoll_wait(m_epoll_fd, m_events, m_capacity, timeout);
    if (n < 0) {
        // Saved before logging, which may change errno.
        int err = errno;
        if (err == EINTR) return 0;
        TOLM_LOG_ERROR(m_log_handle, "nsd < 0 , epoll wait on e %d with %d events  timeout %d failed: %d", m_epoll_fd,
                       m_capacity, timeout, err);
        return -1;
    }
    if (n == 0) {
        if (timeout == -1) {
            TOLM_LOG_ERROR(m_log_handle, "epoll wait on e %d with %d events and %d timeout returned no events",
                           m_epoll_fd, m_capacity, timeout);
            return -1;
        }
        return 0;
    }
    // The whole batch was fetched before the first handler runs, so a handler must not free
    // another one whose event may still follow.
    for (int i = 0; i < n; ++i) {
        IEpollHandler *handler = static_cast<IEpollHandler *>(m_events[i].data.ptr);
        if (handler != nullptr) handler->on_event_poll(ready_mask(m_events[i].events), handler);
    }
    return n;
}

int EpollEngine::enable_wakeup()
{
    if (m_epoll_fd < 0) return TOLM_EPOLL_ERR_CTL;
    if (m_wake_fd.load() >= 0) return 0;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "epoll wake-up descriptor of e %d failed: %d", m_epoll_fd, errno);
        return TOLM_EPOLL_ERR_CTL;
    }
    // Stored before ctl(), which gets the descriptor through WakeHandler::get_conn_fd(); with -1
    // still there the registration would end in TOLM_EPOLL_ERR_NO_FD.
    m_wake_fd.store(fd);
    // Level-triggered: a wake-up that arrives while the owner is busy ends
    // its next wait.
    if (ctl(EPOLL_CTL_ADD, &m_wake_handler, EPOLLIN, "epoll add wake-up ep %d failed: %d",
            "epoll ctl on wake-up e %d fd %d failed: %d") != 0) {
        m_wake_fd.store(-1);
        close(fd);
        return TOLM_EPOLL_ERR_CTL;
    }
    return 0;
}

void EpollEngine::wakeup()
{
    int fd = m_wake_fd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void EpollEngine::WakeHandler::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    (void)events;
    (void)handler;
    // Reading an eventfd returns its sum and resets it; unread, the level-triggered descriptor
    // would end every later wait too. Three wakeup() calls before this read give count 3 but raise
    // m_wakeups by one.
    uint64_t count = 0;
    int fd = m_engine->m_wake_fd.load();
    if (fd >= 0 && read(fd, &count, sizeof(count)) == (ssize_t)sizeof(count)) m_engine->m_wakeups++;
}

int EpollEngine::WakeHandler::get_conn_fd() { return m_engine->m_wake_fd.load(); }

int EpollEngine::epoll_egine_destroy()
{
    // -1 goes in before the close, so a wakeup() that starts afterwards does nothing. A repeated
    // destroy finds nothing to close and returns 0 as well.
    int wake_fd = m_wake_fd.exchange(-1);
    if (wake_fd >= 0) close(wake_fd);
    if (m_epoll_fd >= 0) {
        if (close(m_epoll_fd) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "close Destroy e %d failed, ignored: %d", m_epoll_fd, errno);
        }
        m_epoll_fd = -1;
    }
    delete[] m_events;
    m_events = nullptr;
    m_capacity = 0;
    return 0;
}

// One epoll instance per network thread, dispatching readiness to handlers.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

// Result codes of the engine.
constexpr int TOLM_EPOLL_ERR_CTL = 1002;     // the kernel refused the call
constexpr int TOLM_EPOLL_ERR_NO_FD = 1005;   // the handler has no descriptor

// Bytes of the ready mask passed to IEpollHandler::on_event_poll.
constexpr uint32_t TOLM_EPOLL_READ = 0x000000ffu;   // readable or hang-up
constexpr uint32_t TOLM_EPOLL_WRITE = 0x0000ff00u;  // writable
constexpr uint32_t TOLM_EPOLL_ERROR = 0x00ff0000u;  // error

// Anything registered with an EpollEngine.
class IEpollHandler {
public:
    virtual ~IEpollHandler() = default;
    // Called with the ready mask (TOLM_EPOLL_*) and the registered pointer
    // itself.  The handler may close, move or schedule itself for deletion
    // during the call; the engine does not touch it afterwards.
    virtual void on_event_poll(uint32_t events, IEpollHandler *handler) = 0;
    // The handler's descriptor, negative when it has none.
    virtual int get_conn_fd() = 0;
};

// Thread ownership: used by its owning thread only (the server thread, a
// worker, or an asynchronous HTTP client thread).  A socket moves between
// threads by epoll_del_conn on the first and epoll_add_conn on the second.
// The one exception is wakeup(), which any thread (and a signal handler)
// may call once enable_wakeup() has run on the owner.
class EpollEngine {
public:
    explicit EpollEngine(int log_handle = 0) : m_log_handle(log_handle) {}
    ~EpollEngine();
    EpollEngine(const EpollEngine &) = delete;
    EpollEngine &operator=(const EpollEngine &) = delete;

    // Creates the epoll descriptor and the event array; the capacity is
    // size, at least 10240.  0, or TOLM_EPOLL_ERR_CTL.
    int epoll_engine_create(int size);

    // Edge-triggered input and output (outgoing connects until they finish).
    int epoll_add_conn(IEpollHandler *handler);
    // Edge-triggered input.
    int epoll_monitor_read(IEpollHandler *handler);
    // Level-triggered input and output (while unsent data is queued).
    int epoll_monitor_write(IEpollHandler *handler);
    // Level-triggered input only.
    int epoll_unmonitor_write(IEpollHandler *handler);
    int epoll_del_conn(IEpollHandler *handler);

    // Waits at most timeout ms (-1: without limit) and dispatches every ready
    // handler once.  The number of events dispatched, 0 when interrupted by a
    // signal, -1 on failure.
    int epoll_wait_with_timeout(int timeout);

    // Closes the descriptor and frees the event array; 0.
    int epoll_egine_destroy();

    // Adds an event descriptor through which other threads end a wait
    // early, so that the owner can sleep until its next due timer instead
    // of polling.  0, or TOLM_EPOLL_ERR_CTL.  Owner thread, after create.
    int enable_wakeup();
    // Ends the owner's current (or next) wait.  Any thread; async-signal-
    // safe (one write(2)); a no-op before enable_wakeup().
    void wakeup();
    // Waits that returned because of wakeup(), for the owner and the tests.
    uint64_t get_wakeups() const { return m_wakeups; }

    int get_epoll_fd() const { return m_epoll_fd; }
    int get_capacity() const { return m_capacity; }
    int get_log_handle() const { return m_log_handle; }
    void set_log_handle(int handle) { m_log_handle = handle; }

    // The framework's ready mask for a kernel event mask.
    static uint32_t ready_mask(uint32_t kernel_events);

private:
    // The read side of the wake-up descriptor: drains it.
    class WakeHandler : public IEpollHandler {
    public:
        explicit WakeHandler(EpollEngine *engine) : m_engine(engine) {}
        void on_event_poll(uint32_t events, IEpollHandler *handler) override;
        int get_conn_fd() override;

    private:
        EpollEngine *m_engine;
    };

    int ctl(int op, IEpollHandler *handler, uint32_t events, const char *no_fd_text, const char *fail_text);

    int m_epoll_fd = -1;
    struct epoll_event *m_events = nullptr;
    int m_capacity = 0;
    int m_log_handle = 0;
    // Written by wakeup() from any thread: an atomic load keeps it valid
    // while the owner sets it up.
    std::atomic<int> m_wake_fd{-1};
    WakeHandler m_wake_handler{this};
    uint64_t m_wakeups = 0;
};

// Threads and recursive locks of the native media servers.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>

// Stack size of every framework thread.  Large enough for a TLS handshake,
// RSA, FFmpeg codec set-up and nested protocol parsing on top of the 4 KiB
// formatting buffers of the logger (sanitizer builds use much more stack).
constexpr size_t TOLM_THREAD_STACK_SIZE = 8u * 1024u * 1024u;

// A recursive POSIX mutex: the thread holding it may lock it again.
// Thread ownership: shared by the threads it serialises; owned by the object
// that embeds it.
class TolmMutex {
public:
    TolmMutex();
    virtual ~TolmMutex();
    TolmMutex(const TolmMutex &) = delete;
    TolmMutex &operator=(const TolmMutex &) = delete;
    virtual void lock();
    virtual void unlock();

private:
    pthread_mutex_t m_mutex;
    pthread_mutexattr_t m_attr;
};

// Locks on construction, unlocks on destruction.  Lives on the stack of the
// locking thread.
class TolmAutoLock {
public:
    explicit TolmAutoLock(TolmMutex &m) : m_mutex(m) { m_mutex.lock(); }
    ~TolmAutoLock() { m_mutex.unlock(); }
    TolmAutoLock(const TolmAutoLock &) = delete;
    TolmAutoLock &operator=(const TolmAutoLock &) = delete;

private:
    TolmMutex &m_mutex;
};

// A sleep that another thread can cut short: a thread with periodic work
// waits here instead of polling with short sleeps.  A notify() that comes
// while nobody waits ends the next wait at once.
// Thread ownership: owned by the object whose thread waits; notify() from
// any thread (not from a signal handler).
class TolmWakeup {
public:
    TolmWakeup();
    ~TolmWakeup();
    TolmWakeup(const TolmWakeup &) = delete;
    TolmWakeup &operator=(const TolmWakeup &) = delete;
    // Waits until notify() or `ms` have passed; true when notified.
    bool wait_ms(unsigned ms);
    void notify();

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_signalled = false;
};

typedef void *(*TolmThreadRoutine)(void *);

// A joinable POSIX thread with a TOLM_THREAD_STACK_SIZE stack.
// Thread ownership: created, released and destroyed by the thread that owns
// the object (the destructor does not join).
class TolmThread {
public:
    TolmThread() = default;
    virtual ~TolmThread();
    TolmThread(const TolmThread &) = delete;
    TolmThread &operator=(const TolmThread &) = delete;
    // Starts routine(arg); true on success.
    virtual bool create(TolmThreadRoutine routine, void *arg);
    // Joins the thread when one was started; true.
    virtual bool release();
    virtual pthread_t get_thread_id() const { return m_thread; }

    static pthread_t get_tid() { return pthread_self(); }
    static void thread_sleep(unsigned ms);
    static void detach_self();

private:
    pthread_t m_thread{};
    bool m_started = false;
};

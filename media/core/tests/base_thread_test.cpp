// Framework threads and recursive locks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/tolm_thread.h"

namespace {

// Record a started thread fills in for its test. Apart from ran the fields are plain, not atomic,
// so a test may read them once release() has joined the thread and not before.
struct ThreadProbe {
    std::atomic<bool> ran{false};
    pthread_t self{};
    size_t stack_size = 0;
    int arg_seen = 0;
    int value = 0;
};

// Asks the running thread for its own attributes, so stack_size is what the system granted rather
// than what create() requested; it stays 0 if the query fails.
void *probe_routine(void *arg)
{
    auto *p = static_cast<ThreadProbe *>(arg);
    p->self = pthread_self();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack_size);
        pthread_attr_destroy(&attr);
    }
    // Use a good share of the stack: a TLS handshake or codec set-up needs
    // far more than a few KiB.
    volatile char big[1024 * 1024];
    memset((char *)big, 7, sizeof(big));
    // The array is volatile, so these reads cannot be optimised away. Both bytes hold 7, which
    // gives the 14 the test expects.
    p->value = big[12345] + big[sizeof(big) - 1];
    p->ran = true;
    return nullptr;
}

// Shared by the counting threads; value is a plain long, so the mutex alone keeps increments from
// being lost.
struct Counter {
    TolmMutex mutex;
    long value = 0;
};

void *count_routine(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    for (int i = 0; i < 20000; ++i) {
        TolmAutoLock lock(c->mutex);
        // A non-recursive mutex would block its own thread here. Both locks are dropped at the end
        // of each pass, so other threads can get in between.
        TolmAutoLock again(c->mutex);  // recursive
        ++c->value;
    }
    return nullptr;
}

}  // namespace

TEST(BaseThread, RunsWithALargeStackAndJoins)
{
    ThreadProbe probe;
    TolmThread t;
    ASSERT_TRUE(t.create(probe_routine, &probe));
    EXPECT_TRUE(t.release());
    EXPECT_TRUE(probe.ran.load());  // release() joined
    EXPECT_EQ(probe.value, 14);
    EXPECT_GE(probe.stack_size, TOLM_THREAD_STACK_SIZE);
    EXPECT_TRUE(pthread_equal(t.get_thread_id(), probe.self));
    EXPECT_FALSE(pthread_equal(TolmThread::get_tid(), probe.self));
    EXPECT_TRUE(pthread_equal(TolmThread::get_tid(), pthread_self()));
}

// b must stay untouched by the refused create(), which is why its ran flag is checked before the
// object is reused for it.
TEST(BaseThread, SecondCreateIsRefusedAndReleaseIsIdempotent)
{
    ThreadProbe a;
    TolmThread t;
    EXPECT_TRUE(t.release());  // nothing started
    ASSERT_TRUE(t.create(probe_routine, &a));
    ThreadProbe b;
    EXPECT_FALSE(t.create(probe_routine, &b));
    EXPECT_TRUE(t.release());
    EXPECT_TRUE(t.release());
    EXPECT_TRUE(a.ran.load());
    EXPECT_FALSE(b.ran.load());
    // After release the object can start a new thread.
    ASSERT_TRUE(t.create(probe_routine, &b));
    EXPECT_TRUE(t.release());
    EXPECT_TRUE(b.ran.load());
}

TEST(BaseThread, RecursiveMutexExcludesOtherThreads)
{
    Counter c;
    TolmThread threads[4];
    for (auto &t : threads) ASSERT_TRUE(t.create(count_routine, &c));
    for (auto &t : threads) t.release();
    // Four threads times 20000 passes make 80000; increments overlapping without exclusion would
    // leave a smaller number.
    EXPECT_EQ(c.value, 4 * 20000);
}

TEST(BaseThread, SameThreadMayLockAgain)
{
    TolmMutex m;
    m.lock();
    m.lock();
    m.unlock();
    // Still held by this thread: another thread cannot take it.
    std::atomic<int> got{-1};
    pthread_t other;
    struct Arg {
        TolmMutex *m;
        std::atomic<int> *got;
    } arg{&m, &got};
    pthread_create(
        &other, nullptr,
        [](void *p) -> void * {
            auto *a = static_cast<Arg *>(p);
            a->m->lock();
            a->got->store(1);
            a->m->unlock();
            return nullptr;
        },
        &arg);
    TolmThread::thread_sleep(50);
    EXPECT_EQ(got.load(), -1);
    // The second unlock matches the second lock and lets the other thread in. It has to come
    // before the join, which would otherwise wait for ever.
    m.unlock();
    pthread_join(other, nullptr);
    EXPECT_EQ(got.load(), 1);
}

TEST(BaseThread, SleepWaitsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    TolmThread::thread_sleep(60);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 60);
    EXPECT_LT(ms, 2000);
}

TEST(BaseThread, DetachSelf)
{
    // Static, because a detached thread is not joined and so must not write to a local of this
    // test; the captureless lambda can also reach it.
    static std::atomic<bool> done{false};
    TolmThread t;
    ASSERT_TRUE(t.create(
        [](void *) -> void * {
            TolmThread::detach_self();
            done = true;
            return nullptr;
        },
        nullptr));
    // Polls for up to about one second (200 times 5 ms), as a detached thread cannot be waited for
    // with a join.
    for (int i = 0; i < 200 && !done.load(); ++i) TolmThread::thread_sleep(5);
    EXPECT_TRUE(done.load());
}

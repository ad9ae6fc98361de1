#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "infra/Mutex.h"
#include "infra/RWMutex.h"
#include "infra/Thread.h"

using namespace Brakmont::Infra;

namespace {

struct Body {
    CThread *thread = nullptr;
    CSemaphore started{0};
    CSemaphore release{0};
    std::atomic<int> loops{0};
    std::string name;
};

void loopUntilStopped(void *arg)
{
    Body *b = static_cast<Body *>(arg);
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    b->name = name;
    b->started.signal();
    while (b->thread->looping()) {
        ++b->loops;
        CThread::sleep(1);
    }
}

TEST(InfraThread, SecondStartIsRefusedAndStopJoins)
{
    CThread t("twenty-characters-xx", 256);
    Body b;
    b.thread = &t;
    ASSERT_TRUE(t.start(loopUntilStopped, &b));
    b.started.wait();
    EXPECT_FALSE(t.start(loopUntilStopped, &b));
    EXPECT_TRUE(t.looping());
    EXPECT_EQ(b.name, "twenty-characte");  // the kernel keeps 15 characters
    t.stop();
    EXPECT_FALSE(t.looping());
    // Stopped: may start again.
    ASSERT_TRUE(t.start(loopUntilStopped, &b));
    b.started.wait();
    t.stop();
}

TEST(InfraThread, StopOfANeverStartedThreadDoesNotJoin)
{
    CThread t;
    t.stop();
    EXPECT_FALSE(t.looping());
}

void stopsItself(void *arg)
{
    Body *b = static_cast<Body *>(arg);
    EXPECT_TRUE(b->thread->currentThread());
    b->thread->stop();  // clears the flag only
    EXPECT_FALSE(b->thread->looping());
    b->started.signal();
}

TEST(InfraThread, SelfStopClearsTheFlagWithoutJoining)
{
    CThread t("self");
    Body b;
    b.thread = &t;
    ASSERT_TRUE(t.start(stopsItself, &b));
    t.detach();
    b.started.wait();
    EXPECT_FALSE(t.currentThread());
    EXPECT_FALSE(t.looping());
}

TEST(InfraThread, SleepZeroAndThreadIds)
{
    EXPECT_TRUE(CThread::sleep(0));
    EXPECT_EQ(CThread::getCurrentThreadID(), static_cast<int>(gettid()));
}

void countUnderLock(void *arg);

struct Counter {
    CMutex mutex;
    CRWMutex rw;
    long value = 0;
    long rwValue = 0;
    CThread *thread = nullptr;
};

void countUnderLock(void *arg)
{
    Counter *c = static_cast<Counter *>(arg);
    for (int i = 0; i < 20000; ++i) {
        CGuard g(c->mutex);
        ++c->value;
    }
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(c->rw.Lock());
        ++c->rwValue;
        ASSERT_TRUE(c->rw.Unlock());
    }
}

TEST(InfraThread, MutexAndRwLockSerialiseWriters)
{
    Counter c;
    CThread a("a"), b("b");
    ASSERT_TRUE(a.start(countUnderLock, &c));
    ASSERT_TRUE(b.start(countUnderLock, &c));
    a.stop();
    b.stop();
    EXPECT_EQ(c.value, 40000);
    EXPECT_EQ(c.rwValue, 40000);
    ASSERT_TRUE(c.rw.RLock());
    ASSERT_TRUE(c.rw.RLock());  // many readers
    EXPECT_TRUE(c.rw.RUnlock());
    EXPECT_TRUE(c.rw.RUnlock());
}

TEST(InfraThread, SemaphoreCounts)
{
    CSemaphore s(2);
    s.wait();
    s.wait();
    s.signal();
    s.wait();
    SUCCEED();
}

}  // namespace

/*
 * Checks how sockets are registered with a set of worker loops, called back there and taken away
 * again. The test thread registers one end of a socket pair through a handler bound to a started
 * framework, writes to the other end, and waits on shared counters that the callback raises on a
 * worker thread. The TCP server tests use the same counters for a listening socket. One test runs
 * a bare event base on its own thread, without any framework. A framework has to be running before
 * a socket can be registered.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "kirnet/NetFramework.h"
#include "kirnet/NetTcpServer.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Kirnet;

namespace {

// Waits on callbacks of the worker threads without sleeping.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int reads = 0, writes = 0, timeouts = 0;
    std::string threadName;
    // Takes the counter by reference, so one function serves all three kinds of event. The name
    // buffer is ample: Linux limits thread names to 15 characters, exactly the length of
    // "FrameworkWorker".
    void note(int &what)
    {
        std::lock_guard<std::mutex> g(m);
        ++what;
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        cv.notify_all();
    }
    // The counter is passed by reference so that each wake-up reads its present value under the
    // lock. A count already reached returns at once.
    bool waitFor(int &what, int atLeast)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return what >= atLeast; });
    }
};

// Owns both ends and closes them when destroyed, so a registered end must be unregistered before
// its pair goes out of scope. The ends are non-blocking, which lets the callbacks read until read
// fails instead of blocking a worker.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair()
    {
        close(a);
        close(b);
    }
};

TEST(KirnetFramework, StartNeedsAtLeastOneWorker)
{
    CNetFramework f;
    EXPECT_EQ(f.start(0, 0), -1);
    EXPECT_EQ(f.workerCount(), 0);
    ASSERT_EQ(f.start(2, 0), 0);
    EXPECT_EQ(f.workerCount(), 2);
    EXPECT_EQ(f.stop(), 0);
    EXPECT_EQ(f.workerCount(), 0);
}

TEST(KirnetFramework, ReadWriteAndTimeoutCallbacksOnTheWorker)
{
    CNetFramework f;
    ASSERT_EQ(f.start(3, 8192), 0);
    Events ev;
    CNetHandler h(&f);
    // The callbacks are set before the first registration, because a worker may call them as soon
    // as a socket is registered.
    h.setOnReadCallback([&](int fd) {
        char buf[16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        ev.note(ev.reads);
    });
    h.setOnWriteCallback([&](int) { ev.note(ev.writes); });
    h.setOnTimeoutCallback([&](int) { ev.note(ev.timeouts); });
    Pair p, q, t;
    ASSERT_EQ(h.registerSock(NET_EVENT_READ, p.a, 0), 0);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    ASSERT_TRUE(ev.waitFor(ev.reads, 1));
    EXPECT_EQ(ev.threadName, "FrameworkWorker");
    // A fresh socket has room to send, so this callback comes without any action by the peer. It
    // may come again while the registration lasts, so the socket is unregistered once the first
    // call is seen.
    ASSERT_EQ(h.registerSock(NET_EVENT_WRITE, q.a, 0), 0);
    ASSERT_TRUE(ev.waitFor(ev.writes, 1));
    ASSERT_EQ(h.unregisterSock(q.a), 0);
    // Time-out alone: only time-outs are ever reported.
    ASSERT_EQ(h.registerSock(NET_EVENT_TIMEOUT, t.a, 20), 0);
    // Two time-outs from one registration show that it stays in force after the first one. Nothing
    // is written to this pair.
    ASSERT_TRUE(ev.waitFor(ev.timeouts, 2));
    // p.a and t.a are still registered here. Closing the handler comes before the counters and
    // pairs used by the callbacks go out of scope.
    EXPECT_EQ(h.close(), 0);
    f.stop();
}

TEST(KirnetFramework, RegistrationRefusals)
{
    CNetFramework f;
    ASSERT_EQ(f.start(2, 0), 0);
    CNetHandler a(&f), b(&f);
    CNetHandler unbound;
    Pair p;
    ASSERT_EQ(a.registerSock(NET_EVENT_READ, p.a, 0), 0);
    EXPECT_EQ(a.registerSock(NET_EVENT_READ, p.a, 0), -1);  // twice
    EXPECT_EQ(b.registerSock(NET_EVENT_READ, p.a, 0), -1);  // by another handler
    // p.b is registered nowhere, so the refusal can only come from the missing framework. Going to
    // the framework directly gives the same -1, while a null handler is told apart by -2.
    EXPECT_EQ(unbound.registerSock(NET_EVENT_READ, p.b, 0), -1);
    EXPECT_EQ(f.registerSock(&unbound, NET_EVENT_READ, p.b, 0, nullptr), -1);
    EXPECT_EQ(f.registerSock(nullptr, NET_EVENT_READ, p.b, 0, nullptr), -2);
    EXPECT_EQ(f.bindNetHandler(&a), -1);  // already bound
    EXPECT_EQ(a.unregisterSock(p.b), 0);  // not registered: no failure
    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(b.close(), 0);
    f.stop();
}

TEST(KirnetFramework, UnbindUnregistersEverythingAndBindsAgain)
{
    CNetFramework f;
    ASSERT_EQ(f.start(2, 0), 0);
    CNetHandler h(&f);
    Pair p1, p2, p3;
    for (int fd : {p1.a, p2.a, p3.a}) ASSERT_EQ(h.registerSock(NET_EVENT_READ, fd, 0), 0);
    EXPECT_EQ(f.unbindNetHandler(&h), 0);
    EXPECT_EQ(f.unbindNetHandler(&h), -1);
    EXPECT_EQ(f.bindNetHandler(&h), 0);
    // The descriptors are free again.
    CNetHandler other(&f);
    // A descriptor still held by the first handler would be refused with -1, so three successes
    // show that the unbinding released all of them.
    for (int fd : {p1.a, p2.a, p3.a}) EXPECT_EQ(other.registerSock(NET_EVENT_READ, fd, 0), 0);
    f.unbindNetHandler(&h);
    other.close();
    f.stop();
}

// After stop no worker remains, and a registration names none: refused,
// never an index past the end of the worker list.
TEST(KirnetFramework, RegistrationAfterStopIsRefused)
{
    CNetFramework f;
    ASSERT_EQ(f.start(4, 0), 0);
    CNetHandler h(&f);
    f.stop();
    Pair p;
    EXPECT_EQ(h.registerSock(NET_EVENT_READ, p.a, 0), -1);
    EXPECT_EQ(h.close(), 0);
}

// Registration and removal from the test's thread while the worker loops
// run and call back: the event bases are made with thread support.
TEST(KirnetFramework, RegisterAndUnregisterWhileLoopsRun)
{
    CNetFramework f;
    ASSERT_EQ(f.start(4, 0), 0);
    Events ev;
    CNetHandler h(&f);
    h.setOnReadCallback([&](int fd) {
        char buf[16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        ev.note(ev.reads);
    });
    // The pair is closed at the end of each round, and the next one often gets the same descriptor
    // numbers; a registration left behind would then make registerSock fail. The counter runs on
    // across rounds, so round 3 waits for the third read.
    for (int i = 1; i <= 200; ++i) {
        Pair p;
        ASSERT_EQ(h.registerSock(NET_EVENT_READ, p.a, 0), 0);
        ASSERT_EQ(write(p.b, "x", 1), 1);
        ASSERT_TRUE(ev.waitFor(ev.reads, i)) << i;
        ASSERT_EQ(h.unregisterSock(p.a), 0);
    }
    EXPECT_EQ(h.close(), 0);
    f.stop();
}

TEST(KirnetFramework, StopRightAfterStartEndsEveryWorker)
{
    // Nothing waits between start and stop, so a worker may not have entered its loop when it is
    // told to end. Repeating this gives that timing several chances to occur.
    for (int i = 0; i < 20; ++i) {
        CNetFramework f;
        ASSERT_EQ(f.start(3, 0), 0);
        EXPECT_EQ(f.stop(), 0);
    }
}

TEST(KirnetEventBase, EventsAndLoop)
{
    CNetEventBase base;
    ASSERT_EQ(base.init(), 0);
    EXPECT_EQ(base.deleteEvent(nullptr), -2);
    EXPECT_EQ(base.dispatch(), -1);  // nothing registered: ends at once
    Pair p;
    // Static because a lambda passed as a plain function pointer cannot capture. It is set to 0
    // separately so that a repeated run of the test starts afresh.
    static int fired;
    fired = 0;
    struct event *e = base.addEvent(NET_EVENT_TIMEOUT, -1,
                                    [](int, short, void *arg) {
                                        ++fired;
                                        static_cast<CNetEventBase *>(arg)->loopExit();
                                    },
                                    &base, 5);
    ASSERT_NE(e, nullptr);
    // Runs the loop on this thread and returns after loopExit, so fired needs no lock. The result
    // is 0 here, against -1 for the base without events.
    EXPECT_EQ(base.dispatch(), 0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(base.deleteEvent(e), 0);
}

class AcceptingServer : public CNetTcpServer {
public:
    using CNetTcpServer::CNetTcpServer;
    void onRead(int) override
    {
        // The accepted stream belongs to the caller and is deleted at once, as only the fact of
        // accepting matters. Without a stream nothing is counted.
        Brakmont::Infra::CSockStream *s = m_acceptor.accept(nullptr);
        if (!s) return;
        delete s;
        ev.note(ev.reads);
    }
    Events ev;
};

TEST(KirnetTcpServer, AcceptsOnAWorkerAndRefusesAStartAfterClose)
{
    CNetFramework f;
    ASSERT_EQ(f.start(1, 0), 0);
    int port = qorv::test::free_tcp_port();
    AcceptingServer server(&f, "127.0.0.1", port);
    ASSERT_EQ(server.start(), 0);
    EXPECT_EQ(server.start(), -1);  // already started
    // The second connection shows that the listener stays registered after the first accept.
    // connect can succeed before the worker has accepted, hence the wait in each round.
    for (int i = 1; i <= 2; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        ASSERT_TRUE(server.ev.waitFor(server.ev.reads, i));
        close(c);
    }
    EXPECT_EQ(server.ev.threadName, "FrameworkWorker");
    EXPECT_EQ(server.close(), 0);
    EXPECT_EQ(server.close(), 0);
    // Closing twice is no failure, but it is final: the start is refused although the framework
    // still runs.
    EXPECT_EQ(server.start(), -1);
    f.stop();
}

TEST(KirnetTcpServer, UnbindableAddressFailsToStart)
{
    CNetFramework f;
    ASSERT_EQ(f.start(1, 0), 0);
    CNetTcpServer bad(&f, "192.0.2.1", qorv::test::free_tcp_port());  // not an address of this host
    // The constructor accepts the address as given; a bad one shows only in the result of start.
    EXPECT_EQ(bad.start(), -1);
    CNetTcpServer garbage(&f, "no-address", 80);
    EXPECT_EQ(garbage.start(), -1);
    f.stop();
}

}  // namespace

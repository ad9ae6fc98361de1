// The epoll engine: creation, registration modes, readiness masks, error
// codes and their log lines, interrupted waits and self-deleting handlers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "net/epoll_engine.h"
#include "tests/support/test_env.h"

namespace {

// Drives EpollEngine with real sockets and checks which handler it calls, with what mask, and what
// each call returns. The usual path is to create the engine, add a handler, narrow or change its
// interest, make the peer socket ready, and run one wait, which calls on_event_poll on the waiting
// thread. The handlers here either record those calls or delete themselves during one. Error tests
// also capture the console log, because the return code and the log line are both part of what is
// checked.
class RecordingHandler : public IEpollHandler {
public:
    explicit RecordingHandler(int fd) : m_fd(fd) {}
    void on_event_poll(uint32_t events, IEpollHandler *handler) override
    {
        // Both vectors grow together, so the same index in masks and pointers describes one call.
        masks.push_back(events);
        pointers.push_back(handler);
    }
    int get_conn_fd() override { return m_fd; }
    void set_fd(int fd) { m_fd = fd; }

    std::vector<uint32_t> masks;
    std::vector<IEpollHandler *> pointers;

private:
    int m_fd;
};

// Deletes itself from inside its call, as a closing connection does.
class SelfDeletingHandler : public IEpollHandler {
public:
    SelfDeletingHandler(EpollEngine *engine, int fd, bool *gone) : m_engine(engine), m_fd(fd), m_gone(gone) {}
    // The flag lives in the test, so it can still be read once the handler is gone.
    ~SelfDeletingHandler() override { *m_gone = true; }
    void on_event_poll(uint32_t events, IEpollHandler *handler) override
    {
        // The order matters: epoll_del_conn needs the descriptor that get_conn_fd returns, so it
        // must run before the close and before m_fd becomes -1. No member may be touched after the
        // delete.
        m_engine->epoll_del_conn(this);
        close(m_fd);
        m_fd = -1;
        delete this;
    }
    int get_conn_fd() override { return m_fd; }

private:
    EpollEngine *m_engine;
    int m_fd;
    bool *m_gone;
};

// Owns both ends. An end equal to -1 is skipped by the destructor, so a test that closes one
// itself must store -1 there to avoid a second close.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// Runs fn with the log sent to the console at info level and returns what was printed. The level
// and mode are global to the process, so the old values are saved first and put back afterwards;
// g_tolm_log must already exist.
std::string capture_stdout_of(const std::function<void()> &fn)
{
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    testing::internal::CaptureStdout();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    return out;
}

}  // namespace

TEST(EpollEngine, CreateRaisesTheCapacityAndDestroyCloses)
{
    // Any size below 10240, zero and negative ones included, is raised to 10240, while a larger
    // one is kept: 1 gives 10240 and 20000 stays 20000.
    const struct {
        int size;
        int capacity;
    } cases[] = {{0, 10240}, {1, 10240}, {10240, 10240}, {20000, 20000}, {-5, 10240}};
    for (const auto &c : cases) {
        EpollEngine e(77);
        EXPECT_EQ(e.get_epoll_fd(), -1);
        EXPECT_EQ(e.get_capacity(), 0);
        ASSERT_EQ(e.epoll_engine_create(c.size), 0) << c.size;
        EXPECT_EQ(e.get_capacity(), c.capacity) << c.size;
        // Copied now because the getter returns -1 after the destroy, and the number is needed to
        // ask the kernel whether it was really closed.
        int fd = e.get_epoll_fd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(e.epoll_egine_destroy(), 0);
        EXPECT_EQ(e.get_epoll_fd(), -1);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
        // A second destroy finds nothing open and still counts as success.
        EXPECT_EQ(e.epoll_egine_destroy(), 0);
    }
}

TEST(EpollEngine, ReadyMaskTable)
{
    // Each kind of readiness fills one byte of the mask: read the lowest, write the next, error
    // the third. EPOLLIN with EPOLLOUT is thus 0xff | 0xff00 = 0xffff. A hang-up counts as
    // readable, but EPOLLRDHUP alone sets nothing.
    const struct {
        uint32_t kernel;
        uint32_t mask;
    } cases[] = {
        {0, 0},
        {EPOLLIN, 0x000000ff},
        {EPOLLHUP, 0x000000ff},
        {EPOLLOUT, 0x0000ff00},
        {EPOLLERR, 0x00ff0000},
        {EPOLLIN | EPOLLOUT, 0x0000ffff},
        {EPOLLOUT | EPOLLERR, 0x00ffff00},
        {EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP, 0x00ffffff},
        {EPOLLRDHUP, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(EpollEngine::ready_mask(c.kernel), c.mask) << std::hex << c.kernel;
}

TEST(EpollEngine, ReadableSocketIsDispatchedLevelTriggered)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    SocketPair sp;
    RecordingHandler h(sp.fd[0]);
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    // Adding also watches for writability, and an idle socket is writable, so without this call
    // the next wait would return 1 instead of 0. It leaves level-triggered read interest behind.
    ASSERT_EQ(e.epoll_unmonitor_write(&h), 0);
    EXPECT_EQ(e.epoll_wait_with_timeout(0), 0);  // nothing to read yet
    ASSERT_EQ(write(sp.fd[1], "ab", 2), 2);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    ASSERT_EQ(h.masks.size(), 1u);
    EXPECT_EQ(h.masks[0], TOLM_EPOLL_READ);
    EXPECT_EQ(h.pointers[0], &h);
    // Level-triggered: unread data is reported again.
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.size(), 2u);
    char buf[8];
    ASSERT_EQ(read(sp.fd[0], buf, sizeof(buf)), 2);
    EXPECT_EQ(e.epoll_wait_with_timeout(0), 0);
    EXPECT_EQ(e.epoll_del_conn(&h), 0);
}

TEST(EpollEngine, EdgeTriggeredReadReportsOnce)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    SocketPair sp;
    RecordingHandler h(sp.fd[0]);
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    // Replaces the add mode with edge-triggered reading and drops write interest; otherwise the
    // idle socket would also report itself writable.
    ASSERT_EQ(e.epoll_monitor_read(&h), 0);
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.back(), TOLM_EPOLL_READ);
    EXPECT_EQ(e.epoll_wait_with_timeout(0), 0);  // no new edge
    // The first byte is still unread, so only this new arrival can raise another edge; the two
    // writes give two calls in all.
    ASSERT_EQ(write(sp.fd[1], "y", 1), 1);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.size(), 2u);
}

TEST(EpollEngine, WriteInterestComesAndGoes)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    SocketPair sp;
    RecordingHandler h(sp.fd[0]);
    // The add mode watches both edges: an idle socket is writable at once.
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.back(), TOLM_EPOLL_WRITE);
    EXPECT_EQ(e.epoll_wait_with_timeout(0), 0);  // edge-triggered
    // Changing the registration makes the kernel look at readiness again, so the socket is
    // reported although its earlier write edge was used up.
    ASSERT_EQ(e.epoll_monitor_write(&h), 0);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.back(), TOLM_EPOLL_WRITE);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);  // level-triggered while watched
    ASSERT_EQ(write(sp.fd[1], "z", 1), 1);
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.back(), TOLM_EPOLL_READ | TOLM_EPOLL_WRITE);  // both bytes, one call
    ASSERT_EQ(e.epoll_unmonitor_write(&h), 0);
    // Four waits have dispatched by now, so before is 4 and the next one must make it 5. The
    // unread byte keeps the socket readable, and the mask must no longer hold the write bits.
    size_t before = h.masks.size();
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    EXPECT_EQ(h.masks.size(), before + 1);
    EXPECT_EQ(h.masks.back(), TOLM_EPOLL_READ);
}

TEST(EpollEngine, PeerCloseIsReadable)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    SocketPair sp;
    RecordingHandler h(sp.fd[0]);
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    ASSERT_EQ(e.epoll_unmonitor_write(&h), 0);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), 1);
    ASSERT_FALSE(h.masks.empty());
    // Only the read bits are compared, so other bits set by the hang-up don't matter.
    EXPECT_EQ(h.masks.back() & TOLM_EPOLL_READ, TOLM_EPOLL_READ);
}

TEST(EpollEngine, WritableAndErrorInOneCall)
{
    // A UDP socket connected to a port where nobody listens: the kernel's
    // "port unreachable" makes it report an error while it stays writable.
    int port = qorv::test::free_tcp_port();
    ASSERT_GT(port, 0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // Connecting a UDP socket sends nothing, but it ties the socket to one peer, which lets the
    // kernel report that peer's unreachable port on it.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    RecordingHandler h(fd);
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    ASSERT_EQ(e.epoll_monitor_write(&h), 0);
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    bool seen = false;
    // The error may come after the first writable report, so up to 50 waits are made, and masks
    // from earlier passes are scanned again.
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_GE(e.epoll_wait_with_timeout(100), 0);
        for (uint32_t m : h.masks) {
            // The kind takes a whole byte, so the test asks for all its bits, not just a nonzero
            // result.
            if ((m & TOLM_EPOLL_ERROR) == TOLM_EPOLL_ERROR) {
                EXPECT_EQ(m & TOLM_EPOLL_WRITE, TOLM_EPOLL_WRITE);
                seen = true;
            }
        }
    }
    EXPECT_TRUE(seen);
    close(fd);
}

TEST(EpollEngine, HandlerWithoutDescriptorGives1005AndItsLogLine)
{
    EpollEngine e(4242);
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    RecordingHandler h(-1);
    // Pointers to members let the five operations share one set of checks; text is the start of
    // the log line each must write.
    const struct {
        const char *what;
        int (EpollEngine::*op)(IEpollHandler *);
        const char *text;
    } cases[] = {
        {"add", &EpollEngine::epoll_add_conn, "epoll add conn ep "},
        {"read", &EpollEngine::epoll_monitor_read, "epoll monitor read ep "},
        {"write", &EpollEngine::epoll_monitor_write, "epoll monitor write ep "},
        {"unwrite", &EpollEngine::epoll_unmonitor_write, "epoll unmonitor write ep "},
        {"del", &EpollEngine::epoll_del_conn, "epoll del conn ep "},
    };
    for (const auto &c : cases) {
        int rc = 0;
        std::string out = capture_stdout_of([&] { rc = (e.*c.op)(&h); });
        EXPECT_EQ(rc, TOLM_EPOLL_ERR_NO_FD) << c.what;
        EXPECT_EQ(rc, 1005);
        // The 4242 given to the constructor shows up in the log prefix. The expected text stops at
        // the colon, so moving code in the engine's source doesn't break the check.
        std::string want = "[ERROR][4242][epoll_engine.cpp:";
        EXPECT_NE(out.find(want), std::string::npos) << out;
        std::string line = std::string(c.text) + std::to_string(e.get_epoll_fd()) + " failed, ignored: ";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // No kernel call was made: a null handler behaves the same.
        EXPECT_EQ((e.*c.op)(nullptr), 1005) << c.what;
    }
    // An engine that was never created makes no kernel call either: with a
    // descriptor-less handler it reports 1005, not a kernel failure.
    EpollEngine fresh;
    EXPECT_EQ(fresh.epoll_add_conn(&h), 1005);
}

TEST(EpollEngine, KernelRefusalGives1002AndItsLogLine)
{
    EpollEngine e(9);
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    SocketPair sp;
    RecordingHandler h(sp.fd[0]);
    int ep = e.get_epoll_fd();
    // The socket is open but not registered, so the kernel refuses to modify or remove it with
    // ENOENT. On Linux that is 2, so a delete on engine 5 and socket 6 logs "epoll ctl on del conn
    // ep 5 fd 6 failed: 2".
    const struct {
        const char *what;
        int (EpollEngine::*op)(IEpollHandler *);
        std::string text;
    } not_added[] = {
        {"read", &EpollEngine::epoll_monitor_read, "epoll ctl on monitor read e " + std::to_string(ep)},
        {"write", &EpollEngine::epoll_monitor_write, "epoll ctl on monitor write e " + std::to_string(ep)},
        {"unwrite", &EpollEngine::epoll_unmonitor_write, "epoll ctl on unmonitor write e " + std::to_string(ep)},
        {"del", &EpollEngine::epoll_del_conn, "epoll ctl on del conn ep " + std::to_string(ep)},
    };
    for (const auto &c : not_added) {
        int rc = 0;
        std::string out = capture_stdout_of([&] { rc = (e.*c.op)(&h); });
        EXPECT_EQ(rc, TOLM_EPOLL_ERR_CTL) << c.what;
        std::string line = c.text + " fd " + std::to_string(sp.fd[0]) + " failed: " + std::to_string(ENOENT);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // The first add succeeds, so the second one meets an existing registration and the kernel
    // answers EEXIST.
    ASSERT_EQ(e.epoll_add_conn(&h), 0);
    int rc = 0;
    std::string out = capture_stdout_of([&] { rc = e.epoll_add_conn(&h); });
    EXPECT_EQ(rc, 1002);
    std::string line = "epoll ctl on AddConn e " + std::to_string(ep) + " fd " + std::to_string(sp.fd[0]) +
                       " failed: " + std::to_string(EEXIST);
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST(EpollEngine, WaitOnAnEngineNeverCreatedFails)
{
    EpollEngine e;
    // The -1 keeps a real failure apart from the 0 of a timeout or an interrupted wait.
    EXPECT_EQ(e.epoll_wait_with_timeout(0), -1);
}

namespace {
// It does nothing but must be installed: the default action of SIGUSR2 ends the process, and an
// ignored signal would not interrupt the wait.
void on_sigusr2(int) {}
}  // namespace

TEST(EpollEngine, InterruptedWaitReturnsZero)
{
    struct sigaction sa {};
    sa.sa_handler = on_sigusr2;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART (epoll_wait is never restarted anyway)
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    std::atomic<bool> done{false};
    // Starts at a value that is neither the expected 0 nor the failure code -1, so a result that
    // was never stored can't pass.
    std::atomic<int> result{-2};
    std::atomic<long long> elapsed_ms{0};
    std::thread waiter([&] {
        auto start = std::chrono::steady_clock::now();
        // A full timeout would also return 0, so the elapsed time below 15000 ms is what shows
        // that a signal ended this wait.
        result = e.epoll_wait_with_timeout(20000);
        elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count();
        done = true;
    });
    pthread_t th = waiter.native_handle();
    // A signal may land before the thread has entered the wait and be lost on it, so it is sent
    // again every 10 ms, up to 500 times, until the thread is done.
    for (int i = 0; i < 500 && !done.load(); ++i) {
        pthread_kill(th, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The join comes before the old action is restored, so a late signal still meets the empty
    // handler.
    waiter.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(elapsed_ms.load(), 15000);
}

TEST(EpollEngine, HandlerMayDeleteItselfDuringItsCall)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    bool gone = false;
    // The handler owns itself and fds[0] and releases both in its call, so the test closes only
    // fds[1] and must not use h after the waits.
    auto *h = new SelfDeletingHandler(&e, fds[0], &gone);
    ASSERT_EQ(e.epoll_add_conn(h), 0);
    ASSERT_EQ(e.epoll_unmonitor_write(h), 0);
    SocketPair other;
    RecordingHandler r(other.fd[0]);
    ASSERT_EQ(e.epoll_add_conn(&r), 0);
    ASSERT_EQ(e.epoll_unmonitor_write(&r), 0);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_EQ(write(other.fd[1], "b", 1), 1);
    int total = 0;
    // Counts waits that dispatched something, not events. If one wait serves both handlers, total
    // is 1 and the next wait reports r again, because its byte is never read.
    for (int i = 0; i < 10 && (total < 2); ++i) total += e.epoll_wait_with_timeout(200) > 0 ? 1 : 0;
    EXPECT_TRUE(gone);
    EXPECT_FALSE(r.masks.empty());
    EXPECT_EQ(e.epoll_wait_with_timeout(0), 1);  // only r remains (its data is unread)
    close(fds[1]);
}

TEST(EpollEngine, ManyHandlersInOneWait)
{
    EpollEngine e;
    ASSERT_EQ(e.epoll_engine_create(16), 0);
    // More handlers than the 16 asked for; the capacity is raised to 10240, so one wait can still
    // return all 64.
    constexpr int kCount = 64;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    // The engine hands back the handler's address, so each handler is allocated separately and
    // stays put while the vector grows.
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (int i = 0; i < kCount; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        handlers.push_back(std::make_unique<RecordingHandler>(pairs.back()->fd[0]));
        ASSERT_EQ(e.epoll_add_conn(handlers.back().get()), 0);
        ASSERT_EQ(e.epoll_unmonitor_write(handlers.back().get()), 0);
        ASSERT_EQ(write(pairs.back()->fd[1], "q", 1), 1);
    }
    EXPECT_EQ(e.epoll_wait_with_timeout(1000), kCount);
    for (auto &h : handlers) {
        ASSERT_EQ(h->masks.size(), 1u);
        EXPECT_EQ(h->pointers[0], h.get());
    }
}

// The handoff of datagram blocks from receive threads to the worker: order
// kept across threads, the worker woken through one descriptor for all of
// its connections (once per drain of the ready list, not per connection or
// block), bounds that drop rather than grow, a connection that goes away
// never run again.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "udp_handoff.h"

namespace {

// The descriptor watched the way the worker's epoll watches it:
// edge-triggered.
struct Watch {
    int ep;
    explicit Watch(int fd) : ep(epoll_create1(EPOLL_CLOEXEC))
    {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    ~Watch() { ::close(ep); }
    bool woken(int timeout_ms)
    {
        epoll_event ev{};
        return epoll_wait(ep, &ev, 1, timeout_ms) == 1;
    }
};

// A connection as the worker sees it: drains its handoff when ready.
struct Conn {
    std::unique_ptr<UdpHandoff> h;
    std::vector<int> got;
    size_t runs = 0;
    explicit Conn(UdpWakeGroup *g) : h(new UdpHandoff(g, &Conn::ready, this)) {}
    static void ready(void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        c->runs++;
        c->h->Drain([c](const char *d, int) { c->got.push_back(d[0]); });
    }
};

}  // namespace

TEST(UdpHandoff, WakesOnceAndHandsOverInOrder)
{
    UdpWakeGroup g;
    ASSERT_GE(g.fd(), 0);
    Watch w(g.fd());
    Conn c(&g);
    EXPECT_FALSE(w.woken(0));
    for (int i = 0; i < 5; i++) {
        char b[8];
        memset(b, i, sizeof(b));
        EXPECT_TRUE(c.h->Push(b, (int)sizeof(b)));
    }
    EXPECT_TRUE(w.woken(0));
    EXPECT_EQ(1u, g.Wakes());
    EXPECT_EQ(5u, c.h->Queued());
    EXPECT_EQ(1u, g.RunReady());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), c.got);
    // Drained: the descriptor is quiet until the next block.
    EXPECT_FALSE(w.woken(0));
    EXPECT_EQ(0u, g.RunReady());
    char one = 9;
    c.h->Push(&one, 1, false);
    EXPECT_FALSE(w.woken(0));  // pushed quietly: the pass end wakes
    c.h->Wake();
    EXPECT_TRUE(w.woken(0));
    c.h->Wake();
    EXPECT_FALSE(w.woken(0));  // once per drain
    EXPECT_EQ(2u, g.Wakes());
    EXPECT_EQ(1u, g.RunReady());
    EXPECT_EQ(2u, c.runs);
}

// One receive pass over many connections: one write of the descriptor and
// one run of the ready list for all of them, each connection once.
TEST(UdpHandoff, OneWakeForManyConnections)
{
    UdpWakeGroup g;
    Watch w(g.fd());
    constexpr int kConns = 300;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kConns; i++) conns.emplace_back(new Conn(&g));
    for (int pass = 0; pass < 3; pass++) {
        for (int i = 0; i < kConns; i++) {
            char b = (char)pass;
            conns[i]->h->Push(&b, 1, false);
            conns[i]->h->Push(&b, 1, false);
        }
        for (int i = 0; i < kConns; i++) conns[i]->h->Wake();
    }
    EXPECT_TRUE(w.woken(0));
    EXPECT_FALSE(w.woken(0));
    EXPECT_EQ(1u, g.Wakes());
    EXPECT_EQ((size_t)kConns, g.RunReady());
    for (auto &c : conns) {
        EXPECT_EQ(1u, c->runs);
        EXPECT_EQ((std::vector<int>{0, 0, 1, 1, 2, 2}), c->got);
    }
    EXPECT_FALSE(w.woken(0));
}

// A connection that goes away is taken off the ready list, also by a ready
// function run from the same list (a close while draining).
TEST(UdpHandoff, ForgottenHandoffIsNotRun)
{
    UdpWakeGroup g;
    Conn a(&g), b(&g);
    char x = 1;
    a.h->Push(&x, 1);
    b.h->Push(&x, 1);
    g.Forget(b.h.get());
    EXPECT_EQ(1u, g.RunReady());
    EXPECT_EQ(1u, a.runs);
    EXPECT_EQ(0u, b.runs);

    struct Closer {
        UdpWakeGroup *g;
        std::unique_ptr<UdpHandoff> h;
        UdpHandoff *victim = nullptr;
        static void ready(void *arg)
        {
            auto *c = static_cast<Closer *>(arg);
            c->h->Drain([](const char *, int) {});
            if (c->victim) c->g->Forget(c->victim);
        }
    } closer{&g, nullptr};
    closer.h.reset(new UdpHandoff(&g, &Closer::ready, &closer));
    Conn c(&g);
    closer.victim = c.h.get();
    closer.h->Push(&x, 1);
    c.h->Push(&x, 1);
    g.RunReady();
    EXPECT_EQ(0u, c.runs);
}

TEST(UdpHandoff, BoundsDropInsteadOfGrowing)
{
    UdpWakeGroup g;
    UdpHandoff h(&g, nullptr, nullptr);
    char b[16] = {};
    size_t taken = 0;
    for (size_t i = 0; i < UdpHandoff::kMaxBlocks + 10; i++) taken += h.Push(b, (int)sizeof(b)) ? 1 : 0;
    EXPECT_EQ(UdpHandoff::kMaxBlocks, taken);
    EXPECT_EQ(10u, h.Dropped());
    h.Drain([](const char *, int) {});
    std::vector<char> big(UdpHandoff::kMaxBytes / 2 + 1, 1);
    EXPECT_TRUE(h.Push(big.data(), (int)big.size()));
    EXPECT_FALSE(h.Push(big.data(), (int)big.size()));  // past the byte bound
    EXPECT_EQ(11u, h.Dropped());
}

// Two receive threads, each feeding its own connections and waking once per
// pass, and a worker that sleeps on the one descriptor: every block arrives,
// in order per connection, whatever the interleaving (a lost wake-up shows
// as a worker that is never woken again).
TEST(UdpHandoff, ReceiveThreadsAndWorker)
{
    UdpWakeGroup g;
    Watch w(g.fd());
    constexpr int kThreads = 2, kConnsPerThread = 8;
    constexpr uint32_t kPasses = 20000;
    struct Seq {
        std::unique_ptr<UdpHandoff> h;
        uint32_t next = 0;
        bool in_order = true;
        static void ready(void *arg)
        {
            auto *s = static_cast<Seq *>(arg);
            s->h->Drain([s](const char *d, int len) {
                uint32_t v;
                memcpy(&v, d, sizeof(v));
                if (len != (int)sizeof(v) || v != s->next) s->in_order = false;
                s->next++;
            });
        }
    };
    std::vector<Seq> seqs(kThreads * kConnsPerThread);
    for (auto &s : seqs) s.h.reset(new UdpHandoff(&g, &Seq::ready, &s));
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&, t] {
            std::vector<uint32_t> sent(kConnsPerThread, 0);
            for (bool more = true; more && !stop.load();) {
                more = false;
                for (int c = 0; c < kConnsPerThread; c++) {
                    UdpHandoff *h = seqs[t * kConnsPerThread + c].h.get();
                    if (sent[c] < kPasses && h->Push((const char *)&sent[c], (int)sizeof(uint32_t), false)) sent[c]++;
                    more = more || sent[c] < kPasses;
                }
                // The end of the pass.
                for (int c = 0; c < kConnsPerThread; c++) seqs[t * kConnsPerThread + c].h->Wake();
            }
        });
    auto all_read = [&] {
        for (auto &s : seqs)
            if (s.next < kPasses) return false;
        return true;
    };
    while (!all_read()) {
        // Only a bound for a lost wake-up (the producers are always ahead).
        if (!w.woken(30000)) {
            ADD_FAILURE() << "worker not woken";
            break;
        }
        g.RunReady();
    }
    stop = true;
    for (auto &p : producers) p.join();
    for (auto &s : seqs) {
        EXPECT_TRUE(s.in_order);
        EXPECT_EQ(kPasses, s.next);
    }
    EXPECT_LT(g.Wakes(), (uint64_t)kThreads * kPasses * kConnsPerThread);
}

// The receive buffers themselves travel: the worker reads a block in the
// buffer the receive thread filled (no copy in between), and that buffer
// comes back to be read into again.  A connection holds at most its pool:
// once all of them wait for the worker, the receive side gets none (and
// leaves the datagrams in the socket) instead of dropping or allocating.
TEST(UdpHandoff, ReceiveBuffersTravelAndComeBack)
{
    UdpWakeGroup g;
    const size_t kSize = 4096;
    UdpHandoff h(&g, nullptr, nullptr, kSize);
    std::unique_ptr<char[]> buf;
    ASSERT_TRUE(h.PushBuffer(buf, 0, false));  // only asks for a buffer
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(1u, h.Buffers());

    std::vector<const char *> filled;
    for (size_t i = 0; i < UdpHandoff::kPoolBuffers; i++) {
        ASSERT_NE(nullptr, buf) << i;
        memset(buf.get(), (int)i, 100);
        filled.push_back(buf.get());
        ASSERT_TRUE(h.PushBuffer(buf, 100, false));
    }
    // Every buffer of the pool is queued: none to read into, none dropped.
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(UdpHandoff::kPoolBuffers, h.Buffers());
    EXPECT_EQ(0u, h.Dropped());
    ASSERT_TRUE(h.PushBuffer(buf, 0, false));
    EXPECT_EQ(nullptr, buf);

    std::vector<const char *> seen;
    bool bytes_ok = true;
    EXPECT_EQ(UdpHandoff::kPoolBuffers, h.Drain([&](char *d, int len) {
        seen.push_back(d);
        if (len != 100 || d[0] != (char)(seen.size() - 1) || d[99] != d[0]) bytes_ok = false;
    }));
    EXPECT_EQ(filled, seen);  // the very buffers, in order
    EXPECT_TRUE(bytes_ok);
    EXPECT_EQ(UdpHandoff::kPoolBuffers, h.Spares());

    // Read into again, oldest first; no new buffer is made.
    for (size_t i = 0; i < UdpHandoff::kPoolBuffers; i++) {
        ASSERT_TRUE(h.PushBuffer(buf, 0, false));
        ASSERT_NE(nullptr, buf);
        EXPECT_EQ(filled[i], buf.get()) << i;
        buf.reset();
    }
    EXPECT_EQ(UdpHandoff::kPoolBuffers, h.Buffers());
}

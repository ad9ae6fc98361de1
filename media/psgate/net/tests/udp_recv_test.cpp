// UDP receive threads with real sockets and the RTP loss counter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtp_lost_rate.h"
#include "udp_recv_manager.h"

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A connection's side: a bound non-blocking media socket and what the
// receive thread delivered to it.
class Sink {
public:
    Sink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 * 1024 * 1024;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL, 0) | O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        channel = std::make_shared<UdpRecvChannel>(m_fd, &Sink::on_data, this);
    }
    ~Sink()
    {
        channel->Detach();
        close(m_fd);
    }

    static void on_data(const char *data, int len, void *arg)
    {
        auto *self = static_cast<Sink *>(arg);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_blocks++;
        self->m_max_block = std::max(self->m_max_block, len);
        self->m_thread = std::this_thread::get_id();
        if (!ForEachUdpDatagram(data, len, [self](const char *d, int n) { self->m_records.emplace_back(d, d + n); }))
            self->m_damaged = true;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }
    std::vector<std::string> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    int blocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    int max_block()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_max_block;
    }
    bool damaged()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_damaged;
    }
    std::thread::id thread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }

    std::shared_ptr<UdpRecvChannel> channel;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_records;
    int m_blocks = 0;
    int m_max_block = 0;
    bool m_damaged = false;
    std::thread::id m_thread;
};

class Sender {
public:
    Sender() { m_fd = socket(AF_INET, SOCK_DGRAM, 0); }
    ~Sender() { close(m_fd); }
    void send(uint16_t port, const std::string &bytes)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }

private:
    int m_fd;
};

// A minimal RTP packet: version 2, payload type 96, seq and ssrc, payload.
std::string rtp(uint16_t seq, uint32_t ssrc, const std::string &payload = "ps-payload")
{
    std::string p(12, '\0');
    p[0] = (char)0x80;
    p[1] = 96;
    p[2] = (char)(seq >> 8);
    p[3] = (char)(seq & 0xff);
    p[8] = (char)(ssrc >> 24);
    p[9] = (char)(ssrc >> 16);
    p[10] = (char)(ssrc >> 8);
    p[11] = (char)ssrc;
    return p + payload;
}

uint16_t seq_of(const std::string &packet)
{
    return (uint16_t)(((uint8_t)packet[2] << 8) | (uint8_t)packet[3]);
}

TEST(UdpRecv, PassSleepShrinksWithTheNumberOfSockets)
{
    const int cases[][2] = {{0, 15}, {1, 14}, {3, 12}, {9, 6}, {10, 5}, {16, 5}, {300, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(UdpRecvManager::PassSleepMs(c[0]), c[1]) << c[0];
}

TEST(UdpRecv, DatagramsArriveInOrderOnTheReceiveThread)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink sink;
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev1", "s1", 0), 0);
    EXPECT_EQ(mgr.GetWeight(), 1);
    Sender cam;
    for (int i = 0; i < 50; ++i)
        cam.send(sink.port(), rtp((uint16_t)i, 7, "frame-" + std::to_string(i)));
    ASSERT_TRUE(wait_until([&] { return sink.count() == 50; }, 3s)) << sink.count();
    auto recs = sink.records();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(recs[i], rtp((uint16_t)i, 7, "frame-" + std::to_string(i)));
    EXPECT_FALSE(sink.damaged());
    EXPECT_NE(sink.thread(), std::this_thread::get_id());
    // Batched: far fewer deliveries than datagrams is allowed, never more.
    EXPECT_LE(sink.blocks(), 50);
}

TEST(UdpRecv, DatagramsOfAnySizeArriveWholeAndInOrder)
{
    // Queued before the thread first reads the socket, so that one pass
    // takes many: the largest UDP payload beside the smallest RTP packet,
    // with datagrams to drop among them.
    Sink sink;
    Sender cam;
    const size_t sizes[] = {13, 1400, 8972, 30000, 65507};
    std::vector<std::string> kept;
    int junk = 0;
    for (int i = 0; i < 150; ++i) {
        const size_t n = sizes[i % 5];
        std::string p = rtp((uint16_t)i, 9, std::string(n - 12, (char)('a' + i % 26)));
        cam.send(sink.port(), p);
        kept.push_back(p);
        if (i % 7 == 3) {
            cam.send(sink.port(), std::string(n, '\xff'));  // not RTP
            cam.send(sink.port(), rtp((uint16_t)i, 0x77));  // a foreign SSRC
            ++junk;
        }
    }
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", 9), 0);
    ASSERT_EQ(mgr.Init(), 0);
    ASSERT_TRUE(wait_until([&] { return sink.count() == kept.size(); }, 5s)) << sink.count();
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(recs[i] == kept[i]) << "datagram " << i << " of " << kept[i].size() << " bytes, got "
                                        << recs[i].size();
    EXPECT_FALSE(sink.damaged());
    EXPECT_LE(sink.max_block(), UDP_RECV_BUF_SIZE);
    EXPECT_TRUE(wait_until([&] { return mgr.GetDropped() == (uint64_t)junk; }, 3s)) << mgr.GetDropped();
}

TEST(UdpRecv, SsrcCheck)
{
    struct Case {
        uint32_t expected;
        bool check;
        size_t kept;  // of one matching and one foreign datagram
    };
    const Case cases[] = {
        {0x1234, true, 1},
        {0x1234, false, 2},
        {0, true, 2},
    };
    for (const Case &c : cases) {
        UdpRecvManager mgr(1000, c.check);
        ASSERT_EQ(mgr.Init(), 0);
        Sink sink;
        ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", c.expected), 0);
        Sender cam;
        cam.send(sink.port(), rtp(1, 0x9999));
        cam.send(sink.port(), rtp(2, 0x1234));
        cam.send(sink.port(), "short");  // not RTP: never kept
        size_t want = c.kept;
        ASSERT_TRUE(wait_until([&] { return sink.count() >= want; }, 3s));
        std::this_thread::sleep_for(150ms);
        auto recs = sink.records();
        EXPECT_EQ(recs.size(), want) << c.expected << " " << c.check;
        if (c.kept == 1 && recs.size() == 1) {
            EXPECT_EQ(seq_of(recs[0]), 2);
        }
    }
}

TEST(UdpRecv, BurstLargerThanOnePassAndBlocksBoundedByTheArea)
{
    UdpRecvManager mgr(1000);
    Sink sink;
    Sender cam;
    // 300 datagrams wait before the thread first reads the socket.
    for (int i = 0; i < 300; ++i)
        cam.send(sink.port(), rtp((uint16_t)i, 5));
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", 5), 0);
    ASSERT_EQ(mgr.Init(), 0);
    ASSERT_TRUE(wait_until([&] { return sink.count() == 300; }, 3s)) << sink.count();
    EXPECT_GE(sink.blocks(), 1);

    // 3 MB of 1400-byte datagrams: delivered in blocks that never exceed
    // the 1 MiB area.
    const std::string payload(1388, 'x');
    for (int i = 0; i < 2200; ++i) {
        cam.send(sink.port(), rtp((uint16_t)i, 5, payload));
        if (i % 100 == 99)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(wait_until([&] { return sink.count() >= 300 + 2000; }, 5s)) << sink.count();
    EXPECT_LE(sink.max_block(), UDP_RECV_BUF_SIZE);
    EXPECT_FALSE(sink.damaged());
}

TEST(UdpRecv, SecondRegistrationReplacesTheFirst)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink older;
    Sink newer;
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, older.channel, "dev", "s", 0), 0);
    ASSERT_TRUE(wait_until([&] { return mgr.GetWeight() == 1; }, 1s));
    std::this_thread::sleep_for(50ms);  // the first is polled by now
    ASSERT_EQ(mgr.RegisterRecvInfo(1003, newer.channel, "dev", "s", 0), 0);
    EXPECT_TRUE(wait_until([&] { return older.channel->IsClosed(); }, 2s));
    Sender cam;
    cam.send(newer.port(), rtp(1, 1));
    EXPECT_TRUE(wait_until([&] { return newer.count() == 1; }, 2s));
    EXPECT_EQ(mgr.GetWeight(), 1);

    // Before any synchronisation: the older registration is closed at once.
    UdpRecvManager idle(1000);
    Sink a;
    Sink b;
    ASSERT_EQ(idle.RegisterRecvInfo(1, a.channel, "d", "x", 0), 0);
    ASSERT_EQ(idle.RegisterRecvInfo(2, b.channel, "d", "x", 0), 0);
    EXPECT_TRUE(a.channel->IsClosed());
    EXPECT_FALSE(b.channel->IsClosed());
    EXPECT_EQ(idle.GetWeight(), 1);
}

TEST(UdpRecv, ClosedOrBrokenSocketsLeaveThePollingList)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink closing;
    Sink negative;
    Sink kept;
    ASSERT_EQ(mgr.RegisterRecvInfo(1, closing.channel, "d", "a", 0), 0);
    ASSERT_EQ(mgr.RegisterRecvInfo(2, negative.channel, "d", "b", 0), 0);
    ASSERT_EQ(mgr.RegisterRecvInfo(3, kept.channel, "d", "c", 0), 0);
    ASSERT_TRUE(wait_until([&] { return mgr.GetWeight() == 3; }, 1s));
    closing.channel->SetClose();
    negative.channel->SetFd(-1);
    EXPECT_TRUE(wait_until([&] { return mgr.GetWeight() == 1; }, 2s));
    EXPECT_TRUE(negative.channel->IsClosed());
    // A detached channel gets no further delivery, even with datagrams queued.
    Sender cam;
    kept.channel->Detach();
    cam.send(kept.port(), rtp(1, 1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(kept.count(), 0u);
    EXPECT_TRUE(wait_until([&] { return mgr.GetWeight() == 0; }, 2s));
}

TEST(UdpRecv, StoppedManagerFinishesAndRefusesRegistrations)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    EXPECT_FALSE(mgr.IsThreadFinished());
    mgr.SetStop();
    EXPECT_TRUE(wait_until([&] { return mgr.IsThreadFinished(); }, 1s));
    Sink sink;
    EXPECT_EQ(mgr.RegisterRecvInfo(1, sink.channel, "d", "s", 0), -1);
    EXPECT_EQ(mgr.GetWeight(), 0);
}

// Garbage flooding one stream's port does not starve another stream of the
// same receive thread.
TEST(UdpRecv, GarbageFloodDoesNotDisturbOtherStreams)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink flooded;
    Sink quiet;
    ASSERT_EQ(mgr.RegisterRecvInfo(1, flooded.channel, "d", "flooded", 0x77), 0);
    ASSERT_EQ(mgr.RegisterRecvInfo(2, quiet.channel, "d", "quiet", 0x88), 0);
    std::atomic<bool> run{true};
    std::thread flood([&] {
        Sender attacker;
        std::string junk(900, '\xff');
        uint32_t n = 0;
        while (run) {
            junk[n % junk.size()] = (char)n;
            attacker.send(flooded.port(), junk.substr(0, 1 + n % 900));
            ++n;
        }
    });
    Sender cam;
    for (int i = 0; i < 100; ++i) {
        cam.send(quiet.port(), rtp((uint16_t)i, 0x88));
        std::this_thread::sleep_for(2ms);
    }
    bool all = wait_until([&] { return quiet.count() == 100; }, 3s);
    run = false;
    flood.join();
    EXPECT_TRUE(all) << quiet.count();
    EXPECT_EQ(flooded.count(), 0u);
    EXPECT_FALSE(flooded.channel->IsClosed());
    EXPECT_FALSE(quiet.damaged());
}

// The socket of a stream is connected to its camera.  What reaches it that
// is not RTP or RTCP is dropped and counted, and an ICMP error (here: a
// datagram sent to the camera's port while nobody listened there) is read
// off and ignored; neither ends the stream, whose RTP keeps arriving.
TEST(UdpRecv, SocketErrorsAndForeignDatagramsNeverEndTheStream)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink sink;
    auto bound = [](uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    int cam = bound(0);
    ASSERT_GE(cam, 0);
    sockaddr_in ca{};
    socklen_t cl = sizeof(ca);
    getsockname(cam, reinterpret_cast<sockaddr *>(&ca), &cl);
    const uint16_t cam_port = ntohs(ca.sin_port);
    ASSERT_EQ(connect(sink.fd(), reinterpret_cast<sockaddr *>(&ca), sizeof(ca)), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(sink.port());
    auto cam_send = [&](const std::string &b) {
        sendto(cam, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    };
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", 0x55), 0);
    cam_send(rtp(1, 0x55));
    ASSERT_TRUE(wait_until([&] { return sink.count() == 1; }, 3s));

    // Datagrams of the camera's address that are neither RTP nor RTCP.
    const std::string junk[] = {"x", std::string(40, '\xff'), "GET / HTTP/1.1\r\n\r\n", std::string(11, '\x80')};
    for (const std::string &j : junk) cam_send(j);
    ASSERT_TRUE(wait_until([&] { return mgr.GetDropped() >= 4; }, 3s)) << mgr.GetDropped();

    // The camera's socket goes away; the stream's socket sends it a
    // datagram and gets ECONNREFUSED back.
    close(cam);
    for (int i = 0; i < 3; ++i) {
        ::send(sink.fd(), "rr", 2, 0);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(wait_until([&] { return mgr.GetDropped() >= 5; }, 3s)) << mgr.GetDropped();
    EXPECT_FALSE(sink.channel->IsClosed()) << "a socket error ended the stream";

    // The camera comes back on its port: its RTP arrives as before.
    cam = bound(cam_port);
    ASSERT_GE(cam, 0);
    cam_send(rtp(2, 0x55));
    EXPECT_TRUE(wait_until([&] { return sink.count() == 2; }, 3s)) << sink.count();
    EXPECT_FALSE(sink.channel->IsClosed());
    EXPECT_EQ(mgr.GetWeight(), 1);
    auto recs = sink.records();
    for (const auto &r : recs) EXPECT_EQ((uint8_t)r[0], 0x80);
    close(cam);
}

TEST(RtpLostRate, Windows)
{
    struct Case {
        std::vector<uint16_t> seqs;
        int rate;             // of the evaluation after the last push
        uint64_t windows;     // evaluations while pushing
        uint16_t start_after; // window start after the last push
    };
    const Case cases[] = {
        {{100, 101, 103}, 25, 0, 100},
        {{100, 101, 102, 103}, 0, 0, 100},
        {{100, 7101}, 100, 1, 7101},      // evaluated (99); new window empty
        {{65533, 65535}, 100, 1, 65535},  // 65535 evaluates
        {{65533, 65535, 0}, 0, 1, 0},     // a wrap starts a window unevaluated
        {{10, 40000}, 0, 0, 10},          // late packet from before a wrap
        {{500, 400, 401}, 0, 0, 400},     // an old packet restarts the window
    };
    for (const Case &c : cases) {
        CRtpLostRate lr(1);
        for (uint16_t s : c.seqs)
            lr.PushSeq(s);
        EXPECT_EQ(lr.GetPrintCount(), c.windows) << c.seqs.size();
        EXPECT_EQ(lr.GetStartSeq(), c.start_after);
        EXPECT_EQ(lr.CalculateLostRate(), c.rate) << c.seqs.front() << " " << c.seqs.back();
    }
}

TEST(RtpLostRate, WindowEvaluationAtTheSpan)
{
    CRtpLostRate lr(1);
    lr.PushSeq(100);
    lr.PushSeq(7101);
    EXPECT_EQ(lr.GetPrintCount(), 1u);
    EXPECT_EQ(lr.GetLastLostRate(), 99);  // 2 of 7002
    CRtpLostRate edge(1);
    edge.PushSeq(100);
    edge.PushSeq(7099);  // span 6999: not yet
    EXPECT_EQ(edge.GetPrintCount(), 0u);
    edge.PushSeq(7100);
    EXPECT_EQ(edge.GetPrintCount(), 1u);
}

// Loss measured on a real UDP stream with gaps in its sequence numbers.
TEST(RtpLostRate, RealStreamWithGaps)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    Sink sink;
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", 0x42), 0);
    Sender cam;
    int sent = 0;
    for (int i = 0; i < 200; ++i) {
        if (i % 8 == 3)
            continue;  // lost on the way
        cam.send(sink.port(), rtp((uint16_t)(60000 + i), 0x42));
        ++sent;
    }
    ASSERT_TRUE(wait_until([&] { return sink.count() == (size_t)sent; }, 3s)) << sink.count();
    CRtpLostRate lr(1);
    for (const std::string &p : sink.records())
        lr.PushSeq(seq_of(p));
    // 25 of 200 missing: 12 %.
    EXPECT_EQ(lr.CalculateLostRate(), 12);
}

}  // namespace

// A receive thread with no socket sleeps instead of polling every 15 ms,
// and a registration wakes it at once.
TEST(UdpRecv, IdleThreadSleepsUntilASocketIsRegistered)
{
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.Init(), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(mgr.GetPasses(), 4u) << "an idle receive thread polls";
    Sink sink;
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev1", "s1", 0), 0);
    Sender cam;
    cam.send(sink.port(), rtp(1, 7, "first"));
    ASSERT_TRUE(wait_until([&] { return sink.count() == 1; }, 3s));
    mgr.SetStop();
    EXPECT_TRUE(wait_until([&] { return mgr.IsThreadFinished(); }, 2s));
}

namespace {

// A connection that takes the receive buffers themselves, as psgate's device
// side does: it keeps each block's buffer and gives back one of its spares,
// or none.
struct Taker {
    std::mutex m;
    std::vector<UdpRecvBuffer> kept;
    std::vector<const char *> block_at;
    std::vector<UdpRecvBuffer> spares;
    std::vector<std::string> records;
    int asks = 0;  // calls without a block, made while no buffer was given
    bool damaged = false;

    static void take(UdpRecvBuffer &buf, int len, void *arg)
    {
        auto *t = static_cast<Taker *>(arg);
        std::lock_guard<std::mutex> g(t->m);
        if (len > 0) {
            if (!ForEachUdpDatagram(buf.get(), len, [t](const char *d, int n) { t->records.emplace_back(d, d + n); }))
                t->damaged = true;
            t->block_at.push_back(buf.get());
            t->kept.push_back(std::move(buf));
        } else {
            t->asks++;
        }
        if (buf == nullptr && !t->spares.empty()) {
            buf = std::move(t->spares.back());
            t->spares.pop_back();
        }
    }
    template <class F> auto with(F f)
    {
        std::lock_guard<std::mutex> g(m);
        return f();
    }
};

int pending_bytes(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

// The receive thread reads into the buffer the connection gave it and hands
// that very buffer over; with no buffer given back it leaves the datagrams
// in the socket (nothing lost, nothing read into memory it does not have)
// until one comes.
TEST(UdpRecv, TakingConnectionGetsItsOwnBuffersAndHoldsTheSocketWithoutOne)
{
    Sink sock;
    Taker t;
    UdpRecvBuffer first_spare(new char[UDP_RECV_BUF_SIZE]);
    const char *spare1 = first_spare.get();
    t.spares.push_back(std::move(first_spare));
    auto channel = std::make_shared<UdpRecvChannel>(sock.fd(), &Taker::take, &t);
    Sender cam;
    std::vector<std::string> sent;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sent.push_back(rtp((uint16_t)sent.size(), 3, "dgram-" + std::to_string(sent.size())));
            cam.send(sock.port(), sent.back());
        }
    };
    send(10);  // waiting before the first read: one block
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, channel, "dev", "s", 3), 0);
    ASSERT_EQ(mgr.Init(), 0);
    ASSERT_TRUE(wait_until([&] { return t.with([&] { return t.records.size() == 10; }); }, 3s));
    EXPECT_TRUE(t.with([&] { return t.spares.empty(); }));  // handed the spare in return

    // The next block comes in the spare; after it the connection gives none.
    send(10);
    ASSERT_TRUE(wait_until([&] { return t.with([&] { return t.block_at.size() >= 2 && t.asks >= 1; }); }, 3s));
    EXPECT_EQ(spare1, t.with([&] { return t.block_at[1]; }));
    const size_t read_so_far = t.with([&] { return t.records.size(); });

    // Without a buffer the socket is left alone, pass after pass.
    send(5);
    ASSERT_TRUE(wait_until([&] { return pending_bytes(sock.fd()) > 0; }, 3s));
    const int asks = t.with([&] { return t.asks; });
    ASSERT_TRUE(wait_until([&] { return t.with([&] { return t.asks >= asks + 3; }); }, 3s));
    EXPECT_EQ(read_so_far, t.with([&] { return t.records.size(); }));
    EXPECT_GT(pending_bytes(sock.fd()), 0);

    // A buffer given back: the rest is read into it, none lost, in order.
    UdpRecvBuffer second_spare(new char[UDP_RECV_BUF_SIZE]);
    const char *spare2 = second_spare.get();
    t.with([&] {
        t.spares.push_back(std::move(second_spare));
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return t.with([&] { return t.records.size() == sent.size(); }); }, 3s))
        << t.with([&] { return t.records.size(); });
    EXPECT_EQ(sent, t.with([&] { return t.records; }));
    EXPECT_EQ(spare2, t.with([&] { return t.block_at.back(); }));
    EXPECT_FALSE(t.with([&] { return t.damaged; }));
    channel->Detach();
}

// Blocks as the receive thread lays them out (datagrams where a batched read
// put them, padding between) and hostile ones: every datagram once, in
// order, and a damaged block said so without reading past its end.
TEST(UdpRecv, BlockWalkPassesPaddingAndRefusesDamage)
{
    auto entry = [](int32_t n, const std::string &body) {
        std::string e(4, '\0');
        std::memcpy(&e[0], &n, 4);
        return e + body;
    };
    struct Case {
        const char *name;
        std::string block;
        std::vector<std::string> datagrams;
        bool whole;
    };
    const Case cases[] = {
        {"packed", entry(3, "abc") + entry(2, "de"), {"abc", "de"}, true},
        {"padding between", entry(3, "abc") + entry(-9, "xxxxx") + entry(1, "f"), {"abc", "f"}, true},
        {"bare padding, empty datagram", entry(-4, "") + entry(2, "gh") + entry(0, ""), {"gh", ""}, true},
        {"padding first", entry(-6, "zz") + entry(1, "i"), {"i"}, true},
        {"padding last", entry(1, "i") + entry(-6, "zz"), {"i"}, true},
        {"datagram past the end", entry(3, "abc") + entry(9, "de"), {"abc"}, false},
        {"padding past the end", entry(1, "a") + entry(-9, "xx"), {"a"}, false},
        {"padding shorter than its header", entry(1, "a") + entry(-2, "xx"), {"a"}, false},
        {"most negative", entry(1, "a") + entry(INT32_MIN, "xx"), {"a"}, false},
        {"cut header", entry(1, "a") + std::string("\x01\x00", 2), {"a"}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        bool whole = ForEachUdpDatagram(c.block.data(), (int)c.block.size(),
                                        [&](const char *d, int n) { got.emplace_back(d, d + n); });
        EXPECT_EQ(c.whole, whole) << c.name;
        EXPECT_EQ(c.datagrams, got) << c.name;
    }
}

// Datagrams waiting in the socket are taken many to a call, and a short
// batch ends the socket's turn without a further read to see it empty.
TEST(UdpRecv, WaitingDatagramsAreReadManyToACall)
{
    Sink sink;
    Sender cam;
    const int kCount = 160;
    for (int i = 0; i < kCount; ++i)
        cam.send(sink.port(), rtp((uint16_t)i, 4, std::string(1388, 'p')));
    UdpRecvManager mgr(1000);
    ASSERT_EQ(mgr.RegisterRecvInfo(1001, sink.channel, "dev", "s", 4), 0);
    ASSERT_EQ(mgr.Init(), 0);
    ASSERT_TRUE(wait_until([&] { return sink.count() == (size_t)kCount; }, 3s)) << sink.count();
    // One read per datagram (and one more to find the socket empty) before.
    EXPECT_LE(mgr.GetReadCalls(), (uint64_t)kCount / 8) << mgr.GetReadCalls();
    auto recs = sink.records();
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(seq_of(recs[(size_t)i]), i);
    EXPECT_FALSE(sink.damaged());
}

// Listening media connectors with real sockets on a real epoll engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tolm_connector.h"

namespace {

using namespace std::chrono;

struct Report : CTolmConnectorHandler {
    void connect_cb(int32_t r, int32_t f, int32_t f2) override
    {
        ++count;
        result = r;
        fd = f;
        fd2 = f2;
    }
    ~Report() override
    {
        if (fd > 0)
            close(fd);
        if (fd2 > 0)
            close(fd2);
    }
    int count = 0;
    int result = 0;
    int fd = -1;
    int fd2 = -1;
};

// An even port and its odd partner (the RTCP port), both free for UDP and
// TCP (the TCP cases use the same number) and claimed against the other
// tests of the machine, below the kernel's ephemeral range so that no
// passing connection takes them: a port whose partner is held by someone
// else fails the cases that bind the partner.
uint16_t free_even_port()
{
    const int base = qorv::test::free_port_range(2, 2);
    return base > 0 ? (uint16_t)base : 0;
}

struct Peer {
    Peer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    ~Peer() { close(fd); }
    void send(uint16_t port, const std::string &b)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    int fd;
};

// An RTP datagram of a camera (payload type 96) whose payload starts an
// MPEG-PS pack, as every frame of a camera's stream does.
std::string rtp(uint32_t ssrc, size_t len = 40)
{
    std::string p(len, 'p');
    p[0] = (char)0x80;
    if (len >= 12) {
        p[1] = 96;
        p[8] = (char)(ssrc >> 24);
        p[9] = (char)(ssrc >> 16);
        p[10] = (char)(ssrc >> 8);
        p[11] = (char)ssrc;
    }
    if (len >= 16) {
        p[12] = 0;
        p[13] = 0;
        p[14] = 1;
        p[15] = (char)0xBA;
    }
    return p;
}

// An RTP datagram from the middle of a frame: RTP, but no start of a stream.
std::string rtp_mid(uint32_t ssrc, size_t len = 40)
{
    std::string p = rtp(ssrc, len);
    if (len >= 16) p[14] = 7;
    return p;
}

// Random bytes (a sender spraying the media ports).
std::string garbage(uint32_t &x, size_t len)
{
    std::string p(len, 0);
    for (char &c : p) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    return p;
}

void pump(EpollEngine &engine, int ms = 100)
{
    auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end)
        engine.epoll_wait_with_timeout(10);
}

// The kernel stamps received datagrams only once some socket has asked for
// stamps, and switches that on a moment after the first one asks; until then
// a datagram gets the time it is read.  A test that tells datagrams from
// before a start by their stamps keeps one stamping socket open and waits
// until a datagram comes back stamped with its arrival, not its reading.
class KernelStamping {
public:
    KernelStamping()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(m_addr);
        getsockname(m_fd, (sockaddr *)&m_addr, &len);
    }
    ~KernelStamping() { ::close(m_fd); }
    bool wait_live(int timeout_ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            sendto(m_fd, "x", 1, 0, (sockaddr *)&m_addr, sizeof(m_addr));
            usleep(5000);
            timeval sent_by{};
            gettimeofday(&sent_by, nullptr);
            char buf[8];
            char ctl[CMSG_SPACE(sizeof(timeval))];
            iovec v{buf, sizeof(buf)};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof(ctl);
            if (recvmsg(m_fd, &m, 0) < 0) continue;
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
                timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof(tv));
                const int64_t stamp = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
                const int64_t before_read = int64_t(sent_by.tv_sec) * 1000000 + sent_by.tv_usec;
                if (stamp < before_read) return true;  // stamped on arrival
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
};

class ConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_stamping = new KernelStamping(); }
    static void TearDownTestSuite()
    {
        delete s_stamping;
        s_stamping = nullptr;
    }
    static KernelStamping *s_stamping;

    void SetUp() override
    {
        ASSERT_TRUE(s_stamping->wait_live(5000)) << "the kernel does not stamp received datagrams";
        ASSERT_EQ(engine.epoll_engine_create(16), 0);
        port = free_even_port();
        ASSERT_NE(port, 0);
    }
    EpollEngine engine;
    uint16_t port = 0;
    GbCkeckInfo check;
    Report report;
};

KernelStamping *ConnectorTest::s_stamping = nullptr;

TEST_F(ConnectorTest, WithoutSsrcCheckFirstDatagramAfterTheStartWins)
{
    TolmConnector c(1, "udp", 0, &check, false);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    Peer cam;
    Peer other;
    // Before the stream's start the port takes nobody.
    other.send(port, rtp(0xabc));
    pump(engine, 50);
    EXPECT_EQ(report.count, 0);
    EXPECT_EQ(c.peer_count(), 0u);
    check.startCheck = true;
    cam.send(port, rtp(0xabc));
    pump(engine);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, 1);
    EXPECT_GT(report.fd, 0);
    EXPECT_GT(report.fd2, 0);  // RTCP socket on port + 1
    EXPECT_EQ(c.get_conn_fd(), -1);
    int len = 0, type = -1;
    const char *cache = c.get_udp_cache(len, type);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(len, 44);
    int32_t n = 0;
    memcpy(&n, cache, 4);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(std::string(cache + 4, 40), rtp(0xabc));
    // The handed-over socket is connected to the camera only.
    other.send(port, "stranger");
    cam.send(port, "camera");
    char buf[64];
    usleep(50000);
    ssize_t got = recv(report.fd, buf, sizeof(buf), MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "camera");
}

TEST_F(ConnectorTest, WaitsForStartCheckThenMatchesTheExpectedSsrc)
{
    check.ssrc = 0x2222;
    TolmConnector c(1, "udp", 0, &check, true);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    Peer a;
    Peer b;
    a.send(port, rtp(0x1111));
    pump(engine, 50);
    b.send(port, rtp(0x2222));
    pump(engine, 50);
    EXPECT_EQ(report.count, 0);
    EXPECT_EQ(c.peer_count(), 0u) << "nothing is kept before the start";
    EXPECT_EQ(c.dropped_count(), 2u);
    check.startCheck = true;
    a.send(port, rtp(0x1111));  // wrong SSRC: keeps listening
    pump(engine, 50);
    EXPECT_EQ(report.count, 0);
    b.send(port, rtp(0x2222, 30));
    pump(engine, 50);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, 1);
    int len = 0, type = -1;
    c.get_udp_cache(len, type);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(len, 34);  // b's datagram after the start
}

// The first datagram after the start: what makes its sender the camera.
TEST_F(ConnectorTest, FirstDatagramAfterTheStartWinsOnlyAsRtpOfTheStream)
{
    uint32_t x = 99;
    struct Case {
        const char *name;
        bool check_ssrc;
        uint32_t expected;
        std::string datagram;
        bool wins;
    };
    const Case cases[] = {
        {"answer-0-ps-start", true, 0, rtp(0x9999), true},
        {"answer-0-mid-frame", true, 0, rtp_mid(0x9999), false},
        {"answer-0-garbage", true, 0, garbage(x, 600), false},
        {"answer-0-short", true, 0, std::string(11, 'x'), false},
        {"known-ssrc-mid-frame", true, 0x5555, rtp_mid(0x5555), true},
        {"known-ssrc-wrong", true, 0x5555, rtp(0x9999), false},
        {"known-ssrc-short", true, 0x5555, std::string("\x80\x60\0\1\0\0\0\1\0\x55", 10), false},
        {"check-off-ps-start", false, 0x5555, rtp(0x9999), true},
        {"check-off-mid-frame", false, 0x5555, rtp_mid(0x5555), false},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        uint16_t p = free_even_port();
        GbCkeckInfo info;
        info.ssrc = cs.expected;
        info.startCheck = true;
        Report r;
        TolmConnector c(1, "udp", 0, &info, cs.check_ssrc);
        ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", p, &r, 0), 0);
        Peer cam;
        cam.send(p, cs.datagram);
        pump(engine, 80);
        EXPECT_EQ(r.count, cs.wins ? 1 : 0);
        if (cs.wins) {
            EXPECT_EQ(r.result, 1);
        }
    }
}

TEST_F(ConnectorTest, CloseFlagFailsTheNextDatagram)
{
    check.close = true;
    TolmConnector c(1, "udp", 0, &check, true);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    Peer cam;
    cam.send(port, rtp(1));
    pump(engine);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, -1);
    EXPECT_EQ(report.fd, -1);
    EXPECT_EQ(c.get_conn_fd(), -1);
}

TEST_F(ConnectorTest, TakenRtcpPortStillHandsOver)
{
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port + 1);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    check.startCheck = true;
    TolmConnector c(1, "udp", 0, &check, false);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    Peer cam;
    cam.send(port, rtp(1));
    pump(engine);
    EXPECT_EQ(report.result, 1);
    EXPECT_EQ(report.fd2, -1);
    close(blocker);
}

// Senders of plausible RTP (mid-frame, no stream start) cost no memory
// however many there are, and the camera still gets through with its
// stream's start.
TEST_F(ConnectorTest, SpoofedSendersAreNotKeptAndCannotCrowdTheCameraOut)
{
    check.startCheck = true;
    TolmConnector c(1, "udp", 0, &check, true);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    std::vector<std::unique_ptr<Peer>> spoofers;
    for (int i = 0; i < 20; ++i) {
        spoofers.push_back(std::make_unique<Peer>());
        for (int k = 0; k < 5; ++k) spoofers.back()->send(port, rtp_mid((uint32_t)i, 200));
    }
    for (int i = 0; i < 200 && c.dropped_count() < 100u; ++i) engine.epoll_wait_with_timeout(10);
    EXPECT_EQ(c.peer_count(), 0u);
    EXPECT_EQ(c.dropped_count(), 100u);
    EXPECT_EQ(report.count, 0);
    Peer cam;
    cam.send(port, rtp(0x4242));
    pump(engine, 50);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, 1);
    int len = 0, type = -1;
    const char *cache = c.get_udp_cache(len, type);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(len, 44);
    EXPECT_EQ(std::string(cache + 4, 40), rtp(0x4242)) << "the cache is the camera's";
}

TEST_F(ConnectorTest, BindFailureAndTimeout)
{
    TolmConnector first(1, "udp", 0, &check, true);
    ASSERT_EQ(first.udp_listen(&engine, "127.0.0.1", port, &report, 5000), 0);
    TolmConnector second(1, "udp", 0, &check, true);
    EXPECT_EQ(second.udp_listen(&engine, "127.0.0.1", port, &report, 0), -2);
    EXPECT_FALSE(first.checkout_connector_timeout(15000));
    EXPECT_TRUE(first.checkout_connector_timeout(15001));
    // The worker fails a timed-out connector with the error event.
    first.on_event_poll(TOLM_EPOLL_ERROR, &first);
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.result, -1);
}

TEST_F(ConnectorTest, TcpAcceptHandsOverAndEmptyWakeFails)
{
    TolmConnector c(1, "tcp", 0, &check, true);
    ASSERT_EQ(c.tcp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    pump(engine);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, 1);
    EXPECT_GT(report.fd, 0);
    EXPECT_EQ(report.fd2, -1);
    ASSERT_EQ(send(cli, "ps", 2, 0), 2);
    char buf[4];
    usleep(20000);
    EXPECT_EQ(recv(report.fd, buf, sizeof(buf), MSG_DONTWAIT), 2);
    close(cli);

    uint16_t p2 = free_even_port();
    Report r2;
    TolmConnector idle(1, "tcp", 0, &check, true);
    ASSERT_EQ(idle.tcp_listen(&engine, "127.0.0.1", p2, &r2, 0), 0);
    idle.on_event_poll(TOLM_EPOLL_READ, &idle);  // woken with nothing pending
    EXPECT_EQ(r2.count, 1);
    EXPECT_EQ(r2.result, -1);
}

TEST_F(ConnectorTest, ClientConnectorReportsEstablishedAndRefusedConnections)
{
    // TCP to a listening camera.
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    {
        TolmClientConnector c(1, "tcp");
        ASSERT_EQ(c.tcp_connect(&engine, "127.0.0.1", port, "127.0.0.1", 0, &report, 0), 0);
        pump(engine);
        EXPECT_EQ(report.count, 1);
        EXPECT_EQ(report.result, 1);
        EXPECT_GT(report.fd, 0);
        EXPECT_EQ(c.get_conn_fd(), -1);
    }
    close(srv);

    // TCP to a port where nobody listens: refused.
    Report refused;
    TolmClientConnector r(1, "tcp");
    ASSERT_EQ(r.tcp_connect(&engine, "127.0.0.1", port, "127.0.0.1", 0, &refused, 0), 0);
    pump(engine);
    EXPECT_EQ(refused.count, 1);
    EXPECT_EQ(refused.result, -1);

    // UDP from a chosen local port; a busy local port is -2.
    uint16_t local = free_even_port();
    Report udp;
    TolmClientConnector u(1, "udp");
    ASSERT_EQ(u.udp_connect(&engine, "127.0.0.1", port, "127.0.0.1", local, &udp, 0), 0);
    pump(engine);
    EXPECT_EQ(udp.count, 1);
    EXPECT_EQ(udp.result, 1);
    TolmClientConnector busy(1, "udp");
    Report unused;
    EXPECT_EQ(busy.udp_connect(&engine, "127.0.0.1", port, "127.0.0.1", local, &unused, 0), -2);
    EXPECT_FALSE(u.checkout_connector_timeout(10000));
    EXPECT_TRUE(u.checkout_connector_timeout(10001));
}

}  // namespace

// A sender spraying the port before and after the stream's start never
// becomes the camera, whatever the answer says; the camera does, also one
// whose answer names no SSRC and that started sending before the answer
// reached us (its early datagrams are dropped, its next stream start wins).
TEST_F(ConnectorTest, SprayersNeverBecomeTheCameraTheCameraAlwaysDoes)
{
    struct Case {
        const char *name;
        bool check_ssrc;
        uint32_t answer;    // SSRC of the device's answer
        bool rtp_sprayer;   // the sprayer sends RTP mid-frame datagrams (else random bytes)
        bool camera_early;  // the camera sent before the start as well
    } cases[] = {
        {"answer-0-garbage", true, 0, false, false},
        {"answer-0-rtp", true, 0, true, false},
        {"answer-0-early-camera", true, 0, false, true},
        {"check-off-garbage", false, 0x1234, false, true},
        {"known-ssrc-rtp", true, 0x1234, true, true},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        uint16_t p = free_even_port();
        GbCkeckInfo info;
        Report r;
        TolmConnector c(1, "udp", 0, &info, cs.check_ssrc);
        ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", p, &r, 0), 0);
        Peer sprayer;
        Peer cam;
        uint32_t x = 7;
        auto spray = [&](int n) {
            for (int i = 0; i < n; ++i)
            {
                size_t n = 16 + x % 1000;
                sprayer.send(p, cs.rtp_sprayer ? rtp_mid(0x9999, 200) : garbage(x, n));
            }
        };
        spray(200);
        if (cs.camera_early)
            for (int i = 0; i < 5; ++i) cam.send(p, rtp(0x1234, 48));
        pump(engine, 30);
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(c.peer_count(), 0u) << "nothing is kept before the start";
        info.ssrc = cs.answer;
        info.startCheck = true;
        spray(200);
        pump(engine, 50);
        EXPECT_EQ(r.count, 0) << "the sprayer took the port";
        cam.send(p, rtp(0x1234, 48));
        pump(engine, 50);
        ASSERT_EQ(r.count, 1);
        ASSERT_EQ(r.result, 1);
        int len = 0, type = -1;
        const char *cache = c.get_udp_cache(len, type);
        EXPECT_EQ(type, 1);
        ASSERT_EQ(len, 52);
        EXPECT_EQ(std::string(cache + 4, 48), rtp(0x1234, 48)) << "the cache is the camera's";
        sprayer.send(p, "sprayer");
        cam.send(p, "camera");
        char buf[64];
        usleep(50000);
        ssize_t got = recv(r.fd, buf, sizeof(buf), MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "camera");
    }
}

// Datagrams that arrived before the start but are read only after it (the
// worker was busy) still count as sent before the start.
TEST_F(ConnectorTest, DatagramsQueuedBeforeTheStartAreDroppedWhenReadAfterIt)
{
    TolmConnector c(1, "udp", 0, &check, true);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    Peer sprayer;
    for (int i = 0; i < 20; ++i) sprayer.send(port, rtp(0x9999));  // plausible stream starts, unread
    usleep(20000);
    check.mark_start();
    pump(engine, 50);
    EXPECT_EQ(report.count, 0) << "a datagram from before the start took the port";
    EXPECT_EQ(c.dropped_count(), 20u);
    Peer cam;
    cam.send(port, rtp(0x1234));
    pump(engine, 50);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.result, 1);
}

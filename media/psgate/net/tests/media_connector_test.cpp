// Listening media connectors with real sockets on a real epoll engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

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

// An even port whose odd partner was free a moment ago.
uint16_t free_even_port()
{
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        uint16_t port = ntohs(a.sin_port);
        close(fd);
        if (port % 2 != 0 || port >= 65534)
            continue;
        // The TCP cases use the same number: it must be free for TCP too
        // (another test's connection may hold it on a loaded machine).
        int t = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        a.sin_port = htons(port);
        bool tcp_free = bind(t, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(t);
        if (tcp_free)
            return port;
    }
    return 0;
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

std::string rtp(uint32_t ssrc, size_t len = 40)
{
    std::string p(len, 'p');
    p[0] = (char)0x80;
    if (len >= 12) {
        p[8] = (char)(ssrc >> 24);
        p[9] = (char)(ssrc >> 16);
        p[10] = (char)(ssrc >> 8);
        p[11] = (char)ssrc;
    }
    return p;
}

void pump(EpollEngine &engine, int ms = 100)
{
    auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end)
        engine.epoll_wait_with_timeout(10);
}

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine.epoll_engine_create(16), 0);
        port = free_even_port();
        ASSERT_NE(port, 0);
    }
    EpollEngine engine;
    uint16_t port = 0;
    GbCkeckInfo check;
    Report report;
};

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
    EXPECT_EQ(c.early_sender_count(), 2u);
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

TEST_F(ConnectorTest, ExpectedSsrcZeroAndShortFirstDatagramAcceptAnySender)
{
    struct Case {
        uint32_t expected;
        size_t len;
    };
    const Case cases[] = {{0, 40}, {0x5555, 11}};
    for (const Case &cs : cases) {
        uint16_t p = free_even_port();
        GbCkeckInfo info;
        info.ssrc = cs.expected;
        info.startCheck = true;
        Report r;
        TolmConnector c(1, "udp", 0, &info, true);
        ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", p, &r, 0), 0);
        Peer cam;
        cam.send(p, rtp(0x9999, cs.len));
        pump(engine, 80);
        EXPECT_EQ(r.count, 1) << cs.expected;
        EXPECT_EQ(r.result, 1) << cs.expected;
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

TEST_F(ConnectorTest, SpoofedSendersAreCapped)
{
    check.startCheck = true;
    check.ssrc = 0x7777;  // none of them carries it
    TolmConnector c(1, "udp", 0, &check, true);
    ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", port, &report, 0), 0);
    for (int i = 0; i < CONNECTOR_MAX_PEERS + 5; ++i) {
        Peer p;
        p.send(port, rtp((uint32_t)i));
        pump(engine, 15);
    }
    EXPECT_EQ(c.peer_count(), (size_t)CONNECTOR_MAX_PEERS);
    EXPECT_EQ(report.count, 0);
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

// Senders that sprayed the port before the stream's start: with an answer
// that names no SSRC (or with the check off) none of them ever becomes the
// camera, however much they send afterwards, and the camera that comes
// later wins; a known SSRC lets an early sender that carries it through.
TEST_F(ConnectorTest, SendersBeforeTheStartNeverBecomeTheCamera)
{
    struct Case {
        const char *name;
        bool check_ssrc;
        uint32_t answer;     // SSRC of the device's answer
        uint32_t early;      // SSRC the early sender carries
        bool early_wins;
    } cases[] = {
        {"answer-0", true, 0, 0x1234, false},
        {"check-off", false, 0x1234, 0x1234, false},
        {"known-ssrc-early-camera", true, 0x1234, 0x1234, true},
        {"known-ssrc-wrong", true, 0x1234, 0x9999, false},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        uint16_t p = free_even_port();
        GbCkeckInfo info;
        Report r;
        TolmConnector c(1, "udp", 0, &info, cs.check_ssrc);
        ASSERT_EQ(c.udp_listen(&engine, "127.0.0.1", p, &r, 0), 0);
        Peer sprayer;
        for (int i = 0; i < 200; ++i) sprayer.send(p, rtp(cs.early));
        pump(engine, 30);
        info.ssrc = cs.answer;
        info.startCheck = true;
        for (int i = 0; i < 5; ++i) sprayer.send(p, rtp(cs.early, 60));
        pump(engine, 50);
        if (cs.early_wins) {
            EXPECT_EQ(r.count, 1);
            EXPECT_EQ(r.result, 1);
            continue;
        }
        EXPECT_EQ(r.count, 0);
        Peer cam;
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

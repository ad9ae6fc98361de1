// The held-port keeper against a real redis-server and real UDP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "gb_udp_conn_close_mgr.h"
#include "port_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using qorv::test::RedisServer;

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// A UDP socket on 127.0.0.1 with an even port (the keeper holds RTP ports).
int bind_even_udp(uint16_t &port)
{
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            continue;
        }
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        if (port % 2 == 0 && port < 65534)
            return fd;
        close(fd);
    }
    return -1;
}

bool port_bindable(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The camera: a UDP socket bound to its own port, sending to the media port.
class Camera {
public:
    Camera()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Camera()
    {
        stop();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    void send_to(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        char rtp[32] = {(char)0x80, 96};
        sendto(m_fd, rtp, sizeof(rtp), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    // Sends every 200 ms until stop().
    void start(uint16_t port)
    {
        m_run = true;
        m_thread = std::thread([this, port] {
            while (m_run) {
                send_to(port);
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    void stop()
    {
        m_run = false;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_run{false};
    std::thread m_thread;
};

UdpConnInfo *make_info(int fd, uint16_t port, const std::string &stream, uint16_t peer_port)
{
    auto *info = new UdpConnInfo();
    info->fd = fd;
    info->localPort = port;
    info->localIp = "127.0.0.1";
    info->streamName = stream;
    info->streamUuid = stream + "-uuid";
    info->peerIp = "127.0.0.1";
    info->peerPort = peer_port;
    info->closeTime = info->lastRecvTime = static_cast<uint32_t>(time(nullptr));
    return info;
}

class HeldPortsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(redis.start(), 0); }

    GBUdpConnCloseSettings settings(PortManager *pool, bool with_redis = true)
    {
        GBUdpConnCloseSettings s;
        if (with_redis) {
            s.redisHost = redis.host();
            s.redisPort = static_cast<uint16_t>(redis.port());
        }
        s.tolmLanIp = "10.0.0.2";
        s.tolmListenPort = 7261;
        s.hostMac = "02:00:00:00:00:01";
        s.silenceSeconds = 2;
        s.checkIntervalMs = 200;
        s.portPool = pool;
        return s;
    }

    // The settings with the keeper's clock on `now_s`, which the test moves
    // and follows with a pass of its own (CheckAll). The keeper's own passes
    // are an hour apart so that only the test's run: one of them could read a
    // datagram the test waits to see queued, and a pass in phase with the
    // camera's sends would do so every time.
    GBUdpConnCloseSettings clocked(PortManager *pool)
    {
        GBUdpConnCloseSettings s = settings(pool);
        s.clock = [this] { return now_s.load(); };
        s.checkIntervalMs = 3600 * 1000;
        return s;
    }

    bool in_set(const std::string &key, const std::string &member)
    {
        return redis.command({"SISMEMBER", key, member}).integer == 1;
    }

    RedisServer redis;
    std::atomic<uint32_t> now_s{1700000000};
};

// Waits until a datagram is queued on `fd` (it stays queued).
bool datagram_queued(int fd)
{
    char b;
    return wait_until([&] { return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; }, 10s);
}

TEST_F(HeldPortsTest, KeyNamesTheInstance)
{
    PortManager pool(30000, 30010);
    GBUdpConnCloseMgr keeper;
    EXPECT_EQ(keeper.Init(settings(&pool)), 0);
    EXPECT_TRUE(keeper.IsRedisOk());
    EXPECT_EQ(keeper.GetUsedPortSetKey(), "PAAS_PSGATE_USED_PORT_SET:10.0.0.2:7261:02:00:00:00:00:01");
}

TEST_F(HeldPortsTest, SilentHeldSocketIsClosedAndItsPortReturned)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    ASSERT_EQ(pool.borrow_tcp_port(), port);  // the stream holds it
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(clocked(&pool)), 0);

    UdpConnInfo *info = make_info(fd, port, "s1", 15060);
    std::string member = info->member();
    EXPECT_EQ(member, std::to_string(port) + ":s1:s1-uuid:127.0.0.1:15060:127.0.0.1");
    keeper.Add(info);
    keeper.Add(make_info(fd, port, "s1", 15060));  // same uuid, port and fd: not added
    EXPECT_EQ(keeper.Size(), 1u);
    const std::string key = keeper.GetUsedPortSetKey();
    keeper.CheckAll();
    EXPECT_TRUE(in_set(key, member));

    // A watched socket is not timed out, however long it is silent.
    now_s += 3600;
    keeper.CheckAll();
    EXPECT_EQ(keeper.Size(), 1u);
    EXPECT_TRUE(keeper.IsPortUsed(port));

    // The connection closes: the keeper now owns the socket.
    EXPECT_TRUE(keeper.SetStartCheck(fd, port, 1));
    EXPECT_FALSE(keeper.SetStartCheck(fd, port + 2, 1));
    now_s += 2;  // the silence limit itself
    keeper.CheckAll();
    EXPECT_EQ(keeper.Size(), 1u) << "closed before the silence limit";
    EXPECT_FALSE(port_bindable(port));
    now_s += 1;  // past it
    keeper.CheckAll();
    EXPECT_EQ(keeper.Size(), 0u);
    EXPECT_FALSE(keeper.IsPortUsed(port));
    EXPECT_TRUE(wait_until([&] { return !in_set(key, member); }, 2s));
    EXPECT_TRUE(wait_until([&] { return pool.get_port_num() == 1; }, 2s));
    EXPECT_TRUE(port_bindable(port)) << "socket not closed";
    EXPECT_EQ(pool.borrow_tcp_port(), port);
}

// Only the stream's own camera keeps a held socket: a stranger spraying the
// port cannot keep it out of the pool.
TEST_F(HeldPortsTest, AStrangerSprayingAHeldPortDoesNotKeepItHeld)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    ASSERT_EQ(pool.borrow_tcp_port(), port);
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(settings(&pool)), 0);
    Camera cam;
    Camera stranger;
    keeper.Add(make_info(fd, port, "s-spray", cam.port()));
    ASSERT_TRUE(keeper.SetStartCheck(fd, port, 1));
    stranger.start(port);
    EXPECT_TRUE(wait_until([&] { return keeper.Size() == 0; }, 10s)) << "the stranger kept the port held";
    EXPECT_GT(keeper.DroppedCount(), 0u);
    stranger.stop();
    EXPECT_TRUE(wait_until([&] { return pool.get_port_num() == 1; }, 3s)) << "the port went back to the pool";
}

TEST_F(HeldPortsTest, FedHeldSocketStaysHeldUntilTheCameraStops)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    ASSERT_EQ(pool.borrow_tcp_port(), port);
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(clocked(&pool)), 0);
    Camera camera;
    keeper.Add(make_info(fd, port, "s2", camera.port()));
    ASSERT_TRUE(keeper.SetStartCheck(fd, port, 1));
    camera.start(port);
    // Five seconds on the keeper's clock, more than twice the silence
    // limit, with the camera's datagrams read at every second.
    for (int second = 0; second < 5; ++second) {
        ASSERT_TRUE(datagram_queued(fd));
        now_s += 1;
        keeper.CheckAll();
    }
    EXPECT_EQ(keeper.Size(), 1u);
    EXPECT_TRUE(keeper.IsPortUsed(port));
    // The pool skips the held port.
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, &keeper), 0);
    camera.stop();
    keeper.CheckAll();  // what the camera sent last
    now_s += 3;
    keeper.CheckAll();
    EXPECT_EQ(keeper.Size(), 0u);
    EXPECT_TRUE(wait_until([&] { return pool.get_port_num() == 1; }, 2s));
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, &keeper), port);
}

TEST_F(HeldPortsTest, NewSessionTakesOverOnlyAfterTheLimitWhileTheCameraSends)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(settings(&pool)), 0);
    Camera camera;
    Camera stranger;
    keeper.Add(make_info(fd, port, "s3", camera.port()));
    ASSERT_TRUE(keeper.SetStartCheck(fd, port, 1));
    camera.start(port);
    UdpConnInfo got;
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(keeper.GetUdpConnInfo("s3", got)) << "closed less than the limit ago";
    EXPECT_FALSE(keeper.GetUdpConnInfo("other", got));
    ASSERT_TRUE(wait_until([&] { return keeper.GetUdpConnInfo("s3", got); }, 5s));
    EXPECT_EQ(got.fd, fd);
    EXPECT_EQ(got.localPort, port);
    EXPECT_EQ(got.streamUuid, "s3-uuid");
    EXPECT_EQ(got.startCheck, 0);
    EXPECT_EQ(got.peerConnected, 1);
    // Taken over: no longer drained or timed out, even after the camera stops.
    camera.stop();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(keeper.Size(), 1u);
    // The socket was connected to the camera: other senders no longer reach it.
    char buf[64];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }  // what the camera sent after the take-over
    stranger.send_to(port);
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), 0);
    camera.send_to(port);
    EXPECT_TRUE(wait_until([&] { return recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0; }, 1s));
}

TEST_F(HeldPortsTest, RestartHonoursTheHeldPorts)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    std::string key;
    std::string member;
    {
        PortManager pool(port, port + 2);
        auto first = std::make_unique<GBUdpConnCloseMgr>();
        ASSERT_EQ(first->Init(settings(&pool)), 0);
        UdpConnInfo *info = make_info(fd, port, "s4", 15060);
        member = info->member();
        first->Add(info);
        key = first->GetUsedPortSetKey();
        ASSERT_TRUE(wait_until([&] { return in_set(key, member); }, 3s));
        first.reset();  // the process ends: sockets close, the set stays
    }
    EXPECT_TRUE(in_set(key, member));
    ASSERT_TRUE(port_bindable(port));

    PortManager pool(port, port + 2);
    GBUdpConnCloseMgr second;
    ASSERT_EQ(second.Init(settings(&pool)), 0);
    EXPECT_EQ(second.Size(), 1u);
    EXPECT_TRUE(second.IsPortUsed(port));
    EXPECT_FALSE(port_bindable(port)) << "held port not reopened";
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, &second), 0) << "held port handed out";
    // Restored entries are held: silence closes them and frees the port.
    EXPECT_TRUE(wait_until([&] { return second.Size() == 0; }, 6s));
    EXPECT_TRUE(wait_until([&] { return !in_set(key, member); }, 2s));
    EXPECT_TRUE(wait_until([&] { return pool.get_port_num() == 1; }, 2s));
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, &second), port);
}

TEST_F(HeldPortsTest, RestoreJudgesEachMember)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    close(fd);  // free again, for the keeper to bind
    const std::string key = "PAAS_PSGATE_USED_PORT_SET:10.0.0.2:7261:02:00:00:00:00:01";
    const std::string p = std::to_string(port);
    struct Case {
        std::string member;
        bool stays;
    };
    const Case cases[] = {
        {p + ":s1:u1:10.1.1.5:15060:127.0.0.1", true},  // restored
        {"0:s1:u1:10.1.1.5:15060:127.0.0.1", false},    // local port 0: removed
        {p + ":s1:u1:10.1.1.5:0:127.0.0.1", false},     // peer port 0: removed
        {"s1:u1", true},                                // too few fields: left
        {"x1:s1:u1:10.1.1.5:15060:127.0.0.1", true},    // port not a number: left
        {p + ":s1:u1:10.1.1.5:15060:", true},           // no local address: left
        {"30010:s1:u1:10.1.1.5:15060:192.0.2.1", true}, // cannot bind: left for the next start
    };
    for (const Case &c : cases)
        ASSERT_EQ(redis.command({"SADD", key, c.member}).integer, 1);

    PortManager pool(30000, 30002);
    GBUdpConnCloseSettings s = settings(&pool);
    s.silenceSeconds = 30;
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(s), 0);
    EXPECT_EQ(keeper.Size(), 1u);
    EXPECT_TRUE(keeper.IsPortUsed(port));
    EXPECT_FALSE(port_bindable(port));
    for (const Case &c : cases)
        EXPECT_EQ(in_set(key, c.member), c.stays) << c.member;
}

TEST_F(HeldPortsTest, WithoutRedisSilenceStillCloses)
{
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    ASSERT_EQ(pool.borrow_tcp_port(), port);
    GBUdpConnCloseMgr keeper;
    EXPECT_EQ(keeper.Init(settings(&pool, false)), 0);
    EXPECT_FALSE(keeper.IsRedisOk());
    keeper.Add(make_info(fd, port, "s5", 15060));
    ASSERT_TRUE(keeper.SetStartCheck(fd, port, 1));
    EXPECT_TRUE(wait_until([&] { return keeper.Size() == 0; }, 6s));
    EXPECT_TRUE(wait_until([&] { return pool.get_port_num() == 1; }, 2s));
    EXPECT_TRUE(port_bindable(port));
}

}  // namespace

// The stream uuid of an entry is the session's link key, which may be the
// play token itself: no line of the keeper or of its Redis calls holds it,
// while the set keeps the whole member.
TEST_F(HeldPortsTest, NoLogLineHoldsTheStreamUuid)
{
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.cGxheS10b2tlbi1zdGlsbC12YWxpZA.c2lnbmF0dXJl";
    uint16_t port = 0;
    int fd = bind_even_udp(port);
    ASSERT_GT(fd, 0);
    PortManager pool(port, port + 2);
    ASSERT_EQ(pool.borrow_tcp_port(), port);
    qorv::test::LogCapture log;
    GBUdpConnCloseMgr keeper;
    ASSERT_EQ(keeper.Init(settings(&pool)), 0);
    UdpConnInfo *info = make_info(fd, port, "34020000001320000001_1_" + token, 15060);
    info->streamUuid = token;
    std::string member = info->member();
    keeper.Add(info);
    const std::string key = keeper.GetUsedPortSetKey();
    keeper.CheckAll();
    EXPECT_TRUE(in_set(key, member));
    UdpConnInfo taken;
    EXPECT_FALSE(keeper.GetUdpConnInfo("nothing", taken));
    EXPECT_TRUE(keeper.IsPortUsed(port));
    EXPECT_TRUE(keeper.SetStartCheck(fd, port, 1));
    EXPECT_TRUE(wait_until([&] { return !in_set(key, member); }, 6s));
    // The keeper logs its removal after Redis has answered it.
    EXPECT_TRUE(wait_until([&] { return log.text().find("REDIS_SREM|") != std::string::npos; }, 6s));
    std::string text = log.text();
    EXPECT_NE(text.find("REDIS_SADD|"), std::string::npos);
    EXPECT_NE(text.find("GBUdpConnCloseMgr::add,streamUuid:" + token.substr(0, 8) + "..."), std::string::npos);
    EXPECT_EQ(text.find(token.substr(8, 16)), std::string::npos) << text;
}

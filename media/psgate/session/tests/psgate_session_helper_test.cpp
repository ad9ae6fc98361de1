// The media-port helpers of one stream start: the order of the listening
// helpers, a start that cannot bind, and the one device connection that the
// reports of a start yield.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "config/tolm_config.h"
#include "session_test_util.h"
#include "tests/support/test_env.h"

using pstest::FakeDeviceConn;
using psgate::TolmConnectionHelperManager;

namespace {

int bound_socket(int type, const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// An even port free for UDP and TCP on both test addresses.
uint16_t free_even_port()
{
    for (int i = 0; i < 200; ++i) {
        // The kernel hands out odd ports for bind(0); try the even neighbour.
        int p = qorv::test::free_tcp_port() & ~1;
        if (p <= 1024 || p > 65000) continue;
        bool ok = true;
        for (const char *ip : {"127.0.0.1", "127.0.0.2"})
            for (int t : {SOCK_DGRAM, SOCK_STREAM}) {
                int fd = bound_socket(t, ip, (uint16_t)p);
                if (fd < 0) ok = false;
                else close(fd);
            }
        if (ok) return (uint16_t)p;
    }
    return 0;
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.maker = FakeDeviceConn::maker;
        server.set_transport_host(&host);
        worker = std::make_unique<pstest::TestWorker>(3000);
        ASSERT_EQ(worker->init(), 0);
        ident = {"CAM_1_00", "CAM", 1, 0, "sess-1", "live", PlayMode::live};
        check = std::make_shared<GbCkeckInfo>();
    }
    void TearDown() override { worker.reset(); }
    std::unique_ptr<pstest::TestWorker> worker;
    psgate::StreamIdentity ident;
    std::shared_ptr<GbCkeckInfo> check;
    pstest::TestHost host;
    TolmConfig config;
    ::TolmServer server{config};
};

}  // namespace

TEST_F(HelperTest, TwoAddressesMakeFourHelpersInOrder)
{
    uint16_t port = free_even_port();
    ASSERT_NE(port, 0);
    auto *mgr = new TolmConnectionHelperManager(1, ident, 0, check, &server);
    ASSERT_EQ(mgr->start_listen(worker.get(), "127.0.0.1,127.0.0.2", port), 0);
    std::vector<std::string> order;
    for (auto *h : mgr->helpers()) order.push_back(h->get_transport());
    EXPECT_EQ(order, (std::vector<std::string>{"udp", "tcp", "udp", "tcp"}));
    // Every socket is held: binding any of them again fails.
    EXPECT_LT(bound_socket(SOCK_DGRAM, "127.0.0.2", port), 0);
    EXPECT_LT(bound_socket(SOCK_STREAM, "127.0.0.1", port), 0);
    delete mgr;  // closes them all
    int fd = bound_socket(SOCK_STREAM, "127.0.0.2", port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(HelperTest, BindFailureAtTheFourthStopsTheOthers)
{
    uint16_t port = free_even_port();
    ASSERT_NE(port, 0);
    int blocker = bound_socket(SOCK_STREAM, "127.0.0.2", port);
    ASSERT_GE(blocker, 0);
    auto *mgr = new TolmConnectionHelperManager(1, ident, 0, check, &server);
    EXPECT_EQ(mgr->start_listen(worker.get(), "127.0.0.1,127.0.0.2", port), -1);
    // The three that started are stopped: their sockets are free again.
    for (auto [t, ip] : {std::pair{SOCK_DGRAM, "127.0.0.1"}, {SOCK_STREAM, "127.0.0.1"}, {SOCK_DGRAM, "127.0.0.2"}}) {
        int fd = bound_socket(t, ip, port);
        EXPECT_GE(fd, 0) << ip;
        if (fd >= 0) close(fd);
    }
    close(blocker);
    // The same manager starts again once the port is free.
    EXPECT_EQ(mgr->start_listen(worker.get(), "127.0.0.1,127.0.0.2", port), 0);
    EXPECT_EQ(mgr->helper_count(), 4u);
    delete mgr;
}

TEST_F(HelperTest, BadArgumentsAreRefused)
{
    TolmConnectionHelperManager mgr(1, ident, 0, check, &server);
    EXPECT_EQ(mgr.start_listen(nullptr, "127.0.0.1", 40000), -1);
    EXPECT_EQ(mgr.start_listen(worker.get(), "", 40000), -1);
    EXPECT_EQ(mgr.start_listen(worker.get(), " , ,", 40000), -2);
    psgate::TolmConnectionHelper h(1, "sctp", ident, 0, check, &server, &mgr);
    EXPECT_EQ(h.start_listen(worker.get(), "127.0.0.1", 40000), -1);
}

TEST_F(HelperTest, OnlyTheLastFailureMakesTheConnection)
{
    uint16_t port = free_even_port();
    ASSERT_NE(port, 0);
    int before = FakeDeviceConn::starts().load();
    auto *mgr = new TolmConnectionHelperManager(1, ident, 0, check, &server);
    ASSERT_EQ(mgr->start_listen(worker.get(), "127.0.0.1,127.0.0.2", port), 0);
    auto helpers = mgr->helpers();
    auto it = helpers.begin();
    for (int i = 0; i < 3; ++i, ++it) mgr->helper_cb(*it, (*it)->get_transport(), -1, -1, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(FakeDeviceConn::starts().load(), before);
    EXPECT_EQ(mgr->made_count(), 0);
    mgr->helper_cb(*it, (*it)->get_transport(), -1, -1, -1);
    // The connection without socket starts on the worker and takes the
    // manager with it (which may be gone already: only the start is looked
    // at from here on).
    ASSERT_TRUE(pstest::wait_until([&] { return FakeDeviceConn::starts().load() == before + 1; }, 10000));
}

TEST_F(HelperTest, AcceptedTcpConnectionBecomesTheDeviceSide)
{
    uint16_t port = free_even_port();
    ASSERT_NE(port, 0);
    int before = FakeDeviceConn::starts().load();
    auto *mgr = new TolmConnectionHelperManager(1, ident, 0, check, &server);
    ASSERT_EQ(mgr->start_listen(worker.get(), "127.0.0.1", port), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_TRUE(pstest::wait_until([&] { return FakeDeviceConn::starts().load() == before + 1; }, 10000));
    FakeDeviceConn *d = FakeDeviceConn::first();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->params.transport, "tcp");
    EXPECT_GE(d->started_fd.load(), 0);
    EXPECT_EQ(d->params.fd2, -1);
    // The UDP helper of the start was stopped: its port is free again.
    ASSERT_TRUE(pstest::wait_until([&] {
        int fd = bound_socket(SOCK_DGRAM, "127.0.0.1", port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, 5000));
    close(c);
}

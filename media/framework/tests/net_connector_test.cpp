// Outgoing Tolm connections: URL splitting, the non-blocking connector and
// the help object that turns a pull URL into the stream's device side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "config/tolm_config.h"
#include "net/epoll_engine.h"
#include "net/ostnet_connector.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tests/support/test_env.h"

using namespace nettest;

namespace {

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof(sa));
        listen(fd, 8);
        socklen_t len = sizeof(sa);
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    int accept_one(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

struct CountingHandler : COstnetConnectHandler {
    std::atomic<int> calls{0};
    std::atomic<int> last_result{0};
    std::atomic<int> last_fd{-2};
    void connect_cb(int result, int fd) override
    {
        calls++;
        last_result = result;
        last_fd = fd;
    }
};

}  // namespace

TEST(TolmUrlTest, Split)
{
    struct Case {
        const char *url;
        int ret;
        const char *scheme, *host;
        uint16_t port;
        const char *app;
    };
    const Case cases[] = {
        {"tolm://10.0.0.5:9000/live", 0, "tolm", "10.0.0.5", 9000, "live"},
        {"tolm://10.0.0.5/vod", 0, "tolm", "10.0.0.5", 20372, "vod"},
        {"tolm://host.example:1/talk/D1", 0, "tolm", "host.example", 1, "talk"},
        {"tolm://10.0.0.5:9000", 0, "tolm", "10.0.0.5", 9000, ""},
        {"tolm://:9000/live", -1, "", "", 0, ""},
        {"tolm://10.0.0.5:0/live", -1, "", "", 0, ""},
        {"tolm://10.0.0.5:65536/live", -1, "", "", 0, ""},
        {"tolm://10.0.0.5:12a/live", -1, "", "", 0, ""},
    };
    for (const Case &c : cases) {
        TolmUrlParts parts;
        ASSERT_EQ(tolm_split_url(c.url, TOLM_DEFAULT_PORT, &parts), c.ret) << c.url;
        if (c.ret != 0) continue;
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.app, c.app) << c.url;
    }
    EXPECT_EQ(tolm_dns_resolve("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(tolm_dns_resolve("::1"), "::1");
    EXPECT_EQ(tolm_dns_resolve("2001:db8::7"), "2001:db8::7");
    EXPECT_EQ(tolm_dns_resolve("localhost"), "127.0.0.1");
    EXPECT_EQ(tolm_dns_resolve(""), "");
}

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(engine.epoll_engine_create(16), 0); }
    // Runs the engine until the handler was called or the time is up.
    void pump(CountingHandler &h, int ms)
    {
        wait_for(
            [&] {
                engine.epoll_wait_with_timeout(10);
                return h.calls.load() > 0;
            },
            ms);
        // Further events of the same connect must not report again.
        for (int i = 0; i < 5; i++) engine.epoll_wait_with_timeout(10);
    }
    EpollEngine engine{5};
};

TEST_F(ConnectorTest, SuccessfulConnectHandsOverTheSocket)
{
    Listener l;
    CountingHandler h;
    COstnetConnector c(6);
    int r = c.connect(&engine, "127.0.0.1", l.port, &h);
    ASSERT_TRUE(r == 0 || r == 1) << r;
    pump(h, 2000);
    EXPECT_EQ(h.calls.load(), 1);
    EXPECT_EQ(h.last_result.load(), OSTNET_CONNECT_OK);
    int fd = h.last_fd.load();
    ASSERT_GE(fd, 0);
    EXPECT_LT(c.get_conn_fd(), 0) << "the connector keeps the socket it handed over";
    int peer = l.accept_one(1000);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    char b;
    EXPECT_EQ(recv(peer, &b, 1, 0), 1);
    close(peer);
    close(fd);
}

TEST_F(ConnectorTest, RefusedConnectIsReportedOnce)
{
    int port = qorv::test::free_tcp_port();
    ASSERT_GT(port, 0);
    CountingHandler h;
    COstnetConnector c(6);
    int r = c.connect(&engine, "127.0.0.1", (uint16_t)port, &h);
    if (r < 0) {
        EXPECT_EQ(h.calls.load(), 0) << "an immediate failure is returned, not reported";
        return;
    }
    pump(h, 2000);
    EXPECT_EQ(h.calls.load(), 1);
    EXPECT_EQ(h.last_result.load(), OSTNET_CONNECT_FAILED);
    EXPECT_EQ(h.last_fd.load(), -1);
}

TEST_F(ConnectorTest, BadAddressFailsAtOnce)
{
    CountingHandler h;
    COstnetConnector c(6);
    EXPECT_EQ(c.connect(&engine, "not-an-ip", 80, &h), -1);
    EXPECT_EQ(c.connect(nullptr, "127.0.0.1", 80, &h), -1);
    EXPECT_EQ(h.calls.load(), 0);
}

// The help object runs on a worker thread; the test drives it from a
// connection's start so that it uses the worker's engine on its own thread.
TEST(TolmConnectionHelpTest, PullUrlConnectsWithPlayModeAndTokenAndSendsTheHandshake)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4200, false, framework_source_creator());
    ASSERT_EQ(worker.init(), 0);
    Listener transport;

    struct Result {
        std::atomic<int> ret{99};
        std::string url, token, mode, ip;
        uint16_t port = 0;
        std::mutex mu;
    };
    auto result = std::make_shared<Result>();
    std::string pull = "tolm://127.0.0.1:" + std::to_string(transport.port) + "/live/D123?token=abc";
    auto probe = std::make_shared<ConnProbe>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *player = new TestConn(sv[0], &server, probe);
    player->on_start = [&server, result, pull](TestConn *c) {
        auto *help = new CTolmConnectionHelp(CONN_TOLM, pull, c->get_log_handle() + 1, "D123_1_01", "D123", "1", 1,
                                             "PUBLIC-KEY-PEM", &server);
        int r = help->start(c->get_worker());
        std::lock_guard<std::mutex> l(result->mu);
        result->url = help->get_url();
        result->token = help->get_token();
        result->mode = help->get_play_mode();
        result->ip = help->get_host_ip();
        result->port = help->get_port();
        result->ret = r;
        if (r != 0) delete help;  // owned by its creator until start succeeds
    };
    worker.add_new_conn(player);
    ASSERT_TRUE(wait_for([&] { return result->ret.load() != 99; }, 2000));
    {
        std::lock_guard<std::mutex> l(result->mu);
        EXPECT_EQ(result->ret.load(), 0);
        EXPECT_EQ(result->token, "abc");
        EXPECT_EQ(result->mode, "live");
        EXPECT_EQ(result->ip, "127.0.0.1");
        EXPECT_EQ(result->port, transport.port);
        EXPECT_EQ(result->url, "tolm://127.0.0.1:" + std::to_string(transport.port) + "/live");
    }
    int peer = transport.accept_one(2000);
    ASSERT_GE(peer, 0);
    // The device side is created on the worker and sends its handshake
    // (Tolm header: 2-byte type 0x0001 first) naming the mode and token.
    std::string hs = read_some(peer, 6, 2000);
    ASSERT_GE(hs.size(), 6u);
    hs += read_some(peer, 4096, 300);
    EXPECT_NE(hs.find("abc"), std::string::npos);
    EXPECT_NE(hs.find("live"), std::string::npos);
    EXPECT_NE(hs.find("PUBLIC-KEY-PEM"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count_by_type(CONN_TOLM) == 1; }, 1000));
    close(peer);
    close(sv[1]);
    worker.stop();
}

// A pull URL without a port goes to the transports' Tolm port, 20372.  The
// listener takes that port on a loopback address of its own (any 127.x
// address is local), so a server of the machine that holds 20372 on
// 127.0.0.1 does not stand in the way.
TEST(TolmConnectionHelpTest, PullUrlWithoutPortConnectsToTheTolmPort)
{
    int lfd = -1;
    std::string host;
    for (int last = 91; last < 100 && lfd < 0; ++last) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(20372);
        std::string h = "127.0.3." + std::to_string(last);
        inet_pton(AF_INET, h.c_str(), &sa.sin_addr);
        if (bind(fd, (sockaddr *)&sa, sizeof(sa)) == 0 && listen(fd, 8) == 0) {
            lfd = fd;
            host = h;
        } else {
            close(fd);
        }
    }
    if (lfd < 0) GTEST_SKIP() << "port 20372 is taken on every loopback address tried";
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4250, false, framework_source_creator());
    ASSERT_EQ(worker.init(), 0);
    std::atomic<int> ret{99};
    std::atomic<int> port{0};
    auto probe = std::make_shared<ConnProbe>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *player = new TestConn(sv[0], &server, probe);
    const std::string pull = "tolm://" + host + "/live/D77?token=t77";
    player->on_start = [&server, &ret, &port, pull](TestConn *c) {
        auto *help = new CTolmConnectionHelp(CONN_TOLM, pull, c->get_log_handle() + 1, "D77_1_01", "D77", "1", 1,
                                             "KEY", &server);
        int r = help->start(c->get_worker());
        port = help->get_port();
        ret = r;
        if (r != 0) delete help;
    };
    worker.add_new_conn(player);
    ASSERT_TRUE(wait_for([&] { return ret.load() != 99; }, 2000));
    EXPECT_EQ(ret.load(), 0);
    EXPECT_EQ(port.load(), 20372);
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "nothing connected to " << host << ":20372";
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string hs = read_some(peer, 4096, 2000);
    EXPECT_NE(hs.find("t77"), std::string::npos);
    close(peer);
    close(lfd);
    close(sv[1]);
    worker.stop();
}

TEST(TolmConnectionHelpTest, UnusableUrlsFailBeforeAnyConnect)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4300, false, framework_source_creator());
    ASSERT_EQ(worker.init(), 0);
    const char *urls[] = {"", "tolm://:9000/live/D?token=x", "tolm://10.0.0.1:99999/live/D?token=x"};
    std::atomic<int> done{0};
    std::vector<int> results(3, 99);
    auto probe = std::make_shared<ConnProbe>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *c = new TestConn(sv[0], &server, probe);
    c->on_start = [&](TestConn *conn) {
        for (int i = 0; i < 3; i++) {
            CTolmConnectionHelp help(CONN_TOLM, urls[i], 9, "s", "D", "1", 1, "", &server);
            results[i] = help.start(conn->get_worker());
        }
        done = 1;
    };
    worker.add_new_conn(c);
    ASSERT_TRUE(wait_for([&] { return done.load() == 1; }, 2000));
    for (int i = 0; i < 3; i++) EXPECT_EQ(results[i], -1) << urls[i];
    close(sv[1]);
    worker.stop();
}

// A device side that closes itself while it is still waiting in the worker's
// queue of new connections (here: a pull URL without a token, so there is no
// handshake to send) must be deleted once, by the send pass, and only after
// the worker started it.  Several connects in a row make it very likely that
// a send pass falls between the connect's callback and the next start of new
// connections.
TEST(TolmConnectionHelpTest, DeviceSideClosedBeforeItsStartIsDeletedOnceAfterIt)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4400, false, framework_source_creator());
    worker.set_send_pass_ms(0);  // a send pass on every loop pass
    ASSERT_EQ(worker.init(), 0);
    Listener transport;
    constexpr int kConnects = 24;
    std::atomic<int> started{0};
    auto probe = std::make_shared<ConnProbe>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *player = new TestConn(sv[0], &server, probe);
    std::string pull = "tolm://127.0.0.1:" + std::to_string(transport.port) + "/live/D9?token=";
    player->on_start = [&server, &started, pull](TestConn *c) {
        for (int i = 0; i < kConnects; i++) {
            auto *help = new CTolmConnectionHelp(CONN_TOLM, pull, c->get_log_handle() + 1,
                                                 "D9_" + std::to_string(i) + "_01", "D9", "1", 1, "KEY", &server);
            if (help->start(c->get_worker()) != 0) delete help;
            else started++;
        }
    };
    worker.add_new_conn(player);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 2000));
    EXPECT_EQ(started.load(), kConnects);
    // Every device side is accepted, closed without a handshake, counted
    // once and gone again.
    for (int i = 0; i < kConnects; i++) {
        int peer = transport.accept_one(3000);
        ASSERT_GE(peer, 0) << i;
        EXPECT_TRUE(peer_closed(peer, 3000)) << i;
        close(peer);
    }
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count_by_type(CONN_TOLM) == 0; }, 3000));
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 3000)) << "only the player is left";
    close(sv[1]);
    worker.stop();
}

// The server: stream-name hashing, worker count, ban list, listeners, the
// 10 s limit for unidentified connections and the hand-over to workers.
#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "platform/media_url_token.h"

using namespace nettest;

namespace {

int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A server whose RTMP listener makes test connections.  Their parser hands
// a connection over when it reads "PLAY <stream>".
class TestServer : public TolmServer {
public:
    TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        if (type != TOLM_LISTENER_RTMP) return nullptr;
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new TestConn(fd, this, probe, CONN_RTMP, log_handle);
        conn->parser = [this](TestConn *c, char *data, int len) {
            c->record(data, len);
            std::string s(data, (size_t)len);
            if (!c->is_handed_over() && s.rfind("PLAY ", 0) == 0) {
                std::string stream = s.substr(5);
                c->set_stream_name(stream);
                return tolm_connection_complete("rtmp", stream, c);
            }
            return 0;
        };
        std::lock_guard<std::mutex> l(mu);
        probes.push_back(probe);
        handles.push_back(log_handle);
        return conn;
    }
    std::shared_ptr<ConnProbe> probe(size_t i)
    {
        std::lock_guard<std::mutex> l(mu);
        return i < probes.size() ? probes[i] : nullptr;
    }
    std::mutex mu;
    std::vector<std::shared_ptr<ConnProbe>> probes;
    std::vector<int> handles;
};

}  // namespace

TEST(ServerHashTest, StreamNameHash)
{
    struct Case {
        std::string name;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0u},
        {"a", 97u},
        {"b", 98u},
        {"ab", 97u * 131u + 98u},
        {"\x80", 4294967168u},  // bytes are signed: -128
        {"\xff", 4294967295u},  // -1
        // 131^5 overflows 32 bits: "aaaaaa" wraps
        {"aaaaaa", (uint32_t)(97ull * (1ull + 131ull + 17161ull + 2248091ull + 294499921ull) +
                              97ull * 38579489651ull)},
    };
    for (const Case &c : cases) EXPECT_EQ(TolmServer::stream_hash(c.name), c.hash) << c.name;
}

TEST(ServerHashTest, WorkerCountRule)
{
    struct Case {
        int configured, cpus, workers;
    };
    const Case cases[] = {
        {0, 1, 4},   {-1, 1, 4}, {0, 0, 4},    {0, 8, 16}, {0, 2, 4},
        {0, 32, 64}, {0, 33, 33}, {0, 64, 64}, {3, 8, 3},  {1, 64, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TolmServer::choose_worker_count(c.configured, c.cpus), c.workers) << c.configured << "," << c.cpus;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.initialize(), 0); }
    TestServer server;
};

TEST_F(ServerTest, StreamsLandOnTheWorkerOfTheirHash)
{
    const int n = server.get_worker_count();
    ASSERT_GE(n, 1);
    ASSERT_EQ((int)server.get_workers().size(), n);
    EXPECT_EQ(server.get_worker("a"), server.get_workers()[97 % n]);
    EXPECT_EQ(server.get_last_stream_hash(), 97u);
    EXPECT_EQ(server.get_worker("b"), server.get_workers()[98 % n]);
    EXPECT_EQ(server.get_worker("dev_1_01"), server.get_worker("dev_1_01"));
}

TEST_F(ServerTest, BanListLastsThreeMinutes)
{
    uint64_t t0 = server.get_current_ms();
    server.add_disconnect_user("U");
    struct Case {
        uint64_t at;
        const char *user;
        int banned;
    };
    const Case cases[] = {
        {0, "U", 1}, {0, "V", 0}, {179999, "U", 1}, {180000, "U", 0}, {179000, "U", 0},  // erased, stays so
    };
    for (const Case &c : cases) {
        server.set_current_ms(t0 + c.at);
        EXPECT_EQ(server.check_disconnect_user(c.user), c.banned) << c.at << " " << c.user;
    }
    // A disconnect order bans every user it names and reaches every worker.
    server.set_current_ms(t0);
    server.send_disconnect_info_to_all_works({{"d", "1", "X"}, {"d", "2", "Y"}});
    EXPECT_EQ(server.check_disconnect_user("X"), 1);
    EXPECT_EQ(server.check_disconnect_user("Y"), 1);
}

TEST_F(ServerTest, ListenersOfTheApiAndTolmAreReplacedPlayerListenersAdded)
{
    EXPECT_EQ(server.listen_http("127.0.0.1", 0), 0);
    EXPECT_EQ(server.listen_http("127.0.0.1", 0), 0);
    EXPECT_EQ(server.get_listener_count(TOLM_LISTENER_HTTP), 1u);
    EXPECT_EQ(server.listen_tolm_stream("127.0.0.1", 0), 0);
    EXPECT_EQ(server.listen_tolm_stream("127.0.0.1", 0), 0);
    EXPECT_EQ(server.get_listener_count(TOLM_LISTENER_TOLM), 1u);
    EXPECT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    EXPECT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    EXPECT_EQ(server.get_listener_count(TOLM_LISTENER_RTMP), 2u);
    EXPECT_NE(server.get_listener_port(TOLM_LISTENER_RTMP, 0), server.get_listener_port(TOLM_LISTENER_RTMP, 1));
    // A port in use and a bad address fail; the listener stays in the list.
    uint16_t used = server.get_listener_port(TOLM_LISTENER_HTTP);
    EXPECT_EQ(server.listen_rtsp_stream("127.0.0.1", used), -1);
    EXPECT_EQ(server.listen_rtsp_stream("1.2.3", 554), -1);
    EXPECT_EQ(server.get_listener_count(TOLM_LISTENER_RTSP), 2u);
    server.close_listeners(TOLM_LISTENER_RTSP);
    EXPECT_EQ(server.get_listener_count(TOLM_LISTENER_RTSP), 0u);
}

TEST_F(ServerTest, UnidentifiedConnectionsCloseAfterTenSecondsIdentifiedOnesMoveToTheirWorker)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    ASSERT_EQ(server.listen_http("127.0.0.1", 0), 0);  // no connection class: closed at once
    uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    uint16_t http_port = server.get_listener_port(TOLM_LISTENER_HTTP);
    int handle_before = server.peek_handle();
    std::atomic<int> run_result{1};
    std::thread loop([&] { run_result = server.run(); });

    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    auto t0 = std::chrono::steady_clock::now();
    int player = connect_to(port);
    ASSERT_GE(player, 0);
    int api = connect_to(http_port);
    ASSERT_GE(api, 0);
    EXPECT_TRUE(peer_closed(api, 2000)) << "a type without a connection class keeps its socket";

    ASSERT_TRUE(wait_for([&] { return server.probe(1) != nullptr; }, 2000));
    auto idle_probe = server.probe(0), player_probe = server.probe(1);
    {
        std::lock_guard<std::mutex> l(server.mu);
        EXPECT_EQ(server.handles[0], handle_before);
        EXPECT_EQ(server.handles[1], handle_before + 2) << "each accepted connection takes two handles";
    }
    ASSERT_EQ(send(player, "PLAY b", 6, 0), 6);
    ASSERT_TRUE(wait_for([&] { return player_probe->started.load(); }, 2000));
    TolmWorker *expected = server.get_workers()[98 % server.get_worker_count()];
    {
        std::lock_guard<std::mutex> l(player_probe->mu);
        EXPECT_EQ(player_probe->start_worker, expected);
    }
    ASSERT_EQ(send(player, "more", 4, 0), 4);
    ASSERT_TRUE(wait_for([&] { return player_probe->all_data() == "PLAY bmore"; }, 2000));
    {
        std::lock_guard<std::mutex> l(player_probe->mu);
        ASSERT_EQ(player_probe->parse_threads.size(), 2u);
        EXPECT_TRUE(pthread_equal(player_probe->parse_threads[1], player_probe->start_thread));
        EXPECT_FALSE(pthread_equal(player_probe->parse_threads[0], player_probe->parse_threads[1]));
    }

    // The idle one is closed by the server loop after 10 s, without a word.
    // The waits above may have used part of those 10 s on a loaded machine,
    // so the quiet window is measured from the connect.
    auto since_t0 = [&] {
        return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    EXPECT_FALSE(peer_closed(idle, std::max(0, 9000 - since_t0())));
    EXPECT_TRUE(peer_closed(idle, 3000));
    auto secs = since_t0();
    // The server stamps a connection with its loop clock, which lags the real
    // clock by up to one pass; a loaded machine makes passes long.
    EXPECT_GE(secs, 9000);
    EXPECT_LE(secs, 12000);
    EXPECT_TRUE(wait_for([&] { return idle_probe->destroyed.load(); }, 1000));
    // The handed-over player is untouched by that rule.
    EXPECT_FALSE(player_probe->destroyed.load());
    EXPECT_FALSE(peer_closed(player, 200));

    server.set_stop();
    loop.join();
    EXPECT_EQ(run_result.load(), 0);
    close(idle);
    close(player);
    close(api);
}

TEST_F(ServerTest, RunEndsWithinAPassOfTheStopFlag)
{
    std::atomic<bool> done{false};
    std::thread loop([&] {
        server.run();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    server.set_stop();
    ASSERT_TRUE(wait_for([&] { return done.load(); }, 1000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 200);
    loop.join();
}

TEST_F(ServerTest, TokenArrivalMovesTheWaitingConnectionOrClosesABannedUsersOne)
{
    struct Case {
        const char *token, *device, *user;
        bool banned;
        int result;
        bool handed, closed;
    };
    const Case cases[] = {
        {"T1", "D1", "U1", false, 1, true, false},
        {"T2", "D2", "U2", true, 1, false, true},
        {"T3", "D3", "U3", false, 0, false, false},  // token for another device: nobody takes it
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server.accept_client(TOLM_LISTENER_RTMP, sv[0]);
        auto probe = server.probes.back();
        TestConn *conn = nullptr;
        for (TolmConnection *x : server.get_unidenty_conns())
            if (x->get_fd() == sv[0]) conn = static_cast<TestConn *>(x);
        ASSERT_NE(conn, nullptr);
        conn->set_token(c.token);
        conn->set_identity(c.device, "", "", "");
        conn->set_play_mode("live");
        EXPECT_EQ(server.TolmConnectionVerifyWait("rtmp", "", conn), 0);
        if (c.banned) server.add_disconnect_user(c.user);

        TokenParam param;
        param.device_id = c.result == 0 ? "other" : c.device;
        param.channel_id = 3;
        param.user_id = c.user;
        param.access_mode = "PublicCloud";
        param.stream_type = 1;
        EXPECT_EQ(server.OnNewToken(c.token, param), c.result) << c.token;
        if (c.handed) {
            ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 1000));
            std::string stream = std::string(c.device) + "_3_01";
            std::lock_guard<std::mutex> l(probe->mu);
            EXPECT_EQ(probe->start_worker, server.get_worker(stream));
        }
        if (c.closed) {
            EXPECT_TRUE(probe->destroyed.load());
            EXPECT_EQ(probe->closes.load(), 1);
        }
        bool waiting = server.get_unidenty_conns().count(conn) > 0;
        EXPECT_EQ(waiting, c.result == 0);
        close(sv[1]);
    }
}

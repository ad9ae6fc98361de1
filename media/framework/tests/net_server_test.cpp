// The server: stream-name hashing, worker count, ban list, listeners, the
// 10 s limit for unidentified connections and the hand-over to workers.
#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "config/tolm_config.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "httpapi_test_util.h"
#include "net_test_util.h"
#include "platform/media_url_token.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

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
    explicit TestServer(TolmConfig &config = httpapitest::program_config()) : TolmServer(config) {}
    // The admission limits in force.
    int admission_total() const { return m_unidentified_max.load(); }
    int admission_per_addr() const { return m_unidentified_per_addr.load(); }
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
                c->identity().stream_name = stream;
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
    // Loop passes and the loop's clock at the last one, as the loop itself
    // reports them.
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> pass_clock{0};

protected:
    void on_loop_pass(uint64_t now_ms) override
    {
        pass_clock.store(now_ms);
        passes.fetch_add(1);
    }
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

// What the server reads of the configuration (worker count, admission
// limits and its workers' HTTP client TLS settings at its start, a play
// mode's time-outs at each connection it builds) comes from the
// configuration object it is built with, not from the process's one; a
// reload of that object reaches the next connection.
TEST(ServerConfigTest, ReadsTheConfigurationItIsBuiltWithAndItsReload)
{
    // A reload adds play modes (one already configured keeps its values).
    auto text = [](const std::string &more_modes) {
        return "enable_url_short_token: false\n"
               "playhub:\n  region: north\n  thread_pool_size: 3\n"
               "unix:\n  addr: /nonexistent/agent.sock\n"
               "http:\n  addr: 127.0.0.1\n  listen: 18080\n"
               "  cert_path: /nonexistent/c.pem\n  key_path: /nonexistent/k.pem\n"
               "unidentified_limits:\n  total: 7\n  per_addr: 2\n"
               "server:\n  live:\n    client_timeout: 12\n" +
               more_modes;
    };
    httpapitest::OwnConfig own(text(""));
    ASSERT_EQ(own.loaded, 0);
    // The process's configuration says otherwise, so that reading it shows.
    ASSERT_NE(httpapitest::program_config().get_thread_pool_size(), 3);
    ASSERT_NE(httpapitest::program_config().get_server_client_timeout("live"), 12000);
    ASSERT_EQ(httpapitest::program_config().get_http_server_cert_path(), "");

    qorv::test::LogCapture log;
    TestServer server(own.config);
    EXPECT_EQ(&server.config(), &own.config);
    ASSERT_EQ(server.initialize(), 0);
    // Each worker's HTTP client tried the (missing) TLS files of the file.
    EXPECT_EQ(log.count("http client TLS settings refused"), 3u) << log.text();
    EXPECT_EQ(server.get_worker_count(), 3);
    EXPECT_EQ(server.admission_total(), 7);
    EXPECT_EQ(server.admission_per_addr(), 2);
    EXPECT_EQ(server.play_mode_timeouts("live").client_timeout, 12000);

    EXPECT_EQ(server.play_mode_timeouts("vod").client_timeout, 30000);

    ASSERT_EQ(own.reload(text("  vod:\n    client_timeout: 34\n")), 0);
    EXPECT_EQ(server.play_mode_timeouts("vod").client_timeout, 34000);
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
    // How long it lived is measured on the server's own clock, from the
    // connection's creation to its close: the waits above and a loaded
    // machine shift the test thread's view of both by whole seconds.
    EXPECT_TRUE(peer_closed(idle, 20000));
    ASSERT_EQ(idle_probe->closes.load(), 1);
    uint64_t lived = idle_probe->close_ms.load() - idle_probe->create_ms.load();
    // The server stamps a connection with its loop clock, which lags the real
    // clock by up to one pass; a loaded machine makes passes long.
    EXPECT_GE(lived, 9000u) << "closed before its quiet window ended";
    EXPECT_LE(lived, 12000u);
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
    // The loop has made a pass and sleeps towards its next timer (up to a
    // second away).
    ASSERT_TRUE(wait_for([&] { return server.get_loop_passes() >= 1; }, 5000));
    const uint64_t passes = server.get_loop_passes();
    server.set_stop();
    ASSERT_TRUE(wait_for([&] { return done.load(); }, 5000));
    loop.join();
    // At most the pass it woke (none when the stop came during a pass);
    // a pass after the stop was ended by the stop itself, not by the time-out
    // of a sleep that lasts up to a second.
    const uint64_t after = server.get_loop_passes() - passes;
    EXPECT_LE(after, 1u);
    if (after == 1) {
        EXPECT_GE(server.get_engine()->get_wakeups(), 1u);
    }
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
        conn->identity().token = c.token;
        conn->set_identity(c.device, "", "", "");
        conn->identity().set_play_mode("live");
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

namespace {

// A client socket bound to a loopback source address (127.0.0.x), so that
// tests can act as different peers.
int connect_from(const char *source, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, (sockaddr *)&src, sizeof(src)) != 0) {
        close(fd);
        return -1;
    }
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

}  // namespace

TEST_F(ServerTest, AnIdleLoopSleepsUntilItsNextTimer)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    std::thread loop([&] { server.run(); });
    ASSERT_TRUE(wait_for([&] { return server.passes.load() >= 1; }, 5000));
    // A quiet stretch of at least 3 s measured by the loop's own clock.
    const uint64_t passes0 = server.passes.load();
    const uint64_t clock0 = server.pass_clock.load();
    ASSERT_TRUE(wait_for([&] { return server.pass_clock.load() >= clock0 + 3000; }, 20000));
    const uint64_t passes = server.passes.load() - passes0;
    const uint64_t elapsed = server.pass_clock.load() - clock0;
    // Nothing is due more often than the token expiry (once a second);
    // a loop that polls every few milliseconds makes hundreds of passes.
    EXPECT_LE(passes, elapsed / 1000 + 2) << "passes in " << elapsed << " ms";
    EXPECT_GE(passes, 2u);
    server.set_stop();
    loop.join();
}

TEST_F(ServerTest, UnidentifiedConnectionsAreCappedInTotalAndPerAddress)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    struct Case {
        const char *name;
        int total_extra;  // room left in total (0: no total limit)
        int per_addr;
        std::vector<const char *> sources;  // connected in order
        std::vector<bool> admitted;
    };
    // Each case uses addresses of its own; the admitted connections of
    // earlier cases stay open and keep counting towards the total.
    const std::vector<Case> cases = {
        {"per address", 0, 2, {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}, {true, true, false, true}},
        {"in total", 3, 0, {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}, {true, true, true, false}},
        {"both", 3, 1, {"127.0.0.8", "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"},
         {true, false, true, true, false}},
    };
    std::vector<int> fds;
    size_t admitted = 0;
    std::thread loop([&] { server.run(); });
    for (const Case &c : cases) {
        const int total = c.total_extra > 0 ? (int)admitted + c.total_extra : 0;
        server.set_unidentified_limits(total, c.per_addr);
        const uint64_t refused_before = server.get_refused_count();
        size_t refused = 0;
        for (size_t i = 0; i < c.sources.size(); i++) {
            int fd = connect_from(c.sources[i], port);
            ASSERT_GE(fd, 0) << c.name;
            fds.push_back(fd);
            if (c.admitted[i]) {
                admitted++;
                ASSERT_TRUE(wait_for(
                    [&] {
                        std::lock_guard<std::mutex> l(server.mu);
                        return server.probes.size() == admitted;
                    },
                    5000))
                    << c.name << " #" << i;
            } else {
                refused++;
                EXPECT_TRUE(peer_closed(fd, 5000)) << c.name << " #" << i << " should be refused";
            }
        }
        EXPECT_EQ(server.get_refused_count() - refused_before, refused) << c.name;
        EXPECT_FALSE(peer_closed(fds.front(), 20)) << c.name << ": an admitted connection stays";
    }
    server.set_stop();
    loop.join();
    for (int fd : fds) close(fd);
}

// With the default limits a storm of silent connections from a few
// addresses (each far past its own cap) takes only a small share of the
// total: a viewer of any other address is still admitted at once, and so is
// its next one.
TEST_F(ServerTest, AStormFromAFewAddressesNeverLocksOutAnotherAddress)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    std::thread loop([&] { server.run(); });
    const std::vector<const char *> storm = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                             "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    const size_t per_source = 140;
    std::vector<int> fds;
    for (const char *src : storm) {
        for (size_t i = 0; i < per_source; i++) {
            int fd = connect_from(src, port);
            ASSERT_GE(fd, 0) << src;
            fds.push_back(fd);
        }
    }
    // Every storm connection has been admitted or refused by the server.
    auto settled = [&] {
        std::lock_guard<std::mutex> l(server.mu);
        return server.probes.size() + server.get_refused_count() == fds.size();
    };
    ASSERT_TRUE(wait_for(settled, 20000));
    size_t admitted;
    {
        std::lock_guard<std::mutex> l(server.mu);
        admitted = server.probes.size();
    }
    EXPECT_GT(server.get_refused_count(), 0u) << "each storming address is stopped at its own cap";
    EXPECT_LE(admitted * 4, (size_t)TOLM_UNIDENTIFIED_MAX_DEFAULT) << "the storm holds a small share of the total";
    for (int k = 1; k <= 2; k++) {
        int viewer = connect_from("127.0.0.1", port);
        ASSERT_GE(viewer, 0);
        fds.push_back(viewer);
        EXPECT_TRUE(wait_for(
            [&] {
                std::lock_guard<std::mutex> l(server.mu);
                return server.probes.size() == admitted + (size_t)k;
            },
            5000))
            << "viewer " << k << " of another address must be admitted";
        EXPECT_FALSE(peer_closed(viewer, 20));
    }
    server.set_stop();
    loop.join();
    for (int fd : fds) close(fd);
}

TEST_F(ServerTest, OutOfDescriptorsTheListenerShedsTheNewestLogsOnceAndRecovers)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    qorv::test::LogCapture log;
    std::thread loop([&] { server.run(); });
    // Client sockets are made before the process runs out of descriptors.
    int clients[3];
    for (int &fd : clients) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
    }
    // No new descriptor from here on: the limit is the lowest free number.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    int probe_fd = dup(0);
    ASSERT_GE(probe_fd, 0);
    close(probe_fd);
    struct rlimit low = old_limit;
    low.rlim_cur = (rlim_t)probe_fd;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; i++) ASSERT_EQ(connect(clients[i], (sockaddr *)&sa, sizeof(sa)), 0);
    // Each pending connection is taken and closed at once, one per back-off.
    bool shed = wait_for([&] { return server.get_shed_count() >= 2; }, 10000);
    bool closed0 = peer_closed(clients[0], 2000), closed1 = peer_closed(clients[1], 2000);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_TRUE(shed);
    EXPECT_TRUE(closed0);
    EXPECT_TRUE(closed1);
    // One line for the whole episode, not one per pass.
    EXPECT_EQ(log.count("TolmListener st_accept error, errno:24"), 1u) << log.text();
    {
        std::lock_guard<std::mutex> l(server.mu);
        EXPECT_TRUE(server.probes.empty());
    }

    // Descriptors are back: the listener accepts again after its back-off.
    ASSERT_EQ(connect(clients[2], (sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            std::lock_guard<std::mutex> l(server.mu);
            return server.probes.size() == 1;
        },
        5000));
    EXPECT_FALSE(peer_closed(clients[2], 50));
    server.set_stop();
    loop.join();
    for (int fd : clients) close(fd);
}

// A connection on the server thread that closed itself (its peer left) is
// deleted by the next loop pass: it no longer holds a place among the
// unidentified connections for the rest of its 10 s.
TEST_F(ServerTest, AConnectionThatClosedItselfIsDeletedByTheNextPass)
{
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    std::thread loop([&] { server.run(); });
    int fd = connect_to(server.get_listener_port(TOLM_LISTENER_RTMP));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for([&] { return server.probe(0) != nullptr; }, 5000));
    auto probe = server.probe(0);
    EXPECT_FALSE(probe->destroyed.load());
    close(fd);
    // Well inside the 10 s that used to keep it.
    EXPECT_TRUE(wait_for([&] { return probe->destroyed.load(); }, 5000));
    server.set_stop();
    loop.join();
}

// devgate's server object driven on the test thread (which plays the server
// thread): the cap of unidentified connections, the hand-over of a waiting
// session by its device stream key when its token arrives, the worker
// choice, the media socket buffers a handed-over connection gets, listener
// bookkeeping and the one-time tokens behind SessionHost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devgate_config.h"
#include "devgate_connection.h"
#include "devgate_httpd.h"
#include "devgate_server.h"
#include "devgate_test_util.h"
#include "platform/media_url_token.h"
#include "tests/support/test_env.h"

using namespace dgtest;

namespace {

bool peer_closed(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char b;
    return recv(fd, &b, 1, 0) == 0;
}

int sock_opt(int fd, int opt)
{
    int v = -1;
    socklen_t l = sizeof(v);
    return getsockopt(fd, SOL_SOCKET, opt, &v, &l) == 0 ? v : -1;
}

// Whether the socket has the buffers a media connection gets on its worker
// (what the kernel makes of TOLM_ACCEPTED_SOCKET_BUF on a socket of the
// same kind).
bool has_media_buffers(int fd)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    int sz = TOLM_ACCEPTED_SOCKET_BUF;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    bool same =
        sock_opt(fd, SO_SNDBUF) == sock_opt(sv[0], SO_SNDBUF) && sock_opt(fd, SO_RCVBUF) == sock_opt(sv[0], SO_RCVBUF);
    close(sv[0]);
    close(sv[1]);
    return same;
}

}  // namespace

TEST(DevgateServerRules, WorkerCountFollowsTheProcessorCount)
{
    struct Case {
        int cpus, workers;
    } cases[] = {{1, 4}, {2, 4}, {8, 16}, {32, 64}, {33, 33}, {48, 48}};
    for (const auto &c : cases) EXPECT_EQ(DevgateServer::devgate_worker_count(c.cpus), c.workers) << c.cpus;
}

class DevgateServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.set_connection_factory(DEVGATE_LISTENER_TOLM, [this](int fd, int handle, DevgateServer *s, int) {
            made++;
            auto probe = std::make_shared<Probe>();
            probes.push_back(probe);
            auto *c = new FakeSession(fd, s, probe);
            last = c;
            return c;
        });
        ASSERT_EQ(server.initialize_devgate(), 0);
    }

    // A socket pair whose first end reaches the server as a listener hands
    // it over: admission first (closed when refused), then the accept.
    // `peer_addr` stands for the peer's IPv4 address (0: not known).
    int accept_one(uint32_t peer_addr = 0)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        peers.push_back(sv[1]);
        if (server.admit_unidentified(DEVGATE_LISTENER_TOLM, sv[0], peer_addr))
            server.accept_client(DEVGATE_LISTENER_TOLM, sv[0]);
        else
            close(sv[0]);
        return sv[1];
    }
    void TearDown() override
    {
        for (int fd : peers) close(fd);
    }

    DevgateConfig config;  // devgate's defaults
    DevgateServer server{config};
    std::atomic<int> made{0};
    std::vector<std::shared_ptr<Probe>> probes;
    std::vector<int> peers;
    FakeSession *last = nullptr;
};

TEST_F(DevgateServerTest, ThousandAndFirstUnidentifiedConnectionIsClosedAtOnce)
{
    for (int i = 0; i < 1000; i++) ASSERT_GE(accept_one(), 0);
    EXPECT_EQ(made.load(), 1000);
    EXPECT_EQ(server.get_unidenty_conns().size(), 1000u);
    int peer = accept_one();
    EXPECT_EQ(made.load(), 1000);  // no connection object was made
    EXPECT_TRUE(peer_closed(peer, 2000));
    EXPECT_EQ(server.get_unidenty_conns().size(), 1000u);
    // A kind without a maker closes the socket too.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server.accept_client(DEVGATE_LISTENER_RTMP, sv[0]);
    EXPECT_TRUE(peer_closed(sv[1], 2000));
    close(sv[1]);
}

// One address cannot take the whole set: past the framework's cap per
// address its connections are refused while other addresses still get in.
TEST_F(DevgateServerTest, UnidentifiedConnectionsAreCappedPerAddress)
{
    const uint32_t a = htonl(0x0A000001), b = htonl(0x0A000002);
    for (int i = 0; i < TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT; i++) ASSERT_GE(accept_one(a), 0);
    EXPECT_EQ(made.load(), TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT);
    int refused = accept_one(a);
    EXPECT_EQ(made.load(), TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT);
    EXPECT_TRUE(peer_closed(refused, 2000));
    int other = accept_one(b);
    EXPECT_EQ(made.load(), TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT + 1);
    EXPECT_FALSE(peer_closed(other, 0));
    EXPECT_EQ(server.get_unidenty_conns().size(), (size_t)TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT + 1);
}

TEST_F(DevgateServerTest, ArrivingTokenHandsTheWaitingSessionToItsDeviceStreamKeysWorker)
{
    ASSERT_GE(accept_one(), 0);
    FakeSession *waiting = last;
    auto probe = probes.back();
    // Unidentified connections keep small buffers (a flood of silent ones
    // pins little memory).
    EXPECT_FALSE(has_media_buffers(waiting->get_fd()));
    waiting->wait_with("tok_1_sig", "DEV-W", "DEV-W_001");
    ASSERT_GE(accept_one(), 0);
    last->wait_with("tok_1_sig", "OTHER-DEVICE", "OTHER_001");
    ASSERT_EQ(server.get_unidenty_conns().size(), 2u);

    TokenParam wrong;
    wrong.device_id = "NOBODY";
    EXPECT_EQ(server.OnNewToken("tok_1_sig", wrong), 0);
    EXPECT_EQ(server.OnNewToken("other_token", wrong), 0);

    TokenParam p;
    p.device_id = "DEV-W";
    p.user_id = "u-9";
    EXPECT_EQ(server.OnNewToken("tok_1_sig", p), 1);
    EXPECT_EQ(server.get_unidenty_conns().size(), 1u);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 3000));
    EXPECT_EQ(waiting->started_on.load(), server.get_worker("DEV-W_001"));
    EXPECT_EQ(waiting->synced_user, "u-9");
    EXPECT_TRUE(waiting->is_handed_over());
    EXPECT_TRUE(has_media_buffers(waiting->get_fd())) << "media flows on the worker: the buffers grow";
}

// What device sessions read reaches the worker's counter through the
// server, and the registration's total is the sum over the workers.
TEST_F(DevgateServerTest, DeviceBytesAreCountedOnTheirWorker)
{
    TolmWorker *a = server.get_worker("DEV_001");
    ASSERT_NE(a, nullptr);
    devgate::SessionHost *host = &server;
    host->count_device_recv_bytes(a, 1000);
    host->count_device_recv_bytes(a, 234);
    host->count_device_recv_bytes(nullptr, 99);
    EXPECT_EQ(server.get_devgate_recv_bytes(), 1234u);
}

TEST_F(DevgateServerTest, SameKeySameWorker)
{
    const auto &workers = server.get_workers();
    ASSERT_FALSE(workers.empty());
    for (const std::string key : {"A", "DEV_001", "a-much-longer-device-stream-key-\xe4\xb8\xad"}) {
        TolmWorker *w = server.get_worker(key);
        EXPECT_EQ(w, server.get_worker(key));
        EXPECT_EQ(w, workers[TolmServer::stream_hash(key) % workers.size()]);
        EXPECT_NE(dynamic_cast<DevgateWorker *>(w), nullptr);
    }
}

TEST_F(DevgateServerTest, ListenerKindsAreKeptApart)
{
    ASSERT_EQ(server.listen_tolm_stream("127.0.0.1", 0), 0);
    ASSERT_EQ(server.listen_tolm_publish_stream("127.0.0.1", 0), 0);
    uint16_t first = server.get_listener_port(DEVGATE_LISTENER_TOLM);
    ASSERT_EQ(server.listen_tolm_stream("127.0.0.1", 0), 0);
    EXPECT_EQ(server.get_listener_count(DEVGATE_LISTENER_TOLM), 1u);  // only the second stays
    EXPECT_NE(server.get_listener_port(DEVGATE_LISTENER_TOLM), first);
    EXPECT_EQ(server.get_listener_count(DEVGATE_LISTENER_TOLM_PUBLISH), 1u);
    EXPECT_EQ(server.listen_tolm_publish_stream("not-an-address", 1), -1);
    EXPECT_EQ(server.get_listener_count(DEVGATE_LISTENER_TOLM_PUBLISH), 1u);
}

TEST_F(DevgateServerTest, SessionHostKeepsOneTimeTokens)
{
    devgate::SessionHost *host = &server;
    std::string t = host->GenerateGuid();
    EXPECT_EQ(t.size(), 32u);
    devgate::StreamInfo info;
    info.deviceId = "D";
    info.streamName = "D_001_01";
    info.expire_ms = devgate::device_token_now_ms() + 5000;
    EXPECT_EQ(host->AddUuid(t, info), 0);
    devgate::StreamInfo out;
    EXPECT_TRUE(host->FindUuidAndDelete(t, out));
    EXPECT_EQ(out.streamName, "D_001_01");
    EXPECT_FALSE(host->FindUuidAndDelete(t, out));
    EXPECT_EQ(server.get_token_manager()->get_redis_prefix(), "PAAS:URL:TOLM:");
}

TEST_F(DevgateServerTest, IdentifiedConnectionGoesToItsKeysWorkerOnce)
{
    ASSERT_GE(accept_one(), 0);
    FakeSession *s = last;
    auto probe = probes.back();
    EXPECT_EQ(server.tolm_connection_complete("tolm", "KEY_001", s), 0);
    EXPECT_EQ(server.get_unidenty_conns().size(), 0u);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 3000));
    EXPECT_EQ(s->started_on.load(), server.get_worker("KEY_001"));
    EXPECT_TRUE(has_media_buffers(s->get_fd()));
    // A second hand-over of the same connection is refused, not fatal.
    EXPECT_EQ(server.tolm_connection_complete("tolm", "KEY_001", s), -1);
    EXPECT_EQ(server.tolm_connection_complete("tolm", "KEY_001", nullptr), -1);
}

TEST_F(DevgateServerTest, TokensOfNoCheckableFormAreRefused)
{
    // A bare token (no "." and no "_") names nothing a secret can check.
    TokenParam out;
    for (const std::string t : {"0123456789ABCDEF0123456789ABCDEF", "UBRA", "x"}) {
        EXPECT_EQ(server.verify_media_token("DEV", t, "some-stream-secret", out), -1) << t;
    }
    EXPECT_EQ(server.verify_media_token("DEV", "a.b.c", "", out), -1);  // no secret: refused
}

// Two servers in one process, each built with its own configuration: the
// session settings and the play URLs of each name its own values only.
TEST(DevgateServerConfig, EachServerReadsTheConfigurationItWasBuiltWith)
{
    qorv::test::TempDir dir("qorv-devgate-two");
    struct File {
        const char *name, *yaml;
    } files[] = {
        {"first.yaml", "devgate:\n  jwt_timeout: 61\nmodules:\n  tolm:\n    lan_ip: 10.1.1.1\n"
                       "    wan_ip: 1.1.1.1\n    listen: 7001\n"},
        {"second.yaml", "devgate:\n  jwt_timeout: 62\nmodules:\n  tolm:\n    lan_ip: 10.2.2.2\n"
                        "    wan_ip: 2.2.2.2\n    listen: 7002\n"},
    };
    DevgateConfig configs[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(qorv::test::write_file(dir.file(files[i].name), files[i].yaml));
        ASSERT_EQ(configs[i].load_config(dir.file(files[i].name)), 0) << configs[i].load_error();
    }
    DevgateServer first(configs[0]);
    DevgateServer second(configs[1]);
    EXPECT_EQ(&first.devgate_config(), &configs[0]);
    EXPECT_EQ(&second.devgate_config(), &configs[1]);
    struct Case {
        const char *name;
        DevgateServer *server;
        int jwt_timeout;
        const char *wan_ip;
        uint16_t port;
        const char *url;
    } cases[] = {
        {"first server", &first, 61, "1.1.1.1", 7001, "tolm://1.1.1.1:7001/live/DEV1?token=tok"},
        {"second server", &second, 62, "2.2.2.2", 7002, "tolm://2.2.2.2:7002/live/DEV1?token=tok"},
    };
    for (const Case &c : cases) {
        devgate::SessionSettings s = c.server->session_settings();
        EXPECT_EQ(s.jwt_timeout_s, c.jwt_timeout) << c.name;
        EXPECT_EQ(s.tolm_wan_ip, c.wan_ip) << c.name;
        EXPECT_EQ(s.tolm_port, c.port) << c.name;
        DevgateConnHttpd api(-1, 9100, c.server);
        TokenParam param;
        param.protocol_type = "tolm";
        param.play_mode = "live";
        param.device_id = "DEV1";
        param.url_token = "tok";
        EXPECT_EQ(api.GeneratorStreamUrl(param), 0) << c.name;
        EXPECT_EQ(api.get_play_url(), c.url) << c.name;
    }
}

// The registry client's connections: checks go over kept-alive
// connections; a request whose kept connection ends before any answer
// (the registry closed it while it was idle) is sent once more on a new
// connection, and nothing else is sent twice: not a request whose new
// connection dropped, not an answer of any status, not a time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/response.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "tests/support/socket_wait.h"

namespace {

namespace client = gbsignal::client;

// A registry on a raw socket that treats the requests in the order a test
// gives, whatever connection they come on:
//   "drop"             reset the connection after reading the request;
//   "hang"             read the request and never answer;
//   "close S B"        answer status S with body B, then close;
//   "keep S B"         answer and keep the connection for the next request;
//   "keepshut S B"     answer as "keep" would, then close at once (a server
//                      ending a connection that has gone idle).
class ScriptedRegistry {
public:
    explicit ScriptedRegistry(std::vector<std::string> script) : m_script(std::move(script))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedRegistry()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        const int c = m_conn.load();
        if (c >= 0) shutdown(c, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int accepted() const { return m_accepted.load(); }
    int requests() const { return m_requests.load(); }

private:
    void serve()
    {
        size_t step = 0;
        while (step < m_script.size() && !m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            ++m_accepted;
            m_conn = c;
            while (step < m_script.size() && !m_stop) {
                if (!readRequest(c)) break;  // the client closed this connection
                ++m_requests;
                const std::string &s = m_script[step++];
                if (s == "drop") {
                    linger l{1, 0};  // a reset, as a registry that went away
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    break;
                }
                if (s == "hang") {
                    while (!m_stop && readRequest(c)) {
                    }
                    break;
                }
                const size_t sp1 = s.find(' '), sp2 = s.find(' ', sp1 + 1);
                const std::string mode = s.substr(0, sp1), status = s.substr(sp1 + 1, sp2 - sp1 - 1),
                                  body = s.substr(sp2 + 1);
                std::string reply = "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n" +
                                    (mode == "close" ? "Connection: close\r\n" : "") + "\r\n" + body;
                (void)!write(c, reply.data(), reply.size());
                if (mode != "keep") break;
            }
            m_conn = -1;
            close(c);
        }
    }
    static bool readRequest(int c)
    {
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (in.size() < need) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                need = end + 4 + len;
            }
        }
        return true;
    }
    std::vector<std::string> m_script;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_conn{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

TEST(FleetregRetry, OnlyARequestOnAKeptConnectionThatEndedUnansweredIsSentAgain)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    c.JWTKeyInterface.Expire = 60;
    const std::string ok = R"(200 {"code":1000,"msg":"Success"})";
    struct Case {
        const char *name;
        std::vector<std::string> script;
        std::vector<bool> accepted;  // one check per entry
        int connections, requests;
        int responseSeconds = 30;
    } cases[] = {
        {"a new connection dropped: refused, not asked again", {"drop", "close " + ok}, {false}, 1, 1},
        {"an error status is an answer", {R"(close 500 {"code":1000})", "close " + ok}, {false}, 1, 1},
        {"a refusal is an answer", {R"(close 200 {"code":1001,"msg":"auth fail"})", "close " + ok}, {false}, 1, 1},
        {"one kept connection serves every check", {"keep " + ok, "keep " + ok, "keep " + ok}, {true, true, true},
         1, 3},
        {"kept connection closed while idle: asked on a new one", {"keepshut " + ok, "close " + ok}, {true, true}, 2,
         2},
        {"kept connection reset unanswered: asked once more", {"keep " + ok, "drop", "close " + ok}, {true, true}, 2,
         3},
        {"the new connection dropped too: refused, no loop", {"keep " + ok, "drop", "drop", "close " + ok},
         {true, false}, 2, 3},
        {"a time-out on a kept connection is not asked again", {"keep " + ok, "hang", "close " + ok}, {true, false},
         1, 2, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        client::SetHttpTimeoutsForTest(3, k.responseSeconds);
        ScriptedRegistry reg(k.script);
        c.FLEETREGAddr = reg.address();
        client::OnlineAuthParam p;
        p.DeviceID = "34020000001320000001";
        p.response = "r";
        client::fleetregClient fc;
        for (size_t i = 0; i < k.accepted.size(); ++i) EXPECT_EQ(fc.OnlineAuth(1, p), k.accepted[i]) << "check " << i;
        EXPECT_EQ(reg.accepted(), k.connections);
        EXPECT_EQ(reg.requests(), k.requests);
    }
    client::SetHttpTimeoutsForTest(3, 30);
}

TEST(FleetregRetry, DeviceInfoSharesTheKeptConnection)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    ScriptedRegistry reg({R"(keep 200 {"code":1000,"msg":"Success"})",
                          R"(keep 200 {"code":1000,"data":{"stream_transport_mode":"TCP"}})"});
    c.FLEETREGAddr = reg.address();
    client::fleetregClient fc;
    client::OnlineAuthParam p;
    p.DeviceID = "34020000001320000001";
    ASSERT_TRUE(fc.OnlineAuth(1, p));
    client::GetGBDeviceInfoResp r;
    ASSERT_TRUE(fc.GetGBDeviceInfo(1, "34020000001320000001", r).ok());
    EXPECT_EQ(r.data.stream_transport_mode, "TCP");
    EXPECT_EQ(reg.accepted(), 1);
}

// A socket from `source` (an address of 127/8) to `port`, sending `bytes`.
int connectFrom(const std::string &source, int port, const std::string &bytes)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Against the services' own HTTP server at its connection cap: when the
// registry closes the gateway's kept connection to make room for another
// caller (every other connection busy reading a body, which is never cut
// for room), the next check goes on one new connection and is answered.
TEST(FleetregRetry, ACheckAfterTheRegistryClosedTheKeptConnectionForRoomIsAnswered)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    c.JWTKeyInterface.Expire = 60;
    constexpr size_t kCap = 8;
    svc::api::ServerOptions o;
    o.threads = 2;
    o.maxConnections = kCap;
    o.maxConnectionsPerAddress = kCap;
    o.headDeadlineSeconds = 120;
    o.keepAliveSeconds = 120;
    svc::api::HTTPServer registry(o);
    std::mutex mu;
    std::vector<int> ports;  // the gateway's connection of each check
    registry.Handle("POST", "/v1/paas/fleetreg/auth/{device_id}",
                    [&](const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &) {
                        const bool verified = svc::api::doVerifyAuthrization(r, "k").ok();
                        {
                            std::lock_guard<std::mutex> g(mu);
                            ports.push_back(r.remote_port);
                        }
                        w.set_content(verified ? R"({"code":1000,"msg":"Success","data":null})"
                                               : R"({"code":21016,"msg":"token overdue","data":null})",
                                      "application/json;charset=UTF-8");
                    });
    ASSERT_TRUE(registry.Start("127.0.0.1", 0).ok());
    c.FLEETREGAddr = "127.0.0.1:" + std::to_string(registry.Port());
    client::fleetregClient fc;
    client::OnlineAuthParam p;
    p.DeviceID = "34020000001320000001";
    ASSERT_TRUE(fc.OnlineAuth(1, p));
    // The gateway's connection is back with the server's loop, idle there.
    ASSERT_TRUE(qorv::test::wait_for([&] { return registry.AwayConnectionsForTest() == 0; }, 20000));

    std::vector<int> halfway;
    for (size_t i = 0; i + 1 < kCap; ++i)
        halfway.push_back(connectFrom("127.0.0.21", registry.Port(),
                                      "POST /v1/paas/fleetreg/auth/x HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":"));
    const std::string check = "POST /v1/paas/fleetreg/auth/y HTTP/1.1\r\nContent-Length: 4\r\n\r\nnull";
    int other = connectFrom("127.0.0.22", registry.Port(), check);
    pollfd pf{other, POLLIN, 0};
    char buf[512];
    ASSERT_EQ(poll(&pf, 1, 20000), 1);
    EXPECT_GT(recv(other, buf, sizeof buf, 0), 0) << "the other caller was not answered";
    close(other);
    // The other caller's connection is the loop's again (idle or closed):
    // room for the gateway's next connection.
    ASSERT_TRUE(qorv::test::wait_for([&] { return registry.AwayConnectionsForTest() == 0; }, 20000));

    EXPECT_TRUE(fc.OnlineAuth(1, p));
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(ports.size(), 3u);
        EXPECT_NE(ports[2], ports[0]) << "the second check went on the closed connection";
    }
    for (int fd : halfway) close(fd);
    registry.Stop();
}

// The device id is one path segment of the registry's route: nothing in it
// can add a query, a fragment, a segment or a line to the request.
TEST(FleetregRetry, DeviceIdIsEscapedInTheRoute)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    // A registry that records the request line.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    c.FLEETREGAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::pair<std::string, std::string> cases[] = {
        {"34020000001320009917?x=1#frag", "/v1/paas/fleetreg/auth/34020000001320009917%3Fx%3D1%23frag"},
        {"../device/delete", "/v1/paas/fleetreg/auth/..%2Fdevice%2Fdelete"},
        {"id\r\nX-Forged: 1", "/v1/paas/fleetreg/auth/id%0D%0AX-Forged%3A%201"},
        {"34020000001320000001", "/v1/paas/fleetreg/auth/34020000001320000001"},
    };
    for (const auto &[id, path] : cases) {
        SCOPED_TRACE(id);
        std::string line;
        std::thread server([&] {
            int conn = accept(fd, nullptr, nullptr);
            char buf[4096];
            ssize_t n = read(conn, buf, sizeof buf);
            std::string in(buf, n > 0 ? static_cast<size_t>(n) : 0);
            line = in.substr(0, in.find("\r\n"));
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{\"code\":1001}";
            (void)!write(conn, reply.data(), reply.size());
            close(conn);
        });
        client::OnlineAuthParam p;
        p.DeviceID = id;
        client::fleetregClient fc;
        EXPECT_FALSE(fc.OnlineAuth(1, p));
        server.join();
        EXPECT_EQ(line, "POST " + path + " HTTP/1.1");
    }
    close(fd);
}

}  // namespace

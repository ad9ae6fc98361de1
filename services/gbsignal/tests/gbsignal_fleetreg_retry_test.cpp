// The registry client when the registry's connection dies: a call whose
// connection is dropped before any answer is asked once more on a new
// connection; an answer (any status) is not asked again, and a second
// dropped connection is a failure, not a loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"

namespace {

namespace client = gbsignal::client;

// A registry on a raw socket that treats its connections in the order a
// test gives: "drop" resets the connection after reading the request,
// anything else is sent back as the reply's status line and body.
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
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int accepted() const { return m_accepted.load(); }

private:
    void serve()
    {
        for (const std::string &step : m_script) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            ++m_accepted;
            readRequest(c);
            if (step == "drop") {
                linger l{1, 0};  // a reset, as a registry that went away
                setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else {
                size_t sp = step.find(' ');
                std::string status = step.substr(0, sp), body = step.substr(sp + 1);
                std::string reply = "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)!write(c, reply.data(), reply.size());
            }
            close(c);
        }
    }
    static void readRequest(int c)
    {
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (in.size() < need) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                need = end + 4 + len;
            }
        }
    }
    std::vector<std::string> m_script;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

TEST(FleetregRetry, DroppedConnectionIsAskedOnceMore)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    c.JWTKeyInterface.Expire = 60;
    const std::string ok = R"(200 {"code":1000,"msg":"Success"})";
    struct Case {
        const char *name;
        std::vector<std::string> script;
        bool accepted;
        int connections;
    } cases[] = {
        {"first connection dropped, second answers", {"drop", ok}, true, 2},
        {"both dropped: one retry only", {"drop", "drop", ok}, false, 2},
        {"an error status is an answer", {R"(500 {"code":1000})", ok}, false, 1},
        {"a refusal is an answer", {R"(200 {"code":1001,"msg":"auth fail"})", ok}, false, 1},
        {"first answers", {ok}, true, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedRegistry reg(k.script);
        c.FLEETREGAddr = reg.address();
        client::OnlineAuthParam p;
        p.DeviceID = "34020000001320000001";
        p.response = "r";
        client::fleetregClient fc;
        EXPECT_EQ(fc.OnlineAuth(1, p), k.accepted);
        EXPECT_EQ(reg.accepted(), k.connections);
    }
}

TEST(FleetregRetry, DeviceInfoIsAskedOnceMoreToo)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.JWTKeyInterface.SetAll("k", "k", "k");
    ScriptedRegistry reg({"drop", R"(200 {"code":1000,"data":{"stream_transport_mode":"TCP"}})"});
    c.FLEETREGAddr = reg.address();
    client::fleetregClient fc;
    client::GetGBDeviceInfoResp r;
    ASSERT_TRUE(fc.GetGBDeviceInfo(1, "34020000001320000001", r).ok());
    EXPECT_EQ(r.data.stream_transport_mode, "TCP");
    EXPECT_EQ(reg.accepted(), 2);
}

}  // namespace

// devgate's blocking HTTP(S) clients start with 5 s to connect and 10 s to
// receive and send: a peer that takes the request and answers after 7 s is
// still heard (the framework default of 5 s would have given up), one that
// never answers is given up after about 10 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "devgate_https_defaults.h"
#include "httpc/https_client.h"
#include "tests/support/test_env.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener on a free port that reads one request and answers it after a
// delay (or never, for a negative delay) with a short 200 reply.
class SlowPeer {
public:
    explicit SlowPeer(int delay_ms) : m_delay_ms(delay_ms)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 4);
        m_thread = std::thread([this] { serve(); });
    }
    ~SlowPeer()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void serve()
    {
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        (void)!read(c, buf, sizeof(buf));
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(m_delay_ms < 0 ? 20000 : m_delay_ms);
        while (!m_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_delay_ms >= 0 && !m_stop) {
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!write(c, reply, sizeof(reply) - 1);
        }
        close(c);
    }

    int m_fd = -1;
    int m_port = 0;
    int m_delay_ms;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class DevgateHttpsDefaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { devgate_install_https_defaults(); }
};

TEST_F(DevgateHttpsDefaults, NewClientsStartWithDevgatesTimeouts)
{
    HttpsClient c(0);
    EXPECT_EQ(c.get_connect_timeout(), 5000);
    EXPECT_EQ(c.get_recv_timeout(), 10000);
    EXPECT_EQ(c.get_send_timeout(), 10000);
    // A client's own setting still wins.
    c.set_timeout(1000, 2000, 3000);
    EXPECT_EQ(c.get_recv_timeout(), 2000);
}

TEST_F(DevgateHttpsDefaults, ASlowAnswerWithinTenSecondsIsHeard)
{
    SlowPeer peer(7000);
    HttpRequest req(0, "GET", ("http://127.0.0.1:" + std::to_string(peer.port()) + "/x").c_str());
    HttpsClient c(0);
    ASSERT_EQ(c.http_do_request(&req, nullptr, 0), 0);
    EXPECT_EQ(req.get_resp_status(), 200);
}

TEST_F(DevgateHttpsDefaults, ASilentPeerIsGivenUpAfterAboutTenSeconds)
{
    SlowPeer peer(-1);
    HttpRequest req(0, "GET", ("http://127.0.0.1:" + std::to_string(peer.port()) + "/x").c_str());
    HttpsClient c(0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(c.http_do_request(&req, nullptr, 0), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 9000);
    EXPECT_LT(ms, 19000);
}

}  // namespace

// The Tolm listener when accepting fails: with no descriptor left for the
// accepted socket, the accept task waits 10 ms, then twice as long after
// each further failure (up to 1 s) instead of spinning on the waiting
// connection, and takes the connection once descriptors are free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "service/tolm_server/tolm_server.h"
#include "utils/crypto.h"

namespace {

using namespace std::chrono;

// The back-off of every "retrying in N ms" line, as the server logs them,
// and whether a connection's receiving task has started.
class BackoffLines {
public:
    BackoffLines()
    {
        m_id = svc::log::AddObserver([this](int, const std::string &line) {
            std::lock_guard<std::mutex> l(m_mu);
            if (line.find("[TCPConnection] startReceiving") != std::string::npos) m_received = true;
            size_t at = line.find("[TCPGateway]accept failed");
            size_t r = line.find("retrying in ");
            if (at != std::string::npos && r != std::string::npos) m_waits.push_back(atoi(line.c_str() + r + 12));
            m_cv.notify_all();
        });
    }
    ~BackoffLines() { svc::log::RemoveObserver(m_id); }
    bool waitFor(size_t n, milliseconds limit)
    {
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, limit, [&] { return m_waits.size() >= n; });
    }
    bool waitReceiving(milliseconds limit)
    {
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, limit, [&] { return m_received; });
    }
    std::vector<int> waits()
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_waits;
    }

private:
    int m_id = 0;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<int> m_waits;
    bool m_received = false;
};

TEST(vodserve_play_accept, FailingAcceptsBackOffDoublingAndTheListenerRecovers)
{
    svc::log::SetLevel(svc::log::kDebug);
    svc::utils::RSAHelper keys;
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.port = 0;
    so.reportPayload = false;
    vodserve::tolm_server::TolmServer server(so, nullptr, nullptr, keys);
    ASSERT_TRUE(server.Start().ok());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)server.Ports().at(0));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int player = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(player, 0);

    BackoffLines lines;
    // From here on no descriptor can be made: the soft limit is the lowest
    // free one.  The player's socket exists already, and connecting it
    // needs none.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto connected = steady_clock::now();
    int rc = ::connect(player, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    const bool gotFive = rc == 0 && lines.waitFor(5, seconds(30));
    const auto fifth = steady_clock::now();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(gotFive);

    std::vector<int> waits = lines.waits();
    ASSERT_GE(waits.size(), 5u);
    for (size_t i = 0; i < waits.size(); ++i) {
        int expected = std::min(10 << i, 1000);
        EXPECT_EQ(waits[i], expected) << "failure " << i;
    }
    // The first four waits lie between the first and the fifth failure: a
    // task that spun would have failed five times at once.
    EXPECT_GE(duration_cast<milliseconds>(fifth - connected).count(), 10 + 20 + 40 + 80);
    EXPECT_GE(server.Counters().acceptFailures.load(), 5u);

    // Descriptors are free again: the waiting player is taken.
    ASSERT_TRUE(lines.waitReceiving(seconds(30)));
    EXPECT_EQ(server.Counters().accepted.load(), 1u);
    ::close(player);
    server.Stop();
}

}  // namespace

// The control services' TCP transport under a Tolm connection, against a
// scripted TCP peer: connecting, receiving, the send queue, heartbeats,
// time-outs and the end of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tests/support/test_env.h"
#include "tolm/tcp_client.h"

namespace {

using namespace std::chrono_literals;
using svc::Error;
using svc::utils::TCPClient;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A TCP peer on 127.0.0.1 that accepts one connection and, unless told not
// to, reads everything the client sends.
class Peer {
public:
    explicit Peer(bool reads = true) : m_reads(reads)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof(a);
        if (bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(m_listen, 4) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "peer cannot listen";
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this]() { Run(); });
    }
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) close(m_fd);
        close(m_listen);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool WaitAccepted() { return WaitFor([this]() { return m_fd.load() >= 0; }, 3s); }
    void Send(const std::string &bytes)
    {
        ASSERT_TRUE(WaitAccepted());
        ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void CloseConnection() { shutdown(m_fd, SHUT_RDWR); }
    std::string Received()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received;
    }
    bool WaitReceived(size_t n) { return WaitFor([&]() { return Received().size() >= n; }, 3s); }
    bool SawEnd() const { return m_eof.load(); }
    bool WaitEnd() { return WaitFor([this]() { return SawEnd(); }, 3s); }

private:
    void Run()
    {
        while (!m_stop && m_fd < 0) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) m_fd = accept(m_listen, nullptr, nullptr);
        }
        while (!m_stop && m_reads && !m_eof) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_eof = true;
                break;
            }
            std::lock_guard<std::mutex> g(m_mutex);
            m_received.append(buf, size_t(n));
        }
    }

    bool m_reads;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_eof{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
};

// Warning lines of the client while a test runs.
struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    int id;
    Lines()
    {
        id = svc::log::AddObserver([this](int, const std::string &text) {
            std::lock_guard<std::mutex> g(m);
            all.push_back(text);
        });
    }
    ~Lines() { svc::log::RemoveObserver(id); }
    bool Has(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(m);
        for (const std::string &l : all) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    bool WaitHas(const std::string &needle) { return WaitFor([&]() { return Has(needle); }, 3s); }
};

// A client with counters on its callbacks.
struct Harness {
    std::unique_ptr<TCPClient> client = svc::utils::NewTCPClient();
    std::mutex m;
    std::string received;
    std::atomic<int> disconnects{0};
    std::atomic<int> heartbeatCalls{0};
    std::function<Error(std::vector<uint8_t> *)> heartbeat = [](std::vector<uint8_t> *) { return Error(); };
    std::function<Error(const uint8_t *, size_t)> onReceive;

    Harness()
    {
        client->SetName("dev-1-0");
        client->SetCallbackOnReceive([this](const uint8_t *d, size_t n) {
            {
                std::lock_guard<std::mutex> g(m);
                received.append(reinterpret_cast<const char *>(d), n);
            }
            return onReceive ? onReceive(d, n) : Error();
        });
        client->SetCallbackOnSendHeartbeat([this](std::vector<uint8_t> *msg) {
            ++heartbeatCalls;
            return heartbeat(msg);
        });
        client->SetCallbackOnDisconnected([this]() { ++disconnects; });
    }
    std::string Received()
    {
        std::lock_guard<std::mutex> g(m);
        return received;
    }
    bool WaitDisconnected() { return WaitFor([this]() { return disconnects.load() > 0; }, 5s); }
};

std::vector<uint8_t> Block(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SvcTcpClient, ReceivesSendsAndClosesOnce)
{
    Peer peer;
    Harness h;
    Lines lines;
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    EXPECT_TRUE(lines.Has("[TCPClient]Connect dev-1-0 try to connect " + peer.Address()));
    EXPECT_TRUE(lines.Has("[TCPClient]Connect dev-1-0 connect " + peer.Address() + " successfully"));
    EXPECT_EQ(h.client->Address(), peer.Address());

    peer.Send("hello ");
    peer.Send(std::string(10000, 'x'));
    ASSERT_TRUE(WaitFor([&]() { return h.Received().size() == 10006; }, 3s));
    EXPECT_EQ(h.Received(), "hello " + std::string(10000, 'x'));

    // An empty block is queued and skipped; the blocks keep their order.
    ASSERT_TRUE(h.client->Send({}).ok());
    ASSERT_TRUE(h.client->Send(Block("abc")).ok());
    ASSERT_TRUE(h.client->Send(Block("def")).ok());
    ASSERT_TRUE(peer.WaitReceived(6));
    EXPECT_EQ(peer.Received(), "abcdef");

    h.client->Close();
    ASSERT_TRUE(h.WaitDisconnected());
    EXPECT_TRUE(peer.WaitEnd());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.disconnects.load(), 1);
    EXPECT_TRUE(lines.Has("[TCPClient]startReceiving dev-1-0 failed, " + peer.Address() + " exit"));
    EXPECT_TRUE(lines.Has("[TCPClient]startSending dev-1-0 failed, " + peer.Address() + " exit"));
    EXPECT_TRUE(lines.Has("[TCPClient]startHearbeat dev-1-0 failed, " + peer.Address() + " exit"));

    // A second Close reports the closed connection; a used client is not
    // connected again.
    h.client->Close();
    EXPECT_TRUE(lines.Has("[TCPClient]Close dev-1-0 failed, " + peer.Address() + ", use of closed network connection"));
    EXPECT_TRUE(h.client->Connect(peer.Address()).failed());
}

TEST(SvcTcpClient, DialFailureStartsNothing)
{
    const int port = qorv::test::free_tcp_port();
    Harness h;
    Lines lines;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Error err = h.client->Connect(address);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("connection refused"), std::string::npos) << err.text();
    EXPECT_TRUE(lines.Has("[TCPClient]Connect dev-1-0 failed, " + address + ", " + err.text()));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.disconnects.load(), 0);
    EXPECT_EQ(h.heartbeatCalls.load(), 0);
    EXPECT_FALSE(lines.Has("startReceiving"));

    for (const char *bad : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:70000", "::1:80"}) {
        Harness b;
        EXPECT_TRUE(b.client->Connect(bad).failed()) << bad;
    }
}

TEST(SvcTcpClient, ConnectNeedsBothCallbacks)
{
    Peer peer;
    auto client = svc::utils::NewTCPClient();
    client->SetCallbackOnReceive([](const uint8_t *, size_t) { return Error(); });
    EXPECT_TRUE(client->Connect(peer.Address()).failed());
}

TEST(SvcTcpClient, SilentPeerEndsTheConnectionAfterTheReadTimeout)
{
    Peer peer;
    Harness h;
    Lines lines;
    h.client->SetReadTimeout(300ms);
    const auto start = Clock::now();
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    ASSERT_TRUE(h.WaitDisconnected());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(lines.Has("[TCPClient]startReceiving dev-1-0 failed, " + peer.Address() + ", read tcp " +
                          peer.Address() + ": i/o timeout"));
    EXPECT_TRUE(peer.WaitEnd());
}

TEST(SvcTcpClient, WithoutReadTimeoutASilentPeerIsKept)
{
    Peer peer;
    Harness h;
    h.client->SetReadTimeout(0ms);
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(h.disconnects.load(), 0);
    peer.Send("still here");
    ASSERT_TRUE(WaitFor([&]() { return h.Received() == "still here"; }, 3s));
    h.client->Close();
    ASSERT_TRUE(h.WaitDisconnected());
}

TEST(SvcTcpClient, PeerCloseAndReceiveErrorsEndTheConnection)
{
    {
        Peer peer;
        Harness h;
        ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
        ASSERT_TRUE(peer.WaitAccepted());
        peer.CloseConnection();
        ASSERT_TRUE(h.WaitDisconnected());
    }
    {
        Peer peer;
        Harness h;
        Lines lines;
        h.onReceive = [](const uint8_t *, size_t) { return Error::New("readMessage error message is too big"); };
        ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
        peer.Send("boom");
        ASSERT_TRUE(h.WaitDisconnected());
        EXPECT_TRUE(lines.Has("[TCPClient]startReceiving dev-1-0 failed, " + peer.Address() +
                              ", readMessage error message is too big"));
        EXPECT_TRUE(peer.WaitEnd());
    }
}

TEST(SvcTcpClient, SendQueueIsBounded)
{
    // Nothing drains the queue of a client that is not connected.
    Harness h;
    for (size_t i = 0; i < TCPClient::kSendQueueCapacity; ++i) ASSERT_TRUE(h.client->Send(Block("x")).ok());
    const auto start = Clock::now();
    Error err = h.client->Send(Block("y"));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "timeout when add data to send queue of tcp client");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

TEST(SvcTcpClient, QueuedBlocksAreSentOnceConnected)
{
    Peer peer;
    Harness h;
    ASSERT_TRUE(h.client->Send(Block("early ")).ok());
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    ASSERT_TRUE(h.client->Send(Block("late")).ok());
    ASSERT_TRUE(peer.WaitReceived(10));
    EXPECT_EQ(peer.Received(), "early late");
}

TEST(SvcTcpClient, Heartbeats)
{
    Peer peer;
    Harness h;
    Lines lines;
    std::atomic<int> n{0};
    std::atomic<int64_t> firstCallNs{0};
    // First tick: nothing to send; second: a failure; then pings.
    h.heartbeat = [&](std::vector<uint8_t> *msg) {
        const int i = ++n;
        if (i == 1) {
            firstCallNs = Clock::now().time_since_epoch().count();
            return Error();
        }
        if (i == 2) return Error::New("no key yet");
        *msg = Block("ping" + std::to_string(i) + ";");
        return Error();
    };
    h.client->SetHeartbeatInterval(150ms);
    const auto connectedAt = Clock::now();
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    ASSERT_TRUE(WaitFor([&]() { return n.load() >= 4; }, 3s));
    // The first heartbeat waits one interval.
    EXPECT_GE(Clock::time_point(Clock::duration(firstCallNs.load())) - connectedAt, 140ms);
    ASSERT_TRUE(peer.WaitReceived(12));
    EXPECT_EQ(peer.Received().substr(0, 12), "ping3;ping4;");
    EXPECT_TRUE(lines.Has("[TCPClient]startHearbeat dev-1-0 failed, " + peer.Address() + ", no key yet"));
    h.client->Close();
    ASSERT_TRUE(h.WaitDisconnected());
    const int after = n.load();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(n.load(), after);  // the heartbeat task has ended
}

TEST(SvcTcpClient, AWriteThatCannotFinishEndsTheConnection)
{
    // The peer never reads: once the socket buffers are full the write runs
    // into its time-out, and the connection is ended rather than left up
    // with a dead sender.
    Peer peer(false);
    Harness h;
    Lines lines;
    h.client->SetWriteTimeout(300ms);
    h.client->SetReadTimeout(0ms);
    ASSERT_TRUE(h.client->Connect(peer.Address()).ok());
    ASSERT_TRUE(h.client->Send(std::vector<uint8_t>(64u << 20, 0x5a)).ok());
    ASSERT_TRUE(h.WaitDisconnected());
    EXPECT_TRUE(lines.Has("[TCPClient]startSending dev-1-0 failed, " + peer.Address() + ", write tcp " + peer.Address() +
                          ": i/o timeout"));
}

TEST(SvcTcpClient, DestroyingAConnectedClientEndsItsTasks)
{
    Peer peer;
    std::atomic<int> disconnects{0};
    {
        auto client = svc::utils::NewTCPClient();
        client->SetCallbackOnReceive([](const uint8_t *, size_t) { return Error(); });
        client->SetCallbackOnSendHeartbeat([](std::vector<uint8_t> *) { return Error(); });
        client->SetCallbackOnDisconnected([&]() { ++disconnects; });
        ASSERT_TRUE(client->Connect(peer.Address()).ok());
        ASSERT_TRUE(peer.WaitAccepted());
    }
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_TRUE(peer.WaitEnd());
}

TEST(SvcTcpClient, ClientMayBeDestroyedFromItsDisconnectCallback)
{
    Peer peer;
    std::atomic<bool> done{false};
    auto *client = svc::utils::NewTCPClient().release();
    client->SetCallbackOnReceive([](const uint8_t *, size_t) { return Error(); });
    client->SetCallbackOnSendHeartbeat([](std::vector<uint8_t> *) { return Error(); });
    client->SetCallbackOnDisconnected([&]() {
        delete client;
        done = true;
    });
    ASSERT_TRUE(client->Connect(peer.Address()).ok());
    ASSERT_TRUE(peer.WaitAccepted());
    peer.CloseConnection();
    EXPECT_TRUE(WaitFor([&]() { return done.load(); }, 3s));
    std::this_thread::sleep_for(50ms);
}

}  // namespace

// The socket stream against a real loopback peer: reads, exact reads and
// vector writes with their byte counts, the peer closing, a silent peer
// timing out, an abort from another thread during a read and a connect,
// a refused connect, and the code classifiers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "vrx_socket_stream.h"

namespace {

using namespace vrx;

// A loopback listener; accept() hands out the peer of one connection.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 8)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof(a));
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int accept_one() { return ::accept(fd, nullptr, nullptr); }
};

struct Connected {
    Listener listener;
    SimpleSocketStream stream;
    int peer = -1;
    Connected()
    {
        EXPECT_EQ(stream.create_socket(), 0);
        EXPECT_EQ(stream.connect("127.0.0.1", listener.port), 0);
        peer = listener.accept_one();
        EXPECT_GE(peer, 0);
    }
    ~Connected()
    {
        if (peer >= 0) close(peer);
    }
};

TEST(VrxSocketStream, ReadsWritesAndCountsEveryByte)
{
    Connected c;
    EXPECT_EQ(c.stream.get_recv_timeout(), 30000000);
    EXPECT_EQ(c.stream.get_send_timeout(), 30000000);

    char a[] = "abc", b[] = "defgh";
    iovec iov[2] = {{a, 3}, {b, 5}};
    ssize_t n = 0;
    ASSERT_EQ(c.stream.writev(iov, 2, &n), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(c.stream.get_send_bytes(), 8);
    char got[16] = {0};
    size_t have = 0;
    while (have < 8) {
        ssize_t r = recv(c.peer, got + have, sizeof(got) - have, 0);
        ASSERT_GT(r, 0);
        have += (size_t)r;
    }
    EXPECT_EQ(std::string(got, 8), "abcdefgh");

    // 1536 bytes in three pieces, read exactly.
    std::string block(1536, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = (char)i;
    std::thread feeder([&] {
        for (int piece = 0; piece < 3; ++piece) {
            ASSERT_EQ(send(c.peer, block.data() + 512 * piece, 512, 0), 512);
            std::this_thread::yield();
        }
    });
    std::string in(1536, '\0');
    ASSERT_EQ(c.stream.read_fully(in.data(), in.size(), &n), 0);
    feeder.join();
    EXPECT_EQ(n, 1536);
    EXPECT_EQ(in, block);
    EXPECT_EQ(c.stream.get_recv_bytes(), 1536);
    EXPECT_EQ(c.stream.wait_can_read(0), 0) << "nothing more";

    // The peer closes: a read reports it.
    close(c.peer);
    c.peer = -1;
    char one;
    EXPECT_EQ(c.stream.read(&one, 1, &n), 1007);
}

TEST(VrxSocketStream, SilentPeerTimesOutAndAbortStopsARead)
{
    Connected c;
    c.stream.set_recv_timeout(300000);
    char buf[8];
    ssize_t n = 0;
    EXPECT_EQ(c.stream.read(buf, sizeof buf, &n), 1011);

    c.stream.set_recv_timeout(VRX_SOCKET_NEVER_TIMEOUT);
    EXPECT_TRUE(c.stream.is_never_timeout(c.stream.get_recv_timeout()));
    EXPECT_FALSE(c.stream.is_never_timeout(0));
    std::atomic<bool> reading{false};
    std::thread aborter([&] {
        while (!reading.load()) std::this_thread::yield();
        c.stream.abort();
    });
    reading.store(true);
    EXPECT_EQ(c.stream.read(buf, sizeof buf, &n), 1011) << "aborted";
    aborter.join();
    EXPECT_EQ(c.stream.read(buf, sizeof buf, &n), 1011) << "stays aborted";
    char x = 'x';
    EXPECT_EQ(c.stream.write(&x, 1, &n), 1011);
}

TEST(VrxSocketStream, ConnectRefusedAbortedOrWithoutSocket)
{
    SimpleSocketStream s;
    EXPECT_EQ(s.connect("127.0.0.1", 1), 1012) << "no socket made";
    ASSERT_EQ(s.create_socket(), 0);
    EXPECT_EQ(s.connect("not-an-address", 80), 1012);

    // A port nobody listens on: refused, so not established.
    int port = 0;
    {
        Listener gone;
        port = gone.port;
    }
    SimpleSocketStream refused;
    ASSERT_EQ(refused.create_socket(), 0);
    EXPECT_EQ(refused.connect("127.0.0.1", port), 1012);

    // Aborted before the connect: it gives up at once; a new socket clears
    // the flag.
    Listener l;
    SimpleSocketStream a;
    ASSERT_EQ(a.create_socket(), 0);
    a.abort();
    EXPECT_EQ(a.connect("127.0.0.1", l.port), 1012);
    ASSERT_EQ(a.create_socket(), 0);
    EXPECT_EQ(a.connect("127.0.0.1", l.port), 0);
}

TEST(VrxSocketStream, CodeClassifiers)
{
    struct Case {
        int code;
        bool graceful, control;
    } cases[] = {{0, false, false},    {1000, false, false}, {1007, true, false}, {1008, true, false},
                 {1009, true, false},  {1011, false, false}, {1012, false, false}, {2998, false, true},
                 {2999, false, true},  {3000, false, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(vrx_is_client_gracefully_close(c.code), c.graceful) << c.code;
        EXPECT_EQ(vrx_is_system_control_error(c.code), c.control) << c.code;
    }
}

}  // namespace

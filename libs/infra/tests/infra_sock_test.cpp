/*
 * Exercises CSockAddr on its own, then acceptor, stream and datagram sockets over real loopback
 * traffic inside one process. The sockets do not block, so a receive that expects data first waits
 * in readable(), while one with nothing pending must return 0 and a failure -1. A socket pair
 * serves the last test, where only the ownership and the blocking mode of a handle matter.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "infra/Network/Sock.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Infra;

namespace {

// Waits up to ms milliseconds; a timeout (0) and a poll failure (-1) both give false. True also
// covers a pending connection, a closed peer or a socket error, so it means that there is
// something to collect, not that bytes have arrived.
bool readable(int fd, int ms = 5000)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(InfraSockAddr, KindsFromText)
{
    struct Case {
        const char *ip;
        int result, type, len;
    };
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. A refused text leaves the address
    // unset, with length 0.
    const Case cases[] = {
        {"127.0.0.1", 0, CSockAddr::SOCKADDR_IPV4, 16},
        {"::1", 0, CSockAddr::SOCKADDR_IPV6, 28},
        {"fe80::1", 0, CSockAddr::SOCKADDR_IPV6, 28},
        {"not-an-address", -1, CSockAddr::SOCKADDR_UNSET, 0},  // refused, not 255.255.255.255
        {"300.1.1.1", -1, CSockAddr::SOCKADDR_UNSET, 0},
        {"1::2::3", -1, CSockAddr::SOCKADDR_UNSET, 0},
    };
    for (const Case &c : cases) {
        CSockAddr a;
        EXPECT_EQ(a.setAddr(c.ip, 5000), c.result) << c.ip;
        EXPECT_EQ(a.getType(), c.type) << c.ip;
        EXPECT_EQ(a.getAddrLen(), c.len) << c.ip;
        EXPECT_EQ(a.isValid(), c.result == 0) << c.ip;
    }
}

TEST(InfraSockAddr, PortZeroIsNotValidAndComparison)
{
    // Port 0 makes the address invalid as a whole, yet its port and IP can still be read back.
    CSockAddr zero("127.0.0.1", 0);
    EXPECT_FALSE(zero.isValid());
    EXPECT_EQ(zero.getPort(), 0);
    EXPECT_EQ(zero.getIp(), "127.0.0.1");
    EXPECT_TRUE(CSockAddr("::1", 1) == CSockAddr("0:0::1", 2));  // IPv6: same address, ports not compared
    EXPECT_FALSE(CSockAddr("10.0.0.1", 1) == CSockAddr("10.0.0.1", 2));
    EXPECT_TRUE(CSockAddr("10.0.0.1", 1) == CSockAddr("10.0.0.1", 1));
    EXPECT_FALSE(CSockAddr("10.0.0.1", 1) == CSockAddr("::1", 1));
    EXPECT_EQ(CSockAddr().getIp(), "");

    struct sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(4321);
    inet_pton(AF_INET6, "::1", &in6.sin6_addr);
    CSockAddr fromRecord;
    ASSERT_EQ(fromRecord.setAddr(reinterpret_cast<struct sockaddr *>(&in6)), 0);
    EXPECT_EQ(fromRecord.getIp(), "::1");
    EXPECT_EQ(fromRecord.getPort(), 4321);
    struct sockaddr_in6 back;
    // The caller passes the size of its buffer, since an IPv6 record is larger than a plain
    // sockaddr. The port in the record stays in network byte order, whereas getPort returns it in
    // host order.
    ASSERT_NE(fromRecord.getAddr(reinterpret_cast<struct sockaddr *>(&back), sizeof back), nullptr);
    EXPECT_EQ(back.sin6_port, htons(4321));
}

TEST(InfraSock, StreamOverIpv4AndIpv6)
{
    for (const char *ip : {"127.0.0.1", "::1"}) {
        int port = qorv::test::free_tcp_port();
        CSockAcceptor acceptor;
        CSockAddr local(ip, static_cast<uint16_t>(port));
        ASSERT_EQ(acceptor.open(local), 0) << ip;
        CSockStream client;
        ASSERT_EQ(client.connect(local), 0);
        ASSERT_TRUE(readable(acceptor.getHandle()));
        CSockAddr peer(ip, 1);
        // accept hands over a raw pointer that the caller must delete, hence the unique_ptr.
        std::unique_ptr<CSockStream> served(acceptor.accept(&peer));
        ASSERT_NE(served, nullptr);
        EXPECT_EQ(peer.getIp(), ip);
        CSockAddr remote;
        // An accepted socket keeps the acceptor's port as its local one, so the address read here
        // carries port and not the client's own port.
        ASSERT_EQ(served->getLocalAddr(remote), 0);
        EXPECT_EQ(remote.getPort(), port);

        // Non-blocking: nothing waiting reads as 0.
        char buf[16];
        EXPECT_EQ(served->recv(buf, sizeof buf), 0);
        // A non-blocking connect may still be under way when it returns. Writability signals that
        // the attempt has ended, and getConnectStatus then tells whether it succeeded.
        struct pollfd w = {client.getHandle(), POLLOUT, 0};
        ASSERT_EQ(poll(&w, 1, 5000), 1);
        EXPECT_EQ(client.getConnectStatus(), 0);
        struct iovec iov[2] = {{const_cast<char *>("he"), 2}, {const_cast<char *>("llo"), 3}};
        // Both pieces go out in one call, and the result is their sum, 2 + 3.
        EXPECT_EQ(client.writeV(iov, 2), 5);
        ASSERT_TRUE(readable(served->getHandle()));
        EXPECT_EQ(served->recv(buf, sizeof buf), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");

        // The peer closed: -1 with ECONNRESET.
        client.close();
        ASSERT_TRUE(readable(served->getHandle()));
        // Cleared so that the value checked below can only come from this recv. Since 0 already
        // means that nothing is waiting, the end of the stream needs its own result.
        errno = 0;
        EXPECT_EQ(served->recv(buf, sizeof buf), -1);
        EXPECT_EQ(errno, ECONNRESET);
        // The first send after the peer has closed may still be accepted by the kernel and merely
        // provoke a reset, so the second one is allowed to be the one that fails.
        EXPECT_EQ(served->send("x", 1) == -1 || served->send("x", 1) == -1, true);  // broken pipe, no signal
    }
}

TEST(InfraSock, AcceptWithoutPendingConnectionGivesNull)
{
    CSockAcceptor acceptor;
    ASSERT_EQ(acceptor.open(CSockAddr("127.0.0.1", static_cast<uint16_t>(qorv::test::free_tcp_port()))), 0);
    // With no client connecting, accept must return at once instead of waiting; the null argument
    // means that the peer's address is not wanted.
    EXPECT_EQ(acceptor.accept(nullptr), nullptr);
    CSockAcceptor unset;
    EXPECT_EQ(unset.open(CSockAddr()), -1);
}

TEST(InfraSock, DatagramsAndTheirRefusals)
{
    CSockDgram unbound;
    EXPECT_EQ(unbound.open(nullptr), 0);  // unbound socket
    EXPECT_EQ(unbound.open(nullptr, true), -1);  // reuse needs an address
    int port = qorv::test::free_tcp_port();
    CSockAddr at("127.0.0.1", static_cast<uint16_t>(port));
    CSockDgram receiver;
    ASSERT_EQ(receiver.open(&at, true), 0);

    CSockDgram sender;
    ASSERT_EQ(sender.open(nullptr), 0);
    EXPECT_EQ(sender.send("x", 1), -1);  // no preset remote
    CSockAddr zeroPort("127.0.0.1", 0);
    // A destination needs a port, so the invalid address from port 0 is refused before a valid one
    // is tried.
    EXPECT_EQ(sender.send("x", 1, &zeroPort), -1);
    EXPECT_EQ(sender.send(nullptr, 1, &at), -1);
    EXPECT_EQ(sender.send("datagram", 8, &at), 8);
    ASSERT_TRUE(readable(receiver.getHandle()));
    char buf[32];
    // Preset to an IPv4 address because recv wants an address whose kind is set; the same call
    // with an unset one is refused below.
    CSockAddr from("0.0.0.0", 1);
    EXPECT_EQ(receiver.recv(buf, sizeof buf, &from), 8);
    EXPECT_EQ(std::string(buf, 8), "datagram");
    EXPECT_EQ(from.getIp(), "127.0.0.1");
    EXPECT_EQ(receiver.recv(buf, sizeof buf), 0);  // nothing more: would block
    CSockAddr unset;
    EXPECT_EQ(receiver.recv(buf, sizeof buf, &unset), -1);

    // writeV takes no destination, so the remote is preset here. The two pieces travel as one
    // datagram, which a single recv returns as 4 bytes.
    ASSERT_EQ(sender.setRemote(&at), 0);
    struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    EXPECT_EQ(sender.writeV(iov, 2), 4);
    ASSERT_TRUE(readable(receiver.getHandle()));
    EXPECT_EQ(receiver.recv(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(InfraSock, AttachRefusesASecondHandleAndBlockingOption)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CSockStream s;
    ASSERT_EQ(s.attach(sv[0]), 0);
    // The refused handle stays with the test, which closes it itself at the end.
    EXPECT_EQ(s.attach(sv[1]), -1);
    // Attaching switched the descriptor to non-blocking; setBlockOpt(true) clears that flag again.
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    s.setBlockOpt(true);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    // detach gives the descriptor back still open, so s has nothing left to close and the test
    // must close it.
    EXPECT_EQ(s.detach(), sv[0]);
    EXPECT_EQ(s.close(), -1);  // no handle
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

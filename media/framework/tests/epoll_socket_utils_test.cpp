// Socket and clock helpers of the connection classes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/socket_utils.h"

namespace {

// A connected pair of TCP sockets over the loopback (client side, accepted
// side) and the client's own port.
struct TcpPair {
    // Both descriptors stay -1 until opened, so a failed setup shows as server below 0, which a
    // test must check before using the pair.
    int client = -1;
    int server = -1;
    uint16_t client_port = 0;
    TcpPair()
    {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The port in the address is 0, so the kernel picks a free one, and getsockname then
        // writes it back for the connect below.
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (lfd >= 0) close(lfd);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both sides: the kernel completes the connection into the listen queue,
        // so connect returns before accept is called.
        if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            server = accept(lfd, nullptr, nullptr);
            sockaddr_in c{};
            len = sizeof(c);
            // The client was never bound, so its port is known only once connect has chosen it.
            getsockname(client, reinterpret_cast<sockaddr *>(&c), &len);
            client_port = ntohs(c.sin_port);
        }
        // The accepted socket is independent of the listener, which has no further use.
        close(lfd);
    }
    ~TcpPair()
    {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

}  // namespace

TEST(EpollSocketUtils, SystemMsIsTheMonotonicClock)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345.
    // This clock is read before get_system_ms, so the helper's value can't be smaller.
    int64_t mono = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    int64_t a = get_system_ms();
    EXPECT_GE(a, mono);
    EXPECT_LT(a - mono, 1000);
    struct timespec nap = {0, 30 * 1000 * 1000};
    nanosleep(&nap, nullptr);
    int64_t b = get_system_ms();
    EXPECT_GE(b - a, 30);
    EXPECT_LT(b - a, 5000);
}

TEST(EpollSocketUtils, NonBlockKeepsOtherFlags)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // O_APPEND stands in for flags that were already set. Writing O_NONBLOCK alone would clear it,
    // so the helper has to add to the current flags.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_APPEND), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    set_socket_noblock(fds[0]);
    int flags = fcntl(fds[0], F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_APPEND, 0);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1);  // would block
    EXPECT_EQ(errno, EAGAIN);
    set_socket_noblock(-1);  // harmless
    close(fds[0]);
    close(fds[1]);
}

TEST(EpollSocketUtils, PeerAddressAndPort)
{
    TcpPair p;
    ASSERT_GE(p.server, 0);
    EXPECT_EQ(tarnel_get_peer_ip(p.server), "127.0.0.1");
    EXPECT_EQ(get_peer_port_by(p.server), p.client_port);
    EXPECT_NE(p.client_port, 0);
}

TEST(EpollSocketUtils, NoPeer)
{
    // A socket that was never connected has no peer, and the helpers answer with an empty string
    // and port 0.
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_EQ(tarnel_get_peer_ip(unconnected), "");
    EXPECT_EQ(get_peer_port_by(unconnected), 0);
    close(unconnected);
    int fds[2];
    // This socket does have a peer, but a Unix one without an IP address or port, so the answers
    // are the same.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(tarnel_get_peer_ip(fds[0]), "");
    EXPECT_EQ(get_peer_port_by(fds[0]), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(tarnel_get_peer_ip(-1), "");
}

TEST(EpollSocketUtils, MaskIp)
{
    const struct {
        const char *ip;
        int port;
        const char *flag;
    } cases[] = {
        {"10.1.2.3", 554, "0055410123"},
        {"127.0.0.1", 1935, "01935127001"},
        {"255.255.255.255", 65535, "65535255255255255"},
        {"255.255.255.255", 1234567, "1234567255255255255"},     // exactly 19
        {"255.255.255.255", 12345678, "1234567825525525525"},    // cut to 19
        {"", 80, "00080"},
        {"1.2.3.4", 0, "000001234"},
    };
    for (const auto &c : cases) EXPECT_EQ(mask_ip(c.ip, c.port), c.flag) << c.ip << ":" << c.port;
}

TEST(EpollSocketUtils, StrToUpper)
{
    const struct {
        const char *src;
        int len;
        // The capacity goes in and the written length comes out through the same variable. It may
        // equal the length exactly, because no terminator is added.
        int cap;
        bool ok;
        const char *out;
    } cases[] = {
        {"abcXYZ09-_z", 11, 11, true, "ABCXYZ09-_Z"},
        {"hello", 5, 16, true, "HELLO"},
        {"hello", 3, 3, true, "HEL"},
        {"hello", 5, 4, false, ""},   // capacity too small
        {"hello", 0, 8, false, ""},   // nothing to copy
        {"hello", -1, 8, false, ""},
        {"hello", 5, 0, false, ""},
    };
    for (const auto &c : cases) {
        char dst[32];
        // The filler shows which bytes were written: on success the one after the text must
        // survive, and on failure the first one must.
        memset(dst, '#', sizeof(dst));
        int cap = c.cap;
        bool ok = str_2_upper(c.src, c.len, dst, &cap);
        EXPECT_EQ(ok, c.ok) << c.src << " " << c.len << " " << c.cap;
        if (ok) {
            EXPECT_EQ(cap, c.len);
            EXPECT_EQ(std::string(dst, (size_t)c.len), c.out);
            EXPECT_EQ(dst[c.len], '#');  // no terminating zero
        } else {
            // A refused call leaves both the capacity and the buffer as they were.
            EXPECT_EQ(cap, c.cap);
            EXPECT_EQ(dst[0], '#');
        }
    }
    char dst[8];
    int cap = 8;
    EXPECT_FALSE(str_2_upper(nullptr, 3, dst, &cap));
    EXPECT_FALSE(str_2_upper("abc", 3, nullptr, &cap));
    EXPECT_FALSE(str_2_upper("abc", 3, dst, nullptr));
    // Bytes above 0x7f are left as they are.
    const char high[] = "\xe4\xb8\xad" "a";
    cap = 8;
    ASSERT_TRUE(str_2_upper(high, 4, dst, &cap));
    // The literal is split before the A because a hex escape takes every hex digit that follows,
    // and A is one.
    EXPECT_EQ(std::string(dst, 4), std::string("\xe4\xb8\xad" "A"));
}

TEST(EpollSocketUtils, DoubleEqual)
{
    // The cases place the tolerance between 5e-9 and 2e-8. The sum 0.1 + 0.2 misses 0.3 by a
    // rounding error far below that, so it counts as equal.
    const struct {
        double a, b;
        bool equal;
    } cases[] = {
        {1.0, 1.0, true},       {0.1 + 0.2, 0.3, true}, {1.0, 1.0 + 5e-9, true},
        {1.0, 1.0 + 2e-8, false}, {-3.5, -3.5, true},     {0.0, -0.0, true},
        {1.0, 2.0, false},
    };
    for (const auto &c : cases) EXPECT_EQ(double_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}
